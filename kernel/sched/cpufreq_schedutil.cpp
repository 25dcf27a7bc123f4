/*
 * The schedutil governor: turns a CPU's tracked utilisation (fair, real-time and deadline) into
 * a frequency request with 25% headroom, at most once per rate-limit interval, boosted while
 * tasks wake from I/O waits. Requests are switched directly from scheduler context when the
 * driver can, otherwise handed to a per-policy deadline-class worker thread.
 */
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/kstrtox.h>
#include <quarn/tick.h>
#include <quarn/rcupdate.h>
#include "sched.h"
#include "cpufreq_schedutil.h"

DEFINE_PER_CPU(struct sugov_cpu, sugov_cpu);
static DEFINE_MUTEX(global_tunables_lock);

/* --- utilisation ------------------------------------------------------------------------------------- */

static unsigned long cpu_bw_dl(struct rq *rq)
{
	return (unsigned long)((rq->dl.running_bw * SCHED_CAPACITY_SCALE) >> BW_SHIFT);
}

static unsigned long cpu_util_cfs(struct rq *rq)
{
	unsigned long util = READ_ONCE(rq->cfs.avg.util_avg);
	if (sched_feat(UTIL_EST))
		util = max(util, (unsigned long)READ_ONCE(rq->cfs.avg.util_est.enqueued));
	return util;
}

unsigned long schedutil_cpu_util(int cpu, unsigned long util_cfs, unsigned long max, enum schedutil_type type,
				 struct task_struct *p)
{
	struct rq *rq = cpu_rq(cpu);

	if (!max)
		return 0;
	/* Real-time tasks run at full speed unless clamps say otherwise. */
	if (!uclamp_is_used() && type == FREQUENCY_UTIL && READ_ONCE(rq->rt.rt_queued) &&
	    READ_ONCE(rq->rt.rt_nr_running))
		return max;

	unsigned long util = util_cfs + READ_ONCE(rq->avg_rt.util_avg);
	util = uclamp_util_with(rq, util, p);

	unsigned long dl_util = READ_ONCE(rq->avg_dl.util_avg);
	if (util + dl_util >= max)
		return max;
	if (type == ENERGY_UTIL)
		util += dl_util;
	else
		util += cpu_bw_dl(rq);
	return min(max, util);
}

unsigned long sugov_get_util(struct sugov_cpu *sg_cpu)
{
	struct rq *rq = cpu_rq((int)sg_cpu->cpu);
	unsigned long max = SCHED_CAPACITY_SCALE;

	sg_cpu->max = max;
	sg_cpu->bw_dl = cpu_bw_dl(rq);
	return schedutil_cpu_util((int)sg_cpu->cpu, cpu_util_cfs(rq), max, FREQUENCY_UTIL, nullptr);
}

/* --- frequency and rate limit ----------------------------------------------------------------------- */

unsigned int get_next_freq(struct sugov_policy *sg_policy, unsigned long util, unsigned long max)
{
	struct cpufreq_policy *policy = sg_policy->policy;
	unsigned int freq = (unsigned int)map_util_freq(util, policy->cur, max);

	if (freq == sg_policy->cached_raw_freq && !sg_policy->need_freq_update)
		return sg_policy->next_freq;
	sg_policy->need_freq_update = false;
	sg_policy->cached_raw_freq = freq;
	return cpufreq_driver_resolve_freq(policy, freq);
}

bool sugov_should_update_freq(struct sugov_policy *sg_policy, u64 time)
{
	if (!cpufreq_this_cpu_can_update(sg_policy->policy))
		return false;
	if (unlikely(sg_policy->limits_changed)) {
		sg_policy->limits_changed = false;
		sg_policy->need_freq_update = true;
		return true;
	}
	s64 delta_ns = (s64)(time - sg_policy->last_freq_update_time);
	return delta_ns >= sg_policy->freq_update_delay_ns;
}

