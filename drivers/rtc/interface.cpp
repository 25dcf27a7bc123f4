/*
 * The RTC class interface: time and alarm reads and writes with the device's range and
 * offset, the timer queue that multiplexes software timers onto the one hardware alarm,
 * update and periodic interrupt emulation, and the calibration offset.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/rtc.h>
#include <asm/processor.h>
#include "rtc-core.h"

int rtc_valid_range(struct rtc_device *rtc, struct rtc_time *tm)
{
	if (rtc->range_min != (time64_t)rtc->range_max) {
		time64_t time = rtc_tm_to_time64(tm);
		time64_t range_min = rtc->set_start_time ? rtc->start_secs : rtc->range_min;
		timeu64_t range_max = rtc->set_start_time
					      ? (timeu64_t)rtc->start_secs + rtc->range_max - (timeu64_t)rtc->range_min
					      : rtc->range_max;

		if (time < range_min || time > (time64_t)range_max)
			return -ERANGE;
	}
	return 0;
}

void rtc_add_offset(struct rtc_device *rtc, struct rtc_time *tm)
{
	if (!rtc->offset_secs)
		return;
	time64_t secs = rtc_tm_to_time64(tm);

	/* Times the hardware range already covers after the start stay as they are. */
	if (rtc->start_secs > rtc->range_min && secs >= rtc->start_secs)
		return;
	if (rtc->start_secs < rtc->range_min &&
	    (timeu64_t)secs <= (timeu64_t)rtc->start_secs + rtc->range_max - (timeu64_t)rtc->range_min)
		return;
	rtc_time64_to_tm(secs + rtc->offset_secs, tm);
}

void rtc_subtract_offset(struct rtc_device *rtc, struct rtc_time *tm)
{
	if (!rtc->offset_secs)
		return;
	time64_t secs = rtc_tm_to_time64(tm);

	if (secs >= rtc->range_min && (timeu64_t)secs <= rtc->range_max)
		return;
	rtc_time64_to_tm(secs - rtc->offset_secs, tm);
}

/* Caller holds ops_lock. */
int __rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm)
{
	lockdep_assert_held(&rtc->ops_lock);
	int err;

	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->read_time)
		return -EINVAL;
	memset(tm, 0, sizeof(*tm));
	err = rtc->ops->read_time(rtc->parent, tm);
	if (err < 0) {
		pr_debug("%s: read_time: fail to read: %d\n", rtc->name, err);
		return err;
	}
	rtc_add_offset(rtc, tm);
	err = rtc_valid_tm(tm);
	if (err < 0)
		pr_debug("%s: read_time: rtc_time isn't valid\n", rtc->name);
	return err;
}

int rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm)
{
	int err = mutex_lock_interruptible(&rtc->ops_lock);

	if (err)
		return err;
	err = __rtc_read_time(rtc, tm);
	mutex_unlock(&rtc->ops_lock);
	return err;
}

int rtc_set_time(struct rtc_device *rtc, struct rtc_time *tm)
{
	int err, uie;

	err = rtc_valid_tm(tm);
	if (err)
		return err;
	err = rtc_valid_range(rtc, tm);
	if (err)
		return err;
	rtc_subtract_offset(rtc, tm);

	/* The update timer restarts from the new time, one second after it. */
	uie = rtc->uie_rtctimer.enabled;
	if (uie) {
		err = rtc_update_irq_enable(rtc, 0);
		if (err)
			return err;
	}

	err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;
	if (!rtc->ops)
		err = -ENODEV;
	else if (!rtc->ops->set_time)
		err = -EINVAL;
	else
		err = rtc->ops->set_time(rtc->parent, tm);
	mutex_unlock(&rtc->ops_lock);
	/* A queued timer may be due at the new time. */
	rtc_queue_work(rtc);

	if (!err && uie)
		err = rtc_update_irq_enable(rtc, 1);
	return err;
}

