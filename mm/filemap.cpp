/*
 * The page cache: each file's pages in its mapping's array, the page lock and page waits,
 * buffered reads and writes, truncation and invalidation, dirty and writeback state, and
 * the fault path of file mappings.
 *
 * mapping->i_pages.xa_lock (taken with interrupts off) guards the array, nrpages and the
 * tags. A page is added and removed with its lock held; lookups take a reference under the
 * array lock, so a page found is never freed under its finder. Order: page lock, then the
 * array lock.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/fs.h>
#include <quarn/pagemap.h>
#include <quarn/pipe_fs_i.h>
#include <quarn/uio.h>
#include <quarn/mm.h>
#include <quarn/swap.h>
#include <quarn/gfp.h>
#include <quarn/sched.h>
#include <quarn/wait_bit.h>
#include <quarn/err.h>
#include <quarn/rmap.h>
#include <quarn/resource.h>
#include <quarn/sched/signal.h>
#include <quarn/writeback.h>
#include <quarn/backing-dev.h>
#include <quarn/vmstat.h>
#include <quarn/huge_mm.h>

static inline void pages_lock(struct address_space *mapping)
{
	spin_lock_irq(&mapping->i_pages.xa_lock);
}

static inline void pages_unlock(struct address_space *mapping)
{
	spin_unlock_irq(&mapping->i_pages.xa_lock);
}

/* --- insertion, deletion and lookup ------------------------------------------------------------ */

struct page *__page_cache_alloc(gfp_t gfp)
{
	return alloc_pages(gfp, 0);
}

/*
 * Inserts a locked page at `offset`. A shadow entry left there by reclaim is replaced and
 * handed back through `shadowp` (when given) for refault detection.
 */
static int __add_to_page_cache_locked(struct page *page, struct address_space *mapping,
				      pgoff_t offset, gfp_t gfp_mask, void **shadowp)
{
	VM_BUG_ON_PAGE(!PageLocked(page), page);
	/* A huge page fills its aligned 512 slots, each pointing at the head, and holds 512 references. */
	unsigned long nr = PageTransHuge(page) ? HPAGE_PMD_NR : 1;
	/* Memory-controller charge of the page goes here once the controller exists. */
	page_ref_add(page, (int)nr);
	page->mapping = mapping;
	page->index = offset;
	XA_STATE(xas, &mapping->i_pages, offset);
	xas.xa_update = workingset_update_node;
	gfp_t node_gfp = gfp_mask & ~__GFP_HIGHMEM & ~__GFP_MOVABLE;
	do {
		pages_lock(mapping);
		unsigned long shadows = 0;
		void *shadow = nullptr;
		for (unsigned long i = 0; i < nr && !xas_error(&xas); i++) {
			xas_set(&xas, offset + i);
			void *old = xas_load(&xas);
			if (old && !xa_is_value(old) && old != page) {
				xas_set_err(&xas, -EEXIST);
				/* Undo the slots this round already took. */
				for (unsigned long j = 0; j < i; j++) {
					XA_STATE(undo, &mapping->i_pages, offset + j);
					undo.xa_update = workingset_update_node;
					xas_load(&undo);
					xas_store(&undo, nullptr);
				}
				break;
			}
			if (old == page)
				continue;
			if (old) {
				shadows++;
				shadow = old;
			}
			xas_store(&xas, page);
		}
		if (!xas_error(&xas)) {
			mapping->nrexceptional -= shadows;
			if (shadowp && shadow)
				*shadowp = shadow;
			mapping->nrpages += nr;
			/* Counted as page cache (and shared memory for shmem's pages) while in the array. */
			__mod_node_page_state(page_pgdat(page), NR_FILE_PAGES, (long)nr);
			if (PageSwapBacked(page))
				__mod_node_page_state(page_pgdat(page), NR_SHMEM, (long)nr);
			if (nr > 1)
				__inc_node_page_state(page, NR_SHMEM_THPS);
		}
		pages_unlock(mapping);
	} while (xas_nomem(&xas, node_gfp));
	int error = xas_error(&xas);
	if (unlikely(error)) {
		page->mapping = nullptr;
		page_ref_sub(page, (int)nr);
		return error;
	}
	return 0;
}

int add_to_page_cache_locked(struct page *page, struct address_space *mapping, pgoff_t offset,
			     gfp_t gfp_mask)
{
	return __add_to_page_cache_locked(page, mapping, offset, gfp_mask, nullptr);
}

int add_to_page_cache_lru(struct page *page, struct address_space *mapping, pgoff_t offset,
			  gfp_t gfp_mask)
{
	void *shadow = nullptr;
	__SetPageLocked(page);
	int ret = __add_to_page_cache_locked(page, mapping, offset, gfp_mask, &shadow);
	if (unlikely(ret)) {
		__ClearPageLocked(page);
	} else {
		/* A page coming back soon after its eviction starts on the active list. */
		if (shadow)
			workingset_refault(page, shadow);
		lru_cache_add(page);
	}
	return ret;
}

/*
 * Caller holds the page lock and the array lock. A non-null `shadow` (reclaim's eviction
 * stamp) takes the page's slot; it carries none of the page's tags.
 */
void __delete_from_page_cache(struct page *page, void *shadow)
{
	struct address_space *mapping = page->mapping;
	unsigned long nr = PageTransHuge(page) ? HPAGE_PMD_NR : 1;
	for (unsigned long i = 0; i < nr; i++) {
		XA_STATE(xas, &mapping->i_pages, page->index + i);
		xas.xa_update = workingset_update_node;
		xas_load(&xas);
		xas_store(&xas, shadow);
		xas_init_marks(&xas);
		if (shadow)
			mapping->nrexceptional++;
	}
	page->mapping = nullptr;
	mapping->nrpages -= nr;
	__mod_node_page_state(page_pgdat(page), NR_FILE_PAGES, -(long)nr);
	if (PageSwapBacked(page))
		__mod_node_page_state(page_pgdat(page), NR_SHMEM, -(long)nr);
	if (nr > 1)
		__dec_node_page_state(page, NR_SHMEM_THPS);
	if (PageDirty(page))
		account_page_cleaned(page, mapping);
}

