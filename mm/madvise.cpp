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

static long madvise_vma(struct vm_area_struct *vma, struct vm_area_struct **prev,
			unsigned long start, unsigned long end, int behavior)
{
	switch (behavior) {
	case MADV_REMOVE:
		*prev = vma;
		if (vma->vm_flags & VM_LOCKED)
			return -EINVAL;
		if (!vma->vm_file)
			return -EINVAL;
		if ((vma->vm_flags & (VM_SHARED | VM_WRITE)) != (VM_SHARED | VM_WRITE))
			return -EACCES;
		return -EOPNOTSUPP;
	case MADV_WILLNEED:
	case MADV_COLD:
	case MADV_PAGEOUT:
		/* Nothing is swapped or read ahead here: the advice is a no-op. */
		*prev = vma;
		return 0;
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
		/* Without lazy freeing, MADV_FREE drops the pages at once as well. */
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

/* --- mincore ------------------------------------------------------------------------------------- */

/* One byte per page of [addr, end) of vma: bit 0 set when a page is mapped. */
static void mincore_vma(struct vm_area_struct *vma, unsigned long addr, unsigned long end,
			unsigned char *vec)
{
	struct mm_struct *mm = vma->vm_mm;
	for (; addr < end; addr += PAGE_SIZE, vec++) {
		pte_t *pte = walk_pte(mm, addr);
		unsigned char present = 0;
		if (pte) {
			spin_lock(&mm->page_table_lock);
			present = pte_present(*pte) ? 1 : 0;
			spin_unlock(&mm->page_table_lock);
		}
		*vec = present;
	}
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
