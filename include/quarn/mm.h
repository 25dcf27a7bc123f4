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
/* A page of device memory (memremap_pages): never on an LRU list, owned by its driver. */
static inline bool is_zone_device_page(const struct page *page)
{
	return page_zonenum(page) == ZONE_DEVICE;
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
/* Takes the count from exactly count to 0 (no new reference can be had meanwhile). */
static inline bool page_ref_freeze(struct page *page, int count)
{
	return atomic_cmpxchg(&page->_refcount, count, 0) == count;
}
static inline void page_ref_unfreeze(struct page *page, int count) { atomic_set(&page->_refcount, count); }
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
/* On while some device mapping wants its free pages reported (memremap.h). */
extern struct static_key_false devmap_managed_key;
/* True when page was a device page whose reference went to its driver's bookkeeping. */
bool put_devmap_managed_page(struct page *page);

static inline void put_page(struct page *page)
{
	page = compound_head(page);
	if (static_branch_unlikely(&devmap_managed_key) && put_devmap_managed_page(page))
		return;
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
/*
 * The memory report: "Mem-Info:", the free-area report and the page totals. Filter bit 0
 * limits the per-node parts to the nodes of nodemask (a nodemask_t, or null for all).
 */
void show_mem(unsigned int filter, void *nodemask);
#define SHOW_MEM_FILTER_NODES 0x0001u
void show_free_areas(unsigned int filter, nodemask_t *nodemask);

/* ======================= user address spaces ====================================== */
#include <quarn/mm_types.h>
#include <quarn/user_ptr.h>
#include <asm/pgtable.h>
#include <quarn/pfn_t.h>

struct task_struct;
struct file;
struct rlimit;
struct anon_vma;
struct mm_struct;
struct vm_area_struct;

typedef unsigned long vm_flags_t;

/* Area flags (vm_area_struct.vm_flags). */
constexpr unsigned long VM_NONE = 0;
constexpr unsigned long VM_READ = 0x1;
constexpr unsigned long VM_WRITE = 0x2;
constexpr unsigned long VM_EXEC = 0x4;
constexpr unsigned long VM_SHARED = 0x8;
constexpr unsigned long VM_MAYREAD = 0x10;
constexpr unsigned long VM_MAYWRITE = 0x20;
constexpr unsigned long VM_MAYEXEC = 0x40;
constexpr unsigned long VM_MAYSHARE = 0x80;
constexpr unsigned long VM_GROWSDOWN = 0x100;
constexpr unsigned long VM_UFFD_MISSING = 0x200;
constexpr unsigned long VM_PFNMAP = 0x400;
constexpr unsigned long VM_DENYWRITE = 0x800;
constexpr unsigned long VM_UFFD_WP = 0x1000;
constexpr unsigned long VM_LOCKED = 0x2000;
constexpr unsigned long VM_IO = 0x4000;
constexpr unsigned long VM_SEQ_READ = 0x8000;
constexpr unsigned long VM_RAND_READ = 0x10000;
constexpr unsigned long VM_DONTCOPY = 0x20000;
constexpr unsigned long VM_DONTEXPAND = 0x40000;
constexpr unsigned long VM_LOCKONFAULT = 0x80000;
constexpr unsigned long VM_ACCOUNT = 0x100000;
constexpr unsigned long VM_NORESERVE = 0x200000;
constexpr unsigned long VM_HUGETLB = 0x400000;
constexpr unsigned long VM_SYNC = 0x800000;
constexpr unsigned long VM_PAT = 0x1000000;
constexpr unsigned long VM_WIPEONFORK = 0x2000000;
constexpr unsigned long VM_DONTDUMP = 0x4000000;
constexpr unsigned long VM_SOFTDIRTY = 0x8000000;
constexpr unsigned long VM_MIXEDMAP = 0x10000000;
constexpr unsigned long VM_HUGEPAGE = 0x20000000;
constexpr unsigned long VM_NOHUGEPAGE = 0x40000000;
constexpr unsigned long VM_MERGEABLE = 0x80000000UL;
constexpr unsigned long VM_PKEY_BIT0 = 1UL << 32;
constexpr unsigned long VM_PKEY_BIT1 = 1UL << 33;
constexpr unsigned long VM_PKEY_BIT2 = 1UL << 34;
constexpr unsigned long VM_PKEY_BIT3 = 1UL << 35;
constexpr unsigned long VM_PKEY_MASK = VM_PKEY_BIT0 | VM_PKEY_BIT1 | VM_PKEY_BIT2 | VM_PKEY_BIT3;
constexpr unsigned long VM_MPX = 1UL << 36;
constexpr unsigned long VM_ACCESS_FLAGS = VM_READ | VM_WRITE | VM_EXEC;
constexpr unsigned long VM_STACK = VM_GROWSDOWN;
/* Flags of a new stack area (exec): readable, writable, may be made executable. */
constexpr unsigned long VM_STACK_FLAGS = VM_STACK | VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE |
					 VM_MAYEXEC | VM_ACCOUNT;
constexpr unsigned long VM_DATA_DEFAULT_FLAGS = VM_READ | VM_WRITE | VM_EXEC | VM_MAYREAD |
						VM_MAYWRITE | VM_MAYEXEC;
constexpr unsigned long VM_LOCKED_CLEAR_MASK = ~(VM_LOCKED | VM_LOCKONFAULT);
/* Areas whose pages are special: never merged, never copied page by page. */
constexpr unsigned long VM_SPECIAL = VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP;

/* Result bits of a fault handler. 0 means handled. */
typedef unsigned int vm_fault_t;
/* enum vm_fault_reason: */
constexpr vm_fault_t VM_FAULT_OOM = 0x1;
constexpr vm_fault_t VM_FAULT_SIGBUS = 0x2;
constexpr vm_fault_t VM_FAULT_MAJOR = 0x4;
constexpr vm_fault_t VM_FAULT_WRITE = 0x8;
constexpr vm_fault_t VM_FAULT_HWPOISON = 0x10;
constexpr vm_fault_t VM_FAULT_HWPOISON_LARGE = 0x20;
constexpr vm_fault_t VM_FAULT_SIGSEGV = 0x40;
constexpr vm_fault_t VM_FAULT_NOPAGE = 0x100;
constexpr vm_fault_t VM_FAULT_LOCKED = 0x200;
constexpr vm_fault_t VM_FAULT_RETRY = 0x400;
constexpr vm_fault_t VM_FAULT_FALLBACK = 0x800;
constexpr vm_fault_t VM_FAULT_DONE_COW = 0x1000;
constexpr vm_fault_t VM_FAULT_NEEDDSYNC = 0x2000;
constexpr vm_fault_t VM_FAULT_HINDEX_MASK = 0xf0000;
/* The huge-page size index reported with VM_FAULT_HWPOISON_LARGE. */
#define VM_FAULT_SET_HINDEX(x) ((vm_fault_t)(x) << 16)
constexpr vm_fault_t VM_FAULT_ERROR = VM_FAULT_OOM | VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV |
				      VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE | VM_FAULT_FALLBACK;
static_assert(VM_FAULT_ERROR == 0x873);

/* Fault flags (vm_fault.flags). */
constexpr unsigned int FAULT_FL_WRITE = 0x01;
constexpr unsigned int FAULT_FL_MKWRITE = 0x02;
constexpr unsigned int FAULT_FL_ALLOW_RETRY = 0x04;
constexpr unsigned int FAULT_FL_RETRY_NOWAIT = 0x08;
constexpr unsigned int FAULT_FL_KILLABLE = 0x10;
constexpr unsigned int FAULT_FL_TRIED = 0x20;
constexpr unsigned int FAULT_FL_USER = 0x40;
constexpr unsigned int FAULT_FL_REMOTE = 0x80;
constexpr unsigned int FAULT_FL_INSTRUCTION = 0x100;

/* Follow flags of get_user_pages. */
constexpr unsigned int FOLL_WRITE = 0x1;
constexpr unsigned int FOLL_TOUCH = 0x2;
constexpr unsigned int FOLL_GET = 0x4;
constexpr unsigned int FOLL_DUMP = 0x8;
constexpr unsigned int FOLL_FORCE = 0x10;
constexpr unsigned int FOLL_NOWAIT = 0x20;
constexpr unsigned int FOLL_POPULATE = 0x40;
constexpr unsigned int FOLL_SPLIT = 0x80;
constexpr unsigned int FOLL_HWPOISON = 0x100;
constexpr unsigned int FOLL_NUMA = 0x200;
constexpr unsigned int FOLL_MIGRATION = 0x400;
constexpr unsigned int FOLL_TRIED = 0x800;
constexpr unsigned int FOLL_MLOCK = 0x1000;
constexpr unsigned int FOLL_REMOTE = 0x2000;
constexpr unsigned int FOLL_COW = 0x4000;
constexpr unsigned int FOLL_ANON = 0x8000;
constexpr unsigned int FOLL_LONGTERM = 0x10000;
constexpr unsigned int FOLL_SPLIT_PMD = 0x20000;

typedef struct page *pgtable_t;

/* The description of one fault, built by __handle_mm_fault and passed to every handler. */
struct vm_fault {
	struct vm_area_struct *vma;
	unsigned int flags;     /* FAULT_FL_* */
	gfp_t gfp_mask;         /* for page-cache I/O */
	unsigned long pgoff;    /* page index of address in the mapping */
	unsigned long address;  /* faulting address, page aligned */
	pmd_t *pmd;
	pud_t *pud;
	pte_t orig_pte;         /* the PTE read before ptl was taken */
	struct page *cow_page;  /* new page of a private write fault */
	struct mem_cgroup *memcg;
	struct page *page;      /* returned by ->fault */
	pte_t *pte;             /* valid only while ptl is held */
	spinlock_t *ptl;
	pgtable_t prealloc_pte;
};

enum page_entry_size {
	PE_SIZE_PTE = 0,
	PE_SIZE_PMD,
	PE_SIZE_PUD,
};

/* Operations of a mapping; any slot may be null. */
struct vm_operations_struct {
	void (*open)(struct vm_area_struct *area);
	void (*close)(struct vm_area_struct *area);
	int (*split)(struct vm_area_struct *area, unsigned long addr);
	int (*mremap)(struct vm_area_struct *area);
	vm_fault_t (*fault)(struct vm_fault *vmf);
	vm_fault_t (*huge_fault)(struct vm_fault *vmf, enum page_entry_size pe_size);
	void (*map_pages)(struct vm_fault *vmf, unsigned long start_pgoff, unsigned long end_pgoff);
	unsigned long (*pagesize)(struct vm_area_struct *area);
	vm_fault_t (*page_mkwrite)(struct vm_fault *vmf);
	vm_fault_t (*pfn_mkwrite)(struct vm_fault *vmf);
	int (*access)(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write);
	const char *(*name)(struct vm_area_struct *vma);
	struct page *(*find_special_page)(struct vm_area_struct *vma, unsigned long addr);
	/* Policies kept by the object behind the area (shared memory); null: the area's own. */
	int (*set_policy)(struct vm_area_struct *vma, struct mempolicy *new_);
	struct mempolicy *(*get_policy)(struct vm_area_struct *vma, unsigned long addr);
};

/* Every area made by vm_area_alloc starts with these (all slots empty). */
extern const struct vm_operations_struct dummy_vm_ops;

static inline bool vma_is_anonymous(const struct vm_area_struct *vma)
{
	return !vma->vm_ops || vma->vm_ops == &dummy_vm_ops;
}
static inline unsigned long vma_pages(const struct vm_area_struct *vma)
{
	return (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
}
static inline bool vma_is_accessible(const struct vm_area_struct *vma)
{
	return vma->vm_flags & VM_ACCESS_FLAGS;
}
/* A copy-on-write area: may be written, not shared. */
static inline bool is_cow_mapping(vm_flags_t flags)
{
	return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE;
}

/* The guard gap kept below a grows-down area (bytes; "stack_guard_gap=" in pages). */
extern unsigned long stack_guard_gap;
static inline unsigned long vm_start_gap(const struct vm_area_struct *vma)
{
	unsigned long start = vma->vm_start;
	if (vma->vm_flags & VM_GROWSDOWN) {
		start -= stack_guard_gap;
		if (start > vma->vm_start)
			start = 0;
	}
	return start;
}
static inline unsigned long vm_end_gap(const struct vm_area_struct *vma)
{
	return vma->vm_end;
}

/* The lowest address user mappings may use unless the security hook allows lower. */
extern unsigned long mmap_min_addr;
/* Areas an address space may hold. */
extern int sysctl_max_map_count;
#define DEFAULT_MAX_MAP_COUNT 65530
/* Address-space randomisation (0 off, 1 stack/mmap/vdso, 2 also brk). */
extern int randomize_va_space;

/* The protection of an area's pages from its read/write/exec/shared flags. */
pgprot_t vm_get_page_prot(unsigned long vm_flags);
void vma_set_page_prot(struct vm_area_struct *vma);
/* The memory type and state bits a driver chose stay; only the rights follow the flags. */
static inline pgprot_t vm_pgprot_modify(pgprot_t oldprot, unsigned long vm_flags)
{
	pgprotval_t keep = pgprot_val(oldprot) & _PAGE_CHG_MASK;
	return __pgprot((pgprot_val(vm_get_page_prot(vm_flags)) & ~_PAGE_CHG_MASK) | keep);
}
/* 1 when writes to the shared writable area must fault first (write notification). */
int __vma_wants_writenotify(struct vm_area_struct *vma, pgprot_t vm_page_prot);
static inline int vma_wants_writenotify(struct vm_area_struct *vma, pgprot_t vm_page_prot)
{
	/* Private and read-only areas fault on their writes already. */
	if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) != (VM_WRITE | VM_SHARED))
		return 0;
	return __vma_wants_writenotify(vma, vm_page_prot);
}

/* --- page-table levels of a user address space -------------------------------------- */

static inline pgd_t *pgd_offset(struct mm_struct *mm, unsigned long addr)
{
	return pgd_offset_pgd(mm->pgd, addr);
}
static inline pte_t *pte_offset_map(pmd_t *pmd, unsigned long addr)
{
	return pte_offset_kernel(pmd, addr);
}
static inline void pte_unmap(pte_t *pte) { (void)pte; }
/* The lock of a PTE table of mm: the address space's page_table_lock. */
static inline spinlock_t *pte_lockptr(struct mm_struct *mm, pmd_t *pmd)
{
	(void)pmd;
	return &mm->page_table_lock;
}
static inline spinlock_t *pmd_lockptr(struct mm_struct *mm, pmd_t *pmd)
{
	(void)pmd;
	return &mm->page_table_lock;
}
#define pte_offset_map_lock(mm, pmd, address, ptlp)                 \
	({                                                          \
		spinlock_t *__ptl = pte_lockptr(mm, pmd);           \
		pte_t *__pte = pte_offset_map(pmd, address);        \
		*(ptlp) = __ptl;                                    \
		spin_lock(__ptl);                                   \
		__pte;                                              \
	})
#define pte_unmap_unlock(pte, ptl)   \
	do {                         \
		spin_unlock(ptl);    \
		pte_unmap(pte);      \
	} while (0)

/* Page-table pages: allocation, freeing and linking one level below another. */
pgd_t *pgd_alloc(struct mm_struct *mm);
void pgd_free(struct mm_struct *mm, pgd_t *pgd);
pgtable_t pte_alloc_one(struct mm_struct *mm);
pte_t *pte_alloc_one_kernel(struct mm_struct *mm);
void pte_free(struct mm_struct *mm, pgtable_t pte);
[[nodiscard]] int __pud_alloc(struct mm_struct *mm, p4d_t *p4d, unsigned long address);
[[nodiscard]] int __pmd_alloc(struct mm_struct *mm, pud_t *pud, unsigned long address);
[[nodiscard]] int __pte_alloc(struct mm_struct *mm, pmd_t *pmd);
static inline pud_t *pud_alloc(struct mm_struct *mm, p4d_t *p4d, unsigned long address)
{
	return (p4d_none(*p4d) && __pud_alloc(mm, p4d, address)) ? nullptr : pud_offset(p4d, address);
}
static inline pmd_t *pmd_alloc(struct mm_struct *mm, pud_t *pud, unsigned long address)
{
	return (pud_none(*pud) && __pmd_alloc(mm, pud, address)) ? nullptr : pmd_offset(pud, address);
}
static inline bool pte_alloc(struct mm_struct *mm, pmd_t *pmd)
{
	return pmd_none(*pmd) && __pte_alloc(mm, pmd);
}
static inline void mm_inc_nr_ptes(struct mm_struct *mm) { atomic_long_add(PAGE_SIZE, &mm->pgtables_bytes); }
static inline void mm_dec_nr_ptes(struct mm_struct *mm) { atomic_long_add(-(long)PAGE_SIZE, &mm->pgtables_bytes); }
static inline unsigned long mm_pgtables_bytes(const struct mm_struct *mm)
{
	return (unsigned long)atomic_long_read(&mm->pgtables_bytes);
}

/* Entry updates of a user page table. */
void set_pte_at(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte);
int ptep_set_access_flags(struct vm_area_struct *vma, unsigned long address, pte_t *ptep,
			  pte_t entry, int dirty);
int ptep_test_and_clear_young(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep);
int ptep_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pte_t *ptep);
pte_t ptep_clear_flush(struct vm_area_struct *vma, unsigned long address, pte_t *ptep);
void flush_tlb_page(struct vm_area_struct *vma, unsigned long addr);
void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
void flush_tlb_mm(struct mm_struct *mm);

