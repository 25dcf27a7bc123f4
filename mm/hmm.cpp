/*
 * Heterogeneous memory mirroring: one MMU notifier per mm carries the mirrors of device
 * drivers and the ranges they snapshot. An invalidation marks overlapping ranges invalid and
 * tells each mirror; hmm_range_fault walks the CPU tables of a range into the driver's
 * entries, faulting in what the driver asks for.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/hmm.h>
#include <quarn/err.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sched/mm.h>
#include <quarn/pagewalk.h>
#include <quarn/huge_mm.h>
#include <quarn/hugetlb.h>
#include <quarn/memremap.h>
#include <quarn/migrate.h>
#include <quarn/migrate_device.h>
#include "vm_internal.h"

static struct mmu_notifier *hmm_alloc_notifier(struct mm_struct *mm)
{
	(void)mm;
	struct hmm *hmm = (struct hmm *)kzalloc(sizeof(*hmm), GFP_KERNEL);
	if (!hmm)
		return (struct mmu_notifier *)ERR_PTR(-ENOMEM);
	init_waitqueue_head(&hmm->wq);
	INIT_LIST_HEAD(&hmm->mirrors);
	init_rwsem(&hmm->mirrors_sem);
	spin_lock_init(&hmm->ranges_lock);
	INIT_LIST_HEAD(&hmm->ranges);
	hmm->notifiers = 0;
	return &hmm->mmu_notifier;
}

static void hmm_free_notifier(struct mmu_notifier *mn)
{
	struct hmm *hmm = container_of(mn, struct hmm, mmu_notifier);
	WARN_ON(!list_empty(&hmm->ranges));
	WARN_ON(!list_empty(&hmm->mirrors));
	kfree(hmm);
}

static void hmm_release(struct mmu_notifier *mn, struct mm_struct *mm)
{
	(void)mm;
	struct hmm *hmm = container_of(mn, struct hmm, mmu_notifier);
	WARN_ON(!list_empty(&hmm->ranges));
	down_read(&hmm->mirrors_sem);
	struct hmm_mirror *mirror;
	list_for_each_entry(mirror, &hmm->mirrors, list) {
		if (mirror->ops->release)
			mirror->ops->release(mirror);
	}
	up_read(&hmm->mirrors_sem);
}

static void notifiers_decrement(struct hmm *hmm)
{
	unsigned long flags;
	spin_lock_irqsave(&hmm->ranges_lock, flags);
	hmm->notifiers--;
	if (!hmm->notifiers) {
		struct hmm_range *range;
		list_for_each_entry(range, &hmm->ranges, list) {
			if (range->valid)
				continue;
			range->valid = true;
		}
		wake_up_all(&hmm->wq);
	}
	spin_unlock_irqrestore(&hmm->ranges_lock, flags);
}

static int hmm_invalidate_range_start(struct mmu_notifier *mn,
				      const struct mmu_notifier_range *nrange)
{
	struct hmm *hmm = container_of(mn, struct hmm, mmu_notifier);
	unsigned long flags;
	spin_lock_irqsave(&hmm->ranges_lock, flags);
	hmm->notifiers++;
	struct hmm_range *range;
	list_for_each_entry(range, &hmm->ranges, list) {
		if (nrange->end < range->start || nrange->start >= range->end)
			continue;
		range->valid = false;
	}
	spin_unlock_irqrestore(&hmm->ranges_lock, flags);

	bool blockable = nrange->flags & MMU_NOTIFIER_RANGE_BLOCKABLE;
	if (blockable) {
		down_read(&hmm->mirrors_sem);
	} else if (!down_read_trylock(&hmm->mirrors_sem)) {
		notifiers_decrement(hmm);
		return -EAGAIN;
	}
	int ret = 0;
	struct hmm_mirror *mirror;
	list_for_each_entry(mirror, &hmm->mirrors, list) {
		int rc = mirror->ops->sync_cpu_device_pagetables(mirror, nrange);
		if (rc) {
			if (WARN_ON(blockable || rc != -EAGAIN))
				continue;
			ret = -EAGAIN;
			break;
		}
	}
	up_read(&hmm->mirrors_sem);
	if (ret)
		notifiers_decrement(hmm);
	return ret;
}

static void hmm_invalidate_range_end(struct mmu_notifier *mn,
				     const struct mmu_notifier_range *nrange)
{
	(void)nrange;
	notifiers_decrement(container_of(mn, struct hmm, mmu_notifier));
}

static const struct mmu_notifier_ops hmm_mmu_notifier_ops = {
	.release = hmm_release,
	.invalidate_range_start = hmm_invalidate_range_start,
	.invalidate_range_end = hmm_invalidate_range_end,
	.alloc_notifier = hmm_alloc_notifier,
	.free_notifier = hmm_free_notifier,
};

int hmm_mirror_register(struct hmm_mirror *mirror, struct mm_struct *mm)
{
	if (!mm || !mirror || !mirror->ops)
		return -EINVAL;
	struct mmu_notifier *mn = mmu_notifier_get_locked(&hmm_mmu_notifier_ops, mm);
	if (IS_ERR(mn))
		return (int)PTR_ERR(mn);
	mirror->hmm = container_of(mn, struct hmm, mmu_notifier);
	down_write(&mirror->hmm->mirrors_sem);
	list_add(&mirror->list, &mirror->hmm->mirrors);
	up_write(&mirror->hmm->mirrors_sem);
	return 0;
}

void hmm_mirror_unregister(struct hmm_mirror *mirror)
{
	struct hmm *hmm = mirror->hmm;
	down_write(&hmm->mirrors_sem);
	list_del(&mirror->list);
	up_write(&hmm->mirrors_sem);
	mmu_notifier_put(&hmm->mmu_notifier);
}

int hmm_range_register(struct hmm_range *range, struct hmm_mirror *mirror)
{
	struct hmm *hmm = mirror->hmm;
	range->valid = false;
	range->hmm = nullptr;
	if ((range->start & (PAGE_SIZE - 1)) || (range->end & (PAGE_SIZE - 1)))
		return -EINVAL;
	if (range->start >= range->end)
		return -EINVAL;
	/* The mm must stay while the range is registered. */
	if (!mmget_not_zero(hmm->mmu_notifier.mm))
		return -EFAULT;
	range->hmm = hmm;
	unsigned long flags;
	spin_lock_irqsave(&hmm->ranges_lock, flags);
	list_add(&range->list, &hmm->ranges);
	if (!hmm->notifiers)
		range->valid = true;
	spin_unlock_irqrestore(&hmm->ranges_lock, flags);
	return 0;
}

