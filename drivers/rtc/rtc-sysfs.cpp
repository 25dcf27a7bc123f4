/*
 * The attribute files of an RTC's class device (/sys/class/rtc/rtcN); their values come from
 * rtc-attrs.cpp through the device's driver data, the RTC.
 */
#include <quarn/kernel.h>
#include <quarn/device.h>
#include <quarn/sysfs.h>
#include "rtc-chardev.h"

#define RTC_ATTR_FNS(_name, _id)                                                                   \
	static ssize_t _name##_show(struct device *dev, struct device_attribute *attr, char *buf)  \
	{                                                                                          \
		return rtc_attr_show(dev_get_drvdata(dev), _id, buf);                              \
	}
#define RTC_ATTR_STORE(_name, _id)                                                                 \
	static ssize_t _name##_store(struct device *dev, struct device_attribute *attr, const char *buf, \
				     size_t n)                                                     \
	{                                                                                          \
		return rtc_attr_store(dev_get_drvdata(dev), _id, buf, n);                          \
	}

RTC_ATTR_FNS(name, RTC_ATTR_NAME)
static DEVICE_ATTR_RO(name);
RTC_ATTR_FNS(date, RTC_ATTR_DATE)
static DEVICE_ATTR_RO(date);
RTC_ATTR_FNS(time, RTC_ATTR_TIME)
static DEVICE_ATTR_RO(time);
RTC_ATTR_FNS(since_epoch, RTC_ATTR_SINCE_EPOCH)
static DEVICE_ATTR_RO(since_epoch);
RTC_ATTR_FNS(max_user_freq, RTC_ATTR_MAX_USER_FREQ)
RTC_ATTR_STORE(max_user_freq, RTC_ATTR_MAX_USER_FREQ)
static DEVICE_ATTR_RW(max_user_freq);
RTC_ATTR_FNS(hctosys, RTC_ATTR_HCTOSYS)
static DEVICE_ATTR_RO(hctosys);
RTC_ATTR_FNS(wakealarm, RTC_ATTR_WAKEALARM)
RTC_ATTR_STORE(wakealarm, RTC_ATTR_WAKEALARM)
static DEVICE_ATTR_RW(wakealarm);
RTC_ATTR_FNS(offset, RTC_ATTR_OFFSET)
RTC_ATTR_STORE(offset, RTC_ATTR_OFFSET)
static DEVICE_ATTR_RW(offset);
RTC_ATTR_FNS(range, RTC_ATTR_RANGE)
static DEVICE_ATTR_RO(range);

/* In the order of enum rtc_attr_id. */
static struct attribute *rtc_attrs[] = {
	&dev_attr_name.attr,          &dev_attr_date.attr,      &dev_attr_time.attr,
	&dev_attr_since_epoch.attr,   &dev_attr_max_user_freq.attr, &dev_attr_hctosys.attr,
	&dev_attr_wakealarm.attr,     &dev_attr_offset.attr,    &dev_attr_range.attr,
	nullptr,
};

static umode_t rtc_attr_is_visible(struct kobject *kobj, struct attribute *attr, int n)
{
	struct device *dev = container_of(kobj, struct device, kobj);
	return rtc_attr_visible(dev_get_drvdata(dev), (enum rtc_attr_id)n) ? attr->mode : 0;
}

static const struct attribute_group rtc_attr_group = {
	.name = nullptr,
	.is_visible = rtc_attr_is_visible,
	.is_bin_visible = nullptr,
	.attrs = rtc_attrs,
	.bin_attrs = nullptr,
};

static const struct attribute_group *rtc_attr_groups[] = { &rtc_attr_group, nullptr };

const struct attribute_group **rtc_get_dev_attribute_groups(void)
{
	return rtc_attr_groups;
}
