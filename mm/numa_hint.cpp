/*
 * NUMA hinting faults: the balancing scanner makes present entries inaccessible
 * (change_prot_numa); the next access faults here, the scheduler is told where the page lives
 * and the memory policy decides whether the page moves to the faulting CPU's node.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/mm_inline.h>
#include <quarn/huge_mm.h>
#include <quarn/mempolicy.h>
#include <quarn/migrate.h>
#include <quarn/mmu_notifier.h>
#include <quarn/rmap.h>
#include <quarn/swap.h>
#include <quarn/vmstat.h>
#include <quarn/topology.h>
#include <quarn/sched.h>
#include <quarn/sched/numa_balancing.h>
#include <asm/tlbflush.h>
#include "internal.h"
#include "vm_internal.h"
#include "numa_hint.h"

/*
 * Makes the present entries of [start, end) inaccessible so that the next access raises a
 * hinting fault. Huge entries are left alone. Returns the number of entries changed.
 */
unsigned long change_prot_numa(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long pages = 0;
	struct mmu_notifier_range range;
	mmu_notifier_range_init(&range, MMU_NOTIFY_PROTECTION_VMA, 0, vma, mm, start, end);
	mmu_notifier_invalidate_range_start(&range);
	for (unsigned long addr = start; addr < end;) {
		unsigned long table_end = (addr + PMD_SIZE) & PMD_MASK;
		if (table_end <= addr || table_end > end)
			table_end = end;
		pmd_t *pmd = mm_find_pmd(mm, addr);
		if (!pmd || pmd_none(*pmd) || pmd_trans_huge(*pmd) || pmd_bad(*pmd)) {
			addr = table_end;
			continue;
		}
		spinlock_t *ptl;
		pte_t *pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
		for (; addr < table_end; addr += PAGE_SIZE, pte++) {
			pte_t old = *pte;
			if (!pte_present(old) || pte_protnone(old))
				continue;
			struct page *page = vm_normal_page(vma, addr, old);
			if (!page || PageCompound(page))
				continue;
			/* Pages shared copy-on-write with other spaces stay as they are. */
			if (is_cow_mapping(vma->vm_flags) && page_mapcount(page) != 1)
				continue;
			pte_t ptent = pte_modify(ptep_get_and_clear(pte), PAGE_NONE);
			/* Remember write access in the entry so the fault can give it back. */
			if (pte_write(old))
				ptent = pte_mkwrite(ptent);
			set_pte_at(mm, addr, pte, ptent);
			pages++;
		}
		pte_unmap_unlock(pte - 1, ptl);
	}
	if (pages)
		flush_tlb_range(vma, start, end);
	mmu_notifier_invalidate_range_end(&range);
	if (pages)
		count_vm_events(NUMA_PTE_UPDATES, pages);
	return pages;
}

/* Isolates page for a move to pgdat when one of its zones stays above its high watermark. */
int numamigrate_isolate_page(pg_data_t *pgdat, struct page *page)
{
	int nr_pages = PageHead(page) ? (int)HPAGE_PMD_NR : 1;
	bool room = false;
	for (int z = MAX_NR_ZONES - 1; z >= 0; z--) {
		struct zone *zone = pgdat->node_zones + z;
		if (!populated_zone(zone))
			continue;
		if (zone_watermark_ok(zone, 0, high_wmark_pages(zone) + (unsigned long)nr_pages, 0, 0)) {
			room = true;
			break;
		}
	}
	if (!room)
		return 0;
	if (isolate_lru_page(page))
		return 0;
	if (PageHead(page) && page_count(page) != 3) {
		putback_lru_page(page);
		return 0;
	}
	mod_node_page_state(page_pgdat(page), page_is_file_cache(page) ? NR_ISOLATED_FILE : NR_ISOLATED_ANON,
			    nr_pages);
	/* The isolation reference keeps the page; the caller's goes. */
	put_page(page);
	return 1;
}

