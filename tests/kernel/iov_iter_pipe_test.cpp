/*
 * Copy iterator into a pipe: copies that extend the last buffer and fill a ring until it is
 * full, page references put in place of copies, advance and revert across buffers with the
 * truncation that releases pages, page extraction with room made in advance, and the refusal
 * of an iterator that no longer matches its pipe. Each case builds its own small ring.
 */
#include <quarn/ktest.h>
#include <quarn/uio.h>
#include <quarn/pipe_fs_i.h>
#include <quarn/checksum.h>
#include <quarn/gfp.h>
#include <quarn/mm.h>
#include <quarn/slab.h>
#include <quarn/string.h>

#define RING_SLOTS 4

struct test_ring {
	struct pipe_inode_info pipe;
	struct pipe_buffer bufs[RING_SLOTS];
};

static u8 src[6 * PAGE_SIZE] __aligned(64);
static u8 seen[6 * PAGE_SIZE] __aligned(64);

static void fill_src(u8 seed)
{
	for (size_t k = 0; k < sizeof(src); k++)
		src[k] = (u8)(seed + k * 13 + (k >> 12));
}

static void ring_init(struct test_ring *r)
{
	memset(r, 0, sizeof(*r));
	mutex_init(&r->pipe.mutex);
	init_waitqueue_head(&r->pipe.wait);
	r->pipe.buffers = RING_SLOTS;
	r->pipe.bufs = r->bufs;
	/* The test is the pipe's writer: it holds the mutex as a pipe writer would. */
	mutex_lock(&r->pipe.mutex);
}

/* Releases every occupied slot, as the last close of a pipe does, and the mutex. */
static void ring_release(struct test_ring *r)
{
	struct pipe_inode_info *pipe = &r->pipe;
	while (pipe->nrbufs) {
		pipe_buf_release(pipe, &pipe->bufs[pipe->curbuf]);
		pipe->curbuf = pipe_next_slot(pipe, pipe->curbuf);
		pipe->nrbufs--;
	}
	mutex_unlock(&pipe->mutex);
}

/* What a reader of the pipe would get: the occupied slots' data in ring order. */
static size_t ring_read(struct test_ring *r, u8 *out)
{
	struct pipe_inode_info *pipe = &r->pipe;
	size_t n = 0;
	for (unsigned int k = 0, idx = pipe->curbuf; k < pipe->nrbufs;
	     k++, idx = pipe_next_slot(pipe, idx)) {
		const struct pipe_buffer *b = &pipe->bufs[idx];
		memcpy(out + n, (u8 *)page_address(b->page) + b->offset, b->len);
		n += b->len;
	}
	return n;
}

static bool at(const struct iov_iter *it, int idx, size_t off)
{
	return it->idx == idx && it->iov_offset == off;
}

/*
 * A 4000-byte buffer grows by 50 in place; 200 more fill its page and spill 154 bytes into a
 * new slot; a large copy takes what fits until the ring is full, and then nothing fits.
 */
static void pipe_copy_fills_ring(struct ktest *t)
{
	struct test_ring r;
	struct iov_iter it;
	static const struct {
		size_t ask, got;
		unsigned int nrbufs;
		int idx;
		size_t off;
	} steps[] = {
		{ 4000, 4000, 1, 0, 4000 },
		{ 50, 50, 1, 0, 4050 },
		{ 200, 200, 2, 1, 154 },
		{ 3 * PAGE_SIZE, 3942 + 2 * PAGE_SIZE, 4, 3, PAGE_SIZE },
		{ 10, 0, 4, 3, PAGE_SIZE },
	};
	const size_t total = 4 * PAGE_SIZE;
	size_t done = 0;

	fill_src(3);
	ring_init(&r);
	iov_iter_pipe(&it, READ, &r.pipe, 64 * 1024);
	KEXPECT_TRUE(t, at(&it, 0, 0));
	KEXPECT_EQ(t, iov_iter_npages(&it, 16), RING_SLOTS);

	for (const auto &s : steps) {
		KEXPECT_EQ(t, copy_to_iter(src + done, s.ask, &it), s.got);
		done += s.got;
		KEXPECT_EQ(t, r.pipe.nrbufs, s.nrbufs);
		KEXPECT_TRUE(t, at(&it, s.idx, s.off));
		KEXPECT_EQ(t, it.count, 64 * 1024 - done);
	}
	KEXPECT_EQ(t, done, total);
	KEXPECT_EQ(t, r.bufs[0].len, (unsigned int)PAGE_SIZE);
	KEXPECT_EQ(t, r.bufs[1].len, (unsigned int)PAGE_SIZE);
	KEXPECT_TRUE(t, r.bufs[1].ops == &default_pipe_buf_ops);
	KEXPECT_EQ(t, ring_read(&r, seen), total);
	KEXPECT_MEMEQ(t, seen, src, total);

	/* A full ring offers no pages and no room. */
	struct page *pages[2];
	size_t start = 99;
	KEXPECT_EQ(t, iov_iter_npages(&it, 16), 0);
	KEXPECT_EQ(t, iov_iter_get_pages(&it, pages, PAGE_SIZE, 2, &start), (ssize_t)-EFAULT);
	KEXPECT_EQ(t, iov_iter_zero(10, &it), (size_t)0);
	KEXPECT_EQ(t, r.pipe.nrbufs, (unsigned int)RING_SLOTS);
	ring_release(&r);
}