void delete_from_page_cache(struct page *page)
{
	struct address_space *mapping = page->mapping;
	BUG_ON(!PageLocked(page));
	void (*freepage)(struct page *) = mapping->a_ops->freepage;
	pages_lock(mapping);
	__delete_from_page_cache(page, nullptr);
	pages_unlock(mapping);
	if (freepage)
		freepage(page);
	/* The cache's references: one per slot. */
	if (PageTransHuge(page))
		page_ref_sub(page, HPAGE_PMD_NR - 1);
	put_page(page);
}

int replace_page_cache_page(struct page *old, struct page *newp, gfp_t)
{
	struct address_space *mapping = old->mapping;
	BUG_ON(!PageLocked(old));
	BUG_ON(!PageLocked(newp));
	BUG_ON(newp->mapping);
	get_page(newp);
	newp->mapping = mapping;
	newp->index = old->index;
	pages_lock(mapping);
	__xa_store(&mapping->i_pages, old->index, newp, GFP_ATOMIC);
	old->mapping = nullptr;
	dec_node_page_state(old, NR_FILE_PAGES);
	inc_node_page_state(newp, NR_FILE_PAGES);
	if (PageSwapBacked(old))
		dec_node_page_state(old, NR_SHMEM);
	if (PageSwapBacked(newp))
		inc_node_page_state(newp, NR_SHMEM);
	pages_unlock(mapping);
	put_page(old);
	return 0;
}

/* A huge page's slots all hold its head: lookups hand out the small page at the index asked. */
struct page *find_get_entry(struct address_space *mapping, pgoff_t offset)
{
	pages_lock(mapping);
	struct page *page = (struct page *)xa_load(&mapping->i_pages, offset);
	if (page && !xa_is_value(page)) {
		get_page(page);
		page = find_subpage(page, offset);
	}
	pages_unlock(mapping);
	return page;
}

struct page *find_lock_entry(struct address_space *mapping, pgoff_t offset)
{
repeat:
	struct page *page = find_get_entry(mapping, offset);
	if (page && !xa_is_value(page)) {
		lock_page(page);
		if (unlikely(compound_head(page)->mapping != mapping)) {
			unlock_page(page);
			put_page(page);
			goto repeat;
		}
	}
	return page;
}

struct page *pagecache_get_page(struct address_space *mapping, pgoff_t offset, int fgp_flags,
				gfp_t gfp_mask)
{
	struct page *page;
repeat:
	page = find_get_entry(mapping, offset);
	if (xa_is_value(page))
		page = nullptr;
	if (page) {
		if (fgp_flags & FGP_LOCK) {
			if (fgp_flags & FGP_NOWAIT) {
				if (!trylock_page(page)) {
					put_page(page);
					return nullptr;
				}
			} else {
				lock_page(page);
			}
			/* Truncated meanwhile: look again. */
			if (unlikely(compound_head(page)->mapping != mapping)) {
				unlock_page(page);
				put_page(page);
				goto repeat;
			}
		}
		if (fgp_flags & FGP_ACCESSED)
			mark_page_accessed(page);
		return page;
	}
	if (!(fgp_flags & FGP_CREAT))
		return nullptr;
	if ((fgp_flags & FGP_WRITE) && mapping_gfp_mask(mapping))
		gfp_mask |= 0;
	if (!gfp_mask)
		gfp_mask = mapping_gfp_mask(mapping);
	page = __page_cache_alloc(gfp_mask);
	if (!page)
		return nullptr;
	if (fgp_flags & FGP_ACCESSED)
		__SetPageReferenced(page);
	int err = add_to_page_cache_lru(page, mapping, offset, gfp_mask);
	if (unlikely(err)) {
		put_page(page);
		if (err == -EEXIST)
			goto repeat;
		return nullptr;
	}
	if (!(fgp_flags & FGP_LOCK))
		unlock_page(page);
	/* The cache holds one reference, the caller the allocation's. */
	return page;
}

unsigned int find_get_pages_range(struct address_space *mapping, pgoff_t *start, pgoff_t end,
				  unsigned int nr_pages, struct page **pages)
{
	unsigned int ret = 0;
	if (!nr_pages)
		return 0;
	unsigned long index = *start;
	pages_lock(mapping);
	for (void *entry = xa_find(&mapping->i_pages, &index, end, XA_PRESENT); entry;
	     entry = xa_find_after(&mapping->i_pages, &index, end, XA_PRESENT)) {
		if (xa_is_value(entry))
			continue;
		struct page *page = (struct page *)entry;
		get_page(page);
		pages[ret] = find_subpage(page, index);
		if (++ret == nr_pages) {
			*start = index + 1;
			pages_unlock(mapping);
			return ret;
		}
	}
	pages_unlock(mapping);
	*start = end == (pgoff_t)-1 ? end : end + 1;
	if (end == (pgoff_t)-1)
		*start = (pgoff_t)-1;
	return ret;
}

unsigned int find_get_pages_range_tag(struct address_space *mapping, pgoff_t *index, pgoff_t end,
				      xa_mark_t tag, unsigned int nr_pages, struct page **pages)
{
	unsigned int ret = 0;
	if (!nr_pages)
		return 0;
	unsigned long i = *index;
	pages_lock(mapping);
	for (void *entry = xa_find(&mapping->i_pages, &i, end, tag); entry;
	     entry = xa_find_after(&mapping->i_pages, &i, end, tag)) {
		if (xa_is_value(entry))
			continue;
		get_page((struct page *)entry);
		pages[ret] = find_subpage((struct page *)entry, i);
		if (++ret == nr_pages) {
			*index = i + 1;
			pages_unlock(mapping);
			return ret;
		}
	}
	pages_unlock(mapping);
	*index = end == (pgoff_t)-1 ? end : end + 1;
	return ret;
}

