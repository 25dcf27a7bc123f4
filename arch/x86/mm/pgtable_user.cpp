/*
 * Page tables of user address spaces: the top-level table (user half empty, kernel half shared
 * with every other space), the lower tables, and the entry updates that need a TLB flush.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/string.h>
#include <quarn/spinlock.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

/* The first top-level slot of the kernel half. */
static constexpr unsigned KERNEL_PGD_BOUNDARY = 256;

/*
 * A new top-level table: user entries empty, kernel entries copied from the kernel's table.
 * It joins pgd_list under pgd_lock in the same step as the copy, so a kernel entry added
 * meanwhile (sync_global_pgds) reaches it either way.
 */
pgd_t *pgd_alloc(struct mm_struct *mm)
{
	struct page *page = alloc_page(GFP_KERNEL_ACCOUNT | __GFP_ZERO);
	if (!page)
		return nullptr;
	pgd_t *pgd = (pgd_t *)page_address(page);
	page->pt_mm = mm;
	spin_guard g(&pgd_lock);
	memcpy(pgd + KERNEL_PGD_BOUNDARY, kernel_pgd() + KERNEL_PGD_BOUNDARY,
	       (PTRS_PER_TABLE - KERNEL_PGD_BOUNDARY) * sizeof(pgd_t));
	list_add(&page->lru, &pgd_list);
	return pgd;
}

void pgd_free(struct mm_struct *mm, pgd_t *pgd)
{
	(void)mm;
	struct page *page = virt_to_page(pgd);
	{
		spin_guard g(&pgd_lock);
		list_del(&page->lru);
	}
	page->pt_mm = nullptr;
	__free_page(page);
}

pgtable_t pte_alloc_one(struct mm_struct *mm)
{
	(void)mm;
	return alloc_page(GFP_KERNEL_ACCOUNT | __GFP_ZERO);
}

pte_t *pte_alloc_one_kernel(struct mm_struct *mm)
{
	(void)mm;
	return (pte_t *)get_zeroed_page(GFP_KERNEL);
}

void pte_free(struct mm_struct *mm, pgtable_t pte)
{
	(void)mm;
	__free_page(pte);
}

void set_pte_at(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte)
{
	(void)mm;
	(void)addr;
	set_pte(ptep, pte);
}

/*
 * Stores entry (already the old one plus accessed/dirty/write) when it differs from what the
 * table holds; only rights are added, so other CPUs' stale entries merely fault once more and
 * the local one is dropped. Caller holds the PTE lock. Returns whether anything changed.
 */
int ptep_set_access_flags(struct vm_area_struct *vma, unsigned long address, pte_t *ptep,
			  pte_t entry, int dirty)
{
	bool changed = !pte_same(*ptep, entry);
	if (changed && dirty) {
		set_pte(ptep, entry);
		__flush_tlb_one_user(address);
	}
	(void)vma;
	return changed;
}

int ptep_test_and_clear_young(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep)
{
	(void)vma;
	(void)addr;
	if (!pte_young(*ptep))
		return 0;
	return __atomic_fetch_and(&ptep->pte, ~(u64)_PAGE_ACCESSED, __ATOMIC_SEQ_CST) & _PAGE_ACCESSED ? 1 : 0;
}

/*
 * Clearing the accessed bit without a flush is enough for aging: a CPU that still caches the
 * entry only delays the next setting of the bit.
 */
int ptep_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
	return ptep_test_and_clear_young(vma, address, ptep);
}

pte_t ptep_clear_flush(struct vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
	pte_t pte = ptep_get_and_clear(ptep);
	if (pte_present(pte) || pte_val(pte))
		flush_tlb_page(vma, address);
	return pte;
}

void flush_tlb_page(struct vm_area_struct *vma, unsigned long addr)
{
	flush_tlb_mm_range(vma->vm_mm, addr, addr + PAGE_SIZE, PAGE_SHIFT, false);
}

void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	flush_tlb_mm_range(vma->vm_mm, start, end, PAGE_SHIFT, false);
}

void flush_tlb_mm(struct mm_struct *mm)
{
	flush_tlb_mm_range(mm, 0, TLB_FLUSH_ALL, 0, false);
}

/* The protection of each combination of read, write, exec and shared. */
static const pgprotval_t protection_map[16] = {
	__PAGE_NONE,     __PAGE_READONLY,      __PAGE_COPY,          __PAGE_COPY,
	__PAGE_READONLY_EXEC, __PAGE_READONLY_EXEC, __PAGE_COPY_EXEC, __PAGE_COPY_EXEC,
	__PAGE_NONE,     __PAGE_READONLY,      __PAGE_SHARED,        __PAGE_SHARED,
	__PAGE_READONLY_EXEC, __PAGE_READONLY_EXEC, __PAGE_SHARED_EXEC, __PAGE_SHARED_EXEC,
};

pgprot_t vm_get_page_prot(unsigned long vm_flags)
{
	/* The area's protection key goes into bits 59 to 62 of every entry. */
	pgprotval_t pkey_bits = ((vm_flags / VM_PKEY_BIT0) & 0xf) << 59;
	return __pgprot(protection_map[vm_flags & (VM_READ | VM_WRITE | VM_EXEC | VM_SHARED)] | pkey_bits);
}
