/* Readers and writers of the system clocks kept by the timekeeper. */
#pragma once
#include <quarn/types.h>
#include <quarn/ktime.h>
#include <quarn/time.h>

struct notifier_block;
struct clocksource;

enum tk_offsets {
	TK_OFFS_REAL,
	TK_OFFS_BOOT,
	TK_OFFS_TAI,
	TK_OFFS_MAX,
};

extern int timekeeping_suspended;
extern bool persistent_clock_exists;

void timekeeping_init(void);
void update_wall_time(void);
void xtime_update(unsigned long ticks);
int timekeeping_notify(struct clocksource *clock);
int pvclock_gtod_register_notifier(struct notifier_block *nb);
int pvclock_gtod_unregister_notifier(struct notifier_block *nb);

/* Exact readers. */
ktime_t ktime_get(void);
ktime_t ktime_get_with_offset(enum tk_offsets offs);
ktime_t ktime_get_coarse_with_offset(enum tk_offsets offs);
ktime_t ktime_mono_to_any(ktime_t tmono, enum tk_offsets offs);
ktime_t ktime_get_raw(void);
u32 ktime_get_resolution_ns(void);
static inline ktime_t ktime_get_real(void) { return ktime_get_with_offset(TK_OFFS_REAL); }
static inline ktime_t ktime_get_boottime(void) { return ktime_get_with_offset(TK_OFFS_BOOT); }
static inline ktime_t ktime_get_clocktai(void) { return ktime_get_with_offset(TK_OFFS_TAI); }
static inline ktime_t ktime_get_coarse_real(void) { return ktime_get_coarse_with_offset(TK_OFFS_REAL); }
static inline ktime_t ktime_get_coarse_boottime(void) { return ktime_get_coarse_with_offset(TK_OFFS_BOOT); }
static inline ktime_t ktime_mono_to_real(ktime_t mono) { return ktime_mono_to_any(mono, TK_OFFS_REAL); }
static inline u64 ktime_get_ns(void) { return (u64)ktime_get(); }
static inline u64 ktime_get_real_ns(void) { return (u64)ktime_get_real(); }
static inline u64 ktime_get_boottime_ns(void) { return (u64)ktime_get_boottime(); }
static inline u64 ktime_get_clocktai_ns(void) { return (u64)ktime_get_clocktai(); }
static inline u64 ktime_get_raw_ns(void) { return (u64)ktime_get_raw(); }

void ktime_get_real_ts64(struct timespec64 *tv);
void ktime_get_ts64(struct timespec64 *ts);
void ktime_get_raw_ts64(struct timespec64 *ts);
void ktime_get_coarse_real_ts64(struct timespec64 *ts);
void ktime_get_coarse_ts64(struct timespec64 *ts);
static inline void ktime_get_boottime_ts64(struct timespec64 *ts) { *ts = ns_to_timespec64(ktime_get_boottime()); }
static inline void ktime_get_clocktai_ts64(struct timespec64 *ts) { *ts = ns_to_timespec64(ktime_get_clocktai()); }
time64_t ktime_get_seconds(void);
time64_t ktime_get_real_seconds(void);
time64_t __ktime_get_real_seconds(void);

/* NMI-safe fast readers: never wait, may lag one update. */
u64 ktime_get_mono_fast_ns(void);
u64 ktime_get_raw_fast_ns(void);
u64 ktime_get_boot_fast_ns(void);
u64 ktime_get_real_fast_ns(void);

struct system_time_snapshot {
	u64 cycles;
	ktime_t real;
	ktime_t raw;
	unsigned int clock_was_set_seq;
	u8 cs_was_changed_seq;
};
void ktime_get_snapshot(struct system_time_snapshot *systime_snapshot);

struct system_counterval_t {
	u64 cycles;
	struct clocksource *cs;
};
struct system_device_crosststamp {
	ktime_t device;
	ktime_t sys_realtime;
	ktime_t sys_monoraw;
};
int get_device_system_crosststamp(int (*get_time_fn)(ktime_t *device_time,
						      struct system_counterval_t *system_counterval, void *ctx),
				  void *ctx, struct system_time_snapshot *history_begin,
				  struct system_device_crosststamp *xtstamp);

ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
				     ktime_t *offs_tai);
u64 timekeeping_max_deferment(void);
int timekeeping_valid_for_hres(void);
int scale64_check_overflow(u64 mult, u64 div, u64 *base);
void getboottime64(struct timespec64 *ts);

/* Setting the clock. */
int do_settimeofday64(const struct timespec64 *ts);
int timekeeping_inject_offset(const struct timespec64 *ts);
void read_persistent_clock64(struct timespec64 *ts);
void read_persistent_wall_and_boot_offset(struct timespec64 *wall_clock, struct timespec64 *boot_offset);
int update_persistent_clock64(struct timespec64 now);
extern int persistent_clock_is_local;

void timekeeping_suspend(void);
void timekeeping_resume(void);
