/*
 * Huge-page mappings: their page-table entries (a 2 MiB page is one second-level entry with
 * the page-size bit), faults that fill them from the file's page cache or a private page,
 * copy on write, fork's copy, unmapping and protection changes.
 */
#include <quarn/hugetlb.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/pagemap.h>
#include <quarn/rmap.h>
#include <quarn/mmu_notifier.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/i_mmap.h>
#include <quarn/huge_mm.h>
#include <quarn/migrate.h>
#include <quarn/ratelimit.h>
#include <asm/tlbflush.h>
#include "vm_internal.h"

#ifndef EHWPOISON
#define EHWPOISON 133 /* a poisoned page was reached (reported when FOLL_HWPOISON asks) */
#endif

static inline pte_t make_huge_pte(struct vm_area_struct *vma, struct page *page, bool writable)
{
	u64 v = ((u64)page_to_pfn(page) << PAGE_SHIFT) | pgprot_val(vma->vm_page_prot) | _PAGE_PSE;
	if (!writable)
		v &= ~(u64)_PAGE_RW;
	else
		v |= _PAGE_RW | _PAGE_DIRTY;
	return __pte(v | _PAGE_ACCESSED);
}

static inline bool huge_pte_none(pte_t pte) { return pte_val(pte) == 0; }
static inline bool huge_pte_present(pte_t pte) { return pte_val(pte) & (_PAGE_PRESENT | _PAGE_PROTNONE); }

pte_t *huge_pte_offset(struct mm_struct *mm, unsigned long addr, unsigned long sz)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	if (!pgd_present(*pgd))
		return nullptr;
	p4d_t *p4d = p4d_offset(pgd, addr);
	pud_t *pud = pud_offset(p4d, addr);
	if (sz == PUD_SIZE)
		return (pte_t *)pud;
	if (!pud_present(*pud) || pud_large(*pud))
		return nullptr;
	pmd_t *pmd = pmd_offset(pud, addr);
	return (pte_t *)pmd;
}

/* --- PMD tables shared between processes ------------------------------------------------------ */

/*
 * A PMD table (1 GiB of address space) of a shared huge-page file mapping may be used by every
 * process mapping the same file range at the same offset within 1 GiB. The table page's
 * reference count is the number of processes using it; each accounts it as its own table.
 */

/* Whether vma maps the whole aligned 1 GiB around addr with may-share. */
static bool vma_shareable(struct vm_area_struct *vma, unsigned long addr)
{
	unsigned long base = addr & PUD_MASK, end = base + PUD_SIZE;
	return (vma->vm_flags & VM_MAYSHARE) && vma->vm_start <= base && end <= vma->vm_end;
}

/*
 * The address in svma of the page that vma maps at addr (file index idx), when svma's table
 * there could serve vma too: same place within the PMD table, same flags apart from locking,
 * and the whole aligned 1 GiB covered. 0 otherwise.
 */
static unsigned long page_table_shareable(struct vm_area_struct *svma, struct vm_area_struct *vma,
					  unsigned long addr, pgoff_t idx)
{
	unsigned long saddr = ((idx - svma->vm_pgoff) << PAGE_SHIFT) + svma->vm_start;
	unsigned long sbase = saddr & PUD_MASK, s_end = sbase + PUD_SIZE;
	unsigned long vm_flags = vma->vm_flags & ~(unsigned long)(VM_LOCKED | VM_LOCKONFAULT);
	unsigned long svm_flags = svma->vm_flags & ~(unsigned long)(VM_LOCKED | VM_LOCKONFAULT);
	if (pmd_index(addr) != pmd_index(saddr) || vm_flags != svm_flags || sbase < svma->vm_start ||
	    svma->vm_end < s_end)
		return 0;
	return saddr;
}

/*
 * The PMD slot of addr, whose PUD entry is empty: another process's PMD table for the same
 * file range when one can be shared, else a new table of our own.
 */
