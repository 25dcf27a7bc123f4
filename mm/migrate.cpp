/*
 * Page migration: an isolated page is locked, every mapping of it is replaced by a migration
 * entry (a non-present entry naming the page; faulting tasks wait on the page lock), its
 * contents and state move to a new page, the page-cache slot is switched, and the migration
 * entries become mappings of the new page. Anonymous pages and page-cache pages that no
 * process maps can move.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/mm_inline.h>
#include <quarn/migrate.h>
#include <quarn/huge_mm.h>
#include <quarn/swap.h>
#include <quarn/rmap.h>
#include <quarn/pagemap.h>
#include <quarn/gfp.h>
#include <quarn/vmstat.h>
#include <quarn/sched.h>
#include <quarn/fs.h>
#include <quarn/migrate_device.h>
#include <quarn/ksm.h>
#include <quarn/hugetlb.h>
#include "internal.h"

/* Migration entries: not present, not PROT_NONE, a marker bit and the page frame number. */
static constexpr u64 MIGRATION_ENTRY = 1ULL << 10;
static constexpr u64 MIGRATION_WRITE = 1ULL << 11;
/* Bits 1-2 keep which rss counter the mapping was charged to, for an unmap meanwhile. */
static constexpr unsigned MIGRATION_COUNTER_SHIFT = 1;
static constexpr u64 MIGRATION_COUNTER_MASK = 3ULL << MIGRATION_COUNTER_SHIFT;

static inline int page_rss_counter(struct page *page)
{
	if (PageAnon(page))
		return MM_ANONPAGES;
	return PageSwapBacked(page) ? MM_SHMEMPAGES : MM_FILEPAGES;
}

static inline pte_t make_migration_entry(struct page *page, bool write)
{
	return __pte((page_to_pfn(page) << PAGE_SHIFT) | MIGRATION_ENTRY | (write ? MIGRATION_WRITE : 0) |
		     ((u64)page_rss_counter(page) << MIGRATION_COUNTER_SHIFT));
}

pte_t make_migration_pte(struct page *page, bool write)
{
	return make_migration_entry(page, write);
}

int migration_pte_counter(pte_t pte)
{
	return (int)((pte_val(pte) & MIGRATION_COUNTER_MASK) >> MIGRATION_COUNTER_SHIFT);
}

bool is_migration_pte(pte_t pte)
{
	return !pte_present(pte) && (pte_val(pte) & MIGRATION_ENTRY);
}

struct page *migration_pte_page(pte_t pte)
{
	return pfn_to_page((pte_val(pte) & PTE_PFN_MASK) >> PAGE_SHIFT);
}

bool migration_pte_write(pte_t pte)
{
	return pte_val(pte) & MIGRATION_WRITE;
}

pte_t migration_pte_wrprotect(pte_t pte)
{
	return __pte(pte_val(pte) & ~MIGRATION_WRITE);
}

static bool unmap_one(struct page *page, struct vm_area_struct *vma, unsigned long address, void *)
{
	struct mm_struct *mm = vma->vm_mm;
	struct page_vma_mapped_walk pvmw = {};
	pvmw.page = page;
	pvmw.vma = vma;
	pvmw.address = address;
	while (page_vma_mapped_walk(&pvmw)) {
		/* A huge page is migrated by freezing its mappings into small entries first. */
		if (!pvmw.pte)
			continue;
		pte_t *pte = pvmw.pte;
		unsigned long addr = pvmw.address;
		if (pte_present(*pte)) {
			struct page *subpage = pfn_to_page(pte_pfn(*pte));
			pte_t old = ptep_clear_flush(vma, addr, pte);
			if (pte_dirty(old))
				set_page_dirty(subpage);
			set_pte_at(mm, addr, pte, make_migration_entry(subpage, pte_write(old)));
			page_remove_rmap(subpage, false);
			put_page(subpage);
		} else {
			/* A device page is mapped by its entry, not by the CPU: no flush needed. */
			struct page *subpage = device_private_pte_page(*pte);
			bool write = device_private_pte_write(*pte);
			set_pte_at(mm, addr, pte, make_migration_entry(subpage, write));
			page_remove_rmap(subpage, false);
			put_page(subpage);
		}
	}
	return page_mapped(page);
}

