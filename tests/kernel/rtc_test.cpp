/*
 * Tests of the RTC class: calendar routines, the class interface on a fake chip (alarm
 * completion, the timer queue on the one hardware alarm, ranges and offsets), the /dev/rtcN
 * file operations, and the CMOS driver on the emulated chip.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>
#include <quarn/timer.h>
#include <quarn/timekeeping.h>
#include <quarn/mc146818rtc.h>
#include <quarn/rtc.h>
#include <quarn/ktest.h>
#include "../../drivers/rtc/rtc-cmos.h"
#include "../../drivers/rtc/rtc-core.h"
#include "ktest_uaccess.h"

static struct rtc_time tm_of(int year, int mon, int mday, int hour, int min, int sec)
{
	struct rtc_time tm = {};
	tm.tm_year = year - 1900;
	tm.tm_mon = mon - 1;
	tm.tm_mday = mday;
	tm.tm_hour = hour;
	tm.tm_min = min;
	tm.tm_sec = sec;
	return tm;
}

/* --- calendar ------------------------------------------------------------------------- */

static void rtc_valid_tm_table(struct ktest *t)
{
	static const struct {
		int y, mo, d, h, mi, s;
		int ret;
	} cases[] = {
		{ 2020, 2, 29, 0, 0, 0, 0 },        { 2021, 2, 29, 0, 0, 0, -EINVAL },
		{ 2000, 2, 29, 12, 0, 0, 0 },       { 2100, 2, 29, 12, 0, 0, -EINVAL },
		{ 1969, 12, 31, 23, 59, 59, -EINVAL }, { 1970, 1, 1, 0, 0, 0, 0 },
		{ 2024, 4, 31, 0, 0, 0, -EINVAL },  { 2024, 13, 1, 0, 0, 0, -EINVAL },
		{ 2024, 1, 0, 0, 0, 0, -EINVAL },   { 2024, 1, 1, 24, 0, 0, -EINVAL },
		{ 2024, 1, 1, 0, 60, 0, -EINVAL },  { 2024, 1, 1, 0, 0, 60, -EINVAL },
		{ 2024, 12, 31, 23, 59, 59, 0 },
	};
	for (auto &c : cases) {
		struct rtc_time tm = tm_of(c.y, c.mo, c.d, c.h, c.mi, c.s);
		KEXPECT_EQ(t, rtc_valid_tm(&tm), c.ret);
	}
	struct rtc_time neg = tm_of(2024, 1, 1, -1, 0, 0);
	KEXPECT_EQ(t, rtc_valid_tm(&neg), -EINVAL);
}

static void rtc_time64_conversions(struct ktest *t)
{
	static const struct {
		time64_t secs;
		int y, mo, d, h, mi, s, wday, yday;
	} cases[] = {
		{ 0, 1970, 1, 1, 0, 0, 0, 4, 1 },
		{ 951782400, 2000, 2, 29, 0, 0, 0, 2, 60 },
		{ 1709251199, 2024, 2, 29, 23, 59, 59, 4, 60 },
		{ 1709251200, 2024, 3, 1, 0, 0, 0, 5, 61 },
		{ 4107542400LL, 2100, 3, 1, 0, 0, 0, 1, 60 },
		{ 1735689599, 2024, 12, 31, 23, 59, 59, 2, 366 },
	};
	for (auto &c : cases) {
		struct rtc_time tm;
		rtc_time64_to_tm(c.secs, &tm);
		KEXPECT_EQ(t, tm.tm_year + 1900, c.y);
		KEXPECT_EQ(t, tm.tm_mon + 1, c.mo);
		KEXPECT_EQ(t, tm.tm_mday, c.d);
		KEXPECT_EQ(t, tm.tm_hour, c.h);
		KEXPECT_EQ(t, tm.tm_min, c.mi);
		KEXPECT_EQ(t, tm.tm_sec, c.s);
		KEXPECT_EQ(t, tm.tm_wday, c.wday);
		KEXPECT_EQ(t, tm.tm_yday, c.yday);
		KEXPECT_EQ(t, rtc_tm_to_time64(&tm), c.secs);
	}
	/* A nanosecond part rounds up to the next second. */
	struct rtc_time tm = rtc_ktime_to_tm(1);
	KEXPECT_EQ(t, tm.tm_sec, 1);
	KEXPECT_EQ(t, rtc_tm_to_ktime(tm), 1000000000LL);
	KEXPECT_EQ(t, rtc_month_days(1, 2024), 29);
	KEXPECT_EQ(t, rtc_month_days(1, 1900), 28);
	KEXPECT_EQ(t, rtc_year_days(1, 2, 2024), 60);
	char buf[24];
	tm = tm_of(2024, 2, 29, 23, 59, 50);
	KEXPECT_STREQ(t, rtc_format_tm(buf, sizeof(buf), &tm), "2024-02-29T23:59:50");
}

