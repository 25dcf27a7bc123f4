/*
 * Clock sources: free-running counters that timekeeping reads, their registry ordered by
 * rating, their cycles-to-nanoseconds factors and the watchdog that demotes drifting ones.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>

struct module;
struct clocksource;

/* How the vDSO may read a clock source (x86): none, TSC, pvclock, Hyper-V page. */
enum vclock_mode {
	VCLOCK_NONE = 0,
	VCLOCK_TSC = 1,
	VCLOCK_PVCLOCK = 2,
	VCLOCK_HVCLOCK = 3,
	VCLOCK_MAX = 3,
};

struct arch_clocksource_data {
	int vclock_mode;
};

/* Flag bits of clocksource.flags. */
#define CS_CONTINUOUS        0x01UL /* counts without gaps */
#define CS_MUST_VERIFY       0x02UL /* must be checked by the watchdog */
#define CS_WATCHDOG_STARTED  0x10UL /* the watchdog has taken a first reading */
#define CS_VALID_FOR_HRES    0x20UL /* usable in high-resolution or tickless mode */
#define CS_UNSTABLE          0x40UL
#define CS_SUSPEND_NONSTOP   0x80UL /* keeps counting in system suspend */
#define CS_RESELECT          0x100UL /* ask the watchdog thread for a new selection */

#define CLOCKSOURCE_MASK(bits) ((u64)((bits) < 64 ? ((1ULL << (bits)) - 1) : ~0ULL))

/* Watchdog period (jiffies), skew limit and read-back limit (ns). */
#define CS_WD_PERIOD           125
#define CS_WD_SKEW_LIMIT       62500000LL
#define CS_WD_READ_DELAY_LIMIT 100000LL

#define CS_NAME_LEN 32

/* A counter; owned by its driver, linked (never freed) by the core. */
struct clocksource {
	u64 (*read)(struct clocksource *cs);
	u64 mask;
	u32 mult;
	u32 shift;
	u64 max_idle_ns;
	u32 maxadj;
	struct arch_clocksource_data archdata;
	u64 max_cycles;
	const char *name;
	struct list_head list; /* in clocksource_list; empty when not registered. Guarded by clocksource_mutex */
	int rating;
	int (*enable)(struct clocksource *cs);
	void (*disable)(struct clocksource *cs);
	unsigned long flags; /* watch bits guarded by watchdog_lock */
	void (*suspend)(struct clocksource *cs);
	void (*resume)(struct clocksource *cs);
	void (*mark_unstable)(struct clocksource *cs);
	void (*tick_stable)(struct clocksource *cs);
	struct list_head wd_list; /* in watchdog_list; guarded by watchdog_lock */
	u64 cs_last;
	u64 wd_last;
	struct module *owner;
};

/* cycles -> ns with the source's factors (no overflow check: callers keep cycles <= max_cycles). */
static inline s64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift)
{
	return (s64)((cycles * mult) >> shift);
}

void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cyc);

int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq);
void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq);

static inline int __clocksource_register(struct clocksource *cs)
{
	return __clocksource_register_scale(cs, 1, 0);
}
static inline int clocksource_register_hz(struct clocksource *cs, u32 hz)
{
	return __clocksource_register_scale(cs, 1, hz);
}
static inline int clocksource_register_khz(struct clocksource *cs, u32 khz)
{
	return __clocksource_register_scale(cs, 1000, khz);
}
static inline void __clocksource_update_freq_hz(struct clocksource *cs, u32 hz)
{
	__clocksource_update_freq_scale(cs, 1, hz);
}
static inline void __clocksource_update_freq_khz(struct clocksource *cs, u32 khz)
{
	__clocksource_update_freq_scale(cs, 1000, khz);
}

void clocksource_change_rating(struct clocksource *cs, int rating);
int clocksource_unregister(struct clocksource *cs);
int clocksource_unbind(struct clocksource *cs);
void clocksource_mark_unstable(struct clocksource *cs);
void clocksource_touch_watchdog(void);

void clocksource_suspend(void);
void clocksource_resume(void);
void clocksource_start_suspend_timing(struct clocksource *cs, u64 start_cycles);
u64 clocksource_stop_suspend_timing(struct clocksource *cs, u64 cycle_now);

struct clocksource *clocksource_default_clock(void);
/* The source timekeeping uses now (the jiffies source until a better one is selected). */
struct clocksource *clocksource_current(void);

/* Name of a device written to a sysfs file: count, or -EINVAL for 0 or 32+ bytes. */
ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt);

/* sysfs behaviour of the clock-source device (the files call these). */
ssize_t current_clocksource_show(char *buf);
ssize_t current_clocksource_store(const char *buf, size_t count);
ssize_t available_clocksource_show(char *buf);
ssize_t unbind_clocksource_store(const char *buf, size_t count);

/* Architecture check of every registered source (vDSO mode). */
void clocksource_arch_init(struct clocksource *cs);

int register_refined_jiffies(long clock_tick_rate);
u64 jiffies_read(struct clocksource *cs);

/* Boot-time state and selection; used by the in-kernel tests. */
extern struct clocksource clocksource_jiffies;
extern struct clocksource refined_jiffies;

/* Counter delta since last, masked; 0 when it wrapped past half the mask (a reading went back). */
static inline u64 clocksource_masked_delta(u64 now, u64 last, u64 mask)
{
	u64 ret = (now - last) & mask;
	return (ret & ~(mask >> 1)) ? 0 : ret;
}

/* Services of the time core that the registry calls. */
int tick_oneshot_mode_active(void);
int timekeeping_notify(struct clocksource *clock);
void tick_clock_notify(void);

/*
 * Shared between the registry and the watchdog (and visible to the in-kernel tests).
 * clocksource_mutex guards the list, selection and the override; watchdog_lock the watch list.
 */
extern struct list_head clocksource_list;
extern struct clocksource *curr_clocksource;
extern int finished_booting;
extern unsigned long max_cswd_read_retries;
void clocksource_mutex_lock(void);
void clocksource_mutex_unlock(void);
void clocksource_watchdog_lock(void);
void clocksource_watchdog_unlock(void);
void clocksource_enqueue(struct clocksource *cs);
void clocksource_enqueue_watchdog(struct clocksource *cs);
void clocksource_dequeue_watchdog(struct clocksource *cs);
void clocksource_select_watchdog(bool fallback);
bool clocksource_is_watchdog(const struct clocksource *cs);
struct clocksource *clocksource_get_watchdog(void);
void __clocksource_select(bool skipcur);
int __clocksource_watchdog_kthread(void);
void __clocksource_unstable(struct clocksource *cs);
const char *clocksource_override_name(void);
void clocksource_set_override_name(const char *name);

/* Outcome of one watchdog check of one source. */
enum cs_wd_verdict {
	CS_WD_SKIPPED,     /* already unstable, or a reset raced in */
	CS_WD_STARTED,     /* first readings taken */
	CS_WD_READ_FAILED, /* the watchdog could not be read back in time: demoted */
	CS_WD_SKEW,        /* drifted more than CS_WD_SKEW_LIMIT: demoted */
	CS_WD_OK,
};
/* One check of cs against wd (caller holds watchdog_lock); reset = take fresh readings only. */
enum cs_wd_verdict clocksource_watchdog_check_one(struct clocksource *wd, struct clocksource *cs, bool reset);
