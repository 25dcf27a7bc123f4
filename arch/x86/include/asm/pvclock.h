/*
 * The generic paravirtual clock reader shared by the KVM and Xen guest code: the version
 * protocol, the TSC-delta scaling and the global guard that keeps returned time monotonic
 * when the host does not declare the TSC stable.
 */
#pragma once
#include <quarn/types.h>
#include <asm/pvclock-abi.h>

struct timespec64;

u64 pvclock_clocksource_read(struct pvclock_vcpu_time_info *src);
u8 pvclock_read_flags(struct pvclock_vcpu_time_info *src);
void pvclock_set_flags(u8 flags);
unsigned long pvclock_tsc_khz(struct pvclock_vcpu_time_info *src);
void pvclock_read_wallclock(struct pvclock_wall_clock *wall, struct pvclock_vcpu_time_info *vcpu,
			    struct timespec64 *ts);
void pvclock_resume(void);
void pvclock_touch_watchdogs(void);
void pvclock_set_pvti_cpu0_va(struct pvclock_vsyscall_time_info *pvti);
struct pvclock_vsyscall_time_info *pvclock_get_pvti_cpu0_va(void);

/* Which record flags the reader honours (pvclock_set_flags). */
extern u8 valid_flags;
/* Largest value returned while the TSC is not declared stable; 0 after resume. */
extern u64 pvclock_last_value;

/* Nanoseconds for a TSC delta: pre-shift, then a 64x32 multiply keeping bits 32..95. */
static inline u64 pvclock_scale_delta(u64 delta, u32 mul_frac, int shift)
{
	if (shift < 0)
		delta >>= -shift;
	else
		delta <<= shift;
	return (u64)(((unsigned __int128)delta * mul_frac) >> 32);
}

/* The record's time at TSC value @tsc (no version check, no guard). */
static inline u64 __pvclock_read_cycles(const struct pvclock_vcpu_time_info *src, u64 tsc)
{
	return src->system_time + pvclock_scale_delta(tsc - src->tsc_timestamp, src->tsc_to_system_mul,
						      src->tsc_shift);
}
