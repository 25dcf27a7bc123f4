/*
 * Operations on specific physical ranges and free blocks: taking a known free block off its
 * list, asking whether a page is free, marking a free page poisoned, taking isolated ranges
 * off line, and releasing a contiguous range.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include "internal.h"

unsigned int __isolate_free_page(struct page *page, unsigned int order)
{
	struct zone *zone = page_zone(page);
	int mt = get_pageblock_migratetype(page);

	BUG_ON(!PageBuddy(page) || buddy_order(page) != order);
	if (!is_migrate_isolate(mt)) {
		/* Isolation may not push the zone below its minimum. */
		unsigned long watermark = zone->_watermark[WMARK_MIN] + (1UL << order);
		if (!__zone_watermark_ok(zone, 0, watermark, 0, PA_USE_CMA,
					 (long)zone_page_state(zone, NR_FREE_PAGES)))
			return 0;
		__mod_zone_freepage_state(zone, -(1 << order), mt);
	}
	del_page_from_free_area(page, &zone->free_area[order]);

	/* Large blocks leave their pageblocks movable for whoever takes them next. */
	if (order >= pageblock_order - 1) {
		struct page *endpage = page + (1UL << order) - 1;
		for (; page < endpage; page += pageblock_nr_pages) {
			int pmt = get_pageblock_migratetype(page);
			if (!is_migrate_isolate(pmt) && !is_migrate_cma(pmt) && !is_migrate_highatomic(pmt))
				set_pageblock_migratetype(page, MIGRATE_MOVABLE);
		}
	}
	return 1U << order;
}

/* The head of the free block containing page, or null. Zone lock held. */
static struct page *free_block_head(struct page *page)
{
	unsigned long pfn = page_to_pfn(page);

	for (unsigned int order = 0; order < MAX_ORDER; order++) {
		struct page *page_head = page - (pfn & ((1UL << order) - 1));
		if (PageBuddy(page_head) && buddy_order(page_head) >= order)
			return page_head;
	}
	return nullptr;
}

bool is_free_buddy_page(struct page *page)
{
	zone_lock_irqsave_guard guard(page_zone(page));
	return free_block_head(page) != nullptr;
}

bool set_hwpoison_free_buddy_page(struct page *page)
{
	zone_lock_irqsave_guard guard(page_zone(page));
	if (!free_block_head(page))
		return false;
	return !TestSetPageHWPoison(page);
}

void free_contig_range(unsigned long pfn, unsigned int nr_pages)
{
	unsigned int count = 0;

	for (; nr_pages--; pfn++) {
		struct page *page = pfn_to_page(pfn);
		count += page_count(page) != 1;
		__free_page(page);
	}
	WARN(count != 0, "%d pages are still in use!\n", count);
}

unsigned long __offline_isolated_pages(unsigned long start_pfn, unsigned long end_pfn)
{
	unsigned long pfn, offlined_pages = 0;

	for (pfn = start_pfn; pfn < end_pfn; pfn++)
		if (pfn_valid(pfn))
			break;
	if (pfn == end_pfn)
		return 0;
	offline_mem_sections(pfn, end_pfn);
	struct zone *zone = page_zone(pfn_to_page(pfn));
	zone_lock_irqsave_guard guard(zone);
	while (pfn < end_pfn) {
		if (!pfn_valid(pfn)) {
			pfn++;
			continue;
		}
		struct page *page = pfn_to_page(pfn);
		/* A poisoned page that is not free is left reserved. */
		if (unlikely(!PageBuddy(page) && PageHWPoison(page))) {
			pfn++;
			SetPageReserved(page);
			offlined_pages++;
			continue;
		}
		BUG_ON(page_count(page));
		BUG_ON(!PageBuddy(page));
		unsigned int order = buddy_order(page);
		offlined_pages += 1UL << order;
		del_page_from_free_area(page, &zone->free_area[order]);
		for (unsigned long i = 0; i < (1UL << order); i++)
			SetPageReserved(page + i);
		pfn += 1UL << order;
	}
	return offlined_pages;
}