/* Frees the page tables of [addr, end) that nothing in [floor, ceiling) still needs. */
void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end,
		    unsigned long floor, unsigned long ceiling);
void free_pgtables(struct mmu_gather *tlb, struct vm_area_struct *start_vma, unsigned long floor,
		   unsigned long ceiling);
/* Fork: copies the entries of one area into the child's tables (CoW areas write-protected). */
[[nodiscard]] int copy_page_range(struct mm_struct *dst_mm, struct mm_struct *src_mm,
				  struct vm_area_struct *vma);

/* The page behind a PTE of vma, or null for special entries. */
struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte);
/* Makes the present entries of a range inaccessible for NUMA hinting faults; the count changed. */
unsigned long change_prot_numa(struct vm_area_struct *vma, unsigned long start, unsigned long end);
/* The zero page mapped read-only by read faults of anonymous memory. */
extern unsigned long zero_pfn;
static inline bool is_zero_pfn(unsigned long pfn) { return pfn == zero_pfn; }
static inline unsigned long my_zero_pfn(unsigned long addr) { (void)addr; return zero_pfn; }
static inline struct page *mk_page_from_pfn(unsigned long pfn) { return pfn_to_page(pfn); }
static inline pte_t mk_pte(struct page *page, pgprot_t prot) { return pfn_pte(page_to_pfn(page), prot); }
static inline pmd_t mk_pmd(struct page *page, pgprot_t prot) { return pfn_pmd(page_to_pfn(page), prot); }

