/*
 * Time core: the refined jiffies clock that setup_arch registers.
 * Until the subsystem lands this holds the least its callers need: the start-up steps below
 * run in their place in the boot order and do nothing yet. They are weak so that the
 * subsystem's own definitions win wherever they are written.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <asm/setup.h>
#include <asm/x86_init.h>

__weak int register_refined_jiffies(long clock_tick_rate)
{
	return 0;
}
