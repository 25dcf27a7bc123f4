/*
 * Lockup detectors: the soft-lockup detector (a CPU that stopped scheduling) and the hard-lockup
 * detector (a CPU whose timer interrupt stopped), their settings, and the calls with which code
 * that legitimately keeps a CPU busy tells them so.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/cpumask.h>

#define NMI_WATCHDOG_ENABLED_BIT  0
#define SOFT_WATCHDOG_ENABLED_BIT 1
#define NMI_WATCHDOG_ENABLED      (1UL << NMI_WATCHDOG_ENABLED_BIT)
#define SOFT_WATCHDOG_ENABLED     (1UL << SOFT_WATCHDOG_ENABLED_BIT)

extern int watchdog_user_enabled;
extern int nmi_watchdog_user_enabled;
extern int soft_watchdog_user_enabled;
extern int watchdog_thresh;
extern int softlockup_panic;
extern int hardlockup_panic;
extern int sysctl_softlockup_all_cpu_backtrace;
extern int sysctl_hardlockup_all_cpu_backtrace;
extern int nmi_watchdog_available;
extern unsigned long watchdog_enabled;
extern struct cpumask watchdog_cpumask;

void lockup_detector_init(void);
int lockup_detector_online_cpu(unsigned int cpu);
int lockup_detector_offline_cpu(unsigned int cpu);
void lockup_detector_cleanup(void);
void lockup_detector_soft_poweroff(void);
/* Apply changed settings (threshold, switches, CPU mask) to every CPU. */
void lockup_detector_reconfigure(void);

void touch_softlockup_watchdog(void);
void touch_softlockup_watchdog_sched(void);
void touch_softlockup_watchdog_sync(void);
void touch_all_softlockup_watchdogs(void);
void arch_touch_nmi_watchdog(void);
/* Both detectors, on this CPU. */
void touch_nmi_watchdog(void);

/* The hard detector's hooks (performance-counter based). */
void hardlockup_detector_disable(void);
int hardlockup_detector_perf_init(void);
void hardlockup_detector_perf_enable(void);
void hardlockup_detector_perf_disable(void);
void hardlockup_detector_perf_cleanup(void);
void hardlockup_detector_perf_stop(void);
void hardlockup_detector_perf_restart(void);
int watchdog_nmi_probe(void);
int watchdog_nmi_enable(unsigned int cpu);
void watchdog_nmi_disable(unsigned int cpu);
void watchdog_nmi_start(void);
void watchdog_nmi_stop(void);
/* Is the hard detector's counter of this CPU still advancing (the heartbeat it checks)? */
bool is_hardlockup(void);
extern u64 watchdog_hrtimer_sample_threshold;

/* Hung-task detector. */
extern unsigned int sysctl_hung_task_panic;
extern int sysctl_hung_task_check_count;
extern unsigned long sysctl_hung_task_timeout_secs;
extern unsigned long sysctl_hung_task_check_interval_secs;
extern int sysctl_hung_task_warnings;
void reset_hung_task_detector(void);
/* Wake the detector thread so that changed time-outs take effect at once. */
void hung_task_settings_changed(void);

/*
 * The hard-lockup detector's counter, from the performance-events code: a pinned kernel counter
 * of CPU cycles on `cpu`, created disabled, overflowing every `sample_period` cycles into
 * `overflow` (in NMI context) and never throttled. An error pointer when the CPU has no such
 * counter.
 */
struct perf_event;
struct perf_sample_data;
struct pt_regs;
typedef void (*watchdog_overflow_fn)(struct perf_event *event, struct perf_sample_data *data,
				     struct pt_regs *regs);
struct perf_event *watchdog_hw_event_create(unsigned int cpu, u64 sample_period, watchdog_overflow_fn overflow);
/* CPU cycles in `watchdog_thresh` seconds. */
u64 hw_nmi_get_sample_period(int watchdog_thresh);
bool trigger_allbutself_cpu_backtrace(void);
bool trigger_all_cpu_backtrace(void);
