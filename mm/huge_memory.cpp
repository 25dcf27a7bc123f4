/*
 * Transparent huge pages: anonymous 2 MiB pages mapped by one second-level entry, the policy
 * that decides which areas get them, and the splitting of such an entry into a table of small
 * entries when only part of it is unmapped, protected differently, moved or copied at fork.
 * A split page stays one compound page mapped by small entries until its last one goes.
 */
#include <quarn/huge_mm.h>
#include <quarn/shmem_fs.h>
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/mm_inline.h>
#include <quarn/gfp.h>
#include <quarn/rmap.h>
#include <quarn/swap.h>
#include <quarn/vmstat.h>
#include <quarn/kobject.h>
#include <quarn/sysfs.h>
#include <quarn/kstrtox.h>
#include <quarn/string.h>
#include <quarn/printk.h>
#include <quarn/mmu_notifier.h>
#include <quarn/sched.h>
#include <quarn/sched/mm.h>
#include <quarn/shrinker.h>
#include <quarn/pagemap.h>
#include <quarn/pagevec.h>
#include <quarn/migrate.h>
#include <quarn/userfaultfd_k.h>
#include <quarn/nodemask.h>
#include <quarn/mempolicy.h>
#include <quarn/topology.h>
#include <quarn/sched/numa_balancing.h>
#include <asm/tlb.h>
#include <asm/string_64.h>
#include <asm/tlbflush.h>

unsigned long transparent_hugepage_flags =
	(1UL << TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG) | (1UL << TRANSPARENT_HUGEPAGE_DEFRAG_REQ_MADV_FLAG) |
	(1UL << TRANSPARENT_HUGEPAGE_DEFRAG_KHUGEPAGED_FLAG) | (1UL << TRANSPARENT_HUGEPAGE_USE_ZERO_PAGE_FLAG);

static inline bool thp_flag(int bit) { return test_bit(bit, &transparent_hugepage_flags); }

/* --- eligibility ------------------------------------------------------------------------- */

bool transparent_hugepage_enabled(struct vm_area_struct *vma)
{
	unsigned long haddr = (vma->vm_end & HPAGE_PMD_MASK) - HPAGE_PMD_SIZE;
	if (haddr < vma->vm_start || (vma->vm_end & HPAGE_PMD_MASK) < HPAGE_PMD_SIZE)
		return false;
	return __transparent_hugepage_enabled(vma);
}

bool __transparent_hugepage_enabled(struct vm_area_struct *vma)
{
	if (!vma_is_anonymous(vma) || vma->vm_file)
		return false;
	if (vma->vm_flags & (VM_NOHUGEPAGE | VM_HUGETLB | VM_PFNMAP | VM_MIXEDMAP | VM_SHARED))
		return false;
	if (vma->vm_mm && test_bit(MMF_DISABLE_THP, &vma->vm_mm->flags))
		return false;
	if (thp_flag(TRANSPARENT_HUGEPAGE_FLAG))
		return true;
	if (thp_flag(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG))
		return vma->vm_flags & VM_HUGEPAGE;
	return false;
}

/* Whether the aligned 2 MiB block around haddr lies wholly inside the area. */
static bool thp_block_fits(struct vm_area_struct *vma, unsigned long haddr)
{
	return haddr >= vma->vm_start && haddr + HPAGE_PMD_SIZE <= vma->vm_end;
}

gfp_t alloc_hugepage_direct_gfpmask(struct vm_area_struct *vma)
{
	bool madvised = vma->vm_flags & VM_HUGEPAGE;
	if (thp_flag(TRANSPARENT_HUGEPAGE_DEFRAG_DIRECT_FLAG))
		return GFP_TRANSHUGE | (madvised ? 0 : __GFP_NORETRY);
	if (thp_flag(TRANSPARENT_HUGEPAGE_DEFRAG_RAROZE_FLAG))
		return GFP_TRANSHUGE_LIGHT | ((gfp_t)___GFP_RAROZE_RECLAIM);
	if (thp_flag(TRANSPARENT_HUGEPAGE_DEFRAG_RAROZE_OR_MADV_FLAG))
		return GFP_TRANSHUGE_LIGHT | (madvised ? __GFP_DIRECT_RECLAIM : ((gfp_t)___GFP_RAROZE_RECLAIM));
	if (thp_flag(TRANSPARENT_HUGEPAGE_DEFRAG_REQ_MADV_FLAG))
		return GFP_TRANSHUGE_LIGHT | (madvised ? __GFP_DIRECT_RECLAIM : 0);
	return GFP_TRANSHUGE_LIGHT;
}

/* --- pages --------------------------------------------------------------------------------- */

void prep_transhuge_page(struct page *page)
{
	INIT_LIST_HEAD(&page[2].deferred_list);
	set_compound_page_dtor(page, TRANSHUGE_PAGE_DTOR);
}

bool PageTransHuge(struct page *page)
{
	return PageHead(page) && page[1].compound_dtor == TRANSHUGE_PAGE_DTOR;
}

/* --- the deferred-split queue ------------------------------------------------------------- */

/* Huge pages that lost part of their mappings wait on their node's queue, split under pressure. */
static struct deferred_split *node_split_queue(int nid)
{
	if (nid < 0 || nid >= MAX_NUMNODES || !NODE_DATA(nid))
		nid = first_online_node;
	return &NODE_DATA(nid)->deferred_split_queue;
}

static inline struct list_head *page_deferred_list(struct page *head)
{
	return &head[2].deferred_list;
}

static bool huge_zero_ref_inc_not_zero(atomic_t *v)
{
	int old = atomic_read(v);
	while (old)
		if (atomic_try_cmpxchg(v, &old, old + 1))
			return true;
	return false;
}

static struct deferred_split *get_deferred_split_queue(struct page *page)
{
	return &page_pgdat(page)->deferred_split_queue;
}

void deferred_split_huge_page(struct page *page)
{
	struct deferred_split *ds_queue = get_deferred_split_queue(page);
	if (PageSwapCache(page))
		return;
	/* Already queued: nothing to do, and no lock for every small unmap. */
	if (!list_empty(page_deferred_list(page)))
		return;
	unsigned long flags;
	spin_lock_irqsave(&ds_queue->split_queue_lock, flags);
	if (list_empty(page_deferred_list(page))) {
		count_vm_event(THP_DEFERRED_SPLIT_PAGE);
		list_add_tail(page_deferred_list(page), &ds_queue->split_queue);
		ds_queue->split_queue_len++;
	}
	spin_unlock_irqrestore(&ds_queue->split_queue_lock, flags);
}

void free_transhuge_page(struct page *page)
{
	struct deferred_split *ds_queue = get_deferred_split_queue(page);
	unsigned long flags;
	spin_lock_irqsave(&ds_queue->split_queue_lock, flags);
	if (!list_empty(page_deferred_list(page))) {
		ds_queue->split_queue_len--;
		list_del(page_deferred_list(page));
	}
	spin_unlock_irqrestore(&ds_queue->split_queue_lock, flags);
	free_compound_page(page);
}

static unsigned long deferred_split_count(struct shrinker *, struct shrink_control *sc)
{
	return READ_ONCE(node_split_queue(sc->nid)->split_queue_len);
}

static unsigned long deferred_split_scan(struct shrinker *, struct shrink_control *sc)
{
	struct deferred_split *ds_queue = node_split_queue(sc->nid);
	unsigned long flags;
	LIST_HEAD(list);
	struct list_head *pos, *next;
	int split = 0;

	spin_lock_irqsave(&ds_queue->split_queue_lock, flags);
	list_for_each_safe(pos, next, &ds_queue->split_queue) {
		struct page *page = list_entry(pos, struct page, deferred_list);
		page = compound_head(page);
		if (get_page_unless_zero(page)) {
			list_move(page_deferred_list(page), &list);
		} else {
			/* Being freed: its destructor waits for the lock. */
			list_del_init(page_deferred_list(page));
			ds_queue->split_queue_len--;
		}
		if (!--sc->nr_to_scan)
			break;
	}
	spin_unlock_irqrestore(&ds_queue->split_queue_lock, flags);

	list_for_each_safe(pos, next, &list) {
		struct page *page = compound_head(list_entry(pos, struct page, deferred_list));
		if (!trylock_page(page))
			goto next;
		if (!split_huge_page(page))
			split++;
		unlock_page(page);
next:
		put_page(page);
	}

	spin_lock_irqsave(&ds_queue->split_queue_lock, flags);
	list_splice_tail(&list, &ds_queue->split_queue);
	spin_unlock_irqrestore(&ds_queue->split_queue_lock, flags);

	if (!split && list_empty(&ds_queue->split_queue))
		return SHRINK_STOP;
	return (unsigned long)split;
}

static struct shrinker deferred_split_shrinker = {
	.count_objects = deferred_split_count,
	.scan_objects = deferred_split_scan,
	.batch = 0,
	.seeks = DEFAULT_SEEKS,
	.flags = SHRINKER_NUMA_AWARE,
};

/* --- the huge zero page --------------------------------------------------------------------- */

struct page *huge_zero_page;
unsigned long huge_zero_pfn = ~0UL;
static atomic_t huge_zero_refcount;

