/*
 * Utilisation clamping: a task's effective clamps (its request within the system limits) and
 * their per-run-queue aggregation by maximum over a few buckets, so that the maximum can be
 * recomputed cheaply when a task leaves. Nothing is counted until the first clamp request turns
 * the sched_uclamp_used switch on.
 */
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/mutex.h>
#include <quarn/jump_label.h>
#include <quarn/bug.h>
#include "sched.h"

unsigned int sysctl_sched_uclamp_util_min = CAPACITY_FULL_SCALE;
unsigned int sysctl_sched_uclamp_util_max = CAPACITY_FULL_SCALE;
struct uclamp_se uclamp_default[UCLAMP_CNT] = {
	{ CAPACITY_FULL_SCALE, CLAMP_BUCKET_COUNT - 1, 0, 0 },
	{ CAPACITY_FULL_SCALE, CLAMP_BUCKET_COUNT - 1, 0, 0 },
};
static DEFINE_MUTEX(uclamp_mutex);
DEFINE_STATIC_KEY_FALSE(sched_uclamp_used);

bool uclamp_is_used(void)
{
	return static_branch_likely(&sched_uclamp_used);
}

static void uclamp_switch_on(void)
{
	if (!static_branch_likely(&sched_uclamp_used))
		static_branch_enable(&sched_uclamp_used);
}

void init_uclamp(void)
{
	int cpu;

	for_each_possible_cpu(cpu) {
		struct rq *rq = cpu_rq(cpu);
		memset(rq->uclamp, 0, sizeof(rq->uclamp));
		rq->uclamp[UCLAMP_MAX].value = CAPACITY_FULL_SCALE;
		rq->uclamp_flags = CLAMP_FLAG_IDLE_HOLD;
	}
	for (int id = 0; id < UCLAMP_CNT; id++) {
		uclamp_se_set(&uclamp_default[id], CAPACITY_FULL_SCALE, false);
		uclamp_se_set(&task_uclamp_req(&init_task)[id], uclamp_none((enum uclamp_id)id), false);
	}
}

/* --- effective values ---------------------------------------------------------------------------------- */

struct uclamp_se uclamp_eff_get_req(const struct uclamp_se *req, enum uclamp_id clamp_id)
{
	/* Every task is in the root group here: its request stands, within the system limit. */
	struct uclamp_se uc_req = req[clamp_id];
	struct uclamp_se uc_max = uclamp_default[clamp_id];
	if (uc_req.value > uc_max.value)
		return uc_max;
	return uc_req;
}

unsigned int uclamp_eff_value_clamps(const struct uclamp_se *req, const struct uclamp_se *eff,
				     enum uclamp_id clamp_id)
{
	if (eff[clamp_id].active)
		return eff[clamp_id].value;
	return uclamp_eff_get_req(req, clamp_id).value;
}

unsigned int uclamp_eff_value(struct task_struct *p, enum uclamp_id clamp_id)
{
	struct uclamp_se *req = task_uclamp_req(p);
	return uclamp_eff_value_clamps(req, task_uclamp_eff(p), clamp_id);
}

/* --- run-queue aggregation ----------------------------------------------------------------------------- */

static void uclamp_idle_reset(struct rq *rq, enum uclamp_id clamp_id, unsigned int clamp_value)
{
	if (!(rq->uclamp_flags & CLAMP_FLAG_IDLE_HOLD))
		return;
	WRITE_ONCE(rq->uclamp[clamp_id].value, clamp_value);
}

/* The value of the highest bucket with tasks; with none, the held maximum or a zero minimum. */
static unsigned int uclamp_rq_max_value(struct rq *rq, enum uclamp_id clamp_id, unsigned int clamp_value)
{
	struct uclamp_bucket *bucket = rq->uclamp[clamp_id].bucket;
	for (int id = CLAMP_BUCKET_COUNT - 1; id >= 0; id--) {
		if (bucket[id].tasks)
			return bucket[id].value;
	}
	if (clamp_id == UCLAMP_MAX) {
		rq->uclamp_flags |= CLAMP_FLAG_IDLE_HOLD;
		return clamp_value;
	}
	return uclamp_none(UCLAMP_MIN);
}

