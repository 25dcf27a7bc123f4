/*
 * The per-CPU utilisation-update hook: at most one per CPU, installed by a frequency governor and
 * called by the scheduling classes whenever a CPU's utilisation may have changed. Also the few
 * frequency-policy operations the scheduler's governor relies on.
 */
#include <quarn/kernel.h>
#include <quarn/bug.h>
#include <quarn/smp.h>
#include "sched.h"
#include "cpufreq.h"

DEFINE_PER_CPU(struct update_util_data *, cpufreq_update_util_data);

void cpufreq_add_update_util_hook(int cpu, struct update_util_data *data,
				  void (*func)(struct update_util_data *data, u64 time, unsigned int flags))
{
	if (WARN_ON(!data || !func))
		return;
	if (WARN_ON(per_cpu(cpufreq_update_util_data, cpu)))
		return;
	data->func = func;
	rcu_assign_pointer(per_cpu(cpufreq_update_util_data, cpu), data);
}

void cpufreq_remove_update_util_hook(int cpu)
{
	rcu_assign_pointer(per_cpu(cpufreq_update_util_data, cpu), (struct update_util_data *)nullptr);
}

bool cpufreq_this_cpu_can_update(struct cpufreq_policy *policy)
{
	int cpu = smp_processor_id();
	return cpumask_test_cpu(cpu, &policy->cpus) ||
	       (policy->dvfs_possible_from_any_cpu && rcu_dereference_sched(per_cpu(cpufreq_update_util_data, cpu)));
}

void cpufreq_update_util(struct rq *rq, unsigned int flags)
{
	struct update_util_data *data = rcu_dereference_sched(per_cpu(cpufreq_update_util_data, cpu_of(rq)));
	if (data)
		data->func(data, rq->clock, flags);
}

/* --- policy operations ------------------------------------------------------------------------------- */

static unsigned int clamp_to_limits(struct cpufreq_policy *policy, unsigned int freq)
{
	return clamp(freq, policy->min, policy->max);
}

unsigned int cpufreq_driver_resolve_freq(struct cpufreq_policy *policy, unsigned int target_freq)
{
	target_freq = clamp_to_limits(policy, target_freq);
	return policy->resolve_freq ? policy->resolve_freq(policy, target_freq) : target_freq;
}

unsigned int cpufreq_driver_fast_switch(struct cpufreq_policy *policy, unsigned int target_freq)
{
	if (!policy->fast_switch)
		return 0;
	return policy->fast_switch(policy, clamp_to_limits(policy, target_freq));
}

int __cpufreq_driver_target(struct cpufreq_policy *policy, unsigned int target_freq, unsigned int relation)
{
	if (!policy->target)
		return -ENODEV;
	/* The driver sets cur to the frequency it chose. */
	return policy->target(policy, clamp_to_limits(policy, target_freq), relation);
}

void cpufreq_enable_fast_switch(struct cpufreq_policy *policy)
{
	policy->fast_switch_enabled = policy->fast_switch_possible && policy->fast_switch;
}

void cpufreq_disable_fast_switch(struct cpufreq_policy *policy)
{
	policy->fast_switch_enabled = false;
}
