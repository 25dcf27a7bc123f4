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
#include <quarn/slab.h>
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

/*
 * A task the current grace period waits for. The records live outside the task structure;
 * the reference taken on the task keeps it valid until the record is dropped.
 */
struct rcu_tasks_holdout {
	struct task_struct *task;
	unsigned long rcu_tasks_nvcsw;
	bool rcu_tasks_holdout;
};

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

static bool rcu_tasks_holdout_done(struct rcu_tasks_holdout *h)
{
	struct task_struct *t = h->task;
	return !READ_ONCE(h->rcu_tasks_holdout) || h->rcu_tasks_nvcsw != READ_ONCE(t->nvcsw) ||
	       !READ_ONCE(t->on_rq);
}

static void check_holdout_task(struct rcu_tasks_holdout *h, bool needreport, bool *firstreport)
{
	struct task_struct *t = h->task;

	if (rcu_tasks_holdout_done(h)) {
		WRITE_ONCE(h->rcu_tasks_holdout, false);
		put_task_struct(t);
		h->task = nullptr;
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
		 h->rcu_tasks_nvcsw, t->nvcsw, h->rcu_tasks_holdout, -1, (int)task_cpu(t));
	pr_alert("%s pid %d\n", t->comm, t->pid);
}

/* Snapshot the runnable tasks into an array; retries with more room when tasks were added. */
static struct rcu_tasks_holdout *rcu_tasks_collect(int *nr)
{
	for (;;) {
		struct task_struct *g;
		int n = 0;
		rcu_read_lock();
		for_each_process(g)
			n++;
		rcu_read_unlock();

		int room = n + 16;
		struct rcu_tasks_holdout *hs = (struct rcu_tasks_holdout *)kcalloc(room, sizeof(struct rcu_tasks_holdout), GFP_KERNEL);
		if (!hs) {
			schedule_timeout_uninterruptible(HZ / 10);
			continue;
		}
		int used = 0;
		bool overflow = false;
		rcu_read_lock();
		for_each_process(g) {
			if (g == current || !READ_ONCE(g->on_rq) || is_idle_task(g))
				continue;
			if (used == room) {
				overflow = true;
				break;
			}
			get_task_struct(g);
			hs[used].task = g;
			hs[used].rcu_tasks_nvcsw = READ_ONCE(g->nvcsw);
			WRITE_ONCE(hs[used].rcu_tasks_holdout, true);
			used++;
		}
		rcu_read_unlock();
		if (!overflow) {
			*nr = used;
			return hs;
		}
		for (int i = 0; i < used; i++)
			put_task_struct(hs[i].task);
		kfree(hs);
	}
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

		int nr = 0;
		struct rcu_tasks_holdout *hs = rcu_tasks_collect(&nr);

		synchronize_srcu(&tasks_rcu_exit_srcu);

		unsigned long lastreport = jiffies;
		int fract = 10;
		int left = nr;
		while (left) {
			schedule_timeout_interruptible(HZ / fract);
			if (fract > 1)
				fract--;
			int rtst = READ_ONCE(rcu_task_stall_timeout);
			bool needreport = rtst > 0 && time_after(jiffies, lastreport + (unsigned long)rtst);
			if (needreport)
				lastreport = jiffies;
			bool firstreport = true;
			WARN_ON(signal_pending(current));
			left = 0;
			for (int i = 0; i < nr; i++) {
				if (!hs[i].task)
					continue;
				check_holdout_task(&hs[i], needreport, &firstreport);
				if (hs[i].task)
					left++;
				cond_resched();
			}
		}
		kfree(hs);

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
