/*
 * khugepaged: one kernel thread that walks the address spaces whose areas may hold huge pages
 * and replaces each aligned run of 512 small anonymous pages (some may be missing) by one
 * transparent huge page.
 */
#include <quarn/huge_mm.h>
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/gfp.h>
#include <quarn/rmap.h>
#include <quarn/swap.h>
#include <quarn/slab.h>
#include <quarn/kthread.h>
#include <quarn/freezer.h>
#include <quarn/wait.h>
#include <quarn/sched.h>
#include <quarn/sched/mm.h>
#include <quarn/kobject.h>
#include <quarn/sysfs.h>
#include <quarn/kstrtox.h>
#include <quarn/vmstat.h>
#include <quarn/mmu_notifier.h>
#include <quarn/jiffies.h>
#include <quarn/mutex.h>
#include <asm/tlbflush.h>
#include <quarn/shmem_fs.h>
#include <quarn/pagemap.h>
#include <quarn/i_mmap.h>
#include <quarn/mm_inline.h>
#include "vm_internal.h"

/* Blocks of cached huge pages still mapped by small entries in this space, to be tidied up. */
#define MAX_PTE_MAPPED_THP 8

struct mm_slot {
	struct list_head mm_node;
	struct mm_struct *mm;
	int nr_pte_mapped_thp;                           /* guarded by khugepaged_mm_lock */
	unsigned long pte_mapped_thp[MAX_PTE_MAPPED_THP]; /* block addresses */
};

static unsigned int khugepaged_pages_to_scan = HPAGE_PMD_NR * 8;
static unsigned int khugepaged_pages_collapsed;
static unsigned int khugepaged_full_scans;
static unsigned int khugepaged_scan_sleep_millisecs = 10000;
static unsigned int khugepaged_alloc_sleep_millisecs = 60000;
static unsigned int khugepaged_max_ptes_none = HPAGE_PMD_NR - 1;
static unsigned int khugepaged_max_ptes_swap = HPAGE_PMD_NR / 8;

static DEFINE_SPINLOCK(khugepaged_mm_lock);
static DEFINE_MUTEX(khugepaged_mutex);
static LIST_HEAD(khugepaged_mm_head);
static struct mm_slot *khugepaged_scan_slot; /* the slot being scanned, kept while the lock is off */
static unsigned long khugepaged_scan_address;
static struct task_struct *khugepaged_thread;
static DECLARE_WAIT_QUEUE_HEAD(khugepaged_wait);
static bool khugepaged_sleep_expire; /* a changed sleep time ends the current sleep */

static void khugepaged_kick(void)
{
	WRITE_ONCE(khugepaged_sleep_expire, true);
	wake_up_interruptible(&khugepaged_wait);
}
static struct kmem_cache *mm_slot_cache;

static bool khugepaged_enabled(void)
{
	return transparent_hugepage_flags &
	       ((1UL << TRANSPARENT_HUGEPAGE_FLAG) | (1UL << TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG));
}

/* --- registration ------------------------------------------------------------------------- */

/* Whether khugepaged may collapse the file pages behind the shmem area with these flags. */
static bool shmem_file_collapsible(struct vm_area_struct *vma, unsigned long vm_flags)
{
	if (((vma->vm_start >> PAGE_SHIFT) - vma->vm_pgoff) % HPAGE_PMD_NR)
		return false;
	if (vm_flags & VM_HUGEPAGE)
		return shmem_huge != SHMEM_HUGE_DENY;
	return shmem_huge_enabled(vma);
}

static int __khugepaged_enter(struct mm_struct *mm)
{
	struct mm_slot *slot = (struct mm_slot *)kmem_cache_zalloc(mm_slot_cache, GFP_KERNEL);
	if (!slot)
		return -ENOMEM;
	if (unlikely(test_and_set_bit(MMF_VM_HUGEPAGE, &mm->flags))) {
		kmem_cache_free(mm_slot_cache, slot);
		return 0;
	}
	slot->mm = mm;
	spin_lock(&khugepaged_mm_lock);
	bool wakeup = list_empty(&khugepaged_mm_head);
	list_add_tail(&slot->mm_node, &khugepaged_mm_head);
	spin_unlock(&khugepaged_mm_lock);
	mmgrab(mm);
	if (wakeup)
		wake_up_interruptible(&khugepaged_wait);
	return 0;
}

