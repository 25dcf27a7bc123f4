/* Yama's scopes and entry points, shared with the in-kernel tests. */
#pragma once
#include <quarn/types.h>

struct task_struct;

/* The prctl option that declares a tracer ("Yama" read as a big-endian number). */
#ifndef PR_SET_PTRACER
#define PR_SET_PTRACER     0x59616d61
#define PR_SET_PTRACER_ANY ((unsigned long)-1)
#endif

#define YAMA_SCOPE_DISABLED   0
#define YAMA_SCOPE_RELATIONAL 1
#define YAMA_SCOPE_CAPABILITY 2
#define YAMA_SCOPE_NO_ATTACH  3

int yama_ptrace_access_check(struct task_struct *child, unsigned int mode);
int yama_ptrace_traceme(struct task_struct *parent);
int yama_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
		    unsigned long arg5);
void yama_task_free(struct task_struct *task);
/* Declares tracer (null: any) for tracee (a thread-group leader), replacing an earlier one. */
[[nodiscard]] int yama_ptracer_add(struct task_struct *tracer, struct task_struct *tracee);
bool yama_task_is_descendant(struct task_struct *parent, struct task_struct *child);
int yama_ptrace_scope(void);
/* The sysctl write: -EPERM without CAP_SYS_PTRACE, -EINVAL out of range or below 3 once at 3. */
[[nodiscard]] int yama_ptrace_scope_write(int value);