/* Zeroes and checksummed copies append to the pipe like plain copies do. */
static void pipe_zero_and_csum(struct ktest *t)
{
	struct test_ring r;
	struct iov_iter it;
	static u8 want[PAGE_SIZE + 1200];

	fill_src(5);
	ring_init(&r);
	iov_iter_pipe(&it, READ, &r.pipe, sizeof(want));
	KEXPECT_EQ(t, copy_to_iter(src, 100, &it), (size_t)100);
	KEXPECT_EQ(t, iov_iter_zero(5000, &it), (size_t)5000);
	KEXPECT_EQ(t, r.pipe.nrbufs, 2U);
	KEXPECT_TRUE(t, at(&it, 1, 5100 - PAGE_SIZE));

	/* Three bytes then four give the checksum of the seven, at the right odd offset. */
	struct csum_state cs = { 0, 0 };
	KEXPECT_EQ(t, csum_and_copy_to_iter(src + 200, 3, &cs, &it), (size_t)3);
	KEXPECT_EQ(t, csum_and_copy_to_iter(src + 203, 4, &cs, &it), (size_t)4);
	KEXPECT_EQ(t, cs.off, (size_t)7);
	KEXPECT_EQ(t, csum_fold(cs.csum), csum_fold(csum_partial(src + 200, 7, 0)));
	/* Only 189 bytes of the iterator are left: the copy is cut to them. */
	KEXPECT_EQ(t, it.count, (size_t)189);
	KEXPECT_EQ(t, copy_to_iter(src + 207, 500, &it), (size_t)189);
	KEXPECT_EQ(t, it.count, (size_t)0);

	memcpy(want, src, 100);
	memset(want + 100, 0, 5000);
	memcpy(want + 5100, src + 200, 196);
	KEXPECT_EQ(t, ring_read(&r, seen), sizeof(want));
	KEXPECT_MEMEQ(t, seen, want, sizeof(want));
	ring_release(&r);
}

/*
 * A page handed over by reference: contiguous pieces of the same page share one buffer,
 * anything else takes a slot; a copied byte never lands in a page-cache buffer; releasing
 * the buffers gives every reference back.
 */
