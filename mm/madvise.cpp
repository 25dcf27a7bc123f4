/*
 * Advice and residency of ranges: madvise, mincore, msync and the mlock family. The flag
 * changes split areas like mprotect does; page-level advice works on the page tables.
 */
#include <quarn/userfaultfd_k.h>
#include <quarn/memory-failure.h>
#include <quarn/swap.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/huge_mm.h>
#include <quarn/mman.h>
#include <quarn/sched.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/capability.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/pending_vm.h>
#include <asm/uaccess.h>
#include <asm/syscall_entries.h>
#include <quarn/ksm.h>
#include <quarn/pagewalk.h>
#include <quarn/pagemap.h>
#include <quarn/pagevec.h>
#include <quarn/rmap.h>
#include <quarn/migrate.h>
#include <quarn/mmu_notifier.h>
#include <quarn/fadvise.h>
#include <quarn/shmem_fs.h>
#include <quarn/hugetlb.h>
#include <quarn/sched/signal.h>
#include <quarn/page_idle.h>
#include <uapi/quarn/falloc.h>
#include "vm_internal.h"

/*
 * Gives [start, end) of vma the flags newflags, splitting it off as needed. *prev becomes the
 * area now covering [start, end). Caller holds mmap_sem written.
 */
static int vma_modify_flags(struct vm_area_struct *vma, struct vm_area_struct **prev,
			    unsigned long start, unsigned long end, unsigned long newflags)
{
	struct mm_struct *mm = vma->vm_mm;
	*prev = vma;
	if (newflags == vma->vm_flags)
		return 0;
	if (start != vma->vm_start) {
		if (mm->map_count >= sysctl_max_map_count)
			return -ENOMEM;
		int err = __split_vma(mm, vma, start, 1);
		if (err)
			return err == -ENOMEM ? -EAGAIN : err;
	}
	if (end != vma->vm_end) {
		if (mm->map_count >= sysctl_max_map_count)
			return -ENOMEM;
		int err = __split_vma(mm, vma, end, 0);
		if (err)
			return err == -ENOMEM ? -EAGAIN : err;
	}
	vma->vm_flags = newflags;
	return 0;
}

/* --- madvise ----------------------------------------------------------------------------------- */

static bool madvise_behavior_valid(int behavior)
{
	switch (behavior) {
	case MADV_DOFORK: case MADV_DONTFORK: case MADV_NORMAL: case MADV_SEQUENTIAL:
	case MADV_RANDOM: case MADV_REMOVE: case MADV_WILLNEED: case MADV_DONTNEED:
	case MADV_FREE: case MADV_COLD: case MADV_PAGEOUT: case MADV_MERGEABLE:
	case MADV_UNMERGEABLE: case MADV_HUGEPAGE: case MADV_NOHUGEPAGE: case MADV_DONTDUMP:
	case MADV_DODUMP: case MADV_WIPEONFORK: case MADV_KEEPONFORK: case MADV_HWPOISON:
	case MADV_SOFT_OFFLINE:
		return true;
	default:
		return false;
	}
}

static bool madvise_need_mmap_write(int behavior)
{
	switch (behavior) {
	case MADV_REMOVE: case MADV_WILLNEED: case MADV_DONTNEED: case MADV_COLD:
	case MADV_PAGEOUT: case MADV_FREE:
		return false;
	default:
		return true;
	}
}

static long madvise_behavior(struct vm_area_struct *vma, struct vm_area_struct **prev,
			     unsigned long start, unsigned long end, int behavior)
{
	unsigned long newflags = vma->vm_flags;
	switch (behavior) {
	case MADV_NORMAL:
		newflags &= ~(VM_RAND_READ | VM_SEQ_READ);
		break;
	case MADV_SEQUENTIAL:
		newflags = (newflags & ~VM_RAND_READ) | VM_SEQ_READ;
		break;
	case MADV_RANDOM:
		newflags = (newflags & ~VM_SEQ_READ) | VM_RAND_READ;
		break;
	case MADV_DONTFORK:
		newflags |= VM_DONTCOPY;
		break;
	case MADV_DOFORK:
		if (vma->vm_flags & VM_IO)
			return -EINVAL;
		newflags &= ~VM_DONTCOPY;
		break;
	case MADV_WIPEONFORK:
		if (vma->vm_file || (vma->vm_flags & VM_SHARED))
			return -EINVAL;
		newflags |= VM_WIPEONFORK;
		break;
	case MADV_KEEPONFORK:
		newflags &= ~VM_WIPEONFORK;
		break;
	case MADV_DONTDUMP:
		newflags |= VM_DONTDUMP;
		break;
	case MADV_DODUMP:
		if (newflags & VM_SPECIAL)
			return -EINVAL;
		newflags &= ~VM_DONTDUMP;
		break;
	case MADV_MERGEABLE:
	case MADV_UNMERGEABLE: {
		long err = ksm_madvise(vma, start, end, behavior, &newflags);
		if (err)
			return err;
		break;
	}
	case MADV_HUGEPAGE:
		newflags = (newflags & ~VM_NOHUGEPAGE) | VM_HUGEPAGE;
		/* khugepaged may now collapse what was faulted in small. */
		khugepaged_enter(vma, newflags);
		break;
	case MADV_NOHUGEPAGE:
		newflags = (newflags & ~VM_HUGEPAGE) | VM_NOHUGEPAGE;
		break;
	}
	return vma_modify_flags(vma, prev, start, end, newflags);
}

