/*
 * Real-time scheduling class: FIFO and round-robin tasks with fixed priorities 0..99, one FIFO
 * list per priority on each CPU, pushing and pulling of waiting tasks between the CPUs of a root
 * domain (directly or by a chain of interrupt work through the overloaded CPUs), and the per-CPU
 * bandwidth limit that throttles the class when its tasks use more than their runtime in a period.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/hrtimer.h>
#include <quarn/jiffies.h>
#include <quarn/slab.h>
#include <quarn/rcupdate.h>
#include <quarn/irq_work.h>
#include "sched.h"
#include "push_pull.h"
#include "cpufreq.h"
#include "cpupri.h"
#include "pelt.h"

int sched_rr_timeslice = RR_TIMESLICE;
int sysctl_sched_rr_timeslice = (1000 / 250) * RR_TIMESLICE;
unsigned int sysctl_sched_rt_period = 1000000;
int sysctl_sched_rt_runtime = 950000;

struct rt_bandwidth def_rt_bandwidth;

/* Scratch masks of the target search, one per possible CPU. */
static DEFINE_PER_CPU(cpumask_var_t, local_cpu_mask);

static inline struct task_struct *rt_task_of(struct sched_rt_entity *rt_se)
{
	return container_of(rt_se, struct task_struct, rt);
}
static inline struct rq *rq_of_rt_rq(struct rt_rq *rt_rq) { return container_of(rt_rq, struct rq, rt); }
static inline struct rt_rq *rt_rq_of_se(struct sched_rt_entity *rt_se) { return &task_rq(rt_task_of(rt_se))->rt; }
static inline int rt_se_prio(struct sched_rt_entity *rt_se) { return rt_task_of(rt_se)->prio; }
static inline int on_rt_rq(const struct sched_rt_entity *rt_se) { return rt_se->on_rq; }
static inline int rt_rq_throttled(const struct rt_rq *rt_rq) { return rt_rq->rt_throttled; }
static inline bool sched_rt_runnable(struct rq *rq) { return rq->rt.rt_queued > 0; }

/* --- root domains ------------------------------------------------------------------------------------ */

static void rto_push_irq_work_func(struct irq_work *work);

/* A root domain's real-time and deadline state is published last through its push work. */
static inline bool rd_rt_dl_ready(struct root_domain *rd)
{
	return rd && smp_load_acquire(&rd->rto_push_work.func) != nullptr;
}

/* Serialises the set-up of root domains, which may happen under a run-queue lock. */
static DEFINE_RAW_SPINLOCK(rd_setup_lock);

int sched_rt_dl_init_root_domain(struct root_domain *rd)
{
	unsigned long flags;
	int ret = 0;

	if (rd_rt_dl_ready(rd))
		return 0;
	raw_spin_lock_irqsave(&rd_setup_lock, flags);
	if (!rd->rto_push_work.func) {
		ret = __dl_init_root_domain(rd, GFP_ATOMIC);
		if (!ret) {
			ret = __cpupri_init(&rd->cpupri, GFP_ATOMIC);
			if (ret)
				__dl_free_root_domain(rd);
		}
		if (!ret) {
			cpumask_clear(&rd->rto_mask);
			atomic_set(&rd->rto_count, 0);
			raw_spin_lock_init(&rd->rto_lock);
			rd->rto_cpu = -1;
			rd->rto_loop = 0;
			atomic_set(&rd->rto_loop_next, 0);
			atomic_set(&rd->rto_loop_start, 0);
			init_irq_work(&rd->rto_push_work, nullptr);
			void (*func)(struct irq_work *) = rto_push_irq_work_func;
			smp_store_release(&rd->rto_push_work.func, func);
		}
	}
	raw_spin_unlock_irqrestore(&rd_setup_lock, flags);
	return ret;
}

void sched_rt_dl_free_root_domain(struct root_domain *rd)
{
	if (!rd_rt_dl_ready(rd))
		return;
	cpupri_cleanup(&rd->cpupri);
	__dl_free_root_domain(rd);
	WRITE_ONCE(rd->rto_push_work.func, nullptr);
}

/*
 * The root domain of rq with its state set up, or null if that failed (no memory): the class
 * then keeps every task where it is. Caller holds the run-queue lock or an RCU read lock.
 */
static struct root_domain *rt_rd(struct rq *rq)
{
	struct root_domain *rd = READ_ONCE(rq->rd);
	if (unlikely(!rd_rt_dl_ready(rd)) && (!rd || sched_rt_dl_init_root_domain(rd)))
		return nullptr;
	return rd;
}

static inline struct cpupri *rt_cpupri(struct rq *rq)
{
	struct root_domain *rd = rt_rd(rq);
	return rd ? &rd->cpupri : nullptr;
}

/* --- set-up ------------------------------------------------------------------------------------- */

void init_rt_rq(struct rt_rq *rt_rq)
{
	struct rt_prio_array *array = &rt_rq->active;
	for (int i = 0; i < MAX_RT_PRIO; i++) {
		INIT_LIST_HEAD(array->queue + i);
		__clear_bit(i, array->bitmap);
	}
	/* The delimiter: a search of an empty bitmap ends here. */
	__set_bit(MAX_RT_PRIO, array->bitmap);
	rt_rq->rt_nr_running = 0;
	rt_rq->rr_nr_running = 0;
	rt_rq->highest_prio.curr = MAX_RT_PRIO;
	rt_rq->highest_prio.next = MAX_RT_PRIO;
	rt_rq->rt_nr_migratory = 0;
	rt_rq->rt_nr_total = 0;
	rt_rq->overloaded = 0;
	plist_head_init(&rt_rq->pushable_tasks);
	rt_rq->rt_queued = 0;
	rt_rq->rt_time = 0;
	rt_rq->rt_throttled = 0;
	rt_rq->rt_runtime = 0;
	raw_spin_lock_init(&rt_rq->rt_runtime_lock);
}

