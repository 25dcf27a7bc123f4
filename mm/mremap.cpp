/*
 * Moving and resizing mappings: page-table entries moved between ranges, areas grown in place
 * or moved to a new place, and the mremap system call.
 */
#include <quarn/userfaultfd_k.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <asm/pat.h>
#include <quarn/huge_mm.h>
#include <quarn/mman.h>
#include <quarn/sched.h>
#include <quarn/rmap.h>
#include <quarn/fs.h>
#include <quarn/capability.h>
#include <quarn/mmu_notifier.h>
#include <quarn/syscalls.h>
#include <quarn/pending_vm.h>
#include <asm/tlbflush.h>
#include "vm_internal.h"

/* The PMD entry of addr with its upper levels allocated, or null. */
static pmd_t *alloc_new_pmd(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	p4d_t *p4d = p4d_offset(pgd, addr);
	pud_t *pud = pud_alloc(mm, p4d, addr);
	if (!pud)
		return nullptr;
	return pmd_alloc(mm, pud, addr);
}

/* The old range's second-level entry at addr, huge or not; null when there is none. */
static pmd_t *find_old_pmd(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	if (pgd_none(*pgd) || pgd_bad(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(p4d_offset(pgd, addr), addr);
	if (pud_none(*pud) || pud_bad(*pud))
		return nullptr;
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_none(*pmd))
		return nullptr;
	return pmd;
}

static pmd_t *get_old_pmd(struct mm_struct *mm, unsigned long addr)
{
	pmd_t *pmd = find_old_pmd(mm, addr);
	if (!pmd)
		return nullptr;
	/* A huge entry moves as small ones. */
	if (pmd_trans_huge(*pmd)) {
		struct vm_area_struct *vma = find_vma(mm, addr);
		if (vma)
			split_huge_pmd(vma, pmd, addr);
	}
	if (pmd_bad(*pmd))
		return nullptr;
	return pmd;
}

/*
 * Moves the entries of [old_addr, old_addr + len) to new_addr, in steps of at most one PTE
 * table on either side, under the page-table lock; the old range is flushed from every TLB
 * before the call returns. Returns how many bytes were moved (less on allocation failure).
 */
unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr,
			       struct vm_area_struct *new_vma, unsigned long new_addr,
			       unsigned long len, bool need_rmap_locks)
{
	(void)need_rmap_locks;
	struct mm_struct *mm = vma->vm_mm;
	unsigned long old_end = old_addr + len, moved = 0;
	struct mmu_notifier_range range;
	mmu_notifier_range_init(&range, MMU_NOTIFY_UNMAP, 0, vma, mm, old_addr, old_end);
	mmu_notifier_invalidate_range_start(&range);
	bool any = false;
	for (unsigned long extent; old_addr < old_end; old_addr += extent, new_addr += extent) {
		cond_resched();
		unsigned long next = (old_addr + PMD_SIZE) & PMD_MASK;
		extent = (next > old_end || next <= old_addr) ? old_end - old_addr : next - old_addr;
		unsigned long new_next = (new_addr + PMD_SIZE) & PMD_MASK;
		if (new_next > new_addr && extent > new_next - new_addr)
			extent = new_next - new_addr;
		if (extent == HPAGE_PMD_SIZE) {
			/* A whole huge entry moves as it is. */
			pmd_t *old_pmd = find_old_pmd(mm, old_addr);
			if (old_pmd && pmd_trans_huge(*old_pmd)) {
				pmd_t *new_pmd = alloc_new_pmd(new_vma->vm_mm, new_addr);
				if (new_pmd && move_huge_pmd(vma, old_addr, new_addr, old_pmd, new_pmd)) {
					moved += extent;
					continue;
				}
			}
		}
		pmd_t *old_pmd = get_old_pmd(mm, old_addr);
		if (!old_pmd) {
			moved += extent;
			continue;
		}
		pmd_t *new_pmd = alloc_new_pmd(new_vma->vm_mm, new_addr);
		if (!new_pmd || pte_alloc(new_vma->vm_mm, new_pmd))
			break;
		spin_lock(&mm->page_table_lock);
		pte_t *old_pte = pte_offset_map(old_pmd, old_addr);
		pte_t *new_pte = pte_offset_map(new_pmd, new_addr);
		for (unsigned long o = old_addr; o < old_addr + extent;
		     o += PAGE_SIZE, old_pte++, new_pte++) {
			if (pte_none(*old_pte))
				continue;
			pte_t pte = ptep_get_and_clear(old_pte);
			any = true;
			set_pte_at(mm, new_addr + (o - old_addr), new_pte, pte);
		}
		spin_unlock(&mm->page_table_lock);
		moved += extent;
	}
	if (any)
		flush_tlb_range(vma, old_end - len, old_end);
	mmu_notifier_invalidate_range_end(&range);
	return moved;
}

