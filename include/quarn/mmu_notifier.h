/*
 * MMU notifiers: secondary users of an address space's translations (device MMUs) hear of
 * range invalidations. No subscriber exists yet, so the hooks cost nothing.
 */
#pragma once
#include <quarn/mm_types.h>

struct mmu_notifier_range {
	struct vm_area_struct *vma;
	struct mm_struct *mm;
	unsigned long start;
	unsigned long end;
	unsigned flags;
	int event;
};

enum mmu_notifier_event {
	MMU_NOTIFY_UNMAP = 0,
	MMU_NOTIFY_CLEAR,
	MMU_NOTIFY_PROTECTION_VMA,
	MMU_NOTIFY_PROTECTION_PAGE,
	MMU_NOTIFY_SOFT_DIRTY,
	MMU_NOTIFY_RELEASE,
};

static inline void mmu_notifier_range_init(struct mmu_notifier_range *range,
					   enum mmu_notifier_event event, unsigned flags,
					   struct vm_area_struct *vma, struct mm_struct *mm,
					   unsigned long start, unsigned long end)
{
	range->vma = vma;
	range->mm = mm;
	range->start = start;
	range->end = end;
	range->flags = flags;
	range->event = event;
}
static inline void mmu_notifier_invalidate_range_start(struct mmu_notifier_range *range) { (void)range; }
static inline void mmu_notifier_invalidate_range_end(struct mmu_notifier_range *range) { (void)range; }
static inline void mmu_notifier_release(struct mm_struct *mm) { (void)mm; }
static inline void mmu_notifier_mm_init(struct mm_struct *mm) { mm->mmu_notifier_mm = nullptr; }
static inline void mmu_notifier_mm_destroy(struct mm_struct *mm) { (void)mm; }