/* A new deadline demand is never rate limited. */
static void ignore_dl_rate_limit(struct sugov_cpu *sg_cpu, struct sugov_policy *sg_policy)
{
	if (cpu_bw_dl(cpu_rq((int)sg_cpu->cpu)) > sg_cpu->bw_dl)
		sg_policy->limits_changed = true;
}

/* Has the CPU stayed out of idle since the last look? */
static bool sugov_cpu_is_busy(struct sugov_cpu *sg_cpu)
{
	unsigned long idle_calls = tick_nohz_get_idle_calls_cpu((int)sg_cpu->cpu);
	bool ret = idle_calls == sg_cpu->saved_idle_calls;
	sg_cpu->saved_idle_calls = idle_calls;
	return ret;
}

/* --- I/O-wait boost ---------------------------------------------------------------------------------- */

static bool sugov_iowait_reset(struct sugov_cpu *sg_cpu, u64 time, bool set_iowait_boost)
{
	s64 delta_ns = (s64)(time - sg_cpu->last_update);

	/* The boost only lasts while the waits come within a tick of each other. */
	if (delta_ns <= (s64)TICK_NSEC)
		return false;
	sg_cpu->iowait_boost = set_iowait_boost ? IOWAIT_BOOST_MIN : 0;
	sg_cpu->iowait_boost_pending = set_iowait_boost;
	return true;
}

void sugov_iowait_boost(struct sugov_cpu *sg_cpu, u64 time, unsigned int flags)
{
	bool set_iowait_boost = flags & UTIL_UPDATE_IOWAIT;

	if (sg_cpu->iowait_boost && sugov_iowait_reset(sg_cpu, time, set_iowait_boost))
		return;
	if (!set_iowait_boost)
		return;
	/* Once per computation: a second wake-up before it does not double again. */
	if (sg_cpu->iowait_boost_pending)
		return;
	sg_cpu->iowait_boost_pending = true;
	if (sg_cpu->iowait_boost) {
		sg_cpu->iowait_boost = min(sg_cpu->iowait_boost << 1, (unsigned int)SCHED_CAPACITY_SCALE);
		return;
	}
	sg_cpu->iowait_boost = IOWAIT_BOOST_MIN;
}

unsigned long sugov_iowait_apply(struct sugov_cpu *sg_cpu, u64 time, unsigned long util, unsigned long max)
{
	if (!sg_cpu->iowait_boost)
		return util;
	if (sugov_iowait_reset(sg_cpu, time, false))
		return util;
	if (!sg_cpu->iowait_boost_pending) {
		sg_cpu->iowait_boost >>= 1;
		if (sg_cpu->iowait_boost < IOWAIT_BOOST_MIN) {
			sg_cpu->iowait_boost = 0;
			return util;
		}
	}
	sg_cpu->iowait_boost_pending = false;
	unsigned long boost = (sg_cpu->iowait_boost * max) >> SCHED_CAPACITY_SHIFT;
	return ::max(boost, util);
}

/* --- committing a request ---------------------------------------------------------------------------- */

static bool sugov_update_next_freq(struct sugov_policy *sg_policy, u64 time, unsigned int next_freq)
{
	if (sg_policy->next_freq == next_freq)
		return false;
	sg_policy->next_freq = next_freq;
	sg_policy->last_freq_update_time = time;
	return true;
}

static void sugov_fast_switch(struct sugov_policy *sg_policy, u64 time, unsigned int next_freq)
{
	struct cpufreq_policy *policy = sg_policy->policy;

	if (!sugov_update_next_freq(sg_policy, time, next_freq))
		return;
	unsigned int freq = cpufreq_driver_fast_switch(policy, next_freq);
	if (!freq)
		return;
	policy->cur = freq;
}

/* Caller holds update_lock. */
static void sugov_deferred_update(struct sugov_policy *sg_policy, u64 time, unsigned int next_freq)
{
	lockdep_assert_held(&sg_policy->update_lock);
	if (!sugov_update_next_freq(sg_policy, time, next_freq))
		return;
	if (!sg_policy->work_in_progress) {
		sg_policy->work_in_progress = true;
		irq_work_queue(&sg_policy->irq_work);
	}
}