/*
 * A copy of *vmap covering [addr, addr + len) at offset pgoff, linked into the space (or the
 * grown neighbour it merged into); null when out of memory.
 */
struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr,
				unsigned long len, unsigned long pgoff, bool *need_rmap_locks)
{
	struct vm_area_struct *vma = *vmap;
	struct mm_struct *mm = vma->vm_mm;
	struct vm_area_struct *prev;
	struct rb_node **rb_link, *rb_parent;
	*need_rmap_locks = false;
	if (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent))
		return nullptr;
	struct vm_area_struct *new_vma = vm_area_dup(vma);
	if (!new_vma)
		return nullptr;
	new_vma->vm_start = addr;
	new_vma->vm_end = addr + len;
	new_vma->vm_pgoff = pgoff;
	if (anon_vma_clone(new_vma, vma)) {
		vm_area_free(new_vma);
		return nullptr;
	}
	if (new_vma->vm_file)
		vma_do_get_file(new_vma);
	if (new_vma->vm_ops && new_vma->vm_ops->open)
		new_vma->vm_ops->open(new_vma);
	vma_link(mm, new_vma, prev, rb_link, rb_parent);
	return new_vma;
}

static unsigned long move_vma(struct vm_area_struct *vma, unsigned long old_addr,
			      unsigned long old_len, unsigned long new_len, unsigned long new_addr,
			      bool *locked, struct vm_userfaultfd_ctx *uf)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long vm_flags = vma->vm_flags;
	if (mm->map_count >= sysctl_max_map_count - 3)
		return (unsigned long)-ENOMEM;
	/* Split first, so that a failure later leaves the old area whole. */
	if (vma->vm_ops && vma->vm_ops->split) {
		int err = vma->vm_ops->split(vma, old_addr);
		if (!err && old_addr + old_len < vma->vm_end)
			err = vma->vm_ops->split(vma, old_addr + old_len);
		if (err)
			return (unsigned long)err;
	}
	unsigned long new_pgoff = vma->vm_pgoff + ((old_addr - vma->vm_start) >> PAGE_SHIFT);
	bool need_rmap_locks;
	struct vm_area_struct *new_vma = copy_vma(&vma, new_addr, new_len, new_pgoff, &need_rmap_locks);
	if (!new_vma)
		return (unsigned long)-ENOMEM;
	unsigned long moved_len = move_page_tables(vma, old_addr, new_vma, new_addr, old_len,
						   need_rmap_locks);
	int err = 0;
	if (moved_len < old_len)
		err = -ENOMEM;
	else if (vma->vm_ops && vma->vm_ops->mremap)
		err = vma->vm_ops->mremap(new_vma);
	if (err) {
		/* Put back what was moved and drop the new area. */
		move_page_tables(new_vma, new_addr, vma, old_addr, moved_len, true);
		(void)do_munmap(mm, new_addr, new_len, nullptr);
		return (unsigned long)err;
	}
	/* A raw-frame area's memory-type reservation moved with its entries. */
	if (unlikely(vma->vm_flags & VM_PFNMAP))
		untrack_pfn_moved(vma);

	/*
	 * The old range goes without giving back its charge: the new area carries it. What is
	 * left of the old area (below, above, or both when the range was inside) keeps its own.
	 */
	unsigned long excess = 0;
	bool split = false;
	if (vm_flags & VM_ACCOUNT) {
		vma->vm_flags &= ~VM_ACCOUNT;
		excess = vma->vm_end - vma->vm_start - old_len;
		if (old_addr > vma->vm_start && old_addr + old_len < vma->vm_end)
			split = true;
	}
	unsigned long hiwater_vm = mm->hiwater_vm;
	vm_stat_account(mm, vma->vm_flags, (long)(new_len >> PAGE_SHIFT));
	if (do_munmap(mm, old_addr, old_len, nullptr) < 0) {
		/* The old range stays mapped: it keeps being charged through the new area. */
		vm_unacct_memory((long)(excess >> PAGE_SHIFT));
		excess = 0;
	}
	mm->hiwater_vm = hiwater_vm;
	if (excess) {
		vma->vm_flags |= VM_ACCOUNT;
		if (split && vma->vm_next)
			vma->vm_next->vm_flags |= VM_ACCOUNT;
	}
	if (vm_flags & VM_LOCKED) {
		mm->locked_vm += new_len >> PAGE_SHIFT;
		*locked = true;
	}
	mremap_userfaultfd_prep(new_vma, uf);
	return new_addr;
}