/* --- page-level advice: cold, pageout, free ------------------------------------------------- */

struct madvise_walk_private {
	bool pageout;
	bool flush;             /* an entry was made old or clean: the range is flushed at the end */
	struct list_head *page_list; /* pageout: the isolated pages */
};

/*
 * Splits the transparent huge page behind a PTE so that its small pages can be handled one by
 * one. Called with the table unlocked; false when the page stays whole.
 */
static bool madvise_split_compound(struct page *page)
{
	get_page(page);
	if (!trylock_page(page)) {
		put_page(page);
		return false;
	}
	int err = split_huge_page(page);
	unlock_page(page);
	put_page(page);
	return err == 0;
}

static int madvise_cold_or_pageout_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end,
					     struct mm_walk *walk)
{
	struct madvise_walk_private *priv = (struct madvise_walk_private *)walk->private_;
	struct vm_area_struct *vma = walk->vma;
	struct mm_struct *mm = walk->mm;
	if (fatal_signal_pending(current))
		return -EINTR;
	/* A huge mapping is handled through its small entries. */
	if (pmd_large(*pmd) || !(pmd_val(*pmd) & _PAGE_PRESENT))
		split_huge_pmd(vma, pmd, addr);
	pmd_t v = __pmd(READ_ONCE(pmd->pmd));
	if (pmd_none(v) || pmd_large(v) || !(pmd_val(v) & _PAGE_PRESENT) || pmd_bad(v))
		return 0;
	spinlock_t *ptl;
	pte_t *orig_pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
	pte_t *pte = orig_pte;
	for (; addr < end; pte++, addr += PAGE_SIZE) {
		pte_t ptent = *pte;
		if (!pte_present(ptent))
			continue;
		struct page *page = vm_normal_page(vma, addr, ptent);
		if (!page || is_zone_device_page(page))
			continue;
		if (PageTransCompound(page)) {
			if (page_mapcount(page) != 1)
				break;
			pte_unmap_unlock(orig_pte, ptl);
			bool split = madvise_split_compound(page);
			orig_pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
			pte = orig_pte + 0;
			if (!split)
				break;
			/* Look at the same address again, now a small page. */
			pte--;
			addr -= PAGE_SIZE;
			continue;
		}
		/* Pages shared with another mapping are left alone. */
		if (page_mapcount(page) != 1)
			continue;
		if (pte_young(ptent)) {
			ptent = ptep_get_and_clear(pte);
			set_pte_at(mm, addr, pte, pte_mkold(ptent));
			priv->flush = true;
		}
		ClearPageReferenced(page);
		test_and_clear_page_young(page);
		if (priv->pageout) {
			if (!isolate_lru_page(page)) {
				if (PageUnevictable(page))
					putback_lru_page(page);
				else
					list_add(&page->lru, priv->page_list);
			}
		} else {
			deactivate_page(page);
		}
	}
	pte_unmap_unlock(orig_pte, ptl);
	cond_resched();
	return 0;
}

static const struct mm_walk_ops cold_walk_ops = {
	.pmd_entry = madvise_cold_or_pageout_pte_range,
};

static long madvise_cold_or_pageout(struct vm_area_struct *vma, unsigned long start,
				    unsigned long end, bool pageout)
{
	LIST_HEAD(page_list);
	struct madvise_walk_private priv = { pageout, false, &page_list };
	lru_add_drain();
	int err = walk_page_range(vma->vm_mm, start, end, &cold_walk_ops, &priv);
	if (priv.flush)
		flush_tlb_range(vma, start, end);
	/* The young bits are gone from the TLB too: reclaim sees the range unused. */
	if (pageout && !list_empty(&page_list))
		reclaim_pages(&page_list);
	return err;
}

