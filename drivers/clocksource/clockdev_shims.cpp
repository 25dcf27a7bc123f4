/*
 * Stand-ins for the tick layer, timekeeping, timers and cross-CPU calls that the clock-source
 * and clock-event code calls. Their owners' definitions win at link time.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/percpu.h>
#include <quarn/clocksource.h>
#include <quarn/clockchips.h>
#include <quarn/timer.h>

__weak int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int wait)
{
	if (cpu != smp_processor_id())
		return -ENXIO;
	func(info);
	return 0;
}