static struct vm_area_struct *vma_to_resize(unsigned long addr, unsigned long old_len,
					    unsigned long new_len, unsigned long *p)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (!vma || vma->vm_start > addr)
		return (struct vm_area_struct *)ERR_PTR(-EFAULT);
	if (!old_len && !(vma->vm_flags & (VM_SHARED | VM_MAYSHARE))) {
		pr_warn_once("%s (%d): attempted to duplicate a private mapping with mremap.  This is not supported.\n",
			     current->comm, current->pid);
		return (struct vm_area_struct *)ERR_PTR(-EINVAL);
	}
	if (vma->vm_flags & VM_HUGETLB)
		return (struct vm_area_struct *)ERR_PTR(-EINVAL);
	if (old_len > vma->vm_end - addr)
		return (struct vm_area_struct *)ERR_PTR(-EFAULT);
	if (new_len == old_len)
		return vma;
	unsigned long pgoff = (addr - vma->vm_start) >> PAGE_SHIFT;
	pgoff += vma->vm_pgoff;
	if (pgoff + (new_len >> PAGE_SHIFT) < pgoff)
		return (struct vm_area_struct *)ERR_PTR(-EINVAL);
	if (vma->vm_flags & (VM_DONTEXPAND | VM_PFNMAP))
		return (struct vm_area_struct *)ERR_PTR(-EFAULT);
	if (vma->vm_flags & VM_LOCKED) {
		unsigned long locked = mm->locked_vm << PAGE_SHIFT;
		locked += new_len - old_len;
		if (locked > rlimit(RLIMIT_MEMLOCK) && !capable(CAP_IPC_LOCK))
			return (struct vm_area_struct *)ERR_PTR(-EAGAIN);
	}
	if (!may_expand_vm(mm, vma->vm_flags, (new_len - old_len) >> PAGE_SHIFT))
		return (struct vm_area_struct *)ERR_PTR(-ENOMEM);
	if (vma->vm_flags & VM_ACCOUNT) {
		unsigned long charged = (new_len - old_len) >> PAGE_SHIFT;
		if (security_vm_enough_memory_mm(mm, (long)charged))
			return (struct vm_area_struct *)ERR_PTR(-ENOMEM);
		*p = charged;
	}
	return vma;
}

static bool vma_expandable(struct vm_area_struct *vma, unsigned long delta)
{
	unsigned long end = vma->vm_end + delta;
	if (end < vma->vm_end)
		return false;
	if (vma->vm_next && vma->vm_next->vm_start < end)
		return false;
	if (get_unmapped_area(nullptr, vma->vm_start, end - vma->vm_start, 0, MAP_FIXED) & ~PAGE_MASK)
		return false;
	return true;
}

static unsigned long mremap_to(unsigned long addr, unsigned long old_len, unsigned long new_addr,
			       unsigned long new_len, bool *locked, struct vm_userfaultfd_ctx *uf)
{
	struct mm_struct *mm = current->mm;
	unsigned long charged = 0;
	if (new_addr & ~PAGE_MASK)
		return (unsigned long)-EINVAL;
	if (new_len > TASK_SIZE_MAX || new_addr > TASK_SIZE_MAX - new_len)
		return (unsigned long)-EINVAL;
	/* Overlapping ranges (an unsigned comparison of both orders). */
	if (addr + old_len > new_addr && new_addr + new_len > addr)
		return (unsigned long)-EINVAL;
	if (mm->map_count + 2 >= sysctl_max_map_count - 3)
		return (unsigned long)-ENOMEM;
	long ret = do_munmap(mm, new_addr, new_len, nullptr);
	if (ret)
		return (unsigned long)ret;
	if (old_len >= new_len) {
		ret = do_munmap(mm, addr + new_len, old_len - new_len, nullptr);
		if (ret && old_len != new_len)
			return (unsigned long)ret;
		old_len = new_len;
	}
	struct vm_area_struct *vma = vma_to_resize(addr, old_len, new_len, &charged);
	if (IS_ERR(vma))
		return (unsigned long)PTR_ERR(vma);
	unsigned long map_flags = MAP_FIXED | ((vma->vm_flags & VM_MAYSHARE) ? MAP_SHARED : 0);
	unsigned long r = get_unmapped_area(vma->vm_file, new_addr, new_len,
					    vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT),
					    map_flags);
	if (r & ~PAGE_MASK)
		goto out1;
	r = move_vma(vma, addr, old_len, new_len, r, locked, uf);
	if (!(r & ~PAGE_MASK))
		return r;
