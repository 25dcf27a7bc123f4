/*
 * The PC's CMOS clock (MC146818 compatible) as an RTC class device: time through the
 * calendar registers, the wake alarm through the alarm registers and IRQ 8 (or the HPET's
 * emulation of it), and the CMOS NVRAM behind the clock registers.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/printk.h>
#include <quarn/bcd.h>
#include <quarn/acpi.h>
#include <quarn/ioport.h>
#include <quarn/interrupt.h>
#include <quarn/moduleparam.h>
#include <quarn/mc146818rtc.h>
#include <quarn/rtc.h>
#include <asm/hpet.h>
#include <asm/i8259.h>
#include "rtc-core.h"
#include "rtc-cmos.h"

static bool use_acpi_alarm;
module_param(use_acpi_alarm, bool, 0444);

struct cmos_rtc {
	struct rtc_device *rtc;
	struct device *dev; /* non-null: bound */
	int irq;            /* <= 0: no interrupt, no alarms */
	struct resource *iomem;
	time64_t alarm_expires;
	void (*wake_on)(struct device *);
	void (*wake_off)(struct device *);
	u8 enabled_wake;
	u8 suspend_ctrl;
	u8 day_alrm;
	u8 mon_alrm;
	u8 century;
	struct rtc_wkalrm saved_wkalrm;
};

static struct cmos_rtc cmos_rtc;

struct cmos_rtc_board_info cmos_board_info;
bool cmos_board_info_valid;
unsigned int cmos_board_flags;
int cmos_nvram_size;

/* The device this driver binds: the platform describes the ports and the interrupt. */
static int cmos_platform_dev;
static struct device *const cmos_pdev = (struct device *)&cmos_platform_dev;

static bool use_hpet_alarm(void)
{
	return is_hpet_enabled() && !use_acpi_alarm;
}

static inline bool is_valid_irq(int n)
{
	return n > 0;
}

/* Caller holds rtc_lock. Reading register C clears it and reports what was pending. */
static void cmos_checkintr(struct cmos_rtc *cmos, unsigned char rtc_control)
{
	lockdep_assert_held(&rtc_lock);
	unsigned char rtc_intr = rtc_cmos_read(RTC_REG_C);

	if (use_hpet_alarm())
		return;
	rtc_intr &= (rtc_control & RTC_IRQMASK) | RTC_IRQF;
	if ((rtc_intr & RTC_IRQF) && (rtc_intr & RTC_IRQMASK))
		rtc_update_irq(cmos->rtc, 1, rtc_intr);
}

/* Caller holds rtc_lock. Only the alarm bit is ever enabled here. */
static void cmos_irq_enable(struct cmos_rtc *cmos, unsigned char mask)
{
	lockdep_assert_held(&rtc_lock);
	unsigned char rtc_control = rtc_cmos_read(RTC_REG_B);

	/* Flush a stale flag before enabling. */
	cmos_checkintr(cmos, rtc_control);
	rtc_control |= mask;
	rtc_cmos_write(rtc_control, RTC_REG_B);
	if (use_hpet_alarm())
		hpet_set_rtc_irq_bit(mask);
	if ((mask & RTC_AIE) && use_acpi_alarm && cmos->wake_on)
		cmos->wake_on(cmos->dev);
	cmos_checkintr(cmos, rtc_control);
}

/* Caller holds rtc_lock. */
static void cmos_irq_disable(struct cmos_rtc *cmos, unsigned char mask)
{
	lockdep_assert_held(&rtc_lock);
	unsigned char rtc_control = rtc_cmos_read(RTC_REG_B);

	rtc_control &= (unsigned char)~mask;
	rtc_cmos_write(rtc_control, RTC_REG_B);
	if (use_hpet_alarm())
		hpet_mask_rtc_irq_bit(mask);
	if ((mask & RTC_AIE) && use_acpi_alarm && cmos->wake_off)
		cmos->wake_off(cmos->dev);
	cmos_checkintr(cmos, rtc_control);
}

static int cmos_read_time(struct device *dev, struct rtc_time *t)
{
	/* The RTC holds a power-management trace, not the time. */
	if (pm_trace_rtc_abused)
		return -EIO;
	mc146818_get_time(t);
	return 0;
}

