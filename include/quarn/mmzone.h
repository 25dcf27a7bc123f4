/*
 * Nodes, zones and their free areas, per-CPU page lists and statistics counters, zone lists,
 * and the sparse memory sections that describe which frames have page descriptors.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/atomic.h>
#include <quarn/nodemask.h>
#include <quarn/percpu.h>
#include <quarn/mm_types.h>
#include <quarn/page-flags.h>
#include <quarn/pageblock-flags.h>
#include <asm/page_types.h>

constexpr unsigned int MAX_ORDER = 11; /* orders 0 .. 10 */
constexpr unsigned long MAX_ORDER_NR_PAGES = 1UL << (MAX_ORDER - 1);
constexpr unsigned int PAGE_ALLOC_COSTLY_ORDER = 3;

enum migratetype {
	MIGRATE_UNMOVABLE,
	MIGRATE_MOVABLE,
	MIGRATE_RECLAIMABLE,
	MIGRATE_PCPTYPES, /* the number of types on the per-CPU lists */
	MIGRATE_HIGHATOMIC = MIGRATE_PCPTYPES,
	MIGRATE_CMA,
	MIGRATE_ISOLATE,
	MIGRATE_TYPES
};
extern const char *const migratetype_names[MIGRATE_TYPES];

static inline bool is_migrate_cma(int mt) { return mt == MIGRATE_CMA; }
static inline bool is_migrate_isolate(int mt) { return mt == MIGRATE_ISOLATE; }
static inline bool is_migrate_highatomic(int mt) { return mt == MIGRATE_HIGHATOMIC; }
static inline bool is_migrate_movable(int mt) { return mt == MIGRATE_MOVABLE || mt == MIGRATE_CMA; }

extern int page_group_by_mobility_disabled;

#define get_pageblock_migratetype(page)                                                     \
	((int)get_pfnblock_flags_mask((page), page_to_pfn(page), PB_migrate_end, MIGRATETYPE_MASK))

enum zone_type {
	ZONE_DMA,
	ZONE_DMA32,
	ZONE_NORMAL,
	ZONE_MOVABLE,
	ZONE_DEVICE,
	__MAX_NR_ZONES
};
constexpr int MAX_NR_ZONES = __MAX_NR_ZONES;
extern const char *const zone_names[MAX_NR_ZONES];

/* Zone counters (per zone, with per-CPU differentials). */
enum zone_stat_item {
	NR_FREE_PAGES,
	NR_ZONE_LRU_BASE,
	NR_ZONE_INACTIVE_ANON = NR_ZONE_LRU_BASE,
	NR_ZONE_ACTIVE_ANON,
	NR_ZONE_INACTIVE_FILE,
	NR_ZONE_ACTIVE_FILE,
	NR_ZONE_UNEVICTABLE,
	NR_ZONE_WRITE_PENDING,
	NR_MLOCK,
	NR_PAGETABLE,
	NR_KERNEL_STACK_KB,
	NR_BOUNCE,
	NR_ZSPAGES,
	NR_FREE_CMA_PAGES,
	NR_VM_ZONE_STAT_ITEMS
};

enum numa_stat_item {
	NUMA_HIT,
	NUMA_MISS,
	NUMA_FOREIGN,
	NUMA_INTERLEAVE_HIT,
	NUMA_LOCAL,
	NUMA_OTHER,
	NR_VM_NUMA_STAT_ITEMS
};

enum node_stat_item {
	NR_LRU_BASE,
	NR_INACTIVE_ANON = NR_LRU_BASE,
	NR_ACTIVE_ANON,
	NR_INACTIVE_FILE,
	NR_ACTIVE_FILE,
	NR_UNEVICTABLE,
	NR_SLAB_RECLAIMABLE,
	NR_SLAB_UNRECLAIMABLE,
	NR_ISOLATED_ANON,
	NR_ISOLATED_FILE,
	WORKINGSET_NODES,
	WORKINGSET_REFAULT,
	WORKINGSET_ACTIVATE,
	WORKINGSET_RESTORE,
	WORKINGSET_NODERECLAIM,
	NR_ANON_MAPPED,
	NR_FILE_MAPPED,
	NR_FILE_PAGES,
	NR_FILE_DIRTY,
	NR_WRITEBACK,
	NR_WRITEBACK_TEMP,
	NR_SHMEM,
	NR_SHMEM_THPS,
	NR_SHMEM_PMDMAPPED,
	NR_FILE_THPS,
	NR_FILE_PMDMAPPED,
	NR_ANON_THPS,
	NR_UNSTABLE_NFS,
	NR_VMSCAN_WRITE,
	NR_VMSCAN_IMMEDIATE,
	NR_DIRTIED,
	NR_WRITTEN,
	NR_KERNEL_MISC_RECLAIMABLE,
	NR_VM_NODE_STAT_ITEMS
};
static_assert(NR_VM_NODE_STAT_ITEMS == 32, "32 node counters");

