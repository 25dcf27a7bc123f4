/*
 * Migration of huge-pool pages: the huge entries mapping a page become migration entries
 * (a non-present second-level entry naming the page; faults wait on the page lock), the data
 * and the pool state move to a new huge page, the file's slot switches, and the entries come
 * back as mappings of the new page. A poisoned huge page gets poison entries the same way.
 */
#include <quarn/hugetlb.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/migrate.h>
#include <quarn/memory-failure.h>
#include <quarn/pagemap.h>
#include <quarn/rmap.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/i_mmap.h>
#include <quarn/vmstat.h>
#include <quarn/ksm.h>
#include <asm/tlbflush.h>

bool is_hugetlb_entry_migration(pte_t pte)
{
	return pte_val(pte) && is_migration_pte(pte);
}

bool is_hugetlb_entry_hwpoisoned(pte_t pte)
{
	return pte_val(pte) && is_hwpoison_pte(pte);
}

void migration_entry_wait_huge(struct vm_area_struct *vma, struct mm_struct *mm, pte_t *ptep)
{
	(void)vma;
	/* Huge entries of every size are changed under the mm's page-table lock. */
	spinlock_t *ptl = &mm->page_table_lock;
	spin_lock(ptl);
	pte_t pte = __pte(READ_ONCE(ptep->pte));
	if (!is_hugetlb_entry_migration(pte)) {
		spin_unlock(ptl);
		return;
	}
	/*
	 * The page is locked for the whole move. No reference is taken for the wait: the move
	 * checks that nobody but itself holds one, so a waiter holding one would make every
	 * retry fail while the faulting process keeps coming back. The page descriptor stays
	 * valid; once the move ends, the wait ends at its unlock.
	 */
	struct page *page = migration_pte_page(pte);
	spin_unlock(ptl);
	wait_on_page_locked(page);
}

/* --- the areas mapping a huge page ---------------------------------------------------------- */

/* Page offsets (in base pages) of the huge page: its index counts huge pages. */
static inline pgoff_t hpage_pgoff(struct page *hpage)
{
	return hpage->index << compound_order(hpage);
}

void hugetlb_rmap_walk(struct page *hpage, bool (*fn)(struct page *, struct vm_area_struct *,
						      unsigned long, void *), void *arg)
{
	pgoff_t pgoff = hpage_pgoff(hpage);
	unsigned long size = PAGE_SIZE << compound_order(hpage);
	if (PageAnon(hpage)) {
		struct anon_vma *anon_vma = page_anon_vma(hpage);
		if (!anon_vma)
			return;
		anon_vma_lock_read(anon_vma);
		struct anon_vma_chain *avc;
		list_for_each_entry(avc, &anon_vma->rb_root, same_anon_vma) {
			struct vm_area_struct *vma = avc->vma;
			if (pgoff < vma->vm_pgoff)
				continue;
			unsigned long address = vma->vm_start + ((pgoff - vma->vm_pgoff) << PAGE_SHIFT);
			if (address < vma->vm_start || address + size > vma->vm_end)
				continue;
			if (!fn(hpage, vma, address, arg))
				break;
		}
		anon_vma_unlock_read(anon_vma);
		return;
	}
	struct address_space *mapping = hpage->mapping;
	if (!mapping)
		return;
	pgoff_t last = pgoff + (1UL << compound_order(hpage)) - 1;
	i_mmap_lock_read(mapping);
	struct vm_area_struct *vma;
	vma_interval_tree_foreach(vma, &mapping->i_mmap, pgoff, last) {
		if (pgoff < vma->vm_pgoff)
			continue;
		unsigned long address = vma->vm_start + ((pgoff - vma->vm_pgoff) << PAGE_SHIFT);
		if (address + size > vma->vm_end)
			continue;
		if (!fn(hpage, vma, address, arg))
			break;
	}
	i_mmap_unlock_read(mapping);
}

static inline bool hpage_mapped(struct page *hpage)
{
	return atomic_read(&hpage[1].compound_mapcount) >= 0;
}

