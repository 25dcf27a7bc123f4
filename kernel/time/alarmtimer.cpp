/*
 * Alarm timers: high-resolution timers on the real-time and boot-time clocks, mirrored in
 * per-clock queues so that suspend can program the soonest one into a wake-capable RTC, and
 * the two alarm POSIX clocks built on them.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/timekeeping.h>
#include <quarn/rtc.h>
#include <quarn/freezer.h>
#include <quarn/alarmtimer.h>
#include <quarn/posix-timers.h>
#include <quarn/time32.h>
#include <asm/processor.h>
#include "posix-timers_internal.h"
#include <quarn/capability.h>

#define CAP_WAKE_ALARM 35

static struct alarm_base {
	spinlock_t lock;
	struct timerqueue_head timerqueue;
	ktime_t (*gettime)(void);
	clockid_t base_clockid;
} alarm_bases[ALARM_NUMTYPE];

static ktime_t freezer_delta;
static ktime_t freezer_expires;
static enum alarmtimer_type freezer_alarmtype;
static DEFINE_SPINLOCK(freezer_delta_lock);

static struct rtc_device *rtcdev;
static DEFINE_SPINLOCK(rtcdev_lock);
static struct rtc_timer rtctimer;

struct rtc_device *alarmtimer_get_rtcdev(void)
{
	unsigned long flags;
	struct rtc_device *ret;

	spin_lock_irqsave(&rtcdev_lock, flags);
	ret = rtcdev;
	spin_unlock_irqrestore(&rtcdev_lock, flags);
	return ret;
}

/* The first wake-capable RTC with an alarm is chosen, once. */
static int alarmtimer_rtc_add_device(struct rtc_device *rtc, struct class_interface *intf)
{
	unsigned long flags;
	int ret = 0;

	if (rtcdev)
		return -EBUSY;
	if (!rtc->ops || !rtc->ops->set_alarm)
		return -1;
	if (!rtc->parent_may_wake)
		return -1;

	spin_lock_irqsave(&rtcdev_lock, flags);
	if (!rtcdev)
		rtcdev = rtc; /* the class list holds it for the system's life */
	else
		ret = -1;
	spin_unlock_irqrestore(&rtcdev_lock, flags);
	return ret;
}

static struct class_interface alarmtimer_rtc_interface = {
	.add_dev = alarmtimer_rtc_add_device,
	.node = LIST_HEAD_INIT(alarmtimer_rtc_interface.node),
};

static void alarmtimer_enqueue(struct alarm_base *base, struct alarm *alarm)
{
	if (alarm->state & ALARMTIMER_STATE_ENQUEUED)
		timerqueue_del(&base->timerqueue, &alarm->node);
	timerqueue_add(&base->timerqueue, &alarm->node);
	alarm->state |= ALARMTIMER_STATE_ENQUEUED;
}

static void alarmtimer_dequeue(struct alarm_base *base, struct alarm *alarm)
{
	if (!(alarm->state & ALARMTIMER_STATE_ENQUEUED))
		return;
	timerqueue_del(&base->timerqueue, &alarm->node);
	alarm->state &= ~ALARMTIMER_STATE_ENQUEUED;
}

static enum hrtimer_restart alarmtimer_fired(struct hrtimer *timer)
{
	struct alarm *alarm = container_of(timer, struct alarm, timer);
	struct alarm_base *base = &alarm_bases[alarm->type];
	unsigned long flags;
	int ret = HRTIMER_NORESTART;
	int restart = ALARMTIMER_NORESTART;

	spin_lock_irqsave(&base->lock, flags);
	alarmtimer_dequeue(base, alarm);
	spin_unlock_irqrestore(&base->lock, flags);

	if (alarm->function)
		restart = alarm->function(alarm, base->gettime());

	spin_lock_irqsave(&base->lock, flags);
	if (restart != ALARMTIMER_NORESTART) {
		hrtimer_set_expires(&alarm->timer, alarm->node.expires);
		alarmtimer_enqueue(base, alarm);
		ret = HRTIMER_RESTART;
	}
	spin_unlock_irqrestore(&base->lock, flags);
	return (enum hrtimer_restart)ret;
}

ktime_t alarm_expires_remaining(const struct alarm *alarm)
{
	struct alarm_base *base = &alarm_bases[alarm->type];

	return ktime_sub(alarm->node.expires, base->gettime());
}

void alarm_init(struct alarm *alarm, enum alarmtimer_type type,
		enum alarmtimer_restart (*function)(struct alarm *, ktime_t))
{
	hrtimer_init(&alarm->timer, alarm_bases[type].base_clockid, HRTIMER_MODE_ABS);
	alarm->timer.function = alarmtimer_fired;
	timerqueue_init(&alarm->node);
	alarm->function = function;
	alarm->type = type;
	alarm->state = ALARMTIMER_STATE_INACTIVE;
}