void sugov_update_single(struct update_util_data *hook, u64 time, unsigned int flags)
{
	struct sugov_cpu *sg_cpu = container_of(hook, struct sugov_cpu, update_util);
	struct sugov_policy *sg_policy = sg_cpu->sg_policy;

	sugov_iowait_boost(sg_cpu, time, flags);
	sg_cpu->last_update = time;
	ignore_dl_rate_limit(sg_cpu, sg_policy);
	if (!sugov_should_update_freq(sg_policy, time))
		return;

	bool busy = !sg_policy->need_freq_update && sugov_cpu_is_busy(sg_cpu);
	unsigned long util = sugov_get_util(sg_cpu);
	unsigned long max = sg_cpu->max;
	util = sugov_iowait_apply(sg_cpu, time, util, max);
	unsigned int next_f = get_next_freq(sg_policy, util, max);

	/* A CPU that never idled may just be starved of a clear view: do not lower it yet. */
	if (busy && next_f < sg_policy->next_freq) {
		next_f = sg_policy->next_freq;
		sg_policy->cached_raw_freq = 0;
	}

	if (sg_policy->policy->fast_switch_enabled) {
		sugov_fast_switch(sg_policy, time, next_f);
	} else {
		raw_spin_lock(&sg_policy->update_lock);
		sugov_deferred_update(sg_policy, time, next_f);
		raw_spin_unlock(&sg_policy->update_lock);
	}
}

/* The neediest CPU of the policy decides, by the ratio of utilisation to capacity. */
static unsigned int sugov_next_freq_shared(struct sugov_cpu *sg_cpu, u64 time)
{
	struct sugov_policy *sg_policy = sg_cpu->sg_policy;
	unsigned long util = 0, max = 1;
	unsigned int j;

	for_each_cpu(j, &sg_policy->policy->cpus) {
		struct sugov_cpu *j_sg_cpu = &per_cpu(sugov_cpu, j);
		unsigned long j_util = sugov_get_util(j_sg_cpu);
		unsigned long j_max = j_sg_cpu->max;
		j_util = sugov_iowait_apply(j_sg_cpu, time, j_util, j_max);
		if (j_util * max > j_max * util) {
			util = j_util;
			max = j_max;
		}
	}
	return get_next_freq(sg_policy, util, max);
}

void sugov_update_shared(struct update_util_data *hook, u64 time, unsigned int flags)
{
	struct sugov_cpu *sg_cpu = container_of(hook, struct sugov_cpu, update_util);
	struct sugov_policy *sg_policy = sg_cpu->sg_policy;

	raw_spin_lock(&sg_policy->update_lock);
	sugov_iowait_boost(sg_cpu, time, flags);
	sg_cpu->last_update = time;
	ignore_dl_rate_limit(sg_cpu, sg_policy);
	if (sugov_should_update_freq(sg_policy, time)) {
		unsigned int next_f = sugov_next_freq_shared(sg_cpu, time);
		if (sg_policy->policy->fast_switch_enabled)
			sugov_fast_switch(sg_policy, time, next_f);
		else
			sugov_deferred_update(sg_policy, time, next_f);
	}
	raw_spin_unlock(&sg_policy->update_lock);
}

/* --- the worker thread -------------------------------------------------------------------------------- */

static void sugov_work(struct kthread_work *work)
{
	struct sugov_policy *sg_policy = container_of(work, struct sugov_policy, work);
	unsigned long flags;

	/* Read the request and end the hand-over in one step, so no newer request is lost. */
	raw_spin_lock_irqsave(&sg_policy->update_lock, flags);
	unsigned int freq = sg_policy->next_freq;
	sg_policy->work_in_progress = false;
	raw_spin_unlock_irqrestore(&sg_policy->update_lock, flags);

	mutex_lock(&sg_policy->work_lock);
	(void)__cpufreq_driver_target(sg_policy->policy, freq, CPUFREQ_RELATION_L);
	mutex_unlock(&sg_policy->work_lock);
}

