/*
 * Weak stand-ins for what the policy code asks of subsystems that are not there yet; each
 * owner's definition replaces its stand-in at link time.
 */
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/sched/rt.h>
#include "sched.h"

/* No resource limits yet: the nice and real-time priority limits grant nothing. */
__weak unsigned long sched_task_rlimit(const struct task_struct *p, unsigned int limit)
{
	return 0;
}
