/*
 * The tick counter and its conversions. HZ is 250: one jiffy is 4 ms. User-visible clock_t
 * ticks run at 100 per second.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/time64.h>
#include <quarn/seqlock.h>
#include <asm/param.h>

#define USER_HZ 100
#define TICK_NSEC ((NSEC_PER_SEC + HZ / 2) / HZ)
#define TICK_USEC ((USEC_PER_SEC + HZ / 2) / HZ)
#define CLOCK_TICK_RATE 1193182
#define LATCH ((CLOCK_TICK_RATE + HZ / 2) / HZ)

/* Start value: wraps five minutes after boot, so wrap bugs show early. */
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))

/* jiffies is the same storage as jiffies_64 (an alias of one 64-bit word). */
extern volatile u64 jiffies_64;
extern volatile unsigned long jiffies;
/* Guards jiffies updates and the tick's next period; readers use the sequence side. */
extern seqlock_t jiffies_lock;

static inline u64 get_jiffies_64(void) { return jiffies_64; }

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_in_range(a, b, c) (time_after_eq(a, b) && time_before_eq(a, c))
#define time_in_range_open(a, b, c) (time_after_eq(a, b) && time_before(a, c))
#define time_after64(a, b) ((s64)((b) - (a)) < 0)
#define time_before64(a, b) time_after64(b, a)
#define time_after_eq64(a, b) ((s64)((a) - (b)) >= 0)
#define time_before_eq64(a, b) time_after_eq64(b, a)
#define time_is_before_jiffies(a) time_after(jiffies, a)
#define time_is_after_jiffies(a) time_before(jiffies, a)
#define time_is_before_eq_jiffies(a) time_after_eq(jiffies, a)
#define time_is_after_eq_jiffies(a) time_before_eq(jiffies, a)

/* Largest offset that time_after/time_before compare correctly. */
#define MAX_JIFFY_OFFSET ((LONG_MAX >> 1) - 1)
#define MAX_SEC_IN_JIFFIES ((long)((u64)((u64)MAX_JIFFY_OFFSET * TICK_NSEC) / NSEC_PER_SEC))

unsigned int jiffies_to_msecs(const unsigned long j);
unsigned int jiffies_to_usecs(const unsigned long j);
u64 jiffies64_to_msecs(u64 j);
u64 jiffies64_to_nsecs(u64 j);
static inline u64 jiffies_to_nsecs(const unsigned long j) { return (u64)j * TICK_NSEC; }

/* Milliseconds/microseconds to jiffies, rounded up; negative or huge input saturates. */
unsigned long __msecs_to_jiffies(const unsigned int m);
unsigned long __usecs_to_jiffies(const unsigned int u);
static inline unsigned long msecs_to_jiffies(const unsigned int m) { return __msecs_to_jiffies(m); }
static inline unsigned long usecs_to_jiffies(const unsigned int u) { return __usecs_to_jiffies(u); }

unsigned long timespec64_to_jiffies(const struct timespec64 *value);
void jiffies_to_timespec64(const unsigned long j, struct timespec64 *value);

typedef long clock_t;
clock_t jiffies_to_clock_t(unsigned long x);
static inline clock_t jiffies_delta_to_clock_t(long delta) { return jiffies_to_clock_t(delta > 0 ? (unsigned long)delta : 0); }
unsigned long clock_t_to_jiffies(unsigned long x);
u64 jiffies_64_to_clock_t(u64 x);
u64 nsec_to_clock_t(u64 x);
u64 nsecs_to_jiffies64(u64 n);
unsigned long nsecs_to_jiffies(u64 n);

/* Whole-second rounding that spreads CPUs by 3 jiffies each (cpu-explicit forms). */
unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);

/* Registers the refined jiffies clock source (clock-source side). */
int register_refined_jiffies(long clock_tick_rate);