/* --- page lock and page waits --------------------------------------------------------------- */

void __lock_page(struct page *page)
{
	page = compound_head(page);
	(void)out_of_line_wait_on_bit_lock(&page->flags, PG_locked, bit_wait_io, TASK_UNINTERRUPTIBLE);
}

int __lock_page_killable(struct page *page)
{
	page = compound_head(page);
	return out_of_line_wait_on_bit_lock(&page->flags, PG_locked, bit_wait_io, TASK_KILLABLE);
}

void unlock_page(struct page *page)
{
	page = compound_head(page);
	VM_BUG_ON_PAGE(!PageLocked(page), page);
	clear_bit_unlock(PG_locked, &page->flags);
	smp_mb();
	wake_up_bit(&page->flags, PG_locked);
}

void wait_on_page_bit(struct page *page, int bit_nr)
{
	page = compound_head(page);
	(void)out_of_line_wait_on_bit(&page->flags, bit_nr, bit_wait_io, TASK_UNINTERRUPTIBLE);
}

/*
 * The reference goes before the sleep, so that whoever holds the lock (a migration freezing
 * the count) is not kept waiting for it; the page may be freed by the time we wake.
 */
void put_and_wait_on_page_locked(struct page *page)
{
	page = compound_head(page);
	struct wait_queue_head *wq = bit_waitqueue(&page->flags, PG_locked);
	DEFINE_WAIT_BIT(wait, &page->flags, PG_locked);
	prepare_to_wait(wq, &wait.wq_entry, TASK_UNINTERRUPTIBLE);
	bool locked = PageLocked(page);
	put_page(page);
	if (locked)
		io_schedule();
	finish_wait(wq, &wait.wq_entry);
}

int wait_on_page_bit_killable(struct page *page, int bit_nr)
{
	page = compound_head(page);
	return out_of_line_wait_on_bit(&page->flags, bit_nr, bit_wait_io, TASK_KILLABLE);
}

void add_page_wait_queue(struct page *page, wait_queue_entry_t *waiter)
{
	page = compound_head(page);
	add_wait_queue(bit_waitqueue(&page->flags, PG_locked), waiter);
}

void end_page_writeback(struct page *page)
{
	if (!test_clear_page_writeback(page))
		BUG();
	smp_mb();
	wake_up_bit(&page->flags, PG_writeback);
}

void page_endio(struct page *page, bool is_write, int err)
{
	if (!is_write) {
		if (!err) {
			SetPageUptodate(page);
		} else {
			ClearPageUptodate(page);
			SetPageError(page);
		}
		unlock_page(page);
	} else {
		if (err) {
			SetPageError(page);
			if (page->mapping)
				mapping_set_error(page->mapping, err);
		}
		end_page_writeback(page);
	}
}

/* --- dirtying and writeback state ------------------------------------------------------------ */

/* Caller holds the mapping's i_pages lock. */
void account_page_dirtied(struct page *page, struct address_space *mapping)
{
	struct inode *inode = mapping->host;
	if (!mapping_cap_account_dirty(mapping))
		return;
	struct bdi_writeback *wb = inode_to_wb(inode);
	__inc_node_page_state(page, NR_FILE_DIRTY);
	__inc_node_page_state(page, NR_DIRTIED);
	wb_stat_mod(wb, WB_RECLAIMABLE, 1);
	wb_stat_mod(wb, WB_DIRTIED, 1);
}

void account_page_cleaned(struct page *page, struct address_space *mapping)
{
	if (!mapping_cap_account_dirty(mapping))
		return;
	dec_node_page_state(page, NR_FILE_DIRTY);
	wb_stat_mod(inode_to_wb(mapping->host), WB_RECLAIMABLE, -1);
}

/* For pages that are never written anywhere: only the flag. */
int __set_page_dirty_no_writeback(struct page *page)
{
	if (!PageDirty(page))
		return !TestSetPageDirty(page);
	return 0;
}

int __set_page_dirty_nobuffers(struct page *page)
{
	if (!TestSetPageDirty(page)) {
		struct address_space *mapping = page->mapping;
		if (!mapping)
			return 1;
		pages_lock(mapping);
		if (page->mapping == mapping) {
			account_page_dirtied(page, mapping);
			__xa_set_mark(&mapping->i_pages, page->index, PAGECACHE_TAG_DIRTY);
		}
		pages_unlock(mapping);
		if (mapping->host)
			__mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
		return 1;
	}
	return 0;
}

int set_page_dirty(struct page *page)
{
	page = compound_head(page);
	struct address_space *mapping = page->mapping;
	/* An anonymous page's mapping word points at its anon_vma, not at an address space. */
	if (likely(mapping) && !PageAnon(page)) {
		int (*spd)(struct page *) = mapping->a_ops->set_page_dirty;
		if (!spd)
			spd = __set_page_dirty_nobuffers;
		return spd(page);
	}
	if (!PageDirty(page)) {
		if (!TestSetPageDirty(page))
			return 1;
	}
	return 0;
}

int set_page_dirty_lock(struct page *page)
{
	lock_page(page);
	int ret = set_page_dirty(page);
	unlock_page(page);
	return ret;
}

int clear_page_dirty_for_io(struct page *page)
{
	struct address_space *mapping = page->mapping;
	BUG_ON(!PageLocked(page));
	/*
	 * Writes through shared mappings must be seen after this writeback too: the entries
	 * become read-only and clean, what they had written counts as the page's dirt.
	 */
	if (mapping && mapping_cap_account_dirty(mapping) && page_mkclean(page))
		set_page_dirty(page);
	if (TestClearPageDirty(page)) {
		if (mapping) {
			pages_lock(mapping);
			__xa_clear_mark(&mapping->i_pages, page->index, PAGECACHE_TAG_DIRTY);
			pages_unlock(mapping);
			account_page_cleaned(page, mapping);
		}
		return 1;
	}
	return 0;
}