/* --- faults ------------------------------------------------------------------------ */

/* Resolves a fault at address in vma; caller holds vma->vm_mm->mmap_sem for reading. */
vm_fault_t handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags);
vm_fault_t __handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags);
/* Faults in one page for a kernel access (futexes); 0, -EFAULT, -ENOMEM or -EAGAIN. */
int fixup_user_fault(struct task_struct *tsk, struct mm_struct *mm, unsigned long address,
		     unsigned int fault_flags, bool *unlocked);
/* Installs the page of vmf (file or CoW) at vmf->address; 0 or VM_FAULT_OOM/NOPAGE. */
vm_fault_t alloc_set_pte(struct vm_fault *vmf, struct mem_cgroup *memcg, struct page *page);
vm_fault_t finish_fault(struct vm_fault *vmf);
/* Bytes mapped around a file read fault (a power of two pages). */
extern unsigned long fault_around_bytes;

/* --- areas ------------------------------------------------------------------------- */

struct vm_area_struct *vm_area_alloc(struct mm_struct *mm);
struct vm_area_struct *vm_area_dup(struct vm_area_struct *orig);
void vm_area_free(struct vm_area_struct *vma);

/* The first area with vm_end > addr, or null. Caller holds mmap_sem. */
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr);
struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr,
				     struct vm_area_struct **pprev);