static struct page *alloc_misplaced_dst_page(struct page *page, unsigned long data)
{
	(void)page;
	int nid = (int)data;
	return __alloc_pages_node(nid, (GFP_HIGHUSER_MOVABLE | __GFP_THISNODE | __GFP_NOMEMALLOC |
					__GFP_NORETRY | __GFP_NOWARN) & ~__GFP_RECLAIM, 0);
}

int migrate_misplaced_page(struct page *page, struct vm_area_struct *vma, int node)
{
	pg_data_t *pgdat = NODE_DATA(node);
	LIST_HEAD(migratepages);

	/* Shared libraries and dirty file pages stay where they are. */
	if (page_mapcount(page) != 1 && page_is_file_cache(page) && (vma->vm_flags & VM_EXEC))
		goto out;
	if (page_is_file_cache(page) && PageDirty(page))
		goto out;
	if (!numamigrate_isolate_page(pgdat, page))
		goto out;

	list_add(&page->lru, &migratepages);
	/* migrate_pages keeps only the list: the isolation count is given back first. */
	dec_node_page_state(page, page_is_file_cache(page) ? NR_ISOLATED_FILE : NR_ISOLATED_ANON);
	{
		int nr_remaining = migrate_pages(&migratepages, alloc_misplaced_dst_page, nullptr,
						 (unsigned long)node, MIGRATE_ASYNC, MR_NUMA_MISPLACED);
		if (nr_remaining) {
			if (!list_empty(&migratepages))
				putback_movable_pages(&migratepages);
			return 0;
		}
	}
	count_vm_event(NUMA_PAGE_MIGRATE);
	BUG_ON(!list_empty(&migratepages));
	return 1;
out:
	put_page(page);
	return 0;
}

vm_fault_t do_numa_page(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	struct page *page;
	int page_nid = NUMA_NO_NODE;
	int last_cpupid, target_nid;
	bool migrated = false;
	bool was_writable = pte_write(vmf->orig_pte);
	int flags = 0;
	pte_t pte;

	vmf->ptl = pte_lockptr(vma->vm_mm, vmf->pmd);
	spin_lock(vmf->ptl);
	if (unlikely(!pte_same(*vmf->pte, vmf->orig_pte))) {
		pte_unmap_unlock(vmf->pte, vmf->ptl);
		return 0;
	}

	/* Accessible again, with the area's protection and the write bit it had. */
	pte = ptep_get_and_clear(vmf->pte);
	pte = pte_modify(pte, vma->vm_page_prot);
	pte = pte_mkyoung(pte);
	if (was_writable)
		pte = pte_mkwrite(pte);
	set_pte_at(vma->vm_mm, vmf->address, vmf->pte, pte);

	page = vm_normal_page(vma, vmf->address, pte);
	if (!page || PageCompound(page)) {
		pte_unmap_unlock(vmf->pte, vmf->ptl);
		return 0;
	}

	if (!pte_write(pte))
		flags |= TNF_NO_GROUP;
	if (page_mapcount(page) > 1 && (vma->vm_flags & VM_SHARED))
		flags |= TNF_SHARED;

	last_cpupid = page_cpupid_last(page);
	page_nid = page_to_nid(page);
	get_page(page);
	count_vm_event(NUMA_HINT_FAULTS);
	if (page_nid == numa_node_id()) {
		count_vm_event(NUMA_HINT_FAULTS_LOCAL);
		flags |= TNF_FAULT_LOCAL;
	}
	target_nid = mpol_misplaced(page, vma, vmf->address);
	pte_unmap_unlock(vmf->pte, vmf->ptl);
	if (target_nid == NUMA_NO_NODE) {
		put_page(page);
		goto out;
	}

	migrated = migrate_misplaced_page(page, vma, target_nid);
	if (migrated) {
		page_nid = target_nid;
		flags |= TNF_MIGRATED;
	} else {
		flags |= TNF_MIGRATE_FAIL;
	}
out:
	if (page_nid != NUMA_NO_NODE)
		task_numa_fault(last_cpupid, page_nid, 1, flags);
	return 0;
}