static constexpr unsigned long MADV_COLD_REFUSED = VM_LOCKED | VM_HUGETLB | VM_PFNMAP;

static long madvise_cold(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start_addr,
		  unsigned long end_addr)
{
	*prev = vma;
	if (vma->vm_flags & MADV_COLD_REFUSED)
		return -EINVAL;
	return madvise_cold_or_pageout(vma, start_addr, end_addr, false);
}

/* Page-out of a file's pages is for those who could write the file. */
static bool can_do_pageout(struct vm_area_struct *vma)
{
	if (vma_is_anonymous(vma))
		return true;
	if (!vma->vm_file)
		return false;
	struct inode *inode = file_inode(vma->vm_file);
	return inode_owner_or_capable(inode) || inode_permission(inode, MAY_WRITE) == 0;
}

static long madvise_pageout(struct vm_area_struct *vma, struct vm_area_struct **prev,
		     unsigned long start_addr, unsigned long end_addr)
{
	*prev = vma;
	if (vma->vm_flags & MADV_COLD_REFUSED)
		return -EINVAL;
	if (!can_do_pageout(vma))
		return 0;
	return madvise_cold_or_pageout(vma, start_addr, end_addr, true);
}

static int madvise_free_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end,
				  struct mm_walk *walk)
{
	struct madvise_walk_private *priv = (struct madvise_walk_private *)walk->private_;
	struct vm_area_struct *vma = walk->vma;
	struct mm_struct *mm = walk->mm;
	if (pmd_large(*pmd) || !(pmd_val(*pmd) & _PAGE_PRESENT))
		split_huge_pmd(vma, pmd, addr);
	pmd_t v = __pmd(READ_ONCE(pmd->pmd));
	if (pmd_none(v) || pmd_large(v) || !(pmd_val(v) & _PAGE_PRESENT) || pmd_bad(v))
		return 0;
	spinlock_t *ptl;
	pte_t *orig_pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
	pte_t *pte = orig_pte;
	for (; addr != end; pte++, addr += PAGE_SIZE) {
		pte_t ptent = *pte;
		/* No swap: every entry that is not present is a migration or other special one. */
		if (!pte_present(ptent))
			continue;
		struct page *page = vm_normal_page(vma, addr, ptent);
		if (!page || is_zone_device_page(page))
			continue;
		if (PageTransCompound(page)) {
			if (page_mapcount(page) != 1)
				break;
			pte_unmap_unlock(orig_pte, ptl);
			bool split = madvise_split_compound(page);
			orig_pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
			pte = orig_pte;
			if (!split)
				break;
			pte--;
			addr -= PAGE_SIZE;
			continue;
		}
		if (PageSwapCache(page) || PageDirty(page)) {
			if (!trylock_page(page))
				continue;
			if (page_mapcount(page) != 1) {
				unlock_page(page);
				continue;
			}
			ClearPageDirty(page);
			unlock_page(page);
		}
		if (pte_young(ptent) || pte_dirty(ptent)) {
			ptent = ptep_get_and_clear(pte);
			set_pte_at(mm, addr, pte, pte_mkclean(pte_mkold(ptent)));
			priv->flush = true;
		}
		mark_page_lazyfree(page);
	}
	pte_unmap_unlock(orig_pte, ptl);
	cond_resched();
	return 0;
}

static const struct mm_walk_ops madvise_free_walk_ops = {
	.pmd_entry = madvise_free_pte_range,
};

static long madvise_free_single_vma(struct vm_area_struct *vma, unsigned long start_addr,
			     unsigned long end_addr)
{
	struct mm_struct *mm = vma->vm_mm;
	if (!vma_is_anonymous(vma))
		return -EINVAL;
	unsigned long start = max(vma->vm_start, start_addr);
	if (start >= vma->vm_end)
		return -EINVAL;
	unsigned long end = min(vma->vm_end, end_addr);
	if (end <= vma->vm_start)
		return -EINVAL;
	struct madvise_walk_private priv = { false, false, nullptr };
	lru_add_drain();
	if (get_mm_rss(mm) > mm->hiwater_rss)
		mm->hiwater_rss = get_mm_rss(mm);
	struct mmu_notifier_range range;
	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, vma, mm, start, end);
	mmu_notifier_invalidate_range_start(&range);
	walk_page_range(mm, start, end, &madvise_free_walk_ops, &priv);
	mmu_notifier_invalidate_range_end(&range);
	/* Entries made clean must be seen clean before reclaim looks at them. */
	if (priv.flush)
		flush_tlb_range(vma, start, end);
	return 0;
}

