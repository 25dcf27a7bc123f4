/* Reading and writing the calendar registers of the MC146818-compatible CMOS clock. */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/delay.h>
#include <quarn/bcd.h>
#include <quarn/acpi.h>
#include <quarn/mc146818rtc.h>
#include <quarn/rtc.h>
#include "rtc-core.h"

/* The firmware's century register, when its FADT is new enough to name one. */
static unsigned char mc146818_century_reg(void)
{
	if (!acpi_disabled && acpi_gbl_FADT.header.revision >= 3 && acpi_gbl_FADT.century)
		return acpi_gbl_FADT.century;
	return 0;
}

unsigned int mc146818_get_time(struct rtc_time *time)
{
	unsigned char ctrl, century = 0, century_reg = mc146818_century_reg();
	unsigned long flags;

	spin_lock_irqsave(&rtc_lock, flags);
	unsigned char reg_a = rtc_cmos_read(RTC_REG_A);
	spin_unlock_irqrestore(&rtc_lock, flags);
	/* An update takes at most 2 ms after the flag rises; wait it out without the lock. */
	if (reg_a & RTC_UIP) {
		for (int i = 0; i < 20; i++)
			mdelay(1);
	}

	spin_lock_irqsave(&rtc_lock, flags);
	time->tm_sec = rtc_cmos_read(RTC_SECONDS);
	time->tm_min = rtc_cmos_read(RTC_MINUTES);
	time->tm_hour = rtc_cmos_read(RTC_HOURS);
	time->tm_mday = rtc_cmos_read(RTC_DAY_OF_MONTH);
	time->tm_mon = rtc_cmos_read(RTC_MONTH);
	time->tm_year = rtc_cmos_read(RTC_YEAR);
	if (century_reg)
		century = rtc_cmos_read(century_reg);
	ctrl = rtc_cmos_read(RTC_REG_B);
	spin_unlock_irqrestore(&rtc_lock, flags);
	(void)ctrl; /* the calendar registers hold BCD on this platform whatever it says */

	time->tm_sec = bcd2bin((u8)time->tm_sec);
	time->tm_min = bcd2bin((u8)time->tm_min);
	time->tm_hour = bcd2bin((u8)time->tm_hour);
	time->tm_mday = bcd2bin((u8)time->tm_mday);
	time->tm_mon = bcd2bin((u8)time->tm_mon);
	time->tm_year = bcd2bin((u8)time->tm_year);
	century = bcd2bin(century);

	if (century >= 20)
		time->tm_year += (century - 19) * 100;
	/* Two-digit years 00..69 mean 2000..2069. */
	if (time->tm_year <= 69)
		time->tm_year += 100;
	time->tm_mon--;
	return 0x02; /* 24-hour mode */
}

int mc146818_set_time(struct rtc_time *time)
{
	unsigned char mon, day, hrs, min, sec, save_control, save_freq_select;
	unsigned char century = 0, century_reg = mc146818_century_reg();
	unsigned int yrs = (unsigned int)time->tm_year;
	unsigned long flags;

	mon = (unsigned char)(time->tm_mon + 1);
	day = (unsigned char)time->tm_mday;
	hrs = (unsigned char)time->tm_hour;
	min = (unsigned char)time->tm_min;
	sec = (unsigned char)time->tm_sec;
	if (yrs > 255)
		return -EINVAL;

	spin_lock_irqsave(&rtc_lock, flags);
	if (century_reg) {
		century = (unsigned char)((yrs + 1900) / 100);
		yrs %= 100;
	}
	if (yrs > 169) {
		spin_unlock_irqrestore(&rtc_lock, flags);
		return -EINVAL;
	}
	if (yrs >= 100)
		yrs -= 100;

	sec = bin2bcd(sec);
	min = bin2bcd(min);
	hrs = bin2bcd(hrs);
	day = bin2bcd(day);
	mon = bin2bcd(mon);
	unsigned char yrs_bcd = bin2bcd((u8)yrs);
	century = bin2bcd(century);

	/* Stop the updates and hold the divider while the fields change. */
	save_control = rtc_cmos_read(RTC_REG_B);
	rtc_cmos_write(save_control | RTC_SET, RTC_REG_B);
	save_freq_select = rtc_cmos_read(RTC_REG_A);
	rtc_cmos_write(save_freq_select | RTC_DIV_RESET2, RTC_REG_A);

	rtc_cmos_write(yrs_bcd, RTC_YEAR);
	rtc_cmos_write(mon, RTC_MONTH);
	rtc_cmos_write(day, RTC_DAY_OF_MONTH);
	rtc_cmos_write(hrs, RTC_HOURS);
	rtc_cmos_write(min, RTC_MINUTES);
	rtc_cmos_write(sec, RTC_SECONDS);
	if (century_reg)
		rtc_cmos_write(century, century_reg);

	rtc_cmos_write(save_control, RTC_REG_B);
	rtc_cmos_write(save_freq_select, RTC_REG_A);
	spin_unlock_irqrestore(&rtc_lock, flags);
	return 0;
}