/* --- a fake chip ---------------------------------------------------------------------------- */

static struct fake_rtc {
	time64_t now;
	struct rtc_wkalrm hw_alarm; /* what the chip holds */
	bool only_hms;              /* the chip stores hours, minutes, seconds only */
	int set_alarm_calls;
	int set_alarm_fail;         /* fail this many more calls */
	int alarm_irq;              /* last alarm_irq_enable */
} fake;

static int fake_read_time(struct device *dev, struct rtc_time *tm)
{
	rtc_time64_to_tm(fake.now, tm);
	return 0;
}

static int fake_set_time(struct device *dev, struct rtc_time *tm)
{
	fake.now = rtc_tm_to_time64(tm);
	return 0;
}

static int fake_read_alarm(struct device *dev, struct rtc_wkalrm *alrm)
{
	alrm->time.tm_sec = fake.hw_alarm.time.tm_sec;
	alrm->time.tm_min = fake.hw_alarm.time.tm_min;
	alrm->time.tm_hour = fake.hw_alarm.time.tm_hour;
	if (!fake.only_hms) {
		alrm->time.tm_mday = fake.hw_alarm.time.tm_mday;
		alrm->time.tm_mon = fake.hw_alarm.time.tm_mon;
		alrm->time.tm_year = fake.hw_alarm.time.tm_year;
	}
	alrm->enabled = fake.hw_alarm.enabled;
	return 0;
}

static int fake_set_alarm(struct device *dev, struct rtc_wkalrm *alrm)
{
	fake.set_alarm_calls++;
	if (fake.set_alarm_fail > 0) {
		fake.set_alarm_fail--;
		return -EIO;
	}
	fake.hw_alarm = *alrm;
	return 0;
}

static int fake_alarm_irq_enable(struct device *dev, unsigned int enabled)
{
	fake.alarm_irq = (int)enabled;
	return 0;
}

static const struct rtc_class_ops fake_ops = {
	.read_time = fake_read_time,
	.set_time = fake_set_time,
	.read_alarm = fake_read_alarm,
	.set_alarm = fake_set_alarm,
	.alarm_irq_enable = fake_alarm_irq_enable,
};

static struct rtc_device *fake_register(time64_t now)
{
	memset(&fake, 0, sizeof(fake));
	fake.now = now;
	fake.hw_alarm.time = tm_of(1970, 1, 1, 0, 0, 0);
	fake.hw_alarm.time.tm_mday = 0; /* invalid: no alarm at boot */
	return devm_rtc_device_register(nullptr, "fake", &fake_ops, nullptr);
}

