/* Transparent huge pages: one PMD entry maps a 2 MiB compound page. */
#pragma once
#include <quarn/mm_types.h>
#include <asm/page_types.h>
#include <asm/pgtable.h>
#include <quarn/page-flags.h>
#include <quarn/list.h>

#define HPAGE_PMD_SHIFT PMD_SHIFT
#define HPAGE_PMD_SIZE  (1UL << HPAGE_PMD_SHIFT)
#define HPAGE_PMD_MASK  (~(HPAGE_PMD_SIZE - 1))
#define HPAGE_PMD_ORDER (HPAGE_PMD_SHIFT - PAGE_SHIFT)
#define HPAGE_PMD_NR    (1 << HPAGE_PMD_ORDER)

struct vm_area_struct;
struct page;

/* The destructor of a transparent huge page: leaves the deferred-split queue, then frees. */
void free_transhuge_page(struct page *page);
/* Turns the huge entry of pmd at address into a table of small entries mapping the same page. */
void __split_huge_pmd(struct vm_area_struct *vma, pmd_t *pmd, unsigned long address, bool freeze,
		      struct page *page);
static inline void split_huge_pmd(struct vm_area_struct *vma, pmd_t *pmd, unsigned long address)
{
	if (pmd_large(*pmd))
		__split_huge_pmd(vma, pmd, address, false, nullptr);
}

struct mm_struct;
struct mmu_gather;
struct vm_fault;
struct kobject;
struct kobj_attribute;
struct attribute_group;

/* The policy word: bits of transparent_hugepage_flag. */
enum transparent_hugepage_flag {
	TRANSPARENT_HUGEPAGE_FLAG = 0,
	TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG = 1,
	TRANSPARENT_HUGEPAGE_DEFRAG_DIRECT_FLAG = 2,
	TRANSPARENT_HUGEPAGE_DEFRAG_RAROZE_FLAG = 3,
	TRANSPARENT_HUGEPAGE_DEFRAG_RAROZE_OR_MADV_FLAG = 4,
	TRANSPARENT_HUGEPAGE_DEFRAG_REQ_MADV_FLAG = 5,
	TRANSPARENT_HUGEPAGE_DEFRAG_KHUGEPAGED_FLAG = 6,
	TRANSPARENT_HUGEPAGE_USE_ZERO_PAGE_FLAG = 7,
};
extern unsigned long transparent_hugepage_flags;

/* Whether the area may get huge pages (it holds an aligned 2 MiB block and the policy allows). */
bool transparent_hugepage_enabled(struct vm_area_struct *vma);
/* The policy part alone, without the size test. */
bool __transparent_hugepage_enabled(struct vm_area_struct *vma);
gfp_t alloc_hugepage_direct_gfpmask(struct vm_area_struct *vma);
void prep_transhuge_page(struct page *page);
int total_mapcount(struct page *page);

void pgtable_trans_huge_deposit(struct mm_struct *mm, pmd_t *pmdp, struct page *pgtable);
struct page *pgtable_trans_huge_withdraw(struct mm_struct *mm, pmd_t *pmdp);
pmd_t pmdp_huge_clear_flush(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp);

/* A fault on an empty second-level entry of an eligible area: VM_FAULT_FALLBACK for small pages. */
unsigned int do_huge_pmd_anonymous_page(struct vm_fault *vmf);
/* A fault on a present huge entry: marks it young, makes it writable, or splits it (FALLBACK). */
unsigned int do_huge_pmd_fault(struct vm_fault *vmf, pmd_t orig_pmd);
/* Maps the cached huge page holding page with one entry: 0, VM_FAULT_FALLBACK or VM_FAULT_NOPAGE. */
unsigned int do_set_pmd(struct vm_fault *vmf, struct page *page);
/* Whether a file fault should leave the empty entry for a cached huge page (no fault-around). */
bool file_fault_wants_pmd(struct vm_fault *vmf);
/* khugepaged: a block of mm mapping a cached huge page with small entries, tidied at its next scan. */
void khugepaged_add_pte_mapped_thp(struct mm_struct *mm, unsigned long addr);
/* Drops small entries of the block at haddr that map one cached huge page, with their table. */
void collapse_pte_mapped_thp(struct mm_struct *mm, unsigned long haddr);
/* mremap of a whole huge entry to an empty slot; false when it must be split instead. */
bool move_huge_pmd(struct vm_area_struct *vma, unsigned long old_addr, unsigned long new_addr, pmd_t *old_pmd,
		   pmd_t *new_pmd);
struct mmu_gather;
/* MADV_FREE of the huge entry at addr for [addr, next): 1 when handled whole, 0 for small pages. */
int madvise_free_huge_pmd(struct mmu_gather *tlb, struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr,
			  unsigned long next);
pmd_t *mm_find_pmd(struct mm_struct *mm, unsigned long address);
void split_huge_pmd_address(struct vm_area_struct *vma, unsigned long address);
/* Splits huge entries that straddle start or end once an area's bounds move there. */
void vma_adjust_trans_huge(struct vm_area_struct *vma, unsigned long start, unsigned long end);
/* Unmaps a whole huge entry into the gather: 1 when it was one, 0 otherwise. */
int zap_huge_pmd(struct mmu_gather *tlb, struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr);
/*
 * Rewrites the protection of a whole huge entry: 0 when the entry is not huge (the caller
 * walks small entries), 1 when it was left as it is, HPAGE_PMD_NR when it was rewritten.
 * prot_numa makes a NUMA hinting entry (keeping write; the zero page and PROT_NONE entries stay).
 */
