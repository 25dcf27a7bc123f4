/*
 * NUMA levels of the scheduling domains and the partitions of CPUs: distance levels and masks
 * from node-distance tables (the firmware's, and made-up ones for machines QEMU cannot
 * describe), the NUMA domains built from them, nearest-CPU queries, and replacing the set of
 * partitions while busy threads keep running.
 */
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/kthread.h>
#include <quarn/mutex.h>
#include <quarn/cpu.h>
#include <quarn/cpuhotplug.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/timer.h>
#include <quarn/topology.h>
#include <quarn/sched/topology.h>
#include <asm/topology.h>
#include "../../kernel/sched/sched.h"

/* --- a made-up machine: up to four nodes over the first four CPUs ----------------------------- */

#define FAKE_MAX_NODES 4
#define FAKE_CPUS 4

struct fake_numa {
	int nr;
	int dist[FAKE_MAX_NODES * FAKE_MAX_NODES];
	int cpu_node[FAKE_CPUS];
};

static const struct fake_numa *fake;
static cpumask_var_t fake_node_masks[FAKE_MAX_NODES];

static int fake_distance(int from, int to)
{
	return fake->dist[from * fake->nr + to];
}

static int fake_cpu_node(int cpu)
{
	return cpu < FAKE_CPUS ? fake->cpu_node[cpu] : 0;
}

static const struct cpumask *fake_node_cpus(int node)
{
	return fake_node_masks[node];
}

static struct sched_numa_source fake_source = { 0, fake_distance, fake_cpu_node, fake_node_cpus };

static bool fake_masks_ready(void)
{
	for (int n = 0; n < FAKE_MAX_NODES; n++) {
		if (!fake_node_masks[n] && !zalloc_cpumask_var(&fake_node_masks[n], GFP_KERNEL))
			return false;
	}
	return true;
}

/* Caller holds sched_domains_mutex. Replaces the NUMA levels with those of f (null: the firmware's). */
static void numa_use(const struct fake_numa *f)
{
	sched_reset_numa();
	if (f) {
		fake = f;
		fake_source.nr_nodes = f->nr;
		for (int n = 0; n < FAKE_MAX_NODES; n++)
			cpumask_clear(fake_node_masks[n]);
		for (unsigned int cpu = 0; cpu < FAKE_CPUS && cpu < nr_cpu_ids; cpu++)
			cpumask_set_cpu(cpu, fake_node_masks[f->cpu_node[cpu]]);
		sched_numa_set_source(&fake_source);
	} else {
		sched_numa_set_source(nullptr);
	}
	sched_init_numa();
}

static unsigned int table_rows(void)
{
	unsigned int n = 0;
	while (sched_domain_topology[n].mask)
		n++;
	return n;
}

static const struct cpumask *mask_of_cpus(struct cpumask *m, unsigned int first, unsigned int last)
{
	cpumask_clear(m);
	for (unsigned int c = first; c <= last && c < nr_cpu_ids; c++)
		cpumask_set_cpu(c, m);
	return m;
}

/* --- the firmware's table: QEMU without NUMA options gives one node ------------------------ */

static void single_node_levels(struct ktest *t)
{
	KEXPECT_EQ(t, (int)nr_node_ids, 1);
	KASSERT_EQ(t, sched_domains_numa_levels, 1);
	KEXPECT_EQ(t, sched_domains_numa_distance[0], LOCAL_DISTANCE);
	KEXPECT_EQ(t, sched_max_numa_distance, LOCAL_DISTANCE);
	KEXPECT_EQ(t, (int)sched_numa_topology_type, (int)NUMA_DIRECT);

	/* Only the NODE row was appended, after the package level. */
	unsigned int rows = table_rows();
	KASSERT_GE(t, rows, 2u);
	KEXPECT_STREQ(t, sched_domain_topology[rows - 1].name, "NODE");
	KEXPECT_STREQ(t, sched_domain_topology[rows - 2].name, "DIE");
	KEXPECT_EQ(t, sched_domain_topology[rows - 1].flags, 0);

	/* The single level holds every online CPU; the closest of any set is its first CPU. */
	KEXPECT_TRUE(t, cpumask_subset(cpu_online_mask, sched_domains_numa_masks[0][0]));
	unsigned int last = nr_cpu_ids - 1;
	KEXPECT_EQ(t, sched_numa_find_closest(cpumask_of(last), 0), (int)last);
	KEXPECT_EQ(t, sched_numa_find_closest(cpu_online_mask, (int)last), 0);
}

