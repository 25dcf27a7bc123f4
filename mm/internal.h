/* Shared internals of the page allocator's files: the request record and its internal flags. */
#pragma once
#include <quarn/mm.h>
#include <quarn/gfp.h>
#include <quarn/mmzone.h>
#include <quarn/vmstat.h>
#include <quarn/cpumask.h>
#include <quarn/jump_label.h>
#include <quarn/slab.h>
#include <quarn/migrate.h>

/*
 * The error-injection hook of the page allocator: it answers false, and an injector that
 * overrides it to force failures turns the key on first, so that without one the check
 * costs nothing.
 */
DECLARE_STATIC_KEY_FALSE(fail_page_alloc_key);
bool should_fail_alloc_page(gfp_t gfp_mask, unsigned int order);

/* One allocation request. */
struct alloc_context {
	struct zonelist *zonelist;
	nodemask_t *nodemask;
	struct zoneref *preferred_zoneref;
	int migratetype;
	enum zone_type high_zoneidx;
	bool spread_dirty_pages;
};

/* Internal allocation flags. */
enum : unsigned int {
	PA_WMARK_MIN = 0,
	PA_WMARK_LOW = 1,
	PA_WMARK_HIGH = 2,
	PA_WMARK_MASK = 3,
	PA_IGNORE_WMARK = 0x4,
	PA_RESERVE_OOM = 0x8,
	PA_RESERVE_ATOMIC = 0x10,
	PA_RESERVE_HIGH = 0x20,
	PA_CPUSET = 0x40,
	PA_USE_CMA = 0x80,
	PA_NO_FRAGMENT = 0x100,
	PA_WAKE_RAROZE = 0x200,
};
static_assert((unsigned int)PA_RESERVE_HIGH == (unsigned int)___GFP_HIGH, "the high-reserve flag is the mask's __GFP_HIGH bit");

static inline struct zone *ac_classzone(const struct alloc_context *ac)
{
	return ac->preferred_zoneref->zone;
}

/* Fast path (page_alloc.cpp). */
struct page *get_page_from_freelist(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
				    const struct alloc_context *ac);
bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
			 int classzone_idx, unsigned int alloc_flags, long free_pages);
bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
		       unsigned int alloc_flags);
bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark,
			    int classzone_idx);
bool unreserve_highatomic_pageblock(const struct alloc_context *ac, bool force);
int find_suitable_fallback(struct free_area *area, unsigned int order, int migratetype,
			   bool only_stealable, bool *can_steal);
int move_freepages_block(struct zone *zone, struct page *page, int migratetype,
			 int *num_movable);
void prep_new_page(struct page *page, unsigned int order, gfp_t gfp_flags,
		   unsigned int alloc_flags);
void post_alloc_hook(struct page *page, unsigned int order, gfp_t gfp_flags);
void set_pageblock_migratetype(struct page *page, int migratetype);
struct page *__rmqueue_smallest(struct zone *zone, unsigned int order, int migratetype);

/* Slow path (page_alloc_slow.cpp). */
struct page *__alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order,
				    struct alloc_context *ac);
void warn_alloc(gfp_t gfp_mask, nodemask_t *nodemask, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));

/* Freeing (page_free.cpp). */
bool free_pages_prepare(struct page *page, unsigned int order, bool check_free);
void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone,
		     unsigned int order, int migratetype);
void free_one_page(struct zone *zone, struct page *page, unsigned long pfn, unsigned int order,
		   int migratetype);
void __free_pages_ok(struct page *page, unsigned int order);
void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pages *pcp);
void drain_pages(unsigned int cpu);
void drain_pages_zone(unsigned int cpu, struct zone *zone);
/* Runs the work that drains other CPUs' per-CPU page lists; created by init_mm_internals(). */
extern struct workqueue_struct *mm_percpu_wq;
int zone_batchsize(struct zone *zone);
void pageset_init(struct per_cpu_pageset *p);
void pageset_set_high_and_batch(struct zone *zone, struct per_cpu_pageset *pcp);
void zone_pcp_init(struct zone *zone);
/* Per-CPU lists for a zone that had none (its first memory came online). */
void setup_zone_pageset(struct zone *zone);
void zone_pcp_update(struct zone *zone);
void zone_pcp_reset(struct zone *zone);
int page_alloc_cpu_dead(unsigned int cpu);
bool free_pages_check(struct page *page);
void check_new_page_bad(struct page *page);
bool check_new_page(struct page *page);
DECLARE_PER_CPU(struct per_cpu_pageset, boot_pageset);
DECLARE_PER_CPU(struct per_cpu_nodestat, boot_nodestats);

/*
 * Every possible CPU has page sets; the boot CPU always counts, even while nothing has marked
 * CPUs possible yet.
 */
#define for_each_pageset_cpu(cpu)                                                            \
	for ((cpu) = 0; (cpu) < nr_cpu_ids; (cpu)++)                                          \
		if (!cpu_possible(cpu) && (cpu) != (unsigned int)smp_processor_id())          \
			;                                                                     \
		else

