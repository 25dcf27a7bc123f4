/*
 * Interrupt descriptors; start-up entry point.
 * Until the subsystem lands this holds the least its callers need: the start-up steps below
 * run in their place in the boot order and do nothing yet.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>

void early_irq_init(void)
{
}