static struct page *get_huge_zero_page(void)
{
retry:
	if (likely(huge_zero_ref_inc_not_zero(&huge_zero_refcount)))
		return READ_ONCE(huge_zero_page);
	struct page *zero_page = alloc_pages((GFP_TRANSHUGE | __GFP_ZERO) & ~__GFP_MOVABLE, HPAGE_PMD_ORDER);
	if (!zero_page) {
		count_vm_event(THP_ZERO_PAGE_ALLOC_FAILED);
		return nullptr;
	}
	count_vm_event(THP_ZERO_PAGE_ALLOC);
	preempt_disable();
	struct page *expected = nullptr;
	if (!__atomic_compare_exchange_n(&huge_zero_page, &expected, zero_page, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_SEQ_CST)) {
		preempt_enable();
		__free_pages(zero_page, HPAGE_PMD_ORDER);
		goto retry;
	}
	WRITE_ONCE(huge_zero_pfn, page_to_pfn(zero_page));
	/* One reference for the caller, one for the shrinker. */
	atomic_set(&huge_zero_refcount, 2);
	preempt_enable();
	return READ_ONCE(huge_zero_page);
}

static void put_huge_zero_page(void)
{
	/* Only the shrinker moves the count from 1 to 0. */
	BUG_ON(atomic_dec_and_test(&huge_zero_refcount));
}

struct page *mm_get_huge_zero_page(struct mm_struct *mm)
{
	if (test_bit(MMF_HUGE_ZERO_PAGE, &mm->flags))
		return READ_ONCE(huge_zero_page);
	if (!get_huge_zero_page())
		return nullptr;
	if (test_and_set_bit(MMF_HUGE_ZERO_PAGE, &mm->flags))
		put_huge_zero_page();
	return READ_ONCE(huge_zero_page);
}

void mm_put_huge_zero_page(struct mm_struct *mm)
{
	if (test_bit(MMF_HUGE_ZERO_PAGE, &mm->flags))
		put_huge_zero_page();
}

static unsigned long shrink_huge_zero_page_count(struct shrinker *, struct shrink_control *)
{
	/* Only the shrinker's own reference left: the page may go. */
	return atomic_read(&huge_zero_refcount) == 1 ? HPAGE_PMD_NR : 0;
}

static unsigned long shrink_huge_zero_page_scan(struct shrinker *, struct shrink_control *)
{
	if (atomic_cmpxchg(&huge_zero_refcount, 1, 0) == 1) {
		struct page *zero_page = __atomic_exchange_n(&huge_zero_page, (struct page *)nullptr, __ATOMIC_SEQ_CST);
		BUG_ON(zero_page == nullptr);
		WRITE_ONCE(huge_zero_pfn, ~0UL);
		__free_pages(zero_page, HPAGE_PMD_ORDER);
		return HPAGE_PMD_NR;
	}
	return 0;
}

static struct shrinker huge_zero_page_shrinker = {
	.count_objects = shrink_huge_zero_page_count,
	.scan_objects = shrink_huge_zero_page_scan,
	.batch = 0,
	.seeks = DEFAULT_SEEKS,
	.flags = 0,
};

int total_mapcount(struct page *page)
{
	if (!PageCompound(page))
		return atomic_read(&page->_mapcount) + 1;
	page = compound_head(page);
	int ret = atomic_read(&page[1].compound_mapcount) + 1;
	for (int i = 0; i < HPAGE_PMD_NR; i++)
		ret += atomic_read(&page[i]._mapcount) + 1;
	return ret;
}

static inline pmd_t mk_huge_pmd(struct page *page, struct vm_area_struct *vma)
{
	u64 v = pmd_val(pfn_pmd(page_to_pfn(page), __pgprot(pgprot_val(vma->vm_page_prot) | _PAGE_PSE)));
	v &= ~(u64)_PAGE_RW;
	if (vma->vm_flags & VM_WRITE)
		v |= _PAGE_RW | _PAGE_DIRTY;
	return __pmd(v | _PAGE_ACCESSED);
}

static inline struct page *pmd_head_page(pmd_t pmd)
{
	return pfn_to_page(pmd_pfn(pmd));
}

/* The spare PTE table kept under a huge entry, so that splitting it never allocates. */
void pgtable_trans_huge_deposit(struct mm_struct *mm, pmd_t *pmdp, pgtable_t pgtable)
{
	lockdep_assert_held(&mm->page_table_lock);
	struct page *pmd_page = virt_to_page(pmdp);
	if (!pmd_page->pmd_huge_pte)
		INIT_LIST_HEAD(&pgtable->lru);
	else
		list_add(&pgtable->lru, &pmd_page->pmd_huge_pte->lru);
	pmd_page->pmd_huge_pte = pgtable;
}

pgtable_t pgtable_trans_huge_withdraw(struct mm_struct *mm, pmd_t *pmdp)
{
	lockdep_assert_held(&mm->page_table_lock);
	struct page *pmd_page = virt_to_page(pmdp);
	pgtable_t pgtable = pmd_page->pmd_huge_pte;
	if (list_empty(&pgtable->lru)) {
		pmd_page->pmd_huge_pte = nullptr;
	} else {
		pmd_page->pmd_huge_pte = list_first_entry(&pgtable->lru, struct page, lru);
		list_del(&pgtable->lru);
	}
	return pgtable;
}

pmd_t pmdp_huge_clear_flush(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp)
{
	pmd_t old = __pmd(__atomic_exchange_n(&pmdp->pmd, 0UL, __ATOMIC_SEQ_CST));
	flush_tlb_range(vma, address, address + HPAGE_PMD_SIZE);
	return old;
}

/* --- faults -------------------------------------------------------------------------------- */

vm_fault_t do_huge_pmd_anonymous_page(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	struct mm_struct *mm = vma->vm_mm;
	unsigned long haddr = vmf->address & HPAGE_PMD_MASK;
	if (!thp_block_fits(vma, haddr))
		return VM_FAULT_FALLBACK;
	if (unlikely(anon_vma_prepare(vma)))
		return VM_FAULT_OOM;
	khugepaged_enter(vma, vma->vm_flags);
	/* Missing-page events are reported page by page: the small path raises them. */
	if (userfaultfd_missing(vma))
		return VM_FAULT_FALLBACK;
	if (!(vmf->flags & FAULT_FL_WRITE) && thp_flag(TRANSPARENT_HUGEPAGE_USE_ZERO_PAGE_FLAG)) {
		pgtable_t pgtable = pte_alloc_one(mm);
		if (unlikely(!pgtable))
			return VM_FAULT_OOM;
		struct page *zero_page = mm_get_huge_zero_page(mm);
		if (unlikely(!zero_page)) {
			pte_free(mm, pgtable);
			count_vm_event(THP_FAULT_FALLBACK);
			return VM_FAULT_FALLBACK;
		}
		spin_lock(&mm->page_table_lock);
		bool set = set_huge_zero_page(pgtable, mm, vma, haddr, vmf->pmd, zero_page);
		spin_unlock(&mm->page_table_lock);
		if (!set)
			pte_free(mm, pgtable);
		return 0;
	}
	struct page *page = alloc_pages(alloc_hugepage_direct_gfpmask(vma), HPAGE_PMD_ORDER);
	if (unlikely(!page)) {
		count_vm_event(THP_FAULT_FALLBACK);
		return VM_FAULT_FALLBACK;
	}
	prep_transhuge_page(page);
	pgtable_t pgtable = pte_alloc_one(mm);
	if (unlikely(!pgtable)) {
		put_page(page);
		return VM_FAULT_OOM;
	}
	for (int i = 0; i < HPAGE_PMD_NR; i++) {
		clear_highpage(page + i);
		cond_resched();
	}
	__SetPageUptodate(page);
	spin_lock(&mm->page_table_lock);
	if (unlikely(!pmd_none(*vmf->pmd))) {
		spin_unlock(&mm->page_table_lock);
		pte_free(mm, pgtable);
		put_page(page);
		return 0;
	}
	pmd_t entry = mk_huge_pmd(page, vma);
	page_add_new_anon_rmap(page, vma, haddr, true);
	lru_cache_add_active_or_unevictable(page, vma);
	pgtable_trans_huge_deposit(mm, vmf->pmd, pgtable);
	set_pmd(vmf->pmd, entry);
	add_mm_counter(mm, MM_ANONPAGES, HPAGE_PMD_NR);
	mm_inc_nr_ptes(mm);
	spin_unlock(&mm->page_table_lock);
	count_vm_event(THP_FAULT_ALLOC);
	return 0;
}

bool set_huge_zero_page(pgtable_t pgtable, struct mm_struct *mm, struct vm_area_struct *vma,
			unsigned long haddr, pmd_t *pmd, struct page *zero_page)
{
	(void)haddr;
	lockdep_assert_held(&mm->page_table_lock);
	if (!pmd_none(*pmd))
		return false;
	u64 v = pmd_val(pfn_pmd(page_to_pfn(zero_page), __pgprot(pgprot_val(vma->vm_page_prot) | _PAGE_PSE)));
	v &= ~(u64)(_PAGE_RW | _PAGE_DIRTY);
	pgtable_trans_huge_deposit(mm, pmd, pgtable);
	set_pmd(pmd, __pmd(v));
	mm_inc_nr_ptes(mm);
	return true;
}