/* --- made-up tables ------------------------------------------------------------------------- */

struct numa_case {
	const char *what;
	bool debug; /* as with "sched_debug": every row is read */
	struct fake_numa f;
	int nlevels;
	int distance[FAKE_MAX_NODES + 1];
	enum numa_topology_type type;
};

static const struct numa_case numa_cases[] = {
	{ "one node", false, { 1, { 10 }, { 0, 0, 0, 0 } }, 1, { 10 }, NUMA_DIRECT },
	{ "two nodes", false, { 2, { 10, 20, 20, 10 }, { 0, 0, 1, 1 } }, 2, { 10, 20 }, NUMA_DIRECT },
	{ "ring of four", false,
	  { 4, { 10, 20, 30, 20, 20, 10, 20, 30, 30, 20, 10, 20, 20, 30, 20, 10 }, { 0, 1, 2, 3 } },
	  3, { 10, 20, 30 }, NUMA_GLUELESS_MESH },
	{ "two pairs", false,
	  { 4, { 10, 20, 30, 30, 20, 10, 30, 30, 30, 30, 10, 20, 30, 30, 20, 10 }, { 0, 1, 2, 3 } },
	  3, { 10, 20, 30 }, NUMA_BACKPLANE },
	/* 25 occurs only between nodes 1 and 2: no level of its own, with or without "sched_debug". */
	{ "node 0 not representative", false,
	  { 4, { 10, 20, 20, 30, 20, 10, 25, 20, 20, 25, 10, 20, 30, 20, 20, 10 }, { 0, 1, 2, 3 } },
	  3, { 10, 20, 30 }, NUMA_GLUELESS_MESH },
	{ "node 0 not representative, debug", true,
	  { 4, { 10, 20, 20, 30, 20, 10, 25, 20, 20, 25, 10, 20, 30, 20, 20, 10 }, { 0, 1, 2, 3 } },
	  3, { 10, 20, 30 }, NUMA_GLUELESS_MESH },
	/* A distance beyond node 0's row is appended with "sched_debug" only. */
	{ "larger distance elsewhere", false, { 3, { 10, 20, 20, 20, 10, 40, 20, 40, 10 }, { 0, 1, 2, 2 } },
	  2, { 10, 20 }, NUMA_DIRECT },
	{ "larger distance elsewhere, debug", true, { 3, { 10, 20, 20, 20, 10, 40, 20, 40, 10 }, { 0, 1, 2, 2 } },
	  3, { 10, 20, 40 }, NUMA_GLUELESS_MESH },
	/*
	 * Asymmetric rows with ever larger distances: more distinct values than the table has
	 * room for (nodes + 1); the extra ones are dropped instead of written past its end.
	 */
	{ "more distances than room, debug", true, { 3, { 10, 20, 20, 40, 10, 30, 50, 60, 10 }, { 0, 1, 2, 2 } },
	  4, { 10, 20, 30, 40 }, NUMA_GLUELESS_MESH },
};