/* --- read-ahead and hole punching ----------------------------------------------------------- */

static long madvise_willneed(struct vm_area_struct *vma, struct vm_area_struct **prev,
			     unsigned long start, unsigned long end)
{
	struct file *file = vma->vm_file;
	*prev = vma;
	/* Anonymous memory and shared memory come back from swap only: there is none here. */
	if (!file || shmem_mapping(file->f_mapping))
		return 0;
	*prev = nullptr; /* mmap_sem is dropped: the walk looks the next area up again */
	loff_t offset = (loff_t)(start - vma->vm_start) + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
	get_file(file);
	struct mm_struct *mm = current->mm;
	up_read(&mm->mmap_sem);
	(void)vfs_fadvise(file, offset, (loff_t)(end - start), POSIX_FADV_WILLNEED);
	fput(file);
	down_read(&mm->mmap_sem);
	return 0;
}

static long madvise_remove(struct vm_area_struct *vma, struct vm_area_struct **prev,
			   unsigned long start, unsigned long end)
{
	*prev = nullptr; /* mmap_sem is dropped */
	if (vma->vm_flags & VM_LOCKED)
		return -EINVAL;
	struct file *f = vma->vm_file;
	if (!f || !f->f_mapping || !f->f_mapping->host)
		return -EINVAL;
	if ((vma->vm_flags & (VM_SHARED | VM_WRITE)) != (VM_SHARED | VM_WRITE))
		return -EACCES;
	loff_t offset = (loff_t)(start - vma->vm_start) + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
	struct mm_struct *mm = current->mm;
	get_file(f);
	if (userfaultfd_remove(vma, start, end))
		up_read(&mm->mmap_sem); /* still held: the monitor did not need it dropped */
	int error = vfs_fallocate(f, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, offset,
				  (loff_t)(end - start));
	fput(f);
	down_read(&mm->mmap_sem);
	return error;
}

static long madvise_vma(struct vm_area_struct *vma, struct vm_area_struct **prev,
			unsigned long start, unsigned long end, int behavior)
{
	switch (behavior) {
	case MADV_REMOVE:
		return madvise_remove(vma, prev, start, end);
	case MADV_WILLNEED:
		return madvise_willneed(vma, prev, start, end);
	case MADV_COLD:
		return madvise_cold(vma, prev, start, end);
	case MADV_PAGEOUT:
		return madvise_pageout(vma, prev, start, end);
	case MADV_DONTNEED:
	case MADV_FREE:
		*prev = vma;
		if (vma->vm_flags & (VM_LOCKED | VM_HUGETLB | VM_PFNMAP))
			return -EINVAL;
		if (!userfaultfd_remove(vma, start, end)) {
			/* The monitor was told with mmap_sem released: the area is looked up anew. */
			struct mm_struct *mm = current->mm;
			down_read(&mm->mmap_sem);
			vma = find_vma(mm, start);
			*prev = vma;
			if (!vma || start < vma->vm_start)
				return -ENOMEM;
			if (vma->vm_flags & (VM_LOCKED | VM_HUGETLB | VM_PFNMAP))
				return -EINVAL;
			if (end > vma->vm_end)
				end = vma->vm_end;
		}
		if (behavior == MADV_FREE)
			return madvise_free_single_vma(vma, start, end);
		zap_page_range(vma, start, end - start);
		return 0;
	default:
		return madvise_behavior(vma, prev, start, end, behavior);
	}
}

/* Error injection: poison (or soft-offline) each page of the range; the caller needs CAP_SYS_ADMIN. */
static long madvise_inject_error(int behavior, unsigned long start, unsigned long end)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	for (; start < end; start += PAGE_SIZE) {
		struct page *page;
		long ret = get_user_pages_fast(start, 1, 0, &page);
		if (ret != 1)
			return ret < 0 ? ret : -EFAULT;
		unsigned long pfn = page_to_pfn(page);
		if (behavior == MADV_SOFT_OFFLINE) {
			pr_info("Soft offlining pfn %#lx at process virtual address %#lx\n", pfn, start);
			ret = soft_offline_page(page, MF_COUNT_INCREASED);
			if (ret)
				return ret;
			continue;
		}
		pr_info("Injecting memory failure for pfn %#lx at process virtual address %#lx\n", pfn,
			start);
		ret = memory_failure(pfn, MF_COUNT_INCREASED);
		if (ret)
			return ret;
	}
	return 0;
}