out1:
	vm_unacct_memory((long)charged);
	return r;
}

static long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len,
		       unsigned long flags, unsigned long new_addr)
{
	struct mm_struct *mm = current->mm;
	unsigned long ret = (unsigned long)-EINVAL, charged = 0;
	bool locked = false, downgraded = false;
	struct vm_userfaultfd_ctx uf = { nullptr };

	if (flags & ~(MREMAP_FIXED | MREMAP_MAYMOVE))
		return -EINVAL;
	if ((flags & MREMAP_FIXED) && !(flags & MREMAP_MAYMOVE))
		return -EINVAL;
	if (addr & ~PAGE_MASK)
		return -EINVAL;
	if (old_len > ~0UL - (PAGE_SIZE - 1) || new_len > ~0UL - (PAGE_SIZE - 1))
		return -ENOMEM;
	old_len = PAGE_ALIGN(old_len);
	new_len = PAGE_ALIGN(new_len);
	if (!new_len)
		return -EINVAL;
	if (!mm)
		return -EFAULT;
	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;

	struct vm_area_struct *vma;
	if (flags & MREMAP_FIXED) {
		ret = mremap_to(addr, old_len, new_addr, new_len, &locked, &uf);
		goto out;
	}
	if (old_len >= new_len) {
		int r = __do_munmap(mm, addr + new_len, old_len - new_len, nullptr, true);
		if (r < 0 && old_len != new_len) {
			ret = (unsigned long)r;
			goto out;
		}
		downgraded = r == 1;
		ret = addr;
		goto out;
	}
	vma = vma_to_resize(addr, old_len, new_len, &charged);
	if (IS_ERR(vma)) {
		ret = (unsigned long)PTR_ERR(vma);
		goto out;
	}
	if (old_len == vma->vm_end - addr && vma_expandable(vma, new_len - old_len)) {
		long pages = (long)((new_len - old_len) >> PAGE_SHIFT);
		if (vma_adjust(vma, vma->vm_start, addr + new_len, vma->vm_pgoff, nullptr)) {
			ret = (unsigned long)-ENOMEM;
			goto out;
		}
		vm_stat_account(mm, vma->vm_flags, pages);
		if (vma->vm_flags & VM_LOCKED) {
			mm->locked_vm += (unsigned long)pages;
			locked = true;
			new_addr = addr;
		}
		ret = addr;
		goto out;
	}
	ret = (unsigned long)-ENOMEM;
	if (flags & MREMAP_MAYMOVE) {
		unsigned long map_flags = (vma->vm_flags & VM_MAYSHARE) ? MAP_SHARED : 0;
		new_addr = get_unmapped_area(vma->vm_file, 0, new_len,
					     vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT),
					     map_flags);
		if (new_addr & ~PAGE_MASK) {
			ret = new_addr;
			goto out;
		}
		ret = move_vma(vma, addr, old_len, new_len, new_addr, &locked, &uf);
	}
out:
	if (ret & ~PAGE_MASK) {
		vm_unacct_memory((long)charged);
		locked = false;
	}
	if (downgraded)
		up_read(&mm->mmap_sem);
	else
		up_write(&mm->mmap_sem);
	if (locked && new_len > old_len)
		mm_populate(new_addr + old_len, new_len - old_len);
	mremap_userfaultfd_complete(&uf, addr, ret, old_len);
	return (long)ret;
}
SYSCALL_ENTRY64(__x64_sys_mremap, sys_mremap)
SYSCALL_ENTRY32(__ia32_sys_mremap, sys_mremap)