/* The area holding addr, growing a stack area down to it when needed; or null. */
struct vm_area_struct *find_extend_vma(struct mm_struct *mm, unsigned long addr);
/* The area exactly [vm_start, vm_end), or null. */
static inline struct vm_area_struct *find_exact_vma(struct mm_struct *mm, unsigned long vm_start,
						    unsigned long vm_end)
{
	struct vm_area_struct *vma = find_vma(mm, vm_start);
	if (vma && (vma->vm_start != vm_start || vma->vm_end != vm_end))
		vma = nullptr;
	return vma;
}
/* First area overlapping [start, end), or null. */
static inline struct vm_area_struct *find_vma_intersection(struct mm_struct *mm, unsigned long start,
							   unsigned long end)
{
	struct vm_area_struct *vma = find_vma(mm, start);
	if (vma && end <= vma->vm_start)
		vma = nullptr;
	return vma;
}
/* Grows a stack area down to address; 0 or -ENOMEM/-EPERM/-EFAULT. Caller holds mmap_sem. */
[[nodiscard]] int expand_stack(struct vm_area_struct *vma, unsigned long address);
[[nodiscard]] int expand_downwards(struct vm_area_struct *vma, unsigned long address);
/* Links a prepared area (exec's stack); -ENOMEM when it overlaps or may not be charged. */
[[nodiscard]] int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma);
[[nodiscard]] int split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr,
			    int new_below);
