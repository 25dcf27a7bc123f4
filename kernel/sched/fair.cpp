/*
 * The fair class: entities ordered by virtual run time (run time scaled inversely by weight)
 * in a red-black tree per queue; the leftmost runs, subject to the next/last/skip buddies,
 * and is preempted at the tick when its slice of the period is used up, or at a wake-up when
 * the woken entity is ahead by more than the wake-up granularity. Only the root task group
 * exists, so every entity sits directly on its CPU's root queue.
 */
#include <quarn/sched/numa_balancing.h>
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/log2.h>
#include "sched.h"
#include "pelt.h"
#include "cpufreq.h"
#include "fair_internal.h"
#include <quarn/jiffies.h>
#include <quarn/softirq.h>
#include <quarn/kthread.h>
#include <quarn/rcupdate.h>
#include <quarn/stop_machine.h>

unsigned int sysctl_sched_latency = 6000000U;
unsigned int normalized_sysctl_sched_latency = 6000000U;
unsigned int sysctl_sched_min_granularity = 750000U;
unsigned int normalized_sysctl_sched_min_granularity = 750000U;
unsigned int sysctl_sched_wakeup_granularity = 1000000U;
unsigned int normalized_sysctl_sched_wakeup_granularity = 1000000U;
unsigned int sysctl_sched_tunable_scaling = 1; /* logarithmic */
unsigned int sysctl_sched_child_runs_first;
unsigned int sysctl_sched_migration_cost = 500000U;
unsigned int sysctl_sched_nr_migrate = 32;
unsigned int sched_nr_latency = 8;

enum { SCHED_TUNABLESCALING_NONE, SCHED_TUNABLESCALING_LOG, SCHED_TUNABLESCALING_LINEAR };

static unsigned int get_update_sysctl_factor(void)
{
	unsigned int cpus = min(num_online_cpus(), 8U);
	if (!cpus)
		cpus = 1;
	switch (sysctl_sched_tunable_scaling) {
	case SCHED_TUNABLESCALING_NONE:
		return 1;
	case SCHED_TUNABLESCALING_LINEAR:
		return cpus;
	default:
		return 1 + (unsigned int)ilog2(cpus);
	}
}

void update_sysctl(void)
{
	unsigned int factor = get_update_sysctl_factor();
	sysctl_sched_latency = factor * normalized_sysctl_sched_latency;
	sysctl_sched_min_granularity = factor * normalized_sysctl_sched_min_granularity;
	sysctl_sched_wakeup_granularity = factor * normalized_sysctl_sched_wakeup_granularity;
}

void sched_init_granularity(void)
{
	update_sysctl();
}

/* --- weighted time ------------------------------------------------------------------------------- */

static void update_load_add(struct load_weight *lw, unsigned long inc)
{
	lw->weight += inc;
	lw->inv_weight = 0;
}

static void update_load_sub(struct load_weight *lw, unsigned long dec)
{
	lw->weight -= dec;
	lw->inv_weight = 0;
}

static void __update_inv_weight(struct load_weight *lw)
{
	if (likely(lw->inv_weight))
		return;
	unsigned long w = scale_load_down(lw->weight);
	if (w >= WMULT_CONST)
		lw->inv_weight = 1;
	else if (unlikely(!w))
		lw->inv_weight = WMULT_CONST;
	else
		lw->inv_weight = WMULT_CONST / (u32)w;
}

/* delta_exec * weight / lw.weight, in fixed point without a division. */
u64 __calc_delta(u64 delta_exec, unsigned long weight, struct load_weight *lw)
{
	u64 fact = scale_load_down(weight);
	int shift = WMULT_SHIFT;

	__update_inv_weight(lw);
	while (fact >> 32) {
		fact >>= 1;
		shift--;
	}
	fact = (u64)(u32)fact * lw->inv_weight;
	while (fact >> 32) {
		fact >>= 1;
		shift--;
	}
	return (u64)(((unsigned __int128)delta_exec * fact) >> shift);
}

u64 calc_delta_fair(u64 delta, struct sched_entity *se)
{
	if (unlikely(se->load.weight != NICE_0_LOAD))
		delta = __calc_delta(delta, NICE_0_LOAD, &se->load);
	return delta;
}

u64 __sched_period(unsigned long nr_running)
{
	if (unlikely(nr_running > sched_nr_latency))
		return nr_running * sysctl_sched_min_granularity;
	return sysctl_sched_latency;
}

u64 sched_slice(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	u64 slice = __sched_period(cfs_rq->nr_running + !se->on_rq);
	struct load_weight *load = &cfs_rq->load;
	struct load_weight lw;
	if (unlikely(!se->on_rq)) {
		lw = cfs_rq->load;
		update_load_add(&lw, se->load.weight);
		load = &lw;
	}
	return __calc_delta(slice, se->load.weight, load);
}

static u64 sched_vslice(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	return calc_delta_fair(sched_slice(cfs_rq, se), se);
}

/* --- tree ---------------------------------------------------------------------------------------- */

static inline bool entity_before(const struct sched_entity *a, const struct sched_entity *b)
{
	return (s64)(a->vruntime - b->vruntime) < 0;
}

static inline u64 max_vruntime(u64 max, u64 vruntime)
{
	return (s64)(vruntime - max) > 0 ? vruntime : max;
}

static inline u64 min_vruntime(u64 min, u64 vruntime)
{
	return (s64)(vruntime - min) < 0 ? vruntime : min;
}

static inline bool entity_is_task(const struct sched_entity *se) { return !se->my_q; }
static inline struct task_struct *task_of(struct sched_entity *se)
{
	return container_of(se, struct task_struct, se);
}
static inline struct rq *rq_of(struct cfs_rq *cfs_rq) { return cfs_rq->rq; }
static inline struct cfs_rq *task_cfs_rq(struct task_struct *p) { return p->se.cfs_rq; }

static void update_min_vruntime(struct cfs_rq *cfs_rq)
{
	struct sched_entity *curr = cfs_rq->curr;
	struct rb_node *leftmost = rb_first_cached(&cfs_rq->tasks_timeline);
	u64 vruntime = cfs_rq->min_vruntime;

	if (curr) {
		if (curr->on_rq)
			vruntime = curr->vruntime;
		else
			curr = nullptr;
	}
	if (leftmost) {
		struct sched_entity *se = rb_entry(leftmost, struct sched_entity, run_node);
		vruntime = curr ? min_vruntime(vruntime, se->vruntime) : se->vruntime;
	}
	cfs_rq->min_vruntime = max_vruntime(cfs_rq->min_vruntime, vruntime);
}

static void __enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	struct rb_node **link = &cfs_rq->tasks_timeline.rb_root.rb_node;
	struct rb_node *parent = nullptr;
	bool leftmost = true;

	while (*link) {
		parent = *link;
		struct sched_entity *entry = rb_entry(parent, struct sched_entity, run_node);
		if (entity_before(se, entry)) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	rb_link_node(&se->run_node, parent, link);
	rb_insert_color_cached(&se->run_node, &cfs_rq->tasks_timeline, leftmost);
}

static void __dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	rb_erase_cached(&se->run_node, &cfs_rq->tasks_timeline);
}

struct sched_entity *__pick_first_entity(struct cfs_rq *cfs_rq)
{
	struct rb_node *left = rb_first_cached(&cfs_rq->tasks_timeline);
	return left ? rb_entry(left, struct sched_entity, run_node) : nullptr;
}