static void rtc_read_alarm_completes_fields(struct ktest *t)
{
	struct rtc_device *rtc = fake_register(mktime64(2024, 1, 31, 10, 0, 0));
	struct rtc_wkalrm alrm;

	KASSERT_FALSE(t, IS_ERR(rtc));
	/* Only h:m:s held; 05:00 at 10:00 is tomorrow, at 04:00 it is today. */
	fake.only_hms = true;
	fake.hw_alarm.time = tm_of(2024, 1, 31, 5, 0, 0);
	KEXPECT_EQ(t, __rtc_read_alarm(rtc, &alrm), 0);
	KEXPECT_EQ(t, rtc_tm_to_time64(&alrm.time), mktime64(2024, 2, 1, 5, 0, 0));
	fake.now = mktime64(2024, 1, 31, 4, 0, 0);
	KEXPECT_EQ(t, __rtc_read_alarm(rtc, &alrm), 0);
	KEXPECT_EQ(t, rtc_tm_to_time64(&alrm.time), mktime64(2024, 1, 31, 5, 0, 0));

	/* Day 31 with no month, past on 31 January 2023: February is skipped. */
	fake.only_hms = false;
	fake.now = mktime64(2023, 1, 31, 10, 0, 0);
	fake.hw_alarm.time = tm_of(2023, 1, 31, 5, 0, 0);
	fake.hw_alarm.time.tm_mon = -1;
	fake.hw_alarm.time.tm_year = -1;
	KEXPECT_EQ(t, __rtc_read_alarm(rtc, &alrm), 0);
	KEXPECT_EQ(t, alrm.time.tm_mon, 2);
	KEXPECT_EQ(t, alrm.time.tm_mday, 31);

	/* 29 February with no year, past in 2024: the next leap year. */
	fake.now = mktime64(2024, 3, 1, 0, 0, 0);
	fake.hw_alarm.time = tm_of(2024, 2, 29, 5, 0, 0);
	fake.hw_alarm.time.tm_year = -1;
	KEXPECT_EQ(t, __rtc_read_alarm(rtc, &alrm), 0);
	KEXPECT_EQ(t, alrm.time.tm_year + 1900, 2028);
	devm_rtc_release_device(rtc);
}

static void rtc_alarm_queue_and_hardware(struct ktest *t)
{
	time64_t now = mktime64(2024, 6, 1, 12, 0, 0);
	struct rtc_device *rtc = fake_register(now);
	struct rtc_wkalrm alrm = {};

	KASSERT_FALSE(t, IS_ERR(rtc));
	/* An alarm at the current second is refused by the low-level step. */
	rtc_time64_to_tm(now, &alrm.time);
	mutex_lock(&rtc->ops_lock);
	KEXPECT_EQ(t, __rtc_set_alarm(rtc, &alrm), -ETIME);
	mutex_unlock(&rtc->ops_lock);

	/* The wake alarm 10 s ahead, then the update timer (1 s ahead) takes the hardware. */
	rtc_time64_to_tm(now + 10, &alrm.time);
	alrm.enabled = 1;
	KEXPECT_EQ(t, rtc_set_alarm(rtc, &alrm), 0);
	KEXPECT_EQ(t, rtc_tm_to_time64(&fake.hw_alarm.time), now + 10);
	KEXPECT_EQ(t, rtc_update_irq_enable(rtc, 1), 0);
	KEXPECT_EQ(t, rtc_tm_to_time64(&fake.hw_alarm.time), now + 1);
	/* Removing the earlier one hands the hardware back to the other. */
	KEXPECT_EQ(t, rtc_update_irq_enable(rtc, 0), 0);
	KEXPECT_EQ(t, rtc_tm_to_time64(&fake.hw_alarm.time), now + 10);

	/* The software alarm is what reads report. */
	struct rtc_wkalrm rd;
	KEXPECT_EQ(t, rtc_read_alarm(rtc, &rd), 0);
	KEXPECT_EQ(t, rd.enabled, 1);
	KEXPECT_EQ(t, rtc_tm_to_time64(&rd.time), now + 10);

	/* Time passes the alarm: the queue run fires it once and disables the hardware alarm. */
	rtc->irq_data = 0;
	fake.now = now + 11;
	rtc_timer_do_work(rtc);
	KEXPECT_EQ(t, rtc->irq_data, (unsigned long)((1 << 8) | RTC_IRQF | RTC_AF));
	KEXPECT_EQ(t, rtc->aie_timer.enabled, 0);
	KEXPECT_EQ(t, fake.alarm_irq, 0);

	/* A hardware that keeps refusing loses the timer after four attempts. */
	rtc_time64_to_tm(fake.now + 30, &alrm.time);
	KEXPECT_EQ(t, rtc_set_alarm(rtc, &alrm), 0);
	fake.set_alarm_fail = 100;
	fake.set_alarm_calls = 0;
	rtc_timer_do_work(rtc);
	KEXPECT_EQ(t, fake.set_alarm_calls, 4);
	KEXPECT_EQ(t, rtc->aie_timer.enabled, 0);
	fake.set_alarm_fail = 0;

	/* A timer started in the past is fired by the worker, not lost. */
	rtc->irq_data = 0;
	KEXPECT_EQ(t, rtc_timer_start(rtc, &rtc->aie_timer, (fake.now - 5) * NSEC_PER_SEC, 0), 0);
	for (int i = 0; i < 100 && !READ_ONCE(rtc->irq_data); i++)
		msleep(10);
	KEXPECT_EQ(t, READ_ONCE(rtc->irq_data), (unsigned long)((1 << 8) | RTC_IRQF | RTC_AF));
	devm_rtc_release_device(rtc);
}

