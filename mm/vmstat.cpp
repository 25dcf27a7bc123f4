/*
 * Virtual-memory statistics: per-CPU differentials folded into zone, node and global totals
 * past a threshold, the thresholds themselves, folding, readers, and the event counters.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/mm.h>
#include <quarn/vmstat.h>
#include <quarn/cpumask.h>
#include <quarn/bootsteps.h>
#include <quarn/workqueue.h>
#include <quarn/sysctl.h>
#include <quarn/mutex.h>
#include "internal.h"

atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
atomic_long_t vm_numa_stat[NR_VM_NUMA_STAT_ITEMS];
atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
DEFINE_PER_CPU(struct vm_event_state, vm_event_states);
int sysctl_vm_numa_stat = 1;
DEFINE_STATIC_KEY_TRUE(vm_numa_stat_key);
int sysctl_stat_interval = 250;

const char *const vmstat_text[] = {
	"nr_free_pages", "nr_zone_inactive_anon", "nr_zone_active_anon", "nr_zone_inactive_file",
	"nr_zone_active_file", "nr_zone_unevictable", "nr_zone_write_pending", "nr_mlock",
	"nr_page_table_pages", "nr_kernel_stack", "nr_bounce", "nr_zspages", "nr_free_cma",
	"numa_hit", "numa_miss", "numa_foreign", "numa_interleave", "numa_local", "numa_other",
	"nr_inactive_anon", "nr_active_anon", "nr_inactive_file", "nr_active_file",
	"nr_unevictable", "nr_slab_reclaimable", "nr_slab_unreclaimable", "nr_isolated_anon",
	"nr_isolated_file", "workingset_nodes", "workingset_refault", "workingset_activate",
	"workingset_restore", "workingset_nodereclaim", "nr_anon_pages", "nr_mapped",
	"nr_file_pages", "nr_dirty", "nr_writeback", "nr_writeback_temp", "nr_shmem",
	"nr_shmem_hugepages", "nr_shmem_pmdmapped", "nr_file_hugepages", "nr_file_pmdmapped",
	"nr_anon_transparent_hugepages", "nr_unstable", "nr_vmscan_write",
	"nr_vmscan_immediate_reclaim", "nr_dirtied", "nr_written", "nr_kernel_misc_reclaimable",
	"nr_dirty_threshold", "nr_dirty_background_threshold",
	"pgpgin", "pgpgout", "pswpin", "pswpout",
	"pgalloc_dma", "pgalloc_dma32", "pgalloc_normal", "pgalloc_movable",
	"allocstall_dma", "allocstall_dma32", "allocstall_normal", "allocstall_movable",
	"pgskip_dma", "pgskip_dma32", "pgskip_normal", "pgskip_movable",
	"pgfree", "pgactivate", "pgdeactivate", "pglazyfree", "pgfault", "pgmajfault",
	"pglazyfreed", "pgrefill", "pgsteal_raroze", "pgsteal_direct", "pgscan_raroze",
	"pgscan_direct", "pgscan_direct_throttle", "zone_reclaim_failed", "pginodesteal",
	"slabs_scanned", "raroze_inodesteal", "raroze_low_wmark_hit_quickly",
	"raroze_high_wmark_hit_quickly", "pageoutrun", "pgrotated", "drop_pagecache", "drop_slab",
	"oom_kill", "numa_pte_updates", "numa_huge_pte_updates", "numa_hint_faults",
	"numa_hint_faults_local", "numa_pages_migrated", "pgmigrate_success", "pgmigrate_fail",
	"compact_migrate_scanned", "compact_free_scanned", "compact_isolated", "compact_stall",
	"compact_fail", "compact_success", "compact_daemon_wake", "compact_daemon_migrate_scanned",
	"compact_daemon_free_scanned", "htlb_buddy_alloc_success", "htlb_buddy_alloc_fail",
	"unevictable_pgs_culled", "unevictable_pgs_scanned", "unevictable_pgs_rescued",
	"unevictable_pgs_mlocked", "unevictable_pgs_munlocked", "unevictable_pgs_cleared",
	"unevictable_pgs_stranded", "thp_fault_alloc", "thp_fault_fallback", "thp_collapse_alloc",
	"thp_collapse_alloc_failed", "thp_file_alloc", "thp_file_mapped", "thp_split_page",
	"thp_split_page_failed", "thp_deferred_split_page", "thp_split_pmd", "thp_split_pud",
	"thp_zero_page_alloc", "thp_zero_page_alloc_failed", "thp_swpout", "thp_swpout_fallback",
	"balloon_inflate", "balloon_deflate", "balloon_migrate", "swap_ra", "swap_ra_hit",
};
static_assert(ARRAY_SIZE(vmstat_text) == 138, "138 statistics lines");

/* --- events ------------------------------------------------------------------------------------ */

