/* Boot memory allocator: the lists of RAM and reserved physical ranges, allocation from their gaps. */
#pragma once
#include <quarn/types.h>
#include <quarn/numa.h>

struct pglist_data;

#define SMP_CACHE_BYTES 64


#define INIT_MEMBLOCK_REGIONS          128
#define INIT_MEMBLOCK_RESERVED_REGIONS INIT_MEMBLOCK_REGIONS

/* Allocation limits: ANYWHERE is no limit at all, ACCESSIBLE (and KASAN) mean `current_limit`. */
#define MEMBLOCK_ALLOC_ANYWHERE   (~(phys_addr_t)0)
#define MEMBLOCK_ALLOC_ACCESSIBLE 0
#define MEMBLOCK_ALLOC_KASAN      1
#define MEMBLOCK_LOW_LIMIT        0
#define ARCH_LOW_ADDRESS_LIMIT    0xffffffffUL

enum memblock_flags : unsigned int {
	MEMBLOCK_NONE = 0x0,    /* no special request */
	MEMBLOCK_HOTPLUG = 0x1, /* may be hot-removed later */
	MEMBLOCK_MIRROR = 0x2,  /* hardware-mirrored memory */
	MEMBLOCK_NOMAP = 0x4,   /* must stay out of the kernel's direct map */
};

constexpr memblock_flags operator|(memblock_flags a, memblock_flags b)
{
	return (memblock_flags)((unsigned int)a | (unsigned int)b);
}
constexpr memblock_flags operator&(memblock_flags a, memblock_flags b)
{
	return (memblock_flags)((unsigned int)a & (unsigned int)b);
}
constexpr memblock_flags operator~(memblock_flags a)
{
	return (memblock_flags)(~(unsigned int)a);
}

struct memblock_region {
	phys_addr_t base;
	phys_addr_t size;
	enum memblock_flags flags;
	int nid; /* MAX_NUMNODES: no particular node */
};

/* Regions sorted by base, never overlapping; an empty type holds one region of size 0. */
struct memblock_type {
	unsigned long cnt;
	unsigned long max;
	phys_addr_t total_size;
	struct memblock_region *regions;
	const char *name;
};

struct memblock {
	bool bottom_up; /* allocate from low addresses upwards */
	phys_addr_t current_limit;
	struct memblock_type memory;
	struct memblock_type reserved;
};

extern struct memblock memblock;
extern int memblock_debug;
extern int memblock_can_resize;
extern bool system_has_some_mirror;
extern unsigned long min_low_pfn, max_low_pfn, max_pfn;
extern unsigned long long max_possible_pfn;

/* Range lists: 0 or a negative errno (-ENOMEM when an array cannot grow). */
int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid);
int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_remove(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_free(phys_addr_t base, phys_addr_t size);
/* Un-reserves memory handed out by memblock_alloc (virtual address). */
void memblock_free(void *ptr, size_t size);
int memblock_add_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size, int nid,
		       enum memblock_flags flags);
int memblock_remove_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size);
int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_mark_mirror(phys_addr_t base, phys_addr_t size);
int memblock_mark_nomap(phys_addr_t base, phys_addr_t size);
int memblock_clear_nomap(phys_addr_t base, phys_addr_t size);
int memblock_set_node(phys_addr_t base, phys_addr_t size, struct memblock_type *type, int nid);

/* Allocation (boot only): 0 / NULL when nothing fits; never panics. */
phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
					phys_addr_t end, int nid, enum memblock_flags flags);
phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
				   phys_addr_t align);
phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				     phys_addr_t end, int nid);
phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				      phys_addr_t end);
phys_addr_t memblock_phys_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid);
void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
			     phys_addr_t max_addr, int nid);
void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				 phys_addr_t max_addr, int nid);
/* Zeroed memory anywhere below the current limit, as a direct-map pointer; NULL when none. */
void *memblock_alloc(phys_addr_t size, phys_addr_t align);

static inline phys_addr_t memblock_phys_alloc(phys_addr_t size, phys_addr_t align)
{
	return memblock_phys_alloc_range(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE);
}
static inline void *memblock_alloc_raw(phys_addr_t size, phys_addr_t align)
{
	return memblock_alloc_try_nid_raw(size, align, MEMBLOCK_LOW_LIMIT, MEMBLOCK_ALLOC_ACCESSIBLE,
					  NUMA_NO_NODE);
}
static inline void *memblock_alloc_from(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr)
{
	return memblock_alloc_try_nid(size, align, min_addr, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
}
static inline void *memblock_alloc_low(phys_addr_t size, phys_addr_t align)
{
	return memblock_alloc_try_nid(size, align, MEMBLOCK_LOW_LIMIT, ARCH_LOW_ADDRESS_LIMIT,
				      NUMA_NO_NODE);
}
static inline void *memblock_alloc_node(phys_addr_t size, phys_addr_t align, int nid)
{
	return memblock_alloc_try_nid(size, align, MEMBLOCK_LOW_LIMIT, MEMBLOCK_ALLOC_ACCESSIBLE, nid);
}

/* Queries. */
phys_addr_t memblock_phys_mem_size(void);
phys_addr_t memblock_reserved_size(void);
phys_addr_t memblock_mem_size(unsigned long limit_pfn);
phys_addr_t memblock_start_of_DRAM(void);
phys_addr_t memblock_end_of_DRAM(void);
bool memblock_is_memory(phys_addr_t addr);
bool memblock_is_map_memory(phys_addr_t addr);
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size);
bool memblock_is_reserved(phys_addr_t addr);
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size);
bool memblock_overlaps_region(struct memblock_type *type, phys_addr_t base, phys_addr_t size);
int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn);
void memblock_set_current_limit(phys_addr_t limit);
phys_addr_t memblock_get_current_limit(void);
void memblock_allow_resize(void);