void khugepaged_enter(struct vm_area_struct *vma, unsigned long vm_flags)
{
	if (test_bit(MMF_VM_HUGEPAGE, &vma->vm_mm->flags) || !khugepaged_enabled())
		return;
	/* A shmem area whose offsets line up with 2 MiB may have its file's pages collapsed. */
	if (vma_is_shmem(vma)) {
		if (!(vm_flags & VM_NOHUGEPAGE) && shmem_file_collapsible(vma, vm_flags))
			(void)__khugepaged_enter(vma->vm_mm);
		return;
	}
	/* Judged by the flags the area is about to have. */
	if (!vma_is_anonymous(vma) || vma->vm_file ||
	    (vm_flags & (VM_NOHUGEPAGE | VM_HUGETLB | VM_PFNMAP | VM_MIXEDMAP | VM_SHARED)))
		return;
	if (test_bit(TRANSPARENT_HUGEPAGE_FLAG, &transparent_hugepage_flags) || (vm_flags & VM_HUGEPAGE))
		(void)__khugepaged_enter(vma->vm_mm);
}

static struct mm_slot *get_mm_slot(struct mm_struct *mm)
{
	struct mm_slot *slot;
	list_for_each_entry(slot, &khugepaged_mm_head, mm_node)
		if (slot->mm == mm)
			return slot;
	return nullptr;
}

void khugepaged_exit(struct mm_struct *mm)
{
	if (!test_bit(MMF_VM_HUGEPAGE, &mm->flags))
		return;
	bool free = false;
	spin_lock(&khugepaged_mm_lock);
	struct mm_slot *slot = get_mm_slot(mm);
	if (slot && khugepaged_scan_slot != slot) {
		list_del(&slot->mm_node);
		free = true;
	}
	spin_unlock(&khugepaged_mm_lock);
	if (free) {
		clear_bit(MMF_VM_HUGEPAGE, &mm->flags);
		kmem_cache_free(mm_slot_cache, slot);
		mmdrop(mm);
	}
	/* Otherwise the scanner holds the slot: it finds the address space gone and drops it. */
}

/* --- collapsing one range -------------------------------------------------------------------- */

/* Whether the 2 MiB block at haddr of vma can be collapsed; fills pages[] (null for holes). */
static bool scan_range(struct vm_area_struct *vma, pmd_t *pmd, unsigned long haddr, struct page **pages)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned int none = 0;
	bool referenced = false, writable = false;
	pte_t *ptes = pte_offset_map(pmd, haddr);
	for (int i = 0; i < HPAGE_PMD_NR; i++) {
		pte_t pte = ptes[i];
		pages[i] = nullptr;
		if (pte_none(pte)) {
			if (++none > khugepaged_max_ptes_none)
				return false;
			continue;
		}
		if (!pte_present(pte))
			return false;
		struct page *page = vm_normal_page(vma, haddr + ((unsigned long)i << PAGE_SHIFT), pte);
		if (!page || !PageAnon(page) || PageCompound(page) || !PageLRU(page) || PageLocked(page))
			return false;
		/* A page shared with another mapping or pinned cannot move. */
		if (page_mapcount(page) != 1 || page_count(page) != 1)
			return false;
		if (pte_write(pte))
			writable = true;
		if (pte_young(pte) || PageReferenced(page))
			referenced = true;
		pages[i] = page;
	}
	(void)mm;
	return writable && referenced;
}