enum lru_list {
	LRU_INACTIVE_ANON,
	LRU_ACTIVE_ANON,
	LRU_INACTIVE_FILE,
	LRU_ACTIVE_FILE,
	LRU_UNEVICTABLE,
	NR_LRU_LISTS
};
constexpr int LRU_ACTIVE = 1;
constexpr int LRU_FILE = 2;

struct zone_reclaim_stat {
	unsigned long recent_rotated[2]; /* [0] anonymous, [1] file */
	unsigned long recent_scanned[2];
};

struct pglist_data;
struct lruvec {
	struct list_head lists[NR_LRU_LISTS];
	struct zone_reclaim_stat reclaim_stat;
	atomic_long_t inactive_age;
	unsigned long refaults;
	struct pglist_data *pgdat;
};

enum zone_watermarks {
	WMARK_MIN,
	WMARK_LOW,
	WMARK_HIGH,
	NR_WMARK
};

struct free_area {
	struct list_head free_list[MIGRATE_TYPES];
	unsigned long nr_free; /* free blocks of this order on all lists */
};

/* A CPU's order-0 page lists of one zone; touched only by that CPU with interrupts off. */
struct per_cpu_pages {
	int count; /* pages on the lists */
	int high;  /* drain threshold */
	int batch; /* pages moved per refill or drain */
	struct list_head lists[MIGRATE_PCPTYPES];
};

struct per_cpu_pageset {
	struct per_cpu_pages pcp;
	s8 expire;
	u16 vm_numa_stat_diff[NR_VM_NUMA_STAT_ITEMS];
	s8 stat_threshold;
	s8 vm_stat_diff[NR_VM_ZONE_STAT_ITEMS];
};

struct per_cpu_nodestat {
	s8 stat_threshold;
	s8 vm_node_stat_diff[NR_VM_NODE_STAT_ITEMS];
};

/* Sequence counter with a lock for writers; guards a zone's start and span during hot-plug. */
struct zone_seqlock {
	unsigned int sequence;
	spinlock_t lock;
};

enum zone_flags {
	ZONE_BOOSTED_WATERMARK, /* a fallback steal boosted the watermark; wake background reclaim */
};

struct zone {
	unsigned long _watermark[NR_WMARK];
	unsigned long watermark_boost;
	unsigned long nr_reserved_highatomic; /* guarded by lock */
	long lowmem_reserve[MAX_NR_ZONES];
	int node;
	struct pglist_data *zone_pgdat;
	struct per_cpu_pageset *pageset; /* per-CPU pointer */
	unsigned long zone_start_pfn;
	atomic_long_t managed_pages;
	unsigned long spanned_pages;
	unsigned long present_pages;
	const char *name;
	unsigned long nr_isolate_pageblock;
	struct zone_seqlock span_seqlock;
	int initialized;

	struct free_area free_area[MAX_ORDER] __aligned(64); /* guarded by lock */
	unsigned long flags;
	/* Free areas, nr_reserved_highatomic and pageblock migrate-type changes. */
	spinlock_t lock;
	/* How often lock was taken (zone_lock_* helpers): lets tests prove a path stays lock-free. */
	unsigned long lock_acquisitions;

	unsigned long percpu_drift_mark;
	unsigned long compact_cached_free_pfn;
	unsigned long compact_cached_migrate_pfn[2];
	unsigned long compact_init_migrate_pfn;
	unsigned long compact_init_free_pfn;
	unsigned int compact_considered;
	unsigned int compact_defer_shift;
	int compact_order_failed;
	bool compact_blockskip_flush;
	bool contiguous;

	atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS] __aligned(64);
	atomic_long_t vm_numa_stat[NR_VM_NUMA_STAT_ITEMS];
};

