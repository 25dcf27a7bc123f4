/*
 * Virtual-memory statistics: zone, NUMA and node counters kept as atomic totals plus small
 * per-CPU differentials, and the per-CPU event counters.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/mmzone.h>
#include <quarn/percpu.h>
#include <quarn/jump_label.h>

#define FOR_ALL_ZONES(xx) xx##_DMA, xx##_DMA32, xx##_NORMAL, xx##_MOVABLE

enum vm_event_item {
	PGPGIN, PGPGOUT, PSWPIN, PSWPOUT,
	FOR_ALL_ZONES(PGALLOC),
	FOR_ALL_ZONES(ALLOCSTALL),
	FOR_ALL_ZONES(PGSCAN_SKIP),
	PGFREE, PGACTIVATE, PGDEACTIVATE, PGLAZYFREE,
	PGFAULT, PGMAJFAULT,
	PGLAZYFREED,
	PGREFILL,
	PGSTEAL_RAROZE, PGSTEAL_DIRECT,
	PGSCAN_RAROZE, PGSCAN_DIRECT,
	PGSCAN_DIRECT_THROTTLE,
	PGSCAN_ZONE_RECLAIM_FAILED,
	PGINODESTEAL, SLABS_SCANNED, RAROZE_INODESTEAL,
	RAROZE_LOW_WMARK_HIT_QUICKLY, RAROZE_HIGH_WMARK_HIT_QUICKLY,
	PAGEOUTRUN,
	PGROTATED,
	DROP_PAGECACHE, DROP_SLAB,
	OOM_KILL,
	NUMA_PTE_UPDATES, NUMA_HUGE_PTE_UPDATES, NUMA_HINT_FAULTS, NUMA_HINT_FAULTS_LOCAL,
	NUMA_PAGE_MIGRATE,
	PGMIGRATE_SUCCESS, PGMIGRATE_FAIL,
	COMPACTMIGRATE_SCANNED, COMPACTFREE_SCANNED,
	COMPACTISOLATED,
	COMPACTSTALL, COMPACTFAIL, COMPACTSUCCESS,
	KCOMPACTD_WAKE,
	KCOMPACTD_MIGRATE_SCANNED, KCOMPACTD_FREE_SCANNED,
	HTLB_BUDDY_PGALLOC, HTLB_BUDDY_PGALLOC_FAIL,
	UNEVICTABLE_PGCULLED,
	UNEVICTABLE_PGSCANNED,
	UNEVICTABLE_PGRESCUED,
	UNEVICTABLE_PGMLOCKED,
	UNEVICTABLE_PGMUNLOCKED,
	UNEVICTABLE_PGCLEARED,
	UNEVICTABLE_PGSTRANDED,
	THP_FAULT_ALLOC, THP_FAULT_FALLBACK,
	THP_COLLAPSE_ALLOC, THP_COLLAPSE_ALLOC_FAILED,
	THP_FILE_ALLOC, THP_FILE_MAPPED,
	THP_SPLIT_PAGE, THP_SPLIT_PAGE_FAILED, THP_DEFERRED_SPLIT_PAGE,
	THP_SPLIT_PMD, THP_SPLIT_PUD,
	THP_ZERO_PAGE_ALLOC, THP_ZERO_PAGE_ALLOC_FAILED,
	THP_SWPOUT, THP_SWPOUT_FALLBACK,
	BALLOON_INFLATE, BALLOON_DEFLATE, BALLOON_MIGRATE,
	SWAP_RA, SWAP_RA_HIT,
	NR_VM_EVENT_ITEMS
};
static_assert(NR_VM_EVENT_ITEMS == 85, "85 event counters");

extern const char *const vmstat_text[];

struct vm_event_state {
	unsigned long event[NR_VM_EVENT_ITEMS];
};
DECLARE_PER_CPU(struct vm_event_state, vm_event_states);

static inline void __count_vm_event(enum vm_event_item item)
{
	this_cpu_ptr(&vm_event_states)->event[item]++;
}
static inline void count_vm_event(enum vm_event_item item)
{
	this_cpu_ptr(&vm_event_states)->event[item]++;
}
static inline void __count_vm_events(enum vm_event_item item, long delta)
{
	this_cpu_ptr(&vm_event_states)->event[item] += delta;
}
static inline void count_vm_events(enum vm_event_item item, long delta)
{
	this_cpu_ptr(&vm_event_states)->event[item] += delta;
}
#define __count_zid_vm_events(item, zid, delta) \
	__count_vm_events((enum vm_event_item)((int)item##_NORMAL - (int)ZONE_NORMAL + (int)(zid)), delta)

void all_vm_events(unsigned long *ret);
void sum_vm_events(unsigned long *ret);
void vm_events_fold_cpu(int cpu);

/* Global totals. */
extern atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
extern atomic_long_t vm_numa_stat[NR_VM_NUMA_STAT_ITEMS];
extern atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];