static void distance_levels_from_tables(struct ktest *t)
{
	KASSERT_TRUE(t, fake_masks_ready());
	bool debug = sched_debug_enabled;

	mutex_lock(&sched_domains_mutex);
	unsigned int base_rows = table_rows() - (unsigned int)sched_domains_numa_levels;
	for (const struct numa_case &c : numa_cases) {
		sched_debug_enabled = c.debug;
		numa_use(&c.f);
		sched_debug_enabled = debug;

		pr_info("sched_numa: table \"%s\"\n", c.what);
		if (!KEXPECT_EQ(t, sched_domains_numa_levels, c.nlevels))
			continue;
		for (int i = 0; i < c.nlevels; i++)
			KEXPECT_EQ(t, sched_domains_numa_distance[i], c.distance[i]);
		KEXPECT_EQ(t, sched_max_numa_distance, c.distance[c.nlevels - 1]);
		KEXPECT_EQ(t, (int)sched_numa_topology_type, (int)c.type);

		/* NODE, then one overlapping NUMA row per further distance, then the terminator. */
		KEXPECT_EQ(t, table_rows(), base_rows + (unsigned int)c.nlevels);
		const struct sched_domain_topology_level *node = &sched_domain_topology[base_rows];
		KEXPECT_STREQ(t, node->name, "NODE");
		KEXPECT_TRUE(t, node->mask == sd_numa_mask && node->sd_flags == nullptr && node->flags == 0);
		for (int j = 1; j < c.nlevels; j++) {
			const struct sched_domain_topology_level *tl = &sched_domain_topology[base_rows + j];
			KEXPECT_STREQ(t, tl->name, "NUMA");
			KEXPECT_EQ(t, tl->numa_level, j);
			KEXPECT_EQ(t, tl->flags, TOPOLOGY_LEVEL_OVERLAP);
			KEXPECT_TRUE(t, tl->sd_flags != nullptr && tl->sd_flags() == SD_CROSS_NODE);
		}

		/* Level 0 is each node alone; the top level reaches every node within its distance. */
		for (int n = 0; n < c.f.nr; n++) {
			KEXPECT_TRUE(t, cpumask_equal(sched_domains_numa_masks[0][n], fake_node_masks[n]));
			for (int k = 0; k < c.f.nr; k++) {
				if (cpumask_empty(fake_node_masks[k]))
					continue; /* fewer CPUs than nodes */
				bool within = c.f.dist[n * c.f.nr + k] <= sched_max_numa_distance;
				KEXPECT_EQ(t, cpumask_subset(fake_node_masks[k], sched_domains_numa_masks[c.nlevels - 1][n]),
					   within);
			}
		}
	}

	/* The ring: node 0's first remote level holds its two neighbours, not the node opposite. */
	if (nr_cpu_ids >= 4) {
		numa_use(&numa_cases[2].f);
		struct cpumask *m = sched_domains_numa_masks[1][0];
		KEXPECT_TRUE(t, cpumask_test_cpu(1, m) && cpumask_test_cpu(3, m) && !cpumask_test_cpu(2, m));
	}

	numa_use(nullptr);
	mutex_unlock(&sched_domains_mutex);
	KEXPECT_EQ(t, sched_domains_numa_levels, 1);
}

/* Nearest CPUs on two nodes, and the masks following CPUs going and coming. */
static void closest_cpu_and_hotplug_masks(struct ktest *t)
{
	static const struct fake_numa two = { 2, { 10, 20, 20, 10 }, { 0, 0, 1, 1 } };
	KASSERT_TRUE(t, fake_masks_ready());
	cpumask_var_t cpus;
	KASSERT_TRUE(t, zalloc_cpumask_var(&cpus, GFP_KERNEL));

	mutex_lock(&sched_domains_mutex);
	numa_use(&two);
	if (nr_cpu_ids >= 4) {
		/* Own node first, whatever the CPU numbers. */
		KEXPECT_EQ(t, sched_numa_find_closest(mask_of_cpus(cpus, 1, 3), 3), 2);
		KEXPECT_EQ(t, sched_numa_find_closest(mask_of_cpus(cpus, 1, 3), 0), 1);
		KEXPECT_EQ(t, sched_numa_find_closest(mask_of_cpus(cpus, 2, 3), 0), 2);
		KEXPECT_EQ(t, sched_numa_find_closest(mask_of_cpus(cpus, 0, 1), 3), 0);

		/* A CPU going away leaves every mask; coming back it joins exactly the levels that reach it. */
		sched_domains_numa_masks_clear(1);
		KEXPECT_FALSE(t, cpumask_test_cpu(1, sched_domains_numa_masks[0][0]));
		KEXPECT_FALSE(t, cpumask_test_cpu(1, sched_domains_numa_masks[1][1]));
		KEXPECT_EQ(t, sched_numa_find_closest(mask_of_cpus(cpus, 1, 1), 0), (int)nr_cpu_ids);
		sched_domains_numa_masks_set(1);
		KEXPECT_TRUE(t, cpumask_test_cpu(1, sched_domains_numa_masks[0][0]));
		KEXPECT_FALSE(t, cpumask_test_cpu(1, sched_domains_numa_masks[0][1]));
		KEXPECT_TRUE(t, cpumask_test_cpu(1, sched_domains_numa_masks[1][0]));
		KEXPECT_TRUE(t, cpumask_test_cpu(1, sched_domains_numa_masks[1][1]));
	}
	/* A set with no CPU of any node. */
	cpumask_clear(cpus);
	KEXPECT_EQ(t, sched_numa_find_closest(cpus, 0), (int)nr_cpu_ids);
	KEXPECT_TRUE(t, find_numa_distance(20));
	KEXPECT_FALSE(t, find_numa_distance(30));

	numa_use(nullptr);
	mutex_unlock(&sched_domains_mutex);
	free_cpumask_var(cpus);
}