/* The zero entry is written: a fresh cleared huge page replaces it, or it becomes small entries. */
static vm_fault_t do_huge_pmd_wp_zero_page(struct vm_fault *vmf, pmd_t orig_pmd)
{
	struct vm_area_struct *vma = vmf->vma;
	struct mm_struct *mm = vma->vm_mm;
	unsigned long haddr = vmf->address & HPAGE_PMD_MASK;
	struct page *page = nullptr;
	if (__transparent_hugepage_enabled(vma) && thp_block_fits(vma, haddr) && !anon_vma_prepare(vma))
		page = alloc_pages(alloc_hugepage_direct_gfpmask(vma), HPAGE_PMD_ORDER);
	if (!page) {
		__split_huge_pmd(vma, vmf->pmd, vmf->address, false, nullptr);
		count_vm_event(THP_FAULT_FALLBACK);
		return VM_FAULT_FALLBACK;
	}
	prep_transhuge_page(page);
	count_vm_event(THP_FAULT_ALLOC);
	for (int i = 0; i < HPAGE_PMD_NR; i++) {
		clear_highpage(page + i);
		cond_resched();
	}
	__SetPageUptodate(page);

	struct mmu_notifier_range range;
	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, vma, mm, haddr, haddr + HPAGE_PMD_SIZE);
	mmu_notifier_invalidate_range_start(&range);
	spin_lock(&mm->page_table_lock);
	if (unlikely(pmd_val(*vmf->pmd) != pmd_val(orig_pmd))) {
		spin_unlock(&mm->page_table_lock);
		mmu_notifier_invalidate_range_end(&range);
		put_page(page);
		return 0;
	}
	pmd_t entry = mk_huge_pmd(page, vma);
	pmdp_huge_clear_flush(vma, haddr, vmf->pmd);
	mmu_notifier_invalidate_range(mm, haddr, haddr + HPAGE_PMD_SIZE);
	page_add_new_anon_rmap(page, vma, haddr, true);
	lru_cache_add_active_or_unevictable(page, vma);
	set_pmd(vmf->pmd, entry);
	add_mm_counter(mm, MM_ANONPAGES, HPAGE_PMD_NR);
	spin_unlock(&mm->page_table_lock);
	mmu_notifier_invalidate_range_end(&range);
	return VM_FAULT_WRITE;
}

vm_fault_t do_huge_pmd_wp_page(struct vm_fault *vmf, pmd_t orig_pmd)
{
	struct vm_area_struct *vma = vmf->vma;
	struct mm_struct *mm = vma->vm_mm;
	if (is_huge_zero_pmd(orig_pmd))
		return do_huge_pmd_wp_zero_page(vmf, orig_pmd);
	spin_lock(&mm->page_table_lock);
	if (unlikely(pmd_val(*vmf->pmd) != pmd_val(orig_pmd))) {
		spin_unlock(&mm->page_table_lock);
		return 0;
	}
	struct page *page = pmd_head_page(orig_pmd);
	/* The only mapping of the page: writable in place. */
	if ((vma->vm_flags & VM_WRITE) && PageAnon(page) && atomic_read(&page[1].compound_mapcount) == 0 &&
	    page_count(page) == 1) {
		set_pmd(vmf->pmd, __pmd(pmd_val(orig_pmd) | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED));
		spin_unlock(&mm->page_table_lock);
		flush_tlb_range(vma, vmf->address & HPAGE_PMD_MASK, (vmf->address & HPAGE_PMD_MASK) + HPAGE_PMD_SIZE);
		return VM_FAULT_WRITE;
	}
	if ((vma->vm_flags & (VM_SHARED | VM_WRITE)) == (VM_SHARED | VM_WRITE) && !PageAnon(page)) {
		/* A shared file page is written where it is. */
		set_pmd(vmf->pmd, __pmd(pmd_val(orig_pmd) | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED));
		get_page(page);
		spin_unlock(&mm->page_table_lock);
		flush_tlb_range(vma, vmf->address & HPAGE_PMD_MASK, (vmf->address & HPAGE_PMD_MASK) + HPAGE_PMD_SIZE);
		set_page_dirty(page);
		put_page(page);
		return VM_FAULT_WRITE;
	}
	spin_unlock(&mm->page_table_lock);
	/* Anything else is copied page by page: split, then the small-page path. */
	__split_huge_pmd(vma, vmf->pmd, vmf->address, false, nullptr);
	return VM_FAULT_FALLBACK;
}

bool pmd_trans_migrating(pmd_t pmd)
{
	return PageLocked(pmd_head_page(pmd));
}

/*
 * A NUMA hinting fault on a huge entry. The scheduler hears where the page lives; the memory
 * policy decides whether it moves to the faulting CPU's node, else the entry is made
 * accessible again. Always 0: the access is retried.
 */
vm_fault_t do_huge_pmd_numa_page(struct vm_fault *vmf, pmd_t pmd)
{
	struct vm_area_struct *vma = vmf->vma;
	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *ptl = pmd_lockptr(mm, vmf->pmd);
	unsigned long haddr = vmf->address & HPAGE_PMD_MASK;
	struct anon_vma *anon_vma = nullptr;
	int page_nid = NUMA_NO_NODE, this_nid = numa_node_id();
	int target_nid, last_cpupid = -1, flags = 0;
	bool page_locked;
	struct page *page;

	spin_lock(ptl);
	if (unlikely(!pmd_same(pmd, *vmf->pmd)))
		goto out_unlock;

	/* A migration of this page is under way: wait for it, then fault again. */
	if (pmd_trans_migrating(*vmf->pmd)) {
		page = pmd_head_page(*vmf->pmd);
		if (!get_page_unless_zero(page))
			goto out_unlock;
		spin_unlock(ptl);
		put_and_wait_on_page_locked(page);
		goto out;
	}

	page = pmd_head_page(pmd);
	BUG_ON(is_huge_zero_page(page));
	page_nid = page_to_nid(page);
	last_cpupid = page_cpupid_last(page);
	count_vm_event(NUMA_HINT_FAULTS);
	if (page_nid == this_nid) {
		count_vm_event(NUMA_HINT_FAULTS_LOCAL);
		flags |= TNF_FAULT_LOCAL;
	}
	if (!pmd_write(pmd))
		flags |= TNF_NO_GROUP;

	page_locked = trylock_page(page);
	target_nid = mpol_misplaced(page, vma, haddr);
	if (target_nid == NUMA_NO_NODE && page_locked)
		goto clear_pmdnuma;
	if (!page_locked) {
		/* Someone else holds the page (a split or a migration): wait for it. */
		page_nid = NUMA_NO_NODE;
		if (!get_page_unless_zero(page))
			goto out_unlock;
		spin_unlock(ptl);
		put_and_wait_on_page_locked(page);
		goto out;
	}

	/* The page moves: its anon_vma keeps the reverse map stable meanwhile. */
	get_page(page);
	spin_unlock(ptl);
	anon_vma = page_lock_anon_vma_read(page);
	spin_lock(ptl);
	if (unlikely(!pmd_same(pmd, *vmf->pmd))) {
		unlock_page(page);
		put_page(page);
		page_nid = NUMA_NO_NODE;
		goto out_unlock;
	}
	if (unlikely(!anon_vma)) {
		put_page(page);
		page_nid = NUMA_NO_NODE;
		goto clear_pmdnuma;
	}
	/* A protection change still to be flushed: no stale translation may outlive the move. */
	if (atomic_read(&mm->tlb_flush_pending)) {
		flush_tlb_range(vma, haddr, haddr + HPAGE_PMD_SIZE);
		mmu_notifier_invalidate_range(mm, haddr, haddr + HPAGE_PMD_SIZE);
	}
	spin_unlock(ptl);
	if (migrate_misplaced_transhuge_page(mm, vma, vmf->pmd, pmd, vmf->address, page, target_nid)) {
		flags |= TNF_MIGRATED;
		page_nid = target_nid;
	} else {
		flags |= TNF_MIGRATE_FAIL;
	}
	goto out;

clear_pmdnuma:
	BUG_ON(!PageLocked(page));
	{
		bool was_writable = pmd_write(pmd);
		pmd_t entry = pmd_mkyoung(pmd_modify(pmd, vma->vm_page_prot));
		if (was_writable)
			entry = pmd_mkwrite(entry);
		set_pmd(vmf->pmd, entry);
	}
	unlock_page(page);
out_unlock:
	spin_unlock(ptl);
out:
	if (anon_vma)
		page_unlock_anon_vma_read(anon_vma);
	if (page_nid != NUMA_NO_NODE)
		task_numa_fault(last_cpupid, page_nid, HPAGE_PMD_NR, flags);
	return 0;
}

vm_fault_t do_huge_pmd_fault(struct vm_fault *vmf, pmd_t orig_pmd)
{
	struct vm_area_struct *vma = vmf->vma;
	struct mm_struct *mm = vma->vm_mm;
	/* A hinting entry in an accessible area: NUMA balancing's fault. */
	if (pmd_protnone(orig_pmd) && vma_is_accessible(vma))
		return do_huge_pmd_numa_page(vmf, orig_pmd);
	if (vmf->flags & FAULT_FL_WRITE)
		return do_huge_pmd_wp_page(vmf, orig_pmd);
	spin_lock(&mm->page_table_lock);
	if (likely(pmd_val(*vmf->pmd) == pmd_val(orig_pmd)))
		set_pmd(vmf->pmd, __pmd(pmd_val(orig_pmd) | _PAGE_ACCESSED));
	spin_unlock(&mm->page_table_lock);
	return 0;
}

/* --- cached huge pages mapped whole ------------------------------------------------------- */

