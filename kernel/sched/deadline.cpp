/*
 * Deadline scheduling class: earliest deadline first on each CPU, each task a constant-bandwidth
 * server that gets at most its runtime per period, throttled until a per-task timer replenishes
 * it; the active-utilisation bookkeeping with the zero-lag timer; pushing and pulling of tasks
 * between the CPUs of a root domain, guided by its heap of CPUs by deadline; admission control
 * that keeps the admitted bandwidth of each root domain within the real-time limit of its CPUs.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/hrtimer.h>
#include <quarn/slab.h>
#include <quarn/rcupdate.h>
#include "sched.h"
#include "push_pull.h"
#include "cpufreq.h"
#include "cpudeadline.h"
#include "pelt.h"

struct dl_bandwidth def_dl_bandwidth;

static DEFINE_PER_CPU(cpumask_var_t, local_cpu_mask_dl);

static inline struct task_struct *dl_task_of(struct sched_dl_entity *dl_se)
{
	return container_of(dl_se, struct task_struct, dl);
}
static inline struct rq *rq_of_dl_rq(struct dl_rq *dl_rq) { return container_of(dl_rq, struct rq, dl); }
static inline struct dl_rq *dl_rq_of_se(struct sched_dl_entity *dl_se) { return &task_rq(dl_task_of(dl_se))->dl; }
static inline int on_dl_rq(struct sched_dl_entity *dl_se) { return !RB_EMPTY_NODE(&dl_se->rb_node); }
static inline bool sched_dl_runnable(struct rq *rq) { return rq->dl.dl_nr_running > 0; }
static inline bool dl_is_implicit(struct sched_dl_entity *dl_se) { return dl_se->dl_deadline == dl_se->dl_period; }
static inline u64 dl_next_period(struct sched_dl_entity *dl_se)
{
	return dl_se->deadline - dl_se->dl_deadline + dl_se->dl_period;
}

/*
 * The root domain of rq with its state set up, or null if that failed (no memory): tasks then
 * stay where they are. Caller holds the run-queue lock or otherwise keeps interrupts off.
 */
static struct root_domain *dl_rd(struct rq *rq)
{
	struct root_domain *rd = READ_ONCE(rq->rd);
	if (likely(rd && smp_load_acquire(&rd->rto_push_work.func)))
		return rd;
	if (!rd || sched_rt_dl_init_root_domain(rd))
		return nullptr;
	return rd;
}

static inline struct cpudl *dl_cpudl(struct rq *rq)
{
	struct root_domain *rd = dl_rd(rq);
	return rd ? &rd->cpudl : nullptr;
}

unsigned long to_ratio(u64 period, u64 runtime)
{
	if (runtime == RUNTIME_INF)
		return BW_UNIT;
	if (period == 0)
		return 0;
	return (unsigned long)((runtime << BW_SHIFT) / period);
}

/* --- set-up ------------------------------------------------------------------------------------------ */

void init_dl_bandwidth(struct dl_bandwidth *dl_b, u64 period, u64 runtime)
{
	raw_spin_lock_init(&dl_b->dl_runtime_lock);
	dl_b->dl_period = period;
	dl_b->dl_runtime = runtime;
}

void init_dl_bw(struct dl_bw *dl_b)
{
	raw_spin_lock_init(&dl_b->lock);
	raw_spin_lock(&def_dl_bandwidth.dl_runtime_lock);
	if (global_rt_runtime() == RUNTIME_INF)
		dl_b->bw = RUNTIME_INF;
	else
		dl_b->bw = to_ratio(global_rt_period(), global_rt_runtime());
	raw_spin_unlock(&def_dl_bandwidth.dl_runtime_lock);
	dl_b->total_bw = 0;
}

void init_dl_rq_bw_ratio(struct dl_rq *dl_rq)
{
	if (global_rt_runtime() == RUNTIME_INF) {
		dl_rq->bw_ratio = 1 << RATIO_SHIFT;
		dl_rq->extra_bw = 1 << BW_SHIFT;
		return;
	}
	dl_rq->bw_ratio = to_ratio(global_rt_runtime(), global_rt_period()) >> (BW_SHIFT - RATIO_SHIFT);
	dl_rq->extra_bw = to_ratio(global_rt_period(), global_rt_runtime());
}

void init_dl_rq(struct dl_rq *dl_rq)
{
	dl_rq->root = RB_ROOT_CACHED;
	dl_rq->dl_nr_running = 0;
	dl_rq->earliest_dl.curr = dl_rq->earliest_dl.next = 0;
	dl_rq->dl_nr_migratory = 0;
	dl_rq->overloaded = 0;
	dl_rq->pushable_dl_tasks_root = RB_ROOT_CACHED;
	dl_rq->running_bw = 0;
	dl_rq->this_bw = 0;
	init_dl_rq_bw_ratio(dl_rq);
}

/* Scratch masks of the target search; without one a CPU never places tasks elsewhere. */
void init_sched_dl_class(void)
{
	static bool done;
	if (done)
		return;
	done = true;
	int i;
	for_each_possible_cpu(i)
		(void)zalloc_cpumask_var_node(&per_cpu(local_cpu_mask_dl, i), GFP_KERNEL, cpu_to_node(i));
}

int __dl_init_root_domain(struct root_domain *rd, gfp_t gfp)
{
	cpumask_clear(&rd->dlo_mask);
	atomic_set(&rd->dlo_count, 0);
	init_dl_bw(&rd->dl_bw);
	return __cpudl_init(&rd->cpudl, gfp);
}

void __dl_free_root_domain(struct root_domain *rd)
{
	cpudl_cleanup(&rd->cpudl);
}

/*
 * The root domain `cpu` is scheduled in (the default one before any is attached). Callers keep
 * interrupts off or hold a run-queue lock, so the domain outlives the use.
 */
static struct root_domain *cpu_rd(int cpu)
{
	struct root_domain *rd = READ_ONCE(cpu_rq(cpu)->rd);
	if (!rd)
		rd = &def_root_domain;
	if (unlikely(!smp_load_acquire(&rd->rto_push_work.func)))
		(void)sched_rt_dl_init_root_domain(rd);
	return rd;
}

struct dl_bw *dl_bw_of(int cpu)
{
	return &cpu_rd(cpu)->dl_bw;
}

/*
 * The active CPUs of the root domain of `cpu` (never 0: the boot CPU counts before it is
 * marked active, and a domain whose CPUs all went inactive must not divide by zero).
 */
int dl_bw_cpus(int cpu)
{
	struct root_domain *rd = cpu_rd(cpu);
	int cpus = 0, i;
	for_each_cpu(i, &rd->span) {
		if (cpu_active((unsigned int)i))
			cpus++;
	}
	return cpus ? cpus : 1;
}

/* --- bandwidth bookkeeping (run-queue lock held) ------------------------------------------------------ */

static void __add_running_bw(u64 dl_bw, struct dl_rq *dl_rq)
{
	u64 old = dl_rq->running_bw;
	dl_rq->running_bw += dl_bw;
	WARN_ONCE(dl_rq->running_bw < old, "dl_rq->running_bw < old");
	WARN_ONCE(dl_rq->running_bw > dl_rq->this_bw, "dl_rq->running_bw > dl_rq->this_bw");
}

static void __sub_running_bw(u64 dl_bw, struct dl_rq *dl_rq)
{
	u64 old = dl_rq->running_bw;
	dl_rq->running_bw -= dl_bw;
	if (WARN_ONCE(dl_rq->running_bw > old, "dl_rq->running_bw > old"))
		dl_rq->running_bw = 0;
}

static void __add_rq_bw(u64 dl_bw, struct dl_rq *dl_rq)
{
	u64 old = dl_rq->this_bw;
	dl_rq->this_bw += dl_bw;
	WARN_ONCE(dl_rq->this_bw < old, "dl_rq->this_bw < old");
}

