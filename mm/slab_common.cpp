/*
 * The cache layer shared by every cache: creation with argument checks and merging, destruction,
 * the kmalloc size classes, variable-size allocation, kfree, ksize and krealloc.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/err.h>
#include <quarn/log2.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/bug.h>
#include <quarn/panic.h>
#include <quarn/vmstat.h>
#include <quarn/page-flags.h>
#include <quarn/rcupdate.h>
#include <asm/processor.h>
#include "zuru_internal.h"

enum slab_state slab_state;

/* The object allocator serves kmalloc from here on. */
bool slab_is_available(void)
{
	return slab_state >= UP;
}
LIST_HEAD(slab_caches);
LIST_HEAD(slab_root_caches);
DEFINE_SPINLOCK(slab_mutex);
bool slab_nomerge;

struct kmem_cache *kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1];

constexpr slab_flags_t SLAB_NEVER_MERGE =
	SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER | SLAB_TRACE | SLAB_DESTROY_BY_RCU | SLAB_NO_LEAK_TRACE;
constexpr slab_flags_t SLAB_MERGE_SAME = SLAB_RECLAIM_ACCOUNT | SLAB_CACHE_DMA | SLAB_CACHE_DMA32 | SLAB_ACCOUNT;
constexpr slab_flags_t SLAB_FLAGS_PERMITTED =
	SLAB_SANITY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_HWCACHE_ALIGN | SLAB_CACHE_DMA |
	SLAB_CACHE_DMA32 | SLAB_STORE_USER | SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_DESTROY_BY_RCU |
	SLAB_MEM_SPREAD | SLAB_TRACE | SLAB_NO_LEAK_TRACE | SLAB_ACCOUNT;
constexpr slab_flags_t CACHE_CREATE_MASK = SLAB_FLAGS_PERMITTED & ~SLAB_MEM_SPREAD;
static_assert(SLAB_NEVER_MERGE == 0xa90c00 && SLAB_MERGE_SAME == 0x402c000);
static_assert(SLAB_FLAGS_PERMITTED == 0x04bfed00 && CACHE_CREATE_MASK == 0x04afed00);

static int __init setup_slab_nomerge(char *str)
{
	(void)str;
	slab_nomerge = true;
	return 1;
}
__setup("slab_nomerge", setup_slab_nomerge);
__setup_param("zuru_nomerge", zuru_nomerge, setup_slab_nomerge, 0);

static unsigned int cache_line(void)
{
	int a = boot_cpu_data.x86_cache_alignment;
	return a > 0 ? (unsigned int)a : 64;
}

unsigned int calculate_alignment(slab_flags_t flags, unsigned int align, unsigned int size)
{
	if (flags & SLAB_HWCACHE_ALIGN) {
		unsigned int ralign = cache_line();
		while (size <= ralign / 2)
			ralign /= 2;
		align = max(align, ralign);
	}
	if (align < ARCH_KMALLOC_MINALIGN)
		align = ARCH_KMALLOC_MINALIGN;
	return ALIGN(align, (unsigned int)sizeof(void *));
}

int slab_unmergeable(struct kmem_cache *s)
{
	if (slab_nomerge || (s->flags & SLAB_NEVER_MERGE))
		return 1;
	if (s->ctor || s->usersize)
		return 1;
	return s->refcount < 0;
}

static struct kmem_cache *find_mergeable(unsigned int size, unsigned int align, slab_flags_t flags,
					 const char *name, void (*ctor)(void *))
{
	if (slab_nomerge || ctor)
		return nullptr;
	size = ALIGN(size, (unsigned int)sizeof(void *));
	align = calculate_alignment(flags, align, size);
	size = ALIGN(size, align);
	flags = kmem_cache_flags(size, flags, name, nullptr);
	if (flags & SLAB_NEVER_MERGE)
		return nullptr;
	struct kmem_cache *s;
	list_for_each_entry_reverse(s, &slab_root_caches, root_list) {
		if (slab_unmergeable(s) || size > s->size)
			continue;
		if ((flags & SLAB_MERGE_SAME) != (s->flags & SLAB_MERGE_SAME))
			continue;
		if (s->size & (align - 1))
			continue;
		if (s->size - size >= sizeof(void *))
			continue;
		return s;
	}
	return nullptr;
}