/* Whether the area may map a cached huge page with one entry at haddr. */
static bool file_pmd_suitable(struct vm_area_struct *vma, unsigned long haddr)
{
	if (!thp_block_fits(vma, haddr))
		return false;
	if ((vma->vm_flags & VM_NOHUGEPAGE) || (vma->vm_mm && test_bit(MMF_DISABLE_THP, &vma->vm_mm->flags)))
		return false;
	/* The file offset and the address agree within 2 MiB. */
	return ((vma->vm_start >> PAGE_SHIFT) - vma->vm_pgoff) % HPAGE_PMD_NR == 0;
}

bool file_fault_wants_pmd(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	if (!vma->vm_file || !pmd_none(*vmf->pmd))
		return false;
	if (!file_pmd_suitable(vma, vmf->address & HPAGE_PMD_MASK))
		return false;
	struct address_space *mapping = vma->vm_file->f_mapping;
	spin_lock_irq(&mapping->i_pages.xa_lock);
	void *entry = xa_load(&mapping->i_pages, vmf->pgoff);
	bool huge = entry && !xa_is_value(entry) && PageTransHuge((struct page *)entry);
	spin_unlock_irq(&mapping->i_pages.xa_lock);
	return huge;
}

/*
 * Maps the cached huge page that holds vmf->page with one entry. The fault's reference goes to
 * the mapping. VM_FAULT_FALLBACK when small entries must do; VM_FAULT_NOPAGE when another fault
 * mapped the range first.
 */
vm_fault_t do_set_pmd(struct vm_fault *vmf, struct page *page)
{
	struct vm_area_struct *vma = vmf->vma;
	struct mm_struct *mm = vma->vm_mm;
	unsigned long haddr = vmf->address & HPAGE_PMD_MASK;
	page = compound_head(page);
	if (!PageTransHuge(page) || !file_pmd_suitable(vma, haddr) || linear_page_index(vma, haddr) != page->index)
		return VM_FAULT_FALLBACK;
	pgtable_t pgtable = vmf->prealloc_pte;
	vmf->prealloc_pte = nullptr;
	if (!pgtable) {
		pgtable = pte_alloc_one(mm);
		if (unlikely(!pgtable))
			return VM_FAULT_OOM;
	}
	spin_lock(&mm->page_table_lock);
	pmd_t cur = *vmf->pmd;
	if (unlikely(!pmd_none(cur))) {
		spin_unlock(&mm->page_table_lock);
		vmf->prealloc_pte = pgtable;
		return pmd_trans_huge(cur) ? VM_FAULT_NOPAGE : VM_FAULT_FALLBACK;
	}
	pmd_t entry = mk_huge_pmd(page, vma);
	/* A private mapping never writes the file's page: a write copies after a split. */
	if (!(vma->vm_flags & VM_SHARED))
		entry = __pmd(pmd_val(entry) & ~(u64)(_PAGE_RW | _PAGE_DIRTY));
	add_mm_counter(mm, (PageSwapBacked(page) ? MM_SHMEMPAGES : MM_FILEPAGES), HPAGE_PMD_NR);
	page_add_file_rmap(page, true);
	pgtable_trans_huge_deposit(mm, vmf->pmd, pgtable);
	mm_inc_nr_ptes(mm);
	set_pmd(vmf->pmd, entry);
	spin_unlock(&mm->page_table_lock);
	count_vm_event(THP_FILE_MAPPED);
	return 0;
}

/* --- fork ------------------------------------------------------------------------------------ */

int copy_huge_pmd(struct mm_struct *dst_mm, struct mm_struct *src_mm, pmd_t *dst_pmd, pmd_t *src_pmd,
		  unsigned long addr, struct vm_area_struct *vma)
{
	(void)vma;
	pgtable_t pgtable = pte_alloc_one(dst_mm);
	if (unlikely(!pgtable))
		return -ENOMEM;
	spin_lock(&dst_mm->page_table_lock);
	spin_lock(&src_mm->page_table_lock);
	int ret = -EAGAIN;
	pmd_t v = *src_pmd;
	if (!pmd_trans_huge(v) || !pmd_none(*dst_pmd))
		goto out;
	if (is_huge_zero_pmd(v)) {
		/* The child reads the same zero page; it holds its own reference on it. */
		struct page *zero_page = mm_get_huge_zero_page(dst_mm);
		if (!zero_page)
			goto out;
		(void)set_huge_zero_page(pgtable, dst_mm, vma, addr, dst_pmd, zero_page);
		pgtable = nullptr;
		ret = 0;
		goto out;
	}
	if (!PageAnon(pmd_head_page(v))) {
		/* A cached huge page comes back to the child through its own fault. */
		ret = 0;
		goto out;
	}
	{
		struct page *page = pmd_head_page(v);
		get_page(page);
		atomic_inc(&page[1].compound_mapcount);
		add_mm_counter(dst_mm, MM_ANONPAGES, HPAGE_PMD_NR);
		mm_inc_nr_ptes(dst_mm);
		pgtable_trans_huge_deposit(dst_mm, dst_pmd, pgtable);
		pgtable = nullptr;
		/* Both sides copy on their next write. */
		pmd_t wp = __pmd(pmd_val(v) & ~(u64)_PAGE_RW);
		set_pmd(src_pmd, wp);
		set_pmd(dst_pmd, __pmd(pmd_val(wp) & ~(u64)_PAGE_ACCESSED));
		ret = 0;
	}
out:
	spin_unlock(&src_mm->page_table_lock);
	spin_unlock(&dst_mm->page_table_lock);
	if (pgtable)
		pte_free(dst_mm, pgtable);
	return ret;
}

/* --- splitting the entry ------------------------------------------------------------------- */

/* The zero entry becomes 512 small entries of the small zero page. */
static void __split_huge_zero_page_pmd(struct vm_area_struct *vma, unsigned long haddr, pmd_t *pmd)
{
	struct mm_struct *mm = vma->vm_mm;
	pmdp_huge_clear_flush(vma, haddr, pmd);
	pgtable_t pgtable = pgtable_trans_huge_withdraw(mm, pmd);
	pte_t *ptes = (pte_t *)page_address(pgtable);
	for (int i = 0; i < HPAGE_PMD_NR; i++) {
		unsigned long addr = haddr + ((unsigned long)i << PAGE_SHIFT);
		pte_t entry = pte_mkspecial(pfn_pte(my_zero_pfn(addr), vma->vm_page_prot));
		entry = __pte(pte_val(entry) & ~(u64)_PAGE_RW);
		set_pte(&ptes[i], entry);
	}
	smp_wmb();
	pmd_populate_pfn(pmd, page_to_pfn(pgtable));
}

static void __split_huge_pmd_locked(struct vm_area_struct *vma, pmd_t *pmd, unsigned long haddr, bool freeze)
{
	struct mm_struct *mm = vma->vm_mm;
	count_vm_event(THP_SPLIT_PMD);
	if (is_huge_zero_pmd(*pmd)) {
		__split_huge_zero_page_pmd(vma, haddr, pmd);
		return;
	}
	pmd_t old = pmdp_huge_clear_flush(vma, haddr, pmd);
	struct page *page = pmd_head_page(old);
	pgtable_t pgtable = pgtable_trans_huge_withdraw(mm, pmd);
	pte_t *ptes = (pte_t *)page_address(pgtable);
	bool write = pmd_val(old) & _PAGE_RW;
	bool dirty = pmd_val(old) & _PAGE_DIRTY;
	bool young = pmd_val(old) & _PAGE_ACCESSED;
	u64 prot = pgprot_val(vma->vm_page_prot) & ~(u64)(_PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED);
	if (dirty)
		SetPageDirty(page);
	/* Every small entry holds its own reference on the compound page. */
	page_ref_add(page, HPAGE_PMD_NR - 1);
	long newly_mapped = 0;
	for (int i = 0; i < HPAGE_PMD_NR; i++) {
		pte_t entry;
		if (freeze) {
			entry = make_migration_pte(page + i, write);
		} else {
			u64 v = pte_val(pfn_pte(page_to_pfn(page) + i, __pgprot(prot)));
			if (write)
				v |= _PAGE_RW;
			if (dirty)
				v |= _PAGE_DIRTY;
			if (young)
				v |= _PAGE_ACCESSED;
			entry = __pte(v);
		}
		if (atomic_inc_return(&page[i]._mapcount) == 0)
			newly_mapped++;
		set_pte(&ptes[i], entry);
	}
	/* The entry's own mapping of the compound page goes: the small ones replaced it. */
	if (!PageAnon(page)) {
		__mod_node_page_state(page_pgdat(page), NR_FILE_MAPPED, newly_mapped);
		page_remove_rmap(page, true);
	} else if (atomic_add_return(-1, &page[1].compound_mapcount) < 0) {
		__mod_node_page_state(page_pgdat(page), NR_ANON_THPS, -1);
	}
	smp_wmb();
	pmd_populate_pfn(pmd, page_to_pfn(pgtable));
	if (freeze) {
		/* Migration entries hold neither a mapping nor a reference. */
		for (int i = 0; i < HPAGE_PMD_NR; i++) {
			page_remove_rmap(page + i, false);
			put_page(page + i);
		}
	}
}