static inline void memblock_set_bottom_up(bool enable)
{
	memblock.bottom_up = enable;
}
static inline bool memblock_bottom_up(void)
{
	return memblock.bottom_up;
}

/* Limits (boot only). */
void memblock_enforce_memory_limit(phys_addr_t limit);
void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size);
void memblock_mem_limit_remove_map(phys_addr_t limit);
void memblock_trim_memory(phys_addr_t align);

void __memblock_dump_all(void);
static inline void memblock_dump_all(void)
{
	if (memblock_debug)
		__memblock_dump_all();
}

/*
 * Hand-over to the page allocator. Declared for its callers; they are built together with
 * the page allocator, whose page structures and per-block release they need.
 */
unsigned long memblock_free_all(void);
void __memblock_free_late(phys_addr_t base, phys_addr_t size);
static inline void memblock_free_late(phys_addr_t base, phys_addr_t size)
{
	__memblock_free_late(base, size);
}
void memblock_discard(void);
void reset_node_managed_pages(struct pglist_data *pgdat);
void reset_all_zones_managed_pages(void);

/* Region helpers. */
static inline bool memblock_is_hotpluggable(const struct memblock_region *m)
{
	return m->flags & MEMBLOCK_HOTPLUG;
}
static inline bool memblock_is_mirror(const struct memblock_region *m)
{
	return m->flags & MEMBLOCK_MIRROR;
}
static inline bool memblock_is_nomap(const struct memblock_region *m)
{
	return m->flags & MEMBLOCK_NOMAP;
}
static inline int memblock_get_region_node(const struct memblock_region *r)
{
	return r->nid;
}
static inline void memblock_set_region_node(struct memblock_region *r, int nid)
{
	r->nid = nid;
}
static inline unsigned long memblock_region_memory_base_pfn(const struct memblock_region *reg)
{
	return (unsigned long)((reg->base + 4095) >> 12);
}
static inline unsigned long memblock_region_memory_end_pfn(const struct memblock_region *reg)
{
	return (unsigned long)((reg->base + reg->size) >> 12);
}

/*
 * Iterators. The range walks keep a 64-bit cursor: forward walks start at 0, reverse walks at
 * all ones, and both end when the cursor is all ones again.
 */
void __next_mem_range(u64 *idx, int nid, enum memblock_flags flags, struct memblock_type *type_a,
		      struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
		      int *out_nid);
void __next_mem_range_rev(u64 *idx, int nid, enum memblock_flags flags,
			  struct memblock_type *type_a, struct memblock_type *type_b,
			  phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid);
/* Each reserved region; the end is inclusive. */
void __next_reserved_mem_region(u64 *idx, phys_addr_t *out_start, phys_addr_t *out_end);
/* Memory regions of a node (any node for MAX_NUMNODES) as whole pages; cursor from -1 to -1. */
void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn,
			  unsigned long *out_end_pfn, int *out_nid);

#define for_each_mem_range(i, type_a, type_b, nid, flags, p_start, p_end, p_nid)               \
	for (i = 0, __next_mem_range(&i, nid, flags, type_a, type_b, p_start, p_end, p_nid);  \
	     i != (u64)ULLONG_MAX;                                                              \
	     __next_mem_range(&i, nid, flags, type_a, type_b, p_start, p_end, p_nid))

#define for_each_mem_range_rev(i, type_a, type_b, nid, flags, p_start, p_end, p_nid)           \
	for (i = (u64)ULLONG_MAX,                                                               \
	    __next_mem_range_rev(&i, nid, flags, type_a, type_b, p_start, p_end, p_nid);        \
	     i != (u64)ULLONG_MAX;                                                              \
	     __next_mem_range_rev(&i, nid, flags, type_a, type_b, p_start, p_end, p_nid))

/* Free memory: RAM not covered by a reservation. */
#define for_each_free_mem_range(i, nid, flags, p_start, p_end, p_nid)                          \
	for_each_mem_range(i, &memblock.memory, &memblock.reserved, nid, flags, p_start, p_end, \
			   p_nid)

#define for_each_free_mem_range_reverse(i, nid, flags, p_start, p_end, p_nid)                  \
	for_each_mem_range_rev(i, &memblock.memory, &memblock.reserved, nid, flags, p_start,     \
			       p_end, p_nid)

#define for_each_reserved_mem_region(i, p_start, p_end)                                        \
	for (i = 0UL, __next_reserved_mem_region(&i, p_start, p_end); i != (u64)ULLONG_MAX;    \
	     __next_reserved_mem_region(&i, p_start, p_end))

#define for_each_mem_pfn_range(i, nid, p_start, p_end, p_nid)                                  \
	for (i = -1, __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid); i >= 0;             \
	     __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid))

#define for_each_memblock(memblock_type, region)                                               \
	for (region = memblock.memblock_type.regions;                                          \
	     region < (memblock.memblock_type.regions + memblock.memblock_type.cnt); region++)

#define for_each_memblock_type(i, memblock_type, rgn)                                          \
	for (i = 0, rgn = &memblock_type->regions[0]; i < memblock_type->cnt;                  \
	     i++, rgn = &memblock_type->regions[i])