void cancel_dirty_page(struct page *page)
{
	struct address_space *mapping = page->mapping;
	if (TestClearPageDirty(page) && mapping) {
		pages_lock(mapping);
		if (page->mapping == mapping)
			__xa_clear_mark(&mapping->i_pages, page->index, PAGECACHE_TAG_DIRTY);
		pages_unlock(mapping);
		account_page_cleaned(page, mapping);
	}
}

int __test_set_page_writeback(struct page *page, bool keep_write)
{
	struct address_space *mapping = page->mapping;
	int ret = TestSetPageWriteback(page);
	if (mapping) {
		pages_lock(mapping);
		if (!ret) {
			/* The first page under writeback puts the inode on its super block's list. */
			if (mapping->host && !mapping_tagged(mapping, PAGECACHE_TAG_WRITEBACK))
				sb_mark_inode_writeback(mapping->host);
			__xa_set_mark(&mapping->i_pages, page->index, PAGECACHE_TAG_WRITEBACK);
			if (mapping_cap_account_dirty(mapping))
				wb_stat_mod(inode_to_wb(mapping->host), WB_WRITEBACK, 1);
		}
		if (!PageDirty(page))
			__xa_clear_mark(&mapping->i_pages, page->index, PAGECACHE_TAG_DIRTY);
		if (!keep_write)
			__xa_clear_mark(&mapping->i_pages, page->index, PAGECACHE_TAG_TOWRITE);
		pages_unlock(mapping);
	}
	if (!ret)
		inc_node_page_state(page, NR_WRITEBACK);
	return ret;
}

int test_clear_page_writeback(struct page *page)
{
	struct address_space *mapping = page->mapping;
	int ret = TestClearPageWriteback(page);
	if (mapping && ret) {
		pages_lock(mapping);
		__xa_clear_mark(&mapping->i_pages, page->index, PAGECACHE_TAG_WRITEBACK);
		if (mapping_cap_account_dirty(mapping)) {
			struct bdi_writeback *wb = inode_to_wb(mapping->host);
			wb_stat_mod(wb, WB_WRITEBACK, -1);
			wb_stat_mod(wb, WB_WRITTEN, 1);
			wb_writeout_inc(wb);
		}
		pages_unlock(mapping);
	}
	if (ret) {
		mod_node_page_state(page_pgdat(page), NR_WRITEBACK, -1);
		inc_node_page_state(page, NR_WRITTEN);
	}
	return ret;
}

void tag_pages_for_writeback(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
	unsigned long index = start;
	pages_lock(mapping);
	for (void *e = xa_find(&mapping->i_pages, &index, end, PAGECACHE_TAG_DIRTY); e;
	     e = xa_find_after(&mapping->i_pages, &index, end, PAGECACHE_TAG_DIRTY))
		__xa_set_mark(&mapping->i_pages, index, PAGECACHE_TAG_TOWRITE);
	pages_unlock(mapping);
}

bool mapping_tagged(struct address_space *mapping, xa_mark_t tag)
{
	return xa_marked(&mapping->i_pages, tag);
}

int filemap_check_errors(struct address_space *mapping)
{
	int ret = 0;
	if (test_bit(AS_ENOSPC, &mapping->flags) && test_and_clear_bit(AS_ENOSPC, &mapping->flags))
		ret = -ENOSPC;
	if (test_bit(AS_EIO, &mapping->flags) && test_and_clear_bit(AS_EIO, &mapping->flags))
		ret = -EIO;
	return ret;
}

/* Writes the dirty pages of the range through the mapping's writepage, for data integrity. */
static int filemap_write_range(struct address_space *mapping, loff_t start, loff_t end)
{
	return __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
}

static void filemap_wait_range(struct address_space *mapping, loff_t start, loff_t end)
{
	pgoff_t index = start >> PAGE_SHIFT;
	pgoff_t last = end >> PAGE_SHIFT;
	struct page *pages[16];
	for (;;) {
		unsigned int n = find_get_pages_range_tag(mapping, &index, last,
							  PAGECACHE_TAG_WRITEBACK, 16, pages);
		if (!n)
			break;
		for (unsigned int i = 0; i < n; i++) {
			wait_on_page_writeback(pages[i]);
			put_page(pages[i]);
		}
		if (index == 0 || index > last)
			break;
	}
}

int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
	int err = 0;
	if (mapping->nrpages) {
		err = filemap_write_range(mapping, lstart, lend);
		filemap_wait_range(mapping, lstart, lend);
	}
	int err2 = filemap_check_errors(mapping);
	return err ? err : err2;
}

int filemap_write_and_wait(struct address_space *mapping)
{
	return filemap_write_and_wait_range(mapping, 0, S64_MAX);
}

int filemap_fdatawrite(struct address_space *mapping)
{
	return filemap_write_range(mapping, 0, S64_MAX);
}

int filemap_fdatawait_range(struct address_space *mapping, loff_t start, loff_t end)
{
	filemap_wait_range(mapping, start, end);
	return filemap_check_errors(mapping);
}

int filemap_fdatawait(struct address_space *mapping)
{
	filemap_wait_range(mapping, 0, S64_MAX);
	return filemap_check_errors(mapping);
}

int file_check_and_advance_wb_err(struct file *file)
{
	struct address_space *mapping = file->f_mapping;
	errseq_t old = READ_ONCE(file->f_wb_err);
	int err = 0;
	if (errseq_check(&mapping->wb_err, old)) {
		spin_lock(&file->f_lock);
		old = file->f_wb_err;
		err = errseq_check_and_advance(&mapping->wb_err, &file->f_wb_err);
		spin_unlock(&file->f_lock);
	}
	clear_bit(AS_EIO, &mapping->flags);
	clear_bit(AS_ENOSPC, &mapping->flags);
	return err;
}

