/*
 * Reaching user pages from the kernel: following page tables to the page behind an address,
 * faulting in what is missing as a user access would, and pinning pages for the caller.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/hugetlb.h>
#include <quarn/huge_mm.h>
#include <quarn/sched.h>
#include <quarn/sched/mm.h>
#include <quarn/pagemap.h>
#include <quarn/string.h>
#include <quarn/slab.h>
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

struct page *follow_page(struct vm_area_struct *vma, unsigned long address, unsigned int flags)
{
	struct mm_struct *mm = vma->vm_mm;
	pgd_t *pgd = pgd_offset(mm, address);
	if (pgd_none(*pgd) || pgd_bad(*pgd))
		return no_page_table(vma, flags);
	pud_t *pud = pud_offset(p4d_offset(pgd, address), address);
	if (pud_none(*pud) || pud_bad(*pud))
		return no_page_table(vma, flags);
	pmd_t *pmd = pmd_offset(pud, address);
	pmd_t pmdval = __pmd(READ_ONCE(pmd->pmd));
	if (pmd_trans_huge(pmdval) && (pmd_val(pmdval) & _PAGE_PRESENT)) {
		struct page *page = follow_trans_huge_pmd(vma, address, pmd, flags);
		if (page)
			return page;
		pmdval = __pmd(READ_ONCE(pmd->pmd));
		if (pmd_trans_huge(pmdval))
			return nullptr; /* a write to a read-only huge entry: the fault path resolves it */
	}
	if (pmd_none(pmdval) || pmd_bad(pmdval))
		return no_page_table(vma, flags);

	spinlock_t *ptl;
	pte_t *ptep = pte_offset_map_lock(mm, pmd, address, &ptl);
	pte_t pte = *ptep;
	struct page *page;
	if (!pte_present(pte) || ((flags & FOLL_NUMA) && pte_protnone(pte))) {
		pte_unmap_unlock(ptep, ptl);
		return pte_none(pte) ? no_page_table(vma, flags) : nullptr;
	}
	if ((flags & FOLL_WRITE) && !pte_write(pte) && !((flags & FOLL_COW) && pte_dirty(pte))) {
		pte_unmap_unlock(ptep, ptl);
		return nullptr;
	}
	page = vm_normal_page(vma, address, pte);
	if (!page) {
		if (flags & FOLL_DUMP) {
			page = (struct page *)ERR_PTR(-EFAULT);
			goto out;
		}
		if (is_zero_pfn(pte_pfn(pte))) {
			page = pfn_to_page(pte_pfn(pte));
		} else {
			page = (struct page *)ERR_PTR((flags & FOLL_GET) ? -EFAULT : -EEXIST);
			goto out;
		}
	}
	if (flags & FOLL_GET) {
		if (!try_get_page(page)) {
			page = (struct page *)ERR_PTR(-ENOMEM);
			goto out;
		}
	}
	if (flags & FOLL_TOUCH) {
		if ((flags & FOLL_WRITE) && !pte_dirty(pte) && !PageDirty(page) && !PageAnon(page))
			SetPageDirty(page);
		SetPageReferenced(page);
	}
out:
	pte_unmap_unlock(ptep, ptl);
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
	return 0;
}

long __get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
		      unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
		      struct vm_area_struct **vmas, int *nonblocking)
{
	(void)tsk;
	long ret = 0, i = 0;
	struct vm_area_struct *vma = nullptr;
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
		page = follow_page(vma, start, foll_flags);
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
		if (pages)
			pages[i] = page;
	next_page:
		if (vmas)
			vmas[i] = vma;
		i++;
		start += PAGE_SIZE;
		nr_pages--;
	} while (nr_pages);
out:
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

long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
		    struct page **pages, struct vm_area_struct **vmas)
{
	if (pages)
		gup_flags |= FOLL_GET;
	return __get_user_pages(current, current->mm, start, nr_pages, gup_flags | FOLL_TOUCH, pages,
				vmas, nullptr);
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
	return (int)get_user_pages_unlocked(start, (unsigned long)nr_pages, pages,
					     gup_flags & ~FOLL_LONGTERM);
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