/* Replaces the small pages of the block at haddr by one huge page; mmap_sem held for writing. */
static bool collapse_huge_page(struct vm_area_struct *vma, unsigned long haddr, struct page *hpage)
{
	struct mm_struct *mm = vma->vm_mm;
	pmd_t *pmd = mm_find_pmd(mm, haddr);
	if (!pmd || pmd_none(*pmd) || pmd_large(*pmd) || pmd_bad(*pmd))
		return false;
	static struct page *pages[HPAGE_PMD_NR]; /* khugepaged_mutex serialises */
	if (unlikely(anon_vma_prepare(vma)))
		return false;
	anon_vma_lock_write(vma->anon_vma);
	struct mmu_notifier_range range;
	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, vma, mm, haddr, haddr + HPAGE_PMD_SIZE);
	mmu_notifier_invalidate_range_start(&range);
	spin_lock(&mm->page_table_lock);
	bool ok = scan_range(vma, pmd, haddr, pages);
	if (!ok) {
		spin_unlock(&mm->page_table_lock);
		mmu_notifier_invalidate_range_end(&range);
		anon_vma_unlock_write(vma->anon_vma);
		return false;
	}
	/* No CPU may keep writing the small pages while they are copied. */
	pmd_t old = pmdp_huge_clear_flush(vma, haddr, pmd);
	pte_t *ptes = (pte_t *)pmd_page_vaddr(old);
	long present = 0;
	for (int i = 0; i < HPAGE_PMD_NR; i++) {
		struct page *src = pages[i];
		if (!src) {
			clear_highpage(hpage + i);
			continue;
		}
		memcpy(page_address(hpage + i), page_address(src), PAGE_SIZE);
		pte_clear(&ptes[i]);
		page_remove_rmap(src, false);
		present++;
	}
	__SetPageUptodate(hpage);
	prep_transhuge_page(hpage);
	u64 v = pmd_val(pfn_pmd(page_to_pfn(hpage), __pgprot(pgprot_val(vma->vm_page_prot) | _PAGE_PSE)));
	v &= ~(u64)_PAGE_RW;
	if (vma->vm_flags & VM_WRITE)
		v |= _PAGE_RW | _PAGE_DIRTY;
	page_add_new_anon_rmap(hpage, vma, haddr, true);
	/* The emptied table stays as the spare kept under the huge entry. */
	pgtable_trans_huge_deposit(mm, pmd, pfn_to_page(pmd_pfn(old)));
	set_pmd(pmd, __pmd(v | _PAGE_ACCESSED));
	add_mm_counter(mm, MM_ANONPAGES, HPAGE_PMD_NR - present);
	spin_unlock(&mm->page_table_lock);
	mmu_notifier_invalidate_range_end(&range);
	anon_vma_unlock_write(vma->anon_vma);
	lru_cache_add_active_or_unevictable(hpage, vma);
	for (int i = 0; i < HPAGE_PMD_NR; i++)
		if (pages[i])
			put_page(pages[i]);
	khugepaged_pages_collapsed++;
	return true;
}

/* --- collapsing cached pages of a shmem file ------------------------------------------------- */

/*
 * Remembers that the block at addr of mm maps a freshly collapsed cached huge page with small
 * entries; the next scan of mm tidies the table away. Quietly dropped when the record is full.
 */
void khugepaged_add_pte_mapped_thp(struct mm_struct *mm, unsigned long addr)
{
	spin_lock(&khugepaged_mm_lock);
	struct mm_slot *slot = get_mm_slot(mm);
	if (slot && slot->nr_pte_mapped_thp < MAX_PTE_MAPPED_THP)
		slot->pte_mapped_thp[slot->nr_pte_mapped_thp++] = addr & HPAGE_PMD_MASK;
	spin_unlock(&khugepaged_mm_lock);
}

/*
 * The table under the block at haddr maps nothing but small pages of one cached huge page
 * (each at its own place) or nothing: its entries go and the table with them, so that the
 * next fault maps the huge page with one entry. mmap_sem held for writing.
 */
