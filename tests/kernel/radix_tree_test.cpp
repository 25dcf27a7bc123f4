/* Tests of the radix tree interface: insert/lookup/delete, tags, gang lookups and node preloads. */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/gfp.h>
#include <quarn/ktest.h>
#include <quarn/radix-tree.h>

namespace {

int items[8];

void radix_insert_delete(struct ktest *t)
{
	RADIX_TREE(root, GFP_KERNEL);

	KEXPECT_EQ(t, radix_tree_insert(&root, 0, &items[0]), 0);
	KEXPECT_EQ(t, root.xa_head, (void *)&items[0]);
	KEXPECT_EQ(t, radix_tree_insert(&root, 0, &items[1]), -EEXIST);
	KEXPECT_EQ(t, radix_tree_insert(&root, 64, &items[1]), 0);
	KEXPECT_EQ(t, xa_to_node(root.xa_head)->shift, 6);
	KEXPECT_EQ(t, radix_tree_insert(&root, ~0UL, &items[2]), 0);
	KEXPECT_EQ(t, radix_tree_insert(&root, ~0UL, &items[3]), -EEXIST);
	KEXPECT_EQ(t, radix_tree_lookup(&root, 64), (void *)&items[1]);
	KEXPECT_EQ(t, radix_tree_lookup(&root, 65), nullptr);
	void **slot = radix_tree_lookup_slot(&root, ~0UL);
	KASSERT_TRUE(t, slot != nullptr);
	KEXPECT_EQ(t, *slot, (void *)&items[2]);
	KEXPECT_EQ(t, radix_tree_lookup_slot(&root, 3), nullptr);

	KEXPECT_EQ(t, radix_tree_delete_item(&root, 64, &items[5]), nullptr);   /* mismatch: kept */
	KEXPECT_EQ(t, radix_tree_lookup(&root, 64), (void *)&items[1]);
	KEXPECT_EQ(t, radix_tree_delete(&root, 64), (void *)&items[1]);
	KEXPECT_EQ(t, radix_tree_delete(&root, 64), nullptr);
	KEXPECT_EQ(t, radix_tree_delete(&root, ~0UL), (void *)&items[2]);
	KEXPECT_EQ(t, root.xa_head, (void *)&items[0]);        /* shrunk back to the root */
	KEXPECT_EQ(t, radix_tree_delete(&root, 0), (void *)&items[0]);
	KEXPECT_TRUE(t, radix_tree_empty(&root));
}

void radix_tags_and_gang(struct ktest *t)
{
	RADIX_TREE(root, GFP_KERNEL);
	constexpr unsigned long idx[] = {1, 63, 64, 1000, 1UL << 40};
	void *res[8];

	KEXPECT_EQ(t, radix_tree_gang_lookup(&root, res, 0, 8), 0U);
	for (unsigned int i = 0; i < ARRAY_SIZE(idx); i++)
		KEXPECT_EQ(t, radix_tree_insert(&root, idx[i], &items[i]), 0);
	KEXPECT_EQ(t, radix_tree_gang_lookup(&root, res, 0, 0), 0U);
	KEXPECT_EQ(t, radix_tree_gang_lookup(&root, res, 0, 8), 5U);
	for (unsigned int i = 0; i < 5; i++)
		KEXPECT_EQ(t, res[i], (void *)&items[i]);
	KEXPECT_EQ(t, radix_tree_gang_lookup(&root, res, 64, 2), 2U);
	KEXPECT_EQ(t, res[0], (void *)&items[2]);

	KEXPECT_EQ(t, radix_tree_gang_lookup_tag(&root, res, 0, 8, 1), 0U);
	KEXPECT_EQ(t, radix_tree_tag_set(&root, 63, 1), (void *)&items[1]);
	KEXPECT_EQ(t, radix_tree_tag_set(&root, 1UL << 40, 1), (void *)&items[4]);
	KEXPECT_EQ(t, radix_tree_tag_get(&root, 63, 1), 1);
	KEXPECT_EQ(t, radix_tree_tag_get(&root, 64, 1), 0);
	KEXPECT_TRUE(t, radix_tree_tagged(&root, 1));
	KEXPECT_EQ(t, radix_tree_gang_lookup_tag(&root, res, 0, 8, 1), 2U);
	KEXPECT_EQ(t, res[1], (void *)&items[4]);
	KEXPECT_EQ(t, radix_tree_tag_clear(&root, 63, 1), (void *)&items[1]);
	KEXPECT_TRUE(t, radix_tree_tagged(&root, 1));
	KEXPECT_EQ(t, radix_tree_delete(&root, 1UL << 40), (void *)&items[4]);
	KEXPECT_FALSE(t, radix_tree_tagged(&root, 1));
	for (unsigned long i : idx)
		radix_tree_delete(&root, i);
	KEXPECT_TRUE(t, radix_tree_empty(&root));
}

void radix_preload(struct ktest *t)
{
	KEXPECT_EQ(t, radix_tree_preload(GFP_KERNEL), 0);
	KEXPECT_EQ(t, radix_tree_preload_count(), (unsigned int)RADIX_TREE_PRELOAD_SIZE);
	KEXPECT_EQ(t, radix_tree_maybe_preload(GFP_NOWAIT), 0);
	KEXPECT_EQ(t, radix_tree_preload_count(), (unsigned int)RADIX_TREE_PRELOAD_SIZE);
	KEXPECT_EQ(t, radix_tree_cpu_dead(0), 0);
	KEXPECT_EQ(t, radix_tree_preload_count(), 0U);
}

} // namespace

KTEST_SUITE(radix_tree, KTEST_CASE(radix_insert_delete), KTEST_CASE(radix_tags_and_gang), KTEST_CASE(radix_preload));
