/*
 * Balloon page bookkeeping shared by balloon drivers: the list of pages the balloon holds,
 * inflating and deflating it, and the migration hooks through which compaction moves
 * balloon pages (isolate, let the driver migrate, put back).
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/gfp.h>
#include <quarn/fs.h>
#include <quarn/pagemap.h>
#include <quarn/vmstat.h>
#include <quarn/balloon_compaction.h>

struct page *balloon_page_alloc(void)
{
	return alloc_pages_current(GFP_HIGHUSER_MOVABLE | __GFP_NOMEMALLOC | __GFP_NORETRY |
					   __GFP_NOWARN,
				   0);
}

void balloon_page_insert(struct balloon_dev_info *balloon, struct page *page)
{
	__SetPageOffline(page);
	__SetPageMovable(page, balloon->inode->i_mapping);
	page->private_ = (unsigned long)balloon;
	list_add(&page->lru, &balloon->pages);
}

void balloon_page_delete(struct page *page)
{
	__ClearPageOffline(page);
	__ClearPageMovable(page);
	page->private_ = 0;
	/* An isolated page is on migration's list, not ours: its link is not ours to touch. */
	if (!PageIsolated(page))
		list_del(&page->lru);
}

/* pages_lock held. The caller is the page's only user, so its lock must be free. */
static void balloon_page_enqueue_one(struct balloon_dev_info *b_dev_info, struct page *page)
{
	BUG_ON(!trylock_page(page));
	balloon_page_insert(b_dev_info, page);
	unlock_page(page);
	__count_vm_event(BALLOON_INFLATE);
}

size_t balloon_page_list_enqueue(struct balloon_dev_info *b_dev_info, struct list_head *pages)
{
	struct page *page, *tmp;
	unsigned long flags;
	size_t n_pages = 0;

	spin_lock_irqsave(&b_dev_info->pages_lock, flags);
	list_for_each_entry_safe(page, tmp, pages, lru) {
		list_del(&page->lru);
		balloon_page_enqueue_one(b_dev_info, page);
		n_pages++;
	}
	spin_unlock_irqrestore(&b_dev_info->pages_lock, flags);
	return n_pages;
}

void balloon_page_enqueue(struct balloon_dev_info *b_dev_info, struct page *page)
{
	unsigned long flags;
	spin_lock_irqsave(&b_dev_info->pages_lock, flags);
	balloon_page_enqueue_one(b_dev_info, page);
	spin_unlock_irqrestore(&b_dev_info->pages_lock, flags);
}

size_t balloon_page_list_dequeue(struct balloon_dev_info *b_dev_info, struct list_head *pages,
				 size_t n_req_pages)
{
	struct page *page, *tmp;
	unsigned long flags;
	size_t n_pages = 0;

	spin_lock_irqsave(&b_dev_info->pages_lock, flags);
	list_for_each_entry_safe(page, tmp, &b_dev_info->pages, lru) {
		if (n_pages == n_req_pages)
			break;
		/* Never wait for a page lock under the list lock. */
		if (!trylock_page(page))
			continue;
		if (PageIsolated(page)) {
			/* Migration holds it right now. */
			unlock_page(page);
			continue;
		}
		balloon_page_delete(page);
		__count_vm_event(BALLOON_DEFLATE);
		list_add(&page->lru, pages);
		unlock_page(page);
		n_pages++;
	}
	spin_unlock_irqrestore(&b_dev_info->pages_lock, flags);
	return n_pages;
}

struct page *balloon_page_dequeue(struct balloon_dev_info *b_dev_info)
{
	unsigned long flags;
	LIST_HEAD(pages);

	if (balloon_page_list_dequeue(b_dev_info, &pages, 1) == 1)
		return list_first_entry(&pages, struct page, lru);

	/*
	 * Nothing listed and nothing isolated means pages were lost: the driver would retry
	 * for ever to give back pages that no longer exist.
	 */
	spin_lock_irqsave(&b_dev_info->pages_lock, flags);
	BUG_ON(list_empty(&b_dev_info->pages) && !b_dev_info->isolated_pages);
	spin_unlock_irqrestore(&b_dev_info->pages_lock, flags);
	return nullptr;
}

bool balloon_page_isolate(struct page *page, unsigned mode)
{
	(void)mode;
	struct balloon_dev_info *b_dev_info = balloon_page_device(page);
	unsigned long flags;
	spin_lock_irqsave(&b_dev_info->pages_lock, flags);
	list_del(&page->lru);
	b_dev_info->isolated_pages++;
	spin_unlock_irqrestore(&b_dev_info->pages_lock, flags);
	return true;
}

void balloon_page_putback(struct page *page)
{
	struct balloon_dev_info *b_dev_info = balloon_page_device(page);
	unsigned long flags;
	spin_lock_irqsave(&b_dev_info->pages_lock, flags);
	list_add(&page->lru, &b_dev_info->pages);
	b_dev_info->isolated_pages--;
	spin_unlock_irqrestore(&b_dev_info->pages_lock, flags);
}

int balloon_page_migrate(struct address_space *mapping, struct page *newpage, struct page *page,
			 enum migrate_mode mode)
{
	(void)mapping;
	/* The caller would copy the contents itself: a balloon page has none to copy. */
	if (mode == MIGRATE_SYNC_NO_COPY)
		return -EINVAL;
	struct balloon_dev_info *balloon = balloon_page_device(page);
	return balloon->migratepage(balloon, newpage, page, mode);
}

const struct address_space_operations balloon_aops = {
	.migratepage = balloon_page_migrate,
	.isolate_page = balloon_page_isolate,
	.putback_page = balloon_page_putback,
};
