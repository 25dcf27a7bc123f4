/* userfaultfd: what the fault paths, fork and the shared-memory code ask of it. */
#pragma once
#include <quarn/mm_types.h>
#include <quarn/mm.h>

struct userfaultfd_ctx;
struct shmem_inode_info;

static inline bool userfaultfd_missing(struct vm_area_struct *vma)
{
	return vma->vm_flags & VM_UFFD_MISSING;
}
static inline bool userfaultfd_armed(struct vm_area_struct *vma)
{
	return vma->vm_flags & (VM_UFFD_MISSING | VM_UFFD_WP);
}

/* A missing page of a registered area: queue the fault for the monitor and wait. */
vm_fault_t handle_userfault(struct vm_fault *vmf, unsigned long reason);

/*
 * Fork: a child's area keeps its registration (with a new context per parent context, in the
 * list fcs local to the fork) when the context asked for fork events, else it loses it. The
 * events are sent by dup_userfaultfd_complete once mmap_sem is released.
 */
int dup_userfaultfd(struct vm_area_struct *vma, struct list_head *fcs);
void dup_userfaultfd_complete(struct list_head *fcs);

/* mremap: remember the moved area's context, then report the move once unlocked. */
void mremap_userfaultfd_prep(struct vm_area_struct *vma, struct vm_userfaultfd_ctx *vm_ctx);
void mremap_userfaultfd_complete(struct vm_userfaultfd_ctx *vm_ctx, unsigned long from,
				 unsigned long to, unsigned long len);

/* Discarding advice: true while mmap_sem is still held (no remove event was sent). */
bool userfaultfd_remove(struct vm_area_struct *vma, unsigned long start, unsigned long end);

/* Unmapping: collect the contexts to tell under mmap_sem, tell them after releasing it. */
int userfaultfd_unmap_prep(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			   struct list_head *uf);
void userfaultfd_unmap_complete(struct mm_struct *mm, struct list_head *uf);

/* Fills of registered ranges; bytes filled, or an error when nothing was. */
long mcopy_atomic(struct mm_struct *dst_mm, unsigned long dst_start, unsigned long src_start,
		  unsigned long len, bool *mmap_changing);
long mfill_zeropage(struct mm_struct *dst_mm, unsigned long start, unsigned long len,
		    bool *mmap_changing);
