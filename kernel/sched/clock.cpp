/*
 * Scheduler clock.
 * Until the subsystem lands this holds the least its callers need: the start-up steps below
 * run in their place in the boot order and do nothing yet.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/sched/clock.h>

void sched_clock_init(void)
{
}

/* No clock source is running yet: every time stamp reads as the start of time. */
u64 local_clock(void)
{
	return 0;
}
