/* Idle page tracking: the idle and young page flags behind /sys/kernel/mm/page_idle/bitmap. */
#pragma once
#include <quarn/mm.h>
#include <quarn/page-flags.h>

static inline bool page_is_young(struct page *page) { return test_bit(PG_young, &page->flags); }
static inline void set_page_young(struct page *page) { set_bit(PG_young, &page->flags); }
static inline bool test_and_clear_page_young(struct page *page)
{
	return test_and_clear_bit(PG_young, &page->flags);
}
static inline bool page_is_idle(struct page *page) { return PageIdle(page); }
static inline void set_page_idle(struct page *page) { SetPageIdle(page); }
static inline void clear_page_idle(struct page *page) { ClearPageIdle(page); }
/*
 * Consumes the accessed bits of every mapping of page (small or huge entries): when one was
 * set, the page is no longer idle and keeps the access for reclaim as PG_young.
 */
void page_idle_clear_pte_refs(struct page *page);
