/*
 * Reaching user pages from the kernel: following page tables to the page behind an address,
 * faulting in what is missing as a user access would, and pinning pages for the caller.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/hugetlb.h>
#include <quarn/huge_mm.h>
#include <quarn/hugetlb.h>
#include <quarn/sched.h>
#include <quarn/sched/mm.h>
#include <quarn/pagemap.h>
#include <quarn/string.h>
#include <quarn/slab.h>
#include <quarn/swap.h>
#include <quarn/mm_inline.h>
#include <quarn/pagevec.h>
#include <quarn/migrate.h>
#include <quarn/memremap.h>
#include <asm/pkeys.h>
#include <asm/fpu/internal.h>
#include "vm_internal.h"

#ifndef EHWPOISON
#define EHWPOISON 133
#endif

static struct page *no_page_table(struct vm_area_struct *vma, unsigned int flags)
{
	if ((flags & FOLL_DUMP) && (vma_is_anonymous(vma) || !vma->vm_ops->fault))
		return (struct page *)ERR_PTR(-EFAULT);
	return nullptr;
}

static bool try_get_page(struct page *page)
{
	page = compound_head(page);
	if (WARN_ON_ONCE(page_ref_count(page) <= 0))
		return false;
	page_ref_inc(page);
	return true;
}

/* What a follow keeps between pages: the device map referenced, the huge page's step. */
struct follow_page_context {
	struct dev_pagemap *pgmap;
	unsigned int page_mask;
};

/* Splits the compound page of a PTE before it is handed out; 0 or the split's error. */
static int follow_split_page(struct page *page)
{
	get_page(page);
	lock_page(page);
	int ret = split_huge_page(page);
	unlock_page(page);
	put_page(page);
	return ret;
}

static struct page *follow_page_pte(struct vm_area_struct *vma, unsigned long address, pmd_t *pmd,
				    unsigned int flags, struct dev_pagemap **pgmap)
{
	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *ptl;
	pte_t *ptep, pte;
	struct page *page;
retry:
	if (pmd_bad(*pmd))
		return no_page_table(vma, flags);
	ptep = pte_offset_map_lock(mm, pmd, address, &ptl);
	pte = *ptep;
	if (!pte_present(pte)) {
		if (pte_none(pte)) {
			pte_unmap_unlock(ptep, ptl);
			return no_page_table(vma, flags);
		}
		if ((flags & FOLL_MIGRATION) && is_migration_pte(pte)) {
			pte_unmap_unlock(ptep, ptl);
			migration_entry_wait(mm, (unsigned long *)ptep, address);
			goto retry;
		}
		pte_unmap_unlock(ptep, ptl);
		return nullptr;
	}
	if ((flags & FOLL_NUMA) && pte_protnone(pte)) {
		pte_unmap_unlock(ptep, ptl);
		return nullptr;
	}
	if ((flags & FOLL_WRITE) && !pte_write(pte) && !((flags & FOLL_COW) && pte_dirty(pte))) {
		pte_unmap_unlock(ptep, ptl);
		return nullptr;
	}
	page = vm_normal_page(vma, address, pte);
	if (!page && (pte_val(pte) & _PAGE_DEVMAP) && (flags & FOLL_GET)) {
		/* A device page mapped by frame: its map must stay while the page is held. */
		*pgmap = get_dev_pagemap(pte_pfn(pte), *pgmap);
		if (*pgmap)
			page = pfn_to_page(pte_pfn(pte));
		else {
			pte_unmap_unlock(ptep, ptl);
			return nullptr;
		}
	} else if (!page) {
		if (flags & FOLL_DUMP) {
			page = (struct page *)ERR_PTR(-EFAULT);
			goto out;
		}
		if (is_zero_pfn(pte_pfn(pte))) {
			page = pfn_to_page(pte_pfn(pte));
		} else {
			/* A raw frame: nothing to hand out, at most the entry is touched. */
			if (flags & FOLL_GET) {
				page = (struct page *)ERR_PTR(-EFAULT);
				goto out;
			}
			if (flags & FOLL_TOUCH) {
				pte_t entry = pte_mkyoung(pte);
				if (flags & FOLL_WRITE)
					entry = pte_mkdirty(entry);
				if (pte_val(entry) != pte_val(pte))
					set_pte_at(mm, address, ptep, entry);
			}
			page = (struct page *)ERR_PTR(-EEXIST);
			goto out;
		}
	}
	if ((flags & FOLL_SPLIT) && PageTransCompound(page)) {
		pte_unmap_unlock(ptep, ptl);
		int ret = follow_split_page(page);
		if (ret)
			return (struct page *)ERR_PTR(ret);
		goto retry;
	}
	if (flags & FOLL_GET) {
		if (!try_get_page(page)) {
			page = (struct page *)ERR_PTR(-ENOMEM);
			goto out;
		}
	}
	if (flags & FOLL_TOUCH) {
		if ((flags & FOLL_WRITE) && !pte_dirty(pte) && !PageDirty(page))
			set_page_dirty(page);
		mark_page_accessed(page);
	}
	if ((flags & FOLL_MLOCK) && (vma->vm_flags & VM_LOCKED)) {
		/* Only small pages with a mapping are counted locked here; huge ones by their PMD. */
		if (!PageTransCompound(page) && page->mapping && trylock_page(page)) {
			lru_add_drain();
			mlock_vma_page(page);
			unlock_page(page);
		}
	}
out:
	pte_unmap_unlock(ptep, ptl);
	return page;
}