static enum hrtimer_restart sched_rt_period_timer(struct hrtimer *timer);

void init_rt_bandwidth(struct rt_bandwidth *rt_b, u64 period, u64 runtime)
{
	rt_b->rt_period = (ktime_t)period;
	rt_b->rt_runtime = runtime;
	raw_spin_lock_init(&rt_b->rt_runtime_lock);
	hrtimer_init(&rt_b->rt_period_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	rt_b->rt_period_timer.function = sched_rt_period_timer;
	rt_b->rt_period_active = 0;
}

/* Scratch masks of the target search; without one a CPU never places tasks elsewhere. */
void init_sched_rt_class(void)
{
	static bool done;
	if (done)
		return;
	done = true;
	int i;
	for_each_possible_cpu(i)
		(void)zalloc_cpumask_var_node(&per_cpu(local_cpu_mask, i), GFP_KERNEL, cpu_to_node(i));
}

/* --- bandwidth ------------------------------------------------------------------------------------ */

static void do_start_rt_bandwidth(struct rt_bandwidth *rt_b)
{
	raw_spin_lock(&rt_b->rt_runtime_lock);
	if (!rt_b->rt_period_active) {
		rt_b->rt_period_active = 1;
		/*
		 * An expiry that passed while the timer was idle moves to the present, so the
		 * timer fires at once and works off the time accrued meanwhile.
		 */
		hrtimer_forward_now(&rt_b->rt_period_timer, 0);
		hrtimer_start_expires(&rt_b->rt_period_timer, HRTIMER_MODE_ABS_PINNED_HARD);
	}
	raw_spin_unlock(&rt_b->rt_runtime_lock);
}

static void start_rt_bandwidth(struct rt_bandwidth *rt_b)
{
	if (!rt_bandwidth_enabled() || rt_b->rt_runtime == RUNTIME_INF)
		return;
	do_start_rt_bandwidth(rt_b);
}

bool sched_rt_bandwidth_account(struct rt_rq *rt_rq)
{
	return hrtimer_active(&def_rt_bandwidth.rt_period_timer) || rt_rq->rt_time < def_rt_bandwidth.rt_runtime;
}

/* The CPUs that lend each other runtime: those of this CPU's root domain. */
static const struct cpumask *rt_span(struct rt_rq *rt_rq)
{
	struct root_domain *rd = rq_of_rt_rq(rt_rq)->rd;
	return rd ? &rd->span : cpumask_of(cpu_of(rq_of_rt_rq(rt_rq)));
}

/* Borrow spare runtime from the other CPUs. Caller holds rt_rq->rt_runtime_lock (dropped inside). */
static void do_balance_runtime(struct rt_rq *rt_rq)
{
	lockdep_assert_held(&rt_rq->rt_runtime_lock);
	struct rt_bandwidth *rt_b = &def_rt_bandwidth;
	const struct cpumask *span = rt_span(rt_rq);
	int weight = (int)cpumask_weight(span);
	int i;

	if (weight <= 1)
		return;
	raw_spin_unlock(&rt_rq->rt_runtime_lock);
	raw_spin_lock(&rt_b->rt_runtime_lock);
	u64 rt_period = (u64)rt_b->rt_period;
	int self = cpu_of(rq_of_rt_rq(rt_rq));
	for_each_cpu(i, span) {
		struct rt_rq *iter = &cpu_rq(i)->rt;
		if (i == self)
			continue;
		raw_spin_lock(&iter->rt_runtime_lock);
		if (iter->rt_runtime == RUNTIME_INF)
			goto next;
		{
			s64 diff = (s64)(iter->rt_runtime - iter->rt_time);
			if (diff > 0) {
				diff = (s64)((u64)diff / (u64)weight);
				raw_spin_lock(&rt_rq->rt_runtime_lock);
				if (rt_rq->rt_runtime + (u64)diff > rt_period)
					diff = (s64)(rt_period - rt_rq->rt_runtime);
				iter->rt_runtime -= (u64)diff;
				rt_rq->rt_runtime += (u64)diff;
				bool full = rt_rq->rt_runtime == rt_period;
				raw_spin_unlock(&rt_rq->rt_runtime_lock);
				if (full) {
					raw_spin_unlock(&iter->rt_runtime_lock);
					break;
				}
			}
		}
next:
		raw_spin_unlock(&iter->rt_runtime_lock);
	}
	raw_spin_unlock(&rt_b->rt_runtime_lock);
	raw_spin_lock(&rt_rq->rt_runtime_lock);
}

static void balance_runtime(struct rt_rq *rt_rq)
{
	if (!sched_feat(RT_RUNTIME_SHARE))
		return;
	if (rt_rq->rt_time > rt_rq->rt_runtime)
		do_balance_runtime(rt_rq);
}

static void dequeue_top_rt_rq(struct rt_rq *rt_rq);
static void enqueue_top_rt_rq(struct rt_rq *rt_rq);

/* Caller holds rt_rq->rt_runtime_lock and the run-queue lock. */
static int sched_rt_runtime_exceeded(struct rt_rq *rt_rq)
{
	lockdep_assert_held(&rt_rq->rt_runtime_lock);
	if (rt_rq->rt_throttled)
		return 1;
	if (rt_rq->rt_runtime >= (u64)def_rt_bandwidth.rt_period)
		return 0;
	balance_runtime(rt_rq);
	u64 runtime = rt_rq->rt_runtime;
	if (runtime == RUNTIME_INF)
		return 0;
	if (rt_rq->rt_time > runtime) {
		if (likely(def_rt_bandwidth.rt_runtime)) {
			static bool once;
			rt_rq->rt_throttled = 1;
			if (!once) {
				once = true;
				printk_deferred("sched: RT throttling activated\n");
			}
		} else {
			/* Boosted tasks charged while the class has no runtime do not throttle it. */
			rt_rq->rt_time = 0;
		}
		if (rt_rq_throttled(rt_rq)) {
			dequeue_top_rt_rq(rt_rq);
			return 1;
		}
	}
	return 0;
}

void update_curr_rt(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	if (curr->sched_class != &rt_sched_class)
		return;

	u64 now = rq_clock_task(rq);
	s64 delta_exec = (s64)(now - curr->se.exec_start);
	if (unlikely(delta_exec <= 0))
		return;
	if ((u64)delta_exec > curr->se.statistics.exec_max)
		curr->se.statistics.exec_max = (u64)delta_exec;
	curr->se.sum_exec_runtime += (u64)delta_exec;
	/* The frequency governor reconsiders the CPU as run time accrues. */
	cpufreq_update_util(rq, 0);
	curr->se.exec_start = now;

	if (!rt_bandwidth_enabled())
		return;
	struct rt_rq *rt_rq = &rq->rt;
	if (rt_rq->rt_runtime == RUNTIME_INF)
		return;
	raw_spin_lock(&rt_rq->rt_runtime_lock);
	rt_rq->rt_time += (u64)delta_exec;
	int exceeded = sched_rt_runtime_exceeded(rt_rq);
	if (exceeded)
		resched_curr(rq);
	raw_spin_unlock(&rt_rq->rt_runtime_lock);
	if (exceeded)
		do_start_rt_bandwidth(&def_rt_bandwidth);
}

static void sched_rt_rq_enqueue(struct rt_rq *rt_rq)
{
	struct rq *rq = rq_of_rt_rq(rt_rq);
	if (rt_rq->rt_nr_running) {
		enqueue_top_rt_rq(rt_rq);
		resched_curr(rq);
	}
}

/* One replenishment pass over every online CPU; returns 1 when the class is idle everywhere. */
static int do_sched_rt_period_timer(struct rt_bandwidth *rt_b, u64 overrun)
{
	int i, idle = 1, throttled = 0;

	for_each_cpu(i, cpu_online_mask) {
		struct rq *rq = cpu_rq(i);
		struct rt_rq *rt_rq = &rq->rt;
		struct rq_flags rf;
		int enqueue = 0;

		raw_spin_lock(&rt_rq->rt_runtime_lock);
		if (!sched_feat(RT_RUNTIME_SHARE) && rt_rq->rt_runtime != RUNTIME_INF)
			rt_rq->rt_runtime = rt_b->rt_runtime;
		bool skip = !rt_rq->rt_time && !rt_rq->rt_nr_running;
		raw_spin_unlock(&rt_rq->rt_runtime_lock);
		if (skip)
			continue;

		rq_lock(rq, &rf);
		update_rq_clock(rq);
		if (rt_rq->rt_time) {
			raw_spin_lock(&rt_rq->rt_runtime_lock);
			if (rt_rq->rt_throttled)
				balance_runtime(rt_rq);
			u64 runtime = rt_rq->rt_runtime, credit;
			if (runtime == RUNTIME_INF || __builtin_mul_overflow(overrun, runtime, &credit))
				credit = rt_rq->rt_time;
			rt_rq->rt_time -= min(rt_rq->rt_time, credit);
			if (rt_rq->rt_throttled && rt_rq->rt_time < runtime) {
				rt_rq->rt_throttled = 0;
				enqueue = 1;
				/*
				 * The time between the wake-up of a throttled task and this point is
				 * not its running time: let the next clock update count it.
				 */
				if (rt_rq->rt_nr_running && rq->curr == rq->idle)
					rq->clock_update_flags &= ~RQCF_REQ_SKIP;
			}
			if (rt_rq->rt_time || rt_rq->rt_nr_running)
				idle = 0;
			raw_spin_unlock(&rt_rq->rt_runtime_lock);
		} else if (rt_rq->rt_nr_running) {
			idle = 0;
			if (!rt_rq_throttled(rt_rq))
				enqueue = 1;
		}
		if (rt_rq->rt_throttled)
			throttled = 1;
		if (enqueue)
			sched_rt_rq_enqueue(rt_rq);
		rq_unlock(rq, &rf);
	}
	if (!throttled && (!rt_bandwidth_enabled() || rt_b->rt_runtime == RUNTIME_INF))
		return 1;
	return idle;
}

static enum hrtimer_restart sched_rt_period_timer(struct hrtimer *timer)
{
	struct rt_bandwidth *rt_b = container_of(timer, struct rt_bandwidth, rt_period_timer);
	int idle = 0;

	raw_spin_lock(&rt_b->rt_runtime_lock);
	for (;;) {
		u64 overrun = hrtimer_forward_now(timer, rt_b->rt_period);
		if (!overrun)
			break;
		raw_spin_unlock(&rt_b->rt_runtime_lock);
		idle = do_sched_rt_period_timer(rt_b, overrun);
		raw_spin_lock(&rt_b->rt_runtime_lock);
	}
	if (idle)
		rt_b->rt_period_active = 0;
	raw_spin_unlock(&rt_b->rt_runtime_lock);
	return idle ? HRTIMER_NORESTART : HRTIMER_RESTART;
}

/* A CPU going offline gives back what it borrowed and takes back what it lent. */
static void __disable_runtime(struct rq *rq)
{
	struct rt_bandwidth *rt_b = &def_rt_bandwidth;
	struct rt_rq *rt_rq = &rq->rt;

	raw_spin_lock(&rt_b->rt_runtime_lock);
	raw_spin_lock(&rt_rq->rt_runtime_lock);
	if (rt_rq->rt_runtime != RUNTIME_INF && rt_rq->rt_runtime != rt_b->rt_runtime) {
		s64 want = (s64)(rt_b->rt_runtime - rt_rq->rt_runtime);
		raw_spin_unlock(&rt_rq->rt_runtime_lock);
		int i;
		for_each_cpu(i, rt_span(rt_rq)) {
			struct rt_rq *iter = &cpu_rq(i)->rt;
			if (iter == rt_rq || iter->rt_runtime == RUNTIME_INF)
				continue;
			raw_spin_lock(&iter->rt_runtime_lock);
			if (want > 0) {
				s64 diff = min((s64)iter->rt_runtime, want);
				iter->rt_runtime -= (u64)diff;
				want -= diff;
			} else {
				iter->rt_runtime -= (u64)want;
				want = 0;
			}
			raw_spin_unlock(&iter->rt_runtime_lock);
			if (!want)
				break;
		}
		raw_spin_lock(&rt_rq->rt_runtime_lock);
		BUG_ON(want);
	}
	rt_rq->rt_runtime = RUNTIME_INF;
	rt_rq->rt_throttled = 0;
	raw_spin_unlock(&rt_rq->rt_runtime_lock);
	raw_spin_unlock(&rt_b->rt_runtime_lock);
	sched_rt_rq_enqueue(rt_rq);
}

static void __enable_runtime(struct rq *rq)
{
	struct rt_bandwidth *rt_b = &def_rt_bandwidth;
	struct rt_rq *rt_rq = &rq->rt;

	raw_spin_lock(&rt_b->rt_runtime_lock);
	raw_spin_lock(&rt_rq->rt_runtime_lock);
	rt_rq->rt_runtime = rt_b->rt_runtime;
	rt_rq->rt_time = 0;
	rt_rq->rt_throttled = 0;
	raw_spin_unlock(&rt_rq->rt_runtime_lock);
	raw_spin_unlock(&rt_b->rt_runtime_lock);
}

/*
 * New global period and runtime (microseconds, runtime -1 for unlimited), validated and applied
 * as one step; the previous values stay on any error. Returns 0, -EINVAL or -EBUSY.
 */
int sched_rt_set_bandwidth(unsigned int period_us, int runtime_us)
{
	static DEFINE_RAW_SPINLOCK(rt_sysctl_lock);
	unsigned long flags;
	int i;

	if (!period_us)
		return -EINVAL;
	if (runtime_us != -1 && ((unsigned int)runtime_us > period_us ||
				 (u64)(unsigned int)runtime_us * 1000ULL > MAX_BW))
		return -EINVAL;
	if (runtime_us < -1)
		return -EINVAL;

	raw_spin_lock_irqsave(&rt_sysctl_lock, flags);
	unsigned int old_period = sysctl_sched_rt_period;
	int old_runtime = sysctl_sched_rt_runtime;
	sysctl_sched_rt_period = period_us;
	sysctl_sched_rt_runtime = runtime_us;
	int ret = sched_dl_global_validate();
	if (ret) {
		sysctl_sched_rt_period = old_period;
		sysctl_sched_rt_runtime = old_runtime;
		raw_spin_unlock_irqrestore(&rt_sysctl_lock, flags);
		return ret;
	}
	{
		raw_spin_lock(&def_rt_bandwidth.rt_runtime_lock);
		for_each_possible_cpu(i) {
			struct rt_rq *rt_rq = &cpu_rq(i)->rt;
			raw_spin_lock(&rt_rq->rt_runtime_lock);
			rt_rq->rt_runtime = global_rt_runtime();
			raw_spin_unlock(&rt_rq->rt_runtime_lock);
		}
		def_rt_bandwidth.rt_runtime = global_rt_runtime();
		def_rt_bandwidth.rt_period = (ktime_t)global_rt_period();
		raw_spin_unlock(&def_rt_bandwidth.rt_runtime_lock);
	}
	sched_dl_do_global();
	raw_spin_unlock_irqrestore(&rt_sysctl_lock, flags);
	return 0;
}

/* The round-robin slice in milliseconds; 0 or less restores the default of 100 ms. */
void sched_rr_set_timeslice(int ms)
{
	sysctl_sched_rr_timeslice = ms;
	sched_rr_timeslice = ms <= 0 ? RR_TIMESLICE : (int)msecs_to_jiffies((unsigned int)ms);
}

/* --- queued state ------------------------------------------------------------------------------------ */

static void dequeue_top_rt_rq(struct rt_rq *rt_rq)
{
	struct rq *rq = rq_of_rt_rq(rt_rq);
	if (!rt_rq->rt_queued)
		return;
	BUG_ON(!rq->nr_running);
	sub_nr_running(rq, rt_rq->rt_nr_running);
	rt_rq->rt_queued = 0;
}

static void enqueue_top_rt_rq(struct rt_rq *rt_rq)
{
	struct rq *rq = rq_of_rt_rq(rt_rq);
	if (rt_rq->rt_queued)
		return;
	if (rt_rq_throttled(rt_rq))
		return;
	if (rt_rq->rt_nr_running) {
		add_nr_running(rq, rt_rq->rt_nr_running);
		rt_rq->rt_queued = 1;
	}
}

/* --- overload marks and the pushable list ------------------------------------------------------- */

static void rt_set_overload(struct rq *rq)
{
	rd_set_overload(rq, &rq->rd->rto_mask, &rq->rd->rto_count);
}

static void rt_clear_overload(struct rq *rq)
{
	rd_clear_overload(rq, &rq->rd->rto_mask, &rq->rd->rto_count);
}

static void update_rt_migration(struct rt_rq *rt_rq)
{
	struct rq *rq = rq_of_rt_rq(rt_rq);
	rd_update_overload(rq, &rt_rq->overloaded, rt_rq->rt_nr_migratory && rt_rq->rt_nr_total > 1,
			   &rq->rd->rto_mask, &rq->rd->rto_count);
}

static void inc_rt_migration(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq)
{
	struct task_struct *p = rt_task_of(rt_se);
	rt_rq->rt_nr_total++;
	if (p->nr_cpus_allowed > 1)
		rt_rq->rt_nr_migratory++;
	update_rt_migration(rt_rq);
}

static void dec_rt_migration(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq)
{
	struct task_struct *p = rt_task_of(rt_se);
	rt_rq->rt_nr_total--;
	if (p->nr_cpus_allowed > 1)
		rt_rq->rt_nr_migratory--;
	update_rt_migration(rt_rq);
}

static inline int has_pushable_tasks(struct rq *rq) { return !plist_head_empty(&rq->rt.pushable_tasks); }

static void enqueue_pushable_task(struct rq *rq, struct task_struct *p)
{
	plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
	plist_node_init(&p->pushable_tasks, p->prio);
	plist_add(&p->pushable_tasks, &rq->rt.pushable_tasks);
	if (p->prio < rq->rt.highest_prio.next)
		rq->rt.highest_prio.next = p->prio;
}

static void dequeue_pushable_task(struct rq *rq, struct task_struct *p)
{
	plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
	if (has_pushable_tasks(rq)) {
		p = plist_first_entry(&rq->rt.pushable_tasks, struct task_struct, pushable_tasks);
		rq->rt.highest_prio.next = p->prio;
	} else {
		rq->rt.highest_prio.next = MAX_RT_PRIO;
	}
}

/* --- counts ------------------------------------------------------------------------------------------ */

static void inc_rt_prio(struct rt_rq *rt_rq, int prio)
{
	struct rq *rq = rq_of_rt_rq(rt_rq);
	if (prio < rt_rq->highest_prio.curr) {
		rt_rq->highest_prio.curr = prio;
		struct cpupri *cp = rq->online ? rt_cpupri(rq) : nullptr;
		if (rq->online && cp)
			cpupri_set(cp, rq->cpu, prio);
	}
}

static void dec_rt_prio(struct rt_rq *rt_rq, int prio)
{
	struct rq *rq = rq_of_rt_rq(rt_rq);
	int prev_prio = rt_rq->highest_prio.curr;

	if (rt_rq->rt_nr_running) {
		WARN_ON(prio < prev_prio);
		if (prio == prev_prio)
			rt_rq->highest_prio.curr = (int)find_first_bit(rt_rq->active.bitmap, MAX_RT_PRIO + 1);
	} else {
		rt_rq->highest_prio.curr = MAX_RT_PRIO;
	}
	struct cpupri *cp = rq->online ? rt_cpupri(rq) : nullptr;
	if (cp && rt_rq->highest_prio.curr != prev_prio)
		cpupri_set(cp, rq->cpu, rt_rq->highest_prio.curr);
}

static void inc_rt_tasks(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq)
{
	int prio = rt_se_prio(rt_se);
	WARN_ON(!rt_prio(prio));
	rt_rq->rt_nr_running++;
	if (rt_task_of(rt_se)->policy == SCHED_RR)
		rt_rq->rr_nr_running++;
	inc_rt_prio(rt_rq, prio);
	inc_rt_migration(rt_se, rt_rq);
	start_rt_bandwidth(&def_rt_bandwidth);
}

static void dec_rt_tasks(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq)
{
	WARN_ON(!rt_prio(rt_se_prio(rt_se)));
	WARN_ON(!rt_rq->rt_nr_running);
	rt_rq->rt_nr_running--;
	if (rt_task_of(rt_se)->policy == SCHED_RR && rt_rq->rr_nr_running)
		rt_rq->rr_nr_running--;
	dec_rt_prio(rt_rq, rt_se_prio(rt_se));
	dec_rt_migration(rt_se, rt_rq);
}

/* --- the priority lists ------------------------------------------------------------------------------ */

/* A save/restore pair without the move flag keeps the entity where it is in its list. */
static inline bool move_entity(unsigned int flags)
{
	return (flags & (DEQUEUE_SAVE | DEQUEUE_MOVE)) != DEQUEUE_SAVE;
}

static void __delist_rt_entity(struct sched_rt_entity *rt_se, struct rt_prio_array *array)
{
	int prio = rt_se_prio(rt_se);
	list_del_init(&rt_se->run_list);
	if (list_empty(array->queue + prio))
		__clear_bit(prio, array->bitmap);
	rt_se->on_list = 0;
}

static void __enqueue_rt_entity(struct sched_rt_entity *rt_se, unsigned int flags)
{
	struct rt_rq *rt_rq = rt_rq_of_se(rt_se);
	struct rt_prio_array *array = &rt_rq->active;
	int prio = rt_se_prio(rt_se);

	if (move_entity(flags)) {
		WARN_ON_ONCE(rt_se->on_list);
		if (flags & ENQUEUE_HEAD)
			list_add(&rt_se->run_list, array->queue + prio);
		else
			list_add_tail(&rt_se->run_list, array->queue + prio);
		__set_bit(prio, array->bitmap);
		rt_se->on_list = 1;
	}
	rt_se->on_rq = 1;
	inc_rt_tasks(rt_se, rt_rq);
}

static void __dequeue_rt_entity(struct sched_rt_entity *rt_se, unsigned int flags)
{
	struct rt_rq *rt_rq = rt_rq_of_se(rt_se);

	if (move_entity(flags)) {
		WARN_ON_ONCE(!rt_se->on_list);
		__delist_rt_entity(rt_se, &rt_rq->active);
	}
	rt_se->on_rq = 0;
	dec_rt_tasks(rt_se, rt_rq);
}

static void enqueue_task_rt(struct rq *rq, struct task_struct *p, int flags)
{
	struct sched_rt_entity *rt_se = &p->rt;

	if (flags & ENQUEUE_WAKEUP)
		rt_se->timeout = 0;
	dequeue_top_rt_rq(&rq->rt);
	if (on_rt_rq(rt_se))
		__dequeue_rt_entity(rt_se, (unsigned int)flags);
	__enqueue_rt_entity(rt_se, (unsigned int)flags);
	enqueue_top_rt_rq(&rq->rt);

	if (!task_current(rq, p) && p->nr_cpus_allowed > 1)
		enqueue_pushable_task(rq, p);
}

static void dequeue_task_rt(struct rq *rq, struct task_struct *p, int flags)
{
	struct sched_rt_entity *rt_se = &p->rt;

	update_curr_rt(rq);
	dequeue_top_rt_rq(&rq->rt);
	if (on_rt_rq(rt_se))
		__dequeue_rt_entity(rt_se, (unsigned int)flags);
	enqueue_top_rt_rq(&rq->rt);
	dequeue_pushable_task(rq, p);
}

static void requeue_task_rt(struct rq *rq, struct task_struct *p, int head)
{
	struct sched_rt_entity *rt_se = &p->rt;
	if (!on_rt_rq(rt_se))
		return;
	struct list_head *queue = rq->rt.active.queue + rt_se_prio(rt_se);
	if (head)
		list_move(&rt_se->run_list, queue);
	else
		list_move_tail(&rt_se->run_list, queue);
}

static void yield_task_rt(struct rq *rq)
{
	requeue_task_rt(rq, rq->curr, 0);
}

/* --- choosing a CPU ---------------------------------------------------------------------------------- */

/*
 * The CPU running the least urgent work that `task` may use, or -1: its own CPU if that is
 * among them (cache-warm), else the nearest one by the wake-affine domains of its CPU.
 * Interrupts are off (the scratch mask is this CPU's).
 */
static int find_lowest_rq(struct task_struct *task)
{
	struct cpumask *lowest_mask = this_cpu_read(local_cpu_mask);
	int cpu = (int)task_cpu(task);

	if (unlikely(!lowest_mask))
		return -1;
	if (task->nr_cpus_allowed == 1)
		return -1;
	struct cpupri *cp = rt_cpupri(task_rq(task));
	if (!cp || !cpupri_find(cp, task, lowest_mask))
		return -1;
	return sched_nearest_cpu_in(lowest_mask, cpu);
}

static int select_task_rq_rt(struct task_struct *p, int cpu, int sd_flag, int flags)
{
	if (sd_flag != SD_BALANCE_WAKE && sd_flag != SD_BALANCE_FORK)
		return cpu;
	struct rq *rq = cpu_rq(cpu);
	struct task_struct *curr = READ_ONCE(rq->curr);
	if (curr && unlikely(rt_task(curr)) && (curr->nr_cpus_allowed < 2 || curr->prio <= p->prio)) {
		int target = find_lowest_rq(p);
		if (target != -1 && p->prio < cpu_rq(target)->rt.highest_prio.curr)
			cpu = target;
	}
	return cpu;
}

static void check_preempt_equal_prio(struct rq *rq, struct task_struct *p)
{
	struct cpupri *cp = rt_cpupri(rq);
	if (!cp)
		return;
	/* The current task cannot be moved away: leave p to be pushed or pulled. */
	if (rq->curr->nr_cpus_allowed == 1 || !cpupri_find(cp, rq->curr, nullptr))
		return;
	if (p->nr_cpus_allowed != 1 && cpupri_find(cp, p, nullptr))
		return;
	/* p is pinned here: put it first so the current task becomes pushable. */
	requeue_task_rt(rq, p, 1);
	resched_curr(rq);
}

static void check_preempt_curr_rt(struct rq *rq, struct task_struct *p, int flags)
{
	if (p->prio < rq->curr->prio) {
		resched_curr(rq);
		return;
	}
	if (p->prio == rq->curr->prio && !test_tsk_need_resched(rq->curr))
		check_preempt_equal_prio(rq, p);
}

/* --- moving tasks between CPUs ----------------------------------------------------------------------- */

static DEFINE_PER_CPU(struct callback_head, rt_push_head);
static DEFINE_PER_CPU(struct callback_head, rt_pull_head);

static struct task_struct *pick_next_pushable_task(struct rq *rq)
{
	if (!has_pushable_tasks(rq))
		return nullptr;
	struct task_struct *p = plist_first_entry(&rq->rt.pushable_tasks, struct task_struct, pushable_tasks);
	BUG_ON(rq->cpu != (int)task_cpu(p));
	BUG_ON(task_current(rq, p));
	BUG_ON(p->nr_cpus_allowed <= 1);
	BUG_ON(!task_on_rq_queued(p));
	BUG_ON(!rt_task(p));
	return p;
}

/* The real-time class's side of pushing: priority order, the lowest-priority CPU search. */
struct rt_push_policy {
	static bool overloaded(struct rq *rq) { return rq->rt.overloaded; }
	static struct task_struct *pick_next_pushable(struct rq *rq) { return pick_next_pushable_task(rq); }
	/* More urgent than what runs here: it runs here, soon. */
	static bool runs_here_soon(struct rq *rq, struct task_struct *p) { return p->prio < rq->curr->prio; }
	static int find_target_cpu(struct task_struct *p) { return find_lowest_rq(p); }
	static bool can_take(struct rq *target, struct task_struct *p) { return target->rt.highest_prio.curr > p->prio; }
	static bool in_class(struct task_struct *p) { return rt_task(p); }
	static void activate_on(struct rq *target, struct task_struct *p) { activate_task(target, p, 0); }
};

/* Moves the most urgent pushable task to a CPU running less urgent work; 1 when it moved one. */
static int push_rt_task(struct rq *rq)
{
	return push_one_task<rt_push_policy>(rq);
}

static void push_rt_tasks(struct rq *rq)
{
	while (push_rt_task(rq))
		;
}

static struct task_struct *pick_highest_pushable_task(struct rq *rq, int cpu)
{
	struct task_struct *p;
	if (!has_pushable_tasks(rq))
		return nullptr;
	plist_for_each_entry(p, &rq->rt.pushable_tasks, pushable_tasks) {
		if (!task_running(rq, p) && cpumask_test_cpu((unsigned int)cpu, p->cpus_ptr))
			return p;
	}
	return nullptr;
}

/* --- pushing by interrupt work ------------------------------------------------------------------------- */

/*
 * The next overloaded CPU for the push chain, or -1 when the chain ends: a chain that reaches
 * the end of the mask while requests came in meanwhile goes round once more. Caller holds
 * rd->rto_lock.
 */
static int rto_next_cpu(struct root_domain *rd)
{
	lockdep_assert_held(&rd->rto_lock);
	for (;;) {
		unsigned int cpu = cpumask_next(rd->rto_cpu, &rd->rto_mask);
		if (cpu < nr_cpu_ids) {
			rd->rto_cpu = (int)cpu;
			return (int)cpu;
		}
		rd->rto_cpu = -1;
		int next = __atomic_load_n(&rd->rto_loop_next.counter, __ATOMIC_ACQUIRE);
		if (rd->rto_loop == next)
			break;
		rd->rto_loop = next;
	}
	return -1;
}

static inline bool rto_start_trylock(atomic_t *v)
{
	int old = 0;
	return __atomic_compare_exchange_n(&v->counter, &old, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

static inline void rto_start_unlock(atomic_t *v)
{
	__atomic_store_n(&v->counter, 0, __ATOMIC_RELEASE);
}

/*
 * Instead of taking every overloaded CPU's lock from here, ask the overloaded CPUs, one after
 * the other, to push their waiting tasks; only one chain runs per root domain at a time.
 * Caller holds rq->lock.
 */
static void tell_cpu_to_push(struct rq *rq)
{
	lockdep_assert_held(&rq->lock);
	struct root_domain *rd = rq->rd;
	int cpu = -1;

	atomic_inc(&rd->rto_loop_next);
	/* Only one CPU starts a chain; the others' requests make the running chain go round again. */
	if (!rto_start_trylock(&rd->rto_loop_start))
		return;
	raw_spin_lock(&rd->rto_lock);
	if (rd->rto_cpu < 0)
		cpu = rto_next_cpu(rd);
	raw_spin_unlock(&rd->rto_lock);
	rto_start_unlock(&rd->rto_loop_start);

	if (cpu >= 0) {
		/* The chain keeps the root domain alive until it ends. */
		sched_get_rd(rd);
		irq_work_queue_on(&rd->rto_push_work, cpu);
	}
}

/* One link of the chain, in hard-interrupt context on an overloaded CPU. */
static void rto_push_irq_work_func(struct irq_work *work)
{
	struct root_domain *rd = container_of(work, struct root_domain, rto_push_work);
	struct rq *rq = this_rq();

	if (has_pushable_tasks(rq)) {
		raw_spin_lock(&rq->lock);
		push_rt_tasks(rq);
		raw_spin_unlock(&rq->lock);
	}
	raw_spin_lock(&rd->rto_lock);
	int cpu = rto_next_cpu(rd);
	raw_spin_unlock(&rd->rto_lock);
	if (cpu < 0) {
		sched_put_rd(rd);
		return;
	}
	irq_work_queue_on(&rd->rto_push_work, cpu);
}

/* Takes waiting tasks from overloaded CPUs that are more urgent than what this CPU will run. */
static void pull_rt_task(struct rq *this_rq)
{
	int this_cpu = this_rq->cpu, cpu;
	bool resched = false;
	struct root_domain *rd = rt_rd(this_rq);

	if (!rd)
		return;
	int count = atomic_read(&rd->rto_count);
	if (likely(!count))
		return;
	/* The count is read before the mask: the mark published the mask first. */
	smp_rmb();
	if (count == 1 && cpumask_test_cpu((unsigned int)this_cpu, &rd->rto_mask))
		return;

	if (sched_feat(RT_PUSH_IPI)) {
		tell_cpu_to_push(this_rq);
		return;
	}

	for_each_cpu(cpu, &rd->rto_mask) {
		if (cpu == this_cpu)
			continue;
		struct rq *src_rq = cpu_rq(cpu);
		if (src_rq->rt.highest_prio.next >= this_rq->rt.highest_prio.curr)
			continue;
		double_lock_balance(this_rq, src_rq);
		struct task_struct *p = pick_highest_pushable_task(src_rq, this_cpu);
		if (p && p->prio < this_rq->rt.highest_prio.curr) {
			WARN_ON(p == src_rq->curr);
			WARN_ON(!task_on_rq_queued(p));
			/* More urgent than what runs there: it is about to run there. */
			if (p->prio >= src_rq->curr->prio) {
				resched = true;
				deactivate_task(src_rq, p, 0);
				set_task_cpu(p, (unsigned int)this_cpu);
				activate_task(this_rq, p, 0);
			}
		}
		double_unlock_balance(this_rq, src_rq);
	}
	if (resched)
		resched_curr(this_rq);
}

static inline void rt_queue_push_tasks(struct rq *rq)
{
	if (!has_pushable_tasks(rq))
		return;
	queue_balance_callback(rq, &per_cpu(rt_push_head, rq->cpu), push_rt_tasks);
}

static inline void rt_queue_pull_task(struct rq *rq)
{
	queue_balance_callback(rq, &per_cpu(rt_pull_head, rq->cpu), pull_rt_task);
}

/* --- picking ------------------------------------------------------------------------------------------ */

static void set_next_task_rt(struct rq *rq, struct task_struct *p, bool first)
{
	p->se.exec_start = rq_clock_task(rq);
	dequeue_pushable_task(rq, p);
	if (!first)
		return;
	/* The class starts running here: close the time it did not run. */
	if (rq->curr->sched_class != &rt_sched_class)
		update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 0);
	rt_queue_push_tasks(rq);
}

static struct task_struct *_pick_next_task_rt(struct rq *rq)
{
	struct rt_prio_array *array = &rq->rt.active;
	unsigned long idx = find_first_bit(array->bitmap, MAX_RT_PRIO + 1);
	BUG_ON(idx >= MAX_RT_PRIO);
	struct list_head *queue = array->queue + idx;
	BUG_ON(list_empty(queue));
	return rt_task_of(list_first_entry(queue, struct sched_rt_entity, run_list));
}

static struct task_struct *pick_next_task_rt(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	WARN_ON_ONCE(prev || rf);
	if (!sched_rt_runnable(rq))
		return nullptr;
	struct task_struct *p = _pick_next_task_rt(rq);
	set_next_task_rt(rq, p, true);
	return p;
}

static void put_prev_task_rt(struct rq *rq, struct task_struct *p)
{
	update_curr_rt(rq);
	update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 1);
	if (on_rt_rq(&p->rt) && p->nr_cpus_allowed > 1)
		enqueue_pushable_task(rq, p);
}

/* prev stopped and this CPU is about to run something less urgent than it was. */
static inline bool need_pull_rt_task(struct rq *rq, struct task_struct *prev)
{
	return rq->online && rq->rt.highest_prio.curr > prev->prio;
}

static int balance_rt(struct rq *rq, struct task_struct *p, struct rq_flags *rf)
{
	if (!on_rt_rq(&p->rt) && need_pull_rt_task(rq, p)) {
		rq_unpin_lock(rq, rf);
		pull_rt_task(rq);
		rq_repin_lock(rq, rf);
	}
	return (rq->stop && task_on_rq_queued(rq->stop)) || rq->dl.dl_nr_running || sched_rt_runnable(rq);
}

static void task_woken_rt(struct rq *rq, struct task_struct *p)
{
	struct task_struct *curr = rq->curr;
	bool need_to_push = !task_running(rq, p) && !test_tsk_need_resched(curr) && p->nr_cpus_allowed > 1 &&
			    (dl_task(curr) || rt_task(curr)) && (curr->nr_cpus_allowed < 2 || curr->prio <= p->prio);
	if (need_to_push)
		push_rt_tasks(rq);
}

static void rq_online_rt(struct rq *rq)
{
	struct cpupri *cp = rt_cpupri(rq);
	if (!cp)
		pr_warn("sched: no memory for the priority map of CPU%d's root domain\n", rq->cpu);
	if (rq->rt.overloaded)
		rt_set_overload(rq);
	__enable_runtime(rq);
	if (cp)
		cpupri_set(cp, rq->cpu, rq->rt.highest_prio.curr);
}

static void rq_offline_rt(struct rq *rq)
{
	if (rq->rt.overloaded)
		rt_clear_overload(rq);
	__disable_runtime(rq);
	struct cpupri *cp = rt_cpupri(rq);
	if (cp)
		cpupri_set(cp, rq->cpu, CPUPRI_INVALID);
}

/* --- tick and class changes --------------------------------------------------------------------------- */

static void task_tick_rt(struct rq *rq, struct task_struct *p, int queued)
{
	struct sched_rt_entity *rt_se = &p->rt;

	update_curr_rt(rq);
	update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 1);
	if (p->policy != SCHED_RR)
		return;
	if (--p->rt.time_slice)
		return;
	p->rt.time_slice = (unsigned int)sched_rr_timeslice;
	/* Rotate among equals only; a task alone at its priority just gets a fresh slice. */
	if (rt_se->run_list.prev != rt_se->run_list.next) {
		requeue_task_rt(rq, p, 0);
		resched_curr(rq);
	}
}