static void pipe_page_references(struct ktest *t)
{
	ktest_expect_warnings(t, "lib/iov_iter.cpp", 1);
	struct test_ring r;
	struct iov_iter it;
	struct page *p = alloc_page(GFP_KERNEL);
	struct page *q = alloc_page(GFP_KERNEL);
	KASSERT_TRUE(t, p && q);

	fill_src(7);
	memcpy(page_address(p), src, PAGE_SIZE);
	memcpy(page_address(q), src + PAGE_SIZE, PAGE_SIZE);
	ring_init(&r);
	iov_iter_pipe(&it, READ, &r.pipe, 64 * 1024);

	KEXPECT_EQ(t, copy_page_to_iter(p, 0, 100, &it), (size_t)100);
	KEXPECT_EQ(t, copy_page_to_iter(p, 100, 200, &it), (size_t)200);
	KEXPECT_EQ(t, r.pipe.nrbufs, 1U);
	KEXPECT_EQ(t, r.bufs[0].len, 300U);
	KEXPECT_TRUE(t, r.bufs[0].ops == &page_cache_pipe_buf_ops);
	KEXPECT_EQ(t, page_count(p), 2);

	/* A gap in the page: a second buffer and a second reference. */
	KEXPECT_EQ(t, copy_page_to_iter(p, 500, 10, &it), (size_t)10);
	KEXPECT_EQ(t, r.pipe.nrbufs, 2U);
	KEXPECT_TRUE(t, at(&it, 1, 510));
	KEXPECT_EQ(t, page_count(p), 3);

	/* The page-cache buffer is not the iterator's to extend: a copy takes a new page. */
	KEXPECT_EQ(t, copy_to_iter(src + 3000, 20, &it), (size_t)20);
	KEXPECT_EQ(t, r.pipe.nrbufs, 3U);
	KEXPECT_EQ(t, r.bufs[1].len, 10U);
	KEXPECT_TRUE(t, r.bufs[2].ops == &default_pipe_buf_ops);

	/* A request that leaves the page is refused. */
	KEXPECT_EQ(t, copy_page_to_iter(q, 4000, 200, &it), (size_t)0);
	KEXPECT_EQ(t, copy_page_to_iter(q, 0, PAGE_SIZE, &it), (size_t)PAGE_SIZE);
	KEXPECT_EQ(t, copy_page_to_iter(q, 0, 1, &it), (size_t)0); /* ring full */
	KEXPECT_EQ(t, page_count(q), 2);

	static u8 want[300 + 10 + 20 + PAGE_SIZE];
	memcpy(want, src, 300);
	memcpy(want + 300, src + 500, 10);
	memcpy(want + 310, src + 3000, 20);
	memcpy(want + 330, src + PAGE_SIZE, PAGE_SIZE);
	KEXPECT_EQ(t, ring_read(&r, seen), sizeof(want));
	KEXPECT_MEMEQ(t, seen, want, sizeof(want));

	/* Reverting everything empties the ring (it was empty at the start) and drops the refs. */
	iov_iter_revert(&it, sizeof(want));
	KEXPECT_EQ(t, r.pipe.nrbufs, 0U);
	KEXPECT_TRUE(t, at(&it, 0, 0));
	KEXPECT_EQ(t, it.count, (size_t)64 * 1024);
	KEXPECT_EQ(t, page_count(p), 1);
	KEXPECT_EQ(t, page_count(q), 1);
	for (unsigned int k = 0; k < RING_SLOTS; k++)
		KEXPECT_TRUE(t, r.bufs[k].ops == nullptr);
	ring_release(&r);
	__free_page(p);
	__free_page(q);
}

/*
 * Advance and revert across buffers on a ring that already held data: the iterator starts in
 * the next free slot, never extends or releases the earlier buffer, releases what it pushed
 * when stepping back, and refuses to step before its start or past the pipe's data.
 */
static void pipe_advance_revert_across_buffers(struct ktest *t)
{
	ktest_expect_warnings(t, "lib/iov_iter_pipe.cpp", 2);
	struct test_ring r;
	struct iov_iter it;
	struct page *x = alloc_page(GFP_KERNEL);
	KASSERT_TRUE(t, x);

	fill_src(11);
	memset(page_address(x), 0x5a, 100);
	ring_init(&r);
	r.bufs[0] = { x, 0, 100, &default_pipe_buf_ops, 0, 0 };
	r.pipe.nrbufs = 1;
	get_page(x); /* the test's own reference, to watch the pipe's */

	iov_iter_pipe(&it, READ, &r.pipe, 64 * 1024);
	KEXPECT_EQ(t, it.start_idx, 1);
	KEXPECT_EQ(t, copy_to_iter(src, 10, &it), (size_t)10);
	KEXPECT_EQ(t, r.bufs[0].len, 100U);
	KEXPECT_EQ(t, copy_to_iter(src + 10, 9000, &it), (size_t)9000);
	KEXPECT_EQ(t, r.pipe.nrbufs, 4U);
	KEXPECT_TRUE(t, at(&it, 3, 9010 - 2 * PAGE_SIZE));
	struct page *p2 = r.bufs[2].page, *p3 = r.bufs[3].page;
	get_page(p2);
	get_page(p3);

	/* Back by 5000: slots 3 and 2 go, slot 1 keeps 4010 bytes. */
	iov_iter_revert(&it, 5000);
	KEXPECT_TRUE(t, at(&it, 1, 4010));
	KEXPECT_EQ(t, r.pipe.nrbufs, 2U);
	KEXPECT_EQ(t, r.bufs[1].len, 4010U);
	KEXPECT_EQ(t, it.count, (size_t)64 * 1024 - 4010);
	KEXPECT_EQ(t, page_count(p2), 1);
	KEXPECT_EQ(t, page_count(p3), 1);
	put_page(p2);
	put_page(p3);

	/* Writing again continues slot 1 and the reader sees one unbroken stream. */
	KEXPECT_EQ(t, copy_to_iter(src + 4010, 5000, &it), (size_t)5000);
	KEXPECT_EQ(t, r.pipe.nrbufs, 4U);
	KEXPECT_EQ(t, r.bufs[1].len, (unsigned int)PAGE_SIZE);
	KEXPECT_EQ(t, ring_read(&r, seen), (size_t)100 + 9010);
	KEXPECT_MEMEQ(t, seen + 100, src, 9010);

	/* Advancing by 0 only truncates at the position, which is the end of the data. */
	iov_iter_advance(&it, 0);
	KEXPECT_EQ(t, r.pipe.nrbufs, 4U);

	/* Back to the start: only the earlier buffer remains. */
	iov_iter_revert(&it, 9010);
	KEXPECT_TRUE(t, at(&it, 1, 0));
	KEXPECT_EQ(t, r.pipe.nrbufs, 1U);
	KEXPECT_EQ(t, r.bufs[0].len, 100U);
	KEXPECT_EQ(t, it.count, (size_t)64 * 1024);

	/* Stepping back before the start, or forward past the pipe's data, moves nothing. */
	iov_iter_revert(&it, 10);
	KEXPECT_TRUE(t, at(&it, 1, 0));
	KEXPECT_EQ(t, it.count, (size_t)64 * 1024);
	iov_iter_advance(&it, 100);
	KEXPECT_TRUE(t, at(&it, 1, 0));
	KEXPECT_EQ(t, it.count, (size_t)64 * 1024);
	KEXPECT_EQ(t, r.pipe.nrbufs, 1U);
	KEXPECT_EQ(t, r.bufs[0].len, 100U);
	KEXPECT_EQ(t, page_count(x), 2);

	ring_release(&r);
	KEXPECT_EQ(t, page_count(x), 1);
	__free_page(x);
}

