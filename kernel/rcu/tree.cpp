/*
 * RCU; start-up entry points until Tree RCU lands.
 * Until the subsystem lands this holds the least its callers need: the start-up steps below
 * run in their place in the boot order and do nothing yet.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>

void rcu_init(void)
{
}

void rcu_scheduler_starting(void)
{
}

void rcu_end_inkernel_boot(void)
{
}

void rcu_barrier(void)
{
}
