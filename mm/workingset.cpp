/*
 * Working-set detection: an eviction clock per node (inactive_age) ticks with every
 * activation and eviction; a page's eviction stamp is left in its page-cache slot as a shadow
 * entry and tells, when the page comes back, how much of the inactive list passed since. A
 * refault distance no larger than the active list means the page would have stayed had the
 * inactive list been larger: it comes back active.
 *
 * Tree nodes that hold nothing but shadows sit on `shadow_nodes`; a shrinker frees them when
 * they outgrow one node per eight pages of memory. Lock order: the mapping's tree lock, then
 * the list's lock (the shrinker, which holds the list lock, only tries the tree lock).
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/mm_inline.h>
#include <quarn/swap.h>
#include <quarn/xarray.h>
#include <quarn/list_lru.h>
#include <quarn/shrinker.h>
#include <quarn/fs.h>
#include <quarn/vmstat.h>
#include <quarn/sched.h>
#include <quarn/printk.h>

/* Shadow layout above the value tag: working-set flag, node, cgroup id, eviction clock. */
static constexpr unsigned WORKINGSET_SHIFT = 1;
static constexpr unsigned SHADOW_NODE_BITS = 10;
static constexpr unsigned SHADOW_MEMCG_BITS = 16;
static constexpr unsigned EVICTION_SHIFT = WORKINGSET_SHIFT + SHADOW_NODE_BITS + SHADOW_MEMCG_BITS;
static constexpr unsigned EVICTION_BITS = 36;
static constexpr unsigned long EVICTION_MASK = (1UL << EVICTION_BITS) - 1;

static unsigned int bucket_order;

static void *pack_shadow(int memcgid, int nid, unsigned long eviction, bool workingset)
{
	eviction >>= bucket_order;
	eviction &= EVICTION_MASK;
	eviction = (eviction << SHADOW_MEMCG_BITS) | (unsigned long)(memcgid & ((1 << SHADOW_MEMCG_BITS) - 1));
	eviction = (eviction << SHADOW_NODE_BITS) | (unsigned long)(nid & ((1 << SHADOW_NODE_BITS) - 1));
	eviction = (eviction << WORKINGSET_SHIFT) | (workingset ? 1UL : 0UL);
	return xa_mk_value(eviction);
}

static void unpack_shadow(void *shadow, int *memcgidp, int *nidp, unsigned long *evictionp,
			  bool *workingsetp)
{
	unsigned long entry = xa_to_value(shadow);
	*workingsetp = entry & 1;
	entry >>= WORKINGSET_SHIFT;
	*nidp = (int)(entry & ((1UL << SHADOW_NODE_BITS) - 1));
	entry >>= SHADOW_NODE_BITS;
	*memcgidp = (int)(entry & ((1UL << SHADOW_MEMCG_BITS) - 1));
	entry >>= SHADOW_MEMCG_BITS;
	*evictionp = (entry & EVICTION_MASK) << bucket_order;
}

void *workingset_eviction(struct page *page)
{
	struct pglist_data *pgdat = page_pgdat(page);
	unsigned long eviction = (unsigned long)atomic64_add_return(1, &pgdat->lruvec.inactive_age);
	/* No memory controller: every page belongs to cgroup id 0. */
	return pack_shadow(0, pgdat->node_id, eviction, PageWorkingset(page));
}

void workingset_refault(struct page *page, void *shadow)
{
	int memcgid, nid;
	unsigned long eviction;
	bool workingset;

	unpack_shadow(shadow, &memcgid, &nid, &eviction, &workingset);
	if (nid >= MAX_NUMNODES || !node_online(nid))
		return;
	struct pglist_data *pgdat = NODE_DATA(nid);
	if (!pgdat)
		return;
	struct lruvec *lruvec = &pgdat->lruvec;
	unsigned long refault = (unsigned long)atomic_long_read(&lruvec->inactive_age);
	unsigned long active_file = lruvec_lru_size(lruvec, LRU_ACTIVE_FILE, MAX_NR_ZONES - 1);
	/* Masked subtraction: a clock that wrapped still gives the short distance. */
	unsigned long refault_distance = (refault - eviction) & (EVICTION_MASK << bucket_order);

	unsigned long flags;
	local_irq_save(flags);
	__inc_node_state(pgdat, WORKINGSET_REFAULT);
	local_irq_restore(flags);
	if (refault_distance > active_file)
		return;
	SetPageActive(page);
	atomic_long_inc(&lruvec->inactive_age);
	local_irq_save(flags);
	__inc_node_state(pgdat, WORKINGSET_ACTIVATE);
	if (workingset) {
		SetPageWorkingset(page);
		__inc_node_state(pgdat, WORKINGSET_RESTORE);
	}
	local_irq_restore(flags);
}

