/* Thermal throttling: the thermal vector's handler hook, per-CPU event records and their counters. */
#pragma once
#include <quarn/types.h>
#include <quarn/percpu.h>

struct pt_regs;

/* Event kinds and levels reported to therm_throt_process. */
constexpr int THERMAL_THROTTLING_EVENT = 0;
constexpr int POWER_LIMIT_EVENT = 1;
constexpr int CORE_LEVEL = 0;
constexpr int PACKAGE_LEVEL = 1;

/* A report passes the rate limit at most once per window unless nothing was counted in it. */
constexpr u64 THERM_THROT_CHECK_INTERVAL = 75000; /* jiffies: 300 s at 250 Hz */

/* MSRs and bits the Intel handler reads (core: 0x19c, package: 0x1b1). */
constexpr u32 MSR_IA32_THERM_STATUS = 0x19c;
constexpr u32 MSR_IA32_PACKAGE_THERM_STATUS = 0x1b1;
constexpr u64 THERM_STATUS_PROCHOT = 1ULL << 0;
constexpr u64 THERM_LOG_THRESHOLD0 = 1ULL << 7;
constexpr u64 THERM_LOG_THRESHOLD1 = 1ULL << 9;
constexpr u64 THERM_STATUS_POWER_LIMIT = 1ULL << 10;

/* Interrupt enables (core: 0x19b, package: 0x1b2), TM2 selection, feature enables. */
constexpr u32 MSR_IA32_THERM_INTERRUPT = 0x19b;
constexpr u32 MSR_IA32_PACKAGE_THERM_INTERRUPT = 0x1b2;
constexpr u32 MSR_THERM2_CTL = 0x19d;
constexpr u32 MSR_HWP_STATUS = 0x777;
constexpr u64 THERM_INT_HIGH_ENABLE = 1ULL << 0;
constexpr u64 THERM_INT_LOW_ENABLE = 1ULL << 1;
constexpr u64 THERM_INT_PLN_ENABLE = 1ULL << 24;
constexpr u64 THERM2_CTL_TM_SELECT = 1ULL << 16;
constexpr u64 MISC_ENABLE_TM1 = 1ULL << 3;
constexpr u64 MISC_ENABLE_TM2 = 1ULL << 13;

struct _thermal_state {
	bool new_event;           /* the condition is active */
	int event;
	u64 next_check;           /* jiffies: end of the current rate-limit window */
	unsigned long count;      /* events entered since boot */
	unsigned long last_count; /* count at the last window start */
};

/* Per CPU; written only from that CPU's thermal interrupt. */
struct thermal_state {
	struct _thermal_state core_throttle;
	struct _thermal_state core_power_limit;
	struct _thermal_state package_throttle;
	struct _thermal_state package_power_limit;
	struct _thermal_state core_thresh0;
	struct _thermal_state core_thresh1;
	struct _thermal_state pkg_thresh0;
	struct _thermal_state pkg_thresh1;
};

DECLARE_PER_CPU(struct thermal_state, thermal_state);

/* What vector 0xfa calls; the Intel set-up replaces the default. */
extern void (*smp_thermal_vector)(void);
void unexpected_thermal_interrupt(void);
extern "C" void smp_thermal_interrupt(struct pt_regs *regs);

extern int therm_throt_en;
extern bool int_pln_enable;

/* Intel thermal monitoring: set-up per CPU, the interrupt, the boot CPU's saved LVT value. */
struct cpuinfo_x86;
void intel_init_thermal(struct cpuinfo_x86 *c);
void intel_thermal_interrupt(void);
void mcheck_intel_therm_init(void);
extern u32 lvtthmr_init;

/* Installed by a temperature driver; null by default. */
extern int (*platform_thermal_notify)(u64 msr_val);
extern int (*platform_thermal_package_notify)(u64 msr_val);
/* True when the driver rate-limits package notifications itself. */
extern bool (*platform_thermal_package_rate_control)(void);

/* Called by the thermal handler in interrupt context on the affected CPU. */
void therm_throt_process(bool new_event, int event, int level);
/* The same on an explicit record set, CPU number and time (jiffies). */
void therm_throt_process_state(struct thermal_state *ts, unsigned int cpu, u64 now, bool new_event,
			       int event, int level);

/* The "thermal_throttle" counter files of each CPU. */
enum therm_throt_file : unsigned int {
	THERM_FILE_CORE_THROTTLE = 0,
	THERM_FILE_CORE_POWER_LIMIT = 1,
	THERM_FILE_PACKAGE_THROTTLE = 2,
	THERM_FILE_PACKAGE_POWER_LIMIT = 3,
	THERM_FILE_COUNT = 4,
};

int thermal_throttle_online(unsigned int cpu);
int thermal_throttle_offline(unsigned int cpu);
/* Whether the group of this CPU holds the file (by its name, e.g. "core_throttle_count"). */
bool thermal_throttle_has_file(unsigned int cpu, const char *name);
/*
 * Reads a counter file of a CPU into buf: the bytes written, 0 for a CPU that is not online,
 * -ENOENT when its group does not hold the file.
 */
long thermal_throttle_show(unsigned int cpu, const char *name, char *buf, size_t size);