[[nodiscard]] int __split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr,
			      int new_below);
[[nodiscard]] int __vma_adjust(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			       unsigned long pgoff, struct vm_area_struct *insert,
			       struct vm_area_struct *expand);
static inline int vma_adjust(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			     unsigned long pgoff, struct vm_area_struct *insert)
{
	return __vma_adjust(vma, start, end, pgoff, insert, nullptr);
}
struct vm_area_struct *vma_merge(struct mm_struct *mm, struct vm_area_struct *prev,
				 unsigned long addr, unsigned long end, unsigned long vm_flags,
				 struct anon_vma *anon_vma, struct file *file, unsigned long pgoff,
				 struct mempolicy *policy, struct vm_userfaultfd_ctx uffd_ctx);
/* A copy of *vmap at addr for mremap, or null; *need_rmap_locks as move_page_tables wants. */
struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr,
				unsigned long len, unsigned long pgoff, bool *need_rmap_locks);
void vm_stat_account(struct mm_struct *mm, vm_flags_t flags, long npages);
bool may_expand_vm(struct mm_struct *mm, vm_flags_t flags, unsigned long npages);

/* --- mapping and unmapping ------------------------------------------------------------ */

unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
				unsigned long pgoff, unsigned long flags);
unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len,
			  vm_flags_t vm_flags, unsigned long pgoff, struct list_head *uf);
