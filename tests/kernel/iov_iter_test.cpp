/*
 * Copy iterator: the segment walk of every kind (chunking, empty segments, page-bounded
 * vector chunks), exact counts at a user fault, all-or-nothing copies, advance/revert
 * symmetry, checksumming copies across calls, navigation queries and vector import.
 */
#include <quarn/ktest.h>
#include <quarn/uio.h>
#include <quarn/gfp.h>
#include <quarn/mm.h>
#include <quarn/string.h>
#include "ktest_uaccess.h"
#if __has_include(<quarn/slab.h>)
#include <quarn/slab.h>
#define IOV_TEST_KMALLOC 1
#endif

static u8 src[8192] __aligned(64);
static u8 a[64], b[64], c[64];

static void fill(u8 *p, unsigned int n, u8 seed)
{
	for (unsigned int i = 0; i < n; i++)
		p[i] = (u8)(seed + i * 7);
}

struct iter_state {
	const void *seg;
	size_t off, count;
	unsigned long nr;
};
static iter_state state_of(const struct iov_iter *i)
{
	return { i->kvec, i->iov_offset, i->count, i->nr_segs };
}
static bool same_state(const iter_state &x, const iter_state &y)
{
	return x.seg == y.seg && x.off == y.off && x.count == y.count && x.nr == y.nr;
}

static void iov_iter_kvec_walk(struct ktest *t)
{
	struct kvec v[3] = { { a, 10 }, { b, 0 }, { c, 20 } };
	struct iov_iter it;
	fill(src, 64, 1);

	iov_iter_kvec(&it, READ, v, 3, 30);
	KEXPECT_EQ(t, copy_to_iter(src, 15, &it), (size_t)15);
	KEXPECT_TRUE(t, it.kvec == &v[2]);
	KEXPECT_EQ(t, it.iov_offset, (size_t)5);
	KEXPECT_EQ(t, it.nr_segs, 1UL);
	KEXPECT_EQ(t, it.count, (size_t)15);
	KEXPECT_MEMEQ(t, a, src, 10);
	KEXPECT_MEMEQ(t, c, src + 10, 5);

	/* Revert by what was copied returns to the very start. */
	iov_iter_revert(&it, 15);
	KEXPECT_TRUE(t, it.kvec == &v[0]);
	KEXPECT_EQ(t, it.iov_offset, (size_t)0);
	KEXPECT_EQ(t, it.nr_segs, 3UL);
	KEXPECT_EQ(t, it.count, (size_t)30);

	/* Exactly the first segment: the iterator rests on the empty one. */
	KEXPECT_EQ(t, copy_from_iter(b, 10, &it), (size_t)10);
	KEXPECT_TRUE(t, it.kvec == &v[1]);
	KEXPECT_EQ(t, it.iov_offset, (size_t)0);
	KEXPECT_EQ(t, iov_iter_single_seg_count(&it), (size_t)0);

	/* A request beyond count is cut to it. */
	KEXPECT_EQ(t, iov_iter_zero(100, &it), (size_t)20);
	KEXPECT_EQ(t, it.count, (size_t)0);
	KEXPECT_TRUE(t, !memchr_inv(c, 0, 20));
	KEXPECT_EQ(t, copy_to_iter(src, 5, &it), (size_t)0);
}

