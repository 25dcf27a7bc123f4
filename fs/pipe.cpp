/*
 * Pipes: the buffer operations shared by every buffer that holds one plain page reference.
 * The pipe file system itself (pipefs, reading, writing, FIFOs, resizing) builds on these.
 */
#include <quarn/pipe_fs_i.h>
#include <quarn/bug.h>
#include <quarn/mm.h>
#include <quarn/page-flags.h>

int generic_pipe_buf_confirm(struct pipe_inode_info *, struct pipe_buffer *)
{
	return 0;
}

void generic_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	put_page(buf->page);
}

/*
 * The page can be taken only when the buffer holds its sole reference; nobody else can then
 * hold its lock either, so it is locked without waiting.
 */
int generic_pipe_buf_steal(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	struct page *page = buf->page;

	if (page_count(page) == 1 && !TestSetPageLocked(page))
		return 0;
	return 1;
}

bool generic_pipe_buf_get(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	if (WARN_ON_ONCE(page_count(buf->page) <= 0))
		return false;
	get_page(buf->page);
	return true;
}