static long sys_madvise(unsigned long start, size_t len_in, int behavior)
{
	struct mm_struct *mm = current->mm;
	if (!madvise_behavior_valid(behavior))
		return -EINVAL;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (len_in > ~0UL - (PAGE_SIZE - 1))
		return -EINVAL;
	size_t len = PAGE_ALIGN(len_in);
	if (len_in && !len)
		return -EINVAL;
	unsigned long end = start + len;
	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;
	if (behavior == MADV_HWPOISON || behavior == MADV_SOFT_OFFLINE)
		return madvise_inject_error(behavior, start, end);
	if (!mm)
		return -ENOMEM;

	bool write = madvise_need_mmap_write(behavior);
	if (write) {
		if (down_write_killable(&mm->mmap_sem))
			return -EINTR;
		/* A core dump reads the areas as they are: their layout must not change under it. */
		if (READ_ONCE(mm->core_state)) {
			up_write(&mm->mmap_sem);
			return -EINTR;
		}
	} else {
		down_read(&mm->mmap_sem);
	}
	struct vm_area_struct *prev;
	struct vm_area_struct *vma = find_vma_prev(mm, start, &prev);
	if (vma && start > vma->vm_start)
		prev = vma;
	long error = 0;
	int unmapped_error = 0;
	for (;;) {
		error = -ENOMEM;
		if (!vma)
			break;
		if (start < vma->vm_start) {
			unmapped_error = -ENOMEM;
			start = vma->vm_start;
			if (start >= end)
				break;
		}
		unsigned long tmp = min(vma->vm_end, end);
		error = madvise_vma(vma, &prev, start, tmp, behavior);
		if (error)
			break;
		start = tmp;
		if (prev && start < prev->vm_end)
			start = prev->vm_end;
		error = unmapped_error;
		if (start >= end)
			break;
		vma = prev ? prev->vm_next : find_vma(mm, start);
	}
	if (write)
		up_write(&mm->mmap_sem);
	else
		up_read(&mm->mmap_sem);
	return error;
}
SYSCALL_ENTRY64(__x64_sys_madvise, sys_madvise)
SYSCALL_ENTRY32(__ia32_sys_madvise, sys_madvise)

/* --- mincore ------------------------------------------------------------------------------------- */

/* Whether the page at pgoff of mapping is cached and up to date. */
static unsigned char mincore_page(struct address_space *mapping, pgoff_t pgoff)
{
	unsigned char present = 0;
	struct page *page = find_get_page(mapping, pgoff);
	if (page) {
		present = PageUptodate(page) ? 1 : 0;
		put_page(page);
	}
	return present;
}

/* Pages of [addr, end) with no entry: a file's are resident when its cache holds them. */
static void __mincore_unmapped_range(unsigned long addr, unsigned long end,
				     struct vm_area_struct *vma, unsigned char *vec)
{
	unsigned long nr = (end - addr) >> PAGE_SHIFT;
	if (vma->vm_file) {
		pgoff_t pgoff = linear_page_index(vma, addr);
		for (unsigned long i = 0; i < nr; i++, pgoff++)
			vec[i] = mincore_page(vma->vm_file->f_mapping, pgoff);
	} else {
		memset(vec, 0, nr);
	}
}

static int mincore_unmapped_range(unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	unsigned char **cursor = (unsigned char **)walk->private_;
	__mincore_unmapped_range(addr, end, walk->vma, *cursor);
	*cursor += (end - addr) >> PAGE_SHIFT;
	return 0;
}

static int mincore_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	unsigned char **cursor = (unsigned char **)walk->private_;
	unsigned char *vec = *cursor;
	struct vm_area_struct *vma = walk->vma;
	unsigned long nr = (end - addr) >> PAGE_SHIFT;
	spinlock_t *ptl = pmd_lockptr(walk->mm, pmd);
	spin_lock(ptl);
	pmd_t v = *pmd;
	if (pmd_trans_huge(v)) {
		/* Mapped whole, PROT_NONE or hinting entries included. */
		memset(vec, 1, nr);
		spin_unlock(ptl);
		goto out;
	}
	if (pmd_none(v) || !(pmd_val(v) & _PAGE_PRESENT) || pmd_bad(v)) {
		/* Unstable (being changed or migrated huge): as if nothing were mapped. */
		spin_unlock(ptl);
		__mincore_unmapped_range(addr, end, vma, vec);
		goto out;
	}
	{
		pte_t *ptep = pte_offset_map(pmd, addr);
		for (; addr != end; ptep++, addr += PAGE_SIZE, vec++) {
			pte_t pte = *ptep;
			if (pte_none(pte)) {
				spin_unlock(ptl);
				__mincore_unmapped_range(addr, addr + PAGE_SIZE, vma, vec);
				spin_lock(ptl);
			} else {
				/* Present, or a migration or device entry: the data is in memory. */
				*vec = 1;
			}
		}
		pte_unmap(ptep);
		spin_unlock(ptl);
	}
