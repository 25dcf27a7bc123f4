/*
 * Anonymous reverse mapping: anon_vma objects, the chains linking them to areas, and the
 * mapping counts and back-pointers of pages.
 *
 * Lock order: mmap_sem, then the root anon_vma's rwsem, then page_table_lock. An anon_vma's
 * chain list is changed only under its root's rwsem (written).
 */
#include <quarn/swap.h>
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/mm.h>
#include <quarn/rmap.h>
#include <quarn/ksm.h>
#include <quarn/i_mmap.h>
#include <quarn/mm_inline.h>
#include <quarn/huge_mm.h>
#include <quarn/migrate.h>
#include <quarn/mmu_notifier.h>
#include <quarn/pagemap.h>
#include <quarn/slab.h>
#include <quarn/page-flags.h>
#include <quarn/fs.h>
#include <quarn/page_idle.h>
#include <quarn/hugetlb.h>
#include "vm_internal.h"

static struct kmem_cache *anon_vma_cachep;
static struct kmem_cache *anon_vma_chain_cachep;

static struct anon_vma *anon_vma_alloc(void)
{
	struct anon_vma *anon_vma = (struct anon_vma *)kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL);
	if (!anon_vma)
		return nullptr;
	init_rwsem(&anon_vma->rwsem);
	INIT_LIST_HEAD(&anon_vma->rb_root);
	atomic_set(&anon_vma->refcount, 1);
	anon_vma->degree = 1;
	anon_vma->all_locks_taken = false;
	anon_vma->parent = anon_vma;
	anon_vma->root = anon_vma;
	return anon_vma;
}

static void __put_anon_vma(struct anon_vma *anon_vma)
{
	struct anon_vma *root = anon_vma->root;
	kmem_cache_free(anon_vma_cachep, anon_vma);
	if (root != anon_vma && atomic_dec_and_test(&root->refcount))
		kmem_cache_free(anon_vma_cachep, root);
}

void put_anon_vma(struct anon_vma *anon_vma)
{
	if (atomic_dec_and_test(&anon_vma->refcount))
		__put_anon_vma(anon_vma);
}

static struct anon_vma_chain *anon_vma_chain_alloc(gfp_t gfp)
{
	return (struct anon_vma_chain *)kmem_cache_alloc(anon_vma_chain_cachep, gfp);
}

static void anon_vma_chain_free(struct anon_vma_chain *avc)
{
	kmem_cache_free(anon_vma_chain_cachep, avc);
}

/* Caller holds anon_vma's root lock written. */
static void anon_vma_chain_link(struct vm_area_struct *vma, struct anon_vma_chain *avc,
				struct anon_vma *anon_vma)
{
	avc->vma = vma;
	avc->anon_vma = anon_vma;
	list_add(&avc->same_vma, &vma->anon_vma_chain);
	list_add_tail(&avc->same_anon_vma, &anon_vma->rb_root);
}

int __anon_vma_prepare(struct vm_area_struct *vma)
{
	struct mm_struct *mm = vma->vm_mm;
	struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
	if (!avc)
		return -ENOMEM;
	struct anon_vma *anon_vma = anon_vma_alloc();
	if (!anon_vma) {
		anon_vma_chain_free(avc);
		return -ENOMEM;
	}
	anon_vma_lock_write(anon_vma);
	spin_lock(&mm->page_table_lock);
	bool used = false;
	if (likely(!vma->anon_vma)) {
		vma->anon_vma = anon_vma;
		anon_vma_chain_link(vma, avc, anon_vma);
		/* The new root already counts this area in its initial degree. */
		used = true;
	}
	spin_unlock(&mm->page_table_lock);
	anon_vma_unlock_write(anon_vma);
	if (!used) {
		put_anon_vma(anon_vma);
		anon_vma_chain_free(avc);
	}
	return 0;
}

