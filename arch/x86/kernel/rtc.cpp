/*
 * The platform's persistent clock: the MC146818-compatible CMOS RTC read and written as
 * whole seconds for timekeeping, and raw access to its index/data port pair.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/spinlock.h>
#include <quarn/time.h>
#include <quarn/time64.h>
#include <quarn/acpi.h>
#include <quarn/mc146818rtc.h>
#include <asm/time.h>
#include <asm/io.h>
#include <asm/processor.h>
#include <asm/x86_init.h>

DEFINE_SPINLOCK(rtc_lock);

/* Caller holds rtc_lock. */
unsigned char rtc_cmos_read(unsigned char addr)
{
	lockdep_assert_held(&rtc_lock);
	outb(addr, RTC_PORT(0));
	return inb(RTC_PORT(1));
}

/* Caller holds rtc_lock. */
void rtc_cmos_write(unsigned char val, unsigned char addr)
{
	lockdep_assert_held(&rtc_lock);
	outb(addr, RTC_PORT(0));
	outb(val, RTC_PORT(1));
}

static inline unsigned int bcd2bin_u8(unsigned char v)
{
	return (v & 0x0f) + (v >> 4) * 10;
}

static inline unsigned char bin2bcd_u8(unsigned int v)
{
	return (unsigned char)(((v / 10) << 4) | (v % 10));
}

/* Index of the century register, 0 when the firmware names none. */
static unsigned char cmos_century_reg(void)
{
	if (acpi_gbl_FADT.header.revision >= 3 && acpi_gbl_FADT.century)
		return acpi_gbl_FADT.century;
	return 0;
}

__weak bool pm_trace_rtc_abused;

void mach_get_cmos_time(struct timespec64 *now)
{
	unsigned int status, year, mon, day, hour, min, sec, century = 0;
	unsigned char century_reg = cmos_century_reg();
	unsigned long flags;

	if (pm_trace_rtc_abused) {
		/* The RTC holds a power-management trace, not the time. */
		now->tv_sec = 0;
		now->tv_nsec = 0;
		return;
	}

	spin_lock_irqsave(&rtc_lock, flags);
	/* Wait out an update so that the fields belong to one second. */
	while (rtc_cmos_read(RTC_REG_A) & RTC_UIP)
		cpu_relax();
	sec = rtc_cmos_read(RTC_SECONDS);
	min = rtc_cmos_read(RTC_MINUTES);
	hour = rtc_cmos_read(RTC_HOURS);
	day = rtc_cmos_read(RTC_DAY_OF_MONTH);
	mon = rtc_cmos_read(RTC_MONTH);
	year = rtc_cmos_read(RTC_YEAR);
	if (century_reg)
		century = rtc_cmos_read(century_reg);
	status = rtc_cmos_read(RTC_REG_B);
	WARN_ONCE(status & RTC_DM_BINARY, "CMOS RTC in binary mode: values are read as BCD\n");
	spin_unlock_irqrestore(&rtc_lock, flags);

	sec = bcd2bin_u8((unsigned char)sec);
	min = bcd2bin_u8((unsigned char)min);
	hour = bcd2bin_u8((unsigned char)hour);
	day = bcd2bin_u8((unsigned char)day);
	mon = bcd2bin_u8((unsigned char)mon);
	year = bcd2bin_u8((unsigned char)year);
	if (century_reg)
		year += bcd2bin_u8((unsigned char)century) * 100;
	else
		year += 2000;

	now->tv_sec = mktime64(year, mon, day, hour, min, sec);
	now->tv_nsec = 0;
}

static bool cmos_tm_valid(const struct tm *tm)
{
	static const unsigned char mdays[12] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
	long year = tm->tm_year + 1900;

	/* Two BCD digits of year without a century register: 2000-2099. */
	if (tm->tm_year < 70 || (!cmos_century_reg() && (year < 2000 || year > 2099)) || year > 9999)
		return false;
	if (tm->tm_mon < 0 || tm->tm_mon > 11)
		return false;
	int leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
	int days = mdays[tm->tm_mon] + (tm->tm_mon == 1 ? leap : 0);
	if (tm->tm_mday < 1 || tm->tm_mday > days)
		return false;
	return tm->tm_hour >= 0 && tm->tm_hour < 24 && tm->tm_min >= 0 && tm->tm_min < 60 && tm->tm_sec >= 0 &&
	       tm->tm_sec < 60;
}

/* Writes a broken-down time with updates held off (register B bit 7). */
static int cmos_set_time(const struct tm *tm)
{
	unsigned char century_reg = cmos_century_reg();
	unsigned int year = (unsigned int)(tm->tm_year + 1900);
	unsigned long flags;

	spin_lock_irqsave(&rtc_lock, flags);
	unsigned char ctrl = rtc_cmos_read(RTC_REG_B);
	rtc_cmos_write(ctrl | 0x80, RTC_REG_B);
	rtc_cmos_write(bin2bcd_u8(year % 100), RTC_YEAR);
	rtc_cmos_write(bin2bcd_u8((unsigned int)tm->tm_mon + 1), RTC_MONTH);
	rtc_cmos_write(bin2bcd_u8((unsigned int)tm->tm_mday), RTC_DAY_OF_MONTH);
	rtc_cmos_write(bin2bcd_u8((unsigned int)tm->tm_hour), RTC_HOURS);
	rtc_cmos_write(bin2bcd_u8((unsigned int)tm->tm_min), RTC_MINUTES);
	rtc_cmos_write(bin2bcd_u8((unsigned int)tm->tm_sec), RTC_SECONDS);
	if (century_reg)
		rtc_cmos_write(bin2bcd_u8(year / 100), century_reg);
	rtc_cmos_write(ctrl & (unsigned char)~0x80, RTC_REG_B);
	spin_unlock_irqrestore(&rtc_lock, flags);
	return 0;
}

int mach_set_rtc_mmss(const struct timespec64 *now)
{
	struct tm tm;

	time64_to_tm(now->tv_sec, 0, &tm);
	if (!cmos_tm_valid(&tm)) {
		pr_err("%s: Invalid RTC value: write of %llx to RTC failed\n", "mach_set_rtc_mmss",
		       (unsigned long long)now->tv_sec);
		return -EINVAL;
	}
	int retval = cmos_set_time(&tm);
	if (retval)
		pr_err("%s: RTC write failed with error %d\n", "mach_set_rtc_mmss", retval);
	return retval;
}

void read_persistent_clock64(struct timespec64 *ts)
{
	x86_platform.get_wallclock(ts);
}

int update_persistent_clock64(struct timespec64 now)
{
	return x86_platform.set_wallclock(&now);
}

/*
 * The CMOS clock as a platform device for the RTC driver: ports 0x70-0x71 and the legacy
 * interrupt 8 (none without legacy interrupts). Without a Plug-and-Play bus this is how the
 * driver finds the clock.
 */
#include "../../../drivers/rtc/rtc-cmos.h"
#include <asm/i8259.h>

struct rtc_cmos_platform rtc_cmos_pdev;

static int __init add_rtc_cmos(void)
{
	rtc_cmos_pdev.port_start = RTC_PORT(0);
	rtc_cmos_pdev.port_end = RTC_PORT(1);
	rtc_cmos_pdev.irq = nr_legacy_irqs() ? RTC_IRQ : -1;
	rtc_cmos_pdev.present = true;
	return 0;
}
arch_initcall(add_rtc_cmos);