static struct sched_entity *__pick_next_entity(struct sched_entity *se)
{
	struct rb_node *next = rb_next(&se->run_node);
	return next ? rb_entry(next, struct sched_entity, run_node) : nullptr;
}

struct sched_entity *__pick_last_entity(struct cfs_rq *cfs_rq)
{
	struct rb_node *last = rb_last(&cfs_rq->tasks_timeline.rb_root);
	return last ? rb_entry(last, struct sched_entity, run_node) : nullptr;
}

/* --- charging -------------------------------------------------------------------------------- */

static void update_curr(struct cfs_rq *cfs_rq)
{
	struct sched_entity *curr = cfs_rq->curr;
	if (unlikely(!curr))
		return;
	u64 now = rq_clock_task(rq_of(cfs_rq));
	s64 delta_exec = (s64)(now - curr->exec_start);
	if (unlikely(delta_exec <= 0))
		return;
	curr->exec_start = now;
	if ((u64)delta_exec > curr->statistics.exec_max)
		curr->statistics.exec_max = (u64)delta_exec;
	curr->sum_exec_runtime += (u64)delta_exec;
	cfs_rq->exec_clock += (u64)delta_exec;
	curr->vruntime += calc_delta_fair((u64)delta_exec, curr);
	update_min_vruntime(cfs_rq);
}

static void update_curr_fair(struct rq *rq)
{
	update_curr(cfs_rq_of(&rq->curr->se));
}

/* --- load tracking ------------------------------------------------------------------------------ */

/* update_load_avg flags */
#define UPDATE_TG   0x1
#define SKIP_AGE_LOAD 0x2
#define DO_ATTACH   0x4

/* Frequency-update flag: load arrived by migration. */
#define SCHED_CPUFREQ_MIGRATION 0x2

static inline unsigned long se_weight(struct sched_entity *se) { return scale_load_down(se->load.weight); }
static inline unsigned long se_runnable(struct sched_entity *se) { return scale_load_down(se->runnable_weight); }
static inline u64 cfs_rq_clock_pelt(struct cfs_rq *cfs_rq) { return rq_clock_pelt(rq_of(cfs_rq)); }

/* Subtract without wrapping below zero. */
#define sub_positive(_ptr, _val)                                      \
	do {                                                          \
		__typeof__(_ptr) ptr = (_ptr);                        \
		__typeof__(*ptr) val = (_val);                        \
		__typeof__(*ptr) res, var = READ_ONCE(*ptr);          \
		res = var - val;                                      \
		if (res > var)                                        \
			res = 0;                                      \
		WRITE_ONCE(*ptr, res);                                \
	} while (0)

#define add_positive(_ptr, _val)                                      \
	do {                                                          \
		__typeof__(_ptr) ptr = (_ptr);                        \
		__typeof__(_val) val = (_val);                        \
		__typeof__(*ptr) res, var = READ_ONCE(*ptr);          \
		res = var + val;                                      \
		if (val < 0 && res > var)                             \
			res = 0;                                      \
		WRITE_ONCE(*ptr, res);                                \
	} while (0)

/* A new task counts as fully loaded until it has a history; a group entity starts empty. */
void init_entity_runnable_average(struct sched_entity *se)
{
	struct sched_avg *sa = &se->avg;

	memset(sa, 0, sizeof(*sa));
	if (entity_is_task(se))
		sa->runnable_load_avg = sa->load_avg = scale_load_down(se->load.weight);
	se->runnable_weight = se->load.weight;
}

/* The root queue's utilisation moved: tell the frequency governor of this CPU. */
static void cfs_rq_util_change(struct cfs_rq *cfs_rq, int flags)
{
	struct rq *rq = rq_of(cfs_rq);
	if (&rq->cfs == cfs_rq)
		cpufreq_update_util(rq, (unsigned int)flags);
}

static inline void add_tg_cfs_propagate(struct cfs_rq *cfs_rq, long runnable_sum)
{
	cfs_rq->propagate = 1;
	cfs_rq->prop_runnable_sum += runnable_sum;
}

/* Only the root group exists: its queues publish nothing. */
static inline void update_tg_load_avg(struct cfs_rq *cfs_rq, int force)
{
}

static void enqueue_runnable_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	cfs_rq->avg.runnable_load_avg += se->avg.runnable_load_avg;
	cfs_rq->avg.runnable_load_sum += se_runnable(se) * se->avg.runnable_load_sum;
}

static void dequeue_runnable_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	sub_positive(&cfs_rq->avg.runnable_load_avg, se->avg.runnable_load_avg);
	sub_positive(&cfs_rq->avg.runnable_load_sum, se_runnable(se) * se->avg.runnable_load_sum);
}

/* Applies the removals queued by other CPUs; caller holds the run-queue lock. */
static int update_cfs_rq_load_avg(u64 now, struct cfs_rq *cfs_rq)
{
	lockdep_assert_held(&rq_of(cfs_rq)->lock);
	struct sched_avg *sa = &cfs_rq->avg;
	int decayed = 0;

	if (cfs_rq->removed.nr) {
		unsigned long r;
		u32 divider = PELT_DIVIDER(sa->period_contrib);

		raw_spin_lock(&cfs_rq->removed.lock);
		unsigned long removed_load = cfs_rq->removed.load_avg;
		unsigned long removed_util = cfs_rq->removed.util_avg;
		unsigned long removed_runnable_sum = cfs_rq->removed.runnable_sum;
		cfs_rq->removed.load_avg = cfs_rq->removed.util_avg = cfs_rq->removed.runnable_sum = 0;
		cfs_rq->removed.nr = 0;
		raw_spin_unlock(&cfs_rq->removed.lock);

		r = removed_load;
		sub_positive(&sa->load_avg, r);
		sub_positive(&sa->load_sum, (u64)r * divider);
		r = removed_util;
		sub_positive(&sa->util_avg, r);
		sub_positive(&sa->util_sum, (u32)(r * divider));
		add_tg_cfs_propagate(cfs_rq, -(long)removed_runnable_sum);
		decayed = 1;
	}
	decayed |= __update_load_avg_cfs_rq(now, cfs_rq);
	return decayed;
}

static void attach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	u32 divider = PELT_DIVIDER(cfs_rq->avg.period_contrib);

	se->avg.last_update_time = cfs_rq->avg.last_update_time;
	se->avg.period_contrib = cfs_rq->avg.period_contrib;
	se->avg.util_sum = (u32)(se->avg.util_avg * divider);
	se->avg.load_sum = divider;
	if (se_weight(se))
		se->avg.load_sum = (u64)se->avg.load_avg * divider / se_weight(se);
	se->avg.runnable_load_sum = se->avg.load_sum;

	cfs_rq->avg.load_avg += se->avg.load_avg;
	cfs_rq->avg.load_sum += se_weight(se) * se->avg.load_sum;
	cfs_rq->avg.util_avg += se->avg.util_avg;
	cfs_rq->avg.util_sum += se->avg.util_sum;
	add_tg_cfs_propagate(cfs_rq, (long)se->avg.load_sum);
	cfs_rq_util_change(cfs_rq, flags);
}

static void detach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	sub_positive(&cfs_rq->avg.load_avg, se->avg.load_avg);
	sub_positive(&cfs_rq->avg.load_sum, se_weight(se) * se->avg.load_sum);
	sub_positive(&cfs_rq->avg.util_avg, se->avg.util_avg);
	sub_positive(&cfs_rq->avg.util_sum, se->avg.util_sum);
	add_tg_cfs_propagate(cfs_rq, -(long)se->avg.load_sum);
	cfs_rq_util_change(cfs_rq, 0);
}

