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

struct compact_control {
	struct list_head freepages;
	struct list_head migratepages;
	unsigned long nr_freepages;
	unsigned long nr_migratepages;
	unsigned long free_pfn;    /* the free scanner's next block (downwards) */
	unsigned long migrate_pfn; /* the migration scanner's next page (upwards) */
	unsigned long total_migrate_scanned;
	unsigned long total_free_scanned;
	unsigned long nr_moved;
	struct zone *zone;
	int order; /* -1: compact the whole zone */
	enum migrate_mode mode;
	gfp_t gfp_mask;
	int classzone_idx;
	unsigned int alloc_flags;
	bool kcompactd;
};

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

/* --- the free scanner ------------------------------------------------------------------------ */

static void isolate_freepages_block(struct compact_control *cc, unsigned long start_pfn,
				    unsigned long end_pfn)
{
	struct zone *zone = cc->zone;
	unsigned long flags;

	spin_lock_irqsave(&zone->lock, flags);
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++) {
		cc->total_free_scanned++;
		if (!pfn_valid(pfn))
			continue;
		struct page *page = pfn_to_page(pfn);
		if (!PageBuddy(page))
			continue;
		unsigned int order = buddy_order(page);
		if (pfn + (1UL << order) > end_pfn)
			break;
		if (!__isolate_free_page(page, order))
			break; /* the zone would drop below its minimum */
		/* Split into order-0 pages the migration can take one by one. */
		post_alloc_hook(page, order, __GFP_MOVABLE);
		if (order)
			split_page(page, order);
		for (unsigned long i = 0; i < (1UL << order); i++)
			list_add_tail(&page[i].lru, &cc->freepages);
		cc->nr_freepages += 1UL << order;
		pfn += (1UL << order) - 1;
	}
	spin_unlock_irqrestore(&zone->lock, flags);
}

static bool suitable_migration_target(struct page *page)
{
	int mt = get_pageblock_migratetype(page);
	return is_migrate_movable(mt) && !is_migrate_isolate(mt);
}

