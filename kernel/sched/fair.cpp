/*
 * The fair class: entities ordered by virtual run time (run time scaled inversely by weight)
 * in a red-black tree per queue; the leftmost runs, subject to the next/last/skip buddies,
 * and is preempted at the tick when its slice of the period is used up, or at a wake-up when
 * the woken entity is ahead by more than the wake-up granularity. Only the root task group
 * exists, so every entity sits directly on its CPU's root queue.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/log2.h>
#include "sched.h"
#include "pelt.h"
#include "cpufreq.h"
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
static inline struct cfs_rq *cfs_rq_of(struct sched_entity *se) { return se->cfs_rq; }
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

/* ===== Multi-CPU: wake-up placement, periodic, idle and tickless-idle balancing ===== */

DECLARE_PER_CPU(struct sched_domain *, sd_llc);
DECLARE_PER_CPU(int, sd_llc_size);
DECLARE_PER_CPU(struct sched_domain_shared *, sd_llc_shared);
DECLARE_PER_CPU(struct sched_domain *, sd_asym_packing);

static unsigned long max_load_balance_interval = HZ / 10;

static inline unsigned long cpu_runnable_load(struct rq *rq) { return rq->cfs.avg.runnable_load_avg; }
static inline unsigned long capacity_of(int cpu) { return cpu_rq(cpu)->cpu_capacity; }
static inline unsigned long capacity_orig_of(int cpu) { return cpu_rq(cpu)->cpu_capacity_orig; }

/* A CPU's fair utilisation: its average or its queued tasks' estimates, whichever is larger. */
static unsigned long cpu_util(int cpu)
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
static unsigned long task_h_load(struct task_struct *p)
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

