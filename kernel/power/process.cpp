/*
 * Freezing of tasks for system sleep: raise the freezing state, ask every task to freeze, poll
 * with a growing back-off until all that matter are frozen or the time limit or a wake-up event
 * ends the attempt, report the refusing tasks, and thaw everything again in a fixed order.
 */
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/freezer.h>
#include <quarn/jiffies.h>
#include <quarn/timer.h>
#include <quarn/timekeeping.h>
#include <quarn/preempt.h>
#include <quarn/rwlock.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/umh.h>
#include <quarn/bootsteps.h>
#include <quarn/suspend.h>
#include <quarn/oom.h>
#include <quarn/cpuset.h>
#include <quarn/workqueue.h>

unsigned int freeze_timeout_msecs = 20 * MSEC_PER_SEC;

extern bool pm_debug_messages_on;

static int try_to_freeze_tasks(bool user_only)
{
	struct task_struct *p;
	unsigned long end_time;
	unsigned int pending;
	bool wq_busy = false;
	bool wakeup = false;
	int sleep_usecs = USEC_PER_MSEC;

	u64 start = ktime_get_boottime_ns();
	end_time = jiffies + msecs_to_jiffies(freeze_timeout_msecs);

	if (!user_only)
		freeze_workqueues_begin();

	for (;;) {
		pending = 0;
		read_lock(&tasklist_lock);
		for_each_process(p) {
			if (p == current || !freeze_task(p))
				continue;
			if (!freezer_should_skip(p))
				pending++;
		}
		read_unlock(&tasklist_lock);

		if (!user_only) {
			wq_busy = freeze_workqueues_busy();
			pending += wq_busy;
		}

		if (!pending || time_after(jiffies, end_time))
			break;
		if (pm_wakeup_pending()) {
			wakeup = true;
			break;
		}

		usleep_range(sleep_usecs / 2, sleep_usecs);
		if (sleep_usecs < 8 * USEC_PER_MSEC)
			sleep_usecs *= 2;
	}

	u64 elapsed_msecs = (ktime_get_boottime_ns() - start) / NSEC_PER_MSEC;

	if (pending) {
		pr_cont("\n");
		pr_err("Freezing of tasks %s after %d.%03d seconds (%d tasks refusing to freeze, wq_busy=%d):\n",
		       wakeup ? "aborted" : "failed", (int)(elapsed_msecs / 1000), (int)(elapsed_msecs % 1000),
		       (int)(pending - wq_busy), wq_busy);
		if (wq_busy)
			show_workqueue_state();
		if (!wakeup || pm_debug_messages_on) {
			read_lock(&tasklist_lock);
			for_each_process(p) {
				if (p != current && !freezer_should_skip(p) && freezing(p) && !frozen(p))
					sched_show_task(p);
			}
			read_unlock(&tasklist_lock);
		}
		return -EBUSY;
	}

	pr_cont("(elapsed %d.%03d seconds) ", (int)(elapsed_msecs / 1000), (int)(elapsed_msecs % 1000));
	return 0;
}

int freeze_processes(void)
{
	int error = __usermodehelper_disable(UMH_FREEZING);
	if (error)
		return error;

	current->flags |= PF_SUSPEND_TASK;
	if (!pm_freezing)
		atomic_inc(&system_freezing_cnt);

	pm_wakeup_clear(true);
	pr_info("Freezing user space processes ... ");
	pm_freezing = true;
	error = try_to_freeze_tasks(true);
	if (!error) {
		__usermodehelper_set_disable_depth(UMH_DISABLED);
		pr_cont("done.");
	}
	pr_cont("\n");
	BUG_ON(in_atomic());

	if (!error && !oom_killer_disable(msecs_to_jiffies(freeze_timeout_msecs)))
		error = -EBUSY;

	if (error)
		thaw_processes();
	return error;
}

int freeze_kernel_threads(void)
{
	pr_info("Freezing remaining freezable tasks ... ");
	pm_nosig_freezing = true;
	int error = try_to_freeze_tasks(false);
	if (!error)
		pr_cont("done.");
	pr_cont("\n");
	BUG_ON(in_atomic());

	if (error)
		thaw_kernel_threads();
	return error;
}

void thaw_processes(void)
{
	struct task_struct *p;
	struct task_struct *curr = current;

	if (pm_freezing)
		atomic_dec(&system_freezing_cnt);
	pm_freezing = false;
	pm_nosig_freezing = false;

	oom_killer_enable();

	pr_info("Restarting tasks ... ");

	__usermodehelper_set_disable_depth(UMH_FREEZING);
	thaw_workqueues();
	cpuset_wait_for_hotplug();

	read_lock(&tasklist_lock);
	for_each_process(p) {
		/* Only the caller may be the suspend task. */
		WARN_ON((p != curr) && (p->flags & PF_SUSPEND_TASK));
		__thaw_task(p);
	}
	read_unlock(&tasklist_lock);

	WARN_ON(!(curr->flags & PF_SUSPEND_TASK));
	curr->flags &= ~PF_SUSPEND_TASK;

	usermodehelper_enable();

	schedule();
	pr_cont("done.\n");
}

void thaw_kernel_threads(void)
{
	struct task_struct *p;

	pm_nosig_freezing = false;
	pr_info("Restarting kernel threads ... ");

	thaw_workqueues();

	read_lock(&tasklist_lock);
	for_each_process(p) {
		if (p->flags & (PF_KTHREAD | PF_WQ_WORKER))
			__thaw_task(p);
	}
	read_unlock(&tasklist_lock);

	schedule();
	pr_cont("done.\n");
}
