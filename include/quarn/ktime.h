/*
 * ktime_t: signed 64-bit nanoseconds, the unit of the high-resolution timers and of the
 * timekeeping readers. Additions that may overflow use ktime_add_safe (saturating).
 */
#pragma once
#include <quarn/types.h>
#include <quarn/time64.h>

#define KTIME_MAX ((s64)~((u64)1 << 63))
#define KTIME_LIMIT KTIME_MAX
#define KTIME_NEVER KTIME_MAX
#define KTIME_SEC_MAX (KTIME_MAX / NSEC_PER_SEC)

/* Seconds and nanoseconds to ktime; seconds at or beyond the ktime range give KTIME_MAX. */
static inline ktime_t ktime_set(s64 secs, unsigned long nsecs)
{
	if (unlikely(secs >= KTIME_SEC_MAX))
		return KTIME_MAX;
	return secs * NSEC_PER_SEC + (s64)nsecs;
}

#define ktime_sub(lhs, rhs) ((lhs) - (rhs))
#define ktime_add(lhs, rhs) ((lhs) + (rhs))
#define ktime_add_unsafe(lhs, rhs) ((u64)(lhs) + (rhs))
#define ktime_add_ns(kt, nsval) ((kt) + (nsval))
#define ktime_sub_ns(kt, nsval) ((kt) - (nsval))

static inline ktime_t timespec64_to_ktime(struct timespec64 ts) { return ktime_set(ts.tv_sec, ts.tv_nsec); }
static inline s64 ktime_to_ns(const ktime_t kt) { return kt; }
static inline ktime_t ns_to_ktime(u64 ns) { return (ktime_t)ns; }
static inline ktime_t ms_to_ktime(u64 ms) { return (ktime_t)(ms * NSEC_PER_MSEC); }
static inline ktime_t us_to_ktime(u64 us) { return (ktime_t)(us * NSEC_PER_USEC); }

static inline int ktime_compare(const ktime_t a, const ktime_t b)
{
	return a < b ? -1 : (a > b ? 1 : 0);
}
static inline bool ktime_after(const ktime_t a, const ktime_t b) { return a > b; }
static inline bool ktime_before(const ktime_t a, const ktime_t b) { return a < b; }

/* Signed division of a ktime by a positive divisor, truncated toward zero. */
static inline s64 ktime_divns(const ktime_t kt, s64 div) { return kt / div; }
static inline s64 ktime_to_us(const ktime_t kt) { return ktime_divns(kt, NSEC_PER_USEC); }
static inline s64 ktime_to_ms(const ktime_t kt) { return ktime_divns(kt, NSEC_PER_MSEC); }
static inline s64 ktime_us_delta(const ktime_t later, const ktime_t earlier) { return ktime_to_us(later - earlier); }
static inline s64 ktime_ms_delta(const ktime_t later, const ktime_t earlier) { return ktime_to_ms(later - earlier); }
static inline ktime_t ktime_add_us(const ktime_t kt, const u64 usec) { return kt + (s64)(usec * NSEC_PER_USEC); }
static inline ktime_t ktime_add_ms(const ktime_t kt, const u64 msec) { return kt + (s64)(msec * NSEC_PER_MSEC); }
static inline ktime_t ktime_sub_us(const ktime_t kt, const u64 usec) { return kt - (s64)(usec * NSEC_PER_USEC); }
static inline ktime_t ktime_sub_ms(const ktime_t kt, const u64 msec) { return kt - (s64)(msec * NSEC_PER_MSEC); }

static inline struct timespec64 ktime_to_timespec64(ktime_t kt) { return ns_to_timespec64(kt); }

/* a + b, or KTIME_MAX when the signed sum is negative or below either operand. */
ktime_t ktime_add_safe(const ktime_t lhs, const ktime_t rhs);
