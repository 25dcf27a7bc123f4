/*
 * Lists of reclaimable objects split per node, for shrinkers: adding, deleting, counting and
 * walking one node's list under its lock.
 */
#include <quarn/kernel.h>
#include <quarn/list_lru.h>
#include <quarn/shrinker.h>
#include <quarn/slab.h>
#include <quarn/mutex.h>
#include <quarn/mm.h>
#include <asm/pgtable.h>

static LIST_HEAD(list_lrus);
static DEFINE_MUTEX(list_lrus_mutex);

static int lru_item_nid(struct list_head *item)
{
	/* Objects live in the direct map or in vmalloc space; both come from a page of a node. */
	if (!virt_addr_valid(item))
		return first_memory_node;
	return page_to_nid(virt_to_page(item));
}

static struct list_lru_one *list_lru_from_memcg_idx(struct list_lru_node *nlru, int idx)
{
	if (nlru->memcg_lrus && idx >= 0)
		return nlru->memcg_lrus->lru[idx];
	return &nlru->lru;
}

int __memcg_init_list_lru_node(struct list_lru_memcg *memcg_lrus, int begin, int end)
{
	for (int i = begin; i < end; i++) {
		struct list_lru_one *l = (struct list_lru_one *)kmalloc(sizeof(*l), GFP_KERNEL);
		if (!l) {
			while (--i >= begin)
				kfree(memcg_lrus->lru[i]);
			return -ENOMEM;
		}
		INIT_LIST_HEAD(&l->list);
		l->nr_items = 0;
		memcg_lrus->lru[i] = l;
	}
	return 0;
}

/* No memory-controller cache indexes exist in this configuration. */
static constexpr int memcg_nr_cache_ids = 0;

int __list_lru_init(struct list_lru *lru, bool memcg_aware, struct lock_class_key *key,
		    struct shrinker *shrinker)
{
	(void)key;
	lru->shrinker_id = shrinker ? shrinker->id : -1;
	lru->node = (struct list_lru_node *)kcalloc(nr_node_ids, sizeof(*lru->node), GFP_KERNEL);
	if (!lru->node)
		return -ENOMEM;
	for (unsigned i = 0; i < nr_node_ids; i++) {
		spin_lock_init(&lru->node[i].lock);
		INIT_LIST_HEAD(&lru->node[i].lru.list);
		lru->node[i].lru.nr_items = 0;
		lru->node[i].nr_items = 0;
		lru->node[i].memcg_lrus = nullptr;
	}
	lru->memcg_aware = memcg_aware;
	if (memcg_aware) {
		for (unsigned i = 0; i < nr_node_ids; i++) {
			size_t size = sizeof(struct list_lru_memcg) +
				      memcg_nr_cache_ids * sizeof(struct list_lru_one *);
			struct list_lru_memcg *m = (struct list_lru_memcg *)kzalloc(size, GFP_KERNEL);
			if (!m || __memcg_init_list_lru_node(m, 0, memcg_nr_cache_ids)) {
				kfree(m);
				while (i-- > 0)
					kfree(lru->node[i].memcg_lrus);
				kfree(lru->node);
				lru->node = nullptr;
				return -ENOMEM;
			}
			lru->node[i].memcg_lrus = m;
		}
	}
	mutex_lock(&list_lrus_mutex);
	list_add(&lru->list, &list_lrus);
	mutex_unlock(&list_lrus_mutex);
	return 0;
}

void list_lru_destroy(struct list_lru *lru)
{
	if (!lru->node)
		return;
	mutex_lock(&list_lrus_mutex);
	list_del(&lru->list);
	mutex_unlock(&list_lrus_mutex);
	for (unsigned i = 0; i < nr_node_ids; i++) {
		struct list_lru_memcg *m = lru->node[i].memcg_lrus;
		if (!m)
			continue;
		for (int j = 0; j < memcg_nr_cache_ids; j++)
			kfree(m->lru[j]);
		kfree(m);
	}
	kfree(lru->node);
	lru->node = nullptr;
	lru->shrinker_id = -1;
}

bool list_lru_add(struct list_lru *lru, struct list_head *item)
{
	int nid = lru_item_nid(item);
	struct list_lru_node *nlru = &lru->node[nid];
	spin_lock(&nlru->lock);
	if (list_empty(item)) {
		list_add_tail(item, &nlru->lru.list);
		nlru->lru.nr_items++;
		nlru->nr_items++;
		spin_unlock(&nlru->lock);
		return true;
	}
	spin_unlock(&nlru->lock);
	return false;
}