static void __sub_rq_bw(u64 dl_bw, struct dl_rq *dl_rq)
{
	u64 old = dl_rq->this_bw;
	dl_rq->this_bw -= dl_bw;
	if (WARN_ONCE(dl_rq->this_bw > old, "dl_rq->this_bw > old"))
		dl_rq->this_bw = 0;
	WARN_ONCE(dl_rq->running_bw > dl_rq->this_bw, "dl_rq->running_bw > dl_rq->this_bw");
}

static void add_rq_bw(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq)
{
	if (!dl_entity_is_special(dl_se))
		__add_rq_bw(dl_se->dl_bw, dl_rq);
}
static void sub_rq_bw(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq)
{
	if (!dl_entity_is_special(dl_se))
		__sub_rq_bw(dl_se->dl_bw, dl_rq);
}
static void add_running_bw(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq)
{
	if (!dl_entity_is_special(dl_se))
		__add_running_bw(dl_se->dl_bw, dl_rq);
}
static void sub_running_bw(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq)
{
	if (!dl_entity_is_special(dl_se))
		__sub_running_bw(dl_se->dl_bw, dl_rq);
}

/* The unreserved share of every active CPU of the domain moves by `bw`. Caller holds dl_b->lock. */
static void __dl_update(struct dl_bw *dl_b, s64 bw)
{
	lockdep_assert_held(&dl_b->lock);
	struct root_domain *rd = container_of(dl_b, struct root_domain, dl_bw);
	int i;
	for_each_cpu(i, &rd->span) {
		if (cpu_active((unsigned int)i))
			cpu_rq(i)->dl.extra_bw += (u64)bw;
	}
}

static void __dl_sub(struct dl_bw *dl_b, u64 tsk_bw, int cpus)
{
	dl_b->total_bw -= tsk_bw;
	__dl_update(dl_b, (s32)tsk_bw / cpus);
}

static void __dl_add(struct dl_bw *dl_b, u64 tsk_bw, int cpus)
{
	dl_b->total_bw += tsk_bw;
	__dl_update(dl_b, -((s32)tsk_bw / cpus));
}

static bool __dl_overflow(struct dl_bw *dl_b, int cpus, u64 old_bw, u64 new_bw)
{
	return dl_b->bw != RUNTIME_INF && dl_b->bw * (u64)cpus < dl_b->total_bw - old_bw + new_bw;
}

/* --- timers -------------------------------------------------------------------------------------------- */

static enum hrtimer_restart dl_task_timer(struct hrtimer *timer);
static enum hrtimer_restart inactive_task_timer(struct hrtimer *timer);