static void update_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	u64 now = cfs_rq_clock_pelt(cfs_rq);
	int decayed;

	if (se->avg.last_update_time && !(flags & SKIP_AGE_LOAD))
		__update_load_avg_se(now, cfs_rq, se);
	decayed = update_cfs_rq_load_avg(now, cfs_rq);
	/* Every entity here is a task: there is no group entity to propagate into. */

	if (!se->avg.last_update_time && (flags & DO_ATTACH)) {
		attach_entity_load_avg(cfs_rq, se, SCHED_CPUFREQ_MIGRATION);
		update_tg_load_avg(cfs_rq, 0);
	} else if (decayed) {
		cfs_rq_util_change(cfs_rq, 0);
		if (flags & UPDATE_TG)
			update_tg_load_avg(cfs_rq, 0);
	}
}

/* Ages se to its queue's last update without the run-queue lock. */
static void sync_entity_load_avg(struct sched_entity *se)
{
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	u64 last_update_time = READ_ONCE(cfs_rq->avg.last_update_time);
	__update_load_avg_blocked_se(last_update_time, se);
}

/* Queues the removal of se's load from its old queue, whose run-queue lock we do not hold. */
static void remove_entity_load_avg(struct sched_entity *se)
{
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	unsigned long flags;

	sync_entity_load_avg(se);
	raw_spin_lock_irqsave(&cfs_rq->removed.lock, flags);
	++cfs_rq->removed.nr;
	cfs_rq->removed.util_avg += se->avg.util_avg;
	cfs_rq->removed.load_avg += se->avg.load_avg;
	cfs_rq->removed.runnable_sum += se->avg.load_sum;
	raw_spin_unlock_irqrestore(&cfs_rq->removed.lock, flags);
}

static void attach_entity_cfs_rq(struct sched_entity *se)
{
	struct cfs_rq *cfs_rq = cfs_rq_of(se);

	se->depth = se->parent ? se->parent->depth + 1 : 0;
	update_load_avg(cfs_rq, se, sched_feat(ATTACH_AGE_LOAD) ? 0 : SKIP_AGE_LOAD);
	attach_entity_load_avg(cfs_rq, se, 0);
	update_tg_load_avg(cfs_rq, 0);
}

static void detach_entity_cfs_rq(struct sched_entity *se)
{
	struct cfs_rq *cfs_rq = cfs_rq_of(se);

	update_load_avg(cfs_rq, se, 0);
	detach_entity_load_avg(cfs_rq, se);
	update_tg_load_avg(cfs_rq, 0);
}

/* The task changes queue (CPU): age it to the old queue's time, then adopt the new one's. */
void set_task_rq_fair(struct sched_entity *se, struct cfs_rq *prev, struct cfs_rq *next)
{
	if (!sched_feat(ATTACH_AGE_LOAD) || !se->avg.last_update_time || !prev)
		return;
	__update_load_avg_blocked_se(READ_ONCE(prev->avg.last_update_time), se);
	se->avg.last_update_time = READ_ONCE(next->avg.last_update_time);
}

/* First wake-up of a new task: a share of the CPU's spare utilisation as a starting guess. */
void post_init_entity_util_avg(struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	struct sched_avg *sa = &se->avg;
	long cpu_scale = SCHED_CAPACITY_SCALE;
	long cap = (cpu_scale - (long)cfs_rq->avg.util_avg) / 2;

	if (cap > 0) {
		if (cfs_rq->avg.util_avg != 0) {
			sa->util_avg = cfs_rq->avg.util_avg * se->load.weight / (cfs_rq->avg.load_avg + 1);
			if (sa->util_avg > (unsigned long)cap)
				sa->util_avg = (unsigned long)cap;
		} else {
			sa->util_avg = (unsigned long)cap;
		}
	}

	if (p->sched_class != &fair_sched_class) {
		se->avg.last_update_time = cfs_rq_clock_pelt(cfs_rq);
		return;
	}
	attach_entity_cfs_rq(se);
}

/* --- estimated utilisation --- */

static inline unsigned long _task_util_est(struct task_struct *p)
{
	struct util_est ue = p->se.avg.util_est;
	return (max(ue.ewma, ue.enqueued) | UTIL_AVG_UNCHANGED);
}

static inline unsigned long task_util(struct task_struct *p) { return READ_ONCE(p->se.avg.util_avg); }
static inline unsigned long task_util_est(struct task_struct *p) { return max(task_util(p), _task_util_est(p)); }

static void util_est_enqueue(struct cfs_rq *cfs_rq, struct task_struct *p)
{
	if (!sched_feat(UTIL_EST))
		return;
	unsigned int enqueued = cfs_rq->avg.util_est.enqueued;
	enqueued += (unsigned int)_task_util_est(p);
	WRITE_ONCE(cfs_rq->avg.util_est.enqueued, enqueued);
}

static void util_est_dequeue(struct cfs_rq *cfs_rq, struct task_struct *p, bool task_sleep)
{
	if (!sched_feat(UTIL_EST))
		return;
	unsigned int ue_enqueued = cfs_rq->avg.util_est.enqueued;
	ue_enqueued -= min(ue_enqueued, (unsigned int)_task_util_est(p));
	WRITE_ONCE(cfs_rq->avg.util_est.enqueued, ue_enqueued);

	if (!task_sleep)
		return;
	struct util_est ue = p->se.avg.util_est;
	if (ue.enqueued & UTIL_AVG_UNCHANGED)
		return;
	ue.enqueued = (unsigned int)(task_util(p) | UTIL_AVG_UNCHANGED);
	int last_ewma_diff = (int)ue.enqueued - (int)ue.ewma;
	if (abs(last_ewma_diff) < (int)(SCHED_CAPACITY_SCALE / 100))
		return;
	if (task_util(p) > rq_of(cfs_rq)->cpu_capacity_orig)
		return;
	/* ewma += (sample - ewma) / 4 */
	ue.ewma <<= 2;
	ue.ewma += (unsigned int)last_ewma_diff;
	ue.ewma >>= 2;
	p->se.avg.util_est = ue;
}

/* --- placement and queueing ------------------------------------------------------------------- */

void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int initial)
{
	u64 vruntime = cfs_rq->min_vruntime;

	if (initial && sched_feat(START_DEBIT))
		vruntime += sched_vslice(cfs_rq, se);
	if (!initial) {
		unsigned long thresh = sysctl_sched_latency;
		if (sched_feat(GENTLE_FAIR_SLEEPERS))
			thresh >>= 1;
		vruntime -= thresh;
	}
	/* Never move an entity backwards: a sleeper gets at most half a latency of credit. */
	se->vruntime = max_vruntime(se->vruntime, vruntime);
}

static void account_entity_enqueue(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	update_load_add(&cfs_rq->load, se->load.weight);
	cfs_rq->runnable_weight += se->runnable_weight;
	if (entity_is_task(se))
		list_add(&se->group_node, &rq_of(cfs_rq)->cfs_tasks);
	cfs_rq->nr_running++;
}

static void account_entity_dequeue(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	update_load_sub(&cfs_rq->load, se->load.weight);
	cfs_rq->runnable_weight -= se->runnable_weight;
	if (entity_is_task(se))
		list_del_init(&se->group_node);
	cfs_rq->nr_running--;
}

static void list_add_leaf_cfs_rq(struct cfs_rq *cfs_rq)
{
	if (cfs_rq->on_list)
		return;
	struct rq *rq = rq_of(cfs_rq);
	cfs_rq->on_list = 1;
	/* The root group's queue goes at the tail: every child queue precedes its parent. */
	list_add_tail(&cfs_rq->leaf_cfs_rq_list, &rq->leaf_cfs_rq_list);
	rq->tmp_alone_branch = &rq->leaf_cfs_rq_list;
}