static void uclamp_rq_inc_id(struct rq *rq, const struct uclamp_se *req, struct uclamp_se *eff,
			     enum uclamp_id clamp_id)
{
	struct uclamp_rq *uc_rq = &rq->uclamp[clamp_id];
	struct uclamp_se uc_se = uclamp_eff_get_req(req, clamp_id);
	uc_se.active = 1;
	uc_se.user_defined = eff[clamp_id].user_defined;
	eff[clamp_id] = uc_se;

	struct uclamp_bucket *bucket = &uc_rq->bucket[uc_se.bucket_id];
	bucket->tasks++;
	uclamp_idle_reset(rq, clamp_id, uc_se.value);
	if (bucket->tasks == 1 || uc_se.value > bucket->value)
		bucket->value = uc_se.value;
	if (uc_se.value > READ_ONCE(uc_rq->value))
		WRITE_ONCE(uc_rq->value, uc_se.value);
}

static void uclamp_rq_dec_id(struct rq *rq, struct uclamp_se *eff, enum uclamp_id clamp_id)
{
	struct uclamp_rq *uc_rq = &rq->uclamp[clamp_id];
	struct uclamp_se *uc_se = &eff[clamp_id];

	/* Enqueued before the switch was turned on: never counted. */
	if (!uc_se->active)
		return;
	struct uclamp_bucket *bucket = &uc_rq->bucket[uc_se->bucket_id];
	WARN_ONCE(!bucket->tasks, "!bucket->tasks");
	if (likely(bucket->tasks))
		bucket->tasks--;
	uc_se->active = 0;

	/* The bucket's value may now over-state its remaining tasks: accepted, it is only a bound. */
	if (likely(bucket->tasks))
		return;
	unsigned int rq_clamp = READ_ONCE(uc_rq->value);
	WARN_ONCE(bucket->value > rq_clamp, "bucket->value > rq_clamp");
	if (bucket->value >= rq_clamp)
		WRITE_ONCE(uc_rq->value, uclamp_rq_max_value(rq, clamp_id, uc_se->value));
}

void uclamp_rq_inc_clamps(struct rq *rq, const struct uclamp_se *req, struct uclamp_se *eff)
{
	uclamp_rq_inc_id(rq, req, eff, UCLAMP_MIN);
	uclamp_rq_inc_id(rq, req, eff, UCLAMP_MAX);
	rq->uclamp_flags &= ~CLAMP_FLAG_IDLE_HOLD;
}

void uclamp_rq_dec_clamps(struct rq *rq, struct uclamp_se *eff)
{
	uclamp_rq_dec_id(rq, eff, UCLAMP_MIN);
	uclamp_rq_dec_id(rq, eff, UCLAMP_MAX);
}

void uclamp_rq_inc(struct rq *rq, struct task_struct *p)
{
	if (!static_branch_unlikely(&sched_uclamp_used) || !p->sched_class->uclamp_enabled)
		return;
	struct uclamp_se *req = task_uclamp_req(p);
	uclamp_rq_inc_clamps(rq, req, task_uclamp_eff(p));
}

void uclamp_rq_dec(struct rq *rq, struct task_struct *p)
{
	if (!static_branch_unlikely(&sched_uclamp_used) || !p->sched_class->uclamp_enabled)
		return;
	struct uclamp_se *eff = task_uclamp_eff(p);
	if (eff)
		uclamp_rq_dec_clamps(rq, eff);
}

void uclamp_update_active(struct task_struct *p)
{
	struct uclamp_se *req = task_uclamp_req(p);
	struct uclamp_se *eff = task_uclamp_eff(p);
	struct rq_flags rf;

	struct rq *rq = task_rq_lock(p, &rf);
	for (int id = 0; id < UCLAMP_CNT; id++) {
		if (!eff[id].active)
			continue;
		uclamp_rq_dec_id(rq, eff, (enum uclamp_id)id);
		uclamp_rq_inc_id(rq, req, eff, (enum uclamp_id)id);
	}
	rq->uclamp_flags &= ~CLAMP_FLAG_IDLE_HOLD;
	task_rq_unlock(rq, p, &rf);
}