static inline void zone_page_state_add(long x, struct zone *zone, enum zone_stat_item item)
{
	atomic64_add(x, &zone->vm_stat[item]);
	atomic64_add(x, &vm_zone_stat[item]);
}
static inline void node_page_state_add(long x, struct pglist_data *pgdat, enum node_stat_item item)
{
	atomic64_add(x, &pgdat->vm_stat[item]);
	atomic64_add(x, &vm_node_stat[item]);
}
static inline void zone_numa_state_add(long x, struct zone *zone, enum numa_stat_item item)
{
	atomic64_add(x, &zone->vm_numa_stat[item]);
	atomic64_add(x, &vm_numa_stat[item]);
}

static inline unsigned long global_zone_page_state(enum zone_stat_item item)
{
	long x = atomic_long_read(&vm_zone_stat[item]);
	return x < 0 ? 0 : (unsigned long)x;
}
static inline unsigned long global_node_page_state(enum node_stat_item item)
{
	long x = atomic_long_read(&vm_node_stat[item]);
	return x < 0 ? 0 : (unsigned long)x;
}
static inline unsigned long global_numa_state(enum numa_stat_item item)
{
	return (unsigned long)atomic_long_read(&vm_numa_stat[item]);
}
static inline unsigned long zone_page_state(struct zone *zone, enum zone_stat_item item)
{
	long x = atomic_long_read(&zone->vm_stat[item]);
	return x < 0 ? 0 : (unsigned long)x;
}
/* The total plus every online CPU's pending difference, clamped at 0. */
unsigned long zone_page_state_snapshot(struct zone *zone, enum zone_stat_item item);
unsigned long node_page_state(struct pglist_data *pgdat, enum node_stat_item item);
unsigned long sum_zone_node_page_state(int node, enum zone_stat_item item);
unsigned long sum_zone_numa_state(int node, enum numa_stat_item item);

#define global_page_state(item) global_zone_page_state(item)

/* "__" forms need interrupts off; the others are safe in any context. */
void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void __inc_zone_state(struct zone *zone, enum zone_stat_item item);
void __dec_zone_state(struct zone *zone, enum zone_stat_item item);
void __inc_zone_page_state(struct page *page, enum zone_stat_item item);
void __dec_zone_page_state(struct page *page, enum zone_stat_item item);
void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta);
void __inc_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void __dec_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void __inc_node_page_state(struct page *page, enum node_stat_item item);
void __dec_node_page_state(struct page *page, enum node_stat_item item);
/*
 * NUMA counters have no threshold: the 16-bit differential folds only when it is about to wrap.
 * `diff` is this CPU's array of the zone (for callers that count several items at once).
 */
static __always_inline void __inc_numa_diff(struct zone *zone, u16 *diff, enum numa_stat_item item)
{
	u16 v = (u16)(diff[item] + 1);

	if (unlikely(v > U16_MAX - 2)) {
		zone_numa_state_add(v, zone, item);
		v = 0;
	}
	diff[item] = v;
}
static __always_inline void __inc_numa_state(struct zone *zone, enum numa_stat_item item)
{
	__inc_numa_diff(zone, this_cpu_ptr(zone->pageset)->vm_numa_stat_diff, item);
}

void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void inc_zone_page_state(struct page *page, enum zone_stat_item item);
void dec_zone_page_state(struct page *page, enum zone_stat_item item);
void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta);
void inc_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void inc_node_page_state(struct page *page, enum node_stat_item item);
void dec_node_page_state(struct page *page, enum node_stat_item item);

static inline void __mod_zone_freepage_state(struct zone *zone, int nr_pages, int migratetype)
{
	__mod_zone_page_state(zone, NR_FREE_PAGES, nr_pages);
	if (is_migrate_cma(migratetype))
		__mod_zone_page_state(zone, NR_FREE_CMA_PAGES, nr_pages);
}

/* Thresholds and folding. */
int calculate_normal_threshold(struct zone *zone);
int calculate_pressure_threshold(struct zone *zone);
void refresh_zone_stat_thresholds(void);
void set_pgdat_percpu_threshold(pg_data_t *pgdat, int (*calculate_pressure)(struct zone *));
int refresh_cpu_vm_stats(bool do_pagesets);
void cpu_vm_stats_fold(int cpu);
void drain_zonestat(struct zone *zone, struct per_cpu_pageset *pset);
bool need_update(int cpu);

/* The NUMA-statistics switch; the allocator counts NUMA events only while it is on. */
extern int sysctl_vm_numa_stat;
DECLARE_STATIC_KEY_TRUE(vm_numa_stat_key);
static __always_inline bool vm_numa_stat_enabled(void)
{
	return static_branch_likely(&vm_numa_stat_key);
}
int sysctl_vm_numa_stat_set(int val);

void init_mm_internals(void);

void quiet_vmstat(void);