static void sugov_irq_work(struct irq_work *irq_work)
{
	struct sugov_policy *sg_policy = container_of(irq_work, struct sugov_policy, irq_work);
	kthread_queue_work(&sg_policy->worker, &sg_policy->work);
}

static int sugov_kthread_create(struct sugov_policy *sg_policy)
{
	struct cpufreq_policy *policy = sg_policy->policy;
	struct sched_attr attr;

	/* Not a real deadline task: the flag exempts it from admission and lets it run first. */
	memset(&attr, 0, sizeof(attr));
	attr.size = sizeof(attr);
	attr.sched_policy = SCHED_DEADLINE;
	attr.sched_flags = ATTR_FLAG_GOVERNOR_THREAD;
	attr.sched_runtime = 1000000;
	attr.sched_deadline = 10000000;
	attr.sched_period = 10000000;

	if (policy->fast_switch_enabled)
		return 0;

	kthread_init_work(&sg_policy->work, sugov_work);
	kthread_init_worker(&sg_policy->worker);
	struct task_struct *thread = kthread_create(kthread_worker_fn, &sg_policy->worker, "sugov:%d",
						    cpumask_first(&policy->related_cpus));
	if (IS_ERR(thread)) {
		pr_err("cpufreq_schedutil: failed to create sugov thread: %ld\n", PTR_ERR(thread));
		return (int)PTR_ERR(thread);
	}
	int ret = sched_setattr_nocheck(thread, &attr);
	if (ret) {
		kthread_stop(thread);
		pr_warn("cpufreq_schedutil: %s: failed to set SCHED_DEADLINE\n", "sugov_kthread_create");
		return ret;
	}
	sg_policy->thread = thread;
	kthread_bind_mask(thread, &policy->related_cpus);
	init_irq_work(&sg_policy->irq_work, sugov_irq_work);
	mutex_init(&sg_policy->work_lock);
	wake_up_process(thread);
	return 0;
}

static void sugov_kthread_stop(struct sugov_policy *sg_policy)
{
	if (!sg_policy->thread)
		return;
	kthread_flush_worker(&sg_policy->worker);
	kthread_stop(sg_policy->thread);
	sg_policy->thread = nullptr;
}

/* --- tunables ------------------------------------------------------------------------------------------- */

ssize_t rate_limit_us_show(struct sugov_tunables *tunables, char *buf)
{
	return snprintf(buf, 16, "%u\n", tunables->rate_limit_us);
}

ssize_t rate_limit_us_store(struct sugov_tunables *tunables, const char *buf, size_t count)
{
	unsigned int rate_limit_us;
	struct sugov_policy *sg_policy;

	if (kstrtouint(buf, 10, &rate_limit_us))
		return -EINVAL;
	tunables->rate_limit_us = rate_limit_us;
	list_for_each_entry(sg_policy, &tunables->policy_list, tunables_hook)
		sg_policy->freq_update_delay_ns = (s64)rate_limit_us * NSEC_PER_USEC;
	return (ssize_t)count;
}

/* --- life cycle -------------------------------------------------------------------------------------------- */