static void enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	bool renorm = !(flags & ENQUEUE_WAKEUP) || (flags & ENQUEUE_MIGRATED);
	bool curr = cfs_rq->curr == se;

	if (renorm && curr)
		se->vruntime += cfs_rq->min_vruntime;
	update_curr(cfs_rq);
	if (renorm && !curr)
		se->vruntime += cfs_rq->min_vruntime;

	update_load_avg(cfs_rq, se, UPDATE_TG | DO_ATTACH);
	enqueue_runnable_load_avg(cfs_rq, se);
	account_entity_enqueue(cfs_rq, se);
	if (flags & ENQUEUE_WAKEUP)
		place_entity(cfs_rq, se, 0);

	s64 d = (s64)(se->vruntime - cfs_rq->min_vruntime);
	if (d < 0)
		d = -d;
	if ((u64)d > 3ULL * sysctl_sched_latency)
		cfs_rq->nr_spread_over++;

	if (!curr)
		__enqueue_entity(cfs_rq, se);
	se->on_rq = 1;
	if (cfs_rq->nr_running == 1)
		list_add_leaf_cfs_rq(cfs_rq);
}

static void __clear_buddies_last(struct sched_entity *se)
{
	for (; se; se = se->parent) {
		struct cfs_rq *cfs_rq = cfs_rq_of(se);
		if (cfs_rq->last != se)
			break;
		cfs_rq->last = nullptr;
	}
}

static void __clear_buddies_next(struct sched_entity *se)
{
	for (; se; se = se->parent) {
		struct cfs_rq *cfs_rq = cfs_rq_of(se);
		if (cfs_rq->next != se)
			break;
		cfs_rq->next = nullptr;
	}
}

static void __clear_buddies_skip(struct sched_entity *se)
{
	for (; se; se = se->parent) {
		struct cfs_rq *cfs_rq = cfs_rq_of(se);
		if (cfs_rq->skip != se)
			break;
		cfs_rq->skip = nullptr;
	}
}

static void clear_buddies(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (cfs_rq->last == se)
		__clear_buddies_last(se);
	if (cfs_rq->next == se)
		__clear_buddies_next(se);
	if (cfs_rq->skip == se)
		__clear_buddies_skip(se);
}

static void dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	update_curr(cfs_rq);
	update_load_avg(cfs_rq, se, UPDATE_TG);
	dequeue_runnable_load_avg(cfs_rq, se);

	if (entity_is_task(se) && (flags & DEQUEUE_SLEEP)) {
		struct task_struct *tsk = task_of(se);
		if (tsk->state & TASK_INTERRUPTIBLE)
			se->statistics.sleep_start = rq_clock(rq_of(cfs_rq));
		if (tsk->state & TASK_UNINTERRUPTIBLE)
			se->statistics.block_start = rq_clock(rq_of(cfs_rq));
	}

	clear_buddies(cfs_rq, se);
	if (se != cfs_rq->curr)
		__dequeue_entity(cfs_rq, se);
	se->on_rq = 0;
	account_entity_dequeue(cfs_rq, se);

	/* Not going to sleep: keep vruntime relative to the queue for its next enqueue. */
	if (!(flags & DEQUEUE_SLEEP))
		se->vruntime -= cfs_rq->min_vruntime;

	if ((flags & (DEQUEUE_SAVE | DEQUEUE_MOVE)) != DEQUEUE_SAVE)
		update_min_vruntime(cfs_rq);
}

static void set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (se->on_rq) {
		__dequeue_entity(cfs_rq, se);
		update_load_avg(cfs_rq, se, UPDATE_TG);
	}
	se->exec_start = rq_clock_task(rq_of(cfs_rq));
	cfs_rq->curr = se;
	if (rq_of(cfs_rq)->cfs.load.weight >= 2 * se->load.weight) {
		u64 ran = se->sum_exec_runtime - se->prev_sum_exec_runtime;
		if (ran > se->statistics.slice_max)
			se->statistics.slice_max = ran;
	}
	se->prev_sum_exec_runtime = se->sum_exec_runtime;
}

static u64 wakeup_gran(struct sched_entity *se)
{
	return calc_delta_fair(sysctl_sched_wakeup_granularity, se);
}

/* -1: curr is not behind se; 1: curr is behind by more than the granularity; 0: in between. */
int wakeup_preempt_entity(struct sched_entity *curr, struct sched_entity *se)
{
	s64 vdiff = (s64)(curr->vruntime - se->vruntime);
	if (vdiff <= 0)
		return -1;
	if ((u64)vdiff > wakeup_gran(se))
		return 1;
	return 0;
}

static struct sched_entity *pick_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *curr)
{
	struct sched_entity *left = __pick_first_entity(cfs_rq);
	struct sched_entity *se;

	if (!left || (curr && entity_before(curr, left)))
		left = curr;
	se = left;

	if (cfs_rq->skip == se) {
		struct sched_entity *second;
		if (se == curr) {
			second = __pick_first_entity(cfs_rq);
		} else {
			second = __pick_next_entity(se);
			if (!second || (curr && entity_before(curr, second)))
				second = curr;
		}
		if (second && wakeup_preempt_entity(second, left) < 1)
			se = second;
	}
	if (cfs_rq->last && wakeup_preempt_entity(cfs_rq->last, left) < 1)
		se = cfs_rq->last;
	if (cfs_rq->next && wakeup_preempt_entity(cfs_rq->next, left) < 1)
		se = cfs_rq->next;

	clear_buddies(cfs_rq, se);
	return se;
}

static void put_prev_entity(struct cfs_rq *cfs_rq, struct sched_entity *prev)
{
	if (prev->on_rq) {
		update_curr(cfs_rq);
		__enqueue_entity(cfs_rq, prev);
		update_load_avg(cfs_rq, prev, 0);
	}
	cfs_rq->curr = nullptr;
}

/* --- preemption ------------------------------------------------------------------------------- */

static void check_preempt_tick(struct cfs_rq *cfs_rq, struct sched_entity *curr)
{
	u64 ideal_runtime = sched_slice(cfs_rq, curr);
	u64 delta_exec = curr->sum_exec_runtime - curr->prev_sum_exec_runtime;
	if (delta_exec > ideal_runtime) {
		resched_curr(rq_of(cfs_rq));
		clear_buddies(cfs_rq, curr);
		return;
	}
	if (delta_exec < sysctl_sched_min_granularity)
		return;
	struct sched_entity *se = __pick_first_entity(cfs_rq);
	if (!se)
		return;
	s64 delta = (s64)(curr->vruntime - se->vruntime);
	if (delta < 0)
		return;
	if ((u64)delta > ideal_runtime)
		resched_curr(rq_of(cfs_rq));
}

static void entity_tick(struct cfs_rq *cfs_rq, struct sched_entity *curr, int queued)
{
	update_curr(cfs_rq);
	update_load_avg(cfs_rq, curr, UPDATE_TG);
	if (queued) {
		resched_curr(rq_of(cfs_rq));
		return;
	}
	if (cfs_rq->nr_running > 1)
		check_preempt_tick(cfs_rq, curr);
}

static void task_tick_fair(struct rq *rq, struct task_struct *curr, int queued)
{
	for (struct sched_entity *se = &curr->se; se; se = se->parent)
		entity_tick(cfs_rq_of(se), se, queued);
	if (static_branch_unlikely(&sched_numa_balancing))
		task_tick_numa(rq, curr);
}

