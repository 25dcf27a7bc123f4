/*
 * Memory compaction: a migration scanner walks a zone upwards isolating movable pages, a free
 * scanner walks it downwards isolating free pages, and the movable pages migrate into the
 * free ones, so that free memory gathers at the zone's start and in large blocks. Direct
 * compaction serves an allocation of a given order; kcompactd (one per node) compacts in the
 * background when raroze could not balance a high order; vm.compact_memory compacts all.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/mm_inline.h>
#include <quarn/compaction.h>
#include <quarn/migrate.h>
#include <quarn/rmap.h>
#include <quarn/swap.h>
#include <quarn/pagevec.h>
#include <quarn/kthread.h>
#include <quarn/wait.h>
#include <quarn/freezer.h>
#include <quarn/init.h>
#include <quarn/vmstat.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/gfp.h>
#include "internal.h"

int sysctl_compact_memory;
int sysctl_extfrag_threshold = 500;
int sysctl_compact_unevictable_allowed = 1;

static constexpr unsigned long COMPACT_CLUSTER_MAX = 32;
static constexpr unsigned COMPACT_MAX_DEFER_SHIFT = 6;


static inline wait_queue_head_t *pgdat_wq(struct pgdat_wait_queue *q)
{
	return reinterpret_cast<wait_queue_head_t *>(q);
}

/* --- deferral -------------------------------------------------------------------------------- */

void defer_compaction(struct zone *zone, int order)
{
	zone->compact_considered = 0;
	zone->compact_defer_shift++;
	if (order < zone->compact_order_failed)
		zone->compact_order_failed = order;
	if (zone->compact_defer_shift > COMPACT_MAX_DEFER_SHIFT)
		zone->compact_defer_shift = COMPACT_MAX_DEFER_SHIFT;
}

bool compaction_deferred(struct zone *zone, int order)
{
	unsigned long defer_limit = 1UL << zone->compact_defer_shift;
	if (order < zone->compact_order_failed)
		return false;
	if (++zone->compact_considered >= defer_limit) {
		zone->compact_considered = (unsigned)defer_limit;
		return false;
	}
	return true;
}

void compaction_defer_reset(struct zone *zone, int order, bool alloc_success)
{
	if (alloc_success) {
		zone->compact_considered = 0;
		zone->compact_defer_shift = 0;
	}
	if (order >= zone->compact_order_failed)
		zone->compact_order_failed = order + 1;
}

/* --- suitability ----------------------------------------------------------------------------- */

enum compact_result compaction_suitable(struct zone *zone, int order, unsigned int alloc_flags,
					int classzone_idx)
{
	if (order == -1)
		return COMPACT_CONTINUE;
	unsigned long watermark = wmark_pages(zone, (enum zone_watermarks)(alloc_flags & PA_WMARK_MASK));
	if (zone_watermark_ok(zone, (unsigned)order, watermark, classzone_idx, alloc_flags))
		return COMPACT_SUCCESS;
	/* Migration needs free pages to move into: order-0 room for twice the request. */
	watermark = (order > (int)PAGE_ALLOC_COSTLY_ORDER ? low_wmark_pages(zone) : min_wmark_pages(zone)) +
		    (2UL << order);
	if (!__zone_watermark_ok(zone, 0, watermark, classzone_idx, PA_WMARK_MIN,
				 (long)zone_page_state(zone, NR_FREE_PAGES)))
		return COMPACT_SKIPPED;
	return COMPACT_CONTINUE;
}

bool compaction_zonelist_suitable(const struct alloc_context *ac, int order, int alloc_flags)
{
	struct zone *zone;
	struct zoneref *z;
	for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->high_zoneidx, ac->nodemask) {
		unsigned long available = zone_reclaimable_pages(zone) / order;
		available += zone_page_state_snapshot(zone, NR_FREE_PAGES);
		unsigned long watermark = min_wmark_pages(zone) + (2UL << order);
		if (__zone_watermark_ok(zone, 0, watermark, (int)ac->high_zoneidx, (unsigned)alloc_flags,
					(long)available))
			return true;
	}
	return false;
}

/* --- skip hints and cached positions --------------------------------------------------------- */

/* A page block taken whole by a compound page of order 9 or more: nothing to compact there. */
static bool pageblock_skip_persistent(struct page *page)
{
	if (!PageCompound(page))
		return false;
	page = compound_head(page);
	return compound_order(page) >= pageblock_order;
}

static bool isolation_suitable(struct compact_control *cc, struct page *page)
{
	if (cc->ignore_skip_hint)
		return true;
	return !get_pageblock_skip(page, page_to_pfn(page));
}

static void reset_cached_positions(struct zone *zone)
{
	zone->compact_cached_migrate_pfn[0] = zone->zone_start_pfn;
	zone->compact_cached_migrate_pfn[1] = zone->zone_start_pfn;
	zone->compact_cached_free_pfn = (zone_end_pfn(zone) - 1) & ~(pageblock_nr_pages - 1);
}

/* The page of pfn when its section is online and the page is in zone. */
static struct page *online_zone_page(struct zone *zone, unsigned long pfn)
{
	if (!pfn_valid(pfn) || !online_section_nr(pfn_to_section_nr(pfn)))
		return nullptr;
	struct page *page = pfn_to_page(pfn);
	return page_zone(page) == zone ? page : nullptr;
}

/*
 * Probes the page block of pfn: one with an LRU page (check_source) or a free page
 * (check_target) loses its skip hint and is a place to start from.
 */
static bool __reset_isolation_pfn(struct zone *zone, unsigned long pfn, bool check_source,
				  bool check_target)
{
	struct page *page = online_zone_page(zone, pfn);
	if (!page || pageblock_skip_persistent(page))
		return false;
	if (check_source && check_target && !get_pageblock_skip(page, pfn))
		return true;
	if (!check_source && check_target && get_pageblock_migratetype(page) != MIGRATE_MOVABLE)
		return false;
	unsigned long block_pfn = max(pfn & ~(pageblock_nr_pages - 1), zone->zone_start_pfn);
	struct page *block_page = online_zone_page(zone, block_pfn);
	if (!block_page)
		return false;
	unsigned long end_pfn = min((block_pfn | (pageblock_nr_pages - 1)), zone_end_pfn(zone) - 1);
	if (!online_zone_page(zone, end_pfn))
		return false;
	for (unsigned long p = block_pfn; p <= end_pfn; p += 8) {
		struct page *probe = pfn_to_page(p);
		if ((check_source && PageLRU(probe)) || (check_target && PageBuddy(probe))) {
			clear_pageblock_skip(block_page, block_pfn);
			return true;
		}
	}
	return false;
}