void sum_vm_events(unsigned long *ret)
{
	unsigned int cpu;

	memset(ret, 0, NR_VM_EVENT_ITEMS * sizeof(unsigned long));
	for_each_online_cpu(cpu) {
		struct vm_event_state *this_state = &per_cpu(vm_event_states, cpu);
		for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
			ret[i] += this_state->event[i];
	}
}

void all_vm_events(unsigned long *ret)
{
	sum_vm_events(ret);
}

void vm_events_fold_cpu(int cpu)
{
	struct vm_event_state *fold_state = &per_cpu(vm_event_states, cpu);

	for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
		count_vm_events((enum vm_event_item)i, (long)fold_state->event[i]);
		fold_state->event[i] = 0;
	}
}

/* --- readers ------------------------------------------------------------------------------------- */

unsigned long zone_page_state_snapshot(struct zone *zone, enum zone_stat_item item)
{
	long x = atomic_long_read(&zone->vm_stat[item]);
	unsigned int cpu;

	for_each_online_cpu(cpu)
		x += per_cpu_ptr(zone->pageset, cpu)->vm_stat_diff[item];
	return x < 0 ? 0 : (unsigned long)x;
}

unsigned long node_page_state(struct pglist_data *pgdat, enum node_stat_item item)
{
	long x = atomic_long_read(&pgdat->vm_stat[item]);
	return x < 0 ? 0 : (unsigned long)x;
}

unsigned long sum_zone_node_page_state(int node, enum zone_stat_item item)
{
	struct zone *zones = NODE_DATA(node)->node_zones;
	unsigned long count = 0;

	for (int i = 0; i < MAX_NR_ZONES; i++)
		count += zone_page_state(zones + i, item);
	return count;
}

unsigned long sum_zone_numa_state(int node, enum numa_stat_item item)
{
	struct zone *zones = NODE_DATA(node)->node_zones;
	unsigned long count = 0;
	unsigned int cpu;

	for (int i = 0; i < MAX_NR_ZONES; i++) {
		long x = atomic_long_read(&zones[i].vm_numa_stat[item]);
		for_each_online_cpu(cpu)
			x += per_cpu_ptr(zones[i].pageset, cpu)->vm_numa_stat_diff[item];
		count += (unsigned long)x;
	}
	return count;
}

/* --- updates with interrupts off ---------------------------------------------------------------- */

/*
 * The zone and node counters share one scheme: each CPU keeps a small signed differential per
 * item and folds it into the global counter (`fold`) once it passes the CPU's threshold. These
 * helpers work on one differential; the callers pick the zone or node array and the fold.
 */
template <typename Fold>
static inline void diff_mod(s8 *p, long t, long delta, Fold fold)
{
	long x = delta + *p;

	if (unlikely(x > t || x < -t)) {
		fold(x);
		x = 0;
	}
	*p = (s8)x;
}

/* Stepping past the threshold by half of it keeps a steady climb from folding every time. */
template <typename Fold>
static inline void diff_inc(s8 *p, s8 t, Fold fold)
{
	s8 v = (s8)(*p + 1);

	if (unlikely(v > t)) {
		s8 overstep = (s8)(t >> 1);
		fold(v + overstep);
		v = (s8)-overstep;
	}
	*p = v;
}

template <typename Fold>
static inline void diff_dec(s8 *p, s8 t, Fold fold)
{
	s8 v = (s8)(*p - 1);

	if (unlikely(v < -t)) {
		s8 overstep = (s8)(t >> 1);
		fold(v - overstep);
		v = overstep;
	}
	*p = v;
}

void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	struct per_cpu_pageset *pcp = this_cpu_ptr(zone->pageset);
	diff_mod(pcp->vm_stat_diff + item, pcp->stat_threshold, delta,
		 [&](long x) { zone_page_state_add(x, zone, item); });
}