struct kmem_cache *__kmem_cache_alias(const char *name, unsigned int size, unsigned int align,
				      slab_flags_t flags, void (*ctor)(void *))
{
	struct kmem_cache *s = find_mergeable(size, align, flags, name, ctor);
	if (s) {
		s->refcount++;
		s->object_size = max(s->object_size, size);
		s->inuse = max(s->inuse, ALIGN(size, (unsigned int)sizeof(void *)));
	}
	return s;
}

static struct kmem_cache *create_cache(const char *name, unsigned int object_size, unsigned int align,
				       slab_flags_t flags, unsigned int useroffset, unsigned int usersize,
				       void (*ctor)(void *))
{
	if (WARN_ON(useroffset + usersize > object_size))
		useroffset = usersize = 0;
	struct kmem_cache *s = (struct kmem_cache *)kmem_cache_zalloc(kmem_cache, GFP_KERNEL);
	if (!s)
		return (struct kmem_cache *)ERR_PTR(-ENOMEM);
	s->name = name;
	s->size = s->object_size = object_size;
	s->align = align;
	s->ctor = ctor;
	s->useroffset = useroffset;
	s->usersize = usersize;
	int err = __kmem_cache_create(s, flags);
	if (err) {
		kmem_cache_free(kmem_cache, s);
		return (struct kmem_cache *)ERR_PTR(err);
	}
	s->refcount = 1;
	list_add(&s->list, &slab_caches);
	list_add(&s->root_list, &slab_root_caches);
	return s;
}

struct kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
					      slab_flags_t flags, unsigned int useroffset,
					      unsigned int usersize, void (*ctor)(void *))
{
	struct kmem_cache *s = nullptr;
	const char *cache_name;
	int err = 0;
	bool merged = false;
	spin_lock(&slab_mutex);

	if (flags & ~SLAB_FLAGS_PERMITTED) {
		err = -EINVAL;
		goto out_unlock;
	}
	flags &= CACHE_CREATE_MASK;
	if (WARN_ON(!usersize && useroffset) || WARN_ON(size < usersize || size - usersize < useroffset))
		usersize = useroffset = 0;
	if (!usersize)
		s = __kmem_cache_alias(name, size, align, flags, ctor);
	if (s) {
		merged = true;
		goto out_unlock;
	}
	cache_name = kstrdup_const(name, GFP_KERNEL);
	if (!cache_name) {
		err = -ENOMEM;
		goto out_unlock;
	}
	s = create_cache(cache_name, size, calculate_alignment(flags, align, size), flags, useroffset, usersize,
			 ctor);
	if (IS_ERR(s)) {
		err = (int)PTR_ERR(s);
		kfree_const(cache_name);
		s = nullptr;
	}
out_unlock:
	spin_unlock(&slab_mutex);
	if (!err && s) {
		/* The directory (or, for a merge, the link) is made outside the spin lock: sysfs sleeps. */
		err = merged ? sysfs_slab_alias(s, name) : sysfs_slab_add(s);
		if (err) {
			kmem_cache_destroy(s);
			s = nullptr;
		}
	}
	if (err) {
		if (flags & SLAB_PANIC)
			panic("kmem_cache_create: Failed to create slab '%s'. Error %d\n", name, err);
		pr_warn("kmem_cache_create(%s) failed with error %d\n", name, err);
		dump_stack();
		return nullptr;
	}
	return s;
}

struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
				     slab_flags_t flags, void (*ctor)(void *))
{
	return kmem_cache_create_usercopy(name, size, align, flags, 0, 0, ctor);
}

