/*
 * Huge page pools (one hstate per huge page size), their reservations, the faults and page
 * tables of huge-page mappings, and the unnamed files of hugetlbfs that MAP_HUGETLB,
 * SHM_HUGETLB and MFD_HUGETLB use.
 */
#pragma once
#include <quarn/mm_types.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/fs.h>
#include <quarn/kref.h>
#include <quarn/mm.h>
#include <quarn/mutex.h>
#include <asm/pgtable.h>

struct seq_file;
struct user_struct;
struct ctl_table;

#define HUGE_MAX_HSTATE   2
#define HSTATE_NAME_LEN   32
#define HUGETLB_MAX_NODES 1024

struct hstate {
	int next_nid_to_alloc;
	int next_nid_to_free;
	unsigned int order;
	unsigned long mask;
	unsigned long max_huge_pages;
	unsigned long nr_huge_pages;
	unsigned long free_huge_pages;
	unsigned long resv_huge_pages;
	unsigned long surplus_huge_pages;
	unsigned long nr_overcommit_huge_pages;
	struct list_head hugepage_activelist;
	struct list_head hugepage_freelists[HUGETLB_MAX_NODES];
	unsigned int nr_huge_pages_node[HUGETLB_MAX_NODES];
	unsigned int free_huge_pages_node[HUGETLB_MAX_NODES];
	unsigned int surplus_huge_pages_node[HUGETLB_MAX_NODES];
	char name[HSTATE_NAME_LEN];
};

/* The pages a hugetlbfs mount may use: a maximum and a guaranteed minimum. */
struct hugepage_subpool {
	spinlock_t lock;
	long count;
	long max_hpages;
	long used_hpages;
	struct hstate *hstate;
	long min_hpages;
	long rsv_hpages;
};

/* Which huge-page indexes of a file (or private mapping) hold a reservation. */
struct resv_map {
	struct kref refs;
	spinlock_t lock;
	struct list_head regions;
	long adds_in_progress;
	struct list_head region_cache;
	long region_cache_count;
};

extern struct hstate hstates[HUGE_MAX_HSTATE];
extern int hugetlb_max_hstate;
extern unsigned int default_hstate_idx;
extern spinlock_t hugetlb_lock;
extern int sysctl_hugetlb_shm_group;
#define default_hstate (hstates[default_hstate_idx])

static inline unsigned long huge_page_size(struct hstate *h) { return PAGE_SIZE << h->order; }
static inline unsigned long huge_page_mask(struct hstate *h) { return h->mask; }
static inline unsigned int huge_page_order(struct hstate *h) { return h->order; }
static inline unsigned int huge_page_shift(struct hstate *h) { return h->order + PAGE_SHIFT; }
static inline unsigned long pages_per_huge_page(struct hstate *h) { return 1UL << h->order; }
static inline bool hstate_is_gigantic(struct hstate *h) { return h->order >= 11; }
static inline int hstate_index(struct hstate *h) { return (int)(h - hstates); }
static inline bool hugepages_supported(void) { return hugetlb_max_hstate > 0; }

static inline bool is_vm_hugetlb_page(struct vm_area_struct *vma)
{
	return vma->vm_flags & VM_HUGETLB;
}

struct hstate *size_to_hstate(unsigned long size);
struct hstate *hstate_vma(struct vm_area_struct *vma);
struct hstate *hstate_file(struct file *f);
struct hstate *hstate_inode(struct inode *i);
void hugetlb_add_hstate(unsigned int order);

/* Pool pages. */
bool PageHuge(struct page *page);
bool PageHeadHuge(struct page *page);
bool page_huge_active(struct page *page);
void set_page_huge_active(struct page *page);
void free_huge_page(struct page *page);
int __nr_hugepages_store_common(bool obey_mempolicy, struct hstate *h, int nid, unsigned long count,
				size_t len);
unsigned long hugetlb_total_pages(void);
int dissolve_free_huge_page(struct page *page);
int dissolve_free_huge_pages(unsigned long start_pfn, unsigned long end_pfn);
struct page *alloc_huge_page(struct vm_area_struct *vma, unsigned long addr, int avoid_reserve);
struct page *alloc_huge_page_node(struct hstate *h, int nid);
struct page *alloc_huge_page_nodemask(struct hstate *h, int preferred_nid, nodemask_t *nmask);
struct page *alloc_huge_page_vma(struct hstate *h, struct vm_area_struct *vma, unsigned long address);
/* A temporary page (not counted as surplus) for a migration target; none for gigantic sizes. */
struct page *alloc_migrate_huge_page(struct hstate *h, gfp_t gfp_mask, int nid, nodemask_t *nmask);

/* Migration of in-use pages: off the active list while moving, back after. */
bool isolate_huge_page(struct page *page, struct list_head *list);
void putback_active_hugepage(struct page *page);
/* After the data moved: the subpool charge and the temporary mark change pages. */
void move_hugetlb_state(struct page *oldpage, struct page *newpage, int reason);
static inline struct hstate *page_hstate_of(struct page *page)
{
	return size_to_hstate(PAGE_SIZE << compound_order(compound_head(page)));
}

