/*
 * Finding, inside one area, the page-table entries that map a given page: small entries,
 * a huge PMD entry of a transparent huge page, the huge entry of a huge-pool page, and in
 * migration mode the migration entries naming the page. Every reverse-map user (unmapping,
 * the referenced test, migration, idle tracking, memory failure, KSM) finds its entries here.
 *
 * Each match is returned with the lock of its table held. The small-entry and the huge-entry
 * locks are both the address space's page_table_lock, so the walk never holds one while
 * taking the other.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/rmap.h>
#include <quarn/huge_mm.h>
#include <quarn/hugetlb.h>
#include <quarn/migrate.h>
#include <quarn/migrate_device.h>
#include <quarn/mmu_notifier.h>
#include <quarn/ksm.h>

/* Base pages a match may cover: the whole compound page for a head, else one. */
static inline unsigned long pvmw_nr_pages(struct page *page)
{
	return PageHead(page) ? compound_nr(page) : 1;
}

unsigned long vma_address_end(struct page *page, struct vm_area_struct *vma)
{
	pgoff_t pgoff = page_to_pgoff(page) + pvmw_nr_pages(page);
	unsigned long address = vma->vm_start + ((pgoff - vma->vm_pgoff) << PAGE_SHIFT);
	/* A range that wraps or runs past the area ends with the area. */
	if (address < vma->vm_start || address > vma->vm_end)
		address = vma->vm_end;
	return address;
}

void page_vma_mapped_walk_done(struct page_vma_mapped_walk *pvmw)
{
	if (pvmw->pte && !PageHuge(pvmw->page))
		pte_unmap(pvmw->pte);
	if (pvmw->ptl) {
		spin_unlock(pvmw->ptl);
		pvmw->ptl = nullptr;
	}
}

static bool not_found(struct page_vma_mapped_walk *pvmw)
{
	page_vma_mapped_walk_done(pvmw);
	return false;
}

bool check_pte(struct page_vma_mapped_walk *pvmw)
{
	pte_t entry = *pvmw->pte;
	unsigned long pfn;
	if (pvmw->flags & PVMW_MIGRATION) {
		if (!is_migration_pte(entry))
			return false;
		pfn = page_to_pfn(migration_pte_page(entry));
	} else if (!pte_present(entry)) {
		/* Device memory is mapped by its device-private entry, not by a present one. */
		if (!is_device_private_pte(entry))
			return false;
		pfn = page_to_pfn(device_private_pte_page(entry));
	} else {
		pfn = pte_pfn(entry);
	}
	return pfn - page_to_pfn(pvmw->page) < pvmw_nr_pages(pvmw->page);
}

/*
 * Points pte at address in the table of pmde. Unless the walk is in sync mode, an entry that
 * cannot match is passed over without the lock (false); otherwise the lock is taken.
 */
static bool map_pte(struct page_vma_mapped_walk *pvmw, pmd_t pmde)
{
	pvmw->pte = pte_offset_map(&pmde, pvmw->address);
	if (!(pvmw->flags & PVMW_SYNC)) {
		pte_t entry = *pvmw->pte;
		if (pvmw->flags & PVMW_MIGRATION) {
			if (pte_none(entry) || pte_present(entry))
				return false;
		} else if (!pte_present(entry) && !is_device_private_pte(entry)) {
			return false;
		}
	}
	pvmw->ptl = pte_lockptr(pvmw->vma->vm_mm, pvmw->pmd);
	spin_lock(pvmw->ptl);
	return true;
}

/* On to the next boundary of size; at the top of the address space the walk stays there. */
static void step_forward(struct page_vma_mapped_walk *pvmw, unsigned long size)
{
	pvmw->address = (pvmw->address + size) & ~(size - 1);
	if (!pvmw->address)
		pvmw->address = ULONG_MAX;
}

