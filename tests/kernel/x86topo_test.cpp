/*
 * The x86 scheduler level tables: the table that SMP preparation installs, the level flags with
 * and without ITMT packing, and the domains they give on one package of two cores with two
 * threads each.
 */
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/mutex.h>
#include <quarn/cpu.h>
#include <quarn/rcupdate.h>
#include <quarn/string.h>
#include <quarn/topology.h>
#include <quarn/sched/topology.h>
#include <asm/topology.h>
#include "../../kernel/sched/sched.h"
#include "../../arch/x86/kernel/cpu/cpu.h"

static void x86topo_table_installed(struct ktest *t)
{
	static const char *const names[] = { "SMT", "MC", "DIE" };

	/* The NUMA rows may follow, in a copy of the table: compare row by row. */
	for (int i = 0; i < 3; i++) {
		KEXPECT_TRUE(t, sched_domain_topology[i].mask == x86_topology[i].mask);
		KEXPECT_TRUE(t, sched_domain_topology[i].sd_flags == x86_topology[i].sd_flags);
		KEXPECT_STREQ(t, x86_topology[i].name, names[i]);
		KEXPECT_STREQ(t, sched_domain_topology[i].name, names[i]);
	}
	KEXPECT_TRUE(t, x86_topology[0].sd_flags == x86_smt_flags);
	KEXPECT_TRUE(t, x86_topology[1].sd_flags == x86_core_flags);
	KEXPECT_TRUE(t, x86_topology[2].sd_flags == nullptr);
	KEXPECT_TRUE(t, x86_topology[3].mask == nullptr);

	/* The node levels replace the package level when a package spans nodes. */
	KEXPECT_STREQ(t, x86_numa_in_package_topology[0].name, "SMT");
	KEXPECT_STREQ(t, x86_numa_in_package_topology[1].name, "MC");
	KEXPECT_TRUE(t, x86_numa_in_package_topology[1].sd_flags == x86_core_flags);
	KEXPECT_TRUE(t, x86_numa_in_package_topology[2].mask == nullptr);
	/* No NUMA tables under QEMU here: one node, so the plain table stays. */
	KEXPECT_FALSE(t, x86_has_numa_in_package);
}

static void x86topo_level_flags(struct ktest *t)
{
	static const struct { int itmt, smt, core; } cases[] = {
		{ 0, 0x280, 0x200 },
		{ 1, 0xA80, 0xA00 },
		{ 2, 0x280, 0x200 }, /* only the value 1 switches packing on */
	};
	int saved = sysctl_sched_itmt_enabled;

	for (const auto &c : cases) {
		WRITE_ONCE(sysctl_sched_itmt_enabled, c.itmt);
		KEXPECT_EQ(t, x86_smt_flags(), c.smt);
		KEXPECT_EQ(t, x86_core_flags(), c.core);
	}
	WRITE_ONCE(sysctl_sched_itmt_enabled, saved);
}

/* Checks every CPU's chain: SMT over its sibling pair, MC over the package, nothing above. */
static void expect_smt_mc_chain(struct ktest *t, int packing)
{
	rcu_read_lock();
	for (int cpu = 0; cpu < 4; cpu++) {
		struct sched_domain *sd = READ_ONCE(cpu_rq(cpu)->sd);
		KEXPECT_TRUE(t, sd != nullptr);
		if (!sd)
			continue;
		KEXPECT_STREQ(t, sd->name, "SMT");
		KEXPECT_EQ(t, sd->span_weight, 2u);
		KEXPECT_TRUE(t, cpumask_equal(sched_domain_span(sd), topology_sibling_cpumask((unsigned int)cpu)));
		KEXPECT_EQ(t, sd->flags & (SD_SHARED_CORE | SD_SHARED_CACHE | SD_PRIORITY_PACKING),
			   SD_SHARED_CORE | SD_SHARED_CACHE | packing);
		KEXPECT_EQ(t, sd->imbalance_pct, 110u);

		struct sched_domain *mc = sd->parent;
		KEXPECT_TRUE(t, mc != nullptr);
		if (!mc)
			continue;
		KEXPECT_STREQ(t, mc->name, "MC");
		KEXPECT_EQ(t, mc->span_weight, 4u);
		KEXPECT_EQ(t, mc->flags & (SD_SHARED_CORE | SD_SHARED_CACHE | SD_PRIORITY_PACKING),
			   SD_SHARED_CACHE | packing);
		KEXPECT_EQ(t, mc->imbalance_pct, 117u);
		/* "DIE" spans the same four CPUs and adds nothing: removed as redundant. */
		KEXPECT_TRUE(t, mc->parent == nullptr);
	}
	rcu_read_unlock();
}

static void rebuild_domains(void)
{
	cpus_read_lock();
	mutex_lock(&sched_domains_mutex);
	x86_topology_update = true;
	partition_sched_domains_locked(1, nullptr, nullptr);
	mutex_unlock(&sched_domains_mutex);
	cpus_read_unlock();
}

static void x86topo_smt_domains(struct ktest *t)
{
	KASSERT_EQ(t, num_active_cpus(), 4u);
	KASSERT_EQ(t, cpumask_weight(topology_sibling_cpumask(0)), 2u);
	expect_smt_mc_chain(t, 0);
}

/* The flags are read when the domains are built: switching ITMT and rebuilding adds packing. */
static void x86topo_itmt_rebuild(struct ktest *t)
{
	int saved = sysctl_sched_itmt_enabled;

	KASSERT_EQ(t, num_active_cpus(), 4u);
	WRITE_ONCE(sysctl_sched_itmt_enabled, 1);
	rebuild_domains();
	expect_smt_mc_chain(t, SD_PRIORITY_PACKING);

	WRITE_ONCE(sysctl_sched_itmt_enabled, saved);
	rebuild_domains();
	expect_smt_mc_chain(t, 0);
}

/*
 * cpuinfo's "siblings" counts the CPUs of the CPU's core map: the four threads of the package.
 * A stand-in once answered 1 for every CPU.
 */
static char x86topo_cpuinfo[4096];

static void x86topo_cpuinfo_siblings(struct ktest *t)
{
	KASSERT_EQ(t, cpumask_weight(topology_core_cpumask(3)), 4u);
	size_t len = show_cpuinfo_buf(x86topo_cpuinfo, sizeof(x86topo_cpuinfo), &cpu_data(3));
	KASSERT_TRUE(t, len < sizeof(x86topo_cpuinfo));
	KEXPECT_TRUE(t, strstr(x86topo_cpuinfo, "siblings\t: 4\n") != nullptr);
}

KTEST_SUITE(x86topo, KTEST_CASE(x86topo_table_installed), KTEST_CASE(x86topo_level_flags),
	    KTEST_CASE(x86topo_smt_domains), KTEST_CASE(x86topo_itmt_rebuild),
	    KTEST_CASE(x86topo_cpuinfo_siblings));
