/*
 * Object caches: slot layout and tuning values, constructors, reuse, merging, destruction with
 * objects left, shrinking and bulk operations; the debug checks under "zuru_debug"; and the
 * instruction counts of the fast paths.
 */
#include <quarn/ktest.h>
#include <quarn/slab.h>
#include <quarn/mm.h>
#include <quarn/string.h>
#include <quarn/printk.h>
#include <asm/processor.h>
#include <asm/irqflags.h>
#include <asm/cpufeature.h>
#include <quarn/rcupdate.h>
#include "../../mm/zuru_internal.h"
#include "text_log.h"

static bool on_cache_list(struct kmem_cache *s)
{
	struct kmem_cache *p;
	list_for_each_entry(p, &slab_caches, list)
		if (p == s)
			return true;
	return false;
}

static void zuru_layout(struct ktest *t)
{
	static const struct {
		unsigned int size;
		slab_flags_t flags;
		unsigned int offset, inuse, slot, red_left_pad;
	} cases[] = {
		{16, 0, 0, 16, 16, 0},
		{16, SLAB_RED_ZONE, 0, 24, 40, 8}, /* extra right red-zone word, free pointer inside */
		{4, SLAB_RED_ZONE, 8, 8, 32, 8},   /* too small for the pointer: it moves outside */
		{24, SLAB_POISON, 24, 24, 32, 0},  /* poisoned payload keeps the pointer outside */
		{24, SLAB_STORE_USER, 0, 24, 24 + 304, 0},
	};
	for (const auto &c : cases) {
		struct kmem_cache *s = kmem_cache_create("zuru_layout", c.size, 0, c.flags, nullptr);
		KASSERT_TRUE(t, s != nullptr);
		KEXPECT_EQ(t, s->offset, c.offset);
		KEXPECT_EQ(t, s->inuse, c.inuse);
		KEXPECT_EQ(t, s->size, c.slot);
		KEXPECT_EQ(t, s->red_left_pad, c.red_left_pad);
		void *p = kmem_cache_alloc(s, GFP_KERNEL);
		KEXPECT_TRUE(t, p != nullptr);
		kmem_cache_free(s, p);
		kmem_cache_destroy(s);
	}
}

static void zuru_tuning(struct ktest *t)
{
	ktest_expect_reports(t, "Call Trace", "Call Trace:", 1);
	struct kmem_cache *big = kmem_cache_create("zuru_5000", 5000, 0, 0, nullptr);
	struct kmem_cache *small = kmem_cache_create("zuru_32", 32, 0, SLAB_ACCOUNT, nullptr);
	KASSERT_TRUE(t, big && small);
	KEXPECT_EQ(t, big->min_partial, 6UL);
	KEXPECT_EQ(t, big->cpu_partial, 2U);
	KEXPECT_EQ(t, small->min_partial, 5UL);
	KEXPECT_EQ(t, small->cpu_partial, 30U);
	/* The slab pair is exchanged by the 16-byte instruction only where the CPU has it. */
	KEXPECT_EQ(t, !!(small->flags & SLAB_CMPXCHG_DOUBLE), boot_cpu_has(X86_FEATURE_CX16));
	/* Leftover at most 1/16 of the slab: 5000-byte objects take an order-3 slab of 6. */
	KEXPECT_EQ(t, oo_order(big->oo), 3U);
	KEXPECT_EQ(t, oo_objects(big->oo), 6U);
	KEXPECT_EQ(t, oo_order(big->min), 1U);
	kmem_cache_destroy(big);
	kmem_cache_destroy(small);

	/* Undefined creation flags are refused. */
	KEXPECT_EQ(t, kmem_cache_create("zuru_badflag", 32, 0, 0x1, nullptr), (struct kmem_cache *)nullptr);
}

static int ctor_calls;
static void count_ctor(void *obj)
{
	ctor_calls++;
	memset(obj, 0x42, 48);
}