void __split_huge_pmd(struct vm_area_struct *vma, pmd_t *pmd, unsigned long address, bool freeze,
		      struct page *page)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long haddr = address & HPAGE_PMD_MASK;
	struct mmu_notifier_range range;
	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, vma, mm, haddr, haddr + HPAGE_PMD_SIZE);
	mmu_notifier_invalidate_range_start(&range);
	spin_lock(&mm->page_table_lock);
	pmd_t v = *pmd;
	if (pmd_trans_huge(v) && (!page || pmd_head_page(v) == page)) {
		struct page *head = pmd_head_page(v);
		if (!is_huge_zero_page(head) && PageMlocked(head))
			clear_page_mlock(head);
		__split_huge_pmd_locked(vma, pmd, haddr, freeze && !is_huge_zero_page(head));
	}
	spin_unlock(&mm->page_table_lock);
	mmu_notifier_invalidate_range_end(&range);
}

/* --- splitting the page --------------------------------------------------------------------- */

bool can_split_huge_page(struct page *page, int *pextra_pins)
{
	int extra_pins = 0;
	if (PageSwapCache(page) || !PageAnon(page))
		extra_pins = HPAGE_PMD_NR;
	if (pextra_pins)
		*pextra_pins = extra_pins;
	return total_mapcount(page) == page_count(page) - extra_pins - 1;
}

/* The small-entry slot of address, or null; *ptlp is its lock, taken. */
static pte_t *split_lookup_pte(struct mm_struct *mm, unsigned long address, spinlock_t **ptlp)
{
	pmd_t *pmd = mm_find_pmd(mm, address);
	if (!pmd)
		return nullptr;
	pmd_t v = __pmd(READ_ONCE(pmd->pmd));
	if (pmd_none(v) || pmd_large(v) || !pmd_present(v))
		return nullptr;
	return pte_offset_map_lock(mm, pmd, address, ptlp);
}

/* The part of vma that may map the huge page: its 2 MiB at its index, cut to the area. */
static bool split_range_in_vma(unsigned long index, struct vm_area_struct *vma, unsigned long *start,
			       unsigned long *end)
{
	long delta = (long)index - (long)vma->vm_pgoff;
	long s = (long)vma->vm_start + delta * (long)PAGE_SIZE;
	long e = s + (long)HPAGE_PMD_SIZE;
	*start = max((unsigned long)max(s, 0L), vma->vm_start);
	*end = min((unsigned long)max(e, 0L), vma->vm_end);
	return *start < *end;
}

/* Where huge entries were frozen, so that a moved page is mapped whole there again. */
struct thp_freeze_record {
	int nr;
	struct {
		struct mm_struct *mm;
		unsigned long haddr;
	} at[8];
};

static void record_pmd_freeze(struct thp_freeze_record *rec, struct mm_struct *mm, unsigned long haddr)
{
	if (rec && rec->nr < (int)ARRAY_SIZE(rec->at)) {
		rec->at[rec->nr].mm = mm;
		rec->at[rec->nr].haddr = haddr;
		rec->nr++;
	}
}

static bool was_pmd_mapped(struct thp_freeze_record *rec, struct mm_struct *mm, unsigned long haddr)
{
	for (int i = 0; rec && i < rec->nr; i++)
		if (rec->at[i].mm == mm && rec->at[i].haddr == haddr)
			return true;
	return false;
}

/* Turns every mapping of the huge page in one area into migration entries. */
static void split_freeze_one(struct page *head, struct vm_area_struct *vma, unsigned long start, unsigned long end,
			     struct thp_freeze_record *rec)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long head_pfn = page_to_pfn(head);
	struct mmu_notifier_range range;
	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, vma, mm, start, end);
	mmu_notifier_invalidate_range_start(&range);
	for (unsigned long addr = start; addr < end;) {
		pmd_t *pmd = mm_find_pmd(mm, addr);
		if (pmd && pmd_trans_huge(*pmd)) {
			if (pmd_head_page(*pmd) == head)
				record_pmd_freeze(rec, mm, addr & HPAGE_PMD_MASK);
			__split_huge_pmd(vma, pmd, addr, true, head);
			if (pmd_trans_huge(*pmd)) {
				addr = (addr & HPAGE_PMD_MASK) + HPAGE_PMD_SIZE;
				continue;
			}
		}
		spinlock_t *ptl;
		pte_t *pte = split_lookup_pte(mm, addr, &ptl);
		if (!pte) {
			addr += PAGE_SIZE;
			continue;
		}
		pte_t entry = *pte;
		if (pte_present(entry) && !pte_special(entry) && pte_pfn(entry) - head_pfn < HPAGE_PMD_NR) {
			struct page *subpage = pfn_to_page(pte_pfn(entry));
			pte_t old = ptep_clear_flush(vma, addr, pte);
			if (pte_dirty(old))
				SetPageDirty(head);
			set_pte_at(mm, addr, pte, make_migration_pte(subpage, pte_write(old)));
			page_remove_rmap(subpage, false);
			put_page(subpage);
		}
		pte_unmap_unlock(pte, ptl);
		addr += PAGE_SIZE;
	}
	mmu_notifier_invalidate_range_end(&range);
}

/*
 * The 512 entries of the table under pmd are the frozen frames of head_pfn in order: the
 * (moved) huge page target is mapped by one huge entry again, the table kept under it.
 */
static bool remap_pmd_whole(struct vm_area_struct *vma, unsigned long haddr, unsigned long head_pfn,
			    struct page *target)
{
	struct mm_struct *mm = vma->vm_mm;
	if (haddr < vma->vm_start || haddr + HPAGE_PMD_SIZE > vma->vm_end)
		return false;
	pmd_t *pmd = mm_find_pmd(mm, haddr);
	if (!pmd)
		return false;
	spin_lock(&mm->page_table_lock);
	pmd_t v = *pmd;
	if (pmd_none(v) || pmd_large(v) || !pmd_present(v)) {
		spin_unlock(&mm->page_table_lock);
		return false;
	}
	spinlock_t *ptl = pte_lockptr(mm, pmd);
	if (ptl != &mm->page_table_lock)
		spin_lock(ptl);
	struct page *pgtable = pfn_to_page(pmd_pfn(v));
	pte_t *ptes = (pte_t *)page_address(pgtable);
	bool ok = true, write = true;
	for (int i = 0; i < HPAGE_PMD_NR && ok; i++) {
		pte_t e = ptes[i];
		ok = is_migration_pte(e) && page_to_pfn(migration_pte_page(e)) == head_pfn + (unsigned long)i;
		write = write && migration_pte_write(e);
	}
	if (ok) {
		for (int i = 0; i < HPAGE_PMD_NR; i++)
			pte_clear(&ptes[i]);
		pmd_clear(pmd);
		flush_tlb_range(vma, haddr, haddr + HPAGE_PMD_SIZE);
		pgtable_trans_huge_deposit(mm, pmd, pgtable);
		u64 e = pmd_val(pfn_pmd(page_to_pfn(target), __pgprot(pgprot_val(vma->vm_page_prot) | _PAGE_PSE))) |
			_PAGE_DIRTY;
		e &= ~(u64)_PAGE_RW;
		if (write && (vma->vm_flags & VM_WRITE))
			e |= _PAGE_RW;
		get_page(target);
		if (atomic_inc_return(&target[1].compound_mapcount) == 0) {
			__mod_node_page_state(page_pgdat(target), NR_ANON_THPS, 1);
			__mod_node_page_state(page_pgdat(target), NR_ANON_MAPPED, HPAGE_PMD_NR);
		}
		set_pmd(pmd, __pmd(e));
	}
	if (ptl != &mm->page_table_lock)
		spin_unlock(ptl);
	spin_unlock(&mm->page_table_lock);
	return ok;
}

/*
 * Migration entries of the frames at head_pfn become mappings again: of target's pages when
 * the huge page moved, else of whatever page each frame is now.
 */
static void split_remap_one(unsigned long head_pfn, struct vm_area_struct *vma, unsigned long start,
			    unsigned long end, struct page *target, struct thp_freeze_record *rec)
{
	struct mm_struct *mm = vma->vm_mm;
	if (target && PageTransHuge(target) && !(start & ~HPAGE_PMD_MASK) && was_pmd_mapped(rec, mm, start) &&
	    remap_pmd_whole(vma, start, head_pfn, target))
		return;
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
		spinlock_t *ptl;
		pte_t *pte = split_lookup_pte(mm, addr, &ptl);
		if (!pte)
			continue;
		pte_t entry = *pte;
		if (is_migration_pte(entry) && page_to_pfn(migration_pte_page(entry)) - head_pfn < HPAGE_PMD_NR) {
			struct page *page = migration_pte_page(entry);
			if (target)
				page = target + (page_to_pfn(page) - head_pfn);
			pte_t v = pte_mkdirty(mk_pte(page, vma->vm_page_prot));
			if (migration_pte_write(entry) && (vma->vm_flags & VM_WRITE))
				v = pte_mkwrite(v);
			get_page(page);
			/* The page keeps its anon_vma: only the count and the statistics change. */
			if (atomic_inc_return(&page->_mapcount) == 0)
				__mod_node_page_state(page_pgdat(page), NR_ANON_MAPPED, 1);
			set_pte_at(mm, addr, pte, v);
		}
		pte_unmap_unlock(pte, ptl);
	}
}

