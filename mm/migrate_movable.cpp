/*
 * Non-LRU movable pages. A driver that owns pages outside the LRU lists (the balloon, for
 * one) tags each with its mapping; the mapping's operations isolate a page for migration,
 * move it to a new page and put it back. Compaction, offlining and contiguous allocation
 * then treat such pages like user pages: isolated pages carry PG_isolated and one reference
 * held by the isolation.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/migrate.h>
#include <quarn/pagemap.h>
#include <quarn/fs.h>
#include <quarn/sched.h>
#include <quarn/vmstat.h>
#include "internal.h"

void __SetPageMovable(struct page *page, struct address_space *mapping)
{
	page->mapping = (struct address_space *)((unsigned long)mapping | PAGE_MAPPING_MOVABLE);
}

void __ClearPageMovable(struct page *page)
{
	page->mapping = (struct address_space *)((unsigned long)page->mapping & PAGE_MAPPING_MOVABLE);
}

/* The owner's mapping of a tagged page; null once the owner let the page go. */
static struct address_space *movable_mapping(struct page *page)
{
	return (struct address_space *)((unsigned long)READ_ONCE(page->mapping) & ~PAGE_MAPPING_FLAGS);
}

bool PageMovable(struct page *page)
{
	if (!__PageMovable(page))
		return false;
	struct address_space *mapping = movable_mapping(page);
	return mapping && mapping->a_ops && mapping->a_ops->isolate_page;
}

bool PageIsolated(const struct page *page)
{
	return test_bit(PG_isolated, &page->flags);
}

void __SetPageIsolated(struct page *page)
{
	set_bit(PG_isolated, &page->flags);
}

void __ClearPageIsolated(struct page *page)
{
	clear_bit(PG_isolated, &page->flags);
}

int isolate_movable_page(struct page *page, unsigned mode)
{
	/* A page being freed has no reference left to take. */
	if (!get_page_unless_zero(page))
		return -EBUSY;
	if (!__PageMovable(page))
		goto out_putpage;
	if (!trylock_page(page))
		goto out_putpage;
	if (!PageMovable(page) || PageIsolated(page))
		goto out_no_isolated;
	if (!movable_mapping(page)->a_ops->isolate_page(page, mode))
		goto out_no_isolated;
	/* The owner must leave the mark to us. */
	WARN_ON_ONCE(PageIsolated(page));
	__SetPageIsolated(page);
	unlock_page(page);
	return 0;

out_no_isolated:
	unlock_page(page);
out_putpage:
	put_page(page);
	return -EBUSY;
}

void putback_movable_page(struct page *page)
{
	movable_mapping(page)->a_ops->putback_page(page);
	__ClearPageIsolated(page);
}

void putback_isolated_movable_page(struct page *page)
{
	lock_page(page);
	if (PageMovable(page))
		putback_movable_page(page);
	else
		__ClearPageIsolated(page); /* released by its owner meanwhile */
	unlock_page(page);
	put_page(page);
}

/* Both pages locked. The owner moves the contents and its bookkeeping. */
static int move_to_new_movable_page(struct page *newpage, struct page *page, enum migrate_mode mode)
{
	int rc;
	if (!PageMovable(page)) {
		/* The owner released it while isolated: nothing is left to move. */
		__ClearPageIsolated(page);
		return MIGRATEPAGE_SUCCESS;
	}
	struct address_space *mapping = movable_mapping(page);
	rc = mapping->a_ops->migratepage(mapping, newpage, page, mode);
	if (rc == MIGRATEPAGE_SUCCESS) {
		WARN_ON_ONCE(!PageIsolated(page));
		/* The old page keeps its tag until it is freed. */
		__ClearPageIsolated(page);
	}
	return rc;
}

static void release_new_page(struct page *newpage, free_page_t *put_new_page,
			     unsigned long private_data)
{
	if (put_new_page)
		put_new_page(newpage, private_data);
	else
		put_page(newpage);
}

int unmap_and_move_movable(new_page_t *get_new_page, free_page_t *put_new_page,
			   unsigned long private_data, struct page *page, enum migrate_mode mode)
{
	int rc = -EAGAIN;

	if (page_count(page) == 1) {
		/* The owner freed it after isolation: only the isolation reference is left. */
		lock_page(page);
		if (!PageMovable(page))
			__ClearPageIsolated(page);
		unlock_page(page);
		list_del(&page->lru);
		put_page(page);
		return MIGRATEPAGE_SUCCESS;
	}
	struct page *newpage = get_new_page(page, private_data);
	if (!newpage)
		return -ENOMEM;

	if (!trylock_page(page)) {
		if (mode == MIGRATE_ASYNC || (current->flags & PF_MEMALLOC))
			goto out;
		lock_page(page);
	}
	if (trylock_page(newpage)) {
		rc = move_to_new_movable_page(newpage, page, mode);
		unlock_page(newpage);
	}
	unlock_page(page);
out:
	if (rc == MIGRATEPAGE_SUCCESS) {
		/* The owner took its own reference on the new page: the allocation's goes. */
		put_page(newpage);
		list_del(&page->lru);
		put_page(page); /* the isolation reference */
		return rc;
	}
	release_new_page(newpage, put_new_page, private_data);
	if (rc != -EAGAIN) {
		list_del(&page->lru);
		putback_isolated_movable_page(page);
	}
	return rc;
}
