/*
 * Readahead: reading a run of missing page-cache pages in one batch, forced readahead for
 * readahead(2) and fadvise's will-need, and the initial per-file readahead state.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/mm.h>
#include <quarn/pagemap.h>
#include <quarn/backing-dev.h>
#include <quarn/fadvise.h>
#include <quarn/syscalls.h>

#define MAX_FORCED_BATCH 512UL /* pages: 2 MiB */

void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping)
{
	ra->ra_pages = (unsigned int)inode_to_bdi(mapping->host)->ra_pages;
	ra->prev_pos = -1;
}

/* Inserts the collected pages into the cache and starts their reads; errors show up later. */
static void read_pages(struct address_space *mapping, struct file *filp, struct page **pages,
		       unsigned int nr, gfp_t gfp)
{
	for (unsigned int i = 0; i < nr; i++) {
		struct page *page = pages[i];
		if (!add_to_page_cache_lru(page, mapping, page->index, gfp))
			(void)mapping->a_ops->readpage(filp, page);
		put_page(page);
	}
}

unsigned int __do_page_cache_readahead(struct address_space *mapping, struct file *filp,
				       pgoff_t offset, unsigned long nr_to_read,
				       unsigned long lookahead_size)
{
	struct inode *inode = mapping->host;
	loff_t isize = i_size_read(inode);
	struct page *pages[32];
	unsigned int nr_pages = 0;
	gfp_t gfp = mapping_gfp_mask(mapping) | __GFP_NORETRY | __GFP_NOWARN;

	if (isize == 0)
		return 0;
	pgoff_t end_index = (pgoff_t)((isize - 1) >> PAGE_SHIFT);
	for (unsigned long page_idx = 0; page_idx < nr_to_read; page_idx++) {
		pgoff_t index = offset + page_idx;
		if (index > end_index)
			break;
		struct page *page = find_get_entry(mapping, index);
		if (page && !xa_is_value(page)) {
			put_page(page);
			/* Already cached: submit what was collected, keep going past it. */
			read_pages(mapping, filp, pages, nr_pages, gfp);
			nr_pages = 0;
			continue;
		}
		page = __page_cache_alloc(gfp);
		if (!page)
			break;
		page->index = index;
		if (page_idx == nr_to_read - lookahead_size)
			SetPageReclaim(page);
		pages[nr_pages++] = page;
		if (nr_pages == ARRAY_SIZE(pages)) {
			read_pages(mapping, filp, pages, nr_pages, gfp);
			nr_pages = 0;
		}
	}
	unsigned int last = nr_pages;
	if (nr_pages)
		read_pages(mapping, filp, pages, nr_pages, gfp);
	return last;
}

int force_page_cache_readahead(struct address_space *mapping, struct file *filp, pgoff_t offset,
			       unsigned long nr_to_read)
{
	if (unlikely(!mapping->a_ops->readpage))
		return -EINVAL;
	struct backing_dev_info *bdi = inode_to_bdi(mapping->host);
	unsigned long max_pages = max(bdi->io_pages, (unsigned long)filp->f_ra.ra_pages);
	nr_to_read = min(nr_to_read, max_pages);
	while (nr_to_read) {
		unsigned long this_chunk = min(MAX_FORCED_BATCH, nr_to_read);
		(void)__do_page_cache_readahead(mapping, filp, offset, this_chunk, 0);
		offset += this_chunk;
		nr_to_read -= this_chunk;
	}
	return 0;
}

long ksys_readahead(int fd, loff_t offset, size_t count)
{
	struct fd f = fdget(fd);
	if (!f.file || !(f.file->f_mode & FM_READ)) {
		if (f.file)
			fdput(f);
		return -EBADF;
	}
	long ret = -EINVAL;
	if (f.file->f_mapping && f.file->f_mapping->a_ops &&
	    S_ISREG(file_inode(f.file)->i_mode))
		ret = vfs_fadvise(f.file, offset, (loff_t)count, POSIX_FADV_WILLNEED);
	fdput(f);
	return ret;
}

static long sys_readahead(int fd, loff_t offset, size_t count)
{
	return ksys_readahead(fd, offset, count);
}

static long ia32_readahead(int fd, u32 offlo, u32 offhi, u32 count)
{
	return ksys_readahead(fd, ((loff_t)offhi << 32) | offlo, count);
}

SYSCALL_ENTRY64(__x64_sys_readahead, sys_readahead)
SYSCALL_ENTRY32(__ia32_compat_sys_x86_readahead, ia32_readahead)
