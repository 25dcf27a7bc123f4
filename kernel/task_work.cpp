/* Task work: callbacks queued on a task that the task runs itself before returning to user mode. */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/sched.h>
#include <quarn/spinlock.h>
#include <quarn/task_work.h>

/* Once a task's list holds this, the task is exiting and takes no more work. */
static struct callback_head work_exited;

int task_work_add(struct task_struct *task, struct callback_head *work, bool notify)
{
	struct callback_head *head = READ_ONCE(task->task_works);

	do {
		if (unlikely(head == &work_exited))
			return -ESRCH;
		work->next = head;
	} while (!__atomic_compare_exchange_n(&task->task_works, &head, work, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_SEQ_CST));

	if (notify && !test_and_set_bit(TIF_NOTIFY_RESUME, &task->thread_info.flags))
		kick_process(task);
	return 0;
}

struct callback_head *task_work_cancel(struct task_struct *task, task_work_func_t func)
{
	struct callback_head **pprev = &task->task_works;
	struct callback_head *work;
	unsigned long flags;

	if (likely(!READ_ONCE(task->task_works)))
		return nullptr;

	/* The lock keeps task_work_run from detaching the list while an entry is unlinked here. */
	raw_spin_lock_irqsave(&task->pi_lock, flags);
	while ((work = READ_ONCE(*pprev))) {
		if (work->func != func) {
			pprev = &work->next;
		} else {
			struct callback_head *expected = work;
			if (__atomic_compare_exchange_n(pprev, &expected, work->next, false, __ATOMIC_SEQ_CST,
							__ATOMIC_SEQ_CST))
				break;
			/* A new entry was pushed in front: look at the same link again. */
		}
	}
	raw_spin_unlock_irqrestore(&task->pi_lock, flags);
	return work;
}

void task_work_run(void)
{
	struct task_struct *task = current;

	for (;;) {
		struct callback_head *work, *head;
		unsigned long flags;

		/*
		 * Detach the whole list; an exiting task with nothing left installs the sentinel
		 * so that no work can be added after its last run.
		 */
		raw_spin_lock_irqsave(&task->pi_lock, flags);
		work = READ_ONCE(task->task_works);
		do {
			head = nullptr;
			/* Ran its last work already: the sentinel itself is not work. */
			if (work == &work_exited) {
				work = nullptr;
				break;
			}
			if (!work) {
				if (task->flags & PF_EXITING)
					head = &work_exited;
				else
					break;
			}
		} while (!__atomic_compare_exchange_n(&task->task_works, &work, head, false, __ATOMIC_SEQ_CST,
						      __ATOMIC_SEQ_CST));
		raw_spin_unlock_irqrestore(&task->pi_lock, flags);

		if (!work)
			break;

		do {
			struct callback_head *next = work->next;
			work->func(work);
			work = next;
			cond_resched();
		} while (work);
	}
}
