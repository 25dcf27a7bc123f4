/*
 * Real-time clocks: the RTC class device with its operations table, the per-device timer
 * queue multiplexed onto the one hardware alarm, the /dev/rtcN file operations and the
 * calendar routines shared by every RTC driver.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <quarn/ktime.h>
#include <quarn/time.h>
#include <quarn/time64.h>
#include <quarn/timerqueue.h>
#include <quarn/hrtimer.h>
#include <quarn/mutex.h>
#include <quarn/spinlock.h>
#include <quarn/wait.h>
#include <quarn/list.h>
#include <quarn/llist.h>
#include <quarn/refcount.h>

typedef u64 timeu64_t;

struct device;
struct seq_file;
struct rtc_device;

/* Broken-down time as the chips and /dev/rtcN see it (36 bytes); -1 = "not set" in alarms. */
struct rtc_time {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday; /* 1-based */
	int tm_mon;  /* 0-based */
	int tm_year; /* years since 1900 */
	int tm_wday;
	int tm_yday;
	int tm_isdst;
};
static_assert(sizeof(struct rtc_time) == 36);

/* The wake alarm record (40 bytes). */
struct rtc_wkalrm {
	unsigned char enabled;
	unsigned char pending;
	struct rtc_time time;
};
static_assert(sizeof(struct rtc_wkalrm) == 40);

struct rtc_timer {
	struct timerqueue_node node; /* expires: RTC time in ns since 1970 */
	ktime_t period;              /* 0 = one-shot */
	void (*func)(struct rtc_device *rtc);
	struct rtc_device *rtc;
	int enabled; /* 1 while queued */
};

/* Driver operations; every slot gets the chip's own (parent) device and may be absent. */
struct rtc_class_ops {
	int (*ioctl)(struct device *dev, unsigned int cmd, unsigned long arg);
	int (*read_time)(struct device *dev, struct rtc_time *tm);
	int (*set_time)(struct device *dev, struct rtc_time *tm);
	int (*read_alarm)(struct device *dev, struct rtc_wkalrm *alrm);
	int (*set_alarm)(struct device *dev, struct rtc_wkalrm *alrm);
	int (*proc)(struct device *dev, struct seq_file *seq);
	int (*alarm_irq_enable)(struct device *dev, unsigned int enabled);
	int (*read_offset)(struct device *dev, long *offset);
	int (*set_offset)(struct device *dev, long offset);
};

/* The device's deferred queue run: the interrupt side marks it, the worker runs it. */
struct rtc_irqwork {
	struct llist_node node;
	unsigned long pending; /* bit 0: queued for the worker */
};

#define RTC_DEV_BUSY 0 /* flags bit: /dev/rtcN is open */

struct rtc_device {
	char name[16];          /* "rtc%d" */
	struct device *parent;  /* the chip's device, handed to every operation */
	const char *parent_name; /* "driver device" prefix of the chip's messages */
	bool parent_may_wake;   /* the chip can wake the system */
	int id;
	const struct rtc_class_ops *ops; /* null before registration and after release */
	struct mutex ops_lock;           /* serialises all calls into ops and the timer queue */
	unsigned long flags;
	unsigned long irq_data; /* event count << 8 | 0x80 | event bits, for readers */
	spinlock_t irq_lock;
	wait_queue_head_t irq_queue;
	int irq_freq;
	int max_user_freq;
	struct timerqueue_head timerqueue;
	struct rtc_timer aie_timer;
	struct rtc_timer uie_rtctimer;
	struct hrtimer pie_timer;
	int pie_enabled;
	struct rtc_irqwork irqwork;
	int uie_unsupported;
	long set_offset_nsec;
	bool registered;
	time64_t range_min;
	timeu64_t range_max;
	time64_t start_secs;
	time64_t offset_secs;
	bool set_start_time;
	struct list_head class_node; /* in the class's list of devices */
	refcount_t refs;
};

/* Event bits of irq_data. */
#define RTC_IRQF 0x80
#define RTC_PF   0x40
#define RTC_AF   0x20
#define RTC_UF   0x10

#define RTC_MAX_FREQ 8192
#define RTC_DEV_MAX 16

/* ioctl commands of /dev/rtcN. */
#define RTC_AIE_ON    0x7001
#define RTC_AIE_OFF   0x7002
#define RTC_UIE_ON    0x7003
#define RTC_UIE_OFF   0x7004
#define RTC_PIE_ON    0x7005
#define RTC_PIE_OFF   0x7006
#define RTC_ALM_SET   0x40247007
#define RTC_ALM_READ  0x80247008
#define RTC_RD_TIME   0x80247009
#define RTC_SET_TIME  0x4024700a
#define RTC_IRQP_READ 0x8008700b
#define RTC_IRQP_SET  0x4008700c
#define RTC_EPOCH_SET 0x4008700e
#define RTC_WKALM_SET 0x4028700f
#define RTC_WKALM_RD  0x80287010