static int rtc_read_alarm_internal(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	int err = mutex_lock_interruptible(&rtc->ops_lock);

	if (err)
		return err;
	if (!rtc->ops) {
		err = -ENODEV;
	} else if (!rtc->ops->read_alarm) {
		err = -EINVAL;
	} else {
		alarm->enabled = 0;
		alarm->pending = 0;
		alarm->time.tm_sec = -1;
		alarm->time.tm_min = -1;
		alarm->time.tm_hour = -1;
		alarm->time.tm_mday = -1;
		alarm->time.tm_mon = -1;
		alarm->time.tm_year = -1;
		alarm->time.tm_wday = -1;
		alarm->time.tm_yday = -1;
		alarm->time.tm_isdst = -1;
		err = rtc->ops->read_alarm(rtc->parent, alarm);
	}
	mutex_unlock(&rtc->ops_lock);
	return err;
}

enum class alarm_missing { none, day, month, year };

/* Reads the hardware alarm and completes the fields the chip does not hold. */
int __rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	struct rtc_time before, now;
	alarm_missing missing = alarm_missing::none;
	time64_t t_now, t_alm;
	int err;

	err = rtc_read_time(rtc, &before);
	if (err < 0)
		return err;
	for (;;) {
		err = rtc_read_alarm_internal(rtc, alarm);
		if (err)
			return err;
		if (rtc_valid_tm(&alarm->time) == 0) {
			rtc_add_offset(rtc, &alarm->time);
			return 0;
		}
		err = rtc_read_time(rtc, &now);
		if (err < 0)
			return err;
		/* A field may have rolled over between the two reads: read the alarm again. */
		if (before.tm_min != now.tm_min || before.tm_hour != now.tm_hour ||
		    before.tm_mon != now.tm_mon || before.tm_year != now.tm_year) {
			before = now;
			continue;
		}
		break;
	}

	if (alarm->time.tm_sec == -1)
		alarm->time.tm_sec = now.tm_sec;
	if (alarm->time.tm_min == -1)
		alarm->time.tm_min = now.tm_min;
	if (alarm->time.tm_hour == -1)
		alarm->time.tm_hour = now.tm_hour;
	if (alarm->time.tm_mday < 1 || alarm->time.tm_mday > 31) {
		alarm->time.tm_mday = now.tm_mday;
		missing = alarm_missing::day;
	}
	if ((unsigned int)alarm->time.tm_mon >= 12) {
		alarm->time.tm_mon = now.tm_mon;
		if (missing == alarm_missing::none)
			missing = alarm_missing::month;
	}
	if (alarm->time.tm_year == -1) {
		alarm->time.tm_year = now.tm_year;
		if (missing == alarm_missing::none)
			missing = alarm_missing::year;
	}

	char buf[24];
	err = rtc_valid_tm(&alarm->time);
	if (err) {
		pr_warn("%s: invalid alarm value: %s\n", rtc->name, rtc_format_tm(buf, sizeof(buf), &alarm->time));
		return err;
	}

	t_now = rtc_tm_to_time64(&now);
	t_alm = rtc_tm_to_time64(&alarm->time);
	if (t_now < t_alm)
		return 0;

	switch (missing) {
	case alarm_missing::day:
		pr_debug("%s: alarm rollover: %s\n", rtc->name, "day");
		t_alm += 24 * 60 * 60;
		rtc_time64_to_tm(t_alm, &alarm->time);
		break;
	case alarm_missing::month:
		pr_debug("%s: alarm rollover: %s\n", rtc->name, "month");
		do {
			if (alarm->time.tm_mon < 11) {
				alarm->time.tm_mon++;
			} else {
				alarm->time.tm_mon = 0;
				alarm->time.tm_year++;
			}
		} while (rtc_month_days((unsigned int)alarm->time.tm_mon, (unsigned int)alarm->time.tm_year + 1900) <
			 alarm->time.tm_mday);
		break;
	case alarm_missing::year:
		pr_debug("%s: alarm rollover: %s\n", rtc->name, "year");
		do {
			alarm->time.tm_year++;
		} while (!is_leap_year((unsigned int)alarm->time.tm_year + 1900) &&
			 rtc_valid_tm(&alarm->time) != 0);
		break;
	default:
		pr_warn("%s: alarm rollover not handled\n", rtc->name);
	}

	err = rtc_valid_tm(&alarm->time);
	if (err)
		pr_warn("%s: invalid alarm value: %s\n", rtc->name, rtc_format_tm(buf, sizeof(buf), &alarm->time));
	return err;
}

int rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	int err = mutex_lock_interruptible(&rtc->ops_lock);

	if (err)
		return err;
	if (!rtc->ops) {
		err = -ENODEV;
	} else if (!rtc->ops->read_alarm) {
		err = -EINVAL;
	} else {
		/* The software alarm is the truth; the chip only holds the earliest timer. */
		memset(alarm, 0, sizeof(*alarm));
		alarm->enabled = (unsigned char)rtc->aie_timer.enabled;
		alarm->time = rtc_ktime_to_tm(rtc->aie_timer.node.expires);
	}
	mutex_unlock(&rtc->ops_lock);
	return err;
}

/* Caller holds ops_lock. */
int __rtc_set_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	lockdep_assert_held(&rtc->ops_lock);
	struct rtc_time tm;
	time64_t now, scheduled;
	int err;

	err = rtc_valid_tm(&alarm->time);
	if (err)
		return err;
	scheduled = rtc_tm_to_time64(&alarm->time);

	err = __rtc_read_time(rtc, &tm);
	if (err)
		return err;
	now = rtc_tm_to_time64(&tm);
	if (scheduled <= now)
		return -ETIME;

	rtc_subtract_offset(rtc, &alarm->time);
	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->set_alarm)
		return -EINVAL;
	return rtc->ops->set_alarm(rtc->parent, alarm);
}

static void rtc_disable_hw_alarm(struct rtc_device *rtc)
{
	if (rtc->ops && rtc->ops->alarm_irq_enable)
		rtc->ops->alarm_irq_enable(rtc->parent, 0);
}

/* Caller holds ops_lock. */
static int rtc_timer_enqueue(struct rtc_device *rtc, struct rtc_timer *timer)
{
	lockdep_assert_held(&rtc->ops_lock);
	struct timerqueue_node *next = timerqueue_getnext(&rtc->timerqueue);
	struct rtc_time tm;
	ktime_t now;

	timer->enabled = 1;
	__rtc_read_time(rtc, &tm);
	now = rtc_tm_to_ktime(tm);

	/* Skip expired timers: they are the work item's business. */
	while (next) {
		if (next->expires >= now)
			break;
		next = timerqueue_iterate_next(next);
	}

	timerqueue_add(&rtc->timerqueue, &timer->node);
	if (!next || timer->node.expires < next->expires) {
		struct rtc_wkalrm alarm;
		int err;

		alarm.time = rtc_ktime_to_tm(timer->node.expires);
		alarm.enabled = 1;
		alarm.pending = 0;
		err = __rtc_set_alarm(rtc, &alarm);
		if (err == -ETIME) {
			rtc_queue_work(rtc);
		} else if (err) {
			timerqueue_del(&rtc->timerqueue, &timer->node);
			timer->enabled = 0;
			return err;
		}
	}
	return 0;
}

/* Caller holds ops_lock. */
static void rtc_timer_remove(struct rtc_device *rtc, struct rtc_timer *timer)
{
	lockdep_assert_held(&rtc->ops_lock);
	struct timerqueue_node *next = timerqueue_getnext(&rtc->timerqueue);

	timerqueue_del(&rtc->timerqueue, &timer->node);
	timer->enabled = 0;
	if (next != &timer->node)
		return;

	next = timerqueue_getnext(&rtc->timerqueue);
	if (!next) {
		rtc_disable_hw_alarm(rtc);
		return;
	}
	struct rtc_wkalrm alarm;
	alarm.time = rtc_ktime_to_tm(next->expires);
	alarm.enabled = 1;
	alarm.pending = 0;
	if (__rtc_set_alarm(rtc, &alarm) == -ETIME)
		rtc_queue_work(rtc);
}

int rtc_set_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	int err;

	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->set_alarm)
		return -EINVAL;
	err = rtc_valid_tm(&alarm->time);
	if (err)
		return err;
	err = rtc_valid_range(rtc, &alarm->time);
	if (err)
		return err;

	err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;
	if (rtc->aie_timer.enabled)
		rtc_timer_remove(rtc, &rtc->aie_timer);
	rtc->aie_timer.node.expires = rtc_tm_to_ktime(alarm->time);
	rtc->aie_timer.period = 0;
	if (alarm->enabled)
		err = rtc_timer_enqueue(rtc, &rtc->aie_timer);
	mutex_unlock(&rtc->ops_lock);
	return err;
}

