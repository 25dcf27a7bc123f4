/* Time conversions: jiffies, nanoseconds, timespec64, clock_t, calendar, saturating sums. */
#include <quarn/ktest.h>
#include <quarn/jiffies.h>
#include <quarn/ktime.h>
#include <quarn/time.h>

static void ns_to_timespec64_floors_negative(struct ktest *t)
{
	static const struct {
		s64 ns;
		time64_t sec;
		long nsec;
	} cases[] = {
		{ 0, 0, 0 },
		{ -1, -1, 999999999 },
		{ 1, 0, 1 },
		{ 1000000000, 1, 0 },
		{ -1000000000, -1, 0 },
		{ -1000000001, -2, 999999999 },
		{ 2500000000LL, 2, 500000000 },
	};
	for (const auto &c : cases) {
		struct timespec64 ts = ns_to_timespec64(c.ns);
		KEXPECT_EQ(t, ts.tv_sec, c.sec);
		KEXPECT_EQ(t, ts.tv_nsec, c.nsec);
		KEXPECT_EQ(t, timespec64_to_ns(&ts), c.ns);
	}
	KEXPECT_EQ(t, ns_to_timeval(1999).tv_usec, 1L);
	KEXPECT_EQ(t, ns_to_timeval(-1).tv_sec, -1L);
	KEXPECT_EQ(t, ns_to_timeval(-1).tv_usec, 999999L);
}

static void timespec64_to_jiffies_rounds_up_and_saturates(struct ktest *t)
{
	static const struct {
		time64_t sec;
		long nsec;
		unsigned long j;
	} cases[] = {
		{ 0, 0, 0 },
		{ 0, 1, 1 },
		{ 0, 4000000, 1 },
		{ 0, 4000001, 2 },
		{ 1, 0, 250 },
		{ 2199023254LL, 999999999, 549755813750UL },
		{ 2199023255LL, 0, 549755813750UL },
		{ TIME64_MAX, 0, 549755813750UL },
		{ -1, 0, 549755813750UL },
	};
	for (const auto &c : cases) {
		struct timespec64 ts = { c.sec, c.nsec };
		KEXPECT_EQ(t, timespec64_to_jiffies(&ts), c.j);
	}
	struct __kernel_old_timeval tv = { 0, 1 };
	KEXPECT_EQ(t, timeval_to_jiffies(&tv), 1UL);

	/* Round trip through jiffies keeps whole jiffies exactly. */
	static const unsigned long js[] = { 0UL, 1UL, 249UL, 250UL, 123456789UL };
	for (unsigned long j : js) {
		struct timespec64 ts;
		jiffies_to_timespec64(j, &ts);
		KEXPECT_EQ(t, timespec64_to_jiffies(&ts), j);
	}
}

static void jiffies_conversions_at_limits(struct ktest *t)
{
	KEXPECT_EQ(t, jiffies_to_clock_t(5), (clock_t)2);
	KEXPECT_EQ(t, jiffies_to_clock_t(3), (clock_t)1);
	KEXPECT_EQ(t, jiffies_to_msecs(1), 4U);
	/* 32-bit arithmetic: wraps rather than widening. */
	KEXPECT_EQ(t, jiffies_to_msecs(0x40000000UL), 0U);
	KEXPECT_EQ(t, jiffies_to_usecs(1), 4000U);
	KEXPECT_EQ(t, jiffies64_to_nsecs(250), (u64)NSEC_PER_SEC);
	KEXPECT_EQ(t, nsecs_to_jiffies64(3999999), 0ULL);
	KEXPECT_EQ(t, nsecs_to_jiffies64(4000000), 1ULL);
	KEXPECT_EQ(t, nsec_to_clock_t(19999999), 1ULL);

	KEXPECT_EQ(t, msecs_to_jiffies(0), 0UL);
	KEXPECT_EQ(t, msecs_to_jiffies(1), 1UL);
	KEXPECT_EQ(t, msecs_to_jiffies(4), 1UL);
	KEXPECT_EQ(t, msecs_to_jiffies(5), 2UL);
	KEXPECT_EQ(t, msecs_to_jiffies(0x7fffffffU), (0x7fffffffUL + 3) / 4);
	/* Negative as int means "forever": the largest offset time_after still compares. */
	KEXPECT_EQ(t, msecs_to_jiffies((unsigned int)-1), (unsigned long)MAX_JIFFY_OFFSET);
	KEXPECT_EQ(t, usecs_to_jiffies(1), 1UL);
	KEXPECT_EQ(t, usecs_to_jiffies(4001), 2UL);
	KEXPECT_EQ(t, usecs_to_jiffies((unsigned int)-5), (unsigned long)MAX_JIFFY_OFFSET);
}

static void mktime64_known_dates(struct ktest *t)
{
	KEXPECT_EQ(t, mktime64(1970, 1, 1, 0, 0, 0), 0LL);
	KEXPECT_EQ(t, mktime64(2000, 3, 1, 0, 0, 0), 951868800LL);
	KEXPECT_EQ(t, mktime64(2000, 2, 29, 0, 0, 0), 951782400LL);
	KEXPECT_EQ(t, mktime64(2016, 12, 31, 24, 0, 0), mktime64(2017, 1, 1, 0, 0, 0));
	KEXPECT_EQ(t, mktime64(2038, 1, 19, 3, 14, 8), 0x80000000LL);
	KEXPECT_EQ(t, mktime64(2100, 3, 1, 0, 0, 0), 4107542400LL);
	/* Dates before the epoch are negative, not a wrapped 32-bit day count. */
	KEXPECT_EQ(t, mktime64(1969, 12, 31, 23, 59, 59), -1LL);
	KEXPECT_EQ(t, mktime64(1900, 1, 1, 0, 0, 0), -2208988800LL);
}

