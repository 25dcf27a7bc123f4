/*
 * Time conversions: jiffies, nanoseconds, timespec64, timeval and clock_t; the calendar
 * conversions; copies of time records to user space; the timecounter.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/jiffies.h>
#include <quarn/ktime.h>
#include <quarn/time.h>
#include <quarn/timex.h>
#include <quarn/sched.h>
#include <quarn/time32.h>
#include <asm/syscall.h>
#include <asm/stacktrace.h>

struct timezone sys_tz;
/* Whether the real-time clock keeps local time rather than UTC (set by the first time-zone write). */
int persistent_clock_is_local;

ktime_t ktime_add_safe(const ktime_t lhs, const ktime_t rhs)
{
	ktime_t res = (ktime_t)((u64)lhs + (u64)rhs);

	if (res < 0 || res < lhs || res < rhs)
		res = KTIME_MAX;
	return res;
}

/* --- jiffies and clock_t ---------------------------------------------------------------- */

unsigned int jiffies_to_msecs(const unsigned long j)
{
	return (unsigned int)j * (MSEC_PER_SEC / HZ);
}

unsigned int jiffies_to_usecs(const unsigned long j)
{
	return (unsigned int)j * (USEC_PER_SEC / HZ);
}

u64 jiffies64_to_msecs(const u64 j)
{
	return j * (MSEC_PER_SEC / HZ);
}

u64 jiffies64_to_nsecs(u64 j)
{
	return j * (NSEC_PER_SEC / HZ);
}

unsigned long __msecs_to_jiffies(const unsigned int m)
{
	/* A negative value as int means "infinite": the largest safe offset. */
	if ((int)m < 0)
		return MAX_JIFFY_OFFSET;
	return ((unsigned long)m + (MSEC_PER_SEC / HZ) - 1) / (MSEC_PER_SEC / HZ);
}

unsigned long __usecs_to_jiffies(const unsigned int u)
{
	if ((int)u < 0)
		return MAX_JIFFY_OFFSET;
	return ((unsigned long)u + (USEC_PER_SEC / HZ) - 1) / (USEC_PER_SEC / HZ);
}

clock_t jiffies_to_clock_t(unsigned long x)
{
	return (clock_t)(((u64)x * TICK_NSEC) / (NSEC_PER_SEC / USER_HZ));
}

unsigned long clock_t_to_jiffies(unsigned long x)
{
	if (x >= ~0UL / HZ * USER_HZ)
		return ~0UL;
	u64 jif = (u64)x * HZ / USER_HZ;
	return jif > (u64)MAX_JIFFY_OFFSET ? MAX_JIFFY_OFFSET : (unsigned long)jif;
}

u64 jiffies_64_to_clock_t(u64 x)
{
	return x * TICK_NSEC / (NSEC_PER_SEC / USER_HZ);
}

u64 nsec_to_clock_t(u64 x)
{
	return x / (NSEC_PER_SEC / USER_HZ);
}

u64 nsecs_to_jiffies64(u64 n)
{
	return n / (NSEC_PER_SEC / HZ);
}

unsigned long nsecs_to_jiffies(u64 n)
{
	return (unsigned long)nsecs_to_jiffies64(n);
}

void jiffies_to_timespec64(const unsigned long j, struct timespec64 *value)
{
	u64 ns = (u64)j * TICK_NSEC;

	value->tv_sec = (time64_t)(ns / NSEC_PER_SEC);
	value->tv_nsec = (long)(ns % NSEC_PER_SEC);
}

void jiffies_to_timeval(const unsigned long j, struct __kernel_old_timeval *value)
{
	u64 ns = (u64)j * TICK_NSEC;

	value->tv_sec = (long)(ns / NSEC_PER_SEC);
	value->tv_usec = (long)(ns % NSEC_PER_SEC) / NSEC_PER_USEC;
}

/*
 * Fixed-point conversion rounded up to whole jiffies: 250 << 24 per second and
 * 2^53 * 250 / 10^9 (rounded up) per nanosecond. Seconds beyond what the product can hold
 * (or negative ones) saturate.
 */
static constexpr u64 SEC_CONVERSION = (u64)HZ << 24;       /* 0xFA000000 */
static constexpr u64 NSEC_CONVERSION = 0x8637BD06ULL;
static constexpr int SEC_JIFFIE_SC = 24;
static constexpr int NSEC_JIFFIE_SC = 53;
static constexpr u64 JIFFIES_SAT_SEC = 2199023255ULL;
static constexpr unsigned long JIFFIES_SATURATED = 2199023255UL * HZ;

