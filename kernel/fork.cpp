/*
 * Task creation; the boot-time steps run now, the rest arrives with processes.
 * Until the subsystem lands this holds the least its callers need.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/sched.h>
#include <quarn/bootsteps.h>

void set_task_stack_end_magic(struct task_struct *tsk)
{
	*end_of_stack(tsk) = STACK_END_MAGIC;
}

void fork_init(void)
{
}

void proc_caches_init(void)
{
}
