/*
 * Scheduler clock. While the raw counter is known to be synchronised (stable) the clock is the
 * raw value plus one offset; otherwise each CPU filters its own clock: anchored to the system
 * clock at every tick, advancing between ticks by at most one tick, never backwards.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/percpu.h>
#include <quarn/sched_clock.h>
#include <quarn/timekeeping.h>
#include <asm/irqflags.h>
#include "sched.h"

namespace {

struct sched_clock_data {
	u64 tick_raw;  /* raw clock at the last anchor */
	u64 tick_gtod; /* system clock at the last anchor */
	u64 clock;     /* last value handed out; changed only by compare-and-exchange */
};

constexpr u64 TICK_NS = 4000000; /* one tick at HZ 250 */

DEFINE_PER_CPU(struct sched_clock_data, sched_clock_data);

inline struct sched_clock_data *this_scd() { return this_cpu_ptr(&sched_clock_data); }
inline struct sched_clock_data *cpu_sdc(int cpu) { return &per_cpu(sched_clock_data, cpu); }

/* Later and earlier by the sign of the difference, so wrap-around is handled. */
inline u64 wrap_min(u64 x, u64 y) { return (s64)(x - y) < 0 ? x : y; }
inline u64 wrap_max(u64 x, u64 y) { return (s64)(x - y) > 0 ? x : y; }

inline bool cmpxchg64(u64 *p, u64 old, u64 val)
{
	return __atomic_compare_exchange_n(p, &old, val, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

} // namespace

u64 __sched_clock_offset;
static u64 __gtod_offset;
static bool __sched_clock_stable;
static int __sched_clock_stable_early = 1;
static int sched_clock_running;

int sched_clock_stable(void)
{
	return READ_ONCE(__sched_clock_stable) ? 1 : 0;
}

static void __scd_stamp(struct sched_clock_data *scd)
{
	scd->tick_gtod = (u64)ktime_get();
	scd->tick_raw = sched_clock();
}

static u64 sched_clock_local(struct sched_clock_data *scd)
{
	for (;;) {
		u64 now = sched_clock();
		s64 delta = (s64)(now - scd->tick_raw);
		if (delta < 0)
			delta = 0;
		u64 old_clock = READ_ONCE(scd->clock);
		u64 gtod = scd->tick_gtod + __gtod_offset;
		u64 clock = gtod + (u64)delta;
		u64 min_clock = wrap_max(gtod, old_clock);
		u64 max_clock = wrap_max(old_clock, gtod + TICK_NS);
		clock = wrap_max(clock, min_clock);
		clock = wrap_min(clock, max_clock);
		if (cmpxchg64(&scd->clock, old_clock, clock))
			return clock;
	}
}

static u64 sched_clock_remote(struct sched_clock_data *scd)
{
	struct sched_clock_data *my_scd = this_scd();
	for (;;) {
		u64 this_clock = READ_ONCE(my_scd->clock);
		u64 remote_clock = READ_ONCE(scd->clock);
		/* Pull the slower clock up to the faster one. */
		if ((s64)(remote_clock - this_clock) < 0) {
			if (cmpxchg64(&scd->clock, remote_clock, this_clock))
				return this_clock;
		} else {
			if (cmpxchg64(&my_scd->clock, this_clock, remote_clock))
				return remote_clock;
		}
	}
}

u64 sched_clock_cpu(int cpu)
{
	if (sched_clock_stable())
		return sched_clock() + __sched_clock_offset;
	if (!READ_ONCE(sched_clock_running))
		return sched_clock();

	unsigned long flags;
	local_irq_save(flags);
	u64 clock;
	if (cpu == smp_processor_id()) {
		clock = sched_clock_local(this_scd());
	} else {
		sched_clock_local(this_scd());
		clock = sched_clock_remote(cpu_sdc(cpu));
	}
	local_irq_restore(flags);
	return clock;
}

u64 local_clock(void)
{
	return sched_clock_cpu(smp_processor_id());
}

u64 running_clock(void)
{
	return local_clock();
}

void sched_clock_tick(void)
{
	if (sched_clock_stable() || !READ_ONCE(sched_clock_running))
		return;
	struct sched_clock_data *scd = this_scd();
	__scd_stamp(scd);
	sched_clock_local(scd);
}

void sched_clock_tick_stable(void)
{
	if (!sched_clock_stable())
		return;
	unsigned long flags;
	local_irq_save(flags);
	struct sched_clock_data *scd = this_scd();
	__scd_stamp(scd);
	__gtod_offset = (scd->tick_raw + __sched_clock_offset) - scd->tick_gtod;
	local_irq_restore(flags);
}

void sched_clock_idle_sleep_event(void)
{
	sched_clock_cpu(smp_processor_id());
}

void sched_clock_idle_wakeup_event(void)
{
	if (sched_clock_stable())
		return;
	unsigned long flags;
	local_irq_save(flags);
	sched_clock_tick();
	local_irq_restore(flags);
}

void __init sched_clock_init(void)
{
	unsigned long flags;
	local_irq_save(flags);
	struct sched_clock_data *scd = this_scd();
	__scd_stamp(scd);
	/* Unstable mode continues where the raw clock left off. */
	__gtod_offset = (scd->tick_raw + __sched_clock_offset) - scd->tick_gtod;
	local_irq_restore(flags);
	WRITE_ONCE(sched_clock_running, 1);
}

static void __set_sched_clock_stable(void)
{
	struct sched_clock_data *scd = this_scd();
	/* Continuity at the switch: the stable clock starts where the filtered one is. */
	__sched_clock_offset = (scd->tick_gtod + __gtod_offset) - scd->tick_raw;
	pr_info("sched_clock: Marking stable (%lld, %lld)->(%lld, %lld)\n", (long long)scd->tick_gtod,
		(long long)__gtod_offset, (long long)scd->tick_raw, (long long)__sched_clock_offset);
	WRITE_ONCE(__sched_clock_stable, true);
}

static void __sched_clock_work(void)
{
	unsigned long flags;
	local_irq_save(flags);
	struct sched_clock_data *scd = this_scd();
	__scd_stamp(scd);
	scd->clock = scd->tick_gtod + __gtod_offset;
	int cpu;
	for_each_possible_cpu(cpu)
		*cpu_sdc(cpu) = *scd;
	pr_warn("TSC found unstable after boot, most likely due to broken BIOS. Use 'tsc=unstable'.\n");
	pr_info("sched_clock: Marking unstable (%lld, %lld)<-(%lld, %lld)\n", (long long)scd->tick_gtod,
		(long long)__gtod_offset, (long long)scd->tick_raw, (long long)__sched_clock_offset);
	WRITE_ONCE(__sched_clock_stable, false);
	local_irq_restore(flags);
}

void clear_sched_clock_stable(void)
{
	WRITE_ONCE(__sched_clock_stable_early, 0);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	/* No work queue exists on this path yet: the switch is short and runs in place. */
	if (READ_ONCE(sched_clock_running) == 2 && sched_clock_stable())
		__sched_clock_work();
}

static int __init sched_clock_init_late(void)
{
	WRITE_ONCE(sched_clock_running, 2);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (READ_ONCE(__sched_clock_stable_early)) {
		unsigned long flags;
		local_irq_save(flags);
		__set_sched_clock_stable();
		local_irq_restore(flags);
	}
	return 0;
}
late_initcall(sched_clock_init_late);
