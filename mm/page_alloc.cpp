/*
 * The buddy allocator's allocation fast path: the request context, the zone walk with its
 * watermark tests, per-CPU order-0 lists, splitting of larger blocks, migrate-type fallback
 * and the high-order atomic reserve; also the pageblock flag bits.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/mm.h>
#include <quarn/topology.h>
#include <quarn/sched.h>
#include "internal.h"
#include <quarn/swap.h>
#include "reclaim_hooks.h"
#include <quarn/writeback.h>

int page_group_by_mobility_disabled;
gfp_t gfp_allowed_mask = 0x7fffff & ~(___GFP_IO | ___GFP_FS | ___GFP_DIRECT_RECLAIM |
				      ___GFP_RAROZE_RECLAIM);
static_assert((0x7fffffu & ~(0x40u | 0x80u | 0x400u | 0x800u)) == 0x7ff33f, "boot allocation mask");

/* Node reclaim, background reclaim and dirty limits belong to reclaim and writeback. */
extern int node_reclaim_mode;
#define NODE_RECLAIM_NOSCAN (-2)
#define NODE_RECLAIM_FULL   (-1)

/* --- pageblock flags ------------------------------------------------------------------------ */

static unsigned long *get_pageblock_bitmap(unsigned long pfn)
{
	return section_to_usemap(__pfn_to_section(pfn));
}

static unsigned long pfn_to_bitidx(unsigned long pfn)
{
	pfn &= PAGES_PER_SECTION - 1;
	return (pfn >> pageblock_order) * NR_PAGEBLOCK_BITS;
}

unsigned long get_pfnblock_flags_mask(struct page *page, unsigned long pfn,
				      unsigned long end_bitidx, unsigned long mask)
{
	(void)page;
	unsigned long *bitmap = get_pageblock_bitmap(pfn);
	unsigned long bitidx = pfn_to_bitidx(pfn);
	unsigned long word_bitidx = bitidx / BITS_PER_LONG;
	bitidx &= BITS_PER_LONG - 1;

	unsigned long word = READ_ONCE(bitmap[word_bitidx]);
	bitidx += end_bitidx;
	return (word >> (BITS_PER_LONG - bitidx - 1)) & mask;
}

