/*
 * Scatter lists: chunked table building and release with a counting allocator (including a
 * failure midway), page-merging tables, page iteration, and copies through chained lists.
 */
#include <quarn/ktest.h>
#include <quarn/scatterlist.h>
#include <quarn/string.h>

/* A counting allocator over a static arena; it can be told to fail the n-th call. */
static struct scatterlist arena[512];
static unsigned int arena_used, alloc_calls, fail_at, free_sizes[8], nfree;

static struct scatterlist *test_alloc(unsigned int n, gfp_t)
{
	if (++alloc_calls == fail_at || arena_used + n > ARRAY_SIZE(arena))
		return nullptr;
	struct scatterlist *p = arena + arena_used;
	arena_used += n;
	return p;
}

static void test_free(struct scatterlist *, unsigned int n)
{
	if (nfree < ARRAY_SIZE(free_sizes))
		free_sizes[nfree] = n;
	nfree++;
}

static void reset_arena(unsigned int fail)
{
	arena_used = alloc_calls = nfree = 0;
	fail_at = fail;
}

static void sg_table_chunks(struct ktest *t)
{
	struct sg_table tb;
	reset_arena(0);
	KASSERT_EQ(t, __sg_alloc_table(&tb, 300, 128, nullptr, 0, GFP_KERNEL, test_alloc), 0);
	KEXPECT_EQ(t, tb.orig_nents, 300u);
	KEXPECT_EQ(t, tb.nents, 300u);
	KEXPECT_EQ(t, sg_nents(tb.sgl), 300);
	KEXPECT_TRUE(t, sg_is_chain(&tb.sgl[127]));
	KEXPECT_TRUE(t, sg_chain_ptr(&tb.sgl[127]) == arena + 128);
	KEXPECT_TRUE(t, sg_is_last(&arena[256 + 45]));
	__sg_free_table(&tb, 128, 0, test_free);
	KEXPECT_EQ(t, nfree, 3u);
	KEXPECT_EQ(t, free_sizes[0], 128u);
	KEXPECT_EQ(t, free_sizes[1], 128u);
	KEXPECT_EQ(t, free_sizes[2], 46u);
	KEXPECT_TRUE(t, tb.sgl == nullptr);

	reset_arena(0);
	KASSERT_EQ(t, __sg_alloc_table(&tb, 128, 128, nullptr, 0, GFP_KERNEL, test_alloc), 0);
	KEXPECT_EQ(t, alloc_calls, 1u);
	KEXPECT_FALSE(t, sg_is_chain(&tb.sgl[127]));
	KEXPECT_TRUE(t, sg_is_last(&tb.sgl[127]));
	__sg_free_table(&tb, 128, 0, test_free);

	/* The second chunk cannot be had: freeing returns the first with its full size. */
	reset_arena(2);
	KEXPECT_EQ(t, __sg_alloc_table(&tb, 300, 128, nullptr, 0, GFP_KERNEL, test_alloc), -ENOMEM);
	KEXPECT_EQ(t, tb.orig_nents, 128u);
	__sg_free_table(&tb, 128, 0, test_free);
	KEXPECT_EQ(t, nfree, 1u);
	KEXPECT_EQ(t, free_sizes[0], 128u);

	/* A caller's first chunk is used and never freed. */
	static struct scatterlist first[20];
	reset_arena(0);
	KASSERT_EQ(t, __sg_alloc_table(&tb, 21, 128, first, 20, GFP_KERNEL, test_alloc), 0);
	KEXPECT_TRUE(t, tb.sgl == first);
	KEXPECT_EQ(t, sg_nents(tb.sgl), 21);
	__sg_free_table(&tb, 128, 20, test_free);
	KEXPECT_EQ(t, nfree, 1u);
	KEXPECT_EQ(t, free_sizes[0], 2u);

	KEXPECT_EQ(t, __sg_alloc_table(&tb, 0, 128, nullptr, 0, GFP_KERNEL, test_alloc), -EINVAL);

	/* The page-backed builder: 129 entries need a chain. */
	KASSERT_EQ(t, sg_alloc_table(&tb, 129, GFP_KERNEL), 0);
	KEXPECT_EQ(t, sg_nents(tb.sgl), 129);
	KEXPECT_TRUE(t, sg_is_chain(&tb.sgl[127]));
	sg_free_table(&tb);
}

