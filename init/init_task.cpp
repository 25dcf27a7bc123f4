/* The boot task: it runs start_kernel and becomes CPU 0's idle task. */
#include <quarn/sched.h>
#include <asm/setup.h>

struct task_struct init_task = {
	.state = 0,
	.stack = init_thread_union,
	.pid = 0,
	.tgid = 0,
	.flags = 0,
	.prio = 120,
	.stack_canary = 0,
	.comm = "swapper/0",
};

struct task_struct *current_task = &init_task;