static void isolate_freepages(struct compact_control *cc)
{
	struct zone *zone = cc->zone;
	unsigned long block_start = cc->free_pfn & ~(pageblock_nr_pages - 1);
	unsigned long low_pfn = (cc->migrate_pfn + pageblock_nr_pages) & ~(pageblock_nr_pages - 1);

	for (; block_start >= low_pfn && cc->nr_freepages < cc->nr_migratepages;
	     block_start -= pageblock_nr_pages) {
		unsigned long block_end = min(block_start + pageblock_nr_pages, zone_end_pfn(zone));
		unsigned long start = max(block_start, zone->zone_start_pfn);
		cond_resched();
		if (!pfn_valid(start))
			continue;
		struct page *page = pfn_to_page(start);
		if (page_zone(page) != zone || !suitable_migration_target(page))
			continue;
		isolate_freepages_block(cc, start, block_end);
		if (block_start < pageblock_nr_pages)
			break;
	}
	/* The next search starts below the last block visited. */
	cc->free_pfn = block_start;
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

static void release_freepages(struct list_head *freelist)
{
	struct page *page, *next;
	list_for_each_entry_safe(page, next, freelist, lru) {
		list_del(&page->lru);
		__free_page(page);
	}
}

/* --- the migration scanner --------------------------------------------------------------------- */

/* Isolates movable pages from [low_pfn, end_pfn); returns where the scan stopped. */
static unsigned long isolate_migratepages_block(struct compact_control *cc, unsigned long low_pfn,
					 unsigned long end_pfn, isolate_mode_t mode)
{
	pg_data_t *pgdat = cc->zone->zone_pgdat;
	bool locked = false;

	for (; low_pfn < end_pfn; low_pfn++) {
		if (locked && !(low_pfn % 32)) {
			spin_unlock_irq(&pgdat->lru_lock);
			locked = false;
			cond_resched();
		}
		cc->total_migrate_scanned++;
		if (!pfn_valid(low_pfn))
			continue;
		struct page *page = pfn_to_page(low_pfn);
		if (PageBuddy(page)) {
			unsigned long freepage_order = buddy_order(page);
			if (freepage_order > 0 && freepage_order < MAX_ORDER)
				low_pfn += (1UL << freepage_order) - 1;
			continue;
		}
		if (!PageLRU(page) && unlikely(__PageMovable(page)) && !PageIsolated(page)) {
			/* A driver's movable page: its owner isolates it, without the LRU lock. */
			if (locked) {
				spin_unlock_irq(&pgdat->lru_lock);
				locked = false;
			}
			if (!isolate_movable_page(page, mode)) {
				list_add(&page->lru, &cc->migratepages);
				if (++cc->nr_migratepages == COMPACT_CLUSTER_MAX) {
					++low_pfn;
					break;
				}
			}
			continue;
		}
		if (PageCompound(page) || !PageLRU(page))
			continue;
		/* Pinned pages (more references than mappings) would not move: leave them. */
		if (!page_mapping(page) && page_count(page) > page_mapcount(page))
			continue;
		if (!locked) {
			spin_lock_irq(&pgdat->lru_lock);
			locked = true;
		}
		if (!PageLRU(page))
			continue;
		struct lruvec *lruvec = mem_cgroup_page_lruvec(page, pgdat);
		if (__isolate_lru_page(page, mode) != 0)
			continue;
		del_page_from_lru_list(page, lruvec, page_lru(page));
		list_add(&page->lru, &cc->migratepages);
		cc->nr_migratepages++;
		if (cc->nr_migratepages == COMPACT_CLUSTER_MAX) {
			++low_pfn;
			break;
		}
	}
	if (locked)
		spin_unlock_irq(&pgdat->lru_lock);
	count_vm_events(COMPACTISOLATED, (long)cc->nr_migratepages);
	return low_pfn;
}

/* Page-cache and anonymous pages of one page block; false when the scanners met. */
static bool isolate_migratepages(struct compact_control *cc)
{
	struct zone *zone = cc->zone;
	isolate_mode_t mode = (cc->mode == MIGRATE_ASYNC ? ISOLATE_MODE_ASYNC : 0) |
			      (sysctl_compact_unevictable_allowed ? ISOLATE_MODE_UNEVICTABLE : 0);

	while (cc->migrate_pfn < cc->free_pfn) {
		unsigned long block_end = min((cc->migrate_pfn + pageblock_nr_pages) &
						      ~(pageblock_nr_pages - 1),
					      zone_end_pfn(zone));
		block_end = min(block_end, cc->free_pfn);
		unsigned long start = cc->migrate_pfn;
		if (pfn_valid(start) && !suitable_migration_target(pfn_to_page(start)) &&
		    cc->mode == MIGRATE_ASYNC) {
			cc->migrate_pfn = block_end;
			continue;
		}
		cc->migrate_pfn = isolate_migratepages_block(cc, start, block_end, mode);
		if (cc->nr_migratepages)
			return true;
	}
	return false;
}

/* --- one zone ----------------------------------------------------------------------------- */

static enum compact_result compact_finished(struct compact_control *cc)
{
	if (fatal_signal_pending(current))
		return COMPACT_CONTENDED;
	if (cc->migrate_pfn >= cc->free_pfn)
		return COMPACT_COMPLETE;
	if (cc->order == -1)
		return COMPACT_CONTINUE;
	/* A free block of the requested order exists: done. */
	for (unsigned int order = (unsigned)cc->order; order < MAX_ORDER; order++) {
		struct free_area *area = &cc->zone->free_area[order];
		if (!list_empty(&area->free_list[MIGRATE_MOVABLE]) ||
		    !list_empty(&area->free_list[MIGRATE_UNMOVABLE]) ||
		    !list_empty(&area->free_list[MIGRATE_RECLAIMABLE]))
			return COMPACT_SUCCESS;
	}
	return COMPACT_CONTINUE;
}

static enum compact_result compact_zone(struct compact_control *cc)
{
	struct zone *zone = cc->zone;
	enum compact_result ret = compaction_suitable(zone, cc->order, cc->alloc_flags,
						      cc->classzone_idx);
	if (ret == COMPACT_SUCCESS || ret == COMPACT_SKIPPED)
		return ret;

	INIT_LIST_HEAD(&cc->freepages);
	INIT_LIST_HEAD(&cc->migratepages);
	cc->migrate_pfn = zone->zone_start_pfn;
	cc->free_pfn = (zone_end_pfn(zone) - 1) & ~(pageblock_nr_pages - 1);
	/* Pages waiting in the per-CPU LRU vectors are not on the lists yet. */
	lru_add_drain_all();

	while ((ret = compact_finished(cc)) == COMPACT_CONTINUE) {
		if (!isolate_migratepages(cc)) {
			ret = COMPACT_COMPLETE;
			break;
		}
		unsigned long nr = cc->nr_migratepages;
		int err = migrate_pages(&cc->migratepages, compaction_alloc, compaction_free,
					(unsigned long)cc, cc->mode, MR_COMPACTION);
		cc->nr_moved += nr - (err > 0 ? (unsigned long)err : 0);
		if (!list_empty(&cc->migratepages))
			putback_movable_pages(&cc->migratepages);
		cc->nr_migratepages = 0;
		if (err < 0 && err == -ENOMEM) {
			ret = COMPACT_CONTENDED;
			break;
		}
	}
	if (cc->nr_freepages) {
		release_freepages(&cc->freepages);
		cc->nr_freepages = 0;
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
	cc.classzone_idx = zone_idx(zone);
	compact_zone(&cc);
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

enum compact_result try_to_compact_pages(gfp_t gfp_mask, unsigned int order,
					 unsigned int alloc_flags, const struct alloc_context *ac,
					 enum compact_priority prio, struct page **capture)
{
	(void)capture;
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
		struct compact_control cc = {};
		cc.zone = zone;
		cc.order = (int)order;
		cc.gfp_mask = gfp_mask;
		cc.mode = prio == COMPACT_PRIO_ASYNC ? MIGRATE_ASYNC : MIGRATE_SYNC_LIGHT;
		cc.alloc_flags = alloc_flags;
		cc.classzone_idx = (int)ac->high_zoneidx;
		enum compact_result status = compact_zone(&cc);
		rc = max(status, rc);
		if (status == COMPACT_SUCCESS) {
			compaction_defer_reset(zone, (int)order, false);
			break;
		}
		if (prio != COMPACT_PRIO_ASYNC && status == COMPACT_COMPLETE)
			defer_compaction(zone, (int)order);
		if (fatal_signal_pending(current))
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
		cc.classzone_idx = classzone_idx;
		cc.kcompactd = true;
		enum compact_result status = compact_zone(&cc);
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