out:
	*cursor += nr;
	cond_resched();
	return 0;
}

static int mincore_hugetlb(pte_t *pte, unsigned long hmask, unsigned long addr, unsigned long end,
			   struct mm_walk *walk)
{
	(void)hmask;
	unsigned char **cursor = (unsigned char **)walk->private_;
	unsigned long nr = (end - addr) >> PAGE_SHIFT;
	unsigned char present = pte && !pte_none(*pte) ? 1 : 0;
	memset(*cursor, present, nr);
	*cursor += nr;
	return 0;
}

static const struct mm_walk_ops mincore_walk_ops = {
	.pmd_entry = mincore_pte_range,
	.pte_hole = mincore_unmapped_range,
	.hugetlb_entry = mincore_hugetlb,
};

/*
 * Whether the caller may learn which pages of vma are cached: for a file it must own the file
 * or be able to write it, since residency tells what others have read.
 */
static bool can_do_mincore(struct vm_area_struct *vma)
{
	if (vma_is_anonymous(vma))
		return true;
	if (!vma->vm_file)
		return false;
	struct inode *inode = file_inode(vma->vm_file);
	return inode_owner_or_capable(inode) || inode_permission(inode, MAY_WRITE) == 0;
}

/* One byte per page of [addr, end) of vma: 1 when the page is resident. */
static void mincore_vma(struct vm_area_struct *vma, unsigned long addr, unsigned long end,
			unsigned char *vec)
{
	if (!can_do_mincore(vma)) {
		/* Reported all resident, without looking. */
		memset(vec, 1, (end - addr) >> PAGE_SHIFT);
		return;
	}
	unsigned char *cursor = vec;
	(void)walk_page_range(vma->vm_mm, addr, end, &mincore_walk_ops, &cursor);
}

static long sys_mincore(unsigned long start, size_t len, user_ptr<unsigned char> vec)
{
	struct mm_struct *mm = current->mm;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (len > TASK_SIZE_MAX || start > TASK_SIZE_MAX - len)
		return -ENOMEM;
	unsigned long pages = (len >> PAGE_SHIFT) + ((len & ~PAGE_MASK) != 0);
	if (!access_ok(vec, pages))
		return -EFAULT;
	if (!mm)
		return -ENOMEM;
	unsigned char *tmp = (unsigned char *)__get_free_page(GFP_USER);
	if (!tmp)
		return -EAGAIN;
	long retval = 0;
	while (pages) {
		down_read(&mm->mmap_sem);
		struct vm_area_struct *vma = find_vma(mm, start);
		if (!vma || start < vma->vm_start) {
			up_read(&mm->mmap_sem);
			retval = -ENOMEM;
			break;
		}
		unsigned long n = min(pages, PAGE_SIZE);
		unsigned long end = min(vma->vm_end, start + (n << PAGE_SHIFT));
		n = (end - start) >> PAGE_SHIFT;
		mincore_vma(vma, start, end, tmp);
		up_read(&mm->mmap_sem);
		if (copy_to_user(vec, tmp, n)) {
			retval = -EFAULT;
			break;
		}
		pages -= n;
		vec = vec + (long)n;
		start += n << PAGE_SHIFT;
	}
	free_page((unsigned long)tmp);
	return retval;
}
SYSCALL_ENTRY64(__x64_sys_mincore, sys_mincore)
SYSCALL_ENTRY32(__ia32_sys_mincore, sys_mincore)

/* --- msync --------------------------------------------------------------------------------------- */

static long sys_msync(unsigned long start, size_t len, int flags)
{
	struct mm_struct *mm = current->mm;
	if (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC))
		return -EINVAL;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if ((flags & MS_ASYNC) && (flags & MS_SYNC))
		return -EINVAL;
	if (len > ~0UL - (PAGE_SIZE - 1))
		return -ENOMEM;
	len = PAGE_ALIGN(len);
	unsigned long end = start + len;
	if (end < start)
		return -ENOMEM;
	if (end == start)
		return 0;
	if (!mm)
		return -ENOMEM;
	long error = -ENOMEM;
	int unmapped_error = 0;
	down_read(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, start);
	for (;;) {
		error = -ENOMEM;
		if (!vma)
			break;
		if (start < vma->vm_start) {
			/* A hole: reported even when nothing is mapped after it. */
			start = vma->vm_start;
			if (start >= end)
				break;
			unmapped_error = -ENOMEM;
		}
		if ((flags & MS_INVALIDATE) && (vma->vm_flags & VM_LOCKED)) {
			error = -EBUSY;
			break;
		}
		loff_t fstart = (loff_t)(start - vma->vm_start) + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
		loff_t fend = fstart + (loff_t)(min(end, vma->vm_end) - start) - 1;
		struct file *file = vma->vm_file;
		start = vma->vm_end;
		if ((flags & MS_SYNC) && file && (vma->vm_flags & VM_SHARED)) {
			get_file(file);
			up_read(&mm->mmap_sem);
			error = vfs_fsync_range(file, fstart, fend, 1);
			fput(file);
			if (error || start >= end)
				goto out;
			down_read(&mm->mmap_sem);
			vma = find_vma(mm, start);
		} else {
			if (start >= end) {
				error = 0;
				break;
			}
			vma = vma->vm_next;
		}
	}
	up_read(&mm->mmap_sem);