void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
	struct per_cpu_nodestat *pcp = this_cpu_ptr(pgdat->per_cpu_nodestats);
	diff_mod(pcp->vm_node_stat_diff + item, pcp->stat_threshold, delta,
		 [&](long x) { node_page_state_add(x, pgdat, item); });
}

void __inc_zone_state(struct zone *zone, enum zone_stat_item item)
{
	struct per_cpu_pageset *pcp = this_cpu_ptr(zone->pageset);
	diff_inc(pcp->vm_stat_diff + item, pcp->stat_threshold,
		 [&](long x) { zone_page_state_add(x, zone, item); });
}

void __dec_zone_state(struct zone *zone, enum zone_stat_item item)
{
	struct per_cpu_pageset *pcp = this_cpu_ptr(zone->pageset);
	diff_dec(pcp->vm_stat_diff + item, pcp->stat_threshold,
		 [&](long x) { zone_page_state_add(x, zone, item); });
}

void __inc_node_state(struct pglist_data *pgdat, enum node_stat_item item)
{
	struct per_cpu_nodestat *pcp = this_cpu_ptr(pgdat->per_cpu_nodestats);
	diff_inc(pcp->vm_node_stat_diff + item, pcp->stat_threshold,
		 [&](long x) { node_page_state_add(x, pgdat, item); });
}

void __dec_node_state(struct pglist_data *pgdat, enum node_stat_item item)
{
	struct per_cpu_nodestat *pcp = this_cpu_ptr(pgdat->per_cpu_nodestats);
	diff_dec(pcp->vm_node_stat_diff + item, pcp->stat_threshold,
		 [&](long x) { node_page_state_add(x, pgdat, item); });
}

void __inc_zone_page_state(struct page *page, enum zone_stat_item item)
{
	__inc_zone_state(page_zone(page), item);
}
void __dec_zone_page_state(struct page *page, enum zone_stat_item item)
{
	__dec_zone_state(page_zone(page), item);
}
void __inc_node_page_state(struct page *page, enum node_stat_item item)
{
	__inc_node_state(page_pgdat(page), item);
}
void __dec_node_page_state(struct page *page, enum node_stat_item item)
{
	__dec_node_state(page_pgdat(page), item);
}

/* --- updates safe in any context ------------------------------------------------------------------ */

/*
 * One compare-and-exchange on this CPU's differential; s is 0 to modify, 1 to increment and
 * -1 to decrement (which decides how far past the threshold the fold goes).
 */
template <typename Fold>
static inline void diff_mod_any_context(s8 *p, const s8 *threshold, long delta, int s, Fold fold)
{
	long o, n, t, z;

	do {
		z = 0;
		t = READ_ONCE(*threshold);
		o = READ_ONCE(*p);
		n = delta + o;
		if (n > t || n < -t) {
			long os = s * (t >> 1);
			z = n + os;
			n = -os;
		}
	} while (!__atomic_compare_exchange_n(p, (s8 *)&o, (s8)n, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_RELAXED));
	if (z)
		fold(z);
}

static void mod_zone_state(struct zone *zone, enum zone_stat_item item, long delta, int s)
{
	struct per_cpu_pageset *pcp = this_cpu_ptr(zone->pageset);
	diff_mod_any_context(pcp->vm_stat_diff + item, &pcp->stat_threshold, delta, s,
			     [&](long z) { zone_page_state_add(z, zone, item); });
}

static void mod_node_state(struct pglist_data *pgdat, enum node_stat_item item, long delta, int s)
{
	struct per_cpu_nodestat *pcp = this_cpu_ptr(pgdat->per_cpu_nodestats);
	diff_mod_any_context(pcp->vm_node_stat_diff + item, &pcp->stat_threshold, delta, s,
			     [&](long z) { node_page_state_add(z, pgdat, item); });
}

void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	mod_zone_state(zone, item, delta, 0);
}
void inc_zone_page_state(struct page *page, enum zone_stat_item item)
{
	mod_zone_state(page_zone(page), item, 1, 1);
}
void dec_zone_page_state(struct page *page, enum zone_stat_item item)
{
	mod_zone_state(page_zone(page), item, -1, -1);
}
void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
	mod_node_state(pgdat, item, delta, 0);
}
void inc_node_state(struct pglist_data *pgdat, enum node_stat_item item)
{
	mod_node_state(pgdat, item, 1, 1);
}
void inc_node_page_state(struct page *page, enum node_stat_item item)
{
	mod_node_state(page_pgdat(page), item, 1, 1);
}
void dec_node_page_state(struct page *page, enum node_stat_item item)
{
	mod_node_state(page_pgdat(page), item, -1, -1);
}

