/* Rate limiting: interval and burst, the missed count and its report, a contended limiter. */
#include <quarn/ktest.h>
#include <quarn/ratelimit.h>
#include <quarn/jiffies.h>

extern volatile unsigned long jiffies;

/* Move the window's start so far back that the next call finds it expired. */
static void expire_window(struct ratelimit_state *rs)
{
	rs->begin = jiffies - rs->interval - 1;
	if (!rs->begin)
		rs->begin = (unsigned long)-1;
}

static void ratelimit_disabled_and_zero_burst(struct ktest *t)
{
	struct ratelimit_state off;
	ratelimit_state_init(&off, 0, 0);
	for (int i = 0; i < 50; i++)
		KEXPECT_EQ(t, ___ratelimit(&off, "ratelimit_test"), 1);
	KEXPECT_EQ(t, off.missed, 0);

	struct ratelimit_state none;
	ratelimit_state_init(&none, DEFAULT_RATELIMIT_INTERVAL, 0);
	for (int i = 0; i < 5; i++)
		KEXPECT_EQ(t, ___ratelimit(&none, "ratelimit_test"), 0);
	KEXPECT_EQ(t, none.missed, 5);
}

static void ratelimit_burst_then_new_window(struct ktest *t)
{
	DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	int passed = 0;
	for (int i = 0; i < 11; i++)
		passed += ___ratelimit(&rs, "ratelimit_test");
	KEXPECT_EQ(t, passed, 10);
	KEXPECT_EQ(t, rs.missed, 1);
	KEXPECT_EQ(t, ___ratelimit(&rs, "ratelimit_test"), 0);
	KEXPECT_EQ(t, rs.missed, 2);

	/* The first call of the next window reports the missed count, clears it and passes. */
	expire_window(&rs);
	unsigned long before = jiffies;
	KEXPECT_EQ(t, ___ratelimit(&rs, "ratelimit_test"), 1);
	unsigned long after = jiffies;
	KEXPECT_EQ(t, rs.missed, 0);
	KEXPECT_EQ(t, rs.printed, 1);
	/* The window starts at the call; the tick may move on while it prints its report. */
	KEXPECT_TRUE(t, time_after_eq(rs.begin, before) && time_before_eq(rs.begin, after));
}

static void ratelimit_report_on_release(struct ktest *t)
{
	DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, 1);
	ratelimit_set_flags(&rs, RATELIMIT_MSG_ON_RELEASE);
	KEXPECT_EQ(t, ___ratelimit(&rs, "ratelimit_test"), 1);
	KEXPECT_EQ(t, ___ratelimit(&rs, "ratelimit_test"), 0);
	expire_window(&rs);
	/* The window restarts, but the count stays for the owner to report on release. */
	KEXPECT_EQ(t, ___ratelimit(&rs, "ratelimit_test"), 1);
	KEXPECT_EQ(t, rs.missed, 1);
}

static void ratelimit_contended(struct ktest *t)
{
	DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	raw_spin_lock(&rs.lock);
	/* A busy limiter drops the event without counting it. */
	KEXPECT_EQ(t, ___ratelimit(&rs, "ratelimit_test"), 0);
	KEXPECT_EQ(t, rs.missed, 0);
	KEXPECT_EQ(t, rs.printed, 0);
	raw_spin_unlock(&rs.lock);
	KEXPECT_EQ(t, ___ratelimit(&rs, "ratelimit_test"), 1);
}

KTEST_SUITE(ratelimit, KTEST_CASE(ratelimit_disabled_and_zero_burst),
	    KTEST_CASE(ratelimit_burst_then_new_window), KTEST_CASE(ratelimit_report_on_release),
	    KTEST_CASE(ratelimit_contended));
