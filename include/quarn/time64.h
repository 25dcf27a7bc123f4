/* 64-bit time records (timespec64, itimerspec64) and their arithmetic. */
#pragma once
#include <quarn/types.h>

#define MSEC_PER_SEC 1000L
#define USEC_PER_MSEC 1000L
#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define USEC_PER_SEC 1000000L
#define NSEC_PER_SEC 1000000000L
#define PSEC_PER_NSEC 1000L
#define FSEC_PER_SEC 1000000000000000LL

#define TIME64_MAX ((s64)~((u64)1 << 63))
#define TIME64_MIN (-TIME64_MAX - 1)
/* Largest seconds value a ktime can hold, and the settable limit 30 years below it. */
#define KTIME_SEC_MAX_VALUE (TIME64_MAX / NSEC_PER_SEC)
#define TIME_UPTIME_SEC_MAX (30LL * 365 * 24 * 3600)
#define TIME_SETTOD_SEC_MAX (KTIME_SEC_MAX_VALUE - TIME_UPTIME_SEC_MAX)

struct timespec64 {
	time64_t tv_sec; /* seconds */
	long tv_nsec;    /* nanoseconds */
};

struct itimerspec64 {
	struct timespec64 it_interval;
	struct timespec64 it_value;
};

static inline bool timespec64_equal(const struct timespec64 *a, const struct timespec64 *b)
{
	return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

/* <0 when lhs is earlier, 0 equal, >0 later. */
static inline int timespec64_compare(const struct timespec64 *lhs, const struct timespec64 *rhs)
{
	if (lhs->tv_sec < rhs->tv_sec)
		return -1;
	if (lhs->tv_sec > rhs->tv_sec)
		return 1;
	return lhs->tv_nsec < rhs->tv_nsec ? -1 : (lhs->tv_nsec > rhs->tv_nsec ? 1 : 0);
}

void set_normalized_timespec64(struct timespec64 *ts, time64_t sec, s64 nsec);

static inline struct timespec64 timespec64_add(struct timespec64 lhs, struct timespec64 rhs)
{
	struct timespec64 ts_delta;
	set_normalized_timespec64(&ts_delta, lhs.tv_sec + rhs.tv_sec, (s64)lhs.tv_nsec + rhs.tv_nsec);
	return ts_delta;
}

static inline struct timespec64 timespec64_sub(struct timespec64 lhs, struct timespec64 rhs)
{
	struct timespec64 ts_delta;
	set_normalized_timespec64(&ts_delta, lhs.tv_sec - rhs.tv_sec, (s64)lhs.tv_nsec - rhs.tv_nsec);
	return ts_delta;
}

/* Normalised and not negative. */
static inline bool timespec64_valid(const struct timespec64 *ts)
{
	if (ts->tv_sec < 0)
		return false;
	if ((unsigned long)ts->tv_nsec >= NSEC_PER_SEC)
		return false;
	return true;
}

/* Valid and inside the range a ktime can express. */
static inline bool timespec64_valid_strict(const struct timespec64 *ts)
{
	if (!timespec64_valid(ts))
		return false;
	if ((unsigned long long)ts->tv_sec >= (unsigned long long)KTIME_SEC_MAX_VALUE)
		return false;
	return true;
}

/* Valid for setting the wall clock: room is left for 30 years of uptime. */
static inline bool timespec64_valid_settod(const struct timespec64 *ts)
{
	if (!timespec64_valid(ts))
		return false;
	if ((unsigned long long)ts->tv_sec >= (unsigned long long)TIME_SETTOD_SEC_MAX)
		return false;
	return true;
}

/* Nanoseconds, saturated at the ktime limits. */
static inline s64 timespec64_to_ns(const struct timespec64 *ts)
{
	if (ts->tv_sec >= KTIME_SEC_MAX_VALUE)
		return TIME64_MAX;
	if (ts->tv_sec <= -KTIME_SEC_MAX_VALUE)
		return TIME64_MIN;
	return ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}

/* Floor-rounded seconds and 0 <= tv_nsec < 10^9, also for negative input. */
struct timespec64 ns_to_timespec64(s64 nsec);

/* Normalised sum; (TIME64_MAX, 0) when the seconds overflow. */
struct timespec64 timespec64_add_safe(const struct timespec64 lhs, const struct timespec64 rhs);

static inline void timespec64_add_ns(struct timespec64 *a, u64 ns)
{
	u64 total = (u64)a->tv_nsec + ns;
	a->tv_sec += (time64_t)(total / NSEC_PER_SEC);
	a->tv_nsec = (long)(total % NSEC_PER_SEC);
}
