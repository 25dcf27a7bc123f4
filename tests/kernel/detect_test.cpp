/*
 * The freezer (which tasks freeze, parking and resuming a freezable kernel thread), the
 * soft-lockup detector (a spinning thread is reported once; touching prevents it) and the
 * hung-task detector (a long uninterruptible sleep is reported).
 */
#include <quarn/ktest.h>
#include <quarn/kthread.h>
#include <quarn/freezer.h>
#include <quarn/nmi.h>
#include <quarn/delay.h>
#include <quarn/jiffies.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/sched_clock.h>
#include "sched_test_util.h"
#include "text_log.h"

/* --- freezer --------------------------------------------------------------------------------- */

static int idle_fn(void *arg)
{
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return 0;
}

static void freezer_who_freezes(struct ktest *t)
{
	struct task_struct *p = kthread_create(idle_fn, nullptr, "frz-probe");
	KASSERT_FALSE(t, IS_ERR(p));
	unsigned int saved_flags = p->flags;
	static const struct {
		unsigned int set, clear;
		bool pm, nosig;
		bool expect;
	} cases[] = {
		/* A kernel thread that never opted in is never frozen. */
		{ 0, 0, true, true, false },
		/* Opted in: frozen only once kernel threads are frozen too. */
		{ 0, PF_NOFREEZE, true, false, false },
		{ 0, PF_NOFREEZE, true, true, true },
		/* A user task freezes with user space. */
		{ 0, PF_NOFREEZE | PF_KTHREAD, true, false, true },
		/* The task driving the suspend never freezes. */
		{ PF_SUSPEND_TASK, PF_NOFREEZE | PF_KTHREAD, true, true, false },
		/* No freezing condition at all. */
		{ 0, PF_NOFREEZE | PF_KTHREAD, false, false, false },
	};

	unsigned long flags;
	local_irq_save(flags);
	bool pm = pm_freezing, nosig = pm_nosig_freezing;
	atomic_inc(&system_freezing_cnt);
	int i = 0;
	bool got[sizeof(cases) / sizeof(cases[0])];
	for (const auto &c : cases) {
		p->flags = (saved_flags | c.set) & ~c.clear;
		pm_freezing = c.pm;
		pm_nosig_freezing = c.nosig;
		got[i++] = freezing(p);
	}
	p->flags = saved_flags;
	pm_freezing = pm;
	pm_nosig_freezing = nosig;
	atomic_dec(&system_freezing_cnt);
	local_irq_restore(flags);

	for (i = 0; i < (int)(sizeof(cases) / sizeof(cases[0])); i++)
		KEXPECT_EQ(t, got[i], cases[i].expect);
	/* Without any freezing condition the fast test answers no. */
	KEXPECT_FALSE(t, freezing(p));
	kthread_stop(p);
}

struct frz_ctx {
	unsigned long loops;
	int frozen_count;
	long state_after;
	bool freezable;
};

static int frz_fn(void *arg)
{
	struct frz_ctx *c = (struct frz_ctx *)arg;
	if (c->freezable)
		set_freezable();
	while (!kthread_should_stop()) {
		if (try_to_freeze()) {
			c->frozen_count++;
			c->state_after = current->state;
		}
		WRITE_ONCE(c->loops, c->loops + 1);
		schedule_timeout_interruptible(1);
	}
	return 0;
}