static void set_next_buddy(struct sched_entity *se)
{
	if (entity_is_task(se) && unlikely(task_has_idle_policy(task_of(se))))
		return;
	for (; se; se = se->parent) {
		if (WARN_ONCE(!se->on_rq, "!se->on_rq"))
			return;
		cfs_rq_of(se)->next = se;
	}
}

static void set_last_buddy(struct sched_entity *se)
{
	if (entity_is_task(se) && unlikely(task_has_idle_policy(task_of(se))))
		return;
	for (; se; se = se->parent) {
		if (WARN_ONCE(!se->on_rq, "!se->on_rq"))
			return;
		cfs_rq_of(se)->last = se;
	}
}

static void set_skip_buddy(struct sched_entity *se)
{
	for (; se; se = se->parent)
		cfs_rq_of(se)->skip = se;
}

static void check_preempt_wakeup(struct rq *rq, struct task_struct *p, int wake_flags)
{
	struct task_struct *curr = rq->curr;
	struct sched_entity *se = &curr->se, *pse = &p->se;
	struct cfs_rq *cfs_rq = task_cfs_rq(curr);
	int scale = cfs_rq->nr_running >= sched_nr_latency;
	int next_buddy_marked = 0;

	if (unlikely(se == pse))
		return;
	if (sched_feat(NEXT_BUDDY) && scale && !(wake_flags & WF_FORK)) {
		set_next_buddy(pse);
		next_buddy_marked = 1;
	}
	if (test_tsk_need_resched(curr))
		return;
	if (unlikely(task_has_idle_policy(curr)) && likely(!task_has_idle_policy(p)))
		goto preempt;
	if (unlikely(p->policy != SCHED_NORMAL) || !sched_feat(WAKEUP_PREEMPTION))
		return;

	update_curr(cfs_rq_of(se));
	if (wakeup_preempt_entity(se, pse) == 1) {
		if (!next_buddy_marked)
			set_next_buddy(pse);
		goto preempt;
	}
	return;

preempt:
	resched_curr(rq);
	if (unlikely(!se->on_rq || curr == rq->idle))
		return;
	if (sched_feat(LAST_BUDDY) && scale && entity_is_task(se))
		set_last_buddy(se);
}

/* --- class operations ------------------------------------------------------------------------- */

static void enqueue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
	struct sched_entity *se = &p->se;
	int idle_h_nr_running = task_has_idle_policy(p);

	util_est_enqueue(&rq->cfs, p);
	/* A task back from an I/O wait: the governor may boost before its load shows. */
	if (p->in_iowait)
		cpufreq_update_util(rq, SCHED_CPUFREQ_IOWAIT);
	for (; se; se = se->parent) {
		if (se->on_rq)
			break;
		struct cfs_rq *cfs_rq = cfs_rq_of(se);
		enqueue_entity(cfs_rq, se, flags);
		cfs_rq->h_nr_running++;
		cfs_rq->idle_h_nr_running += idle_h_nr_running;
		flags = ENQUEUE_WAKEUP;
	}
	for (; se; se = se->parent) {
		struct cfs_rq *cfs_rq = cfs_rq_of(se);
		cfs_rq->h_nr_running++;
		cfs_rq->idle_h_nr_running += idle_h_nr_running;
	}
	add_nr_running(rq, 1);
	WARN_ONCE(rq->tmp_alone_branch != &rq->leaf_cfs_rq_list, "rq->tmp_alone_branch != &rq->leaf_cfs_rq_list");
}

static void dequeue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
	struct sched_entity *se = &p->se;
	int task_sleep = flags & DEQUEUE_SLEEP;
	int idle_h_nr_running = task_has_idle_policy(p);

	for (; se; se = se->parent) {
		struct cfs_rq *cfs_rq = cfs_rq_of(se);
		dequeue_entity(cfs_rq, se, flags);
		cfs_rq->h_nr_running--;
		cfs_rq->idle_h_nr_running -= idle_h_nr_running;
		if (cfs_rq->load.weight) {
			se = se->parent;
			if (task_sleep && se)
				set_next_buddy(se);
			break;
		}
		flags |= DEQUEUE_SLEEP;
	}
	for (; se; se = se->parent) {
		struct cfs_rq *cfs_rq = cfs_rq_of(se);
		cfs_rq->h_nr_running--;
		cfs_rq->idle_h_nr_running -= idle_h_nr_running;
	}
	sub_nr_running(rq, 1);
	util_est_dequeue(&rq->cfs, p, task_sleep);
}

static void yield_task_fair(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	struct cfs_rq *cfs_rq = task_cfs_rq(curr);
	struct sched_entity *se = &curr->se;

	if (unlikely(rq->nr_running == 1))
		return;
	clear_buddies(cfs_rq, se);
	if (curr->policy != SCHED_BATCH) {
		update_rq_clock(rq);
		update_curr(cfs_rq);
		rq_clock_skip_update(rq);
	}
	set_skip_buddy(se);
}

static bool yield_to_task_fair(struct rq *rq, struct task_struct *p, bool preempt)
{
	struct sched_entity *se = &p->se;
	if (!se->on_rq)
		return false;
	set_next_buddy(se);
	yield_task_fair(rq);
	return true;
}

static void put_prev_task_fair(struct rq *rq, struct task_struct *prev)
{
	for (struct sched_entity *se = &prev->se; se; se = se->parent)
		put_prev_entity(cfs_rq_of(se), se);
}

static void set_next_task_fair(struct rq *rq, struct task_struct *p, bool first)
{
	if (task_on_rq_queued(p))
		list_move(&p->se.group_node, &rq->cfs_tasks);
	for (struct sched_entity *se = &p->se; se; se = se->parent)
		set_next_entity(cfs_rq_of(se), se);
}

static struct task_struct *pick_next_task_fair(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	struct sched_entity *se;
	struct task_struct *p;

again:
	if (!cfs_rq->nr_running) {
		/* Out of fair work: try to pull some before going idle. */
		if (!rf)
			return nullptr;
		int new_tasks = newidle_balance(rq, rf);
		if (new_tasks < 0)
			return RETRY_TASK;
		if (new_tasks > 0)
			goto again;
		return nullptr;
	}

	if (prev && prev->sched_class == &fair_sched_class) {
		struct sched_entity *curr = cfs_rq->curr;
		if (curr) {
			if (curr->on_rq)
				update_curr(cfs_rq);
			else
				curr = nullptr;
		}
		se = pick_next_entity(cfs_rq, curr);
		p = task_of(se);
		if (prev != p) {
			put_prev_entity(cfs_rq, &prev->se);
			set_next_entity(cfs_rq, se);
		}
	} else {
		if (prev)
			put_prev_task(rq, prev);
		se = pick_next_entity(cfs_rq, nullptr);
		set_next_entity(cfs_rq, se);
		p = task_of(se);
	}
	list_move(&p->se.group_node, &rq->cfs_tasks);
	return p;
}

static int balance_fair(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	if (rq->nr_running)
		return 1;
	return newidle_balance(rq, rf) != 0;
}

static int select_task_rq_fair(struct task_struct *p, int prev_cpu, int sd_flag, int wake_flags);

/*
 * A task moves to another CPU: its vruntime becomes relative to the queue it leaves and its
 * load leaves that queue (directly when the balancer holds the old run queue's lock, else
 * through the queue's removal record); the next enqueue attaches it to the new queue.
 */
