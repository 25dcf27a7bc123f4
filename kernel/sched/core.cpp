/*
 * Scheduler core; start-up entry points until run queues land.
 * Until the subsystem lands this holds the least its callers need: the start-up steps below
 * run in their place in the boot order and do nothing yet.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>

void sched_init(void)
{
}

void sched_init_smp(void)
{
}

void schedule_preempt_disabled(void)
{
}