/* --- calendar --------------------------------------------------------------------------- */
int rtc_month_days(unsigned int month, unsigned int year);
int rtc_year_days(unsigned int day, unsigned int month, unsigned int year);
int rtc_valid_tm(struct rtc_time *tm);
void rtc_time64_to_tm(time64_t time, struct rtc_time *tm);
time64_t rtc_tm_to_time64(struct rtc_time *tm);
ktime_t rtc_tm_to_ktime(struct rtc_time tm);
struct rtc_time rtc_ktime_to_tm(ktime_t kt);
/* "YYYY-MM-DDTHH:MM:SS" (the date and time of tm) into buf; returns buf. */
char *rtc_format_tm(char *buf, size_t size, const struct rtc_time *tm);
/* "YYYY-MM-DD" and "HH:MM:SS". */
char *rtc_format_date(char *buf, size_t size, const struct rtc_time *tm);
char *rtc_format_clock(char *buf, size_t size, const struct rtc_time *tm);

/* --- device life ------------------------------------------------------------------------- */
struct rtc_device *devm_rtc_allocate_device(struct device *parent);
int __rtc_register_device(void *owner, struct rtc_device *rtc);
#define rtc_register_device(rtc) __rtc_register_device(nullptr, rtc)
struct rtc_device *devm_rtc_device_register(struct device *parent, const char *name,
					    const struct rtc_class_ops *ops, void *owner);
/* Undoes registration and drops the allocation's reference. */
void devm_rtc_release_device(struct rtc_device *rtc);
struct rtc_device *rtc_class_open(const char *name);
void rtc_class_close(struct rtc_device *rtc);

/* --- class interface (alarm timers learn of every new device) --------------------------- */
struct class_interface {
	int (*add_dev)(struct rtc_device *rtc, struct class_interface *intf);
	struct list_head node;
};
int rtc_class_interface_register(struct class_interface *intf);
void rtc_class_interface_unregister(struct class_interface *intf);

/* --- time and alarm ---------------------------------------------------------------------- */
int __rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm);
int rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm);
int rtc_set_time(struct rtc_device *rtc, struct rtc_time *tm);
int __rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm);
int rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm);
int __rtc_set_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm);
int rtc_set_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm);
int rtc_initialize_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm);
int rtc_alarm_irq_enable(struct rtc_device *rtc, unsigned int enabled);
int rtc_update_irq_enable(struct rtc_device *rtc, unsigned int enabled);
int rtc_irq_set_state(struct rtc_device *rtc, int enabled);
int rtc_irq_set_freq(struct rtc_device *rtc, int freq);
int rtc_read_offset(struct rtc_device *rtc, long *offset);
int rtc_set_offset(struct rtc_device *rtc, long offset);
int rtc_valid_range(struct rtc_device *rtc, struct rtc_time *tm);
void rtc_add_offset(struct rtc_device *rtc, struct rtc_time *tm);
void rtc_subtract_offset(struct rtc_device *rtc, struct rtc_time *tm);

/* Driver interrupt entry: defers the queue run to process context. */
void rtc_update_irq(struct rtc_device *rtc, unsigned long num, unsigned long events);
void rtc_handle_legacy_irq(struct rtc_device *rtc, int num, int mode);
/* Runs the device's timer queue now (the deferred work body). */
void rtc_timer_do_work(struct rtc_device *rtc);

void rtc_timer_init(struct rtc_timer *timer, void (*f)(struct rtc_device *r), struct rtc_device *rtc);
int rtc_timer_start(struct rtc_device *rtc, struct rtc_timer *timer, ktime_t expires, ktime_t period);
void rtc_timer_cancel(struct rtc_device *rtc, struct rtc_timer *timer);

/* --- /dev/rtcN ---------------------------------------------------------------------------- */
/* The open file as far as the RTC needs it (no VFS yet). */
struct rtc_file {
	struct rtc_device *rtc;
	unsigned int f_flags; /* O_NONBLOCK 04000 honoured */
};
#define RTC_O_NONBLOCK 04000
int rtc_dev_open(struct rtc_device *rtc, struct rtc_file *file);
int rtc_dev_release(struct rtc_file *file);
long rtc_dev_read(struct rtc_file *file, user_ptr<void> buf, size_t count);
unsigned int rtc_dev_poll(struct rtc_file *file);
long rtc_dev_ioctl(struct rtc_file *file, unsigned int cmd, unsigned long arg);
void rtc_dev_prepare(struct rtc_device *rtc);
/* Registration of the character device with the device layer (not built). */
int rtc_cdev_add(struct rtc_device *rtc, unsigned int major, unsigned int minor);
void rtc_cdev_del(struct rtc_device *rtc);
extern unsigned int rtc_devt_major;

/* --- system time ------------------------------------------------------------------------- */
extern int rtc_hctosys_ret;
int rtc_hctosys(void);
int rtc_set_ntp_time(struct timespec64 now, unsigned long *target_nsec);
int rtc_suspend(struct rtc_device *rtc);
int rtc_resume(struct rtc_device *rtc);

/* --- MC146818 calendar registers ------------------------------------------------------- */
unsigned int mc146818_get_time(struct rtc_time *time);
int mc146818_set_time(struct rtc_time *time);

static inline bool is_leap_year(unsigned int year)
{
	return (!(year % 4) && (year % 100)) || !(year % 400);
}