/*
 * Clears the skip hints of a zone that a direct run scanned to the end, walking in from
 * both ends; the first blocks found worth scanning become the zone's starting positions.
 */
static void __reset_isolation_suitable(struct zone *zone)
{
	if (!zone->compact_blockskip_flush)
		return;
	zone->compact_blockskip_flush = false;
	unsigned long migrate_pfn = zone->zone_start_pfn;
	unsigned long free_pfn = zone_end_pfn(zone) - 1;
	unsigned long reset_migrate = free_pfn, reset_free = migrate_pfn;
	bool source_set = false, free_set = false;
	for (; migrate_pfn < free_pfn;
	     migrate_pfn += pageblock_nr_pages, free_pfn -= pageblock_nr_pages) {
		cond_resched();
		if (__reset_isolation_pfn(zone, migrate_pfn, true, source_set) &&
		    migrate_pfn < reset_migrate) {
			source_set = true;
			reset_migrate = migrate_pfn;
			zone->compact_init_migrate_pfn = reset_migrate;
			zone->compact_cached_migrate_pfn[0] = reset_migrate;
			zone->compact_cached_migrate_pfn[1] = reset_migrate;
		}
		if (__reset_isolation_pfn(zone, free_pfn, free_set, true) && free_pfn > reset_free) {
			free_set = true;
			reset_free = free_pfn;
			zone->compact_init_free_pfn = reset_free;
			zone->compact_cached_free_pfn = reset_free;
		}
	}
	/* Nothing worth scanning: leave the positions where the walk ended. */
	if (reset_migrate >= reset_free) {
		zone->compact_cached_migrate_pfn[0] = migrate_pfn;
		zone->compact_cached_migrate_pfn[1] = migrate_pfn;
		zone->compact_cached_free_pfn = free_pfn;
	}
}

void reset_isolation_suitable(pg_data_t *pgdat)
{
	for (int zoneid = 0; zoneid < MAX_NR_ZONES; zoneid++) {
		struct zone *zone = &pgdat->node_zones[zoneid];
		if (!populated_zone(zone))
			continue;
		if (zone->compact_blockskip_flush)
			__reset_isolation_suitable(zone);
	}
}

/* Reads the hint of pfn's block and sets it; true when it was set already. */
static bool test_and_set_skip(struct compact_control *cc, struct page *page, unsigned long pfn)
{
	if (cc->ignore_skip_hint || (pfn & (pageblock_nr_pages - 1)))
		return false;
	bool skip = get_pageblock_skip(page, pfn);
	if (!skip && !cc->no_set_skip_hint)
		set_pageblock_skip(page, pfn);
	return skip;
}

static void update_cached_migrate(struct compact_control *cc, unsigned long pfn)
{
	struct zone *zone = cc->zone;
	if (cc->no_set_skip_hint)
		return;
	pfn = (pfn + pageblock_nr_pages) & ~(pageblock_nr_pages - 1);
	if (pfn > zone->compact_cached_migrate_pfn[0])
		zone->compact_cached_migrate_pfn[0] = pfn;
	if (cc->mode != MIGRATE_ASYNC && pfn > zone->compact_cached_migrate_pfn[1])
		zone->compact_cached_migrate_pfn[1] = pfn;
}

/* A free-scanned block: marked, and the free scanner resumes below it next time. */
static void update_pageblock_skip(struct compact_control *cc, struct page *page, unsigned long pfn)
{
	struct zone *zone = cc->zone;
	if (cc->no_set_skip_hint || !page)
		return;
	set_pageblock_skip(page, pfn);
	if (pfn < zone->compact_cached_free_pfn)
		zone->compact_cached_free_pfn = pfn;
}

/* --- free lists --------------------------------------------------------------------------------- */

/* Rotates the list so that the entries up to and including freepage go to its tail. */
static void move_freelist_tail(struct list_head *freelist, struct page *freepage)
{
	/* The list head moves to just after freepage. */
	if (!list_is_last(&freepage->lru, freelist))
		list_move(freelist, &freepage->lru);
}

/* Rotates the list so that freepage comes first. */
static void move_freelist_head(struct list_head *freelist, struct page *freepage)
{
	/* The list head moves to just before freepage. */
	if (freelist->next != &freepage->lru)
		list_move_tail(freelist, &freepage->lru);
}

/* Isolated free blocks become prepared order-0 pages, in frame order per block. */
static void split_map_pages(struct list_head *list)
{
	LIST_HEAD(tmp_list);
	struct page *page, *next;
	list_for_each_entry_safe(page, next, list, lru) {
		list_del(&page->lru);
		unsigned int order = (unsigned int)page_private(page);
		unsigned long nr_pages = 1UL << order;
		post_alloc_hook(page, order, __GFP_MOVABLE);
		if (order)
			split_page(page, order);
		for (unsigned long i = 0; i < nr_pages; i++) {
			list_add_tail(&page->lru, &tmp_list);
			page++;
		}
	}
	list_splice(&tmp_list, list);
}

/* --- the free scanner ------------------------------------------------------------------------ */

/* How many free-list entries a fast search looks at: fewer after each failure. */
static unsigned int freelist_scan_limit(struct compact_control *cc)
{
	unsigned short shift = BITS_PER_LONG - 1;
	return (COMPACT_CLUSTER_MAX >> min(shift, cc->fast_search_fail)) + 1;
}

/*
 * Isolates free blocks of [*start_pfn, end_pfn) into freelist (their order in private);
 * strict: every page must be free, stride 1. Returns the pages isolated.
 */
