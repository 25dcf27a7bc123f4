/*
 * NUMA hinting faults: the balancing scanner makes present entries inaccessible
 * (change_prot_numa); the next access faults here, the scheduler is told where the page lives
 * and the memory policy decides whether the page moves to the faulting CPU's node.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/mm_inline.h>
#include <quarn/huge_mm.h>
#include <quarn/ksm.h>
#include <quarn/mempolicy.h>
#include <quarn/migrate.h>
#include <quarn/mmu_notifier.h>
#include <quarn/rmap.h>
#include <quarn/swap.h>
#include <quarn/vmstat.h>
#include <quarn/topology.h>
#include <quarn/sched.h>
#include <quarn/sched/numa_balancing.h>
#include <quarn/pagemap.h>
#include <asm/string_64.h>
#include <asm/tlbflush.h>
#include "internal.h"
#include "vm_internal.h"
#include "numa_hint.h"

/*
 * Makes the present entries of [start, end) inaccessible so that the next access raises a
 * hinting fault. A huge entry covered whole becomes one hinting entry; part of one is split
 * and its small entries marked. Returns the number of base pages whose entries changed.
 */
unsigned long change_prot_numa(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long pages = 0, huge_updates = 0;
	/* A private area of a single-user space: pages already on this node need no hint. */
	int target_node = NUMA_NO_NODE;
	if (is_cow_mapping(vma->vm_flags) && atomic_read(&mm->mm_users) == 1)
		target_node = numa_node_id();
	struct mmu_notifier_range range;
	mmu_notifier_range_init(&range, MMU_NOTIFY_PROTECTION_VMA, 0, vma, mm, start, end);
	mmu_notifier_invalidate_range_start(&range);
	atomic_inc(&mm->tlb_flush_pending);
	for (unsigned long addr = start; addr < end;) {
		unsigned long table_end = (addr + PMD_SIZE) & PMD_MASK;
		if (table_end <= addr || table_end > end)
			table_end = end;
		pmd_t *pmd = mm_find_pmd(mm, addr);
		if (pmd && pmd_trans_huge(*pmd)) {
			if (!(addr & ~HPAGE_PMD_MASK) && table_end - addr == HPAGE_PMD_SIZE) {
				int nr = change_huge_pmd(vma, pmd, addr, PAGE_NONE, 1);
				if (nr == HPAGE_PMD_NR) {
					pages += HPAGE_PMD_NR;
					huge_updates++;
				}
				if (nr) {
					addr = table_end;
					continue;
				}
			}
			split_huge_pmd(vma, pmd, addr);
		}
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
			if (!page || PageCompound(page) || PageKsm(page))
				continue;
			/* Pages shared copy-on-write with other spaces stay as they are. */
			if (is_cow_mapping(vma->vm_flags) && page_mapcount(page) != 1)
				continue;
			/* A dirty file page cannot move: no hint for it. */
			if (page_is_file_cache(page) && PageDirty(page))
				continue;
			if (target_node != NUMA_NO_NODE && page_to_nid(page) == target_node)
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
	atomic_dec(&mm->tlb_flush_pending);
	mmu_notifier_invalidate_range_end(&range);
	if (huge_updates)
		count_vm_events(NUMA_HUGE_PTE_UPDATES, huge_updates);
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

/* The flags a failed huge move gives back to the old page (the copy moved them over). */
static void undo_huge_page_states(struct page *newpage, struct page *page)
{
	if (TestClearPageActive(newpage))
		SetPageActive(page);
	if (TestClearPageUnevictable(newpage))
		SetPageUnevictable(page);
	if (TestClearPageMlocked(newpage))
		SetPageMlocked(page);
	if (PageDirty(newpage)) {
		ClearPageDirty(newpage);
		SetPageDirty(page);
	}
}

int migrate_misplaced_transhuge_page(struct mm_struct *mm, struct vm_area_struct *vma, pmd_t *pmd,
				     pmd_t entry, unsigned long address, struct page *page, int node)
{
	unsigned long haddr = address & HPAGE_PMD_MASK;
	int isolated;
	if (node == NUMA_NO_NODE)
		node = numa_node_id();
	struct page *new_page = __alloc_pages_node(node, GFP_TRANSHUGE_LIGHT | __GFP_THISNODE, HPAGE_PMD_ORDER);
	if (!new_page)
		goto out_fail;
	prep_transhuge_page(new_page);

	isolated = numamigrate_isolate_page(NODE_DATA(node), page);
	if (!isolated) {
		put_page(new_page);
		goto out_fail;
	}

	/* Nobody else knows the new page yet: its lock bit is set directly. */
	__SetPageLocked(new_page);
	if (PageSwapBacked(page))
		__SetPageSwapBacked(new_page);
	new_page->mapping = page->mapping;
	new_page->index = page->index;
	for (int i = 0; i < HPAGE_PMD_NR; i++) {
		copy_page(page_address(new_page + i), page_address(page + i));
		cond_resched();
	}
	migrate_page_states(new_page, page);
	WARN_ON(PageLRU(new_page));

	spin_lock(&mm->page_table_lock);
	/* The entry changed or someone else holds the page: the move is off. */
	if (unlikely(!pmd_same(*pmd, entry) || !page_ref_freeze(page, 2))) {
		spin_unlock(&mm->page_table_lock);
		undo_huge_page_states(new_page, page);
		new_page->mapping = nullptr;
		unlock_page(new_page);
		put_page(new_page);
		/* The isolation reference goes back to the LRU with the page. */
		get_page(page);
		putback_lru_page(page);
		mod_node_page_state(page_pgdat(page), NR_ISOLATED_ANON, -HPAGE_PMD_NR);
		goto out_unlock;
	}
	{
		pmd_t new_entry = mk_pmd(new_page, vma->vm_page_prot);
		new_entry = pmd_mkdirty(pmd_mkhuge(new_entry));
		new_entry = pmd_wrprotect(new_entry);
		if (vma->vm_flags & VM_WRITE)
			new_entry = pmd_mkwrite(new_entry);
		new_entry = pmd_mkyoung(new_entry);
		/* The old entry is not present: no processor holds it, nothing to flush. */
		page_add_anon_rmap(new_page, vma, haddr, true);
		set_pmd(pmd, new_entry);
		page_ref_unfreeze(page, 2);
		/* A locked area's count follows the page to its new zone. */
		if (PageMlocked(new_page)) {
			mod_zone_page_state(page_zone(page), NR_MLOCK, -HPAGE_PMD_NR);
			mod_zone_page_state(page_zone(new_page), NR_MLOCK, HPAGE_PMD_NR);
		}
		page_remove_rmap(page, true);
	}
	spin_unlock(&mm->page_table_lock);

	/* The new page joins the LRU lists; the allocation's reference is the mapping's. */
	get_page(new_page);
	putback_lru_page(new_page);
	unlock_page(new_page);
	unlock_page(page);
	put_page(page); /* the mapping's */
	put_page(page); /* the isolation's */
	count_vm_events(PGMIGRATE_SUCCESS, HPAGE_PMD_NR);
	count_vm_events(NUMA_PAGE_MIGRATE, HPAGE_PMD_NR);
	mod_node_page_state(page_pgdat(page), NR_ISOLATED_ANON, -HPAGE_PMD_NR);
	return 1;

out_fail:
	count_vm_events(PGMIGRATE_FAIL, HPAGE_PMD_NR);
	spin_lock(&mm->page_table_lock);
	/* The hinting entry becomes accessible again, so the fault does not repeat. */
	if (pmd_same(*pmd, entry)) {
		pmd_t restored = pmd_modify(entry, vma->vm_page_prot);
		set_pmd(pmd, pmd_mkyoung(restored));
	}
	spin_unlock(&mm->page_table_lock);
out_unlock:
	unlock_page(page);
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
