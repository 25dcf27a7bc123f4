/* Stand-ins until the scheduler exists: with one CPU and no scheduler, a task that is not running stays put. */
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/syscall_info.h>

__weak unsigned long wait_task_inactive(struct task_struct *p, long match_state)
{
	if (READ_ONCE(p->state) != match_state)
		return 0;
	return 1;
}