static unsigned long isolate_freepages_block(struct compact_control *cc, unsigned long *start_pfn,
					     unsigned long end_pfn, struct list_head *freelist,
					     unsigned int stride, bool strict)
{
	struct zone *zone = cc->zone;
	unsigned long flags = 0, nr_scanned = 0, total_isolated = 0;
	bool locked = false;
	unsigned long blockpfn = *start_pfn;
	if (strict)
		stride = 1;
	for (; blockpfn < end_pfn; blockpfn += stride) {
		if (!(blockpfn % 32) && locked) {
			spin_unlock_irqrestore(&zone->lock, flags);
			locked = false;
			if (fatal_signal_pending(current)) {
				cc->contended = true;
				break;
			}
			cond_resched();
		}
		nr_scanned++;
		if (!pfn_valid(blockpfn))
			goto isolate_fail;
		{
			struct page *page = pfn_to_page(blockpfn);
			if (PageCompound(page)) {
				unsigned int order = compound_order(compound_head(page));
				if (PageHead(page) && order < MAX_ORDER)
					blockpfn += (1UL << order) - 1;
				goto isolate_fail;
			}
			if (!PageBuddy(page))
				goto isolate_fail;
			if (!locked) {
				spin_lock_irqsave(&zone->lock, flags);
				locked = true;
			}
			if (!PageBuddy(page))
				goto isolate_fail;
			unsigned int order = buddy_order(page);
			unsigned int isolated = __isolate_free_page(page, order);
			if (!isolated)
				break;
			set_page_private(page, order);
			total_isolated += isolated;
			cc->nr_freepages += isolated;
			list_add_tail(&page->lru, freelist);
			if (!strict && cc->nr_migratepages <= cc->nr_freepages) {
				blockpfn += isolated;
				break;
			}
			blockpfn += isolated - 1;
			continue;
		}
isolate_fail:
		if (strict)
			break;
	}
	if (locked)
		spin_unlock_irqrestore(&zone->lock, flags);
	if (blockpfn > end_pfn)
		blockpfn = end_pfn;
	*start_pfn = blockpfn;
	if (strict && blockpfn < end_pfn)
		total_isolated = 0;
	cc->total_free_scanned += nr_scanned;
	if (total_isolated)
		count_vm_events(COMPACTISOLATED, (long)total_isolated);
	return total_isolated;
}

static bool suitable_migration_target(struct compact_control *cc, struct page *page)
{
	/* A free block of a whole page block or more: nothing to gain by splitting it. */
	if (PageBuddy(page) && buddy_order(page) >= pageblock_order)
		return false;
	if (cc->ignore_block_suitable)
		return true;
	return is_migrate_movable(get_pageblock_migratetype(page));
}

/* The free pages of the page block around pfn, from its start; the block is marked if short. */
static void fast_isolate_around(struct compact_control *cc, unsigned long pfn,
				unsigned long nr_isolated)
{
	if (cc->nr_freepages >= cc->nr_migratepages)
		return;
	if (cc->direct_compaction && cc->mode == MIGRATE_ASYNC)
		return;
	unsigned long start_pfn = max(pfn & ~(pageblock_nr_pages - 1), cc->zone->zone_start_pfn);
	unsigned long end_pfn = min((pfn | (pageblock_nr_pages - 1)) + 1, zone_end_pfn(cc->zone)) - 1;
	struct page *page = online_zone_page(cc->zone, start_pfn);
	if (!page)
		return;
	isolate_freepages_block(cc, &start_pfn, pfn, &cc->freepages, 1, false);
	if (cc->nr_freepages >= cc->nr_migratepages)
		return;
	start_pfn = pfn + nr_isolated;
	if (start_pfn < end_pfn)
		isolate_freepages_block(cc, &start_pfn, end_pfn, &cc->freepages, 1, false);
	if (cc->nr_freepages < cc->nr_migratepages)
		set_pageblock_skip(page, page_to_pfn(page));
}

/* The order searched after `order`; -1 ends the search. */
static int next_search_order(struct compact_control *cc, int order)
{
	order--;
	if (order < 0)
		order = cc->order - 1;
	if (order == cc->search_order) {
		cc->search_order--;
		if (cc->search_order < 0)
			cc->search_order = (short)(cc->order - 1);
		return -1;
	}
	return order;
}

/*
 * Takes a free block from the movable free lists near the top of the zone (its upper quarter
 * above the migration scanner is preferred) instead of scanning for one. Returns the frame
 * the free scanner continues from.
 */
static unsigned long fast_isolate_freepages(struct compact_control *cc)
{
	if (cc->order <= 0)
		return cc->free_pfn;
	unsigned int limit = max(1U, freelist_scan_limit(cc) >> 1);
	bool scan_start = false;
	if (cc->free_pfn >= cc->zone->compact_init_free_pfn) {
		limit = pageblock_nr_pages >> 1;
		scan_start = true;
	}
	unsigned long distance = cc->free_pfn - cc->migrate_pfn;
	unsigned long low_pfn = (cc->free_pfn - (distance >> 2)) & ~(pageblock_nr_pages - 1);
	unsigned long min_pfn = (cc->free_pfn - (distance >> 1)) & ~(pageblock_nr_pages - 1);
	if (WARN_ON_ONCE(min_pfn > low_pfn))
		low_pfn = min_pfn;

	unsigned long highest = 0, high_pfn = 0, nr_scanned = 0, nr_isolated = 0;
	struct page *page = nullptr;
	if (cc->search_order < 0 || cc->order - 1 < cc->search_order)
		cc->search_order = (short)(cc->order - 1);

	for (int order = cc->search_order; !page && order >= 0; order = next_search_order(cc, order)) {
		struct free_area *area = &cc->zone->free_area[order];
		if (!area->nr_free)
			continue;
		unsigned long flags;
		spin_lock_irqsave(&cc->zone->lock, flags);
		struct list_head *freelist = &area->free_list[MIGRATE_MOVABLE];
		unsigned int order_scanned = 0;
		struct page *freepage;
		list_for_each_entry_reverse(freepage, freelist, lru) {
			order_scanned++;
			nr_scanned++;
			unsigned long pfn = page_to_pfn(freepage);
			if (pfn >= highest)
				highest = pfn & ~(pageblock_nr_pages - 1);
			if (pfn >= low_pfn) {
				cc->fast_search_fail = 0;
				cc->search_order = (short)order;
				page = freepage;
				break;
			}
			if (pfn >= min_pfn && pfn > high_pfn) {
				high_pfn = pfn;
				/* A candidate: shorten the rest of the walk. */
				limit >>= 1;
			}
			if (order_scanned >= limit)
				break;
		}
		/* No page in the preferred range: take the best candidate. */
		if (!page && high_pfn) {
			page = pfn_to_page(high_pfn);
			freepage = page;
		}
		/* The walk restarts where it stopped next time. */
		if (&freepage->lru != freelist)
			move_freelist_head(freelist, freepage);
		if (page) {
			if (__isolate_free_page(page, (unsigned int)order)) {
				set_page_private(page, (unsigned long)order);
				nr_isolated = 1UL << order;
				cc->nr_freepages += nr_isolated;
				list_add_tail(&page->lru, &cc->freepages);
				count_vm_events(COMPACTISOLATED, (long)nr_isolated);
			} else {
				/* The zone would drop below its minimum: try one order lower next. */
				order = cc->search_order;
				page = nullptr;
			}
		}
		spin_unlock_irqrestore(&cc->zone->lock, flags);
		if (order_scanned >= limit)
			limit = max(1U, limit >> 1);
		if (!page && order == cc->search_order && nr_isolated == 0 && area->nr_free == 0)
			continue;
	}

	if (!page) {
		cc->fast_search_fail++;
		if (scan_start) {
			/* Restart the linear scan near the top, or at the lowest useful block. */
			if (highest) {
				page = online_zone_page(cc->zone, highest);
				cc->free_pfn = highest;
			} else if (cc->direct_compaction && pfn_valid(min_pfn)) {
				page = online_zone_page(cc->zone, min_pfn);
				cc->free_pfn = min_pfn;
			}
		}
	}
	if (highest && highest >= cc->zone->compact_cached_free_pfn) {
		highest -= pageblock_nr_pages;
		cc->zone->compact_cached_free_pfn = highest;
	}
	cc->total_free_scanned += nr_scanned;
	if (!page)
		return cc->free_pfn;
	unsigned long pfn = page_to_pfn(page);
	fast_isolate_around(cc, pfn, nr_isolated);
	return pfn;
}