static void iov_iter_advance_revert_every_split(struct ktest *t)
{
	struct kvec v[4] = { { a, 7 }, { b, 0 }, { c, 13 }, { a + 20, 9 } };
	unsigned int bad = 0;
	for (size_t first = 0; first <= 29; first++)
		for (size_t second = 0; first + second <= 29; second++) {
			struct iov_iter it;
			iov_iter_kvec(&it, WRITE, v, 4, 29);
			iov_iter_advance(&it, first);
			iter_state mid = state_of(&it);
			iov_iter_advance(&it, second);
			iov_iter_revert(&it, second);
			/* Landing on a segment end may rest on either side of the boundary. */
			iov_iter_advance(&it, 0);
			struct iov_iter ref;
			iov_iter_kvec(&ref, WRITE, v, 4, 29);
			iov_iter_advance(&ref, first);
			if (it.count != mid.count || iov_iter_single_seg_count(&it) > it.count)
				bad++;
			/* Reading the rest gives the same bytes either way. */
			u8 x[32], y[32];
			size_t nx = copy_from_iter(x, 32, &it), ny = copy_from_iter(y, 32, &ref);
			if (nx != ny || memcmp(x, y, nx) || nx != 29 - first)
				bad++;
			(void)same_state;
		}
	KEXPECT_EQ(t, bad, 0u);

	/* Discard: only the count moves. */
	struct iov_iter d;
	iov_iter_discard(&d, READ, 100);
	KEXPECT_EQ(t, copy_to_iter(src, 30, &d), (size_t)30);
	iov_iter_advance(&d, 10);
	KEXPECT_EQ(t, d.count, (size_t)60);
	iov_iter_revert(&d, 40);
	KEXPECT_EQ(t, d.count, (size_t)100);
	KEXPECT_TRUE(t, copy_from_iter_full(a, 100, &d));
	KEXPECT_EQ(t, d.count, (size_t)0);
}

static void iov_iter_user_fault_exact(struct ktest *t)
{
	unsigned long bnd = ktest_fault_boundary();
	KASSERT_TRUE(t, bnd != 0);
	fill(src, 64, 3);
	struct iovec v[3] = { { ktest_uptr((void *)src), 8 }, { user_ptr<void>(bnd - 3), 10 },
			      { ktest_uptr((void *)(src + 8)), 8 } };
	struct iov_iter it;

	/* Set up as user vectors, then let kernel addresses pass the range check. */
	iov_iter_init(&it, WRITE, v, 3, 26);
	KEXPECT_TRUE(t, iter_is_iovec(&it));
	ktest_kernel_ds ds;
	u8 out[32];
	struct iov_iter saved = it;
	KEXPECT_FALSE(t, copy_from_iter_full(out, 26, &it));
	KEXPECT_TRUE(t, same_state(state_of(&it), state_of(&saved)));
	KEXPECT_EQ(t, iov_iter_fault_in_readable(&it, 26), -EFAULT);
	KEXPECT_EQ(t, iov_iter_fault_in_readable(&it, 11), 0);

	memset(out, 0, sizeof(out));
	KEXPECT_EQ(t, copy_from_iter(out, 26, &it), (size_t)11);
	KEXPECT_TRUE(t, it.iov == &v[1]);
	KEXPECT_EQ(t, it.iov_offset, (size_t)3);
	KEXPECT_EQ(t, it.count, (size_t)15);
	KEXPECT_MEMEQ(t, out, src, 8);
	KEXPECT_MEMEQ(t, out + 8, (const u8 *)(bnd - 3), 3);

	/* The checksumming copy counts a faulting chunk as not done at all. */
	iov_iter_init(&it, WRITE, v, 3, 26);
	it.type = ITER_IOVEC | WRITE;
	it.iov = v;
	__wsum sum = 0;
	KEXPECT_EQ(t, csum_and_copy_from_iter(out, 26, &sum, &it), (size_t)8);
	KEXPECT_EQ(t, sum, csum_partial(src, 8, 0));
	KEXPECT_FALSE(t, csum_and_copy_from_iter_full(out, 18, &sum, &it));
	KEXPECT_EQ(t, it.count, (size_t)18);
}

