/* The MC146818-compatible CMOS real-time clock: register numbers and the index/data port lock. */
#pragma once
#include <quarn/types.h>
#include <quarn/spinlock.h>
#include <asm/mc146818rtc.h>

/* Every user of the index/data port pair holds it with interrupts off. */
extern spinlock_t rtc_lock;

#define RTC_SECONDS      0
#define RTC_SECONDS_ALARM 1
#define RTC_MINUTES      2
#define RTC_MINUTES_ALARM 3
#define RTC_HOURS        4
#define RTC_HOURS_ALARM  5
#define RTC_DAY_OF_WEEK  6
#define RTC_DAY_OF_MONTH 7
#define RTC_MONTH        8
#define RTC_YEAR         9
#define RTC_REG_A        10
#define RTC_REG_B        11
#define RTC_REG_C        12
#define RTC_REG_D        13

#define RTC_UIP     0x80 /* register A: update in progress */
#define RTC_DM_BINARY 0x04 /* register B: binary (not BCD) values */

unsigned char rtc_cmos_read(unsigned char addr);
void rtc_cmos_write(unsigned char val, unsigned char addr);