static int cmos_set_time(struct device *dev, struct rtc_time *t)
{
	return mc146818_set_time(t);
}

static int cmos_read_alarm(struct device *dev, struct rtc_wkalrm *t)
{
	struct cmos_rtc *cmos = &cmos_rtc;
	unsigned char rtc_control;
	unsigned long flags;

	if (!is_valid_irq(cmos->irq))
		return -EIO;

	spin_lock_irqsave(&rtc_lock, flags);
	t->time.tm_sec = rtc_cmos_read(RTC_SECONDS_ALARM);
	t->time.tm_min = rtc_cmos_read(RTC_MINUTES_ALARM);
	t->time.tm_hour = rtc_cmos_read(RTC_HOURS_ALARM);
	if (cmos->day_alrm) {
		/* Only the low six bits hold the day; zero means "any". */
		t->time.tm_mday = rtc_cmos_read(cmos->day_alrm) & 0x3f;
		if (!t->time.tm_mday)
			t->time.tm_mday = -1;
		if (cmos->mon_alrm) {
			t->time.tm_mon = rtc_cmos_read(cmos->mon_alrm);
			if (!t->time.tm_mon)
				t->time.tm_mon = -1;
		}
	}
	rtc_control = rtc_cmos_read(RTC_REG_B);
	spin_unlock_irqrestore(&rtc_lock, flags);

	/* The alarm registers are BCD whatever the binary-mode bit says; larger values are wildcards. */
	t->time.tm_sec = (unsigned int)t->time.tm_sec < 0x60 ? (int)bcd2bin((u8)t->time.tm_sec) : -1;
	t->time.tm_min = (unsigned int)t->time.tm_min < 0x60 ? (int)bcd2bin((u8)t->time.tm_min) : -1;
	t->time.tm_hour = (unsigned int)t->time.tm_hour < 0x24 ? (int)bcd2bin((u8)t->time.tm_hour) : -1;
	if (cmos->day_alrm) {
		t->time.tm_mday = (unsigned int)t->time.tm_mday <= 0x31 ? (int)bcd2bin((u8)t->time.tm_mday) : -1;
		if (cmos->mon_alrm) {
			if ((unsigned int)t->time.tm_mon <= 0x12)
				t->time.tm_mon = (int)bcd2bin((u8)t->time.tm_mon) - 1;
			else
				t->time.tm_mon = -1;
		}
	}
	t->enabled = !!(rtc_control & RTC_AIE);
	t->pending = 0;
	return 0;
}

/* Same day and time of the next month (clamped to its length); December rolls into January. */
static time64_t cmos_next_month(const struct rtc_time *now)
{
	struct rtc_time max = *now;

	if (max.tm_mon == 11) {
		max.tm_mon = 0;
		max.tm_year++;
	} else {
		max.tm_mon++;
	}
	int mdays = rtc_month_days((unsigned int)max.tm_mon, (unsigned int)max.tm_year + 1900);
	if (max.tm_mday > mdays)
		max.tm_mday = mdays;
	return rtc_tm_to_time64(&max);
}

static time64_t cmos_next_year(const struct rtc_time *now)
{
	struct rtc_time max = *now;

	max.tm_year++;
	int mdays = rtc_month_days((unsigned int)max.tm_mon, (unsigned int)max.tm_year + 1900);
	if (max.tm_mday > mdays)
		max.tm_mday = mdays;
	return rtc_tm_to_time64(&max);
}

int cmos_alarm_in_reach(const struct rtc_time *now, time64_t alarm, bool day_alrm, bool mon_alrm)
{
	time64_t t_now = rtc_tm_to_time64((struct rtc_time *)now);

	if (!day_alrm) {
		if (alarm > t_now + 86399) {
			pr_err("rtc_cmos: Alarms can be up to one day in the future\n");
			return -EINVAL;
		}
	} else if (!mon_alrm) {
		if (alarm > cmos_next_month(now) - 1) {
			pr_err("rtc_cmos: Alarms can be up to one month in the future\n");
			return -EINVAL;
		}
	} else {
		if (alarm > cmos_next_year(now) - 1) {
			pr_err("rtc_cmos: Alarms can be up to one year in the future\n");
			return -EINVAL;
		}
	}
	return 0;
}