/* --- thresholds ------------------------------------------------------------------------------------ */

int calculate_pressure_threshold(struct zone *zone)
{
	int watermark_distance = (int)(low_wmark_pages(zone) - min_wmark_pages(zone));
	int threshold = max(1, watermark_distance / max(1, (int)num_online_cpus()));
	return min(125, threshold);
}

int calculate_normal_threshold(struct zone *zone)
{
	int mem = (int)(zone_managed_pages(zone) >> (27 - PAGE_SHIFT));
	int threshold = 2 * fls(num_online_cpus()) * (1 + fls((unsigned int)mem));
	return min(125, threshold);
}

void refresh_zone_stat_thresholds(void)
{
	struct pglist_data *pgdat;
	struct zone *zone;
	unsigned int cpu;

	for_each_online_pgdat(pgdat) {
		if (!pgdat->per_cpu_nodestats)
			continue;
		for_each_online_cpu(cpu)
			per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->stat_threshold = 0;
	}
	for_each_populated_zone(zone) {
		struct pglist_data *zpgdat = zone->zone_pgdat;
		/* The shared boot set keeps threshold 0: every change folds at once. */
		if (zone->pageset == &boot_pageset)
			continue;
		int threshold = calculate_normal_threshold(zone);
		for_each_online_cpu(cpu) {
			per_cpu_ptr(zone->pageset, cpu)->stat_threshold = (s8)threshold;
			if (zpgdat->per_cpu_nodestats && zpgdat->per_cpu_nodestats != &boot_nodestats) {
				struct per_cpu_nodestat *ns = per_cpu_ptr(zpgdat->per_cpu_nodestats, cpu);
				if (ns->stat_threshold < threshold)
					ns->stat_threshold = (s8)threshold;
			}
		}
		/* Below this level the allocator reads an exact free count. */
		unsigned long max_drift = num_online_cpus() * (unsigned long)threshold;
		if (max_drift > low_wmark_pages(zone) - min_wmark_pages(zone))
			zone->percpu_drift_mark = high_wmark_pages(zone) + max_drift;
	}
}

void set_pgdat_percpu_threshold(pg_data_t *pgdat, int (*calculate_pressure)(struct zone *))
{
	for (int i = 0; i < pgdat->nr_zones; i++) {
		struct zone *zone = &pgdat->node_zones[i];
		unsigned int cpu;
		if (!zone->percpu_drift_mark || zone->pageset == &boot_pageset)
			continue;
		int threshold = calculate_pressure(zone);
		for_each_online_cpu(cpu)
			per_cpu_ptr(zone->pageset, cpu)->stat_threshold = (s8)threshold;
	}
}

/* --- folding ----------------------------------------------------------------------------------------- */

static int fold_diff(long *zone_diff, long *numa_diff, long *node_diff)
{
	int changes = 0;

	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		if (zone_diff[i]) {
			atomic64_add(zone_diff[i], &vm_zone_stat[i]);
			changes++;
		}
	for (int i = 0; i < NR_VM_NUMA_STAT_ITEMS; i++)
		if (numa_diff[i]) {
			atomic64_add(numa_diff[i], &vm_numa_stat[i]);
			changes++;
		}
	for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
		if (node_diff[i]) {
			atomic64_add(node_diff[i], &vm_node_stat[i]);
			changes++;
		}
	return changes;
}