bool page_vma_mapped_walk(struct page_vma_mapped_walk *pvmw)
{
	struct mm_struct *mm = pvmw->vma->vm_mm;
	struct page *page = pvmw->page;

	/* A huge PMD entry is the only mapping of its range: it was returned last time. */
	if (pvmw->pmd && !pvmw->pte)
		return not_found(pvmw);

	if (unlikely(PageHuge(page))) {
		/* One huge entry maps a huge-pool page in an area: it was returned already. */
		if (pvmw->pte)
			return not_found(pvmw);
		pvmw->pte = huge_pte_offset(mm, pvmw->address, PAGE_SIZE << compound_order(page));
		if (!pvmw->pte)
			return false;
		/* The lock the huge-page fault path changes these entries under. */
		pvmw->ptl = &mm->page_table_lock;
		spin_lock(pvmw->ptl);
		if (!check_pte(pvmw))
			return not_found(pvmw);
		return true;
	}

	unsigned long end = PageCompound(page) ? vma_address_end(page, pvmw->vma) : pvmw->address + PAGE_SIZE;
	pgd_t *pgd;
	p4d_t *p4d;
	pud_t *pud;
	pmd_t pmde;
	if (pvmw->pte)
		goto next_pte;
restart:
	do {
		pgd = pgd_offset(mm, pvmw->address);
		if (!pgd_present(*pgd)) {
			step_forward(pvmw, PGDIR_SIZE);
			continue;
		}
		p4d = p4d_offset(pgd, pvmw->address);
		if (!p4d_present(*p4d)) {
			step_forward(pvmw, P4D_SIZE);
			continue;
		}
		pud = pud_offset(p4d, pvmw->address);
		if (!pud_present(*pud) || pud_large(*pud)) {
			step_forward(pvmw, PUD_SIZE);
			continue;
		}
		pvmw->pmd = pmd_offset(pud, pvmw->address);
		/* Read once: a huge entry may be split or collapsed meanwhile. */
		pmde = __pmd(READ_ONCE(pvmw->pmd->pmd));
		if (pmd_large(pmde)) {
			pvmw->ptl = pmd_lockptr(mm, pvmw->pmd);
			spin_lock(pvmw->ptl);
			pmde = *pvmw->pmd;
			if (pmd_trans_huge(pmde)) {
				/* There are no huge migration entries: a huge page migrates in small ones. */
				if (pvmw->flags & PVMW_MIGRATION)
					return not_found(pvmw);
				if (pmd_pfn(pmde) != page_to_pfn(page))
					return not_found(pvmw);
				return true;
			}
			if (!pmd_present(pmde) || pmd_large(pmde))
				return not_found(pvmw);
			/* The huge entry was split meanwhile: look at its small entries. */
			spin_unlock(pvmw->ptl);
			pvmw->ptl = nullptr;
		} else if (!pmd_present(pmde)) {
			/*
			 * A huge entry being zapped is cleared before its mapping count drops: in sync
			 * mode wait for the zap to finish, so that an empty entry really means unmapped.
			 */
			if ((pvmw->flags & PVMW_SYNC) && PageCompound(page)) {
				spinlock_t *ptl = pmd_lockptr(mm, pvmw->pmd);
				spin_lock(ptl);
				spin_unlock(ptl);
			}
			step_forward(pvmw, PMD_SIZE);
			continue;
		}
		if (!map_pte(pvmw, pmde))
			goto next_pte;
this_pte:
		if (check_pte(pvmw))
			return true;
next_pte:
		do {
			pvmw->address += PAGE_SIZE;
			if (pvmw->address >= end || !pvmw->address)
				return not_found(pvmw);
			/* Into the next table: find it from the top. */
			if ((pvmw->address & (PMD_SIZE - PAGE_SIZE)) == 0) {
				if (pvmw->ptl) {
					spin_unlock(pvmw->ptl);
					pvmw->ptl = nullptr;
				}
				pte_unmap(pvmw->pte);
				pvmw->pte = nullptr;
				goto restart;
			}
			pvmw->pte++;
			if ((pvmw->flags & PVMW_SYNC) && !pvmw->ptl) {
				pvmw->ptl = pte_lockptr(mm, pvmw->pmd);
				spin_lock(pvmw->ptl);
			}
		} while (pte_none(*pvmw->pte));
		if (!pvmw->ptl) {
			pvmw->ptl = pte_lockptr(mm, pvmw->pmd);
			spin_lock(pvmw->ptl);
		}
		goto this_pte;
	} while (pvmw->address < end);
	return false;
}

int page_mapped_in_vma(struct page *page, struct vm_area_struct *vma)
{
	struct page_vma_mapped_walk pvmw = {};
	pvmw.page = page;
	pvmw.vma = vma;
	pvmw.flags = PVMW_SYNC;
	pvmw.address = page_address_in_vma(page, vma);
	if (IS_ERR_VALUE(pvmw.address))
		return 0;
	if (!page_vma_mapped_walk(&pvmw))
		return 0;
	page_vma_mapped_walk_done(&pvmw);
	return 1;
}

/* --- accessed bits of the entries the walk finds -------------------------------------------- */

int pmdp_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp)
{
	if (!(pmd_val(*pmdp) & _PAGE_ACCESSED))
		return 0;
	if (!(__atomic_fetch_and(&pmdp->pmd, ~(u64)_PAGE_ACCESSED, __ATOMIC_SEQ_CST) & _PAGE_ACCESSED))
		return 0;
	address &= HPAGE_PMD_MASK;
	flush_tlb_range(vma, address, address + HPAGE_PMD_SIZE);
	return 1;
}

int ptep_clear_flush_young_notify(struct vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
	int young = ptep_clear_flush_young(vma, address, ptep);
	young |= mmu_notifier_clear_flush_young(vma->vm_mm, address, address + PAGE_SIZE);
	return young;
}

int pmdp_clear_flush_young_notify(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp)
{
	address &= HPAGE_PMD_MASK;
	int young = pmdp_clear_flush_young(vma, address, pmdp);
	young |= mmu_notifier_clear_flush_young(vma->vm_mm, address, address + HPAGE_PMD_SIZE);
	return young;
}