static bool hugetlb_unmap_one(struct page *hpage, struct vm_area_struct *vma, unsigned long address,
			      void *arg)
{
	bool poison = arg != nullptr;
	struct mm_struct *mm = vma->vm_mm;
	unsigned long sz = PAGE_SIZE << compound_order(hpage);
	struct page_vma_mapped_walk pvmw = {};
	pvmw.page = hpage;
	pvmw.vma = vma;
	pvmw.address = address;
	if (!page_vma_mapped_walk(&pvmw))
		return hpage_mapped(hpage);
	pte_t *ptep = pvmw.pte;
	unsigned long addr = address;
	if (huge_pmd_unshare(mm, &addr, ptep)) {
		/*
		 * The table was shared with other processes: this one lets go of it and refaults
		 * through the file later; the last user of the table replaces the entry.
		 */
		page_vma_mapped_walk_done(&pvmw);
		flush_tlb_mm(mm);
		return true;
	}
	pte_t pte = *ptep;
	if ((pte_val(pte) & (_PAGE_PRESENT | _PAGE_PSE)) == (_PAGE_PRESENT | _PAGE_PSE)) {
		/*
		 * The entry goes straight from the mapping to its replacement: a fault that reads
		 * it without the lock must never find it empty, or it would look the page up in
		 * the file and pin it while it waits for the page lock.
		 */
		pte_t repl = poison ? make_hwpoison_pte(hpage) : make_migration_pte(hpage, pte_write(pte));
		pte = __pte(xchg(&ptep->pte, pte_val(repl)));
		flush_tlb_range(vma, address, address + sz);
		if (pte_dirty(pte))
			SetPageDirty(hpage);
		/* Nothing is mapped through a poison entry: the usage goes now. */
		if (poison)
			hugetlb_count_sub((long)(1UL << compound_order(hpage)), mm);
		atomic_dec(&hpage[1].compound_mapcount);
		put_page(hpage);
	}
	page_vma_mapped_walk_done(&pvmw);
	return hpage_mapped(hpage);
}

bool hugetlb_try_to_unmap(struct page *hpage, bool poison)
{
	hugetlb_rmap_walk(hpage, hugetlb_unmap_one, poison ? (void *)1 : nullptr);
	return !hpage_mapped(hpage);
}

struct restore_ctx {
	struct page *old;
};

static bool hugetlb_remove_migration_pte(struct page *newpage, struct vm_area_struct *vma,
					 unsigned long address, void *arg)
{
	struct page *old = ((struct restore_ctx *)arg)->old;
	struct mm_struct *mm = vma->vm_mm;
	struct page_vma_mapped_walk pvmw = { old, vma, address, nullptr, nullptr, nullptr,
					     PVMW_SYNC | PVMW_MIGRATION };
	while (page_vma_mapped_walk(&pvmw)) {
		pte_t pte = *pvmw.pte;
		u64 v = pte_val(pfn_pte(page_to_pfn(newpage), __pgprot(pgprot_val(vma->vm_page_prot) | _PAGE_PSE)));
		v &= ~(u64)(_PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED);
		if (migration_pte_write(pte) && (vma->vm_flags & VM_WRITE))
			v |= _PAGE_RW | _PAGE_DIRTY;
		get_page(newpage);
		atomic_inc(&newpage[1].compound_mapcount);
		set_pte_at(mm, pvmw.address, pvmw.pte, __pte(v));
	}
	return true;
}

void remove_hugetlb_migration_ptes(struct page *old, struct page *newpage)
{
	struct restore_ctx ctx = { old };
	hugetlb_rmap_walk(newpage, hugetlb_remove_migration_pte, &ctx);
}

/* --- moving one huge page ------------------------------------------------------------------- */

int migrate_huge_page_move_mapping(struct address_space *mapping, struct page *newpage,
				   struct page *page)
{
	int expected_count = 2; /* the isolation reference and the page cache's */
	spin_lock_irq(&mapping->i_pages.xa_lock);
	if (xa_load(&mapping->i_pages, page->index) != page ||
	    atomic_cmpxchg(&page->_refcount, expected_count, 0) != expected_count) {
		spin_unlock_irq(&mapping->i_pages.xa_lock);
		return -EAGAIN;
	}
	newpage->index = page->index;
	newpage->mapping = page->mapping;
	get_page(newpage);
	__xa_store(&mapping->i_pages, page->index, newpage, GFP_ATOMIC);
	atomic_set(&page->_refcount, expected_count - 1);
	spin_unlock_irq(&mapping->i_pages.xa_lock);
	return MIGRATEPAGE_SUCCESS;
}