/* Refills the target list: a fast search first, then a scan down from the free position. */
static void isolate_freepages(struct compact_control *cc)
{
	struct zone *zone = cc->zone;
	struct list_head *freelist = &cc->freepages;
	unsigned int stride = cc->mode == MIGRATE_ASYNC ? COMPACT_CLUSTER_MAX : 1;

	fast_isolate_freepages(cc);
	if (cc->nr_freepages)
		goto splitmap;

	{
		unsigned long isolate_start_pfn = cc->free_pfn;
		unsigned long block_start_pfn = cc->free_pfn & ~(pageblock_nr_pages - 1);
		unsigned long block_end_pfn = min(block_start_pfn + pageblock_nr_pages, zone_end_pfn(zone));
		unsigned long low_pfn = (cc->migrate_pfn + pageblock_nr_pages) & ~(pageblock_nr_pages - 1);

		for (; block_start_pfn >= low_pfn; block_end_pfn = block_start_pfn,
						   block_start_pfn -= pageblock_nr_pages,
						   isolate_start_pfn = block_start_pfn) {
			if (!(block_start_pfn % (COMPACT_CLUSTER_MAX * pageblock_nr_pages)))
				cond_resched();
			unsigned long first = max(block_start_pfn, zone->zone_start_pfn);
			struct page *page = __pageblock_pfn_to_page(first, block_end_pfn, zone);
			if (!page)
				goto next_block;
			if (!suitable_migration_target(cc, page))
				goto next_block;
			if (!isolation_suitable(cc, page))
				goto next_block;
			{
				if (isolate_start_pfn < first)
					isolate_start_pfn = first;
				unsigned long nr_isolated = isolate_freepages_block(
					cc, &isolate_start_pfn, block_end_pfn, freelist, stride, false);
				if (isolate_start_pfn == block_end_pfn)
					update_pageblock_skip(cc, page, block_start_pfn);
				if (cc->nr_freepages >= cc->nr_migratepages) {
					if (isolate_start_pfn >= block_end_pfn)
						isolate_start_pfn = block_start_pfn - pageblock_nr_pages;
					break;
				} else if (isolate_start_pfn < block_end_pfn) {
					break;
				}
				stride = nr_isolated ? 1 : min(32U, stride << 1);
			}
next_block:
			if (block_start_pfn < pageblock_nr_pages ||
			    block_start_pfn - pageblock_nr_pages < low_pfn) {
				isolate_start_pfn = block_start_pfn - pageblock_nr_pages;
				if (block_start_pfn < pageblock_nr_pages)
					isolate_start_pfn = 0;
				break;
			}
		}
		cc->free_pfn = isolate_start_pfn;
	}
splitmap:
	split_map_pages(freelist);
}

static struct page *compaction_alloc(struct page *migratepage, unsigned long data)
{
	struct compact_control *cc = (struct compact_control *)data;
	(void)migratepage;
	if (list_empty(&cc->freepages)) {
		isolate_freepages(cc);
		if (list_empty(&cc->freepages))
			return nullptr;
	}
	struct page *freepage = list_entry(cc->freepages.next, struct page, lru);
	list_del(&freepage->lru);
	cc->nr_freepages--;
	return freepage;
}

static void compaction_free(struct page *page, unsigned long data)
{
	struct compact_control *cc = (struct compact_control *)data;
	list_add(&page->lru, &cc->freepages);
	cc->nr_freepages++;
}

static unsigned long release_freepages(struct list_head *freelist)
{
	struct page *page, *next;
	unsigned long high_pfn = 0;
	list_for_each_entry_safe(page, next, freelist, lru) {
		unsigned long pfn = page_to_pfn(page);
		list_del(&page->lru);
		__free_page(page);
		if (pfn > high_pfn)
			high_pfn = pfn;
	}
	return high_pfn;
}

/* --- the migration scanner --------------------------------------------------------------------- */

/*
 * Isolates movable pages from [low_pfn, end_pfn); returns where the scan stopped, or 0 when
 * the run must abort.
 */
