/*
 * Allocation flags (gfp_t), how they choose a zone, a migrate type and a zone list, and the
 * page allocator's entry points.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/mmzone.h>
#include <quarn/topology.h>

struct page;

enum : gfp_t {
	___GFP_DMA = 0x01u,
	___GFP_HIGHMEM = 0x02u,
	___GFP_DMA32 = 0x04u,
	___GFP_MOVABLE = 0x08u,
	___GFP_RECLAIMABLE = 0x10u,
	___GFP_HIGH = 0x20u,
	___GFP_IO = 0x40u,
	___GFP_FS = 0x80u,
	___GFP_ZERO = 0x100u,
	___GFP_ATOMIC = 0x200u,
	___GFP_DIRECT_RECLAIM = 0x400u,
	___GFP_RAROZE_RECLAIM = 0x800u,
	___GFP_WRITE = 0x1000u,
	___GFP_NOWARN = 0x2000u,
	___GFP_RETRY_MAYFAIL = 0x4000u,
	___GFP_NOFAIL = 0x8000u,
	___GFP_NORETRY = 0x10000u,
	___GFP_MEMALLOC = 0x20000u,
	___GFP_COMP = 0x40000u,
	___GFP_NOMEMALLOC = 0x80000u,
	___GFP_HARDWALL = 0x100000u,
	___GFP_THISNODE = 0x200000u,
	___GFP_ACCOUNT = 0x400000u,
};

#define __GFP_DMA            ((gfp_t)___GFP_DMA)
#define __GFP_HIGHMEM        ((gfp_t)___GFP_HIGHMEM)
#define __GFP_DMA32          ((gfp_t)___GFP_DMA32)
#define __GFP_MOVABLE        ((gfp_t)___GFP_MOVABLE)
#define GFP_ZONEMASK         (__GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32 | __GFP_MOVABLE)
#define __GFP_RECLAIMABLE    ((gfp_t)___GFP_RECLAIMABLE)
#define __GFP_WRITE          ((gfp_t)___GFP_WRITE)
#define __GFP_HARDWALL       ((gfp_t)___GFP_HARDWALL)
#define __GFP_THISNODE       ((gfp_t)___GFP_THISNODE)
#define __GFP_ACCOUNT        ((gfp_t)___GFP_ACCOUNT)
#define GFP_MOVABLE_MASK     (__GFP_RECLAIMABLE | __GFP_MOVABLE)
#define GFP_MOVABLE_SHIFT    3
#define __GFP_ATOMIC         ((gfp_t)___GFP_ATOMIC)
#define __GFP_HIGH           ((gfp_t)___GFP_HIGH)
#define __GFP_MEMALLOC       ((gfp_t)___GFP_MEMALLOC)
#define __GFP_NOMEMALLOC     ((gfp_t)___GFP_NOMEMALLOC)
#define __GFP_IO             ((gfp_t)___GFP_IO)
#define __GFP_FS             ((gfp_t)___GFP_FS)
#define __GFP_DIRECT_RECLAIM ((gfp_t)___GFP_DIRECT_RECLAIM)
#define __GFP_RAROZE_RECLAIM ((gfp_t)___GFP_RAROZE_RECLAIM)
#define __GFP_RECLAIM        ((gfp_t)(___GFP_DIRECT_RECLAIM | ___GFP_RAROZE_RECLAIM))
#define __GFP_RETRY_MAYFAIL  ((gfp_t)___GFP_RETRY_MAYFAIL)
#define __GFP_NOFAIL         ((gfp_t)___GFP_NOFAIL)
#define __GFP_NORETRY        ((gfp_t)___GFP_NORETRY)
#define __GFP_NOWARN         ((gfp_t)___GFP_NOWARN)
#define __GFP_COMP           ((gfp_t)___GFP_COMP)
#define __GFP_ZERO           ((gfp_t)___GFP_ZERO)
#define __GFP_BITS_SHIFT     23
#define __GFP_BITS_MASK      ((gfp_t)((1u << __GFP_BITS_SHIFT) - 1))

#define GFP_ATOMIC           (__GFP_HIGH | __GFP_ATOMIC | __GFP_RAROZE_RECLAIM)
#define GFP_KERNEL           (__GFP_RECLAIM | __GFP_IO | __GFP_FS)
#define GFP_KERNEL_ACCOUNT   (GFP_KERNEL | __GFP_ACCOUNT)
#define GFP_NOWAIT           (__GFP_RAROZE_RECLAIM)
#define GFP_NOIO             (__GFP_RECLAIM)
#define GFP_NOFS             (__GFP_RECLAIM | __GFP_IO)
#define GFP_USER             (__GFP_RECLAIM | __GFP_IO | __GFP_FS | __GFP_HARDWALL)
#define GFP_DMA              __GFP_DMA
#define GFP_DMA32            __GFP_DMA32
#define GFP_HIGHUSER         (GFP_USER | __GFP_HIGHMEM)
#define GFP_HIGHUSER_MOVABLE (GFP_HIGHUSER | __GFP_MOVABLE)
#define GFP_TRANSHUGE_LIGHT  ((GFP_HIGHUSER_MOVABLE | __GFP_COMP | __GFP_NOMEMALLOC | __GFP_NOWARN) & ~__GFP_RECLAIM)
#define GFP_TRANSHUGE        (GFP_TRANSHUGE_LIGHT | __GFP_DIRECT_RECLAIM)

static_assert(GFP_TRANSHUGE == 0x1c24ca && GFP_TRANSHUGE_LIGHT == 0x1c20ca, "huge-page masks");
static_assert(GFP_HIGHUSER_MOVABLE == 0x100cca && GFP_USER == 0x100cc0, "user masks");
static_assert(GFP_KERNEL == 0xcc0 && GFP_ATOMIC == 0xa20 && GFP_NOFS == 0xc40, "kernel masks");

/* Packed table of sixteen 2-bit zone numbers indexed by the four zone-modifier bits. */
constexpr u32 GFP_ZONE_TABLE = 0x1320122;
static inline enum zone_type gfp_zone(gfp_t flags)
{
	unsigned int bit = flags & GFP_ZONEMASK;
	return (enum zone_type)((GFP_ZONE_TABLE >> (bit * 2)) & 3);
}