static void freezer_parks_and_resumes_kthread(struct ktest *t)
{
	struct frz_ctx fc = { 0, 0, -1, true }, nc = { 0, 0, -1, false };
	struct task_struct *fp = kthread_run(frz_fn, &fc, "frz-yes");
	struct task_struct *np = kthread_run(frz_fn, &nc, "frz-no");
	KASSERT_FALSE(t, IS_ERR(fp));
	KASSERT_FALSE(t, IS_ERR(np));
	KEXPECT_TRUE(t, sched_test_wait_for(READ_ONCE(fc.loops) > 2 && READ_ONCE(nc.loops) > 2, 2000));

	KASSERT_EQ(t, freeze_processes(), 0);
	KEXPECT_FALSE(t, frozen(fp)); /* kernel threads keep running while only user space freezes */
	int err = freeze_kernel_threads();
	KEXPECT_EQ(t, err, 0);
	if (!err) {
		KEXPECT_TRUE(t, frozen(fp));
		KEXPECT_FALSE(t, frozen(np));
		unsigned long f0 = READ_ONCE(fc.loops), n0 = READ_ONCE(nc.loops);
		msleep(100);
		KEXPECT_EQ(t, READ_ONCE(fc.loops), f0);
		KEXPECT_GT(t, READ_ONCE(nc.loops), n0);
		/* Asking a frozen task again delivers nothing. */
		KEXPECT_FALSE(t, freeze_task(fp));

		thaw_kernel_threads();
		KEXPECT_TRUE(t, sched_test_wait_for(READ_ONCE(fc.loops) > f0 + 2, 2000));
		KEXPECT_FALSE(t, frozen(fp));
	}
	thaw_processes();

	KEXPECT_EQ(t, fc.frozen_count, 1);
	KEXPECT_EQ(t, fc.state_after, (long)TASK_RUNNING); /* resumed in the state it froze in */
	KEXPECT_EQ(t, nc.frozen_count, 0);
	KEXPECT_FALSE(t, current->flags & PF_SUSPEND_TASK);
	KEXPECT_EQ(t, atomic_read(&system_freezing_cnt), 0);
	kthread_stop(fp);
	kthread_stop(np);
}

/* A thread told to stop leaves the refrigerator at once when it asks to. */
static int frz_stop_fn(void *arg)
{
	set_freezable();
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	*(bool *)arg = __refrigerator(true);
	return 0;
}

static void freezer_stop_request_wins(struct ktest *t)
{
	bool was_frozen = true;
	struct task_struct *p = kthread_run(frz_stop_fn, &was_frozen, "frz-stop");
	KASSERT_FALSE(t, IS_ERR(p));
	msleep(20);
	KASSERT_EQ(t, freeze_processes(), 0);
	pm_nosig_freezing = true; /* freezing in force, but the thread is not waited for */
	kthread_stop(p);
	thaw_processes();
	KEXPECT_FALSE(t, was_frozen);
}

KTEST_SUITE(freezer, KTEST_CASE(freezer_who_freezes), KTEST_CASE(freezer_parks_and_resumes_kthread),
	    KTEST_CASE(freezer_stop_request_wins));

/* --- soft lockup ----------------------------------------------------------------------------- */

struct spin_ctx {
	unsigned int ms;
	bool touch;
	bool done;
};

/*
 * Busy for `ms` milliseconds of the tick's clock without ever scheduling. The detectors judge
 * by that clock: a spin counted in delay loops lasts longer under a loaded host and runs into
 * the RCU stall detector.
 */
static int spin_fn(void *arg)
{
	struct spin_ctx *c = (struct spin_ctx *)arg;
	unsigned long start = jiffies, touched = jiffies;
	while (time_before(jiffies, start + msecs_to_jiffies(c->ms))) {
		cpu_relax();
		if (c->touch && time_after_eq(jiffies, touched + msecs_to_jiffies(100))) {
			touch_softlockup_watchdog();
			touched = jiffies;
		}
	}
	WRITE_ONCE(c->done, true);
	return 0;
}

static void run_spinner(struct ktest *t, struct spin_ctx *c, const char *name)
{
	struct task_struct *p = kthread_create(spin_fn, c, "%s", name);
	KASSERT_FALSE(t, IS_ERR(p));
	kthread_bind(p, smp_processor_id());
	get_task_struct(p);
	wake_up_process(p);
	KEXPECT_TRUE(t, sched_test_wait_for(READ_ONCE(c->done), 30000));
	KEXPECT_TRUE(t, sched_test_wait_for(READ_ONCE(p->exit_state) != 0, 2000));
	put_task_struct(p);
}

static void softlockup_reported_once_per_culprit(struct ktest *t)
{
	/* Booted with watchdog_thresh=1: a CPU that doesn't schedule for 2 s is stuck. */
	KASSERT_EQ(t, watchdog_thresh, 1);
	KASSERT_TRUE(t, watchdog_enabled & SOFT_WATCHDOG_ENABLED);

	int before = text_log_count("watchdog: BUG: soft lockup - CPU#");
	ktest_expect_reports(t, "soft lockup", "[spin-hog:", 1);
	struct spin_ctx touched = { 4000, true, false };
	run_spinner(t, &touched, "spin-touch");
	KEXPECT_EQ(t, text_log_count("watchdog: BUG: soft lockup - CPU#"), before);
	KEXPECT_FALSE(t, test_taint(TAINT_SOFTLOCKUP));

	struct spin_ctx hog = { 7000, false, false };
	run_spinner(t, &hog, "spin-hog");
	KEXPECT_EQ(t, text_log_count("watchdog: BUG: soft lockup - CPU#"), before + 1);
	KEXPECT_EQ(t, text_log_count("! [spin-hog:"), 1);
	KEXPECT_TRUE(t, test_taint(TAINT_SOFTLOCKUP));
}

