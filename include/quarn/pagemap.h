/*
 * The page cache: each file's pages, indexed by their offset in pages, in the mapping's
 * `i_pages` array, whose lock guards insertions, deletions, nrpages and the tags. A page in the
 * cache holds one reference for the cache; lookups take their own. The page lock (PG_locked)
 * serialises reading a page in, truncating it and writing it back.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/fs.h>
#include <quarn/mm.h>
#include <quarn/gfp.h>
#include <quarn/page-flags.h>

struct vm_fault;
struct vm_area_struct;
struct writeback_control;
struct pagevec;

#define PAGE_CACHE_SHIFT PAGE_SHIFT

/* Zeroes bytes [start, end) of a page-cache page (all pages are in the direct map). */
static inline void page_zero_range(struct page *page, unsigned int start, unsigned int end)
{
	if (end > start)
		__builtin_memset((char *)page_address(page) + start, 0, end - start);
}

static inline gfp_t mapping_gfp_mask(struct address_space *mapping) { return mapping->gfp_mask; }
static inline gfp_t mapping_gfp_constraint(struct address_space *mapping, gfp_t gfp)
{
	return mapping->gfp_mask & gfp;
}
static inline void mapping_set_gfp_mask(struct address_space *m, gfp_t mask) { m->gfp_mask = mask; }
static inline void mapping_set_unevictable(struct address_space *m) { set_bit(AS_UNEVICTABLE, &m->flags); }
static inline bool mapping_unevictable(struct address_space *m) { return test_bit(AS_UNEVICTABLE, &m->flags); }
static inline void mapping_set_exiting(struct address_space *m) { set_bit(AS_EXITING, &m->flags); }
static inline bool mapping_exiting(struct address_space *m) { return test_bit(AS_EXITING, &m->flags); }
static inline void mapping_set_error(struct address_space *mapping, int error)
{
	if (!error)
		return;
	errseq_set(&mapping->wb_err, error);
	set_bit(error == -ENOSPC ? AS_ENOSPC : AS_EIO, &mapping->flags);
}
static inline loff_t page_offset(struct page *page) { return (loff_t)page->index << PAGE_SHIFT; }

/* Flags of pagecache_get_page. */
#define FGP_ACCESSED 0x00000001
#define FGP_LOCK     0x00000002
#define FGP_CREAT    0x00000004
#define FGP_WRITE    0x00000008
#define FGP_NOFS     0x00000010
#define FGP_NOWAIT   0x00000020
#define FGP_FOR_MMAP 0x00000040

struct page *pagecache_get_page(struct address_space *mapping, pgoff_t offset, int fgp_flags,
				gfp_t cache_gfp_mask);
static inline struct page *find_get_page(struct address_space *mapping, pgoff_t offset)
{
	return pagecache_get_page(mapping, offset, 0, 0);
}
static inline struct page *find_lock_page(struct address_space *mapping, pgoff_t offset)
{
	return pagecache_get_page(mapping, offset, FGP_LOCK, 0);
}
static inline struct page *find_or_create_page(struct address_space *mapping, pgoff_t index,
					       gfp_t gfp)
{
	return pagecache_get_page(mapping, index, FGP_LOCK | FGP_ACCESSED | FGP_CREAT, gfp);
}
static inline struct page *grab_cache_page_nowait(struct address_space *mapping, pgoff_t index)
{
	return pagecache_get_page(mapping, index, FGP_LOCK | FGP_CREAT | FGP_NOFS | FGP_NOWAIT,
				  mapping_gfp_mask(mapping));
}
struct page *find_get_entry(struct address_space *mapping, pgoff_t offset);
struct page *find_lock_entry(struct address_space *mapping, pgoff_t offset);
unsigned int find_get_pages_range(struct address_space *mapping, pgoff_t *start, pgoff_t end,
				  unsigned int nr_pages, struct page **pages);
unsigned int find_get_pages_range_tag(struct address_space *mapping, pgoff_t *index, pgoff_t end,
				      xa_mark_t tag, unsigned int nr_pages, struct page **pages);
struct page *grab_cache_page_write_begin(struct address_space *mapping, pgoff_t index,
					 unsigned int flags);
struct page *read_cache_page(struct address_space *mapping, pgoff_t index,
			     int (*filler)(void *, struct page *), void *data);
struct page *read_cache_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp);
static inline struct page *read_mapping_page(struct address_space *mapping, pgoff_t index,
					     void *data)
{
	return read_cache_page(mapping, index, nullptr, data);
}

[[nodiscard]] int add_to_page_cache_locked(struct page *page, struct address_space *mapping,
					   pgoff_t index, gfp_t gfp);
[[nodiscard]] int add_to_page_cache_lru(struct page *page, struct address_space *mapping,
					pgoff_t index, gfp_t gfp);
