/* Tests of dynamic queue limits: starvation raise, slack lowering after the hold, bounds, wrap. */
#include <quarn/ktest.h>
#include <quarn/dynamic_queue_limits.h>
#include <quarn/jiffies.h>

namespace {

void dql_starvation_raises(struct ktest *t)
{
	struct dql d;
	dql_init(&d, 1000);
	KEXPECT_EQ(t, d.limit, 0u);
	dql_queued(&d, 100);
	KEXPECT_LT(t, dql_avail(&d), 0);
	/* Over the limit and now empty: raised by what was completed. */
	dql_completed(&d, 100);
	KEXPECT_EQ(t, d.limit, 100u);
	KEXPECT_EQ(t, dql_avail(&d), 100);

	/* 150 queued against a limit of 100: 50 over. Half done, nothing changes yet. */
	dql_queued(&d, 150);
	dql_completed(&d, 50);
	KEXPECT_EQ(t, d.limit, 100u);
	KEXPECT_EQ(t, d.prev_ovlimit, 50u);
	/* All that was queued at the previous completion is done: + 0 beyond it + the 50 excess. */
	dql_completed(&d, 100);
	KEXPECT_EQ(t, d.limit, 150u);
}

/* A busy queue with slack keeps its limit until the hold time passed, then drops the least slack. */
void dql_slack_lowers_after_hold(struct ktest *t)
{
	struct dql d;
	dql_init(&d, 1000);
	d.limit = 1000;
	d.adj_limit = 1000;
	dql_queued(&d, 300);
	dql_completed(&d, 100);		/* first interval: not busy for a whole interval yet */
	KEXPECT_EQ(t, d.lowest_slack, ~0u);
	dql_queued(&d, 100);
	dql_completed(&d, 100);		/* slack 1000 - 2 x 100 = 800 */
	KEXPECT_EQ(t, d.lowest_slack, 800u);
	dql_queued(&d, 100);
	dql_completed(&d, 150);		/* slack 1000 - 300 = 700 */
	KEXPECT_EQ(t, d.lowest_slack, 700u);
	KEXPECT_EQ(t, d.limit, 1000u);	/* hold time not over */

	d.slack_start_time = jiffies - d.slack_hold_time - 1;
	dql_queued(&d, 100);
	dql_completed(&d, 100);		/* slack 800 this time, the least seen is 700 */
	KEXPECT_EQ(t, d.limit, 300u);
	KEXPECT_EQ(t, d.lowest_slack, ~0u);
}

void dql_bounds(struct ktest *t)
{
	struct dql d;
	dql_init(&d, 1000);
	KEXPECT_EQ(t, d.max_limit, 0x70000000u);
	d.max_limit = 120;
	dql_queued(&d, 500);
	dql_completed(&d, 500);
	KEXPECT_EQ(t, d.limit, 120u);
	d.max_limit = DQL_MAX_LIMIT;
	d.min_limit = 400;
	dql_queued(&d, 10);
	dql_completed(&d, 10);
	KEXPECT_EQ(t, d.limit, 400u);
}

/* The same traffic gives the same limits whether or not the free-running counters wrap. */
void dql_counters_wrap(struct ktest *t)
{
	struct dql a, b;
	dql_init(&a, 1000);
	dql_init(&b, 1000);
	const unsigned int base = 0xffffff00u;
	b.num_queued = b.num_completed = b.prev_num_queued = base;
	b.adj_limit = base;
	static const unsigned int q[] = { 100, 150, 0, 300, 100, 100, 700, 0 };
	static const unsigned int c[] = { 100, 50, 100, 100, 100, 150, 200, 600 };
	for (unsigned int i = 0; i < ARRAY_SIZE(q); i++) {
		if (q[i]) {
			dql_queued(&a, q[i]);
			dql_queued(&b, q[i]);
		}
		dql_completed(&a, c[i]);
		dql_completed(&b, c[i]);
		KEXPECT_EQ(t, a.limit, b.limit);
		KEXPECT_EQ(t, dql_avail(&a), dql_avail(&b));
	}
	KEXPECT_LT(t, b.num_queued, base);	/* it did wrap */
}

/* After a reset nothing is available until a completion sets a limit again. */
void dql_reset_forgets_old_limit(struct ktest *t)
{
	struct dql d;
	dql_init(&d, 1000);
	for (int i = 0; i < 5; i++) {
		dql_queued(&d, 1000);
		dql_completed(&d, 1000);
	}
	KEXPECT_GT(t, dql_avail(&d), 0);
	dql_reset(&d);
	KEXPECT_EQ(t, d.limit, 0u);
	KEXPECT_EQ(t, dql_avail(&d), 0);
	dql_queued(&d, 10);
	KEXPECT_LT(t, dql_avail(&d), 0);
}

} // namespace

KTEST_SUITE(dql, KTEST_CASE(dql_starvation_raises), KTEST_CASE(dql_slack_lowers_after_hold),
	    KTEST_CASE(dql_bounds), KTEST_CASE(dql_counters_wrap), KTEST_CASE(dql_reset_forgets_old_limit));
