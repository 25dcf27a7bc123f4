/* Types of the resizable hash table: chain links, bucket tables, parameters and walkers. */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/atomic.h>
#include <quarn/spinlock.h>

struct rhash_head {
	struct rhash_head *next;
};

/* Objects that share a key hang off the first one's next. */
struct rhlist_head {
	struct rhash_head rhead;
	struct rhlist_head *next;
};

/* Opaque bucket slot type: bit 0 is the bucket lock, the rest the first rhash_head. */
struct rhash_lock_head;

struct rhashtable_compare_arg {
	struct rhashtable *ht;
	const void *key;
};

typedef u32 (*rht_hashfn_t)(const void *data, u32 len, u32 seed);
typedef u32 (*rht_obj_hashfn_t)(const void *data, u32 len, u32 seed);
typedef int (*rht_obj_cmpfn_t)(struct rhashtable_compare_arg *arg, const void *obj);

struct rhashtable_params {
	u16 nelem_hint;
	u16 key_len;
	u16 key_offset;
	u16 head_offset;
	unsigned int max_size;
	u16 min_size;
	bool automatic_shrinking;
	rht_hashfn_t hashfn;
	rht_obj_hashfn_t obj_hashfn;
	rht_obj_cmpfn_t obj_cmpfn;
};

struct bucket_table;

struct rhashtable {
	struct bucket_table *tbl;
	unsigned int key_len;
	unsigned int max_elems;
	struct rhashtable_params p;
	bool rhlist;
	/* Resizes run synchronously where a deferred worker would be queued; this flag serialises
	 * them (it also stands for the mutex of destruction). */
	bool rehash_running;
	spinlock_t lock;
	atomic_t nelems;
};

struct rhltable {
	struct rhashtable ht;
};

struct rhashtable_walker {
	struct list_head list;
	struct bucket_table *tbl;
};

struct rhashtable_iter {
	struct rhashtable *ht;
	struct rhash_head *p;
	struct rhlist_head *list;
	struct rhashtable_walker walker;
	unsigned int slot;
	unsigned int skip;
	bool end_of_table;
};