pte_t *huge_pmd_share(struct mm_struct *mm, unsigned long addr, pud_t *pud)
{
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (!vma || vma->vm_start > addr || !vma->vm_file || !vma_shareable(vma, addr))
		return (pte_t *)pmd_alloc(mm, pud, addr);
	struct address_space *mapping = vma->vm_file->f_mapping;
	pgoff_t idx = ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	pte_t *spte = nullptr;
	i_mmap_lock_read(mapping);
	struct vm_area_struct *svma;
	vma_interval_tree_foreach(svma, &mapping->i_mmap, idx, idx) {
		if (svma == vma)
			continue;
		unsigned long saddr = page_table_shareable(svma, vma, addr, idx);
		if (!saddr)
			continue;
		spte = huge_pte_offset(svma->vm_mm, saddr, vma_mmu_pagesize(svma));
		if (spte) {
			get_page(virt_to_page(spte));
			break;
		}
	}
	if (spte) {
		spin_lock(&mm->page_table_lock);
		if (pud_none(*pud)) {
			pud_populate(pud, (pmd_t *)((unsigned long)spte & PAGE_MASK));
			mm_inc_nr_ptes(mm);
		} else {
			put_page(virt_to_page(spte));
		}
		spin_unlock(&mm->page_table_lock);
	}
	pte_t *pte = (pte_t *)pmd_alloc(mm, pud, addr);
	i_mmap_unlock_read(mapping);
	return pte;
}

/*
 * Called with the table lock held for a slot about to be unmapped: if its PMD table is shared,
 * this process lets go of the whole table (the others keep it) and *addr moves to the last
 * huge page of the 1 GiB, so that a caller stepping by 2 MiB goes on at the next one. 1 then,
 * else 0.
 */
int huge_pmd_unshare(struct mm_struct *mm, unsigned long *addr, pte_t *ptep)
{
	struct page *table = virt_to_page(ptep);
	BUG_ON(page_count(table) == 0);
	if (page_count(table) == 1)
		return 0;
	pud_t *pud = pud_offset(p4d_offset(pgd_offset(mm, *addr), *addr), *addr);
	pud_clear(pud);
	put_page(table);
	mm_dec_nr_ptes(mm);
	*addr = ALIGN(*addr, PUD_SIZE) - PMD_SIZE;
	return 1;
}

/* Widens [*start, *end) to whole 1 GiB regions where vma's tables may be shared. */
void adjust_range_if_pmd_sharing_possible(struct vm_area_struct *vma, unsigned long *start, unsigned long *end)
{
	unsigned long v_start = ALIGN(vma->vm_start, PUD_SIZE), v_end = vma->vm_end & PUD_MASK;
	if (!(vma->vm_flags & VM_MAYSHARE) || v_end <= v_start || *end <= v_start || *start >= v_end)
		return;
	if (*start > v_start)
		*start = *start & PUD_MASK;
	if (*end < v_end)
		*end = ALIGN(*end, PUD_SIZE);
}

pte_t *huge_pte_alloc(struct mm_struct *mm, unsigned long addr, unsigned long sz)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	p4d_t *p4d = p4d_offset(pgd, addr);
	pud_t *pud = pud_alloc(mm, p4d, addr);
	if (!pud)
		return nullptr;
	if (sz == PUD_SIZE)
		return (pte_t *)pud;
	if (pud_none(*pud))
		return huge_pmd_share(mm, addr, pud);
	return (pte_t *)pmd_alloc(mm, pud, addr);
}

static void clear_huge_page(struct page *page, unsigned long nr)
{
	for (unsigned long i = 0; i < nr; i++) {
		clear_highpage(page + i);
		cond_resched();
	}
}

static void copy_huge_page(struct page *dst, struct page *src, unsigned long nr)
{
	for (unsigned long i = 0; i < nr; i++) {
		memcpy(page_address(dst + i), page_address(src + i), PAGE_SIZE);
		cond_resched();
	}
}

int huge_add_to_page_cache(struct page *page, struct address_space *mapping, pgoff_t idx)
{
	struct inode *inode = mapping->host;
	struct hstate *h = hstate_inode(inode);
	__SetPageLocked(page);
	get_page(page);
	page->mapping = mapping;
	page->index = idx;
	spin_lock_irq(&mapping->i_pages.xa_lock);
	int err = __xa_insert(&mapping->i_pages, idx, page, GFP_KERNEL & ~__GFP_HIGHMEM);
	if (!err)
		mapping->nrpages++;
	spin_unlock_irq(&mapping->i_pages.xa_lock);
	if (err) {
		page->mapping = nullptr;
		__ClearPageLocked(page);
		put_page(page);
		return err == -EBUSY ? -EEXIST : err;
	}
	/* A page in the file holds no restore flag: its reservation lives in the file's map. */
	ClearPagePrivate(page);
	SetPageDirty(page);
	spin_lock(&inode->i_lock);
	inode->i_blocks += (u64)(huge_page_size(h) / 512);
	spin_unlock(&inode->i_lock);
	return 0;
}

