/* Page-block isolation: keeping the allocator away from a range while it is emptied. */
#pragma once
#include <quarn/types.h>

struct page;
struct zone;

#define REPORT_FAILURE 0x2 /* explain why a block could not be isolated */

int start_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn,
			     unsigned migratetype, int flags);
void undo_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn,
			     unsigned migratetype);
/* 0 when every page of the range is free (or poisoned and skipped) in isolated blocks. */
int test_pages_isolated(unsigned long start_pfn, unsigned long end_pfn, bool skip_hwpoisoned_pages);
/* Whether the block of page holds pages that cannot be moved away. */
bool has_unmovable_pages(struct zone *zone, struct page *page, int count, int migratetype,
			 int flags);
/* Migrates every movable page out of [start, end); 0 or -EBUSY / -EINTR / -ENOMEM. */
int migrate_range_out(unsigned long start_pfn, unsigned long end_pfn, bool interruptible);
/* Takes the free pages of an isolated range off the free lists for good; the count taken. */
unsigned long __offline_isolated_pages(unsigned long start_pfn, unsigned long end_pfn);
