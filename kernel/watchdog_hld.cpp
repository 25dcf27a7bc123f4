/*
 * Hard-lockup detector: a CPU-cycle counter on every CPU overflows once per threshold's worth
 * of cycles and raises an NMI; if the CPU's sample timer has not run since the last overflow,
 * even the timer interrupt is stuck and the CPU is reported.
 */
#define pr_fmt(fmt) "NMI watchdog: " fmt

#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/atomic.h>
#include <quarn/bitops.h>
#include <quarn/percpu.h>
#include <quarn/cpumask.h>
#include <quarn/panic.h>
#include <quarn/timekeeping.h>
#include <quarn/nmi.h>
#include <asm/stacktrace.h>
#include <quarn/perf_event.h>
#include <quarn/module.h>

u64 watchdog_hrtimer_sample_threshold;

static DEFINE_PER_CPU(bool, hard_watchdog_warn);
static DEFINE_PER_CPU(bool, watchdog_nmi_touch);
static DEFINE_PER_CPU(struct perf_event *, watchdog_ev);
static DEFINE_PER_CPU(struct perf_event *, dead_event);
static DEFINE_PER_CPU(u64, last_timestamp);
static DEFINE_PER_CPU(unsigned int, nmi_rearmed);
static struct cpumask dead_events_mask;
static unsigned long hardlockup_allcpu_dumped;
static atomic_t watchdog_cpus = ATOMIC_INIT(0);

void arch_touch_nmi_watchdog(void)
{
	/* Only this CPU's flag: the NMI handler of this CPU reads and clears it. */
	raw_cpu_write(watchdog_nmi_touch, true);
}

void hardlockup_detector_disable(void)
{
	nmi_watchdog_user_enabled = 0;
}

/*
 * The cycle counter may run faster than nominal (turbo clocks): an overflow that comes too
 * early after the last one is ignored, unless that happened ten times in a row.
 */
static bool watchdog_check_timestamp(void)
{
	u64 now = ktime_get_mono_fast_ns();
	u64 delta = now - __this_cpu_read(last_timestamp);

	if (delta < watchdog_hrtimer_sample_threshold) {
		if (__this_cpu_inc_return(nmi_rearmed) < 10)
			return false;
	}
	__this_cpu_write(nmi_rearmed, 0);
	__this_cpu_write(last_timestamp, now);
	return true;
}

static void watchdog_overflow_callback(struct perf_event *event, struct perf_sample_data *data,
				       struct pt_regs *regs)
{
	if (__this_cpu_read(watchdog_nmi_touch)) {
		__this_cpu_write(watchdog_nmi_touch, false);
		return;
	}
	if (!watchdog_check_timestamp())
		return;

	if (!is_hardlockup()) {
		__this_cpu_write(hard_watchdog_warn, false);
		return;
	}
	if (__this_cpu_read(hard_watchdog_warn))
		return;

	pr_emerg("Watchdog detected hard LOCKUP on cpu %d\n", (int)smp_processor_id());
	print_modules();
	if (regs)
		show_regs(regs);
	else
		dump_stack();

	/* Other CPUs are dumped only for the first hard lockup since boot. */
	if (sysctl_hardlockup_all_cpu_backtrace && !test_and_set_bit(0, &hardlockup_allcpu_dumped))
		trigger_allbutself_cpu_backtrace();

	if (hardlockup_panic)
		nmi_panic(regs, "Hard LOCKUP");
	__this_cpu_write(hard_watchdog_warn, true);
}

static int hardlockup_detector_event_create(void)
{
	unsigned int cpu = smp_processor_id();
	struct perf_event *evt =
		watchdog_hw_event_create(cpu, hw_nmi_get_sample_period(watchdog_thresh), watchdog_overflow_callback);

	if (IS_ERR(evt)) {
		pr_debug("Perf event create on CPU %d failed with %ld\n", (int)cpu, PTR_ERR(evt));
		return (int)PTR_ERR(evt);
	}
	this_cpu_write(watchdog_ev, evt);
	return 0;
}

void hardlockup_detector_perf_enable(void)
{
	if (hardlockup_detector_event_create())
		return;
	if (atomic_inc_return(&watchdog_cpus) == 1)
		pr_info("Enabled. Permanently consumes one hw-PMU counter.\n");
	perf_event_enable(this_cpu_read(watchdog_ev));
}

void hardlockup_detector_perf_disable(void)
{
	struct perf_event *event = this_cpu_read(watchdog_ev);
	if (!event)
		return;
	perf_event_disable(event);
	this_cpu_write(watchdog_ev, nullptr);
	this_cpu_write(dead_event, event);
	cpumask_set_cpu(smp_processor_id(), &dead_events_mask);
	atomic_dec(&watchdog_cpus);
}

/* Events can't be released in the hot-plug path: they are parked and released here. */
void hardlockup_detector_perf_cleanup(void)
{
	int cpu;
	for_each_cpu(cpu, &dead_events_mask) {
		struct perf_event *event = per_cpu(dead_event, cpu);
		if (event)
			perf_event_release_kernel(event);
		per_cpu(dead_event, cpu) = nullptr;
	}
	cpumask_clear(&dead_events_mask);
}

/* Caller holds the hot-plug read lock. */
void hardlockup_detector_perf_stop(void)
{
	int cpu;
	for_each_online_cpu(cpu) {
		struct perf_event *event = per_cpu(watchdog_ev, cpu);
		if (event)
			perf_event_disable(event);
	}
}

void hardlockup_detector_perf_restart(void)
{
	int cpu;
	if (!(watchdog_enabled & NMI_WATCHDOG_ENABLED))
		return;
	for_each_online_cpu(cpu) {
		struct perf_event *event = per_cpu(watchdog_ev, cpu);
		if (event)
			perf_event_enable(event);
	}
}

int __init hardlockup_detector_perf_init(void)
{
	int ret = hardlockup_detector_event_create();
	if (ret) {
		pr_info("Perf NMI watchdog permanently disabled\n");
	} else {
		perf_event_release_kernel(this_cpu_read(watchdog_ev));
		this_cpu_write(watchdog_ev, nullptr);
	}
	return ret;
}