void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn,
			     unsigned long end_bitidx, unsigned long mask)
{
	(void)page;
	unsigned long *bitmap = get_pageblock_bitmap(pfn);
	unsigned long bitidx = pfn_to_bitidx(pfn);
	unsigned long word_bitidx = bitidx / BITS_PER_LONG;
	bitidx &= BITS_PER_LONG - 1;

	bitidx += end_bitidx;
	mask <<= (BITS_PER_LONG - bitidx - 1);
	flags <<= (BITS_PER_LONG - bitidx - 1);

	/* Other blocks share the word: replace only this block's field. */
	unsigned long word = READ_ONCE(bitmap[word_bitidx]);
	while (!__atomic_compare_exchange_n(&bitmap[word_bitidx], &word, (word & ~mask) | flags,
					    false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
		;
}

void set_pageblock_migratetype(struct page *page, int migratetype)
{
	if (unlikely(page_group_by_mobility_disabled && migratetype < MIGRATE_PCPTYPES))
		migratetype = MIGRATE_UNMOVABLE;
	set_pfnblock_flags_mask(page, (unsigned long)migratetype, page_to_pfn(page), PB_migrate_end,
				MIGRATETYPE_MASK);
}

/* --- new pages --------------------------------------------------------------------------------- */

bool check_new_page(struct page *page)
{
	return atomic_read(&page->_mapcount) == -1 && !page->mapping &&
	       page_ref_count(page) == 0 && !(page->flags & PAGE_FLAGS_CHECK_AT_PREP) &&
	       !page->mem_cgroup;
}

void check_new_page_bad(struct page *page)
{
	const char *bad_reason = nullptr;
	unsigned long bad_flags = 0;

	if (unlikely(atomic_read(&page->_mapcount) != -1))
		bad_reason = "nonzero mapcount";
	if (unlikely(page->mapping))
		bad_reason = "non-NULL mapping";
	if (unlikely(page_ref_count(page) != 0))
		bad_reason = "nonzero _refcount";
	if (unlikely(PageHWPoison(page))) {
		/* Out of circulation already; nothing to report. */
		page_mapcount_reset(page);
		return;
	}
	if (unlikely(page->flags & PAGE_FLAGS_CHECK_AT_PREP)) {
		bad_reason = "PAGE_FLAGS_CHECK_AT_PREP flag set";
		bad_flags = PAGE_FLAGS_CHECK_AT_PREP;
	}
	if (unlikely(page->mem_cgroup))
		bad_reason = "page still charged to cgroup";
	bad_page(page, bad_reason, bad_flags);
}

/* True when any page of the block is bad (and reported). */
static bool check_new_pages(struct page *page, unsigned int order)
{
	for (unsigned long i = 0; i < (1UL << order); i++) {
		struct page *p = page + i;
		if (unlikely(!check_new_page(p))) {
			check_new_page_bad(p);
			return true;
		}
	}
	return false;
}

void prep_compound_page(struct page *page, unsigned int order)
{
	unsigned long nr_pages = 1UL << order;

	set_compound_page_dtor(page, COMPOUND_PAGE_DTOR);
	set_compound_order(page, order);
	__SetPageHead(page);
	for (unsigned long i = 1; i < nr_pages; i++) {
		struct page *p = page + i;
		set_page_count(p, 0);
		p->mapping = TAIL_MAPPING;
		set_compound_head(p, page);
	}
	atomic_set(&page[1].compound_mapcount, -1);
}

void post_alloc_hook(struct page *page, unsigned int order, gfp_t gfp_flags)
{
	(void)gfp_flags;
	set_page_private(page, 0);
	set_page_count(page, 1);
	if (page_poisoning_enabled())
		kernel_poison_pages(page, 1 << order, 1);
}

static bool free_pages_prezeroed(void)
{
	return page_poisoning_enabled() || want_init_on_free();
}

void prep_new_page(struct page *page, unsigned int order, gfp_t gfp_flags,
		   unsigned int alloc_flags)
{
	post_alloc_hook(page, order, gfp_flags);
	if (!free_pages_prezeroed() && want_init_on_alloc(gfp_flags))
		for (unsigned long i = 0; i < (1UL << order); i++)
			clear_highpage(page + i);
	if (order && (gfp_flags & __GFP_COMP))
		prep_compound_page(page, order);
	if (alloc_flags & PA_IGNORE_WMARK)
		set_page_pfmemalloc(page);
	else
		clear_page_pfmemalloc(page);
}

void split_page(struct page *page, unsigned int order)
{
	for (unsigned long i = 1; i < (1UL << order); i++)
		set_page_count(page + i, 1);
}

/* --- taking blocks off the free lists (zone lock held) ------------------------------------- */

/* Splits a block of order high down to low, returning the upper halves to the lists. */
static void expand(struct page *page, unsigned int low, unsigned int high,
		   struct free_area *area, int migratetype)
{
	unsigned long size = 1UL << high;

	while (high > low) {
		area--;
		high--;
		size >>= 1;
		add_to_free_area(&page[size], area, migratetype);
		set_buddy_order(&page[size], high);
	}
}

struct page *__rmqueue_smallest(struct zone *zone, unsigned int order, int migratetype)
{
	for (unsigned int current_order = order; current_order < MAX_ORDER; ++current_order) {
		struct free_area *area = &zone->free_area[current_order];
		struct page *page = get_page_from_free_area(area, migratetype);
		if (!page)
			continue;
		del_page_from_free_area(page, area);
		expand(page, order, current_order, area, migratetype);
		set_pcppage_migratetype(page, migratetype);
		return page;
	}
	return nullptr;
}

/* Where a request of each type looks when its own lists are empty. */
static const int fallbacks[MIGRATE_TYPES][3] = {
	/* MIGRATE_UNMOVABLE */ { MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE, MIGRATE_TYPES },
	/* MIGRATE_MOVABLE */ { MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE, MIGRATE_TYPES },
	/* MIGRATE_RECLAIMABLE */ { MIGRATE_UNMOVABLE, MIGRATE_MOVABLE, MIGRATE_TYPES },
	/* MIGRATE_HIGHATOMIC */ { MIGRATE_TYPES },
	/* MIGRATE_CMA */ { MIGRATE_TYPES },
	/* MIGRATE_ISOLATE */ { MIGRATE_TYPES },
};

static int move_freepages(struct zone *zone, struct page *start_page, struct page *end_page,
			  int migratetype, int *num_movable)
{
	int pages_moved = 0;

	for (struct page *page = start_page; page <= end_page;) {
		if (!PageBuddy(page)) {
			if (num_movable && (PageLRU(compound_head(page)) || __PageMovable(page)))
				(*num_movable)++;
			page++;
			continue;
		}
		unsigned int order = buddy_order(page);
		move_to_free_area(page, &zone->free_area[order], migratetype);
		page += 1UL << order;
		pages_moved += 1 << order;
	}
	return pages_moved;
}

int move_freepages_block(struct zone *zone, struct page *page, int migratetype,
			 int *num_movable)
{
	if (num_movable)
		*num_movable = 0;
	unsigned long start_pfn = page_to_pfn(page) & ~(pageblock_nr_pages - 1);
	unsigned long end_pfn = start_pfn + pageblock_nr_pages - 1;
	struct page *start_page = pfn_to_page(start_pfn);
	struct page *end_page = start_page + pageblock_nr_pages - 1;

	/* Do not cross zone boundaries. */
	if (!zone_spans_pfn(zone, start_pfn))
		start_page = page;
	if (!zone_spans_pfn(zone, end_pfn))
		return 0;
	return move_freepages(zone, start_page, end_page, migratetype, num_movable);
}

static void change_pageblock_range(struct page *pageblock_page, unsigned int start_order,
				   int migratetype)
{
	unsigned long nr_pageblocks = 1UL << (start_order - pageblock_order);

	while (nr_pageblocks--) {
		set_pageblock_migratetype(pageblock_page, migratetype);
		pageblock_page += pageblock_nr_pages;
	}
}

static bool can_steal_fallback(unsigned int order, int start_mt)
{
	if (order >= pageblock_order / 2 || start_mt == MIGRATE_RECLAIMABLE ||
	    start_mt == MIGRATE_UNMOVABLE || page_group_by_mobility_disabled)
		return true;
	return false;
}

/* Raises the zone's watermarks for a while after a fallback; true when a boost was applied. */
static bool boost_watermark(struct zone *zone)
{
	if (!watermark_boost_factor)
		return false;
	if ((pageblock_nr_pages * 4) > zone_managed_pages(zone))
		return false;
	unsigned long high = zone->_watermark[WMARK_HIGH];
	unsigned long factor = (unsigned long)watermark_boost_factor;
	unsigned long max_boost = (high / 10000) * factor + (high % 10000) * factor / 10000;
	if (!max_boost)
		return false;
	max_boost = max(pageblock_nr_pages, max_boost);
	zone->watermark_boost = min(zone->watermark_boost + pageblock_nr_pages, max_boost);
	return true;
}

static void steal_suitable_fallback(struct zone *zone, struct page *page,
				    unsigned int alloc_flags, int start_type, bool whole_block)
{
	unsigned int current_order = buddy_order(page);
	int free_pages, movable_pages, alike_pages;
	int old_block_type = get_pageblock_migratetype(page);

	/* A high-atomic block moves one block at a time. */
	if (is_migrate_highatomic(old_block_type))
		goto single_page;
	if (current_order >= pageblock_order) {
		change_pageblock_range(page, current_order, start_type);
		goto single_page;
	}
	if (boost_watermark(zone) && (alloc_flags & PA_WAKE_RAROZE))
		set_bit(ZONE_BOOSTED_WATERMARK, &zone->flags);
	if (!whole_block)
		goto single_page;

	free_pages = move_freepages_block(zone, page, start_type, &movable_pages);
	if (start_type == MIGRATE_MOVABLE)
		alike_pages = movable_pages;
	else if (old_block_type == MIGRATE_MOVABLE)
		alike_pages = (int)pageblock_nr_pages - (free_pages + movable_pages);
	else
		alike_pages = 0;
	if (!free_pages)
		goto single_page;
	/* Claim the whole block when most of it is free or of the same kind. */
	if (free_pages + alike_pages >= (1 << (pageblock_order - 1)) ||
	    page_group_by_mobility_disabled)
		set_pageblock_migratetype(page, start_type);
	return;

single_page:
	move_to_free_area(page, &zone->free_area[current_order], start_type);
}

int find_suitable_fallback(struct free_area *area, unsigned int order, int migratetype,
			   bool only_stealable, bool *can_steal)
{
	if (area->nr_free == 0)
		return -1;
	*can_steal = false;
	for (int i = 0;; i++) {
		int fallback_mt = fallbacks[migratetype][i];
		if (fallback_mt == MIGRATE_TYPES)
			break;
		if (free_area_empty(area, fallback_mt))
			continue;
		if (can_steal_fallback(order, migratetype))
			*can_steal = true;
		if (!only_stealable)
			return fallback_mt;
		if (*can_steal)
			return fallback_mt;
	}
	return -1;
}

static bool __rmqueue_fallback(struct zone *zone, int order, int start_migratetype,
			       unsigned int alloc_flags)
{
	struct free_area *area;
	int current_order;
	int min_order = order;
	int fallback_mt;
	bool can_steal;

	/* Without fragmentation allowed, only whole pageblocks may change type. */
	if (alloc_flags & PA_NO_FRAGMENT)
		min_order = pageblock_order;

	/* Steal the largest block, so that the stolen pageblock stays as free as possible. */
	for (current_order = MAX_ORDER - 1; current_order >= min_order; --current_order) {
		area = &zone->free_area[current_order];
		fallback_mt = find_suitable_fallback(area, (unsigned int)current_order,
						     start_migratetype, false, &can_steal);
		if (fallback_mt == -1)
			continue;
		/* A movable request that cannot claim the block takes the smallest one instead. */
		if (!can_steal && start_migratetype == MIGRATE_MOVABLE && current_order > order)
			goto find_smallest;
		goto do_steal;
	}
	return false;

find_smallest:
	for (current_order = order; current_order < (int)MAX_ORDER; current_order++) {
		area = &zone->free_area[current_order];
		fallback_mt = find_suitable_fallback(area, (unsigned int)current_order,
						     start_migratetype, false, &can_steal);
		if (fallback_mt != -1)
			break;
	}
	if (current_order == (int)MAX_ORDER)
		return false;

do_steal:
	steal_suitable_fallback(zone, get_page_from_free_area(area, fallback_mt), alloc_flags,
				start_migratetype, can_steal);
	return true;
}

static struct page *__rmqueue(struct zone *zone, unsigned int order, int migratetype,
			      unsigned int alloc_flags)
{
	struct page *page;

retry:
	page = __rmqueue_smallest(zone, order, migratetype);
	if (unlikely(!page)) {
		if (migratetype == MIGRATE_MOVABLE)
			page = __rmqueue_smallest(zone, order, MIGRATE_CMA);
		if (!page && __rmqueue_fallback(zone, (int)order, migratetype, alloc_flags))
			goto retry;
	}
	return page;
}

/* Refills a per-CPU list with up to count pages, appended in address order. */
static int rmqueue_bulk(struct zone *zone, unsigned int order, int count, struct list_head *list,
			int migratetype, unsigned int alloc_flags)
{
	int i, alloced = 0;

	zone_lock(zone);
	for (i = 0; i < count; ++i) {
		struct page *page = __rmqueue(zone, order, migratetype, alloc_flags);
		if (unlikely(!page))
			break;
		if (unlikely(!check_new_page(page))) {
			check_new_page_bad(page);
			continue;
		}
		list_add_tail(&page->lru, list);
		alloced++;
		if (is_migrate_cma(get_pcppage_migratetype(page)))
			__mod_zone_page_state(zone, NR_FREE_CMA_PAGES, -(1L << order));
	}
	__mod_zone_page_state(zone, NR_FREE_PAGES, -((long)i << order));
	zone_unlock(zone);
	return alloced;
}

/* Interrupts off. */
static __always_inline void zone_statistics(struct zone *preferred_zone, struct zone *z)
{
	if (!vm_numa_stat_enabled())
		return;
	int nid = zone_to_nid(z);
	u16 *diff = this_cpu_ptr(z->pageset)->vm_numa_stat_diff;
	if (likely(nid == zone_to_nid(preferred_zone))) {
		__inc_numa_diff(z, diff, NUMA_HIT);
	} else {
		__inc_numa_diff(z, diff, NUMA_MISS);
		__inc_numa_state(preferred_zone, NUMA_FOREIGN);
	}
	__inc_numa_diff(z, diff, likely(nid == numa_node_id()) ? NUMA_LOCAL : NUMA_OTHER);
}

static struct page *rmqueue_pcplist(struct zone *preferred_zone, struct zone *zone,
				    int migratetype, unsigned int alloc_flags)
{
	unsigned long flags;
	struct page *page = nullptr;

	local_irq_save(flags);
	struct per_cpu_pages *pcp = &this_cpu_ptr(zone->pageset)->pcp;
	struct list_head *list = &pcp->lists[migratetype];
	if (list_empty(list))
		pcp->count += rmqueue_bulk(zone, 0, pcp->batch, list, migratetype, alloc_flags);
	if (!list_empty(list)) {
		page = list_first_entry(list, struct page, lru);
		list_del(&page->lru);
		pcp->count--;
		__count_zid_vm_events(PGALLOC, page_zonenum(page), 1);
		zone_statistics(preferred_zone, zone);
	}
	local_irq_restore(flags);
	return page;
}

static void wake_if_boosted(struct zone *zone)
{
	if (test_bit(ZONE_BOOSTED_WATERMARK, &zone->flags)) {
		clear_bit(ZONE_BOOSTED_WATERMARK, &zone->flags);
		wakeup_raroze(zone, 0, 0, zone_idx(zone));
	}
}

static struct page *rmqueue(struct zone *preferred_zone, struct zone *zone, unsigned int order,
			    gfp_t gfp_flags, unsigned int alloc_flags, int migratetype)
{
	unsigned long flags;
	struct page *page;

	if (likely(order == 0)) {
		page = rmqueue_pcplist(preferred_zone, zone, migratetype, alloc_flags);
		wake_if_boosted(zone);
		return page;
	}

	/* Callers of high-order no-fail requests should not rely on them. */
	WARN_ON_ONCE((gfp_flags & __GFP_NOFAIL) && order > 1);
	local_irq_save(flags);
	zone_lock(zone);
	do {
		page = nullptr;
		if (alloc_flags & PA_RESERVE_ATOMIC)
			page = __rmqueue_smallest(zone, order, MIGRATE_HIGHATOMIC);
		if (!page)
			page = __rmqueue(zone, order, migratetype, alloc_flags);
	} while (page && check_new_pages(page, order));
	zone_unlock(zone);
	if (!page) {
		local_irq_restore(flags);
		return nullptr;
	}
	__mod_zone_freepage_state(zone, -(1 << order), get_pcppage_migratetype(page));
	__count_zid_vm_events(PGALLOC, page_zonenum(page), 1L << order);
	zone_statistics(preferred_zone, zone);
	local_irq_restore(flags);
	wake_if_boosted(zone);
	return page;
}

/* --- high-order atomic reserve ----------------------------------------------------------------- */

static void reserve_highatomic_pageblock(struct page *page, struct zone *zone)
{
	unsigned long max_managed = (zone_managed_pages(zone) / 100) + pageblock_nr_pages;

	if (zone->nr_reserved_highatomic >= max_managed)
		return;
	zone_lock_irqsave_guard guard(zone);
	if (zone->nr_reserved_highatomic >= max_managed)
		return;
	int mt = get_pageblock_migratetype(page);
	if (!is_migrate_highatomic(mt) && !is_migrate_isolate(mt) && !is_migrate_cma(mt)) {
		zone->nr_reserved_highatomic += pageblock_nr_pages;
		set_pageblock_migratetype(page, MIGRATE_HIGHATOMIC);
		move_freepages_block(zone, page, MIGRATE_HIGHATOMIC, nullptr);
	}
}

bool unreserve_highatomic_pageblock(const struct alloc_context *ac, bool force)
{
	struct zone *zone;
	struct zoneref *z;

	for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->high_zoneidx, ac->nodemask) {
		/* Keep one pageblock in reserve unless forced. */
		if (!force && zone->nr_reserved_highatomic <= pageblock_nr_pages)
			continue;
		zone_lock_irqsave_guard guard(zone);
		for (unsigned int order = 0; order < MAX_ORDER; order++) {
			struct free_area *area = &zone->free_area[order];
			struct page *page = get_page_from_free_area(area, MIGRATE_HIGHATOMIC);
			if (!page)
				continue;
			if (is_migrate_highatomic(get_pageblock_migratetype(page)))
				zone->nr_reserved_highatomic -=
					min(pageblock_nr_pages, zone->nr_reserved_highatomic);
			set_pageblock_migratetype(page, ac->migratetype);
			if (move_freepages_block(zone, page, ac->migratetype, nullptr))
				return true;
		}
	}
	return false;
}

/* --- watermarks -------------------------------------------------------------------------------- */

bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
			 int classzone_idx, unsigned int alloc_flags, long free_pages)
{
	long min = (long)mark;

	free_pages -= (1L << order) - 1;
	if (alloc_flags & PA_RESERVE_HIGH)
		min -= min / 2;
	if (alloc_flags & (PA_RESERVE_ATOMIC | PA_RESERVE_OOM)) {
		if (alloc_flags & PA_RESERVE_OOM)
			min -= min / 2;
		else
			min -= min / 4;
	} else {
		free_pages -= (long)z->nr_reserved_highatomic;
	}
	if (!(alloc_flags & PA_USE_CMA))
		free_pages -= (long)zone_page_state(z, NR_FREE_CMA_PAGES);

	if (free_pages <= min + z->lowmem_reserve[classzone_idx])
		return false;
	if (!order)
		return true;

	for (unsigned int o = order; o < MAX_ORDER; o++) {
		struct free_area *area = &z->free_area[o];
		if (!area->nr_free)
			continue;
		for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
			if (!free_area_empty(area, mt))
				return true;
		if ((alloc_flags & PA_USE_CMA) && !free_area_empty(area, MIGRATE_CMA))
			return true;
		if ((alloc_flags & (PA_RESERVE_ATOMIC | PA_RESERVE_OOM)) &&
		    !free_area_empty(area, MIGRATE_HIGHATOMIC))
			return true;
	}
	return false;
}

bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
		       unsigned int alloc_flags)
{
	return __zone_watermark_ok(z, order, mark, classzone_idx, alloc_flags,
				   (long)zone_page_state(z, NR_FREE_PAGES));
}

bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark,
			    int classzone_idx)
{
	long free_pages = (long)zone_page_state(z, NR_FREE_PAGES);

	if (z->percpu_drift_mark && (unsigned long)free_pages < z->percpu_drift_mark)
		free_pages = (long)zone_page_state_snapshot(z, NR_FREE_PAGES);
	return __zone_watermark_ok(z, order, mark, classzone_idx, 0, free_pages);
}

static bool zone_watermark_fast(struct zone *z, unsigned int order, unsigned long mark,
				int classzone_idx, unsigned int alloc_flags, gfp_t gfp_mask)
{
	long free_pages = (long)zone_page_state(z, NR_FREE_PAGES);
	long cma_pages = 0;

	if (!(alloc_flags & PA_USE_CMA))
		cma_pages = (long)zone_page_state(z, NR_FREE_CMA_PAGES);
	/* Order 0 without reserves: one comparison, no free-area scan. */
	if (!order && (free_pages - cma_pages) > (long)mark + z->lowmem_reserve[classzone_idx])
		return true;
	if (__zone_watermark_ok(z, order, mark, classzone_idx, alloc_flags, free_pages))
		return true;
	/* Atomic order-0 requests may ignore a temporary boost of the minimum. */
	if (unlikely(!order && (gfp_mask & __GFP_ATOMIC) && z->watermark_boost &&
		     ((alloc_flags & PA_WMARK_MASK) == WMARK_MIN))) {
		mark = z->_watermark[WMARK_MIN];
		return __zone_watermark_ok(z, order, mark, classzone_idx, alloc_flags, free_pages);
	}
	return false;
}