int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src)
{
	struct anon_vma_chain *pavc;
	list_for_each_entry_reverse(pavc, &src->anon_vma_chain, same_vma) {
		struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
		if (!avc) {
			dst->anon_vma = nullptr;
			unlink_anon_vmas(dst);
			return -ENOMEM;
		}
		struct anon_vma *anon_vma = pavc->anon_vma;
		anon_vma_lock_write(anon_vma);
		anon_vma_chain_link(dst, avc, anon_vma);
		anon_vma_unlock_write(anon_vma);
	}
	if (dst->anon_vma)
		dst->anon_vma->degree++;
	return 0;
}

int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma)
{
	if (!pvma->anon_vma)
		return 0;
	vma->anon_vma = nullptr;
	int error = anon_vma_clone(vma, pvma);
	if (error)
		return error;

	struct anon_vma *anon_vma = anon_vma_alloc();
	if (!anon_vma)
		goto out_error;
	{
		struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
		if (!avc) {
			put_anon_vma(anon_vma);
			goto out_error;
		}
		anon_vma->root = pvma->anon_vma->root;
		anon_vma->parent = pvma->anon_vma;
		atomic_inc(&anon_vma->root->refcount);
		vma->anon_vma = anon_vma;
		anon_vma_lock_write(anon_vma);
		anon_vma_chain_link(vma, avc, anon_vma);
		anon_vma->parent->degree++;
		anon_vma_unlock_write(anon_vma);
	}
	return 0;
out_error:
	unlink_anon_vmas(vma);
	return -ENOMEM;
}

void unlink_anon_vmas(struct vm_area_struct *vma)
{
	/* The area stops using its own anon_vma before any anon_vma can be freed below. */
	if (vma->anon_vma) {
		vma->anon_vma->degree--;
		vma->anon_vma = nullptr;
	}
	struct anon_vma_chain *avc, *next;
	list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma) {
		struct anon_vma *anon_vma = avc->anon_vma;
		anon_vma_lock_write(anon_vma);
		list_del(&avc->same_anon_vma);
		bool empty = list_empty(&anon_vma->rb_root);
		anon_vma_unlock_write(anon_vma);
		list_del(&avc->same_vma);
		anon_vma_chain_free(avc);
		/* An anon_vma lives while some area is linked to it (its pages are gone by now). */
		if (empty)
			put_anon_vma(anon_vma);
	}
}

/* --- pages --------------------------------------------------------------------------------- */

unsigned long linear_page_index(struct vm_area_struct *vma, unsigned long address)
{
	return ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
}

static void __page_set_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
	struct anon_vma *anon_vma = vma->anon_vma;
	WRITE_ONCE(page->mapping, (struct address_space *)((unsigned long)anon_vma + PAGE_MAPPING_ANON));
	page->index = linear_page_index(vma, address);
}

void page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address,
			    bool compound)
{
	int nr = compound ? HPAGE_PMD_NR : 1;
	__SetPageSwapBacked(page);
	if (compound) {
		/* One mapping of the whole page by a huge entry; the small counts stay -1. */
		atomic_set(&page[1].compound_mapcount, 0);
		__mod_node_page_state(page_pgdat(page), NR_ANON_THPS, 1);
	} else {
		atomic_set(&page->_mapcount, 0);
	}
	__page_set_anon_rmap(page, vma, address);
	__mod_node_page_state(page_pgdat(page), NR_ANON_MAPPED, nr);
}

void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address,
			bool compound)
{
	if (compound) {
		/* One more huge entry mapping the whole page. */
		if (atomic_inc_return(&page[1].compound_mapcount) == 0) {
			__mod_node_page_state(page_pgdat(page), NR_ANON_THPS, 1);
			__mod_node_page_state(page_pgdat(page), NR_ANON_MAPPED, HPAGE_PMD_NR);
			__page_set_anon_rmap(page, vma, address);
		}
		return;
	}
	if (atomic_inc_return(&page->_mapcount) == 0) {
		__mod_node_page_state(page_pgdat(page), NR_ANON_MAPPED, 1);
		/* A KSM page keeps pointing at its stable node. */
		if (!PageKsm(page))
			__page_set_anon_rmap(page, vma, address);
	}
}

