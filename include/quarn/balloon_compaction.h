/*
 * Balloon pages: a memory balloon driver gives guest pages to its host and takes them back.
 * The pages it holds sit on the balloon's own list as non-LRU movable pages, so compaction
 * can still move them: the driver's migratepage hands the new page to the host in the old
 * one's place.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/migrate.h>
#include <quarn/mm_types.h>

struct page;
struct inode;
struct address_space;

struct balloon_dev_info {
	unsigned long isolated_pages; /* pages migration took off the list */
	spinlock_t pages_lock;        /* guards pages and isolated_pages; taken irq-safe */
	struct list_head pages;       /* the balloon's pages, linked through page->lru */
	int (*migratepage)(struct balloon_dev_info *b, struct page *newpage, struct page *page,
			   enum migrate_mode mode);
	struct inode *inode; /* the driver's inode; its mapping carries balloon_aops */
};

extern const struct address_space_operations balloon_aops;

static inline void balloon_devinfo_init(struct balloon_dev_info *b)
{
	b->isolated_pages = 0;
	spin_lock_init(&b->pages_lock);
	INIT_LIST_HEAD(&b->pages);
	b->migratepage = nullptr;
	b->inode = nullptr;
}

struct page *balloon_page_alloc(void);
void balloon_page_enqueue(struct balloon_dev_info *b_dev_info, struct page *page);
struct page *balloon_page_dequeue(struct balloon_dev_info *b_dev_info);
size_t balloon_page_list_enqueue(struct balloon_dev_info *b_dev_info, struct list_head *pages);
size_t balloon_page_list_dequeue(struct balloon_dev_info *b_dev_info, struct list_head *pages,
				 size_t n_req_pages);

/* The driver's helpers for its migratepage (pages_lock held). */
void balloon_page_insert(struct balloon_dev_info *balloon, struct page *page);
void balloon_page_delete(struct page *page);
/* The balloon a page belongs to. */
static inline struct balloon_dev_info *balloon_page_device(struct page *page)
{
	return (struct balloon_dev_info *)page->private_;
}

bool balloon_page_isolate(struct page *page, unsigned mode);
void balloon_page_putback(struct page *page);
int balloon_page_migrate(struct address_space *mapping, struct page *newpage, struct page *page,
			 enum migrate_mode mode);