/*
 * Every reverse-map lock of mm taken for writing (caller holds mmap_sem written): 0, or -EINTR
 * with nothing held. mm_drop_all_locks releases them after a success.
 */
[[nodiscard]] int mm_take_all_locks(struct mm_struct *mm);
void mm_drop_all_locks(struct mm_struct *mm);
/* Maps into current->mm; caller holds mmap_sem written. Address or negative error. */
unsigned long do_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flags, vm_flags_t vm_flags, unsigned long pgoff,
		      unsigned long *populate, struct list_head *uf);
static inline unsigned long do_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len,
					  unsigned long prot, unsigned long flags, unsigned long pgoff,
					  unsigned long *populate, struct list_head *uf)
{
	return do_mmap(file, addr, len, prot, flags, 0, pgoff, populate, uf);
}
/* Takes mmap_sem itself. Address or negative error (as an unsigned long). */
unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len,
			    unsigned long prot, unsigned long flag, unsigned long pgoff);
unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flag, unsigned long offset);
unsigned long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot,
			      unsigned long flags, unsigned long fd, unsigned long pgoff);
/* Caller holds mmap_sem written; 0 or negative error. */
int do_munmap(struct mm_struct *mm, unsigned long start, size_t len, struct list_head *uf);
int __do_munmap(struct mm_struct *mm, unsigned long start, size_t len, struct list_head *uf,
		bool downgrade);
int vm_munmap(unsigned long start, size_t len);
/* Anonymous private area [addr, addr+len) of current->mm (ELF bss, exec); takes mmap_sem. */
int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags);
int vm_brk(unsigned long addr, unsigned long len);
int mprotect_fixup(struct vm_area_struct *vma, struct vm_area_struct **pprev, unsigned long start,
		   unsigned long end, unsigned long newflags);
unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr,
			       struct vm_area_struct *new_vma, unsigned long new_addr,
			       unsigned long len, bool need_rmap_locks);