int rtc_initialize_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	struct rtc_time now;
	int err;

	err = rtc_valid_tm(&alarm->time);
	if (err)
		return err;
	err = rtc_read_time(rtc, &now);
	if (err)
		return err;
	err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;
	rtc->aie_timer.node.expires = rtc_tm_to_ktime(alarm->time);
	rtc->aie_timer.period = 0;
	/* A future alarm set before boot is queued; the hardware already holds it. */
	if (alarm->enabled && rtc_tm_to_ktime(now) < rtc->aie_timer.node.expires) {
		rtc->aie_timer.enabled = 1;
		timerqueue_add(&rtc->timerqueue, &rtc->aie_timer.node);
	}
	mutex_unlock(&rtc->ops_lock);
	return 0;
}

int rtc_alarm_irq_enable(struct rtc_device *rtc, unsigned int enabled)
{
	int err = mutex_lock_interruptible(&rtc->ops_lock);

	if (err)
		return err;
	if ((unsigned int)rtc->aie_timer.enabled != enabled) {
		if (enabled)
			err = rtc_timer_enqueue(rtc, &rtc->aie_timer);
		else
			rtc_timer_remove(rtc, &rtc->aie_timer);
	}
	if (!err) {
		if (!rtc->ops)
			err = -ENODEV;
		else if (!rtc->ops->alarm_irq_enable)
			err = -EINVAL;
		else
			err = rtc->ops->alarm_irq_enable(rtc->parent, enabled);
	}
	mutex_unlock(&rtc->ops_lock);
	return err;
}

int rtc_update_irq_enable(struct rtc_device *rtc, unsigned int enabled)
{
	int err = mutex_lock_interruptible(&rtc->ops_lock);

	if (err)
		return err;
	if ((unsigned int)rtc->uie_rtctimer.enabled == enabled)
		goto out;
	if (rtc->uie_unsupported) {
		err = -EINVAL;
		goto out;
	}
	if (enabled) {
		struct rtc_time tm;
		ktime_t now, onesec;

		err = __rtc_read_time(rtc, &tm);
		if (err)
			goto out;
		onesec = NSEC_PER_SEC;
		now = rtc_tm_to_ktime(tm);
		rtc->uie_rtctimer.node.expires = ktime_add(now, onesec);
		rtc->uie_rtctimer.period = onesec;
		err = rtc_timer_enqueue(rtc, &rtc->uie_rtctimer);
	} else {
		rtc_timer_remove(rtc, &rtc->uie_rtctimer);
	}
out:
	mutex_unlock(&rtc->ops_lock);
	return err;
}

void rtc_handle_legacy_irq(struct rtc_device *rtc, int num, int mode)
{
	unsigned long flags;

	spin_lock_irqsave(&rtc->irq_lock, flags);
	rtc->irq_data = (rtc->irq_data + ((unsigned long)num << 8)) | RTC_IRQF | (unsigned long)mode;
	spin_unlock_irqrestore(&rtc->irq_lock, flags);
	wake_up_interruptible(&rtc->irq_queue);
}

void rtc_aie_update_irq(struct rtc_device *rtc)
{
	rtc_handle_legacy_irq(rtc, 1, RTC_AF);
}

void rtc_uie_update_irq(struct rtc_device *rtc)
{
	rtc_handle_legacy_irq(rtc, 1, RTC_UF);
}

enum hrtimer_restart rtc_pie_update_irq(struct hrtimer *timer)
{
	struct rtc_device *rtc = container_of(timer, struct rtc_device, pie_timer);
	ktime_t period = NSEC_PER_SEC / rtc->irq_freq;
	int count = (int)hrtimer_forward_now(timer, period);

	rtc_handle_legacy_irq(rtc, count, RTC_PF);
	return HRTIMER_RESTART;
}

void rtc_update_irq(struct rtc_device *rtc, unsigned long num, unsigned long events)
{
	if (IS_ERR_OR_NULL(rtc))
		return;
	rtc_queue_work(rtc);
}