void hmm_range_unregister(struct hmm_range *range)
{
	struct hmm *hmm = range->hmm;
	unsigned long flags;
	spin_lock_irqsave(&hmm->ranges_lock, flags);
	list_del_init(&range->list);
	spin_unlock_irqrestore(&hmm->ranges_lock, flags);
	mmput(hmm->mmu_notifier.mm);
	range->valid = false;
	memset((void *)&range->hmm, 0x5a, sizeof(range->hmm));
}

struct page *hmm_device_entry_to_page(const struct hmm_range *range, u64 entry)
{
	if (entry == range->values[HMM_PFN_NONE] || entry == range->values[HMM_PFN_ERROR] ||
	    entry == range->values[HMM_PFN_SPECIAL])
		return nullptr;
	if (!(entry & range->flags[HMM_PFN_VALID]))
		return nullptr;
	return pfn_to_page(entry >> range->pfn_shift);
}

/* --- the walk --------------------------------------------------------------------------------- */

struct hmm_vma_walk {
	struct hmm_range *range;
	struct dev_pagemap *pgmap;
	unsigned long last;
	unsigned int flags;
};

static inline u64 hmm_device_entry_from_pfn(const struct hmm_range *range, unsigned long pfn)
{
	return ((u64)pfn << range->pfn_shift) | range->flags[HMM_PFN_VALID];
}

static inline u64 pte_to_hmm_pfn_flags(struct hmm_range *range, pte_t pte)
{
	if (pte_none(pte) || !pte_present(pte) || pte_protnone(pte))
		return 0;
	return pte_write(pte) ? range->flags[HMM_PFN_VALID] | range->flags[HMM_PFN_WRITE] :
				range->flags[HMM_PFN_VALID];
}

static inline u64 pmd_to_hmm_pfn_flags(struct hmm_range *range, pmd_t pmd)
{
	if (!(pmd_val(pmd) & _PAGE_PRESENT))
		return 0;
	return (pmd_val(pmd) & _PAGE_RW) ?
		       range->flags[HMM_PFN_VALID] | range->flags[HMM_PFN_WRITE] :
		       range->flags[HMM_PFN_VALID];
}