void collapse_pte_mapped_thp(struct mm_struct *mm, unsigned long haddr)
{
	struct vm_area_struct *vma = find_vma(mm, haddr);
	if (!vma || haddr < vma->vm_start || haddr + HPAGE_PMD_SIZE > vma->vm_end || !vma_is_shmem(vma))
		return;
	pmd_t *pmd = mm_find_pmd(mm, haddr);
	if (!pmd || pmd_none(*pmd) || pmd_large(*pmd) || pmd_bad(*pmd))
		return;
	pgoff_t pgoff = linear_page_index(vma, haddr);
	struct mmu_notifier_range range;
	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, vma, mm, haddr, haddr + HPAGE_PMD_SIZE);
	mmu_notifier_invalidate_range_start(&range);
	spin_lock(&mm->page_table_lock);
	pte_t *ptes = (pte_t *)pmd_page_vaddr(*pmd);
	struct page *head = nullptr;
	bool ok = true;
	for (int i = 0; i < HPAGE_PMD_NR && ok; i++) {
		if (pte_none(ptes[i]))
			continue;
		struct page *page = pte_present(ptes[i]) ? vm_normal_page(vma, haddr + ((unsigned long)i << PAGE_SHIFT), ptes[i])
							 : nullptr;
		if (!page || !PageTransCompound(page)) {
			ok = false;
			break;
		}
		if (!head)
			head = compound_head(page);
		ok = compound_head(page) == head && head->index == pgoff && page == head + i;
	}
	if (ok) {
		pmd_t old = *pmd;
		pmd_clear(pmd);
		flush_tlb_range(vma, haddr, haddr + HPAGE_PMD_SIZE);
		long dropped = 0;
		for (int i = 0; i < HPAGE_PMD_NR; i++) {
			if (pte_none(ptes[i]))
				continue;
			pte_t pte = ptes[i];
			pte_clear(&ptes[i]);
			if (pte_dirty(pte))
				SetPageDirty(head);
			page_remove_rmap(head + i, false);
			put_page(head + i);
			dropped++;
		}
		add_mm_counter(mm, MM_SHMEMPAGES, -dropped);
		spin_unlock(&mm->page_table_lock);
		mm_dec_nr_ptes(mm);
		pte_free(mm, pfn_to_page(pmd_pfn(old)));
	} else {
		spin_unlock(&mm->page_table_lock);
	}
	mmu_notifier_invalidate_range_end(&range);
}

/* Tidies the blocks recorded for the slot's space; mmap_sem held for writing. */
static void khugepaged_collapse_pte_mapped_thps(struct mm_slot *slot)
{
	unsigned long addrs[MAX_PTE_MAPPED_THP];
	spin_lock(&khugepaged_mm_lock);
	int nr = slot->nr_pte_mapped_thp;
	for (int i = 0; i < nr; i++)
		addrs[i] = slot->pte_mapped_thp[i];
	slot->nr_pte_mapped_thp = 0;
	spin_unlock(&khugepaged_mm_lock);
	for (int i = 0; i < nr; i++)
		collapse_pte_mapped_thp(slot->mm, addrs[i]);
}

/* Every other space mapping the block gets its small entries tidied at its next scan. */
static void retract_page_tables(struct address_space *mapping, pgoff_t pgoff, struct mm_struct *self)
{
	struct vm_area_struct *vma;
	i_mmap_lock_read(mapping);
	vma_interval_tree_foreach(vma, &mapping->i_mmap, pgoff, pgoff) {
		unsigned long addr = vma->vm_start + ((pgoff - vma->vm_pgoff) << PAGE_SHIFT);
		if (vma->vm_mm == self || (addr & ~HPAGE_PMD_MASK) || addr < vma->vm_start ||
		    addr + HPAGE_PMD_SIZE > vma->vm_end)
			continue;
		khugepaged_add_pte_mapped_thp(vma->vm_mm, addr);
	}
	i_mmap_unlock_read(mapping);
}

/*
 * Replaces the cached small pages of [start, start + 512) of a shmem file by one huge page
 * (missing pages, at most max_ptes_none of them, read as zero). Every small page must be up to
 * date, on the LRU lists and held by nobody but the cache and its mappings (which are dropped).
 * Returns whether new_page was used.
 */
