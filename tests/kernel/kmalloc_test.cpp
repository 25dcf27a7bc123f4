/*
 * kmalloc size classes on the live allocator: class choice by size and flags, alignment and
 * non-overlap of many objects per class, the zero-size marker, large blocks, krealloc and the
 * duplication helpers.
 */
#include <quarn/ktest.h>
#include <quarn/slab.h>
#include <quarn/mm.h>
#include <quarn/string.h>
#include <quarn/vmstat.h>
#include "../../mm/zuru_internal.h"

static void kmalloc_class_by_size(struct ktest *t)
{
	static const struct {
		size_t size;
		const char *name;
		size_t ksize;
	} cases[] = {
		{1, "kmalloc-8", 8},       {8, "kmalloc-8", 8},         {9, "kmalloc-16", 16},
		{33, "kmalloc-64", 64},    {65, "kmalloc-96", 96},      {90, "kmalloc-96", 96},
		{100, "kmalloc-128", 128}, {129, "kmalloc-192", 192},   {192, "kmalloc-192", 192},
		{193, "kmalloc-256", 256}, {1000, "kmalloc-1k", 1024},  {4097, "kmalloc-8k", 8192},
		{8192, "kmalloc-8k", 8192},
	};
	for (const auto &c : cases) {
		struct kmem_cache *s = kmalloc_slab(c.size, GFP_KERNEL);
		KASSERT_TRUE(t, s != nullptr);
		KEXPECT_STREQ(t, s->name, c.name);
		void *p = kmalloc(c.size, GFP_KERNEL);
		KASSERT_TRUE(t, p != nullptr);
		KEXPECT_EQ(t, ksize(p), c.ksize);
		kfree(p);
	}
}

static void kmalloc_class_by_flags(struct ktest *t)
{
	KEXPECT_STREQ(t, kmalloc_slab(100, GFP_KERNEL | __GFP_RECLAIMABLE)->name, "kmalloc-rcl-128");
	KEXPECT_STREQ(t, kmalloc_slab(100, GFP_KERNEL | GFP_DMA)->name, "dma-kmalloc-128");
	KEXPECT_STREQ(t, kmalloc_slab(100, GFP_KERNEL | GFP_DMA | __GFP_RECLAIMABLE)->name, "dma-kmalloc-128");
	KEXPECT_STREQ(t, kmalloc_slab(8000, GFP_DMA)->name, "dma-kmalloc-8k");
	KEXPECT_STREQ(t, kmalloc_slab(90, __GFP_RECLAIMABLE)->name, "kmalloc-rcl-96");
	KEXPECT_STREQ(t, kmalloc_slab(150, GFP_DMA)->name, "dma-kmalloc-192");
	KEXPECT_TRUE(t, kmalloc_caches[KMALLOC_RECLAIM][6]->flags & SLAB_RECLAIM_ACCOUNT);
	KEXPECT_TRUE(t, kmalloc_caches[KMALLOC_DMA][6]->flags & SLAB_CACHE_DMA);
	KEXPECT_EQ(t, kmalloc_caches[KMALLOC_NORMAL][0], (struct kmem_cache *)nullptr);

	void *p = kmalloc(64, GFP_KERNEL | GFP_DMA);
	KASSERT_TRUE(t, p != nullptr);
	KEXPECT_EQ(t, (int)page_zonenum(virt_to_page(p)), (int)ZONE_DMA);
	kfree(p);
}

/* Many objects of every class: aligned, inside their slab, and not overlapping one another. */
static void *objs[600];
static void kmalloc_alignment_and_overlap(struct ktest *t)
{
	for (int idx = 1; idx <= KMALLOC_SHIFT_HIGH; idx++) {
		struct kmem_cache *s = kmalloc_caches[KMALLOC_NORMAL][idx];
		if (!s)
			continue;
		size_t size = s->object_size;
		size_t align = (idx <= 2) ? 8 : size;
		unsigned int n = min(600U, 3 * oo_objects(s->oo) + 1);
		for (unsigned int i = 0; i < n; i++) {
			objs[i] = kmalloc(size, GFP_KERNEL);
			KASSERT_TRUE(t, objs[i] != nullptr);
			KEXPECT_EQ(t, (unsigned long)objs[i] % align, 0UL);
			KEXPECT_EQ(t, ksize(objs[i]) >= size, true);
			memset(objs[i], (int)(i & 0xff), size);
		}
		for (unsigned int i = 0; i < n; i++) {
			const u8 *b = (const u8 *)objs[i];
			bool ok = true;
			for (size_t j = 0; j < size; j++)
				ok &= b[j] == (u8)(i & 0xff);
			KEXPECT_TRUE(t, ok);
		}
		for (unsigned int i = 0; i < n; i++)
			kfree(objs[i]);
	}
}

