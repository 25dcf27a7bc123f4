/*
 * The device-model half of /dev/rtcN: the character device and its class device in
 * /sys/class/rtc. Kept apart from rtc.h, whose class interface is the RTC layer's own.
 */
#pragma once
#include <quarn/types.h>

struct device;
struct file_operations;

[[nodiscard]] int rtc_chardev_register(unsigned int major, unsigned int minor, struct device *parent,
				       const char *name, const struct file_operations *fops);
void rtc_chardev_unregister(unsigned int major, unsigned int minor);
