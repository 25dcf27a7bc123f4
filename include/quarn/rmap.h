/*
 * Anonymous reverse mapping: which areas may map an anonymous page. Each anonymous page points
 * (page->mapping with bit 0 set) at the anon_vma of the area that created it; an anon_vma_chain
 * links every area to each anon_vma its pages can come from (its own and its ancestors' after
 * fork).
 */
#pragma once
#include <quarn/mm_types.h>
#include <quarn/rwsem.h>
#include <quarn/list.h>
#include <quarn/atomic.h>
#include <quarn/page-flags.h>

struct page;
struct vm_area_struct;

struct anon_vma {
	struct anon_vma *root;     /* root of the fork tree; its rwsem locks the whole tree */
	struct rw_semaphore rwsem; /* used only in the root */
	atomic_t refcount;
	/* Areas with a chain to this anon_vma (and non-root children) holding a degree each. */
	unsigned degree;
	struct anon_vma *parent;
	/* anon_vma_chain.same_anon_vma links; guarded by the root's rwsem. */
	struct list_head rb_root;
	/* Root only: its rwsem is held by mm_take_all_locks; changed under mm_all_locks_mutex. */
	bool all_locks_taken;
};

/* One link between an area and an anon_vma. */
struct anon_vma_chain {
	struct vm_area_struct *vma;
	struct anon_vma *anon_vma;
	struct list_head same_vma;      /* in vma->anon_vma_chain, guarded by mmap_sem and the root lock */
	struct list_head same_anon_vma; /* in anon_vma->rb_root, guarded by the root lock */
};

static inline void anon_vma_lock_write(struct anon_vma *anon_vma) { down_write(&anon_vma->root->rwsem); }
static inline void anon_vma_unlock_write(struct anon_vma *anon_vma) { up_write(&anon_vma->root->rwsem); }
static inline void anon_vma_lock_read(struct anon_vma *anon_vma) { down_read(&anon_vma->root->rwsem); }
static inline void anon_vma_unlock_read(struct anon_vma *anon_vma) { up_read(&anon_vma->root->rwsem); }

/* Gives vma an anon_vma (reusing a neighbour's when it may); 0 or -ENOMEM. */
[[nodiscard]] int __anon_vma_prepare(struct vm_area_struct *vma);
static inline int anon_vma_prepare(struct vm_area_struct *vma)
{
	return vma->anon_vma ? 0 : __anon_vma_prepare(vma);
}
/* Links dst to every anon_vma of src (split, copy); 0 or -ENOMEM. */
[[nodiscard]] int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src);
/* Fork: the child's area gets its parent's chains plus its own anon_vma; 0 or -ENOMEM. */
[[nodiscard]] int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma);
/* Removes every chain of vma and drops the anon_vmas no area needs any more. */
void unlink_anon_vmas(struct vm_area_struct *vma);
void put_anon_vma(struct anon_vma *anon_vma);
void anon_vma_init(void);

/* Page mapping counts and the anonymous back-pointer. */
/* Mappings of this (sub)page: its own small entries plus the huge entries of its compound page. */
static inline int page_mapcount(struct page *page)
{
	int ret = atomic_read(&page->_mapcount) + 1;
	if (unlikely(PageCompound(page)))
		ret += atomic_read(&compound_head(page)[1].compound_mapcount) + 1;
	return ret;
}
/* Whether any part of the page (of its compound page) is mapped anywhere. */
static inline bool page_mapped(struct page *page)
{
	if (likely(!PageCompound(page)))
		return atomic_read(&page->_mapcount) >= 0;
	page = compound_head(page);
	if (atomic_read(&page[1].compound_mapcount) >= 0)
		return true;
	for (unsigned long i = 0, nr = 1UL << page[1].compound_order; i < nr; i++)
		if (atomic_read(&page[i]._mapcount) >= 0)
			return true;
	return false;
}

static inline struct anon_vma *page_anon_vma(struct page *page)
{
	unsigned long m = (unsigned long)page->mapping;
	/* A KSM page's word names its stable node instead. */
	return (m & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_ANON ? (struct anon_vma *)(m - PAGE_MAPPING_ANON) : nullptr;
}
/*
 * The anon_vma of a mapped anonymous page, read-locked; null when it has none (a KSM page
 * names its stable node). The caller keeps the page's area alive (mmap_sem).
 */
static inline struct anon_vma *page_lock_anon_vma_read(struct page *page)
{
	struct anon_vma *anon_vma = page_anon_vma(compound_head(page));
	if (anon_vma)
		anon_vma_lock_read(anon_vma);
	return anon_vma;
}
static inline void page_unlock_anon_vma_read(struct anon_vma *anon_vma) { anon_vma_unlock_read(anon_vma); }
/* The page index of address in vma's mapping. */
unsigned long linear_page_index(struct vm_area_struct *vma, unsigned long address);
/* A freshly allocated page mapped for the first time in vma at address. */
void page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address,
			    bool compound);
/* One more mapping of an anonymous page (fork copy). */
void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address,
			bool compound);
