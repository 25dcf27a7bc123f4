/*
 * Page-block isolation and contiguous ranges: a range's page blocks are switched to the
 * isolated type so that freed pages stay out of the allocator, the movable pages in it are
 * migrated away, and the then-free range is taken off the free lists whole.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/mm_inline.h>
#include <quarn/gfp.h>
#include <quarn/swap.h>
#include <quarn/migrate.h>
#include <quarn/pagevec.h>
#include <quarn/page-isolation.h>
#include <quarn/pageblock-flags.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/hugetlb.h>
#include "internal.h"

bool has_unmovable_pages(struct zone *zone, struct page *page, int count, int migratetype,
			 int flags)
{
	unsigned long pfn = page_to_pfn(page);
	(void)count;
	if (is_migrate_cma(migratetype) || zone_idx(zone) == ZONE_MOVABLE)
		return false;
	for (unsigned long iter = 0; iter < pageblock_nr_pages; iter++) {
		if (!pfn_valid(pfn + iter))
			continue;
		struct page *p = pfn_to_page(pfn + iter);
		if (PageReserved(p))
			goto unmovable;
		if (PageBuddy(p)) {
			iter += (1UL << buddy_order(p)) - 1;
			continue;
		}
		if (PageHWPoison(p))
			continue;
		if (PageHuge(p)) {
			/* Huge-pool pages of the sizes that migrate can be moved (or dissolved). */
			struct page *head = compound_head(p);
			unsigned int order = compound_order(head);
			if (order != PMD_SHIFT - PAGE_SHIFT)
				goto unmovable;
			iter = page_to_pfn(head) + (1UL << order) - pfn - 1;
			continue;
		}
		if (!page_ref_count(p))
			continue; /* being freed */
		if (PageLRU(compound_head(p)) && !PageCompound(p))
			continue;
		if (__PageMovable(p))
			continue;
		goto unmovable;
	}
	return false;
unmovable:
	if (flags & REPORT_FAILURE)
		pr_info("page:%px is unmovable (pfn %#lx)\n", pfn_to_page(pfn + 0), pfn);
	return true;
}

static int set_migratetype_isolate(struct page *page, int migratetype, int isol_flags)
{
	struct zone *zone = page_zone(page);
	unsigned long flags;
	int ret = -EBUSY;

	spin_lock_irqsave(&zone->lock, flags);
	if (is_migrate_isolate(get_pageblock_migratetype(page)))
		goto out;
	if (!has_unmovable_pages(zone, page, 0, migratetype, isol_flags)) {
		int mt = get_pageblock_migratetype(page);
		set_pageblock_migratetype(page, MIGRATE_ISOLATE);
		zone->nr_isolate_pageblock++;
		int nr_pages = move_freepages_block(zone, page, MIGRATE_ISOLATE, nullptr);
		__mod_zone_freepage_state(zone, -nr_pages, mt);
		ret = 0;
	}
out:
	spin_unlock_irqrestore(&zone->lock, flags);
	if (!ret)
		drain_all_pages(zone);
	return ret;
}

static void unset_migratetype_isolate(struct page *page, unsigned migratetype)
{
	struct zone *zone = page_zone(page);
	unsigned long flags;

	spin_lock_irqsave(&zone->lock, flags);
	if (is_migrate_isolate(get_pageblock_migratetype(page))) {
		int nr_pages = move_freepages_block(zone, page, (int)migratetype, nullptr);
		__mod_zone_freepage_state(zone, nr_pages, (int)migratetype);
		set_pageblock_migratetype(page, (int)migratetype);
		zone->nr_isolate_pageblock--;
	}
	spin_unlock_irqrestore(&zone->lock, flags);
}

static struct page *first_valid_page(unsigned long pfn, unsigned long nr_pages)
{
	for (unsigned long i = 0; i < nr_pages; i++)
		if (pfn_valid(pfn + i))
			return pfn_to_page(pfn + i);
	return nullptr;
}

int start_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn,
			     unsigned migratetype, int flags)
{
	unsigned long pfn;
	for (pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
		struct page *page = first_valid_page(pfn, pageblock_nr_pages);
		if (page && set_migratetype_isolate(page, (int)migratetype, flags))
			goto undo;
	}
	return 0;
undo:
	for (unsigned long p = start_pfn; p < pfn; p += pageblock_nr_pages) {
		struct page *page = first_valid_page(p, pageblock_nr_pages);
		if (page)
			unset_migratetype_isolate(page, migratetype);
	}
	return -EBUSY;
}

void undo_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn, unsigned migratetype)
{
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
		struct page *page = first_valid_page(pfn, pageblock_nr_pages);
		if (page && is_migrate_isolate(get_pageblock_migratetype(page)))
			unset_migratetype_isolate(page, migratetype);
	}
}

int test_pages_isolated(unsigned long start_pfn, unsigned long end_pfn, bool skip_hwpoisoned_pages)
{
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
		struct page *page = first_valid_page(pfn, pageblock_nr_pages);
		if (page && !is_migrate_isolate(get_pageblock_migratetype(page)))
			return -EBUSY;
	}
	struct page *page = first_valid_page(start_pfn, end_pfn - start_pfn);
	if (!page)
		return -EBUSY;
	struct zone *zone = page_zone(page);
	unsigned long flags;
	unsigned long pfn = start_pfn;
	spin_lock_irqsave(&zone->lock, flags);
	while (pfn < end_pfn) {
		if (!pfn_valid(pfn)) {
			pfn++;
			continue;
		}
		page = pfn_to_page(pfn);
		if (PageBuddy(page))
			pfn += 1UL << buddy_order(page);
		else if (skip_hwpoisoned_pages && PageHWPoison(page))
			pfn++;
		else
			break;
	}
	spin_unlock_irqrestore(&zone->lock, flags);
	return pfn < end_pfn ? -EBUSY : 0;
}

