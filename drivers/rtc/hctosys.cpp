/* Transfers between rtc0 and the system clock: once at boot, and for NTP's periodic sync. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/timekeeping.h>
#include <quarn/jiffies.h>
#include <quarn/rtc.h>

#define RTC_SYSTOHC_DEVICE "rtc0"

int rtc_hctosys(void)
{
	struct timespec64 tv64 = { 0, NSEC_PER_SEC >> 1 };
	struct rtc_device *rtc = rtc_class_open(RTC_SYSTOHC_DEVICE);
	struct rtc_time tm;
	int err;

	if (!rtc) {
		pr_info("hctosys: unable to open rtc device (%s)\n", RTC_SYSTOHC_DEVICE);
		err = -ENODEV;
		goto out;
	}
	err = rtc_read_time(rtc, &tm);
	if (err) {
		pr_err("%s: hctosys: unable to read the hardware clock\n", rtc->parent_name);
		goto close;
	}
	/* The middle of the second the clock shows. */
	tv64.tv_sec = rtc_tm_to_time64(&tm);
	err = do_settimeofday64(&tv64);
	char buf[24];
	pr_info("%s: setting system clock to %s UTC (%lld)\n", rtc->parent_name,
		rtc_format_tm(buf, sizeof(buf), &tm), (long long)tv64.tv_sec);
close:
	rtc_class_close(rtc);
out:
	rtc_hctosys_ret = err;
	return err;
}

static int __init rtc_hctosys_init(void)
{
	rtc_hctosys();
	return 0;
}
late_initcall(rtc_hctosys_init);

int rtc_set_ntp_time(struct timespec64 now, unsigned long *target_nsec)
{
	struct rtc_device *rtc;
	struct rtc_time tm;
	struct timespec64 to_set;
	int err;

	rtc = rtc_class_open(RTC_SYSTOHC_DEVICE);
	if (!rtc)
		return -ENODEV;
	if (!rtc->ops || !rtc->ops->set_time) {
		err = -ENODEV;
		goto out_close;
	}

	/* Where in the second the caller should come back so that the write lands on the boundary. */
	set_normalized_timespec64(&to_set, 0, -rtc->set_offset_nsec);
	*target_nsec = (unsigned long)to_set.tv_nsec;

	set_normalized_timespec64(&to_set, now.tv_sec, (s64)now.tv_nsec + rtc->set_offset_nsec);
	if (to_set.tv_nsec < (long)(5 * TICK_NSEC)) {
		to_set.tv_nsec = 0;
	} else if (to_set.tv_nsec > (long)(NSEC_PER_SEC - 5 * TICK_NSEC)) {
		to_set.tv_sec++;
		to_set.tv_nsec = 0;
	} else {
		err = -EPROTO;
		goto out_close;
	}
	rtc_time64_to_tm(to_set.tv_sec, &tm);
	err = rtc_set_time(rtc, &tm);
out_close:
	rtc_class_close(rtc);
	return err;
}
