/*
 * The device-model half of /dev/rtcN: the character device and its class device in
 * /sys/class/rtc. Kept apart from rtc.h, whose class interface is the RTC layer's own.
 */
#pragma once
#include <quarn/types.h>

struct device;
struct file_operations;
struct attribute_group;

/* drvdata and groups are the class device's: its attribute files find the RTC through it. */
[[nodiscard]] int rtc_chardev_register(unsigned int major, unsigned int minor, struct device *parent,
				       const char *name, const struct file_operations *fops, void *drvdata,
				       const struct attribute_group **groups);
void rtc_chardev_unregister(unsigned int major, unsigned int minor);

/* The attribute files of every RTC class device, in this order. */
enum rtc_attr_id {
	RTC_ATTR_NAME,
	RTC_ATTR_DATE,
	RTC_ATTR_TIME,
	RTC_ATTR_SINCE_EPOCH,
	RTC_ATTR_MAX_USER_FREQ,
	RTC_ATTR_HCTOSYS,
	RTC_ATTR_WAKEALARM,
	RTC_ATTR_OFFSET,
	RTC_ATTR_RANGE,
};
const struct attribute_group **rtc_get_dev_attribute_groups(void);
/* The RTC side of the files (rtc-attrs.cpp); data is the RTC. */
ssize_t rtc_attr_show(void *data, enum rtc_attr_id id, char *buf);
ssize_t rtc_attr_store(void *data, enum rtc_attr_id id, const char *buf, size_t n);
bool rtc_attr_visible(void *data, enum rtc_attr_id id);
