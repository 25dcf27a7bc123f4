/* The schedutil frequency governor's per-policy and per-CPU state. */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/mutex.h>
#include <quarn/irq_work.h>
#include <quarn/kthread.h>
#include "cpufreq.h"

#define IOWAIT_BOOST_MIN (SCHED_CAPACITY_SCALE / 8)

struct sugov_tunables {
	struct list_head policy_list; /* the sugov_policy records using these; under the tunables mutex */
	unsigned int usage_count;
	unsigned int rate_limit_us;
};

struct sugov_policy {
	struct cpufreq_policy *policy;
	struct sugov_tunables *tunables;
	struct list_head tunables_hook;

	raw_spinlock_t update_lock; /* shared-policy updates and the deferred request */
	u64 last_freq_update_time;
	s64 freq_update_delay_ns;
	unsigned int next_freq;
	unsigned int cached_raw_freq;

	/* The deferred request: the hook's interrupt work hands it to the worker thread. */
	struct irq_work irq_work;
	struct kthread_work work;
	struct mutex work_lock; /* driver calls from the thread and limit changes */
	struct kthread_worker worker;
	struct task_struct *thread;
	bool work_in_progress;

	bool limits_changed;
	bool need_freq_update;
};

struct sugov_cpu {
	struct update_util_data update_util;
	struct sugov_policy *sg_policy;
	unsigned int cpu;

	bool iowait_boost_pending;
	unsigned int iowait_boost;
	u64 last_update;

	unsigned long bw_dl;
	unsigned long max;

	unsigned long saved_idle_calls; /* the tick's idle-entry count at the last busy check */
};

DECLARE_PER_CPU(struct sugov_cpu, sugov_cpu);

/* (freq + freq / 4) * util / cap: the frequency that leaves 25% headroom over util. */
static inline unsigned long map_util_freq(unsigned long util, unsigned long freq, unsigned long cap)
{
	return (freq + (freq >> 2)) * util / cap;
}

unsigned int get_next_freq(struct sugov_policy *sg_policy, unsigned long util, unsigned long max);
bool sugov_should_update_freq(struct sugov_policy *sg_policy, u64 time);
void sugov_iowait_boost(struct sugov_cpu *sg_cpu, u64 time, unsigned int flags);
unsigned long sugov_iowait_apply(struct sugov_cpu *sg_cpu, u64 time, unsigned long util, unsigned long max);
unsigned long sugov_get_util(struct sugov_cpu *sg_cpu);
void sugov_update_single(struct update_util_data *hook, u64 time, unsigned int flags);
void sugov_update_shared(struct update_util_data *hook, u64 time, unsigned int flags);

int sugov_init(struct cpufreq_policy *policy);
void sugov_exit(struct cpufreq_policy *policy);
int sugov_start(struct cpufreq_policy *policy);
void sugov_stop(struct cpufreq_policy *policy);
void sugov_limits(struct cpufreq_policy *policy);

/* The "rate_limit_us" attribute of the governor's tunables directory. */
ssize_t rate_limit_us_show(struct sugov_tunables *tunables, char *buf);
ssize_t rate_limit_us_store(struct sugov_tunables *tunables, const char *buf, size_t count);
