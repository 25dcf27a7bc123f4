/* The character devices of the RTCs and their class devices (/dev/rtcN, /sys/class/rtc/rtcN). */
#include <quarn/kernel.h>
#include <quarn/device.h>
#include <quarn/cdev.h>
#include <quarn/fs.h>
#include <quarn/mutex.h>
#include <quarn/err.h>
#include "rtc-chardev.h"

#define RTC_CHARDEV_MAX 16

static struct cdev rtc_cdevs[RTC_CHARDEV_MAX];
static struct class_ *rtc_class;
static DEFINE_MUTEX(rtc_class_setup_lock);

int rtc_chardev_register(unsigned int major, unsigned int minor, struct device *parent, const char *name,
			 const struct file_operations *fops, void *drvdata, const struct attribute_group **groups)
{
	if (!major || minor >= RTC_CHARDEV_MAX)
		return -EINVAL;
	mutex_lock(&rtc_class_setup_lock);
	if (!rtc_class) {
		struct class_ *cls = class_create(nullptr, "rtc");
		if (IS_ERR(cls)) {
			mutex_unlock(&rtc_class_setup_lock);
			return (int)PTR_ERR(cls);
		}
		rtc_class = cls;
	}
	mutex_unlock(&rtc_class_setup_lock);
	dev_t devt = MKDEV(major, minor);
	cdev_init(&rtc_cdevs[minor], fops);
	int err = cdev_add(&rtc_cdevs[minor], devt, 1);
	if (err)
		return err;
	struct device *dev = device_create_with_groups(rtc_class, parent, devt, drvdata, groups, "%s", name);
	if (IS_ERR(dev)) {
		cdev_del(&rtc_cdevs[minor]);
		return (int)PTR_ERR(dev);
	}
	return 0;
}

void rtc_chardev_unregister(unsigned int major, unsigned int minor)
{
	if (!rtc_class || minor >= RTC_CHARDEV_MAX)
		return;
	device_destroy(rtc_class, MKDEV(major, minor));
	cdev_del(&rtc_cdevs[minor]);
}
