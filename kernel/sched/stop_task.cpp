/*
 * The stop class: the highest class, holding only each CPU's stopper thread, which therefore
 * preempts everything else on its CPU. It keeps no queue: the stopper is runnable exactly when
 * it is queued.
 */
#include <quarn/kernel.h>
#include <quarn/bug.h>
#include "sched.h"

static int select_task_rq_stop(struct task_struct *p, int cpu, int sd_flag, int flags)
{
	return (int)task_cpu(p); /* the stopper never moves */
}

static int balance_stop(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	return rq->stop && task_on_rq_queued(rq->stop);
}

static void check_preempt_curr_stop(struct rq *rq, struct task_struct *p, int flags)
{
	/* the stopper is never preempted */
}

static void set_next_task_stop(struct rq *rq, struct task_struct *stop, bool first)
{
	stop->se.exec_start = rq_clock_task(rq);
}

static struct task_struct *pick_next_task_stop(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	WARN_ON_ONCE(prev || rf);
	if (!rq->stop || !task_on_rq_queued(rq->stop))
		return nullptr;
	set_next_task_stop(rq, rq->stop, true);
	return rq->stop;
}

static void enqueue_task_stop(struct rq *rq, struct task_struct *p, int flags)
{
	add_nr_running(rq, 1);
	if (rq->nr_running == 2 && rq->rd && !READ_ONCE(rq->rd->overload))
		WRITE_ONCE(rq->rd->overload, 1);
}

static void dequeue_task_stop(struct rq *rq, struct task_struct *p, int flags)
{
	sub_nr_running(rq, 1);
}

static void yield_task_stop(struct rq *rq)
{
	BUG(); /* the stopper never yields */
}

/* Charges the stopper's run time since it was picked. */
static void put_prev_task_stop(struct rq *rq, struct task_struct *prev)
{
	struct task_struct *curr = rq->curr;
	s64 delta_exec = (s64)(rq_clock_task(rq) - curr->se.exec_start);
	if (unlikely(delta_exec < 0))
		delta_exec = 0;
	if ((u64)delta_exec > curr->se.statistics.exec_max)
		curr->se.statistics.exec_max = (u64)delta_exec;
	curr->se.sum_exec_runtime += (u64)delta_exec;
	curr->se.exec_start = rq_clock_task(rq);
}

static void task_tick_stop(struct rq *rq, struct task_struct *curr, int queued)
{
}

static void switched_to_stop(struct rq *rq, struct task_struct *p)
{
	BUG(); /* no task enters this class through a class change */
}

static void prio_changed_stop(struct rq *rq, struct task_struct *p, int oldprio)
{
	BUG(); /* the stopper's priority never changes */
}

static unsigned int get_rr_interval_stop(struct rq *rq, struct task_struct *task)
{
	return 0;
}

static void update_curr_stop(struct rq *rq)
{
}

const struct sched_class stop_sched_class = {
	.next = &dl_sched_class,
	.uclamp_enabled = 0,
	.enqueue_task = enqueue_task_stop,
	.dequeue_task = dequeue_task_stop,
	.yield_task = yield_task_stop,
	.yield_to_task = nullptr,
	.check_preempt_curr = check_preempt_curr_stop,
	.pick_next_task = pick_next_task_stop,
	.put_prev_task = put_prev_task_stop,
	.set_next_task = set_next_task_stop,
	.balance = balance_stop,
	.select_task_rq = select_task_rq_stop,
	.migrate_task_rq = nullptr,
	.task_woken = nullptr,
	.set_cpus_allowed = set_cpus_allowed_common,
	.rq_online = nullptr,
	.rq_offline = nullptr,
	.task_tick = task_tick_stop,
	.task_fork = nullptr,
	.task_dead = nullptr,
	.switched_from = nullptr,
	.switched_to = switched_to_stop,
	.prio_changed = prio_changed_stop,
	.get_rr_interval = get_rr_interval_stop,
	.update_curr = update_curr_stop,
	.task_change_group = nullptr,
};

/*
 * Installs `stop` as cpu's stopper (null removes it). The stopper carries the policy and
 * priority of a FIFO-99 task but lives in the stop class; a replaced stopper falls back to the
 * real-time class.
 */
void sched_set_stop_task(int cpu, struct task_struct *stop)
{
	struct task_struct *old_stop = cpu_rq(cpu)->stop;

	if (stop) {
		stop->policy = SCHED_FIFO;
		stop->rt_priority = MAX_RT_PRIO - 1;
		stop->normal_prio = stop->prio = MAX_RT_PRIO - 1 - (int)stop->rt_priority;
		stop->sched_class = &stop_sched_class;
	}
	cpu_rq(cpu)->stop = stop;
	if (old_stop)
		old_stop->sched_class = &rt_sched_class;
}