static void hugepage_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
	atomic_set(&page[1].compound_mapcount, 0);
	struct anon_vma *anon_vma = vma->anon_vma;
	WRITE_ONCE(page->mapping, (struct address_space *)((unsigned long)anon_vma + PAGE_MAPPING_ANON));
	page->index = vma_hugecache_offset(hstate_vma(vma), vma, address);
}

static void hugepage_add_file_rmap(struct page *page)
{
	atomic_inc(&page[1].compound_mapcount);
}

static void hugepage_remove_rmap(struct page *page)
{
	atomic_dec(&page[1].compound_mapcount);
}

static inline bool huge_page_mapped(struct page *page)
{
	return atomic_read(&page[1].compound_mapcount) >= 0;
}

static vm_fault_t hugetlb_cow(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
			      pte_t *ptep, spinlock_t *ptl)
{
	struct hstate *h = hstate_vma(vma);
	unsigned long haddr = address & huge_page_mask(h);
	pte_t pte = *ptep;
	struct page *old_page = pfn_to_page(pte_pfn(pte));
	/* A page of the file is not counted against the owner's reservations when copied. */
	bool outside_reserve = hugetlb_vma_owner(vma) && PageAnon(old_page);
retry_avoidcopy:
	/* The only mapping of an anonymous page: writable in place. */
	if (PageAnon(old_page) && atomic_read(&old_page[1].compound_mapcount) == 0) {
		set_pte_at(mm, haddr, ptep, make_huge_pte(vma, old_page, true));
		flush_tlb_range(vma, haddr, haddr + huge_page_size(h));
		return 0;
	}
	get_page(old_page);
	spin_unlock(ptl);
	struct page *new_page = alloc_huge_page(vma, haddr, outside_reserve);
	vm_fault_t ret = 0;
	if (IS_ERR(new_page) && outside_reserve) {
		/*
		 * The owner gets no copy: the page is taken from the children that share it,
		 * and the owner writes to it in place (or the fault is retried).
		 */
		put_page(old_page);
		unmap_ref_private(mm, vma, old_page, haddr);
		spin_lock(ptl);
		if (pte_val(*ptep) == pte_val(pte) && atomic_read(&old_page[1].compound_mapcount) == 0) {
			outside_reserve = false;
			goto retry_avoidcopy;
		}
		return 0;
	}
	if (IS_ERR(new_page)) {
		ret = PTR_ERR(new_page) == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;
		new_page = nullptr;
	} else if (unlikely(anon_vma_prepare(vma))) {
		ret = VM_FAULT_OOM;
	} else {
		copy_huge_page(new_page, old_page, pages_per_huge_page(h));
		__SetPageUptodate(new_page);
	}
	spin_lock(ptl);
	if (!ret && likely(pte_val(*ptep) == pte_val(pte))) {
		ClearPagePrivate(new_page);
		set_pte_at(mm, haddr, ptep, __pte(0));
		flush_tlb_range(vma, haddr, haddr + huge_page_size(h));
		set_pte_at(mm, haddr, ptep, make_huge_pte(vma, new_page, true));
		hugepage_remove_rmap(old_page);
		put_page(old_page); /* the old mapping's reference */
		hugepage_add_new_anon_rmap(new_page, vma, haddr);
		set_page_huge_active(new_page);
		new_page = nullptr; /* its reference now belongs to the mapping */
	}
	if (new_page) {
		spin_unlock(ptl);
		restore_reserve_on_error(h, vma, haddr, new_page);
		put_page(new_page);
		spin_lock(ptl);
	}
	put_page(old_page);
	return ret;
}

