/*
 * Reservation of performance-counter and event-select MSRs between the NMI watchdog and
 * other counter users. Positions above 66 are not managed: anyone may use them.
 */
#include "cpu.h"
#include <asm/tsc.h>

static constexpr unsigned int NMI_MAX_COUNTER_BITS = 66;

/* Bit maps of positions 0..66, guarded by their atomic bit operations. */
static unsigned long perfctr_nmi_owner[2];
static unsigned long evntsel_nmi_owner[2];

static unsigned int nmi_perfctr_msr_to_bit(unsigned int msr)
{
	switch (boot_cpu_data.x86_vendor) {
	case X86_VENDOR_HYGON:
	case X86_VENDOR_AMD:
		if (msr >= MSR_F15H_PERF_CTR)
			return (msr - MSR_F15H_PERF_CTR) >> 1;
		return msr - MSR_K7_PERFCTR0;
	case X86_VENDOR_INTEL:
		if (boot_cpu_has(X86_FEATURE_ARCH_PERFMON))
			return msr - MSR_ARCH_PERFMON_PERFCTR0;
		switch (boot_cpu_data.x86) {
		case 6: return msr - MSR_P6_PERFCTR0;
		case 11: return msr - MSR_KNC_PERFCTR0;
		case 15: return msr - MSR_P4_BPU_PERFCTR0;
		default: break;
		}
		break;
	default:
		break;
	}
	return 0;
}

static unsigned int nmi_evntsel_msr_to_bit(unsigned int msr)
{
	switch (boot_cpu_data.x86_vendor) {
	case X86_VENDOR_HYGON:
	case X86_VENDOR_AMD:
		if (msr >= MSR_F15H_PERF_CTL)
			return (msr - MSR_F15H_PERF_CTL) >> 1;
		return msr - MSR_K7_EVNTSEL0;
	case X86_VENDOR_INTEL:
		if (boot_cpu_has(X86_FEATURE_ARCH_PERFMON))
			return msr - MSR_ARCH_PERFMON_EVENTSEL0;
		switch (boot_cpu_data.x86) {
		case 6: return msr - MSR_P6_EVNTSEL0;
		case 11: return msr - MSR_KNC_EVNTSEL0;
		case 15: return msr - MSR_P4_BSU_ESCR0;
		default: break;
		}
		break;
	default:
		break;
	}
	return 0;
}

static int reserve_bit(unsigned long *map, unsigned int pos)
{
	if (pos > NMI_MAX_COUNTER_BITS)
		return 1;
	unsigned long mask = 1UL << (pos % 64);
	return (__atomic_fetch_or(&map[pos / 64], mask, __ATOMIC_SEQ_CST) & mask) ? 0 : 1;
}

static void release_bit(unsigned long *map, unsigned int pos)
{
	if (pos > NMI_MAX_COUNTER_BITS)
		return;
	__atomic_fetch_and(&map[pos / 64], ~(1UL << (pos % 64)), __ATOMIC_SEQ_CST);
}

int reserve_perfctr_nmi(unsigned int msr)
{
	return reserve_bit(perfctr_nmi_owner, nmi_perfctr_msr_to_bit(msr));
}

void release_perfctr_nmi(unsigned int msr)
{
	release_bit(perfctr_nmi_owner, nmi_perfctr_msr_to_bit(msr));
}

int reserve_evntsel_nmi(unsigned int msr)
{
	return reserve_bit(evntsel_nmi_owner, nmi_evntsel_msr_to_bit(msr));
}

void release_evntsel_nmi(unsigned int msr)
{
	release_bit(evntsel_nmi_owner, nmi_evntsel_msr_to_bit(msr));
}

/* The hard-lockup detector's counter period: CPU cycles in `watchdog_thresh` seconds. */
u64 hw_nmi_get_sample_period(int watchdog_thresh)
{
	return (u64)cpu_khz * 1000 * (u64)watchdog_thresh;
}