unsigned long uclamp_util_with(struct rq *rq, unsigned long util, struct task_struct *p)
{
	if (!static_branch_unlikely(&sched_uclamp_used))
		return util;
	unsigned long min_util = READ_ONCE(rq->uclamp[UCLAMP_MIN].value);
	unsigned long max_util = READ_ONCE(rq->uclamp[UCLAMP_MAX].value);
	if (p) {
		min_util = max(min_util, (unsigned long)uclamp_eff_value(p, UCLAMP_MIN));
		max_util = max(max_util, (unsigned long)uclamp_eff_value(p, UCLAMP_MAX));
	}
	if (min_util >= max_util)
		return min_util;
	return clamp(util, min_util, max_util);
}

/* --- task life and requests ----------------------------------------------------------------------------- */

void uclamp_fork(struct task_struct *p)
{
	struct uclamp_se *req = task_uclamp_req(p);
	struct uclamp_se *eff = task_uclamp_eff(p);
	for (int id = 0; id < UCLAMP_CNT; id++)
		eff[id].active = 0;
	if (likely(!p->sched_reset_on_fork))
		return;
	for (int id = 0; id < UCLAMP_CNT; id++)
		uclamp_se_set(&req[id], uclamp_none((enum uclamp_id)id), false);
}

int uclamp_validate(struct task_struct *p, const struct sched_attr *attr)
{
	struct uclamp_se *req = task_uclamp_req(p);
	unsigned int lower = req[UCLAMP_MIN].value;
	unsigned int upper = req[UCLAMP_MAX].value;
	if (attr->sched_flags & ATTR_FLAG_CLAMP_MIN)
		lower = attr->sched_util_min;
	if (attr->sched_flags & ATTR_FLAG_CLAMP_MAX)
		upper = attr->sched_util_max;
	if (lower > upper || upper > CAPACITY_FULL_SCALE)
		return -EINVAL;
	uclamp_switch_on();
	return 0;
}

/* Caller holds the task's run-queue lock with the task dequeued. */
void __setscheduler_uclamp(struct task_struct *p, const struct sched_attr *attr)
{
	lockdep_assert_held(&task_rq(p)->lock);
	struct uclamp_se *req = task_uclamp_req(p);
	for (int id = 0; id < UCLAMP_CNT; id++) {
		if (req[id].user_defined)
			continue;
		unsigned int value = uclamp_none((enum uclamp_id)id);
		/* Real-time and deadline tasks run boosted unless they say otherwise. */
		if (id == UCLAMP_MIN && p->prio < MAX_RT_PRIO)
			value = CAPACITY_FULL_SCALE;
		uclamp_se_set(&req[id], value, false);
	}
	if (attr->sched_flags & ATTR_FLAG_CLAMP_MIN)
		uclamp_se_set(&req[UCLAMP_MIN], attr->sched_util_min, true);
	if (attr->sched_flags & ATTR_FLAG_CLAMP_MAX)
		uclamp_se_set(&req[UCLAMP_MAX], attr->sched_util_max, true);
}

int sched_uclamp_sysctl_update(unsigned int util_min, unsigned int util_max)
{
	if (util_max > CAPACITY_FULL_SCALE || util_min > util_max)
		return -EINVAL;
	/* The switch may sleep: turn it on before the mutex, as every writer does. */
	bool changed = util_min != READ_ONCE(sysctl_sched_uclamp_util_min) ||
		       util_max != READ_ONCE(sysctl_sched_uclamp_util_max);
	if (changed)
		uclamp_switch_on();

	mutex_lock(&uclamp_mutex);
	if (util_min != sysctl_sched_uclamp_util_min) {
		sysctl_sched_uclamp_util_min = util_min;
		uclamp_se_set(&uclamp_default[UCLAMP_MIN], util_min, false);
	}
	if (util_max != sysctl_sched_uclamp_util_max) {
		sysctl_sched_uclamp_util_max = util_max;
		uclamp_se_set(&uclamp_default[UCLAMP_MAX], util_max, false);
	}
	mutex_unlock(&uclamp_mutex);
	return 0;
}
