/* CPU masks and node masks: iteration steps, wrap-around walks, spreading, bucket-lock sizing. */
#include <quarn/ktest.h>
#include <quarn/cpumask.h>
#include <quarn/nodemask.h>
#include <quarn/bucket_locks.h>

/* Runs the checks with nr_cpu_ids widened to ids, as on a machine with that many CPU ids. */
struct cpu_ids_scope {
	unsigned int saved;
	explicit cpu_ids_scope(unsigned int ids) : saved(nr_cpu_ids) { nr_cpu_ids = ids; }
	~cpu_ids_scope() { nr_cpu_ids = saved; }
};

static struct cpumask mask_a, mask_b;

static void set_cpus(struct cpumask *m, const unsigned int *cpus, unsigned int n)
{
	bitmap_zero(cpumask_bits(m), NR_CPUS);
	for (unsigned int i = 0; i < n; i++)
		cpumask_set_cpu(cpus[i], m);
}
#define SET_CPUS(m, ...) ({ static const unsigned int __c[] = { __VA_ARGS__ }; set_cpus(m, __c, ARRAY_SIZE(__c)); })

static void next_and_any_but(struct ktest *t)
{
	cpu_ids_scope ids(200);

	SET_CPUS(&mask_a, 0, 63, 64, 130, 199);
	SET_CPUS(&mask_b, 63, 130, 150);
	/* A bit beyond nr_cpu_ids is not a CPU. */
	__set_bit(200, cpumask_bits(&mask_a));

	KEXPECT_EQ(t, cpumask_next(-1, &mask_a), 0u);
	KEXPECT_EQ(t, cpumask_next(0, &mask_a), 63u);
	KEXPECT_EQ(t, cpumask_next(64, &mask_a), 130u);
	KEXPECT_EQ(t, cpumask_next(199, &mask_a), 200u);
	KEXPECT_EQ(t, cpumask_next_and(-1, &mask_a, &mask_b), 63u);
	KEXPECT_EQ(t, cpumask_next_and(63, &mask_a, &mask_b), 130u);
	KEXPECT_EQ(t, cpumask_next_and(130, &mask_a, &mask_b), nr_cpu_ids);
	KEXPECT_EQ(t, cpumask_any_but(&mask_a, 0), 63u);
	KEXPECT_EQ(t, cpumask_any_but(&mask_a, 5), 0u);
	KEXPECT_EQ(t, cpumask_weight(&mask_a), 5u);
	KEXPECT_EQ(t, cpumask_last(&mask_a), 199u);

	unsigned int cpu, n = 0, sum = 0;
	for_each_cpu(cpu, &mask_a) {
		n++;
		sum += cpu;
	}
	KEXPECT_EQ(t, n, 5u);
	KEXPECT_EQ(t, sum, 0u + 63 + 64 + 130 + 199);
	n = 0;
	for_each_cpu_not(cpu, &mask_a)
		n++;
	KEXPECT_EQ(t, n, 195u);

	SET_CPUS(&mask_b, 7);
	KEXPECT_EQ(t, cpumask_any_but(&mask_b, 7), nr_cpu_ids);
	cpumask_clear(&mask_b);
	KEXPECT_EQ(t, cpumask_first(&mask_b), nr_cpu_ids);
	KEXPECT_TRUE(t, cpumask_empty(&mask_b));
}

static void wrap_walks_visit_each_cpu_once(struct ktest *t)
{
	cpu_ids_scope ids(8);
	static const struct {
		unsigned int start;
		unsigned int want[4];
		unsigned int n;
	} cases[] = {
		{ 3, { 3, 1 }, 2 },
		{ 1, { 1, 3 }, 2 },
		{ 0, { 1, 3 }, 2 },
		{ 2, { 3, 1 }, 2 },
		{ 7, { 1, 3 }, 2 },
	};

	SET_CPUS(&mask_a, 1, 3);
	KEXPECT_EQ(t, cpumask_next_wrap(2, &mask_a, 3, false), 3u);
	KEXPECT_EQ(t, cpumask_next_wrap(3, &mask_a, 3, true), 1u);
	KEXPECT_EQ(t, cpumask_next_wrap(1, &mask_a, 3, true), nr_cpu_ids);

	for (const auto &c : cases) {
		unsigned int cpu, n = 0, got[8];
		for_each_cpu_wrap(cpu, &mask_a, c.start) {
			if (n < 8)
				got[n] = cpu;
			n++;
		}
		KEXPECT_EQ(t, n, c.n);
		for (unsigned int i = 0; i < c.n && i < n; i++)
			KEXPECT_EQ(t, got[i], c.want[i]);
	}
	cpumask_clear(&mask_b);
	unsigned int cpu, n = 0;
	for_each_cpu_wrap(cpu, &mask_b, 4)
		n++;
	KEXPECT_EQ(t, n, 0u);
}