static void iov_iter_bvec_chunks(struct ktest *t)
{
	ktest_expect_warnings(t, "lib/iov_iter.cpp", 1);
	/*
	 * Compound, so that the reference iov_iter_get_pages() takes on a tail page is held by the
	 * block's head: a tail of a plain order-2 block has no count of its own, and put_page()
	 * on it would free that one page while the block is still allocated.
	 */
	struct page *pg = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
	KASSERT_TRUE(t, pg != nullptr);
	u8 *mem = (u8 *)page_address(pg);
	memset(mem, 0, 4 * PAGE_SIZE);
	struct bio_vec bv[2] = { { pg, 6000, 3000 }, { pg + 3, 100, 50 } };
	struct iov_iter it;

	static size_t lens[8];
	static unsigned int nlens;
	nlens = 0;
	iov_iter_bvec(&it, READ, bv, 2, 6100);
	KEXPECT_EQ(t, iov_iter_for_each_range(&it, 6100, [](struct kvec *k, void *) {
		if (nlens < 8)
			lens[nlens++] = k->iov_len;
		return 0;
	}, nullptr), 0);
	KEXPECT_EQ(t, nlens, 4u);
	KEXPECT_EQ(t, lens[0], (size_t)1096);
	KEXPECT_EQ(t, lens[1], (size_t)4096);
	KEXPECT_EQ(t, lens[2], (size_t)808);
	KEXPECT_EQ(t, lens[3], (size_t)100);
	KEXPECT_EQ(t, iov_iter_npages(&it, 16), 4);
	KEXPECT_EQ(t, iov_iter_npages(&it, 2), 2);

	fill(src, 8192, 5);
	KEXPECT_EQ(t, copy_to_iter(src, 6050, &it), (size_t)6050);
	KEXPECT_MEMEQ(t, mem + 3000, src, 6000);
	KEXPECT_MEMEQ(t, mem + 3 * PAGE_SIZE + 50, src + 6000, 50);
	KEXPECT_EQ(t, mem[2999], (u8)0);
	KEXPECT_TRUE(t, it.bvec == &bv[1]);
	KEXPECT_EQ(t, it.iov_offset, (size_t)50);

	/* Page extraction: one page chunk, a reference taken. */
	size_t start = 0;
	struct page *got[2] = {};
	int before = page_count(pg + 3);
	KEXPECT_EQ(t, iov_iter_get_pages(&it, got, 1000, 2, &start), (ssize_t)50);
	KEXPECT_EQ(t, start, (size_t)100);
	KEXPECT_TRUE(t, got[0] == pg + 3);
	KEXPECT_EQ(t, page_count(pg + 3), before + 1);
	if (got[0])
		put_page(got[0]);

	iov_iter_revert(&it, 6050);
	KEXPECT_TRUE(t, it.bvec == &bv[0]);
	KEXPECT_EQ(t, it.iov_offset, (size_t)0);
	u8 *back = src + 4096;
	KEXPECT_EQ(t, copy_page_from_iter(pg, 0, 100, &it), (size_t)100);
	KEXPECT_MEMEQ(t, mem, src, 100);
	(void)back;

	/* A page copy must stay inside its page. */
	KEXPECT_EQ(t, copy_page_to_iter(pg + 3, 4000, 200, &it), (size_t)0);
	__free_pages(pg, 2);

	struct kvec kv = { a, 10 };
	iov_iter_kvec(&it, READ, &kv, 1, 10);
	KEXPECT_EQ(t, iov_iter_get_pages(&it, got, 10, 1, &start), (ssize_t)-EFAULT);
}

static void iov_iter_csum_across_calls(struct ktest *t)
{
	fill(src, 16, 9);
	struct kvec v[2] = { { a, 5 }, { b, 2 } };
	struct iov_iter it;
	iov_iter_kvec(&it, READ, v, 2, 7);
	struct csum_state st = { 0, 0 };
	KEXPECT_EQ(t, csum_and_copy_to_iter(src, 3, &st, &it), (size_t)3);
	KEXPECT_EQ(t, csum_and_copy_to_iter(src + 3, 4, &st, &it), (size_t)4);
	KEXPECT_EQ(t, st.off, (size_t)7);
	KEXPECT_EQ(t, csum_fold(st.csum), csum_fold(csum_partial(src, 7, 0)));
	KEXPECT_MEMEQ(t, a, src, 5);
	KEXPECT_MEMEQ(t, b, src + 5, 2);

	iov_iter_kvec(&it, WRITE, v, 2, 7);
	__wsum sum = 0;
	u8 out[8];
	KEXPECT_TRUE(t, csum_and_copy_from_iter_full(out, 7, &sum, &it));
	KEXPECT_EQ(t, csum_fold(sum), csum_fold(csum_partial(src, 7, 0)));
	KEXPECT_FALSE(t, csum_and_copy_from_iter_full(out, 1, &sum, &it));
}