int write_one_page(struct page *page)
{
	struct address_space *mapping = page->mapping;
	int ret = 0;
	BUG_ON(!PageLocked(page));
	wait_on_page_writeback(page);
	if (clear_page_dirty_for_io(page) && mapping->a_ops->writepage) {
		get_page(page);
		struct writeback_control wbc = {};
		wbc.sync_mode = WB_SYNC_ALL;
		wbc.nr_to_write = 1;
		ret = mapping->a_ops->writepage(page, &wbc);
		if (ret == 0)
			wait_on_page_writeback(page);
		put_page(page);
	} else {
		unlock_page(page);
	}
	return ret;
}

/* --- truncation and invalidation ------------------------------------------------------------- */

/* Drops a locked page from its mapping. */
void truncate_inode_page(struct address_space *mapping, struct page *page)
{
	/* A huge page is split or removed whole by its file system before the small pages go. */
	if (PageTransCompound(page) || page->mapping != mapping)
		return;
	if (PagePrivate(page) && mapping->a_ops->invalidatepage)
		mapping->a_ops->invalidatepage(page, 0, PAGE_SIZE);
	cancel_dirty_page(page);
	ClearPageMappedToDisk(page);
	delete_from_page_cache(page);
}

/* Zeroes [start, end) of the page at `index`, when it is cached. */
static void truncate_partial_page(struct address_space *mapping, pgoff_t index, unsigned int start,
				  unsigned int end)
{
	struct page *page = find_lock_page(mapping, index);
	if (!page)
		return;
	wait_on_page_writeback(page);
	page_zero_range(page, start, end);
	if (PagePrivate(page) && mapping->a_ops->invalidatepage)
		mapping->a_ops->invalidatepage(page, start, end - start);
	unlock_page(page);
	put_page(page);
}

/* Drops the shadow entries in [start, end] (end -1: to the end). */
static void clear_shadow_entries(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
	unsigned long index = start;
	pages_lock(mapping);
	for (void *entry = xa_find(&mapping->i_pages, &index, end, XA_PRESENT); entry;
	     entry = xa_find_after(&mapping->i_pages, &index, end, XA_PRESENT)) {
		if (!xa_is_value(entry))
			continue;
		/* A fresh cursor each time: the store may free the node the walk stood on. */
		XA_STATE(xas, &mapping->i_pages, index);
		xas.xa_update = workingset_update_node;
		xas_load(&xas);
		xas_store(&xas, nullptr);
		mapping->nrexceptional--;
	}
	pages_unlock(mapping);
}