struct zoneref {
	struct zone *zone;
	int zone_idx;
};

constexpr int ZONELIST_FALLBACK = 0;
constexpr int ZONELIST_NOFALLBACK = 1;
constexpr int MAX_ZONELISTS = 2;
constexpr int MAX_ZONES_PER_ZONELIST = MAX_NUMNODES * MAX_NR_ZONES;

struct zonelist {
	struct zoneref _zonerefs[MAX_ZONES_PER_ZONELIST + 1];
};

enum pgdat_flags {
	PGDAT_CONGESTED,
	PGDAT_DIRTY,
	PGDAT_WRITEBACK,
	PGDAT_RECLAIM_LOCKED,
};

/* A wait queue head in the layout the scheduler's wait queues will use. */
struct pgdat_wait_queue {
	spinlock_t lock;
	struct list_head head;
};

struct deferred_split {
	spinlock_t split_queue_lock;
	struct list_head split_queue;
	unsigned long split_queue_len;
};

struct task_struct;

typedef struct pglist_data {
	struct zone node_zones[MAX_NR_ZONES];
	struct zonelist node_zonelists[MAX_ZONELISTS];
	int nr_zones;
	spinlock_t node_size_lock;
	unsigned long node_start_pfn;
	unsigned long node_present_pages;
	unsigned long node_spanned_pages;
	int node_id;
	struct pgdat_wait_queue raroze_wait;
	struct pgdat_wait_queue pfmemalloc_wait;
	struct task_struct *raroze;
	int raroze_order;
	enum zone_type raroze_classzone_idx;
	int raroze_failures;
	int kcompactd_max_order;
	enum zone_type kcompactd_classzone_idx;
	struct pgdat_wait_queue kcompactd_wait;
	struct task_struct *kcompactd;
	unsigned long totalreserve_pages;
	unsigned long min_unmapped_pages;
	unsigned long min_slab_pages;
	spinlock_t lru_lock;
	struct deferred_split deferred_split_queue;
	struct lruvec lruvec;
	unsigned long flags;
	struct per_cpu_nodestat *per_cpu_nodestats; /* per-CPU pointer */
	atomic_long_t vm_stat[NR_VM_NODE_STAT_ITEMS];
} pg_data_t;

extern struct pglist_data *node_data[MAX_NUMNODES];
#define NODE_DATA(nid) (node_data[(nid)])

static inline unsigned long pgdat_end_pfn(const pg_data_t *pgdat)
{
	return pgdat->node_start_pfn + pgdat->node_spanned_pages;
}
static inline bool pgdat_is_empty(const pg_data_t *pgdat)
{
	return !pgdat->node_start_pfn && !pgdat->node_spanned_pages;
}

/* Zone helpers. */
static inline unsigned long zone_managed_pages(const struct zone *zone)
{
	return (unsigned long)atomic_long_read(&zone->managed_pages);
}
static inline unsigned long zone_end_pfn(const struct zone *zone)
{
	return zone->zone_start_pfn + zone->spanned_pages;
}
static inline bool zone_spans_pfn(const struct zone *zone, unsigned long pfn)
{
	return zone->zone_start_pfn <= pfn && pfn < zone_end_pfn(zone);
}
static inline bool zone_is_initialized(const struct zone *zone) { return zone->initialized; }
static inline bool zone_is_empty(const struct zone *zone) { return zone->spanned_pages == 0; }
static inline bool populated_zone(const struct zone *zone) { return zone->present_pages != 0; }
static inline bool managed_zone(const struct zone *zone) { return zone_managed_pages(zone) != 0; }
static inline int zone_to_nid(const struct zone *zone) { return zone->node; }
static inline enum zone_type zone_idx(const struct zone *zone)
{
	return (enum zone_type)(zone - zone->zone_pgdat->node_zones);
}
static inline bool is_highmem_idx(enum zone_type) { return false; }

static inline unsigned long wmark_pages(const struct zone *z, enum zone_watermarks w)
{
	return z->_watermark[w] + z->watermark_boost;
}
static inline unsigned long min_wmark_pages(const struct zone *z) { return wmark_pages(z, WMARK_MIN); }
static inline unsigned long low_wmark_pages(const struct zone *z) { return wmark_pages(z, WMARK_LOW); }
static inline unsigned long high_wmark_pages(const struct zone *z) { return wmark_pages(z, WMARK_HIGH); }

