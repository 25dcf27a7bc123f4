/*
 * The RTC class: allocation, registration and release of RTC devices, the class's device
 * list and interfaces, the work item that runs the devices' timer queues, and the measurement
 * of system sleep with rtc0 when the timekeeper had no better source.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/idr.h>
#include <quarn/string.h>
#include <quarn/workqueue.h>
#include <quarn/timekeeping.h>
#include <quarn/rtc.h>
#include "rtc-core.h"

static DEFINE_IDA(rtc_ida);
static DEFINE_MUTEX(rtc_class_lock); /* the device list and the interfaces */
static LIST_HEAD(rtc_devices);
static LIST_HEAD(rtc_interfaces);

/* --- deferred queue runs ----------------------------------------------------------------- */

/*
 * Devices whose timer queue is due, run by one work item on the system work queue: the
 * interrupt side only links the device (holding a reference) and schedules the item.
 */
static LLIST_HEAD(rtc_work_list);
static void rtc_run_queued_work(struct work_struct *work);
static DECLARE_WORK(rtc_irq_work, rtc_run_queued_work);

static void rtc_device_get(struct rtc_device *rtc)
{
	refcount_inc(&rtc->refs);
}

static void rtc_device_put(struct rtc_device *rtc)
{
	if (refcount_dec_and_test(&rtc->refs)) {
		ida_free(&rtc_ida, (unsigned int)rtc->id);
		kfree(rtc);
	}
}

void rtc_queue_work(struct rtc_device *rtc)
{
	if (test_and_set_bit(0, &rtc->irqwork.pending))
		return;
	rtc_device_get(rtc);
	llist_add(&rtc->irqwork.node, &rtc_work_list);
	schedule_work(&rtc_irq_work);
}

static void rtc_run_queued_work(struct work_struct *work)
{
	struct llist_node *list = llist_del_all(&rtc_work_list);
	struct rtc_device *rtc, *n;

	/* Oldest first, so devices are served in the order they were queued. */
	list = llist_reverse_order(list);
	llist_for_each_entry_safe(rtc, n, list, irqwork.node) {
		clear_bit(0, &rtc->irqwork.pending);
		rtc_timer_do_work(rtc);
		rtc_device_put(rtc);
	}
}

/* --- allocation and registration ----------------------------------------------------------- */

struct rtc_device *devm_rtc_allocate_device(struct device *parent)
{
	struct rtc_device *rtc;
	int id = ida_alloc(&rtc_ida, GFP_KERNEL);

	if (id < 0)
		return (struct rtc_device *)ERR_PTR(id);
	rtc = (struct rtc_device *)kzalloc(sizeof(*rtc), GFP_KERNEL);
	if (!rtc) {
		ida_free(&rtc_ida, (unsigned int)id);
		return (struct rtc_device *)ERR_PTR(-ENOMEM);
	}
	refcount_set(&rtc->refs, 1);
	rtc->id = id;
	rtc->parent = parent;
	rtc->parent_name = "rtc";
	snprintf(rtc->name, sizeof(rtc->name), "rtc%d", id);
	rtc->set_offset_nsec = NSEC_PER_SEC / 2;
	rtc->irq_freq = 1;
	rtc->max_user_freq = 64;
	mutex_init(&rtc->ops_lock);
	spin_lock_init(&rtc->irq_lock);
	init_waitqueue_head(&rtc->irq_queue);
	timerqueue_init_head(&rtc->timerqueue);
	rtc_timer_init(&rtc->aie_timer, rtc_aie_update_irq, rtc);
	rtc_timer_init(&rtc->uie_rtctimer, rtc_uie_update_irq, rtc);
	hrtimer_init(&rtc->pie_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	rtc->pie_timer.function = rtc_pie_update_irq;
	rtc->pie_enabled = 0;
	INIT_LIST_HEAD(&rtc->class_node);
	return rtc;
}

/* Moves the hardware's range so that it starts at start_secs, when a start year is known. */
static void rtc_device_get_offset(struct rtc_device *rtc)
{
	time64_t range_secs;

	if (rtc->range_min == (time64_t)rtc->range_max)
		return;
	if (!rtc->set_start_time)
		return;
	range_secs = (time64_t)(rtc->range_max - (timeu64_t)rtc->range_min + 1);

	if ((timeu64_t)rtc->start_secs > rtc->range_max ||
	    rtc->start_secs + range_secs - 1 < rtc->range_min)
		rtc->offset_secs = rtc->start_secs - rtc->range_min;
	else if (rtc->start_secs > rtc->range_min)
		rtc->offset_secs = range_secs;
	else if (rtc->start_secs < rtc->range_min)
		rtc->offset_secs = -range_secs;
	else
		rtc->offset_secs = 0;
}

int __rtc_register_device(void *owner, struct rtc_device *rtc)
{
	struct rtc_wkalrm alrm;
	int err;

	if (!rtc->ops) {
		pr_debug("%s: no ops set\n", rtc->name);
		return -EINVAL;
	}
	rtc_device_get_offset(rtc);

	/* An alarm set before boot becomes known to the timer queue. */
	err = __rtc_read_alarm(rtc, &alrm);
	if (!err && !rtc_valid_tm(&alrm.time))
		rtc_initialize_alarm(rtc, &alrm);

	rtc_dev_prepare(rtc);
	err = rtc_cdev_add(rtc, rtc_devt_major, (unsigned int)rtc->id);
	if (err)
		pr_warn("%s: failed to add char device %d:%d\n", rtc->parent_name, rtc_devt_major, rtc->id);
	else
		pr_debug("%s: char device (%d:%d)\n", rtc->name, rtc_devt_major, rtc->id);

	rtc_proc_add_device(rtc);
	rtc->registered = true;
	pr_info("%s: registered as %s\n", rtc->parent_name, rtc->name);

	mutex_lock(&rtc_class_lock);
	list_add_tail(&rtc->class_node, &rtc_devices);
	struct class_interface *intf;
	list_for_each_entry(intf, &rtc_interfaces, node)
		intf->add_dev(rtc, intf);
	mutex_unlock(&rtc_class_lock);
	return 0;
}

struct rtc_device *devm_rtc_device_register(struct device *parent, const char *name,
					    const struct rtc_class_ops *ops, void *owner)
{
	struct rtc_device *rtc = devm_rtc_allocate_device(parent);
	int err;

	if (IS_ERR(rtc))
		return rtc;
	rtc->ops = ops;
	err = __rtc_register_device(owner, rtc);
	if (err) {
		devm_rtc_release_device(rtc);
		return (struct rtc_device *)ERR_PTR(err);
	}
	return rtc;
}

void devm_rtc_release_device(struct rtc_device *rtc)
{
	if (rtc->registered) {
		mutex_lock(&rtc_class_lock);
		list_del_init(&rtc->class_node);
		mutex_unlock(&rtc_class_lock);
		mutex_lock(&rtc->ops_lock);
		rtc_proc_del_device(rtc);
		rtc_cdev_del(rtc);
		/* Callers racing with the release see -ENODEV from now on. */
		rtc->ops = nullptr;
		mutex_unlock(&rtc->ops_lock);
		hrtimer_cancel(&rtc->pie_timer);
	}
	rtc_device_put(rtc);
}

struct rtc_device *rtc_class_open(const char *name)
{
	struct rtc_device *rtc, *found = nullptr;