static unsigned long __timespec64_to_jiffies(u64 sec, long nsec)
{
	nsec = nsec + TICK_NSEC - 1;
	if (sec >= JIFFIES_SAT_SEC)
		return JIFFIES_SATURATED;
	return (unsigned long)(((sec * SEC_CONVERSION) +
				(((u64)nsec * NSEC_CONVERSION) >> (NSEC_JIFFIE_SC - SEC_JIFFIE_SC))) >>
			       SEC_JIFFIE_SC);
}

unsigned long timespec64_to_jiffies(const struct timespec64 *value)
{
	return __timespec64_to_jiffies((u64)value->tv_sec, value->tv_nsec);
}

unsigned long timeval_to_jiffies(const struct __kernel_old_timeval *value)
{
	return __timespec64_to_jiffies((u64)value->tv_sec, value->tv_usec * NSEC_PER_USEC);
}

/* --- nanoseconds and split records ------------------------------------------------------ */

struct timespec64 ns_to_timespec64(s64 nsec)
{
	struct timespec64 ts = { 0, 0 };

	if (!nsec)
		return ts;
	s64 rem = nsec % NSEC_PER_SEC;
	ts.tv_sec = nsec / NSEC_PER_SEC;
	if (rem < 0) {
		ts.tv_sec--;
		rem += NSEC_PER_SEC;
	}
	ts.tv_nsec = (long)rem;
	return ts;
}

struct __kernel_old_timespec ns_to_timespec(s64 nsec)
{
	struct timespec64 ts = ns_to_timespec64(nsec);
	return { (long)ts.tv_sec, ts.tv_nsec };
}

struct __kernel_old_timeval ns_to_kernel_old_timeval(s64 nsec)
{
	struct timespec64 ts = ns_to_timespec64(nsec);
	return { (long)ts.tv_sec, ts.tv_nsec / NSEC_PER_USEC };
}

struct __kernel_old_timeval ns_to_timeval(s64 nsec)
{
	return ns_to_kernel_old_timeval(nsec);
}

void set_normalized_timespec64(struct timespec64 *ts, time64_t sec, s64 nsec)
{
	while (nsec >= NSEC_PER_SEC) {
		nsec -= NSEC_PER_SEC;
		++sec;
	}
	while (nsec < 0) {
		nsec += NSEC_PER_SEC;
		--sec;
	}
	ts->tv_sec = sec;
	ts->tv_nsec = (long)nsec;
}

struct timespec64 timespec64_add_safe(const struct timespec64 lhs, const struct timespec64 rhs)
{
	struct timespec64 res;

	set_normalized_timespec64(&res, (time64_t)((u64)lhs.tv_sec + (u64)rhs.tv_sec),
				  (s64)lhs.tv_nsec + rhs.tv_nsec);
	if (unlikely(res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec)) {
		res.tv_sec = TIME64_MAX;
		res.tv_nsec = 0;
	}
	return res;
}

/* --- calendar ----------------------------------------------------------------------------- */

const unsigned short __mon_yday[2][13] = {
	{ 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365 },
	{ 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366 },
};

time64_t mktime64(const unsigned int year0, const unsigned int mon0, const unsigned int day,
		  const unsigned int hour, const unsigned int min, const unsigned int sec)
{
	unsigned int mon = mon0, year = year0;

	/* March is month 1 and February the last, so the leap day ends the year. */
	if (0 >= (int)(mon -= 2)) {
		mon += 12;
		year -= 1;
	}
	/* The small day sum fits 32 bits; the rest is signed, so dates before 1970 come out negative. */
	u32 daysum = year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day;
	time64_t days = (time64_t)daysum + (time64_t)year * 365 - 719499;
	return (((days * 24 + hour) * 60 + min) * 60 + sec);
}

static constexpr bool is_leap(long year)
{
	return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

static constexpr long floor_div(long a, long b)
{
	return a / b - (a % b != 0 && ((a < 0) != (b < 0)));
}

static constexpr long leaps_through(long y)
{
	return floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400);
}

