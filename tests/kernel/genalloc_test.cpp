/*
 * Special-memory pools on small fixed ranges: exact offsets of every placement policy, alignment
 * against an unaligned chunk start, free and coalescing, exhaustion, and avail/size accounting.
 */
#include <quarn/ktest.h>
#include <quarn/genalloc.h>

/* Ranges are never dereferenced by the pool; a fake base keeps offsets easy to read. */
static constexpr unsigned long BASE = 0x100000;

static struct gen_pool *make_pool(struct ktest *t, int order, unsigned long start, size_t size)
{
	struct gen_pool *pool = gen_pool_create(order, -1);
	if (!pool)
		return nullptr;
	if (gen_pool_add_virt(pool, start, 0x80000000UL + (start - BASE), size, -1)) {
		gen_pool_destroy(pool);
		return nullptr;
	}
	KEXPECT_EQ(t, gen_pool_size(pool), size);
	return pool;
}

static void genalloc_units_and_accounting(struct ktest *t)
{
	/* 100 bytes of 32-byte units: 3 units; the trailing 4 bytes are counted but never handed out. */
	struct gen_pool *pool = make_pool(t, 5, BASE, 100);
	KASSERT_TRUE(t, pool != nullptr);
	KEXPECT_EQ(t, gen_pool_avail(pool), 100UL);
	KEXPECT_EQ(t, gen_pool_alloc(pool, 0), 0UL);

	unsigned long a = gen_pool_alloc(pool, 33);
	KEXPECT_EQ(t, a, BASE);
	KEXPECT_EQ(t, gen_pool_avail(pool), 36UL);
	unsigned long b = gen_pool_alloc(pool, 1);
	KEXPECT_EQ(t, b, BASE + 64);
	KEXPECT_EQ(t, gen_pool_avail(pool), 4UL);
	KEXPECT_EQ(t, gen_pool_alloc(pool, 1), 0UL);  /* exhausted, 4 bytes are not a unit */

	KEXPECT_EQ(t, gen_pool_virt_to_phys(pool, BASE + 70), 0x80000000UL + 70);
	KEXPECT_EQ(t, gen_pool_virt_to_phys(pool, BASE + 100), (phys_addr_t)-1);
	KEXPECT_TRUE(t, addr_in_gen_pool(pool, BASE, 100));
	KEXPECT_FALSE(t, addr_in_gen_pool(pool, BASE + 50, 51));

	gen_pool_free(pool, a, 33);
	gen_pool_free(pool, b, 1);
	KEXPECT_EQ(t, gen_pool_avail(pool), 100UL);
	gen_pool_destroy(pool);
}

static void genalloc_free_coalesces(struct ktest *t)
{
	/* 8 units of 16 bytes: fill, free two neighbours, a two-unit request takes their place. */
	struct gen_pool *pool = make_pool(t, 4, BASE, 128);
	KASSERT_TRUE(t, pool != nullptr);
	unsigned long u[8];
	for (int i = 0; i < 8; i++) {
		u[i] = gen_pool_alloc(pool, 16);
		KEXPECT_EQ(t, u[i], BASE + 16UL * i);
	}
	KEXPECT_EQ(t, gen_pool_alloc(pool, 16), 0UL);
	KEXPECT_EQ(t, gen_pool_avail(pool), 0UL);

	gen_pool_free(pool, u[3], 16);
	KEXPECT_EQ(t, gen_pool_alloc(pool, 32), 0UL);  /* one hole of one unit */
	gen_pool_free(pool, u[4], 16);
	KEXPECT_EQ(t, gen_pool_alloc(pool, 32), BASE + 48);

	for (int i = 0; i < 8; i++)
		if (i != 3 && i != 4)
			gen_pool_free(pool, u[i], 16);
	gen_pool_free(pool, BASE + 48, 32);
	KEXPECT_EQ(t, gen_pool_avail(pool), 128UL);
	KEXPECT_EQ(t, gen_pool_alloc(pool, 128), BASE);  /* everything merged back into one run */
	gen_pool_free(pool, BASE, 128);
	gen_pool_destroy(pool);
}

static void count_chunk(struct gen_pool *, struct gen_pool_chunk *chunk, void *data)
{
	*static_cast<unsigned long *>(data) += chunk->start_addr;
}

