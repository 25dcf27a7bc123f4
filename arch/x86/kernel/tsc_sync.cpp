/*
 * Keeping the CPUs' TSCs in step: the IA32_TSC_ADJUST record of each CPU with its periodic
 * re-check, and the warp test that measures whether a starting CPU's TSC runs behind or ahead.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/percpu.h>
#include <quarn/cpumask.h>
#include <quarn/atomic.h>
#include <quarn/spinlock.h>
#include <quarn/jiffies.h>
#include <quarn/timer.h>
#include <asm/tsc.h>
#include <asm/cpu.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/topology.h>

#define MSR_IA32_TSC_ADJUST 0x3B

struct tsc_adjust {
	s64 bootval;
	s64 adjusted;
	unsigned long nextcheck;
	bool warned;
};

static DEFINE_PER_CPU(struct tsc_adjust, tsc_adjust);
static struct timer_list tsc_sync_check_timer;
static bool tsc_async_resets;

bool tsc_async_resets_declared(void)
{
	return tsc_async_resets;
}

void mark_tsc_async_resets(const char *reason)
{
	if (tsc_async_resets)
		return;
	tsc_async_resets = true;
	pr_info("tsc: Marking TSC async resets true due to %s\n", reason);
}

void tsc_verify_tsc_adjust(bool resume)
{
	struct tsc_adjust *adj = this_cpu_ptr(&tsc_adjust);
	s64 curval;

	if (!boot_cpu_has(X86_FEATURE_TSC_ADJUST) || check_tsc_unstable())
		return;
	/* At most once a second per CPU, except on resume. */
	if (!resume && time_before(jiffies, adj->nextcheck))
		return;
	adj->nextcheck = jiffies + HZ;

	curval = (s64)rdmsrl(MSR_IA32_TSC_ADJUST);
	if (adj->adjusted == curval)
		return;

	/* Firmware (SMM, suspend) changed it: restore. */
	wrmsr(MSR_IA32_TSC_ADJUST, (u32)adj->adjusted, (u32)((u64)adj->adjusted >> 32));
	if (!adj->warned || resume) {
		pr_warn("[Firmware Bug]: TSC ADJUST differs: CPU%u %lld --> %lld. Restoring\n",
			smp_processor_id(), (long long)adj->adjusted, (long long)curval);
		adj->warned = true;
	}
}

static void tsc_sync_check_timer_fn(struct timer_list *unused)
{
	int next_cpu;

	tsc_verify_tsc_adjust(false);

	/* Check each online CPU in turn. */
	next_cpu = (int)cpumask_next(smp_processor_id(), cpu_online_mask);
	if ((unsigned int)next_cpu >= nr_cpu_ids)
		next_cpu = (int)cpumask_first(cpu_online_mask);
	tsc_sync_check_timer.expires += 600 * HZ;
	add_timer_on(&tsc_sync_check_timer, next_cpu);
}

static int __init start_sync_check_timer(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC_ADJUST) || tsc_clocksource_reliable)
		return 0;
	timer_setup(&tsc_sync_check_timer, tsc_sync_check_timer_fn, 0);
	tsc_sync_check_timer.expires = jiffies + 600 * HZ;
	add_timer(&tsc_sync_check_timer);
	return 0;
}
late_initcall(start_sync_check_timer);

/* Another CPU of this CPU's package, which recorded its value when it came up; -1 if none. */
static int tsc_adjust_reference_cpu(unsigned int cpu)
{
	int ref;

	for_each_cpu(ref, topology_core_cpumask(cpu))
		if ((unsigned int)ref != cpu)
			return ref;
	return -1;
}

bool tsc_store_and_check_tsc_adjust(bool bootcpu)
{
	struct tsc_adjust *ref, *cur = this_cpu_ptr(&tsc_adjust);
	unsigned int cpu = smp_processor_id();
	s64 bootval;
	int refcpu;

	if (!boot_cpu_has(X86_FEATURE_TSC_ADJUST))
		return false;

	bootval = (s64)rdmsrl(MSR_IA32_TSC_ADJUST);
	cur->bootval = bootval;
	cur->nextcheck = jiffies + HZ;
	cur->warned = false;
	if (tsc_async_resets)
		cur->adjusted = bootval;

	refcpu = tsc_adjust_reference_cpu(cpu);
	if (refcpu < 0) {
		/* First CPU of its package (possibly hot-added with a different value). */
		if (bootcpu && bootval) {
			if (!tsc_async_resets) {
				pr_warn("[Firmware Bug]: TSC ADJUST: CPU%u: %lld force to 0\n", cpu, (long long)bootval);
				wrmsr(MSR_IA32_TSC_ADJUST, 0, 0);
				bootval = 0;
			} else {
				pr_info("TSC ADJUST: CPU%u: %lld NOT forced to 0\n", cpu, (long long)bootval);
			}
		}
		cur->adjusted = bootval;
		return false;
	}

	ref = per_cpu_ptr(&tsc_adjust, refcpu);
	if (bootval != ref->bootval)
		printk_once(KERN_DEFAULT "[Firmware Bug]: TSC ADJUST differs within socket(s), fixing all errors\n");
	cur->adjusted = ref->adjusted;
	if (bootval != ref->adjusted)
		wrmsr(MSR_IA32_TSC_ADJUST, (u32)ref->adjusted, (u32)((u64)ref->adjusted >> 32));
	return true;
}