static inline bool check_cpu_capacity(struct rq *rq, struct sched_domain *sd)
{
	return rq->cpu_capacity * sd->imbalance_pct < rq->cpu_capacity_orig * 100;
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

static void update_blocked_averages(int cpu)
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

/* --- periodic balancing -------------------------------------------------------------------- */

void update_max_interval(void)
{
	max_load_balance_interval = HZ * num_online_cpus() / 10;
}

static unsigned long get_sd_balance_interval(struct sched_domain *sd, int cpu_busy)
{
	unsigned long interval = sd->balance_interval;
	if (cpu_busy)
		interval *= sd->busy_factor;
	interval = msecs_to_jiffies((unsigned int)interval);
	return clamp(interval, 1UL, max_load_balance_interval);
}

enum fbq_type { regular, remote, all };

enum group_type {
	group_other = 0,
	group_misfit_task,
	group_imbalanced,
	group_overloaded,
};

#define LBF_ALL_PINNED 0x01
#define LBF_NEED_BREAK 0x02
#define LBF_DST_PINNED 0x04
#define LBF_SOME_PINNED 0x08
#define LBF_NOHZ_STATS 0x10
#define LBF_NOHZ_AGAIN 0x20

struct lb_env {
	struct sched_domain *sd;
	struct rq *src_rq;
	int src_cpu;
	int dst_cpu;
	struct rq *dst_rq;
	struct cpumask *dst_grpmask;
	int new_dst_cpu;
	enum cpu_idle_type idle;
	long imbalance;
	struct cpumask *cpus;
	unsigned int flags;
	unsigned int loop;
	unsigned int loop_break;
	unsigned int loop_max;
	enum fbq_type fbq_type;
	enum group_type src_grp_type;
	struct list_head tasks;
};

static DEFINE_PER_CPU(cpumask_t, load_balance_mask);

static int task_hot(struct task_struct *p, struct lb_env *env)
{
	if (p->sched_class != &fair_sched_class)
		return 0;
	if (unlikely(task_has_idle_policy(p)))
		return 0;
	if (sched_feat(CACHE_HOT_BUDDY) && env->dst_rq->nr_running &&
	    (&p->se == cfs_rq_of(&p->se)->next || &p->se == cfs_rq_of(&p->se)->last))
		return 1;
	if ((int)sysctl_sched_migration_cost == -1)
		return 1;
	if (sysctl_sched_migration_cost == 0)
		return 0;
	s64 delta = (s64)(rq_clock_task(env->src_rq) - p->se.exec_start);
	return delta < (s64)sysctl_sched_migration_cost;
}

static int can_migrate_task(struct task_struct *p, struct lb_env *env)
{
	if ((p->flags & PF_KTHREAD) && kthread_is_per_cpu(p))
		return 0;

	if (!cpumask_test_cpu((unsigned int)env->dst_cpu, p->cpus_ptr)) {
		p->se.statistics.nr_failed_migrations_affine++;
		env->flags |= LBF_SOME_PINNED;
		if (env->idle == CPU_NEWLY_IDLE || (env->flags & LBF_DST_PINNED))
			return 0;
		unsigned int cpu;
		for_each_cpu_and(cpu, env->dst_grpmask, env->cpus) {
			if (cpumask_test_cpu(cpu, p->cpus_ptr)) {
				env->flags |= LBF_DST_PINNED;
				env->new_dst_cpu = (int)cpu;
				break;
			}
		}
		return 0;
	}
	env->flags &= ~LBF_ALL_PINNED;

	if (task_running(env->src_rq, p)) {
		p->se.statistics.nr_failed_migrations_running++;
		return 0;
	}
	int hot = task_hot(p, env);
	if (hot <= 0 || env->sd->nr_balance_failed > env->sd->cache_nice_tries) {
		if (hot == 1)
			env->sd->lb_hot_gained[env->idle]++;
		return 1;
	}
	return 0;
}

/* Caller holds the source run-queue lock. */
static void detach_task(struct task_struct *p, struct lb_env *env)
{
	deactivate_task(env->src_rq, p, DEQUEUE_NOCLOCK);
	set_task_cpu(p, (unsigned int)env->dst_cpu);
}

static int detach_tasks(struct lb_env *env)
{
	struct list_head *tasks = &env->src_rq->cfs_tasks;
	int detached = 0;

	if (env->imbalance <= 0)
		return 0;

	while (!list_empty(tasks)) {
		/* Never take the last task of a CPU that is not busy from our point of view. */
		if (env->idle != CPU_NOT_IDLE && env->src_rq->nr_running <= 1)
			break;
		struct task_struct *p = list_last_entry(tasks, struct task_struct, se.group_node);

		env->loop++;
		if (env->loop > env->loop_max)
			break;
		if (env->loop > env->loop_break) {
			env->loop_break += 32;
			env->flags |= LBF_NEED_BREAK;
			break;
		}
		if (!can_migrate_task(p, env))
			goto next;

		{
			unsigned long load = max(1UL, task_h_load(p));
			if (sched_feat(LB_MIN) && load < 16 && !env->sd->nr_balance_failed)
				goto next;
			if ((long)(load / 2) > env->imbalance)
				goto next;

			detach_task(p, env);
			list_add(&p->se.group_node, &env->tasks);
			detached++;
			env->imbalance -= (long)load;
			if (env->imbalance <= 0)
				break;
		}
		continue;
next:
		list_move(&p->se.group_node, tasks);
	}
	env->sd->lb_gained[env->idle] += (unsigned int)detached;
	return detached;
}

/* Caller holds rq->lock. */
static void attach_task(struct rq *rq, struct task_struct *p)
{
	BUG_ON(task_rq(p) != rq);
	activate_task(rq, p, ENQUEUE_NOCLOCK);
	check_preempt_curr(rq, p, 0);
}

static void attach_one_task(struct rq *rq, struct task_struct *p)
{
	struct rq_flags rf;
	rq_lock(rq, &rf);
	update_rq_clock(rq);
	attach_task(rq, p);
	rq_unlock(rq, &rf);
}

static void attach_tasks(struct lb_env *env)
{
	struct list_head *tasks = &env->tasks;
	struct rq_flags rf;

	rq_lock(env->dst_rq, &rf);
	update_rq_clock(env->dst_rq);
	while (!list_empty(tasks)) {
		struct task_struct *p = list_first_entry(tasks, struct task_struct, se.group_node);
		list_del_init(&p->se.group_node);
		attach_task(env->dst_rq, p);
	}
	rq_unlock(env->dst_rq, &rf);
}

struct sg_lb_stats {
	unsigned long avg_load;
	unsigned long group_load;
	unsigned long load_per_task;
	unsigned long group_capacity;
	unsigned long group_util;
	unsigned int sum_nr_running;
	unsigned int idle_cpus;
	unsigned int group_weight;
	enum group_type group_type;
	int group_no_capacity;
	unsigned long group_misfit_task_load;
};

struct sd_lb_stats {
	struct sched_group *busiest;
	struct sched_group *local;
	unsigned long total_load;
	unsigned long total_capacity;
	unsigned long avg_load;
	struct sg_lb_stats busiest_stat;
	struct sg_lb_stats local_stat;
};

static void update_cpu_capacity(struct sched_domain *sd, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long used = READ_ONCE(rq->avg_rt.util_avg) + READ_ONCE(rq->avg_dl.util_avg);
	unsigned long capacity = used >= SCHED_CAPACITY_SCALE ? 1 : SCHED_CAPACITY_SCALE - used;

	rq->cpu_capacity_orig = SCHED_CAPACITY_SCALE;
	rq->cpu_capacity = capacity;
	sd->groups->sgc->capacity = capacity;
	sd->groups->sgc->min_capacity = capacity;
	sd->groups->sgc->max_capacity = capacity;
}

void update_group_capacity(struct sched_domain *sd, int cpu)
{
	struct sched_domain *child = sd->child;
	struct sched_group *group, *sdg = sd->groups;
	unsigned long capacity = 0, min_capacity = ULONG_MAX, max_capacity = 0;
	unsigned long interval = msecs_to_jiffies(sd->balance_interval);

	interval = clamp(interval, 1UL, max_load_balance_interval);
	sdg->sgc->next_update = jiffies + interval;

	if (!child) {
		update_cpu_capacity(sd, cpu);
		return;
	}
	/* This CPU's view of its child groups: each child group's capacity record is its own. */
	group = child->groups;
	do {
		if (cpumask_subset(sched_group_span(group), sched_group_span(sdg))) {
			capacity += group->sgc->capacity;
			min_capacity = min(group->sgc->min_capacity, min_capacity);
			max_capacity = max(group->sgc->max_capacity, max_capacity);
		}
		group = group->next;
	} while (group != child->groups);
	/* Groups of other CPUs keep the capacity set when the domains were built. */
	if (capacity < sdg->sgc->capacity && child->groups == child->groups->next)
		capacity = sdg->sgc->capacity;
	sdg->sgc->capacity = capacity ? capacity : SCHED_CAPACITY_SCALE;
	sdg->sgc->min_capacity = min_capacity == ULONG_MAX ? SCHED_CAPACITY_SCALE : min_capacity;
	sdg->sgc->max_capacity = max_capacity ? max_capacity : SCHED_CAPACITY_SCALE;
}

static inline bool group_has_capacity(struct lb_env *env, struct sg_lb_stats *sgs)
{
	if (sgs->sum_nr_running < sgs->group_weight)
		return true;
	if (sgs->group_capacity * 100 > sgs->group_util * env->sd->imbalance_pct)
		return true;
	return false;
}

static inline bool group_is_overloaded(struct lb_env *env, struct sg_lb_stats *sgs)
{
	if (sgs->sum_nr_running <= sgs->group_weight)
		return false;
	if (sgs->group_capacity * 100 < sgs->group_util * env->sd->imbalance_pct)
		return true;
	return false;
}

static inline enum group_type group_classify(struct sched_group *group, struct sg_lb_stats *sgs)
{
	if (sgs->group_no_capacity)
		return group_overloaded;
	if (group->sgc->imbalance)
		return group_imbalanced;
	if (sgs->group_misfit_task_load)
		return group_misfit_task;
	return group_other;
}

static bool update_nohz_stats(struct rq *rq, bool force);

static void update_sg_lb_stats(struct lb_env *env, struct sched_group *group, struct sg_lb_stats *sgs,
			       int *sg_status)
{
	unsigned int i;

	memset(sgs, 0, sizeof(*sgs));
	for_each_cpu_and(i, sched_group_span(group), env->cpus) {
		struct rq *rq = cpu_rq(i);

		if ((env->flags & LBF_NOHZ_STATS) && update_nohz_stats(rq, false))
			env->flags |= LBF_NOHZ_AGAIN;
		sgs->group_load += cpu_runnable_load(rq);
		sgs->group_util += cpu_util((int)i);
		sgs->sum_nr_running += rq->cfs.h_nr_running;
		unsigned int nr_running = rq->nr_running;
		if (nr_running > 1)
			*sg_status |= 1;
		if (cpu_util((int)i) * 1280 >= capacity_of((int)i) * 1024)
			*sg_status |= 2;
		if (!nr_running && idle_cpu((int)i))
			sgs->idle_cpus++;
	}
	sgs->group_capacity = group->sgc->capacity;
	sgs->avg_load = sgs->group_load * SCHED_CAPACITY_SCALE / sgs->group_capacity;
	if (sgs->sum_nr_running)
		sgs->load_per_task = sgs->group_load / sgs->sum_nr_running;
	sgs->group_weight = group->group_weight;
	sgs->group_no_capacity = group_is_overloaded(env, sgs);
	sgs->group_type = group_classify(group, sgs);
}

static bool update_sd_pick_busiest(struct lb_env *env, struct sd_lb_stats *sds, struct sched_group *sg,
				   struct sg_lb_stats *sgs)
{
	struct sg_lb_stats *busiest = &sds->busiest_stat;

	if (sgs->group_type == group_misfit_task &&
	    (!(sg->sgc->max_capacity * 1280 < sds->local->sgc->max_capacity * 1024) ||
	     !group_has_capacity(env, &sds->local_stat)))
		return false;
	if (sgs->group_type > busiest->group_type)
		return true;
	if (sgs->group_type < busiest->group_type)
		return false;
	if (sgs->avg_load <= busiest->avg_load)
		return false;
	return true;
}

static void update_sd_lb_stats(struct lb_env *env, struct sd_lb_stats *sds);

static void calculate_imbalance(struct lb_env *env, struct sd_lb_stats *sds);

static struct sched_group *find_busiest_group(struct lb_env *env)
{
	struct sg_lb_stats *local, *busiest;
	struct sd_lb_stats sds;

	memset(&sds, 0, sizeof(sds));
	sds.busiest_stat.group_type = group_other;
	update_sd_lb_stats(env, &sds);
	local = &sds.local_stat;
	busiest = &sds.busiest_stat;

	if (!sds.busiest || busiest->sum_nr_running == 0)
		goto out_balanced;
	sds.avg_load = (SCHED_CAPACITY_SCALE * sds.total_load) / sds.total_capacity;

	if (busiest->group_type == group_imbalanced)
		goto force_balance;
	if (env->idle != CPU_NOT_IDLE && group_has_capacity(env, local) && busiest->group_no_capacity)
		goto force_balance;
	if (busiest->group_type == group_misfit_task)
		goto force_balance;
	if (local->avg_load >= busiest->avg_load)
		goto out_balanced;
	if (local->avg_load >= sds.avg_load)
		goto out_balanced;
	if (env->idle == CPU_IDLE) {
		if (busiest->group_type != group_overloaded && local->idle_cpus <= busiest->idle_cpus + 1)
			goto out_balanced;
	} else {
		if (100 * busiest->avg_load <= env->sd->imbalance_pct * local->avg_load)
			goto out_balanced;
	}
force_balance:
	env->src_grp_type = busiest->group_type;
	calculate_imbalance(env, &sds);
	return env->imbalance ? sds.busiest : nullptr;
out_balanced:
	env->imbalance = 0;
	return nullptr;
}

static void update_sd_lb_stats(struct lb_env *env, struct sd_lb_stats *sds)
{
	struct sched_domain *child = env->sd->child;
	struct sched_group *sg = env->sd->groups;
	struct sg_lb_stats *local = &sds->local_stat;
	struct sg_lb_stats tmp_sgs;
	bool prefer_sibling = child && (child->flags & SD_SPREAD_SIBLINGS);
	int sg_status = 0;

	do {
		struct sg_lb_stats *sgs = &tmp_sgs;
		int local_group = cpumask_test_cpu((unsigned int)env->dst_cpu, sched_group_span(sg));

		if (local_group) {
			sds->local = sg;
			sgs = local;
			if (env->idle != CPU_NEWLY_IDLE || time_after_eq(jiffies, sg->sgc->next_update))
				update_group_capacity(env->sd, env->dst_cpu);
		}
		update_sg_lb_stats(env, sg, sgs, &sg_status);
		if (local_group)
			goto next_group;

		if (prefer_sibling && sds->local && group_has_capacity(env, local) &&
		    sgs->sum_nr_running > local->sum_nr_running + 1) {
			sgs->group_no_capacity = 1;
			sgs->group_type = group_classify(sg, sgs);
		}
		if (update_sd_pick_busiest(env, sds, sg, sgs)) {
			sds->busiest = sg;
			sds->busiest_stat = *sgs;
		}
next_group:
		sds->total_load += sgs->group_load;
		sds->total_capacity += sgs->group_capacity;
		sg = sg->next;
	} while (sg != env->sd->groups);

	if (!env->sd->parent) {
		struct root_domain *rd = env->dst_rq->rd;
		WRITE_ONCE(rd->overload, sg_status & 1);
		WRITE_ONCE(rd->overutilized, sg_status & 2);
	} else if (sg_status & 2) {
		WRITE_ONCE(env->dst_rq->rd->overutilized, 2);
	}
}

static void fix_small_imbalance(struct lb_env *env, struct sd_lb_stats *sds)
{
	unsigned long tmp, capa_now = 0, capa_move = 0;
	unsigned int imbn = 2;
	unsigned long scaled_busy_load_per_task;
	struct sg_lb_stats *local = &sds->local_stat, *busiest = &sds->busiest_stat;

	if (!local->sum_nr_running) {
		struct rq *dst = cpu_rq(env->dst_cpu);
		local->load_per_task = dst->cfs.h_nr_running ? cpu_runnable_load(dst) / dst->cfs.h_nr_running : 0;
	} else if (busiest->load_per_task > local->load_per_task) {
		imbn = 1;
	}
	scaled_busy_load_per_task = (busiest->load_per_task * SCHED_CAPACITY_SCALE) / busiest->group_capacity;
	if (busiest->avg_load + scaled_busy_load_per_task >= local->avg_load + (scaled_busy_load_per_task * imbn)) {
		env->imbalance = (long)busiest->load_per_task;
		return;
	}
	capa_now += busiest->group_capacity * min(busiest->load_per_task, busiest->avg_load);
	capa_now += local->group_capacity * min(local->load_per_task, local->avg_load);
	capa_now /= SCHED_CAPACITY_SCALE;

	if (busiest->avg_load > scaled_busy_load_per_task)
		capa_move += busiest->group_capacity *
			     min(busiest->load_per_task, busiest->avg_load - scaled_busy_load_per_task);
	if (busiest->avg_load * busiest->group_capacity < busiest->load_per_task * SCHED_CAPACITY_SCALE)
		tmp = (busiest->avg_load * busiest->group_capacity) / local->group_capacity;
	else
		tmp = (busiest->load_per_task * SCHED_CAPACITY_SCALE) / local->group_capacity;
	capa_move += local->group_capacity * min(local->load_per_task, local->avg_load + tmp);
	capa_move /= SCHED_CAPACITY_SCALE;
	if (capa_move > capa_now)
		env->imbalance = (long)busiest->load_per_task;
}

static void calculate_imbalance(struct lb_env *env, struct sd_lb_stats *sds)
{
	unsigned long max_pull, load_above_capacity = ~0UL;
	struct sg_lb_stats *local = &sds->local_stat, *busiest = &sds->busiest_stat;

	if (busiest->group_type == group_imbalanced)
		busiest->load_per_task = min(busiest->load_per_task, sds->avg_load);

	if (busiest->group_type != group_misfit_task &&
	    (busiest->avg_load <= sds->avg_load || local->avg_load >= sds->avg_load)) {
		env->imbalance = 0;
		fix_small_imbalance(env, sds);
		return;
	}
	if (busiest->group_type == group_overloaded && local->group_type == group_overloaded) {
		load_above_capacity = busiest->sum_nr_running * SCHED_CAPACITY_SCALE;
		if (load_above_capacity > busiest->group_capacity) {
			load_above_capacity -= busiest->group_capacity;
			load_above_capacity *= scale_load_down(NICE_0_LOAD);
			load_above_capacity /= busiest->group_capacity;
		} else {
			load_above_capacity = ~0UL;
		}
	}
	max_pull = min(busiest->avg_load - sds->avg_load, load_above_capacity);
	env->imbalance = (long)(min(max_pull * busiest->group_capacity,
				    (sds->avg_load - local->avg_load) * local->group_capacity) /
				SCHED_CAPACITY_SCALE);
	if (busiest->group_type == group_misfit_task)
		env->imbalance = max(env->imbalance, (long)busiest->group_misfit_task_load);
	if ((unsigned long)env->imbalance < busiest->load_per_task)
		fix_small_imbalance(env, sds);
}

static struct rq *find_busiest_queue(struct lb_env *env, struct sched_group *group)
{
	struct rq *busiest = nullptr;
	unsigned long busiest_load = 0, busiest_capacity = 1;
	unsigned int i;

	for_each_cpu_and(i, sched_group_span(group), env->cpus) {
		struct rq *rq = cpu_rq(i);
		unsigned long capacity = capacity_of((int)i);
		unsigned long load = cpu_runnable_load(rq);

		if (rq->nr_running == 1 && load > (unsigned long)env->imbalance && !check_cpu_capacity(rq, env->sd))
			continue;
		if (load * busiest_capacity > busiest_load * capacity) {
			busiest_load = load;
			busiest_capacity = capacity;
			busiest = rq;
		}
	}
	return busiest;
}

static int should_we_balance(struct lb_env *env)
{
	struct sched_group *sg = env->sd->groups;
	int balance_cpu = -1;
	unsigned int cpu;

	if (!cpumask_test_cpu((unsigned int)env->dst_cpu, env->cpus))
		return 0;
	if (env->idle == CPU_NEWLY_IDLE)
		return 1;
	for_each_cpu_and(cpu, group_balance_mask(sg), env->cpus) {
		if (!idle_cpu((int)cpu))
			continue;
		balance_cpu = (int)cpu;
		break;
	}
	if (balance_cpu == -1)
		balance_cpu = group_balance_cpu(sg);
	return balance_cpu == env->dst_cpu;
}

static int active_load_balance_cpu_stop(void *data);

static int voluntary_active_balance(struct lb_env *env)
{
	struct sched_domain *sd = env->sd;

	if (env->idle != CPU_NOT_IDLE && env->src_rq->cfs.h_nr_running == 1 &&
	    check_cpu_capacity(env->src_rq, sd) &&
	    capacity_of(env->src_cpu) * sd->imbalance_pct < capacity_of(env->dst_cpu) * 100)
		return 1;
	if (env->src_grp_type == group_misfit_task)
		return 1;
	return 0;
}

static int need_active_balance(struct lb_env *env)
{
	if (voluntary_active_balance(env))
		return 1;
	return env->sd->nr_balance_failed > env->sd->cache_nice_tries + 2;
}

static int load_balance(int this_cpu, struct rq *this_rq, struct sched_domain *sd, enum cpu_idle_type idle,
			int *continue_balancing)
{
	int ld_moved, cur_ld_moved, active_balance = 0;
	struct sched_domain *sd_parent = sd->parent;
	struct sched_group *group;
	struct rq *busiest;
	struct rq_flags rf;
	struct cpumask *cpus = this_cpu_ptr(&load_balance_mask);
	struct lb_env env = {};

	env.sd = sd;
	env.dst_cpu = this_cpu;
	env.dst_rq = this_rq;
	env.dst_grpmask = sched_group_span(sd->groups);
	env.idle = idle;
	env.loop_break = 32;
	env.cpus = cpus;
	env.fbq_type = all;
	INIT_LIST_HEAD(&env.tasks);

	cpumask_and(cpus, sched_domain_span(sd), cpu_active_mask);
	sd->lb_count[idle]++;

redo:
	if (!should_we_balance(&env)) {
		*continue_balancing = 0;
		goto out_balanced;
	}
	group = find_busiest_group(&env);
	if (!group) {
		sd->lb_nobusyg[idle]++;
		goto out_balanced;
	}
	busiest = find_busiest_queue(&env, group);
	if (!busiest) {
		sd->lb_nobusyq[idle]++;
		goto out_balanced;
	}
	BUG_ON(busiest == env.dst_rq);
	sd->lb_imbalance[idle] += (unsigned int)env.imbalance;
	env.src_cpu = busiest->cpu;
	env.src_rq = busiest;

	ld_moved = 0;
	if (busiest->nr_running > 1) {
		env.flags |= LBF_ALL_PINNED;
		env.loop_max = min(sysctl_sched_nr_migrate, busiest->nr_running);
more_balance:
		rq_lock_irqsave(busiest, &rf);
		update_rq_clock(busiest);
		cur_ld_moved = detach_tasks(&env);
		rq_unlock(busiest, &rf);
		if (cur_ld_moved) {
			attach_tasks(&env);
			ld_moved += cur_ld_moved;
		}
		local_irq_restore(rf.flags);

		if (env.flags & LBF_NEED_BREAK) {
			env.flags &= ~LBF_NEED_BREAK;
			goto more_balance;
		}
		if ((env.flags & LBF_DST_PINNED) && env.imbalance > 0) {
			cpumask_clear_cpu((unsigned int)env.dst_cpu, env.cpus);
			env.dst_rq = cpu_rq(env.new_dst_cpu);
			env.dst_cpu = env.new_dst_cpu;
			env.flags &= ~LBF_DST_PINNED;
			env.loop = 0;
			env.loop_break = 32;
			goto more_balance;
		}
		if (sd_parent && (env.flags & LBF_SOME_PINNED) && env.imbalance > 0)
			sd_parent->groups->sgc->imbalance = 1;
		if (unlikely(env.flags & LBF_ALL_PINNED)) {
			cpumask_clear_cpu((unsigned int)cpu_of(busiest), cpus);
			if (!cpumask_subset(cpus, env.dst_grpmask)) {
				env.loop = 0;
				env.loop_break = 32;
				goto redo;
			}
			goto out_all_pinned;
		}
	}

	if (!ld_moved) {
		sd->lb_failed[idle]++;
		if (idle != CPU_NEWLY_IDLE)
			sd->nr_balance_failed++;
		if (need_active_balance(&env)) {
			unsigned long flags;
			raw_spin_lock_irqsave(&busiest->lock, flags);
			if (!cpumask_test_cpu((unsigned int)this_cpu, busiest->curr->cpus_ptr)) {
				raw_spin_unlock_irqrestore(&busiest->lock, flags);
				env.flags |= LBF_ALL_PINNED;
				goto out_one_pinned;
			}
			if (!busiest->active_balance) {
				busiest->active_balance = 1;
				busiest->push_cpu = this_cpu;
				active_balance = 1;
			}
			raw_spin_unlock_irqrestore(&busiest->lock, flags);
			if (active_balance)
				(void)stop_one_cpu_nowait((unsigned int)cpu_of(busiest), active_load_balance_cpu_stop,
							  busiest, &busiest->active_balance_work);
			sd->nr_balance_failed = sd->cache_nice_tries + 1;
		}
	} else {
		sd->nr_balance_failed = 0;
	}

	if (likely(!active_balance) || voluntary_active_balance(&env)) {
		sd->balance_interval = (unsigned int)sd->min_interval;
	} else {
		if (sd->balance_interval < sd->max_interval)
			sd->balance_interval *= 2;
	}
	return ld_moved;

out_balanced:
	if (sd_parent && !(env.flags & LBF_ALL_PINNED)) {
		int *group_imbalance = &sd_parent->groups->sgc->imbalance;
		if (*group_imbalance)
			*group_imbalance = 0;
	}
out_all_pinned:
	sd->lb_balanced[idle]++;
	sd->nr_balance_failed = 0;
out_one_pinned:
	if (env.idle == CPU_NEWLY_IDLE)
		return 0;
	if (((env.flags & LBF_ALL_PINNED) && sd->balance_interval < 512) ||
	    sd->balance_interval < sd->max_interval)
		sd->balance_interval *= 2;
	return 0;
}

/* Runs in the busiest CPU's stopper: pushes one task to push_cpu. */
static int active_load_balance_cpu_stop(void *data)
{
	struct rq *busiest_rq = (struct rq *)data;
	int busiest_cpu = cpu_of(busiest_rq);
	int target_cpu = busiest_rq->push_cpu;
	struct rq *target_rq = cpu_rq(target_cpu);
	struct sched_domain *sd;
	struct task_struct *p = nullptr;
	struct rq_flags rf;

	local_irq_disable();
	rq_lock(busiest_rq, &rf);
	if (!cpu_active(busiest_cpu) || !cpu_active(target_cpu))
		goto out_unlock;
	if (unlikely(busiest_cpu != smp_processor_id() || !busiest_rq->active_balance))
		goto out_unlock;
	if (busiest_rq->nr_running <= 1)
		goto out_unlock;
	BUG_ON(busiest_rq == target_rq);

	rcu_read_lock();
	for_each_domain(target_cpu, sd) {
		if ((sd->flags & SD_LOAD_BALANCE) &&
		    cpumask_test_cpu((unsigned int)busiest_cpu, sched_domain_span(sd)))
			break;
	}
	if (likely(sd)) {
		struct lb_env env = {};
		env.sd = sd;
		env.dst_cpu = target_cpu;
		env.dst_rq = target_rq;
		env.src_cpu = busiest_rq->cpu;
		env.src_rq = busiest_rq;
		env.idle = CPU_IDLE;
		env.flags = LBF_DST_PINNED;
		env.cpus = this_cpu_ptr(&load_balance_mask);
		cpumask_copy(env.cpus, cpu_active_mask);
		env.dst_grpmask = sched_group_span(sd->groups);
		INIT_LIST_HEAD(&env.tasks);

		sd->alb_count++;
		update_rq_clock(busiest_rq);
		struct task_struct *t;
		list_for_each_entry_reverse(t, &busiest_rq->cfs_tasks, se.group_node) {
			if (!can_migrate_task(t, &env))
				continue;
			detach_task(t, &env);
			p = t;
			sd->lb_gained[CPU_IDLE]++;
			break;
		}
		if (p) {
			sd->alb_pushed++;
			sd->nr_balance_failed = 0;
		} else {
			sd->alb_failed++;
		}
	}
	rcu_read_unlock();
out_unlock:
	busiest_rq->active_balance = 0;
	rq_unlock(busiest_rq, &rf);
	if (p)
		attach_one_task(target_rq, p);
	local_irq_enable();
	return 0;
}

static DEFINE_SPINLOCK(balancing);

/* Global state of the CPUs whose tick is stopped while idle. */
static struct {
	cpumask_t idle_cpus_mask;
	atomic_t nr_cpus;
	int has_blocked;
	unsigned long next_balance;
	unsigned long next_blocked;
} nohz;

static void rebalance_domains(struct rq *rq, enum cpu_idle_type idle)
{
	int continue_balancing = 1;
	int cpu = rq->cpu;
	int busy = idle != CPU_IDLE;
	unsigned long interval;
	struct sched_domain *sd;
	unsigned long next_balance = jiffies + 60 * HZ;
	int update_next_balance = 0;
	int need_serialize, need_decay = 0;
	u64 max_cost = 0;

	rcu_read_lock();
	for_each_domain(cpu, sd) {
		if (time_after(jiffies, sd->next_decay_max_lb_cost)) {
			sd->max_newidle_lb_cost = (sd->max_newidle_lb_cost * 253) / 256;
			sd->next_decay_max_lb_cost = jiffies + HZ;
			need_decay = 1;
		}
		max_cost += sd->max_newidle_lb_cost;
		if (!(sd->flags & SD_LOAD_BALANCE))
			continue;
		if (!continue_balancing) {
			if (need_decay)
				continue;
			break;
		}
		interval = get_sd_balance_interval(sd, busy);
		need_serialize = sd->flags & SD_SINGLE_BALANCER;
		if (need_serialize) {
			if (!spin_trylock(&balancing))
				goto out;
		}
		if (time_after_eq(jiffies, sd->last_balance + interval)) {
			if (load_balance(cpu, rq, sd, idle, &continue_balancing)) {
				idle = idle_cpu(cpu) ? CPU_IDLE : CPU_NOT_IDLE;
				busy = idle != CPU_IDLE;
			}
			sd->last_balance = jiffies;
			interval = get_sd_balance_interval(sd, busy);
		}
		if (need_serialize)
			spin_unlock(&balancing);
out:
		if (time_after(next_balance, sd->last_balance + interval)) {
			next_balance = sd->last_balance + interval;
			update_next_balance = 1;
		}
	}
	if (need_decay)
		rq->max_idle_balance_cost = max((u64)sysctl_sched_migration_cost, max_cost);
	rcu_read_unlock();

	if (likely(update_next_balance)) {
		rq->next_balance = next_balance;
		if (idle == CPU_IDLE && time_after(nohz.next_balance, rq->next_balance))
			nohz.next_balance = rq->next_balance;
	}
}

/* --- tickless idle ------------------------------------------------------------------------- */

static inline int on_null_domain(struct rq *rq)
{
	return !READ_ONCE(rq->sd);
}

static int find_new_ilb(void)
{
	unsigned int ilb;
	for_each_cpu_and(ilb, &nohz.idle_cpus_mask, housekeeping_cpumask(HK_FLAG_MISC)) {
		if (idle_cpu((int)ilb))
			return (int)ilb;
	}
	return (int)nr_cpu_ids;
}

static void kick_ilb(unsigned int flags)
{
	if (flags & NOHZ_BALANCE_KICK)
		nohz.next_balance = jiffies + 1;
	int ilb_cpu = find_new_ilb();
	if ((unsigned int)ilb_cpu >= nr_cpu_ids)
		return;
	int old = __atomic_fetch_or(&cpu_rq(ilb_cpu)->nohz_flags.counter, (int)flags, __ATOMIC_SEQ_CST);
	if (old & NOHZ_KICK_MASK)
		return;
	smp_send_reschedule(ilb_cpu);
}

static void set_cpu_sd_state_busy(int cpu)
{
	rcu_read_lock();
	struct sched_domain *sd = READ_ONCE(per_cpu(sd_llc, cpu));
	if (sd && sd->nohz_idle) {
		sd->nohz_idle = 0;
		if (sd->shared)
			atomic_inc(&sd->shared->nr_busy_cpus);
	}
	rcu_read_unlock();
}

static void set_cpu_sd_state_idle(int cpu)
{
	rcu_read_lock();
	struct sched_domain *sd = READ_ONCE(per_cpu(sd_llc, cpu));
	if (sd && !sd->nohz_idle) {
		sd->nohz_idle = 1;
		if (sd->shared)
			atomic_dec(&sd->shared->nr_busy_cpus);
	}
	rcu_read_unlock();
}

void nohz_balance_exit_idle(struct rq *rq)
{
	WARN_ONCE(rq != this_rq() && cpu_online(rq->cpu), "rq != this_rq()");
	if (likely(!rq->nohz_tick_stopped))
		return;
	rq->nohz_tick_stopped = 0;
	cpumask_clear_cpu((unsigned int)rq->cpu, &nohz.idle_cpus_mask);
	atomic_dec(&nohz.nr_cpus);
	set_cpu_sd_state_busy(rq->cpu);
}

void nohz_balance_enter_idle(int cpu)
{
	struct rq *rq = cpu_rq(cpu);

	WARN_ONCE(cpu != smp_processor_id(), "cpu != smp_processor_id()");
	if (!cpu_active(cpu))
		return;
	if (!housekeeping_cpumask(HK_FLAG_SCHED) ||
	    !cpumask_test_cpu((unsigned int)cpu, housekeeping_cpumask(HK_FLAG_SCHED)))
		return;
	rq->has_blocked_load = 1;
	if (rq->nohz_tick_stopped)
		goto out;
	if (on_null_domain(rq))
		return;
	rq->nohz_tick_stopped = 1;
	cpumask_set_cpu((unsigned int)cpu, &nohz.idle_cpus_mask);
	atomic_inc(&nohz.nr_cpus);
	smp_mb();
	set_cpu_sd_state_idle(cpu);
out:
	WRITE_ONCE(nohz.has_blocked, 1);
}

static void nohz_balancer_kick(struct rq *rq)
{
	unsigned long now = jiffies;
	int cpu = rq->cpu;
	unsigned int flags = 0;
	struct sched_domain_shared *sds;

	if (unlikely(rq->idle_balance))
		return;
	nohz_balance_exit_idle(rq);
	if (likely(!atomic_read(&nohz.nr_cpus)))
		return;
	if (READ_ONCE(nohz.has_blocked) && time_after(now, READ_ONCE(nohz.next_blocked)))
		flags = NOHZ_STATS_KICK;
	if (time_before(now, nohz.next_balance))
		goto out;
	if (rq->nr_running >= 2) {
		flags = NOHZ_KICK_MASK;
		goto out;
	}
	rcu_read_lock();
	{
		struct sched_domain *sd = READ_ONCE(rq->sd);
		if (sd && rq->cfs.h_nr_running && check_cpu_capacity(rq, sd)) {
			flags = NOHZ_KICK_MASK;
			goto unlock;
		}
		sds = READ_ONCE(per_cpu(sd_llc_shared, cpu));
		if (sds && atomic_read(&sds->nr_busy_cpus) > 1)
			flags = NOHZ_KICK_MASK;
	}
unlock:
	rcu_read_unlock();
out:
	if (flags)
		kick_ilb(flags);
}

static bool update_nohz_stats(struct rq *rq, bool force)
{
	unsigned int cpu = (unsigned int)rq->cpu;

	if (!rq->has_blocked_load)
		return false;
	if (!cpumask_test_cpu(cpu, &nohz.idle_cpus_mask))
		return false;
	if (!force && !time_after(jiffies, rq->last_blocked_load_update_tick))
		return true;
	update_blocked_averages((int)cpu);
	return rq->has_blocked_load;
}

static bool _nohz_idle_balance(struct rq *this_rq, unsigned int flags, enum cpu_idle_type idle)
{
	unsigned long now = jiffies;
	unsigned long next_balance = now + 60 * HZ;
	bool has_blocked_load = false;
	int update_next_balance = 0;
	int this_cpu = this_rq->cpu;
	unsigned int balance_cpu;

	WARN_ONCE((flags & NOHZ_KICK_MASK) == NOHZ_BALANCE_KICK, "(flags & NOHZ_KICK_MASK) == NOHZ_BALANCE_KICK");
	WRITE_ONCE(nohz.has_blocked, 0);
	smp_mb();

	for_each_cpu(balance_cpu, &nohz.idle_cpus_mask) {
		if ((int)balance_cpu == this_cpu || !idle_cpu((int)balance_cpu))
			continue;
		/* We got work of our own: leave the rest to the next kick. */
		if (need_resched()) {
			WRITE_ONCE(nohz.has_blocked, 1);
			return false;
		}
		struct rq *rq = cpu_rq(balance_cpu);
		has_blocked_load |= update_nohz_stats(rq, true);
		if (time_after_eq(jiffies, rq->next_balance)) {
			struct rq_flags rf;
			rq_lock_irqsave(rq, &rf);
			update_rq_clock(rq);
			rq_unlock_irqrestore(rq, &rf);
			if (flags & NOHZ_BALANCE_KICK)
				rebalance_domains(rq, CPU_IDLE);
		}
		if (time_after(next_balance, rq->next_balance)) {
			next_balance = rq->next_balance;
			update_next_balance = 1;
		}
	}
	if (likely(update_next_balance))
		nohz.next_balance = next_balance;
	if (idle != CPU_NEWLY_IDLE) {
		update_blocked_averages(this_cpu);
		has_blocked_load |= this_rq->has_blocked_load;
	}
	if (flags & NOHZ_BALANCE_KICK)
		rebalance_domains(this_rq, CPU_IDLE);
	WRITE_ONCE(nohz.next_blocked, now + msecs_to_jiffies(32));
	if (has_blocked_load)
		WRITE_ONCE(nohz.has_blocked, 1);
	return true;
}

static bool nohz_idle_balance(struct rq *this_rq, enum cpu_idle_type idle)
{
	int this_cpu = this_rq->cpu;

	if (!(atomic_read(&this_rq->nohz_flags) & NOHZ_KICK_MASK))
		return false;
	if (idle != CPU_IDLE) {
		(void)__atomic_fetch_and(&this_rq->nohz_flags.counter, ~NOHZ_KICK_MASK, __ATOMIC_SEQ_CST);
		return false;
	}
	unsigned int flags = (unsigned int)__atomic_fetch_and(&cpu_rq(this_cpu)->nohz_flags.counter,
							      ~NOHZ_KICK_MASK, __ATOMIC_SEQ_CST);
	if (!(flags & NOHZ_KICK_MASK))
		return false;
	_nohz_idle_balance(this_rq, flags, idle);
	return true;
}

static void nohz_newidle_balance(struct rq *this_rq)
{
	int this_cpu = this_rq->cpu;

	if (!housekeeping_test_cpu(this_cpu, HK_FLAG_SCHED))
		return;
	if (this_rq->avg_idle < sysctl_sched_migration_cost)
		return;
	if (!READ_ONCE(nohz.has_blocked) || time_before(jiffies, READ_ONCE(nohz.next_blocked)))
		return;
	raw_spin_unlock(&this_rq->lock);
	if (!_nohz_idle_balance(this_rq, NOHZ_STATS_KICK, CPU_NEWLY_IDLE))
		kick_ilb(NOHZ_STATS_KICK);
	raw_spin_lock(&this_rq->lock);
}

/* The scheduler soft interrupt: the idle CPUs' duty first, else our own periodic pass. */
static void run_rebalance_domains(struct softirq_action *h)
{
	struct rq *this_rq = this_rq();
	enum cpu_idle_type idle = this_rq->idle_balance ? CPU_IDLE : CPU_NOT_IDLE;

	if (nohz_idle_balance(this_rq, idle))
		return;
	update_blocked_averages(this_rq->cpu);
	rebalance_domains(this_rq, idle);
}

void nohz_run_idle_kick(void)
{
	raise_softirq_irqoff(SCHED_SOFTIRQ);
}

void trigger_load_balance(struct rq *rq)
{
	if (unlikely(on_null_domain(rq)))
		return;
	if (time_after_eq(jiffies, rq->next_balance))
		raise_softirq(SCHED_SOFTIRQ);
	nohz_balancer_kick(rq);
}

int newidle_balance(struct rq *this_rq, struct rq_flags *rf)
{
	unsigned long next_balance = jiffies + HZ;
	int this_cpu = this_rq->cpu;
	struct sched_domain *sd;
	int pulled_task = 0;
	u64 curr_cost = 0;

	this_rq->idle_stamp = rq_clock(this_rq);
	if (!cpu_active(this_cpu))
		return 0;

	rq_unpin_lock(this_rq, rf);

	if (this_rq->avg_idle < sysctl_sched_migration_cost || !READ_ONCE(this_rq->rd->overload)) {
		rcu_read_lock();
		sd = READ_ONCE(this_rq->sd);
		if (sd)
			next_balance = min(next_balance, sd->last_balance + get_sd_balance_interval(sd, 0));
		rcu_read_unlock();
		nohz_newidle_balance(this_rq);
		goto out;
	}

	raw_spin_unlock(&this_rq->lock);
	update_blocked_averages(this_cpu);
	rcu_read_lock();
	for_each_domain(this_cpu, sd) {
		int continue_balancing = 1;
		u64 t0, domain_cost;

		if (!(sd->flags & SD_LOAD_BALANCE))
			continue;
		if (this_rq->avg_idle < curr_cost + sd->max_newidle_lb_cost) {
			next_balance = min(next_balance, sd->last_balance + get_sd_balance_interval(sd, 0));
			break;
		}
		if (sd->flags & SD_BALANCE_IDLE_ENTRY) {
			t0 = sched_clock_cpu(this_cpu);
			pulled_task = load_balance(this_cpu, this_rq, sd, CPU_NEWLY_IDLE, &continue_balancing);
			domain_cost = sched_clock_cpu(this_cpu) - t0;
			if (domain_cost > sd->max_newidle_lb_cost)
				sd->max_newidle_lb_cost = domain_cost;
			curr_cost += domain_cost;
		}
		next_balance = min(next_balance, sd->last_balance + get_sd_balance_interval(sd, 0));
		if (pulled_task || this_rq->nr_running > 0)
			break;
	}
	rcu_read_unlock();
	raw_spin_lock(&this_rq->lock);
	if (curr_cost > this_rq->max_idle_balance_cost)
		this_rq->max_idle_balance_cost = curr_cost;

out:
	if (this_rq->cfs.h_nr_running && !pulled_task)
		pulled_task = 1;
	if (time_after(this_rq->next_balance, next_balance))
		this_rq->next_balance = next_balance;
	if (this_rq->nr_running != this_rq->cfs.h_nr_running)
		pulled_task = -1;
	if (pulled_task)
		this_rq->idle_stamp = 0;
	rq_repin_lock(this_rq, rf);
	return pulled_task;
}

void init_sched_fair_class(void)
{
	open_softirq(SCHED_SOFTIRQ, run_rebalance_domains);
	nohz.next_balance = jiffies;
	nohz.next_blocked = jiffies;
	cpumask_clear(&nohz.idle_cpus_mask);
}
