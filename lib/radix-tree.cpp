/* Radix tree: insert, lookup, delete, tags and gang lookups over XArray nodes; the shared node cache and preloads. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/radix-tree.h>
#include <quarn/slab.h>
#include <quarn/percpu.h>
#include <quarn/bug.h>
#include <quarn/string.h>

struct kmem_cache *radix_tree_node_cachep;

static DEFINE_PER_CPU(struct radix_tree_preload, radix_tree_preloads);

/* The node allocation mask lives in the root's flags, without the zone bits. */
static inline gfp_t root_gfp_mask(const struct radix_tree_root *root)
{
	return root->xa_flags & (gfp_t)0x7ffff0;
}

/* Take one node from this CPU's preload store (shared with the ID allocator); NULL when empty. */
struct radix_tree_node *radix_tree_preload_pop(void)
{
	struct radix_tree_preload *rtp = this_cpu_ptr(&radix_tree_preloads);
	struct radix_tree_node *node = rtp->nodes;

	if (!node)
		return nullptr;
	rtp->nodes = node->parent;
	rtp->nr--;
	node->parent = nullptr;
	return node;
}

/*
 * A node for a walk that ran out: a non-blocking mask tries the cache quietly and then falls
 * back on this CPU's preloaded nodes; a blocking mask just allocates.
 */
static struct radix_tree_node *radix_tree_node_alloc(gfp_t gfp)
{
	struct radix_tree_node *node;

	if (!gfpflags_allow_blocking(gfp)) {
		node = (struct radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp | __GFP_NOWARN);
		if (node)
			return node;
		return radix_tree_preload_pop();
	}
	return (struct radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp);
}

int __radix_tree_preload(gfp_t gfp_mask, unsigned int nr)
{
	struct radix_tree_preload *rtp;

	/* Preloaded nodes may end up in any group's tree: never charge them. */
	gfp_mask &= ~__GFP_ACCOUNT;
	rtp = this_cpu_ptr(&radix_tree_preloads);
	while (rtp->nr < nr) {
		struct radix_tree_node *node =
			(struct radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp_mask);

		if (!node)
			return -ENOMEM;
		node->parent = rtp->nodes;
		rtp->nodes = node;
		rtp->nr++;
	}
	return 0;
}

