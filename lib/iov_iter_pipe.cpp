/*
 * Copy iterator, pipe kind: data written through the iterator lands in the free slots of a
 * pipe. Room is made as the data comes (the last buffer the iterator allocated is extended,
 * then one new page per free slot); advancing or reverting truncates the pipe at the new
 * position, so room that was made but not filled is released again. The iterator never
 * touches the slots that held data before it was set up. The caller holds the pipe's mutex.
 */
#include "iov_iter_pipe.h"
#include <quarn/pipe_fs_i.h>
#include <quarn/bug.h>
#include <quarn/checksum.h>
#include <quarn/errno.h>
#include <quarn/gfp.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

static unsigned int ring_mask(const struct pipe_inode_info *pipe)
{
	return pipe->buffers - 1;
}

/*
 * Occupied slots from idx to the end of the data, idx included. idx is an occupied slot or
 * the first free one; in a full ring the first free slot is curbuf, and a position there
 * stands before all of the data.
 */
static unsigned int data_slots_from(const struct pipe_inode_info *pipe, unsigned int idx)
{
	return pipe->nrbufs - ((idx - pipe->curbuf) & ring_mask(pipe));
}

/* Only a page the iterator allocated itself may be extended by it. */
static bool allocated(const struct pipe_buffer *buf)
{
	return buf->ops == &default_pipe_buf_ops;
}

void iov_iter_pipe(struct iov_iter *i, unsigned int direction, struct pipe_inode_info *pipe,
		   size_t count)
{
	lockdep_assert_held(&pipe->mutex);
	BUG_ON(direction != READ);
	WARN_ON(pipe->nrbufs == pipe->buffers);
	i->type = ITER_PIPE | READ;
	i->pipe = pipe;
	i->idx = (int)pipe_free_slot(pipe);
	i->iov_offset = 0;
	i->count = count;
	i->start_idx = i->idx;
}

/* The iterator must stand at the end of the pipe's data: the last byte or the first free slot. */
static bool sanity(const struct iov_iter *i)
{
	struct pipe_inode_info *pipe = i->pipe;
	unsigned int idx = (unsigned int)i->idx;
	unsigned int next = pipe_free_slot(pipe);

	if (i->iov_offset) {
		const struct pipe_buffer *p = &pipe->bufs[idx];
		if (pipe->nrbufs && idx == ((next - 1) & ring_mask(pipe)) &&
		    i->iov_offset == (size_t)p->offset + p->len)
			return true;
	} else if (idx == next) {
		return true;
	}

	pr_err("idx = %d, offset = %zd\n", i->idx, (ssize_t)i->iov_offset);
	pr_err("curbuf = %d, nrbufs = %d, buffers = %d\n", pipe->curbuf, pipe->nrbufs,
	       pipe->buffers);
	for (unsigned int k = 0; k < pipe->buffers; k++)
		pr_err("[%p %p %d %d]\n", pipe->bufs[k].ops, pipe->bufs[k].page,
		       pipe->bufs[k].offset, pipe->bufs[k].len);
	WARN_ON(1);
	return false;
}

/*
 * Where new data starts: the current slot and offset, unless that buffer cannot take more
 * (not allocated by the iterator, or its page is full); then offset 0 of the next slot.
 */
static void data_start(const struct iov_iter *i, unsigned int *idxp, size_t *offp)
{
	unsigned int idx = (unsigned int)i->idx;
	size_t off = i->iov_offset;

	if (off && (!allocated(&i->pipe->bufs[idx]) || off == PAGE_SIZE)) {
		idx = pipe_next_slot(i->pipe, idx);
		off = 0;
	}
	*idxp = idx;
	*offp = off;
}

/*
 * Pages that data from the data start can occupy: the free slots, plus the current one when
 * the data start lies inside it. A full ring with nowhere to extend has none.
 */
static size_t room_slots(const struct pipe_inode_info *pipe, size_t off)
{
	return pipe->buffers - pipe->nrbufs + (off ? 1 : 0);
}

/*
 * Makes room for up to size bytes (cut to count) and returns how much it made; *idxp and *offp
 * say where the room starts. The room is the rest of the current iterator-allocated page, then
 * one new page per free slot, with each buffer's len covering its part of the room already.
 */
static size_t push_pipe(struct iov_iter *i, size_t size, unsigned int *idxp, size_t *offp)
{
	struct pipe_inode_info *pipe = i->pipe;
	unsigned int idx;
	size_t off, left;

	size = min(size, i->count);
	if (!size)
		return 0;
	data_start(i, &idx, &off);
	*idxp = idx;
	*offp = off;
	left = size;
	if (off) {
		struct pipe_buffer *buf = &pipe->bufs[idx];
		size_t rest = PAGE_SIZE - off;
		if (left <= rest) {
			buf->len += (unsigned int)left;
			return size;
		}
		/* Up to the end of the page, wherever in it the buffer's data begins. */
		buf->len += (unsigned int)rest;
		left -= rest;
		idx = pipe_next_slot(pipe, idx);
	}
	while (idx != pipe->curbuf || !pipe->nrbufs) {
		struct page *page = alloc_page(GFP_USER);
		if (!page)
			break;
		struct pipe_buffer *buf = &pipe->bufs[idx];
		pipe->nrbufs++;
		buf->ops = &default_pipe_buf_ops;
		buf->flags = 0;
		buf->page = page;
		buf->offset = 0;
		buf->private_ = 0;
		if (left <= PAGE_SIZE) {
			buf->len = (unsigned int)left;
			return size;
		}
		buf->len = PAGE_SIZE;
		left -= PAGE_SIZE;
		idx = pipe_next_slot(pipe, idx);
	}
	return size - left;
}