static int cmos_validate_alarm(struct device *dev, struct rtc_wkalrm *t)
{
	struct cmos_rtc *cmos = &cmos_rtc;
	struct rtc_time now;
	int err = cmos_read_time(dev, &now);

	/* Without the current time there is no way to know the alarm is in reach. */
	if (err)
		return err;
	return cmos_alarm_in_reach(&now, rtc_tm_to_time64(&t->time), cmos->day_alrm, cmos->mon_alrm);
}

static int cmos_set_alarm(struct device *dev, struct rtc_wkalrm *t)
{
	struct cmos_rtc *cmos = &cmos_rtc;
	unsigned char mon, mday, hrs, min, sec;
	unsigned long flags;
	int ret;

	if (!is_valid_irq(cmos->irq))
		return -EIO;
	ret = cmos_validate_alarm(dev, t);
	if (ret < 0)
		return ret;

	mon = (unsigned char)(t->time.tm_mon + 1);
	mday = (unsigned char)t->time.tm_mday;
	hrs = (unsigned char)t->time.tm_hour;
	min = (unsigned char)t->time.tm_min;
	sec = (unsigned char)t->time.tm_sec;

	/* 0xFF matches any value. */
	mon = (mon <= 12) ? bin2bcd(mon) : 0xff;
	mday = (mday >= 1 && mday <= 31) ? bin2bcd(mday) : 0xff;
	unsigned char hrs_b = (hrs < 24) ? bin2bcd(hrs) : 0xff;
	unsigned char min_b = (min < 60) ? bin2bcd(min) : 0xff;
	unsigned char sec_b = (sec < 60) ? bin2bcd(sec) : 0xff;

	spin_lock_irqsave(&rtc_lock, flags);
	/* No interrupt of the old alarm after this point. */
	cmos_irq_disable(cmos, RTC_AIE);
	rtc_cmos_write(hrs_b, RTC_HOURS_ALARM);
	rtc_cmos_write(min_b, RTC_MINUTES_ALARM);
	rtc_cmos_write(sec_b, RTC_SECONDS_ALARM);
	if (cmos->day_alrm) {
		rtc_cmos_write(mday, cmos->day_alrm);
		if (cmos->mon_alrm)
			rtc_cmos_write(mon, cmos->mon_alrm);
	}
	if (use_hpet_alarm())
		hpet_set_alarm_time((unsigned char)t->time.tm_hour, (unsigned char)t->time.tm_min,
				    (unsigned char)t->time.tm_sec);
	if (t->enabled)
		cmos_irq_enable(cmos, RTC_AIE);
	spin_unlock_irqrestore(&rtc_lock, flags);

	cmos->alarm_expires = rtc_tm_to_time64(&t->time);
	return 0;
}

static int cmos_alarm_irq_enable(struct device *dev, unsigned int enabled)
{
	struct cmos_rtc *cmos = &cmos_rtc;
	unsigned long flags;

	spin_lock_irqsave(&rtc_lock, flags);
	if (enabled)
		cmos_irq_enable(cmos, RTC_AIE);
	else
		cmos_irq_disable(cmos, RTC_AIE);
	spin_unlock_irqrestore(&rtc_lock, flags);
	return 0;
}

static const struct rtc_class_ops cmos_rtc_ops = {
	.read_time = cmos_read_time,
	.set_time = cmos_set_time,
	.read_alarm = cmos_read_alarm,
	.set_alarm = cmos_set_alarm,
	.alarm_irq_enable = cmos_alarm_irq_enable,
};

static const struct rtc_class_ops cmos_rtc_ops_no_alarm = {
	.read_time = cmos_read_time,
	.set_time = cmos_set_time,
};