bool try_to_unmap_migration(struct page *page)
{
	struct rmap_walk_control rwc = {};
	rwc.rmap_one = unmap_one;
	rmap_walk(page, &rwc);
	return !page_mapped(page);
}

struct remove_ctx {
	struct page *old;
};

static bool remove_migration_pte(struct page *page, struct vm_area_struct *vma, unsigned long address,
				 void *arg)
{
	struct page *old = ((struct remove_ctx *)arg)->old;
	struct mm_struct *mm = vma->vm_mm;
	struct page_vma_mapped_walk pvmw = { old, vma, address, nullptr, nullptr, nullptr,
					     PVMW_SYNC | PVMW_MIGRATION };
	while (page_vma_mapped_walk(&pvmw)) {
		/* Huge entries never hold a migration entry here: the walk does not return one. */
		if (!pvmw.pte)
			continue;
		pte_t *pte = pvmw.pte;
		unsigned long addr = pvmw.address;
		struct page *newpage = page;
		/* The sub-page at this address; a KSM page's index is not its offset in the area. */
		if (!PageKsm(page) && PageCompound(page))
			newpage = page + (linear_page_index(vma, addr) - page->index);
		pte_t entry = pte_mkold(mk_pte(newpage, vma->vm_page_prot));
		/* Device memory is not addressable: its mapping is a device-private entry. */
		if (is_device_private_page(newpage))
			entry = make_device_private_pte(newpage, migration_pte_write(*pte) &&
							  (vma->vm_flags & VM_WRITE));
		if (PageDirty(newpage) && !is_device_private_page(newpage))
			entry = pte_mkdirty(entry);
		if (migration_pte_write(*pte) && (vma->vm_flags & VM_WRITE) &&
		    !is_device_private_page(newpage))
			entry = pte_mkwrite(entry);
		get_page(newpage);
		if (PageAnon(newpage))
			page_add_anon_rmap(newpage, vma, addr, false);
		else
			page_add_file_rmap(newpage, false);
		/* Unmapping cleared the lock of a page in a locked area: it is locked again. */
		if ((vma->vm_flags & VM_LOCKED) && !TestSetPageMlocked(newpage)) {
			mod_zone_page_state(page_zone(newpage), NR_MLOCK, 1);
			count_vm_event(UNEVICTABLE_PGMLOCKED);
		}
		set_pte_at(mm, addr, pte, entry);
	}
	return true;
}

void remove_migration_ptes(struct page *old, struct page *newpage, bool locked)
{
	(void)locked;
	struct remove_ctx ctx = { old };
	struct rmap_walk_control rwc = {};
	rwc.arg = &ctx;
	rwc.rmap_one = remove_migration_pte;
	rmap_walk(newpage, &rwc);
}

void migration_entry_wait(struct mm_struct *mm, unsigned long *ptep, unsigned long address)
{
	(void)mm;
	(void)address;
	pte_t pte = __pte(READ_ONCE(*ptep));
	if (!is_migration_pte(pte))
		return;
	struct page *page = migration_pte_page(pte);
	/* The page may be freed meanwhile: only a page still referenced is waited on. */
	if (!get_page_unless_zero(page))
		return;
	wait_on_page_locked(page);
	put_page(page);
}

/* --- moving one page ------------------------------------------------------------------------ */

void migrate_page_copy(struct page *newpage, struct page *page)
{
	memcpy(page_address(newpage), page_address(page), PAGE_SIZE);
	migrate_page_states(newpage, page);
}

void migrate_page_states(struct page *newpage, struct page *page)
{
	if (PageError(page))
		SetPageError(newpage);
	if (PageReferenced(page))
		SetPageReferenced(newpage);
	if (PageUptodate(page))
		SetPageUptodate(newpage);
	if (TestClearPageActive(page))
		SetPageActive(newpage);
	else if (TestClearPageUnevictable(page))
		SetPageUnevictable(newpage);
	if (PageWorkingset(page))
		SetPageWorkingset(newpage);
	if (PageDirty(page)) {
		ClearPageDirty(page);
		SetPageDirty(newpage);
	}
	if (TestClearPageMlocked(page))
		SetPageMlocked(newpage);
	if (PageIdle(page))
		SetPageIdle(newpage);
	if (test_bit(PG_young, &page->flags))
		set_bit(PG_young, &newpage->flags);
	/* The last access moves with the contents, so NUMA balancing sees who used the page. */
	page_cpupid_xchg_last(newpage, page_cpupid_xchg_last(page, -1));
	ksm_migrate_page(newpage, page);
}