/* Visits every area chained to the page's anon_vma (the caller holds its lock). */
static void split_walk(struct page *head, unsigned long index, struct anon_vma *anon_vma, bool freeze,
		       unsigned long head_pfn, struct page *target = nullptr, struct thp_freeze_record *rec = nullptr)
{
	struct anon_vma_chain *avc;
	list_for_each_entry(avc, &anon_vma->rb_root, same_anon_vma) {
		struct vm_area_struct *vma = avc->vma;
		unsigned long start, end;
		if (!split_range_in_vma(index, vma, &start, &end))
			continue;
		if (freeze)
			split_freeze_one(head, vma, start, end, rec);
		else
			split_remap_one(head_pfn, vma, start, end, target, rec);
	}
}

/* Makes tail i of head an independent page with head's state. */
static void __split_huge_page_tail(struct page *head, int i, struct list_head *list, bool on_lru)
{
	struct page *tail = head + i;
	const unsigned long copied = (1UL << PG_locked) | (1UL << PG_referenced) | (1UL << PG_uptodate) |
				     (1UL << PG_dirty) | (1UL << PG_active) | (1UL << PG_workingset) |
				     (1UL << PG_swapbacked) | (1UL << PG_unevictable) | (1UL << PG_mlocked) |
				     (1UL << PG_young) | (1UL << PG_idle);
	const unsigned long all_flags = (1UL << __NR_PAGEFLAGS) - 1;
	tail->flags = (tail->flags & ~all_flags) | (tail->flags & (1UL << PG_hwpoison)) | (head->flags & copied);
	tail->mapping = head->mapping;
	tail->index = head->index + (unsigned long)i;
	tail->private_ = 0;
	smp_wmb();
	clear_compound_head(tail);
	atomic_set(&tail->_mapcount, -1);
	smp_wmb();
	set_page_count(tail, 1);
	if (on_lru) {
		SetPageLRU(tail);
		list_add(&tail->lru, &head->lru);
	} else {
		__ClearPageLRU(tail);
		get_page(tail);
		list_add_tail(&tail->lru, list);
	}
}

/*
 * A cached huge page (shmem) becomes 512 cached small pages. Its mappings are dropped first
 * (faults map the small pages again); then nothing but the cache and the caller may hold it.
 * Pages wholly past the end of the file leave the cache, their blocks given back.
 */
static int split_file_huge_page(struct page *head, struct page *page, struct list_head *list)
{
	struct address_space *mapping = head->mapping;
	if (!mapping || !shmem_mapping(mapping))
		return -EBUSY;
	struct inode *inode = mapping->host;
	pgoff_t index = head->index;
	/* A page still in some CPU's add batch is neither on a list nor free of that batch's reference. */
	lru_add_drain();
	if (!PageLRU(head) && !list)
		lru_add_drain_all();
	if (!PageLRU(head) && !list)
		return -EBUSY;
	if (page_mapped(head))
		unmap_mapping_range(mapping, (loff_t)index << PAGE_SHIFT, HPAGE_PMD_SIZE, 0);
	if (page_mapped(head))
		return -EBUSY;
	pgoff_t end = (pgoff_t)DIV_ROUND_UP(i_size_read(inode), (loff_t)PAGE_SIZE);
	const int expected = HPAGE_PMD_NR + 1; /* the cache's references and the caller's */
	pg_data_t *pgdat = page_pgdat(head);
	long dropped = 0;

	spin_lock_irq(&mapping->i_pages.xa_lock);
	spin_lock(&pgdat->lru_lock);
	if (head->mapping != mapping || atomic_cmpxchg(&head->_refcount, expected, 0) != expected) {
		spin_unlock(&pgdat->lru_lock);
		spin_unlock_irq(&mapping->i_pages.xa_lock);
		return -EBUSY;
	}
	bool on_lru = PageLRU(head);
	for (int i = HPAGE_PMD_NR - 1; i >= 1; i--) {
		struct page *tail = head + i;
		__split_huge_page_tail(head, i, list, on_lru);
		XA_STATE(xas, &mapping->i_pages, tail->index);
		xas_load(&xas);
		if (tail->index >= end && !list) {
			/* Past the end of the file: out of the cache, freed by the last put below. */
			xas_store(&xas, nullptr);
			ClearPageDirty(tail);
			tail->mapping = nullptr;
			mapping->nrpages--;
			__dec_node_page_state(tail, NR_FILE_PAGES);
			__dec_node_page_state(tail, NR_SHMEM);
			dropped++;
		} else {
			xas_store(&xas, tail);
			page_ref_inc(tail); /* the cache's */
		}
	}
	ClearPageDoubleMap(&head[1]);
	__ClearPageHead(head);
	__dec_node_page_state(head, NR_SHMEM_THPS);
	smp_wmb();
	set_page_count(head, 2); /* the cache's and the split's */
	spin_unlock(&pgdat->lru_lock);
	spin_unlock_irq(&mapping->i_pages.xa_lock);
	if (dropped)
		shmem_uncharge(inode, dropped);

	/* The caller keeps its page locked, holding the split's reference as its own. */
	for (int i = 0; i < HPAGE_PMD_NR; i++) {
		struct page *subpage = head + i;
		if (subpage == page)
			continue;
		unlock_page(subpage);
		put_page(subpage);
	}
	count_vm_event(THP_SPLIT_PAGE);
	return 0;
}

int split_huge_page_to_list(struct page *page, struct list_head *list)
{
	struct page *head = compound_head(page);
	if (PageTransHuge(head) && !PageAnon(head) && PageLocked(head)) {
		int ret = split_file_huge_page(head, page, list);
		if (ret)
			count_vm_event(THP_SPLIT_PAGE_FAILED);
		return ret;
	}
	if (!PageTransHuge(head) || !PageAnon(head) || !PageLocked(head) || is_huge_zero_page(head))
		return -EBUSY;
	struct anon_vma *anon_vma = page_anon_vma(head);
	if (!anon_vma)
		return -EBUSY;
	/* Isolated pages hand their tails to the caller's list. */
	if (!PageLRU(head) && !list)
		return -EBUSY;
	lru_add_drain();
	if (!can_split_huge_page(head, nullptr)) {
		count_vm_event(THP_SPLIT_PAGE_FAILED);
		return -EBUSY;
	}
	atomic_inc(&anon_vma->refcount);
	anon_vma_lock_write(anon_vma);

	unsigned long head_pfn = page_to_pfn(head);
	unsigned long index = head->index;
	split_walk(head, index, anon_vma, true, head_pfn);
	int ret = -EBUSY;
	pg_data_t *pgdat = page_pgdat(head);
	unsigned long flags;
	spin_lock_irqsave(&pgdat->lru_lock, flags);
	/* Every mapping is a migration entry now: the caller's is the only reference. */
	if (!page_mapped(head) && atomic_cmpxchg(&head->_refcount, 1, 0) == 1) {
		struct deferred_split *ds_queue = get_deferred_split_queue(head);
		spin_lock(&ds_queue->split_queue_lock);
		if (!list_empty(page_deferred_list(head))) {
			ds_queue->split_queue_len--;
			list_del(page_deferred_list(head));
		}
		spin_unlock(&ds_queue->split_queue_lock);
		bool on_lru = PageLRU(head);
		for (int i = HPAGE_PMD_NR - 1; i >= 1; i--)
			__split_huge_page_tail(head, i, list, on_lru);
		/* The first tail's compound fields shared words with its list link: set above. */
		ClearPageDoubleMap(&head[1]);
		__ClearPageHead(head);
		smp_wmb();
		set_page_count(head, 1);
		ret = 0;
	}
	spin_unlock_irqrestore(&pgdat->lru_lock, flags);

	split_walk(head, index, anon_vma, false, head_pfn);
	anon_vma_unlock_write(anon_vma);
	put_anon_vma(anon_vma);
	if (ret) {
		count_vm_event(THP_SPLIT_PAGE_FAILED);
		return ret;
	}
	/* Every small page but the caller's is unlocked and loses the split's reference. */
	for (int i = 0; i < HPAGE_PMD_NR; i++) {
		struct page *subpage = head + i;
		if (subpage == page)
			continue;
		unlock_page(subpage);
		put_page(subpage);
	}
	count_vm_event(THP_SPLIT_PAGE);
	return 0;
}

