/*
 * What the attribute files of an RTC's class device read and write: its name, the time as
 * date, time and seconds, the user frequency limit, whether it set the system clock, the wake
 * alarm, the calibration offset and the range. The files themselves are rtc-sysfs.cpp's.
 */
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/kstrtox.h>
#include <quarn/rtc.h>
#include "rtc-core.h"
#include "rtc-chardev.h"

static ssize_t wakealarm_store(struct rtc_device *rtc, const char *buf, size_t n)
{
	struct rtc_wkalrm alm;
	int ret = rtc_read_time(rtc, &alm.time);
	if (ret < 0)
		return ret;
	time64_t now = rtc_tm_to_time64(&alm.time);
	bool relative = false, adjust = false;
	const char *p = buf;
	if (*p == '+') {
		p++;
		relative = true;
		if (*p == '=') {
			p++;
			adjust = true;
		}
	}
	char text[32];
	size_t len = strnlen(p, sizeof(text) - 1);
	memcpy(text, p, len);
	text[len] = '\0';
	long long value;
	ret = kstrtoll(strim(text), 0, &value);
	if (ret)
		return ret;
	time64_t alarm = relative && !adjust ? now + value : value;
	if (adjust || alarm > now) {
		/* Never override an alarm already set, except to extend it. */
		ret = rtc_read_alarm(rtc, &alm);
		if (ret < 0)
			return ret;
		if (alm.enabled) {
			if (!adjust)
				return -EBUSY;
			alarm = rtc_tm_to_time64(&alm.time) + value;
		} else if (adjust) {
			return -EINVAL;
		}
		alm.enabled = 1;
	} else {
		alm.enabled = 0;
		alarm = now + 300;
	}
	rtc_time64_to_tm(alarm, &alm.time);
	ret = rtc_set_alarm(rtc, &alm);
	return ret < 0 ? ret : (ssize_t)n;
}

ssize_t rtc_attr_show(void *data, enum rtc_attr_id id, char *buf)
{
	struct rtc_device *rtc = (struct rtc_device *)data;
	struct rtc_time tm;
	struct rtc_wkalrm alm;
	long offset;
	int ret;
	switch (id) {
	case RTC_ATTR_NAME:
		return sprintf(buf, "%s\n", rtc->parent_name);
	case RTC_ATTR_DATE:
	case RTC_ATTR_TIME:
	case RTC_ATTR_SINCE_EPOCH:
		ret = rtc_read_time(rtc, &tm);
		if (ret)
			return ret;
		if (id == RTC_ATTR_DATE)
			return sprintf(buf, "%ptRd\n", &tm);
		if (id == RTC_ATTR_TIME)
			return sprintf(buf, "%ptRt\n", &tm);
		return sprintf(buf, "%lld\n", (long long)rtc_tm_to_time64(&tm));
	case RTC_ATTR_MAX_USER_FREQ:
		return sprintf(buf, "%d\n", rtc->max_user_freq);
	case RTC_ATTR_HCTOSYS:
		return hctosys_show(rtc, buf, PAGE_SIZE);
	case RTC_ATTR_WAKEALARM:
		ret = rtc_read_alarm(rtc, &alm);
		if (ret)
			return ret;
		return alm.enabled ? sprintf(buf, "%lld\n", (long long)rtc_tm_to_time64(&alm.time)) : 0;
	case RTC_ATTR_OFFSET:
		ret = rtc_read_offset(rtc, &offset);
		if (ret)
			return ret;
		return sprintf(buf, "%ld\n", offset);
	case RTC_ATTR_RANGE:
		return sprintf(buf, "[%lld,%llu]\n", (long long)rtc->range_min, (unsigned long long)rtc->range_max);
	}
	return -EIO;
}

ssize_t rtc_attr_store(void *data, enum rtc_attr_id id, const char *buf, size_t n)
{
	struct rtc_device *rtc = (struct rtc_device *)data;
	switch (id) {
	case RTC_ATTR_MAX_USER_FREQ: {
		unsigned long val;
		int err = kstrtoul(buf, 0, &val);
		if (err)
			return err;
		if (val >= 4096 || val == 0)
			return -EINVAL;
		rtc->max_user_freq = (int)val;
		return (ssize_t)n;
	}
	case RTC_ATTR_WAKEALARM:
		return wakealarm_store(rtc, buf, n);
	case RTC_ATTR_OFFSET: {
		long offset;
		int ret = kstrtol(buf, 10, &offset);
		if (ret)
			return ret;
		ret = rtc_set_offset(rtc, offset);
		return ret < 0 ? ret : (ssize_t)n;
	}
	default:
		return -EIO;
	}
}

bool rtc_attr_visible(void *data, enum rtc_attr_id id)
{
	struct rtc_device *rtc = (struct rtc_device *)data;
	if (!rtc)
		return false;
	switch (id) {
	case RTC_ATTR_WAKEALARM:
		return rtc->parent_may_wake && rtc->ops && rtc->ops->set_alarm;
	case RTC_ATTR_OFFSET:
		return rtc->ops && rtc->ops->set_offset;
	case RTC_ATTR_RANGE:
		return rtc->range_max != (timeu64_t)rtc->range_min;
	default:
		return true;
	}
}
