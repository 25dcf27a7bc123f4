/*
 * /dev/rtcN: one opener at a time reads the event word and controls the clock with ioctls.
 * The file operations work on the RTC's own open-file record; the VFS will hand them files.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/uaccess.h>
#include <quarn/bitops.h>
#include <quarn/rtc.h>
#include "rtc-core.h"

unsigned int rtc_devt_major;

void rtc_dev_init(void)
{
	dev_t devt;
	int major = alloc_chrdev_region(&devt, 0, RTC_DEV_MAX, "rtc");

	if (major < 0) {
		pr_err("rtc_core: failed to allocate char dev region\n");
		return;
	}
	rtc_devt_major = MAJOR(devt);
}

void rtc_dev_prepare(struct rtc_device *rtc)
{
	if (rtc->id >= RTC_DEV_MAX)
		pr_debug("%s: too many RTC devices\n", rtc->name);
}

int rtc_dev_open(struct rtc_device *rtc, struct rtc_file *file)
{
	if (test_and_set_bit(RTC_DEV_BUSY, &rtc->flags))
		return -EBUSY;
	file->rtc = rtc;
	spin_lock_irq(&rtc->irq_lock);
	rtc->irq_data = 0;
	spin_unlock_irq(&rtc->irq_lock);
	return 0;
}

long rtc_dev_read(struct rtc_file *file, user_ptr<void> buf, size_t count)
{
	struct rtc_device *rtc = file->rtc;
	DECLARE_WAITQUEUE(wait, current);
	unsigned long data;
	long ret;

	if (count != sizeof(unsigned int) && count < sizeof(unsigned long))
		return -EINVAL;

	add_wait_queue(&rtc->irq_queue, &wait);
	for (;;) {
		__set_current_state(TASK_INTERRUPTIBLE);
		spin_lock_irq(&rtc->irq_lock);
		data = rtc->irq_data;
		rtc->irq_data = 0;
		spin_unlock_irq(&rtc->irq_lock);
		if (data) {
			ret = 0;
			break;
		}
		if (file->f_flags & RTC_O_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		schedule();
	}
	set_current_state(TASK_RUNNING);
	remove_wait_queue(&rtc->irq_queue, &wait);

	if (ret)
		return ret;
	if (count == sizeof(unsigned int)) {
		unsigned int v = (unsigned int)data;
		return copy_to_user(buf, &v, sizeof(v)) ? -EFAULT : (long)sizeof(v);
	}
	return copy_to_user(buf, &data, sizeof(data)) ? -EFAULT : (long)sizeof(data);
}

unsigned int rtc_dev_poll(struct rtc_file *file)
{
	return READ_ONCE(file->rtc->irq_data) ? 0x41 : 0;
}

long rtc_dev_ioctl(struct rtc_file *file, unsigned int cmd, unsigned long arg)
{
	struct rtc_device *rtc = file->rtc;
	const struct rtc_class_ops *ops;
	user_ptr<void> uarg = user_ptr<void>(arg);
	struct rtc_wkalrm alarm;
	struct rtc_time tm;
	long err;

	err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;
	ops = rtc->ops;

	/* Permissions first, before any state changes. */
	switch (cmd) {
	case RTC_EPOCH_SET:
	case RTC_SET_TIME:
		if (!capable(CAP_SET_CLOCK))
			err = -EACCES;
		break;
	case RTC_IRQP_SET:
		if (arg > (unsigned long)rtc->max_user_freq && !capable(CAP_RESOURCE_OVERRIDE))
			err = -EACCES;
		break;
	case RTC_PIE_ON:
		if (rtc->irq_freq > rtc->max_user_freq && !capable(CAP_RESOURCE_OVERRIDE))
			err = -EACCES;
		break;
	}
	if (err)
		goto done;

	switch (cmd) {
	case RTC_ALM_READ:
		mutex_unlock(&rtc->ops_lock);
		err = rtc_read_alarm(rtc, &alarm);
		if (err < 0)
			return err;
		return copy_to_user(uarg, &alarm.time, sizeof(tm)) ? -EFAULT : 0;

	case RTC_ALM_SET: {
		mutex_unlock(&rtc->ops_lock);
		if (copy_from_user(&alarm.time, uarg, sizeof(tm)))
			return -EFAULT;
		alarm.enabled = 0;
		alarm.pending = 0;
		alarm.time.tm_wday = -1;
		alarm.time.tm_yday = -1;
		alarm.time.tm_isdst = -1;

		/* The next occurrence of that time of day, at most 24 hours ahead. */
		err = rtc_read_time(rtc, &tm);
		if (err < 0)
			return err;
		time64_t now = rtc_tm_to_time64(&tm);
		alarm.time.tm_mday = tm.tm_mday;
		alarm.time.tm_mon = tm.tm_mon;
		alarm.time.tm_year = tm.tm_year;
		err = rtc_valid_tm(&alarm.time);
		if (err < 0)
			return err;
		time64_t then = rtc_tm_to_time64(&alarm.time);
		if (then < now) {
			rtc_time64_to_tm(now + 24 * 60 * 60, &tm);
			alarm.time.tm_mday = tm.tm_mday;
			alarm.time.tm_mon = tm.tm_mon;
			alarm.time.tm_year = tm.tm_year;
		}
		return rtc_set_alarm(rtc, &alarm);
	}

	case RTC_RD_TIME:
		mutex_unlock(&rtc->ops_lock);
		err = rtc_read_time(rtc, &tm);
		if (err < 0)
			return err;
		return copy_to_user(uarg, &tm, sizeof(tm)) ? -EFAULT : 0;

	case RTC_SET_TIME:
		mutex_unlock(&rtc->ops_lock);
		if (copy_from_user(&tm, uarg, sizeof(tm)))
			return -EFAULT;
		return rtc_set_time(rtc, &tm);

	case RTC_PIE_ON:
		err = rtc_irq_set_state(rtc, 1);
		break;
	case RTC_PIE_OFF:
		err = rtc_irq_set_state(rtc, 0);
		break;

	case RTC_AIE_ON:
		mutex_unlock(&rtc->ops_lock);
		return rtc_alarm_irq_enable(rtc, 1);
	case RTC_AIE_OFF:
		mutex_unlock(&rtc->ops_lock);
		return rtc_alarm_irq_enable(rtc, 0);
	case RTC_UIE_ON:
		mutex_unlock(&rtc->ops_lock);
		return rtc_update_irq_enable(rtc, 1);
	case RTC_UIE_OFF:
		mutex_unlock(&rtc->ops_lock);
		return rtc_update_irq_enable(rtc, 0);

	case RTC_IRQP_SET:
		err = rtc_irq_set_freq(rtc, (int)arg);
		break;
	case RTC_IRQP_READ: {
		unsigned long freq = (unsigned long)(long)rtc->irq_freq;
		err = copy_to_user(uarg, &freq, sizeof(freq)) ? -EFAULT : 0;
		break;
	}

	case RTC_WKALM_SET:
		mutex_unlock(&rtc->ops_lock);
		if (copy_from_user(&alarm, uarg, sizeof(alarm)))
			return -EFAULT;
		return rtc_set_alarm(rtc, &alarm);

	case RTC_WKALM_RD:
		mutex_unlock(&rtc->ops_lock);
		err = rtc_read_alarm(rtc, &alarm);
		if (err < 0)
			return err;
		return copy_to_user(uarg, &alarm, sizeof(alarm)) ? -EFAULT : 0;

	default:
		/* The driver's own commands (the epoch among them). */
		if (ops && ops->ioctl) {
			err = ops->ioctl(rtc->parent, cmd, arg);
			if (err == -ENOIOCTLCMD)
				err = -ENOTTY;
		} else {
			err = -ENOTTY;
		}
		break;
	}
done:
	mutex_unlock(&rtc->ops_lock);
	return err;
}

int rtc_dev_release(struct rtc_file *file)
{
	struct rtc_device *rtc = file->rtc;

	/* Update and periodic interrupts end with the opener; the wake alarm stays armed. */
	rtc_dev_ioctl(file, RTC_UIE_OFF, 0);
	rtc_update_irq_enable(rtc, 0);
	rtc_irq_set_state(rtc, 0);
	clear_bit_unlock(RTC_DEV_BUSY, &rtc->flags);
	return 0;
}