void page_dup_rmap(struct page *page, bool compound)
{
	(void)compound;
	atomic_inc(&page->_mapcount);
}

/* The first huge entry of a cached huge page counts it PMD-mapped and its 512 pages mapped. */
static void file_pmd_mapped_stat(struct page *page, int sign)
{
	__mod_node_page_state(page_pgdat(page), PageSwapBacked(page) ? NR_SHMEM_PMDMAPPED : NR_FILE_PMDMAPPED,
			      sign);
	__mod_node_page_state(page_pgdat(page), NR_FILE_MAPPED, sign * HPAGE_PMD_NR);
}

void page_add_file_rmap(struct page *page, bool compound)
{
	if (compound) {
		if (atomic_inc_return(&page[1].compound_mapcount) == 0)
			file_pmd_mapped_stat(page, 1);
		return;
	}
	if (atomic_inc_return(&page->_mapcount) == 0)
		__mod_node_page_state(page_pgdat(page), NR_FILE_MAPPED, 1);
}

void page_remove_rmap(struct page *page, bool compound)
{
	if (compound) {
		/* A huge entry went; the page was mapped by nothing else (entries split whole). */
		if (atomic_add_return(-1, &page[1].compound_mapcount) >= 0)
			return;
		if (!PageAnon(page)) {
			file_pmd_mapped_stat(page, -1);
			if (unlikely(PageMlocked(page)))
				clear_page_mlock(page);
			return;
		}
		__mod_node_page_state(page_pgdat(page), NR_ANON_THPS, -1);
		if (PageTransHuge(page) && PageAnon(page) && page_mapped(page))
			deferred_split_huge_page(page);
		__mod_node_page_state(page_pgdat(page), NR_ANON_MAPPED, -HPAGE_PMD_NR);
		if (unlikely(PageMlocked(page)))
			clear_page_mlock(page);
		return;
	}
	if (atomic_add_return(-1, &page->_mapcount) >= 0)
		return;
	__mod_node_page_state(page_pgdat(page), PageAnon(page) ? NR_ANON_MAPPED : NR_FILE_MAPPED, -1);
	/* A huge page losing part of its mappings waits to be split under memory pressure. */
	if (PageCompound(page) && PageAnon(page) && PageTransCompound(page))
		deferred_split_huge_page(compound_head(page));
	if (unlikely(PageMlocked(page)))
		clear_page_mlock(page);
}

unsigned long page_to_pgoff(struct page *page)
{
	struct page *head = compound_head(page);
	/* A huge-pool page's index counts huge pages. */
	if (PageHuge(head))
		return head->index << compound_order(head);
	if (head != page)
		return head->index + (pgoff_t)(page - head);
	return page->index;
}

unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma)
{
	/* The mapping word of a huge page is kept in its head. */
	struct page *head = compound_head(page);
	if (PageAnon(head)) {
		struct anon_vma *page_anon = page_anon_vma(head);
		if (!vma->anon_vma || !page_anon || vma->anon_vma->root != page_anon->root)
			return (unsigned long)-EFAULT;
	} else if (!vma->vm_file || vma->vm_file->f_mapping != head->mapping) {
		return (unsigned long)-EFAULT;
	}
	pgoff_t pgoff = page_to_pgoff(page);
	if (pgoff >= vma->vm_pgoff) {
		unsigned long address = vma->vm_start + ((pgoff - vma->vm_pgoff) << PAGE_SHIFT);
		if (unlikely(address < vma->vm_start || address >= vma->vm_end))
			return (unsigned long)-EFAULT;
		return address;
	}
	/* A huge page that begins before the area but reaches into it is found from its start. */
	if (PageHead(page) && pgoff + compound_nr(page) - 1 >= vma->vm_pgoff)
		return vma->vm_start;
	return (unsigned long)-EFAULT;
}