void time64_to_tm(time64_t totalsecs, int offset, struct tm *result)
{
	constexpr long SECS_PER_DAY = 86400;
	long days = (long)(totalsecs / SECS_PER_DAY);
	long rem = (long)(totalsecs % SECS_PER_DAY);

	rem += offset;
	while (rem < 0) {
		rem += SECS_PER_DAY;
		--days;
	}
	while (rem >= SECS_PER_DAY) {
		rem -= SECS_PER_DAY;
		++days;
	}

	result->tm_hour = (int)(rem / 3600);
	rem %= 3600;
	result->tm_min = (int)(rem / 60);
	result->tm_sec = (int)(rem % 60);

	result->tm_wday = (int)((4 + days) % 7);
	if (result->tm_wday < 0)
		result->tm_wday += 7;

	long y = 1970;
	while (days < 0 || days >= (is_leap(y) ? 366 : 365)) {
		long yg = y + floor_div(days, 365);
		days -= (yg - y) * 365 + leaps_through(yg - 1) - leaps_through(y - 1);
		y = yg;
	}
	result->tm_year = y - 1900;
	result->tm_yday = (int)days;

	const unsigned short *ip = __mon_yday[is_leap(y)];
	int m;
	for (m = 11; days < ip[m]; m--)
		continue;
	result->tm_mon = m;
	result->tm_mday = (int)(days - ip[m] + 1);
}

/* --- user copies -------------------------------------------------------------------------- */

int get_timespec64(struct timespec64 *ts, user_ptr<const struct __kernel_timespec> uts)
{
	struct __kernel_timespec kts;

	if (copy_from_user(&kts, uts, sizeof(kts)))
		return -EFAULT;
	ts->tv_sec = kts.tv_sec;
	/* A 32-bit caller's tv_nsec is 32 bits wide: the upper half is its padding. */
	if (in_compat_syscall())
		kts.tv_nsec &= 0xFFFFFFFFLL;
	ts->tv_nsec = (long)kts.tv_nsec;
	return 0;
}

int put_timespec64(const struct timespec64 *ts, user_ptr<struct __kernel_timespec> uts)
{
	struct __kernel_timespec kts = { ts->tv_sec, ts->tv_nsec };

	return copy_to_user(uts, &kts, sizeof(kts)) ? -EFAULT : 0;
}

int get_old_timespec32(struct timespec64 *ts, user_ptr<const void> uts)
{
	struct old_timespec32 kts;

	/* x32 programs use the 64-bit layout in these calls. */
	if (in_x32_syscall())
		return get_timespec64(ts, user_ptr<const struct __kernel_timespec>(uts));
	if (copy_from_user(&kts, uts, sizeof(kts)))
		return -EFAULT;
	ts->tv_sec = kts.tv_sec;
	ts->tv_nsec = kts.tv_nsec;
	return 0;
}

int put_old_timespec32(const struct timespec64 *ts, user_ptr<void> uts)
{
	if (in_x32_syscall())
		return put_timespec64(ts, user_ptr<struct __kernel_timespec>(uts));
	struct old_timespec32 kts = { (s32)ts->tv_sec, (s32)ts->tv_nsec };
	return copy_to_user(uts, &kts, sizeof(kts)) ? -EFAULT : 0;
}

int put_itimerspec64(const struct itimerspec64 *it, user_ptr<struct __kernel_itimerspec> uit)
{
	int ret = put_timespec64(&it->it_interval, user_member(uit, it_interval));
	if (ret)
		return ret;
	return put_timespec64(&it->it_value, user_member(uit, it_value));
}

int put_old_itimerspec32(const struct itimerspec64 *it, user_ptr<struct old_itimerspec32> uit)
{
	struct old_itimerspec32 k = {
		{ (s32)it->it_interval.tv_sec, (s32)it->it_interval.tv_nsec },
		{ (s32)it->it_value.tv_sec, (s32)it->it_value.tv_nsec },
	};
	return copy_to_user(uit, &k, sizeof(k)) ? -EFAULT : 0;
}