static void rtc_range_and_offset(struct ktest *t)
{
	struct rtc_device *rtc = devm_rtc_allocate_device(nullptr);

	KASSERT_FALSE(t, IS_ERR(rtc));
	memset(&fake, 0, sizeof(fake));
	fake.hw_alarm.time.tm_mday = 0;
	rtc->ops = &fake_ops;
	/* A chip for 1970..2069 started in 2000: hardware years before 2000 mean 2070 and on. */
	rtc->range_min = 0;
	rtc->range_max = 3155759999ULL;
	rtc->start_secs = mktime64(2000, 1, 1, 0, 0, 0);
	rtc->set_start_time = true;
	KASSERT_EQ(t, rtc_register_device(rtc), 0);
	KEXPECT_EQ(t, rtc->offset_secs, 3155760000LL);

	struct rtc_time tm;
	fake.now = mktime64(1980, 6, 1, 0, 0, 0);
	KEXPECT_EQ(t, rtc_read_time(rtc, &tm), 0);
	KEXPECT_EQ(t, tm.tm_year + 1900, 2080);
	fake.now = mktime64(2010, 6, 1, 0, 0, 0);
	KEXPECT_EQ(t, rtc_read_time(rtc, &tm), 0);
	KEXPECT_EQ(t, tm.tm_year + 1900, 2010);

	/* Writing 2080 stores the chip's 1980; 1990 is outside the extended range. */
	tm = tm_of(2080, 6, 1, 0, 0, 0);
	KEXPECT_EQ(t, rtc_set_time(rtc, &tm), 0);
	KEXPECT_EQ(t, fake.now, mktime64(1980, 6, 1, 0, 0, 0));
	tm = tm_of(1990, 1, 1, 0, 0, 0);
	KEXPECT_EQ(t, rtc_set_time(rtc, &tm), -ERANGE);
	tm = tm_of(2021, 2, 29, 0, 0, 0);
	KEXPECT_EQ(t, rtc_set_time(rtc, &tm), -EINVAL);

	/* After release every call sees no operations. */
	devm_rtc_release_device(rtc);
}