static bool collapse_file(struct address_space *mapping, pgoff_t start, struct page *new_page)
{
	struct inode *inode = mapping->host;
	static struct page *pages[HPAGE_PMD_NR]; /* khugepaged_mutex serialises */
	long nr_none = 0;
	int taken = 0;
	bool ok = true;

	prep_transhuge_page(new_page);
	__SetPageLocked(new_page);
	__SetPageSwapBacked(new_page);
	for (pgoff_t index = start; index < start + HPAGE_PMD_NR; index++) {
		spin_lock_irq(&mapping->i_pages.xa_lock);
		struct page *page = (struct page *)xa_load(&mapping->i_pages, index);
		if (page && !xa_is_value(page) && !PageCompound(page))
			get_page(page);
		spin_unlock_irq(&mapping->i_pages.xa_lock);
		pages[index - start] = nullptr;
		if (!page) {
			if (++nr_none > (long)khugepaged_max_ptes_none) {
				ok = false;
				break;
			}
			continue;
		}
		if (xa_is_value(page) || PageCompound(page)) {
			ok = false;
			break;
		}
		if (!trylock_page(page)) {
			put_page(page);
			ok = false;
			break;
		}
		if (page->mapping != mapping || !PageUptodate(page) || isolate_lru_page(page)) {
			unlock_page(page);
			put_page(page);
			ok = false;
			break;
		}
		if (page_mapped(page))
			unmap_mapping_pages(mapping, index, 1, false);
		pages[index - start] = page;
		taken = (int)(index - start) + 1;
		/* The cache's reference, the lookup's and the isolation's: nobody else. */
		if (page_mapped(page) || page_count(page) != 3) {
			ok = false;
			break;
		}
	}
	if (ok && nr_none && !shmem_charge(inode, nr_none))
		ok = false;
	if (ok) {
		for (int i = 0; i < HPAGE_PMD_NR; i++) {
			if (pages[i])
				memcpy(page_address(new_page + i), page_address(pages[i]), PAGE_SIZE);
			else
				clear_highpage(new_page + i);
		}
		new_page->mapping = mapping;
		new_page->index = start;
		SetPageUptodate(new_page);
		SetPageDirty(new_page);
		page_ref_add(new_page, HPAGE_PMD_NR - 1); /* one per slot, the allocation's included */
		spin_lock_irq(&mapping->i_pages.xa_lock);
		for (int i = 0; i < HPAGE_PMD_NR; i++) {
			XA_STATE(xas, &mapping->i_pages, start + i);
			xas_load(&xas);
			xas_store(&xas, new_page);
			if (pages[i]) {
				pages[i]->mapping = nullptr;
				page_ref_sub(pages[i], 1); /* the cache's */
			}
		}
		if (nr_none) {
			__mod_node_page_state(page_pgdat(new_page), NR_FILE_PAGES, nr_none);
			__mod_node_page_state(page_pgdat(new_page), NR_SHMEM, nr_none);
		}
		__inc_node_page_state(new_page, NR_SHMEM_THPS);
		spin_unlock_irq(&mapping->i_pages.xa_lock);
		/* The small pages left the cache but not its counts: the huge page took those over. */
		for (int i = 0; i < HPAGE_PMD_NR; i++) {
			if (!pages[i])
				continue;
			__mod_node_page_state(page_pgdat(pages[i]), NR_FILE_PAGES, -1);
			__mod_node_page_state(page_pgdat(pages[i]), NR_SHMEM, -1);
		}
		__mod_node_page_state(page_pgdat(new_page), NR_FILE_PAGES, HPAGE_PMD_NR - nr_none);
		__mod_node_page_state(page_pgdat(new_page), NR_SHMEM, HPAGE_PMD_NR - nr_none);
		lru_cache_add_anon(new_page);
		unlock_page(new_page);
		khugepaged_pages_collapsed++;
	} else {
		__ClearPageLocked(new_page);
		__ClearPageSwapBacked(new_page);
	}
	for (int i = 0; i < taken; i++) {
		struct page *page = pages[i];
		if (!page)
			continue;
		if (ok)
			ClearPageActive(page);
		unlock_page(page);
		putback_lru_page(page); /* the isolation's reference */
		put_page(page);         /* the lookup's; a collapsed page goes free here */
	}
	(void)inode;
	return ok;
}

