/*
 * The paravirtual clock reader: reads a per-CPU time record under its version count, scales the
 * TSC delta since the record's timestamp, and keeps values returned across CPUs from going
 * backwards unless the host declares every CPU's record in agreement.
 */
#include <quarn/kernel.h>
#include <quarn/bug.h>
#include <quarn/compiler.h>
#include <quarn/atomic.h>
#include <quarn/nmi.h>
#include <quarn/clocksource.h>
#include <quarn/rcupdate.h>
#include <quarn/time64.h>
#include <quarn/vdso_datapage.h>
#include <asm/processor.h>
#include <asm/pvclock.h>

u8 valid_flags;
u64 pvclock_last_value;
static struct pvclock_vsyscall_time_info *pvti_cpu0_va;

void pvclock_set_flags(u8 flags)
{
	valid_flags = flags;
}

unsigned long pvclock_tsc_khz(struct pvclock_vcpu_time_info *src)
{
	u32 mul = READ_ONCE(src->tsc_to_system_mul);
	s8 shift = READ_ONCE(src->tsc_shift);

	/* A record the host has not filled yet has no frequency. */
	if (!mul)
		return 0;
	u64 khz = (1000000ULL << 32) / mul;
	if (shift < 0)
		khz <<= -shift;
	else
		khz >>= shift;
	return (unsigned long)khz;
}

void pvclock_touch_watchdogs(void)
{
	touch_softlockup_watchdog_sync();
	clocksource_touch_watchdog();
	rcu_cpu_stall_reset();
	reset_hung_task_detector();
}

void pvclock_resume(void)
{
	__atomic_store_n(&pvclock_last_value, 0, __ATOMIC_SEQ_CST);
}

/* The version the host left before it started or after it finished an update (bit 0 clear). */
static __always_inline u32 pvclock_read_begin(const struct pvclock_vcpu_time_info *src)
{
	u32 version = READ_ONCE(src->version) & ~1u;
	smp_rmb();
	return version;
}

static __always_inline bool pvclock_read_retry(const struct pvclock_vcpu_time_info *src, u32 version)
{
	smp_rmb();
	return READ_ONCE(src->version) != version;
}

u8 pvclock_read_flags(struct pvclock_vcpu_time_info *src)
{
	u32 version;
	u8 flags;

	do {
		version = pvclock_read_begin(src);
		flags = READ_ONCE(src->flags);
	} while (pvclock_read_retry(src, version));
	return flags & valid_flags;
}

u64 pvclock_clocksource_read(struct pvclock_vcpu_time_info *src)
{
	u32 version;
	u64 ret;
	u8 flags;

	do {
		version = pvclock_read_begin(src);
		u64 tsc = rdtsc_ordered();
		struct pvclock_vcpu_time_info snap;
		snap.tsc_timestamp = READ_ONCE(src->tsc_timestamp);
		snap.system_time = READ_ONCE(src->system_time);
		snap.tsc_to_system_mul = READ_ONCE(src->tsc_to_system_mul);
		snap.tsc_shift = READ_ONCE(src->tsc_shift);
		flags = READ_ONCE(src->flags);
		ret = __pvclock_read_cycles(&snap, tsc);
	} while (pvclock_read_retry(src, version));

	if (unlikely(flags & PVCLOCK_GUEST_STOPPED)) {
		__atomic_fetch_and(&src->flags, (u8)~PVCLOCK_GUEST_STOPPED, __ATOMIC_SEQ_CST);
		pvclock_touch_watchdogs();
	}

	if ((valid_flags & PVCLOCK_TSC_STABLE_BIT) && (flags & PVCLOCK_TSC_STABLE_BIT))
		return ret;

	/*
	 * Records of different CPUs may disagree by a little: never hand out a value below one
	 * already returned anywhere.
	 */
	u64 last = __atomic_load_n(&pvclock_last_value, __ATOMIC_RELAXED);
	do {
		if (ret < last)
			return last;
	} while (!__atomic_compare_exchange_n(&pvclock_last_value, &last, ret, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_RELAXED));
	return ret;
}

void pvclock_read_wallclock(struct pvclock_wall_clock *wall_clock, struct pvclock_vcpu_time_info *vcpu_time,
			    struct timespec64 *ts)
{
	u32 version;
	u32 sec, nsec;

	do {
		version = READ_ONCE(wall_clock->version);
		smp_rmb();
		sec = READ_ONCE(wall_clock->sec);
		nsec = READ_ONCE(wall_clock->nsec);
		smp_rmb();
	} while ((version & 1) || version != READ_ONCE(wall_clock->version));

	u64 delta = pvclock_clocksource_read(vcpu_time);
	delta += (u64)sec * NSEC_PER_SEC + nsec;
	set_normalized_timespec64(ts, (time64_t)(delta / NSEC_PER_SEC), (s64)(delta % NSEC_PER_SEC));
}

void pvclock_set_pvti_cpu0_va(struct pvclock_vsyscall_time_info *pvti)
{
	WARN_ON(vclocks_used & (1u << VDSO_CLOCKMODE_PVCLOCK));
	pvti_cpu0_va = pvti;
}

struct pvclock_vsyscall_time_info *pvclock_get_pvti_cpu0_va(void)
{
	return pvti_cpu0_va;
}
