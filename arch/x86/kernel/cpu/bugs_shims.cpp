/*
 * Stand-ins for what the mitigation code asks of the scheduler until it provides it.
 */
#include <quarn/kernel.h>
#include <quarn/cpu_smt.h>

/* The scheduler tracks no sibling threads yet: none counts as active. */
__weak bool sched_smt_active(void)
{
	return false;
}
