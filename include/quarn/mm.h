/*
 * Core memory-management helpers: frame numbers and page descriptors, reference counts, a
 * page's zone and node, memory totals and the boot hand-over interfaces.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/bug.h>
#include <quarn/kernel.h>
#include <quarn/mmzone.h>
#include <quarn/gfp.h>
#include <quarn/vmstat.h>
#include <quarn/jump_label.h>
#include <asm/page_types.h>

/* Checks of the memory-management code: compiled in only by the debug configuration. */
#ifdef CONFIG_DEBUG_VM
#define VM_BUG_ON_PAGE(cond, page) BUG_ON(cond)
#define VM_BUG_ON(cond) BUG_ON(cond)
#define VM_WARN_ON_ONCE(cond) ((void)WARN_ON_ONCE(cond))
#else
#define VM_BUG_ON_PAGE(cond, page) do { (void)(page); } while (0)
#define VM_BUG_ON(cond) do { } while (0)
#define VM_WARN_ON_ONCE(cond) ((void)0)
#endif

#define PAGE_ALIGN(addr) ALIGN((addr), PAGE_SIZE)

/* The memory map: descriptor of frame pfn at vmemmap_base + 64 * pfn. */
extern unsigned long vmemmap_base;
#define VMEMMAP_START_DEFAULT 0xffffea0000000000UL
#define vmemmap ((struct page *)vmemmap_base)

static inline struct page *pfn_to_page(unsigned long pfn) { return vmemmap + pfn; }
static inline unsigned long page_to_pfn(const struct page *page)
{
	return (unsigned long)(page - vmemmap);
}
#define __pfn_to_page(pfn) pfn_to_page(pfn)
#define __page_to_pfn(page) page_to_pfn(page)
#define pfn_to_online_page(pfn)                                                             \
	({                                                                                  \
		struct page *___page = nullptr;                                             \
		unsigned long ___pfn = (pfn);                                               \
		unsigned long ___nr = pfn_to_section_nr(___pfn);                            \
		if (___nr < NR_MEM_SECTIONS && online_section_nr(___nr) && pfn_valid(___pfn)) \
			___page = pfn_to_page(___pfn);                                      \
		___page;                                                                    \
	})

static inline phys_addr_t page_to_phys(const struct page *page)
{
	return (phys_addr_t)page_to_pfn(page) << PAGE_SHIFT;
}
static inline void *lowmem_page_address(const struct page *page)
{
	return __va(page_to_phys(page));
}
#define page_address(page) lowmem_page_address(page)
static inline struct page *virt_to_page(const void *addr)
{
	return pfn_to_page(__pa(addr) >> PAGE_SHIFT);
}
#define virt_to_pfn(addr) (__pa(addr) >> PAGE_SHIFT)
#define nth_page(page, n) ((page) + (n))

/* Zone and node of a page, from its flag word. */
static inline enum zone_type page_zonenum(const struct page *page)
{
	return (enum zone_type)((page->flags >> ZONES_PGSHIFT) & ZONES_MASK);
}
static inline int page_to_nid(const struct page *page)
{
	return (int)((page->flags >> NODES_PGSHIFT) & NODES_MASK);
}
static inline struct zone *page_zone(const struct page *page)
{
	return &NODE_DATA(page_to_nid(page))->node_zones[page_zonenum(page)];
}
static inline pg_data_t *page_pgdat(const struct page *page)
{
	return NODE_DATA(page_to_nid(page));
}
static inline void set_page_zone(struct page *page, enum zone_type zone)
{
	page->flags &= ~(ZONES_MASK << ZONES_PGSHIFT);
	page->flags |= ((unsigned long)zone & ZONES_MASK) << ZONES_PGSHIFT;
}
static inline void set_page_node(struct page *page, unsigned long node)
{
	page->flags &= ~(NODES_MASK << NODES_PGSHIFT);
	page->flags |= (node & NODES_MASK) << NODES_PGSHIFT;
}
static inline void set_page_links(struct page *page, enum zone_type zone, unsigned long node,
				  unsigned long)
{
	set_page_zone(page, zone);
	set_page_node(page, node);
}
static inline int page_cpupid_last(const struct page *page)
{
	return (int)((page->flags >> LAST_CPUPID_PGSHIFT) & LAST_CPUPID_MASK);
}
static inline void page_cpupid_reset_last(struct page *page)
{
	page->flags |= LAST_CPUPID_MASK << LAST_CPUPID_PGSHIFT;
}

