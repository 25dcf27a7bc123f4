/* Memory pools under an exhausted allocator, and DMA pool block alignment and boundaries. */
#include <quarn/ktest.h>
#include <quarn/slab.h>
#include <quarn/mempool.h>
#include <quarn/dmapool.h>
#include <quarn/mm.h>
#include <quarn/completion.h>
#include <quarn/kthread.h>
#include <quarn/sched.h>
#include <quarn/smp.h>
#include <quarn/err.h>
#include <asm/io.h>

/* An allocator that fails on demand, standing for exhausted memory. */
static bool fail_allocs;
static int live_elements;
static void *flaky_alloc(gfp_t gfp, void *data)
{
	if (fail_allocs)
		return nullptr;
	void *p = kmalloc((size_t)data, gfp);
	if (p)
		live_elements++;
	return p;
}
static void flaky_free(void *element, void *data)
{
	live_elements--;
	kfree(element);
}

static void mempool_reserve_under_exhaustion(struct ktest *t)
{
	fail_allocs = false;
	live_elements = 0;
	mempool_t *pool = mempool_create(4, flaky_alloc, flaky_free, (void *)64);
	KASSERT_TRUE(t, pool != nullptr);
	KEXPECT_EQ(t, pool->curr_nr, 4);
	KEXPECT_EQ(t, live_elements, 4);

	fail_allocs = true;
	void *got[5];
	for (int i = 0; i < 4; i++) {
		got[i] = mempool_alloc(pool, GFP_ATOMIC);
		KEXPECT_TRUE(t, got[i] != nullptr);
	}
	KEXPECT_EQ(t, pool->curr_nr, 0);
	got[4] = mempool_alloc(pool, GFP_ATOMIC); /* reserve gone, allocator failing */
	KEXPECT_EQ(t, got[4], (void *)nullptr);

	/* Frees refill the reserve first; beyond min_nr they go back to the allocator. */
	fail_allocs = false;
	void *extra = mempool_alloc(pool, GFP_KERNEL);
	KASSERT_TRUE(t, extra != nullptr);
	for (int i = 0; i < 4; i++)
		mempool_free(got[i], pool);
	KEXPECT_EQ(t, pool->curr_nr, 4);
	mempool_free(extra, pool);
	KEXPECT_EQ(t, pool->curr_nr, 4);
	KEXPECT_EQ(t, live_elements, 4);
	mempool_free(nullptr, pool);

	KEXPECT_EQ(t, mempool_resize(pool, 2), 0);
	KEXPECT_EQ(t, pool->curr_nr, 2);
	KEXPECT_EQ(t, live_elements, 2);
	KEXPECT_EQ(t, mempool_resize(pool, 6), 0);
	KEXPECT_EQ(t, pool->curr_nr, 6);
	mempool_destroy(pool);
	KEXPECT_EQ(t, live_elements, 0);
	mempool_destroy(nullptr);

	fail_allocs = true; /* a pool whose reserve cannot be filled is not created */
	KEXPECT_EQ(t, mempool_create(2, flaky_alloc, flaky_free, (void *)64), (mempool_t *)nullptr);
	fail_allocs = false;
}

static void mempool_ready_made_callbacks(struct ktest *t)
{
	struct kmem_cache *s = kmem_cache_create("mempool_objs", 100, 0, 0, nullptr);
	KASSERT_TRUE(t, s != nullptr);
	mempool_t *sp = mempool_create_slab_pool(3, s);
	mempool_t *kp = mempool_create_kmalloc_pool(2, 300);
	mempool_t *pp = mempool_create_page_pool(1, 1);
	KASSERT_TRUE(t, sp && kp && pp);
	void *o = mempool_alloc(sp, GFP_KERNEL);
	void *k = mempool_alloc(kp, GFP_KERNEL);
	struct page *pg = (struct page *)mempool_alloc(pp, GFP_KERNEL);
	KEXPECT_TRUE(t, o && k && pg);
	KEXPECT_GE(t, ksize(k), 300UL);
	mempool_free(o, sp);
	mempool_free(k, kp);
	mempool_free(pg, pp);
	mempool_destroy(sp);
	mempool_destroy(kp);
	mempool_destroy(pp);
	kmem_cache_destroy(s);
}

static void dmapool_arguments(struct ktest *t)
{
	KEXPECT_EQ(t, dma_pool_create("bad", nullptr, 32, 3, 0), (struct dma_pool *)nullptr);  /* align */
	KEXPECT_EQ(t, dma_pool_create("bad", nullptr, 0, 8, 0), (struct dma_pool *)nullptr);   /* size 0 */
	KEXPECT_EQ(t, dma_pool_create("bad", nullptr, 64, 8, 32), (struct dma_pool *)nullptr); /* < size */
	KEXPECT_EQ(t, dma_pool_create("bad", nullptr, 16, 8, 96), (struct dma_pool *)nullptr); /* not 2^n */
}