/* --- domains over two made-up nodes ----------------------------------------------------------- */

static struct sched_domain *top_domain(int cpu)
{
	struct sched_domain *sd = READ_ONCE(cpu_rq(cpu)->sd);
	while (sd && sd->parent)
		sd = sd->parent;
	return sd;
}

/* Rebuilds every partition with the levels of f (null: the firmware's). */
static void rebuild_with(const struct fake_numa *f)
{
	cpus_read_lock();
	mutex_lock(&sched_domains_mutex);
	numa_use(f);
	x86_topology_update = true;
	partition_sched_domains_locked(1, nullptr, nullptr);
	mutex_unlock(&sched_domains_mutex);
	cpus_read_unlock();
}

static void numa_domain_tree(struct ktest *t)
{
	static const struct fake_numa near = { 2, { 10, 20, 20, 10 }, { 0, 0, 1, 1 } };
	static const struct fake_numa far = { 2, { 10, 40, 40, 10 }, { 0, 0, 1, 1 } };
	const struct fake_numa *tables[] = { &near, &far };

	KASSERT_GE(t, num_active_cpus(), 4u);
	KASSERT_TRUE(t, fake_masks_ready());
	for (const struct fake_numa *f : tables) {
		bool is_far = f == &far;
		rebuild_with(f);
		for (int cpu = 0; cpu < 4; cpu++) {
			pr_info("sched_numa: %s nodes, CPU%d\n", is_far ? "far" : "near", cpu);
			struct sched_domain *top = top_domain(cpu);
			if (!KEXPECT_TRUE(t, top != nullptr))
				continue;
			KEXPECT_STREQ(t, top->name, "NUMA");
			KEXPECT_TRUE(t, cpumask_equal(sched_domain_span(top), cpu_active_mask));
			KEXPECT_TRUE(t, per_cpu(sd_numa, cpu) == top);
			int want = SD_CROSS_NODE | SD_OVERLAPPING_GROUPS | SD_SINGLE_BALANCER;
			KEXPECT_EQ(t, top->flags & want, want);
			KEXPECT_EQ(t, top->flags & SD_SPREAD_SIBLINGS, 0);
			/* Distances above the reclaim distance give up exec, fork and wake-to-waker balancing. */
			int far_flags = SD_BALANCE_ON_EXEC | SD_BALANCE_ON_FORK | SD_WAKE_TO_WAKER;
			KEXPECT_EQ(t, top->flags & far_flags, is_far ? 0 : far_flags);

			/* Below it, the CPU's own node; its groups are the two nodes, its own first. */
			const struct cpumask *own = fake_node_masks[near.cpu_node[cpu]];
			const struct cpumask *other = fake_node_masks[1 - near.cpu_node[cpu]];
			KASSERT_TRUE(t, top->child != nullptr);
			KEXPECT_TRUE(t, cpumask_equal(sched_domain_span(top->child), own));
			struct sched_group *sg = top->groups;
			KASSERT_TRUE(t, sg != nullptr && sg->next != sg && sg->next->next == sg);
			KEXPECT_TRUE(t, cpumask_equal(sched_group_span(sg), own));
			KEXPECT_TRUE(t, cpumask_equal(sched_group_span(sg->next), other));
			KEXPECT_TRUE(t, cpumask_equal(group_balance_mask(sg), own));
			KEXPECT_EQ(t, sg->group_weight, 2u);
		}
		/* CPUs of one node share the capacity record of their group. */
		KEXPECT_TRUE(t, top_domain(0)->groups->sgc == top_domain(1)->groups->sgc);
		KEXPECT_TRUE(t, top_domain(0)->groups->next->sgc == top_domain(2)->groups->sgc);
	}
	rebuild_with(nullptr);
	for (int cpu = 0; cpu < 4; cpu++)
		KEXPECT_TRUE(t, per_cpu(sd_numa, cpu) == nullptr);
}