static void migrate_task_rq_fair(struct task_struct *p, int new_cpu)
{
	if (p->state == TASK_WAKING) {
		struct cfs_rq *cfs_rq = cfs_rq_of(&p->se);
		p->se.vruntime -= cfs_rq->min_vruntime;
	}
	if (p->on_rq == TASK_ON_RQ_MIGRATING)
		detach_entity_cfs_rq(&p->se);
	else
		remove_entity_load_avg(&p->se);
	p->se.avg.last_update_time = 0;
	p->se.exec_start = 0;
}

static void task_fork_fair(struct task_struct *p)
{
	struct rq *rq = this_rq();
	struct rq_flags rf;
	rq_lock(rq, &rf);
	update_rq_clock(rq);

	struct cfs_rq *cfs_rq = task_cfs_rq(current);
	struct sched_entity *curr = cfs_rq->curr, *se = &p->se;
	if (curr) {
		update_curr(cfs_rq);
		se->vruntime = curr->vruntime;
	}
	place_entity(cfs_rq, se, 1);
	if (sysctl_sched_child_runs_first && curr && entity_before(curr, se)) {
		u64 tmp = curr->vruntime;
		curr->vruntime = se->vruntime;
		se->vruntime = tmp;
		resched_curr(rq);
	}
	se->vruntime -= cfs_rq->min_vruntime; /* relative until the first enqueue */
	rq_unlock(rq, &rf);
}

static void task_dead_fair(struct task_struct *p)
{
	remove_entity_load_avg(&p->se);
}

static void prio_changed_fair(struct rq *rq, struct task_struct *p, int oldprio)
{
	if (!task_on_rq_queued(p))
		return;
	if (rq->curr == p) {
		if (p->prio > oldprio)
			resched_curr(rq);
	} else {
		check_preempt_curr(rq, p, 0);
	}
}

static void switched_from_fair(struct rq *rq, struct task_struct *p)
{
}

static void switched_to_fair(struct rq *rq, struct task_struct *p)
{
	if (task_on_rq_queued(p)) {
		if (rq->curr == p)
			resched_curr(rq);
		else
			check_preempt_curr(rq, p, 0);
	}
}

static unsigned int get_rr_interval_fair(struct rq *rq, struct task_struct *task)
{
	if (!rq->cfs.load.weight)
		return 0;
	return (unsigned int)(sched_slice(cfs_rq_of(&task->se), &task->se) / 4000000U);
}

/* Re-weight a task in place: a queued entity leaves the queue's load and rejoins it. */
void reweight_task(struct task_struct *p, int prio)
{
	struct sched_entity *se = &p->se;
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	unsigned long weight = scale_load(sched_prio_to_weight[prio]);

	if (cfs_rq && se->on_rq) {
		if (cfs_rq->curr == se)
			update_curr(cfs_rq);
		update_load_sub(&cfs_rq->load, se->load.weight);
		cfs_rq->runnable_weight -= se->runnable_weight;
	}
	se->load.weight = weight;
	se->load.inv_weight = sched_prio_to_wmult[prio];
	se->runnable_weight = weight;
	if (cfs_rq && se->on_rq) {
		update_load_add(&cfs_rq->load, se->load.weight);
		cfs_rq->runnable_weight += se->runnable_weight;
	}
}

void init_cfs_rq(struct cfs_rq *cfs_rq)
{
	cfs_rq->tasks_timeline = RB_ROOT_CACHED;
	cfs_rq->min_vruntime = (u64)(-(1LL << 20));
	cfs_rq->load.weight = 0;
	cfs_rq->load.inv_weight = 0;
	cfs_rq->nr_running = cfs_rq->h_nr_running = cfs_rq->idle_h_nr_running = 0;
	cfs_rq->curr = cfs_rq->next = cfs_rq->last = cfs_rq->skip = nullptr;
	cfs_rq->on_list = 0;
	INIT_LIST_HEAD(&cfs_rq->leaf_cfs_rq_list);
	raw_spin_lock_init(&cfs_rq->removed.lock);
}

static void rq_online_fair(struct rq *rq)
{
	update_sysctl();
}

static void rq_offline_fair(struct rq *rq)
{
	update_sysctl();
}

const struct sched_class fair_sched_class = {
	.next = &idle_sched_class,
	.uclamp_enabled = 1,
	.enqueue_task = enqueue_task_fair,
	.dequeue_task = dequeue_task_fair,
	.yield_task = yield_task_fair,
	.yield_to_task = yield_to_task_fair,
	.check_preempt_curr = check_preempt_wakeup,
	.pick_next_task = pick_next_task_fair,
	.put_prev_task = put_prev_task_fair,
	.set_next_task = set_next_task_fair,
	.balance = balance_fair,
	.select_task_rq = select_task_rq_fair,
	.migrate_task_rq = migrate_task_rq_fair,
	.task_woken = nullptr,
	.set_cpus_allowed = set_cpus_allowed_common,
	.rq_online = rq_online_fair,
	.rq_offline = rq_offline_fair,
	.task_tick = task_tick_fair,
	.task_fork = task_fork_fair,
	.task_dead = task_dead_fair,
	.switched_from = switched_from_fair,
	.switched_to = switched_to_fair,
	.prio_changed = prio_changed_fair,
	.get_rr_interval = get_rr_interval_fair,
	.update_curr = update_curr_fair,
	.task_change_group = nullptr,
};

/* ===== Multi-CPU: utilisation and wake-up placement (balancing is in fair_balance.cpp) ===== */

unsigned long cpu_util(int cpu)
{
	struct cfs_rq *cfs_rq = &cpu_rq(cpu)->cfs;
	unsigned long util = READ_ONCE(cfs_rq->avg.util_avg);

	if (sched_feat(UTIL_EST))
		util = max(util, (unsigned long)READ_ONCE(cfs_rq->avg.util_est.enqueued));
	return min(util, capacity_orig_of(cpu));
}

static unsigned long cpu_util_without(int cpu, struct task_struct *p)
{
	if ((int)task_cpu(p) != cpu || !READ_ONCE(p->se.avg.last_update_time))
		return cpu_util(cpu);

	struct cfs_rq *cfs_rq = &cpu_rq(cpu)->cfs;
	unsigned long util = READ_ONCE(cfs_rq->avg.util_avg);
	sub_positive(&util, task_util(p));
	if (sched_feat(UTIL_EST)) {
		unsigned long estimated = READ_ONCE(cfs_rq->avg.util_est.enqueued);
		if (unlikely(task_on_rq_queued(p) || current == p))
			sub_positive(&estimated, _task_util_est(p));
		util = max(util, estimated);
	}
	return min(util, capacity_orig_of(cpu));
}

static inline unsigned long capacity_spare_without(int cpu, struct task_struct *p)
{
	long spare = (long)capacity_of(cpu) - (long)cpu_util_without(cpu, p);
	return spare > 0 ? (unsigned long)spare : 0;
}

/* Only the root group exists: its hierarchical load is its own load. */
unsigned long task_h_load(struct task_struct *p)
{
	struct cfs_rq *cfs_rq = task_cfs_rq(p);
	cfs_rq->h_load = cfs_rq->avg.load_avg;
	return p->se.avg.load_avg * cfs_rq->h_load / (cfs_rq->avg.load_avg + 1);
}

static int sched_idle_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	return unlikely(rq->nr_running == rq->cfs.idle_h_nr_running && rq->nr_running);
}