static void zuru_ctor_once_per_slot(struct ktest *t)
{
	ctor_calls = 0;
	struct kmem_cache *s = kmem_cache_create("zuru_ctor", 48, 0, 0, count_ctor);
	KASSERT_TRUE(t, s != nullptr);
	KEXPECT_EQ(t, ctor_calls, 0);
	void *p = kmem_cache_alloc(s, GFP_KERNEL);
	KASSERT_TRUE(t, p != nullptr);
	const int per_slab = (int)oo_objects(s->oo);
	KEXPECT_EQ(t, ctor_calls, per_slab);
	KEXPECT_EQ(t, ((u8 *)p)[47], 0x42); /* constructed objects are not zeroed */
	for (int i = 0; i < 20; i++) {
		kmem_cache_free(s, p);
		p = kmem_cache_alloc(s, GFP_KERNEL);
	}
	KEXPECT_EQ(t, ctor_calls, per_slab);
	kmem_cache_free(s, p);
	kmem_cache_destroy(s);
}

static void *many[1000];
static void zuru_free_reuse_and_shrink(struct ktest *t)
{
	/* Kept out of merging: a shared kmalloc cache has other users whose objects shrink can't free. */
	struct kmem_cache *s = kmem_cache_create("zuru_reuse", 256, 0, SLAB_NO_LEAK_TRACE, nullptr);
	KASSERT_TRUE(t, s != nullptr);
	void *a = kmem_cache_alloc(s, GFP_KERNEL);
	kmem_cache_free(s, a);
	KEXPECT_EQ(t, kmem_cache_alloc(s, GFP_KERNEL), a); /* last freed, first reused */
	kmem_cache_free(s, a);

	/* Spread over many slabs, free in a different order, then everything goes back. */
	for (auto &m : many) {
		m = kmem_cache_zalloc(s, GFP_KERNEL);
		KASSERT_TRUE(t, m != nullptr);
	}
	for (unsigned int i = 0; i < ARRAY_SIZE(many); i += 2)
		kmem_cache_free(s, many[i]);
	for (unsigned int i = 0; i < ARRAY_SIZE(many); i += 2) {
		many[i] = kmem_cache_alloc(s, GFP_KERNEL);
		KASSERT_TRUE(t, many[i] != nullptr);
	}
	for (unsigned int i = 1; i < ARRAY_SIZE(many); i += 2)
		kmem_cache_free(s, many[i]);
	for (unsigned int i = 0; i < ARRAY_SIZE(many); i += 2)
		kmem_cache_free(s, many[i]);
	KEXPECT_EQ(t, kmem_cache_shrink(s), 0);
	struct kmem_cache_node *n = s->node[first_online_node];
	KEXPECT_EQ(t, atomic_long_read(&n->nr_slabs), 0L);
	KEXPECT_EQ(t, n->nr_partial, 0UL);

	/* Bulk operations, and a bulk free of nothing only warns. */
	void *bulk[50];
	KEXPECT_EQ(t, kmem_cache_alloc_bulk(s, GFP_KERNEL, 50, bulk), 50);
	kmem_cache_free_bulk(s, 50, bulk);
	bool all_null = true;
	for (void *b : bulk)
		all_null &= b == nullptr;
	KEXPECT_TRUE(t, all_null);
	kmem_cache_destroy(s);
}

/* New slabs hand out their slots in the cache's random order: every slot once, not in address order. */
static void zuru_random_freelist(struct ktest *t)
{
	KEXPECT_TRUE(t, kmalloc_caches[KMALLOC_NORMAL][6]->random_seq != nullptr);
	struct kmem_cache *s = kmem_cache_create("zuru_rand", 64, 0, SLAB_ACCOUNT | SLAB_RECLAIM_ACCOUNT, nullptr);
	KASSERT_TRUE(t, s != nullptr);
	KASSERT_TRUE(t, s->random_seq != nullptr);
	const unsigned int n = oo_objects(s->oo);
	KASSERT_TRUE(t, n >= 16 && n <= ARRAY_SIZE(many));
	static bool seen[1000];
	memset(seen, 0, sizeof(seen));
	bool ascending = true;
	char *base = nullptr;
	for (unsigned int i = 0; i < n; i++) {
		many[i] = kmem_cache_alloc(s, GFP_KERNEL);
		KASSERT_TRUE(t, many[i] != nullptr);
		if (!base)
			base = (char *)page_address(compound_head(virt_to_page(many[i])));
		unsigned long off = (unsigned long)((char *)many[i] - base);
		KEXPECT_EQ(t, off % s->size, 0UL);
		KASSERT_TRUE(t, off / s->size < n);
		KEXPECT_FALSE(t, seen[off / s->size]);
		seen[off / s->size] = true;
		if (i && many[i] < many[i - 1])
			ascending = false;
	}
	KEXPECT_FALSE(t, ascending);
	for (unsigned int i = 0; i < n; i++)
		kmem_cache_free(s, many[i]);
	kmem_cache_destroy(s);
}