/* Whether the driver's request for one page calls for a fault (and of which kind). */
static void hmm_pte_need_fault(const struct hmm_vma_walk *hmm_vma_walk, u64 pfns, u64 cpu_flags,
			       bool *fault, bool *write_fault)
{
	struct hmm_range *range = hmm_vma_walk->range;
	if (hmm_vma_walk->flags & HMM_FAULT_SNAPSHOT)
		return;
	pfns = (pfns & range->pfn_flags_mask) | range->default_flags;
	if (!(pfns & range->flags[HMM_PFN_VALID]))
		return;
	if ((cpu_flags & range->flags[HMM_PFN_DEVICE_PRIVATE])) {
		if (pfns & range->flags[HMM_PFN_DEVICE_PRIVATE]) {
			*write_fault = pfns & range->flags[HMM_PFN_WRITE];
			*fault = true;
		}
		return;
	}
	*fault = !(cpu_flags & range->flags[HMM_PFN_VALID]);
	if ((pfns & range->flags[HMM_PFN_WRITE]) && !(cpu_flags & range->flags[HMM_PFN_WRITE])) {
		*write_fault = true;
		*fault = true;
	}
}

static void hmm_range_need_fault(const struct hmm_vma_walk *hmm_vma_walk, const u64 *pfns,
				 unsigned long npages, u64 cpu_flags, bool *fault, bool *write_fault)
{
	if (hmm_vma_walk->flags & HMM_FAULT_SNAPSHOT) {
		*fault = *write_fault = false;
		return;
	}
	*fault = *write_fault = false;
	for (unsigned long i = 0; i < npages; ++i) {
		hmm_pte_need_fault(hmm_vma_walk, pfns[i], cpu_flags, fault, write_fault);
		if (*write_fault)
			return;
	}
}

static int hmm_vma_do_fault(struct mm_walk *walk, unsigned long addr, bool write_fault, u64 *pfn)
{
	struct hmm_vma_walk *hmm_vma_walk = (struct hmm_vma_walk *)walk->private_;
	struct hmm_range *range = hmm_vma_walk->range;
	struct vm_area_struct *vma = walk->vma;
	unsigned int flags = FAULT_FL_REMOTE;
	if (hmm_vma_walk->flags & HMM_FAULT_ALLOW_RETRY)
		flags |= FAULT_FL_ALLOW_RETRY;
	if (write_fault)
		flags |= FAULT_FL_WRITE;
	if (!vma) {
		*pfn = range->values[HMM_PFN_ERROR];
		return -EFAULT;
	}
	vm_fault_t ret = handle_mm_fault(vma, addr, flags);
	if (ret & VM_FAULT_RETRY)
		return -EAGAIN;
	if (ret & VM_FAULT_ERROR) {
		*pfn = range->values[HMM_PFN_ERROR];
		return -EFAULT;
	}
	return -EBUSY;
}

static int hmm_vma_walk_hole_(unsigned long addr, unsigned long end, bool fault, bool write_fault,
			      struct mm_walk *walk)
{
	struct hmm_vma_walk *hmm_vma_walk = (struct hmm_vma_walk *)walk->private_;
	struct hmm_range *range = hmm_vma_walk->range;
	u64 *pfns = range->pfns;
	unsigned long i = (addr - range->start) >> PAGE_SHIFT;
	hmm_vma_walk->last = addr;
	if (write_fault && walk->vma && !(walk->vma->vm_flags & VM_WRITE))
		return -EPERM;
	for (; addr < end; addr += PAGE_SIZE, i++) {
		pfns[i] = range->values[HMM_PFN_NONE];
		if (fault || write_fault) {
			int ret = hmm_vma_do_fault(walk, addr, write_fault, &pfns[i]);
			if (ret != -EBUSY)
				return ret;
		}
	}
	return (fault || write_fault) ? -EBUSY : 0;
}

static int hmm_vma_walk_hole(unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	struct hmm_vma_walk *hmm_vma_walk = (struct hmm_vma_walk *)walk->private_;
	struct hmm_range *range = hmm_vma_walk->range;
	unsigned long i = (addr - range->start) >> PAGE_SHIFT;
	unsigned long npages = (end - addr) >> PAGE_SHIFT;
	bool fault, write_fault;
	hmm_range_need_fault(hmm_vma_walk, &range->pfns[i], npages, 0, &fault, &write_fault);
	return hmm_vma_walk_hole_(addr, end, fault, write_fault, walk);
}