static inline int gfpflags_to_migratetype(const gfp_t gfp_flags)
{
	if (unlikely(page_group_by_mobility_disabled))
		return MIGRATE_UNMOVABLE;
	return (int)((gfp_flags & GFP_MOVABLE_MASK) >> GFP_MOVABLE_SHIFT);
}

static inline bool gfpflags_allow_blocking(const gfp_t gfp_flags)
{
	return !!(gfp_flags & __GFP_DIRECT_RECLAIM);
}

static inline int gfp_zonelist(gfp_t flags)
{
	return (flags & __GFP_THISNODE) ? ZONELIST_NOFALLBACK : ZONELIST_FALLBACK;
}
static inline struct zonelist *node_zonelist(int nid, gfp_t flags)
{
	return NODE_DATA(nid)->node_zonelists + gfp_zonelist(flags);
}

extern gfp_t gfp_allowed_mask;
bool gfp_pfmemalloc_allowed(gfp_t gfp_mask);

/* Entry points: null on failure, never a partial result. */
struct page *__alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order, int preferred_nid,
				    nodemask_t *nodemask);
static inline struct page *__alloc_pages(gfp_t gfp_mask, unsigned int order, int preferred_nid)
{
	return __alloc_pages_nodemask(gfp_mask, order, preferred_nid, nullptr);
}
static inline struct page *__alloc_pages_node(int nid, gfp_t gfp_mask, unsigned int order)
{
	return __alloc_pages(gfp_mask, order, nid);
}
static inline struct page *alloc_pages_node(int nid, gfp_t gfp_mask, unsigned int order)
{
	if (nid == NUMA_NO_NODE)
		nid = numa_mem_id();
	return __alloc_pages_node(nid, gfp_mask, order);
}
/* Without memory policies, the current task allocates on its CPU's node. */
struct page *alloc_pages_current(gfp_t gfp_mask, unsigned int order);
static inline struct page *alloc_pages(gfp_t gfp_mask, unsigned int order)
{
	return alloc_pages_current(gfp_mask, order);
}
#define alloc_page(gfp_mask) alloc_pages(gfp_mask, 0)

unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order);
unsigned long get_zeroed_page(gfp_t gfp_mask);
#define __get_free_page(gfp_mask) __get_free_pages((gfp_mask), 0)
void *alloc_pages_exact(size_t size, gfp_t gfp_mask);
void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp_mask);
void free_pages_exact(void *virt, size_t size);

void __free_pages(struct page *page, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);
void free_unref_page(struct page *page);
void free_unref_page_list(struct list_head *list);
#define __free_page(page) __free_pages((page), 0)
#define free_page(addr) free_pages((addr), 0)

struct page_frag_cache;
void *page_frag_alloc(struct page_frag_cache *nc, unsigned int fragsz, gfp_t gfp_mask);
void page_frag_free(void *addr);
void __page_frag_cache_drain(struct page *page, unsigned int count);

void drain_zone_pages(struct zone *zone, struct per_cpu_pages *pcp);
void drain_all_pages(struct zone *zone);
void drain_local_pages(struct zone *zone);

void page_alloc_init_late(void);
void setup_per_cpu_pageset(void);
void page_alloc_init(void);

/* Suspend: allocations may not start I/O while storage is going down. */
void pm_restrict_gfp_mask(void);
void pm_restore_gfp_mask(void);
bool pm_suspended_storage(void);

/* Contiguous ranges and free-block operations. */
int alloc_contig_range(unsigned long start, unsigned long end, unsigned int migratetype,
		       gfp_t gfp_mask);
void free_contig_range(unsigned long pfn, unsigned int nr_pages);