void alarm_start(struct alarm *alarm, ktime_t start)
{
	struct alarm_base *base = &alarm_bases[alarm->type];
	unsigned long flags;

	spin_lock_irqsave(&base->lock, flags);
	alarm->node.expires = start;
	alarmtimer_enqueue(base, alarm);
	hrtimer_start(&alarm->timer, alarm->node.expires, HRTIMER_MODE_ABS);
	spin_unlock_irqrestore(&base->lock, flags);
}

void alarm_start_relative(struct alarm *alarm, ktime_t start)
{
	struct alarm_base *base = &alarm_bases[alarm->type];

	start = ktime_add_safe(start, base->gettime());
	alarm_start(alarm, start);
}

void alarm_restart(struct alarm *alarm)
{
	struct alarm_base *base = &alarm_bases[alarm->type];
	unsigned long flags;

	spin_lock_irqsave(&base->lock, flags);
	hrtimer_set_expires(&alarm->timer, alarm->node.expires);
	hrtimer_start_expires(&alarm->timer, HRTIMER_MODE_ABS);
	alarmtimer_enqueue(base, alarm);
	spin_unlock_irqrestore(&base->lock, flags);
}

int alarm_try_to_cancel(struct alarm *alarm)
{
	struct alarm_base *base = &alarm_bases[alarm->type];
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&base->lock, flags);
	ret = hrtimer_try_to_cancel(&alarm->timer);
	if (ret >= 0)
		alarmtimer_dequeue(base, alarm);
	spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

int alarm_cancel(struct alarm *alarm)
{
	for (;;) {
		int ret = alarm_try_to_cancel(alarm);
		if (ret >= 0)
			return ret;
		cpu_relax();
	}
}

u64 alarm_forward(struct alarm *alarm, ktime_t now, ktime_t interval)
{
	u64 overrun = 1;
	ktime_t delta = ktime_sub(now, alarm->node.expires);

	if (delta < 0)
		return 0;
	if (unlikely(delta >= interval)) {
		s64 incr = ktime_to_ns(interval);

		WARN_ON_ONCE(incr < 0);
		overrun = (u64)(ktime_to_ns(delta) / incr);
		alarm->node.expires = ktime_add_ns(alarm->node.expires, (u64)incr * overrun);
		if (alarm->node.expires > now)
			return overrun;
		/* Still not past now: one more interval below. */
		overrun++;
	}
	alarm->node.expires = ktime_add_safe(alarm->node.expires, interval);
	return overrun;
}

u64 alarm_forward_now(struct alarm *alarm, ktime_t interval)
{
	struct alarm_base *base = &alarm_bases[alarm->type];

	return alarm_forward(alarm, base->gettime(), interval);
}

/* --- suspend ------------------------------------------------------------------------------- */

int alarmtimer_suspend(void)
{
	ktime_t min, now, expires;
	int i, ret, type;
	struct rtc_device *rtc;
	unsigned long flags;
	struct rtc_time tm;

	spin_lock_irqsave(&freezer_delta_lock, flags);
	min = freezer_delta;
	expires = freezer_expires;
	type = freezer_alarmtype;
	freezer_delta = 0;
	spin_unlock_irqrestore(&freezer_delta_lock, flags);

	rtc = alarmtimer_get_rtcdev();
	if (!rtc)
		return 0;

	for (i = 0; i < ALARM_NUMTYPE; i++) {
		struct alarm_base *base = &alarm_bases[i];
		struct timerqueue_node *next;
		ktime_t delta;

		spin_lock_irqsave(&base->lock, flags);
		next = timerqueue_getnext(&base->timerqueue);
		spin_unlock_irqrestore(&base->lock, flags);
		if (!next)
			continue;
		delta = ktime_sub(next->expires, base->gettime());
		if (!min || delta < min) {
			expires = next->expires;
			min = delta;
			type = i;
		}
	}
	if (min == 0)
		return 0;
	pr_debug("alarmtimer: suspend: type %d expires %lld\n", type, (long long)expires);
	/* Too close: refuse to suspend. */
	if (min < 2 * (ktime_t)NSEC_PER_SEC)
		return -EBUSY;

	rtc_timer_cancel(rtc, &rtctimer);
	rtc_read_time(rtc, &tm);
	now = rtc_tm_to_ktime(tm);
	now = ktime_add(now, min);
	ret = rtc_timer_start(rtc, &rtctimer, now, 0);
	return ret < 0 ? ret : 0;
}

int alarmtimer_resume(void)
{
	struct rtc_device *rtc = alarmtimer_get_rtcdev();

	if (rtc)
		rtc_timer_cancel(rtc, &rtctimer);
	return 0;
}