static void kmalloc_zero_and_large(struct ktest *t)
{
	void *z = kmalloc(0, GFP_KERNEL);
	KEXPECT_EQ(t, z, ZERO_SIZE_PTR);
	KEXPECT_EQ(t, ksize(z), 0UL);
	kfree(z);
	kzfree(z);
	kfree(nullptr);

	struct pglist_data *pgdat = NODE_DATA(first_online_node);
	unsigned long before = node_page_state(pgdat, NR_SLAB_UNRECLAIMABLE);
	void *p = kmalloc(8193, GFP_KERNEL);
	KASSERT_TRUE(t, p != nullptr);
	struct page *page = virt_to_page(p);
	KEXPECT_FALSE(t, PageSlab(page));
	KEXPECT_EQ(t, compound_order(page), 2U);
	KEXPECT_EQ(t, ksize(p), 16384UL);
	KEXPECT_EQ(t, node_page_state(pgdat, NR_SLAB_UNRECLAIMABLE), before + 4);
	kfree(p);
	KEXPECT_EQ(t, node_page_state(pgdat, NR_SLAB_UNRECLAIMABLE), before);

	void *q = kmalloc(4096, GFP_KERNEL); /* exactly one page still comes from a class */
	KASSERT_TRUE(t, q != nullptr);
	KEXPECT_TRUE(t, PageSlab(compound_head(virt_to_page(q))));
	kfree(q);
}

static void kmalloc_krealloc(struct ktest *t)
{
	char *p = (char *)kmalloc(100, GFP_KERNEL);
	KASSERT_TRUE(t, p != nullptr);
	memset(p, 'x', 100);
	KEXPECT_EQ(t, (char *)krealloc(p, 120, GFP_KERNEL), p); /* ksize is 128 */
	KEXPECT_EQ(t, (char *)krealloc(p, 10, GFP_KERNEL), p);
	char *q = (char *)krealloc(p, 300, GFP_KERNEL);
	KASSERT_TRUE(t, q != nullptr);
	KEXPECT_NE(t, q, p);
	bool same = true;
	for (int i = 0; i < 100; i++)
		same &= q[i] == 'x';
	KEXPECT_TRUE(t, same);
	KEXPECT_EQ(t, krealloc(q, 0, GFP_KERNEL), ZERO_SIZE_PTR);
	void *r = krealloc(nullptr, 40, GFP_KERNEL);
	KASSERT_TRUE(t, r != nullptr);
	KEXPECT_EQ(t, ksize(r), 64UL);
	kfree(r);

	/* kcalloc refuses a product that overflows instead of allocating a short buffer. */
	KEXPECT_EQ(t, kcalloc(~0UL / 2, 4, GFP_KERNEL), (void *)nullptr);
	u32 *z = (u32 *)kcalloc(10, sizeof(u32), GFP_KERNEL);
	KASSERT_TRUE(t, z != nullptr);
	u32 sum = 0;
	for (int i = 0; i < 10; i++)
		sum |= z[i];
	KEXPECT_EQ(t, sum, 0U);
	kfree(z);
}

static void kmalloc_util_helpers(struct ktest *t)
{
	char buf[] = "dynamic string";
	char *d = kstrdup(buf, GFP_KERNEL);
	KASSERT_TRUE(t, d != nullptr);
	KEXPECT_STREQ(t, d, "dynamic string");
	KEXPECT_NE(t, d, buf);
	kfree(d);
	KEXPECT_EQ(t, kstrdup(nullptr, GFP_KERNEL), (char *)nullptr);

	const char *lit = "read-only literal";
	KEXPECT_EQ(t, kstrdup_const(lit, GFP_KERNEL), lit); /* no copy of read-only text */
	kfree_const(lit);
	const char *c = kstrdup_const(buf, GFP_KERNEL);
	KEXPECT_NE(t, c, (const char *)buf);
	kfree_const(c);

	char *n = kstrndup("abcdef", 3, GFP_KERNEL);
	KEXPECT_STREQ(t, n, "abc");
	kfree(n);
	char *m = kmemdup_nul("xyz123", 3, GFP_KERNEL);
	KEXPECT_STREQ(t, m, "xyz");
	kfree(m);
	int src[4] = {1, 2, 3, 4};
	int *md = (int *)kmemdup(src, sizeof(src), GFP_KERNEL);
	KASSERT_TRUE(t, md != nullptr);
	KEXPECT_MEMEQ(t, md, src, sizeof(src));
	kfree(md);

	/* kvmalloc serves large sizes from contiguous pages, or from vmalloc when those fail. */
	u8 *big = (u8 *)kvzalloc(3 * PAGE_SIZE, GFP_KERNEL);
	KASSERT_TRUE(t, big != nullptr);
	KEXPECT_EQ(t, big[3 * PAGE_SIZE - 1], 0);
	kvfree(big);
	void *small = kvmalloc(100, GFP_KERNEL);
	KEXPECT_TRUE(t, small != nullptr);
	kvfree(small);
}

KTEST_SUITE(kmalloc, KTEST_CASE(kmalloc_class_by_size), KTEST_CASE(kmalloc_class_by_flags),
	    KTEST_CASE(kmalloc_alignment_and_overlap), KTEST_CASE(kmalloc_zero_and_large),
	    KTEST_CASE(kmalloc_krealloc), KTEST_CASE(kmalloc_util_helpers));