static void genalloc_newest_chunk_first(struct ktest *t)
{
	struct gen_pool *pool = gen_pool_create(4, -1);
	KASSERT_TRUE(t, pool != nullptr);
	int owner_a = 0, owner_b = 0;
	KASSERT_EQ(t, gen_pool_add_owner(pool, BASE, 0, 64, -1, &owner_a), 0);
	KASSERT_EQ(t, gen_pool_add_owner(pool, BASE + 0x1000, 0, 32, -1, &owner_b), 0);
	KEXPECT_EQ(t, gen_pool_size(pool), 96UL);

	void *owner = nullptr;
	unsigned long a = gen_pool_alloc_owner(pool, 32, &owner);
	KEXPECT_EQ(t, a, BASE + 0x1000);
	KEXPECT_TRUE(t, owner == &owner_b);
	unsigned long b = gen_pool_alloc_owner(pool, 16, &owner);  /* B is full: falls to A */
	KEXPECT_EQ(t, b, BASE);
	KEXPECT_TRUE(t, owner == &owner_a);
	KEXPECT_EQ(t, gen_pool_alloc_owner(pool, 64, &owner), 0UL);
	KEXPECT_TRUE(t, owner == nullptr);

	unsigned long sum = 0;
	gen_pool_for_each_chunk(pool, count_chunk, &sum);
	KEXPECT_EQ(t, sum, 2 * BASE + 0x1000);

	gen_pool_free_owner(pool, a, 32, &owner);
	KEXPECT_TRUE(t, owner == &owner_b);
	gen_pool_free(pool, b, 16);
	KEXPECT_EQ(t, gen_pool_avail(pool), 96UL);
	gen_pool_destroy(pool);
}

static void genalloc_first_fit_align(struct ktest *t)
{
	/* The chunk starts 32 past a 64-byte boundary: aligned answers are absolute addresses. */
	const unsigned long start = BASE + 32;
	struct gen_pool *pool = make_pool(t, 5, start, 512);
	KASSERT_TRUE(t, pool != nullptr);
	struct genpool_data_align al = {.align = 64};
	KEXPECT_EQ(t, gen_pool_alloc(pool, 32), start);
	unsigned long a = gen_pool_alloc_algo(pool, 32, gen_pool_first_fit_align, &al);
	KEXPECT_EQ(t, a, BASE + 64);
	unsigned long b = gen_pool_alloc_algo(pool, 32, gen_pool_first_fit_align, &al);
	KEXPECT_EQ(t, b, BASE + 128);
	/* 256-byte alignment: the first such address in the chunk. */
	al.align = 256;
	KEXPECT_EQ(t, gen_pool_alloc_algo(pool, 64, gen_pool_first_fit_align, &al), BASE + 256);
	/* Plain first fit takes the hole the aligned calls skipped. */
	KEXPECT_EQ(t, gen_pool_alloc(pool, 32), BASE + 96);

	dma_addr_t dma = 0;
	void *p = gen_pool_dma_alloc_align(pool, 32, &dma, 128);
	KEXPECT_EQ(t, (unsigned long)p, BASE + 384);
	KEXPECT_EQ(t, dma, 0x80000000UL + 384);
	KEXPECT_TRUE(t, gen_pool_dma_alloc(nullptr, 32, &dma) == nullptr);
	gen_pool_free(pool, (unsigned long)p, 32);
	gen_pool_free(pool, start, 32);
	gen_pool_free(pool, a, 32);
	gen_pool_free(pool, b, 32);
	gen_pool_free(pool, BASE + 256, 64);
	gen_pool_free(pool, BASE + 96, 32);
	KEXPECT_EQ(t, gen_pool_avail(pool), 512UL);
	gen_pool_destroy(pool);
}

static void genalloc_order_align_and_fixed(struct ktest *t)
{
	/* 16 units of 16 bytes. */
	struct gen_pool *pool = make_pool(t, 4, BASE, 256);
	KASSERT_TRUE(t, pool != nullptr);

	/* Order-aligned: three units align to four. */
	KEXPECT_EQ(t, gen_pool_alloc(pool, 16), BASE);
	KEXPECT_EQ(t, gen_pool_alloc_algo(pool, 48, gen_pool_first_fit_order_align, nullptr), BASE + 64);

	/* Fixed offset: free unit 2 works once; taken unit 0 fails though space is free. */
	struct genpool_data_fixed fx = {.offset = 32};
	KEXPECT_EQ(t, gen_pool_alloc_algo(pool, 16, gen_pool_fixed_alloc, &fx), BASE + 32);
	KEXPECT_EQ(t, gen_pool_alloc_algo(pool, 16, gen_pool_fixed_alloc, &fx), 0UL);
	fx.offset = 0;
	KEXPECT_EQ(t, gen_pool_alloc_algo(pool, 16, gen_pool_fixed_alloc, &fx), 0UL);
	fx.offset = 48;  /* units 3..4: unit 4 is taken */
	KEXPECT_EQ(t, gen_pool_alloc_algo(pool, 32, gen_pool_fixed_alloc, &fx), 0UL);
	gen_pool_free(pool, BASE, 16);
	gen_pool_free(pool, BASE + 32, 16);
	gen_pool_free(pool, BASE + 64, 48);
	KEXPECT_EQ(t, gen_pool_avail(pool), 256UL);
	gen_pool_destroy(pool);
}