/* Whether the block of the file at start is worth collapsing: enough small pages, none huge. */
static bool khugepaged_scan_file(struct address_space *mapping, pgoff_t start)
{
	long present = 0;
	bool ok = true;
	spin_lock_irq(&mapping->i_pages.xa_lock);
	for (pgoff_t index = start; index < start + HPAGE_PMD_NR; index++) {
		struct page *page = (struct page *)xa_load(&mapping->i_pages, index);
		if (!page)
			continue;
		if (xa_is_value(page) || PageCompound(page)) {
			ok = false;
			break;
		}
		present++;
	}
	spin_unlock_irq(&mapping->i_pages.xa_lock);
	return ok && present && HPAGE_PMD_NR - present <= (long)khugepaged_max_ptes_none;
}

/* One block of a shmem area: the file's pages collapsed, this space's table tidied. */
static bool khugepaged_collapse_shmem_block(struct vm_area_struct *vma, unsigned long haddr, struct page *hpage)
{
	struct address_space *mapping = vma->vm_file->f_mapping;
	pgoff_t pgoff = linear_page_index(vma, haddr);
	/* Only whole blocks inside the file. */
	if ((pgoff_t)(i_size_read(mapping->host) >> PAGE_SHIFT) < pgoff + HPAGE_PMD_NR)
		return false;
	if (!khugepaged_scan_file(mapping, pgoff))
		return false;
	if (!collapse_file(mapping, pgoff, hpage))
		return false;
	collapse_pte_mapped_thp(vma->vm_mm, haddr);
	retract_page_tables(mapping, pgoff, vma->vm_mm);
	return true;
}

/* Scans up to `pages` pages of one address space from the saved address; returns progress. */
static unsigned int khugepaged_scan_mm_slot(unsigned int pages, struct page **hpage)
{
	struct mm_slot *slot = khugepaged_scan_slot;
	struct mm_struct *mm = slot->mm;
	unsigned int progress = 0;
	if (!mmget_not_zero(mm))
		goto breakout;
	down_write(&mm->mmap_sem);
	khugepaged_collapse_pte_mapped_thps(slot);
	for (struct vm_area_struct *vma = find_vma(mm, khugepaged_scan_address); vma; vma = vma->vm_next) {
		cond_resched();
		bool shmem = vma_is_shmem(vma) && shmem_file_collapsible(vma, vma->vm_flags) &&
			     !(vma->vm_flags & VM_NOHUGEPAGE) && !test_bit(MMF_DISABLE_THP, &mm->flags);
		if (!shmem && !transparent_hugepage_enabled(vma)) {
			progress++;
			continue;
		}
		unsigned long hstart = (vma->vm_start + ~HPAGE_PMD_MASK) & HPAGE_PMD_MASK;
		unsigned long hend = vma->vm_end & HPAGE_PMD_MASK;
		if (khugepaged_scan_address < hstart)
			khugepaged_scan_address = hstart;
		for (; khugepaged_scan_address + HPAGE_PMD_SIZE <= hend; khugepaged_scan_address += HPAGE_PMD_SIZE) {
			if (!*hpage) {
				gfp_t gfp = (transparent_hugepage_flags & (1UL << TRANSPARENT_HUGEPAGE_DEFRAG_KHUGEPAGED_FLAG))
						    ? GFP_TRANSHUGE
						    : GFP_TRANSHUGE_LIGHT;
				*hpage = alloc_pages(gfp, HPAGE_PMD_ORDER);
				count_vm_event(*hpage ? THP_COLLAPSE_ALLOC : THP_COLLAPSE_ALLOC_FAILED);
				if (!*hpage) {
					up_write(&mm->mmap_sem);
					mmput(mm);
					return pages;
				}
			}
			if (shmem ? khugepaged_collapse_shmem_block(vma, khugepaged_scan_address, *hpage)
				  : collapse_huge_page(vma, khugepaged_scan_address, *hpage))
				*hpage = nullptr;
			progress += HPAGE_PMD_NR;
			if (progress >= pages) {
				khugepaged_scan_address += HPAGE_PMD_SIZE;
				up_write(&mm->mmap_sem);
				mmput(mm);
				return progress;
			}
		}
	}
	up_write(&mm->mmap_sem);
	mmput(mm);
breakout:
	/* The whole address space was seen: on to the next one. */
	spin_lock(&khugepaged_mm_lock);
	khugepaged_scan_address = 0;
	struct mm_slot *next = nullptr;
	if (slot->mm_node.next != &khugepaged_mm_head)
		next = list_entry(slot->mm_node.next, struct mm_slot, mm_node);
	else
		khugepaged_full_scans++;
	khugepaged_scan_slot = next;
	/* An address space that went away meanwhile leaves the list now. */
	if (atomic_read(&mm->mm_users) == 0) {
		list_del(&slot->mm_node);
		clear_bit(MMF_VM_HUGEPAGE, &mm->flags);
		spin_unlock(&khugepaged_mm_lock);
		kmem_cache_free(mm_slot_cache, slot);
		mmdrop(mm);
		return progress + 1;
	}
	spin_unlock(&khugepaged_mm_lock);
	return progress + 1;
}