static struct page *follow_pmd_mask(struct vm_area_struct *vma, unsigned long address, pud_t *pud,
				    unsigned int flags, struct follow_page_context *ctx)
{
	struct mm_struct *mm = vma->vm_mm;
	pmd_t *pmd = pmd_offset(pud, address);
	pmd_t pmdval;
retry:
	pmdval = __pmd(READ_ONCE(pmd->pmd));
	if (pmd_none(pmdval))
		return no_page_table(vma, flags);
	if (pmd_large(pmdval) && is_vm_hugetlb_page(vma)) {
		struct page *page = follow_huge_pmd(mm, address, pmd, (int)flags);
		return page ? page : no_page_table(vma, flags);
	}
	if (!pmd_present(pmdval)) {
		/* Huge migration freezes to small entries here: nothing to wait for at this level. */
		return no_page_table(vma, flags);
	}
	/* A hinting huge entry is faulted first. */
	if ((flags & FOLL_NUMA) && pmd_protnone(pmdval))
		return no_page_table(vma, flags);
	if (!pmd_trans_huge(pmdval))
		return follow_page_pte(vma, address, pmd, flags, &ctx->pgmap);
	spin_lock(&mm->page_table_lock);
	pmdval = *pmd;
	if (pmd_none(pmdval) || !pmd_present(pmdval)) {
		spin_unlock(&mm->page_table_lock);
		return no_page_table(vma, flags);
	}
	if (!pmd_trans_huge(pmdval)) {
		spin_unlock(&mm->page_table_lock);
		return follow_page_pte(vma, address, pmd, flags, &ctx->pgmap);
	}
	if (flags & (FOLL_SPLIT | FOLL_SPLIT_PMD)) {
		if (is_huge_zero_pmd(pmdval) || (flags & FOLL_SPLIT_PMD)) {
			spin_unlock(&mm->page_table_lock);
			split_huge_pmd(vma, pmd, address);
			if (pmd_none(*pmd) || pmd_trans_huge(*pmd))
				return (struct page *)ERR_PTR(-EBUSY);
			return follow_page_pte(vma, address, pmd, flags, &ctx->pgmap);
		}
		/* FOLL_SPLIT of a real huge page: the page itself is split. */
		struct page *page = pfn_to_page(pmd_pfn(pmdval));
		if (!get_page_unless_zero(page)) {
			spin_unlock(&mm->page_table_lock);
			return (struct page *)ERR_PTR(-ENOMEM);
		}
		spin_unlock(&mm->page_table_lock);
		lock_page(page);
		int ret = split_huge_page(page);
		unlock_page(page);
		put_page(page);
		if (ret)
			return (struct page *)ERR_PTR(ret);
		if (pmd_none(*pmd))
			return no_page_table(vma, flags);
		goto retry;
	}
	spin_unlock(&mm->page_table_lock);
	struct page *page = follow_trans_huge_pmd(vma, address, pmd, flags);
	if (!page && pmd_trans_huge(__pmd(READ_ONCE(pmd->pmd))))
		return nullptr; /* a write to a read-only huge entry: the fault path resolves it */
	if (!page)
		goto retry;
	if (!IS_ERR(page))
		ctx->page_mask = HPAGE_PMD_NR - 1;
	return page;
}