static unsigned long isolate_migratepages_block(struct compact_control *cc, unsigned long low_pfn,
						unsigned long end_pfn, isolate_mode_t mode)
{
	pg_data_t *pgdat = cc->zone->zone_pgdat;
	bool locked = false;
	unsigned long nr_scanned = 0, nr_isolated = 0;
	unsigned long start_pfn = low_pfn;
	unsigned long next_skip_pfn = 0;
	bool skip_on_failure = false;
	bool skip_updated = false;
	struct page *valid_page = nullptr;

	if (fatal_signal_pending(current))
		return 0;
	cond_resched();
	if (cc->direct_compaction && cc->mode == MIGRATE_ASYNC && cc->order > 0) {
		skip_on_failure = true;
		next_skip_pfn = ALIGN(low_pfn + 1, 1UL << cc->order);
	}

	for (; low_pfn < end_pfn; low_pfn++) {
		if (skip_on_failure && low_pfn >= next_skip_pfn) {
			if (nr_isolated)
				break;
			next_skip_pfn = ALIGN(low_pfn + 1, 1UL << cc->order);
		}
		if (!(low_pfn % 32)) {
			if (locked) {
				spin_unlock_irq(&pgdat->lru_lock);
				locked = false;
			}
			if (fatal_signal_pending(current)) {
				cc->contended = true;
				low_pfn = 0;
				goto fatal_pending;
			}
			cond_resched();
		}
		nr_scanned++;
		if (!pfn_valid(low_pfn))
			goto isolate_fail;
		{
			struct page *page = pfn_to_page(low_pfn);
			if (!valid_page && !(low_pfn & (pageblock_nr_pages - 1))) {
				/* The fast search marked the block it chose: scan it all the same. */
				if (!cc->ignore_skip_hint && !cc->fast_find_block &&
				    get_pageblock_skip(page, low_pfn)) {
					low_pfn = end_pfn;
					goto isolate_abort;
				}
				valid_page = page;
			}
			if (PageBuddy(page)) {
				unsigned long freepage_order = buddy_order(page);
				if (freepage_order > 0 && freepage_order < MAX_ORDER)
					low_pfn += (1UL << freepage_order) - 1;
				continue;
			}
			if (PageCompound(page)) {
				if (PageHead(page) && compound_order(page) < MAX_ORDER)
					low_pfn += (1UL << compound_order(page)) - 1;
				goto isolate_fail;
			}
			if (!PageLRU(page)) {
				if (unlikely(__PageMovable(page)) && !PageIsolated(page)) {
					/* A driver's movable page: its owner isolates it, without the LRU lock. */
					if (locked) {
						spin_unlock_irq(&pgdat->lru_lock);
						locked = false;
					}
					if (!isolate_movable_page(page, mode))
						goto isolate_success;
				}
				goto isolate_fail;
			}
			/* Pinned pages (more references than mappings) would not move: leave them. */
			if (!page_mapping(page) && page_count(page) > page_mapcount(page))
				goto isolate_fail;
			if (!(cc->gfp_mask & __GFP_FS) && page_mapping(page))
				goto isolate_fail;
			if (!locked) {
				spin_lock_irq(&pgdat->lru_lock);
				locked = true;
				/* The first page taken marks the block as scanned. */
				if (!skip_updated) {
					skip_updated = true;
					if (test_and_set_skip(cc, page, low_pfn) && !cc->fast_find_block)
						goto isolate_abort;
				}
			}
			if (!PageLRU(page))
				goto isolate_fail;
			if (PageCompound(page)) {
				low_pfn += (1UL << compound_order(compound_head(page))) - 1;
				goto isolate_fail;
			}
			if (__isolate_lru_page(page, mode) != 0)
				goto isolate_fail;
			del_page_from_lru_list(page, mem_cgroup_page_lruvec(page, pgdat), page_lru(page));
isolate_success:
			list_add(&page->lru, &cc->migratepages);
			cc->nr_migratepages++;
			nr_isolated++;
			if (cc->nr_migratepages == COMPACT_CLUSTER_MAX && !cc->rescan && !cc->contended) {
				++low_pfn;
				break;
			}
			continue;
		}
isolate_fail:
		if (!skip_on_failure)
			continue;
		/* One page that will not move spoils its order-aligned block: give it up. */
		if (nr_isolated) {
			if (locked) {
				spin_unlock_irq(&pgdat->lru_lock);
				locked = false;
			}
			putback_movable_pages(&cc->migratepages);
			cc->nr_migratepages = 0;
			nr_isolated = 0;
		}
		if (low_pfn < next_skip_pfn) {
			low_pfn = next_skip_pfn - 1;
			next_skip_pfn += 1UL << cc->order;
		}
	}
	if (unlikely(low_pfn > end_pfn))
		low_pfn = end_pfn;
isolate_abort:
	if (locked)
		spin_unlock_irq(&pgdat->lru_lock);
	/* A block scanned to its end without result is left alone next time. */
	if (low_pfn == end_pfn && (!nr_isolated || cc->rescan)) {
		if (valid_page && !skip_updated && !cc->no_set_skip_hint)
			set_pageblock_skip(valid_page, page_to_pfn(valid_page));
		update_cached_migrate(cc, low_pfn);
	}
	(void)start_pfn;
fatal_pending:
	cc->total_migrate_scanned += nr_scanned;
	if (nr_isolated)
		count_vm_events(COMPACTISOLATED, (long)nr_isolated);
	return low_pfn;
}

/*
 * A movable-list free page in the lower part of the zone points at a page block worth
 * emptying: the linear scan jumps there. Returns where the scan starts.
 */
static unsigned long fast_find_migrateblock(struct compact_control *cc)
{
	unsigned long pfn = cc->migrate_pfn;
	if (cc->ignore_skip_hint)
		return pfn;
	if (pfn != cc->zone->zone_start_pfn && (pfn & (pageblock_nr_pages - 1)))
		return pfn;
	if (cc->order <= (int)PAGE_ALLOC_COSTLY_ORDER)
		return pfn;
	if (cc->direct_compaction && cc->migratetype != MIGRATE_MOVABLE)
		return pfn;

	unsigned long distance = (cc->free_pfn - cc->migrate_pfn) >>
				 (cc->migrate_pfn == cc->zone->zone_start_pfn ? 1 : 3);
	unsigned long high_pfn = (cc->migrate_pfn + distance) & ~(pageblock_nr_pages - 1);
	unsigned int limit = freelist_scan_limit(cc), nr_scanned = 0;
	bool found_block = false;

	for (int order = cc->order - 1;
	     order >= (int)PAGE_ALLOC_COSTLY_ORDER && !found_block && nr_scanned < limit; order--) {
		struct free_area *area = &cc->zone->free_area[order];
		if (!area->nr_free)
			continue;
		unsigned long flags;
		spin_lock_irqsave(&cc->zone->lock, flags);
		struct list_head *freelist = &area->free_list[MIGRATE_MOVABLE];
		struct page *freepage;
		list_for_each_entry(freepage, freelist, lru) {
			if (nr_scanned++ >= limit) {
				move_freelist_tail(freelist, freepage);
				break;
			}
			unsigned long free_pfn = page_to_pfn(freepage);
			if (free_pfn < high_pfn) {
				if (get_pageblock_skip(freepage, free_pfn))
					continue;
				move_freelist_tail(freelist, freepage);
				if (cc->fast_start_pfn != ULONG_MAX)
					cc->fast_start_pfn = cc->fast_start_pfn
								     ? min(cc->fast_start_pfn, free_pfn)
								     : free_pfn;
				pfn = free_pfn & ~(pageblock_nr_pages - 1);
				cc->fast_search_fail = 0;
				found_block = true;
				set_pageblock_skip(freepage, free_pfn);
				break;
			}
		}
		spin_unlock_irqrestore(&cc->zone->lock, flags);
	}
	cc->total_migrate_scanned += nr_scanned;
	if (!found_block) {
		cc->fast_search_fail++;
		/* Back to the lowest block a fast search found, for a linear pass from there. */
		if (cc->fast_start_pfn && cc->fast_start_pfn != ULONG_MAX) {
			pfn = cc->fast_start_pfn & ~(pageblock_nr_pages - 1);
			cc->migrate_pfn = pfn;
			cc->fast_start_pfn = ULONG_MAX;
		}
	}
	return pfn;
}