static void khugepaged_do_scan(void)
{
	struct page *hpage = nullptr;
	unsigned int progress = 0, pages = khugepaged_pages_to_scan;
	lru_add_drain_all();
	mutex_lock(&khugepaged_mutex);
	while (progress < pages) {
		cond_resched();
		if (unlikely(kthread_should_stop()))
			break;
		spin_lock(&khugepaged_mm_lock);
		if (!khugepaged_scan_slot && !list_empty(&khugepaged_mm_head))
			khugepaged_scan_slot = list_first_entry(&khugepaged_mm_head, struct mm_slot, mm_node);
		bool have = khugepaged_scan_slot != nullptr;
		spin_unlock(&khugepaged_mm_lock);
		if (!have)
			break;
		progress += khugepaged_scan_mm_slot(pages - progress, &hpage);
	}
	mutex_unlock(&khugepaged_mutex);
	if (hpage)
		put_page(hpage);
}

static bool khugepaged_has_work(void)
{
	return !list_empty(&khugepaged_mm_head) && khugepaged_enabled();
}

static int khugepaged(void *)
{
	set_freezable();
	set_user_nice(current, 19);
	while (!kthread_should_stop()) {
		khugepaged_do_scan();
		try_to_freeze();
		if (khugepaged_has_work())
			wait_event_interruptible_timeout(khugepaged_wait,
							 kthread_should_stop() || READ_ONCE(khugepaged_sleep_expire) ||
								 freezing(current),
							 msecs_to_jiffies(khugepaged_scan_sleep_millisecs));
		else
			wait_event_interruptible(khugepaged_wait,
						 khugepaged_has_work() || kthread_should_stop() || freezing(current));
		WRITE_ONCE(khugepaged_sleep_expire, false);
	}
	return 0;
}

int start_stop_khugepaged(void)
{
	int err = 0;
	mutex_lock(&khugepaged_mutex);
	if (khugepaged_enabled()) {
		if (!khugepaged_thread) {
			khugepaged_thread = kthread_run(khugepaged, nullptr, "khugepaged");
			if (IS_ERR(khugepaged_thread)) {
				pr_err("khugepaged: kthread_run(khugepaged) failed\n");
				err = (int)PTR_ERR(khugepaged_thread);
				khugepaged_thread = nullptr;
			}
		}
		if (!list_empty(&khugepaged_mm_head))
			wake_up_interruptible(&khugepaged_wait);
	} else if (khugepaged_thread) {
		struct task_struct *t = khugepaged_thread;
		khugepaged_thread = nullptr;
		mutex_unlock(&khugepaged_mutex);
		kthread_stop(t);
		return 0;
	}
	mutex_unlock(&khugepaged_mutex);
	return err;
}