void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
	if (mapping->nrexceptional) {
		pgoff_t first = (pgoff_t)((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
		pgoff_t last = lend == -1 ? (pgoff_t)-1 : (pgoff_t)((lend + 1) >> PAGE_SHIFT) - 1;
		if (lend == -1 || first <= last)
			clear_shadow_entries(mapping, first, last);
	}
	if (mapping->nrpages == 0)
		return;
	pgoff_t start = (lstart + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned int partial_start = lstart & (PAGE_SIZE - 1);
	unsigned int partial_end = (lend + 1) & (PAGE_SIZE - 1);
	/* end is the first page past the range, or -1 for "to the end of the file". */
	pgoff_t end = lend == -1 ? (pgoff_t)-1 : (pgoff_t)((lend + 1) >> PAGE_SHIFT);

	pgoff_t index = start;
	struct page *pages[16];
	while (end == (pgoff_t)-1 || index < end) {
		pgoff_t last = end == (pgoff_t)-1 ? (pgoff_t)-1 : end - 1;
		unsigned int n = find_get_pages_range(mapping, &index, last, 16, pages);
		if (!n)
			break;
		for (unsigned int i = 0; i < n; i++) {
			struct page *page = pages[i];
			lock_page(page);
			wait_on_page_writeback(page);
			truncate_inode_page(mapping, page);
			unlock_page(page);
			put_page(page);
		}
		cond_resched();
		if (index == 0 || index == (pgoff_t)-1)
			break;
	}
	if (partial_start) {
		pgoff_t pidx = start - 1;
		unsigned int top = PAGE_SIZE;
		if (end != (pgoff_t)-1 && start > end) {
			/* The whole range lies inside one page. */
			top = partial_end;
			partial_end = 0;
		}
		truncate_partial_page(mapping, pidx, partial_start, top);
	}
	if (partial_end && end != (pgoff_t)-1)
		truncate_partial_page(mapping, end, 0, partial_end);
	/* Reclaim may have evicted pages of the range while we went. */
	if (mapping->nrexceptional && (end == (pgoff_t)-1 || start < end))
		clear_shadow_entries(mapping, start, end == (pgoff_t)-1 ? end : end - 1);
}

void truncate_inode_pages(struct address_space *mapping, loff_t lstart)
{
	truncate_inode_pages_range(mapping, lstart, (loff_t)-1);
}

void truncate_inode_pages_final(struct address_space *mapping)
{
	mapping_set_exiting(mapping);
	if (mapping->nrpages || mapping->nrexceptional)
		truncate_inode_pages(mapping, 0);
}

void truncate_pagecache(struct inode *inode, loff_t newsize)
{
	struct address_space *mapping = inode->i_mapping;
	loff_t holebegin = round_up(newsize, PAGE_SIZE);
	/* User mappings go first, then the pages, then mappings made meanwhile. */
	unmap_mapping_range(mapping, holebegin, 0, 1);
	truncate_inode_pages(mapping, newsize);
	unmap_mapping_range(mapping, holebegin, 0, 1);
}

void pagecache_isize_extended(struct inode *inode, loff_t from, loff_t to)
{
	/* The old last page keeps its zeroed tail: nothing to write-protect without mappings. */
	(void)inode;
	(void)from;
	(void)to;
}

/* Caller holds the inode lock. */
void truncate_setsize(struct inode *inode, loff_t newsize)
{
	loff_t oldsize = inode->i_size;
	i_size_write(inode, newsize);
	if (newsize > oldsize)
		pagecache_isize_extended(inode, oldsize, newsize);
	truncate_pagecache(inode, newsize);
}

/* Drops the clean, unlocked, unmapped pages of the range; answers how many went. */
unsigned long invalidate_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
	unsigned long count = 0;
	pgoff_t index = start;
	struct page *pages[16];
	for (;;) {
		unsigned int n = find_get_pages_range(mapping, &index, end, 16, pages);
		if (!n)
			break;
		for (unsigned int i = 0; i < n; i++) {
			struct page *page = pages[i];
			if (trylock_page(page)) {
				if (page->mapping == mapping && !PageDirty(page) && !PageWriteback(page) &&
				    page_count(page) == 2 && !page_mapped(page)) {
					delete_from_page_cache(page);
					count++;
				}
				unlock_page(page);
			}
			put_page(page);
		}
		if (index == 0 || index > end)
			break;
	}
	return count;
}

int invalidate_inode_pages2_range(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
	int ret = 0;
	pgoff_t index = start;
	struct page *pages[16];
	for (;;) {
		unsigned int n = find_get_pages_range(mapping, &index, end, 16, pages);
		if (!n)
			break;
		for (unsigned int i = 0; i < n; i++) {
			struct page *page = pages[i];
			lock_page(page);
			wait_on_page_writeback(page);
			if (page->mapping == mapping) {
				if (PageDirty(page) && mapping->a_ops->launder_page &&
				    clear_page_dirty_for_io(page)) {
					int err = mapping->a_ops->launder_page(page);
					if (err && !ret)
						ret = err;
				}
				if (PageDirty(page) && !mapping->a_ops->launder_page) {
					if (!ret)
						ret = -EBUSY;
				} else {
					delete_from_page_cache(page);
				}
			}
			unlock_page(page);
			put_page(page);
		}
		cond_resched();
		if (index == 0 || index > end)
			break;
	}
	return ret;
}

int invalidate_inode_pages2(struct address_space *mapping)
{
	return invalidate_inode_pages2_range(mapping, 0, (pgoff_t)-1);
}

/* --- buffered reads ---------------------------------------------------------------------------- */

/* Fills a page that is not up to date; answers 0 with the page uptodate, or an error. */
static int filemap_read_page(struct file *file, struct address_space *mapping, struct page *page)
{
	int error = lock_page_killable(page);
	if (error)
		return error;
	if (!page->mapping) {
		unlock_page(page);
		return AOP_TRUNCATED_PAGE;
	}
	if (PageUptodate(page)) {
		unlock_page(page);
		return 0;
	}
	ClearPageError(page);
	error = mapping->a_ops->readpage(file, page);
	if (error)
		return error;
	error = lock_page_killable(page);
	if (error)
		return error;
	if (!PageUptodate(page))
		error = page->mapping ? -EIO : AOP_TRUNCATED_PAGE;
	unlock_page(page);
	return error;
}

/* The page at `index`, up to date and referenced, or an error pointer. */
static struct page *filemap_get_read_page(struct file *file, struct address_space *mapping,
					  pgoff_t index)
{
	for (;;) {
		struct page *page = find_get_page(mapping, index);
		if (!page) {
			page = page_cache_alloc(mapping);
			if (!page)
				return (struct page *)ERR_PTR(-ENOMEM);
			int error = add_to_page_cache_lru(page, mapping, index,
							  mapping_gfp_constraint(mapping, GFP_KERNEL));
			if (error) {
				put_page(page);
				if (error == -EEXIST)
					continue;
				return (struct page *)ERR_PTR(error);
			}
			if (!mapping->a_ops->readpage) {
				unlock_page(page);
				put_page(page);
				return (struct page *)ERR_PTR(-EINVAL);
			}
			error = mapping->a_ops->readpage(file, page);
			if (error) {
				put_page(page);
				return (struct page *)ERR_PTR(error);
			}
		}
		if (PageUptodate(page))
			return page;
		int error = filemap_read_page(file, mapping, page);
		if (!error)
			return page;
		put_page(page);
		if (error != AOP_TRUNCATED_PAGE)
			return (struct page *)ERR_PTR(error);
	}
}

ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	struct file *filp = iocb->ki_filp;
	struct address_space *mapping = filp->f_mapping;
	struct inode *inode = mapping->host;
	loff_t pos = iocb->ki_pos;
	ssize_t written = 0;
	int error = 0;

	if (unlikely(!iov_iter_count(iter)))
		return 0;
	if (unlikely(pos >= inode->i_sb->s_maxbytes))
		return 0;
	iov_iter_truncate(iter, inode->i_sb->s_maxbytes);

	for (;;) {
		pgoff_t index = pos >> PAGE_SHIFT;
		unsigned long offset = pos & (PAGE_SIZE - 1);
		loff_t isize = i_size_read(inode);
		if (pos >= isize)
			break;
		if (fatal_signal_pending(current)) {
			error = -EINTR;
			break;
		}
		struct page *page = filemap_get_read_page(filp, mapping, index);
		if (IS_ERR(page)) {
			error = PTR_ERR(page);
			break;
		}
		/* The size may have shrunk while the page was read: look again. */
		isize = i_size_read(inode);
		pgoff_t end_index = (isize - 1) >> PAGE_SHIFT;
		if (unlikely(!isize || index > end_index)) {
			put_page(page);
			break;
		}
		unsigned long nr = PAGE_SIZE;
		if (index == end_index) {
			nr = ((isize - 1) & (PAGE_SIZE - 1)) + 1;
			if (nr <= offset) {
				put_page(page);
				break;
			}
		}
		nr -= offset;
		mark_page_accessed(page);
		size_t ret = copy_page_to_iter(page, offset, nr, iter);
		put_page(page);
		pos += ret;
		written += ret;
		if (ret < nr) {
			error = -EFAULT;
			break;
		}
		if (!iov_iter_count(iter))
			break;
		cond_resched();
	}
	iocb->ki_pos = pos;
	if (!(filp->f_flags & O_KEEP_ATIME))
		touch_atime(&filp->f_path);
	return written ? written : error;
}