/* Follows the tables of vma to the page at address: a page, null (fault it) or an error. */
static struct page *follow_page_mask(struct vm_area_struct *vma, unsigned long address,
				     unsigned int flags, struct follow_page_context *ctx)
{
	struct mm_struct *mm = vma->vm_mm;
	ctx->page_mask = 0;
	pgd_t *pgd = pgd_offset(mm, address);
	if (pgd_none(*pgd) || pgd_bad(*pgd))
		return no_page_table(vma, flags);
	p4d_t *p4d = p4d_offset(pgd, address);
	if (p4d_none(*p4d) || p4d_bad(*p4d))
		return no_page_table(vma, flags);
	pud_t *pud = pud_offset(p4d, address);
	if (pud_none(*pud) || pud_large(*pud) || pud_bad(*pud))
		return no_page_table(vma, flags);
	return follow_pmd_mask(vma, address, pud, flags, ctx);
}

struct page *follow_page(struct vm_area_struct *vma, unsigned long address, unsigned int flags)
{
	struct follow_page_context ctx = { nullptr, 0 };
	struct page *page = follow_page_mask(vma, address, flags, &ctx);
	if (ctx.pgmap)
		put_dev_pagemap(ctx.pgmap);
	return page;
}

static int vm_fault_to_errno(vm_fault_t vm_fault, unsigned int foll_flags)
{
	if (vm_fault & VM_FAULT_OOM)
		return -ENOMEM;
	if (vm_fault & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE))
		return (foll_flags & FOLL_HWPOISON) ? -EHWPOISON : -EFAULT;
	if (vm_fault & (VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV))
		return -EFAULT;
	return 0;
}

static int faultin_page(struct vm_area_struct *vma, unsigned long address, unsigned int *flags,
			int *nonblocking)
{
	if ((*flags & (FOLL_POPULATE | FOLL_MLOCK)) == FOLL_MLOCK)
		return -ENOENT;
	unsigned int fault_flags = 0;
	if (*flags & FOLL_WRITE)
		fault_flags |= FAULT_FL_WRITE;
	if (*flags & FOLL_REMOTE)
		fault_flags |= FAULT_FL_REMOTE;
	if (nonblocking)
		fault_flags |= FAULT_FL_ALLOW_RETRY;
	if (*flags & FOLL_NOWAIT)
		fault_flags |= FAULT_FL_ALLOW_RETRY | FAULT_FL_RETRY_NOWAIT;
	if (*flags & FOLL_TRIED)
		fault_flags |= FAULT_FL_TRIED;

	vm_fault_t ret = handle_mm_fault(vma, address, fault_flags);
	if (ret & VM_FAULT_ERROR) {
		int err = vm_fault_to_errno(ret, *flags);
		if (err)
			return err;
		BUG();
	}
	if (ret & VM_FAULT_RETRY) {
		if (nonblocking && !(fault_flags & FAULT_FL_RETRY_NOWAIT))
			*nonblocking = 0;
		return -EBUSY;
	}
	/* A forced write broke CoW in an area without write: follow the private copy. */
	if ((ret & VM_FAULT_WRITE) && !(vma->vm_flags & VM_WRITE))
		*flags |= FOLL_COW;
	return 0;
}

