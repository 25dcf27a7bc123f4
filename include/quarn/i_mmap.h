/*
 * The tree of a file's mappings: every area that maps a file sits in the interval tree of
 * its address space (i_mmap), keyed by the file pages [vm_pgoff, vm_pgoff + pages - 1] it
 * maps. Truncation, hole punching and the file half of the reverse map search it under
 * i_mmap_rwsem (read for searches, write for changes).
 */
#pragma once
#include <quarn/fs.h>
#include <quarn/mm_types.h>

void vma_interval_tree_insert(struct vm_area_struct *node, struct rb_root_cached *root);
/* Links node (a copy of prev over the same pages) as prev's in-order successor. */
void vma_interval_tree_insert_after(struct vm_area_struct *node, struct vm_area_struct *prev,
				    struct rb_root_cached *root);
void vma_interval_tree_remove(struct vm_area_struct *node, struct rb_root_cached *root);
struct vm_area_struct *vma_interval_tree_iter_first(struct rb_root_cached *root, unsigned long start,
						    unsigned long last);
struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *node, unsigned long start,
						   unsigned long last);

#define vma_interval_tree_foreach(vma, root, start, last)                                  \
	for (vma = vma_interval_tree_iter_first(root, start, last); vma;                     \
	     vma = vma_interval_tree_iter_next(vma, start, last))

static inline void i_mmap_lock_write(struct address_space *mapping) { down_write(&mapping->i_mmap_rwsem); }
static inline void i_mmap_unlock_write(struct address_space *mapping) { up_write(&mapping->i_mmap_rwsem); }
static inline void i_mmap_lock_read(struct address_space *mapping) { down_read(&mapping->i_mmap_rwsem); }
static inline void i_mmap_unlock_read(struct address_space *mapping) { up_read(&mapping->i_mmap_rwsem); }

/* Whether any area maps the file. */
static inline bool mapping_mapped(struct address_space *mapping)
{
	return READ_ONCE(mapping->i_mmap.rb_root.rb_node) != nullptr;
}

/* Links a file area into its file's tree (no-op for anonymous areas). */
void vma_link_file(struct vm_area_struct *vma);
/* Links a forked copy right after the parent's area, so reverse walks see it after it. */
void vma_link_file_after(struct vm_area_struct *vma, struct vm_area_struct *orig);
/* Takes a file area out of its file's tree (no-op for anonymous areas or unlinked ones). */
void unlink_file_vma(struct vm_area_struct *vma);
/*
 * Changing the range or offset of a linked file area: vma_file_range_begin takes it out of
 * the tree (holding i_mmap_rwsem), vma_file_range_end puts it back with its new key.
 */
void vma_file_range_begin(struct vm_area_struct *vma);
void vma_file_range_end(struct vm_area_struct *vma);

/* Filter of an unmapping walk. */
struct zap_details {
	struct address_space *check_mapping; /* only this file's pages: private copies stay */
	struct page *single_page;            /* the one page being unmapped, if any */
};

/* Unmaps [address, address + size) of one area, through the filter when given. */
void zap_page_range_single(struct vm_area_struct *vma, unsigned long address, unsigned long size,
			   struct zap_details *details);
/* Unmaps file pages [start, start + nr) from every area (nr 0: to the end). */
void unmap_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t nr, bool even_cows);
/* Unmaps one locked page-cache page (a huge page counts as all its pages) from every area. */
void unmap_mapping_page(struct page *page);