int get_old_timex32(struct __kernel_timex *txc, user_ptr<const struct old_timex32> utp)
{
	struct old_timex32 tx32;

	memset(txc, 0, sizeof(*txc));
	if (copy_from_user(&tx32, utp, sizeof(tx32)))
		return -EFAULT;
	txc->modes = tx32.modes;
	txc->offset = tx32.offset;
	txc->freq = tx32.freq;
	txc->maxerror = tx32.maxerror;
	txc->esterror = tx32.esterror;
	txc->status = tx32.status;
	txc->constant = tx32.constant;
	txc->precision = tx32.precision;
	txc->tolerance = tx32.tolerance;
	txc->time.tv_sec = tx32.time.tv_sec;
	txc->time.tv_usec = tx32.time.tv_usec;
	txc->tick = tx32.tick;
	txc->ppsfreq = tx32.ppsfreq;
	txc->jitter = tx32.jitter;
	txc->shift = tx32.shift;
	txc->stabil = tx32.stabil;
	txc->jitcnt = tx32.jitcnt;
	txc->calcnt = tx32.calcnt;
	txc->errcnt = tx32.errcnt;
	txc->stbcnt = tx32.stbcnt;
	/* tai is output only and stays 0. */
	return 0;
}

int put_old_timex32(const struct __kernel_timex *txc, user_ptr<struct old_timex32> utp)
{
	struct old_timex32 tx32;

	memset(&tx32, 0, sizeof(tx32));
	tx32.modes = txc->modes;
	tx32.offset = (s32)txc->offset;
	tx32.freq = (s32)txc->freq;
	tx32.maxerror = (s32)txc->maxerror;
	tx32.esterror = (s32)txc->esterror;
	tx32.status = txc->status;
	tx32.constant = (s32)txc->constant;
	tx32.precision = (s32)txc->precision;
	tx32.tolerance = (s32)txc->tolerance;
	tx32.time.tv_sec = (s32)txc->time.tv_sec;
	tx32.time.tv_usec = (s32)txc->time.tv_usec;
	tx32.tick = (s32)txc->tick;
	tx32.ppsfreq = (s32)txc->ppsfreq;
	tx32.jitter = (s32)txc->jitter;
	tx32.shift = txc->shift;
	tx32.stabil = (s32)txc->stabil;
	tx32.jitcnt = (s32)txc->jitcnt;
	tx32.calcnt = (s32)txc->calcnt;
	tx32.errcnt = (s32)txc->errcnt;
	tx32.stbcnt = (s32)txc->stbcnt;
	tx32.tai = txc->tai;
	return copy_to_user(utp, &tx32, sizeof(tx32)) ? -EFAULT : 0;
}

/* --- timecounter -------------------------------------------------------------------------- */

void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_tstamp)
{
	tc->cc = cc;
	tc->cycle_last = cc->read(cc);
	tc->nsec = start_tstamp;
	tc->mask = (1ULL << cc->shift) - 1;
	tc->frac = 0;
}

u64 timecounter_read(struct timecounter *tc)
{
	u64 now = tc->cc->read(tc->cc);
	u64 delta = (now - tc->cycle_last) & tc->cc->mask;
	u64 ns = delta * tc->cc->mult + tc->frac;

	tc->frac = ns & tc->mask;
	ns >>= tc->cc->shift;
	tc->cycle_last = now;
	tc->nsec += ns;
	return tc->nsec;
}

u64 timecounter_cyc2time(const struct timecounter *tc, u64 cycle_tstamp)
{
	const struct cyclecounter *cc = tc->cc;
	u64 delta = (cycle_tstamp - tc->cycle_last) & cc->mask;

	/* A stamp in the upper half of the counter range lies before cycle_last. */
	if (delta > cc->mask / 2) {
		delta = (tc->cycle_last - cycle_tstamp) & cc->mask;
		return tc->nsec - ((delta * cc->mult - tc->frac) >> cc->shift);
	}
	return tc->nsec + ((delta * cc->mult + tc->frac) >> cc->shift);
}

/* --- time-of-day system calls ----------------------------------------------------------- */

#include <quarn/syscalls.h>
#include <quarn/timekeeping.h>
#include <quarn/posix-timers.h>
#include <quarn/security.h>

int get_itimerspec64(struct itimerspec64 *it, user_ptr<const struct __kernel_itimerspec> uit)
{
	int ret = get_timespec64(&it->it_interval, user_member(uit, it_interval));
	if (ret)
		return ret;
	return get_timespec64(&it->it_value, user_member(uit, it_value));
}