/* The pcp migrate type a free page carries while on a per-CPU list. */
static inline int get_pcppage_migratetype(struct page *page) { return (int)page->index; }
static inline void set_pcppage_migratetype(struct page *page, int mt) { page->index = (unsigned long)mt; }

/* Buddy list helpers (zone lock held). */
static inline void set_buddy_order(struct page *page, unsigned int order)
{
	set_page_private(page, order);
	__SetPageBuddy(page);
}
static inline void rmv_page_order(struct page *page)
{
	__ClearPageBuddy(page);
	set_page_private(page, 0);
}
static inline void add_to_free_area(struct page *page, struct free_area *area, int migratetype)
{
	list_add(&page->lru, &area->free_list[migratetype]);
	area->nr_free++;
}
static inline void add_to_free_area_tail(struct page *page, struct free_area *area,
					 int migratetype)
{
	list_add_tail(&page->lru, &area->free_list[migratetype]);
	area->nr_free++;
}
static inline void move_to_free_area(struct page *page, struct free_area *area, int migratetype)
{
	list_move(&page->lru, &area->free_list[migratetype]);
}
static inline void del_page_from_free_area(struct page *page, struct free_area *area)
{
	list_del(&page->lru);
	rmv_page_order(page);
	area->nr_free--;
}
static inline struct page *get_page_from_free_area(struct free_area *area, int migratetype)
{
	return list_first_entry_or_null(&area->free_list[migratetype], struct page, lru);
}
static inline bool free_area_empty(struct free_area *area, int migratetype)
{
	return list_empty(&area->free_list[migratetype]);
}
/* The buddy heads a free block of this order in the same zone. */
static inline bool page_is_buddy(struct page *page, struct page *buddy, unsigned int order)
{
	if (!PageBuddy(buddy) || buddy_order(buddy) != order)
		return false;
	return page_zonenum(page) == page_zonenum(buddy) && page_to_nid(page) == page_to_nid(buddy);
}
static inline unsigned long __find_buddy_pfn(unsigned long page_pfn, unsigned int order)
{
	return page_pfn ^ (1UL << order);
}

/* Watermarks (watermarks.cpp). */
extern int watermark_boost_factor;

/* Shuffling (shuffle.cpp). */
bool shuffle_enabled(void);
void add_to_free_area_random(struct page *page, struct free_area *area, int migratetype);
void __shuffle_free_memory(pg_data_t *pgdat);
void __shuffle_zone(struct zone *z);
/* ctl 0 enables shuffling, 1 disables it for good. */
void page_alloc_shuffle(int ctl);
/* One compaction run over one zone. */
struct compact_control {
	struct list_head freepages;	/* isolated free blocks, later order-0 target pages */
	struct list_head migratepages; /* pages to move */
	unsigned long nr_freepages;
	unsigned long nr_migratepages;
	unsigned long free_pfn;	      /* the free scanner's position (downwards) */
	unsigned long migrate_pfn;    /* the migration scanner's position (upwards) */
	unsigned long fast_start_pfn; /* lowest free page the fast migration search chose */
	unsigned long total_migrate_scanned;
	unsigned long total_free_scanned;
	unsigned long nr_moved;
	unsigned short fast_search_fail; /* consecutive failures of the fast searches */
	short search_order;		 /* where the fast free search starts */
	struct zone *zone;
	int order; /* -1: compact the whole zone */
	int migratetype;
	enum migrate_mode mode;
	gfp_t gfp_mask;
	int classzone_idx;
	unsigned int alloc_flags;
	bool kcompactd;
	bool ignore_skip_hint;
	bool no_set_skip_hint;
	bool ignore_block_suitable;
	bool direct_compaction;
	bool whole_zone;
	bool contended;
	bool rescan;
	bool fast_find_block; /* the block being scanned was chosen (and marked) by the fast search */
};

/* A direct compaction waiting for a block of its order: the freeing path hands one over. */
struct capture_control {
	struct compact_control *cc;
	struct page *page;
};

struct kernel_param;
/* The "page_alloc.shuffle" parameter's operations: a boolean; false disables shuffling for good. */
int shuffle_store(const char *val, const struct kernel_param *kp);
int shuffle_show(char *buffer, const struct kernel_param *kp);

/* Zone lists (zonelist.cpp). */
extern const char *const numa_zonelist_order_name;
void build_all_zonelists_init(void);

/* Boot zone set-up (mm_init.cpp). */
extern unsigned long dma_reserve;
extern unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
extern unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];
extern unsigned long zone_movable_pfn[MAX_NUMNODES];
void memmap_init_zone(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
		      bool hotplug, struct vmem_altmap *altmap);
void __init_single_page(struct page *page, unsigned long pfn, unsigned long zone, int nid);

/* Statistics set-up (vmstat.cpp). */
void vmstat_setup_boot_pagesets(void);

extern volatile unsigned long jiffies;