/* --- the alarm POSIX clocks --------------------------------------------------------------------- */

static enum alarmtimer_type clock2alarm(clockid_t clockid)
{
	if (clockid == CLOCK_REALTIME_ALARM)
		return ALARM_REALTIME;
	if (clockid == CLOCK_BOOTTIME_ALARM)
		return ALARM_BOOTTIME;
	return (enum alarmtimer_type)-1;
}

static enum alarmtimer_restart alarm_handle_timer(struct alarm *alarm, ktime_t now)
{
	struct k_itimer *ptr = container_of(alarm, struct k_itimer, it.alarm.alarmtimer);
	enum alarmtimer_restart result = ALARMTIMER_NORESTART;
	unsigned long flags;
	int si_private = 0;

	spin_lock_irqsave(&ptr->it_lock, flags);
	ptr->it_active = 0;
	if (ptr->it_interval)
		si_private = ++ptr->it_requeue_pending;
	if (posix_timer_event(ptr, si_private) && ptr->it_interval) {
		/* Ignored: keep running, counting the passed intervals. */
		ptr->it_overrun += (s64)alarm_forward_now(alarm, ptr->it_interval);
		++ptr->it_requeue_pending;
		ptr->it_active = 1;
		result = ALARMTIMER_RESTART;
	}
	spin_unlock_irqrestore(&ptr->it_lock, flags);
	return result;
}

static void alarm_timer_rearm(struct k_itimer *timr)
{
	struct alarm *alarm = &timr->it.alarm.alarmtimer;

	timr->it_overrun += (s64)alarm_forward_now(alarm, timr->it_interval);
	alarm_start(alarm, alarm->node.expires);
}

static s64 alarm_timer_forward(struct k_itimer *timr, ktime_t now)
{
	return (s64)alarm_forward(&timr->it.alarm.alarmtimer, now, timr->it_interval);
}

static ktime_t alarm_timer_remaining(struct k_itimer *timr, ktime_t now)
{
	return ktime_sub(timr->it.alarm.alarmtimer.node.expires, now);
}

static int alarm_timer_try_to_cancel(struct k_itimer *timr)
{
	return alarm_try_to_cancel(&timr->it.alarm.alarmtimer);
}

static void alarm_timer_wait_running(struct k_itimer *timr)
{
	cpu_relax();
}

static void alarm_timer_arm(struct k_itimer *timr, ktime_t expires, bool absolute, bool sigev_none)
{
	struct alarm *alarm = &timr->it.alarm.alarmtimer;
	struct alarm_base *base = &alarm_bases[alarm->type];

	if (!absolute)
		expires = ktime_add_safe(expires, base->gettime());
	if (sigev_none)
		alarm->node.expires = expires;
	else
		alarm_start(&timr->it.alarm.alarmtimer, expires);
}

static int alarm_clock_getres(const clockid_t which_clock, struct timespec64 *tp)
{
	if (!alarmtimer_get_rtcdev())
		return -EINVAL;
	tp->tv_sec = 0;
	tp->tv_nsec = (long)hrtimer_resolution;
	return 0;
}

static int alarm_clock_get(clockid_t which_clock, struct timespec64 *tp)
{
	struct alarm_base *base = &alarm_bases[clock2alarm(which_clock)];

	if (!alarmtimer_get_rtcdev())
		return -EINVAL;
	*tp = ns_to_timespec64(base->gettime());
	return 0;
}

static int alarm_timer_create(struct k_itimer *new_timer)
{
	enum alarmtimer_type type;

	if (!alarmtimer_get_rtcdev())
		return -EOPNOTSUPP;
	if (!capable(CAP_WAKE_ALARM))
		return -EPERM;
	type = clock2alarm(new_timer->it_clock);
	alarm_init(&new_timer->it.alarm.alarmtimer, type, alarm_handle_timer);
	return 0;
}

static void alarmtimer_freezerset(ktime_t absexp, enum alarmtimer_type type)
{
	struct alarm_base *base;
	unsigned long flags;
	ktime_t delta;

	switch (type) {
	case ALARM_REALTIME:
		base = &alarm_bases[ALARM_REALTIME];
		type = ALARM_REALTIME_FREEZER;
		break;
	case ALARM_BOOTTIME:
		base = &alarm_bases[ALARM_BOOTTIME];
		type = ALARM_BOOTTIME_FREEZER;
		break;
	default:
		WARN_ONCE(1, "Invalid alarm type: %d\n", type);
		return;
	}
	delta = ktime_sub(absexp, base->gettime());

	spin_lock_irqsave(&freezer_delta_lock, flags);
	if (!freezer_delta || delta < freezer_delta) {
		freezer_delta = delta;
		freezer_expires = absexp;
		freezer_alarmtype = type;
	}
	spin_unlock_irqrestore(&freezer_delta_lock, flags);
}

