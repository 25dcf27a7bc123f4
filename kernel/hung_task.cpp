/*
 * Hung-task detector: the "khungtaskd" thread wakes periodically and reports tasks that have
 * stayed in uninterruptible sleep, without being scheduled, for longer than a time-out.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/string.h>
#include <quarn/kstrtox.h>
#include <quarn/jiffies.h>
#include <quarn/atomic.h>
#include <quarn/kthread.h>
#include <quarn/notifier.h>
#include <quarn/panic.h>
#include <quarn/panic_notifier.h>
#include <quarn/rwlock.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/freezer.h>
#include <quarn/nmi.h>
#include <generated/compile.h>
#include <quarn/suspend.h>

/* Power-management notifier events. */
#define PM_HIBERNATION_PREPARE 0x0001
#define PM_POST_HIBERNATION    0x0002
#define PM_SUSPEND_PREPARE     0x0003
#define PM_POST_SUSPEND        0x0004
#define PM_RESTORE_PREPARE     0x0005
#define PM_POST_RESTORE        0x0006

unsigned int sysctl_hung_task_panic;
int sysctl_hung_task_check_count = 4194304; /* PID_MAX_LIMIT */
unsigned long sysctl_hung_task_timeout_secs = 120;
unsigned long sysctl_hung_task_check_interval_secs;
int sysctl_hung_task_warnings = 10;
/* The largest time-out whose jiffies still fit a signed long. */
const unsigned long hung_task_timeout_max = LONG_MAX / HZ;

/* A walk yields the CPU after this many jiffies (a tenth of a second). */
#define HUNG_TASK_LOCK_BREAK (HZ / 10)

static int did_panic;
static bool hung_task_call_panic;
static atomic_t reset_hung_task = ATOMIC_INIT(0);
static bool hung_detector_suspended;
static struct task_struct *watchdog_task;

static int hung_task_panic(struct notifier_block *nb, unsigned long event, void *ptr)
{
	did_panic = 1;
	return NOTIFY_DONE;
}

static struct notifier_block panic_block = {
	.notifier_call = hung_task_panic,
};