/*
 * Four nodes in a ring, one CPU each: the first NUMA level of CPU 0 holds its neighbours, the
 * top one everything, with overlapping groups made of the neighbours' first-level spans.
 */
static void numa_ring_overlapping_groups(struct ktest *t)
{
	static const struct fake_numa ring = {
		4, { 10, 20, 30, 20, 20, 10, 20, 30, 30, 20, 10, 20, 20, 30, 20, 10 }, { 0, 1, 2, 3 } };
	cpumask_var_t m;

	KASSERT_GE(t, num_active_cpus(), 4u);
	KASSERT_TRUE(t, fake_masks_ready());
	KASSERT_TRUE(t, zalloc_cpumask_var(&m, GFP_KERNEL));
	rebuild_with(&ring);

	struct sched_domain *sd = READ_ONCE(cpu_rq(0)->sd);
	if (KEXPECT_TRUE(t, sd != nullptr)) {
		/* The NODE domain spans one CPU and is gone; the chain is the two NUMA levels. */
		KEXPECT_STREQ(t, sd->name, "NUMA");
		cpumask_clear(m);
		cpumask_set_cpu(0, m);
		cpumask_set_cpu(1, m);
		cpumask_set_cpu(3, m);
		KEXPECT_TRUE(t, cpumask_equal(sched_domain_span(sd), m));
		unsigned int groups = 0;
		struct sched_group *sg = sd->groups;
		do {
			KEXPECT_EQ(t, sg->group_weight, 1u);
			groups++;
			sg = sg->next;
		} while (sg != sd->groups && groups < 8);
		KEXPECT_EQ(t, groups, 3u);

		struct sched_domain *top = sd->parent;
		if (KEXPECT_TRUE(t, top != nullptr)) {
			KEXPECT_TRUE(t, cpumask_equal(sched_domain_span(top), cpu_active_mask));
			struct sched_group *g0 = top->groups, *g1 = g0->next;
			KEXPECT_TRUE(t, g1->next == g0);
			KEXPECT_TRUE(t, cpumask_equal(sched_group_span(g0), m));
			mask_of_cpus(m, 1, 3);
			KEXPECT_TRUE(t, cpumask_equal(sched_group_span(g1), m));
			/* Only CPU 2's own first level is exactly {1,2,3}: it balances for that group. */
			KEXPECT_TRUE(t, cpumask_equal(group_balance_mask(g1), cpumask_of(2)));
			KEXPECT_TRUE(t, cpumask_equal(group_balance_mask(g0), cpumask_of(0)));
			KEXPECT_EQ(t, group_balance_cpu(g1), 2);
		}
	}
	rebuild_with(nullptr);
	free_cpumask_var(m);
}