static vm_fault_t hugetlb_no_page(struct mm_struct *mm, struct vm_area_struct *vma,
				  struct address_space *mapping, pgoff_t idx, unsigned long address,
				  pte_t *ptep, unsigned int flags)
{
	struct hstate *h = hstate_vma(vma);
	unsigned long haddr = address & huge_page_mask(h);
	struct inode *inode = mapping->host;
	bool new_page = false, anon_rmap = false;
	struct page *page;
	vm_fault_t ret = VM_FAULT_SIGBUS;
	/* The owner took this mapping's pages for want of a free one: nothing to fault in. */
	if (hugetlb_vma_unmapped(vma)) {
		static DEFINE_RATELIMIT_STATE(unmapped_rs, 1250, 10);
		if (___ratelimit(&unmapped_rs, "hugetlb_no_page"))
			pr_warn("PID %d killed due to inadequate hugepage pool\n", task_pid_nr(current));
		return VM_FAULT_SIGBUS;
	}
retry:
	page = find_lock_page(mapping, idx);
	if (!page) {
		unsigned long size = (unsigned long)i_size_read(inode) >> huge_page_shift(h);
		if (idx >= size)
			return VM_FAULT_SIGBUS;
		page = alloc_huge_page(vma, haddr, 0);
		if (IS_ERR(page))
			return PTR_ERR(page) == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;
		clear_huge_page(page, pages_per_huge_page(h));
		__SetPageUptodate(page);
		new_page = true;
		if (vma->vm_flags & VM_MAYSHARE) {
			int err = huge_add_to_page_cache(page, mapping, idx);
			if (err) {
				put_page(page);
				if (err == -EEXIST)
					goto retry;
				return VM_FAULT_OOM;
			}
		} else {
			__SetPageLocked(page);
			if (unlikely(anon_vma_prepare(vma))) {
				ret = VM_FAULT_OOM;
				goto backout_unlocked;
			}
			anon_rmap = true;
		}
	}
	if (!new_page && PageHWPoison(page)) {
		/* A poisoned page of the file is never mapped again. */
		ret = VM_FAULT_HWPOISON_LARGE | VM_FAULT_SET_HINDEX(hstate_index(h));
		goto backout_unlocked;
	}
	{
		spinlock_t *ptl = &mm->page_table_lock;
		spin_lock(ptl);
		unsigned long size = (unsigned long)i_size_read(inode) >> huge_page_shift(h);
		if (idx >= size || !huge_pte_none(*ptep)) {
			ret = idx >= size ? VM_FAULT_SIGBUS : 0;
			spin_unlock(ptl);
			goto backout_unlocked;
		}
		if (anon_rmap) {
			ClearPagePrivate(page);
			hugepage_add_new_anon_rmap(page, vma, haddr);
		} else {
			hugepage_add_file_rmap(page);
		}
		bool writable = (vma->vm_flags & VM_WRITE) && (vma->vm_flags & VM_SHARED);
		set_pte_at(mm, haddr, ptep, make_huge_pte(vma, page, writable));
		hugetlb_count_add((long)pages_per_huge_page(h), mm);
		ret = 0;
		/* A write to a private mapping of a file page gets its own copy at once. */
		if ((flags & FAULT_FL_WRITE) && !(vma->vm_flags & VM_SHARED))
			ret = hugetlb_cow(mm, vma, address, ptep, ptl);
		spin_unlock(ptl);
	}
	if (new_page)
		set_page_huge_active(page);
	unlock_page(page);
	return ret;
backout_unlocked:
	unlock_page(page);
	if (new_page && !(vma->vm_flags & VM_MAYSHARE))
		restore_reserve_on_error(h, vma, haddr, page);
	put_page(page);
	return ret;
}

