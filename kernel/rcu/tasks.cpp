/*
 * Tasks RCU: a grace period ends once every task that was runnable at its start has blocked
 * voluntarily at least once or left the run queue, so code that a preempted task may still be
 * executing (generated trampolines) can be freed safely. One global callback list and one
 * kernel thread, "rcu_tasks_kthread", which batches callbacks into slow grace periods.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/rcupdate.h>
#include <quarn/rcupdate_wait.h>
#include <quarn/srcu.h>
#include <quarn/sched.h>
#include <quarn/kthread.h>
#include <quarn/wait.h>
#include <quarn/jiffies.h>
#include <quarn/bottom_half.h>
#include <quarn/printk.h>
#include <asm/irqflags.h>
#include "rcu.h"

extern int rcu_task_stall_timeout;

static struct rcu_head *rcu_tasks_cbs_head;
static struct rcu_head **rcu_tasks_cbs_tail = &rcu_tasks_cbs_head;
static DEFINE_RAW_SPINLOCK(rcu_tasks_cbs_lock);
static DECLARE_WAIT_QUEUE_HEAD(rcu_tasks_cbs_wq);
static struct task_struct *rcu_tasks_kthread_ptr;
DEFINE_STATIC_SRCU(tasks_rcu_exit_srcu);

void call_rcu_tasks(struct rcu_head *rhp, rcu_callback_t func)
{
	unsigned long flags;
	bool needwake;

	rhp->next = nullptr;
	rhp->func = func;
	raw_spin_lock_irqsave(&rcu_tasks_cbs_lock, flags);
	needwake = !rcu_tasks_cbs_head;
	WRITE_ONCE(*rcu_tasks_cbs_tail, rhp);
	rcu_tasks_cbs_tail = &rhp->next;
	raw_spin_unlock_irqrestore(&rcu_tasks_cbs_lock, flags);
	if (needwake && READ_ONCE(rcu_tasks_kthread_ptr))
		wake_up(&rcu_tasks_cbs_wq);
}

void synchronize_rcu_tasks(void)
{
	wait_rcu_gp(call_rcu_tasks);
}

void rcu_barrier_tasks(void)
{
	synchronize_rcu_tasks();
}

/*
 * Exiting tasks: a task that has left the task list can no longer be seen by the holdout scan,
 * so it holds a read-side section of the exit SRCU domain from early in its exit until late.
 */
void exit_tasks_rcu_start(void)
{
	preempt_disable();
	current->rcu_tasks_idx = (u8)__srcu_read_lock(&tasks_rcu_exit_srcu);
	preempt_enable();
}

void exit_tasks_rcu_finish(void)
{
	preempt_disable();
	__srcu_read_unlock(&tasks_rcu_exit_srcu, current->rcu_tasks_idx);
	preempt_enable();
}

/* Drop `t` from the holdout list once it passed a quiescent state; report it if asked. */
static void check_holdout_task(struct task_struct *t, bool needreport, bool *firstreport)
{
	if (!READ_ONCE(t->rcu_tasks_holdout) || t->rcu_tasks_nvcsw != READ_ONCE(t->nvcsw) ||
	    !READ_ONCE(t->on_rq)) {
		WRITE_ONCE(t->rcu_tasks_holdout, 0);
		list_del_init(&t->rcu_tasks_holdout_list);
		put_task_struct(t);
		return;
	}
	rcu_request_urgent_qs_task(t);
	if (!needreport)
		return;
	if (*firstreport) {
		pr_err("INFO: rcu_tasks detected stalls on tasks:\n");
		*firstreport = false;
	}
	pr_alert("%p: %c%c nvcsw: %lu/%lu holdout: %d idle_cpu: %d/%d\n", t, ".I"[is_idle_task(t)], '.',
		 t->rcu_tasks_nvcsw, t->nvcsw, t->rcu_tasks_holdout, t->rcu_tasks_idle_cpu, (int)task_cpu(t));
	sched_show_task(t);
}

/* Every task runnable now, pinned and marked; the caller waits until each has passed. */
static void rcu_tasks_collect(struct list_head *holdouts)
{
	struct task_struct *g;

	rcu_read_lock();
	for_each_process(g) {
		if (g == current || !READ_ONCE(g->on_rq) || is_idle_task(g))
			continue;
		get_task_struct(g);
		g->rcu_tasks_nvcsw = READ_ONCE(g->nvcsw);
		WRITE_ONCE(g->rcu_tasks_holdout, 1);
		list_add(&g->rcu_tasks_holdout_list, holdouts);
	}
	rcu_read_unlock();
}

static int rcu_tasks_kthread(void *arg)
{
	unsigned long flags;
	struct rcu_head *list;
	struct rcu_head *next;

	for (;;) {
		raw_spin_lock_irqsave(&rcu_tasks_cbs_lock, flags);
		list = rcu_tasks_cbs_head;
		rcu_tasks_cbs_head = nullptr;
		rcu_tasks_cbs_tail = &rcu_tasks_cbs_head;
		raw_spin_unlock_irqrestore(&rcu_tasks_cbs_lock, flags);

		if (!list) {
			wait_event_interruptible(rcu_tasks_cbs_wq, READ_ONCE(rcu_tasks_cbs_head));
			if (!rcu_tasks_cbs_head) {
				WARN_ON(signal_pending(current));
				schedule_timeout_interruptible(HZ / 10);
			}
			continue;
		}

		synchronize_rcu();

		LIST_HEAD(rcu_tasks_holdouts);
		rcu_tasks_collect(&rcu_tasks_holdouts);

		synchronize_srcu(&tasks_rcu_exit_srcu);

		unsigned long lastreport = jiffies;
		int fract = 10;
		while (!list_empty(&rcu_tasks_holdouts)) {
			schedule_timeout_interruptible(HZ / fract);
			if (fract > 1)
				fract--;
			int rtst = READ_ONCE(rcu_task_stall_timeout);
			bool needreport = rtst > 0 && time_after(jiffies, lastreport + (unsigned long)rtst);
			if (needreport)
				lastreport = jiffies;
			bool firstreport = true;
			WARN_ON(signal_pending(current));
			struct task_struct *t, *t1;
			list_for_each_entry_safe(t, t1, &rcu_tasks_holdouts, rcu_tasks_holdout_list) {
				check_holdout_task(t, needreport, &firstreport);
				cond_resched();
			}
		}

		synchronize_rcu();

		while (list) {
			next = list->next;
			local_bh_disable();
			list->func(list);
			local_bh_enable();
			list = next;
			cond_resched();
		}
		schedule_timeout_uninterruptible(HZ / 10);
	}
	return 0;
}

static int __init rcu_spawn_tasks_kthread(void)
{
	struct task_struct *t = kthread_run(rcu_tasks_kthread, nullptr, "rcu_tasks_kthread");
	if (WARN_ONCE(IS_ERR(t), "%s: Could not start Tasks-RCU grace-period kthread, OOM is now expected behavior\n",
		      __func__))
		return 0;
	smp_mb();
	WRITE_ONCE(rcu_tasks_kthread_ptr, t);
	return 0;
}
core_initcall(rcu_spawn_tasks_kthread);
