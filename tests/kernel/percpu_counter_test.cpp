/* Tests of per-CPU counters: batching, exact sum against the cheap read, comparison, folding. */
#include <quarn/ktest.h>
#include <quarn/percpu_counter.h>
#include <quarn/percpu.h>
#include <quarn/cpumask.h>

namespace {

s32 this_delta(struct percpu_counter *c)
{
	return *this_cpu_ptr(c->counters);
}

/* With batch 32 and steps of 1, the shared count moves once every 32 additions. */
void pcc_batching(struct ktest *t)
{
	struct percpu_counter c;
	KASSERT_EQ(t, percpu_counter_init(&c, 5, GFP_KERNEL), 0);
	int moves = 0;
	s64 last = percpu_counter_read(&c);
	for (int i = 0; i < 100; i++) {
		percpu_counter_add_batch(&c, 1, 32);
		if (percpu_counter_read(&c) != last) {
			moves++;
			last = percpu_counter_read(&c);
		}
	}
	KEXPECT_EQ(t, moves, 3);		/* at 32, 64 and 96 */
	KEXPECT_EQ(t, percpu_counter_read(&c), (s64)(5 + 96));
	KEXPECT_EQ(t, this_delta(&c), 4);
	KEXPECT_EQ(t, percpu_counter_sum(&c), (s64)105);

	/* A large step folds at once, whatever its sign; the delta never reaches the batch. */
	percpu_counter_add_batch(&c, -1000, 32);
	KEXPECT_EQ(t, percpu_counter_read(&c), (s64)-895);
	KEXPECT_EQ(t, this_delta(&c), 0);
	KEXPECT_EQ(t, percpu_counter_read_positive(&c), (s64)0);
	KEXPECT_EQ(t, percpu_counter_sum_positive(&c), (s64)0);
	for (int i = 0; i < 31; i++)
		percpu_counter_add_batch(&c, -1, 32);
	KEXPECT_EQ(t, this_delta(&c), -31);
	percpu_counter_add_batch(&c, -1, 32);
	KEXPECT_EQ(t, this_delta(&c), 0);
	KEXPECT_EQ(t, percpu_counter_sum(&c), (s64)-927);

	percpu_counter_set(&c, 7);
	KEXPECT_EQ(t, this_delta(&c), 0);
	KEXPECT_EQ(t, percpu_counter_sum(&c), (s64)7);
	percpu_counter_destroy(&c);
	KEXPECT_FALSE(t, percpu_counter_initialized(&c));
	percpu_counter_destroy(&c);	/* a second destroy does nothing */
}

/* The cheap path answers from the shared count when the deltas cannot change the outcome. */
void pcc_compare(struct ktest *t)
{
	struct percpu_counter c;
	KASSERT_EQ(t, percpu_counter_init(&c, 100, GFP_KERNEL), 0);
	for (int i = 0; i < 31; i++)
		percpu_counter_add_batch(&c, -1, 32);	/* exact value 69, shared count 100 */
	KASSERT_EQ(t, percpu_counter_read(&c), (s64)100);
	unsigned int online = num_online_cpus();

	static const struct { s64 rhs; s32 batch; int want; } cases[] = {
		{ 80, 2, 1 },		/* |100 - 80| > 2 x CPUs: shared count decides */
		{ 80, 32, -1 },		/* within reach of the deltas: the exact 69 decides */
		{ 69, 32, 0 },
		{ 60, 32, 1 },
		{ 1000, 32, -1 },
	};
	for (const auto &k : cases) {
		if (k.batch == 2 && 2 * online >= 20)
			continue;	/* with many CPUs the first case is within reach too */
		if (!KEXPECT_EQ(t, __percpu_counter_compare(&c, k.rhs, k.batch), k.want))
			ktest_fail(t, __FILE__, __LINE__, "rhs %lld batch %d", (long long)k.rhs, k.batch);
	}
	percpu_counter_destroy(&c);
}

/* A dead CPU's delta moves into the shared count; the batch follows the online CPUs. */
void pcc_cpu_dead_and_batch(struct ktest *t)
{
	struct percpu_counter c;
	KASSERT_EQ(t, percpu_counter_init(&c, 0, GFP_KERNEL), 0);
	for (int i = 0; i < 10; i++)
		percpu_counter_add_batch(&c, 1, 32);
	KEXPECT_EQ(t, percpu_counter_read(&c), (s64)0);
	KEXPECT_EQ(t, percpu_counter_cpu_dead(smp_processor_id()), 0);
	KEXPECT_EQ(t, percpu_counter_read(&c), (s64)10);
	KEXPECT_EQ(t, this_delta(&c), 0);
	KEXPECT_EQ(t, percpu_counter_sum(&c), (s64)10);
	KEXPECT_EQ(t, percpu_counter_batch, max(32, 2 * (int)num_online_cpus()));
	percpu_counter_destroy(&c);
}

} // namespace

KTEST_SUITE(percpu_counter, KTEST_CASE(pcc_batching), KTEST_CASE(pcc_compare),
	    KTEST_CASE(pcc_cpu_dead_and_batch));
