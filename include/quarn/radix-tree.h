/* Radix tree: the older interface to the XArray's node tree, with tags and per-CPU node preloads. */
#pragma once

#include <quarn/xarray.h>

#define radix_tree_root xarray
#define radix_tree_node xa_node

#define RADIX_TREE_MAX_TAGS  XA_MAX_MARKS
#define RADIX_TREE_MAP_SHIFT XA_CHUNK_SHIFT
#define RADIX_TREE_MAP_SIZE  XA_CHUNK_SIZE
#define RADIX_TREE_MAP_MASK  XA_CHUNK_MASK
#define RADIX_TREE_PRELOAD_SIZE 21
#define ROOT_IS_IDR          ((gfp_t)4)
#define ROOT_TAG_SHIFT       23

#define RADIX_TREE_INIT(name, mask) XARRAY_INIT(name, mask)
#define RADIX_TREE(name, mask) struct radix_tree_root name = RADIX_TREE_INIT(name, mask)
#define INIT_RADIX_TREE(root, mask) xa_init_flags(root, mask)

struct radix_tree_preload {
	unsigned int nr;
	struct radix_tree_node *nodes;
};

static inline bool radix_tree_empty(const struct radix_tree_root *root) { return root->xa_head == nullptr; }

void radix_tree_init(void);
__must_check int radix_tree_preload(gfp_t gfp_mask);
__must_check int radix_tree_maybe_preload(gfp_t gfp_mask);
int __radix_tree_preload(gfp_t gfp_mask, unsigned int nr);
int radix_tree_cpu_dead(unsigned int cpu);
unsigned int radix_tree_preload_count(void);
struct radix_tree_node *radix_tree_preload_pop(void);

__must_check int radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item);
void *__radix_tree_lookup(const struct radix_tree_root *root, unsigned long index,
			  struct radix_tree_node **nodep, void ***slotp);
void *radix_tree_lookup(const struct radix_tree_root *root, unsigned long index);
void **radix_tree_lookup_slot(const struct radix_tree_root *root, unsigned long index);
void *radix_tree_delete_item(struct radix_tree_root *root, unsigned long index, void *item);
void *radix_tree_delete(struct radix_tree_root *root, unsigned long index);
void *radix_tree_tag_set(struct radix_tree_root *root, unsigned long index, unsigned int tag);
void *radix_tree_tag_clear(struct radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tag_get(const struct radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tagged(const struct radix_tree_root *root, unsigned int tag);
unsigned int radix_tree_gang_lookup(const struct radix_tree_root *root, void **results,
				    unsigned long first_index, unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(const struct radix_tree_root *root, void **results,
					unsigned long first_index, unsigned int max_items, unsigned int tag);
void radix_tree_node_rcu_free(struct callback_head *head);
