/* Which LRU list a page belongs on, and moving it on and off under the node's lru_lock. */
#pragma once
#include <quarn/mm.h>
#include <quarn/mmzone.h>
#include <quarn/vmstat.h>
#include <quarn/page-flags.h>

/* The page-cache mapping of a page; null for anonymous and driver-movable pages. */
static inline struct address_space *page_mapping(struct page *page)
{
	page = compound_head(page);
	/* A slab page keeps its cache in the same word. */
	if (PageSlab(page))
		return nullptr;
	unsigned long m = (unsigned long)page->mapping;
	if (m & PAGE_MAPPING_FLAGS)
		return nullptr;
	return (struct address_space *)m;
}

/* File pages are those not backed by swap (page cache, lazily freed anonymous pages). */
static inline int page_is_file_cache(struct page *page)
{
	return !PageSwapBacked(page);
}

static inline enum lru_list page_lru_base_type(struct page *page)
{
	return page_is_file_cache(page) ? LRU_INACTIVE_FILE : LRU_INACTIVE_ANON;
}

static inline enum lru_list page_lru(struct page *page)
{
	if (PageUnevictable(page))
		return LRU_UNEVICTABLE;
	int lru = page_lru_base_type(page);
	if (PageActive(page))
		lru += LRU_ACTIVE;
	return (enum lru_list)lru;
}

static inline bool is_file_lru(enum lru_list lru)
{
	return lru == LRU_INACTIVE_FILE || lru == LRU_ACTIVE_FILE;
}
static inline bool is_active_lru(enum lru_list lru)
{
	return lru == LRU_ACTIVE_ANON || lru == LRU_ACTIVE_FILE;
}

static inline struct lruvec *mem_cgroup_page_lruvec(struct page *page, struct pglist_data *pgdat)
{
	(void)page;
	return &pgdat->lruvec;
}

static inline void update_lru_size(struct lruvec *lruvec, enum lru_list lru, enum zone_type zid,
				   int nr_pages)
{
	__mod_node_page_state(lruvec->pgdat, (enum node_stat_item)((int)NR_LRU_BASE + (int)lru), nr_pages);
	__mod_zone_page_state(&lruvec->pgdat->node_zones[zid],
			      (enum zone_stat_item)((int)NR_ZONE_LRU_BASE + (int)lru), nr_pages);
}

static inline int hpage_nr_pages_lru(struct page *page)
{
	return PageHead(page) ? (1 << compound_order(page)) : 1;
}

static inline void add_page_to_lru_list(struct page *page, struct lruvec *lruvec, enum lru_list lru)
{
	update_lru_size(lruvec, lru, page_zonenum(page), hpage_nr_pages_lru(page));
	list_add(&page->lru, &lruvec->lists[lru]);
}
static inline void add_page_to_lru_list_tail(struct page *page, struct lruvec *lruvec,
					     enum lru_list lru)
{
	update_lru_size(lruvec, lru, page_zonenum(page), hpage_nr_pages_lru(page));
	list_add_tail(&page->lru, &lruvec->lists[lru]);
}
static inline void del_page_from_lru_list(struct page *page, struct lruvec *lruvec, enum lru_list lru)
{
	list_del(&page->lru);
	update_lru_size(lruvec, lru, page_zonenum(page), -hpage_nr_pages_lru(page));
}