static void switched_from_rt(struct rq *rq, struct task_struct *p)
{
	/* The last real-time task left: another CPU may have one waiting for this one. */
	if (!task_on_rq_queued(p) || rq->rt.rt_nr_running)
		return;
	rt_queue_pull_task(rq);
}

static void switched_to_rt(struct rq *rq, struct task_struct *p)
{
	if (task_current(rq, p)) {
		update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 0);
		return;
	}
	if (task_on_rq_queued(p)) {
		if (p->nr_cpus_allowed > 1 && rq->rt.overloaded)
			rt_queue_push_tasks(rq);
		if (p->prio < rq->curr->prio && cpu_online((unsigned int)cpu_of(rq)))
			resched_curr(rq);
	}
}

static void prio_changed_rt(struct rq *rq, struct task_struct *p, int oldprio)
{
	if (!task_on_rq_queued(p))
		return;
	if (task_current(rq, p)) {
		if (oldprio < p->prio)
			rt_queue_pull_task(rq);
		if (p->prio > rq->rt.highest_prio.curr)
			resched_curr(rq);
	} else if (p->prio < rq->curr->prio) {
		resched_curr(rq);
	}
}

static unsigned int get_rr_interval_rt(struct rq *rq, struct task_struct *task)
{
	return task->policy == SCHED_RR ? (unsigned int)sched_rr_timeslice : 0;
}

const struct sched_class rt_sched_class = {
	.next = &fair_sched_class,
	.uclamp_enabled = 1,
	.enqueue_task = enqueue_task_rt,
	.dequeue_task = dequeue_task_rt,
	.yield_task = yield_task_rt,
	.yield_to_task = nullptr,
	.check_preempt_curr = check_preempt_curr_rt,
	.pick_next_task = pick_next_task_rt,
	.put_prev_task = put_prev_task_rt,
	.set_next_task = set_next_task_rt,
	.balance = balance_rt,
	.select_task_rq = select_task_rq_rt,
	.migrate_task_rq = nullptr,
	.task_woken = task_woken_rt,
	.set_cpus_allowed = set_cpus_allowed_common,
	.rq_online = rq_online_rt,
	.rq_offline = rq_offline_rt,
	.task_tick = task_tick_rt,
	.task_fork = nullptr,
	.task_dead = nullptr,
	.switched_from = switched_from_rt,
	.switched_to = switched_to_rt,
	.prio_changed = prio_changed_rt,
	.get_rr_interval = get_rr_interval_rt,
	.update_curr = update_curr_rt,
	.task_change_group = nullptr,
};
