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

/* Load tracking proper arrives with the balancer; the averages start full for a new task. */
void init_entity_runnable_average(struct sched_entity *se)
{
	memset(&se->avg, 0, sizeof(se->avg));
	if (entity_is_task(se))
		se->avg.load_avg = scale_load_down(se->load.weight);
}

void post_init_entity_util_avg(struct task_struct *p)
{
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
	if (se->on_rq)
		__dequeue_entity(cfs_rq, se);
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

	if (!cfs_rq->nr_running)
		return nullptr;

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
	return rq->nr_running ? 1 : 0;
}

static int select_task_rq_fair(struct task_struct *p, int prev_cpu, int sd_flag, int wake_flags)
{
	return prev_cpu;
}

/* A task moved to another CPU: make its vruntime relative to the queue it leaves. */
static void migrate_task_rq_fair(struct task_struct *p, int new_cpu)
{
	if (p->state == TASK_WAKING) {
		struct cfs_rq *cfs_rq = cfs_rq_of(&p->se);
		p->se.vruntime -= cfs_rq->min_vruntime;
	}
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
