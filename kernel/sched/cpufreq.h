/*
 * The scheduler's side of CPU-frequency selection: the per-CPU utilisation-update hook that a
 * governor installs and the classes call, and the part of a frequency policy the schedutil
 * governor works on.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/percpu.h>
#include <quarn/cpumask.h>
#include <quarn/rcupdate.h>

/* Flags of a hook call: the task being enqueued was waiting for I/O; load arrived by migration. */
#define UTIL_UPDATE_IOWAIT      0x1
#define SCHED_CPUFREQ_IOWAIT    UTIL_UPDATE_IOWAIT

struct update_util_data {
	void (*func)(struct update_util_data *data, u64 time, unsigned int flags);
};

DECLARE_PER_CPU(struct update_util_data *, cpufreq_update_util_data); /* read under RCU-sched */

void cpufreq_add_update_util_hook(int cpu, struct update_util_data *data,
				  void (*func)(struct update_util_data *data, u64 time, unsigned int flags));
/* The caller waits for an RCU-sched grace period before freeing the record. */
void cpufreq_remove_update_util_hook(int cpu);

/* Relations of a frequency request to the supported frequencies. */
#define CPUFREQ_RELATION_L 0 /* lowest at or above the target */
#define CPUFREQ_RELATION_H 1 /* highest at or below the target */

/*
 * A frequency policy as the governor sees it: its CPUs, its limits and current frequency in kHz,
 * and the driver operations the frequency-policy framework resolves requests through.
 */
struct cpufreq_policy {
	cpumask_t cpus;         /* online CPUs sharing the clock */
	cpumask_t related_cpus; /* all CPUs sharing the clock */
	unsigned int cur, min, max;
	unsigned int transition_delay_us;
	bool fast_switch_possible;
	bool fast_switch_enabled;
	bool dvfs_possible_from_any_cpu;
	void *governor_data;
	/* The driver: the supported frequency nearest a request, a direct switch (0 on failure), a slow switch. */
	unsigned int (*resolve_freq)(struct cpufreq_policy *policy, unsigned int target_freq);
	unsigned int (*fast_switch)(struct cpufreq_policy *policy, unsigned int target_freq);
	int (*target)(struct cpufreq_policy *policy, unsigned int target_freq, unsigned int relation);
};

bool cpufreq_this_cpu_can_update(struct cpufreq_policy *policy);
unsigned int cpufreq_driver_resolve_freq(struct cpufreq_policy *policy, unsigned int target_freq);
unsigned int cpufreq_driver_fast_switch(struct cpufreq_policy *policy, unsigned int target_freq);
int __cpufreq_driver_target(struct cpufreq_policy *policy, unsigned int target_freq, unsigned int relation);
void cpufreq_enable_fast_switch(struct cpufreq_policy *policy);
void cpufreq_disable_fast_switch(struct cpufreq_policy *policy);

struct rq;
/* The classes' call: the hook of the run queue's CPU, with the run-queue clock. Caller holds rq->lock. */
void cpufreq_update_util(struct rq *rq, unsigned int flags);

enum schedutil_type {
	FREQUENCY_UTIL = 0,
	ENERGY_UTIL = 1,
};
struct task_struct;
unsigned long schedutil_cpu_util(int cpu, unsigned long util_cfs, unsigned long max, enum schedutil_type type,
				 struct task_struct *p);
