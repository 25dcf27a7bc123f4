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

/* Fork: a child's area keeps no registration (fork events are not delivered). */
void dup_userfaultfd(struct vm_area_struct *vma);

/* Fills of registered ranges; bytes filled, or an error when nothing was. */
long mcopy_atomic(struct mm_struct *dst_mm, unsigned long dst_start, unsigned long src_start,
		  unsigned long len, bool *mmap_changing);
long mfill_zeropage(struct mm_struct *dst_mm, unsigned long start, unsigned long len,
		    bool *mmap_changing);