static void rtc_range_unknown_no_offset(struct ktest *t)
{
	struct rtc_device *rtc = devm_rtc_allocate_device(nullptr);

	KASSERT_FALSE(t, IS_ERR(rtc));
	memset(&fake, 0, sizeof(fake));
	fake.hw_alarm.time.tm_mday = 0;
	rtc->ops = &fake_ops;
	rtc->start_secs = mktime64(2000, 1, 1, 0, 0, 0);
	rtc->set_start_time = true;
	KASSERT_EQ(t, rtc_register_device(rtc), 0);
	KEXPECT_EQ(t, rtc->offset_secs, 0);
	devm_rtc_release_device(rtc);
}

/* --- /dev/rtcN ---------------------------------------------------------------------------- */

static void rtc_dev_open_read_events(struct ktest *t)
{
	struct rtc_device *rtc = fake_register(mktime64(2024, 6, 1, 12, 0, 0));
	struct rtc_file f = {}, f2 = {};
	unsigned long word = 0;
	unsigned int half = 0;

	KASSERT_FALSE(t, IS_ERR(rtc));
	KASSERT_EQ(t, rtc_dev_open(rtc, &f), 0);
	KEXPECT_EQ(t, rtc_dev_open(rtc, &f2), -EBUSY);
	f.f_flags = RTC_O_NONBLOCK;

	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	KEXPECT_EQ(t, rtc_dev_read(&f, ktest_uptr((void *)&word), 8), -EAGAIN);
	KEXPECT_EQ(t, rtc_dev_read(&f, ktest_uptr((void *)&word), 6), -EINVAL);
	KEXPECT_EQ(t, rtc_dev_poll(&f), 0u);

	/* Two update events and one periodic: the count adds, the bits OR. */
	rtc_handle_legacy_irq(rtc, 1, RTC_UF);
	rtc_handle_legacy_irq(rtc, 1, RTC_UF);
	rtc_handle_legacy_irq(rtc, 1, RTC_PF);
	KEXPECT_EQ(t, rtc_dev_poll(&f), 0x41u);
	KEXPECT_EQ(t, rtc_dev_read(&f, ktest_uptr((void *)&word), 16), 8);
	KEXPECT_EQ(t, word, (unsigned long)((3 << 8) | 0x80 | 0x10 | 0x40));
	rtc_handle_legacy_irq(rtc, 1, RTC_AF);
	KEXPECT_EQ(t, rtc_dev_read(&f, ktest_uptr((void *)&half), 4), 4);
	KEXPECT_EQ(t, half, (unsigned int)((1 << 8) | 0x80 | 0x20));

	/* ioctls: time, rate limits, alarm time of day (next occurrence within a day). */
	struct rtc_time tm;
	KEXPECT_EQ(t, rtc_dev_ioctl(&f, RTC_RD_TIME, (unsigned long)&tm), 0);
	KEXPECT_EQ(t, tm.tm_hour, 12);
	KEXPECT_EQ(t, rtc_dev_ioctl(&f, RTC_IRQP_SET, 0), -EINVAL);
	KEXPECT_EQ(t, rtc_dev_ioctl(&f, RTC_IRQP_SET, 8193), -EINVAL);
	KEXPECT_EQ(t, rtc_dev_ioctl(&f, RTC_IRQP_SET, 8192), 0);
	unsigned long freq = 0;
	KEXPECT_EQ(t, rtc_dev_ioctl(&f, RTC_IRQP_READ, (unsigned long)&freq), 0);
	KEXPECT_EQ(t, freq, 8192ul);

	fake.now = mktime64(2024, 6, 1, 23, 59, 50);
	struct rtc_time at = tm_of(0, 0, 0, 0, 0, 30);
	KEXPECT_EQ(t, rtc_dev_ioctl(&f, RTC_ALM_SET, (unsigned long)&at), 0);
	struct rtc_wkalrm wk;
	KEXPECT_EQ(t, rtc_dev_ioctl(&f, RTC_WKALM_RD, (unsigned long)&wk), 0);
	KEXPECT_EQ(t, rtc_tm_to_time64(&wk.time), mktime64(2024, 6, 2, 0, 0, 30));
	KEXPECT_EQ(t, wk.enabled, 0);
	at = tm_of(0, 0, 0, 23, 59, 55);
	KEXPECT_EQ(t, rtc_dev_ioctl(&f, RTC_ALM_SET, (unsigned long)&at), 0);
	KEXPECT_EQ(t, rtc_dev_ioctl(&f, RTC_ALM_READ, (unsigned long)&tm), 0);
	KEXPECT_EQ(t, rtc_tm_to_time64(&tm), mktime64(2024, 6, 1, 23, 59, 55));
	KEXPECT_EQ(t, rtc_dev_ioctl(&f, 0x7099, 0), -ENOTTY);
	KEXPECT_EQ(t, rtc_dev_ioctl(&f, RTC_RD_TIME, 16), -EFAULT);
	set_fs(old_fs);

	/* Closing stops update and periodic interrupts and frees the device for the next opener. */
	KEXPECT_EQ(t, rtc_update_irq_enable(rtc, 1), 0);
	KEXPECT_EQ(t, rtc_irq_set_state(rtc, 1), 0);
	KEXPECT_EQ(t, rtc_dev_release(&f), 0);
	KEXPECT_EQ(t, rtc->uie_rtctimer.enabled, 0);
	KEXPECT_EQ(t, rtc->pie_enabled, 0);
	KEXPECT_EQ(t, rtc_dev_open(rtc, &f2), 0);
	rtc_dev_release(&f2);
	devm_rtc_release_device(rtc);
}

