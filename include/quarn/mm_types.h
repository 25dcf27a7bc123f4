/* The page descriptor (one per physical frame), the address space, and the small records built around them. */
#pragma once
#include <quarn/types.h>
#include <quarn/spinlock.h>
#include <quarn/cpumask.h>
#include <quarn/rbtree.h>
#include <quarn/rwsem.h>
#include <quarn/workqueue.h>
#include <quarn/list.h>
#include <asm/pgtable_types.h>
#include <asm/mmu.h>

struct address_space;
struct kmem_cache;
struct mem_cgroup;
struct mm_struct;
struct dev_pagemap;

/*
 * One descriptor per 4 KiB frame, 64 bytes, element pfn of the memory map. The 40-byte union
 * holds whichever layout the page's current owner uses; the allocator itself only touches the
 * page-cache layout (lru, mapping, index, private_) and the compound-tail layout.
 */
struct page {
	unsigned long flags; /* page flags, last cpupid, zone and node (page-flags.h) */
	union {
		struct { /* page cache and anonymous pages; free and per-CPU-list pages */
			struct list_head lru;
			struct address_space *mapping;
			unsigned long index;
			unsigned long private_; /* buddy order of a free block head */
		};
		struct { /* page-pool pages */
			dma_addr_t dma_addr[2];
		};
		struct { /* slab pages */
			union {
				struct list_head slab_list;
				struct {
					struct page *next;
					int pages;
					int pobjects;
				};
			};
			struct kmem_cache *slab_cache;
			void *freelist;
			union {
				void *s_mem;
				unsigned long counters;
				struct {
					unsigned inuse : 16;
					unsigned objects : 15;
					unsigned frozen : 1;
				};
			};
		};
		struct { /* first tail page of a compound page */
			unsigned long compound_head; /* head address + 1 */
			unsigned char compound_dtor;
			unsigned char compound_order;
			atomic_t compound_mapcount;
		};
		struct { /* second tail page of a compound page */
			unsigned long _compound_pad_1;
			unsigned long _compound_pad_2;
			struct list_head deferred_list;
		};
		struct { /* page-table pages */
			unsigned long _pt_pad_1;
			struct page *pmd_huge_pte;
			unsigned long _pt_pad_2;
			union {
				struct mm_struct *pt_mm;
				atomic_t pt_frag_refcount;
			};
			spinlock_t ptl;
		};
		struct { /* device memory */
			struct dev_pagemap *pgmap;
			void *zone_device_data;
		};
		struct callback_head callback_head;
	};
	union {
		atomic_t _mapcount; /* -1: not mapped */
		unsigned int page_type;
		unsigned int active;
		int units;
	};
	atomic_t _refcount;
	struct mem_cgroup *mem_cgroup;
};
static_assert(sizeof(struct page) == 64, "a page descriptor is 64 bytes");

/* A cache of page fragments carved downward out of 32 KiB compound pages. */
struct page_frag_cache {
	void *va;           /* current page, null when none */
	u16 offset;         /* bytes still free below this offset */
	u16 size;           /* 32768 or 4096 */
	u32 pagecnt_bias;   /* references the cache still owns */
	bool pfmemalloc;    /* the page came from the no-watermark reserves */
};

#define PAGE_FRAG_CACHE_MAX_SIZE  32768
#define PAGE_FRAG_CACHE_MAX_ORDER 3

/* Resident-set counters of an address space, by kind of page. */
enum {
	MM_FILEPAGES = 0,  /* page-cache pages that are not swap-backed */
	MM_ANONPAGES = 1,  /* anonymous pages */
	MM_SWAPENTS = 2,   /* swap entries */
	MM_SHMEMPAGES = 3, /* swap-backed page-cache pages */
	NR_MM_COUNTERS
};

struct mm_rss_stat {
	atomic_long_t count[NR_MM_COUNTERS];
};

/* Length of the saved auxiliary vector of an address space, in words. */
#define AT_VECTOR_SIZE 46

/* Address-space flag bits of mm_struct.flags. */
enum : unsigned int {
	MMF_DUMPABLE_BITS = 2,        /* bits 0-1: the dumpable mode */
	MMF_DUMP_FILTER_SHIFT = 2,    /* bits 2-10: the core-dump filter */
	MMF_VM_MERGEABLE = 16,        /* MM_KSM_SLOT */
	MMF_VM_HUGEPAGE = 17,         /* MM_KHUGEPAGED_SLOT */
	MMF_UNSTABLE = 22,            /* MM_REAPED_UNSTABLE: the OOM reaper tore it down */
	MMF_HUGE_ZERO_PAGE = 23,
	MMF_DISABLE_THP = 24,         /* MM_THP_DISABLED */
	MMF_MULTIPROCESS = 27,        /* shared by several processes */
};
/* Flags a new address space inherits from its creator's: dump mode, dump filter, no-THP. */
constexpr unsigned long MMF_INIT_MASK = 0x10007FFUL;

struct vm_area_struct;
struct file;
struct anon_vma;
struct vm_operations_struct;
struct mempolicy;
struct task_struct;
struct user_namespace;
struct quarn_binfmt;
struct core_state;
struct mmu_notifier_mm;

