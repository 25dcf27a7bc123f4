/*
 * Pushing a waiting task of a class that places tasks by priority or deadline (real-time and
 * deadline) to another CPU. The class supplies a policy with:
 *   overloaded(rq)               the class is marked overloaded on rq
 *   pick_next_pushable(rq)       rq's most urgent pushable task, or null
 *   runs_here_soon(rq, p)        p will soon run on rq anyway: reschedule instead of pushing
 *   find_target_cpu(p)           a CPU running less urgent work that p may use, or -1
 *   can_take(target, p)          target's own work is less urgent than p
 *   in_class(p)                  p still belongs to the class
 *   activate_on(target, p)       enqueue p on target (target locked)
 */
#pragma once
#include "sched.h"

/* Both run queues locked with a target that can take `task`, or null (rq alone locked). */
template <typename Cls>
static struct rq *find_lock_target_rq(struct task_struct *task, struct rq *rq)
{
	struct rq *target = nullptr;

	for (int tries = 0; tries < 3; tries++) {
		int cpu = Cls::find_target_cpu(task);
		if (cpu == -1 || cpu == rq->cpu)
			break;
		target = cpu_rq(cpu);
		if (!Cls::can_take(target, task)) {
			/* The target got more urgent work meanwhile: no point in trying another. */
			target = nullptr;
			break;
		}
		if (double_lock_balance(rq, target)) {
			/* rq was unlocked: the task may have moved, run, or left the class. */
			if (unlikely(task_rq(task) != rq ||
				     !cpumask_test_cpu((unsigned int)target->cpu, task->cpus_ptr) ||
				     task_running(rq, task) || !Cls::in_class(task) || !task_on_rq_queued(task))) {
				double_unlock_balance(rq, target);
				target = nullptr;
				break;
			}
		}
		if (Cls::can_take(target, task))
			break;
		double_unlock_balance(rq, target);
		target = nullptr;
	}
	return target;
}

/* Moves rq's most urgent pushable task to a CPU that can take it; 1 when it moved one. */
template <typename Cls>
static int push_one_task(struct rq *rq)
{
	if (!Cls::overloaded(rq))
		return 0;
	struct task_struct *next_task = Cls::pick_next_pushable(rq);
	if (!next_task)
		return 0;
	int ret = 0;
	struct rq *target;
retry:
	if (WARN_ON(next_task == rq->curr))
		return 0;
	if (Cls::runs_here_soon(rq, next_task)) {
		resched_curr(rq);
		return 0;
	}
	get_task_struct(next_task);
	target = find_lock_target_rq<Cls>(next_task, rq);
	if (!target) {
		struct task_struct *task = Cls::pick_next_pushable(rq);
		if (task == next_task || !task)
			goto out;
		put_task_struct(next_task);
		next_task = task;
		goto retry;
	}
	deactivate_task(rq, next_task, 0);
	set_task_cpu(next_task, (unsigned int)target->cpu);
	Cls::activate_on(target, next_task);
	resched_curr(target);
	ret = 1;
	double_unlock_balance(rq, target);
out:
	put_task_struct(next_task);
	return ret;
}