/* Whether a direct asynchronous run may take pages from this block. */
static bool suitable_migration_source(struct compact_control *cc, struct page *page)
{
	if (pageblock_skip_persistent(page))
		return false;
	if (cc->mode != MIGRATE_ASYNC || !cc->direct_compaction)
		return true;
	int block_mt = get_pageblock_migratetype(page);
	if (cc->migratetype == MIGRATE_MOVABLE)
		return is_migrate_movable(block_mt);
	return block_mt == cc->migratetype;
}

enum isolate_migrate_t { ISOLATE_ABORT, ISOLATE_NONE, ISOLATE_SUCCESS };

/* Isolates the movable pages of at most one page block. */
static enum isolate_migrate_t isolate_migratepages(struct compact_control *cc)
{
	struct zone *zone = cc->zone;
	isolate_mode_t mode = (cc->mode == MIGRATE_ASYNC ? ISOLATE_MODE_ASYNC : 0) |
			      (sysctl_compact_unevictable_allowed ? ISOLATE_MODE_UNEVICTABLE : 0);
	unsigned long low_pfn = fast_find_migrateblock(cc);
	unsigned long block_start_pfn = max(low_pfn & ~(pageblock_nr_pages - 1), zone->zone_start_pfn);
	bool fast_find_block = low_pfn != cc->migrate_pfn && !cc->fast_search_fail;
	unsigned long block_end_pfn = (low_pfn & ~(pageblock_nr_pages - 1)) + pageblock_nr_pages;

	for (; block_end_pfn <= cc->free_pfn; fast_find_block = false, low_pfn = block_end_pfn,
					       block_start_pfn = block_end_pfn,
					       block_end_pfn += pageblock_nr_pages) {
		if (!(low_pfn % (COMPACT_CLUSTER_MAX * pageblock_nr_pages)))
			cond_resched();
		struct page *page = __pageblock_pfn_to_page(block_start_pfn, block_end_pfn, zone);
		if (!page)
			continue;
		if (!(low_pfn & (pageblock_nr_pages - 1)) && !fast_find_block &&
		    !isolation_suitable(cc, page))
			continue;
		if (!suitable_migration_source(cc, page)) {
			update_cached_migrate(cc, block_end_pfn);
			continue;
		}
		cc->fast_find_block = fast_find_block;
		low_pfn = isolate_migratepages_block(cc, low_pfn, block_end_pfn, mode);
		cc->fast_find_block = false;
		if (!low_pfn)
			return ISOLATE_ABORT;
		break;
	}
	cc->migrate_pfn = low_pfn;
	return cc->nr_migratepages ? ISOLATE_SUCCESS : ISOLATE_NONE;
}

/* --- one zone ----------------------------------------------------------------------------- */

static enum compact_result __compact_finished(struct compact_control *cc)
{
	struct zone *zone = cc->zone;
	/* The scanners met. */
	if ((cc->free_pfn >> pageblock_order) <= (cc->migrate_pfn >> pageblock_order)) {
		reset_cached_positions(zone);
		if (cc->direct_compaction)
			zone->compact_blockskip_flush = true;
		return cc->whole_zone ? COMPACT_COMPLETE : COMPACT_PARTIAL_SKIPPED;
	}
	if (cc->order == -1)
		return COMPACT_CONTINUE;
	/* A started page block is always finished. */
	if (cc->migrate_pfn & (pageblock_nr_pages - 1))
		return COMPACT_CONTINUE;
	enum compact_result ret = COMPACT_NO_SUITABLE_PAGE;
	for (unsigned int order = (unsigned)cc->order; order < MAX_ORDER; order++) {
		struct free_area *area = &zone->free_area[order];
		if (!list_empty(&area->free_list[cc->migratetype]))
			return COMPACT_SUCCESS;
		if (cc->migratetype == MIGRATE_MOVABLE && !list_empty(&area->free_list[MIGRATE_CMA]))
			return COMPACT_SUCCESS;
		bool can_steal;
		if (find_suitable_fallback(area, order, cc->migratetype, true, &can_steal) != -1)
			return COMPACT_SUCCESS;
	}
	if (cc->contended || fatal_signal_pending(current))
		ret = COMPACT_CONTENDED;
	return ret;
}

static enum compact_result compact_finished(struct compact_control *cc)
{
	enum compact_result ret = __compact_finished(cc);
	if (ret == COMPACT_NO_SUITABLE_PAGE)
		ret = COMPACT_CONTINUE;
	return ret;
}

static bool compaction_restarting(struct zone *zone, int order)
{
	if (order < zone->compact_order_failed)
		return false;
	return zone->compact_defer_shift == COMPACT_MAX_DEFER_SHIFT &&
	       zone->compact_considered >= 1UL << zone->compact_defer_shift;
}

static enum compact_result compact_zone(struct compact_control *cc, struct capture_control *capc)
{
	struct zone *zone = cc->zone;
	unsigned long start_pfn = zone->zone_start_pfn;
	unsigned long end_pfn = zone_end_pfn(zone);
	const bool sync = cc->mode != MIGRATE_ASYNC;
	bool update_cached;

	INIT_LIST_HEAD(&cc->freepages);
	INIT_LIST_HEAD(&cc->migratepages);
	cc->nr_freepages = 0;
	cc->nr_migratepages = 0;
	cc->migratetype = gfpflags_to_migratetype(cc->gfp_mask);
	enum compact_result ret = compaction_suitable(zone, cc->order, cc->alloc_flags,
						      cc->classzone_idx);
	if (ret == COMPACT_SUCCESS || ret == COMPACT_SKIPPED)
		return ret;
	if (compaction_restarting(zone, cc->order))
		__reset_isolation_suitable(zone);