/* Brings the blocked averages of a CPU up to date; the run queue is locked here. */
static bool __update_blocked_fair(struct rq *rq, bool *done)
{
	bool decayed = false;
	struct cfs_rq *cfs_rq = &rq->cfs;

	if (update_cfs_rq_load_avg(cfs_rq_clock_pelt(cfs_rq), cfs_rq)) {
		update_tg_load_avg(cfs_rq, 0);
		decayed = true;
	}
	if (cfs_rq->avg.load_avg || cfs_rq->avg.util_avg)
		*done = false;
	return decayed;
}

void update_blocked_averages(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;
	bool done = true, decayed;

	rq_lock_irqsave(rq, &rf);
	update_rq_clock(rq);
	u64 now = rq_clock_pelt(rq);
	decayed = update_rt_rq_load_avg(now, rq, rq->curr->sched_class == &rt_sched_class) |
		  update_dl_rq_load_avg(now, rq, rq->curr->sched_class == &dl_sched_class);
	if (rq->avg_rt.util_avg || rq->avg_dl.util_avg)
		done = false;
	decayed |= __update_blocked_fair(rq, &done);
	rq->last_blocked_load_update_tick = jiffies;
	if (done)
		rq->has_blocked_load = 0;
	rq_unlock_irqrestore(rq, &rf);
	(void)decayed;
}

/* --- wake-up placement --------------------------------------------------------------------- */

static void record_wakee(struct task_struct *p)
{
	if (time_after(jiffies, current->wakee_flip_decay_ts + HZ)) {
		current->wakee_flips >>= 1;
		current->wakee_flip_decay_ts = jiffies;
	}
	if (current->last_wakee != p) {
		current->last_wakee = p;
		current->wakee_flips++;
	}
}

/* Wakers that switch partners often spread their wakees instead of pulling them close. */
static int wake_wide(struct task_struct *p)
{
	unsigned int master = current->wakee_flips;
	unsigned int slave = p->wakee_flips;
	int factor = this_cpu_read(sd_llc_size);

	if (master < slave) {
		unsigned int t = master;
		master = slave;
		slave = t;
	}
	if (slave < (unsigned int)factor || master < slave * (unsigned int)factor)
		return 0;
	return 1;
}

static int wake_affine_idle(int this_cpu, int prev_cpu, int sync)
{
	if (available_idle_cpu(this_cpu) && cpus_share_cache(this_cpu, prev_cpu))
		return available_idle_cpu(prev_cpu) ? prev_cpu : this_cpu;
	if (sync && cpu_rq(this_cpu)->nr_running == 1)
		return this_cpu;
	return (int)nr_cpu_ids;
}

static int wake_affine_weight(struct sched_domain *sd, struct task_struct *p, int this_cpu, int prev_cpu, int sync)
{
	s64 this_eff_load, prev_eff_load;
	unsigned long task_load;

	this_eff_load = (s64)cpu_runnable_load(cpu_rq(this_cpu));
	if (sync) {
		unsigned long current_load = task_h_load(current);
		if (current_load > (unsigned long)this_eff_load)
			return this_cpu;
		this_eff_load -= (s64)current_load;
	}
	task_load = task_h_load(p);
	this_eff_load += (s64)task_load;
	if (sched_feat(WA_BIAS))
		this_eff_load *= 100;
	this_eff_load *= (s64)capacity_of(prev_cpu);

	prev_eff_load = (s64)cpu_runnable_load(cpu_rq(prev_cpu));
	prev_eff_load -= (s64)task_load;
	if (sched_feat(WA_BIAS))
		prev_eff_load *= 100 + (sd->imbalance_pct - 100) / 2;
	prev_eff_load *= (s64)capacity_of(this_cpu);
	if (sync)
		prev_eff_load += 1;
	return this_eff_load < prev_eff_load ? this_cpu : (int)nr_cpu_ids;
}

static int wake_affine(struct sched_domain *sd, struct task_struct *p, int this_cpu, int prev_cpu, int sync)
{
	int target = (int)nr_cpu_ids;

	if (sched_feat(WA_IDLE))
		target = wake_affine_idle(this_cpu, prev_cpu, sync);
	if (sched_feat(WA_WEIGHT) && target == (int)nr_cpu_ids)
		target = wake_affine_weight(sd, p, this_cpu, prev_cpu, sync);
	if (target == (int)nr_cpu_ids)
		return prev_cpu;
	sd->ttwu_move_affine++;
	return target;
}

/* Scans the cache domain for an idle CPU, within a budget set by the expected idle time. */
static int select_idle_cpu(struct task_struct *p, struct sched_domain *sd, int target)
{
	struct sched_domain *this_sd = READ_ONCE(*this_cpu_ptr(&sd_llc));
	u64 avg_cost, avg_idle, time;
	int nr = INT_MAX, si_cpu = -1;

	if (!this_sd)
		return -1;
	avg_idle = this_rq()->avg_idle / 512;
	avg_cost = this_sd->avg_scan_cost + 1;
	if (sched_feat(SIS_AVG_CPU) && avg_idle < avg_cost)
		return -1;
	if (sched_feat(SIS_PROP)) {
		u64 span_avg = sd->span_weight * avg_idle;
		if (span_avg > 4 * avg_cost)
			nr = (int)(span_avg / avg_cost);
		else
			nr = 4;
	}

	time = local_clock();
	int found = -1;
	for (unsigned int k = 0; k < nr_cpu_ids; k++) {
		int cpu = (int)(((unsigned int)target + k) % nr_cpu_ids);
		if (!cpumask_test_cpu((unsigned int)cpu, sched_domain_span(sd)) ||
		    !cpumask_test_cpu((unsigned int)cpu, p->cpus_ptr))
			continue;
		if (!--nr)
			return si_cpu;
		if (available_idle_cpu(cpu)) {
			found = cpu;
			break;
		}
		if (si_cpu == -1 && sched_idle_cpu(cpu))
			si_cpu = cpu;
	}
	time = local_clock() - time;
	s64 delta = (s64)(time - this_sd->avg_scan_cost);
	this_sd->avg_scan_cost = (u64)((s64)this_sd->avg_scan_cost + delta / 8);
	return found;
}

static int select_idle_sibling(struct task_struct *p, int prev, int target)
{
	if (available_idle_cpu(target) || sched_idle_cpu(target))
		return target;
	if (prev != target && cpus_share_cache(prev, target) && (available_idle_cpu(prev) || sched_idle_cpu(prev)))
		return prev;

	int recent_used_cpu = p->recent_used_cpu;
	if (recent_used_cpu != prev && recent_used_cpu != target && recent_used_cpu >= 0 &&
	    (unsigned int)recent_used_cpu < nr_cpu_ids && cpus_share_cache(recent_used_cpu, target) &&
	    (available_idle_cpu(recent_used_cpu) || sched_idle_cpu(recent_used_cpu)) &&
	    cpumask_test_cpu((unsigned int)recent_used_cpu, p->cpus_ptr)) {
		p->recent_used_cpu = prev;
		return recent_used_cpu;
	}

	struct sched_domain *sd = READ_ONCE(per_cpu(sd_llc, target));
	if (!sd)
		return target;
	/* No hardware threads are reported here, so neither the idle-core nor the sibling scan applies. */
	int i = select_idle_cpu(p, sd, target);
	if ((unsigned int)i < nr_cpu_ids)
		return i;
	return target;
}

