/* Internals shared by the files of the user address-space code. */
#pragma once
#include <quarn/mm.h>
#include <quarn/slab.h>

struct mmu_gather;

/* The caches of the address-space records, created at boot. */
extern struct kmem_cache *mm_cachep;
extern struct kmem_cache *vm_area_cachep;
void vm_area_caches_init(void);

/* The PTE of address when every level exists (not locked), else null. */
pte_t *walk_pte(struct mm_struct *mm, unsigned long address);

/* Copies the raw frame behind a special entry into a kernel page (a private copy on write). */
void copy_raw_frame(void *dst, pte_t pte);

/* Area tree and list maintenance (mmap.cpp); caller holds mmap_sem written. */
void __vma_link_rb(struct mm_struct *mm, struct vm_area_struct *vma, struct rb_node **rb_link,
		   struct rb_node *rb_parent);
int find_vma_links(struct mm_struct *mm, unsigned long addr, unsigned long end,
		   struct vm_area_struct **pprev, struct rb_node ***rb_link,
		   struct rb_node **rb_parent);
void vma_link(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
	      struct rb_node **rb_link, struct rb_node *rb_parent);
void vma_gap_update(struct vm_area_struct *vma);
void vmacache_invalidate(struct mm_struct *mm);
/* Checks the list, tree and gaps of mm against each other; the number of faults found. */
int validate_mm(struct mm_struct *mm);
void vma_do_get_file(struct vm_area_struct *vma);
void vma_do_fput(struct vm_area_struct *vma);
/* Removes one area (closing it, dropping its file) and returns the next. */
struct vm_area_struct *remove_vma(struct vm_area_struct *vma);
/* Unmaps [start, end) of the detached areas from vma on and frees their page tables. */
void unmap_region(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
		  unsigned long start, unsigned long end);
/* Commit charge of an area with these flags, in pages (0 for areas not accounted). */
bool accountable_mapping(struct file *file, vm_flags_t vm_flags);