static int check_vma_flags(struct vm_area_struct *vma, unsigned long gup_flags)
{
	vm_flags_t vm_flags = vma->vm_flags;
	if (vm_flags & (VM_IO | VM_PFNMAP))
		return -EFAULT;
	if ((gup_flags & FOLL_ANON) && !vma_is_anonymous(vma))
		return -EFAULT;
	if (gup_flags & FOLL_WRITE) {
		if (!(vm_flags & VM_WRITE)) {
			if (!(gup_flags & FOLL_FORCE) || !is_cow_mapping(vm_flags))
				return -EFAULT;
		}
	} else if (!(vm_flags & VM_READ)) {
		if (!(gup_flags & FOLL_FORCE) || !(vm_flags & VM_MAYREAD))
			return -EFAULT;
	}
	/* The caller's own protection keys guard its own memory, as a user access would. */
	if (!arch_vma_access_permitted(vma, gup_flags & FOLL_WRITE, false, gup_flags & FOLL_REMOTE))
		return -EFAULT;
	return 0;
}

long __get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
		      unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
		      struct vm_area_struct **vmas, int *nonblocking)
{
	(void)tsk;
	long ret = 0, i = 0;
	struct vm_area_struct *vma = nullptr;
	struct follow_page_context ctx = { nullptr, 0 };
	if (!nr_pages)
		return 0;
	VM_BUG_ON(!!pages != !!(gup_flags & FOLL_GET));
	if (!(gup_flags & FOLL_FORCE))
		gup_flags |= FOLL_NUMA;

	do {
		unsigned int foll_flags = gup_flags;
		struct page *page;
		if (!vma || start >= vma->vm_end) {
			vma = find_extend_vma(mm, start);
			if (!vma || check_vma_flags(vma, gup_flags)) {
				ret = -EFAULT;
				goto out;
			}
			if (is_vm_hugetlb_page(vma)) {
				i = follow_hugetlb_page(mm, vma, pages, vmas, &start, &nr_pages, i, gup_flags, nonblocking);
				continue;
			}
		}
		/* A pinned page of a CoW area must be the process's own copy. */
		if ((gup_flags & FOLL_GET) && is_cow_mapping(vma->vm_flags))
			foll_flags |= FOLL_WRITE;
	retry:
		if (fatal_signal_pending(current)) {
			ret = -ERESTARTSYS;
			goto out;
		}
		cond_resched();
		page = follow_page_mask(vma, start, foll_flags, &ctx);
		if (!page) {
			ret = faultin_page(vma, start, &foll_flags, nonblocking);
			switch (ret) {
			case 0:
				goto retry;
			case -EBUSY:
				ret = 0;
				goto out;
			case -EFAULT:
			case -ENOMEM:
			case -EHWPOISON:
				goto out;
			case -ENOENT:
				goto next_page;
			}
			BUG();
		} else if (IS_ERR(page)) {
			if (PTR_ERR(page) == -EEXIST)
				goto next_page;
			ret = PTR_ERR(page);
			goto out;
		}
		if (pages) {
			pages[i] = page;
			ctx.page_mask = 0;
		}
	next_page:
		if (vmas) {
			vmas[i] = vma;
			ctx.page_mask = 0;
		}
		{
			/* A huge page is stepped over at once. */
			unsigned long page_increm = 1 + (~(start >> PAGE_SHIFT) & ctx.page_mask);
			if (page_increm > nr_pages)
				page_increm = nr_pages;
			i += (long)page_increm;
			start += page_increm * PAGE_SIZE;
			nr_pages -= page_increm;
		}
	} while (nr_pages);
out:
	if (ctx.pgmap)
		put_dev_pagemap(ctx.pgmap);
	return i ? i : ret;
}

long get_user_pages_remote(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
			   unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
			   struct vm_area_struct **vmas, int *locked)
{
	if (gup_flags & FOLL_LONGTERM)
		return -EINVAL;
	gup_flags |= FOLL_TOUCH | FOLL_REMOTE;
	if (pages)
		gup_flags |= FOLL_GET;
	(void)locked; /* faults here never drop mmap_sem */
	return __get_user_pages(tsk, mm, start, nr_pages, gup_flags, pages, vmas, nullptr);
}