static irqreturn_t cmos_interrupt(int irq, void *p)
{
	unsigned char irqstat, rtc_control;

	spin_lock(&rtc_lock);
	/* With the HPET emulation the status comes in bits 4-7 of the argument. */
	if (use_hpet_alarm()) {
		irqstat = (unsigned char)irq;
		rtc_cmos_read(RTC_REG_C);
	} else {
		irqstat = rtc_cmos_read(RTC_REG_C);
	}
	rtc_control = rtc_cmos_read(RTC_REG_B);
	if (use_hpet_alarm())
		irqstat = (unsigned char)(irq & 0xF0);

	/* The firmware may have changed register B while suspended. */
	if (cmos_rtc.suspend_ctrl)
		irqstat &= (cmos_rtc.suspend_ctrl & RTC_IRQMASK) | RTC_IRQF;
	else
		irqstat &= (rtc_control & RTC_IRQMASK) | RTC_IRQF;

	/* The alarm is one-shot. */
	if (irqstat & RTC_AIE) {
		cmos_rtc.suspend_ctrl &= (unsigned char)~RTC_AIE;
		rtc_control &= (unsigned char)~RTC_AIE;
		rtc_cmos_write(rtc_control, RTC_REG_B);
		if (use_hpet_alarm())
			hpet_mask_rtc_irq_bit(RTC_AIE);
		rtc_cmos_read(RTC_REG_C);
	}
	spin_unlock(&rtc_lock);

	if ((irqstat & RTC_IRQF) && (irqstat & RTC_IRQMASK)) {
		rtc_update_irq((struct rtc_device *)p, 1, irqstat);
		return IRQ_HANDLED;
	}
	return IRQ_NONE;
}

int cmos_nvram_read(void *priv, unsigned int off, void *val, size_t count)
{
	unsigned char *buf = (unsigned char *)val;
	unsigned long flags;

	off += NVRAM_OFFSET;
	spin_lock_irqsave(&rtc_lock, flags);
	for (size_t i = 0; i < count; i++, off++) {
		if (off < 128) {
			*buf++ = rtc_cmos_read((unsigned char)off);
		} else {
			outb((unsigned char)off, RTC_PORT(2));
			*buf++ = inb(RTC_PORT(3));
		}
	}
	spin_unlock_irqrestore(&rtc_lock, flags);
	return (int)count;
}

int cmos_nvram_write(void *priv, unsigned int off, void *val, size_t count)
{
	struct cmos_rtc *cmos = (struct cmos_rtc *)priv;
	unsigned char *buf = (unsigned char *)val;
	unsigned long flags;

	off += NVRAM_OFFSET;
	spin_lock_irqsave(&rtc_lock, flags);
	for (size_t i = 0; i < count; i++, off++, buf++) {
		/* The extended clock registers are never overwritten. */
		if (off == cmos->day_alrm || off == cmos->mon_alrm || off == cmos->century)
			continue;
		if (off < 128) {
			rtc_cmos_write(*buf, (unsigned char)off);
		} else {
			outb((unsigned char)off, RTC_PORT(2));
			outb(*buf, RTC_PORT(3));
		}
	}
	spin_unlock_irqrestore(&rtc_lock, flags);
	return (int)count;
}

void *cmos_nvram_priv(void)
{
	return &cmos_rtc;
}

/* The ACPI RTC event: a wake alarm that fired while the system slept. */
u32 rtc_handler(void *context)
{
	unsigned long flags;

	if (use_acpi_alarm) {
		cmos_interrupt(0, cmos_rtc.rtc);
	} else {
		spin_lock_irqsave(&rtc_lock, flags);
		if (cmos_rtc.suspend_ctrl) {
			unsigned char rtc_control = rtc_cmos_read(RTC_REG_B);
			if (rtc_control & RTC_AIE) {
				cmos_rtc.suspend_ctrl &= (unsigned char)~RTC_AIE;
				rtc_cmos_write(rtc_control, RTC_REG_B);
				unsigned char rtc_intr = rtc_cmos_read(RTC_REG_C);
				rtc_update_irq(cmos_rtc.rtc, 1, rtc_intr);
			}
		}
		spin_unlock_irqrestore(&rtc_lock, flags);
	}
	acpi_clear_event(ACPI_EVENT_RTC);
	acpi_disable_event(ACPI_EVENT_RTC, 0);
	return 1;
}

void rtc_wake_on(struct device *dev)
{
	acpi_clear_event(ACPI_EVENT_RTC);
	acpi_enable_event(ACPI_EVENT_RTC, 0);
}