out:
	return error ? error : unmapped_error;
}
SYSCALL_ENTRY64(__x64_sys_msync, sys_msync)
SYSCALL_ENTRY32(__ia32_sys_msync, sys_msync)

/* --- mlock ---------------------------------------------------------------------------------------- */

static bool can_do_mlock(void)
{
	return rlimit(RLIMIT_MEMLOCK) != 0 || capable(CAP_IPC_LOCK);
}

/* Sets the lock flags of one piece and counts it in locked_vm. */
static int mlock_fixup(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
		       unsigned long end, unsigned long newflags)
{
	struct mm_struct *mm = vma->vm_mm;
	/* Special areas and the gate are never locked. */
	if (newflags == vma->vm_flags || (vma->vm_flags & VM_SPECIAL)) {
		*prev = vma;
		return 0;
	}
	bool was_locked = vma->vm_flags & VM_LOCKED;
	int ret = vma_modify_flags(vma, prev, start, end, newflags);
	if (ret)
		return ret;
	long nr_pages = (long)((end - start) >> PAGE_SHIFT);
	if (!(newflags & VM_LOCKED))
		nr_pages = -nr_pages;
	else if (was_locked)
		nr_pages = 0;
	mm->locked_vm += (unsigned long)nr_pages;
	/* The pages already there follow: unevictable while locked, evictable after. */
	if (was_locked != !!(newflags & VM_LOCKED)) {
		struct vm_area_struct *locked = find_vma(mm, start);
		if (locked && locked->vm_start <= start)
			mlock_vma_pages_range(locked, start, min(end, locked->vm_end),
					      newflags & VM_LOCKED);
	}
	return 0;
}

static int apply_vma_lock_flags(unsigned long start, size_t len, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	unsigned long end = start + len;
	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;
	struct vm_area_struct *vma = find_vma(mm, start);
	if (!vma || vma->vm_start > start)
		return -ENOMEM;
	struct vm_area_struct *prev = vma->vm_prev;
	if (start > vma->vm_start)
		prev = vma;
	int error = 0;
	for (unsigned long nstart = start;;) {
		unsigned long newflags = (vma->vm_flags & VM_LOCKED_CLEAR_MASK) | flags;
		unsigned long tmp = min(vma->vm_end, end);
		error = mlock_fixup(vma, &prev, nstart, tmp, newflags);
		if (error)
			break;
		nstart = tmp;
		if (nstart < prev->vm_end)
			nstart = prev->vm_end;
		if (nstart >= end)
			break;
		vma = prev->vm_next;
		if (!vma || vma->vm_start != nstart) {
			error = -ENOMEM;
			break;
		}
	}
	return error;
}

static unsigned long count_mm_mlocked_page_nr(struct mm_struct *mm, unsigned long start, size_t len)
{
	unsigned long count = 0, end = start + len;
	for (struct vm_area_struct *vma = find_vma(mm, start); vma && vma->vm_start < end;
	     vma = vma->vm_next) {
		if (!(vma->vm_flags & VM_LOCKED))
			continue;
		count += min(end, vma->vm_end) - max(start, vma->vm_start);
	}
	return count >> PAGE_SHIFT;
}

static int mlock_posix_error(long retval)
{
	if (retval == -EFAULT)
		return -ENOMEM;
	if (retval == -ENOMEM)
		return -EAGAIN;
	return (int)retval;
}

