/*
 * Splice: moving pages between files and pipes by reference. This holds the buffer operation
 * tables of the pages that the copy iterator puts into pipes: pages it allocates itself and
 * page-cache pages handed over by file reads.
 */
#include <quarn/pipe_fs_i.h>
#include <quarn/errno.h>
#include <quarn/mm.h>
#include <quarn/page-flags.h>

/*
 * A page that is not up to date was either truncated away from its file (a clean end of the
 * data) or failed to read. There is no page cache to truncate or fill pages yet, so the flags
 * are read as they stand, without the page lock.
 */
static int page_cache_pipe_buf_confirm(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	struct page *page = buf->page;

	if (PageUptodate(page))
		return 0;
	if (!page->mapping)
		return -ENODATA;
	return -EIO;
}

static void page_cache_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	put_page(buf->page);
	buf->flags &= ~PBUF_STOLEN;
}

/*
 * Stealing a page-cache page means taking it out of its mapping, which needs the page cache: it
 * is not built, so a page-cache page is never given away and consumers copy it instead.
 */
static int page_cache_pipe_buf_steal(struct pipe_inode_info *, struct pipe_buffer *)
{
	return 1;
}

const struct pipe_buf_operations page_cache_pipe_buf_ops = {
	.confirm = page_cache_pipe_buf_confirm,
	.release = page_cache_pipe_buf_release,
	.steal = page_cache_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

const struct pipe_buf_operations default_pipe_buf_ops = {
	.confirm = generic_pipe_buf_confirm,
	.release = generic_pipe_buf_release,
	.steal = generic_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};