/* Userfaultfd context of an area (none yet: the pointer is always null). */
struct vm_userfaultfd_ctx {
	struct userfaultfd_ctx *ctx;
};

/*
 * One mapped area of an address space: [vm_start, vm_end), page aligned. The areas of a space
 * form a list sorted by address and a tree keyed by address whose nodes also carry the largest
 * free gap below any area of their subtree; both are changed only with mmap_sem written.
 */
/* A file area's node in its address space's interval tree, keyed by the file pages it maps. */
struct vma_shared_node {
	struct rb_node rb;
	unsigned long rb_subtree_last; /* largest last page index in this subtree */
};

struct vm_area_struct {
	unsigned long vm_start;
	unsigned long vm_end; /* first address after the area */
	struct vm_area_struct *vm_next, *vm_prev;
	struct rb_node vm_rb;
	/* Largest free gap (in bytes) below an area of this subtree, guard gaps included. */
	unsigned long rb_subtree_gap;
	struct mm_struct *vm_mm;
	pgprot_t vm_page_prot;
	unsigned long vm_flags;
	struct vma_shared_node shared; /* link in the file's tree of mappings (i_mmap) */
	struct list_head anon_vma_chain; /* anon_vma_chain links; guarded by mmap_sem and the anon_vma lock */
	struct anon_vma *anon_vma;
	const struct vm_operations_struct *vm_ops;
	unsigned long vm_pgoff; /* offset in the file, in pages */
	struct file *vm_file;
	struct file *vm_prfile; /* a second file reference, taken and dropped with vm_file */
	void *vm_private_data;
	atomic_long_t swap_readahead_info;
	struct mempolicy *vm_policy;
	struct vm_userfaultfd_ctx vm_userfaultfd_ctx;
};

/*
 * An address space. mmap_sem guards the area list and tree and the layout fields; the page
 * tables below pgd are guarded by page_table_lock (which is also the lock of every PTE table).
 * Lock order: mmap_sem, then an anon_vma's lock, then page_table_lock.
 */
struct mm_struct {
	struct vm_area_struct *mmap; /* the area list, sorted by address */
	struct rb_root mm_rb;        /* the area tree */
	u64 vmacache_seqnum;         /* bumped whenever an area goes away or moves */
	unsigned long (*get_unmapped_area)(struct file *filp, unsigned long addr, unsigned long len,
					   unsigned long pgoff, unsigned long flags);
	unsigned long mmap_base;
	unsigned long mmap_legacy_base;
	unsigned long mmap_compat_base;
	unsigned long mmap_compat_legacy_base;
	unsigned long task_size;
	unsigned long highest_vm_end;
	pgd_t *pgd;
	atomic_t membarrier_state; /* the membarrier commands this space registered for */
	atomic_t mm_users; /* users of the mappings; all together hold one mm_count */
	atomic_t mm_count; /* references to the record itself */
	atomic_long_t pgtables_bytes; /* bytes of page tables below pgd */
	int map_count;     /* number of areas */
	spinlock_t page_table_lock;
	struct rw_semaphore mmap_sem;
	struct list_head mmlist;

	unsigned long hiwater_rss;
	unsigned long hiwater_vm;
	unsigned long total_vm;  /* pages mapped */
	unsigned long locked_vm; /* pages locked */
	atomic64_t pinned_vm;
	unsigned long data_vm;   /* private writable pages that are not stack */
	unsigned long exec_vm;   /* executable pages that are not writable */
	unsigned long stack_vm;  /* pages of areas that grow down */
	unsigned long def_flags; /* area flags every new area gets */

	spinlock_t arg_lock; /* guards the argument and environment bounds */
	unsigned long start_code, end_code, start_data, end_data;
	unsigned long start_brk, brk, start_stack;
	unsigned long arg_start, arg_end, env_start, env_end;
	unsigned long saved_auxv[AT_VECTOR_SIZE];

	struct mm_rss_stat rss_stat;
	struct quarn_binfmt *binfmt;
	mm_context_t context;
	unsigned long flags; /* MMF_* */
	struct core_state *core_state;
	spinlock_t ioctx_lock;
	void *ioctx_table;
	struct task_struct *owner;
	struct user_namespace *user_ns;
	struct file *exe_file;
	struct mmu_notifier_mm *mmu_notifier_mm;
	atomic_t tlb_flush_pending;
	bool tlb_flush_batched;
	atomic_long_t hugetlb_usage;
	struct work_struct async_put_work;
	/* CPUs that may cache translations of this space; updated with atomic bit operations. */
	/* Automatic NUMA balancing: when and where the next scan window starts, scans done. */
	unsigned long numa_next_scan;
	unsigned long numa_scan_offset;
	int numa_scan_seq;
	struct cpumask cpu_bitmap;
};

/* The kernel's own address space: no user mappings; never freed. */
extern struct mm_struct init_mm;

static inline struct cpumask *mm_cpumask(struct mm_struct *mm)
{
	return &mm->cpu_bitmap;
}