/* Frees a cache record; the last reference to its sysfs directory ends here. */
void kmem_cache_release(struct kmem_cache *s)
{
	__kmem_cache_release(s);
	kfree_const(s->name);
	kmem_cache_free(kmem_cache, s);
}

/* Unlinks an empty cache; the caller drops its record once sysfs and RCU are done with it. */
static int shutdown_cache(struct kmem_cache *s)
{
	if (__kmem_cache_shutdown(s) != 0)
		return -EBUSY;
	list_del(&s->root_list);
	list_del(&s->list);
	return 0;
}

/*
 * The record goes once its directory is gone; a SLAB_DESTROY_BY_RCU cache waits for the RCU
 * callbacks of its last slabs first, since they still name it.
 */
void kmem_cache_destroy(struct kmem_cache *s)
{
	if (unlikely(!s))
		return;
	spin_lock(&slab_mutex);
	s->refcount--;
	if (s->refcount) {
		spin_unlock(&slab_mutex);
		return;
	}
	int err = shutdown_cache(s);
	if (err) {
		pr_err("kmem_cache_destroy %s: Slab cache still has objects\n", s->name);
		dump_stack();
	}
	spin_unlock(&slab_mutex);
	if (err)
		return;
	sysfs_slab_unlink(s);
	if (s->flags & SLAB_DESTROY_BY_RCU)
		rcu_barrier();
	sysfs_slab_release(s);
}

int kmem_cache_shrink(struct kmem_cache *s)
{
	return __kmem_cache_shrink(s);
}

unsigned int kmem_cache_size(struct kmem_cache *s) { return s->object_size; }

/* ---- boot caches and kmalloc classes ------------------------------------------------- */

void __init create_boot_cache(struct kmem_cache *s, const char *name, unsigned int size, slab_flags_t flags,
			      unsigned int useroffset, unsigned int usersize)
{
	unsigned int align = ARCH_KMALLOC_MINALIGN;
	s->name = name;
	s->size = s->object_size = size;
	if (is_power_of_2(size) && size >= 8)
		align = size;
	s->align = calculate_alignment(flags, align, size);
	s->useroffset = useroffset;
	s->usersize = usersize;
	int err = __kmem_cache_create(s, flags);
	if (err)
		panic("Creation of kmalloc slab %s size=%u failed. Reason %d\n", name, size, err);
	s->refcount = -1;
}

static struct kmem_cache *__init create_kmalloc_cache(const char *name, unsigned int size, slab_flags_t flags,
						      unsigned int useroffset, unsigned int usersize)
{
	struct kmem_cache *s = (struct kmem_cache *)kmem_cache_zalloc(kmem_cache, GFP_NOWAIT);
	if (!s)
		panic("Out of memory when creating slab %s\n", name);
	create_boot_cache(s, name, size, flags, useroffset, usersize);
	list_add(&s->list, &slab_caches);
	list_add(&s->root_list, &slab_root_caches);
	s->refcount = 1;
	return s;
}

struct kmalloc_info_struct {
	const char *name;
	unsigned int size;
};
static constexpr kmalloc_info_struct kmalloc_info[] = {
	{nullptr, 0},        {"kmalloc-96", 96},   {"kmalloc-192", 192}, {"kmalloc-8", 8},
	{"kmalloc-16", 16},  {"kmalloc-32", 32},   {"kmalloc-64", 64},   {"kmalloc-128", 128},
	{"kmalloc-256", 256}, {"kmalloc-512", 512}, {"kmalloc-1k", 1024}, {"kmalloc-2k", 2048},
	{"kmalloc-4k", 4096}, {"kmalloc-8k", 8192},
};

static constexpr u8 size_index[24] = {3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1, 7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2};

/*
 * The inline kmalloc resolves constant sizes with kmalloc_index: it must pick the class
 * kmalloc_slab picks.
 */