void init_dl_task_timer(struct sched_dl_entity *dl_se)
{
	hrtimer_init(&dl_se->dl_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	dl_se->dl_timer.function = dl_task_timer;
}

void init_dl_inactive_task_timer(struct sched_dl_entity *dl_se)
{
	hrtimer_init(&dl_se->inactive_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	dl_se->inactive_timer.function = inactive_task_timer;
}

/*
 * Gives a task that holds no deadline bandwidth clean deadline state with idle timers before
 * it enters the class. A task without a runtime has neither timer armed (both are armed only
 * for tasks with parameters), so re-initialising them cannot lose a queued timer; this also
 * covers a child whose record was copied from a deadline parent.
 */
void dl_task_prepare(struct task_struct *p)
{
	if (p->dl.dl_runtime && p->dl.dl_timer.function == dl_task_timer)
		return;
	__dl_clear_params(p);
	init_dl_task_timer(&p->dl);
	init_dl_inactive_task_timer(&p->dl);
}

static void enqueue_task_dl(struct rq *rq, struct task_struct *p, int flags);
static void __dequeue_task_dl(struct rq *rq, struct task_struct *p, int flags);
static void check_preempt_curr_dl(struct rq *rq, struct task_struct *p, int flags);
static inline bool has_pushable_dl_tasks(struct rq *rq);
static int push_dl_task(struct rq *rq);
static struct rq *dl_task_offline_migration(struct rq *rq, struct task_struct *p);

/* Arms the replenishment timer for the next period start; 0 when that is already past. */
static int start_dl_timer(struct task_struct *p)
{
	struct sched_dl_entity *dl_se = &p->dl;
	struct hrtimer *timer = &dl_se->dl_timer;
	struct rq *rq = task_rq(p);

	u64 act_rq = dl_next_period(dl_se);
	ktime_t now = hrtimer_cb_get_time(timer);
	s64 delta = ktime_to_ns(now) - (s64)rq_clock(rq);
	ktime_t act = ns_to_ktime(act_rq + (u64)delta);
	if (ktime_us_delta(act, now) < 0)
		return 0;
	if (!hrtimer_is_queued(timer)) {
		get_task_struct(p);
		hrtimer_start(timer, act, HRTIMER_MODE_ABS_HARD);
	}
	return 1;
}

static void replenish_dl_entity(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se)
{
	struct rq *rq = rq_of_dl_rq(dl_rq_of_se(dl_se));

	BUG_ON(pi_se->dl_runtime <= 0);
	if (dl_se->dl_deadline == 0) {
		dl_se->deadline = rq_clock(rq) + pi_se->dl_deadline;
		dl_se->runtime = (s64)pi_se->dl_runtime;
	}
	if (dl_se->dl_yielded && dl_se->runtime > 0)
		dl_se->runtime = 0;
	/* An overrun is paid back by postponing the deadline period by period. */
	while (dl_se->runtime <= 0) {
		dl_se->deadline += pi_se->dl_period;
		dl_se->runtime += (s64)pi_se->dl_runtime;
	}
	if (dl_time_before(dl_se->deadline, rq_clock(rq))) {
		static bool once;
		if (!once) {
			once = true;
			printk_deferred("sched: DL replenish lagged too much\n");
		}
		dl_se->deadline = rq_clock(rq) + pi_se->dl_deadline;
		dl_se->runtime = (s64)pi_se->dl_runtime;
	}
	dl_se->dl_yielded = 0;
	dl_se->dl_throttled = 0;
}

#define DL_SCALE 10

/* Would the remaining budget over the time left exceed pi_se's runtime/deadline ratio? */
static bool dl_entity_overflow(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se, u64 t)
{
	u64 left = (pi_se->dl_deadline >> DL_SCALE) * (u64)(dl_se->runtime >> DL_SCALE);
	u64 right = ((dl_se->deadline - t) >> DL_SCALE) * (pi_se->dl_runtime >> DL_SCALE);
	return dl_time_before(right, left);
}

static void update_dl_revised_wakeup(struct sched_dl_entity *dl_se, struct rq *rq)
{
	u64 laxity = dl_se->deadline - rq_clock(rq);
	WARN_ON(dl_time_before(dl_se->deadline, rq_clock(rq)));
	dl_se->runtime = (s64)((dl_se->dl_density * laxity) >> BW_SHIFT);
}

/* The wake-up rule of the constant-bandwidth server. */
static void update_dl_entity(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se)
{
	struct rq *rq = rq_of_dl_rq(dl_rq_of_se(dl_se));

	if (dl_time_before(dl_se->deadline, rq_clock(rq)) || dl_entity_overflow(dl_se, pi_se, rq_clock(rq))) {
		if (unlikely(!dl_is_implicit(dl_se) && !dl_time_before(dl_se->deadline, rq_clock(rq)) &&
			     !dl_se->dl_boosted)) {
			update_dl_revised_wakeup(dl_se, rq);
			return;
		}
		dl_se->deadline = rq_clock(rq) + pi_se->dl_deadline;
		dl_se->runtime = (s64)pi_se->dl_runtime;
	}
}

static void setup_new_dl_entity(struct sched_dl_entity *dl_se)
{
	struct rq *rq = rq_of_dl_rq(dl_rq_of_se(dl_se));

	WARN_ON(dl_se->dl_boosted);
	WARN_ON(dl_time_before(rq_clock(rq), dl_se->deadline));
	if (dl_se->dl_throttled)
		return;
	dl_se->deadline = rq_clock(rq) + dl_se->dl_deadline;
	dl_se->runtime = (s64)dl_se->dl_runtime;
}

static void task_non_contending(struct task_struct *p)
{
	struct sched_dl_entity *dl_se = &p->dl;
	struct dl_rq *dl_rq = dl_rq_of_se(dl_se);
	struct rq *rq = rq_of_dl_rq(dl_rq);

	if (dl_se->dl_runtime == 0 || dl_entity_is_special(dl_se))
		return;
	WARN_ON(dl_se->dl_non_contending);

	s64 zerolag_time = (s64)dl_se->deadline - (dl_se->runtime * (s64)dl_se->dl_period) / (s64)dl_se->dl_runtime;
	zerolag_time -= (s64)rq_clock(rq);

	if (zerolag_time < 0 || hrtimer_active(&dl_se->inactive_timer)) {
		if (dl_task(p))
			sub_running_bw(dl_se, dl_rq);
		if (!dl_task(p) || p->state == TASK_DEAD) {
			struct dl_bw *dl_b = dl_bw_of((int)task_cpu(p));
			if (p->state == TASK_DEAD)
				sub_rq_bw(&p->dl, &rq->dl);
			raw_spin_lock(&dl_b->lock);
			__dl_sub(dl_b, p->dl.dl_bw, dl_bw_cpus((int)task_cpu(p)));
			__dl_clear_params(p);
			raw_spin_unlock(&dl_b->lock);
		}
		return;
	}
	dl_se->dl_non_contending = 1;
	get_task_struct(p);
	hrtimer_start(&dl_se->inactive_timer, ns_to_ktime((u64)zerolag_time), HRTIMER_MODE_REL_HARD);
}

static void task_contending(struct sched_dl_entity *dl_se, int flags)
{
	struct dl_rq *dl_rq = dl_rq_of_se(dl_se);

	if (dl_se->dl_runtime == 0)
		return;
	if (flags & ENQUEUE_MIGRATED)
		add_rq_bw(dl_se, dl_rq);
	if (dl_se->dl_non_contending) {
		dl_se->dl_non_contending = 0;
		if (hrtimer_try_to_cancel(&dl_se->inactive_timer) == 1)
			put_task_struct(dl_task_of(dl_se));
	} else {
		add_running_bw(dl_se, dl_rq);
	}
}

static enum hrtimer_restart dl_task_timer(struct hrtimer *timer)
{
	struct sched_dl_entity *dl_se = container_of(timer, struct sched_dl_entity, dl_timer);
	struct task_struct *p = dl_task_of(dl_se);
	struct rq_flags rf;
	struct rq *rq = task_rq_lock(p, &rf);

	/* A spurious or already served expiry: the task left, is boosted or was replenished. */
	if (!dl_task(p) || dl_se->dl_boosted || !dl_se->dl_throttled)
		goto unlock;
	sched_clock_tick();
	update_rq_clock(rq);
	if (!task_on_rq_queued(p)) {
		/* Throttled while going to sleep: the wake-up queues it. */
		replenish_dl_entity(dl_se, dl_se);
		goto unlock;
	}
	if (unlikely(!rq->online)) {
		/* Its CPU went away while it waited: continue on another one. */
		rq = dl_task_offline_migration(rq, p);
		update_rq_clock(rq);
	}
	enqueue_task_dl(rq, p, ENQUEUE_REPLENISH);
	if (dl_task(rq->curr))
		check_preempt_curr_dl(rq, p, 0);
	else
		resched_curr(rq);
	/* Queued again on an overloaded CPU: one push may give it (or another) a CPU now. */
	if (has_pushable_dl_tasks(rq) && rq->dl.overloaded) {
		rq_unpin_lock(rq, &rf);
		push_dl_task(rq);
		rq_repin_lock(rq, &rf);
	}
unlock:
	task_rq_unlock(rq, p, &rf);
	put_task_struct(p);
	return HRTIMER_NORESTART;
}

static enum hrtimer_restart inactive_task_timer(struct hrtimer *timer)
{
	struct sched_dl_entity *dl_se = container_of(timer, struct sched_dl_entity, inactive_timer);
	struct task_struct *p = dl_task_of(dl_se);
	struct rq_flags rf;
	struct rq *rq = task_rq_lock(p, &rf);

	sched_clock_tick();
	update_rq_clock(rq);
	if (!dl_task(p) || p->state == TASK_DEAD) {
		struct dl_bw *dl_b = dl_bw_of((int)task_cpu(p));
		if (p->state == TASK_DEAD && dl_se->dl_non_contending) {
			sub_running_bw(&p->dl, dl_rq_of_se(&p->dl));
			sub_rq_bw(&p->dl, dl_rq_of_se(&p->dl));
			dl_se->dl_non_contending = 0;
		}
		raw_spin_lock(&dl_b->lock);
		__dl_sub(dl_b, p->dl.dl_bw, dl_bw_cpus((int)task_cpu(p)));
		raw_spin_unlock(&dl_b->lock);
		__dl_clear_params(p);
		goto unlock;
	}
	if (dl_se->dl_non_contending) {
		sub_running_bw(dl_se, &rq->dl);
		dl_se->dl_non_contending = 0;
	}
unlock:
	task_rq_unlock(rq, p, &rf);
	put_task_struct(p);
	return HRTIMER_NORESTART;
}

/* --- charging ------------------------------------------------------------------------------------------ */

/* GRUB: a reclaiming task's budget drains at the rate of the utilisation others leave unused. */
static u64 grub_reclaim(u64 delta, struct rq *rq, struct sched_dl_entity *dl_se)
{
	u64 u_act;
	u64 u_inact = rq->dl.this_bw - rq->dl.running_bw;
	u64 u_act_min = (dl_se->dl_bw * rq->dl.bw_ratio) >> RATIO_SHIFT;

	if (u_inact + rq->dl.extra_bw > BW_UNIT - u_act_min)
		u_act = u_act_min;
	else
		u_act = BW_UNIT - u_inact - rq->dl.extra_bw;
	return (delta * u_act) >> BW_SHIFT;
}

static inline bool is_leftmost(struct task_struct *p, struct dl_rq *dl_rq)
{
	return dl_rq->root.rb_leftmost == &p->dl.rb_node;
}

static void update_curr_dl(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	struct sched_dl_entity *dl_se = &curr->dl;

	if (!dl_task(curr) || !on_dl_rq(dl_se))
		return;

	u64 now = rq_clock_task(rq);
	s64 delta_exec = (s64)(now - curr->se.exec_start);
	if (unlikely(delta_exec <= 0)) {
		if (unlikely(dl_se->dl_yielded))
			goto throttle;
		return;
	}
	if ((u64)delta_exec > curr->se.statistics.exec_max)
		curr->se.statistics.exec_max = (u64)delta_exec;
	curr->se.sum_exec_runtime += (u64)delta_exec;
	/* The frequency governor reconsiders the CPU as run time accrues. */
	cpufreq_update_util(rq, 0);
	curr->se.exec_start = now;

	if (dl_entity_is_special(dl_se))
		return;
	{
		u64 scaled = (dl_se->flags & ATTR_FLAG_RECLAIM) ? grub_reclaim((u64)delta_exec, rq, dl_se)
								  : (u64)delta_exec;
		dl_se->runtime -= (s64)scaled;
	}
throttle:
	if (dl_se->runtime <= 0 || dl_se->dl_yielded) {
		dl_se->dl_throttled = 1;
		if (dl_se->runtime <= 0 && (dl_se->flags & ATTR_FLAG_DL_OVERRUN))
			dl_se->dl_overrun = 1;
		__dequeue_task_dl(rq, curr, 0);
		if (unlikely(dl_se->dl_boosted || !start_dl_timer(curr)))
			enqueue_task_dl(rq, curr, ENQUEUE_REPLENISH);
		if (!is_leftmost(curr, &rq->dl))
			resched_curr(rq);
	}

	/* Deadline time counts against the real-time limit of the CPU too. */
	if (rt_bandwidth_enabled() && delta_exec > 0) {
		struct rt_rq *rt_rq = &rq->rt;
		raw_spin_lock(&rt_rq->rt_runtime_lock);
		if (sched_rt_bandwidth_account(rt_rq))
			rt_rq->rt_time += (u64)delta_exec;
		raw_spin_unlock(&rt_rq->rt_runtime_lock);
	}
}

/* --- the deadline tree and the pushable tree ------------------------------------------------------- */

static void dl_set_overload(struct rq *rq)
{
	rd_set_overload(rq, &rq->rd->dlo_mask, &rq->rd->dlo_count);
}

static void dl_clear_overload(struct rq *rq)
{
	rd_clear_overload(rq, &rq->rd->dlo_mask, &rq->rd->dlo_count);
}

static void update_dl_migration(struct dl_rq *dl_rq)
{
	struct rq *rq = rq_of_dl_rq(dl_rq);
	rd_update_overload(rq, &dl_rq->overloaded, dl_rq->dl_nr_migratory && dl_rq->dl_nr_running > 1,
			   &rq->rd->dlo_mask, &rq->rd->dlo_count);
}

static void inc_dl_deadline(struct dl_rq *dl_rq, u64 deadline)
{
	struct rq *rq = rq_of_dl_rq(dl_rq);
	if (dl_rq->earliest_dl.curr == 0 || dl_time_before(deadline, dl_rq->earliest_dl.curr)) {
		dl_rq->earliest_dl.curr = deadline;
		struct cpudl *cp = dl_cpudl(rq);
		if (cp)
			cpudl_set(cp, rq->cpu, deadline);
	}
}

static void dec_dl_deadline(struct dl_rq *dl_rq, u64 deadline)
{
	struct rq *rq = rq_of_dl_rq(dl_rq);
	struct cpudl *cp = dl_cpudl(rq);

	if (!dl_rq->dl_nr_running) {
		dl_rq->earliest_dl.curr = 0;
		dl_rq->earliest_dl.next = 0;
		if (cp)
			cpudl_clear(cp, rq->cpu);
	} else {
		struct sched_dl_entity *entry =
			rb_entry(dl_rq->root.rb_leftmost, struct sched_dl_entity, rb_node);
		dl_rq->earliest_dl.curr = entry->deadline;
		if (cp)
			cpudl_set(cp, rq->cpu, entry->deadline);
	}
}

static void inc_dl_tasks(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq)
{
	dl_rq->dl_nr_running++;
	add_nr_running(rq_of_dl_rq(dl_rq), 1);
	inc_dl_deadline(dl_rq, dl_se->deadline);
	if (dl_task_of(dl_se)->nr_cpus_allowed > 1)
		dl_rq->dl_nr_migratory++;
	update_dl_migration(dl_rq);
}

static void dec_dl_tasks(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq)
{
	WARN_ON(!dl_rq->dl_nr_running);
	dl_rq->dl_nr_running--;
	sub_nr_running(rq_of_dl_rq(dl_rq), 1);
	dec_dl_deadline(dl_rq, dl_se->deadline);
	if (dl_task_of(dl_se)->nr_cpus_allowed > 1)
		dl_rq->dl_nr_migratory--;
	update_dl_migration(dl_rq);
}

static void __enqueue_dl_entity(struct sched_dl_entity *dl_se)
{
	struct dl_rq *dl_rq = dl_rq_of_se(dl_se);
	struct rb_node **link = &dl_rq->root.rb_root.rb_node, *parent = nullptr;
	bool leftmost = true;

	BUG_ON(!RB_EMPTY_NODE(&dl_se->rb_node));
	while (*link) {
		parent = *link;
		struct sched_dl_entity *entry = rb_entry(parent, struct sched_dl_entity, rb_node);
		if (dl_time_before(dl_se->deadline, entry->deadline)) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	rb_link_node(&dl_se->rb_node, parent, link);
	rb_insert_color_cached(&dl_se->rb_node, &dl_rq->root, leftmost);
	inc_dl_tasks(dl_se, dl_rq);
}

static void __dequeue_dl_entity(struct sched_dl_entity *dl_se)
{
	struct dl_rq *dl_rq = dl_rq_of_se(dl_se);
	if (RB_EMPTY_NODE(&dl_se->rb_node))
		return;
	rb_erase_cached(&dl_se->rb_node, &dl_rq->root);
	RB_CLEAR_NODE(&dl_se->rb_node);
	dec_dl_tasks(dl_se, dl_rq);
}

static void enqueue_dl_entity(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se, int flags)
{
	BUG_ON(on_dl_rq(dl_se));
	if (flags & ENQUEUE_WAKEUP) {
		task_contending(dl_se, flags);
		update_dl_entity(dl_se, pi_se);
	} else if (flags & ENQUEUE_REPLENISH) {
		replenish_dl_entity(dl_se, pi_se);
	} else if ((flags & ENQUEUE_RESTORE) &&
		   dl_time_before(dl_se->deadline, rq_clock(rq_of_dl_rq(dl_rq_of_se(dl_se))))) {
		setup_new_dl_entity(dl_se);
	}
	__enqueue_dl_entity(dl_se);
}

static void enqueue_pushable_dl_task(struct rq *rq, struct task_struct *p)
{
	struct dl_rq *dl_rq = &rq->dl;
	struct rb_node **link = &dl_rq->pushable_dl_tasks_root.rb_root.rb_node, *parent = nullptr;
	bool leftmost = true;

	if (!RB_EMPTY_NODE(&p->pushable_dl_tasks))
		return;
	while (*link) {
		parent = *link;
		struct task_struct *entry = rb_entry(parent, struct task_struct, pushable_dl_tasks);
		if (dl_entity_preempt(&p->dl, &entry->dl)) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	if (leftmost)
		dl_rq->earliest_dl.next = p->dl.deadline;
	rb_link_node(&p->pushable_dl_tasks, parent, link);
	rb_insert_color_cached(&p->pushable_dl_tasks, &dl_rq->pushable_dl_tasks_root, leftmost);
}

static void dequeue_pushable_dl_task(struct rq *rq, struct task_struct *p)
{
	struct dl_rq *dl_rq = &rq->dl;
	if (RB_EMPTY_NODE(&p->pushable_dl_tasks))
		return;
	if (dl_rq->pushable_dl_tasks_root.rb_leftmost == &p->pushable_dl_tasks) {
		struct rb_node *next = rb_next(&p->pushable_dl_tasks);
		if (next)
			dl_rq->earliest_dl.next = rb_entry(next, struct task_struct, pushable_dl_tasks)->dl.deadline;
	}
	rb_erase_cached(&p->pushable_dl_tasks, &dl_rq->pushable_dl_tasks_root);
	RB_CLEAR_NODE(&p->pushable_dl_tasks);
}

/* A constrained task woken after its deadline but before its next period waits for the period. */
static void dl_check_constrained_dl(struct sched_dl_entity *dl_se)
{
	struct task_struct *p = dl_task_of(dl_se);
	struct rq *rq = rq_of_dl_rq(dl_rq_of_se(dl_se));

	if (dl_time_before(dl_se->deadline, rq_clock(rq)) && dl_time_before(rq_clock(rq), dl_next_period(dl_se))) {
		if (unlikely(dl_se->dl_boosted || !start_dl_timer(p)))
			return;
		dl_se->dl_throttled = 1;
		if (dl_se->runtime > 0)
			dl_se->runtime = 0;
	}
}

static void enqueue_task_dl(struct rq *rq, struct task_struct *p, int flags)
{
	struct task_struct *pi_task = p->pi_top_task;
	struct sched_dl_entity *pi_se = &p->dl;

	if (pi_task && dl_prio(pi_task->normal_prio) && p->dl.dl_boosted) {
		pi_se = &pi_task->dl;
	} else if (!dl_prio(p->normal_prio)) {
		/* A boost ended while the task overran: it leaves the class instead of queueing. */
		BUG_ON(!p->dl.dl_boosted || flags != ENQUEUE_REPLENISH);
		return;
	}

	if (!p->dl.dl_throttled && !dl_is_implicit(&p->dl))
		dl_check_constrained_dl(&p->dl);

	if (p->on_rq == TASK_ON_RQ_MIGRATING || (flags & ENQUEUE_RESTORE)) {
		add_rq_bw(&p->dl, &rq->dl);
		add_running_bw(&p->dl, &rq->dl);
	}

	if (p->dl.dl_throttled && !(flags & ENQUEUE_REPLENISH)) {
		if (flags & ENQUEUE_WAKEUP)
			task_contending(&p->dl, flags);
		return;
	}

	enqueue_dl_entity(&p->dl, pi_se, flags);
	if (!task_current(rq, p) && p->nr_cpus_allowed > 1)
		enqueue_pushable_dl_task(rq, p);
}

static void __dequeue_task_dl(struct rq *rq, struct task_struct *p, int flags)
{
	__dequeue_dl_entity(&p->dl);
	dequeue_pushable_dl_task(rq, p);
}

static void dequeue_task_dl(struct rq *rq, struct task_struct *p, int flags)
{
	update_curr_dl(rq);
	__dequeue_task_dl(rq, p, flags);
	if (p->on_rq == TASK_ON_RQ_MIGRATING || (flags & DEQUEUE_SAVE)) {
		sub_running_bw(&p->dl, &rq->dl);
		sub_rq_bw(&p->dl, &rq->dl);
	}
	/* Blocking: the task stays active until its zero-lag time. */
	if (flags & DEQUEUE_SLEEP)
		task_non_contending(p);
}

static void yield_task_dl(struct rq *rq)
{
	rq->curr->dl.dl_yielded = 1;
	update_rq_clock(rq);
	update_curr_dl(rq);
	rq_clock_skip_update(rq);
}

static void check_preempt_curr_dl(struct rq *rq, struct task_struct *p, int flags)
{
	if (dl_entity_preempt(&p->dl, &rq->curr->dl)) {
		resched_curr(rq);
		return;
	}
	/* Equal deadlines: make room for a pinned p when the current task can go elsewhere. */
	struct cpudl *cp = dl_cpudl(rq);
	if (cp && rq->curr->dl.deadline == p->dl.deadline && !test_tsk_need_resched(rq->curr) &&
	    rq->curr->nr_cpus_allowed > 1 && cpudl_find(cp, rq->curr, nullptr) &&
	    (p->nr_cpus_allowed == 1 || !cpudl_find(cp, p, nullptr)))
		resched_curr(rq);
}

/* --- moving tasks between CPUs --------------------------------------------------------------------------- */

static DEFINE_PER_CPU(struct callback_head, dl_push_head);
static DEFINE_PER_CPU(struct callback_head, dl_pull_head);

static inline bool has_pushable_dl_tasks(struct rq *rq)
{
	return !RB_EMPTY_ROOT(&rq->dl.pushable_dl_tasks_root.rb_root);
}

/* Runs `func` once the run queue's lock is about to be dropped; at most once per head. */
static void push_dl_tasks(struct rq *rq);
static void pull_dl_task(struct rq *this_rq);

static inline void deadline_queue_push_tasks(struct rq *rq)
{
	if (!has_pushable_dl_tasks(rq))
		return;
	queue_balance_callback(rq, &per_cpu(dl_push_head, rq->cpu), push_dl_tasks);
}

static inline void deadline_queue_pull_task(struct rq *rq)
{
	queue_balance_callback(rq, &per_cpu(dl_pull_head, rq->cpu), pull_dl_task);
}

/*
 * A CPU that runs no deadline task or a later deadline than `task` and that `task` may use, or
 * -1: its own CPU if that is among them, else the nearest by the wake-affine domains of its
 * CPU. Interrupts are off (the scratch mask is this CPU's).
 */
static int find_later_rq(struct task_struct *task)
{
	struct cpumask *later_mask = this_cpu_read(local_cpu_mask_dl);
	int cpu = (int)task_cpu(task);

	if (unlikely(!later_mask))
		return -1;
	if (task->nr_cpus_allowed == 1)
		return -1;
	struct cpudl *cp = dl_cpudl(task_rq(task));
	if (!cp || !cpudl_find(cp, task, later_mask))
		return -1;
	return sched_nearest_cpu_in(later_mask, cpu);
}

static struct task_struct *pick_next_pushable_dl_task(struct rq *rq)
{
	if (!has_pushable_dl_tasks(rq))
		return nullptr;
	struct task_struct *p =
		rb_entry(rq->dl.pushable_dl_tasks_root.rb_leftmost, struct task_struct, pushable_dl_tasks);
	BUG_ON(rq->cpu != (int)task_cpu(p));
	BUG_ON(task_current(rq, p));
	BUG_ON(p->nr_cpus_allowed <= 1);
	BUG_ON(!task_on_rq_queued(p));
	BUG_ON(!dl_task(p));
	return p;
}

/* The deadline class's side of pushing: deadline order, the later-deadline CPU search. */
struct dl_push_policy {
	static bool overloaded(struct rq *rq) { return rq->dl.overloaded; }
	static struct task_struct *pick_next_pushable(struct rq *rq) { return pick_next_pushable_dl_task(rq); }
	/* Earlier than a current task that can itself go elsewhere: it runs here, soon. */
	static bool runs_here_soon(struct rq *rq, struct task_struct *p)
	{
		return dl_task(rq->curr) && dl_time_before(p->dl.deadline, rq->curr->dl.deadline) &&
		       rq->curr->nr_cpus_allowed > 1;
	}
	static int find_target_cpu(struct task_struct *p) { return find_later_rq(p); }
	static bool can_take(struct rq *target, struct task_struct *p)
	{
		return !target->dl.dl_nr_running || dl_time_before(p->dl.deadline, target->dl.earliest_dl.curr);
	}
	static bool in_class(struct task_struct *p) { return dl_task(p); }
	static void activate_on(struct rq *target, struct task_struct *p)
	{
		update_rq_clock(target);
		activate_task(target, p, ENQUEUE_NOCLOCK);
	}
};

/* A CPU whose deadline work is later than `task`'s, locked together with rq, or null. */
static struct rq *find_lock_later_rq(struct task_struct *task, struct rq *rq)
{
	return find_lock_target_rq<dl_push_policy>(task, rq);
}

/* Moves the earliest waiting task to a CPU with later deadline work; 1 when it moved one. */
static int push_dl_task(struct rq *rq)
{
	return push_one_task<dl_push_policy>(rq);
}

static void push_dl_tasks(struct rq *rq)
{
	while (push_dl_task(rq))
		;
}

/* The earliest of rq's pushable tasks that is not running and may run on `cpu`. */
static struct task_struct *pick_earliest_pushable_dl_task(struct rq *rq, int cpu)
{
	struct rb_node *node = rq->dl.pushable_dl_tasks_root.rb_leftmost;
	for (; node; node = rb_next(node)) {
		struct task_struct *p = rb_entry(node, struct task_struct, pushable_dl_tasks);
		if (!task_running(rq, p) && cpumask_test_cpu((unsigned int)cpu, p->cpus_ptr))
			return p;
	}
	return nullptr;
}

/* Takes from overloaded CPUs the earliest waiting task that is earlier than this CPU's work. */
static void pull_dl_task(struct rq *this_rq)
{
	int this_cpu = this_rq->cpu, cpu;
	bool resched = false;
	u64 dmin = (u64)LLONG_MAX;
	struct root_domain *rd = dl_rd(this_rq);

	if (!rd || likely(!atomic_read(&rd->dlo_count)))
		return;
	/* The count is read before the mask: the mark published the mask first. */
	smp_rmb();

	for_each_cpu(cpu, &rd->dlo_mask) {
		if (cpu == this_cpu)
			continue;
		struct rq *src_rq = cpu_rq(cpu);
		/* Nothing there can beat what this CPU already has (an unlocked, possibly stale look). */
		if (this_rq->dl.dl_nr_running &&
		    dl_time_before(this_rq->dl.earliest_dl.curr, READ_ONCE(src_rq->dl.earliest_dl.next)))
			continue;
		double_lock_balance(this_rq, src_rq);
		if (src_rq->dl.dl_nr_running <= 1)
			goto skip;
		{
			struct task_struct *p = pick_earliest_pushable_dl_task(src_rq, this_cpu);
			if (p && dl_time_before(p->dl.deadline, dmin) &&
			    (!this_rq->dl.dl_nr_running || dl_time_before(p->dl.deadline, this_rq->dl.earliest_dl.curr))) {
				WARN_ON(p == src_rq->curr);
				WARN_ON(!task_on_rq_queued(p));
				/* Earlier than what runs there: it is about to run there. */
				if (dl_time_before(p->dl.deadline, src_rq->curr->dl.deadline))
					goto skip;
				resched = true;
				deactivate_task(src_rq, p, 0);
				set_task_cpu(p, (unsigned int)this_cpu);
				activate_task(this_rq, p, 0);
				dmin = p->dl.deadline;
			}
		}
skip:
		double_unlock_balance(this_rq, src_rq);
	}
	if (resched)
		resched_curr(this_rq);
}

/*
 * The replenishment timer found its task's CPU offline: move the task, with its bandwidth, to
 * another CPU. Called with rq and the task's pi_lock held; returns the new run queue locked and
 * releases rq.
 */
static struct rq *dl_task_offline_migration(struct rq *rq, struct task_struct *p)
{
	struct rq *later_rq = find_lock_later_rq(p, rq);
	unsigned long flags;

	if (!later_rq) {
		unsigned int cpu = cpumask_any_and(cpu_active_mask, p->cpus_ptr);
		if (cpu >= nr_cpu_ids) {
			/* Admission kept room for the task somewhere it may run. */
			BUG_ON(rt_bandwidth_enabled());
			cpu = cpumask_any(cpu_active_mask);
		}
		later_rq = cpu_rq(cpu);
		double_lock_balance(rq, later_rq);
	}

	if (p->dl.dl_non_contending || p->dl.dl_throttled) {
		/* Inactive here: what it holds of this CPU goes with it. */
		sub_running_bw(&p->dl, &rq->dl);
		sub_rq_bw(&p->dl, &rq->dl);
		add_rq_bw(&p->dl, &later_rq->dl);
		add_running_bw(&p->dl, &later_rq->dl);
	} else {
		sub_rq_bw(&p->dl, &rq->dl);
		add_rq_bw(&p->dl, &later_rq->dl);
	}

	struct dl_bw *dl_b = &rq->rd->dl_bw;
	raw_spin_lock_irqsave(&dl_b->lock, flags);
	__dl_sub(dl_b, p->dl.dl_bw, (int)cpumask_weight(&rq->rd->span));
	raw_spin_unlock_irqrestore(&dl_b->lock, flags);
	dl_b = &later_rq->rd->dl_bw;
	raw_spin_lock_irqsave(&dl_b->lock, flags);
	__dl_add(dl_b, p->dl.dl_bw, (int)cpumask_weight(&later_rq->rd->span));
	raw_spin_unlock_irqrestore(&dl_b->lock, flags);

	set_task_cpu(p, (unsigned int)later_rq->cpu);
	raw_spin_unlock(&rq->lock);
	return later_rq;
}

static void set_next_task_dl(struct rq *rq, struct task_struct *p, bool first)
{
	p->se.exec_start = rq_clock_task(rq);
	dequeue_pushable_dl_task(rq, p);
	if (!first)
		return;
	/* The class starts running here: close the time it did not run. */
	if (rq->curr->sched_class != &dl_sched_class)
		update_dl_rq_load_avg(rq_clock_pelt(rq), rq, 0);
	deadline_queue_push_tasks(rq);
}

static struct task_struct *pick_next_task_dl(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	WARN_ON_ONCE(prev || rf);
	if (!sched_dl_runnable(rq))
		return nullptr;
	struct rb_node *left = rq->dl.root.rb_leftmost;
	BUG_ON(!left);
	struct task_struct *p = dl_task_of(rb_entry(left, struct sched_dl_entity, rb_node));
	set_next_task_dl(rq, p, true);
	return p;
}

static void put_prev_task_dl(struct rq *rq, struct task_struct *p)
{
	update_curr_dl(rq);
	update_dl_rq_load_avg(rq_clock_pelt(rq), rq, 1);
	if (on_dl_rq(&p->dl) && p->nr_cpus_allowed > 1)
		enqueue_pushable_dl_task(rq, p);
}

static void task_tick_dl(struct rq *rq, struct task_struct *p, int queued)
{
	update_curr_dl(rq);
	update_dl_rq_load_avg(rq_clock_pelt(rq), rq, 1);
}

static void task_fork_dl(struct task_struct *p)
{
	/* A deadline task never forks as one: the child gets a normal policy first. */
}

static int balance_dl(struct rq *rq, struct task_struct *p, struct rq_flags *rf)
{
	/* prev's deadline work here ended (blocked, throttled): take some from overloaded CPUs. */
	if (!on_dl_rq(&p->dl) && dl_task(p)) {
		rq_unpin_lock(rq, rf);
		pull_dl_task(rq);
		rq_repin_lock(rq, rf);
	}
	return (rq->stop && task_on_rq_queued(rq->stop)) || sched_dl_runnable(rq);
}

static int select_task_rq_dl(struct task_struct *p, int cpu, int sd_flag, int flags)
{
	if (sd_flag != SD_BALANCE_WAKE)
		return cpu;
	struct rq *rq = cpu_rq(cpu);
	rcu_read_lock();
	struct task_struct *curr = READ_ONCE(rq->curr);
	/* The target runs deadline work p cannot preempt (or that cannot move): look further. */
	if (curr && unlikely(dl_task(curr)) &&
	    (curr->nr_cpus_allowed < 2 || !dl_entity_preempt(&p->dl, &curr->dl)) && p->nr_cpus_allowed > 1) {
		int target = find_later_rq(p);
		if (target != -1 && (dl_time_before(p->dl.deadline, cpu_rq(target)->dl.earliest_dl.curr) ||
				     cpu_rq(target)->dl.dl_nr_running == 0))
			cpu = target;
	}
	rcu_read_unlock();
	return cpu;
}

static void migrate_task_rq_dl(struct task_struct *p, int new_cpu)
{
	if (p->state != TASK_WAKING)
		return;
	struct rq *rq = task_rq(p);
	struct rq_flags rf;
	rq_lock(rq, &rf);
	if (p->dl.dl_non_contending) {
		update_rq_clock(rq);
		sub_running_bw(&p->dl, &rq->dl);
		p->dl.dl_non_contending = 0;
		if (hrtimer_try_to_cancel(&p->dl.inactive_timer) == 1)
			put_task_struct(p);
	}
	sub_rq_bw(&p->dl, &rq->dl);
	rq_unlock(rq, &rf);
}

static void task_woken_dl(struct rq *rq, struct task_struct *p)
{
	if (!task_running(rq, p) && !test_tsk_need_resched(rq->curr) && p->nr_cpus_allowed > 1 &&
	    dl_task(rq->curr) && (rq->curr->nr_cpus_allowed < 2 || !dl_entity_preempt(&p->dl, &rq->curr->dl)))
		push_dl_tasks(rq);
}

static void set_cpus_allowed_dl(struct task_struct *p, const struct cpumask *new_mask)
{
	BUG_ON(!dl_task(p));
	struct rq *rq = task_rq(p);
	struct root_domain *src_rd = rq->rd;

	/*
	 * Moving to CPUs of another root domain: this one gives the bandwidth up (the new one
	 * took it when the move was admitted).
	 */
	if (src_rd && !cpumask_intersects(&src_rd->span, new_mask)) {
		struct dl_bw *src_dl_b = dl_bw_of(cpu_of(rq));
		raw_spin_lock(&src_dl_b->lock);
		__dl_sub(src_dl_b, p->dl.dl_bw, dl_bw_cpus((int)task_cpu(p)));
		raw_spin_unlock(&src_dl_b->lock);
	}
	set_cpus_allowed_common(p, new_mask);
}

static void rq_online_dl(struct rq *rq)
{
	struct cpudl *cp = dl_cpudl(rq);
	if (rq->dl.overloaded)
		dl_set_overload(rq);
	if (!cp)
		return;
	cpudl_set_freecpu(cp, rq->cpu);
	if (rq->dl.dl_nr_running > 0)
		cpudl_set(cp, rq->cpu, rq->dl.earliest_dl.curr);
}

static void rq_offline_dl(struct rq *rq)
{
	if (rq->dl.overloaded)
		dl_clear_overload(rq);
	struct cpudl *cp = dl_cpudl(rq);
	if (!cp)
		return;
	cpudl_clear(cp, rq->cpu);
	cpudl_clear_freecpu(cp, rq->cpu);
}

static void switched_from_dl(struct rq *rq, struct task_struct *p)
{
	if (task_on_rq_queued(p) && p->dl.dl_runtime)
		task_non_contending(p);
	if (!task_on_rq_queued(p)) {
		if (p->dl.dl_non_contending)
			sub_running_bw(&p->dl, &rq->dl);
		sub_rq_bw(&p->dl, &rq->dl);
		/*
		 * A sleeping task that left the policy has no zero-lag expiry left to run (none
		 * is armed): give its admitted bandwidth back now, or it would stay reserved for
		 * good and refuse every later admission.
		 */
		if (!dl_prio(p->normal_prio) && !hrtimer_active(&p->dl.inactive_timer) && p->dl.dl_bw &&
		    !dl_entity_is_special(&p->dl)) {
			struct dl_bw *dl_b = dl_bw_of(cpu_of(rq));
			raw_spin_lock(&dl_b->lock);
			__dl_sub(dl_b, p->dl.dl_bw, dl_bw_cpus(cpu_of(rq)));
			raw_spin_unlock(&dl_b->lock);
			__dl_clear_params(p);
		}
	}
	p->dl.dl_non_contending = 0;
	/* A pending replenishment has nothing left to do for a task outside the class. */
	if (hrtimer_try_to_cancel(&p->dl.dl_timer) == 1)
		put_task_struct(p);
	/* The last deadline task left: another CPU may have one waiting for this one. */
	if (task_on_rq_queued(p) && !rq->dl.dl_nr_running)
		deadline_queue_pull_task(rq);
}

static void switched_to_dl(struct rq *rq, struct task_struct *p)
{
	if (hrtimer_try_to_cancel(&p->dl.inactive_timer) == 1)
		put_task_struct(p);
	if (!task_on_rq_queued(p)) {
		add_rq_bw(&p->dl, &rq->dl);
		return;
	}
	if (rq->curr == p) {
		update_dl_rq_load_avg(rq_clock_pelt(rq), rq, 0);
	} else {
		if (p->nr_cpus_allowed > 1 && rq->dl.overloaded)
			deadline_queue_push_tasks(rq);
		if (dl_task(rq->curr))
			check_preempt_curr_dl(rq, p, 0);
		else
			resched_curr(rq);
	}
}

static void prio_changed_dl(struct rq *rq, struct task_struct *p, int oldprio)
{
	if (task_on_rq_queued(p) || task_current(rq, p)) {
		/* The deadline may have got later: earlier work waiting elsewhere may come here. */
		if (!rq->dl.overloaded)
			deadline_queue_pull_task(rq);
		if (dl_time_before(rq->dl.earliest_dl.curr, p->dl.deadline))
			resched_curr(rq);
	}
}

const struct sched_class dl_sched_class = {
	.next = &rt_sched_class,
	.uclamp_enabled = 0,
	.enqueue_task = enqueue_task_dl,
	.dequeue_task = dequeue_task_dl,
	.yield_task = yield_task_dl,
	.yield_to_task = nullptr,
	.check_preempt_curr = check_preempt_curr_dl,
	.pick_next_task = pick_next_task_dl,
	.put_prev_task = put_prev_task_dl,
	.set_next_task = set_next_task_dl,
	.balance = balance_dl,
	.select_task_rq = select_task_rq_dl,
	.migrate_task_rq = migrate_task_rq_dl,
	.task_woken = task_woken_dl,
	.set_cpus_allowed = set_cpus_allowed_dl,
	.rq_online = rq_online_dl,
	.rq_offline = rq_offline_dl,
	.task_tick = task_tick_dl,
	.task_fork = task_fork_dl,
	.task_dead = nullptr,
	.switched_from = switched_from_dl,
	.switched_to = switched_to_dl,
	.prio_changed = prio_changed_dl,
	.get_rr_interval = nullptr,
	.update_curr = update_curr_dl,
	.task_change_group = nullptr,
};

/* --- parameters and admission ---------------------------------------------------------------------- */

void __setparam_dl(struct task_struct *p, const struct sched_attr *attr)
{
	struct sched_dl_entity *dl_se = &p->dl;
	dl_se->dl_runtime = attr->sched_runtime;
	dl_se->dl_deadline = attr->sched_deadline;
	dl_se->dl_period = attr->sched_period ? attr->sched_period : dl_se->dl_deadline;
	dl_se->flags = (unsigned int)(attr->sched_flags & ATTR_FLAGS_DL);
	dl_se->dl_bw = to_ratio(dl_se->dl_period, dl_se->dl_runtime);
	dl_se->dl_density = to_ratio(dl_se->dl_deadline, dl_se->dl_runtime);
}

void __getparam_dl(struct task_struct *p, struct sched_attr *attr)
{
	struct sched_dl_entity *dl_se = &p->dl;
	attr->sched_priority = p->rt_priority;
	attr->sched_runtime = dl_se->dl_runtime;
	attr->sched_deadline = dl_se->dl_deadline;
	attr->sched_period = dl_se->dl_period;
	attr->sched_flags &= ~(u64)ATTR_FLAGS_DL;
	attr->sched_flags |= dl_se->flags;
}

bool __checkparam_dl(const struct sched_attr *attr)
{
	if (attr->sched_flags & ATTR_FLAG_GOVERNOR_THREAD)
		return true;
	if (attr->sched_deadline == 0)
		return false;
	/* Below the granularity of the wake-up rule the budget cannot be accounted. */
	if (attr->sched_runtime < (1ULL << DL_SCALE))
		return false;
	if (attr->sched_deadline & (1ULL << 63) || attr->sched_period & (1ULL << 63))
		return false;
	if ((attr->sched_period && attr->sched_period < attr->sched_deadline) ||
	    attr->sched_deadline < attr->sched_runtime)
		return false;
	return true;
}

bool dl_param_changed(struct task_struct *p, const struct sched_attr *attr)
{
	struct sched_dl_entity *dl_se = &p->dl;
	return dl_se->dl_runtime != attr->sched_runtime || dl_se->dl_deadline != attr->sched_deadline ||
	       dl_se->dl_period != attr->sched_period || dl_se->flags != (attr->sched_flags & ATTR_FLAGS_DL);
}

void __dl_clear_params(struct task_struct *p)
{
	struct sched_dl_entity *dl_se = &p->dl;
	dl_se->dl_runtime = 0;
	dl_se->dl_deadline = 0;
	dl_se->dl_period = 0;
	dl_se->flags = 0;
	dl_se->dl_bw = 0;
	dl_se->dl_density = 0;
	dl_se->dl_throttled = 0;
	dl_se->dl_yielded = 0;
	dl_se->dl_non_contending = 0;
	dl_se->dl_overrun = 0;
	dl_se->dl_boosted = 0;
}

/* The run queue's share of a parameter change of a task that is not queued. */
static void dl_change_utilization(struct task_struct *p, u64 new_bw)
{
	BUG_ON(p->dl.flags & ATTR_FLAG_GOVERNOR_THREAD);
	if (task_on_rq_queued(p))
		return;
	struct rq *rq = task_rq(p);
	if (p->dl.dl_non_contending) {
		sub_running_bw(&p->dl, &rq->dl);
		p->dl.dl_non_contending = 0;
		if (hrtimer_try_to_cancel(&p->dl.inactive_timer) == 1)
			put_task_struct(p);
	}
	__sub_rq_bw(p->dl.dl_bw, &rq->dl);
	__add_rq_bw(new_bw, &rq->dl);
}

/* Admission: 0 when the request fits the account (which is then updated), -1 when it does not. */
int sched_dl_overflow(struct task_struct *p, int policy, const struct sched_attr *attr)
{
	u64 period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
	u64 runtime = attr->sched_runtime;
	u64 new_bw = dl_policy(policy) ? to_ratio(period, runtime) : 0;
	int err = -1;

	if (attr->sched_flags & ATTR_FLAG_GOVERNOR_THREAD)
		return 0;
	if (new_bw == p->dl.dl_bw && task_has_dl_policy(p))
		return 0;

	struct dl_bw *dl_b = dl_bw_of((int)task_cpu(p));
	raw_spin_lock(&dl_b->lock);
	int cpus = dl_bw_cpus((int)task_cpu(p));
	if (dl_policy(policy) && !task_has_dl_policy(p) && !__dl_overflow(dl_b, cpus, 0, new_bw)) {
		/* Left the class recently: its old bandwidth is still accounted until zero-lag. */
		if (hrtimer_active(&p->dl.inactive_timer))
			__dl_sub(dl_b, p->dl.dl_bw, cpus);
		__dl_add(dl_b, new_bw, cpus);
		err = 0;
	} else if (dl_policy(policy) && task_has_dl_policy(p) && !__dl_overflow(dl_b, cpus, p->dl.dl_bw, new_bw)) {
		__dl_sub(dl_b, p->dl.dl_bw, cpus);
		__dl_add(dl_b, new_bw, cpus);
		dl_change_utilization(p, new_bw);
		err = 0;
	} else if (!dl_policy(policy) && task_has_dl_policy(p)) {
		/* Leaving: the bandwidth goes back at the task's zero-lag time. */
		err = 0;
	}
	raw_spin_unlock(&dl_b->lock);
	return err;
}

/* Every root domain must hold its admitted bandwidth at the new global limit. */
int sched_dl_global_validate(void)
{
	u64 runtime = global_rt_runtime();
	u64 period = global_rt_period();
	u64 new_bw = to_ratio(period, runtime);
	unsigned long flags;
	int cpu, ret = 0;

	for_each_possible_cpu(cpu) {
		local_irq_save(flags);
		struct dl_bw *dl_b = dl_bw_of(cpu);
		raw_spin_lock(&dl_b->lock);
		if (new_bw * (u64)dl_bw_cpus(cpu) < dl_b->total_bw)
			ret = -EBUSY;
		raw_spin_unlock(&dl_b->lock);
		local_irq_restore(flags);
		if (ret)
			break;
	}
	return ret;
}

void sched_dl_do_global(void)
{
	u64 new_bw = RUNTIME_INF;
	unsigned long flags;
	int cpu;

	def_dl_bandwidth.dl_period = global_rt_period();
	def_dl_bandwidth.dl_runtime = global_rt_runtime();
	if (global_rt_runtime() != RUNTIME_INF)
		new_bw = to_ratio(global_rt_period(), global_rt_runtime());

	for_each_possible_cpu(cpu) {
		local_irq_save(flags);
		struct dl_bw *dl_b = dl_bw_of(cpu);
		raw_spin_lock(&dl_b->lock);
		dl_b->bw = new_bw;
		raw_spin_unlock(&dl_b->lock);
		local_irq_restore(flags);
		init_dl_rq_bw_ratio(&cpu_rq(cpu)->dl);
	}
}

bool dl_cpu_busy(unsigned int cpu)
{
	unsigned long flags;
	local_irq_save(flags);
	struct dl_bw *dl_b = dl_bw_of((int)cpu);
	raw_spin_lock(&dl_b->lock);
	bool overflow = __dl_overflow(dl_b, dl_bw_cpus((int)cpu), 0, 0);
	raw_spin_unlock(&dl_b->lock);
	local_irq_restore(flags);
	return overflow;
}

/*
 * Admission of a deadline task into CPUs of another root domain: the destination takes its
 * bandwidth now (its old domain gives it up in set_cpus_allowed_dl). 0 or -EBUSY.
 */
int dl_task_can_attach(struct task_struct *p, const struct cpumask *cs_cpus_allowed)
{
	unsigned long flags;
	int ret = 0;

	unsigned int dest_cpu = cpumask_any_and(cpu_active_mask, cs_cpus_allowed);
	if (dest_cpu >= nr_cpu_ids)
		return -EBUSY;
	local_irq_save(flags);
	struct dl_bw *dl_b = dl_bw_of((int)dest_cpu);
	raw_spin_lock(&dl_b->lock);
	int cpus = dl_bw_cpus((int)dest_cpu);
	if (__dl_overflow(dl_b, cpus, 0, p->dl.dl_bw))
		ret = -EBUSY;
	else
		__dl_add(dl_b, p->dl.dl_bw, cpus);
	raw_spin_unlock(&dl_b->lock);
	local_irq_restore(flags);
	return ret;
}

/* 1 when the admitted bandwidth of cur's root domain still fits on the CPUs of `trial`. */
int dl_cpuset_cpumask_can_shrink(const struct cpumask *cur, const struct cpumask *trial)
{
	unsigned long flags;
	int ret = 1;

	unsigned int cpu = cpumask_first(cur);
	if (cpu >= nr_cpu_ids)
		return 1;
	local_irq_save(flags);
	struct dl_bw *dl_b = dl_bw_of((int)cpu);
	raw_spin_lock(&dl_b->lock);
	if (dl_b->bw != RUNTIME_INF && dl_b->bw * (u64)cpumask_weight(trial) < dl_b->total_bw)
		ret = 0;
	raw_spin_unlock(&dl_b->lock);
	local_irq_restore(flags);
	return ret;
}

void dl_add_task_root_domain(struct task_struct *p)
{
	struct rq_flags rf;
	unsigned long flags;

	struct rq *rq = task_rq_lock(p, &rf);
	if (dl_task(p) && !dl_entity_is_special(&p->dl)) {
		struct root_domain *rd = cpu_rd(cpu_of(rq));
		raw_spin_lock_irqsave(&rd->dl_bw.lock, flags);
		__dl_add(&rd->dl_bw, p->dl.dl_bw, (int)cpumask_weight(&rd->span));
		raw_spin_unlock_irqrestore(&rd->dl_bw.lock, flags);
	}
	task_rq_unlock(rq, p, &rf);
}

void dl_clear_root_domain(struct root_domain *rd)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&rd->dl_bw.lock, flags);
	rd->dl_bw.total_bw = 0;
	raw_spin_unlock_irqrestore(&rd->dl_bw.lock, flags);
}