/* Reference counts. */
static inline int page_ref_count(const struct page *page) { return atomic_read(&page->_refcount); }
static inline int page_count(struct page *page) { return atomic_read(&compound_head(page)->_refcount); }
static inline void set_page_count(struct page *page, int v) { atomic_set(&page->_refcount, v); }
static inline void init_page_count(struct page *page) { set_page_count(page, 1); }
static inline void page_ref_inc(struct page *page) { atomic_inc(&page->_refcount); }
static inline void page_ref_add(struct page *page, int nr) { atomic_add(nr, &page->_refcount); }
static inline void page_ref_sub(struct page *page, int nr) { atomic_sub(nr, &page->_refcount); }
static inline int page_ref_sub_return(struct page *page, int nr)
{
	return atomic_sub_return(nr, &page->_refcount);
}
static inline bool page_ref_sub_and_test(struct page *page, int nr)
{
	return atomic_sub_return(nr, &page->_refcount) == 0;
}
static inline bool page_ref_dec_and_test(struct page *page)
{
	return atomic_dec_and_test(&page->_refcount);
}
static inline bool put_page_testzero(struct page *page)
{
	VM_BUG_ON_PAGE(page_ref_count(page) == 0, page);
	return page_ref_dec_and_test(page);
}
/* Takes a reference unless the count is zero. */
static inline bool get_page_unless_zero(struct page *page)
{
	int old = atomic_read(&page->_refcount);
	while (old != 0)
		if (atomic_try_cmpxchg(&page->_refcount, &old, old + 1))
			return true;
	return false;
}
/* get_page() on a page nobody holds a reference to: dumps the page and warns. */
void get_page_unheld(struct page *page);
/*
 * The caller must already hold a reference (a count of 0 is a free page or a tail of a block
 * allocated without __GFP_COMP, whose count the caller's put_page() would wrongly free).
 */
static inline void get_page(struct page *page)
{
	page = compound_head(page);
	if (unlikely(page_ref_count(page) <= 0))
		get_page_unheld(page);
	page_ref_inc(page);
}

static inline int page_mapcount_raw(const struct page *page) { return atomic_read(&page->_mapcount); }
static inline void page_mapcount_reset(struct page *page) { atomic_set(&page->_mapcount, -1); }

static inline unsigned long page_private(const struct page *page) { return page->private_; }
static inline void set_page_private(struct page *page, unsigned long v) { page->private_ = v; }

/* The buddy order stored in a free block's head. */
static inline unsigned int buddy_order(const struct page *page) { return (unsigned int)page->private_; }

void __put_page(struct page *page);
static inline void put_page(struct page *page)
{
	page = compound_head(page);
	if (put_page_testzero(page))
		__put_page(page);
}
void put_pages_list(struct list_head *pages);
void release_pages(struct page **pages, int nr);

/* Compound pages. */
typedef void compound_page_dtor(struct page *);
extern compound_page_dtor *const compound_page_dtors[NR_COMPOUND_DTORS];
static inline void set_compound_page_dtor(struct page *page, enum compound_dtor_id id)
{
	page[1].compound_dtor = (unsigned char)id;
}
static inline compound_page_dtor *get_compound_page_dtor(struct page *page)
{
	return compound_page_dtors[page[1].compound_dtor];
}
static inline void set_compound_order(struct page *page, unsigned int order)
{
	page[1].compound_order = (unsigned char)order;
}
static inline unsigned long compound_nr(struct page *page)
{
	return 1UL << compound_order(page);
}
void prep_compound_page(struct page *page, unsigned int order);
void free_compound_page(struct page *page);
void split_page(struct page *page, unsigned int order);