void rtc_wake_off(struct device *dev)
{
	acpi_disable_event(ACPI_EVENT_RTC, 0);
}

/*
 * The wake set-up needs the ACPI fixed RTC event. Where the ACPI layer offers only tables, the
 * event cannot be installed: the clock then works without wake hooks and without the FADT's
 * extended alarm registers, which only matter together with the wake event.
 */
static void cmos_wake_setup(struct device *dev)
{
	if (acpi_disabled)
		return;
	if (acpi_install_fixed_event_handler(ACPI_EVENT_RTC, rtc_handler, dev)) {
		pr_debug("rtc_cmos: no ACPI RTC event, wake set-up skipped\n");
		return;
	}
	acpi_clear_event(ACPI_EVENT_RTC);
	acpi_disable_event(ACPI_EVENT_RTC, 0);

	cmos_board_info.wake_on = rtc_wake_on;
	cmos_board_info.wake_off = rtc_wake_off;
	if (acpi_gbl_FADT.month_alarm && !acpi_gbl_FADT.day_alarm) {
		pr_debug("rtc_cmos: bogus FADT month_alarm (%d)\n", acpi_gbl_FADT.month_alarm);
		acpi_gbl_FADT.month_alarm = 0;
	}
	cmos_board_info.rtc_day_alarm = acpi_gbl_FADT.day_alarm;
	cmos_board_info.rtc_mon_alarm = acpi_gbl_FADT.month_alarm;
	cmos_board_info.rtc_century = acpi_gbl_FADT.century;
	if (acpi_gbl_FADT.flags & (1u << 7))
		pr_info("rtc_cmos: RTC can wake from S4\n");
	cmos_board_info_valid = true;
}

