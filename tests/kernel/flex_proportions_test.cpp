/* Tests of floating proportions: fractions, aging by periods, the capped per-CPU increment. */
#include <quarn/ktest.h>
#include <quarn/flex_proportions.h>

namespace {

void fprop_single_fraction_and_aging(struct ktest *t)
{
	struct fprop_global p;
	struct fprop_local_single a, b;
	KASSERT_EQ(t, fprop_global_init(&p, GFP_KERNEL), 0);
	fprop_local_init_single(&a);
	fprop_local_init_single(&b);
	unsigned long num, den;

	/* A fresh total (1) has nothing to age. */
	KEXPECT_FALSE(t, fprop_new_period(&p, 1));
	KEXPECT_EQ(t, p.period, 0u);

	/* A type that caused every event has the fraction 1. */
	for (int i = 0; i < 10; i++)
		fprop_inc_single(&p, &a);
	fprop_fraction_single(&p, &a, &num, &den);
	KEXPECT_EQ(t, num, 10ul);
	KEXPECT_EQ(t, den, 10ul);
	/* A type without events: 0 over something non-zero. */
	fprop_fraction_single(&p, &b, &num, &den);
	KEXPECT_EQ(t, num, 0ul);
	KEXPECT_GE(t, den, 1ul);

	for (int i = 0; i < 90; i++)
		fprop_inc_single(&p, &a);
	for (int i = 0; i < 100; i++)
		fprop_inc_single(&p, &b);
	KEXPECT_EQ(t, percpu_counter_sum(&p.events), (s64)201);

	/* One period halves the total now and each type when next touched. */
	KEXPECT_TRUE(t, fprop_new_period(&p, 1));
	KEXPECT_EQ(t, p.period, 1u);
	KEXPECT_EQ(t, percpu_counter_sum(&p.events), (s64)100);	/* 201 - (201 - 100) */
	KEXPECT_EQ(t, a.events, 100ul);		/* lazily: not yet */
	fprop_fraction_single(&p, &a, &num, &den);
	KEXPECT_EQ(t, a.events, 50ul);
	KEXPECT_EQ(t, num, 50ul);

	/* Three periods at once: divided by eight. */
	KEXPECT_TRUE(t, fprop_new_period(&p, 3));
	fprop_inc_single(&p, &b);
	KEXPECT_EQ(t, b.events, 100ul / 16 + 1);	/* 100 -> 50 (missed) -> 6, then + 1 */

	/* 64 periods or more empty everything. */
	KEXPECT_TRUE(t, fprop_new_period(&p, 64));
	KEXPECT_EQ(t, percpu_counter_sum(&p.events), (s64)0);
	fprop_fraction_single(&p, &a, &num, &den);
	KEXPECT_EQ(t, num, 0ul);
	KEXPECT_GE(t, den, 1ul);	/* the cheap total may lag by the per-CPU deltas */
	KEXPECT_FALSE(t, fprop_new_period(&p, 1));
	fprop_global_destroy(&p);
}

void fprop_percpu_and_max(struct ktest *t)
{
	struct fprop_global p;
	struct fprop_local_percpu a, b;
	KASSERT_EQ(t, fprop_global_init(&p, GFP_KERNEL), 0);
	KASSERT_EQ(t, fprop_local_init_percpu(&a, GFP_KERNEL), 0);
	KASSERT_EQ(t, fprop_local_init_percpu(&b, GFP_KERNEL), 0);

	for (int i = 0; i < 1000; i++)
		fprop_inc_percpu(&p, &b);
	/* Capped at one half: a stops gaining once it holds more than half of the events. */
	for (int i = 0; i < 3000; i++)
		__fprop_inc_percpu_max(&p, &a, 512);
	s64 na = percpu_counter_sum(&a.events), nb = percpu_counter_sum(&b.events);
	KEXPECT_EQ(t, nb, (s64)1000);
	KEXPECT_GT(t, na, (s64)900);
	KEXPECT_LT(t, na, (s64)1100);	/* per-CPU lag lets it overshoot by a batch at most */

	/* Uncapped (1024): every event counts. */
	for (int i = 0; i < 500; i++)
		__fprop_inc_percpu_max(&p, &a, 1024);
	KEXPECT_EQ(t, percpu_counter_sum(&a.events), na + 500);

	/* Aging of a per-CPU type halves its exact value. */
	s64 before = percpu_counter_sum(&b.events);
	KEXPECT_TRUE(t, fprop_new_period(&p, 1));
	unsigned long num, den;
	fprop_fraction_percpu(&p, &b, &num, &den);
	KEXPECT_EQ(t, percpu_counter_sum(&b.events), before / 2);
	KEXPECT_LE(t, num, den);

	fprop_local_destroy_percpu(&a);
	fprop_local_destroy_percpu(&b);
	fprop_global_destroy(&p);
}

} // namespace

KTEST_SUITE(flex_proportions, KTEST_CASE(fprop_single_fraction_and_aging), KTEST_CASE(fprop_percpu_and_max));
