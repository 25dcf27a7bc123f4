/*
 * The stop, deadline and real-time classes as empty tables: no task can enter them yet, so
 * each offers nothing to pick and the class chain (stop, deadline, real-time, fair, idle)
 * stays intact for the core's walks.
 */
#include <quarn/kernel.h>
#include "sched.h"

static struct task_struct *pick_next_task_none(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	return nullptr;
}

static int balance_none(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	return 0;
}

static void no_task_op(struct rq *rq, struct task_struct *p, int flags)
{
	WARN_ON_ONCE(1);
}

static void put_prev_none(struct rq *rq, struct task_struct *p) {}
static void set_next_none(struct rq *rq, struct task_struct *p, bool first) {}
static void task_tick_none(struct rq *rq, struct task_struct *p, int queued) {}
static void update_curr_none(struct rq *rq) {}
static void yield_none(struct rq *rq) {}
static unsigned int rr_interval_none(struct rq *rq, struct task_struct *task) { return 0; }
static int select_task_rq_none(struct task_struct *p, int cpu, int sd_flag, int flags) { return (int)task_cpu(p); }

#define EMPTY_CLASS(name, nextclass, uclamp)                  \
	const struct sched_class name = {                     \
		.next = (nextclass),                          \
		.uclamp_enabled = (uclamp),                   \
		.enqueue_task = no_task_op,                   \
		.dequeue_task = no_task_op,                   \
		.yield_task = yield_none,                     \
		.yield_to_task = nullptr,                     \
		.check_preempt_curr = no_task_op,             \
		.pick_next_task = pick_next_task_none,        \
		.put_prev_task = put_prev_none,               \
		.set_next_task = set_next_none,               \
		.balance = balance_none,                      \
		.select_task_rq = select_task_rq_none,        \
		.migrate_task_rq = nullptr,                   \
		.task_woken = nullptr,                        \
		.set_cpus_allowed = set_cpus_allowed_common,  \
		.rq_online = nullptr,                         \
		.rq_offline = nullptr,                        \
		.task_tick = task_tick_none,                  \
		.task_fork = nullptr,                         \
		.task_dead = nullptr,                         \
		.switched_from = nullptr,                     \
		.switched_to = nullptr,                       \
		.prio_changed = nullptr,                      \
		.get_rr_interval = rr_interval_none,          \
		.update_curr = update_curr_none,              \
		.task_change_group = nullptr,                 \
	}

EMPTY_CLASS(stop_sched_class, &dl_sched_class, 0);
EMPTY_CLASS(dl_sched_class, &rt_sched_class, 0);
EMPTY_CLASS(rt_sched_class, &fair_sched_class, 1);