/*
 * Appends up to bytes to the pipe: room is made first, then step(to, len) fills it chunk by
 * chunk, each chunk ending at most at the end of its page. Returns the bytes written.
 */
template <typename Step> static size_t write_pipe(struct iov_iter *i, size_t bytes, Step &&step)
{
	struct pipe_inode_info *pipe = i->pipe;
	unsigned int idx;
	size_t off;

	if (!sanity(i))
		return 0;
	size_t n = push_pipe(i, bytes, &idx, &off);
	if (!n)
		return 0;
	for (size_t done = 0; done < n; idx = pipe_next_slot(pipe, idx), off = 0) {
		size_t chunk = min(n - done, (size_t)PAGE_SIZE - off);
		step((char *)page_address(pipe->bufs[idx].page) + off, chunk);
		i->idx = (int)idx;
		i->iov_offset = off + chunk;
		done += chunk;
	}
	i->count -= n;
	return n;
}

size_t copy_pipe_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
	const char *from = (const char *)addr;
	return write_pipe(i, bytes, [&](char *to, size_t len) {
		memcpy(to, from, len);
		from += len;
	});
}

size_t pipe_zero(size_t bytes, struct iov_iter *i)
{
	return write_pipe(i, bytes, [](char *to, size_t len) { memset(to, 0, len); });
}

size_t csum_and_copy_to_pipe_iter(const void *addr, size_t bytes, struct csum_state *csstate,
				  struct iov_iter *i)
{
	const char *from = (const char *)addr;
	__wsum sum = csstate->csum;
	size_t off = csstate->off;
	size_t done = write_pipe(i, bytes, [&](char *to, size_t len) {
		sum = csum_block_add(sum, csum_partial_copy_nocheck(from, to, (int)len, 0), off);
		off += len;
		from += len;
	});
	csstate->csum = sum;
	csstate->off = off;
	return done;
}

/*
 * Puts a reference to the page into the pipe instead of copying: bytes that continue the
 * current buffer's data in the very same page extend that buffer, anything else takes the
 * next free slot.
 */
size_t copy_page_to_iter_pipe(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	struct pipe_inode_info *pipe = i->pipe;

	bytes = min(bytes, i->count);
	if (!bytes)
		return 0;
	if (!sanity(i))
		return 0;

	unsigned int idx = (unsigned int)i->idx;
	struct pipe_buffer *buf = &pipe->bufs[idx];
	size_t off = i->iov_offset;
	if (off) {
		if (offset == off && buf->page == page) {
			buf->len += (unsigned int)bytes;
			i->iov_offset += bytes;
			i->count -= bytes;
			return bytes;
		}
		idx = pipe_next_slot(pipe, idx);
		buf = &pipe->bufs[idx];
	}
	if (idx == pipe->curbuf && pipe->nrbufs)
		return 0;
	pipe->nrbufs++;
	get_page(page);
	buf->ops = &page_cache_pipe_buf_ops;
	buf->page = page;
	buf->flags = 0;
	buf->private_ = 0;
	buf->offset = (unsigned int)offset;
	buf->len = (unsigned int)bytes;
	i->idx = (int)idx;
	i->iov_offset = offset + bytes;
	i->count -= bytes;
	return bytes;
}

/*
 * Cuts the pipe at the iterator's position: the current buffer keeps its data up to the
 * position and every occupied slot after it is released.
 */
static void pipe_truncate(struct iov_iter *i)
{
	struct pipe_inode_info *pipe = i->pipe;

	if (!pipe->nrbufs)
		return;
	unsigned int idx = (unsigned int)i->idx;
	unsigned int keep = (idx - pipe->curbuf) & ring_mask(pipe);
	if (i->iov_offset) {
		pipe->bufs[idx].len = (unsigned int)(i->iov_offset - pipe->bufs[idx].offset);
		idx = pipe_next_slot(pipe, idx);
		keep++;
	}
	while (pipe->nrbufs > keep) {
		pipe_buf_release(pipe, &pipe->bufs[idx]);
		idx = pipe_next_slot(pipe, idx);
		pipe->nrbufs--;
	}
}

/*
 * Moves over data that is already in the pipe (room made by iov_iter_get_pages and filled by
 * the caller), then truncates the pipe there. Moving beyond the pipe's data would walk into
 * free slots: the position stops at the end of the data instead, with a warning, and count
 * drops only by what was passed over.
 */