/* --- the zone walk ------------------------------------------------------------------------------ */

static bool zone_allows_reclaim(struct zone *local_zone, struct zone *zone)
{
	return node_distance(zone_to_nid(local_zone), zone_to_nid(zone)) <= node_reclaim_distance;
}

struct page *get_page_from_freelist(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
				    const struct alloc_context *ac)
{
	struct zoneref *z;
	struct zone *zone;
	struct pglist_data *last_pgdat_dirty_limit = nullptr;
	bool no_fallback;

retry:
	no_fallback = alloc_flags & PA_NO_FRAGMENT;
	z = ac->preferred_zoneref;
	for_next_zone_zonelist_nodemask(zone, z, ac->high_zoneidx, ac->nodemask) {
		if (ac->spread_dirty_pages) {
			if (last_pgdat_dirty_limit == zone->zone_pgdat)
				continue;
			if (!node_dirty_ok(zone->zone_pgdat)) {
				last_pgdat_dirty_limit = zone->zone_pgdat;
				continue;
			}
		}

		if (no_fallback && nr_online_nodes > 1 && zone != ac->preferred_zoneref->zone) {
			/* Fragmenting a local zone beats using a remote one. */
			if (zone_to_nid(zone) != zone_to_nid(ac->preferred_zoneref->zone)) {
				alloc_flags &= ~PA_NO_FRAGMENT;
				goto retry;
			}
		}

		unsigned long mark = wmark_pages(zone, (enum zone_watermarks)(alloc_flags & PA_WMARK_MASK));
		if (!zone_watermark_fast(zone, order, mark, zonelist_zone_idx(ac->preferred_zoneref),
					 alloc_flags, gfp_mask)) {
			if (!(alloc_flags & PA_IGNORE_WMARK)) {
				if (node_reclaim_mode == 0 ||
				    !zone_allows_reclaim(ac->preferred_zoneref->zone, zone))
					continue;
				int ret = node_reclaim(zone->zone_pgdat, gfp_mask, order);
				if (ret == NODE_RECLAIM_NOSCAN || ret == NODE_RECLAIM_FULL)
					continue;
				if (!zone_watermark_ok(zone, order, mark,
						       zonelist_zone_idx(ac->preferred_zoneref), alloc_flags))
					continue;
			}
		}

		struct page *page = rmqueue(ac->preferred_zoneref->zone, zone, order, gfp_mask,
					    alloc_flags, ac->migratetype);
		if (page) {
			prep_new_page(page, order, gfp_mask, alloc_flags);
			if (unlikely(order && (alloc_flags & PA_RESERVE_ATOMIC)))
				reserve_highatomic_pageblock(page, zone);
			return page;
		}
	}

	/* Every zone failed without fragmenting: allow it and walk again. */
	if (no_fallback) {
		alloc_flags &= ~PA_NO_FRAGMENT;
		goto retry;
	}
	return nullptr;
}