/* A CPU going down leaves the level masks and the NUMA domains; coming back it rejoins them. */
static void numa_masks_follow_hotplug(struct ktest *t)
{
	static const struct fake_numa two = { 2, { 10, 20, 20, 10 }, { 0, 0, 1, 1 } };

	KASSERT_GE(t, num_active_cpus(), 4u);
	KASSERT_TRUE(t, fake_masks_ready());
	rebuild_with(&two);
	KEXPECT_EQ(t, sched_numa_find_closest(cpumask_of(3), 2), 3);

	KEXPECT_EQ(t, remove_cpu(3), 0);
	KEXPECT_EQ(t, sched_numa_find_closest(cpumask_of(3), 2), (int)nr_cpu_ids);
	KEXPECT_EQ(t, sched_numa_find_closest(cpumask_of(3), 0), (int)nr_cpu_ids);
	struct sched_domain *top = top_domain(2);
	if (KEXPECT_TRUE(t, top != nullptr)) {
		KEXPECT_STREQ(t, top->name, "NUMA");
		KEXPECT_TRUE(t, cpumask_equal(sched_domain_span(top), cpu_active_mask));
	}

	KEXPECT_EQ(t, add_cpu(3), 0);
	KEXPECT_TRUE(t, cpumask_test_cpu(3, sched_domains_numa_masks[0][1]));
	KEXPECT_FALSE(t, cpumask_test_cpu(3, sched_domains_numa_masks[0][0]));
	KEXPECT_EQ(t, sched_numa_find_closest(cpumask_of(3), 2), 3);
	top = top_domain(3);
	if (KEXPECT_TRUE(t, top != nullptr))
		KEXPECT_TRUE(t, cpumask_equal(sched_domain_span(top), cpu_active_mask) &&
					cpumask_weight(sched_domain_span(top)) == num_active_cpus());
	rebuild_with(nullptr);
}

/* --- partitions --------------------------------------------------------------------------------- */

#define BUSY_THREADS 4
static unsigned long busy_count[BUSY_THREADS];

static int busy_fn(void *data)
{
	unsigned long *count = (unsigned long *)data;
	while (!kthread_should_stop()) {
		WRITE_ONCE(*count, *count + 1);
		cond_resched();
	}
	return 0;
}

/* Every busy thread made progress over a short sleep. */
static bool busy_threads_run(void)
{
	unsigned long before[BUSY_THREADS];
	for (int i = 0; i < BUSY_THREADS; i++)
		before[i] = READ_ONCE(busy_count[i]);
	for (int tries = 0; tries < 100; tries++) {
		msleep(20);
		bool all = true;
		for (int i = 0; i < BUSY_THREADS; i++)
			all &= READ_ONCE(busy_count[i]) != before[i];
		if (all)
			return true;
	}
	return false;
}

/* Two partitions (CPUs 0-1 and 2-3), each with attributes relax[i] when relax is given. */
static void partition_two(const int *relax, bool topology_changed)
{
	cpumask_var_t *doms = alloc_sched_domains(2);
	struct sched_domain_attr *attr = nullptr;
	BUG_ON(!doms);
	mask_of_cpus(doms[0], 0, 1);
	mask_of_cpus(doms[1], 2, 3);
	if (relax) {
		attr = (struct sched_domain_attr *)kcalloc(2, sizeof(*attr), GFP_KERNEL);
		BUG_ON(!attr);
		attr[0].relax_domain_level = relax[0];
		attr[1].relax_domain_level = relax[1];
	}
	cpus_read_lock();
	mutex_lock(&sched_domains_mutex);
	if (topology_changed)
		x86_topology_update = true;
	partition_sched_domains_locked(2, doms, attr);
	mutex_unlock(&sched_domains_mutex);
	cpus_read_unlock();
}

struct snapshot {
	struct root_domain *rd[4];
	struct sched_domain *sd[4];
};

static void take(struct snapshot *s)
{
	for (int cpu = 0; cpu < 4; cpu++) {
		s->rd[cpu] = READ_ONCE(cpu_rq(cpu)->rd);
		s->sd[cpu] = READ_ONCE(cpu_rq(cpu)->sd);
	}
}