/* Anonymous half: the areas chained to the page's anon_vma, under its root lock. */
static void rmap_walk_anon(struct page *page, struct rmap_walk_control *rwc, bool locked)
{
	struct anon_vma *anon_vma = page_anon_vma(page);
	if (!anon_vma)
		return;
	if (!locked)
		anon_vma_lock_read(anon_vma);
	struct anon_vma_chain *avc;
	list_for_each_entry(avc, &anon_vma->rb_root, same_anon_vma) {
		struct vm_area_struct *vma = avc->vma;
		if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
			continue;
		unsigned long address = page_address_in_vma(page, vma);
		if (IS_ERR_VALUE(address))
			continue;
		if (!rwc->rmap_one(page, vma, address, rwc->arg))
			break;
		if (rwc->done && rwc->done(page))
			break;
	}
	if (!locked)
		anon_vma_unlock_read(anon_vma);
}

/* File half: the areas of the file's tree that map the page's offset, under i_mmap_rwsem. */
static void rmap_walk_file(struct page *page, struct rmap_walk_control *rwc, bool locked)
{
	struct address_space *mapping = page_mapping(page);
	if (!mapping)
		return;
	pgoff_t pgoff_start = page->index;
	pgoff_t pgoff_end = pgoff_start + (PageHead(page) ? HPAGE_PMD_NR : 1) - 1;
	if (!locked)
		i_mmap_lock_read(mapping);
	struct vm_area_struct *vma;
	vma_interval_tree_foreach(vma, &mapping->i_mmap, pgoff_start, pgoff_end) {
		if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
			continue;
		unsigned long address = vma->vm_start + ((pgoff_start - vma->vm_pgoff) << PAGE_SHIFT);
		/* A huge page that starts before the area is looked for from the area's start. */
		if (pgoff_start < vma->vm_pgoff)
			address = vma->vm_start;
		if (!rwc->rmap_one(page, vma, address, rwc->arg))
			break;
		if (rwc->done && rwc->done(page))
			break;
	}
	if (!locked)
		i_mmap_unlock_read(mapping);
}

/*
 * Visits every area that may map a page (anonymous through its anon_vma, page cache through
 * the file's tree of mappings); stops when rmap_one answers false or done answers true.
 */
void rmap_walk(struct page *page, struct rmap_walk_control *rwc)
{
	if (PageKsm(page))
		rmap_walk_ksm(page, rwc);
	else if (PageAnon(page))
		rmap_walk_anon(page, rwc, false);
	else
		rmap_walk_file(page, rwc, false);
}

void rmap_walk_locked(struct page *page, struct rmap_walk_control *rwc)
{
	if (PageKsm(page))
		rmap_walk_ksm(page, rwc);
	else if (PageAnon(page))
		rmap_walk_anon(page, rwc, true);
	else
		rmap_walk_file(page, rwc, true);
}

/* --- unmapping and referenced tests ------------------------------------------------------- */

static int rmap_mm_counter(struct page *page)
{
	if (PageAnon(page))
		return MM_ANONPAGES;
	return PageSwapBacked(page) ? MM_SHMEMPAGES : MM_FILEPAGES;
}

