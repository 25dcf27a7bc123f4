/*
 * Soft-lockup detector and the configuration shared with the hard-lockup detector. A
 * per-CPU high-resolution timer counts heartbeats (which the hard detector checks) and
 * queues a stopper work that stamps the CPU as having scheduled; a CPU whose stamp is
 * older than twice the threshold is reported as locked up.
 */
#define pr_fmt(fmt) "watchdog: " fmt

#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/string.h>
#include <quarn/kstrtox.h>
#include <quarn/jiffies.h>
#include <quarn/percpu.h>
#include <quarn/cpumask.h>
#include <quarn/mutex.h>
#include <quarn/completion.h>
#include <quarn/hrtimer.h>
#include <quarn/sched.h>
#include <quarn/sched_clock.h>
#include <quarn/sched/isolation.h>
#include <quarn/smp.h>
#include <quarn/stop_machine.h>
#include <quarn/cpuhotplug.h>
#include <quarn/nmi.h>
#include <asm/irq_regs.h>
#include <asm/stacktrace.h>
#include <quarn/module.h>
#include <asm/kvmclock.h>

static DEFINE_MUTEX(watchdog_mutex); /* serialises configuration */

int watchdog_user_enabled = 1;
int nmi_watchdog_user_enabled = 1;
int soft_watchdog_user_enabled = 1;
int watchdog_thresh = 10;
int softlockup_panic;
int hardlockup_panic;
int sysctl_softlockup_all_cpu_backtrace;
int sysctl_hardlockup_all_cpu_backtrace;
int nmi_watchdog_available;
unsigned long watchdog_enabled;
struct cpumask watchdog_cpumask;
static struct cpumask watchdog_allowed_mask;
static u64 sample_period;
static bool softlockup_initialized;
static unsigned long soft_lockup_nmi_warn;

/* The stamp value that means "touched": re-arm without checking. */
static constexpr unsigned long SOFTLOCKUP_RESET = ~0UL;

static DEFINE_PER_CPU(unsigned long, watchdog_touch_ts);
static DEFINE_PER_CPU(unsigned long, hrtimer_interrupts);
static DEFINE_PER_CPU(unsigned long, soft_lockup_hrtimer_cnt);
static DEFINE_PER_CPU(struct completion, softlockup_completion);
static DEFINE_PER_CPU(struct cpu_stop_work, softlockup_stop_work);
static DEFINE_PER_CPU(struct hrtimer, watchdog_hrtimer);
static DEFINE_PER_CPU(bool, soft_watchdog_warn);
static DEFINE_PER_CPU(bool, softlockup_touch_sync);
static DEFINE_PER_CPU(struct task_struct *, softlockup_task_ptr_saved);
static DEFINE_PER_CPU(unsigned long, hrtimer_interrupts_saved);
static DEFINE_PER_CPU(bool, watchdog_running); /* the detectors run on this CPU */

/* --- boot options ------------------------------------------------------------------------- */

static int __init hardlockup_panic_setup(char *str)
{
	if (!strncmp(str, "panic", 5))
		hardlockup_panic = 1;
	else if (!strncmp(str, "nopanic", 7))
		hardlockup_panic = 0;
	else if (!strncmp(str, "0", 1))
		nmi_watchdog_user_enabled = 0;
	else if (!strncmp(str, "1", 1))
		nmi_watchdog_user_enabled = 1;
	return 1;
}
__setup("nmi_watchdog=", hardlockup_panic_setup);

static int __init nowatchdog_setup(char *str)
{
	watchdog_user_enabled = 0;
	return 1;
}
__setup("nowatchdog", nowatchdog_setup);

static int __init nosoftlockup_setup(char *str)
{
	soft_watchdog_user_enabled = 0;
	return 1;
}
__setup("nosoftlockup", nosoftlockup_setup);

static int __init softlockup_panic_setup(char *str)
{
	unsigned int val;
	if (!kstrtouint(str, 0, &val))
		softlockup_panic = (int)val;
	return 1;
}
__setup("softlockup_panic=", softlockup_panic_setup);

static int __init softlockup_all_cpu_backtrace_setup(char *str)
{
	sysctl_softlockup_all_cpu_backtrace = !!simple_strtol(str, nullptr, 0);
	return 1;
}
__setup("softlockup_all_cpu_backtrace=", softlockup_all_cpu_backtrace_setup);