int change_huge_pmd(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr, pgprot_t newprot,
		    int prot_numa);
/* A NUMA hinting fault on a huge entry: the page may move to the faulting CPU's node. */
unsigned int do_huge_pmd_numa_page(struct vm_fault *vmf, pmd_t orig_pmd);
/* Whether a migration of the huge entry's page is under way (its head is locked). */
bool pmd_trans_migrating(pmd_t pmd);
struct page *follow_trans_huge_pmd(struct vm_area_struct *vma, unsigned long addr, pmd_t *pmd,
				   unsigned int flags);
ssize_t single_hugepage_flag_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf, int flag);
ssize_t single_hugepage_flag_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
				   size_t count, int flag);

/* The shared huge zero page: read faults on eligible anonymous areas map it by one entry. */
extern struct page *huge_zero_page;
extern unsigned long huge_zero_pfn;
static inline bool is_huge_zero_page(struct page *page) { return READ_ONCE(huge_zero_page) == page; }
static inline bool is_huge_zero_pmd(pmd_t pmd)
{
	/* PROT_NONE entries of the zero page count too: their frame is read back uninverted. */
	return pmd_trans_huge(pmd) && READ_ONCE(huge_zero_pfn) == pmd_pfn(pmd);
}
/* This address space's reference on the huge zero page (taken once); none when unavailable. */
struct page *mm_get_huge_zero_page(struct mm_struct *mm);
/* Teardown: drops the address space's reference, if it took one. */
void mm_put_huge_zero_page(struct mm_struct *mm);
/* Installs the zero entry at haddr with pgtable deposited; false when the entry is not empty. */
bool set_huge_zero_page(struct page *pgtable, struct mm_struct *mm, struct vm_area_struct *vma,
			unsigned long haddr, pmd_t *pmd, struct page *zero_page);
/* A write to a read-only huge entry (shared page or zero page): copy or split. */
unsigned int do_huge_pmd_wp_page(struct vm_fault *vmf, pmd_t orig_pmd);

/* Whether page is the head (or a part) of a transparent huge page. */
bool PageTransHuge(struct page *page);
static inline bool PageTransCompound(struct page *page)
{
	return PageCompound(page) && PageTransHuge(compound_head(page));
}
/* Whether every reference to the locked head is a mapping or the caller's one pin. */
bool can_split_huge_page(struct page *page, int *pextra_pins);
/*
 * Splits the locked transparent huge page (the caller holds one reference) into 512 small
 * pages, keeping every mapping; tails of an isolated page go to list. 0 or -EBUSY.
 */
int split_huge_page_to_list(struct page *page, struct list_head *list);
static inline int split_huge_page(struct page *page) { return split_huge_page_to_list(page, nullptr); }
/* The page lost part of its mappings: queue it to be split under memory pressure. */
void deferred_split_huge_page(struct page *page);

/*
 * Fork: the child gets the parent's huge entry (the zero page, or the page write-protected on
 * both sides). 0, -ENOMEM, or -EAGAIN when the entry is not huge (the caller copies PTEs).
 */
int copy_huge_pmd(struct mm_struct *dst_mm, struct mm_struct *src_mm, pmd_t *dst_pmd, pmd_t *src_pmd,
		  unsigned long addr, struct vm_area_struct *vma);
/*
 * mlock of [addr, end) meets a huge entry: the referenced head when the range holds it whole,
 * else null (a partial range splits the entry; the zero page is skipped).
 */
struct page *mlock_huge_pmd_page(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr, unsigned long end);
/* Moves the locked, isolated anonymous huge page to newpage whole; 0 or -EAGAIN. */
int migrate_huge_anon_page(struct page *newpage, struct page *page);
typedef struct page *new_page_t(struct page *page, unsigned long private_data);
typedef void free_page_t(struct page *page, unsigned long private_data);
/*
 * One isolated huge page of a migration list: moved whole to a huge target (0, off the list),
 * or split with its pieces left on from (1: move the head as a small page), or an error.
 */
int migrate_transhuge_page(struct page *page, struct list_head *from, new_page_t get_new_page,
			   free_page_t put_new_page, unsigned long private_data);

/* khugepaged: collapses runs of small anonymous pages into huge ones in the background. */
extern const struct attribute_group khugepaged_attr_group;
int khugepaged_init(void);
int start_stop_khugepaged(void);
/* An area may get huge pages: its address space joins khugepaged's scan list. */
void khugepaged_enter(struct vm_area_struct *vma, unsigned long vm_flags);
/* The address space goes away: off the scan list. */
void khugepaged_exit(struct mm_struct *mm);

/* The "shmem_enabled" control file of shmem's huge-page policy. */
ssize_t shmem_enabled_sysfs_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
ssize_t shmem_enabled_sysfs_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
				  size_t count);