	cc->fast_start_pfn = 0;
	if (cc->whole_zone) {
		cc->migrate_pfn = start_pfn;
		cc->free_pfn = (end_pfn - 1) & ~(pageblock_nr_pages - 1);
	} else {
		cc->migrate_pfn = zone->compact_cached_migrate_pfn[sync];
		cc->free_pfn = zone->compact_cached_free_pfn;
		if (cc->free_pfn < start_pfn || cc->free_pfn >= end_pfn) {
			cc->free_pfn = (end_pfn - 1) & ~(pageblock_nr_pages - 1);
			zone->compact_cached_free_pfn = cc->free_pfn;
		}
		if (cc->migrate_pfn < start_pfn || cc->migrate_pfn >= end_pfn) {
			cc->migrate_pfn = start_pfn;
			zone->compact_cached_migrate_pfn[0] = cc->migrate_pfn;
			zone->compact_cached_migrate_pfn[1] = cc->migrate_pfn;
		}
		if (cc->migrate_pfn <= zone->compact_init_migrate_pfn)
			cc->whole_zone = true;
	}
	update_cached = !sync &&
			zone->compact_cached_migrate_pfn[0] == zone->compact_cached_migrate_pfn[1];
	/* Pages waiting in the per-CPU LRU vectors are not on the lists yet. */
	lru_add_drain_all();
	unsigned long last_migrated_pfn = 0;

	while ((ret = compact_finished(cc)) == COMPACT_CONTINUE) {
		unsigned long iteration_start_pfn = cc->migrate_pfn;
		cc->rescan = last_migrated_pfn && (last_migrated_pfn >> pageblock_order) ==
							  (cc->migrate_pfn >> pageblock_order);
		switch (isolate_migratepages(cc)) {
		case ISOLATE_ABORT:
			ret = COMPACT_CONTENDED;
			putback_movable_pages(&cc->migratepages);
			cc->nr_migratepages = 0;
			goto out;
		case ISOLATE_NONE:
			if (update_cached)
				zone->compact_cached_migrate_pfn[1] = zone->compact_cached_migrate_pfn[0];
			goto check_drain;
		case ISOLATE_SUCCESS:
			update_cached = false;
			last_migrated_pfn = iteration_start_pfn;
		}
		{
			unsigned long nr = cc->nr_migratepages;
			int err = migrate_pages(&cc->migratepages, compaction_alloc, compaction_free,
						(unsigned long)cc, cc->mode, MR_COMPACTION);
			cc->nr_moved += nr - (err > 0 ? (unsigned long)err : 0);
			cc->nr_migratepages = 0;
			if (err) {
				putback_movable_pages(&cc->migratepages);
				if (err == -ENOMEM &&
				    (cc->free_pfn >> pageblock_order) > (cc->migrate_pfn >> pageblock_order)) {
					ret = COMPACT_CONTENDED;
					goto out;
				}
				/* The rest of a failed order-aligned block is not worth it. */
				if (cc->direct_compaction && cc->mode == MIGRATE_ASYNC && cc->order > 0) {
					cc->migrate_pfn = ALIGN(cc->migrate_pfn, 1UL << cc->order);
					last_migrated_pfn = 0;
				}
			}
		}
check_drain:
		/* Pages freed by migration wait on this CPU's lists: let them merge first. */
		if (cc->order > 0 && last_migrated_pfn) {
			unsigned long current_block_start =
				cc->migrate_pfn & ~((1UL << cc->order) - 1);
			if (last_migrated_pfn < current_block_start) {
				int cpu = get_cpu();
				lru_add_drain_cpu(cpu);
				drain_local_pages(cc->zone);
				put_cpu();
				last_migrated_pfn = 0;
			}
		}
		if (capc && capc->page) {
			ret = COMPACT_SUCCESS;
			break;
		}
	}
out:
	if (cc->nr_freepages) {
		unsigned long free_pfn = release_freepages(&cc->freepages);
		cc->nr_freepages = 0;
		/* The free scanner resumes above the pages it gave back. */
		free_pfn &= ~(pageblock_nr_pages - 1);
		if (free_pfn > zone->compact_cached_free_pfn)
			zone->compact_cached_free_pfn = free_pfn;
	}
	count_vm_events(cc->kcompactd ? KCOMPACTD_MIGRATE_SCANNED : COMPACTMIGRATE_SCANNED,
			(long)cc->total_migrate_scanned);
	count_vm_events(cc->kcompactd ? KCOMPACTD_FREE_SCANNED : COMPACTFREE_SCANNED,
			(long)cc->total_free_scanned);
	return ret;
}

unsigned long compact_zone_full(struct zone *zone)
{
	struct compact_control cc = {};
	cc.zone = zone;
	cc.order = -1;
	cc.mode = MIGRATE_SYNC;
	cc.gfp_mask = GFP_KERNEL;
	cc.ignore_skip_hint = true;
	cc.whole_zone = true;
	cc.classzone_idx = zone_idx(zone);
	compact_zone(&cc, nullptr);
	return cc.nr_moved;
}

void compact_node(int nid)
{
	pg_data_t *pgdat = NODE_DATA(nid);
	for (int zoneid = 0; zoneid < MAX_NR_ZONES; zoneid++) {
		struct zone *zone = &pgdat->node_zones[zoneid];
		if (!populated_zone(zone))
			continue;
		compact_zone_full(zone);
	}
}

void compact_nodes(void)
{
	/* Flush pending page vectors so their pages can be isolated. */
	lru_add_drain_all();
	int nid;
	for_each_node_state(nid, N_MEMORY)
		compact_node(nid);
}

int sysctl_compaction_handler(struct ctl_table *, int write, void *, size_t *, loff_t *)
{
	if (write)
		compact_nodes();
	return 0;
}

/* --- direct compaction ------------------------------------------------------------------------ */

/* One direct run over one zone; a block freed meanwhile of the wanted order goes to *capture. */
static enum compact_result compact_zone_order(struct zone *zone, int order, gfp_t gfp_mask,
					      enum compact_priority prio, unsigned int alloc_flags,
					      int classzone_idx, struct page **capture)
{
	struct compact_control cc = {};
	cc.order = order;
	cc.search_order = (short)order;
	cc.gfp_mask = gfp_mask;
	cc.zone = zone;
	cc.mode = prio == COMPACT_PRIO_ASYNC ? MIGRATE_ASYNC : MIGRATE_SYNC_LIGHT;
	cc.alloc_flags = alloc_flags;
	cc.classzone_idx = classzone_idx;
	cc.direct_compaction = true;
	cc.whole_zone = prio == MIN_COMPACT_PRIORITY;
	cc.ignore_skip_hint = prio == MIN_COMPACT_PRIORITY;
	cc.ignore_block_suitable = prio == MIN_COMPACT_PRIORITY;
	struct capture_control capc = { &cc, nullptr };

	WRITE_ONCE(current->capture_control, &capc);
	enum compact_result ret = compact_zone(&cc, &capc);
	WRITE_ONCE(current->capture_control, nullptr);
	*capture = capc.page;
	return ret;
}