static void dmapool_alignment_and_boundary(struct ktest *t)
{
	static const struct {
		size_t size, align, boundary;
	} cases[] = {{24, 16, 64}, {100, 32, 256}, {3, 1, 0}, {1500, 8, 2048}, {5000, 64, 0}};
	static void *blocks[300];
	static dma_addr_t handles[300];
	for (const auto &c : cases) {
		struct dma_pool *pool = dma_pool_create("test", nullptr, c.size, c.align, c.boundary);
		KASSERT_TRUE(t, pool != nullptr);
		size_t bsize = ALIGN(max(c.size, (size_t)4), c.align);
		for (int i = 0; i < 300; i++) {
			blocks[i] = dma_pool_alloc(pool, GFP_KERNEL, &handles[i]);
			KASSERT_TRUE(t, blocks[i] != nullptr);
			KEXPECT_EQ(t, handles[i], (dma_addr_t)__pa(blocks[i]));
			KEXPECT_EQ(t, handles[i] % c.align, 0ULL);
			if (c.boundary) /* first and last byte lie in the same boundary window */
				KEXPECT_EQ(t, handles[i] / c.boundary, (handles[i] + bsize - 1) / c.boundary);
			memset(blocks[i], i & 0xff, c.size);
		}
		bool intact = true;
		for (int i = 0; i < 300; i++)
			intact &= ((u8 *)blocks[i])[c.size - 1] == (u8)(i & 0xff);
		KEXPECT_TRUE(t, intact);
		/* The newest page is searched first: its freed block comes back, zeroed. */
		void *first = blocks[299];
		dma_pool_free(pool, blocks[299], handles[299]);
		dma_addr_t h;
		KEXPECT_EQ(t, dma_pool_zalloc(pool, GFP_KERNEL, &h), first);
		KEXPECT_EQ(t, ((u8 *)first)[0], 0);
		KEXPECT_EQ(t, h, handles[299]);
		for (int i = 0; i < 300; i++)
			dma_pool_free(pool, blocks[i], handles[i]);
		dma_pool_destroy(pool);
	}
}

/*
 * A request that may reclaim never fails: with the allocator failing and the reserve empty it
 * sleeps until an element comes back. The waiter runs on this CPU, so it is asleep (or, if it
 * failed, finished) by the time this task runs again.
 */
namespace {
struct mempool_waiter {
	mempool_t *pool;
	void *got;
	struct completion started, done;
};

int mempool_wait_for_element(void *arg)
{
	struct mempool_waiter *w = (struct mempool_waiter *)arg;
	complete(&w->started);
	w->got = mempool_alloc(w->pool, GFP_KERNEL);
	complete(&w->done);
	return 0;
}
} // namespace

static void mempool_blocking_request_waits_for_a_free(struct ktest *t)
{
	static struct mempool_waiter w;

	fail_allocs = false;
	live_elements = 0;
	mempool_t *pool = mempool_create(1, flaky_alloc, flaky_free, (void *)64);
	KASSERT_TRUE(t, pool != nullptr);
	fail_allocs = true;
	void *held = mempool_alloc(pool, GFP_KERNEL);
	KASSERT_TRUE(t, held != nullptr);

	memset(&w, 0, sizeof(w));
	w.pool = pool;
	init_completion(&w.started);
	init_completion(&w.done);
	struct task_struct *k = kthread_create_on_cpu(mempool_wait_for_element, &w, smp_processor_id(), "mpwait/%u");
	KASSERT_FALSE(t, IS_ERR(k));
	wake_up_process(k);
	wait_for_completion(&w.started);
	bool finished_early = completion_done(&w.done);

	mempool_free(held, pool);
	wait_for_completion(&w.done);
	KEXPECT_FALSE(t, finished_early);
	KEXPECT_EQ(t, w.got, held);

	fail_allocs = false;
	mempool_free(w.got, pool);
	mempool_destroy(pool);
	KEXPECT_EQ(t, live_elements, 0);
}

KTEST_SUITE(mempool, KTEST_CASE(mempool_reserve_under_exhaustion),
	    KTEST_CASE(mempool_blocking_request_waits_for_a_free), KTEST_CASE(mempool_ready_made_callbacks),
	    KTEST_CASE(dmapool_arguments), KTEST_CASE(dmapool_alignment_and_boundary));