pmd_t *mm_find_pmd(struct mm_struct *mm, unsigned long address)
{
	pgd_t *pgd = pgd_offset(mm, address);
	if (!pgd_present(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(p4d_offset(pgd, address), address);
	if (!pud_present(*pud) || pud_large(*pud))
		return nullptr;
	return pmd_offset(pud, address);
}

void split_huge_pmd_address(struct vm_area_struct *vma, unsigned long address)
{
	pmd_t *pmd = mm_find_pmd(vma->vm_mm, address);
	if (pmd && pmd_trans_huge(*pmd))
		__split_huge_pmd(vma, pmd, address, false, nullptr);
}


/* An area's ends moved: a huge entry that now straddles an end is split. */
void vma_adjust_trans_huge(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	if ((start & ~HPAGE_PMD_MASK) && ((start & HPAGE_PMD_MASK) >= vma->vm_start))
		split_huge_pmd_address(vma, start);
	if ((end & ~HPAGE_PMD_MASK) && ((end & HPAGE_PMD_MASK) + HPAGE_PMD_SIZE <= vma->vm_end))
		split_huge_pmd_address(vma, end);
}

struct page *mlock_huge_pmd_page(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr, unsigned long end)
{
	struct mm_struct *mm = vma->vm_mm;
	if ((addr & ~HPAGE_PMD_MASK) || end - addr < HPAGE_PMD_SIZE) {
		__split_huge_pmd(vma, pmd, addr, false, nullptr);
		return nullptr;
	}
	struct page *page = nullptr;
	spin_lock(&mm->page_table_lock);
	pmd_t v = *pmd;
	if (pmd_trans_huge(v) && !is_huge_zero_pmd(v)) {
		page = pmd_head_page(v);
		get_page(page);
	}
	spin_unlock(&mm->page_table_lock);
	return page;
}

/* --- moving a huge page whole ---------------------------------------------------------------- */

/*
 * Moves the locked, isolated anonymous huge page (the caller holds the isolation reference)
 * to the fresh huge page newpage: every mapping is frozen, the contents are copied and the
 * mappings come back on newpage, whole huge entries where the page was mapped by one.
 * MIGRATEPAGE_SUCCESS or -EAGAIN (mappings or references came and went; nothing changed).
 */
int migrate_huge_anon_page(struct page *newpage, struct page *page)
{
	if (!PageTransHuge(page) || !PageAnon(page) || !PageTransHuge(newpage))
		return -EINVAL;
	struct anon_vma *anon_vma = page_anon_vma(page);
	if (!anon_vma)
		return -EAGAIN;
	atomic_inc(&anon_vma->refcount);
	anon_vma_lock_write(anon_vma);
	unsigned long head_pfn = page_to_pfn(page);
	unsigned long index = page->index;
	struct thp_freeze_record rec = {};
	split_walk(page, index, anon_vma, true, head_pfn, nullptr, &rec);
	int rc = -EAGAIN;
	if (!page_mapped(page) && page_count(page) == 1) {
		for (int i = 0; i < HPAGE_PMD_NR; i++) {
			copy_page(page_address(newpage + i), page_address(page + i));
			cond_resched();
		}
		__SetPageSwapBacked(newpage);
		if (PageUptodate(page))
			SetPageUptodate(newpage);
		if (PageDirty(page))
			SetPageDirty(newpage);
		if (PageReferenced(page))
			SetPageReferenced(newpage);
		if (PageActive(page))
			SetPageActive(newpage);
		WRITE_ONCE(newpage->mapping, page->mapping);
		newpage->index = page->index;
		split_walk(page, index, anon_vma, false, head_pfn, newpage, &rec);
		/* The old page belongs to nobody now. */
		ClearPageActive(page);
		page->mapping = nullptr;
		rc = MIGRATEPAGE_SUCCESS;
	} else {
		split_walk(page, index, anon_vma, false, head_pfn, nullptr, &rec);
	}
	anon_vma_unlock_write(anon_vma);
	put_anon_vma(anon_vma);
	return rc;
}

int migrate_transhuge_page(struct page *page, struct list_head *from, new_page_t get_new_page,
			   free_page_t put_new_page, unsigned long private_data)
{
	int rc;
	struct page *newpage = get_new_page(page, private_data);
	if (newpage && PageTransHuge(newpage)) {
		lock_page(page);
		rc = migrate_huge_anon_page(newpage, page);
		unlock_page(page);
		if (rc == MIGRATEPAGE_SUCCESS) {
			list_del(&page->lru);
			/* The new page joins the LRU lists; the allocation's reference goes with it. */
			putback_lru_page(newpage);
			put_page(page); /* the isolation reference: the old page goes free */
			return rc;
		}
		if (put_new_page)
			put_new_page(newpage, private_data);
		else
			put_page(newpage);
		return rc;
	}
	/* No huge target to be had: the page is split and its pieces move one by one. */
	if (newpage) {
		if (put_new_page)
			put_new_page(newpage, private_data);
		else
			put_page(newpage);
	}
	lock_page(page);
	rc = split_huge_page_to_list(page, from);
	unlock_page(page);
	return rc ? rc : 1;
}

/* --- unmapping, protections -------------------------------------------------------------- */

int zap_huge_pmd(struct mmu_gather *tlb, struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr)
{
	struct mm_struct *mm = tlb->mm;
	spin_lock(&mm->page_table_lock);
	pmd_t orig = *pmd;
	if (!pmd_trans_huge(orig)) {
		spin_unlock(&mm->page_table_lock);
		return 0;
	}
	pmd_clear(pmd);
	tlb_adjust_range(tlb, addr, HPAGE_PMD_SIZE);
	tlb->cleared_pmds = true;
	pgtable_t pgtable = pgtable_trans_huge_withdraw(mm, pmd);
	struct page *page = pmd_head_page(orig);
	if (is_huge_zero_pmd(orig)) {
		/* The shared zero page is not counted and not freed here. */
		spin_unlock(&mm->page_table_lock);
		mm_dec_nr_ptes(mm);
		pte_free(mm, pgtable);
		return 1;
	}
	add_mm_counter(mm, PageAnon(page) ? MM_ANONPAGES : (PageSwapBacked(page) ? MM_SHMEMPAGES : MM_FILEPAGES), -HPAGE_PMD_NR);
	page_remove_rmap(page, true);
	spin_unlock(&mm->page_table_lock);
	mm_dec_nr_ptes(mm);
	pte_free(mm, pgtable);
	/* The page goes only after the flush, like every small one. */
	tlb_remove_page(tlb, page);
	return 1;
}

/*
 * mremap of a whole 2 MiB block: the huge entry and the spare table under it move to new_pmd,
 * which must be empty. False when either side is not what it takes (the caller splits).
 */
bool move_huge_pmd(struct vm_area_struct *vma, unsigned long old_addr, unsigned long new_addr, pmd_t *old_pmd,
		   pmd_t *new_pmd)
{
	struct mm_struct *mm = vma->vm_mm;
	if ((old_addr & ~HPAGE_PMD_MASK) || (new_addr & ~HPAGE_PMD_MASK))
		return false;
	spin_lock(&mm->page_table_lock);
	if (!pmd_trans_huge(*old_pmd) || !pmd_none(*new_pmd)) {
		spin_unlock(&mm->page_table_lock);
		return false;
	}
	pmd_t entry = __pmd(__atomic_exchange_n(&old_pmd->pmd, 0UL, __ATOMIC_SEQ_CST));
	pgtable_t pgtable = pgtable_trans_huge_withdraw(mm, old_pmd);
	pgtable_trans_huge_deposit(mm, new_pmd, pgtable);
	set_pmd(new_pmd, entry);
	spin_unlock(&mm->page_table_lock);
	/* No CPU may keep using the old address once the call returns. */
	flush_tlb_range(vma, old_addr, old_addr + HPAGE_PMD_SIZE);
	return true;
}

/*
 * MADV_FREE of a huge entry: an anonymous page mapped only here becomes clean, old and lazily
 * freeable when the range covers the whole block; part of the block splits the page (0, the
 * caller frees small pages). 1 when the entry was handled whole.
 */
int madvise_free_huge_pmd(struct mmu_gather *tlb, struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr,
			  unsigned long next)
{
	struct mm_struct *mm = tlb->mm;
	spin_lock(&mm->page_table_lock);
	pmd_t orig = *pmd;
	if (!pmd_trans_huge(orig) || is_huge_zero_pmd(orig)) {
		spin_unlock(&mm->page_table_lock);
		return 0;
	}
	struct page *page = pmd_head_page(orig);
	if (!PageAnon(page) || total_mapcount(page) != 1 || !trylock_page(page)) {
		spin_unlock(&mm->page_table_lock);
		return 0;
	}
	if (next - addr != HPAGE_PMD_SIZE) {
		get_page(page);
		spin_unlock(&mm->page_table_lock);
		(void)split_huge_page(page);
		unlock_page(page);
		put_page(page);
		return 0;
	}
	if (PageDirty(page))
		ClearPageDirty(page);
	unlock_page(page);
	if (pmd_val(orig) & (_PAGE_ACCESSED | _PAGE_DIRTY)) {
		set_pmd(pmd, __pmd(pmd_val(orig) & ~(u64)(_PAGE_ACCESSED | _PAGE_DIRTY)));
		tlb_adjust_range(tlb, addr, HPAGE_PMD_SIZE);
	}
	mark_page_lazyfree(page);
	spin_unlock(&mm->page_table_lock);
	return 1;
}

/*
 * mprotect or NUMA hinting of a whole huge entry, rewritten in place. The frame is kept through
 * pmd_modify, which inverts it while the entry is not present.
 */
int change_huge_pmd(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr, pgprot_t newprot,
		    int prot_numa)
{
	struct mm_struct *mm = vma->vm_mm;
	spin_lock(&mm->page_table_lock);
	pmd_t old = *pmd;
	if (!pmd_trans_huge(old)) {
		spin_unlock(&mm->page_table_lock);
		return 0;
	}
	bool preserve_write = prot_numa && pmd_write(old);
	/* The zero page and entries that already fault stay as they are. */
	if (prot_numa && (is_huge_zero_pmd(old) || pmd_protnone(old))) {
		spin_unlock(&mm->page_table_lock);
		return 1;
	}
	pmd_t entry = pmd_modify(old, __pgprot(pgprot_val(newprot) & ~(u64)_PAGE_PSE));
	entry = pmd_wrprotect(entry);
	/*
	 * A hinting entry keeps write so the fault can give it back; mprotect keeps it only where
	 * the page was already written (ours alone) and the area stays writable. Other write
	 * access comes back through the fault path, which checks the page is ours alone.
	 */
	if (preserve_write || (!prot_numa && pmd_write(old) && (vma->vm_flags & VM_WRITE)))
		entry = pmd_mkwrite(entry);
	set_pmd(pmd, entry);
	spin_unlock(&mm->page_table_lock);
	flush_tlb_range(vma, addr, addr + HPAGE_PMD_SIZE);
	return HPAGE_PMD_NR;
}

struct page *follow_trans_huge_pmd(struct vm_area_struct *vma, unsigned long addr, pmd_t *pmd,
				   unsigned int flags)
{
	struct mm_struct *mm = vma->vm_mm;
	struct page *page = nullptr;
	spin_lock(&mm->page_table_lock);
	pmd_t v = *pmd;
	if ((flags & FOLL_DUMP) && is_huge_zero_pmd(v)) {
		/* Core dumps skip the zero page. */
		spin_unlock(&mm->page_table_lock);
		return (struct page *)ERR_PTR(-EFAULT);
	}
	/* A hinting entry is faulted first; a forced access follows a PROT_NONE one. */
	if ((flags & FOLL_NUMA) && pmd_protnone(v)) {
		spin_unlock(&mm->page_table_lock);
		return nullptr;
	}
	if (pmd_trans_huge(v) && (!(flags & FOLL_WRITE) || (pmd_val(v) & _PAGE_RW))) {
		page = pmd_head_page(v) + ((addr & ~HPAGE_PMD_MASK) >> PAGE_SHIFT);
		if (flags & FOLL_GET)
			get_page(page);
	}
	spin_unlock(&mm->page_table_lock);
	return page;
}

/* --- controls -------------------------------------------------------------------------------- */

static ssize_t enabled_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	const char *output;
	if (thp_flag(TRANSPARENT_HUGEPAGE_FLAG))
		output = "[always] madvise never";
	else if (thp_flag(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG))
		output = "always [madvise] never";
	else
		output = "always madvise [never]";
	return sysfs_emit(buf, "%s\n", output);
}

static ssize_t enabled_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	ssize_t ret = (ssize_t)count;
	if (sysfs_streq(buf, "always")) {
		clear_bit(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG, &transparent_hugepage_flags);
		set_bit(TRANSPARENT_HUGEPAGE_FLAG, &transparent_hugepage_flags);
	} else if (sysfs_streq(buf, "madvise")) {
		clear_bit(TRANSPARENT_HUGEPAGE_FLAG, &transparent_hugepage_flags);
		set_bit(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG, &transparent_hugepage_flags);
	} else if (sysfs_streq(buf, "never")) {
		clear_bit(TRANSPARENT_HUGEPAGE_FLAG, &transparent_hugepage_flags);
		clear_bit(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG, &transparent_hugepage_flags);
	} else {
		return -EINVAL;
	}
	int err = start_stop_khugepaged();
	return err ? err : ret;
}
static struct kobj_attribute enabled_attr = __ATTR(enabled, 0644, enabled_show, enabled_store);