void page_dup_rmap(struct page *page, bool compound);
/* One more mapping of a page-cache page. */
void page_add_file_rmap(struct page *page, bool compound);
/* One mapping less (anonymous or file). */
void page_remove_rmap(struct page *page, bool compound);
/* The page's offset in its mapping, in base pages (a tail's is its head's plus its place). */
unsigned long page_to_pgoff(struct page *page);
/* The address of page in vma, or -EFAULT when it lies outside. */
unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma);
/* Reverse-map walk over the areas that may map a page (anonymous or page cache). */
struct rmap_walk_control {
	void *arg;
	/* Called for each area with the page's address there; false ends the walk. */
	bool (*rmap_one)(struct page *page, struct vm_area_struct *vma, unsigned long addr, void *arg);
	/* Optional: non-zero ends the walk after an area. */
	int (*done)(struct page *page);
	/* Optional: true skips the area. */
	bool (*invalid_vma)(struct vm_area_struct *vma, void *arg);
};
void rmap_walk(struct page *page, struct rmap_walk_control *rwc);
/* The same with the anon_vma or i_mmap lock already held by the caller. */
void rmap_walk_locked(struct page *page, struct rmap_walk_control *rwc);

enum ttu_flags {
	TTU_MIGRATION = 1,        /* replace mappings by migration entries */
	TTU_MUNLOCK = 2,          /* only re-mlock from locked areas; change nothing */
	TTU_SPLIT_HUGE_PMD = 4,   /* split a PMD mapping of the page first */
	TTU_IGNORE_MLOCK = 8,     /* unmap from locked areas too */
	TTU_IGNORE_ACCESS = 16,   /* do not keep a recently accessed mapping */
	TTU_IGNORE_HWPOISON = 32, /* treat a poisoned page like a healthy one */
	TTU_BATCH_FLUSH = 64,     /* the caller flushes the TLB for a batch */
	TTU_RMAP_LOCKED = 128,    /* the caller holds the rmap lock */
	TTU_SPLIT_FREEZE = 256,   /* with split: the split's entries become migration entries */
	TTU_SYNC = 512,           /* take the table lock even on empty-looking entries */
};

/*
 * Removes the page from every page table that maps it (file pages from every area of the
 * file, anonymous pages only as migration entries while there is no swap). True when the
 * page is no longer mapped; false when a locked area, a recent access or a missing swap
 * slot kept a mapping.
 */
bool try_to_unmap(struct page *page, enum ttu_flags flags);
/* Sets the mlock state of a page still mapped by a locked area. */
void try_to_munlock(struct page *page);
/*
 * Write-protects and cleans every shared mapping of the locked file page (dirty bits the
 * caller moves into the page); the number of entries cleaned.
 */
int page_mkclean(struct page *page);
/*
 * Tests and clears the accessed bits of every mapping of page: the number of areas that
 * referenced it, with the union of their flags in *vm_flags (VM_LOCKED when a locked area
 * maps it). An unlocked page-cache page that someone else holds locked counts as referenced.
 */
struct mem_cgroup;
int page_referenced(struct page *page, int is_locked, struct mem_cgroup *memcg,
		    unsigned long *vm_flags);

/*
 * Finding the entries of one area that map a page. The caller fills page (the head of a
 * compound page: any of its sub-pages matches), vma and address (the page's address in the
 * area), and flags; each true return of page_vma_mapped_walk leaves address, pmd and pte
 * naming the next matching entry, with ptl held. pte is null when the match is a huge PMD
 * entry. Calling the walk again continues after the match; a false return has released
 * everything. page_vma_mapped_walk_done ends a walk early, after a match.
 */
enum : unsigned int {
	PVMW_SYNC = 1,      /* take the table lock on every entry looked at, even empty ones */
	PVMW_MIGRATION = 2, /* look for migration entries naming the page, not mappings */
};

struct page_vma_mapped_walk {
	struct page *page;
	struct vm_area_struct *vma;
	unsigned long address;
	pmd_t *pmd;
	pte_t *pte;
	spinlock_t *ptl;
	unsigned int flags;
};

bool page_vma_mapped_walk(struct page_vma_mapped_walk *pvmw);
void page_vma_mapped_walk_done(struct page_vma_mapped_walk *pvmw);
/* Whether the entry at pvmw->pte (its lock held) maps the page, or names it in migration mode. */
bool check_pte(struct page_vma_mapped_walk *pvmw);
/* 1 when page is mapped in vma, else 0. */
int page_mapped_in_vma(struct page *page, struct vm_area_struct *vma);
/* The end of page's range in vma: its last byte's successor, clipped to the area. */
unsigned long vma_address_end(struct page *page, struct vm_area_struct *vma);

/*
 * Tests and clears the accessed bit of a huge PMD entry (its lock held), flushing the TLB
 * over the 2 MiB when it was set, so the next access sets it again.
 */
int pmdp_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp);
/* The same for a PTE or a huge PMD entry, with the secondary MMUs asked to clear theirs too. */
int ptep_clear_flush_young_notify(struct vm_area_struct *vma, unsigned long address, pte_t *ptep);
int pmdp_clear_flush_young_notify(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp);
