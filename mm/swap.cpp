/*
 * Page release: the last reference of a page frees it, compound pages through their
 * destructor; per-CPU page vectors and their drain. (Moving pages between LRU lists comes
 * with reclaim.)
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/pagevec.h>
#include "internal.h"

compound_page_dtor *const compound_page_dtors[NR_COMPOUND_DTORS] = {
	nullptr,            /* NULL_COMPOUND_DTOR */
	free_compound_page, /* COMPOUND_PAGE_DTOR */
	nullptr,            /* HUGETLB_PAGE_DTOR: set when huge-page pools exist */
	nullptr,            /* TRANSHUGE_PAGE_DTOR */
};

/* The LRU list a page sits on, clearing the flags that chose it. */
static void page_off_lru(struct page *page)
{
	__ClearPageLRU(page);
	if (PageUnevictable(page))
		__ClearPageUnevictable(page);
	else
		__ClearPageActive(page);
	list_del(&page->lru);
}

/* Takes a page off its LRU list before it is freed. */
static void __page_cache_release(struct page *page)
{
	if (PageLRU(page)) {
		pg_data_t *pgdat = page_pgdat(page);
		spin_irqsave_guard guard(&pgdat->lru_lock);
		page_off_lru(page);
	}
	__ClearPageWaiters(page);
}

static void __put_single_page(struct page *page)
{
	__page_cache_release(page);
	free_unref_page(page);
}

static void __put_compound_page(struct page *page)
{
	__page_cache_release(page);
	compound_page_dtor *dtor = get_compound_page_dtor(page);
	if (dtor)
		(*dtor)(page);
}

void __put_page(struct page *page)
{
	if (unlikely(PageCompound(page)))
		__put_compound_page(page);
	else
		__put_single_page(page);
}

void put_pages_list(struct list_head *pages)
{
	while (!list_empty(pages)) {
		struct page *victim = list_last_entry(pages, struct page, lru);
		list_del(&victim->lru);
		put_page(victim);
	}
}

void release_pages(struct page **pages, int nr)
{
	LIST_HEAD(pages_to_free);
	struct pglist_data *locked_pgdat = nullptr;
	unsigned long flags = 0;
	unsigned int lock_batch = 0;

	for (int i = 0; i < nr; i++) {
		struct page *page = pages[i];

		/* Do not hold one node's LRU lock for too long. */
		if (locked_pgdat && ++lock_batch == 32) {
			spin_unlock_irqrestore(&locked_pgdat->lru_lock, flags);
			locked_pgdat = nullptr;
		}
		page = compound_head(page);
		if (!put_page_testzero(page))
			continue;
		if (PageCompound(page)) {
			if (locked_pgdat) {
				spin_unlock_irqrestore(&locked_pgdat->lru_lock, flags);
				locked_pgdat = nullptr;
			}
			__put_compound_page(page);
			continue;
		}
		if (PageLRU(page)) {
			struct pglist_data *pgdat = page_pgdat(page);
			if (pgdat != locked_pgdat) {
				if (locked_pgdat)
					spin_unlock_irqrestore(&locked_pgdat->lru_lock, flags);
				lock_batch = 0;
				locked_pgdat = pgdat;
				spin_lock_irqsave(&locked_pgdat->lru_lock, flags);
			}
			page_off_lru(page);
		}
		/* A racing accessed-mark may have set it. */
		__ClearPageActive(page);
		__ClearPageWaiters(page);
		list_add(&page->lru, &pages_to_free);
	}
	if (locked_pgdat)
		spin_unlock_irqrestore(&locked_pgdat->lru_lock, flags);
	free_unref_page_list(&pages_to_free);
}

/* This CPU's page vectors; none is filled until the LRU lists are in use. */
void lru_add_drain_cpu(int cpu)
{
	(void)cpu;
}

void lru_add_drain(void)
{
	lru_add_drain_cpu(smp_processor_id());
}

void __pagevec_release(struct pagevec *pvec)
{
	if (!pvec->percpu_pvec_drained) {
		lru_add_drain();
		pvec->percpu_pvec_drained = true;
	}
	release_pages(pvec->pages, pagevec_count(pvec));
	pagevec_reinit(pvec);
}