static void rtc_periodic_emulation(struct ktest *t)
{
	struct rtc_device *rtc = fake_register(mktime64(2024, 6, 1, 12, 0, 0));

	KASSERT_FALSE(t, IS_ERR(rtc));
	const ktime_t period = NSEC_PER_SEC / 64;
	KEXPECT_EQ(t, rtc_irq_set_freq(rtc, 64), 0);
	rtc->irq_data = 0;
	ktime_t before = ktime_get();
	KEXPECT_EQ(t, rtc_irq_set_state(rtc, 1), 0);
	ktime_t after = ktime_get();
	/* Some periods go by; a late interrupt counts every period it missed. */
	while (READ_ONCE(rtc->irq_data) >> 8 < 6)
		msleep(20);
	KEXPECT_EQ(t, rtc_irq_set_state(rtc, 0), 0);
	ktime_t end = ktime_get();
	unsigned long d = READ_ONCE(rtc->irq_data);
	ktime_t next = hrtimer_get_expires(&rtc->pie_timer);
	KEXPECT_EQ(t, d & 0xff, 0xC0ul);
	/*
	 * The count is the number of 1/64 s periods the emulation stepped through from one period
	 * after it was turned on, and the last one counted had begun before it was turned off.
	 */
	ktime_t first = next - (ktime_t)(d >> 8) * period;
	KEXPECT_GE(t, first, before + period);
	KEXPECT_LE(t, first, after + period);
	KEXPECT_LE(t, next - period, end);
	devm_rtc_release_device(rtc);
}

/* --- the CMOS clock ----------------------------------------------------------------------- */

static void cmos_registered_as_rtc0(struct ktest *t)
{
	struct rtc_device *rtc = rtc_class_open("rtc0");
	struct rtc_time tm;

	KASSERT_TRUE(t, rtc != nullptr);
	KEXPECT_TRUE(t, rtc == cmos_rtc_device());
	KEXPECT_EQ(t, rtc_read_time(rtc, &tm), 0);
	/* The boot set the system clock from it: they agree within 2 s. */
	KEXPECT_EQ(t, rtc_hctosys_ret, 0);
	time64_t diff = ktime_get_real_seconds() - rtc_tm_to_time64(&tm);
	KEXPECT_LE(t, diff < 0 ? -diff : diff, 2);
	char buf[4];
	KEXPECT_EQ(t, hctosys_show(rtc, buf, sizeof(buf)), 2);
	KEXPECT_STREQ(t, buf, "1\n");
	rtc_class_close(rtc);
}

