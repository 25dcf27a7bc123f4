/*
 * The interval tree of a file's mappings (address_space.i_mmap) and the helpers that keep
 * file areas linked in it while they are created, split, resized and removed.
 */
#include <quarn/i_mmap.h>
#include <quarn/interval_tree_generic.h>
#include <quarn/mm.h>
#include <quarn/fs.h>

static inline struct vm_area_struct *shared_vma(const struct vma_shared_node *n)
{
	return container_of(const_cast<struct vma_shared_node *>(n), struct vm_area_struct, shared);
}

static unsigned long vma_start_pgoff(const struct vma_shared_node *n)
{
	return shared_vma(n)->vm_pgoff;
}

static unsigned long vma_last_pgoff(const struct vma_shared_node *n)
{
	const struct vm_area_struct *v = shared_vma(n);
	return v->vm_pgoff + ((v->vm_end - v->vm_start) >> PAGE_SHIFT) - 1;
}

using vma_it = interval_tree_impl<vma_shared_node, &vma_shared_node::rb, unsigned long,
				  &vma_shared_node::rb_subtree_last, vma_start_pgoff, vma_last_pgoff>;
using vma_aug = rb_augment_max_ops<vma_shared_node, &vma_shared_node::rb, unsigned long,
				   &vma_shared_node::rb_subtree_last, vma_last_pgoff>;

void vma_interval_tree_insert(struct vm_area_struct *node, struct rb_root_cached *root)
{
	vma_it::insert(&node->shared, root);
}

void vma_interval_tree_insert_after(struct vm_area_struct *node, struct vm_area_struct *prev,
				    struct rb_root_cached *root)
{
	struct rb_node **link;
	struct vma_shared_node *parent = &prev->shared;
	unsigned long last = vma_last_pgoff(&node->shared);
	if (!parent->rb.rb_right) {
		link = &parent->rb.rb_right;
	} else {
		parent = rb_owner<vma_shared_node, &vma_shared_node::rb>(parent->rb.rb_right);
		if (parent->rb_subtree_last < last)
			parent->rb_subtree_last = last;
		while (parent->rb.rb_left) {
			parent = rb_owner<vma_shared_node, &vma_shared_node::rb>(parent->rb.rb_left);
			if (parent->rb_subtree_last < last)
				parent->rb_subtree_last = last;
		}
		link = &parent->rb.rb_left;
	}
	node->shared.rb_subtree_last = last;
	rb_link_node(&node->shared.rb, &parent->rb, link);
	/* A successor is never the leftmost node: the cached leftmost stays. */
	rb_insert_augmented(&node->shared.rb, &root->rb_root, &vma_aug::callbacks);
}

void vma_interval_tree_remove(struct vm_area_struct *node, struct rb_root_cached *root)
{
	vma_it::remove(&node->shared, root);
}

struct vm_area_struct *vma_interval_tree_iter_first(struct rb_root_cached *root, unsigned long start,
						    unsigned long last)
{
	struct vma_shared_node *n = vma_it::iter_first(root, start, last);
	return n ? shared_vma(n) : nullptr;
}

struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *node, unsigned long start,
						   unsigned long last)
{
	struct vma_shared_node *n = vma_it::iter_next(&node->shared, start, last);
	return n ? shared_vma(n) : nullptr;
}

/* --- keeping file areas linked ------------------------------------------------------------ */

/* An unlinked node points at itself: removal of an area that never went in is harmless. */
static inline bool vma_in_file_tree(struct vm_area_struct *vma)
{
	return RB_EMPTY_NODE(&vma->shared.rb) == false && vma->shared.rb.__rb_parent_color != 0;
}

static inline void mark_unlinked(struct vm_area_struct *vma)
{
	RB_CLEAR_NODE(&vma->shared.rb);
}

void vma_link_file(struct vm_area_struct *vma)
{
	struct file *file = vma->vm_file;
	if (!file)
		return;
	struct address_space *mapping = file->f_mapping;
	i_mmap_lock_write(mapping);
	vma_interval_tree_insert(vma, &mapping->i_mmap);
	i_mmap_unlock_write(mapping);
}

void vma_link_file_after(struct vm_area_struct *vma, struct vm_area_struct *orig)
{
	struct file *file = vma->vm_file;
	if (!file)
		return;
	struct address_space *mapping = file->f_mapping;
	i_mmap_lock_write(mapping);
	if (vma_in_file_tree(orig))
		vma_interval_tree_insert_after(vma, orig, &mapping->i_mmap);
	else
		vma_interval_tree_insert(vma, &mapping->i_mmap);
	i_mmap_unlock_write(mapping);
}

void unlink_file_vma(struct vm_area_struct *vma)
{
	struct file *file = vma->vm_file;
	if (!file || !vma_in_file_tree(vma))
		return;
	struct address_space *mapping = file->f_mapping;
	i_mmap_lock_write(mapping);
	vma_interval_tree_remove(vma, &mapping->i_mmap);
	mark_unlinked(vma);
	i_mmap_unlock_write(mapping);
}

void vma_file_range_begin(struct vm_area_struct *vma)
{
	if (!vma->vm_file)
		return;
	struct address_space *mapping = vma->vm_file->f_mapping;
	i_mmap_lock_write(mapping);
	if (vma_in_file_tree(vma))
		vma_interval_tree_remove(vma, &mapping->i_mmap);
	mark_unlinked(vma);
}

void vma_file_range_end(struct vm_area_struct *vma)
{
	if (!vma->vm_file)
		return;
	struct address_space *mapping = vma->vm_file->f_mapping;
	vma_interval_tree_insert(vma, &mapping->i_mmap);
	i_mmap_unlock_write(mapping);
}