vm_fault_t hugetlb_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
			 unsigned int flags)
{
	struct hstate *h = hstate_vma(vma);
	unsigned long haddr = address & huge_page_mask(h);
	pte_t *ptep = huge_pte_offset(mm, haddr, huge_page_size(h));
	if (ptep) {
		pte_t cur = __pte(READ_ONCE(ptep->pte));
		if (is_hugetlb_entry_migration(cur)) {
			migration_entry_wait_huge(vma, mm, ptep);
			return 0;
		}
		if (is_hugetlb_entry_hwpoisoned(cur))
			return VM_FAULT_HWPOISON_LARGE | VM_FAULT_SET_HINDEX(hstate_index(h));
	}
	ptep = huge_pte_alloc(mm, haddr, huge_page_size(h));
	if (!ptep)
		return VM_FAULT_OOM;
	struct address_space *mapping = vma->vm_file->f_mapping;
	pgoff_t idx = vma_hugecache_offset(h, vma, haddr);
	/* One fault per file index at a time: two would both allocate a page for it. */
	u32 hash = hugetlb_fault_mutex_hash(mapping, idx);
	mutex_lock(&hugetlb_fault_mutex_table[hash]);
	vm_fault_t ret = 0;
	pte_t entry = __pte(READ_ONCE(ptep->pte));
	if (huge_pte_none(entry)) {
		ret = hugetlb_no_page(mm, vma, mapping, idx, address, ptep, flags);
		goto out_mutex;
	}
	/* A migration or poison entry appeared meanwhile: the retried fault handles it. */
	if (!huge_pte_present(entry))
		goto out_mutex;
	if (!(pte_val(entry) & _PAGE_PSE)) {
		/* Something else sits there (a table of small pages): not ours to resolve. */
		ret = VM_FAULT_SIGBUS;
		goto out_mutex;
	}
	{
		spinlock_t *ptl = &mm->page_table_lock;
		spin_lock(ptl);
		if (pte_val(*ptep) == pte_val(entry) && (flags & FAULT_FL_WRITE) && !pte_write(entry)) {
			if (vma->vm_flags & VM_SHARED)
				set_pte_at(mm, haddr, ptep, __pte(pte_val(entry) | _PAGE_RW | _PAGE_DIRTY));
			else
				ret = hugetlb_cow(mm, vma, address, ptep, ptl);
		} else if (pte_val(*ptep) == pte_val(entry)) {
			set_pte_at(mm, haddr, ptep, __pte(pte_val(entry) | _PAGE_ACCESSED));
		}
		spin_unlock(ptl);
	}
out_mutex:
	mutex_unlock(&hugetlb_fault_mutex_table[hash]);
	return ret;
}

/* --- fork, unmapping, protections ----------------------------------------------------------- */

int copy_hugetlb_page_range(struct mm_struct *dst, struct mm_struct *src, struct vm_area_struct *vma)
{
	struct hstate *h = hstate_vma(vma);
	unsigned long sz = huge_page_size(h);
	bool cow = (vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE;
	for (unsigned long addr = vma->vm_start; addr < vma->vm_end; addr += sz) {
		pte_t *src_pte = huge_pte_offset(src, addr, sz);
		if (!src_pte)
			continue;
		pte_t *dst_pte = huge_pte_alloc(dst, addr, sz);
		if (!dst_pte)
			return -ENOMEM;
		if (dst_pte == src_pte)
			continue;
		/* The child is not running yet: its tables need no lock. */
		spin_lock(&src->page_table_lock);
		pte_t entry = *src_pte;
		if (huge_pte_present(entry) && (pte_val(entry) & _PAGE_PSE)) {
			if (cow && pte_write(entry)) {
				set_pte_at(src, addr, src_pte, __pte(pte_val(entry) & ~(u64)_PAGE_RW));
				entry = *src_pte;
			}
			struct page *page = pfn_to_page(pte_pfn(entry));
			get_page(page);
			atomic_inc(&page[1].compound_mapcount);
			set_pte_at(dst, addr, dst_pte, entry);
			hugetlb_count_add((long)pages_per_huge_page(h), dst);
		} else if (is_hugetlb_entry_migration(entry)) {
			/* The child waits for the move like the parent; both lose write for CoW. */
			if (cow && migration_pte_write(entry)) {
				entry = migration_pte_wrprotect(entry);
				set_pte_at(src, addr, src_pte, entry);
			}
			set_pte_at(dst, addr, dst_pte, entry);
			hugetlb_count_add((long)pages_per_huge_page(h), dst);
		} else if (is_hugetlb_entry_hwpoisoned(entry)) {
			set_pte_at(dst, addr, dst_pte, entry);
		}
		spin_unlock(&src->page_table_lock);
	}
	if (cow)
		flush_tlb_mm(src);
	return 0;
}

void __unmap_hugepage_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			    struct page *ref_page)
{
	struct mm_struct *mm = vma->vm_mm;
	struct hstate *h = hstate_vma(vma);
	unsigned long sz = huge_page_size(h);
	start &= huge_page_mask(h);
	unsigned long range_start = start, range_end = end;
	adjust_range_if_pmd_sharing_possible(vma, &range_start, &range_end);
	struct mmu_notifier_range range;
	mmu_notifier_range_init(&range, MMU_NOTIFY_UNMAP, 0, vma, mm, range_start, range_end);
	mmu_notifier_invalidate_range_start(&range);
	/* Pages go only after the flush: no CPU may keep writing through a stale entry. */
	struct page *batch[16];
	int nr = 0;
	bool unshared = false;
	for (unsigned long addr = start; addr < end; addr += sz) {
		pte_t *ptep = huge_pte_offset(mm, addr, sz);
		if (!ptep)
			continue;
		spin_lock(&mm->page_table_lock);
		if (huge_pmd_unshare(mm, &addr, ptep)) {
			/* The other processes keep the table; ours lets go of all its 1 GiB. */
			spin_unlock(&mm->page_table_lock);
			unshared = true;
			continue;
		}
		pte_t pte = *ptep;
		if (huge_pte_none(pte)) {
			spin_unlock(&mm->page_table_lock);
			continue;
		}
		if (!huge_pte_present(pte)) {
			/*
			 * A migration or poison entry: nothing is mapped through it, but a page
			 * under migration still counts as this process's until it is unmapped.
			 */
			if (is_hugetlb_entry_migration(pte))
				hugetlb_count_sub((long)pages_per_huge_page(h), mm);
			set_pte_at(mm, addr, ptep, __pte(0));
			spin_unlock(&mm->page_table_lock);
			continue;
		}
		if (!(pte_val(pte) & _PAGE_PSE)) {
			spin_unlock(&mm->page_table_lock);
			continue;
		}
		struct page *page = pfn_to_page(pte_pfn(pte));
		if (ref_page && page != ref_page) {
			spin_unlock(&mm->page_table_lock);
			continue;
		}
		set_pte_at(mm, addr, ptep, __pte(0));
		if (pte_dirty(pte))
			set_page_dirty(page);
		hugetlb_count_sub((long)pages_per_huge_page(h), mm);
		hugepage_remove_rmap(page);
		spin_unlock(&mm->page_table_lock);
		batch[nr++] = page;
		if (nr == 16 || ref_page) {
			flush_tlb_range(vma, start, end);
			while (nr)
				put_page(batch[--nr]);
		}
		if (ref_page)
			break;
		cond_resched();
	}
	/* An unshared table maps beyond the range: everything it covered goes from the TLB. */
	if (unshared)
		flush_tlb_mm(mm);
	else
		flush_tlb_range(vma, start, end);
	while (nr)
		put_page(batch[--nr]);
	mmu_notifier_invalidate_range_end(&range);
}