/* A page outside CMA areas for a long-term pin, near the old one. */
static struct page *new_non_cma_page(struct page *page, unsigned long private_data)
{
	(void)private_data;
	/* Not movable: never taken from a CMA page block. */
	return alloc_pages_node(page_to_nid(page), GFP_HIGHUSER | __GFP_NOWARN, 0);
}

/*
 * A long-term pin must not hold a CMA area's pages, which contiguous allocations take back:
 * such pages are migrated out and pinned again. The count of pages pinned, or an error.
 */
static long check_and_migrate_cma_pages(struct task_struct *tsk, struct mm_struct *mm,
					unsigned long start, unsigned long nr_pages,
					struct page **pages, struct vm_area_struct **vmas,
					unsigned int gup_flags)
{
	bool drain_allow = true;
	bool migrate_allow = true;
check_again:
	LIST_HEAD(cma_page_list);
	for (unsigned long i = 0; i < nr_pages;) {
		struct page *head = compound_head(pages[i]);
		unsigned long step = PageCompound(head) ?
			(1UL << compound_order(head)) - (unsigned long)(pages[i] - head) : 1;
		if (is_migrate_cma(get_pageblock_migratetype(head))) {
			if (!PageLRU(head) && drain_allow) {
				lru_add_drain_all();
				drain_allow = false;
			}
			if (!isolate_lru_page(head))
				list_add_tail(&head->lru, &cma_page_list);
		}
		i += step;
	}
	if (list_empty(&cma_page_list))
		return (long)nr_pages;
	for (unsigned long i = 0; i < nr_pages; i++)
		put_page(pages[i]);
	if (migrate_pages(&cma_page_list, new_non_cma_page, nullptr, 0, MIGRATE_SYNC,
			  MR_CONTIG_RANGE)) {
		/* Some stayed: pin what is there now and stop checking. */
		migrate_allow = false;
		if (!list_empty(&cma_page_list))
			putback_movable_pages(&cma_page_list);
	}
	long ret = __get_user_pages(tsk, mm, start, nr_pages, gup_flags | FOLL_GET, pages, vmas,
				    nullptr);
	if (ret > 0 && migrate_allow) {
		nr_pages = (unsigned long)ret;
		drain_allow = true;
		goto check_again;
	}
	return ret;
}

static long __gup_longterm_locked(struct task_struct *tsk, struct mm_struct *mm,
				  unsigned long start, unsigned long nr_pages, struct page **pages,
				  struct vm_area_struct **vmas, unsigned int gup_flags)
{
	if (!(gup_flags & FOLL_LONGTERM))
		return __get_user_pages(tsk, mm, start, nr_pages,
					gup_flags | (pages ? FOLL_GET : 0), pages, vmas, nullptr);
	if (!pages)
		return -EINVAL;
	struct vm_area_struct **vmas_tmp = vmas;
	if (!vmas_tmp) {
		if (nr_pages > ~0UL / sizeof(struct vm_area_struct *))
			return -ENOMEM;
		vmas_tmp = (struct vm_area_struct **)kcalloc(nr_pages, sizeof(*vmas_tmp), GFP_KERNEL);
		if (!vmas_tmp)
			return -ENOMEM;
	}
	long rc = __get_user_pages(tsk, mm, start, nr_pages, gup_flags | FOLL_GET, pages, vmas_tmp,
				   nullptr);
	if (rc > 0)
		rc = check_and_migrate_cma_pages(tsk, mm, start, (unsigned long)rc, pages, vmas_tmp,
						 gup_flags);
	if (vmas_tmp != vmas)
		kfree(vmas_tmp);
	return rc;
}

long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
		    struct page **pages, struct vm_area_struct **vmas)
{
	return __gup_longterm_locked(current, current->mm, start, nr_pages, pages, vmas,
				     gup_flags | FOLL_TOUCH);
}

long get_user_pages_locked(unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
			   struct page **pages, int *locked)
{
	if (WARN_ON_ONCE(gup_flags & FOLL_LONGTERM))
		return -EINVAL;
	(void)locked;
	return get_user_pages(start, nr_pages, gup_flags, pages, nullptr);
}

