/*
 * NUMA balancing arithmetic on made-up tasks: scan windows and the scan-period bounds they give
 * under the tunables, the doubling of the period when a placement learnt nothing, and the
 * memory-migration advice for a page by its last access.
 */
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/sched/numa_balancing.h>
#include <quarn/mm.h>
#include <quarn/gfp.h>
#include <quarn/string.h>
#include <quarn/topology.h>

static struct mm_struct fake_mm;
static struct task_struct fake_task;

static struct task_struct *make_task(long anon_pages)
{
	memset(&fake_mm, 0, sizeof(fake_mm));
	memset(&fake_task, 0, sizeof(fake_task));
	add_mm_counter(&fake_mm, MM_ANONPAGES, anon_pages);
	fake_task.mm = &fake_mm;
	fake_task.numa_preferred_nid = NUMA_NO_NODE;
	return &fake_task;
}

static void scan_windows_and_periods(struct ktest *t)
{
	unsigned int size = sysctl_numa_balancing_scan_size;
	unsigned int pmin = sysctl_numa_balancing_scan_period_min;
	unsigned int pmax = sysctl_numa_balancing_scan_period_max;
	struct {
		unsigned int size_mb;
		long anon_pages;
		unsigned int windows, smin;
		unsigned long smax;
	} rows[] = {
		/* No resident pages count as one window. */
		{ 256, 0, 1, 1000, 60000 },
		{ 256, 65536, 1, 1000, 60000 },
		/* One page over a window needs a second one: periods per window halve. */
		{ 256, 65537, 2, 500, 30000 },
		{ 256, -5, 1, 1000, 60000 },
		/* Small windows lower the floor of the minimum: 2560 MB/s at most. */
		{ 1, 1024, 4, 250, 15000 },
		{ 1, 256 * 100, 100, 10, 600 },
		{ 2560, 65536, 1, 1000, 60000 },
	};
	for (auto &r : rows) {
		sysctl_numa_balancing_scan_size = r.size_mb;
		struct task_struct *p = make_task(r.anon_pages);
		KEXPECT_EQ(t, task_nr_scan_windows(p), r.windows);
		KEXPECT_EQ(t, task_scan_min(p), r.smin);
		KEXPECT_EQ(t, task_scan_max(p), r.smax);
		/* Without a group the first period is the minimum. */
		KEXPECT_EQ(t, task_scan_start(p), (unsigned long)r.smin);
	}
	sysctl_numa_balancing_scan_size = size;
	sysctl_numa_balancing_scan_period_min = pmin;
	sysctl_numa_balancing_scan_period_max = pmax;
}

/* A placement after a pass without faults doubles the period, bounded by the maximum. */
static void placement_without_faults_slows_scanning(struct ktest *t)
{
	struct task_struct *p = make_task(100);
	static unsigned long faults[8 * MAX_NUMNODES];
	memset(faults, 0, sizeof(faults));
	p->numa_faults = faults;
	p->numa_scan_period = 1000;
	unsigned long max = task_scan_max(p);
	for (int pass = 1; pass <= 8; pass++) {
		fake_mm.numa_scan_seq = pass;
		task_numa_placement(p);
		unsigned long expect = 1000UL << pass;
		KEXPECT_EQ(t, (unsigned long)p->numa_scan_period, expect < max ? expect : max);
		KEXPECT_EQ(t, p->numa_preferred_nid, NUMA_NO_NODE);
	}
	/* The same pass again changes nothing. */
	unsigned int period = p->numa_scan_period;
	task_numa_placement(p);
	KEXPECT_EQ(t, p->numa_scan_period, period);
	p->numa_faults = nullptr;
}

/* The advice records the access and follows the last access's owner. */
static void migration_advice_by_last_access(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL);
	KASSERT_TRUE(t, page != nullptr);
	struct task_struct *p = make_task(1);
	int cpu = (int)raw_smp_processor_id();
	int nid = cpu_to_node(cpu);
	int mine = cpu_pid_to_cpupid(cpu, current->pid);
	int other = cpu_pid_to_cpupid(cpu, current->pid + 1);
	struct {
		int last;
		int preferred, seq;
		bool migrate;
	} rows[] = {
		{ LAST_CPUPID_NONE, NUMA_NO_NODE, 0, true },  /* never accessed */
		{ mine, NUMA_NO_NODE, 0, true },              /* a private fault */
		{ other, NUMA_NO_NODE, 0, true },             /* shared, same node, no group */
		{ other, nid, 9, true },
		{ mine, nid, 9, true },
	};
	for (auto &r : rows) {
		page_cpupid_xchg_last(page, r.last);
		p->pid = current->pid;
		p->numa_preferred_nid = r.preferred;
		p->numa_scan_seq = r.seq;
		KEXPECT_EQ(t, should_numa_migrate_memory(p, page, nid, cpu), r.migrate);
		/* The access is recorded as this CPU and the current task. */
		KEXPECT_EQ(t, page_cpupid_last(page), mine);
	}
	page_cpupid_reset_last(page);
	__free_page(page);
}

KTEST_SUITE(numa_balancing, KTEST_CASE(scan_windows_and_periods),
	    KTEST_CASE(placement_without_faults_slows_scanning),
	    KTEST_CASE(migration_advice_by_last_access));
