/* The CMOS clock driver's platform description, board information and helpers. */
#pragma once
#include <quarn/types.h>
#include <quarn/rtc.h>

struct device;

#define NVRAM_OFFSET (RTC_REG_D + 1)
#define CMOS_RTC_FLAGS_NOFREQ (1 << 0) /* keep the firmware's periodic rate */

struct cmos_rtc_board_info {
	void (*wake_on)(struct device *dev);
	void (*wake_off)(struct device *dev);
	u32 flags;
	int address_space;
	u8 rtc_day_alarm;
	u8 rtc_mon_alarm;
	u8 rtc_century;
};
extern struct cmos_rtc_board_info cmos_board_info;
extern bool cmos_board_info_valid;
extern unsigned int cmos_board_flags;
extern int cmos_nvram_size;

/* The platform's description of the clock: ports and interrupt. */
struct rtc_cmos_platform {
	bool present;
	unsigned long port_start;
	unsigned long port_end;
	int irq;
};
extern struct rtc_cmos_platform rtc_cmos_pdev;

extern bool pm_trace_rtc_abused;

/* 0 when an alarm at `alarm` can be held by a chip with the given extended registers. */
int cmos_alarm_in_reach(const struct rtc_time *now, time64_t alarm, bool day_alrm, bool mon_alrm);
int cmos_nvram_read(void *priv, unsigned int off, void *val, size_t count);
int cmos_nvram_write(void *priv, unsigned int off, void *val, size_t count);
void *cmos_nvram_priv(void);
struct rtc_device *cmos_rtc_device(void);

/* The ACPI fixed RTC event. */
#define ACPI_EVENT_RTC 4
typedef u32 (*acpi_event_handler)(void *context);
u32 acpi_install_fixed_event_handler(u32 event, acpi_event_handler handler, void *context);
u32 acpi_clear_event(u32 event);
u32 acpi_enable_event(u32 event, u32 flags);
u32 acpi_disable_event(u32 event, u32 flags);
u32 rtc_handler(void *context);
void rtc_wake_on(struct device *dev);
void rtc_wake_off(struct device *dev);