static void zuru_merge(struct ktest *t)
{
	/* Another subsystem's 56-byte cache may already be the one `a` merges into. */
	struct kmem_cache *a = kmem_cache_create("zuru_m56", 56, 0, 0, nullptr);
	KASSERT_TRUE(t, a != nullptr);
	int users = a->refcount;
	struct kmem_cache *b = kmem_cache_create("zuru_m52", 52, 0, 0, nullptr);
	struct kmem_cache *c = kmem_cache_create("zuru_m44", 44, 0, 0, nullptr);
	struct kmem_cache *d = kmem_cache_create("zuru_m56acct", 56, 0, SLAB_ACCOUNT, nullptr);
	struct kmem_cache *e = kmem_cache_create("zuru_m56ctor", 56, 0, 0, count_ctor);
	KASSERT_TRUE(t, a && b && c && d && e);
	KEXPECT_EQ(t, b, a);
	KEXPECT_NE(t, c, a);
	KEXPECT_NE(t, d, a);
	KEXPECT_NE(t, e, a);
	KEXPECT_EQ(t, a->refcount, users + 1);
	kmem_cache_destroy(b); /* the first destroy leaves the shared cache working */
	KEXPECT_TRUE(t, on_cache_list(a));
	void *p = kmem_cache_alloc(a, GFP_KERNEL);
	KEXPECT_TRUE(t, p != nullptr);
	kmem_cache_free(a, p);
	kmem_cache_destroy(a);
	if (users == 1)
		KEXPECT_FALSE(t, on_cache_list(a));
	kmem_cache_destroy(c);
	kmem_cache_destroy(d);
	kmem_cache_destroy(e);
}

static void zuru_destroy_busy(struct ktest *t)
{
	ktest_expect_reports(t, "Call Trace", "Call Trace:", 2);
	/* A constructor keeps the cache its own: no other cache's objects can be merged in. */
	struct kmem_cache *s = kmem_cache_create("zuru_busy", 128, 0, 0, count_ctor);
	KASSERT_TRUE(t, s != nullptr);
	void *p = kmem_cache_alloc(s, GFP_KERNEL);
	KASSERT_TRUE(t, p != nullptr);
	int before = text_log_count("kmem_cache_destroy zuru_busy: Slab cache still has objects");
	int infos = text_log_count("Objects remaining in zuru_busy on __kmem_cache_shutdown()");
	kmem_cache_destroy(s);
	KEXPECT_EQ(t, text_log_count("kmem_cache_destroy zuru_busy: Slab cache still has objects"), before + 1);
	KEXPECT_EQ(t, text_log_count("Objects remaining in zuru_busy on __kmem_cache_shutdown()"), infos + 1);
	KEXPECT_TRUE(t, on_cache_list(s)); /* left in place, consistent */
	kmem_cache_free(s, p);
}

/* ---- instruction counts (-icount shift=0 makes rdtsc count instructions) ---------------- */