static void time64_to_tm_round_trips(struct ktest *t)
{
	struct tm tm;

	time64_to_tm(-1, 0, &tm);
	KEXPECT_EQ(t, tm.tm_year, 69L);
	KEXPECT_EQ(t, tm.tm_mon, 11);
	KEXPECT_EQ(t, tm.tm_mday, 31);
	KEXPECT_EQ(t, tm.tm_hour, 23);
	KEXPECT_EQ(t, tm.tm_min, 59);
	KEXPECT_EQ(t, tm.tm_sec, 59);
	KEXPECT_EQ(t, tm.tm_wday, 3);
	KEXPECT_EQ(t, tm.tm_yday, 364);

	time64_to_tm(951782400, 0, &tm);
	KEXPECT_EQ(t, tm.tm_year, 100L);
	KEXPECT_EQ(t, tm.tm_mon, 1);
	KEXPECT_EQ(t, tm.tm_mday, 29);
	KEXPECT_EQ(t, tm.tm_yday, 59);

	/* An offset across midnight moves the date. */
	time64_to_tm(951782400, -1, &tm);
	KEXPECT_EQ(t, tm.tm_mday, 28);
	KEXPECT_EQ(t, tm.tm_hour, 23);

	/* Calendar round trip over leap and century years, both sides of the epoch. */
	static const time64_t samples[] = { 0, 86399, 951868800, 4107542400LL, 253402300799LL,
					    -2208988800LL, -62135596800LL, 1234567890 };
	for (time64_t s : samples) {
		time64_to_tm(s, 0, &tm);
		KEXPECT_EQ(t, mktime64((unsigned int)(tm.tm_year + 1900), (unsigned int)tm.tm_mon + 1,
				       (unsigned int)tm.tm_mday, (unsigned int)tm.tm_hour,
				       (unsigned int)tm.tm_min, (unsigned int)tm.tm_sec),
			   s);
	}
}

static void saturating_sums(struct ktest *t)
{
	struct timespec64 a = { TIME64_MAX - 1, 0 }, b = { 2, 0 };
	struct timespec64 r = timespec64_add_safe(a, b);
	KEXPECT_EQ(t, r.tv_sec, TIME64_MAX);
	KEXPECT_EQ(t, r.tv_nsec, 0L);

	struct timespec64 c = { 1, 600000000 }, d = { 2, 700000000 };
	r = timespec64_add_safe(c, d);
	KEXPECT_EQ(t, r.tv_sec, 4LL);
	KEXPECT_EQ(t, r.tv_nsec, 300000000L);

	KEXPECT_EQ(t, ktime_add_safe(KTIME_MAX - 1, 2), KTIME_MAX);
	KEXPECT_EQ(t, ktime_add_safe(5, 7), 12LL);
	KEXPECT_EQ(t, ktime_set(KTIME_SEC_MAX, 0), KTIME_MAX);

	struct timespec64 n;
	set_normalized_timespec64(&n, 5, -1);
	KEXPECT_EQ(t, n.tv_sec, 4LL);
	KEXPECT_EQ(t, n.tv_nsec, 999999999L);
	set_normalized_timespec64(&n, 0, 3000000001LL);
	KEXPECT_EQ(t, n.tv_sec, 3LL);
	KEXPECT_EQ(t, n.tv_nsec, 1L);
}

static u64 fake_counter;
static u64 fake_read(const struct cyclecounter *cc)
{
	(void)cc;
	return fake_counter;
}

static void timecounter_extends_narrow_counter(struct ktest *t)
{
	/* 16-bit counter, 3 ns per cycle exactly: mult 3 << 4, shift 4. */
	static const struct cyclecounter cc = { fake_read, 0xFFFF, 3 << 4, 4 };
	struct timecounter tc;

	fake_counter = 0xFFF0;
	timecounter_init(&tc, &cc, 1000);
	fake_counter = 0x0010; /* wrapped: 0x20 cycles later */
	KEXPECT_EQ(t, timecounter_read(&tc), 1000ULL + 0x20 * 3);
	/* A stamp slightly before cycle_last lies before nsec. */
	KEXPECT_EQ(t, timecounter_cyc2time(&tc, 0x000C), 1000ULL + 0x20 * 3 - 4 * 3);
	KEXPECT_EQ(t, timecounter_cyc2time(&tc, 0x0014), 1000ULL + 0x20 * 3 + 4 * 3);
}

KTEST_SUITE(time_conv, KTEST_CASE(ns_to_timespec64_floors_negative),
	    KTEST_CASE(timespec64_to_jiffies_rounds_up_and_saturates), KTEST_CASE(jiffies_conversions_at_limits),
	    KTEST_CASE(mktime64_known_dates), KTEST_CASE(time64_to_tm_round_trips), KTEST_CASE(saturating_sums),
	    KTEST_CASE(timecounter_extends_narrow_counter));
