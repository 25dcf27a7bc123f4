/*
 * Weak stand-ins for what the priority-inheriting mutex needs from the scheduler until the
 * scheduler provides it.
 */
#include <quarn/kernel.h>
#include <quarn/rtmutex.h>
#include <quarn/sched.h>

/* No real-time class yet: a lock owner keeps its own priority. */
__weak void rt_mutex_setprio(struct task_struct *p, struct task_struct *pi_task)
{
	(void)p;
	(void)pi_task;
}