static void iov_iter_queries_and_import(struct ktest *t)
{
	struct iov_iter it;
	struct iovec v[2] = { { user_ptr<void>(0x1000), 0x1000 }, { user_ptr<void>(0x3000), 0x200 } };
	iov_iter_init(&it, READ, v, 2, 0x1200);
	KEXPECT_EQ(t, iov_iter_gap_alignment(&it), 0x1200UL | 0x3000UL);
	KEXPECT_EQ(t, iov_iter_alignment(&it), 0x1000UL | 0x3000UL | 0x200UL);
	struct iovec one = { user_ptr<void>(4095), 2 };
	iov_iter_init(&it, READ, &one, 1, 2);
	KEXPECT_EQ(t, iov_iter_npages(&it, 16), 2);
	KEXPECT_EQ(t, iov_iter_npages(&it, 1), 1);

	struct iovec io;
	KEXPECT_EQ(t, import_single_range(READ, user_ptr<void>(0x10000), 1UL << 31, &io, &it), 0);
	KEXPECT_EQ(t, it.count, (size_t)MAX_RW_COUNT);
	KEXPECT_EQ(t, import_single_range(READ, ktest_uptr((void *)src), 16, &io, &it), -EFAULT);

	static struct iovec uvec[3];
	uvec[0] = { ktest_uptr((void *)a), 10 };
	uvec[1] = { ktest_uptr((void *)b), 0 };
	uvec[2] = { ktest_uptr((void *)c), 20 };
	struct iovec fast[8];
	struct iovec *iov = fast;
	{
		ktest_kernel_ds ds;
		KEXPECT_EQ(t, import_iovec(READ, ktest_uptr((const struct iovec *)uvec), 3, 8, &iov, &it), (ssize_t)30);
		KEXPECT_TRUE(t, iov == nullptr);
		KEXPECT_EQ(t, it.nr_segs, 3UL);
		iov = fast;
		KEXPECT_EQ(t, import_iovec(READ, ktest_uptr((const struct iovec *)uvec), 1025, 8, &iov, &it), (ssize_t)-EINVAL);
		KEXPECT_TRUE(t, iov == nullptr);
		/* A negative length is refused. */
		uvec[1].iov_len = (size_t)-5;
		iov = fast;
		KEXPECT_EQ(t, import_iovec(READ, ktest_uptr((const struct iovec *)uvec), 3, 8, &iov, &it), (ssize_t)-EINVAL);
		KEXPECT_TRUE(t, iov == nullptr);
		/* Lengths are cut so the total stays within one transfer. */
		uvec[1] = { user_ptr<void>(0x10000), MAX_RW_COUNT };
		iov = fast;
		KEXPECT_EQ(t, import_iovec(READ, ktest_uptr((const struct iovec *)uvec), 3, 8, &iov, &it), (ssize_t)MAX_RW_COUNT);
		KEXPECT_EQ(t, fast[1].iov_len, MAX_RW_COUNT - 10);
		KEXPECT_EQ(t, fast[2].iov_len, (size_t)0);
	}
#ifdef IOV_TEST_KMALLOC
	{
		/* More segments than the fast array: a new array the caller frees. */
		static struct iovec many[12];
		for (auto &m : many)
			m = { ktest_uptr((void *)a), 3 };
		ktest_kernel_ds ds;
		iov = fast;
		KEXPECT_EQ(t, import_iovec(READ, ktest_uptr((const struct iovec *)many), 12, 8, &iov, &it), (ssize_t)36);
		KEXPECT_TRUE(t, iov != nullptr && iov != fast);
		kfree(iov);
	}
#endif
	/* Outside the kernel limit a kernel-address vector cannot be read. */
	uvec[1] = { ktest_uptr((void *)b), 0 };
	iov = fast;
	KEXPECT_EQ(t, import_iovec(READ, ktest_uptr((const struct iovec *)uvec), 3, 8, &iov, &it), (ssize_t)-EFAULT);
	KEXPECT_TRUE(t, iov == nullptr);
}

KTEST_SUITE(iov_iter, KTEST_CASE(iov_iter_kvec_walk), KTEST_CASE(iov_iter_advance_revert_every_split),
	    KTEST_CASE(iov_iter_user_fault_exact), KTEST_CASE(iov_iter_bvec_chunks),
	    KTEST_CASE(iov_iter_csum_across_calls), KTEST_CASE(iov_iter_queries_and_import));