static void cmos_set_time_round_trip(struct ktest *t)
{
	struct rtc_device *rtc = cmos_rtc_device();
	struct rtc_time saved, tm, rd;

	KASSERT_TRUE(t, rtc != nullptr);
	KASSERT_EQ(t, rtc_read_time(rtc, &saved), 0);
	tm = tm_of(2024, 2, 29, 23, 59, 58);
	KEXPECT_EQ(t, rtc_set_time(rtc, &tm), 0);
	KEXPECT_EQ(t, rtc_read_time(rtc, &rd), 0);
	/* Within two seconds, across the leap day. */
	time64_t d = rtc_tm_to_time64(&rd) - rtc_tm_to_time64(&tm);
	KEXPECT_GE(t, d, 0);
	KEXPECT_LE(t, d, 2);
	/* Without a century register two digits hold 2000..2069... and 1970..1999. */
	tm = tm_of(1975, 5, 5, 5, 5, 5);
	KEXPECT_EQ(t, mc146818_set_time(&tm), 0);
	mc146818_get_time(&rd);
	KEXPECT_EQ(t, rd.tm_year, 75);
	tm.tm_year = 256;
	KEXPECT_EQ(t, mc146818_set_time(&tm), -EINVAL);
	tm.tm_year = 200;
	KEXPECT_EQ(t, mc146818_set_time(&tm), -EINVAL);

	/* Put the time back as it would be now. */
	struct timespec64 now;
	ktime_get_real_ts64(&now);
	rtc_time64_to_tm(now.tv_sec, &tm);
	KEXPECT_EQ(t, rtc_set_time(rtc, &tm), 0);
	(void)saved;
}

static void cmos_alarm_reach_table(struct ktest *t)
{
	static const struct {
		bool day, mon;
		int y, mo, d, h, mi, s; /* now */
		time64_t ahead;         /* alarm - now, or -1 for an explicit date */
		int ay, amo, ad, ah, ami, as;
		int ret;
	} cases[] = {
		{ false, false, 2024, 6, 1, 12, 0, 0, 86399, 0, 0, 0, 0, 0, 0, 0 },
		{ false, false, 2024, 6, 1, 12, 0, 0, 86400, 0, 0, 0, 0, 0, 0, -EINVAL },
		{ true, false, 2023, 1, 31, 12, 0, 0, -1, 2023, 2, 28, 11, 59, 59, 0 },
		{ true, false, 2023, 1, 31, 12, 0, 0, -1, 2023, 2, 28, 12, 0, 0, -EINVAL },
		{ true, false, 2023, 12, 15, 0, 0, 0, -1, 2024, 1, 14, 23, 59, 59, 0 },
		{ true, true, 2024, 2, 29, 12, 0, 0, -1, 2025, 2, 28, 11, 59, 59, 0 },
		{ true, true, 2024, 2, 29, 12, 0, 0, -1, 2025, 2, 28, 12, 0, 0, -EINVAL },
	};
	for (auto &c : cases) {
		struct rtc_time now = tm_of(c.y, c.mo, c.d, c.h, c.mi, c.s);
		time64_t alarm = c.ahead >= 0 ? rtc_tm_to_time64(&now) + c.ahead
					      : mktime64((unsigned int)c.ay, (unsigned int)c.amo, (unsigned int)c.ad,
							 (unsigned int)c.ah, (unsigned int)c.ami, (unsigned int)c.as);
		KEXPECT_EQ(t, cmos_alarm_in_reach(&now, alarm, c.day, c.mon), c.ret);
	}
}

