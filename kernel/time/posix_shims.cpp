/*
 * Stand-ins for what the POSIX timers need from the signal and security code, which are not
 * there yet. Each is weak: the owner's definition replaces it. A queued timer signal is only
 * marked queued; nothing dequeues it, so periodic timers re-arm when a dequeue is simulated.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/slab.h>
#include <quarn/sched.h>
#include <quarn/hrtimer.h>
#include <quarn/posix-timers.h>

__weak struct sigqueue *sigqueue_alloc(void)
{
	return (struct sigqueue *)kzalloc(sizeof(struct sigqueue), GFP_KERNEL);
}

__weak void sigqueue_free(struct sigqueue *q)
{
	kfree(q);
}

/* A signal already queued stays queued once; 0 = queued, >0 = ignored. */
__weak int send_sigqueue(struct sigqueue *q, struct task_struct *target, enum pid_type type)
{
	WRITE_ONCE(q->queued, 1);
	return 0;
}

__weak int send_timer_signal(int sig, struct task_struct *target, enum pid_type type)
{
	return 0;
}

__weak int security_settime64(const struct timespec64 *ts, const struct timezone *tz)
{
	return 0;
}

/* Sleeps until the absolute or relative expiry on the clock, or a signal. */
__weak long hrtimer_nanosleep(ktime_t rqtp, const enum hrtimer_mode req_mode, const clockid_t clockid)
{
	enum hrtimer_mode mode = req_mode;
	struct hrtimer_sleeper t;

	hrtimer_init_sleeper(&t, clockid, mode);
	hrtimer_set_expires_range_ns(&t.timer, rqtp, 0);
	do {
		set_current_state(TASK_INTERRUPTIBLE);
		hrtimer_sleeper_start_expires(&t, mode);
		if (likely(t.task))
			schedule();
		hrtimer_cancel(&t.timer);
		mode = HRTIMER_MODE_ABS;
	} while (t.task && !signal_pending(current));
	__set_current_state(TASK_RUNNING);
	if (!t.task)
		return 0;
	return req_mode == HRTIMER_MODE_ABS ? -ERESTARTNOHAND : -ERESTART_RESTARTBLOCK;
}

/* No descriptor table yet: no descriptor names a clock device. */
#include <quarn/posix-clock.h>
__weak struct posix_clock_file *posix_clock_fget(int fd) { return nullptr; }
__weak void posix_clock_fput(struct posix_clock_file *fp) {}
