/* The tree of a file's mappings: interval keys from vm_pgoff and length, order among equals. */
#include <quarn/ktest.h>
#include <quarn/i_mmap.h>
#include <quarn/string.h>

#define NR_V 6
static struct vm_area_struct vit_vmas[NR_V];

static struct vm_area_struct *vit_vma(int i, unsigned long pgoff, unsigned long pages)
{
	struct vm_area_struct *v = &vit_vmas[i];
	memset(v, 0, sizeof(*v));
	v->vm_start = 0x400000UL + (unsigned long)i * 0x100000UL;
	v->vm_end = v->vm_start + pages * PAGE_SIZE;
	v->vm_pgoff = pgoff;
	return v;
}

/* The areas a query returns, as indexes into vit_vmas, in order. */
static int vit_query(struct rb_root_cached *root, unsigned long s, unsigned long l, int *out)
{
	int n = 0;
	struct vm_area_struct *v;
	vma_interval_tree_foreach(v, root, s, l)
		out[n++] = (int)(v - vit_vmas);
	return n;
}

static void lookups_and_order(struct ktest *t)
{
	struct rb_root_cached root = RB_ROOT_CACHED;
	int got[NR_V];
	vma_interval_tree_insert(vit_vma(0, 0, 4), &root);  /* pages 0-3 */
	vma_interval_tree_insert(vit_vma(1, 5, 1), &root);  /* page 5 alone */
	vma_interval_tree_insert(vit_vma(2, 0, 2), &root);  /* pages 0-1, equal start: after 0 */
	vma_interval_tree_insert(vit_vma(3, 10, 8), &root); /* pages 10-17 */

	/* A one-page area is found by a query of exactly its page, and not by its neighbours. */
	KEXPECT_EQ(t, vit_query(&root, 5, 5, got), 1);
	KEXPECT_EQ(t, got[0], 1);
	KEXPECT_EQ(t, vit_query(&root, 4, 4, got), 0);
	KEXPECT_EQ(t, vit_query(&root, 6, 9, got), 0);
	/* Equal first pages come back in insertion order. */
	KEXPECT_EQ(t, vit_query(&root, 1, 1, got), 2);
	KEXPECT_EQ(t, got[0], 0);
	KEXPECT_EQ(t, got[1], 2);
	/* A copy linked after area 0 (as fork does) comes right after it, before area 2. */
	vma_interval_tree_insert_after(vit_vma(4, 0, 4), &vit_vmas[0], &root);
	KEXPECT_EQ(t, vit_query(&root, 0, ~0UL, got), 5);
	KEXPECT_EQ(t, got[0], 0);
	KEXPECT_EQ(t, got[1], 4);
	KEXPECT_EQ(t, got[2], 2);
	KEXPECT_EQ(t, got[3], 1);
	KEXPECT_EQ(t, got[4], 3);
	/* The copy's last page raised the summaries: a query of page 3 finds both long areas. */
	KEXPECT_EQ(t, vit_query(&root, 3, 3, got), 2);
	KEXPECT_EQ(t, got[1], 4);
	/* Removing the leftmost area: a query from page 0 starts at the next one. */
	vma_interval_tree_remove(&vit_vmas[0], &root);
	KEXPECT_EQ(t, vit_query(&root, 0, 0, got), 2);
	KEXPECT_EQ(t, got[0], 4);
	KEXPECT_EQ(t, got[1], 2);
	vma_interval_tree_remove(&vit_vmas[4], &root);
	vma_interval_tree_remove(&vit_vmas[2], &root);
	KEXPECT_EQ(t, vit_query(&root, 0, 9, got), 1);
	KEXPECT_EQ(t, got[0], 1);
	KEXPECT_EQ(t, vit_query(&root, 17, ~0UL, got), 1);
	KEXPECT_EQ(t, got[0], 3);
	vma_interval_tree_remove(&vit_vmas[1], &root);
	vma_interval_tree_remove(&vit_vmas[3], &root);
	KEXPECT_TRUE(t, RB_EMPTY_ROOT(&root.rb_root));
}

KTEST_SUITE(vma_interval_tree,
	    KTEST_CASE(lookups_and_order));