/* The zone lock: every taker goes through these so acquisitions are counted. */
static inline void zone_lock(struct zone *zone)
{
	spin_lock(&zone->lock);
	zone->lock_acquisitions++;
}
static inline void zone_unlock(struct zone *zone) { spin_unlock(&zone->lock); }
class [[nodiscard]] zone_lock_irqsave_guard {
public:
	explicit zone_lock_irqsave_guard(struct zone *z) : zone_(z)
	{
		local_irq_save(flags_);
		zone_lock(z);
	}
	~zone_lock_irqsave_guard() { unlock(); }
	zone_lock_irqsave_guard(const zone_lock_irqsave_guard &) = delete;
	zone_lock_irqsave_guard &operator=(const zone_lock_irqsave_guard &) = delete;
	void unlock()
	{
		if (zone_) {
			zone_unlock(zone_);
			local_irq_restore(flags_);
			zone_ = nullptr;
		}
	}
private:
	struct zone *zone_;
	unsigned long flags_;
};
/* For callers that already run with interrupts off. */
class [[nodiscard]] zone_lock_guard {
public:
	explicit zone_lock_guard(struct zone *z) : zone_(z) { zone_lock(z); }
	~zone_lock_guard() { unlock(); }
	zone_lock_guard(const zone_lock_guard &) = delete;
	zone_lock_guard &operator=(const zone_lock_guard &) = delete;
	void unlock()
	{
		if (zone_) {
			zone_unlock(zone_);
			zone_ = nullptr;
		}
	}
private:
	struct zone *zone_;
};

/* Iteration over online nodes and their zones. */
struct pglist_data *first_online_pgdat(void);
struct pglist_data *next_online_pgdat(struct pglist_data *pgdat);
struct zone *next_zone(struct zone *zone);

#define for_each_online_pgdat(pgdat)                                                        \
	for (pgdat = first_online_pgdat(); pgdat; pgdat = next_online_pgdat(pgdat))
#define for_each_zone(zone)                                                                 \
	for (zone = (first_online_pgdat())->node_zones; zone; zone = next_zone(zone))
#define for_each_populated_zone(zone)                                                       \
	for (zone = (first_online_pgdat())->node_zones; zone; zone = next_zone(zone))         \
		if (!populated_zone(zone))                                                  \
			; /* do nothing */                                                  \
		else

static inline struct zone *zonelist_zone(struct zoneref *zoneref) { return zoneref->zone; }
static inline int zonelist_zone_idx(struct zoneref *zoneref) { return zoneref->zone_idx; }
static inline int zonelist_node_idx(struct zoneref *zoneref) { return zone_to_nid(zoneref->zone); }

struct zoneref *__next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx,
				      nodemask_t *nodes);
static __always_inline struct zoneref *next_zones_zonelist(struct zoneref *z,
							   enum zone_type highest_zoneidx,
							   nodemask_t *nodes)
{
	if (likely(!nodes && zonelist_zone_idx(z) <= highest_zoneidx))
		return z;
	return __next_zones_zonelist(z, highest_zoneidx, nodes);
}
static inline struct zoneref *first_zones_zonelist(struct zonelist *zonelist,
						   enum zone_type highest_zoneidx, nodemask_t *nodes)
{
	return next_zones_zonelist(zonelist->_zonerefs, highest_zoneidx, nodes);
}
#define for_next_zone_zonelist_nodemask(zone, z, highidx, nodemask)                         \
	for (zone = z->zone; zone;                                                          \
	     z = next_zones_zonelist(++z, highidx, nodemask), zone = zonelist_zone(z))
#define for_each_zone_zonelist_nodemask(zone, z, zlist, highidx, nodemask)                  \
	for (z = first_zones_zonelist(zlist, highidx, nodemask), zone = zonelist_zone(z);     \
	     zone; z = next_zones_zonelist(++z, highidx, nodemask), zone = zonelist_zone(z))
#define for_each_zone_zonelist(zone, z, zlist, highidx)                                     \
	for_each_zone_zonelist_nodemask(zone, z, zlist, highidx, nullptr)

void lruvec_init(struct lruvec *lruvec);
int page_cpupid_xchg_last(struct page *page, int cpupid);