struct page *read_cache_page(struct address_space *mapping, pgoff_t index,
			     int (*filler)(void *, struct page *), void *data)
{
	if (!filler)
		return filemap_get_read_page((struct file *)data, mapping, index);
	for (;;) {
		struct page *page = find_get_page(mapping, index);
		if (!page) {
			page = page_cache_alloc(mapping);
			if (!page)
				return (struct page *)ERR_PTR(-ENOMEM);
			int err = add_to_page_cache_lru(page, mapping, index,
							mapping_gfp_constraint(mapping, GFP_KERNEL));
			if (err) {
				put_page(page);
				if (err == -EEXIST)
					continue;
				return (struct page *)ERR_PTR(err);
			}
			err = filler(data, page);
			if (err < 0) {
				put_page(page);
				return (struct page *)ERR_PTR(err);
			}
		}
		lock_page(page);
		if (!page->mapping) {
			unlock_page(page);
			put_page(page);
			continue;
		}
		if (!PageUptodate(page)) {
			int err = filler(data, page);
			if (err < 0) {
				put_page(page);
				return (struct page *)ERR_PTR(err);
			}
			lock_page(page);
			if (!PageUptodate(page)) {
				unlock_page(page);
				put_page(page);
				return (struct page *)ERR_PTR(-EIO);
			}
		}
		unlock_page(page);
		return page;
	}
}

struct page *read_cache_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t)
{
	return filemap_get_read_page(nullptr, mapping, index);
}

/* --- buffered writes ------------------------------------------------------------------------- */

struct page *grab_cache_page_write_begin(struct address_space *mapping, pgoff_t index,
					 unsigned int flags)
{
	int fgp_flags = FGP_LOCK | FGP_WRITE | FGP_CREAT;
	if (flags & AOP_FLAG_NOFS)
		fgp_flags |= FGP_NOFS;
	struct page *page = pagecache_get_page(mapping, index, fgp_flags, mapping_gfp_mask(mapping));
	if (page)
		wait_on_page_writeback(page);
	return page;
}

int pagecache_write_begin(struct file *file, struct address_space *mapping, loff_t pos,
			  unsigned int len, unsigned int flags, struct page **pagep, void **fsdata)
{
	return mapping->a_ops->write_begin(file, mapping, pos, len, flags, pagep, fsdata);
}

int pagecache_write_end(struct file *file, struct address_space *mapping, loff_t pos,
			unsigned int len, unsigned int copied, struct page *page, void *fsdata)
{
	return mapping->a_ops->write_end(file, mapping, pos, len, copied, page, fsdata);
}

/* Checks a write against the limits and fixes its position for O_APPEND. */
ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file->f_mapping->host;
	if (IS_SWAPFILE(inode))
		return -ETXTBSY;
	if (!iov_iter_count(from))
		return 0;
	if (iocb->ki_flags & KI_APPEND)
		iocb->ki_pos = i_size_read(inode);
	if ((iocb->ki_flags & KI_NOWAIT) && !(iocb->ki_flags & KI_DIRECT))
		return -EINVAL;
	loff_t pos = iocb->ki_pos;
	size_t count = iov_iter_count(from);
	unsigned long limit = rlimit(RLIMIT_FSIZE);
	if (limit != ~0UL) {
		if ((unsigned long)pos >= limit) {
			send_sig(SIGXFSZ, current, 0);
			return -EFBIG;
		}
		count = min(count, (size_t)(limit - pos));
	}
	if (!(file->f_flags & O_BIG_FILE)) {
		if (pos >= (loff_t)MAX_NON_LFS)
			return -EFBIG;
		count = min(count, (size_t)(MAX_NON_LFS - pos));
	}
	loff_t maxbytes = inode->i_sb->s_maxbytes;
	if (unlikely(pos >= maxbytes))
		return -EFBIG;
	count = min(count, (size_t)(maxbytes - pos));
	iov_iter_truncate(from, count);
	return iov_iter_count(from);
}

ssize_t generic_perform_write(struct file *file, struct iov_iter *i, loff_t pos)
{
	struct address_space *mapping = file->f_mapping;
	const struct address_space_operations *a_ops = mapping->a_ops;
	long status = 0;
	ssize_t written = 0;

	do {
		struct page *page;
		void *fsdata = nullptr;
		unsigned long offset = pos & (PAGE_SIZE - 1);
		unsigned long bytes = min_t(unsigned long, PAGE_SIZE - offset, iov_iter_count(i));
again:
		/*
		 * The copy below runs with the page locked and faults disabled (a fault on a
		 * mapping of this very page would wait for the lock): bring the source in first.
		 */
		if (unlikely(iov_iter_fault_in_readable(i, bytes))) {
			status = -EFAULT;
			break;
		}
		if (fatal_signal_pending(current)) {
			status = -EINTR;
			break;
		}
		status = a_ops->write_begin(file, mapping, pos, bytes, 0, &page, &fsdata);
		if (unlikely(status < 0))
			break;
		pagefault_disable();
		size_t copied = iov_iter_copy_from_user_atomic(page, i, offset, bytes);
		pagefault_enable();
		status = a_ops->write_end(file, mapping, pos, bytes, copied, page, fsdata);
		if (unlikely(status < 0))
			break;
		copied = status;
		cond_resched();
		iov_iter_advance(i, copied);
		if (unlikely(copied == 0)) {
			/* Nothing went in: try again with one segment's worth, which fault-in covers. */
			bytes = min_t(unsigned long, PAGE_SIZE - offset, iov_iter_single_seg_count(i));
			goto again;
		}
		pos += copied;
		written += copied;
		balance_dirty_pages_ratelimited(mapping);
	} while (iov_iter_count(i));
	return written ? written : status;
}