/* Unmaps and frees the pages of [start, start + size) of vma, flushing the TLB. */
void zap_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long size);
void unmap_vmas(struct mmu_gather *tlb, struct vm_area_struct *start_vma, unsigned long start_addr,
		unsigned long end_addr);
/* Faults in [start, start + len) of locked or MAP_POPULATE areas; errors are ignored. */
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors);
static inline void mm_populate(unsigned long addr, unsigned long len)
{
	(void)__mm_populate(addr, len, 1);
}
long populate_vma_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			     int *nonblocking);
/* Inserts one kernel page into a user area (special mappings, drivers). */
int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page);
/* Maps the physical range [start, start + len) of device memory into the whole of vma. */
int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len);

/*
 * Raw frames and driver pages in user areas (mm/pfn_map.cpp). Whole-range calls run at mmap
 * time under mmap_sem written; the vmf_* calls are for fault handlers and give fault results.
 */
int vm_insert_pages(struct vm_area_struct *vma, unsigned long addr, struct page **pages,
		    unsigned long *num);
int vm_map_pages(struct vm_area_struct *vma, struct page **pages, unsigned long num);
int vm_map_pages_zero(struct vm_area_struct *vma, struct page **pages, unsigned long num);
int __vm_map_pages(struct vm_area_struct *vma, struct page **pages, unsigned long num,
		   unsigned long offset);
int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
		    unsigned long size, pgprot_t prot);
int io_remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
		       unsigned long size, pgprot_t prot);
vm_fault_t vmf_insert_pfn_prot(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
			       pgprot_t pgprot);
vm_fault_t vmf_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn);
vm_fault_t vmf_insert_mixed(struct vm_area_struct *vma, unsigned long addr, pfn_t pfn);
vm_fault_t vmf_insert_mixed_mkwrite(struct vm_area_struct *vma, unsigned long addr, pfn_t pfn);
vm_fault_t __vm_insert_mixed(struct vm_area_struct *vma, unsigned long addr, pfn_t pfn, bool mkwrite);
/* The entry of addr, allocating missing tables, mapped and locked; null without memory. */
pte_t *__get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl);
/* Whether an entry with prot may map pfn (protection-none entries above the L1TF limit may not). */
bool pfn_modify_allowed(unsigned long pfn, pgprot_t prot);
/* Lookups in raw-frame areas; on success the entry's table lock is held (caller unlocks). */
struct mmu_notifier_range;
/*
 * The PTE (or, with pmdpp, huge PMD) mapping address, locked; with range the notifier
 * invalidation of what it maps is started. 0, or -EINVAL when nothing is mapped.
 */
int follow_invalidate_pte(struct mm_struct *mm, unsigned long address, struct mmu_notifier_range *range,
			  pte_t **ptepp, pmd_t **pmdpp, spinlock_t **ptlp);
int follow_pte(struct mm_struct *mm, unsigned long address, pte_t **ptepp, spinlock_t **ptlp);
int follow_pfn(struct vm_area_struct *vma, unsigned long address, unsigned long *pfn);
int follow_phys(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
		unsigned long *prot, resource_size_t *phys);
/* The access operation of raw-frame areas: debuggers read and write them through it. */
int generic_access_phys(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write);
/* The page descriptor behind a huge entry of vma, or null for raw frames and the zero page. */
struct page *vm_normal_page_pmd(struct vm_area_struct *vma, unsigned long addr, pmd_t pmd);

/* The address-space layout: the mmap base and search policy, randomised as configured. */
void arch_pick_mmap_layout(struct mm_struct *mm, struct rlimit *rlim_stack);
unsigned long arch_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len,
				     unsigned long pgoff, unsigned long flags);
unsigned long arch_get_unmapped_area_topdown(struct file *filp, unsigned long addr,
					     unsigned long len, unsigned long pgoff,
					     unsigned long flags);
unsigned long randomize_stack_top(unsigned long stack_top);
unsigned long arch_randomize_brk(struct mm_struct *mm);