void unmap_hugepage_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			  struct page *ref_page)
{
	__unmap_hugepage_range(vma, start, end, ref_page);
}

unsigned long hugetlb_change_protection(struct vm_area_struct *vma, unsigned long address,
					unsigned long end, pgprot_t newprot)
{
	struct mm_struct *mm = vma->vm_mm;
	struct hstate *h = hstate_vma(vma);
	unsigned long sz = huge_page_size(h), pages = 0, start = address;
	bool unshared = false;
	struct address_space *mapping = vma->vm_file ? vma->vm_file->f_mapping : nullptr;
	/* Tables shared with other processes keep their protection: ours are let go instead. */
	if (mapping)
		i_mmap_lock_write(mapping);
	for (; address < end; address += sz) {
		pte_t *ptep = huge_pte_offset(mm, address, sz);
		if (!ptep)
			continue;
		spin_lock(&mm->page_table_lock);
		if (huge_pmd_unshare(mm, &address, ptep)) {
			pages++;
			unshared = true;
			spin_unlock(&mm->page_table_lock);
			continue;
		}
		pte_t pte = *ptep;
		if (!huge_pte_none(pte) && (pte_val(pte) & _PAGE_PSE)) {
			u64 keep = pte_val(pte) & (PTE_PFN_MASK | _PAGE_PSE | _PAGE_DIRTY | _PAGE_ACCESSED);
			u64 prot = pgprot_val(newprot) & ~(u64)_PAGE_PSE;
			/* A private page shared after fork stays read-only: the next write copies it. */
			if (!pte_write(pte))
				prot &= ~(u64)_PAGE_RW;
			set_pte_at(mm, address, ptep, __pte(keep | prot));
			pages++;
		}
		spin_unlock(&mm->page_table_lock);
	}
	if (unshared)
		flush_tlb_mm(mm);
	else
		flush_tlb_range(vma, start, end);
	if (mapping)
		i_mmap_unlock_write(mapping);
	return pages << h->order;
}