int get_old_itimerspec32(struct itimerspec64 *its, user_ptr<const struct old_itimerspec32> uits)
{
	struct old_timespec32 iv, v;

	if (copy_from_user(&iv, user_member(uits, it_interval), sizeof(iv)) || copy_from_user(&v, user_member(uits, it_value), sizeof(v)))
		return -EFAULT;
	its->it_interval.tv_sec = iv.tv_sec;
	its->it_interval.tv_nsec = iv.tv_nsec;
	its->it_value.tv_sec = v.tv_sec;
	its->it_value.tv_nsec = v.tv_nsec;
	return 0;
}

/* The first time-zone setting that comes without a time moves the wall clock once. */
static int firsttime = 1;

void timekeeping_warp_clock(void)
{
	if (sys_tz.tz_minuteswest != 0) {
		struct timespec64 adjust;

		persistent_clock_is_local = 1;
		adjust.tv_sec = sys_tz.tz_minuteswest * 60;
		adjust.tv_nsec = 0;
		timekeeping_inject_offset(&adjust);
	}
}

int do_sys_settimeofday64(const struct timespec64 *tv, const struct timezone *tz)
{
	int error;

	if (tv && !timespec64_valid_settod(tv))
		return -EINVAL;
	error = security_settime64(tv, tz);
	if (error)
		return error;
	if (tz) {
		/* Fifteen hours either way. */
		if (tz->tz_minuteswest > 15 * 60 || tz->tz_minuteswest < -15 * 60)
			return -EINVAL;
		sys_tz = *tz;
		if (firsttime) {
			firsttime = 0;
			if (!tv)
				timekeeping_warp_clock();
		}
	}
	if (tv)
		return do_settimeofday64(tv);
	return 0;
}

/*
 * Each call has a body taking its arguments as values; the entry points differ only in which
 * registers they read and whether the time travels in the 64-bit or the 32-bit layout.
 */

static long do_sys_time(user_ptr<void> tloc, bool time32)
{
	s64 i = ktime_get_real_seconds();

	if (time32) {
		s32 i32 = (s32)i;
		if (tloc && copy_to_user(tloc, &i32, sizeof(i32)))
			return -EFAULT;
		return i32;
	}
	if (tloc && copy_to_user(tloc, &i, sizeof(i)))
		return -EFAULT;
	return i;
}

static long do_sys_stime(user_ptr<const void> tptr, bool time32)
{
	struct timespec64 tv;
	int err;

	if (time32) {
		s32 t;
		if (copy_from_user(&t, tptr, sizeof(t)))
			return -EFAULT;
		tv.tv_sec = t;
	} else {
		s64 t;
		if (copy_from_user(&t, tptr, sizeof(t)))
			return -EFAULT;
		tv.tv_sec = t;
	}
	tv.tv_nsec = 0;
	err = security_settime64(&tv, nullptr);
	if (err)
		return err;
	(void)do_settimeofday64(&tv);
	return 0;
}

static long do_sys_gettimeofday(user_ptr<void> utv, user_ptr<struct timezone> tz, bool time32)
{
	if (likely(utv != nullptr)) {
		struct timespec64 ts;

		ktime_get_real_ts64(&ts);
		if (time32) {
			user_ptr<struct old_timeval32> tv = user_ptr<struct old_timeval32>(utv);
			s32 sec = (s32)ts.tv_sec, usec = (s32)(ts.tv_nsec / 1000);
			if (copy_to_user(user_member(tv, tv_sec), &sec, sizeof(sec)) ||
			    copy_to_user(user_member(tv, tv_usec), &usec, sizeof(usec)))
				return -EFAULT;
		} else {
			user_ptr<struct __kernel_old_timeval> tv = user_ptr<struct __kernel_old_timeval>(utv);
			long sec = (long)ts.tv_sec, usec = ts.tv_nsec / 1000;
			if (copy_to_user(user_member(tv, tv_sec), &sec, sizeof(sec)) ||
			    copy_to_user(user_member(tv, tv_usec), &usec, sizeof(usec)))
				return -EFAULT;
		}
	}
	if (unlikely(tz != nullptr)) {
		if (copy_to_user(tz, &sys_tz, sizeof(sys_tz)))
			return -EFAULT;
	}
	return 0;
}