static int cmos_do_probe(struct device *dev, resource_size_t port_start, resource_size_t port_end, int rtc_irq)
{
	const struct cmos_rtc_board_info *info = cmos_board_info_valid ? &cmos_board_info : nullptr;
	unsigned char rtc_control;
	int retval = 0, address_space;

	if (cmos_rtc.dev)
		return -EBUSY;
	if (!port_end)
		return -ENODEV;

	struct resource *ports = request_region(port_start, port_end - port_start + 1, "rtc_cmos");
	if (!ports) {
		pr_debug("rtc_cmos: i/o registers already in use\n");
		return -EBUSY;
	}
	cmos_rtc.irq = rtc_irq;
	cmos_rtc.iomem = ports;

	address_space = (port_end - port_start + 1 > 2) ? 256 : 128;
	cmos_rtc.day_alrm = cmos_rtc.mon_alrm = cmos_rtc.century = 0;
	if (info) {
		if (info->flags)
			cmos_board_flags = info->flags;
		if (info->address_space)
			address_space = info->address_space;
		if (info->rtc_day_alarm && info->rtc_day_alarm < 128)
			cmos_rtc.day_alrm = info->rtc_day_alarm;
		if (info->rtc_mon_alarm && info->rtc_mon_alarm < 128)
			cmos_rtc.mon_alrm = info->rtc_mon_alarm;
		if (info->rtc_century && info->rtc_century < 128)
			cmos_rtc.century = info->rtc_century;
		if (info->wake_on && info->wake_off) {
			cmos_rtc.wake_on = info->wake_on;
			cmos_rtc.wake_off = info->wake_off;
		}
	}

	cmos_rtc.dev = dev;
	cmos_rtc.rtc = devm_rtc_allocate_device(dev);
	if (IS_ERR(cmos_rtc.rtc)) {
		retval = (int)PTR_ERR(cmos_rtc.rtc);
		goto cleanup0;
	}
	cmos_rtc.rtc->parent_name = "rtc_cmos rtc_cmos";
	cmos_rtc.rtc->parent_may_wake = cmos_rtc.wake_on != nullptr;

	spin_lock_irq(&rtc_lock);
	if (!(cmos_board_flags & CMOS_RTC_FLAGS_NOFREQ)) {
		/* 32.768 kHz time base, 1024 Hz periodic rate. */
		cmos_rtc.rtc->irq_freq = 1024;
		if (use_hpet_alarm())
			hpet_set_periodic_freq((unsigned long)cmos_rtc.rtc->irq_freq);
		rtc_cmos_write(0x26, RTC_REG_A);
	}
	if (is_valid_irq(rtc_irq))
		cmos_irq_disable(&cmos_rtc, RTC_PIE | RTC_AIE | RTC_UIE);
	rtc_control = rtc_cmos_read(RTC_REG_B);
	spin_unlock_irq(&rtc_lock);

	if (is_valid_irq(rtc_irq) && !(rtc_control & RTC_24H)) {
		pr_warn("rtc_cmos: only 24-hr supported\n");
		retval = -ENXIO;
		goto cleanup1;
	}

	if (use_hpet_alarm())
		hpet_rtc_timer_init();

	if (is_valid_irq(rtc_irq)) {
		irq_handler_t rtc_cmos_int_handler;

		if (use_hpet_alarm()) {
			rtc_cmos_int_handler = hpet_rtc_interrupt;
			retval = hpet_register_irq_handler(cmos_interrupt);
			if (retval) {
				hpet_mask_rtc_irq_bit(RTC_IRQMASK);
				pr_warn("rtc_cmos: hpet_register_irq_handler  failed in rtc_init().\n");
				goto cleanup1;
			}
		} else {
			rtc_cmos_int_handler = cmos_interrupt;
		}
		retval = request_irq((unsigned int)rtc_irq, rtc_cmos_int_handler, 0, cmos_rtc.rtc->name,
				     cmos_rtc.rtc);
		if (retval < 0) {
			pr_debug("rtc_cmos: IRQ %d is already in use\n", rtc_irq);
			if (use_hpet_alarm())
				hpet_unregister_irq_handler(cmos_interrupt);
			goto cleanup1;
		}
		cmos_rtc.rtc->ops = &cmos_rtc_ops;
		cmos_rtc.rtc->parent_may_wake = true; /* its alarm interrupt can wake the system */
	} else {
		cmos_rtc.rtc->ops = &cmos_rtc_ops_no_alarm;
	}

	retval = rtc_register_device(cmos_rtc.rtc);
	if (retval)
		goto cleanup2;
	cmos_nvram_size = address_space - NVRAM_OFFSET;

	pr_info("%s: %s%s, %d bytes nvram%s\n", cmos_rtc.rtc->parent_name,
		!is_valid_irq(rtc_irq) ? "no alarms"
		: cmos_rtc.mon_alrm    ? "alarms up to one year"
		: cmos_rtc.day_alrm    ? "alarms up to one month"
				       : "alarms up to one day",
		cmos_rtc.century ? ", y3k" : "", cmos_nvram_size, use_hpet_alarm() ? ", hpet irqs" : "");
	return 0;

cleanup2:
	if (is_valid_irq(rtc_irq)) {
		free_irq((unsigned int)rtc_irq, cmos_rtc.rtc);
		if (use_hpet_alarm())
			hpet_unregister_irq_handler(cmos_interrupt);
	}
cleanup1:
	devm_rtc_release_device(cmos_rtc.rtc);
cleanup0:
	cmos_rtc.rtc = nullptr;
	cmos_rtc.dev = nullptr;
	release_region(port_start, port_end - port_start + 1);
	cmos_rtc.iomem = nullptr;
	return retval;
}

static int cmos_platform_probe(void)
{
	if (!rtc_cmos_pdev.present)
		return -ENODEV;
	cmos_wake_setup(cmos_pdev);
	int irq = rtc_cmos_pdev.irq < 0 ? -1 : rtc_cmos_pdev.irq;
	return cmos_do_probe(cmos_pdev, rtc_cmos_pdev.port_start, rtc_cmos_pdev.port_end, irq);
}

struct rtc_device *cmos_rtc_device(void)
{
	return cmos_rtc.rtc;
}

/* No Plug-and-Play bus: the platform device is probed once. */
static int __init cmos_init(void)
{
	int retval = cmos_platform_probe();

	if (retval && retval != -ENODEV)
		pr_debug("rtc_cmos: probe failed: %d\n", retval);
	return retval == -ENODEV ? 0 : retval;
}
device_initcall(cmos_init);