/*
 * Switches the mapping's slot from page to newpage. Anonymous pages only need the expected
 * count: the isolation reference (plus extra_count).
 */
int migrate_page_move_mapping(struct address_space *mapping, struct page *newpage,
			      struct page *page, int extra_count)
{
	/* A device page keeps the reference it was created with. */
	int expected_count = 1 + extra_count + (is_device_private_page(page) ? 1 : 0);
	if (!mapping) {
		/* A KSM page's stable node holds one more; it moves over in ksm_migrate_page. */
		expected_count += ksm_page_extra_refs(page);
		if (page_count(page) != expected_count)
			return -EAGAIN;
		newpage->index = page->index;
		newpage->mapping = page->mapping;
		if (PageSwapBacked(page))
			__SetPageSwapBacked(newpage);
		return MIGRATEPAGE_SUCCESS;
	}
	expected_count += 1; /* the page cache's reference */
	spin_lock_irq(&mapping->i_pages.xa_lock);
	if (atomic_cmpxchg(&page->_refcount, expected_count, 0) != expected_count) {
		spin_unlock_irq(&mapping->i_pages.xa_lock);
		return -EAGAIN;
	}
	newpage->index = page->index;
	newpage->mapping = page->mapping;
	get_page(newpage); /* the page cache's reference moves over */
	if (PageSwapBacked(page))
		__SetPageSwapBacked(newpage);
	__xa_store(&mapping->i_pages, page->index, newpage, GFP_ATOMIC);
	/* The page-cache counts follow the page to its new node. */
	__dec_node_page_state(page, NR_FILE_PAGES);
	__inc_node_page_state(newpage, NR_FILE_PAGES);
	if (PageSwapBacked(page)) {
		__dec_node_page_state(page, NR_SHMEM);
		__inc_node_page_state(newpage, NR_SHMEM);
	}
	/* The old page keeps the caller's references only. */
	atomic_set(&page->_refcount, expected_count - 1);
	spin_unlock_irq(&mapping->i_pages.xa_lock);
	return MIGRATEPAGE_SUCCESS;
}

int migrate_page(struct address_space *mapping, struct page *newpage, struct page *page,
		 enum migrate_mode mode)
{
	int rc = migrate_page_move_mapping(mapping, newpage, page, 0);
	if (rc != MIGRATEPAGE_SUCCESS)
		return rc;
	/* Without copy the caller moves the data itself (device memory). */
	if (mode != MIGRATE_SYNC_NO_COPY)
		migrate_page_copy(newpage, page);
	else
		migrate_page_states(newpage, page);
	return MIGRATEPAGE_SUCCESS;
}

int move_to_new_page(struct page *newpage, struct page *page, enum migrate_mode mode)
{
	struct address_space *mapping = page_mapping(page);
	int rc = migrate_page(mapping, newpage, page, mode);
	if (rc == MIGRATEPAGE_SUCCESS) {
		/* The old page belongs to nobody now. */
		page->mapping = nullptr;
	}
	return rc;
}

