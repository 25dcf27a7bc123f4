/*
 * Lists of reclaimable objects, split per node so a shrinker can count and walk only the
 * objects of one node. The object links itself through an embedded list head.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/nodemask.h>

struct mem_cgroup;
struct shrinker;
struct shrink_control;

enum lru_status {
	LRU_REMOVED,       /* removed from the list */
	LRU_REMOVED_RETRY, /* removed; the lock was dropped and retaken */
	LRU_ROTATE,        /* move to the tail */
	LRU_SKIP,          /* leave it */
	LRU_RETRY,         /* kept; the lock was dropped and retaken */
};

struct list_lru_one {
	struct list_head list;
	long nr_items;
};

struct list_lru_memcg {
	struct list_head rcu_pad; /* callback head when the array is replaced */
	struct list_lru_one *lru[];
};

struct list_lru_node {
	spinlock_t lock;
	struct list_lru_one lru;
	struct list_lru_memcg *memcg_lrus;
	long nr_items;
};

struct list_lru {
	struct list_lru_node *node;
	struct list_head list;
	int shrinker_id;
	bool memcg_aware;
};

struct lock_class_key;

int __list_lru_init(struct list_lru *lru, bool memcg_aware, struct lock_class_key *key,
		    struct shrinker *shrinker);
#define list_lru_init(lru) __list_lru_init((lru), false, nullptr, nullptr)
#define list_lru_init_key(lru, key) __list_lru_init((lru), false, (key), nullptr)
#define list_lru_init_memcg(lru, shrinker) __list_lru_init((lru), true, nullptr, (shrinker))
int __memcg_init_list_lru_node(struct list_lru_memcg *memcg_lrus, int begin, int end);
void list_lru_destroy(struct list_lru *lru);

/* Adds item (not on any list) to the list of its node; true when it was added. */
bool list_lru_add(struct list_lru *lru, struct list_head *item);
/* Removes item from its list; true when it was on one. */
bool list_lru_del(struct list_lru *lru, struct list_head *item);
unsigned long list_lru_count_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg);
unsigned long list_lru_count_node(struct list_lru *lru, int nid);
static inline unsigned long list_lru_count(struct list_lru *lru)
{
	unsigned long count = 0;
	int nid;
	for_each_node_state(nid, N_MEMORY)
		count += list_lru_count_node(lru, nid);
	return count;
}
unsigned long list_lru_shrink_count(struct list_lru *lru, struct shrink_control *sc);

void list_lru_isolate(struct list_lru_one *list, struct list_head *item);
void list_lru_isolate_move(struct list_lru_one *list, struct list_head *item,
			   struct list_head *head);

typedef enum lru_status (*list_lru_walk_cb)(struct list_head *item, struct list_lru_one *list,
					    spinlock_t *lock, void *cb_arg);

unsigned long __list_lru_walk_one(struct list_lru_node *nlru, int memcg_idx,
				  list_lru_walk_cb isolate, void *cb_arg,
				  unsigned long *nr_to_walk);
unsigned long list_lru_walk_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg,
				list_lru_walk_cb isolate, void *cb_arg, unsigned long *nr_to_walk);
unsigned long list_lru_walk_one_irq(struct list_lru *lru, int nid, struct mem_cgroup *memcg,
				    list_lru_walk_cb isolate, void *cb_arg,
				    unsigned long *nr_to_walk);
unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate,
				 void *cb_arg, unsigned long *nr_to_walk);
unsigned long list_lru_shrink_walk(struct list_lru *lru, struct shrink_control *sc,
				   list_lru_walk_cb isolate, void *cb_arg);
static inline unsigned long list_lru_walk(struct list_lru *lru, list_lru_walk_cb isolate,
					  void *cb_arg, unsigned long nr_to_walk)
{
	unsigned long isolated = 0;
	int nid;
	for_each_node_state(nid, N_MEMORY) {
		isolated += list_lru_walk_node(lru, nid, isolate, cb_arg, &nr_to_walk);
		if (!nr_to_walk)
			break;
	}
	return isolated;
}