/* Fires every expired timer and programs the hardware for the earliest one left. */
void rtc_timer_do_work(struct rtc_device *rtc)
{
	struct timerqueue_node *next;
	struct rtc_time tm;
	ktime_t now;
	int err, retry = 3;

	mutex_lock(&rtc->ops_lock);
again:
	__rtc_read_time(rtc, &tm);
	now = rtc_tm_to_ktime(tm);
	while ((next = timerqueue_getnext(&rtc->timerqueue))) {
		if (next->expires > now)
			break;
		struct rtc_timer *timer = container_of(next, struct rtc_timer, node);
		timerqueue_del(&rtc->timerqueue, &timer->node);
		timer->enabled = 0;
		if (timer->func)
			timer->func(timer->rtc);
		/* A late run fires a periodic timer once per missed period, pass by pass. */
		if (timer->period) {
			timer->node.expires = ktime_add(timer->node.expires, timer->period);
			timer->enabled = 1;
			timerqueue_add(&rtc->timerqueue, &timer->node);
		}
	}

	if (next) {
		struct rtc_wkalrm alarm;
reprogram:
		alarm.time = rtc_ktime_to_tm(next->expires);
		alarm.enabled = 1;
		alarm.pending = 0;
		err = __rtc_set_alarm(rtc, &alarm);
		if (err == -ETIME) {
			goto again;
		} else if (err) {
			if (retry-- > 0)
				goto reprogram;
			struct rtc_timer *timer = container_of(next, struct rtc_timer, node);
			timerqueue_del(&rtc->timerqueue, &timer->node);
			timer->enabled = 0;
			pr_err("%s: __rtc_set_alarm: err=%d\n", rtc->name, err);
			retry = 3;
			goto again;
		}
	} else {
		rtc_disable_hw_alarm(rtc);
	}
	mutex_unlock(&rtc->ops_lock);
}

void rtc_timer_init(struct rtc_timer *timer, void (*f)(struct rtc_device *r), struct rtc_device *rtc)
{
	timerqueue_init(&timer->node);
	timer->enabled = 0;
	timer->func = f;
	timer->rtc = rtc;
}

int rtc_timer_start(struct rtc_device *rtc, struct rtc_timer *timer, ktime_t expires, ktime_t period)
{
	int ret;

	mutex_lock(&rtc->ops_lock);
	if (timer->enabled)
		rtc_timer_remove(rtc, timer);
	timer->node.expires = expires;
	timer->period = period;
	ret = rtc_timer_enqueue(rtc, timer);
	mutex_unlock(&rtc->ops_lock);
	return ret;
}

void rtc_timer_cancel(struct rtc_device *rtc, struct rtc_timer *timer)
{
	mutex_lock(&rtc->ops_lock);
	if (timer->enabled)
		rtc_timer_remove(rtc, timer);
	mutex_unlock(&rtc->ops_lock);
}

/* -1 when the periodic timer's callback is running right now. */
static int rtc_update_hrtimer(struct rtc_device *rtc, int enabled)
{
	if (hrtimer_try_to_cancel(&rtc->pie_timer) < 0)
		return -1;
	if (enabled) {
		ktime_t period = NSEC_PER_SEC / rtc->irq_freq;
		hrtimer_start(&rtc->pie_timer, period, HRTIMER_MODE_REL);
	}
	return 0;
}

int rtc_irq_set_state(struct rtc_device *rtc, int enabled)
{
	while (rtc_update_hrtimer(rtc, enabled) < 0)
		cpu_relax();
	rtc->pie_enabled = enabled;
	return 0;
}

int rtc_irq_set_freq(struct rtc_device *rtc, int freq)
{
	if (freq <= 0 || freq > RTC_MAX_FREQ)
		return -EINVAL;
	rtc->irq_freq = freq;
	while (rtc->pie_enabled && rtc_update_hrtimer(rtc, 1) < 0)
		cpu_relax();
	return 0;
}

int rtc_read_offset(struct rtc_device *rtc, long *offset)
{
	int ret;

	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->read_offset)
		return -EINVAL;
	mutex_lock(&rtc->ops_lock);
	ret = rtc->ops->read_offset(rtc->parent, offset);
	mutex_unlock(&rtc->ops_lock);
	return ret;
}

int rtc_set_offset(struct rtc_device *rtc, long offset)
{
	int ret;

	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->set_offset)
		return -EINVAL;
	mutex_lock(&rtc->ops_lock);
	ret = rtc->ops->set_offset(rtc->parent, offset);
	mutex_unlock(&rtc->ops_lock);
	return ret;
}