static void local_spread_prefers_the_node(struct ktest *t)
{
	cpu_ids_scope ids(16);
	static struct cpumask online, node;

	SET_CPUS(&online, 0, 1, 2, 5, 8, 9);
	SET_CPUS(&node, 5, 9, 12); /* 12 is off line */
	static const unsigned int order[] = { 5, 9, 0, 1, 2, 8 };
	for (unsigned int i = 0; i < 2 * ARRAY_SIZE(order); i++)
		KEXPECT_EQ(t, __cpumask_local_spread(i, &node, &online), order[i % ARRAY_SIZE(order)]);
	/* No node: the i-th on-line CPU. */
	KEXPECT_EQ(t, __cpumask_local_spread(3, nullptr, &online), 5u);
	/* A node without on-line CPUs: the lowest on-line CPU first. */
	SET_CPUS(&node, 12);
	KEXPECT_EQ(t, __cpumask_local_spread(0, &node, &online), 0u);

	/* The real masks, with the running CPU on line. */
	unsigned int self = smp_processor_id();
	bool was_online = cpu_online(self);
	set_cpu_online(self, true);
	KEXPECT_EQ(t, num_online_cpus(), cpumask_weight(cpu_online_mask));
	KEXPECT_EQ(t, cpumask_local_spread(0, NUMA_NO_NODE), cpumask_first(cpu_online_mask));
	KEXPECT_TRUE(t, cpu_online(cpumask_local_spread(5, 0)));
	if (!was_online)
		set_cpu_online(self, false);
}

static void mask_texts(struct ktest *t)
{
	cpu_ids_scope ids(NR_CPUS);

	KEXPECT_EQ(t, cpulist_parse("0-3,8191", &mask_a), 0);
	KEXPECT_EQ(t, cpumask_weight(&mask_a), 5u);
	KEXPECT_TRUE(t, cpumask_test_cpu(8191, &mask_a));
	KEXPECT_EQ(t, cpulist_parse("8192", &mask_a), -ERANGE);
	KEXPECT_EQ(t, cpumask_parse("80000000,00000001", &mask_a), 0);
	KEXPECT_EQ(t, cpumask_first(&mask_a), 0u);
	KEXPECT_EQ(t, cpumask_last(&mask_a), 63u);
}

static void node_masks(struct ktest *t)
{
	nodemask_t m = NODE_MASK_NONE;

	KEXPECT_EQ(t, __next_node_in(0, &m), MAX_NUMNODES);
	node_set(2, m);
	node_set(7, m);
	node_set(1023, m);
	KEXPECT_EQ(t, first_node(m), 2);
	KEXPECT_EQ(t, next_node(2, m), 7);
	KEXPECT_EQ(t, next_node_in(7, m), 1023);
	KEXPECT_EQ(t, next_node_in(1023, m), 2);
	KEXPECT_EQ(t, next_node_in(-1, m), 2);
	KEXPECT_EQ(t, nodes_weight(m), 3);
	int node, n = 0;
	for_each_node_mask(node, m)
		n++;
	KEXPECT_EQ(t, n, 3);
	nodemask_t all = NODE_MASK_ALL;
	KEXPECT_TRUE(t, nodes_full(all));
	KEXPECT_TRUE(t, nodes_subset(m, all));
	KEXPECT_EQ(t, first_unset_node(m), 0);
}

static void bucket_lock_counts(struct ktest *t)
{
	KEXPECT_EQ(t, bucket_spinlocks_count(1024, 4, 8), (size_t)32);
	KEXPECT_EQ(t, bucket_spinlocks_count(1024, 0, 8), (size_t)1024);
	KEXPECT_EQ(t, bucket_spinlocks_count(1024, 4, 256), (size_t)256);
	KEXPECT_EQ(t, bucket_spinlocks_count(16, 4, 8), (size_t)16);
}

static void cpumask_of_single_bit(struct ktest *t)
{
	static const unsigned int cpus[] = { 0, 1, 63, 64, 65, 127, 128, 4095, 8191 };
	for (unsigned int cpu : cpus) {
		const struct cpumask *m = cpumask_of(cpu);
		KEXPECT_EQ(t, (unsigned int)bitmap_weight(cpumask_bits(m), NR_CPUS), 1U);
		KEXPECT_TRUE(t, test_bit(cpu, cpumask_bits(m)));
	}
}

KTEST_SUITE(cpumask, KTEST_CASE(cpumask_of_single_bit),
	    KTEST_CASE(next_and_any_but),
	    KTEST_CASE(wrap_walks_visit_each_cpu_once),
	    KTEST_CASE(local_spread_prefers_the_node),
	    KTEST_CASE(mask_texts),
	    KTEST_CASE(node_masks),
	    KTEST_CASE(bucket_lock_counts));
