/* The page descriptor (one per physical frame), the address space, and the small records built around them. */
#pragma once
#include <quarn/types.h>
#include <quarn/spinlock.h>
#include <quarn/cpumask.h>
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

/*
 * An address space. Only what switching address spaces and flushing their TLB entries needs
 * so far: the top-level page table, the two reference counts, the architecture context and
 * the CPUs that may hold translations of the space.
 */
struct mm_struct {
	pgd_t *pgd;
	atomic_t mm_users; /* users of the mappings; all together hold one mm_count */
	atomic_t mm_count; /* references to the record itself */
	mm_context_t context;
	atomic_t membarrier_state; /* the membarrier commands this space registered for */
	/* CPUs that may cache translations of this space; updated with atomic bit operations. */
	struct cpumask cpu_bitmap;
};

/* The kernel's own address space: no user mappings; never freed. */
extern struct mm_struct init_mm;

static inline struct cpumask *mm_cpumask(struct mm_struct *mm)
{
	return &mm->cpu_bitmap;
}