static const int defrag_bits[4] = {
	TRANSPARENT_HUGEPAGE_DEFRAG_DIRECT_FLAG,
	TRANSPARENT_HUGEPAGE_DEFRAG_RAROZE_FLAG,
	TRANSPARENT_HUGEPAGE_DEFRAG_RAROZE_OR_MADV_FLAG,
	TRANSPARENT_HUGEPAGE_DEFRAG_REQ_MADV_FLAG,
};
static const char *const defrag_words[5] = { "always", "defer", "defer+madvise", "madvise", "never" };

static ssize_t defrag_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	int active = 4;
	for (int i = 0; i < 4; i++)
		if (thp_flag(defrag_bits[i])) {
			active = i;
			break;
		}
	int n = 0;
	for (int i = 0; i < 5; i++)
		n += sysfs_emit_at(buf, n, i == active ? "%s[%s]" : "%s%s", i ? " " : "", defrag_words[i]);
	n += sysfs_emit_at(buf, n, "\n");
	return n;
}

static ssize_t defrag_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	int chosen = -1;
	for (int i = 0; i < 5; i++)
		if (sysfs_streq(buf, defrag_words[i]))
			chosen = i;
	if (chosen < 0)
		return -EINVAL;
	for (int i = 0; i < 4; i++)
		if (i != chosen)
			clear_bit(defrag_bits[i], &transparent_hugepage_flags);
	if (chosen < 4)
		set_bit(defrag_bits[chosen], &transparent_hugepage_flags);
	return (ssize_t)count;
}
static struct kobj_attribute defrag_attr = __ATTR(defrag, 0644, defrag_show, defrag_store);

ssize_t single_hugepage_flag_show(struct kobject *, struct kobj_attribute *, char *buf, int flag)
{
	return sysfs_emit(buf, "%d\n", thp_flag(flag) ? 1 : 0);
}

ssize_t single_hugepage_flag_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count,
				   int flag)
{
	unsigned long long value;
	int ret = kstrtoull(buf, 10, &value);
	if (ret < 0)
		return ret;
	if (value > 1)
		return -EINVAL;
	if (value)
		set_bit(flag, &transparent_hugepage_flags);
	else
		clear_bit(flag, &transparent_hugepage_flags);
	return (ssize_t)count;
}

static ssize_t use_zero_page_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return single_hugepage_flag_show(kobj, attr, buf, TRANSPARENT_HUGEPAGE_USE_ZERO_PAGE_FLAG);
}
static ssize_t use_zero_page_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
				   size_t count)
{
	return single_hugepage_flag_store(kobj, attr, buf, count, TRANSPARENT_HUGEPAGE_USE_ZERO_PAGE_FLAG);
}
static struct kobj_attribute use_zero_page_attr = __ATTR(use_zero_page, 0644, use_zero_page_show, use_zero_page_store);

static ssize_t hpage_pmd_size_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sysfs_emit(buf, "%lu\n", HPAGE_PMD_SIZE);
}
static struct kobj_attribute hpage_pmd_size_attr = __ATTR_RO(hpage_pmd_size);

static ssize_t shmem_enabled_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return shmem_enabled_sysfs_show(kobj, attr, buf);
}
static ssize_t shmem_enabled_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
				   size_t count)
{
	return shmem_enabled_sysfs_store(kobj, attr, buf, count);
}
static struct kobj_attribute shmem_enabled_attr = __ATTR(shmem_enabled, 0644, shmem_enabled_show, shmem_enabled_store);

static struct attribute *hugepage_attr[] = {
	&enabled_attr.attr,
	&defrag_attr.attr,
	&use_zero_page_attr.attr,
	&hpage_pmd_size_attr.attr,
	&shmem_enabled_attr.attr,
	nullptr,
};

static const struct attribute_group hugepage_attr_group = {
	.attrs = hugepage_attr,
};

static int __init setup_transparent_hugepage(char *str)
{
	if (str) {
		if (!strcmp(str, "always")) {
			set_bit(TRANSPARENT_HUGEPAGE_FLAG, &transparent_hugepage_flags);
			clear_bit(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG, &transparent_hugepage_flags);
			return 1;
		}
		if (!strcmp(str, "madvise")) {
			clear_bit(TRANSPARENT_HUGEPAGE_FLAG, &transparent_hugepage_flags);
			set_bit(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG, &transparent_hugepage_flags);
			return 1;
		}
		if (!strcmp(str, "never")) {
			clear_bit(TRANSPARENT_HUGEPAGE_FLAG, &transparent_hugepage_flags);
			clear_bit(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG, &transparent_hugepage_flags);
			return 1;
		}
	}
	pr_warn("huge_memory: transparent_hugepage= cannot parse, ignored\n");
	return 0;
}
__setup("transparent_hugepage=", setup_transparent_hugepage);

static int __init hugepage_init(void)
{
	if (!boot_cpu_has(X86_FEATURE_PSE)) {
		transparent_hugepage_flags = 0;
		return -EINVAL;
	}
	struct kobject *hugepage_kobj = kobject_create_and_add("transparent_hugepage", mm_kobj);
	if (unlikely(!hugepage_kobj)) {
		pr_err("huge_memory: failed to create transparent hugepage kobject\n");
		return -ENOMEM;
	}
	int err = sysfs_create_group(hugepage_kobj, &hugepage_attr_group);
	if (!err) {
		err = sysfs_create_group(hugepage_kobj, &khugepaged_attr_group);
		if (err)
			sysfs_remove_group(hugepage_kobj, &hugepage_attr_group);
	}
	if (err) {
		pr_err("huge_memory: failed to register transparent hugepage group\n");
		kobject_put(hugepage_kobj);
		return err;
	}
	err = register_shrinker(&huge_zero_page_shrinker);
	if (!err) {
		err = register_shrinker(&deferred_split_shrinker);
		if (err)
			unregister_shrinker(&huge_zero_page_shrinker);
	}
	if (!err) {
		err = khugepaged_init();
		if (err) {
			unregister_shrinker(&deferred_split_shrinker);
			unregister_shrinker(&huge_zero_page_shrinker);
		}
	}
	if (err) {
		sysfs_remove_group(hugepage_kobj, &khugepaged_attr_group);
		sysfs_remove_group(hugepage_kobj, &hugepage_attr_group);
		kobject_put(hugepage_kobj);
		return err;
	}
	/* Small machines start without huge pages; the administrator may turn them on. */
	if (totalram_pages() < (512UL << (20 - PAGE_SHIFT))) {
		transparent_hugepage_flags = 0;
		return 0;
	}
	return start_stop_khugepaged();
}
subsys_initcall(hugepage_init);