/* Caller holds the inode lock. */
ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	ssize_t err = file_remove_privs(file);
	if (err)
		return err;
	err = file_update_time(file);
	if (err)
		return err;
	ssize_t written = generic_perform_write(file, from, iocb->ki_pos);
	if (likely(written > 0))
		iocb->ki_pos += written;
	return written;
}

ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct inode *inode = iocb->ki_filp->f_mapping->host;
	inode_lock(inode);
	ssize_t ret = generic_write_checks(iocb, from);
	if (ret > 0)
		ret = __generic_file_write_iter(iocb, from);
	inode_unlock(inode);
	return ret;
}

/* Reads file pages into a pipe through the pipe iterator. */
ssize_t generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
				 size_t len, unsigned int)
{
	struct iov_iter to;
	struct kiocb kiocb;
	iov_iter_pipe(&to, READ, pipe, len);
	int idx = to.idx;
	init_sync_kiocb(&kiocb, in);
	kiocb.ki_pos = *ppos;
	ssize_t ret = in->f_op->read_iter(&kiocb, &to);
	if (ret > 0) {
		*ppos = kiocb.ki_pos;
		file_accessed(in);
	} else if (ret < 0) {
		to.idx = idx;
		to.iov_offset = 0;
		iov_iter_advance(&to, 0); /* drops the buffers this call put in */
		if (ret == -EFAULT)
			ret = -EAGAIN;
	}
	return ret;
}

/* --- file mappings ------------------------------------------------------------------------- */

/*
 * A fault on a file mapping: the page at vmf->pgoff, read in when needed, answered locked
 * in vmf->page. Beyond the end of the file the access is a bus error.
 */
vm_fault_t filemap_fault(struct vm_fault *vmf)
{
	struct file *file = vmf->vma->vm_file;
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	pgoff_t offset = vmf->pgoff;
	vm_fault_t ret = 0;

	for (;;) {
		pgoff_t max_off = DIV_ROUND_UP(i_size_read(inode), PAGE_SIZE);
		if (unlikely(offset >= max_off))
			return VM_FAULT_SIGBUS;
		struct page *page = find_get_page(mapping, offset);
		if (!page) {
			ret = VM_FAULT_MAJOR;
			page = pagecache_get_page(mapping, offset, FGP_CREAT | FGP_FOR_MMAP,
						  vmf->gfp_mask ? vmf->gfp_mask : mapping_gfp_mask(mapping));
			if (!page)
				return VM_FAULT_OOM;
		}
		if (!PageUptodate(page)) {
			int error = filemap_read_page(file, mapping, page);
			if (error) {
				put_page(page);
				if (error == AOP_TRUNCATED_PAGE)
					continue;
				return VM_FAULT_SIGBUS;
			}
		}
		lock_page(page);
		if (unlikely(page->mapping != mapping)) {
			unlock_page(page);
			put_page(page);
			continue;
		}
		/* The file may have shrunk while the page was read. */
		max_off = DIV_ROUND_UP(i_size_read(inode), PAGE_SIZE);
		if (unlikely(offset >= max_off)) {
			unlock_page(page);
			put_page(page);
			return VM_FAULT_SIGBUS;
		}
		vmf->page = page;
		return ret | VM_FAULT_LOCKED;
	}
}

/* Maps the cached, up-to-date pages of [start_pgoff, end_pgoff] around a read fault. */
void filemap_map_pages(struct vm_fault *vmf, pgoff_t start_pgoff, pgoff_t end_pgoff)
{
	struct file *file = vmf->vma->vm_file;
	struct address_space *mapping = file->f_mapping;
	pgoff_t last_pgoff = start_pgoff;
	unsigned long max_idx;
	struct page *pages[16];
	pgoff_t index = start_pgoff;

	for (;;) {
		unsigned int n = find_get_pages_range(mapping, &index, end_pgoff, 16, pages);
		if (!n)
			break;
		for (unsigned int k = 0; k < n; k++) {
			struct page *page = pages[k];
			pgoff_t pidx = page_to_index(page);
			if (!PageUptodate(page) || !trylock_page(page)) {
				put_page(page);
				continue;
			}
			if (compound_head(page)->mapping != mapping || !PageUptodate(page))
				goto skip;
			max_idx = DIV_ROUND_UP(i_size_read(mapping->host), PAGE_SIZE);
			if (pidx >= max_idx)
				goto skip;
			vmf->address += (pidx - last_pgoff) << PAGE_SHIFT;
			if (vmf->pte)
				vmf->pte += pidx - last_pgoff;
			last_pgoff = pidx;
			if (alloc_set_pte(vmf, nullptr, page))
				goto skip;
			/* The mapping keeps the lookup's reference. */
			unlock_page(page);
			continue;
skip:
			unlock_page(page);
			put_page(page);
		}
		if (index == 0 || index > end_pgoff)
			break;
	}
}

vm_fault_t filemap_page_mkwrite(struct vm_fault *vmf)
{
	struct page *page = vmf->page;
	struct inode *inode = file_inode(vmf->vma->vm_file);
	file_update_time(vmf->vma->vm_file);
	lock_page(page);
	if (page->mapping != inode->i_mapping) {
		unlock_page(page);
		return VM_FAULT_NOPAGE;
	}
	set_page_dirty(page);
	wait_on_page_writeback(page);
	return VM_FAULT_LOCKED;
}

static const struct vm_operations_struct generic_file_vm_ops = {
	.fault = filemap_fault,
	.map_pages = filemap_map_pages,
	.page_mkwrite = filemap_page_mkwrite,
};

int generic_file_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct address_space *mapping = file->f_mapping;
	if (!mapping->a_ops->readpage)
		return -ENOEXEC;
	file_accessed(file);
	vma->vm_ops = &generic_file_vm_ops;
	return 0;
}

int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma)
{
	if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_MAYWRITE))
		return -EINVAL;
	return generic_file_mmap(file, vma);
}

void __init pagecache_init(void)
{
}