static int hungtask_pm_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
	switch (action) {
	case PM_SUSPEND_PREPARE:
	case PM_HIBERNATION_PREPARE:
	case PM_RESTORE_PREPARE:
		hung_detector_suspended = true;
		break;
	case PM_POST_SUSPEND:
	case PM_POST_HIBERNATION:
	case PM_POST_RESTORE:
		hung_detector_suspended = false;
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block hungtask_pm_nb = {
	.notifier_call = hungtask_pm_notify,
};

static int __init hung_task_panic_setup(char *str)
{
	int rc = kstrtouint(str, 0, &sysctl_hung_task_panic);
	if (rc)
		return rc;
	return 1;
}
__setup("hung_task_panic=", hung_task_panic_setup);

/* The kernel version text up to its first blank ("#1"). */
static const char uts_version[] = "#" QUARN_VERSION_NUMBER " SMP " QUARN_BUILD_DATE;

static void check_hung_task(struct task_struct *t, unsigned long timeout)
{
	unsigned long switch_count = t->nvcsw + t->nivcsw;

	/* Frozen tasks and those the freezer skips sleep there on purpose. */
	if (unlikely(t->flags & (PF_FROZEN | PF_FREEZER_SKIP)))
		return;
	/* Never switched out: it was just created and not yet run. */
	if (unlikely(!switch_count))
		return;

	if (switch_count != t->last_switch_count) {
		t->last_switch_count = switch_count;
		t->last_switch_time = jiffies;
		return;
	}
	if (time_is_after_jiffies(t->last_switch_time + timeout * HZ))
		return;

	if (sysctl_hung_task_panic) {
		console_verbose();
		hung_task_call_panic = true;
	}

	if (sysctl_hung_task_warnings) {
		if (sysctl_hung_task_warnings > 0)
			sysctl_hung_task_warnings--;
		pr_err("INFO: task %s:%d blocked for more than %ld seconds.\n", t->comm, task_pid_nr(t),
		       (long)((jiffies - t->last_switch_time) / HZ));
		pr_err("      %s %s %.*s\n", print_tainted(), QUARN_RELEASE, (int)strcspn(uts_version, " "), uts_version);
		pr_err("\"echo 0 > /proc/sys/kernel/hung_task_timeout_secs\" disables this message.\n");
		sched_show_task(t);
	}

	/* The report may have taken long. */
	touch_nmi_watchdog();
}

/*
 * Yield in the middle of a walk: the task list lock is dropped, so both tasks are pinned and
 * the walk goes on only if both are still on the list afterwards.
 */
static bool hung_task_lock_break(struct task_struct *t)
{
	bool alive;

	get_task_struct(t);
	read_unlock(&tasklist_lock);
	cond_resched();
	read_lock(&tasklist_lock);
	/* Unlinked from the task list only after it reached EXIT_DEAD (under the write lock). */
	alive = READ_ONCE(t->exit_state) != EXIT_DEAD;
	put_task_struct(t);
	return alive;
}

static void check_hung_uninterruptible_tasks(unsigned long timeout)
{
	int max_count = sysctl_hung_task_check_count;
	unsigned long last_break = jiffies;
	struct task_struct *t;

	/* After an oops or a panic the system is not trusted to report anything. */
	if (test_taint(TAINT_DIE) || did_panic)
		return;

	read_lock(&tasklist_lock);
	for_each_process(t) {
		if (!max_count--)
			break;
		if (time_after(jiffies, last_break + HUNG_TASK_LOCK_BREAK)) {
			if (!hung_task_lock_break(t))
				break;
			last_break = jiffies;
		}
		/* Exactly uninterruptible: killable and idle sleepers are not counted. */
		if (READ_ONCE(t->state) == TASK_UNINTERRUPTIBLE)
			check_hung_task(t, timeout);
	}
	read_unlock(&tasklist_lock);

	if (hung_task_call_panic) {
		trigger_all_cpu_backtrace();
		panic("hung_task: blocked tasks");
	}
}

static long hung_timeout_jiffies(unsigned long last_checked, unsigned long timeout)
{
	/* timeout of 0 disables the checks: sleep until the settings change. */
	return timeout ? (long)(last_checked - jiffies + timeout * HZ) : MAX_SCHEDULE_TIMEOUT;
}

void reset_hung_task_detector(void)
{
	atomic_set(&reset_hung_task, 1);
}

void hung_task_settings_changed(void)
{
	if (!IS_ERR_OR_NULL(watchdog_task))
		wake_up_process(watchdog_task);
}

static int watchdog(void *dummy)
{
	unsigned long hung_last_checked = jiffies;

	set_user_nice(current, 0);

	for (;;) {
		unsigned long timeout = READ_ONCE(sysctl_hung_task_timeout_secs);
		unsigned long interval = READ_ONCE(sysctl_hung_task_check_interval_secs);

		if (timeout > hung_task_timeout_max)
			timeout = hung_task_timeout_max;
		if (interval == 0 || interval > timeout)
			interval = timeout;

		long t = hung_timeout_jiffies(hung_last_checked, interval);
		if (t <= 0) {
			if (!atomic_xchg(&reset_hung_task, 0) && !hung_detector_suspended)
				check_hung_uninterruptible_tasks(timeout);
			hung_last_checked = jiffies;
			continue;
		}
		schedule_timeout_interruptible(t);
	}
	return 0;
}

static int __init hung_task_init(void)
{
	atomic_notifier_chain_register(&panic_notifier_list, &panic_block);
	register_pm_notifier(&hungtask_pm_nb);

	watchdog_task = kthread_run(watchdog, nullptr, "khungtaskd");
	return 0;
}
subsys_initcall(hung_task_init);