/* Search request of the free-area search. */
struct vm_unmapped_area_info {
#define VM_UNMAPPED_AREA_TOPDOWN 1
	unsigned long flags;
	unsigned long length;
	unsigned long low_limit;
	unsigned long high_limit;
	unsigned long align_mask;
	unsigned long align_offset;
};
unsigned long unmapped_area(struct vm_unmapped_area_info *info);
unsigned long unmapped_area_topdown(struct vm_unmapped_area_info *info);
static inline unsigned long vm_unmapped_area(struct vm_unmapped_area_info *info)
{
	return (info->flags & VM_UNMAPPED_AREA_TOPDOWN) ? unmapped_area_topdown(info) : unmapped_area(info);
}

/* --- reaching user pages ---------------------------------------------------------------- */

long __get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
		      unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
		      struct vm_area_struct **vmas, int *nonblocking);
long get_user_pages_remote(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
			   unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
			   struct vm_area_struct **vmas, int *locked);
long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
		    struct page **pages, struct vm_area_struct **vmas);
long get_user_pages_locked(unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
			   struct page **pages, int *locked);
long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages,
			     unsigned int gup_flags);
/* Pins up to nr_pages already mapped from start without sleeping or mmap_sem; the count. */
int __get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages);
int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags,
			struct page **pages);
struct page *follow_page(struct vm_area_struct *vma, unsigned long address, unsigned int foll_flags);
/* Copies between buf and another address space (ptrace, /proc/PID/mem); bytes moved. */
int access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len,
		     unsigned int gup_flags);
int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len,
		      unsigned int gup_flags);

/* --- helpers of the memory system calls and exec ---------------------------------------- */

/* A kernel copy of len bytes of user memory, or an error pointer (-EFAULT, -ENOMEM). */
void *memdup_user(user_ptr<const void> src, size_t len);
void *memdup_user_nul(user_ptr<const void> src, size_t len);
void *vmemdup_user(user_ptr<const void> src, size_t len);
/* A kernel copy of a user string of at most n bytes with its NUL, or an error pointer. */
char *strndup_user(user_ptr<const char> s, long n);

/* Commit accounting. */
#define OVERCOMMIT_GUESS 0
#define OVERCOMMIT_ALWAYS 1
#define OVERCOMMIT_NEVER 2
extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes;
extern unsigned long sysctl_user_reserve_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;
unsigned long vm_commit_limit(void);
unsigned long vm_memory_committed(void);
void vm_acct_memory(long pages);
void vm_unacct_memory(long pages);
/* 0 when pages more may be committed under the overcommit mode, else -ENOMEM. */
int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin);

/* Resident-set counters of an address space. */
void add_mm_counter(struct mm_struct *mm, int member, long value);
long get_mm_counter(struct mm_struct *mm, int member);
static inline unsigned long get_mm_rss(struct mm_struct *mm)
{
	return (unsigned long)(get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES) +
			       get_mm_counter(mm, MM_SHMEMPAGES));
}

/* Page faults of the current task are not handled (user copies fail instead); nests. */
void pagefault_disable(void);
void pagefault_enable(void);

/* A set of kernel pages mapped into user spaces (the vDSO and its data page). */
struct vm_special_mapping {
	const char *name;
	struct page **pages; /* ends with a null entry */
	vm_fault_t (*fault)(const struct vm_special_mapping *sm, struct vm_area_struct *vma,
			    struct vm_fault *vmf);
	int (*mremap)(const struct vm_special_mapping *sm, struct vm_area_struct *new_vma);
};
/* Maps spec at [addr, addr + len) of mm (mmap_sem written); the area or an error pointer. */
struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr,
						unsigned long len, unsigned long vm_flags,
						const struct vm_special_mapping *spec);
int install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
			    unsigned long vm_flags, struct page **pages);
bool vma_is_special_mapping(const struct vm_area_struct *vma, const struct vm_special_mapping *sm);

/* Names the mapping holding ip ("file[start+size]") after prefix, for fault reports. */
void print_vma_addr(const char *prefix, unsigned long ip);

/*
 * Forgets the task's cached area lookups (exec, when the space is replaced; fork, for the
 * child).
 */
void vmacache_flush(struct task_struct *tsk);
/*
 * The current task's cache of the areas it found last (four, by address bits 21-22): the area
 * of mm holding addr, or null. Only for a user task's own space; emptied when an area goes.
 */
struct vm_area_struct *vmacache_find(struct mm_struct *mm, unsigned long addr);
void vmacache_update(unsigned long addr, struct vm_area_struct *newvma);