	mutex_lock(&rtc_class_lock);
	list_for_each_entry(rtc, &rtc_devices, class_node) {
		if (!strcmp(rtc->name, name)) {
			rtc_device_get(rtc);
			found = rtc;
			break;
		}
	}
	mutex_unlock(&rtc_class_lock);
	return found;
}

void rtc_class_close(struct rtc_device *rtc)
{
	rtc_device_put(rtc);
}

int rtc_class_interface_register(struct class_interface *intf)
{
	struct rtc_device *rtc;

	mutex_lock(&rtc_class_lock);
	list_add_tail(&intf->node, &rtc_interfaces);
	list_for_each_entry(rtc, &rtc_devices, class_node)
		intf->add_dev(rtc, intf);
	mutex_unlock(&rtc_class_lock);
	return 0;
}

void rtc_class_interface_unregister(struct class_interface *intf)
{
	mutex_lock(&rtc_class_lock);
	list_del_init(&intf->node);
	mutex_unlock(&rtc_class_lock);
}

/* --- sleep measurement with rtc0 ------------------------------------------------------------- */

int rtc_hctosys_ret = -ENODEV;

static struct timespec64 old_rtc, old_system, old_delta;

int rtc_suspend(struct rtc_device *rtc)
{
	struct rtc_time tm;
	struct timespec64 delta, delta_delta;

	if (timekeeping_rtc_skipsuspend())
		return 0;
	if (strcmp(rtc->name, "rtc0"))
		return 0;
	if (rtc_read_time(rtc, &tm)) {
		pr_debug("rtc_core: %s:  fail to read rtc time\n", rtc->name);
		return 0;
	}
	ktime_get_real_ts64(&old_system);
	old_rtc.tv_sec = rtc_tm_to_time64(&tm);

	/* Keep the whole-second RTC resolution from adding up over repeated suspends. */
	delta = timespec64_sub(old_system, old_rtc);
	delta_delta = timespec64_sub(delta, old_delta);
	if (delta_delta.tv_sec < -2 || delta_delta.tv_sec >= 2)
		old_delta = delta;
	else
		old_system = timespec64_sub(old_system, delta_delta);
	return 0;
}

int rtc_resume(struct rtc_device *rtc)
{
	struct rtc_time tm;
	struct timespec64 new_system, new_rtc, sleep_time;

	if (timekeeping_rtc_skipresume())
		return 0;
	rtc_hctosys_ret = -ENODEV;
	if (strcmp(rtc->name, "rtc0"))
		return 0;

	ktime_get_real_ts64(&new_system);
	if (rtc_read_time(rtc, &tm)) {
		pr_debug("rtc_core: %s:  fail to read rtc time\n", rtc->name);
		return 0;
	}
	new_rtc.tv_sec = rtc_tm_to_time64(&tm);
	new_rtc.tv_nsec = 0;
	if (new_rtc.tv_sec < old_rtc.tv_sec) {
		pr_debug("rtc_core: %s:  time travel!\n", rtc->name);
		return 0;
	}
	sleep_time = timespec64_sub(timespec64_sub(new_rtc, old_rtc), timespec64_sub(new_system, old_system));
	if (sleep_time.tv_sec >= 0)
		timekeeping_inject_sleeptime64(&sleep_time);
	rtc_hctosys_ret = 0;
	return 0;
}

/* "1" when the system clock was set from this device at boot. */
int hctosys_show(struct rtc_device *rtc, char *buf, size_t size)
{
	if (rtc_hctosys_ret == 0 && !strcmp(rtc->name, "rtc0"))
		return snprintf(buf, size, "1\n");
	return snprintf(buf, size, "0\n");
}

static int __init rtc_init(void)
{
	rtc_dev_init();
	return 0;
}
subsys_initcall(rtc_init);
