/* Object caches and kmalloc: the allocator interface every subsystem uses for kernel objects. */
#pragma once
#include <quarn/types.h>
#include <quarn/gfp.h>
#include <quarn/compiler.h>
#include <quarn/zuru_def.h>

#define SLAB_SANITY_CHECKS    ((slab_flags_t)0x00000100U)
#define SLAB_RED_ZONE         ((slab_flags_t)0x00000400U)
#define SLAB_POISON           ((slab_flags_t)0x00000800U)
#define SLAB_HWCACHE_ALIGN    ((slab_flags_t)0x00002000U)
#define SLAB_CACHE_DMA        ((slab_flags_t)0x00004000U)
#define SLAB_CACHE_DMA32      ((slab_flags_t)0x00008000U)
#define SLAB_STORE_USER       ((slab_flags_t)0x00010000U)
#define SLAB_RECLAIM_ACCOUNT  ((slab_flags_t)0x00020000U)
#define SLAB_PANIC            ((slab_flags_t)0x00040000U)
#define SLAB_DESTROY_BY_RCU   ((slab_flags_t)0x00080000U)
#define SLAB_TYPESAFE_BY_RCU  SLAB_DESTROY_BY_RCU
#define SLAB_MEM_SPREAD       ((slab_flags_t)0x00100000U)
#define SLAB_TRACE            ((slab_flags_t)0x00200000U)
#define SLAB_NO_LEAK_TRACE    ((slab_flags_t)0x00800000U)
#define SLAB_ACCOUNT          ((slab_flags_t)0x04000000U)
#define SLAB_DEACTIVATED      ((slab_flags_t)0x10000000U)
#define SLAB_CMPXCHG_DOUBLE   ((slab_flags_t)0x40000000U)
#define SLAB_OBJECT_POISON    ((slab_flags_t)0x80000000U)

#define SLAB_DEBUG_FLAGS (SLAB_SANITY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER | SLAB_TRACE)

/* Size 0 answers this marker; kfree and ksize treat it as nothing allocated. */
#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

#define KMALLOC_SHIFT_HIGH 13
#define KMALLOC_SHIFT_LOW 3
#define KMALLOC_MAX_CACHE_SIZE (1UL << KMALLOC_SHIFT_HIGH)
#define KMALLOC_MIN_SIZE 8
#define ARCH_KMALLOC_MINALIGN 8

enum kmalloc_cache_type { KMALLOC_NORMAL = 0, KMALLOC_RECLAIM, KMALLOC_DMA, NR_KMALLOC_TYPES };
extern struct kmem_cache *kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1];

enum slab_state { DOWN = 0, PARTIAL = 1, PARTIAL_NODE = 2, UP = 3, FULL = 4 };
extern enum slab_state slab_state;

struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
				     slab_flags_t flags, void (*ctor)(void *));
struct kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
					      slab_flags_t flags, unsigned int useroffset,
					      unsigned int usersize, void (*ctor)(void *));
void kmem_cache_destroy(struct kmem_cache *s);
int kmem_cache_shrink(struct kmem_cache *s);
unsigned int kmem_cache_size(struct kmem_cache *s);

void *kmem_cache_alloc(struct kmem_cache *s, gfp_t flags) __malloc;
void *kmem_cache_alloc_node(struct kmem_cache *s, gfp_t flags, int node) __malloc;
void *kmem_cache_alloc_trace(struct kmem_cache *s, gfp_t flags, size_t size) __malloc;
void kmem_cache_free(struct kmem_cache *s, void *x);
int kmem_cache_alloc_bulk(struct kmem_cache *s, gfp_t flags, size_t size, void **p);
void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p);
static inline void *kmem_cache_zalloc(struct kmem_cache *s, gfp_t flags)
{
	return kmem_cache_alloc(s, flags | __GFP_ZERO);
}