/* Moves one isolated page; the page leaves the list unless the answer is -EAGAIN. */
static int unmap_and_move(new_page_t get_new_page, free_page_t put_new_page,
			  unsigned long private_data, struct page *page, enum migrate_mode mode,
			  int reason)
{
	(void)reason;
	int rc = -EAGAIN;
	struct page *newpage = nullptr;
	struct anon_vma *anon_vma = nullptr;
	bool was_mapped = false;

	if (unlikely(__PageMovable(page)))
		return unmap_and_move_movable(get_new_page, put_new_page, private_data, page, mode);
	/* Freed meanwhile: the isolation reference is the last one. */
	if (page_count(page) == 1) {
		ClearPageActive(page);
		ClearPageUnevictable(page);
		rc = MIGRATEPAGE_SUCCESS;
		goto done;
	}
	newpage = get_new_page(page, private_data);
	if (!newpage)
		return -ENOMEM;

	if (!trylock_page(page)) {
		if (mode == MIGRATE_ASYNC)
			goto put_new;
		lock_page(page);
	}
	if (PageWriteback(page)) {
		rc = -EBUSY;
		goto unlock;
	}
	if (page_mapped(page)) {
		/* Page-cache pages are found through the file's tree of mappings. */
		if (PageAnon(page) && !PageKsm(page)) {
			anon_vma = page_anon_vma(page);
			atomic_inc(&anon_vma->refcount);
		}
		was_mapped = true;
	}
	__SetPageLocked(newpage);
	if (was_mapped)
		try_to_unmap_migration(page);
	if (!page_mapped(page))
		rc = move_to_new_page(newpage, page, mode);
	if (was_mapped)
		remove_migration_ptes(page, rc == MIGRATEPAGE_SUCCESS ? newpage : page, false);
	unlock_page(newpage);
	if (anon_vma)
		put_anon_vma(anon_vma);
unlock:
	unlock_page(page);
put_new:
	if (rc == MIGRATEPAGE_SUCCESS) {
		/* The new page joins the LRU lists; the allocation's reference goes with it. */
		putback_lru_page(newpage);
	} else if (put_new_page) {
		put_new_page(newpage, private_data);
	} else {
		put_page(newpage);
	}
done:
	if (rc != -EAGAIN) {
		/* Done with the old page, moved or not: off the caller's list. */
		list_del(&page->lru);
		if (rc == MIGRATEPAGE_SUCCESS)
			put_page(page); /* the isolation reference: the page goes free */
		else
			putback_lru_page(page);
	}
	return rc;
}

int migrate_pages(struct list_head *from, new_page_t get_new_page, free_page_t put_new_page,
		  unsigned long private_data, enum migrate_mode mode, int reason)
{
	int retry = 1;
	int nr_failed = 0, nr_succeeded = 0;
	struct page *page, *page2;

	for (int pass = 0; pass < 10 && retry; pass++) {
		retry = 0;
		list_for_each_entry_safe(page, page2, from, lru) {
			cond_resched();
			int rc;
			if (PageHuge(page)) {
				rc = unmap_and_move_huge_page(get_new_page, put_new_page, private_data, page,
							      pass > 2, mode, reason);
			} else if (PageTransHuge(page)) {
				rc = migrate_transhuge_page(page, from, get_new_page, put_new_page, private_data);
				if (rc == 1) {
					rc = unmap_and_move(get_new_page, put_new_page, private_data, page, mode,
							    reason);
				} else if (rc != MIGRATEPAGE_SUCCESS && rc != -EAGAIN) {
					list_del(&page->lru);
					putback_lru_page(page);
				}
			} else {
				rc = unmap_and_move(get_new_page, put_new_page, private_data, page, mode, reason);
			}
			switch (rc) {
			case -ENOMEM:
				nr_failed++;
				goto out;
			case -EAGAIN:
				retry++;
				break;
			case MIGRATEPAGE_SUCCESS:
				nr_succeeded++;
				break;
			default:
				nr_failed++;
				break;
			}
		}
	}
	nr_failed += retry;
out:
	if (nr_succeeded)
		count_vm_events(PGMIGRATE_SUCCESS, nr_succeeded);
	if (nr_failed)
		count_vm_events(PGMIGRATE_FAIL, nr_failed);
	return nr_failed;
}

void putback_movable_pages(struct list_head *l)
{
	struct page *page, *page2;
	list_for_each_entry_safe(page, page2, l, lru) {
		if (PageHuge(page)) {
			putback_active_hugepage(page);
			continue;
		}
		list_del(&page->lru);
		if (unlikely(__PageMovable(page)))
			putback_isolated_movable_page(page);
		else
			putback_lru_page(page);
	}
}

struct page *alloc_migration_target(struct page *page, unsigned long private_data)
{
	(void)private_data;
	if (PageHuge(page))
		return alloc_huge_page_nodemask(page_hstate_of(page), page_to_nid(page), nullptr);
	return alloc_page(GFP_HIGHUSER_MOVABLE | __GFP_RETRY_MAYFAIL);
}