/*
 * Pages for direct filling: room is made (extending the current page, then new slots) and
 * referenced but the iterator stays put; advancing by what was filled keeps that and
 * releases the rest. The page limit bounds the room, so the caller's array never overflows.
 */
static void pipe_get_pages_then_advance(struct ktest *t)
{
	struct test_ring r;
	struct iov_iter it;
	struct page *pages[RING_SLOTS + 1] = {};
	size_t start = 99;

	fill_src(13);
	ring_init(&r);
	iov_iter_pipe(&it, READ, &r.pipe, 64 * 1024);

	KEXPECT_EQ(t, iov_iter_get_pages(&it, pages, 10000, 2, &start), (ssize_t)(2 * PAGE_SIZE));
	KEXPECT_EQ(t, start, (size_t)0);
	KEXPECT_EQ(t, r.pipe.nrbufs, 2U);
	KEXPECT_TRUE(t, pages[0] == r.bufs[0].page && pages[1] == r.bufs[1].page);
	KEXPECT_TRUE(t, pages[2] == nullptr);
	KEXPECT_EQ(t, page_count(pages[0]), 2);
	KEXPECT_TRUE(t, at(&it, 0, 0));
	KEXPECT_EQ(t, it.count, (size_t)64 * 1024);

	/* The caller filled 5000 bytes. */
	memcpy(page_address(pages[0]), src, PAGE_SIZE);
	memcpy(page_address(pages[1]), src + PAGE_SIZE, 5000 - PAGE_SIZE);
	put_page(pages[0]);
	put_page(pages[1]);
	iov_iter_advance(&it, 5000);
	KEXPECT_TRUE(t, at(&it, 1, 5000 - PAGE_SIZE));
	KEXPECT_EQ(t, r.bufs[1].len, 5000U - PAGE_SIZE);
	KEXPECT_EQ(t, r.pipe.nrbufs, 2U);
	KEXPECT_EQ(t, it.count, (size_t)64 * 1024 - 5000);

	/* Queries at a position inside an iterator-allocated page. */
	KEXPECT_EQ(t, iov_iter_npages(&it, 16), 3);
	KEXPECT_EQ(t, iov_iter_npages(&it, 2), 2);
	KEXPECT_EQ(t, iov_iter_alignment(&it), (64UL * 1024 - 5000) | (5000 - PAGE_SIZE));

	/* No page allowed: no room is made and nothing is written to the array. */
	KEXPECT_EQ(t, iov_iter_get_pages(&it, pages, 100, 0, &start), (ssize_t)-EFAULT);
	KEXPECT_EQ(t, r.pipe.nrbufs, 2U);
	KEXPECT_EQ(t, r.bufs[1].len, 5000U - PAGE_SIZE);

	/* All the room there is: the rest of slot 1's page and the two free slots. */
	struct page **arr = nullptr;
	const size_t room = 3 * PAGE_SIZE - (5000 - PAGE_SIZE);
	KEXPECT_EQ(t, iov_iter_get_pages_alloc(&it, &arr, 1 << 20, &start), (ssize_t)room);
	KASSERT_TRUE(t, arr != nullptr);
	KEXPECT_EQ(t, start, (size_t)(5000 - PAGE_SIZE));
	KEXPECT_EQ(t, r.pipe.nrbufs, 4U);
	KEXPECT_TRUE(t, arr[0] == r.bufs[1].page && arr[1] == r.bufs[2].page &&
			       arr[2] == r.bufs[3].page);

	/* Only 100 more bytes were filled: slot 1 keeps them, slots 2 and 3 are released. */
	memcpy((u8 *)page_address(arr[0]) + start, src + 5000, 100);
	iov_iter_advance(&it, 100);
	KEXPECT_TRUE(t, at(&it, 1, 5100 - PAGE_SIZE));
	KEXPECT_EQ(t, r.pipe.nrbufs, 2U);
	KEXPECT_EQ(t, page_count(arr[1]), 1);
	KEXPECT_EQ(t, page_count(arr[2]), 1);
	for (int k = 0; k < 3; k++)
		put_page(arr[k]);
	kvfree(arr);

	KEXPECT_EQ(t, ring_read(&r, seen), (size_t)5100);
	KEXPECT_MEMEQ(t, seen, src, 5100);
	ring_release(&r);
}