static void repartition_keeps_tasks_running(struct ktest *t)
{
	struct task_struct *busy[BUSY_THREADS];
	struct snapshot a, b;

	KASSERT_GE(t, num_active_cpus(), 4u);
	for (int i = 0; i < BUSY_THREADS; i++) {
		busy[i] = kthread_create(busy_fn, &busy_count[i], "numa-busy/%d", i);
		KASSERT_TRUE(t, !IS_ERR(busy[i]));
		kthread_bind(busy[i], (unsigned int)i);
		wake_up_process(busy[i]);
	}

	/* Two root domains. */
	partition_two(nullptr, false);
	take(&a);
	KEXPECT_TRUE(t, a.rd[0] == a.rd[1] && a.rd[2] == a.rd[3] && a.rd[0] != a.rd[2]);
	KEXPECT_TRUE(t, a.rd[0] != &def_root_domain && a.rd[2] != &def_root_domain);
	KEXPECT_EQ(t, cpumask_weight(&a.rd[0]->span), 2u);
	KEXPECT_TRUE(t, cpumask_test_cpu(0, &a.rd[0]->span) && cpumask_test_cpu(3, &a.rd[2]->span));
	KEXPECT_TRUE(t, cpumask_test_cpu(2, &a.rd[2]->online));
	for (int cpu = 0; cpu < 4; cpu++) {
		struct sched_domain *top = top_domain(cpu);
		KEXPECT_TRUE(t, top && cpumask_weight(sched_domain_span(top)) == 2 &&
					cpumask_test_cpu((unsigned int)cpu, sched_domain_span(top)));
	}
	KEXPECT_TRUE(t, busy_threads_run());

	/* The first partition's attributes change: it alone is rebuilt; the other is untouched. */
	static const int relax0[2] = { 0, -1 };
	partition_two(relax0, false);
	take(&b);
	KEXPECT_TRUE(t, b.rd[0] != a.rd[0] && b.rd[0] == b.rd[1]);
	KEXPECT_TRUE(t, b.rd[2] == a.rd[2] && b.sd[2] == a.sd[2] && b.sd[3] == a.sd[3]);
	for (struct sched_domain *sd = b.sd[0]; sd; sd = sd->parent) {
		int relaxed = SD_BALANCE_ON_WAKE | SD_BALANCE_IDLE_ENTRY;
		KEXPECT_EQ(t, sd->flags & relaxed, sd->level == 0 ? relaxed : 0);
	}

	/* The same masks and attributes again: nothing is rebuilt. */
	partition_two(relax0, false);
	take(&a);
	KEXPECT_MEMEQ(t, &a, &b, sizeof(a));

	/* After a topology change every partition is rebuilt, even with the same masks. */
	partition_two(relax0, true);
	take(&a);
	KEXPECT_TRUE(t, a.rd[0] != b.rd[0] && a.rd[2] != b.rd[2]);
	KEXPECT_TRUE(t, busy_threads_run());

	/* No partitions at all: every CPU on the default root domain without domains. */
	cpus_read_lock();
	mutex_lock(&sched_domains_mutex);
	partition_sched_domains_locked(0, alloc_sched_domains(0), nullptr);
	mutex_unlock(&sched_domains_mutex);
	cpus_read_unlock();
	for (int cpu = 0; cpu < 4; cpu++) {
		KEXPECT_TRUE(t, READ_ONCE(cpu_rq(cpu)->sd) == nullptr);
		KEXPECT_TRUE(t, READ_ONCE(cpu_rq(cpu)->rd) == &def_root_domain);
	}
	KEXPECT_TRUE(t, busy_threads_run());

	/* And back to one partition of every active CPU. */
	partition_sched_domains(1, nullptr, nullptr);
	take(&a);
	for (int cpu = 0; cpu < 4; cpu++) {
		KEXPECT_TRUE(t, a.rd[cpu] == a.rd[0] && a.rd[cpu] != &def_root_domain);
		KEXPECT_TRUE(t, top_domain(cpu) && cpumask_equal(sched_domain_span(top_domain(cpu)), cpu_active_mask));
	}
	KEXPECT_TRUE(t, cpumask_equal(&a.rd[0]->span, cpu_active_mask));
	KEXPECT_TRUE(t, busy_threads_run());

	for (int i = 0; i < BUSY_THREADS; i++)
		kthread_stop(busy[i]);
}

KTEST_SUITE(sched_numa, KTEST_CASE(single_node_levels), KTEST_CASE(distance_levels_from_tables),
	    KTEST_CASE(closest_cpu_and_hotplug_masks));
KTEST_SUITE(sched_numa_smp4, KTEST_CASE(numa_domain_tree), KTEST_CASE(numa_ring_overlapping_groups),
	    KTEST_CASE(numa_masks_follow_hotplug),
	    KTEST_CASE(repartition_keeps_tasks_running));