static int __init hardlockup_all_cpu_backtrace_setup(char *str)
{
	sysctl_hardlockup_all_cpu_backtrace = !!simple_strtol(str, nullptr, 0);
	return 1;
}
__setup("hardlockup_all_cpu_backtrace=", hardlockup_all_cpu_backtrace_setup);

static int __init watchdog_thresh_setup(char *str)
{
	get_option(&str, &watchdog_thresh);
	return 1;
}
__setup("watchdog_thresh=", watchdog_thresh_setup);

/* --- derived state ------------------------------------------------------------------------ */

static void lockup_detector_update_enable(void)
{
	watchdog_enabled = 0;
	if (!watchdog_user_enabled)
		return;
	if (nmi_watchdog_available && nmi_watchdog_user_enabled)
		watchdog_enabled |= NMI_WATCHDOG_ENABLED;
	if (soft_watchdog_user_enabled)
		watchdog_enabled |= SOFT_WATCHDOG_ENABLED;
}

/* The soft threshold is twice the hard one; the timer samples five times per soft period. */
static int get_softlockup_thresh(void)
{
	return watchdog_thresh * 2;
}

static void set_sample_period(void)
{
	sample_period = (u64)get_softlockup_thresh() * ((u64)NSEC_PER_SEC / 5);
	watchdog_hrtimer_sample_threshold = sample_period * 2;
}

/* Seconds (2^30 ns units) of the running clock. */
static unsigned long get_timestamp(void)
{
	return (unsigned long)(running_clock() >> 30LL);
}

static void __touch_watchdog(void)
{
	__this_cpu_write(watchdog_touch_ts, get_timestamp());
}

/* --- touching ----------------------------------------------------------------------------- */

void touch_softlockup_watchdog_sched(void)
{
	raw_cpu_write(watchdog_touch_ts, SOFTLOCKUP_RESET);
}

void touch_softlockup_watchdog(void)
{
	touch_softlockup_watchdog_sched();
}

void touch_all_softlockup_watchdogs(void)
{
	int cpu;
	for_each_cpu(cpu, &watchdog_allowed_mask)
		per_cpu(watchdog_touch_ts, cpu) = SOFTLOCKUP_RESET;
}

void touch_softlockup_watchdog_sync(void)
{
	__this_cpu_write(softlockup_touch_sync, true);
	__this_cpu_write(watchdog_touch_ts, SOFTLOCKUP_RESET);
}

void touch_nmi_watchdog(void)
{
	arch_touch_nmi_watchdog();
	touch_softlockup_watchdog();
}

void lockup_detector_soft_poweroff(void)
{
	watchdog_enabled = 0;
}

/* The hard detector's heartbeat test: no sample-timer run since the last check means locked. */
bool is_hardlockup(void)
{
	unsigned long hrint = __this_cpu_read(hrtimer_interrupts);
	if (__this_cpu_read(hrtimer_interrupts_saved) == hrint)
		return true;
	__this_cpu_write(hrtimer_interrupts_saved, hrint);
	return false;
}

/* --- the soft detector -------------------------------------------------------------------- */

static int is_softlockup(unsigned long touch_ts)
{
	unsigned long now = get_timestamp();

	if ((watchdog_enabled & SOFT_WATCHDOG_ENABLED) && watchdog_thresh) {
		if (time_after(now, touch_ts + (unsigned long)get_softlockup_thresh()))
			return (int)(now - touch_ts);
	}
	return 0;
}

/* Runs on the CPU's stopper thread: if it can run, the CPU schedules. */
static int softlockup_fn(void *data)
{
	__this_cpu_write(soft_lockup_hrtimer_cnt, __this_cpu_read(hrtimer_interrupts));
	__touch_watchdog();
	complete(this_cpu_ptr(&softlockup_completion));
	return 0;
}

static enum hrtimer_restart watchdog_timer_fn(struct hrtimer *hrtimer)
{
	unsigned long touch_ts = __this_cpu_read(watchdog_touch_ts);
	struct pt_regs *regs = get_irq_regs();
	int softlockup_all_cpu_backtrace = sysctl_softlockup_all_cpu_backtrace;
	int duration;

	if (!watchdog_enabled)
		return HRTIMER_NORESTART;