static bool try_to_unmap_one(struct page *page, struct vm_area_struct *vma, unsigned long address,
			     void *arg)
{
	enum ttu_flags flags = (enum ttu_flags)(unsigned long)arg;
	struct mm_struct *mm = vma->vm_mm;
	struct page_vma_mapped_walk pvmw = {};
	pvmw.page = page;
	pvmw.vma = vma;
	pvmw.address = address;
	if (flags & TTU_SYNC)
		pvmw.flags = PVMW_SYNC;
	if ((flags & TTU_MUNLOCK) && !(vma->vm_flags & VM_LOCKED))
		return true;
	/* A KSM page is mapped at one address only; its index is no offset in the area. */
	unsigned long end = PageKsm(page) ? address + PAGE_SIZE : vma_address_end(page, vma);
	bool ret = true;
	struct mmu_notifier_range range;
	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, vma, mm, address, end);
	mmu_notifier_invalidate_range_start(&range);
	while (page_vma_mapped_walk(&pvmw)) {
		if (!(flags & TTU_IGNORE_MLOCK) && (vma->vm_flags & VM_LOCKED)) {
			/* A locked area keeps its pages: they belong on the unevictable list. */
			page_vma_mapped_walk_done(&pvmw);
			if (!PageCompound(page))
				mlock_vma_page(page);
			ret = false;
			break;
		}
		if (flags & TTU_MUNLOCK)
			continue;
		/* A huge entry stays: the caller splits the page first when it must go. */
		if (!pvmw.pte)
			continue;
		pte_t *pte = pvmw.pte;
		unsigned long addr = pvmw.address;
		/* Device-private entries are taken down by migration only. */
		if (!pte_present(*pte))
			continue;
		struct page *subpage = pfn_to_page(pte_pfn(*pte));
		if (!(flags & TTU_IGNORE_ACCESS) && ptep_clear_flush_young_notify(vma, addr, pte)) {
			page_vma_mapped_walk_done(&pvmw);
			ret = false;
			break;
		}
		if (PageAnon(page) && PageSwapBacked(page)) {
			/* Without swap an anonymous page has nowhere to go: it stays mapped. */
			page_vma_mapped_walk_done(&pvmw);
			ret = false;
			break;
		}
		pte_t old = ptep_clear_flush(vma, addr, pte);
		if (PageAnon(page) && (pte_dirty(old) || PageDirty(page))) {
			/* A lazily freed page written again holds data now: it stays. */
			set_pte_at(mm, addr, pte, old);
			SetPageSwapBacked(page);
			page_vma_mapped_walk_done(&pvmw);
			ret = false;
			break;
		}
		if (pte_dirty(old))
			set_page_dirty(subpage);
		if (get_mm_rss(mm) > mm->hiwater_rss)
			mm->hiwater_rss = get_mm_rss(mm);
		add_mm_counter(mm, rmap_mm_counter(page), -1);
		page_remove_rmap(subpage, false);
		put_page(subpage);
	}
	mmu_notifier_invalidate_range_end(&range);
	return ret;
}

static int page_not_mapped(struct page *page)
{
	return !page_mapped(page);
}

bool try_to_unmap(struct page *page, enum ttu_flags flags)
{
	if (flags & TTU_MIGRATION)
		return try_to_unmap_migration(page);
	struct rmap_walk_control rwc = {};
	rwc.rmap_one = try_to_unmap_one;
	rwc.arg = (void *)(unsigned long)flags;
	rwc.done = page_not_mapped;
	if (flags & TTU_RMAP_LOCKED)
		rmap_walk_locked(page, &rwc);
	else
		rmap_walk(page, &rwc);
	return !page_mapped(page);
}

void try_to_munlock(struct page *page)
{
	struct rmap_walk_control rwc = {};
	rwc.rmap_one = try_to_unmap_one;
	rwc.arg = (void *)(unsigned long)TTU_MUNLOCK;
	rwc.done = page_not_mapped;
	rmap_walk(page, &rwc);
}

struct referenced_arg {
	int mapcount;
	int referenced;
	unsigned long vm_flags;
};

static bool page_referenced_one(struct page *page, struct vm_area_struct *vma, unsigned long address,
				void *arg)
{
	struct referenced_arg *pra = (struct referenced_arg *)arg;
	struct page_vma_mapped_walk pvmw = {};
	pvmw.page = page;
	pvmw.vma = vma;
	pvmw.address = address;
	int referenced = 0;
	while (page_vma_mapped_walk(&pvmw)) {
		address = pvmw.address;
		if (vma->vm_flags & VM_LOCKED) {
			page_vma_mapped_walk_done(&pvmw);
			pra->vm_flags |= VM_LOCKED;
			return false;
		}
		if (pvmw.pte) {
			/* Sequential readers' pages are not worth keeping for one access. */
			if (pte_present(*pvmw.pte) && ptep_clear_flush_young_notify(vma, address, pvmw.pte) &&
			    !(vma->vm_flags & VM_SEQ_READ))
				referenced++;
		} else if (pmdp_clear_flush_young_notify(vma, address, pvmw.pmd)) {
			referenced++;
		}
		pra->mapcount--;
	}
	if (referenced)
		ClearPageIdle(page);
	/* An access that idle tracking consumed still counts for reclaim. */
	if (test_and_clear_page_young(page))
		referenced++;
	if (referenced) {
		pra->referenced++;
		pra->vm_flags |= vma->vm_flags;
	}
	return pra->mapcount > 0;
}