static constexpr bool kmalloc_index_agrees(void)
{
	for (size_t size = 1; size <= KMALLOC_MAX_CACHE_SIZE; size++) {
		unsigned int want = 0;
		if (size <= 192) {
			want = size_index[(size - 1) / 8];
		} else {
			while ((1UL << want) < size)
				want++;
		}
		if (kmalloc_index(size) != want)
			return false;
	}
	return true;
}
static_assert(kmalloc_index_agrees(), "kmalloc_index and size_index disagree");

/* Names of the reclaimable and DMA classes, kept for the life of the system. */
static char kmalloc_names[2][KMALLOC_SHIFT_HIGH + 1][24];

static const char *__init kmalloc_cache_name(char *buf, const char *prefix, unsigned int size)
{
	static const char units[3] = {'\0', 'k', 'M'};
	int idx = 0;
	while (size >= 1024 && (size % 1024 == 0)) {
		size /= 1024;
		idx++;
	}
	if (units[idx])
		snprintf(buf, 24, "%s-%u%c", prefix, size, units[idx]);
	else
		snprintf(buf, 24, "%s-%u", prefix, size);
	return buf;
}

static void __init new_kmalloc_cache(int idx, enum kmalloc_cache_type type, slab_flags_t flags)
{
	const char *name = kmalloc_info[idx].name;
	if (type == KMALLOC_RECLAIM) {
		flags |= SLAB_RECLAIM_ACCOUNT;
		name = kmalloc_cache_name(kmalloc_names[0][idx], "kmalloc-rcl", kmalloc_info[idx].size);
	}
	kmalloc_caches[type][idx] =
		create_kmalloc_cache(name, kmalloc_info[idx].size, flags, 0, kmalloc_info[idx].size);
}

void __init create_kmalloc_caches(slab_flags_t flags)
{
	for (int type = KMALLOC_NORMAL; type <= KMALLOC_RECLAIM; type++) {
		for (int i = KMALLOC_SHIFT_LOW; i <= KMALLOC_SHIFT_HIGH; i++) {
			if (!kmalloc_caches[type][i])
				new_kmalloc_cache(i, (enum kmalloc_cache_type)type, flags);
			if (i == 6 && !kmalloc_caches[type][1])
				new_kmalloc_cache(1, (enum kmalloc_cache_type)type, flags);
			if (i == 7 && !kmalloc_caches[type][2])
				new_kmalloc_cache(2, (enum kmalloc_cache_type)type, flags);
		}
	}
	slab_state = UP;
	for (int i = 0; i <= KMALLOC_SHIFT_HIGH; i++) {
		struct kmem_cache *s = kmalloc_caches[KMALLOC_NORMAL][i];
		if (s) {
			unsigned int size = kmalloc_info[i].size;
			const char *n = kmalloc_cache_name(kmalloc_names[1][i], "dma-kmalloc", size);
			BUG_ON(!n);
			kmalloc_caches[KMALLOC_DMA][i] =
				create_kmalloc_cache(n, size, SLAB_CACHE_DMA | flags, 0, size);
		}
	}
}

struct kmem_cache *kmalloc_slab(size_t size, gfp_t flags)
{
	unsigned int index;
	if (size <= 192) {
		if (!size)
			return (struct kmem_cache *)ZERO_SIZE_PTR;
		index = size_index[(size - 1) / 8];
	} else {
		if (WARN_ON_ONCE(size > KMALLOC_MAX_CACHE_SIZE))
			return nullptr;
		index = (unsigned int)fls((unsigned int)(size - 1));
	}
	return kmalloc_caches[kmalloc_type(flags)][index];
}

void *kmalloc_order(size_t size, gfp_t flags, unsigned int order)
{
	(void)size;
	flags |= __GFP_COMP;
	struct page *page = alloc_pages(flags, order);
	if (!page)
		return nullptr;
	mod_node_page_state(page_pgdat(page), NR_SLAB_UNRECLAIMABLE, 1L << order);
	return page_address(page);
}