	__this_cpu_inc(hrtimer_interrupts);

	if (completion_done(this_cpu_ptr(&softlockup_completion))) {
		reinit_completion(this_cpu_ptr(&softlockup_completion));
		/* Not queued (the stopper is off): nobody would ever complete it, so do it here. */
		if (!stop_one_cpu_nowait(smp_processor_id(), softlockup_fn, nullptr,
					 this_cpu_ptr(&softlockup_stop_work)))
			complete(this_cpu_ptr(&softlockup_completion));
	}

	hrtimer_forward_now(hrtimer, ns_to_ktime(sample_period));

	if (touch_ts == SOFTLOCKUP_RESET) {
		if (unlikely(__this_cpu_read(softlockup_touch_sync))) {
			__this_cpu_write(softlockup_touch_sync, false);
			sched_clock_tick();
		}
		/* A pause of the whole machine by its host is no lockup. */
		kvm_check_and_clear_guest_paused();
		__touch_watchdog();
		return HRTIMER_RESTART;
	}

	duration = is_softlockup(touch_ts);
	if (!duration) {
		__this_cpu_write(soft_watchdog_warn, false);
		return HRTIMER_RESTART;
	}

	if (kvm_check_and_clear_guest_paused())
		return HRTIMER_RESTART;

	if (__this_cpu_read(soft_watchdog_warn)) {
		/* Reported already; a new culprit gets its own report after a full period. */
		if (__this_cpu_read(softlockup_task_ptr_saved) != current) {
			__this_cpu_write(soft_watchdog_warn, false);
			__touch_watchdog();
		}
		return HRTIMER_RESTART;
	}

	if (softlockup_all_cpu_backtrace) {
		/* One CPU dumps all; the others only mark themselves reported. */
		if (test_and_set_bit(0, &soft_lockup_nmi_warn)) {
			__this_cpu_write(soft_watchdog_warn, true);
			return HRTIMER_RESTART;
		}
	}

	pr_emerg("BUG: soft lockup - CPU#%d stuck for %us! [%s:%d]\n", smp_processor_id(), (unsigned int)duration,
		 current->comm, task_pid_nr(current));
	__this_cpu_write(softlockup_task_ptr_saved, current);
	print_modules();
	if (regs)
		show_regs(regs);
	else
		dump_stack();

	if (softlockup_all_cpu_backtrace) {
		trigger_allbutself_cpu_backtrace();
		clear_bit(0, &soft_lockup_nmi_warn);
	}

	add_taint(TAINT_SOFTLOCKUP, LOCKDEP_STILL_OK);
	if (softlockup_panic)
		panic("softlockup: hung tasks");
	__this_cpu_write(soft_watchdog_warn, true);
	return HRTIMER_RESTART;
}