struct page *follow_huge_pmd(struct mm_struct *mm, unsigned long address, pmd_t *pmd, int flags)
{
	struct page *page = nullptr;
	spin_lock(&mm->page_table_lock);
	pmd_t v = *pmd;
	if (pmd_large(v) && (pmd_val(v) & _PAGE_PRESENT)) {
		if (!(flags & FOLL_WRITE) || (pmd_val(v) & _PAGE_RW)) {
			page = pfn_to_page(pmd_pfn(v)) + ((address & ~PMD_MASK) >> PAGE_SHIFT);
			if (flags & FOLL_GET)
				get_page(page);
		}
	}
	spin_unlock(&mm->page_table_lock);
	return page;
}

/* Whether the file behind a huge-page mapping has a page for address. */
static bool hugetlbfs_pagecache_present(struct hstate *h, struct vm_area_struct *vma, unsigned long address)
{
	struct address_space *mapping = vma->vm_file->f_mapping;
	struct page *page = find_get_page(mapping, vma_hugecache_offset(h, vma, address));
	if (page)
		put_page(page);
	return page != nullptr;
}

/*
 * get_user_pages over a huge-page mapping: the base pages from *position on, faulting in what
 * is missing (or write-protected when a write is asked). Returns i plus the pages collected,
 * or an error when none was; *position and *nr_pages say where the caller goes on.
 */
long follow_hugetlb_page(struct mm_struct *mm, struct vm_area_struct *vma, struct page **pages,
			 struct vm_area_struct **vmas, unsigned long *position, unsigned long *nr_pages,
			 long i, unsigned int flags, int *nonblocking)
{
	struct hstate *h = hstate_vma(vma);
	unsigned long vaddr = *position, remainder = *nr_pages;
	long err = -EFAULT;
	while (vaddr < vma->vm_end && remainder) {
		if (fatal_signal_pending(current)) {
			remainder = 0;
			break;
		}
		pte_t *pte = huge_pte_offset(mm, vaddr & huge_page_mask(h), huge_page_size(h));
		spinlock_t *ptl = &mm->page_table_lock;
		if (pte)
			spin_lock(ptl);
		bool absent = !pte || huge_pte_none(*pte);
		/* A core dump leaves holes where the file has nothing. */
		if (absent && (flags & FOLL_DUMP) && !hugetlbfs_pagecache_present(h, vma, vaddr)) {
			if (pte)
				spin_unlock(ptl);
			remainder = 0;
			break;
		}
		if (absent || !huge_pte_present(*pte) || ((flags & FOLL_WRITE) && !pte_write(*pte))) {
			if (pte)
				spin_unlock(ptl);
			unsigned int fault_flags = 0;
			if (flags & FOLL_WRITE)
				fault_flags |= FAULT_FL_WRITE;
			if (nonblocking)
				fault_flags |= FAULT_FL_ALLOW_RETRY;
			if (flags & FOLL_NOWAIT)
				fault_flags |= FAULT_FL_ALLOW_RETRY | FAULT_FL_RETRY_NOWAIT;
			if (flags & FOLL_TRIED)
				fault_flags |= FAULT_FL_TRIED;
			vm_fault_t ret = hugetlb_fault(mm, vma, vaddr, fault_flags);
			if (ret & VM_FAULT_ERROR) {
				if (ret & VM_FAULT_OOM)
					err = -ENOMEM;
				else if ((ret & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE)) && (flags & FOLL_HWPOISON))
					err = -EHWPOISON;
				else
					err = -EFAULT;
				remainder = 0;
				break;
			}
			if (ret & VM_FAULT_RETRY) {
				if (nonblocking && !(fault_flags & FAULT_FL_RETRY_NOWAIT))
					*nonblocking = 0;
				*nr_pages = 0;
				return i;
			}
			continue;
		}
		struct page *head = pfn_to_page(pte_pfn(*pte));
		if (pages && page_count(head) <= 0) {
			spin_unlock(ptl);
			remainder = 0;
			err = -ENOMEM;
			break;
		}
		unsigned long pfn_offset = (vaddr & ~huge_page_mask(h)) >> PAGE_SHIFT;
		unsigned long nr = pages_per_huge_page(h);
		do {
			if (pages) {
				pages[i] = head + pfn_offset;
				get_page(pages[i]);
			}
			if (vmas)
				vmas[i] = vma;
			vaddr += PAGE_SIZE;
			pfn_offset++;
			remainder--;
			i++;
		} while (vaddr < vma->vm_end && remainder && pfn_offset < nr);
		spin_unlock(ptl);
	}
	*nr_pages = remainder;
	*position = vaddr;
	return i ? i : err;
}