static long do_sys_settimeofday(user_ptr<const void> utv, user_ptr<const struct timezone> tz, bool time32)
{
	struct timespec64 new_ts;
	struct timezone new_tz;

	if (utv) {
		long sec, usec;

		if (time32) {
			struct old_timeval32 ktv;
			if (copy_from_user(&ktv, utv, sizeof(ktv)))
				return -EFAULT;
			sec = ktv.tv_sec;
			usec = ktv.tv_usec;
		} else {
			struct __kernel_old_timeval ktv;
			if (copy_from_user(&ktv, utv, sizeof(ktv)))
				return -EFAULT;
			sec = ktv.tv_sec;
			usec = ktv.tv_usec;
		}
		if (sec < 0 || usec < 0 || usec >= USEC_PER_SEC)
			return -EINVAL;
		new_ts.tv_sec = sec;
		new_ts.tv_nsec = usec * NSEC_PER_USEC;
	}
	if (tz) {
		if (copy_from_user(&new_tz, tz, sizeof(new_tz)))
			return -EFAULT;
	}
	return do_sys_settimeofday64(utv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}

static long __do_sys_adjtimex(user_ptr<struct __kernel_timex> txc_p)
{
	struct __kernel_timex txc;
	int ret;

	if (copy_from_user(&txc, txc_p, sizeof(struct __kernel_timex)))
		return -EFAULT;
	ret = do_adjtimex(&txc);
	return copy_to_user(txc_p, &txc, sizeof(struct __kernel_timex)) ? -EFAULT : ret;
}

static long __do_sys_adjtimex_time32(user_ptr<struct old_timex32> utp)
{
	struct __kernel_timex txc;
	int err, ret;

	err = get_old_timex32(&txc, utp);
	if (err)
		return err;
	ret = do_adjtimex(&txc);
	err = put_old_timex32(&txc, utp);
	if (err)
		return err;
	return ret;
}

TIME_SYSCALL(__x64_sys_time, do_sys_time(SC_PTR64(0), false))
TIME_SYSCALL(__ia32_sys_time, do_sys_time(SC_PTR32(0), false))
TIME_SYSCALL(__x64_sys_time32, do_sys_time(SC_PTR64(0), true))
TIME_SYSCALL(__ia32_sys_time32, do_sys_time(SC_PTR32(0), true))

TIME_SYSCALL(__x64_sys_stime, do_sys_stime(SC_PTR64(0), false))
TIME_SYSCALL(__ia32_sys_stime, do_sys_stime(SC_PTR32(0), false))
TIME_SYSCALL(__x64_sys_stime32, do_sys_stime(SC_PTR64(0), true))
TIME_SYSCALL(__ia32_sys_stime32, do_sys_stime(SC_PTR32(0), true))

TIME_SYSCALL(__x64_sys_gettimeofday,
	     do_sys_gettimeofday(SC_PTR64(0), SC_PTR64(1), false))
TIME_SYSCALL(__ia32_sys_gettimeofday,
	     do_sys_gettimeofday(SC_PTR32(0), SC_PTR32(1), false))
TIME_SYSCALL(__ia32_compat_sys_gettimeofday,
	     do_sys_gettimeofday(SC_PTR32(0), SC_PTR32(1), true))
TIME_SYSCALL(__x32_compat_sys_gettimeofday,
	     do_sys_gettimeofday(SC_PTR64(0), SC_PTR64(1), true))

TIME_SYSCALL(__x64_sys_settimeofday,
	     do_sys_settimeofday(SC_PTR64(0), SC_PTR64(1), false))
TIME_SYSCALL(__ia32_sys_settimeofday,
	     do_sys_settimeofday(SC_PTR32(0), SC_PTR32(1), false))
TIME_SYSCALL(__ia32_compat_sys_settimeofday,
	     do_sys_settimeofday(SC_PTR32(0), SC_PTR32(1), true))
TIME_SYSCALL(__x32_compat_sys_settimeofday,
	     do_sys_settimeofday(SC_PTR64(0), SC_PTR64(1), true))

TIME_SYSCALL(__x64_sys_adjtimex, __do_sys_adjtimex(SC_PTR64(0)))
TIME_SYSCALL(__ia32_sys_adjtimex, __do_sys_adjtimex(SC_PTR32(0)))
TIME_SYSCALL(__x64_sys_adjtimex_time32, __do_sys_adjtimex_time32(SC_PTR64(0)))
TIME_SYSCALL(__ia32_sys_adjtimex_time32, __do_sys_adjtimex_time32(SC_PTR32(0)))