static enum alarmtimer_restart alarmtimer_nsleep_wakeup(struct alarm *alarm, ktime_t now)
{
	struct task_struct *task = (struct task_struct *)alarm->data;

	alarm->data = nullptr;
	if (task)
		wake_up_process(task);
	return ALARMTIMER_NORESTART;
}

static int alarmtimer_do_nsleep(struct alarm *alarm, ktime_t absexp, enum alarmtimer_type type)
{
	alarm->data = (void *)current;
	do {
		set_current_state(TASK_INTERRUPTIBLE);
		alarm_start(alarm, absexp);
		if (likely(alarm->data))
			schedule();
		alarm_cancel(alarm);
	} while (alarm->data && !signal_pending(current));
	__set_current_state(TASK_RUNNING);

	if (!alarm->data)
		return 0;
	if (freezing(current))
		alarmtimer_freezerset(absexp, type);

	struct restart_block *restart = &current->restart_block;
	if (restart->nanosleep.type != TT_NONE) {
		ktime_t rem = ktime_sub(absexp, alarm_bases[type].gettime());
		struct timespec64 rmt;

		if (rem <= 0)
			return 0;
		rmt = ktime_to_timespec64(rem);
		return nanosleep_copyout(restart, &rmt);
	}
	return -ERESTART_RESTARTBLOCK;
}

static long alarm_timer_nsleep_restart(struct restart_block *restart)
{
	enum alarmtimer_type type = (enum alarmtimer_type)restart->nanosleep.clockid;
	ktime_t exp = (ktime_t)restart->nanosleep.expires;
	struct alarm alarm;

	alarm_init(&alarm, type, alarmtimer_nsleep_wakeup);
	return alarmtimer_do_nsleep(&alarm, exp, type);
}

static int alarm_timer_nsleep(const clockid_t which_clock, int flags, const struct timespec64 *tsreq)
{
	enum alarmtimer_type type = clock2alarm(which_clock);
	struct alarm alarm;
	ktime_t exp;
	int ret;

	if (!alarmtimer_get_rtcdev())
		return -EOPNOTSUPP;
	if (flags & ~TIMER_ABSTIME)
		return -EINVAL;
	if (!capable(CAP_WAKE_ALARM))
		return -EPERM;

	alarm_init(&alarm, type, alarmtimer_nsleep_wakeup);
	exp = timespec64_to_ktime(*tsreq);
	if (flags != TIMER_ABSTIME)
		exp = ktime_add_safe(alarm_bases[type].gettime(), exp);
	ret = alarmtimer_do_nsleep(&alarm, exp, type);
	if (ret != -ERESTART_RESTARTBLOCK)
		return ret;
	/* Absolute sleeps restart with the same arguments. */
	if (flags == TIMER_ABSTIME)
		return -ERESTARTNOHAND;

	struct restart_block *restart = &current->restart_block;
	restart->arch_data = in_ia32_syscall();
	restart->fn = alarm_timer_nsleep_restart;
	restart->nanosleep.clockid = type;
	restart->nanosleep.expires = (u64)exp;
	return ret;
}

const struct k_clock alarm_clock = {
	.clock_getres = alarm_clock_getres,
	.clock_get = alarm_clock_get,
	.timer_create = alarm_timer_create,
	.nsleep = alarm_timer_nsleep,
	.timer_set = common_timer_set,
	.timer_del = common_timer_del,
	.timer_get = common_timer_get,
	.timer_rearm = alarm_timer_rearm,
	.timer_forward = alarm_timer_forward,
	.timer_remaining = alarm_timer_remaining,
	.timer_try_to_cancel = alarm_timer_try_to_cancel,
	.timer_arm = alarm_timer_arm,
	.timer_wait_running = alarm_timer_wait_running,
};

/* The bases are needed by in-kernel users before the RTC class comes up. */
static int __init alarmtimer_init(void)
{
	rtc_timer_init(&rtctimer, nullptr, nullptr);
	alarm_bases[ALARM_REALTIME].base_clockid = CLOCK_REALTIME;
	alarm_bases[ALARM_REALTIME].gettime = ktime_get_real;
	alarm_bases[ALARM_BOOTTIME].base_clockid = CLOCK_BOOTTIME;
	alarm_bases[ALARM_BOOTTIME].gettime = ktime_get_boottime;
	for (int i = 0; i < ALARM_NUMTYPE; i++) {
		timerqueue_init_head(&alarm_bases[i].timerqueue);
		spin_lock_init(&alarm_bases[i].lock);
	}
	return rtc_class_interface_register(&alarmtimer_rtc_interface);
}
device_initcall(alarmtimer_init);