/*
 * An iterator whose position no longer matches its pipe, or one set up on a full pipe, does
 * nothing; operations that make no sense for a pipe are refused.
 */
static void pipe_iterator_refuses_mismatch(struct ktest *t)
{
	ktest_expect_warnings(t, "lib/iov_iter_pipe.cpp", 5);
	ktest_expect_warnings(t, "lib/iov_iter.cpp", 2);
	struct test_ring r;
	struct iov_iter it, dup;
	struct page *pages[2];
	size_t start;
	u8 buf[8];

	fill_src(17);
	ring_init(&r);
	iov_iter_pipe(&it, READ, &r.pipe, 64 * 1024);
	KEXPECT_EQ(t, copy_to_iter(src, 100, &it), (size_t)100);

	/* Someone else appended behind the iterator's back. */
	struct page *other = alloc_page(GFP_KERNEL);
	KASSERT_TRUE(t, other != nullptr);
	r.bufs[1] = { other, 0, 10, &default_pipe_buf_ops, 0, 0 };
	r.pipe.nrbufs = 2;
	KEXPECT_EQ(t, copy_to_iter(src, 10, &it), (size_t)0);
	KEXPECT_EQ(t, copy_page_to_iter(other, 10, 10, &it), (size_t)0);
	KEXPECT_EQ(t, iov_iter_npages(&it, 16), 0);
	KEXPECT_EQ(t, iov_iter_get_pages(&it, pages, 100, 2, &start), (ssize_t)-EFAULT);
	KEXPECT_EQ(t, r.pipe.nrbufs, 2U);
	KEXPECT_EQ(t, r.bufs[0].len, 100U);
	KEXPECT_EQ(t, r.bufs[1].len, 10U);
	KEXPECT_EQ(t, it.count, (size_t)64 * 1024 - 100);

	/* Reading from a pipe iterator, or duplicating one, is refused. */
	KEXPECT_EQ(t, copy_from_iter(buf, sizeof(buf), &it), (size_t)0);
	KEXPECT_TRUE(t, dup_iter(&dup, &it, GFP_KERNEL) == nullptr);

	/* Two more slots fill the ring; an iterator set up now has no room at all. */
	KEXPECT_TRUE(t, pipe_buf_get(&r.pipe, &r.bufs[1]));
	r.bufs[2] = r.bufs[1];
	KEXPECT_TRUE(t, pipe_buf_get(&r.pipe, &r.bufs[1]));
	r.bufs[3] = r.bufs[1];
	r.pipe.nrbufs = 4;
	KEXPECT_EQ(t, page_count(other), 3);
	iov_iter_pipe(&it, READ, &r.pipe, 64 * 1024);
	KEXPECT_EQ(t, copy_to_iter(src, 10, &it), (size_t)0);
	KEXPECT_EQ(t, iov_iter_npages(&it, 16), 0);
	KEXPECT_EQ(t, r.pipe.nrbufs, 4U);
	KEXPECT_EQ(t, ring_read(&r, seen), (size_t)130);
	KEXPECT_MEMEQ(t, seen, src, 100);

	ring_release(&r);
}

KTEST_SUITE(iov_iter_pipe, KTEST_CASE(pipe_copy_fills_ring), KTEST_CASE(pipe_zero_and_csum),
	    KTEST_CASE(pipe_page_references), KTEST_CASE(pipe_advance_revert_across_buffers),
	    KTEST_CASE(pipe_get_pages_then_advance), KTEST_CASE(pipe_iterator_refuses_mismatch));