int refresh_cpu_vm_stats(bool do_pagesets)
{
	struct pglist_data *pgdat;
	struct zone *zone;
	long global_zone_diff[NR_VM_ZONE_STAT_ITEMS] = {};
	long global_numa_diff[NR_VM_NUMA_STAT_ITEMS] = {};
	long global_node_diff[NR_VM_NODE_STAT_ITEMS] = {};
	int changes = 0;

	for_each_populated_zone(zone) {
		struct per_cpu_pageset *p = this_cpu_ptr(zone->pageset);
		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
			long v = __atomic_exchange_n(&p->vm_stat_diff[i], (s8)0, __ATOMIC_SEQ_CST);
			if (v) {
				atomic64_add(v, &zone->vm_stat[i]);
				global_zone_diff[i] += v;
				p->expire = 3;
			}
		}
		for (int i = 0; i < NR_VM_NUMA_STAT_ITEMS; i++) {
			long v = __atomic_exchange_n(&p->vm_numa_stat_diff[i], (u16)0, __ATOMIC_SEQ_CST);
			if (v) {
				atomic64_add(v, &zone->vm_numa_stat[i]);
				global_numa_diff[i] += v;
				p->expire = 3;
			}
		}
		if (do_pagesets) {
			/* Lists of remote zones are drained after three quiet folds. */
			if (!p->expire || !p->pcp.count)
				continue;
			if (zone_to_nid(zone) == numa_node_id()) {
				p->expire = 0;
				continue;
			}
			if (--p->expire)
				continue;
			if (p->pcp.count) {
				drain_zone_pages(zone, &p->pcp);
				changes++;
			}
		}
	}
	for_each_online_pgdat(pgdat) {
		if (!pgdat->per_cpu_nodestats)
			continue;
		struct per_cpu_nodestat *p = this_cpu_ptr(pgdat->per_cpu_nodestats);
		for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
			long v = __atomic_exchange_n(&p->vm_node_stat_diff[i], (s8)0, __ATOMIC_SEQ_CST);
			if (v) {
				atomic64_add(v, &pgdat->vm_stat[i]);
				global_node_diff[i] += v;
			}
		}
	}
	changes += fold_diff(global_zone_diff, global_numa_diff, global_node_diff);
	return changes;
}

void cpu_vm_stats_fold(int cpu)
{
	struct pglist_data *pgdat;
	struct zone *zone;
	long global_zone_diff[NR_VM_ZONE_STAT_ITEMS] = {};
	long global_numa_diff[NR_VM_NUMA_STAT_ITEMS] = {};
	long global_node_diff[NR_VM_NODE_STAT_ITEMS] = {};

	for_each_populated_zone(zone) {
		struct per_cpu_pageset *p = per_cpu_ptr(zone->pageset, cpu);
		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
			if (p->vm_stat_diff[i]) {
				long v = p->vm_stat_diff[i];
				p->vm_stat_diff[i] = 0;
				atomic64_add(v, &zone->vm_stat[i]);
				global_zone_diff[i] += v;
			}
		for (int i = 0; i < NR_VM_NUMA_STAT_ITEMS; i++)
			if (p->vm_numa_stat_diff[i]) {
				long v = p->vm_numa_stat_diff[i];
				p->vm_numa_stat_diff[i] = 0;
				atomic64_add(v, &zone->vm_numa_stat[i]);
				global_numa_diff[i] += v;
			}
	}
	for_each_online_pgdat(pgdat) {
		if (!pgdat->per_cpu_nodestats)
			continue;
		struct per_cpu_nodestat *p = per_cpu_ptr(pgdat->per_cpu_nodestats, cpu);
		for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
			if (p->vm_node_stat_diff[i]) {
				long v = p->vm_node_stat_diff[i];
				p->vm_node_stat_diff[i] = 0;
				atomic64_add(v, &pgdat->vm_stat[i]);
				global_node_diff[i] += v;
			}
	}
	fold_diff(global_zone_diff, global_numa_diff, global_node_diff);
}

void drain_zonestat(struct zone *zone, struct per_cpu_pageset *pset)
{
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		if (pset->vm_stat_diff[i]) {
			long v = pset->vm_stat_diff[i];
			pset->vm_stat_diff[i] = 0;
			zone_page_state_add(v, zone, (enum zone_stat_item)i);
		}
	for (int i = 0; i < NR_VM_NUMA_STAT_ITEMS; i++)
		if (pset->vm_numa_stat_diff[i]) {
			long v = pset->vm_numa_stat_diff[i];
			pset->vm_numa_stat_diff[i] = 0;
			zone_numa_state_add(v, zone, (enum numa_stat_item)i);
		}
}

bool need_update(int cpu)
{
	struct zone *zone;

	for_each_populated_zone(zone) {
		struct per_cpu_pageset *p = per_cpu_ptr(zone->pageset, cpu);
		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
			if (p->vm_stat_diff[i])
				return true;
		for (int i = 0; i < NR_VM_NUMA_STAT_ITEMS; i++)
			if (p->vm_numa_stat_diff[i])
				return true;
	}
	return false;
}

/*
 * A CPU about to stop its tick for idle folds its pending differences first, so the global
 * counters are not left stale while it sleeps.
 */