static struct sched_group *find_idlest_group(struct sched_domain *sd, struct task_struct *p, int this_cpu,
					     int sd_flag)
{
	struct sched_group *idlest = nullptr, *group = sd->groups, *most_spare_sg = nullptr;
	unsigned long min_runnable_load = ULONG_MAX, this_runnable_load = ULONG_MAX;
	unsigned long min_avg_load = ULONG_MAX, this_avg_load = ULONG_MAX;
	unsigned long most_spare = 0, this_spare = 0;
	int imbalance_scale = 100 + (int)(sd->imbalance_pct - 100) / 2;
	unsigned long imbalance = scale_load_down(NICE_0_LOAD) * (sd->imbalance_pct - 100) / 100;

	do {
		unsigned long load, avg_load, runnable_load, spare_cap, max_spare_cap = 0;
		int local_group;
		unsigned int i;

		if (!cpumask_intersects(sched_group_span(group), p->cpus_ptr))
			continue;
		local_group = cpumask_test_cpu((unsigned int)this_cpu, sched_group_span(group));
		avg_load = 0;
		runnable_load = 0;
		for_each_cpu(i, sched_group_span(group)) {
			load = cpu_runnable_load(cpu_rq(i));
			runnable_load += load;
			avg_load += cpu_rq(i)->cfs.avg.load_avg;
			spare_cap = capacity_spare_without((int)i, p);
			if (spare_cap > max_spare_cap)
				max_spare_cap = spare_cap;
		}
		avg_load = avg_load * SCHED_CAPACITY_SCALE / group->sgc->capacity;
		runnable_load = runnable_load * SCHED_CAPACITY_SCALE / group->sgc->capacity;

		if (local_group) {
			this_runnable_load = runnable_load;
			this_avg_load = avg_load;
			this_spare = max_spare_cap;
		} else {
			if (min_runnable_load > runnable_load + imbalance) {
				min_runnable_load = runnable_load;
				min_avg_load = avg_load;
				idlest = group;
			} else if (runnable_load < min_runnable_load + imbalance &&
				   100 * min_avg_load > (unsigned long)imbalance_scale * avg_load) {
				min_avg_load = avg_load;
				idlest = group;
			}
			if (most_spare < max_spare_cap) {
				most_spare = max_spare_cap;
				most_spare_sg = group;
			}
		}
	} while (group = group->next, group != sd->groups);

	if (sd_flag & SD_BALANCE_FORK)
		goto skip_spare;
	if (this_spare > task_util(p) / 2 && (unsigned long)imbalance_scale * this_spare > 100 * most_spare)
		return nullptr;
	if (most_spare > task_util(p) / 2)
		return most_spare_sg;
skip_spare:
	if (!idlest)
		return nullptr;
	if ((sd->flags & SD_CROSS_NODE) && min_runnable_load + imbalance >= this_runnable_load)
		return nullptr;
	if (min_runnable_load > this_runnable_load + imbalance)
		return nullptr;
	if (this_runnable_load < min_runnable_load + imbalance &&
	    100 * this_avg_load < (unsigned long)imbalance_scale * min_avg_load)
		return nullptr;
	return idlest;
}

static int find_idlest_group_cpu(struct sched_group *group, struct task_struct *p, int this_cpu)
{
	unsigned long load, min_load = ULONG_MAX;
	u64 latest_idle_timestamp = 0;
	int least_loaded_cpu = this_cpu, shallowest_idle_cpu = -1, si_cpu = -1;
	unsigned int i;

	if (group->group_weight == 1)
		return (int)cpumask_first(sched_group_span(group));

	for_each_cpu_and(i, sched_group_span(group), p->cpus_ptr) {
		if (available_idle_cpu((int)i)) {
			/* No idle-state exit latencies are known here: the most recently idled CPU wins. */
			struct rq *rq = cpu_rq(i);
			if (shallowest_idle_cpu == -1 || rq->idle_stamp > latest_idle_timestamp) {
				latest_idle_timestamp = rq->idle_stamp;
				shallowest_idle_cpu = (int)i;
			}
		} else if (shallowest_idle_cpu == -1 && si_cpu == -1) {
			if (sched_idle_cpu((int)i)) {
				si_cpu = (int)i;
				continue;
			}
			load = cpu_runnable_load(cpu_rq(i));
			if (load < min_load) {
				min_load = load;
				least_loaded_cpu = (int)i;
			}
		}
	}
	if (shallowest_idle_cpu != -1)
		return shallowest_idle_cpu;
	if (si_cpu != -1)
		return si_cpu;
	return least_loaded_cpu;
}

static int find_idlest_cpu(struct sched_domain *sd, struct task_struct *p, int cpu, int prev_cpu, int sd_flag)
{
	int new_cpu = cpu;

	if (!cpumask_intersects(sched_domain_span(sd), p->cpus_ptr))
		return prev_cpu;
	if (!(sd_flag & SD_BALANCE_FORK))
		sync_entity_load_avg(&p->se);

	while (sd) {
		struct sched_group *group;
		struct sched_domain *tmp;
		unsigned int weight;

		if (!(sd->flags & sd_flag)) {
			sd = sd->child;
			continue;
		}
		group = find_idlest_group(sd, p, cpu, sd_flag);
		if (!group) {
			sd = sd->child;
			continue;
		}
		new_cpu = find_idlest_group_cpu(group, p, cpu);
		if (new_cpu == cpu) {
			sd = sd->child;
			continue;
		}
		cpu = new_cpu;
		weight = sd->span_weight;
		sd = nullptr;
		for_each_domain(cpu, tmp) {
			if (weight <= tmp->span_weight)
				break;
			if (tmp->flags & sd_flag)
				sd = tmp;
		}
	}
	return new_cpu;
}

/* sd_flag values of the core are the balance flags; map them onto the domain flags. */
static int sd_flag_to_domain(int sd_flag)
{
	switch (sd_flag) {
	case SD_BALANCE_EXEC:
		return SD_BALANCE_ON_EXEC;
	case SD_BALANCE_FORK:
		return SD_BALANCE_ON_FORK;
	default:
		return SD_BALANCE_ON_WAKE;
	}
}

static int select_task_rq_fair(struct task_struct *p, int prev_cpu, int sd_flag, int wake_flags)
{
	struct sched_domain *tmp, *sd = nullptr;
	int cpu = smp_processor_id();
	int new_cpu = prev_cpu;
	int want_affine = 0;
	int sync = (wake_flags & WF_SYNC) && !(current->flags & PF_EXITING);
	int dom_flag = sd_flag_to_domain(sd_flag);

	if (sd_flag & SD_BALANCE_WAKE) {
		record_wakee(p);
		want_affine = !wake_wide(p) && cpumask_test_cpu((unsigned int)cpu, p->cpus_ptr);
	}

	rcu_read_lock();
	for_each_domain(cpu, tmp) {
		if (!(tmp->flags & SD_LOAD_BALANCE))
			break;
		if (want_affine && (tmp->flags & SD_WAKE_TO_WAKER) &&
		    cpumask_test_cpu((unsigned int)prev_cpu, sched_domain_span(tmp))) {
			if (cpu != prev_cpu)
				new_cpu = wake_affine(tmp, p, cpu, prev_cpu, sync);
			sd = nullptr;
			break;
		}
		if (tmp->flags & dom_flag)
			sd = tmp;
		else if (!want_affine)
			break;
	}

	if (unlikely(sd)) {
		new_cpu = find_idlest_cpu(sd, p, cpu, prev_cpu, dom_flag);
	} else if (sd_flag & SD_BALANCE_WAKE) {
		new_cpu = select_idle_sibling(p, prev_cpu, new_cpu);
		if (want_affine)
			current->recent_used_cpu = cpu;
	}
	rcu_read_unlock();
	return new_cpu;
}