int __init khugepaged_init(void)
{
	mm_slot_cache = kmem_cache_create("khugepaged_mm_slot", sizeof(struct mm_slot), 8, 0, nullptr);
	return mm_slot_cache ? 0 : -ENOMEM;
}

/* --- controls ------------------------------------------------------------------------------- */

static ssize_t uint_show(char *buf, unsigned int v) { return sysfs_emit(buf, "%u\n", v); }

static ssize_t uint_store(const char *buf, size_t count, unsigned int *v, unsigned long lo, unsigned long hi)
{
	unsigned long val;
	int err = kstrtoul(buf, 10, &val);
	if (err || val < lo || val > hi)
		return -EINVAL;
	*v = (unsigned int)val;
	return (ssize_t)count;
}

#define KH_RO(name, var)                                                                            \
	static ssize_t name##_show(struct kobject *, struct kobj_attribute *, char *buf)             \
	{                                                                                           \
		return uint_show(buf, var);                                                         \
	}                                                                                           \
	static struct kobj_attribute name##_attr = __ATTR_RO(name)
#define KH_RW(name, var, lo, hi, after)                                                             \
	static ssize_t name##_show(struct kobject *, struct kobj_attribute *, char *buf)             \
	{                                                                                           \
		return uint_show(buf, var);                                                         \
	}                                                                                           \
	static ssize_t name##_store(struct kobject *, struct kobj_attribute *, const char *buf,      \
				    size_t count)                                                   \
	{                                                                                           \
		ssize_t r = uint_store(buf, count, &var, lo, hi);                                   \
		if (r > 0)                                                                          \
			after;                                                                      \
		return r;                                                                           \
	}                                                                                           \
	static struct kobj_attribute name##_attr = __ATTR(name, 0644, name##_show, name##_store)

KH_RW(max_ptes_none, khugepaged_max_ptes_none, 0, HPAGE_PMD_NR - 1, (void)0);
KH_RW(pages_to_scan, khugepaged_pages_to_scan, 1, 0xffffffffUL, (void)0);
KH_RO(pages_collapsed, khugepaged_pages_collapsed);
KH_RO(full_scans, khugepaged_full_scans);
KH_RW(scan_sleep_millisecs, khugepaged_scan_sleep_millisecs, 0, 0xffffffffUL, khugepaged_kick());
KH_RW(alloc_sleep_millisecs, khugepaged_alloc_sleep_millisecs, 0, 0xffffffffUL, khugepaged_kick());
KH_RW(max_ptes_swap, khugepaged_max_ptes_swap, 0, HPAGE_PMD_NR - 1, (void)0);

static ssize_t khugepaged_defrag_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return single_hugepage_flag_show(kobj, attr, buf, TRANSPARENT_HUGEPAGE_DEFRAG_KHUGEPAGED_FLAG);
}
static ssize_t khugepaged_defrag_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
				       size_t count)
{
	return single_hugepage_flag_store(kobj, attr, buf, count, TRANSPARENT_HUGEPAGE_DEFRAG_KHUGEPAGED_FLAG);
}
static struct kobj_attribute khugepaged_defrag_attr =
	__ATTR(defrag, 0644, khugepaged_defrag_show, khugepaged_defrag_store);

static struct attribute *khugepaged_attr[] = {
	&khugepaged_defrag_attr.attr,
	&max_ptes_none_attr.attr,
	&pages_to_scan_attr.attr,
	&pages_collapsed_attr.attr,
	&full_scans_attr.attr,
	&scan_sleep_millisecs_attr.attr,
	&alloc_sleep_millisecs_attr.attr,
	&max_ptes_swap_attr.attr,
	nullptr,
};

const struct attribute_group khugepaged_attr_group = {
	.name = "khugepaged",
	.attrs = khugepaged_attr,
};