static void zuru_bench(struct ktest *t)
{
	constexpr unsigned long N = 10000;
	u64 t0 = rdtsc_ordered(), t1 = rdtsc_ordered();
	u64 e = t1 - t0;

	struct kmem_cache *s = kmem_cache_create("zuru_bench256", 256, 0, 0, nullptr);
	KASSERT_TRUE(t, s != nullptr);
	for (int i = 0; i < 100; i++) {
		kfree(kmalloc(64, GFP_KERNEL));
		kmem_cache_free(s, kmem_cache_alloc(s, GFP_KERNEL));
	}

	unsigned long flags;
	local_irq_save(flags);
	t0 = rdtsc_ordered();
	for (unsigned long i = 0; i < N; i++) {
		void *p = kmalloc(64, GFP_KERNEL);
		__asm__ __volatile__("" ::"r"(p) : "memory");
		kfree(p);
	}
	t1 = rdtsc_ordered();
	u64 k64 = t1 - t0 - e;
	t0 = rdtsc_ordered();
	for (unsigned long i = 0; i < N; i++) {
		void *p = kmem_cache_alloc(s, GFP_KERNEL);
		__asm__ __volatile__("" ::"r"(p) : "memory");
		kmem_cache_free(s, p);
	}
	t1 = rdtsc_ordered();
	u64 c256 = t1 - t0 - e;
	local_irq_restore(flags);
	pr_info("zuru bench: rdtsc self-check %llu; kmalloc(64)+kfree %llu.%02llu, kmem_cache_alloc+free(256) %llu.%02llu per op (counts with -icount shift=0; 64 and 256 bytes zeroed by init_on_alloc)\n",
		(unsigned long long)e, (unsigned long long)(k64 / N), (unsigned long long)(k64 % N * 100 / N),
		(unsigned long long)(c256 / N), (unsigned long long)(c256 % N * 100 / N));
	kmem_cache_destroy(s);
	KEXPECT_GT(t, k64, 0ULL);
}

/*
 * Objects of a SLAB_DESTROY_BY_RCU cache may be looked at by RCU readers after they are freed:
 * an empty slab discarded while a reader is inside its section keeps its pages (still a slab
 * page of this cache) until the grace period ends. Destroying the cache waits for those frees.
 */
static void zuru_destroy_by_rcu_keeps_pages(struct ktest *t)
{
	struct kmem_cache *s = kmem_cache_create("zuru_rcu_test", 200, 0, SLAB_DESTROY_BY_RCU, nullptr);
	KASSERT_TRUE(t, s != nullptr);
	void *obj = kmem_cache_alloc(s, GFP_KERNEL);
	KASSERT_TRUE(t, obj != nullptr);
	struct page *page = compound_head(virt_to_page(obj));

	rcu_read_lock();
	kmem_cache_free(s, obj);
	(void)kmem_cache_shrink(s);
	bool still_slab = PageSlab(page) && page->slab_cache == s;
	rcu_read_unlock();

	KEXPECT_TRUE(t, still_slab);
	kmem_cache_destroy(s);
}

KTEST_SUITE(zuru, KTEST_CASE(zuru_layout), KTEST_CASE(zuru_tuning), KTEST_CASE(zuru_ctor_once_per_slot),
	    KTEST_CASE(zuru_free_reuse_and_shrink), KTEST_CASE(zuru_random_freelist),
	    KTEST_CASE(zuru_merge), KTEST_CASE(zuru_destroy_busy), KTEST_CASE(zuru_destroy_by_rcu_keeps_pages),
	    KTEST_CASE(zuru_bench));

/* ---- with "zuru_debug" on the command line --------------------------------------------- */

static void zuru_debug_applies_to_all(struct ktest *t)
{
	KEXPECT_EQ(t, zuru_debug, SLAB_SANITY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER);
	KEXPECT_TRUE(t, kmalloc_caches[KMALLOC_NORMAL][6]->flags & SLAB_RED_ZONE);
	KEXPECT_EQ(t, kmalloc_caches[KMALLOC_NORMAL][6]->cpu_partial, 0U);
	void *p = kmalloc(50, GFP_KERNEL);
	KASSERT_TRUE(t, p != nullptr);
	KEXPECT_EQ(t, ksize(p), 64UL); /* a red-zoned cache answers object_size */
	kfree(p);
}