long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages,
			     unsigned int gup_flags)
{
	struct mm_struct *mm = current->mm;
	if (WARN_ON_ONCE(gup_flags & FOLL_LONGTERM))
		return -EINVAL;
	if (!mm)
		return -EFAULT;
	down_read(&mm->mmap_sem);
	long ret = get_user_pages(start, nr_pages, gup_flags, pages, nullptr);
	up_read(&mm->mmap_sem);
	return ret;
}

/* --- the lock-free walk ---------------------------------------------------------------------- */

/* Whether the current rights register lets the task reach an entry with this key. */
static bool gup_entry_keys_permit(u64 val, bool write)
{
	if (!arch_pkeys_enabled())
		return true;
	u32 pkru = rdpkru();
	unsigned int shift = (unsigned int)((val >> 59) & 0xf) * 2;
	if (pkru & (1u << shift))
		return false;
	return !(write && (pkru & (2u << shift)));
}

/* Adds refs references unless the count is zero (the page is being freed). */
static bool page_ref_add_unless_zero(struct page *page, int refs)
{
	int old = atomic_read(&page->_refcount);
	do {
		if (old == 0)
			return false;
	} while (!atomic_try_cmpxchg(&page->_refcount, &old, old + refs));
	return true;
}

static void undo_dev_pagemap(int *nr, int nr_start, struct page **pages)
{
	while (*nr - nr_start) {
		struct page *page = pages[--(*nr)];
		put_page(page);
	}
}

/* Pins what the PTEs of [addr, end) map; false at the first entry it cannot take. */
static bool gup_pte_range(pmd_t pmd, unsigned long addr, unsigned long end, unsigned int flags,
			  struct page **pages, int *nr)
{
	struct dev_pagemap *pgmap = nullptr;
	int nr_start = *nr;
	bool ret = false;
	pte_t *ptep = pte_offset_kernel(&pmd, addr);
	do {
		pte_t pte = __pte(READ_ONCE(ptep->pte));
		if (!pte_present(pte) || pte_protnone(pte))
			goto out;
		if ((flags & FOLL_WRITE) && !pte_write(pte))
			goto out;
		/* Keys are the owner's rule for its own data: the walk is always the current mm. */
		if (!gup_entry_keys_permit(pte_val(pte), flags & FOLL_WRITE))
			goto out;
		struct page *page;
		if (pte_val(pte) & _PAGE_DEVMAP) {
			pgmap = get_dev_pagemap(pte_pfn(pte), pgmap);
			if (!pgmap) {
				undo_dev_pagemap(nr, nr_start, pages);
				goto out;
			}
		} else if (pte_special(pte)) {
			goto out;
		}
		page = pfn_to_page(pte_pfn(pte));
		{
			struct page *head = compound_head(page);
			if (!get_page_unless_zero(head))
				goto out;
			/* The entry may have changed under us: take the page only if it did not. */
			if (pte_val(pte) != pte_val(__pte(READ_ONCE(ptep->pte)))) {
				put_page(head);
				goto out;
			}
		}
		SetPageReferenced(page);
		pages[*nr] = page;
		(*nr)++;
	} while (ptep++, addr += PAGE_SIZE, addr != end);
	ret = true;
out:
	if (pgmap)
		put_dev_pagemap(pgmap);
	return ret;
}

static bool gup_huge_pmd(pmd_t orig, pmd_t *pmdp, unsigned long addr, unsigned long end,
			 unsigned int flags, struct page **pages, int *nr)
{
	if ((flags & FOLL_WRITE) && !(pmd_val(orig) & _PAGE_RW))
		return false;
	if (!gup_entry_keys_permit(pmd_val(orig), flags & FOLL_WRITE))
		return false;
	struct page *head = pfn_to_page(pmd_pfn(orig));
	struct page *page = head + ((addr & ~HPAGE_PMD_MASK) >> PAGE_SHIFT);
	int refs = 0;
	do {
		pages[*nr + refs] = page;
		refs++;
		page++;
	} while (addr += PAGE_SIZE, addr != end);
	head = compound_head(head);
	if (!page_ref_add_unless_zero(head, refs))
		return false;
	if (pmd_val(orig) != pmd_val(__pmd(READ_ONCE(pmdp->pmd)))) {
		page_ref_sub(head, refs);
		return false;
	}
	*nr += refs;
	SetPageReferenced(head);
	return true;
}

