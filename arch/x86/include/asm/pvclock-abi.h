/*
 * The paravirtual clock records a hypervisor shares with its guest: the per-CPU time record
 * (system time at a TSC value plus the factors that scale later TSC deltas) and the wall-clock
 * record. The layouts are fixed by the hypervisor and read by the vDSO as well.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>

/* Bits of pvclock_vcpu_time_info.flags. */
constexpr u8 PVCLOCK_TSC_STABLE_BIT = 1u << 0; /* every CPU's record agrees: no monotonic guard */
constexpr u8 PVCLOCK_GUEST_STOPPED = 1u << 1;  /* the host paused the guest */

struct pvclock_vcpu_time_info {
	u32 version; /* odd while the hypervisor updates the record */
	u32 pad0;
	u64 tsc_timestamp;
	u64 system_time;
	u32 tsc_to_system_mul; /* 32.32 fixed point */
	s8 tsc_shift;          /* negative: shift the delta right */
	u8 flags;
	u8 pad[2];
};

struct pvclock_wall_clock {
	u32 version;
	u32 sec;
	u32 nsec;
};

/* One CPU's record on its own cache line, so that 64 fit one page. */
struct pvclock_vsyscall_time_info {
	struct pvclock_vcpu_time_info pvti;
} __attribute__((__aligned__(64)));

static_assert(sizeof(struct pvclock_vcpu_time_info) == 32, "pvclock record layout");
static_assert(offsetof(struct pvclock_vcpu_time_info, tsc_to_system_mul) == 24, "pvclock record layout");
static_assert(offsetof(struct pvclock_vcpu_time_info, flags) == 29, "pvclock record layout");
static_assert(sizeof(struct pvclock_wall_clock) == 12, "pvclock wall-clock layout");
static_assert(sizeof(struct pvclock_vsyscall_time_info) == 64, "pvclock per-CPU slot");