/* The smallest order whose block holds size bytes. */
static constexpr int get_order(unsigned long size)
{
	if (size <= PAGE_SIZE)
		return 0;
	size = (size - 1) >> PAGE_SHIFT;
	int order = 0;
	while (size) {
		order++;
		size >>= 1;
	}
	return order;
}

/* Memory totals. */
extern atomic_long_t _totalram_pages;
static inline unsigned long totalram_pages(void)
{
	return (unsigned long)atomic_long_read(&_totalram_pages);
}
static inline void totalram_pages_add(long count) { atomic64_add(count, &_totalram_pages); }
extern unsigned long totalreserve_pages;
extern unsigned long totalcma_pages;
void adjust_managed_page_count(struct page *page, long count);
void mem_init_print_info(const char *str);

/* Boot hand-over of memory (memblock_handover.cpp and page_alloc). */
void __free_pages_core(struct page *page, unsigned int order);
void memblock_free_pages(struct page *page, unsigned long pfn, unsigned int order);
void reserve_bootmem_region(phys_addr_t start, phys_addr_t end);
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);
void free_reserved_page(struct page *page);
void init_cma_reserved_pageblock(struct page *page);
void set_zone_contiguous(struct zone *zone);
void clear_zone_contiguous(struct zone *zone);
struct page *__pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn,
				     struct zone *zone);
extern int hashdist;
#define HASH_EARLY 0x00000001
#define HASH_SMALL 0x00000002
#define HASH_ZERO  0x00000004
void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
			      unsigned long numentries, int scale, int flags,
			      unsigned int *_hash_shift, unsigned int *_hash_mask,
			      unsigned long low_limit, unsigned long high_limit);

/* Watermarks and reserves. */
extern int min_free_kbytes;
extern int user_min_free_kbytes;
extern int watermark_scale_factor;
extern int watermark_boost_factor;
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES];
extern int percpu_pagelist_fraction;
void setup_per_zone_wmarks(void);
void setup_per_zone_lowmem_reserve(void);
void calculate_totalreserve_pages(void);
int init_per_zone_wmark_min(void);
int percpu_pagelist_fraction_set(int value);

/* Free-block operations. */
unsigned int __isolate_free_page(struct page *page, unsigned int order);
bool is_free_buddy_page(struct page *page);
bool set_hwpoison_free_buddy_page(struct page *page);
bool has_managed_dma(void);

/* Page initialisation switches and poisoning. */
extern bool init_on_alloc;
extern bool init_on_free;
/* The boot option "page_poison" as a static switch: a test costs nothing while it is off. */
DECLARE_STATIC_KEY_FALSE(page_poisoning_key);
#ifdef CONFIG_PAGE_POISONING_ON
/*
 * The debug configuration poisons by default. Its answer must hold from the first page the
 * buddy allocator receives (free pages are then taken as already cleared), before code
 * patching can run, so it is a plain flag there.
 */
bool page_poisoning_enabled(void);
#else
static __always_inline bool page_poisoning_enabled(void)
{
	return static_branch_unlikely(&page_poisoning_key);
}
#endif
void kernel_poison_pages(struct page *page, int numpages, int enable);
static inline bool want_init_on_alloc(gfp_t flags)
{
	return init_on_alloc || (flags & __GFP_ZERO);
}
static inline bool want_init_on_free(void)
{
	return init_on_free;
}
void clear_highpage(struct page *page);
void bad_page(struct page *page, const char *reason, unsigned long bad_flags);
void __dump_page(struct page *page, const char *reason);
void dump_page(struct page *page, const char *reason);

void tlb_remove_table(struct mmu_gather *tlb, void *table);
void show_mem(unsigned int filter, void *nodemask);