static void cmos_alarm_fires(struct ktest *t)
{
	struct rtc_device *rtc = cmos_rtc_device();
	struct rtc_wkalrm alrm = {};
	struct rtc_time now;

	KASSERT_TRUE(t, rtc != nullptr);
	KASSERT_EQ(t, rtc_read_time(rtc, &now), 0);
	rtc_time64_to_tm(rtc_tm_to_time64(&now) + 2, &alrm.time);
	alrm.enabled = 1;
	rtc->irq_data = 0;
	KEXPECT_EQ(t, rtc_set_alarm(rtc, &alrm), 0);

	/* The chip holds the alarm in BCD; reading it back through the driver gives the time. */
	struct rtc_wkalrm hw;
	memset(&hw, 0xff, sizeof(hw));
	mutex_lock(&rtc->ops_lock);
	KEXPECT_EQ(t, rtc->ops->read_alarm(nullptr, &hw), 0);
	mutex_unlock(&rtc->ops_lock);
	KEXPECT_EQ(t, hw.time.tm_sec, alrm.time.tm_sec);
	KEXPECT_EQ(t, hw.time.tm_hour, alrm.time.tm_hour);
	KEXPECT_EQ(t, hw.enabled, 1);

	for (int i = 0; i < 500 && !(READ_ONCE(rtc->irq_data) & RTC_AF); i++)
		msleep(10);
	KEXPECT_EQ(t, READ_ONCE(rtc->irq_data) & (RTC_AF | RTC_IRQF), (unsigned long)(RTC_AF | RTC_IRQF));
	KEXPECT_EQ(t, rtc->aie_timer.enabled, 0);

	/* Wildcards: an hours register of 0xFF reads as -1. */
	unsigned long flags;
	spin_lock_irqsave(&rtc_lock, flags);
	unsigned char saved = rtc_cmos_read(RTC_HOURS_ALARM);
	rtc_cmos_write(0xff, RTC_HOURS_ALARM);
	spin_unlock_irqrestore(&rtc_lock, flags);
	mutex_lock(&rtc->ops_lock);
	KEXPECT_EQ(t, rtc->ops->read_alarm(nullptr, &hw), 0);
	mutex_unlock(&rtc->ops_lock);
	KEXPECT_EQ(t, hw.time.tm_hour, -1);
	spin_lock_irqsave(&rtc_lock, flags);
	rtc_cmos_write(saved, RTC_HOURS_ALARM);
	spin_unlock_irqrestore(&rtc_lock, flags);
}

static void cmos_nvram_round_trip(struct ktest *t)
{
	unsigned char saved[4], pattern[4] = { 0x5a, 0xa5, 0x01, 0xfe }, back[4];

	KEXPECT_EQ(t, cmos_nvram_read(cmos_nvram_priv(), 100, saved, 4), 4);
	KEXPECT_EQ(t, cmos_nvram_write(cmos_nvram_priv(), 100, pattern, 4), 4);
	KEXPECT_EQ(t, cmos_nvram_read(cmos_nvram_priv(), 100, back, 4), 4);
	KEXPECT_MEMEQ(t, back, pattern, 4);
	KEXPECT_EQ(t, cmos_nvram_write(cmos_nvram_priv(), 100, saved, 4), 4);
	KEXPECT_EQ(t, cmos_nvram_size, 114);
}

KTEST_SUITE(rtc_lib, KTEST_CASE(rtc_valid_tm_table), KTEST_CASE(rtc_time64_conversions));
KTEST_SUITE(rtc_class, KTEST_CASE(rtc_read_alarm_completes_fields), KTEST_CASE(rtc_alarm_queue_and_hardware),
	    KTEST_CASE(rtc_range_and_offset), KTEST_CASE(rtc_range_unknown_no_offset),
	    KTEST_CASE(rtc_dev_open_read_events), KTEST_CASE(rtc_periodic_emulation));
KTEST_SUITE(rtc_cmos, KTEST_CASE(cmos_registered_as_rtc0), KTEST_CASE(cmos_set_time_round_trip),
	    KTEST_CASE(cmos_alarm_reach_table), KTEST_CASE(cmos_alarm_fires), KTEST_CASE(cmos_nvram_round_trip));
