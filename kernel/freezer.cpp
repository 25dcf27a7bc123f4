/*
 * The per-task freezer: whether a task should freeze, waking it so that it notices, the
 * refrigerator in which it waits, and thawing. Which tasks are asked, and when, is the
 * business of the callers (system sleep, control-group freezers).
 */
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/freezer.h>
#include <quarn/kthread.h>
#include <quarn/spinlock.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>

atomic_t system_freezing_cnt = ATOMIC_INIT(0);
bool pm_freezing;
bool pm_nosig_freezing;

/* Orders PF_FROZEN changes against freeze_task and __thaw_task, so that no thaw is lost. */
static DEFINE_SPINLOCK(freezer_lock);

bool freezing_slow_path(struct task_struct *p)
{
	if (p->flags & (PF_NOFREEZE | PF_SUSPEND_TASK))
		return false;
	/* An out-of-memory victim must be able to exit and release its memory. */
	if (test_tsk_thread_flag(p, TIF_MEMDIE))
		return false;
	if (pm_nosig_freezing || cgroup_freezing(p))
		return true;
	if (pm_freezing && !(p->flags & PF_KTHREAD))
		return true;
	return false;
}

bool __refrigerator(bool check_kthr_stop)
{
	long save = current->state;
	bool was_frozen = false;

	pr_debug("%s entered refrigerator\n", current->comm);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);

		spin_lock_irq(&freezer_lock);
		current->flags |= PF_FROZEN;
		if (!freezing(current) || (check_kthr_stop && kthread_should_stop()))
			current->flags &= ~PF_FROZEN;
		spin_unlock_irq(&freezer_lock);

		if (!(current->flags & PF_FROZEN))
			break;
		was_frozen = true;
		schedule();
	}
	pr_debug("%s left refrigerator\n", current->comm);

	set_current_state(save);
	return was_frozen;
}

bool freeze_task(struct task_struct *p)
{
	unsigned long flags;

	/* A task in a sleep that counts as frozen needs no wake-up. */
	if (freezer_should_skip(p))
		return false;

	spin_lock_irqsave(&freezer_lock, flags);
	if (!freezing(p) || frozen(p)) {
		spin_unlock_irqrestore(&freezer_lock, flags);
		return false;
	}
	if (!(p->flags & PF_KTHREAD))
		signal_wake_up_state(p, 0); /* user tasks freeze on their way through signal handling */
	else
		wake_up_state(p, TASK_INTERRUPTIBLE);
	spin_unlock_irqrestore(&freezer_lock, flags);
	return true;
}

void __thaw_task(struct task_struct *p)
{
	unsigned long flags;

	spin_lock_irqsave(&freezer_lock, flags);
	if (frozen(p))
		wake_up_process(p);
	spin_unlock_irqrestore(&freezer_lock, flags);
}

bool set_freezable(void)
{
	_cond_resched();
	spin_lock_irq(&freezer_lock);
	current->flags &= ~PF_NOFREEZE;
	spin_unlock_irq(&freezer_lock);
	return try_to_freeze();
}