/* Zone lists and the policy zone (zonelist.cpp). */
extern enum zone_type policy_zone;
extern unsigned long vm_total_pages;
void build_all_zonelists(void *pgdat);
unsigned long nr_free_zone_pages(int offset);
unsigned long nr_free_buffer_pages(void);
unsigned long nr_free_pagecache_pages(void);
int numa_zonelist_order_handler_parse(const char *s);

/* Boot-time zone set-up (mm_init.cpp). */
struct mminit_pfnnid_cache {
	unsigned long last_start;
	unsigned long last_end;
	int last_nid;
};

extern unsigned long nr_kernel_pages, nr_all_pages;
extern unsigned long highest_memmap_pfn;
void free_area_init_nodes(unsigned long *max_zone_pfn);
void free_area_init_node(int nid, unsigned long *zones_size, unsigned long node_start_pfn,
			 unsigned long *zholes_size);
void free_area_init(unsigned long *zones_size);
void free_area_init_core_hotplug(int nid);
void init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn,
			       unsigned long size);
void pgdat_init_internals(struct pglist_data *pgdat);
void get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn, unsigned long *end_pfn);
unsigned long find_min_pfn_with_active_regions(void);
unsigned long __absent_pages_in_range(int nid, unsigned long range_start_pfn,
				      unsigned long range_end_pfn);
unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn);
unsigned long node_map_pfn_alignment(void);
int __early_pfn_to_nid(unsigned long pfn, struct mminit_pfnnid_cache *state);
int early_pfn_to_nid(unsigned long pfn);
void setup_nr_node_ids(void);
void set_dma_reserve(unsigned long new_dma_reserve);
void sparse_memory_present_with_active_regions(int nid);
void free_bootmem_with_active_regions(int nid, unsigned long max_low_pfn);
void zero_resv_unavail(void);

/*
 * Sparse memory: sections of 2^15 frames (128 MiB), each with a usage record of sub-section
 * bits and pageblock flags, and page descriptors in the virtual memory map.
 */
constexpr int SECTION_SIZE_BITS = 27;
constexpr int MAX_PHYSMEM_BITS = 46;
constexpr int PFN_SECTION_SHIFT = SECTION_SIZE_BITS - PAGE_SHIFT;
constexpr unsigned long PAGES_PER_SECTION = 1UL << PFN_SECTION_SHIFT;
constexpr unsigned long PAGE_SECTION_MASK = ~(PAGES_PER_SECTION - 1);
constexpr int SECTIONS_SHIFT = MAX_PHYSMEM_BITS - SECTION_SIZE_BITS;
constexpr unsigned long NR_MEM_SECTIONS = 1UL << SECTIONS_SHIFT;
constexpr unsigned long SECTIONS_PER_ROOT = 4096 / 16;
constexpr unsigned long NR_SECTION_ROOTS = NR_MEM_SECTIONS / SECTIONS_PER_ROOT;
constexpr unsigned long SECTION_ROOT_MASK = SECTIONS_PER_ROOT - 1;
constexpr int SUBSECTION_SHIFT = 21;
constexpr int PFN_SUBSECTION_SHIFT = SUBSECTION_SHIFT - PAGE_SHIFT;
constexpr unsigned long PAGES_PER_SUBSECTION = 1UL << PFN_SUBSECTION_SHIFT;
constexpr unsigned long PAGE_SUBSECTION_MASK = ~(PAGES_PER_SUBSECTION - 1);
constexpr unsigned long SUBSECTIONS_PER_SECTION = 1UL << (SECTION_SIZE_BITS - SUBSECTION_SHIFT);
constexpr unsigned long PAGEBLOCKS_PER_SECTION = PAGES_PER_SECTION / pageblock_nr_pages;

struct mem_section_usage {
	unsigned long subsection_map[SUBSECTIONS_PER_SECTION / BITS_PER_LONG];
	unsigned long pageblock_flags[PAGEBLOCKS_PER_SECTION * NR_PAGEBLOCK_BITS / BITS_PER_LONG];
};
static_assert(sizeof(struct mem_section_usage) == 40, "usage record is 40 bytes");

struct mem_section {
	unsigned long section_mem_map;
	struct mem_section_usage *usage;
};
static_assert(sizeof(struct mem_section) == 16, "section entry is 16 bytes");