static void watchdog_disabled_by_thresh_zero(struct ktest *t)
{
	int saved = watchdog_thresh;
	watchdog_thresh = 0;
	lockup_detector_reconfigure();
	int before = text_log_count("watchdog: BUG: soft lockup - CPU#");
	struct spin_ctx hog = { 3500, false, false };
	run_spinner(t, &hog, "spin-off");
	KEXPECT_EQ(t, text_log_count("watchdog: BUG: soft lockup - CPU#"), before);

	watchdog_thresh = saved;
	lockup_detector_reconfigure();
	KEXPECT_TRUE(t, watchdog_enabled & SOFT_WATCHDOG_ENABLED);
}

KTEST_SUITE(softlockup, KTEST_CASE(softlockup_reported_once_per_culprit),
	    KTEST_CASE(watchdog_disabled_by_thresh_zero));

/* --- hung tasks -------------------------------------------------------------------------------- */

static int dsleep_fn(void *arg)
{
	schedule_timeout_uninterruptible((long)(unsigned long)arg);
	return 0;
}

static void hung_task_reported(struct ktest *t)
{
	unsigned long saved = sysctl_hung_task_timeout_secs;
	int warnings = sysctl_hung_task_warnings;
	int before = text_log_count("disables this message.");

	sysctl_hung_task_timeout_secs = 1;
	/*
	 * One report only: the detector reports dhung again at every check it stays blocked, and
	 * how many checks a 4 s sleep spans depends on the load.
	 */
	sysctl_hung_task_warnings = 1;
	hung_task_settings_changed();
	ktest_expect_reports(t, "blocked for more than", "INFO: task dhung:", 1);

	struct task_struct *p = kthread_create(dsleep_fn, (void *)(unsigned long)(4 * HZ), "dhung");
	KASSERT_FALSE(t, IS_ERR(p));
	get_task_struct(p);
	wake_up_process(p);
	KEXPECT_TRUE(t, sched_test_wait_for(text_log_count("INFO: task dhung:") > 0, 5000));
	KEXPECT_TRUE(t, sched_test_wait_for(READ_ONCE(p->exit_state) != 0, 5000));
	put_task_struct(p);

	KEXPECT_GT(t, text_log_count("blocked for more than 1 seconds."), 0);
	KEXPECT_GT(t, text_log_count("disables this message."), before);
	KEXPECT_EQ(t, sysctl_hung_task_warnings, 0);

	/*
	 * A short uninterruptible sleep is not reported (with reports allowed again). The runner
	 * waits interruptibly, or it would be the one reported.
	 */
	sysctl_hung_task_warnings = warnings;
	p = kthread_run(dsleep_fn, (void *)(unsigned long)(HZ / 2), "dshort");
	KASSERT_FALSE(t, IS_ERR(p));
	msleep_interruptible(2500);
	KEXPECT_EQ(t, text_log_count("INFO: task dshort:"), 0);

	sysctl_hung_task_timeout_secs = saved;
	hung_task_settings_changed();
}

KTEST_SUITE(hung_task, KTEST_CASE(hung_task_reported));

/* Booted with "nmi_watchdog=panic softlockup_all_cpu_backtrace=5 nosoftlockup softlockup_panic=0x0". */
static void watchdog_boot_options(struct ktest *t)
{
	KEXPECT_EQ(t, hardlockup_panic, 1);
	KEXPECT_EQ(t, nmi_watchdog_user_enabled, 1); /* "panic" leaves the detector choice alone */
	KEXPECT_EQ(t, sysctl_softlockup_all_cpu_backtrace, 1);
	KEXPECT_EQ(t, soft_watchdog_user_enabled, 0);
	KEXPECT_EQ(t, softlockup_panic, 0);
	/* No counter for the hard detector and the soft one is off: nothing runs. */
	KEXPECT_EQ(t, nmi_watchdog_available, 0);
	KEXPECT_EQ(t, watchdog_enabled, 0UL);
}

KTEST_SUITE(watchdog_opts, KTEST_CASE(watchdog_boot_options));