/* ---- the warp test between a running CPU (source) and a starting one (target) ---- */

static atomic_t start_count;
static atomic_t stop_count;
static atomic_t skip_test;
static atomic_t test_runs;

/* Guards last_tsc, max_warp, nr_warps and random_warps. */
static DEFINE_RAW_SPINLOCK(sync_lock);
static cycles_t last_tsc;
static cycles_t max_warp;
static int nr_warps;
static int random_warps;

cycles_t check_tsc_warp(unsigned int timeout)
{
	cycles_t start, now, prev, end, cur_max_warp = 0;
	int i, cur_warps = 0;

	start = rdtsc_ordered();
	end = start + (cycles_t)tsc_khz * timeout;

	for (i = 0;; i++) {
		/* Every reading is compared with the most recent one of either CPU. */
		raw_spin_lock(&sync_lock);
		prev = last_tsc;
		now = rdtsc_ordered();
		last_tsc = now;
		raw_spin_unlock(&sync_lock);

		if (unlikely(!(i & 7))) {
			if (now > end || i > 10000000)
				break;
			cpu_relax();
		}
		/* Time went backwards across CPUs. */
		if (unlikely(prev > now)) {
			raw_spin_lock(&sync_lock);
			max_warp = max(max_warp, prev - now);
			cur_max_warp = max_warp;
			/* The other CPU saw the previous warp: the warps are not one-sided. */
			if (cur_warps != nr_warps)
				random_warps++;
			nr_warps++;
			cur_warps = nr_warps;
			raw_spin_unlock(&sync_lock);
		}
	}
	WARN(!(now - start), "Warning: zero tsc calibration delta: %Ld [max: %Ld]\n", 0LL, (long long)(end - start));
	return cur_max_warp;
}

/*
 * Hot-plug serialises bring-ups, so the package test of the target is stable here: the first
 * CPU of a package gets the long test, its siblings the short one.
 */
static unsigned int loop_timeout(int cpu)
{
	return cpumask_weight(topology_core_cpumask((unsigned int)cpu)) > 1 ? 2 : 20;
}

void check_tsc_sync_source(int cpu)
{
	if (unsynchronized_tsc())
		return;

	atomic_set(&test_runs, boot_cpu_has(X86_FEATURE_TSC_ADJUST) ? 3 : 1);
retry:
	/* Wait for the target to start, or to say that it skips the test. */
	while (atomic_read(&start_count) != 1) {
		if (atomic_read(&skip_test) > 0) {
			atomic_set(&skip_test, 0);
			return;
		}
		cpu_relax();
	}
	atomic_inc(&start_count);
	check_tsc_warp(loop_timeout(cpu));
	while (atomic_read(&stop_count) != 1)
		cpu_relax();

	if (!nr_warps) {
		atomic_set(&test_runs, 0);
		pr_debug("TSC synchronization [CPU#%d -> CPU#%d]: passed\n", smp_processor_id(), cpu);
	} else if (atomic_dec_and_test(&test_runs) || random_warps) {
		atomic_set(&test_runs, 0);
		pr_warn("TSC synchronization [CPU#%d -> CPU#%d]:\n", smp_processor_id(), cpu);
		pr_warn("Measured %Ld cycles TSC warp between CPUs, turning off TSC clock.\n", (long long)max_warp);
		if (random_warps)
			pr_warn("TSC warped randomly between CPUs\n");
		mark_tsc_unstable("check_tsc_sync_source failed");
	}

	atomic_set(&start_count, 0);
	random_warps = 0;
	nr_warps = 0;
	max_warp = 0;
	last_tsc = 0;
	/* Release the target. */
	atomic_inc(&stop_count);

	if (atomic_read(&test_runs) > 0)
		goto retry;
}

void check_tsc_sync_target(void)
{
	struct tsc_adjust *cur = this_cpu_ptr(&tsc_adjust);
	unsigned int cpu = smp_processor_id();
	cycles_t cur_max_warp, gbl_max_warp;

	if (unsynchronized_tsc())
		return;

	/* Made equal to its package's TSC_ADJUST, or declared reliable: nothing to measure. */
	if (tsc_store_and_check_tsc_adjust(false) || tsc_clocksource_reliable) {
		atomic_inc(&skip_test);
		return;
	}
retry:
	atomic_inc(&start_count);
	while (atomic_read(&start_count) != 2)
		cpu_relax();

	cur_max_warp = check_tsc_warp(loop_timeout((int)cpu));
	gbl_max_warp = max_warp;

	atomic_inc(&stop_count);
	while (atomic_read(&stop_count) != 2)
		cpu_relax();
	atomic_set(&stop_count, 0);

	if (!atomic_read(&test_runs))
		return;

	/* Only the source saw warps: this TSC is ahead by about the largest one. */
	if (!cur_max_warp)
		cur_max_warp = -gbl_max_warp;
	cur->adjusted += (s64)cur_max_warp;
	pr_warn("TSC ADJUST compensate: CPU%u observed %lld warp. Adjust: %lld\n", cpu, (long long)cur_max_warp,
		(long long)cur->adjusted);
	wrmsr(MSR_IA32_TSC_ADJUST, (u32)cur->adjusted, (u32)((u64)cur->adjusted >> 32));
	goto retry;
}
