/* The fair class's arithmetic: weight tables, weighted time, slices, placement and preemption. */
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include "../../kernel/sched/sched.h"

static const int expect_weight[40] = {
	88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916,
	9548,  7620,  6100,  4904,  3906,  3121,  2501,  1991,  1586,  1277,
	1024,  820,   655,   526,   423,   335,   272,   215,   172,   137,
	110,   87,    70,    56,    45,    36,    29,    23,    18,    15,
};

static const u32 expect_wmult[40] = {
	48388,     59856,     76040,     92818,     118348,    147320,    184698,    229616,
	287308,    360437,    449829,    563644,    704093,    875809,    1099582,   1376151,
	1717300,   2157191,   2708050,   3363326,   4194304,   5237765,   6557202,   8165337,
	10153587,  12820798,  15790321,  19976592,  24970740,  31350126,  39045157,  49367440,
	61356676,  76695844,  95443717,  119304647, 148102320, 186737708, 238609294, 286331153,
};

static void weight_tables_match(struct ktest *t)
{
	for (int i = 0; i < 40; i++) {
		KEXPECT_EQ(t, sched_prio_to_weight[i], expect_weight[i]);
		KEXPECT_EQ(t, sched_prio_to_wmult[i], expect_wmult[i]);
		/* wmult is 2^32 / weight, four entries one below the rounded quotient. */
		u64 q = ((1ULL << 32) + (u64)expect_weight[i] / 2) / (u64)expect_weight[i];
		KEXPECT_LE(t, q - sched_prio_to_wmult[i], 1ULL);
	}
}

static void fake_entity(struct sched_entity *se, int nice)
{
	memset(se, 0, sizeof(*se));
	se->load.weight = scale_load(sched_prio_to_weight[nice + 20]);
	se->load.inv_weight = sched_prio_to_wmult[nice + 20];
}

/*
 * nice 5 weighs 335: weighted time is delta * 1024 / 335 to the nanosecond over the run times
 * one accounting step charges (up to a 40 ms slice; the cached inverse weight is 2^32 / 335
 * rounded, so the error grows by one nanosecond per 40 ms beyond that).
 */
static void calc_delta_fair_nice5(struct ktest *t)
{
	static const u64 deltas[] = { 1, 2, 335, 1000, 999983, 4000000, 6000000, 12345678, 40000000 };
	struct sched_entity se;
	fake_entity(&se, 5);
	for (u64 d : deltas) {
		u64 got = calc_delta_fair(d, &se);
		u64 exact = (u64)(((unsigned __int128)d * 1024) / 335);
		s64 diff = (s64)(got - exact);
		KEXPECT_LE(t, diff < 0 ? -diff : diff, 1LL);
	}
	/* nice 0 is passed through unchanged; nice -5 runs slower virtual time. */
	fake_entity(&se, 0);
	KEXPECT_EQ(t, calc_delta_fair(123456789ULL, &se), 123456789ULL);
	fake_entity(&se, -5);
	u64 got = calc_delta_fair(3121000ULL, &se);
	KEXPECT_LE(t, got > 1024000ULL ? got - 1024000ULL : 1024000ULL - got, 1ULL);
}

static void period_and_slice(struct ktest *t)
{
	unsigned int lat = sysctl_sched_latency, gran = sysctl_sched_min_granularity;
	KEXPECT_EQ(t, __sched_period(1), (u64)lat);
	KEXPECT_EQ(t, __sched_period(sched_nr_latency), (u64)lat);
	KEXPECT_EQ(t, __sched_period(sched_nr_latency + 1), (u64)(sched_nr_latency + 1) * gran);

	/* Two queued nice-0 entities share one period half and half; a nice-5 one gets 335/1359. */
	struct cfs_rq q;
	init_cfs_rq(&q);
	struct sched_entity a, b;
	fake_entity(&a, 0);
	fake_entity(&b, 5);
	a.on_rq = b.on_rq = 1;
	q.nr_running = 2;
	q.load.weight = a.load.weight + b.load.weight;
	u64 sa = sched_slice(&q, &a), sb = sched_slice(&q, &b);
	KEXPECT_LE(t, sa > (u64)lat * 1024 / 1359 ? sa - (u64)lat * 1024 / 1359 : (u64)lat * 1024 / 1359 - sa, 2ULL);
	KEXPECT_LE(t, sb > (u64)lat * 335 / 1359 ? sb - (u64)lat * 335 / 1359 : (u64)lat * 335 / 1359 - sb, 2ULL);
}

/* A sleeper gets at most half a latency of credit; a short sleeper keeps its own vruntime. */
static void placement(struct ktest *t)
{
	struct cfs_rq q;
	init_cfs_rq(&q);
	q.min_vruntime = 100000000ULL;
	struct sched_entity se;
	fake_entity(&se, 0);

	se.vruntime = 1000;
	place_entity(&q, &se, 0);
	KEXPECT_EQ(t, se.vruntime, q.min_vruntime - sysctl_sched_latency / 2);

	se.vruntime = q.min_vruntime - 1000;
	place_entity(&q, &se, 0);
	KEXPECT_EQ(t, se.vruntime, q.min_vruntime - 1000);

	/* A new entity starts one virtual slice after min_vruntime (START_DEBIT). */
	se.vruntime = 0;
	place_entity(&q, &se, 1);
	KEXPECT_GT(t, se.vruntime, q.min_vruntime);

	/* Comparisons survive the 2^64 wrap: min_vruntime starts 2^20 below it. */
	init_cfs_rq(&q);
	se.vruntime = q.min_vruntime + (2ULL << 20); /* wrapped past zero */
	place_entity(&q, &se, 0);
	KEXPECT_EQ(t, se.vruntime, q.min_vruntime + (2ULL << 20));
}

static void wakeup_preemption(struct ktest *t)
{
	struct sched_entity curr, se;
	fake_entity(&curr, 0);
	fake_entity(&se, 0);
	u64 gran = sysctl_sched_wakeup_granularity;
	struct {
		s64 lead; /* curr.vruntime - se.vruntime */
		int expect;
	} cases[] = {
		{ -5, -1 }, { 0, -1 }, { 1, 0 }, { (s64)gran, 0 }, { (s64)gran + 1, 1 }, { 100 * (s64)gran, 1 },
	};
	for (auto &c : cases) {
		se.vruntime = 1ULL << 40;
		curr.vruntime = se.vruntime + (u64)c.lead;
		KEXPECT_EQ(t, wakeup_preempt_entity(&curr, &se), c.expect);
	}
}

KTEST_SUITE(sched_fair, KTEST_CASE(weight_tables_match), KTEST_CASE(calc_delta_fair_nice5),
	    KTEST_CASE(period_and_slice), KTEST_CASE(placement), KTEST_CASE(wakeup_preemption));