static void copy_huge_page_data(struct page *dst, struct page *src)
{
	unsigned long nr = 1UL << compound_order(src);
	unsigned long base_dst = page_to_pfn(dst), base_src = page_to_pfn(src);
	for (unsigned long i = 0; i < nr; i++) {
		cond_resched();
		memcpy(page_address(pfn_to_page(base_dst + i)), page_address(pfn_to_page(base_src + i)),
		       PAGE_SIZE);
	}
}

static int move_to_new_huge_page(struct page *newpage, struct page *hpage)
{
	if (!PageAnon(hpage) && hpage->mapping) {
		int rc = migrate_huge_page_move_mapping(hpage->mapping, newpage, hpage);
		if (rc != MIGRATEPAGE_SUCCESS)
			return rc;
	} else {
		/* The isolation reference is the only one an unmapped anonymous page keeps. */
		if (page_count(hpage) != 1)
			return -EAGAIN;
		newpage->index = hpage->index;
		newpage->mapping = hpage->mapping;
	}
	copy_huge_page_data(newpage, hpage);
	if (PageUptodate(hpage))
		SetPageUptodate(newpage);
	if (PageDirty(hpage)) {
		ClearPageDirty(hpage);
		SetPageDirty(newpage);
	}
	hpage->mapping = nullptr;
	return MIGRATEPAGE_SUCCESS;
}

static bool hugepage_migration_supported(struct page *hpage)
{
	unsigned int order = compound_order(hpage);
	return order == PMD_SHIFT - PAGE_SHIFT || order == PUD_SHIFT - PAGE_SHIFT;
}

int unmap_and_move_huge_page(new_page_t get_new_page, free_page_t put_new_page,
			     unsigned long private_data, struct page *hpage, bool force,
			     enum migrate_mode mode, int reason)
{
	int rc = -EAGAIN;
	struct anon_vma *anon_vma = nullptr;
	bool was_mapped = false;

	if (!hugepage_migration_supported(hpage)) {
		putback_active_hugepage(hpage);
		return -ENOSYS;
	}
	struct page *new_hpage = get_new_page(hpage, private_data);
	if (!new_hpage)
		return -ENOMEM;

	if (!trylock_page(hpage)) {
		if (!force || (mode != MIGRATE_SYNC && mode != MIGRATE_SYNC_NO_COPY))
			goto out;
		lock_page(hpage);
	}
	if (PageAnon(hpage)) {
		anon_vma = page_anon_vma(hpage);
		if (anon_vma)
			atomic_inc(&anon_vma->refcount);
	}
	if (!trylock_page(new_hpage))
		goto put_anon;
	if (hpage_mapped(hpage)) {
		was_mapped = true;
		hugetlb_try_to_unmap(hpage, false);
	}
	if (!hpage_mapped(hpage))
		rc = move_to_new_huge_page(new_hpage, hpage);
	if (was_mapped)
		remove_hugetlb_migration_ptes(hpage, rc == MIGRATEPAGE_SUCCESS ? new_hpage : hpage);
	unlock_page(new_hpage);
put_anon:
	if (anon_vma)
		put_anon_vma(anon_vma);
	if (rc == MIGRATEPAGE_SUCCESS)
		move_hugetlb_state(hpage, new_hpage, reason);
	unlock_page(hpage);
out:
	/* Moved or failed for good: the old page leaves the caller's list for its active list. */
	if (rc != -EAGAIN)
		putback_active_hugepage(hpage);
	if (put_new_page && rc != MIGRATEPAGE_SUCCESS)
		put_new_page(new_hpage, private_data);
	else
		putback_active_hugepage(new_hpage);
	return rc;
}
