/*
 * Time records shared with user space, clock ids, the calendar conversions and the user
 * copies of time records.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <quarn/time64.h>

/* POSIX clock ids. */
#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_PROCESS_CPUTIME_ID 2
#define CLOCK_THREAD_CPUTIME_ID 3
#define CLOCK_MONOTONIC_RAW 4
#define CLOCK_REALTIME_COARSE 5
#define CLOCK_MONOTONIC_COARSE 6
#define CLOCK_BOOTTIME 7
#define CLOCK_REALTIME_ALARM 8
#define CLOCK_BOOTTIME_ALARM 9
#define CLOCK_SGI_CYCLE 10
#define CLOCK_TAI 11
#define MAX_CLOCKS 16
#define TIMER_ABSTIME 0x01

typedef int clockid_t;

/* User layouts. */
struct __kernel_timespec {
	s64 tv_sec;
	s64 tv_nsec;
};
struct __kernel_itimerspec {
	struct __kernel_timespec it_interval;
	struct __kernel_timespec it_value;
};
struct old_timespec32 {
	s32 tv_sec;
	s32 tv_nsec;
};
struct old_itimerspec32 {
	struct old_timespec32 it_interval;
	struct old_timespec32 it_value;
};
struct __kernel_old_timeval {
	long tv_sec;
	long tv_usec;
};
struct __kernel_old_timespec {
	long tv_sec;
	long tv_nsec;
};
struct timezone {
	int tz_minuteswest; /* minutes west of Greenwich */
	int tz_dsttime;     /* type of daylight-saving correction */
};

extern struct timezone sys_tz;

/* Broken-down calendar time. */
struct tm {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday; /* 1-based */
	int tm_mon;  /* 0-based */
	long tm_year; /* years since 1900 */
	int tm_wday; /* 0 = Sunday */
	int tm_yday; /* 0-based */
};

extern const unsigned short __mon_yday[2][13];

/* Seconds since the epoch of a Gregorian date (mon 1..12, day 1..31, hour 24 = next midnight). */
time64_t mktime64(const unsigned int year, const unsigned int mon, const unsigned int day,
		  const unsigned int hour, const unsigned int min, const unsigned int sec);
void time64_to_tm(time64_t totalsecs, int offset, struct tm *result);

struct __kernel_old_timeval ns_to_kernel_old_timeval(s64 nsec);
struct __kernel_old_timeval ns_to_timeval(s64 nsec);
struct __kernel_old_timespec ns_to_timespec(s64 nsec);
void jiffies_to_timeval(const unsigned long j, struct __kernel_old_timeval *value);
unsigned long timeval_to_jiffies(const struct __kernel_old_timeval *value);

/* User copies: 0, or -EFAULT when a byte cannot be written/read. */
int get_timespec64(struct timespec64 *ts, user_ptr<const struct __kernel_timespec> uts);
int put_timespec64(const struct timespec64 *ts, user_ptr<struct __kernel_timespec> uts);
int get_old_timespec32(struct timespec64 *ts, user_ptr<const void> uts);
int put_old_timespec32(const struct timespec64 *ts, user_ptr<void> uts);
int put_itimerspec64(const struct itimerspec64 *it, user_ptr<struct __kernel_itimerspec> uit);
int put_old_itimerspec32(const struct itimerspec64 *it, user_ptr<struct old_itimerspec32> uit);

/* A narrow free-running counter extended into 64-bit nanoseconds. */
struct cyclecounter {
	u64 (*read)(const struct cyclecounter *cc);
	u64 mask;
	u32 mult;
	u32 shift;
};
struct timecounter {
	const struct cyclecounter *cc;
	u64 cycle_last;
	u64 nsec;
	u64 mask; /* fractional bits: 2^shift - 1 */
	u64 frac; /* carried fraction, shifted units */
};
void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_tstamp);
u64 timecounter_read(struct timecounter *tc);
u64 timecounter_cyc2time(const struct timecounter *tc, u64 cycle_tstamp);
