/* Process identifiers and their namespaces. */
#pragma once
#include <quarn/types.h>

struct task_struct;
struct pid_namespace {
	unsigned int level;
};
extern struct pid_namespace init_pid_ns;

/* The task with number @nr in @ns, or null. Called under RCU by its users. */
struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns);
