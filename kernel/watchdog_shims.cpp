/*
 * Weak stand-ins for what the lockup and hung-task detectors call in subsystems that are not
 * there yet. Each owner's definition replaces its stand-in at link time.
 */
#include <quarn/kernel.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <asm/stacktrace.h>
#include <quarn/nmi.h>

/* No performance-event layer: there is no counter to drive the hard-lockup detector. */
__weak struct perf_event *watchdog_hw_event_create(unsigned int cpu, u64 sample_period, watchdog_overflow_fn overflow)
{
	return ERR_PTR<struct perf_event>(-ENODEV);
}
__weak void perf_event_enable(struct perf_event *event)
{
}
__weak void perf_event_disable(struct perf_event *event)
{
}
__weak int perf_event_release_kernel(struct perf_event *event)
{
	return 0;
}

/* No NMI back-trace sender yet. */
__weak bool trigger_allbutself_cpu_backtrace(void)
{
	return false;
}

/* No power-management core yet: nobody sends sleep transition events. */
struct notifier_block;
__weak int register_pm_notifier(struct notifier_block *nb)
{
	return 0;
}

__weak bool trigger_all_cpu_backtrace(void)
{
	return false;
}