static void sg_from_pages_and_iter(struct ktest *t)
{
	ktest_expect_warnings(t, "lib/scatterlist.cpp", 1);
	struct page *pages[4] = { pfn_to_page(10), pfn_to_page(11), pfn_to_page(12),
				  pfn_to_page(20) };
	struct sg_table tb;
	KASSERT_EQ(t, __sg_alloc_table_from_pages(&tb, pages, 4, 100, 4 * PAGE_SIZE - 200, 8192,
						  GFP_KERNEL), 0);
	KEXPECT_EQ(t, tb.orig_nents, 3u);
	struct scatterlist *s = tb.sgl;
	KEXPECT_TRUE(t, sg_page(s) == pages[0]);
	KEXPECT_EQ(t, s->offset, 100u);
	KEXPECT_EQ(t, s->length, 2u * PAGE_SIZE - 100);
	s = sg_next(s);
	KEXPECT_TRUE(t, sg_page(s) == pages[2]);
	KEXPECT_EQ(t, s->length, (unsigned int)PAGE_SIZE);
	s = sg_next(s);
	KEXPECT_TRUE(t, sg_page(s) == pages[3]);
	KEXPECT_EQ(t, s->length, (unsigned int)PAGE_SIZE - 100);
	KEXPECT_TRUE(t, sg_next(s) == nullptr);

	struct sg_page_iter piter;
	unsigned int n = 0;
	for_each_sg_page(tb.sgl, &piter, tb.orig_nents, 0)
		n++;
	KEXPECT_EQ(t, n, 4u);
	sg_free_table(&tb);
	KEXPECT_EQ(t, __sg_alloc_table_from_pages(&tb, pages, 4, 0, 100, 1000, GFP_KERNEL), -EINVAL);

	struct scatterlist one;
	sg_init_table(&one, 1);
	sg_set_page(&one, pages[0], 8000, 100);
	n = 0;
	for_each_sg_page(&one, &piter, 1, 0)
		n++;
	KEXPECT_EQ(t, n, 2u);
}

static u8 bufs[3][PAGE_SIZE] __aligned(PAGE_SIZE);
static u8 lin[8192], back[8192];

static void sg_copy_round_trip(struct ktest *t)
{
	/* Two arrays chained: 2 data entries + link, then 2 data entries across page edges. */
	struct scatterlist first[3], second[2];
	sg_init_table(first, 3);
	sg_init_table(second, 2);
	sg_set_buf(&first[0], bufs[0] + 10, 100);
	sg_set_buf(&first[1], bufs[0] + 4000, 96);
	sg_chain(first, 3, second);
	sg_set_buf(&second[0], bufs[1] + 4000, 1000); /* crosses into bufs[2] */
	sg_set_buf(&second[1], bufs[0] + 500, 7);
	KEXPECT_EQ(t, sg_nents(first), 4);
	KEXPECT_EQ(t, sg_nents_for_len(first, 197), 3);
	KEXPECT_EQ(t, sg_nents_for_len(first, 5000), -EINVAL);
	KEXPECT_TRUE(t, sg_last(first, 4) == &second[1]);

	for (unsigned int i = 0; i < sizeof(lin); i++)
		lin[i] = (u8)(i * 13 + 1);
	KEXPECT_EQ(t, sg_copy_from_buffer(first, 4, lin, 5000), (size_t)1203);
	KEXPECT_MEMEQ(t, bufs[0] + 10, lin, 100);
	KEXPECT_MEMEQ(t, bufs[1] + 4000, lin + 196, 96);
	KEXPECT_MEMEQ(t, bufs[2], lin + 292, 904);
	memset(back, 0, sizeof(back));
	KEXPECT_EQ(t, sg_copy_to_buffer(first, 4, back, 5000), (size_t)1203);
	KEXPECT_MEMEQ(t, back, lin, 1203);

	memset(back, 0, sizeof(back));
	KEXPECT_EQ(t, sg_pcopy_to_buffer(first, 4, back, 50, 150), (size_t)50);
	KEXPECT_MEMEQ(t, back, lin + 150, 50);
	KEXPECT_EQ(t, sg_pcopy_to_buffer(first, 4, back, 50, 2000), (size_t)0);
	KEXPECT_EQ(t, sg_zero_buffer(first, 4, 10, 195), (size_t)10);
	KEXPECT_EQ(t, sg_copy_to_buffer(first, 4, back, 1203), (size_t)1203);
	KEXPECT_TRUE(t, !memchr_inv(back + 195, 0, 10));
	KEXPECT_MEMEQ(t, back + 205, lin + 205, 100);

	unsigned int n = 0;
	struct scatterlist *sgl = sgl_alloc(3 * PAGE_SIZE + 5, GFP_KERNEL, &n);
	KASSERT_TRUE(t, sgl != nullptr);
	KEXPECT_EQ(t, n, 4u);
	KEXPECT_EQ(t, sg_copy_from_buffer(sgl, n, lin, sizeof(lin)), (size_t)sizeof(lin));
	KEXPECT_EQ(t, sg_copy_to_buffer(sgl, n, back, sizeof(back)), (size_t)sizeof(back));
	KEXPECT_MEMEQ(t, back, lin, sizeof(lin));
	sgl_free(sgl);
}

KTEST_SUITE(scatterlist, KTEST_CASE(sg_table_chunks), KTEST_CASE(sg_from_pages_and_iter),
	    KTEST_CASE(sg_copy_round_trip));