/* Start the detectors on this CPU. */
static void watchdog_enable(unsigned int cpu)
{
	struct hrtimer *hrtimer = this_cpu_ptr(&watchdog_hrtimer);
	struct completion *done = this_cpu_ptr(&softlockup_completion);

	WARN_ON_ONCE(cpu != (unsigned int)smp_processor_id());
	if (__this_cpu_read(watchdog_running))
		return;

	/* Done at once, so that the first timer run may queue the stopper work. */
	init_completion(done);
	complete(done);

	hrtimer_init(hrtimer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	hrtimer->function = watchdog_timer_fn;
	hrtimer_start(hrtimer, ns_to_ktime(sample_period), HRTIMER_MODE_REL_PINNED_HARD);
	__this_cpu_write(watchdog_running, true);

	__touch_watchdog();
	if (watchdog_enabled & NMI_WATCHDOG_ENABLED)
		watchdog_nmi_enable(cpu);
}

/* Stop them: the hard detector first, so that a delay here cannot make it fire. */
static void watchdog_disable(unsigned int cpu)
{
	struct hrtimer *hrtimer = this_cpu_ptr(&watchdog_hrtimer);

	WARN_ON_ONCE(cpu != (unsigned int)smp_processor_id());
	if (!__this_cpu_read(watchdog_running))
		return;
	watchdog_nmi_disable(cpu);
	hrtimer_cancel(hrtimer);
	__this_cpu_write(watchdog_running, false);
	wait_for_completion(this_cpu_ptr(&softlockup_completion));
}

static void watchdog_enable_fn(void *data)
{
	watchdog_enable(smp_processor_id());
}

/*
 * The stopper work of the last timer run may still be queued when a CPU's detector stops;
 * the wait for it can't run with interrupts off on that CPU, so it is done from here.
 */
static void softlockup_stop_all(void)
{
	int cpu;

	if (!softlockup_initialized)
		return;
	for_each_cpu(cpu, &watchdog_allowed_mask) {
		if (!per_cpu(watchdog_running, cpu))
			continue;
		if (cpu == (int)smp_processor_id()) {
			watchdog_disable(cpu);
		} else {
			/* The call stops the timer and the hard detector; wait for the last work here. */
			int err = smp_call_function_single(cpu, [](void *) {
				watchdog_nmi_disable(smp_processor_id());
				hrtimer_cancel(this_cpu_ptr(&watchdog_hrtimer));
				__this_cpu_write(watchdog_running, false);
			}, nullptr, 1);
			/* A CPU that went away stopped its detectors on its way down. */
			if (!err)
				wait_for_completion(&per_cpu(softlockup_completion, cpu));
		}
	}
	cpumask_clear(&watchdog_allowed_mask);
}

static void softlockup_start_all(void)
{
	int cpu;

	cpumask_copy(&watchdog_allowed_mask, &watchdog_cpumask);
	for_each_cpu(cpu, &watchdog_allowed_mask) {
		if (!cpu_online(cpu))
			continue;
		if (cpu == (int)smp_processor_id())
			watchdog_enable_fn(nullptr);
		else if (smp_call_function_single(cpu, watchdog_enable_fn, nullptr, 1))
			pr_warn("could not start the detectors on CPU %d\n", cpu);
	}
}

int lockup_detector_online_cpu(unsigned int cpu)
{
	if (cpumask_test_cpu((int)cpu, &watchdog_allowed_mask))
		watchdog_enable(cpu);
	return 0;
}

int lockup_detector_offline_cpu(unsigned int cpu)
{
	if (cpumask_test_cpu((int)cpu, &watchdog_allowed_mask))
		watchdog_disable(cpu);
	return 0;
}

/* Caller holds watchdog_mutex. */
static void __lockup_detector_reconfigure(void)
{
	lockdep_assert_held(&watchdog_mutex);
	cpus_read_lock();
	watchdog_nmi_stop();

	softlockup_stop_all();
	set_sample_period();
	lockup_detector_update_enable();
	if (watchdog_enabled && watchdog_thresh)
		softlockup_start_all();

	watchdog_nmi_start();
	cpus_read_unlock();
	/* Perf events parked by disabling can only be released outside the hot-plug lock. */
	hardlockup_detector_perf_cleanup();
}

void lockup_detector_reconfigure(void)
{
	mutex_lock(&watchdog_mutex);
	/* Only CPUs that exist can run detectors. */
	cpumask_and(&watchdog_cpumask, &watchdog_cpumask, cpu_possible_mask);
	__lockup_detector_reconfigure();
	mutex_unlock(&watchdog_mutex);
}

void lockup_detector_cleanup(void)
{
	mutex_lock(&watchdog_mutex);
	hardlockup_detector_perf_cleanup();
	mutex_unlock(&watchdog_mutex);
}

/* The hard detector's hooks; the performance-counter detector provides the real ones. */
__weak int watchdog_nmi_enable(unsigned int cpu)
{
	hardlockup_detector_perf_enable();
	return 0;
}

__weak void watchdog_nmi_disable(unsigned int cpu)
{
	hardlockup_detector_perf_disable();
}

__weak int watchdog_nmi_probe(void)
{
	return hardlockup_detector_perf_init();
}

void watchdog_nmi_stop(void)
{
}

void watchdog_nmi_start(void)
{
}

void __init lockup_detector_init(void)
{
	cpumask_copy(&watchdog_cpumask, housekeeping_cpumask(HK_FLAG_TIMER));

	if (!watchdog_nmi_probe())
		nmi_watchdog_available = true;
	lockup_detector_update_enable();

	mutex_lock(&watchdog_mutex);
	__lockup_detector_reconfigure();
	softlockup_initialized = true;
	mutex_unlock(&watchdog_mutex);
}
