/*
 * The files of an RTC: the character device /dev/rtcN (with its class device in /sys/class/rtc)
 * over the RTC's open-file operations, and /proc/driver/rtc for rtc0.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/poll.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/mutex.h>
#include <quarn/rtc.h>
#include "rtc-core.h"
#include "rtc-chardev.h"

/* The RTC behind each minor number: set while its character device exists. */
static struct rtc_device *rtc_by_minor[RTC_DEV_MAX]; /* guarded by rtc_chardev_lock */
static unsigned int rtc_minor_major[RTC_DEV_MAX];
static DEFINE_MUTEX(rtc_chardev_lock);

static int rtc_fop_open(struct inode *inode, struct file *file)
{
	unsigned int minor = MINOR(inode->i_rdev);
	if (minor >= RTC_DEV_MAX)
		return -ENODEV;
	struct rtc_file *rf = (struct rtc_file *)kzalloc(sizeof(*rf), GFP_KERNEL);
	if (!rf)
		return -ENOMEM;
	mutex_lock(&rtc_chardev_lock);
	struct rtc_device *rtc = rtc_by_minor[minor];
	int err = rtc ? rtc_dev_open(rtc, rf) : -ENODEV;
	mutex_unlock(&rtc_chardev_lock);
	if (err) {
		kfree(rf);
		return err;
	}
	file->private_data = rf;
	return stream_open(inode, file);
}

static struct rtc_file *rtc_file_of(struct file *file)
{
	struct rtc_file *rf = (struct rtc_file *)file->private_data;
	rf->f_flags = (file->f_flags & O_NONBLOCK) ? RTC_O_NONBLOCK : 0;
	return rf;
}

static ssize_t rtc_fop_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	return rtc_dev_read(rtc_file_of(file), user_ptr<void>(buf), count);
}

static __poll_t rtc_fop_poll(struct file *file, struct poll_table_struct *wait)
{
	struct rtc_file *rf = rtc_file_of(file);
	poll_wait(file, &rf->rtc->irq_queue, wait);
	return (__poll_t)rtc_dev_poll(rf);
}

static long rtc_fop_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return rtc_dev_ioctl(rtc_file_of(file), cmd, arg);
}

static int rtc_fop_release(struct inode *inode, struct file *file)
{
	struct rtc_file *rf = (struct rtc_file *)file->private_data;
	(void)rtc_dev_release(rf);
	kfree(rf);
	return 0;
}

static const struct file_operations rtc_dev_fops = {
	.llseek = no_llseek,
	.read = rtc_fop_read,
	.poll = rtc_fop_poll,
	.unlocked_ioctl = rtc_fop_ioctl,
	.compat_ioctl = rtc_fop_ioctl,
	.open = rtc_fop_open,
	.release = rtc_fop_release,
};

int rtc_cdev_add(struct rtc_device *rtc, unsigned int major, unsigned int minor)
{
	if (minor >= RTC_DEV_MAX)
		return -EINVAL;
	mutex_lock(&rtc_chardev_lock);
	/* The RTC's parent is its driver's handle, not a registered device: the node stands alone. */
	int err = rtc_chardev_register(major, minor, nullptr, rtc->name, &rtc_dev_fops, rtc,
					rtc_get_dev_attribute_groups());
	if (!err) {
		rtc_by_minor[minor] = rtc;
		rtc_minor_major[minor] = major;
	}
	mutex_unlock(&rtc_chardev_lock);
	return err;
}

void rtc_cdev_del(struct rtc_device *rtc)
{
	mutex_lock(&rtc_chardev_lock);
	for (unsigned int minor = 0; minor < RTC_DEV_MAX; minor++) {
		if (rtc_by_minor[minor] != rtc)
			continue;
		rtc_chardev_unregister(rtc_minor_major[minor], minor);
		rtc_by_minor[minor] = nullptr;
	}
	mutex_unlock(&rtc_chardev_lock);
}

/* --- /proc/driver/rtc --------------------------------------------------------------------------- */

static bool is_rtc_hctosys(struct rtc_device *rtc)
{
	char name[10];
	int size = snprintf(name, sizeof(name), "rtc%d", rtc->id);
	return size < (int)sizeof(name) && !strcmp(name, "rtc0");
}

static void seq_rtc_time(struct seq_file *seq, const char *t, const char *d, const struct rtc_time *tm)
{
	seq_printf(seq, "%s\t: %02d:%02d:%02d\n", t, tm->tm_hour, tm->tm_min, tm->tm_sec);
	seq_printf(seq, "%s\t: %04d-%02d-%02d\n", d, tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday);
}

static int rtc_proc_show(struct seq_file *seq, void *offset)
{
	struct rtc_device *rtc = (struct rtc_device *)seq->private_;
	const struct rtc_class_ops *ops = rtc->ops;
	struct rtc_wkalrm alrm;
	struct rtc_time tm;

	if (rtc_read_time(rtc, &tm) == 0)
		seq_rtc_time(seq, "rtc_time", "rtc_date", &tm);
	if (rtc_read_alarm(rtc, &alrm) == 0) {
		seq_rtc_time(seq, "alrm_time", "alrm_date", &alrm.time);
		seq_printf(seq, "alarm_IRQ\t: %s\n", alrm.enabled ? "yes" : "no");
		seq_printf(seq, "alrm_pending\t: %s\n", alrm.pending ? "yes" : "no");
		seq_printf(seq, "update IRQ enabled\t: %s\n", rtc->uie_rtctimer.enabled ? "yes" : "no");
		seq_printf(seq, "periodic IRQ enabled\t: %s\n", rtc->pie_enabled ? "yes" : "no");
		seq_printf(seq, "periodic IRQ frequency\t: %d\n", rtc->irq_freq);
		seq_printf(seq, "max user IRQ frequency\t: %d\n", rtc->max_user_freq);
	}
	seq_printf(seq, "24hr\t\t: yes\n");
	if (ops && ops->proc)
		ops->proc(rtc->parent, seq);
	return 0;
}

void rtc_proc_add_device(struct rtc_device *rtc)
{
	if (is_rtc_hctosys(rtc))
		proc_create_single_data("driver/rtc", 0, nullptr, rtc_proc_show, rtc);
}

void rtc_proc_del_device(struct rtc_device *rtc)
{
	if (is_rtc_hctosys(rtc))
		remove_proc_entry("driver/rtc", nullptr);
}