enum compact_result try_to_compact_pages(gfp_t gfp_mask, unsigned int order,
					 unsigned int alloc_flags, const struct alloc_context *ac,
					 enum compact_priority prio, struct page **capture)
{
	enum compact_result rc = COMPACT_SKIPPED;
	struct zoneref *z;
	struct zone *zone;

	/* Compaction may enter the file system only when the allocation may (page locks). */
	if (!(gfp_mask & __GFP_IO) || !order)
		return COMPACT_SKIPPED;
	for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->high_zoneidx, ac->nodemask) {
		if (prio > MIN_COMPACT_PRIORITY && compaction_deferred(zone, (int)order)) {
			rc = max(rc, COMPACT_DEFERRED);
			continue;
		}
		enum compact_result status = compact_zone_order(zone, (int)order, gfp_mask, prio,
								alloc_flags, (int)ac->high_zoneidx,
								capture);
		rc = max(status, rc);
		if (status == COMPACT_SUCCESS) {
			compaction_defer_reset(zone, (int)order, false);
			break;
		}
		if (prio != COMPACT_PRIO_ASYNC &&
		    (status == COMPACT_COMPLETE || status == COMPACT_PARTIAL_SKIPPED))
			defer_compaction(zone, (int)order);
		if ((prio == COMPACT_PRIO_ASYNC && need_resched()) || fatal_signal_pending(current))
			break;
	}
	return rc;
}

/* --- kcompactd ------------------------------------------------------------------------------ */

static bool kcompactd_node_suitable(pg_data_t *pgdat)
{
	for (int zoneid = 0; zoneid <= (int)pgdat->kcompactd_classzone_idx && zoneid < MAX_NR_ZONES;
	     zoneid++) {
		struct zone *zone = &pgdat->node_zones[zoneid];
		if (!populated_zone(zone))
			continue;
		if (compaction_suitable(zone, pgdat->kcompactd_max_order, 0,
					(int)pgdat->kcompactd_classzone_idx) == COMPACT_CONTINUE)
			return true;
	}
	return false;
}

static void kcompactd_do_work(pg_data_t *pgdat)
{
	count_vm_event(KCOMPACTD_WAKE);
	int order = pgdat->kcompactd_max_order;
	int classzone_idx = (int)pgdat->kcompactd_classzone_idx;
	for (int zoneid = 0; zoneid <= classzone_idx && zoneid < MAX_NR_ZONES; zoneid++) {
		struct zone *zone = &pgdat->node_zones[zoneid];
		if (!populated_zone(zone))
			continue;
		if (compaction_deferred(zone, order))
			continue;
		if (compaction_suitable(zone, order, 0, zoneid) != COMPACT_CONTINUE)
			continue;
		if (kthread_should_stop())
			return;
		struct compact_control cc = {};
		cc.zone = zone;
		cc.order = order;
		cc.mode = MIGRATE_SYNC_LIGHT;
		cc.gfp_mask = GFP_KERNEL;
		cc.search_order = (short)order;
		cc.classzone_idx = classzone_idx;
		cc.kcompactd = true;
		enum compact_result status = compact_zone(&cc, nullptr);
		if (status == COMPACT_SUCCESS)
			compaction_defer_reset(zone, order, false);
		else if (status == COMPACT_PARTIAL_SKIPPED || status == COMPACT_COMPLETE)
			defer_compaction(zone, order);
	}
	/* Later requests start from scratch. */
	if (pgdat->kcompactd_max_order <= order)
		pgdat->kcompactd_max_order = 0;
	if ((int)pgdat->kcompactd_classzone_idx >= classzone_idx)
		pgdat->kcompactd_classzone_idx = (enum zone_type)(MAX_NR_ZONES - 1);
}

void wakeup_kcompactd(pg_data_t *pgdat, int order, int classzone_idx)
{
	if (!order)
		return;
	if (pgdat->kcompactd_max_order < order)
		pgdat->kcompactd_max_order = order;
	if ((int)pgdat->kcompactd_classzone_idx > classzone_idx)
		pgdat->kcompactd_classzone_idx = (enum zone_type)classzone_idx;
	if (!waitqueue_active(pgdat_wq(&pgdat->kcompactd_wait)))
		return;
	if (!kcompactd_node_suitable(pgdat))
		return;
	wake_up_interruptible(pgdat_wq(&pgdat->kcompactd_wait));
}

static int kcompactd(void *p)
{
	pg_data_t *pgdat = (pg_data_t *)p;
	set_freezable();
	pgdat->kcompactd_max_order = 0;
	pgdat->kcompactd_classzone_idx = (enum zone_type)(MAX_NR_ZONES - 1);
	while (!kthread_should_stop()) {
		wait_event_interruptible(*pgdat_wq(&pgdat->kcompactd_wait),
					 kthread_should_stop() || freezing(current) ||
						 (pgdat->kcompactd_max_order &&
						  kcompactd_node_suitable(pgdat)));
		if (try_to_freeze())
			continue;
		if (kthread_should_stop())
			break;
		kcompactd_do_work(pgdat);
	}
	return 0;
}

int kcompactd_run(int nid)
{
	pg_data_t *pgdat = NODE_DATA(nid);
	if (pgdat->kcompactd)
		return 0;
	struct task_struct *t = kthread_run(kcompactd, pgdat, "kcompactd%d", nid);
	if (IS_ERR(t)) {
		pr_err("Failed to start kcompactd on node %d\n", nid);
		return (int)PTR_ERR(t);
	}
	pgdat->kcompactd = t;
	return 0;
}

void kcompactd_stop(int nid)
{
	struct task_struct *t = NODE_DATA(nid)->kcompactd;
	if (t) {
		kthread_stop(t);
		NODE_DATA(nid)->kcompactd = nullptr;
	}
}

static int __init kcompactd_init(void)
{
	int nid;
	for_each_node_state(nid, N_MEMORY)
		kcompactd_run(nid);
	return 0;
}
subsys_initcall(kcompactd_init);