static int hmm_vma_handle_pte(struct mm_walk *walk, unsigned long addr, unsigned long end,
			      pte_t *ptep, u64 *pfn)
{
	struct hmm_vma_walk *hmm_vma_walk = (struct hmm_vma_walk *)walk->private_;
	struct hmm_range *range = hmm_vma_walk->range;
	bool fault = false, write_fault = false;
	u64 orig_pfn = *pfn;
	pte_t pte = *ptep;
	*pfn = range->values[HMM_PFN_NONE];
	if (pte_none(pte)) {
		hmm_pte_need_fault(hmm_vma_walk, orig_pfn, 0, &fault, &write_fault);
		if (fault || write_fault)
			goto fault;
		return 0;
	}
	if (!pte_present(pte)) {
		if (is_device_private_pte(pte)) {
			u64 cpu_flags = range->flags[HMM_PFN_VALID] | range->flags[HMM_PFN_DEVICE_PRIVATE];
			if (device_private_pte_write(pte))
				cpu_flags |= range->flags[HMM_PFN_WRITE];
			hmm_pte_need_fault(hmm_vma_walk, orig_pfn, cpu_flags, &fault, &write_fault);
			if (fault || write_fault)
				goto fault;
			*pfn = hmm_device_entry_from_pfn(range, page_to_pfn(device_private_pte_page(pte))) |
			       cpu_flags;
			return 0;
		}
		if (is_migration_pte(pte))
			return 0; /* left as "none": the next walk sees the new page */
		/* Poisoned memory: the entry keeps its error value. */
		*pfn = range->values[HMM_PFN_ERROR];
		hmm_vma_walk->last = addr + PAGE_SIZE;
		return -EFAULT;
	}
	{
		u64 cpu_flags = pte_to_hmm_pfn_flags(range, pte);
		hmm_pte_need_fault(hmm_vma_walk, orig_pfn, cpu_flags, &fault, &write_fault);
		if (fault || write_fault)
			goto fault;
		if (pte_val(pte) & _PAGE_DEVMAP) {
			hmm_vma_walk->pgmap = get_dev_pagemap(pte_pfn(pte), hmm_vma_walk->pgmap);
			if (!hmm_vma_walk->pgmap)
				return -EBUSY;
		} else if (pte_special(pte) || is_zero_pfn(pte_pfn(pte))) {
			/* No page a device could use: the entry says so and keeps saying it. */
			*pfn = range->values[HMM_PFN_SPECIAL];
			hmm_vma_walk->last = addr + PAGE_SIZE;
			return -EFAULT;
		}
		*pfn = hmm_device_entry_from_pfn(range, pte_pfn(pte)) | cpu_flags;
		return 0;
	}
fault:
	if (hmm_vma_walk->pgmap) {
		put_dev_pagemap(hmm_vma_walk->pgmap);
		hmm_vma_walk->pgmap = nullptr;
	}
	return hmm_vma_walk_hole_(addr, end, fault, write_fault, walk);
}

static int hmm_vma_walk_pmd(pmd_t *pmdp, unsigned long start, unsigned long end,
			    struct mm_walk *walk)
{
	struct hmm_vma_walk *hmm_vma_walk = (struct hmm_vma_walk *)walk->private_;
	struct hmm_range *range = hmm_vma_walk->range;
	u64 *pfns = range->pfns;
	unsigned long addr = start, i;
again:
	pmd_t pmd = __pmd(READ_ONCE(pmdp->pmd));
	if (pmd_none(pmd))
		return hmm_vma_walk_hole(start, end, walk);
	if (!pmd_present(pmd)) {
		/* Huge migration freezes small entries here: any other such entry is an error. */
		i = (addr - range->start) >> PAGE_SHIFT;
		for (; addr < end; addr += PAGE_SIZE, i++)
			pfns[i] = range->values[HMM_PFN_ERROR];
		return 0;
	}
	if (pmd_large(pmd)) {
		spin_lock(&walk->mm->page_table_lock);
		pmd = *pmdp;
		spin_unlock(&walk->mm->page_table_lock);
		if (!pmd_large(pmd))
			goto again;
		i = (addr - range->start) >> PAGE_SHIFT;
		unsigned long npages = (end - addr) >> PAGE_SHIFT;
		u64 cpu_flags = pmd_to_hmm_pfn_flags(range, pmd);
		bool fault, write_fault;
		hmm_range_need_fault(hmm_vma_walk, &pfns[i], npages, cpu_flags, &fault, &write_fault);
		if (fault || write_fault)
			return hmm_vma_walk_hole_(addr, end, fault, write_fault, walk);
		unsigned long pfn = pmd_pfn(pmd) + ((addr & ~PMD_MASK) >> PAGE_SHIFT);
		for (; addr < end; addr += PAGE_SIZE, i++, pfn++)
			pfns[i] = hmm_device_entry_from_pfn(range, pfn) | cpu_flags;
		hmm_vma_walk->last = end;
		return 0;
	}
	if (pmd_bad(pmd)) {
		i = (addr - range->start) >> PAGE_SHIFT;
		for (; addr < end; addr += PAGE_SIZE, i++)
			pfns[i] = range->values[HMM_PFN_ERROR];
		return 0;
	}
	pte_t *ptep = pte_offset_map(pmdp, addr);
	i = (addr - range->start) >> PAGE_SHIFT;
	for (; addr < end; addr += PAGE_SIZE, ptep++, i++) {
		int r = hmm_vma_handle_pte(walk, addr, end, ptep, &pfns[i]);
		if (r) {
			/* A page reported as an error or special value already moved last past it. */
			if (r != -EFAULT || hmm_vma_walk->last != addr + PAGE_SIZE)
				hmm_vma_walk->last = addr;
			return r;
		}
	}
	if (hmm_vma_walk->pgmap) {
		put_dev_pagemap(hmm_vma_walk->pgmap);
		hmm_vma_walk->pgmap = nullptr;
	}
	hmm_vma_walk->last = addr;
	return 0;
}

