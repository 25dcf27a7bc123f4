/* The task record. Only the fields start-up needs exist until the scheduler and processes land. */
#pragma once
#include <quarn/types.h>

#define TASK_COMM_LEN 16
#define STACK_END_MAGIC 0x57AC6E9DUL

struct task_struct {
	volatile long state;
	void *stack;
	pid_t pid;
	pid_t tgid;
	unsigned int flags;
	int prio;
	u64 stack_canary;
	char comm[TASK_COMM_LEN];
};

extern struct task_struct init_task;
extern struct task_struct *current_task;

static inline struct task_struct *get_current(void) { return current_task; }
#define current get_current()

static inline unsigned long *end_of_stack(struct task_struct *p) { return (unsigned long *)p->stack; }
static inline int task_pid_nr(struct task_struct *t) { return t->pid; }