void pipe_advance(struct iov_iter *i, size_t size)
{
	struct pipe_inode_info *pipe = i->pipe;

	size = min(size, i->count);
	if (size) {
		unsigned int idx = (unsigned int)i->idx;
		unsigned int avail = data_slots_from(pipe, idx);
		size_t left = size;

		if (i->iov_offset)
			left += i->iov_offset - pipe->bufs[idx].offset;
		if (WARN_ON_ONCE(!avail)) {
			size = 0;
		} else {
			struct pipe_buffer *buf;
			for (;;) {
				buf = &pipe->bufs[idx];
				if (left <= buf->len)
					break;
				if (avail == 1) {
					WARN_ON_ONCE(1);
					size -= left - buf->len;
					left = buf->len;
					break;
				}
				left -= buf->len;
				idx = pipe_next_slot(pipe, idx);
				avail--;
			}
			i->idx = (int)idx;
			i->iov_offset = buf->offset + left;
		}
	}
	i->count -= size;
	pipe_truncate(i);
}

/*
 * Steps back over what the iterator wrote, then truncates the pipe there. The iterator never
 * wrote before its start slot: a longer revert stops at the start with a warning and count
 * grows only by what was stepped over, so data that was in the pipe before stays.
 */
void pipe_revert(struct iov_iter *i, size_t unroll)
{
	struct pipe_inode_info *pipe = i->pipe;
	unsigned int idx = (unsigned int)i->idx;
	size_t off = i->iov_offset;
	size_t left = unroll;

	for (;;) {
		size_t n = off ? off - pipe->bufs[idx].offset : 0;
		if (left < n) {
			off -= left;
			left = 0;
			break;
		}
		left -= n;
		if (idx == (unsigned int)i->start_idx) {
			off = 0;
			break;
		}
		idx = (idx - 1) & ring_mask(pipe);
		off = (size_t)pipe->bufs[idx].offset + pipe->bufs[idx].len;
	}
	WARN_ON_ONCE(left);
	i->count += unroll - left;
	i->idx = (int)idx;
	i->iov_offset = off;
	pipe_truncate(i);
}

unsigned long pipe_alignment(const struct iov_iter *i)
{
	size_t size = i->count;

	if (size && i->iov_offset && allocated(&i->pipe->bufs[i->idx]))
		return size | i->iov_offset;
	return size;
}

int pipe_npages(const struct iov_iter *i, int maxpages)
{
	unsigned int idx;
	size_t off;

	if (!sanity(i))
		return 0;
	data_start(i, &idx, &off);
	size_t npages = room_slots(i->pipe, off);
	if (maxpages <= 0 || npages >= (size_t)maxpages)
		return maxpages;
	return (int)npages;
}

/* Makes room for maxsize bytes and takes a reference on the page of every slot it covers. */
static ssize_t __pipe_get_pages(struct iov_iter *i, size_t maxsize, struct page **pages,
				size_t *start)
{
	struct pipe_inode_info *pipe = i->pipe;
	unsigned int idx;
	size_t n = push_pipe(i, maxsize, &idx, start);

	if (!n)
		return -EFAULT;
	size_t npages = DIV_ROUND_UP(n + *start, PAGE_SIZE);
	for (size_t k = 0; k < npages; k++, idx = pipe_next_slot(pipe, idx)) {
		pages[k] = pipe->bufs[idx].page;
		get_page(pages[k]);
	}
	return (ssize_t)n;
}

ssize_t pipe_get_pages(struct iov_iter *i, struct page **pages, size_t maxsize,
		       unsigned int maxpages, size_t *start)
{
	unsigned int idx;

	if (!maxsize)
		return 0;
	if (!sanity(i))
		return -EFAULT;
	data_start(i, &idx, start);
	/* Never more pages than the caller's array holds, none at all when the ring is full. */
	size_t slots = min(room_slots(i->pipe, *start), (size_t)maxpages);
	if (slots * PAGE_SIZE <= *start)
		return -EFAULT;
	size_t capacity = slots * PAGE_SIZE - *start;
	return __pipe_get_pages(i, min(maxsize, capacity), pages, start);
}

ssize_t pipe_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize,
			     size_t *start)
{
	unsigned int idx;

	if (!maxsize)
		return 0;
	if (!sanity(i))
		return -EFAULT;
	data_start(i, &idx, start);
	size_t npages = room_slots(i->pipe, *start);
	if (npages * PAGE_SIZE <= *start)
		return -EFAULT;
	size_t capacity = npages * PAGE_SIZE - *start;
	if (maxsize > capacity)
		maxsize = capacity;
	else
		npages = DIV_ROUND_UP(maxsize + *start, PAGE_SIZE);

	struct page **p = (struct page **)kvmalloc_array(npages, sizeof(*p), GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	ssize_t n = __pipe_get_pages(i, maxsize, p, start);
	if (n > 0)
		*pages = p;
	else
		kvfree(p);
	return n;
}