/* --- emptying a range ------------------------------------------------------------------------ */

int migrate_range_out(unsigned long start_pfn, unsigned long end_pfn, bool interruptible)
{
	int tries = 0;
	unsigned long pfn = start_pfn;

	lru_add_drain_all();
	while (pfn < end_pfn || tries == 0) {
		if (interruptible && signal_pending(current))
			return -EINTR;
		if (fatal_signal_pending(current))
			return -EINTR;
		LIST_HEAD(pages);
		unsigned long nr = 0;
		for (; pfn < end_pfn && nr < 32; pfn++) {
			if (!pfn_valid(pfn))
				continue;
			struct page *page = pfn_to_page(pfn);
			if (PageBuddy(page)) {
				pfn += (1UL << buddy_order(page)) - 1;
				continue;
			}
			if (PageHuge(page)) {
				/* An in-use huge-pool page moves whole; free ones are dissolved later. */
				struct page *head = compound_head(page);
				if (page_huge_active(head) && isolate_huge_page(head, &pages))
					nr++;
				pfn = page_to_pfn(head) + (1UL << compound_order(head)) - 1;
				continue;
			}
			if (!PageLRU(page) && __PageMovable(page) && !PageIsolated(page)) {
				if (!isolate_movable_page(page, ISOLATE_MODE_UNEVICTABLE)) {
					list_add_tail(&page->lru, &pages);
					nr++;
				}
				continue;
			}
			if (!PageLRU(page) || PageCompound(page))
				continue;
			if (!get_page_unless_zero(page))
				continue;
			if (!isolate_lru_page(page)) {
				list_add_tail(&page->lru, &pages);
				nr++;
			}
			put_page(page);
		}
		if (nr) {
			int ret = migrate_pages(&pages, alloc_migration_target, nullptr, 0, MIGRATE_SYNC,
						MR_CONTIG_RANGE);
			if (!list_empty(&pages))
				putback_movable_pages(&pages);
			if (ret < 0)
				return ret;
		}
		if (pfn >= end_pfn) {
			/* One more round picks up pages that were busy or reappeared. */
			if (++tries >= 5)
				break;
			lru_add_drain_all();
			bool left = false;
			for (unsigned long p = start_pfn; p < end_pfn; p++) {
				if (pfn_valid(p) && (PageLRU(pfn_to_page(p)) || __PageMovable(pfn_to_page(p)) ||
						     page_huge_active(pfn_to_page(p)))) {
					left = true;
					break;
				}
			}
			if (!left)
				break;
			pfn = start_pfn;
		}
		cond_resched();
	}
	return 0;
}

static unsigned long pfn_max_align_down(unsigned long pfn)
{
	return pfn & ~(max(MAX_ORDER_NR_PAGES, pageblock_nr_pages) - 1);
}

static unsigned long pfn_max_align_up(unsigned long pfn)
{
	unsigned long a = max(MAX_ORDER_NR_PAGES, pageblock_nr_pages);
	return (pfn + a - 1) & ~(a - 1);
}

/* Takes the free pages of [start, end) off the free lists as order-0 pages with one reference. */
static unsigned long isolate_freepages_range(unsigned long start_pfn, unsigned long end_pfn)
{
	unsigned long pfn = start_pfn;
	while (pfn < end_pfn) {
		struct page *page = pfn_to_page(pfn);
		struct zone *zone = page_zone(page);
		unsigned long flags;
		spin_lock_irqsave(&zone->lock, flags);
		if (!PageBuddy(page)) {
			spin_unlock_irqrestore(&zone->lock, flags);
			return 0;
		}
		unsigned int order = buddy_order(page);
		unsigned int isolated = __isolate_free_page(page, order);
		spin_unlock_irqrestore(&zone->lock, flags);
		if (!isolated)
			return 0;
		post_alloc_hook(page, order, __GFP_MOVABLE);
		if (order)
			split_page(page, order);
		pfn += isolated;
	}
	return pfn;
}

int alloc_contig_range(unsigned long start, unsigned long end, unsigned int migratetype,
		       gfp_t gfp_mask)
{
	(void)gfp_mask;
	unsigned long iso_start = pfn_max_align_down(start), iso_end = pfn_max_align_up(end);
	int ret = start_isolate_page_range(iso_start, iso_end, migratetype, 0);
	if (ret)
		return ret;

	ret = migrate_range_out(start, end, false);
	if (ret)
		goto done;
	lru_add_drain_all();
	drain_all_pages(page_zone(pfn_to_page(start)));

	{
		/* The free block holding start may begin below it. */
		unsigned long outer_start = start;
		unsigned int order = 0;
		while (!PageBuddy(pfn_to_page(outer_start))) {
			if (++order >= MAX_ORDER) {
				outer_start = start;
				break;
			}
			outer_start &= ~0UL << order;
		}
		if (outer_start != start && PageBuddy(pfn_to_page(outer_start)) &&
		    outer_start + (1UL << buddy_order(pfn_to_page(outer_start))) < start)
			outer_start = start;

		if (test_pages_isolated(outer_start, end, false)) {
			ret = -EBUSY;
			goto done;
		}
		unsigned long outer_end = isolate_freepages_range(outer_start, end);
		if (!outer_end) {
			ret = -EBUSY;
			goto done;
		}
		if (start != outer_start)
			free_contig_range(outer_start, (unsigned)(start - outer_start));
		if (end != outer_end)
			free_contig_range(end, (unsigned)(outer_end - end));
	}
done:
	undo_isolate_page_range(iso_start, iso_end, migratetype);
	return ret;
}