constexpr unsigned long SECTION_MARKED_PRESENT = 1UL << 0;
constexpr unsigned long SECTION_HAS_MEM_MAP = 1UL << 1;
constexpr unsigned long SECTION_IS_ONLINE = 1UL << 2;
constexpr unsigned long SECTION_IS_EARLY = 1UL << 3;
constexpr unsigned long SECTION_MAP_LAST_BIT = 1UL << 4;
constexpr unsigned long SECTION_MAP_MASK = ~(SECTION_MAP_LAST_BIT - 1);
constexpr int SECTION_NID_SHIFT = 3;

extern struct mem_section **mem_section;
extern unsigned long __highest_present_section_nr;

static inline unsigned long pfn_to_section_nr(unsigned long pfn) { return pfn >> PFN_SECTION_SHIFT; }
static inline unsigned long section_nr_to_pfn(unsigned long sec) { return sec << PFN_SECTION_SHIFT; }
static inline unsigned long SECTION_NR_TO_ROOT(unsigned long sec) { return sec / SECTIONS_PER_ROOT; }

static inline struct mem_section *__nr_to_section(unsigned long nr)
{
	if (!mem_section || nr >= NR_MEM_SECTIONS || !mem_section[SECTION_NR_TO_ROOT(nr)])
		return nullptr;
	return &mem_section[SECTION_NR_TO_ROOT(nr)][nr & SECTION_ROOT_MASK];
}
static inline struct mem_section *__pfn_to_section(unsigned long pfn)
{
	return __nr_to_section(pfn_to_section_nr(pfn));
}
static inline struct page *__section_mem_map_addr(struct mem_section *section)
{
	return (struct page *)(section->section_mem_map & SECTION_MAP_MASK);
}
static inline bool present_section(struct mem_section *section)
{
	return section && (section->section_mem_map & SECTION_MARKED_PRESENT);
}
static inline bool present_section_nr(unsigned long nr) { return present_section(__nr_to_section(nr)); }
static inline bool valid_section(struct mem_section *section)
{
	return section && (section->section_mem_map & SECTION_HAS_MEM_MAP);
}
static inline bool early_section(struct mem_section *section)
{
	return section && (section->section_mem_map & SECTION_IS_EARLY);
}
static inline bool valid_section_nr(unsigned long nr) { return valid_section(__nr_to_section(nr)); }
static inline bool online_section(struct mem_section *section)
{
	return section && (section->section_mem_map & SECTION_IS_ONLINE);
}
static inline bool online_section_nr(unsigned long nr) { return online_section(__nr_to_section(nr)); }
static inline unsigned long *section_to_usemap(struct mem_section *ms)
{
	return ms->usage->pageblock_flags;
}
static inline int subsection_map_index(unsigned long pfn)
{
	return (int)((pfn & ~PAGE_SECTION_MASK) / PAGES_PER_SUBSECTION);
}
static inline bool pfn_section_valid(struct mem_section *ms, unsigned long pfn)
{
	return test_bit(subsection_map_index(pfn), ms->usage->subsection_map);
}

/* A page descriptor exists for the frame. */
static inline bool pfn_valid(unsigned long pfn)
{
	if (pfn_to_section_nr(pfn) >= NR_MEM_SECTIONS)
		return false;
	struct mem_section *ms = __nr_to_section(pfn_to_section_nr(pfn));
	if (!valid_section(ms))
		return false;
	return early_section(ms) || pfn_section_valid(ms, pfn);
}
static inline bool pfn_present(unsigned long pfn)
{
	if (pfn_to_section_nr(pfn) >= NR_MEM_SECTIONS)
		return false;
	return present_section(__nr_to_section(pfn_to_section_nr(pfn)));
}

void memory_present(int nid, unsigned long start, unsigned long end);
void memblocks_present(void);
void sparse_init(void);
void subsection_map_init(unsigned long pfn, unsigned long nr_pages);
unsigned long __section_nr(struct mem_section *ms);
struct page *sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum);
size_t mem_section_usage_size(void);
void online_mem_sections(unsigned long start_pfn, unsigned long end_pfn);
void offline_mem_sections(unsigned long start_pfn, unsigned long end_pfn);
struct vmem_altmap;
int sparse_add_section(int nid, unsigned long start_pfn, unsigned long nr_pages,
		       struct vmem_altmap *altmap);
void sparse_remove_section(struct mem_section *ms, unsigned long pfn, unsigned long nr_pages,
			   unsigned long map_offset, struct vmem_altmap *altmap);