int sugov_init(struct cpufreq_policy *policy)
{
	int ret;

	if (policy->governor_data)
		return -EBUSY;
	cpufreq_enable_fast_switch(policy);

	struct sugov_policy *sg_policy = (struct sugov_policy *)kzalloc(sizeof(*sg_policy), GFP_KERNEL);
	if (!sg_policy) {
		ret = -ENOMEM;
		goto disable_fast_switch;
	}
	sg_policy->policy = policy;
	raw_spin_lock_init(&sg_policy->update_lock);

	ret = sugov_kthread_create(sg_policy);
	if (ret)
		goto free_sg_policy;

	{
		/* Each policy keeps its own tunables: governors are per policy on this system. */
		struct sugov_tunables *tunables = (struct sugov_tunables *)kzalloc(sizeof(*tunables), GFP_KERNEL);
		if (!tunables) {
			ret = -ENOMEM;
			goto stop_kthread;
		}
		mutex_lock(&global_tunables_lock);
		INIT_LIST_HEAD(&tunables->policy_list);
		tunables->usage_count = 1;
		tunables->rate_limit_us = policy->transition_delay_us;
		list_add(&sg_policy->tunables_hook, &tunables->policy_list);
		sg_policy->tunables = tunables;
		policy->governor_data = sg_policy;
		mutex_unlock(&global_tunables_lock);
	}
	return 0;

stop_kthread:
	sugov_kthread_stop(sg_policy);
free_sg_policy:
	kfree(sg_policy);
disable_fast_switch:
	cpufreq_disable_fast_switch(policy);
	pr_err("cpufreq_schedutil: initialization failed (error %d)\n", ret);
	return ret;
}

void sugov_exit(struct cpufreq_policy *policy)
{
	struct sugov_policy *sg_policy = (struct sugov_policy *)policy->governor_data;
	struct sugov_tunables *tunables = sg_policy->tunables;

	mutex_lock(&global_tunables_lock);
	list_del(&sg_policy->tunables_hook);
	if (!--tunables->usage_count)
		kfree(tunables);
	policy->governor_data = nullptr;
	mutex_unlock(&global_tunables_lock);

	sugov_kthread_stop(sg_policy);
	kfree(sg_policy);
	cpufreq_disable_fast_switch(policy);
}

int sugov_start(struct cpufreq_policy *policy)
{
	struct sugov_policy *sg_policy = (struct sugov_policy *)policy->governor_data;
	unsigned int cpu;

	sg_policy->freq_update_delay_ns = (s64)sg_policy->tunables->rate_limit_us * NSEC_PER_USEC;
	sg_policy->last_freq_update_time = 0;
	sg_policy->next_freq = 0;
	sg_policy->cached_raw_freq = 0;
	sg_policy->work_in_progress = false;
	sg_policy->limits_changed = false;
	sg_policy->need_freq_update = false;

	for_each_cpu(cpu, &policy->cpus) {
		struct sugov_cpu *sg_cpu = &per_cpu(sugov_cpu, cpu);
		memset(sg_cpu, 0, sizeof(*sg_cpu));
		sg_cpu->cpu = cpu;
		sg_cpu->sg_policy = sg_policy;
	}
	bool shared = cpumask_weight(&policy->cpus) > 1;
	for_each_cpu(cpu, &policy->cpus) {
		struct sugov_cpu *sg_cpu = &per_cpu(sugov_cpu, cpu);
		cpufreq_add_update_util_hook((int)cpu, &sg_cpu->update_util,
					     shared ? sugov_update_shared : sugov_update_single);
	}
	return 0;
}

void sugov_stop(struct cpufreq_policy *policy)
{
	struct sugov_policy *sg_policy = (struct sugov_policy *)policy->governor_data;
	unsigned int cpu;

	for_each_cpu(cpu, &policy->cpus)
		cpufreq_remove_update_util_hook((int)cpu);
	synchronize_rcu();
	if (!policy->fast_switch_enabled) {
		irq_work_sync(&sg_policy->irq_work);
		kthread_cancel_work_sync(&sg_policy->work);
	}
}

void sugov_limits(struct cpufreq_policy *policy)
{
	struct sugov_policy *sg_policy = (struct sugov_policy *)policy->governor_data;

	if (!policy->fast_switch_enabled) {
		mutex_lock(&sg_policy->work_lock);
		if (policy->max < policy->cur)
			(void)__cpufreq_driver_target(policy, policy->max, CPUFREQ_RELATION_H);
		else if (policy->min > policy->cur)
			(void)__cpufreq_driver_target(policy, policy->min, CPUFREQ_RELATION_L);
		mutex_unlock(&sg_policy->work_lock);
	}
	sg_policy->limits_changed = true;
}