/* A cache named after a struct, sized and aligned for it. */
#define KMEM_CACHE(__struct, __flags) \
	kmem_cache_create(#__struct, sizeof(struct __struct), __alignof__(struct __struct), (__flags), nullptr)

void *__kmalloc(size_t size, gfp_t flags) __malloc;
void *__kmalloc_node(size_t size, gfp_t flags, int node) __malloc;
void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller) __malloc;
void *kmalloc_order(size_t size, gfp_t flags, unsigned int order) __malloc;
struct kmem_cache *kmalloc_slab(size_t size, gfp_t flags);
void kfree(const void *x);
void kzfree(const void *x);
size_t ksize(const void *x);
size_t __ksize(const void *x);
void *__krealloc(const void *p, size_t new_size, gfp_t flags);
void *krealloc(const void *p, size_t new_size, gfp_t flags);

/* True once kmalloc can serve requests. */
bool slab_is_available(void);

/* The size class (index into kmalloc_caches) of a request of 1 to KMALLOC_MAX_CACHE_SIZE bytes. */
static __always_inline constexpr unsigned int kmalloc_index(size_t size)
{
	if (size <= 8)
		return 3;
	if (size <= 16)
		return 4;
	if (size <= 32)
		return 5;
	if (size <= 64)
		return 6;
	if (size <= 96)
		return 1;
	if (size <= 128)
		return 7;
	if (size <= 192)
		return 2;
	unsigned int index = 8;
	while ((1UL << index) < size)
		index++;
	return index;
}

/* The row of kmalloc_caches that serves a request with these flags. */
static __always_inline enum kmalloc_cache_type kmalloc_type(gfp_t flags)
{
	if (likely(!(flags & (__GFP_DMA | __GFP_RECLAIMABLE))))
		return KMALLOC_NORMAL;
	return (flags & __GFP_DMA) ? KMALLOC_DMA : KMALLOC_RECLAIM;
}

/*
 * A constant size that fits a class picks its cache at compile time; everything else (size 0,
 * sizes above the largest class, sizes known only at run time) goes through __kmalloc. Before
 * the caches exist the table holds null and the allocation fails, as kmalloc_slab's would.
 */
static __always_inline void *kmalloc(size_t size, gfp_t flags)
{
	if (__builtin_constant_p(size) && size && size <= KMALLOC_MAX_CACHE_SIZE)
		return kmem_cache_alloc_trace(kmalloc_caches[kmalloc_type(flags)][kmalloc_index(size)],
					      flags, size);
	return __kmalloc(size, flags);
}
static inline void *kmalloc_node(size_t size, gfp_t flags, int node) { return __kmalloc_node(size, flags, node); }
static inline void *kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }
static inline void *kzalloc_node(size_t size, gfp_t flags, int node)
{
	return kmalloc_node(size, flags | __GFP_ZERO, node);
}
static inline void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return __kmalloc(bytes, flags);
}
static inline void *kcalloc(size_t n, size_t size, gfp_t flags) { return kmalloc_array(n, size, flags | __GFP_ZERO); }
static inline void *krealloc_array(void *p, size_t n, size_t size, gfp_t flags)
{
	size_t bytes;
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return krealloc(p, bytes, flags);
}

/* Memory-management helpers built on kmalloc. */
char *kstrdup(const char *s, gfp_t gfp) __malloc;
const char *kstrdup_const(const char *s, gfp_t gfp);
char *kstrndup(const char *s, size_t max, gfp_t gfp) __malloc;
void kfree_const(const void *x);
void *kmemdup(const void *src, size_t len, gfp_t gfp) __malloc;
char *kmemdup_nul(const char *s, size_t len, gfp_t gfp) __malloc;
void *kvmalloc_node(size_t size, gfp_t flags, int node) __malloc;
static inline void *kvmalloc(size_t size, gfp_t flags) { return kvmalloc_node(size, flags, NUMA_NO_NODE); }
static inline void *kvzalloc(size_t size, gfp_t flags) { return kvmalloc(size, flags | __GFP_ZERO); }
static inline void *kvmalloc_array(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return kvmalloc(bytes, flags);
}
static inline void *kvcalloc(size_t n, size_t size, gfp_t flags) { return kvmalloc_array(n, size, flags | __GFP_ZERO); }
void kvfree(const void *addr);