static void gup_pgd_range(unsigned long addr, unsigned long end, unsigned int flags,
			  struct page **pages, int *nr)
{
	struct mm_struct *mm = current->mm;
	while (addr != end) {
		pgd_t *pgdp = pgd_offset(mm, addr);
		if (pgd_none(*pgdp) || pgd_bad(*pgdp))
			return;
		p4d_t *p4dp = p4d_offset(pgdp, addr);
		if (p4d_none(*p4dp) || p4d_bad(*p4dp))
			return;
		pud_t pud = __pud(READ_ONCE(pud_offset(p4dp, addr)->pud));
		if (pud_none(pud) || pud_large(pud) || pud_bad(pud))
			return;
		pmd_t *pmdp = pmd_offset(&pud, addr);
		pmd_t pmd = __pmd(READ_ONCE(pmdp->pmd));
		unsigned long next = (addr + PMD_SIZE) & PMD_MASK;
		if (next - 1 >= end - 1)
			next = end;
		if (pmd_none(pmd) || !(pmd_val(pmd) & _PAGE_PRESENT))
			return;
		if (pmd_large(pmd)) {
			if (!gup_huge_pmd(pmd, pmdp, addr, next, flags, pages, nr))
				return;
		} else if (!gup_pte_range(pmd, addr, next, flags, pages, nr)) {
			return;
		}
		addr = next;
	}
}

int __get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages)
{
	if (nr_pages <= 0 || !current->mm)
		return 0;
	start &= PAGE_MASK;
	unsigned long len = (unsigned long)nr_pages << PAGE_SHIFT;
	unsigned long end = start + len;
	if (end <= start || end > TASK_SIZE_MAX || end >= (1UL << 47))
		return 0;
	int nr = 0;
	unsigned long flags;
	/* With interrupts off, no TLB shootdown (and so no table freeing) completes under us. */
	local_irq_save(flags);
	gup_pgd_range(start, end, write ? FOLL_WRITE : 0, pages, &nr);
	local_irq_restore(flags);
	return nr;
}

int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags,
			struct page **pages)
{
	if (WARN_ON_ONCE(gup_flags & ~(FOLL_WRITE | FOLL_FORCE | FOLL_LONGTERM)))
		return -EINVAL;
	if (nr_pages <= 0)
		return 0;
	start &= PAGE_MASK;
	unsigned long len = (unsigned long)nr_pages << PAGE_SHIFT;
	if (start + len <= start || start + len > TASK_SIZE_MAX)
		return -EFAULT;
	struct mm_struct *mm = current->mm;
	if (!mm)
		return -EFAULT;
	/* Long-term pins go the slow way, which moves pages out of CMA areas. */
	int nr = 0;
	if (!(gup_flags & FOLL_LONGTERM))
		nr = __get_user_pages_fast(start, nr_pages, gup_flags & FOLL_WRITE, pages);
	if (nr == nr_pages)
		return nr;
	down_read(&mm->mmap_sem);
	long ret = __gup_longterm_locked(current, mm, start + ((unsigned long)nr << PAGE_SHIFT),
					 (unsigned long)(nr_pages - nr), pages + nr, nullptr,
					 gup_flags | FOLL_TOUCH);
	up_read(&mm->mmap_sem);
	if (ret < 0)
		return nr ? nr : (int)ret;
	return nr + (int)ret;
}

long populate_vma_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			     int *nonblocking)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long nr_pages = (end - start) >> PAGE_SHIFT;
	unsigned int gup_flags = FOLL_TOUCH | FOLL_POPULATE | FOLL_MLOCK;
	if (vma->vm_flags & VM_LOCKONFAULT)
		gup_flags &= ~FOLL_POPULATE;
	/* Private writable areas are faulted for write so that CoW happens now. */
	if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == VM_WRITE)
		gup_flags |= FOLL_WRITE;
	if (vma_is_accessible(vma))
		gup_flags |= FOLL_FORCE;
	return __get_user_pages(current, mm, start, nr_pages, gup_flags, nullptr, nullptr, nonblocking);
}