void workingset_activation(struct page *page)
{
	atomic_long_inc(&page_pgdat(page)->lruvec.inactive_age);
}

/* --- shadow nodes ------------------------------------------------------------------------------ */

static struct list_lru shadow_nodes;

static void mod_shadow_nodes(struct xa_node *node, long delta)
{
	struct page *page = virt_to_page(node);
	__mod_node_page_state(page_pgdat(page), WORKINGSET_NODES, delta);
}

/* Under the mapping's tree lock with interrupts off, whenever a node's counts change. */
void workingset_update_node(struct xa_node *node)
{
	if (node->count && node->count == node->nr_values) {
		if (list_empty(&node->private_list)) {
			list_lru_add(&shadow_nodes, &node->private_list);
			mod_shadow_nodes(node, 1);
		}
	} else {
		if (!list_empty(&node->private_list)) {
			list_lru_del(&shadow_nodes, &node->private_list);
			mod_shadow_nodes(node, -1);
		}
	}
}

static unsigned long count_shadow_nodes(struct shrinker *, struct shrink_control *sc)
{
	unsigned long nodes = list_lru_shrink_count(&shadow_nodes, sc);
	if (!nodes)
		return SHRINK_EMPTY;
	struct pglist_data *pgdat = NODE_DATA(sc->nid);
	unsigned long pages = pgdat ? pgdat->node_present_pages : 0;
	unsigned long limit = pages >> 3; /* a tree node covers 64 slots: one node per 8 pages */
	return nodes <= limit ? 0 : nodes - limit;
}

static enum lru_status shadow_lru_isolate(struct list_head *item, struct list_lru_one *lru,
					  spinlock_t *lru_lock, void *)
{
	struct xa_node *node = container_of(item, struct xa_node, private_list);
	struct address_space *mapping = container_of(node->array, struct address_space, i_pages);
	enum lru_status ret;

	/* The update path nests the list lock inside the tree lock: only try the tree lock. */
	if (!spin_trylock(&mapping->i_pages.xa_lock)) {
		spin_unlock_irq(lru_lock);
		ret = LRU_RETRY;
		goto out;
	}
	list_lru_isolate(lru, item);
	mod_shadow_nodes(node, -1);
	spin_unlock(lru_lock);

	if (WARN_ON_ONCE(!node->nr_values) || WARN_ON_ONCE(node->count != node->nr_values))
		goto out_invalid;
	{
		mapping->nrexceptional -= node->nr_values;
		/* Storing nothing over the node's slot in its parent drops the node. */
		unsigned long index = 0;
		for (struct xa_node *n = node; n->parent; n = n->parent)
			index |= (unsigned long)n->offset << n->parent->shift;
		XA_STATE(xas, node->array, index);
		xas.xa_shift = (unsigned char)(node->shift + XA_CHUNK_SHIFT);
		xas.xa_update = workingset_update_node;
		xas_store(&xas, nullptr);
		__inc_node_state(page_pgdat(virt_to_page(node)), WORKINGSET_NODERECLAIM);
	}
out_invalid:
	spin_unlock_irq(&mapping->i_pages.xa_lock);
	ret = LRU_REMOVED_RETRY;
out:
	cond_resched();
	spin_lock_irq(lru_lock);
	return ret;
}

static unsigned long scan_shadow_nodes(struct shrinker *, struct shrink_control *sc)
{
	return list_lru_walk_one_irq(&shadow_nodes, sc->nid, sc->memcg, shadow_lru_isolate, nullptr,
				     &sc->nr_to_scan);
}

static struct shrinker workingset_shadow_shrinker = {
	.count_objects = count_shadow_nodes,
	.scan_objects = scan_shadow_nodes,
	.batch = 0,
	.seeks = 0,
	.flags = SHRINKER_NUMA_AWARE | SHRINKER_MEMCG_AWARE,
};

static int __init workingset_init(void)
{
	unsigned int timestamp_bits = EVICTION_BITS;
	unsigned int max_order = 0;
	unsigned long pages = totalram_pages();
	if (pages > 1)
		max_order = (unsigned int)fls_long(pages - 1);
	if (max_order > timestamp_bits)
		bucket_order = max_order - timestamp_bits;
	pr_info("workingset: timestamp_bits=%d max_order=%d bucket_order=%u\n", timestamp_bits,
		max_order, bucket_order);

	int ret = prealloc_shrinker(&workingset_shadow_shrinker);
	if (ret)
		return ret;
	ret = list_lru_init_memcg(&shadow_nodes, &workingset_shadow_shrinker);
	if (ret) {
		free_prealloced_shrinker(&workingset_shadow_shrinker);
		return ret;
	}
	register_shrinker_prepared(&workingset_shadow_shrinker);
	return 0;
}
device_initcall(workingset_init);