static void zuru_debug_double_free(struct ktest *t)
{
	ktest_expect_reports(t, "Call Trace", "Call Trace:", 1);
	struct kmem_cache *s = kmem_cache_create("zuru_dbl", 40, 0, 0, nullptr);
	KASSERT_TRUE(t, s != nullptr);
	void *a = kmem_cache_alloc(s, GFP_KERNEL);
	void *keep = kmem_cache_alloc(s, GFP_KERNEL);
	KASSERT_TRUE(t, a && keep);
	int before = text_log_count("Object already free");
	kmem_cache_free(s, a);
	kmem_cache_free(s, a); /* detected, reported, not freed again */
	KEXPECT_EQ(t, text_log_count("Object already free"), before + 1);
	KEXPECT_GE(t, text_log_count("not freed"), 1);
	void *x = kmem_cache_alloc(s, GFP_KERNEL);
	void *y = kmem_cache_alloc(s, GFP_KERNEL);
	KEXPECT_NE(t, x, y); /* the freelist holds the object once */
	kmem_cache_free(s, x);
	kmem_cache_free(s, y);
	kmem_cache_free(s, keep);
	kmem_cache_destroy(s);
}

static void zuru_debug_redzone(struct ktest *t)
{
	ktest_expect_reports(t, "Call Trace", "Call Trace:", 3);
	struct kmem_cache *s = kmem_cache_create("zuru_rz", 13, 0, 0, nullptr);
	KASSERT_TRUE(t, s != nullptr);
	u8 *p = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
	KASSERT_TRUE(t, p != nullptr);
	KEXPECT_EQ(t, p[13], 0xcc);
	int before = text_log_count("Right Redzone overwritten");
	int not_freed = text_log_count("not freed");
	p[13] = 0x11; /* one byte past the payload */
	kmem_cache_free(s, p);
	KEXPECT_EQ(t, text_log_count("Right Redzone overwritten"), before + 1);
	KEXPECT_EQ(t, text_log_count("not freed"), not_freed + 1);
	KEXPECT_EQ(t, p[13], 0xcc); /* repaired; the object stays allocated */
	kmem_cache_free(s, p);      /* now sound: freed */
	KEXPECT_EQ(t, text_log_count("not freed"), not_freed + 1);
	KEXPECT_EQ(t, p[13], 0xbb);
	KEXPECT_EQ(t, p[0], 0x6b); /* poisoned while free */
	KEXPECT_EQ(t, p[12], 0xa5);
	/* A write into a free object is found when it is handed out again. */
	int poison = text_log_count("Poison overwritten");
	p[3] = 0;
	void *q = kmem_cache_alloc(s, GFP_KERNEL);
	KEXPECT_EQ(t, text_log_count("Poison overwritten"), poison + 1);
	if (q)
		kmem_cache_free(s, q);
	kmem_cache_destroy(s);
}

KTEST_SUITE(zuru_debug, KTEST_CASE(zuru_debug_applies_to_all), KTEST_CASE(zuru_debug_double_free),
	    KTEST_CASE(zuru_debug_redzone));

/* ---- with "zuru_debug=FZx,zuru_sel*": letters, an unknown one, and a cache list -------- */

static void zuru_debug_selected_caches(struct ktest *t)
{
	KEXPECT_EQ(t, zuru_debug, SLAB_SANITY_CHECKS | SLAB_RED_ZONE);
	struct kmem_cache *a = kmem_cache_create("zuru_sel_a", 40, 0, 0, nullptr);
	struct kmem_cache *b = kmem_cache_create("zuru_other", 40, 0, SLAB_ACCOUNT, nullptr);
	KASSERT_TRUE(t, a && b);
	KEXPECT_EQ(t, a->flags & SLAB_DEBUG_FLAGS, SLAB_SANITY_CHECKS | SLAB_RED_ZONE);
	KEXPECT_EQ(t, b->flags & SLAB_DEBUG_FLAGS, 0U);
	KEXPECT_EQ(t, kmalloc_caches[KMALLOC_NORMAL][6]->flags & SLAB_DEBUG_FLAGS, 0U);
	KEXPECT_EQ(t, a->cpu_partial, 0U);
	KEXPECT_EQ(t, b->cpu_partial, 30U);
	kmem_cache_destroy(a);
	kmem_cache_destroy(b);
}

KTEST_SUITE(zuru_debug_list, KTEST_CASE(zuru_debug_selected_caches));
