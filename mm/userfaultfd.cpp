/*
 * userfaultfd page filling: copies or zero pages installed into still-empty entries of a
 * registered range, never overwriting anything, so that the monitor may race with faults and
 * with other fills. The source page is read before the address space is locked, so the copy
 * may fault freely.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/sched.h>
#include <quarn/sched/mm.h>
#include <quarn/sched/signal.h>
#include <quarn/uaccess.h>
#include <quarn/pagemap.h>
#include <quarn/fs.h>
#include <quarn/rmap.h>
#include <quarn/swap.h>
#include <quarn/mempolicy.h>
#include <quarn/shmem_fs.h>
#include <quarn/userfaultfd_k.h>

static pmd_t *mm_alloc_pmd(struct mm_struct *mm, unsigned long address)
{
	pgd_t *pgd = pgd_offset(mm, address);
	p4d_t *p4d = p4d_offset(pgd, address);
	pud_t *pud = pud_alloc(mm, p4d, address);
	if (!pud)
		return nullptr;
	return pmd_alloc(mm, pud, address);
}

/* One page of a private area: src's contents (zero page when null). */
static int mfill_anon_pte(struct mm_struct *dst_mm, pmd_t *dst_pmd,
			  struct vm_area_struct *dst_vma, unsigned long dst_addr, const void *src)
{
	spinlock_t *ptl;
	pte_t entry;
	struct page *page = nullptr;

	if (src) {
		page = alloc_page_vma(GFP_HIGHUSER_MOVABLE, dst_vma, dst_addr);
		if (!page)
			return -ENOMEM;
		memcpy(page_address(page), src, PAGE_SIZE);
		/* The contents become visible before the entry: the lock release orders them. */
		__SetPageUptodate(page);
		entry = mk_pte(page, dst_vma->vm_page_prot);
		if (dst_vma->vm_flags & VM_WRITE)
			entry = pte_mkwrite(pte_mkdirty(entry));
	} else {
		entry = pte_mkspecial(pfn_pte(my_zero_pfn(dst_addr), dst_vma->vm_page_prot));
	}

	pte_t *dst_pte = pte_offset_map_lock(dst_mm, dst_pmd, dst_addr, &ptl);
	int ret = -EFAULT;
	if (dst_vma->vm_file) {
		/* A private mapping of a shared-memory file: not past its end. */
		struct inode *inode = file_inode(dst_vma->vm_file);
		pgoff_t offset = ((dst_addr - dst_vma->vm_start) >> PAGE_SHIFT) + dst_vma->vm_pgoff;
		if (offset >= (pgoff_t)DIV_ROUND_UP(i_size_read(inode), PAGE_SIZE))
			goto out_unlock;
	}
	ret = -EEXIST;
	if (!pte_none(*dst_pte))
		goto out_unlock;
	if (page) {
		add_mm_counter(dst_mm, MM_ANONPAGES, 1);
		page_add_new_anon_rmap(page, dst_vma, dst_addr, false);
		lru_cache_add_active_or_unevictable(page, dst_vma);
	}
	set_pte_at(dst_mm, dst_addr, dst_pte, entry);
	pte_unmap_unlock(dst_pte, ptl);
	return 0;
out_unlock:
	pte_unmap_unlock(dst_pte, ptl);
	if (page)
		put_page(page);
	return ret;
}

static long __mcopy_atomic(struct mm_struct *dst_mm, unsigned long dst_start,
			   unsigned long src_start, unsigned long len, bool zeropage,
			   bool *mmap_changing)
{
	long copied = 0;
	long err = 0;
	void *buf = nullptr;

	if (!zeropage) {
		buf = (void *)__get_free_page(GFP_KERNEL);
		if (!buf)
			return -ENOMEM;
	}

	for (unsigned long dst_addr = dst_start, src_addr = src_start; dst_addr < dst_start + len;
	     dst_addr += PAGE_SIZE, src_addr += PAGE_SIZE) {
		if (buf && copy_from_user(buf, user_ptr<const void>(src_addr), PAGE_SIZE)) {
			err = -EFAULT;
			break;
		}
		down_read(&dst_mm->mmap_sem);
		err = -EAGAIN;
		if (mmap_changing && READ_ONCE(*mmap_changing))
			goto unlock;
		{
			struct vm_area_struct *dst_vma = find_vma(dst_mm, dst_start);
			err = -ENOENT;
			if (!dst_vma || !dst_vma->vm_userfaultfd_ctx.ctx ||
			    dst_start < dst_vma->vm_start || dst_start + len > dst_vma->vm_end)
				goto unlock;
			err = -EINVAL;
			if (WARN_ON_ONCE(vma_is_anonymous(dst_vma) && (dst_vma->vm_flags & VM_SHARED)))
				goto unlock;
			bool shmem = vma_is_shmem(dst_vma);
			if (!vma_is_anonymous(dst_vma) && !shmem)
				goto unlock;
			err = -ENOMEM;
			if (!(dst_vma->vm_flags & VM_SHARED) && anon_vma_prepare(dst_vma))
				goto unlock;
			pmd_t *dst_pmd = mm_alloc_pmd(dst_mm, dst_addr);
			if (!dst_pmd)
				goto unlock;
			pmd_t dst_pmdval = __pmd(READ_ONCE(dst_pmd->pmd));
			err = -EEXIST;
			if (pmd_present(dst_pmdval) && pmd_large(dst_pmdval))
				goto unlock;
			err = -ENOMEM;
			if (pmd_none(dst_pmdval) && __pte_alloc(dst_mm, dst_pmd))
				goto unlock;
			err = -EFAULT;
			if (pmd_large(__pmd(READ_ONCE(dst_pmd->pmd))))
				goto unlock;
			if ((dst_vma->vm_flags & VM_SHARED) && shmem)
				err = shmem_mfill_atomic_pte(dst_mm, dst_pmd, dst_vma, dst_addr, buf);
			else
				err = mfill_anon_pte(dst_mm, dst_pmd, dst_vma, dst_addr, buf);
		}
unlock:
		up_read(&dst_mm->mmap_sem);
		if (err)
			break;
		copied += PAGE_SIZE;
		if (fatal_signal_pending(current)) {
			err = -EINTR;
			break;
		}
		cond_resched();
	}
	if (buf)
		free_page((unsigned long)buf);
	return copied ? copied : err;
}

long mcopy_atomic(struct mm_struct *dst_mm, unsigned long dst_start, unsigned long src_start,
		  unsigned long len, bool *mmap_changing)
{
	return __mcopy_atomic(dst_mm, dst_start, src_start, len, false, mmap_changing);
}

long mfill_zeropage(struct mm_struct *dst_mm, unsigned long start, unsigned long len,
		    bool *mmap_changing)
{
	return __mcopy_atomic(dst_mm, start, 0, len, true, mmap_changing);
}