static int do_mlock(unsigned long start, size_t len, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	if (!can_do_mlock())
		return -EPERM;
	if (!mm)
		return -ENOMEM;
	if (len > ~0UL - (PAGE_SIZE - 1) - (start & ~PAGE_MASK))
		return -ENOMEM;
	len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
	start &= PAGE_MASK;
	unsigned long lock_limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
	unsigned long locked = len >> PAGE_SHIFT;
	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;
	locked += mm->locked_vm;
	if (locked > lock_limit && !capable(CAP_IPC_LOCK))
		locked -= count_mm_mlocked_page_nr(mm, start, len);
	int error = -ENOMEM;
	if (locked <= lock_limit || capable(CAP_IPC_LOCK))
		error = apply_vma_lock_flags(start, len, flags);
	up_write(&mm->mmap_sem);
	if (error)
		return error;
	if (!(flags & VM_LOCKONFAULT)) {
		int r = __mm_populate(start, len, 0);
		if (r)
			return mlock_posix_error(r);
	}
	return 0;
}

static long sys_mlock(unsigned long start, size_t len)
{
	return do_mlock(start, len, VM_LOCKED);
}
SYSCALL_ENTRY64(__x64_sys_mlock, sys_mlock)
SYSCALL_ENTRY32(__ia32_sys_mlock, sys_mlock)

static long sys_mlock2(unsigned long start, size_t len, int flags)
{
	if (flags & ~MLOCK_ONFAULT)
		return -EINVAL;
	unsigned long vm_flags = VM_LOCKED;
	if (flags & MLOCK_ONFAULT)
		vm_flags |= VM_LOCKONFAULT;
	return do_mlock(start, len, vm_flags);
}
SYSCALL_ENTRY64(__x64_sys_mlock2, sys_mlock2)
SYSCALL_ENTRY32(__ia32_sys_mlock2, sys_mlock2)

static long sys_munlock(unsigned long start, size_t len)
{
	struct mm_struct *mm = current->mm;
	if (!mm)
		return -ENOMEM;
	if (len > ~0UL - (PAGE_SIZE - 1) - (start & ~PAGE_MASK))
		return -ENOMEM;
	len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
	start &= PAGE_MASK;
	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;
	int ret = apply_vma_lock_flags(start, len, 0);
	up_write(&mm->mmap_sem);
	return ret;
}
SYSCALL_ENTRY64(__x64_sys_munlock, sys_munlock)
SYSCALL_ENTRY32(__ia32_sys_munlock, sys_munlock)

static int apply_mlockall_flags(int flags)
{
	struct mm_struct *mm = current->mm;
	unsigned long to_add = 0;
	mm->def_flags &= VM_LOCKED_CLEAR_MASK;
	if (flags & MCL_FUTURE) {
		mm->def_flags |= VM_LOCKED;
		if (flags & MCL_ONFAULT)
			mm->def_flags |= VM_LOCKONFAULT;
		if (!(flags & MCL_CURRENT))
			return 0;
	}
	if (flags & MCL_CURRENT) {
		to_add |= VM_LOCKED;
		if (flags & MCL_ONFAULT)
			to_add |= VM_LOCKONFAULT;
	}
	struct vm_area_struct *prev = nullptr;
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = prev->vm_next) {
		unsigned long newflags = (vma->vm_flags & VM_LOCKED_CLEAR_MASK) | to_add;
		if (mlock_fixup(vma, &prev, vma->vm_start, vma->vm_end, newflags))
			prev = vma;
		cond_resched();
	}
	return 0;
}

static long sys_mlockall(int flags)
{
	struct mm_struct *mm = current->mm;
	if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT)) || flags == MCL_ONFAULT)
		return -EINVAL;
	if (!can_do_mlock())
		return -EPERM;
	if (!mm)
		return -ENOMEM;
	unsigned long lock_limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;
	int ret = -ENOMEM;
	if (!(flags & MCL_CURRENT) || mm->total_vm <= lock_limit || capable(CAP_IPC_LOCK))
		ret = apply_mlockall_flags(flags);
	up_write(&mm->mmap_sem);
	if (!ret && (flags & MCL_CURRENT) && !(flags & MCL_ONFAULT))
		(void)__mm_populate(0, TASK_SIZE_MAX, 1);
	return ret;
}
SYSCALL_ENTRY64(__x64_sys_mlockall, sys_mlockall)
SYSCALL_ENTRY32(__ia32_sys_mlockall, sys_mlockall)

static long sys_munlockall(void)
{
	struct mm_struct *mm = current->mm;
	if (!mm)
		return -ENOMEM;
	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;
	int ret = apply_mlockall_flags(0);
	up_write(&mm->mmap_sem);
	return ret;
}
extern "C" long __x64_sys_munlockall(const struct pt_regs *regs)
{
	(void)regs;
	return sys_munlockall();
}
SYSCALL_ENTRY32(__ia32_sys_munlockall, sys_munlockall)