int radix_tree_preload(gfp_t gfp_mask)
{
	WARN_ON_ONCE(!gfpflags_allow_blocking(gfp_mask));
	return __radix_tree_preload(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
}

int radix_tree_maybe_preload(gfp_t gfp_mask)
{
	if (gfpflags_allow_blocking(gfp_mask))
		return __radix_tree_preload(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
	return 0;
}

unsigned int radix_tree_preload_count(void)
{
	return this_cpu_ptr(&radix_tree_preloads)->nr;
}

int radix_tree_cpu_dead(unsigned int cpu)
{
	struct radix_tree_preload *rtp = per_cpu_ptr(&radix_tree_preloads, cpu);

	while (rtp->nr) {
		struct radix_tree_node *node = rtp->nodes;

		rtp->nodes = node->parent;
		kmem_cache_free(radix_tree_node_cachep, node);
		rtp->nr--;
	}
	return 0;
}

void radix_tree_node_rcu_free(struct callback_head *head)
{
	struct radix_tree_node *node = container_of(head, struct radix_tree_node, callback_head);

	memset(node->slots, 0, sizeof(node->slots));
	memset(node->marks, 0, sizeof(node->marks));
	INIT_LIST_HEAD(&node->private_list);
	kmem_cache_free(radix_tree_node_cachep, node);
}

int radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item)
{
	XA_STATE(xas, root, index);

	if (WARN_ON_ONCE(xa_is_internal(item)))
		return -EINVAL;
	for (;;) {
		if (xas_load(&xas))
			return -EEXIST;
		xas_reset(&xas);
		xas_store(&xas, item);
		if (xas_error(&xas) != -ENOMEM)
			break;
		/* Nodes made so far stay in the tree; fetch one more and walk again. */
		xas_destroy(&xas);
		xas.xa_alloc = radix_tree_node_alloc(root_gfp_mask(root));
		if (!xas.xa_alloc)
			return -ENOMEM;
		xas.xa_alloc->parent = nullptr;
		xas_reset(&xas);
	}
	xas_destroy(&xas);
	return xas_error(&xas);
}

void *__radix_tree_lookup(const struct radix_tree_root *root, unsigned long index,
			  struct radix_tree_node **nodep, void ***slotp)
{
	XA_STATE(xas, const_cast<struct radix_tree_root *>(root), index);
	void *entry;

	do {
		entry = xas_load(&xas);
	} while (xa_is_retry(entry) && (xas_reset(&xas), true));
	if (nodep)
		*nodep = xas_is_node(&xas) ? xas.xa_node : nullptr;
	if (slotp) {
		if (xas_invalid(&xas))
			*slotp = nullptr;
		else if (xas.xa_node)
			*slotp = &xas.xa_node->slots[xas.xa_offset];
		else
			*slotp = &const_cast<struct radix_tree_root *>(root)->xa_head;
	}
	return entry;
}

void *radix_tree_lookup(const struct radix_tree_root *root, unsigned long index)
{
	return __radix_tree_lookup(root, index, nullptr, nullptr);
}

void **radix_tree_lookup_slot(const struct radix_tree_root *root, unsigned long index)
{
	void **slot;

	if (!__radix_tree_lookup(root, index, nullptr, &slot))
		return nullptr;
	return slot;
}

void *radix_tree_delete_item(struct radix_tree_root *root, unsigned long index, void *item)
{
	XA_STATE(xas, root, index);
	void *entry = xas_load(&xas);

	if (!entry || (item && entry != item))
		return nullptr;
	xas_reset(&xas);
	xas_store(&xas, nullptr);
	return entry;
}

void *radix_tree_delete(struct radix_tree_root *root, unsigned long index)
{
	return radix_tree_delete_item(root, index, nullptr);
}

void *radix_tree_tag_set(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
	XA_STATE(xas, root, index);
	void *entry = xas_load(&xas);

	if (WARN_ON_ONCE(!entry))
		return nullptr;
	xas_set_mark(&xas, tag);
	return entry;
}

void *radix_tree_tag_clear(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
	XA_STATE(xas, root, index);
	void *entry = xas_load(&xas);

	if (entry)
		xas_clear_mark(&xas, tag);
	return entry;
}

int radix_tree_tag_get(const struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
	XA_STATE(xas, const_cast<struct radix_tree_root *>(root), index);
	void *entry;

	if (!xa_marked(root, tag))
		return 0;
	entry = xas_load(&xas);
	return entry && xas_get_mark(&xas, tag);
}

int radix_tree_tagged(const struct radix_tree_root *root, unsigned int tag)
{
	return xa_marked(root, tag);
}

static unsigned int gang_lookup(const struct radix_tree_root *root, void **results, unsigned long first_index,
				unsigned int max_items, xa_mark_t filter)
{
	XA_STATE(xas, const_cast<struct radix_tree_root *>(root), first_index);
	unsigned int n = 0;

	if (!max_items)
		return 0;
	for (;;) {
		void *entry = filter < XA_MAX_MARKS ? xas_find_marked(&xas, ~0UL, filter) : xas_find(&xas, ~0UL);

		if (!entry)
			break;
		if (xas_retry(&xas, entry))
			continue;
		results[n++] = entry;
		if (n == max_items)
			break;
	}
	return n;
}

unsigned int radix_tree_gang_lookup(const struct radix_tree_root *root, void **results,
				    unsigned long first_index, unsigned int max_items)
{
	return gang_lookup(root, results, first_index, max_items, XA_PRESENT);
}

unsigned int radix_tree_gang_lookup_tag(const struct radix_tree_root *root, void **results,
					unsigned long first_index, unsigned int max_items, unsigned int tag)
{
	if (!radix_tree_tagged(root, tag))
		return 0;
	return gang_lookup(root, results, first_index, max_items, tag);
}

static void radix_tree_node_ctor(void *arg)
{
	struct radix_tree_node *node = (struct radix_tree_node *)arg;

	memset(node, 0, sizeof(*node));
	INIT_LIST_HEAD(&node->private_list);
}

void radix_tree_init(void)
{
	radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(struct radix_tree_node), 0,
						   SLAB_PANIC | SLAB_RECLAIM_ACCOUNT, radix_tree_node_ctor);
}