static int hmm_vma_walk_hugetlb_entry(pte_t *pte, unsigned long hmask, unsigned long start,
				      unsigned long end, struct mm_walk *walk)
{
	struct hmm_vma_walk *hmm_vma_walk = (struct hmm_vma_walk *)walk->private_;
	struct hmm_range *range = hmm_vma_walk->range;
	unsigned long addr = start, i = (start - range->start) >> PAGE_SHIFT;
	spin_lock(&walk->mm->page_table_lock);
	pte_t entry = *pte;
	spin_unlock(&walk->mm->page_table_lock);
	range->pfns[i] = range->values[HMM_PFN_NONE];
	u64 cpu_flags = pte_to_hmm_pfn_flags(range, entry);
	bool fault = false, write_fault = false;
	hmm_pte_need_fault(hmm_vma_walk, range->pfns[i], cpu_flags, &fault, &write_fault);
	if (fault || write_fault)
		return hmm_vma_walk_hole_(addr, end, fault, write_fault, walk);
	unsigned long pfn = pte_pfn(entry) + ((start & ~hmask) >> PAGE_SHIFT);
	for (; addr < end; addr += PAGE_SIZE, i++, pfn++)
		range->pfns[i] = hmm_device_entry_from_pfn(range, pfn) | cpu_flags;
	hmm_vma_walk->last = end;
	return 0;
}

static const struct mm_walk_ops hmm_walk_ops = {
	.pmd_entry = hmm_vma_walk_pmd,
	.pte_hole = hmm_vma_walk_hole,
	.hugetlb_entry = hmm_vma_walk_hugetlb_entry,
};

static void hmm_pfns_clear(struct hmm_range *range, u64 *pfns, unsigned long addr,
			   unsigned long end)
{
	for (; addr < end; addr += PAGE_SIZE, pfns++)
		*pfns = range->values[HMM_PFN_NONE];
}

long hmm_range_fault(struct hmm_range *range, unsigned int flags)
{
	unsigned long start = range->start, end;
	struct hmm_vma_walk hmm_vma_walk = {};
	struct hmm *hmm = range->hmm;
	struct mm_struct *mm = hmm->mmu_notifier.mm;
	do {
		if (!range->valid)
			return -EBUSY;
		struct vm_area_struct *vma = find_vma(mm, start);
		if (!vma || start < vma->vm_start ||
		    (vma->vm_flags & (VM_IO | VM_PFNMAP | VM_MIXEDMAP)))
			return -EFAULT;
		if (!(vma->vm_flags & VM_READ)) {
			hmm_pfns_clear(range, range->pfns, range->start, range->end);
			return -EPERM;
		}
		hmm_vma_walk.pgmap = nullptr;
		hmm_vma_walk.last = start;
		hmm_vma_walk.flags = flags;
		hmm_vma_walk.range = range;
		end = min(range->end, vma->vm_end);
		int ret;
		do {
			ret = walk_page_range(mm, hmm_vma_walk.last, end, &hmm_walk_ops, &hmm_vma_walk);
			start = hmm_vma_walk.last;
		} while (ret == -EBUSY && range->valid);
		if (ret == -EBUSY && !range->valid)
			ret = -EBUSY;
		if (hmm_vma_walk.pgmap) {
			put_dev_pagemap(hmm_vma_walk.pgmap);
			hmm_vma_walk.pgmap = nullptr;
		}
		if (ret) {
			unsigned long i = (hmm_vma_walk.last - range->start) >> PAGE_SHIFT;
			hmm_pfns_clear(range, &range->pfns[i], hmm_vma_walk.last, range->end);
			return ret;
		}
		/* Every entry up to here is filled, holes included. */
		hmm_vma_walk.last = end;
		start = end;
	} while (start < range->end);
	return (long)((hmm_vma_walk.last - range->start) >> PAGE_SHIFT);
}