/* --- the entry point ---------------------------------------------------------------------------- */

DEFINE_STATIC_KEY_FALSE(fail_page_alloc_key);

/* Error injection may force failures here; without it nothing fails. */
noinline bool should_fail_alloc_page(gfp_t gfp_mask, unsigned int order)
{
	(void)gfp_mask;
	(void)order;
	return false;
}

static unsigned int alloc_flags_nofragment(struct zone *zone, gfp_t gfp_mask)
{
	unsigned int alloc_flags = 0;

	if (gfp_mask & __GFP_RAROZE_RECLAIM)
		alloc_flags |= PA_WAKE_RAROZE;
	if (!zone || zone_idx(zone) != ZONE_NORMAL)
		return alloc_flags;
	/* Only when falling back to DMA32 would fragment the local node rather than spill. */
	if (nr_online_nodes > 1 && !populated_zone(zone - 1))
		return alloc_flags;
	return alloc_flags | PA_NO_FRAGMENT;
}

/* The task's no-I/O and no-FS scopes are not tracked yet: the mask applies as given. */
static gfp_t current_gfp_context(gfp_t flags)
{
	return flags;
}

struct page *__alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order, int preferred_nid,
				    nodemask_t *nodemask)
{
	struct page *page;
	unsigned int alloc_flags = PA_WMARK_LOW;
	struct alloc_context ac = {};

	if (unlikely(order >= MAX_ORDER)) {
		WARN_ON_ONCE(!(gfp_mask & __GFP_NOWARN));
		return nullptr;
	}
	gfp_mask &= gfp_allowed_mask;
	gfp_t alloc_mask = gfp_mask;

	ac.high_zoneidx = gfp_zone(gfp_mask);
	ac.zonelist = node_zonelist(preferred_nid, gfp_mask);
	ac.nodemask = nodemask;
	ac.migratetype = gfpflags_to_migratetype(gfp_mask);

	if (static_branch_unlikely(&fail_page_alloc_key) && should_fail_alloc_page(gfp_mask, order))
		return nullptr;
	if (ac.migratetype == MIGRATE_MOVABLE)
		alloc_flags |= PA_USE_CMA;

	ac.spread_dirty_pages = gfp_mask & __GFP_WRITE;
	ac.preferred_zoneref = first_zones_zonelist(ac.zonelist, ac.high_zoneidx, ac.nodemask);
	alloc_flags |= alloc_flags_nofragment(ac.preferred_zoneref->zone, gfp_mask);

	page = get_page_from_freelist(alloc_mask, order, alloc_flags, &ac);
	if (likely(page))
		return page;

	alloc_mask = current_gfp_context(gfp_mask);
	ac.spread_dirty_pages = false;
	ac.nodemask = nodemask;
	return __alloc_pages_slowpath(alloc_mask, order, &ac);
}