int __mm_populate(unsigned long start, unsigned long len, int ignore_errors)
{
	struct mm_struct *mm = current->mm;
	unsigned long end = start + len, nend;
	long ret = 0;
	down_read(&mm->mmap_sem);
	for (unsigned long nstart = start; nstart < end; nstart = nend) {
		struct vm_area_struct *vma = find_vma(mm, nstart);
		if (!vma || vma->vm_start >= end)
			break;
		nend = min(end, vma->vm_end);
		if (vma->vm_flags & (VM_IO | VM_PFNMAP))
			continue;
		if (nstart < vma->vm_start)
			nstart = vma->vm_start;
		ret = populate_vma_page_range(vma, nstart, nend, nullptr);
		if (ret < 0) {
			if (ignore_errors) {
				ret = 0;
				continue;
			}
			break;
		}
		nend = nstart + ((unsigned long)ret << PAGE_SHIFT);
		ret = 0;
	}
	up_read(&mm->mmap_sem);
	return (int)ret;
}

int fixup_user_fault(struct task_struct *tsk, struct mm_struct *mm, unsigned long address,
		     unsigned int fault_flags, bool *unlocked)
{
	(void)tsk;
	(void)unlocked;
	struct vm_area_struct *vma = find_extend_vma(mm, address);
	if (!vma || address < vma->vm_start)
		return -EFAULT;
	vm_flags_t need = (fault_flags & FAULT_FL_WRITE) ? VM_WRITE : VM_READ;
	if (!(vma->vm_flags & need))
		return -EFAULT;
	if (!arch_vma_access_permitted(vma, fault_flags & FAULT_FL_WRITE, false,
				       fault_flags & FAULT_FL_REMOTE))
		return -EFAULT;
	vm_fault_t ret = handle_mm_fault(vma, address, fault_flags);
	if (ret & VM_FAULT_ERROR) {
		int err = vm_fault_to_errno(ret, 0);
		if (err)
			return err;
		BUG();
	}
	return 0;
}

/* --- reaching another address space's memory --------------------------------------------- */

int access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len,
		     unsigned int gup_flags)
{
	if (down_read_killable(&mm->mmap_sem))
		return 0;
	char *p = (char *)buf;
	bool write = gup_flags & FOLL_WRITE;
	while (len) {
		struct page *page;
		struct vm_area_struct *vma;
		long ret = get_user_pages_remote(current, mm, addr, 1, gup_flags, &page, &vma, nullptr);
		if (ret <= 0) {
			/* No page to pin: raw-frame areas are reached through their own operation. */
			vma = find_vma(mm, addr);
			if (!vma || vma->vm_start > addr || !vma->vm_ops || !vma->vm_ops->access)
				break;
			int done = vma->vm_ops->access(vma, addr, p, len, write);
			if (done <= 0)
				break;
			len -= done;
			p += done;
			addr += (unsigned long)done;
			continue;
		}
		int offset = (int)(addr & (PAGE_SIZE - 1));
		int bytes = (int)min((unsigned long)len, PAGE_SIZE - (unsigned long)offset);
		char *maddr = (char *)page_address(page);
		if (write) {
			memcpy(maddr + offset, p, (size_t)bytes);
			set_page_dirty_lock(page);
		} else {
			memcpy(p, maddr + offset, (size_t)bytes);
		}
		put_page(page);
		len -= bytes;
		p += bytes;
		addr += (unsigned long)bytes;
	}
	up_read(&mm->mmap_sem);
	return (int)(p - (char *)buf);
}

int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len,
		      unsigned int gup_flags)
{
	struct mm_struct *mm = get_task_mm(tsk);
	if (!mm)
		return 0;
	int ret = access_remote_vm(mm, addr, buf, len, gup_flags);
	mmput(mm);
	return ret;
}