bool list_lru_del(struct list_lru *lru, struct list_head *item)
{
	int nid = lru_item_nid(item);
	struct list_lru_node *nlru = &lru->node[nid];
	spin_lock(&nlru->lock);
	if (!list_empty(item)) {
		list_del_init(item);
		nlru->lru.nr_items--;
		nlru->nr_items--;
		spin_unlock(&nlru->lock);
		return true;
	}
	spin_unlock(&nlru->lock);
	return false;
}

void list_lru_isolate(struct list_lru_one *list, struct list_head *item)
{
	list_del_init(item);
	list->nr_items--;
}

void list_lru_isolate_move(struct list_lru_one *list, struct list_head *item,
			   struct list_head *head)
{
	list_move(item, head);
	list->nr_items--;
}

unsigned long list_lru_count_one(struct list_lru *lru, int nid, struct mem_cgroup *)
{
	struct list_lru_node *nlru = &lru->node[nid];
	spin_lock(&nlru->lock);
	long count = nlru->lru.nr_items;
	spin_unlock(&nlru->lock);
	return count > 0 ? (unsigned long)count : 0;
}

unsigned long list_lru_count_node(struct list_lru *lru, int nid)
{
	long count = READ_ONCE(lru->node[nid].nr_items);
	return count > 0 ? (unsigned long)count : 0;
}

unsigned long list_lru_shrink_count(struct list_lru *lru, struct shrink_control *sc)
{
	return list_lru_count_one(lru, sc->nid, sc->memcg);
}

unsigned long __list_lru_walk_one(struct list_lru_node *nlru, int memcg_idx,
				  list_lru_walk_cb isolate, void *cb_arg,
				  unsigned long *nr_to_walk)
{
	struct list_lru_one *l = list_lru_from_memcg_idx(nlru, memcg_idx);
	struct list_head *item, *n;
	unsigned long isolated = 0;

restart:
	list_for_each_safe(item, n, &l->list) {
		/* The budget goes down first, so that items asking to retry cannot loop forever. */
		if (!*nr_to_walk)
			break;
		--*nr_to_walk;
		enum lru_status ret = isolate(item, l, &nlru->lock, cb_arg);
		switch (ret) {
		case LRU_REMOVED_RETRY:
			BUG_ON(!spin_is_locked(&nlru->lock));
			isolated++;
			nlru->nr_items--;
			goto restart;
		case LRU_REMOVED:
			isolated++;
			nlru->nr_items--;
			break;
		case LRU_ROTATE:
			list_move_tail(item, &l->list);
			break;
		case LRU_SKIP:
			break;
		case LRU_RETRY:
			BUG_ON(!spin_is_locked(&nlru->lock));
			goto restart;
		default:
			BUG();
		}
	}
	return isolated;
}

unsigned long list_lru_walk_one(struct list_lru *lru, int nid, struct mem_cgroup *,
				list_lru_walk_cb isolate, void *cb_arg, unsigned long *nr_to_walk)
{
	struct list_lru_node *nlru = &lru->node[nid];
	spin_lock(&nlru->lock);
	unsigned long ret = __list_lru_walk_one(nlru, -1, isolate, cb_arg, nr_to_walk);
	spin_unlock(&nlru->lock);
	return ret;
}

unsigned long list_lru_walk_one_irq(struct list_lru *lru, int nid, struct mem_cgroup *,
				    list_lru_walk_cb isolate, void *cb_arg,
				    unsigned long *nr_to_walk)
{
	struct list_lru_node *nlru = &lru->node[nid];
	spin_lock_irq(&nlru->lock);
	unsigned long ret = __list_lru_walk_one(nlru, -1, isolate, cb_arg, nr_to_walk);
	spin_unlock_irq(&nlru->lock);
	return ret;
}

unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate,
				 void *cb_arg, unsigned long *nr_to_walk)
{
	unsigned long isolated = list_lru_walk_one(lru, nid, nullptr, isolate, cb_arg, nr_to_walk);
	if (lru->memcg_aware) {
		struct list_lru_node *nlru = &lru->node[nid];
		for (int idx = 0; idx < memcg_nr_cache_ids && *nr_to_walk; idx++) {
			spin_lock(&nlru->lock);
			isolated += __list_lru_walk_one(nlru, idx, isolate, cb_arg, nr_to_walk);
			spin_unlock(&nlru->lock);
		}
	}
	return isolated;
}

unsigned long list_lru_shrink_walk(struct list_lru *lru, struct shrink_control *sc,
				   list_lru_walk_cb isolate, void *cb_arg)
{
	return list_lru_walk_one(lru, sc->nid, sc->memcg, isolate, cb_arg, &sc->nr_to_scan);
}