static void genalloc_best_fit(struct ktest *t)
{
	/* 16 units of 16 bytes with free runs of 5 (units 0-4), 3 (6-8) and 3 (10-12). */
	struct gen_pool *pool = make_pool(t, 4, BASE, 256);
	KASSERT_TRUE(t, pool != nullptr);
	gen_pool_set_algo(pool, gen_pool_best_fit, nullptr);
	for (int i = 0; i < 16; i++)
		KEXPECT_EQ(t, gen_pool_alloc(pool, 16), BASE + 16UL * i);
	static const int runs[][2] = {{0, 5}, {6, 3}, {10, 3}};
	for (const auto &r : runs)
		gen_pool_free(pool, BASE + 16UL * r[0], 16UL * r[1]);

	/* Two units: the first of the two shortest runs. */
	KEXPECT_EQ(t, gen_pool_alloc(pool, 32), BASE + 6 * 16);
	/* Three units: runs left are 5, 1 and 3; the exact fit wins. */
	KEXPECT_EQ(t, gen_pool_alloc(pool, 48), BASE + 10 * 16);
	/* One unit: the leftover single unit 8 rather than cutting into the run of five. */
	KEXPECT_EQ(t, gen_pool_alloc(pool, 16), BASE + 8 * 16);
	KEXPECT_EQ(t, gen_pool_alloc(pool, 96), 0UL);
	KEXPECT_EQ(t, gen_pool_alloc(pool, 80), BASE);
	KEXPECT_EQ(t, gen_pool_avail(pool), 0UL);

	gen_pool_set_algo(pool, nullptr, nullptr);  /* null selects first fit again */
	KEXPECT_TRUE(t, pool->algo == gen_pool_first_fit);
	gen_pool_free(pool, BASE, 256);
	KEXPECT_EQ(t, gen_pool_avail(pool), 256UL);
	gen_pool_destroy(pool);
}

static void genalloc_dma_zalloc(struct ktest *t)
{
	/* Real memory this time: the zeroing forms must clear exactly what they hand out. */
	static unsigned char area[256] __attribute__((aligned(128)));
	for (auto &b : area)
		b = 0xa5;
	const unsigned long base = (unsigned long)area;
	struct gen_pool *pool = gen_pool_create(5, -1);
	KASSERT_TRUE(t, pool != nullptr);
	KASSERT_EQ(t, gen_pool_add_virt(pool, base, 0x4000, sizeof(area), -1), 0);
	KEXPECT_EQ(t, gen_pool_alloc(pool, 32), base);
	dma_addr_t dma = 0;
	auto *p = static_cast<unsigned char *>(gen_pool_dma_zalloc_align(pool, 40, &dma, 128));
	KASSERT_TRUE(t, p == area + 128);
	KEXPECT_EQ(t, dma, 0x4000UL + 128);
	for (int i = 0; i < 40; i++)
		KEXPECT_EQ(t, p[i], 0);
	KEXPECT_EQ(t, area[127], 0xa5);
	KEXPECT_EQ(t, area[168], 0xa5);
	KEXPECT_TRUE(t, gen_pool_dma_zalloc(pool, 512, &dma) == nullptr);
	gen_pool_free(pool, base, 32);
	gen_pool_free(pool, (unsigned long)p, 40);
	gen_pool_destroy(pool);
}

KTEST_SUITE(genalloc, KTEST_CASE(genalloc_units_and_accounting), KTEST_CASE(genalloc_free_coalesces),
	    KTEST_CASE(genalloc_newest_chunk_first), KTEST_CASE(genalloc_first_fit_align),
	    KTEST_CASE(genalloc_order_align_and_fixed), KTEST_CASE(genalloc_best_fit),
	    KTEST_CASE(genalloc_dma_zalloc));
