/*
 * Utilisation clamps: the per-task requested and effective clamp records and the per-run-queue
 * buckets that aggregate the effective clamps of the runnable tasks by maximum.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/sched/uclamp.h>

struct uclamp_bucket {
	unsigned long value : 11; /* largest clamp among the tasks counted */
	unsigned long tasks : 53;
};

/* A run queue's aggregate for one clamp index. Guarded by the run-queue lock; value is read without it. */
struct uclamp_rq {
	unsigned int value;
	struct uclamp_bucket bucket[CLAMP_BUCKET_COUNT];
};

/* rq->uclamp_flags: no task counted for the maximum; the last maximum is held while idle. */
#define CLAMP_FLAG_IDLE_HOLD 0x01

static constexpr unsigned int uclamp_bucket_id(unsigned int clamp_value)
{
	unsigned int id = clamp_value / CLAMP_BUCKET_WIDTH;
	return id < CLAMP_BUCKET_COUNT - 1 ? id : CLAMP_BUCKET_COUNT - 1;
}

static constexpr unsigned int uclamp_none(enum uclamp_id clamp_id)
{
	return clamp_id == UCLAMP_MIN ? 0 : CAPACITY_FULL_SCALE;
}

static inline void uclamp_se_set(struct uclamp_se *uc_se, unsigned int value, bool user_defined)
{
	uc_se->value = value & 0x7ff;
	uc_se->bucket_id = uclamp_bucket_id(value) & 0x7;
	uc_se->user_defined = user_defined;
}

/* The clamp records of a task: uclamp_req (requested) and uclamp (effective as last counted). */
static inline struct uclamp_se *task_uclamp_req(struct task_struct *p)
{
	return p->uclamp_req;
}
static inline struct uclamp_se *task_uclamp_eff(struct task_struct *p)
{
	return p->uclamp;
}

struct rq;
struct task_struct;
struct sched_attr;

extern unsigned int sysctl_sched_uclamp_util_min;
extern unsigned int sysctl_sched_uclamp_util_max;
extern struct uclamp_se uclamp_default[UCLAMP_CNT];

bool uclamp_is_used(void);
void init_uclamp(void);
void uclamp_rq_inc(struct rq *rq, struct task_struct *p);
void uclamp_rq_dec(struct rq *rq, struct task_struct *p);
unsigned int uclamp_eff_value(struct task_struct *p, enum uclamp_id clamp_id);
unsigned long uclamp_util_with(struct rq *rq, unsigned long util, struct task_struct *p);
void uclamp_fork(struct task_struct *p);
int uclamp_validate(struct task_struct *p, const struct sched_attr *attr);
void __setscheduler_uclamp(struct task_struct *p, const struct sched_attr *attr);
void uclamp_update_active(struct task_struct *p);
/* The body of the "sched_util_clamp_min"/"sched_util_clamp_max" writes: -EINVAL leaves both unchanged. */
int sched_uclamp_sysctl_update(unsigned int util_min, unsigned int util_max);

/* The run-queue bookkeeping behind uclamp_rq_inc/dec, on a task's clamp records; caller holds rq->lock. */
void uclamp_rq_inc_clamps(struct rq *rq, const struct uclamp_se *req, struct uclamp_se *eff);
void uclamp_rq_dec_clamps(struct rq *rq, struct uclamp_se *eff);
/* The effective clamp of a task's request after the system limits. */
struct uclamp_se uclamp_eff_get_req(const struct uclamp_se *req, enum uclamp_id clamp_id);
unsigned int uclamp_eff_value_clamps(const struct uclamp_se *req, const struct uclamp_se *eff,
				     enum uclamp_id clamp_id);