int page_referenced(struct page *page, int is_locked, struct mem_cgroup *memcg,
		    unsigned long *vm_flags)
{
	(void)memcg;
	/* Every small and huge mapping of a huge page is visited once. */
	struct referenced_arg pra = { total_mapcount(page), 0, 0 };
	*vm_flags = 0;
	if (!pra.mapcount)
		return 0;
	bool we_locked = false;
	if (!is_locked && !PageAnon(page)) {
		if (!trylock_page(page))
			return 1;
		we_locked = true;
	}
	struct rmap_walk_control rwc = {};
	rwc.rmap_one = page_referenced_one;
	rwc.arg = &pra;
	rmap_walk(page, &rwc);
	*vm_flags = pra.vm_flags;
	if (we_locked)
		unlock_page(page);
	return pra.referenced;
}

/* --- cleaning for writeback ------------------------------------------------------------------ */

/*
 * Write-protects and cleans every entry of vma that maps page, so that the next write through
 * the mapping faults and dirties the page again. Counts the entries it changed in *arg.
 */
static bool page_mkclean_one(struct page *page, struct vm_area_struct *vma, unsigned long address,
			     void *arg)
{
	struct page_vma_mapped_walk pvmw = { page, vma, address, nullptr, nullptr, nullptr, PVMW_SYNC };
	int *cleaned = (int *)arg;
	struct mm_struct *mm = vma->vm_mm;
	struct mmu_notifier_range range;
	mmu_notifier_range_init(&range, MMU_NOTIFY_PROTECTION_PAGE, 0, vma, mm, address,
				vma_address_end(page, vma));
	mmu_notifier_invalidate_range_start(&range);
	while (page_vma_mapped_walk(&pvmw)) {
		unsigned long addr = pvmw.address;
		if (pvmw.pte) {
			pte_t *pte = pvmw.pte;
			if (!pte_dirty(*pte) && !pte_write(*pte))
				continue;
			pte_t entry = ptep_clear_flush(vma, addr, pte);
			entry = pte_mkclean(pte_wrprotect(entry));
			set_pte_at(mm, addr, pte, entry);
		} else {
			pmd_t *pmd = pvmw.pmd;
			if (!pmd_dirty(*pmd) && !pmd_write(*pmd))
				continue;
			/* The entry is taken out and flushed before it comes back clean and read-only. */
			pmd_t entry = pmdp_huge_clear_flush(vma, addr & HPAGE_PMD_MASK, pmd);
			entry = __pmd(pmd_val(pmd_wrprotect(entry)) & ~(u64)_PAGE_DIRTY);
			set_pmd(pmd, entry);
		}
		(*cleaned)++;
	}
	mmu_notifier_invalidate_range_end(&range);
	return true;
}

/* Only shared areas can write to the file's page. */
static bool invalid_mkclean_vma(struct vm_area_struct *vma, void *)
{
	return !(vma->vm_flags & VM_SHARED);
}

int page_mkclean(struct page *page)
{
	BUG_ON(!PageLocked(page));
	if (!page_mapped(page))
		return 0;
	if (!page_mapping(page))
		return 0;
	int cleaned = 0;
	struct rmap_walk_control rwc = {};
	rwc.rmap_one = page_mkclean_one;
	rwc.arg = &cleaned;
	rwc.invalid_vma = invalid_mkclean_vma;
	rmap_walk(page, &rwc);
	return cleaned;
}

void __init anon_vma_init(void)
{
	anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(struct anon_vma), 0,
					    SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	anon_vma_chain_cachep = kmem_cache_create("anon_vma_chain", sizeof(struct anon_vma_chain), 0,
						  SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	vm_area_caches_init();
}
