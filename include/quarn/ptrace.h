/* Process tracing: the ptrace state bits of a task and the events a tracer may ask for. */
#pragma once
#include <quarn/types.h>

#define PT_PTRACED 0x00000001
#define PT_SEIZED  0x10000
/* Event options: bit (PT_OPT_FLAG_SHIFT + event) of task_struct::ptrace. */
#define PT_OPT_FLAG_SHIFT 3

#define PTRACE_EVENT_FORK       1
#define PTRACE_EVENT_VFORK      2
#define PTRACE_EVENT_CLONE      3
#define PTRACE_EVENT_EXEC       4
#define PTRACE_EVENT_VFORK_DONE 5
#define PTRACE_EVENT_EXIT       6