void quiet_vmstat(void)
{
	if (system_state != SYSTEM_RUNNING)
		return;
	if (!need_update(smp_processor_id()))
		return;
	refresh_cpu_vm_stats(false);
}

/* The NUMA switch: turning it off clears every NUMA counter. */
int sysctl_vm_numa_stat_set(int val)
{
	struct zone *zone;
	unsigned int cpu;

	if (val < 0 || val > 1)
		return -EINVAL;
	if (val == sysctl_vm_numa_stat)
		return 0;
	sysctl_vm_numa_stat = val;
	if (val) {
		static_branch_enable(&vm_numa_stat_key);
		pr_info("enable numa statistics\n");
		return 0;
	}
	static_branch_disable(&vm_numa_stat_key);
	for_each_populated_zone(zone) {
		for (int i = 0; i < NR_VM_NUMA_STAT_ITEMS; i++)
			atomic_long_set(&zone->vm_numa_stat[i], 0);
		for_each_online_cpu(cpu)
			memset(per_cpu_ptr(zone->pageset, cpu)->vm_numa_stat_diff, 0,
			       sizeof(zone->pageset->vm_numa_stat_diff));
	}
	for (int i = 0; i < NR_VM_NUMA_STAT_ITEMS; i++)
		atomic_long_set(&vm_numa_stat[i], 0);
	pr_info("disable numa statistics, and clear numa counters\n");
	return 0;
}

/*
 * Start-up of the memory-management internals of process 1, once work queues exist: the work
 * queue that drains other CPUs' page lists, and the nodes that have CPUs.
 */
void init_mm_internals(void)
{
	unsigned int cpu;

	mm_percpu_wq = alloc_workqueue("mm_percpu_wq", WQ_MEM_RECLAIM, 0);
	BUG_ON(!mm_percpu_wq);

	for_each_online_cpu(cpu) {
		int node = cpu_to_node((int)cpu);
		if (node >= 0)
			node_set_state(node, N_CPU);
	}
}

/* --- vm sysctls of the statistics ------------------------------------------------------------ */

static void refresh_vm_stats(struct work_struct *work)
{
	(void)work;
	refresh_cpu_vm_stats(true);
}

/* stat_refresh: fold every CPU's differences now, then report any total that went negative. */
static int vmstat_refresh(struct ctl_table *table, int write, void *buffer, size_t *lenp,
			  loff_t *ppos)
{
	(void)table;
	(void)buffer;
	int err = schedule_on_each_cpu(refresh_vm_stats);
	if (err)
		return err;
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
		long val = atomic_long_read(&vm_zone_stat[i]);
		if (val < 0) {
			pr_warn("%s: %s %ld\n", "vmstat_refresh", vmstat_text[i], val);
			err = -EINVAL;
		}
	}
	for (int i = 0; i < NR_VM_NUMA_STAT_ITEMS; i++) {
		long val = atomic_long_read(&vm_numa_stat[i]);
		if (val < 0) {
			pr_warn("%s: %s %ld\n", "vmstat_refresh", vmstat_text[NR_VM_ZONE_STAT_ITEMS + i], val);
			err = -EINVAL;
		}
	}
	if (err)
		return err;
	if (write)
		*ppos += (loff_t)*lenp;
	else
		*lenp = 0;
	return 0;
}

static DEFINE_MUTEX(vm_numa_stat_lock);

static int sysctl_vm_numa_stat_handler(struct ctl_table *table, int write, void *buffer,
				       size_t *lenp, loff_t *ppos)
{
	mutex_guard g(&vm_numa_stat_lock);
	int val = sysctl_vm_numa_stat;
	struct ctl_table t = *table;
	t.data = &val;
	int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	return sysctl_vm_numa_stat_set(val);
}

static struct ctl_table vmstat_table[] = {
	{ .procname = "stat_interval", .data = &sysctl_stat_interval, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec_jiffies },
	{ .procname = "stat_refresh", .mode = 0600, .proc_handler = vmstat_refresh },
	{ .procname = "numa_stat", .data = &sysctl_vm_numa_stat, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = sysctl_vm_numa_stat_handler, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE },
	{},
};

static int __init vmstat_sysctl_init(void)
{
	register_sysctl("vm", vmstat_table);
	return 0;
}
fs_initcall(vmstat_sysctl_init);