void delete_from_page_cache(struct page *page);
void __delete_from_page_cache(struct page *page, void *shadow);
[[nodiscard]] int replace_page_cache_page(struct page *old, struct page *newp, gfp_t gfp);
/* The small page of a cached huge page (or the page itself) that holds index. */
static inline struct page *find_subpage(struct page *page, pgoff_t index)
{
	/* hugetlbfs indexes its cache in huge-page units: only transparent huge pages fan out. */
	if (!PageHead(page) || page[1].compound_dtor != TRANSHUGE_PAGE_DTOR)
		return page;
	return page + (index & (compound_nr(page) - 1));
}
/* The file index of a cached page, a tail of a huge page included. */
static inline pgoff_t page_to_index(struct page *page)
{
	if (!PageTail(page))
		return page->index;
	struct page *head = compound_head(page);
	return head->index + (pgoff_t)(page - head);
}
struct page *__page_cache_alloc(gfp_t gfp);
static inline struct page *page_cache_alloc(struct address_space *x)
{
	return __page_cache_alloc(mapping_gfp_mask(x));
}

/* Page lock and page waits. */
void __lock_page(struct page *page);
[[nodiscard]] int __lock_page_killable(struct page *page);
void unlock_page(struct page *page);
static inline bool trylock_page(struct page *page) { return !TestSetPageLocked(page); }
static inline void lock_page(struct page *page)
{
	if (!trylock_page(page))
		__lock_page(page);
}
[[nodiscard]] static inline int lock_page_killable(struct page *page)
{
	if (!trylock_page(page))
		return __lock_page_killable(page);
	return 0;
}
void wait_on_page_bit(struct page *page, int bit_nr);
/* Drops the caller's reference and waits once for the page to be unlocked. */
void put_and_wait_on_page_locked(struct page *page);
[[nodiscard]] int wait_on_page_bit_killable(struct page *page, int bit_nr);
static inline void wait_on_page_locked(struct page *page)
{
	if (PageLocked(page))
		wait_on_page_bit(page, PG_locked);
}
static inline void wait_on_page_writeback(struct page *page)
{
	if (PageWriteback(page))
		wait_on_page_bit(page, PG_writeback);
}
void end_page_writeback(struct page *page);
void page_endio(struct page *page, bool is_write, int err);
void add_page_wait_queue(struct page *page, wait_queue_entry_t *waiter);

/* Dirtying and writeback state. */
int set_page_dirty(struct page *page);
int set_page_dirty_lock(struct page *page);
int __set_page_dirty_nobuffers(struct page *page);
int __set_page_dirty_no_writeback(struct page *page);
int clear_page_dirty_for_io(struct page *page);
void cancel_dirty_page(struct page *page);
void account_page_dirtied(struct page *page, struct address_space *mapping);
void account_page_cleaned(struct page *page, struct address_space *mapping);
int __test_set_page_writeback(struct page *page, bool keep_write);
static inline int test_set_page_writeback(struct page *page) { return __test_set_page_writeback(page, false); }
int test_clear_page_writeback(struct page *page);
void tag_pages_for_writeback(struct address_space *mapping, pgoff_t start, pgoff_t end);
bool mapping_tagged(struct address_space *mapping, xa_mark_t tag);
int filemap_write_and_wait(struct address_space *mapping);
int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend);
int filemap_fdatawrite(struct address_space *mapping);
int filemap_fdatawait(struct address_space *mapping);
int filemap_check_errors(struct address_space *mapping);
int file_check_and_advance_wb_err(struct file *file);
int write_one_page(struct page *page);

/* Truncation and invalidation. */
void truncate_inode_pages(struct address_space *mapping, loff_t lstart);
void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages_final(struct address_space *mapping);
void truncate_pagecache(struct inode *inode, loff_t newsize);
void truncate_setsize(struct inode *inode, loff_t newsize);
void pagecache_isize_extended(struct inode *inode, loff_t from, loff_t to);
unsigned long invalidate_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t end);
[[nodiscard]] int invalidate_inode_pages2(struct address_space *mapping);
[[nodiscard]] int invalidate_inode_pages2_range(struct address_space *mapping, pgoff_t start,
						pgoff_t end);
void truncate_inode_page(struct address_space *mapping, struct page *page);
void unmap_mapping_range(struct address_space *mapping, loff_t holebegin, loff_t holelen,
			 int even_cows);

/* Buffered file I/O through the page cache. */
ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter);
ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
ssize_t generic_perform_write(struct file *file, struct iov_iter *i, loff_t pos);
ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from);
ssize_t generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
				 size_t len, unsigned int flags);
int pagecache_write_begin(struct file *file, struct address_space *mapping, loff_t pos,
			  unsigned int len, unsigned int flags, struct page **pagep, void **fsdata);
int pagecache_write_end(struct file *file, struct address_space *mapping, loff_t pos,
			unsigned int len, unsigned int copied, struct page *page, void *fsdata);

/* Faults on file mappings. */
vm_fault_t filemap_fault(struct vm_fault *vmf);
void filemap_map_pages(struct vm_fault *vmf, pgoff_t start_pgoff, pgoff_t end_pgoff);
vm_fault_t filemap_page_mkwrite(struct vm_fault *vmf);

void pagecache_init(void);
