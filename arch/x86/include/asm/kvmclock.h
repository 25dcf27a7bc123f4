/*
 * kvmclock: the KVM guest's clock source, scheduler clock, wall clock and TSC frequency built on
 * the per-CPU paravirtual clock records the host keeps up to date.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/percpu.h>
#include <asm/pvclock.h>

struct clocksource;
struct timespec64;

constexpr unsigned int HVC_BOOT_ARRAY_SIZE = 4096 / sizeof(struct pvclock_vsyscall_time_info);

/* Clock MSRs of the old interface (feature bit 0) and the new one (feature bit 3). */
constexpr u32 MSR_KVM_WALL_CLOCK = 0x11;
constexpr u32 MSR_KVM_SYSTEM_TIME = 0x12;
constexpr u32 MSR_KVM_WALL_CLOCK_NEW = 0x4b564d00;
constexpr u32 MSR_KVM_SYSTEM_TIME_NEW = 0x4b564d01;

extern int kvmclock;
extern int kvmclock_vsyscall;
extern u32 msr_kvm_system_time;
extern u32 msr_kvm_wall_clock;
extern struct pvclock_vsyscall_time_info hv_clock_boot[HVC_BOOT_ARRAY_SIZE];
extern struct pvclock_vsyscall_time_info *hvclock_mem;
extern struct pvclock_wall_clock wall_clock;
extern u64 kvm_sched_clock_offset;
extern struct clocksource kvm_clock;
DECLARE_PER_CPU(struct pvclock_vsyscall_time_info *, hv_clock_per_cpu);

void kvmclock_init(void);
int kvm_setup_vsyscall_timeinfo(void);
int kvmclock_setup_percpu(unsigned int cpu);
void kvm_register_clock(const char *txt);
void kvm_setup_secondary_clock(void);
void kvmclock_disable(void);
u64 kvm_clock_get_cycles(struct clocksource *cs);
u64 kvm_clock_read(void);
unsigned long long kvm_sched_clock_read(void);
unsigned long kvm_get_tsc_khz(void);
void kvm_get_wallclock(struct timespec64 *now);
int kvm_set_wallclock(const struct timespec64 *now);
void kvm_save_sched_clock_state(void);
void kvm_restore_sched_clock_state(void);
bool kvm_check_and_clear_guest_paused(void);

/* The vDSO clock mode the early initcall picks from the current state (0 or 2). */
int kvmclock_vsyscall_mode(void);
/* Records for CPUs 64 and up; 0 or -ENOMEM (a warning is logged). */
int kvmclock_init_mem(unsigned int possible_cpus);
