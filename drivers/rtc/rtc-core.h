/* Internals shared by the RTC class files. */
#pragma once
#include <quarn/rtc.h>
#include <quarn/capability.h>

/* Defers a run of the device's timer queue to process context. */
void rtc_queue_work(struct rtc_device *rtc);
void rtc_aie_update_irq(struct rtc_device *rtc);
void rtc_uie_update_irq(struct rtc_device *rtc);
enum hrtimer_restart rtc_pie_update_irq(struct hrtimer *timer);
void rtc_dev_init(void);
void rtc_proc_add_device(struct rtc_device *rtc);
void rtc_proc_del_device(struct rtc_device *rtc);

/* Timekeeping across sleep: provided by the timekeeper. */
bool timekeeping_rtc_skipsuspend(void);
bool timekeeping_rtc_skipresume(void);
void timekeeping_inject_sleeptime64(const struct timespec64 *delta);
int hctosys_show(struct rtc_device *rtc, char *buf, size_t size);

/* Capability checks of the security layer. */
#define CAP_RESOURCE_OVERRIDE 24
#define CAP_SET_CLOCK 25

/* MC146818 control bits. */
#define RTC_DIV_RESET2 0x70 /* register A: divider held in reset */
#define RTC_SET     0x80    /* register B: updates stopped */
#define RTC_PIE     0x40
#define RTC_AIE     0x20
#define RTC_UIE     0x10
#define RTC_SQWE    0x08
#define RTC_24H     0x02
#define RTC_DST_EN  0x01
#define RTC_IRQMASK (RTC_PIE | RTC_AIE | RTC_UIE)
#define RTC_VRT     0x80    /* register D: battery good */

/* Device numbers of the character-device region. */
#include <quarn/kdev_t.h>
int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name);
