/*
 * Effective CPU frequency from the APERF/MPERF counters: a per-CPU sample is refreshed on its
 * CPU at most every 10 ms, and a sample older than a second is stale.
 */
#include "cpu.h"
#include <quarn/cpumask.h>
#include <quarn/smp.h>
#include <quarn/timer.h>
#include <quarn/timekeeping.h>
#include <quarn/sched/isolation.h>

struct aperfmperf_sample {
	unsigned int khz;
	u64 time; /* ns, monotonic */
	u64 aperf;
	u64 mperf;
};
static DEFINE_PER_CPU(struct aperfmperf_sample, samples);

static constexpr u64 APERFMPERF_CACHE_THRESHOLD_NS = 10ULL * 1000 * 1000;
static constexpr u64 APERFMPERF_STALE_THRESHOLD_MS = 1000;
static constexpr unsigned int APERFMPERF_REFRESH_DELAY_MS = 10;

/* Runs on the sampled CPU. */
static void aperfmperf_snapshot_khz(void *dummy)
{
	struct aperfmperf_sample *s = this_cpu_ptr(&samples);
	unsigned long flags;

	local_irq_save(flags);
	u64 aperf = rdmsrl(MSR_IA32_APERF);
	u64 mperf = rdmsrl(MSR_IA32_MPERF);
	local_irq_restore(flags);

	u64 aperf_delta = aperf - s->aperf;
	u64 mperf_delta = mperf - s->mperf;
	/* MPERF stopped (the CPU idled all along): keep the previous sample. */
	if (mperf_delta == 0)
		return;
	s->time = ktime_get_ns();
	s->aperf = aperf;
	s->mperf = mperf;
	s->khz = (unsigned int)((u64)cpu_khz * aperf_delta / mperf_delta);
}

/* Returns whether the previous sample was recent enough to be trusted. */
static bool aperfmperf_snapshot_cpu(int cpu, u64 now, bool wait)
{
	u64 age = now - per_cpu(samples, cpu).time;
	if (age < APERFMPERF_CACHE_THRESHOLD_NS)
		return true;
	(void)smp_call_function_single(cpu, aperfmperf_snapshot_khz, nullptr, wait);
	return age / (1000 * 1000) <= APERFMPERF_STALE_THRESHOLD_MS;
}

static bool aperfmperf_usable(int cpu)
{
	return cpu_khz && boot_cpu_has(X86_FEATURE_APERFMPERF) && housekeeping_cpu(cpu, HK_FLAG_MISC);
}

unsigned int aperfmperf_get_khz(int cpu)
{
	if (!aperfmperf_usable(cpu))
		return 0;
	aperfmperf_snapshot_cpu(cpu, ktime_get_ns(), true);
	return per_cpu(samples, cpu).khz;
}

unsigned int arch_freq_get_on_cpu(int cpu)
{
	if (!aperfmperf_usable(cpu))
		return 0;
	if (aperfmperf_snapshot_cpu(cpu, ktime_get_ns(), true))
		return per_cpu(samples, cpu).khz;
	msleep(APERFMPERF_REFRESH_DELAY_MS);
	(void)smp_call_function_single(cpu, aperfmperf_snapshot_khz, nullptr, 1);
	return per_cpu(samples, cpu).khz;
}

void arch_freq_prepare_all(void)
{
	if (!cpu_khz || !boot_cpu_has(X86_FEATURE_APERFMPERF))
		return;
	u64 now = ktime_get_ns();
	bool wait = false;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpu_online(cpu) || !housekeeping_cpu((int)cpu, HK_FLAG_MISC))
			continue;
		if (!aperfmperf_snapshot_cpu((int)cpu, now, false))
			wait = true;
	}
	if (wait)
		msleep(APERFMPERF_REFRESH_DELAY_MS);
}