/* Entries of a huge mapping that map nothing: a page under migration, a poisoned page. */
bool is_hugetlb_entry_migration(pte_t pte);
bool is_hugetlb_entry_hwpoisoned(pte_t pte);
/* A fault met a migration entry of a huge mapping: wait until the page is moved. */
void migration_entry_wait_huge(struct vm_area_struct *vma, struct mm_struct *mm, pte_t *pte);
/* Replaces every mapping of a huge page by a migration (or poison) entry; true when none is left. */
bool hugetlb_try_to_unmap(struct page *hpage, bool poison);
/* Migration entries of old become mappings of newpage (old itself when the move failed). */
void remove_hugetlb_migration_ptes(struct page *old, struct page *newpage);
/* Visits the areas and addresses that may map a huge page. */
void hugetlb_rmap_walk(struct page *hpage, bool (*fn)(struct page *, struct vm_area_struct *,
						      unsigned long, void *), void *arg);

/* Reservations. */
struct resv_map *resv_map_alloc(void);
void resv_map_release(struct kref *ref);
long region_chg(struct resv_map *resv, long f, long t);
long region_add(struct resv_map *resv, long f, long t);
void region_abort(struct resv_map *resv, long f, long t);
long region_del(struct resv_map *resv, long f, long t);
struct hugepage_subpool *hugepage_new_subpool(struct hstate *h, long max_hpages, long min_hpages);
void hugepage_put_subpool(struct hugepage_subpool *spool);
int hugetlb_reserve_pages(struct inode *inode, long from, long to, struct vm_area_struct *vma,
			  vm_flags_t vm_flags);
long hugetlb_unreserve_pages(struct inode *inode, long start, long end, long freed);
void hugetlb_fix_reserve_counts(struct inode *inode);
void reset_vma_resv_huge_pages(struct vm_area_struct *vma);
/* A private mapping that owns its reservations (made it, not inherited it by fork). */
bool hugetlb_vma_owner(struct vm_area_struct *vma);
/* A private mapping that lost pages to its owner's copy-on-write (unmap_ref_private). */
bool hugetlb_vma_unmapped(struct vm_area_struct *vma);
void unmap_ref_private(struct mm_struct *mm, struct vm_area_struct *vma, struct page *page,
		       unsigned long address);
/* A page allocated for a fault but dropped before it was mapped gives its reservation back. */
void restore_reserve_on_error(struct hstate *h, struct vm_area_struct *vma, unsigned long address,
			      struct page *page);
/* The huge-page index of address in the file that vma maps. */
pgoff_t vma_hugecache_offset(struct hstate *h, struct vm_area_struct *vma, unsigned long address);
extern const struct vm_operations_struct hugetlb_vm_ops;

/* Faults and page tables. */
vm_fault_t hugetlb_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
			 unsigned int flags);
pte_t *huge_pte_alloc(struct mm_struct *mm, unsigned long addr, unsigned long sz);
/* The PMD slot of addr, sharing another process's table of the same file range when possible. */
pte_t *huge_pmd_share(struct mm_struct *mm, unsigned long addr, pud_t *pud);
/* get_user_pages over a huge-page mapping (see __get_user_pages). */
long follow_hugetlb_page(struct mm_struct *mm, struct vm_area_struct *vma, struct page **pages,
			 struct vm_area_struct **vmas, unsigned long *position, unsigned long *nr_pages,
			 long i, unsigned int flags, int *nonblocking);
/* 1 when ptep's table was shared and this process let go of it (*addr moved on), else 0. */
int huge_pmd_unshare(struct mm_struct *mm, unsigned long *addr, pte_t *ptep);
void adjust_range_if_pmd_sharing_possible(struct vm_area_struct *vma, unsigned long *start, unsigned long *end);
pte_t *huge_pte_offset(struct mm_struct *mm, unsigned long addr, unsigned long sz);
int copy_hugetlb_page_range(struct mm_struct *dst, struct mm_struct *src, struct vm_area_struct *vma);
void __unmap_hugepage_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			    struct page *ref_page);
void unmap_hugepage_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			  struct page *ref_page);
unsigned long hugetlb_change_protection(struct vm_area_struct *vma, unsigned long address,
					unsigned long end, pgprot_t newprot);
struct page *follow_huge_pmd(struct mm_struct *mm, unsigned long address, pmd_t *pmd, int flags);
u32 hugetlb_fault_mutex_hash(struct address_space *mapping, pgoff_t idx);
extern struct mutex *hugetlb_fault_mutex_table;
int huge_add_to_page_cache(struct page *page, struct address_space *mapping, pgoff_t idx);
unsigned long vma_kernel_pagesize(struct vm_area_struct *vma);
unsigned long vma_mmu_pagesize(struct vm_area_struct *vma);

/* Reports. */
void hugetlb_report_meminfo(struct seq_file *m);
int hugetlb_report_node_meminfo(int nid, char *buf);
void hugetlb_show_meminfo(void);
void hugetlb_report_usage(struct seq_file *m, struct mm_struct *mm);
static inline void hugetlb_count_add(long l, struct mm_struct *mm) { atomic_long_add(l, &mm->hugetlb_usage); }
static inline void hugetlb_count_sub(long l, struct mm_struct *mm) { atomic_long_add(-l, &mm->hugetlb_usage); }

/* hugetlbfs. */
enum { HUGETLB_SHMFS_INODE = 1, HUGETLB_ANONHUGE_INODE = 2 };
#define HUGETLB_ANON_FILE "anon_hugepage"
struct file *hugetlb_file_setup(const char *name, size_t size, vm_flags_t acctflag,
				struct user_struct **user, int creat_flags, int page_size_log);
bool is_file_hugepages(struct file *file);
struct hugepage_subpool *subpool_inode(struct inode *inode);
struct resv_map *inode_resv_map(struct inode *inode);
unsigned int *hugetlbfs_seals(struct inode *inode);
extern const struct file_operations hugetlbfs_file_operations;
unsigned long hugetlb_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
					unsigned long pgoff, unsigned long flags);