static void *kmalloc_large_node(size_t size, gfp_t flags, int node)
{
	unsigned int order = (unsigned int)get_order(size);
	struct page *page = node == NUMA_NO_NODE ? alloc_pages(flags | __GFP_COMP, order)
						 : __alloc_pages_node(node, flags | __GFP_COMP, order);
	if (!page)
		return nullptr;
	mod_node_page_state(page_pgdat(page), NR_SLAB_UNRECLAIMABLE, 1L << order);
	return page_address(page);
}

static __always_inline void *do_kmalloc(size_t size, gfp_t flags, int node, unsigned long caller)
{
	if (unlikely(size > KMALLOC_MAX_CACHE_SIZE)) {
		if (node == NUMA_NO_NODE)
			return kmalloc_order(size, flags, (unsigned int)get_order(size));
		return kmalloc_large_node(size, flags, node);
	}
	struct kmem_cache *s = kmalloc_slab(size, flags);
	if (unlikely(ZERO_OR_NULL_PTR(s)))
		return s;
	return slab_alloc_node(s, flags, node, caller);
}

void *__kmalloc(size_t size, gfp_t flags) { return do_kmalloc(size, flags, NUMA_NO_NODE, _RET_IP_); }
void *__kmalloc_node(size_t size, gfp_t flags, int node) { return do_kmalloc(size, flags, node, _RET_IP_); }
void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller)
{
	return do_kmalloc(size, flags, NUMA_NO_NODE, caller);
}

void kfree(const void *x)
{
	if (unlikely(ZERO_OR_NULL_PTR(x)))
		return;
	struct page *page = virt_to_page(x);
	struct page *head = compound_head(page);
	if (unlikely(!PageSlab(head))) {
		unsigned int order = compound_order(head);
		BUG_ON(!PageCompound(head)); /* neither slab nor a large kmalloc block */
		mod_node_page_state(page_pgdat(head), NR_SLAB_UNRECLAIMABLE, -(1L << order));
		__free_pages(head, order);
		return;
	}
	slab_free_one(head->slab_cache, head, (void *)x, _RET_IP_);
}

size_t __ksize(const void *object)
{
	if (unlikely(object == ZERO_SIZE_PTR))
		return 0;
	struct page *page = compound_head(virt_to_page(object));
	if (unlikely(!PageSlab(page))) {
		WARN_ON(!PageCompound(page));
		return PAGE_SIZE << compound_order(page);
	}
	struct kmem_cache *s = page->slab_cache;
	if (s->flags & (SLAB_RED_ZONE | SLAB_POISON))
		return s->object_size;
	if (s->flags & (SLAB_DESTROY_BY_RCU | SLAB_STORE_USER))
		return s->inuse;
	return s->size;
}

size_t ksize(const void *objp)
{
	if (WARN_ON_ONCE(!objp))
		return 0;
	return __ksize(objp);
}

void kzfree(const void *p)
{
	if (unlikely(ZERO_OR_NULL_PTR(p)))
		return;
	memset((void *)p, 0, ksize(p));
	kfree(p);
}

void *__krealloc(const void *p, size_t new_size, gfp_t flags)
{
	if (unlikely(!new_size))
		return ZERO_SIZE_PTR;
	size_t ks = p ? ksize(p) : 0;
	if (ks >= new_size)
		return (void *)p;
	void *ret = __kmalloc_track_caller(new_size, flags, _RET_IP_);
	if (ret && p)
		memcpy(ret, p, ks);
	return ret;
}

void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
	if (unlikely(!new_size)) {
		kfree(p);
		return ZERO_SIZE_PTR;
	}
	if (!p)
		return __kmalloc_track_caller(new_size, flags, _RET_IP_);
	void *ret = __krealloc(p, new_size, flags);
	if (ret && p != ret)
		kfree(p);
	return ret;
}
