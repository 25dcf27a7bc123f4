/*
 * Sleeping with time-outs: the jiffies forms on an on-stack wheel timer (schedule_timeout,
 * msleep) and the high-resolution forms on an on-stack hrtimer sleeper (usleep_range).
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/sched.h>
#include <quarn/timer.h>
#include <quarn/hrtimer.h>
#include <quarn/timekeeping.h>
#include <asm/processor.h>

struct process_timer {
	struct timer_list timer;
	struct task_struct *task;
};

static void process_timeout(struct timer_list *t)
{
	struct process_timer *timeout = from_timer(timeout, t, timer);

	wake_up_process(timeout->task);
}

long schedule_timeout(long timeout)
{
	struct process_timer timer;
	unsigned long expire;

	if (timeout == SCHED_TIMEOUT_FOREVER) {
		schedule();
		return timeout;
	}
	if (timeout < 0) {
		pr_err("schedule_timeout: wrong timeout value %lx\n", (unsigned long)timeout);
		dump_stack();
		__set_current_state(TASK_RUNNING);
		return 0;
	}

	expire = (unsigned long)timeout + jiffies;
	timer.task = current;
	timer_setup_on_stack(&timer.timer, process_timeout, 0);
	(void)__mod_timer(&timer.timer, expire, 0);
	schedule();
	/* The callback must not touch this frame once we return. */
	(void)del_timer_sync(&timer.timer);
	destroy_timer_on_stack(&timer.timer);

	timeout = (long)(expire - jiffies);
	return timeout < 0 ? 0 : timeout;
}

long schedule_timeout_interruptible(long timeout)
{
	__set_current_state(TASK_INTERRUPTIBLE);
	return schedule_timeout(timeout);
}

long schedule_timeout_killable(long timeout)
{
	__set_current_state(TASK_KILLABLE);
	return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
	__set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}

long schedule_timeout_idle(long timeout)
{
	__set_current_state(TASK_IDLE);
	return schedule_timeout(timeout);
}

/* The extra jiffy makes the sleep last at least msecs even when it starts just before a tick. */
static unsigned long msleep_timeout(unsigned int msecs)
{
	return __msecs_to_jiffies(msecs) + 1;
}

void msleep(unsigned int msecs)
{
	unsigned long timeout = msleep_timeout(msecs);

	while (timeout)
		timeout = (unsigned long)schedule_timeout_uninterruptible((long)timeout);
}

unsigned long msleep_interruptible(unsigned int msecs)
{
	unsigned long timeout = msleep_timeout(msecs);

	while (timeout && !signal_pending(current))
		timeout = (unsigned long)schedule_timeout_interruptible((long)timeout);
	return jiffies_to_msecs(timeout);
}

int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, const enum hrtimer_mode mode, clockid_t clock_id)
{
	struct hrtimer_sleeper t;

	if (!expires) {
		schedule();
		return -EINTR;
	}
	/* An expired relative time-out: do not sleep at all. */
	if (!*expires) {
		__set_current_state(TASK_RUNNING);
		return 0;
	}

	hrtimer_init_sleeper(&t, clock_id, mode);
	hrtimer_set_expires_range_ns(&t.timer, *expires, delta);
	hrtimer_sleeper_start_expires(&t, mode);

	if (likely(t.task))
		schedule();

	while (hrtimer_try_to_cancel(&t.timer) < 0)
		cpu_relax();
	__set_current_state(TASK_RUNNING);

	return !t.task ? 0 : -EINTR;
}

int schedule_hrtimeout_range(ktime_t *expires, u64 delta, const enum hrtimer_mode mode)
{
	return schedule_hrtimeout_range_clock(expires, delta, mode, CLOCK_MONOTONIC);
}

int schedule_hrtimeout(ktime_t *expires, const enum hrtimer_mode mode)
{
	return schedule_hrtimeout_range(expires, 0, mode);
}

void usleep_range(unsigned long min, unsigned long max)
{
	ktime_t exp = ktime_add_us(ktime_get(), min);
	u64 delta = (u64)(max - min) * NSEC_PER_USEC;

	for (;;) {
		__set_current_state(TASK_UNINTERRUPTIBLE);
		/* A spurious wake-up sleeps again to the same absolute expiry. */
		if (!schedule_hrtimeout_range(&exp, delta, HRTIMER_MODE_ABS))
			break;
	}
}
