/*
 * Resizable hash table: lookups without locks, inserts and removals that lock one bucket through
 * bit 0 of its slot, and growth/shrinking into a new bucket table. With no RCU or work queue yet,
 * reads are plain reads kept in publication order, and a resize runs synchronously where it
 * would otherwise be handed to a worker; a table replaced by a resize is freed at once, so no
 * insert or remove may run between rhashtable_walk_start and rhashtable_walk_stop.
 */
#pragma once
#include <quarn/rhashtable-types.h>
#include <quarn/jhash.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/string.h>
#include <quarn/kernel.h>

#define RHT_ELASTICITY 16u

struct bucket_table {
	unsigned int size;
	unsigned int nest;
	u32 hash_rnd;
	struct list_head walkers;
	struct callback_head rcu;
	struct bucket_table *future_tbl;
	alignas(64) struct rhash_lock_head *buckets[];
};

/* The end of a chain: the bucket's own address with bit 0 set. */
#define RHT_NULLS_MARKER(ptr) ((void *)((unsigned long)(ptr) | 1UL))
#define INIT_RHT_NULLS_HEAD(ptr) ((ptr) = (typeof(ptr))RHT_NULLS_MARKER(&(ptr)))

static inline bool rht_is_a_nulls(const struct rhash_head *p) { return ((unsigned long)p & 1UL) != 0; }

static inline void *rht_obj(const struct rhashtable *ht, const struct rhash_head *he)
{
	return (char *)he - ht->p.head_offset;
}

static inline unsigned int rht_bucket_index(const struct bucket_table *tbl, unsigned int hash)
{
	return hash & (tbl->size - 1);
}

/*
 * The hash of a key. The table's own copy of the parameters decides (the default hash and its
 * length unit were fixed at init), so the inline paths and the slow path always agree.
 */
static inline unsigned int rht_key_get_hash(struct rhashtable *ht, const void *key,
					    const struct rhashtable_params &, unsigned int hash_rnd)
{
	return ht->p.hashfn(key, ht->key_len, hash_rnd);
}

static inline unsigned int rht_key_hashfn(struct rhashtable *ht, const struct bucket_table *tbl,
					  const void *key, const struct rhashtable_params &params)
{
	return rht_bucket_index(tbl, rht_key_get_hash(ht, key, params, tbl->hash_rnd));
}

static inline unsigned int rht_head_hashfn(struct rhashtable *ht, const struct bucket_table *tbl,
					   const struct rhash_head *he, const struct rhashtable_params &params)
{
	const char *ptr = (const char *)rht_obj(ht, he);
	if (ht->p.obj_hashfn)
		return rht_bucket_index(tbl, ht->p.obj_hashfn(ptr, ht->p.key_len, tbl->hash_rnd));
	return rht_key_hashfn(ht, tbl, ptr + ht->p.key_offset, params);
}

static inline bool rht_grow_above_75(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return (unsigned int)atomic_read(&ht->nelems) > (tbl->size / 4 * 3) &&
	       (!ht->p.max_size || tbl->size < ht->p.max_size);
}
static inline bool rht_shrink_below_30(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return (unsigned int)atomic_read(&ht->nelems) < (tbl->size * 3 / 10) && tbl->size > ht->p.min_size;
}
static inline bool rht_grow_above_100(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return (unsigned int)atomic_read(&ht->nelems) > tbl->size &&
	       (!ht->p.max_size || tbl->size < ht->p.max_size);
}
static inline bool rht_grow_above_max(const struct rhashtable *ht, const struct bucket_table *)
{
	return (unsigned int)atomic_read(&ht->nelems) >= ht->max_elems;
}

struct rhash_lock_head **rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash);
struct rhash_lock_head **__rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash);
struct rhash_lock_head **rht_bucket_nested_insert(struct rhashtable *ht, struct bucket_table *tbl,
						  unsigned int hash);

static inline struct rhash_lock_head **rht_bucket_var(struct bucket_table *tbl, unsigned int hash)
{
	return unlikely(tbl->nest) ? __rht_bucket_nested(tbl, hash) : &tbl->buckets[hash];
}
static inline struct rhash_lock_head *const *rht_bucket(const struct bucket_table *tbl, unsigned int hash)
{
	return unlikely(tbl->nest) ? rht_bucket_nested(tbl, hash) : &tbl->buckets[hash];
}
static inline struct rhash_lock_head **rht_bucket_insert(struct rhashtable *ht, struct bucket_table *tbl,
							 unsigned int hash)
{
	return unlikely(tbl->nest) ? rht_bucket_nested_insert(ht, tbl, hash) : &tbl->buckets[hash];
}

/* Bucket bit lock. There are no soft interrupts yet, so only the bit is taken. */
static inline void rht_lock(struct bucket_table *, struct rhash_lock_head **bkt)
{
	unsigned long *w = (unsigned long *)bkt;
	while (__atomic_fetch_or(w, 1UL, __ATOMIC_ACQUIRE) & 1UL)
		while (__atomic_load_n(w, __ATOMIC_RELAXED) & 1UL)
			cpu_relax();
}
static inline void rht_unlock(struct bucket_table *, struct rhash_lock_head **bkt)
{
	__atomic_fetch_and((unsigned long *)bkt, ~1UL, __ATOMIC_RELEASE);
}

/* First entry of a bucket, or the bucket's nulls marker when it is empty. */
static inline struct rhash_head *__rht_ptr(struct rhash_lock_head *p, struct rhash_lock_head *const *bkt)
{
	unsigned long v = (unsigned long)p & ~1UL;
	return (struct rhash_head *)(v ? v : (unsigned long)RHT_NULLS_MARKER(bkt));
}
static inline struct rhash_head *rht_ptr_rcu(struct rhash_lock_head *const *bkt)
{
	return __rht_ptr(__atomic_load_n(bkt, __ATOMIC_ACQUIRE), bkt);
}
/* Caller holds the bucket lock. */
static inline struct rhash_head *rht_ptr(struct rhash_lock_head *const *bkt) { return __rht_ptr(*bkt, bkt); }
static inline struct rhash_head *rht_ptr_exclusive(struct rhash_lock_head *const *bkt) { return __rht_ptr(*bkt, bkt); }

/* Store a new first entry keeping the lock bit (the caller holds it). */
static inline void rht_assign_locked(struct rhash_lock_head **bkt, struct rhash_head *obj)
{
#ifdef CONFIG_DEBUG_LOCKS
	WARN_ON_ONCE(!(__atomic_load_n((unsigned long *)bkt, __ATOMIC_RELAXED) & 1UL));
#endif
	if (rht_is_a_nulls(obj))
		obj = nullptr;
	__atomic_store_n((unsigned long *)bkt, (unsigned long)obj | 1UL, __ATOMIC_RELEASE);
}
/* Store a new first entry and drop the lock in one release store. */
static inline void rht_assign_unlock(struct bucket_table *, struct rhash_lock_head **bkt, struct rhash_head *obj)
{
	if (rht_is_a_nulls(obj))
		obj = nullptr;
	__atomic_store_n((unsigned long *)bkt, (unsigned long)obj, __ATOMIC_RELEASE);
}

static inline struct rhash_head *rht_next(const struct rhash_head *p)
{
	return __atomic_load_n(&p->next, __ATOMIC_ACQUIRE);
}

static inline int rhashtable_compare(struct rhashtable_compare_arg *arg, const void *obj)
{
	struct rhashtable *ht = arg->ht;
	const char *ptr = (const char *)obj;
	return memcmp(ptr + ht->p.key_offset, arg->key, ht->p.key_len);
}

[[nodiscard]] int rhashtable_init(struct rhashtable *ht, const struct rhashtable_params *params);
[[nodiscard]] int rhltable_init(struct rhltable *hlt, const struct rhashtable_params *params);
void *rhashtable_insert_slow(struct rhashtable *ht, const void *key, struct rhash_head *obj);
void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg);
void rhashtable_destroy(struct rhashtable *ht);
u32 rhashtable_jhash2(const void *key, u32 length, u32 seed);
/* Runs the resize step the deferred worker would run (synchronously, see above). */
void rht_schedule_resize(struct rhashtable *ht);

void rhashtable_walk_enter(struct rhashtable *ht, struct rhashtable_iter *iter);
void rhashtable_walk_exit(struct rhashtable_iter *iter);
[[nodiscard]] int rhashtable_walk_start_check(struct rhashtable_iter *iter);
static inline void rhashtable_walk_start(struct rhashtable_iter *iter) { (void)rhashtable_walk_start_check(iter); }
void *rhashtable_walk_next(struct rhashtable_iter *iter);
void *rhashtable_walk_peek(struct rhashtable_iter *iter);
void rhashtable_walk_stop(struct rhashtable_iter *iter);

/* Test hook: refuse flat bucket tables so that atomic allocations build nested ones. */
extern bool rht_refuse_flat_tables;

/* Lookup through the table and every table it is being moved into. */
static inline struct rhash_head *__rhashtable_lookup(struct rhashtable *ht, const void *key,
						     const struct rhashtable_params &params)
{
	struct rhashtable_compare_arg arg = {ht, key};
	struct bucket_table *tbl = __atomic_load_n(&ht->tbl, __ATOMIC_ACQUIRE);
	do {
		unsigned int hash = rht_key_hashfn(ht, tbl, key, params);
		struct rhash_lock_head *const *bkt = rht_bucket(tbl, hash);
		struct rhash_head *he;
		do {
			for (he = rht_ptr_rcu(bkt); !rht_is_a_nulls(he); he = rht_next(he)) {
				if (ht->p.obj_cmpfn ? ht->p.obj_cmpfn(&arg, rht_obj(ht, he))
						     : rhashtable_compare(&arg, rht_obj(ht, he)))
					continue;
				return he;
			}
			/* A chain that ended in another bucket's marker was moved under us. */
		} while (he != RHT_NULLS_MARKER(bkt));
		smp_rmb();
		tbl = __atomic_load_n(&tbl->future_tbl, __ATOMIC_ACQUIRE);
	} while (tbl);
	return nullptr;
}

static inline void *rhashtable_lookup_fast(struct rhashtable *ht, const void *key,
					   const struct rhashtable_params &params)
{
	struct rhash_head *he = __rhashtable_lookup(ht, key, params);
	return he ? rht_obj(ht, he) : nullptr;
}

/*
 * Insert obj; with a key, refuse a duplicate. Returns null on success, the existing object when
 * the key is present, or an error pointer.
 */
static inline void *__rhashtable_insert_fast(struct rhashtable *ht, const void *key, struct rhash_head *obj,
					     const struct rhashtable_params &params, bool rhlist)
{
	struct rhashtable_compare_arg arg = {ht, key};
	struct bucket_table *tbl = __atomic_load_n(&ht->tbl, __ATOMIC_ACQUIRE);
	unsigned int hash = rht_head_hashfn(ht, tbl, obj, params);
	struct rhash_lock_head **bkt = rht_bucket_insert(ht, tbl, hash);
	if (!bkt || __atomic_load_n(&tbl->future_tbl, __ATOMIC_ACQUIRE))
		return rhashtable_insert_slow(ht, key, obj);
	rht_lock(tbl, bkt);
	if (unlikely(tbl->future_tbl)) {
		rht_unlock(tbl, bkt);
		return rhashtable_insert_slow(ht, key, obj);
	}
	int elasticity = RHT_ELASTICITY;
	struct rhash_head **pprev = nullptr;
	struct rhash_head *head;
	for (head = rht_ptr(bkt); !rht_is_a_nulls(head); pprev = &head->next, head = head->next) {
		elasticity--;
		if (!key || (ht->p.obj_cmpfn ? ht->p.obj_cmpfn(&arg, rht_obj(ht, head))
					      : rhashtable_compare(&arg, rht_obj(ht, head))))
			continue;
		void *data = rht_obj(ht, head);
		if (!rhlist) {
			rht_unlock(tbl, bkt);
			return data;
		}
		struct rhlist_head *list = container_of(obj, struct rhlist_head, rhead);
		struct rhlist_head *plist = container_of(head, struct rhlist_head, rhead);
		list->next = plist;
		obj->next = head->next;
		if (pprev) {
			__atomic_store_n(pprev, obj, __ATOMIC_RELEASE);
			rht_unlock(tbl, bkt);
		} else {
			rht_assign_unlock(tbl, bkt, obj);
		}
		atomic_inc(&ht->nelems);
		return nullptr;
	}
	if (elasticity <= 0 || rht_grow_above_max(ht, tbl) || rht_grow_above_100(ht, tbl)) {
		rht_unlock(tbl, bkt);
		return rhashtable_insert_slow(ht, key, obj);
	}
	obj->next = rht_ptr(bkt); /* new objects go first in the chain */
	if (rhlist)
		container_of(obj, struct rhlist_head, rhead)->next = nullptr;
	atomic_inc(&ht->nelems);
	rht_assign_unlock(tbl, bkt, obj);
	if (rht_grow_above_75(ht, tbl))
		rht_schedule_resize(ht);
	return nullptr;
}

/* 0, -EEXIST when the key is present, or -E2BIG/-ENOMEM/-EBUSY. */
[[nodiscard]] static inline int rhashtable_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
						       const struct rhashtable_params &params)
{
	const char *key = (const char *)rht_obj(ht, obj) + ht->p.key_offset;
	void *ret = __rhashtable_insert_fast(ht, key, obj, params, false);
	if (IS_ERR(ret))
		return (int)PTR_ERR(ret);
	return ret ? -EEXIST : 0;
}

[[nodiscard]] static inline int rhltable_insert(struct rhltable *hlt, struct rhlist_head *list,
						const struct rhashtable_params &params)
{
	const char *key = (const char *)rht_obj(&hlt->ht, &list->rhead) + hlt->ht.p.key_offset;
	return (int)PTR_ERR_OR_ZERO(__rhashtable_insert_fast(&hlt->ht, key, &list->rhead, params, true));
}

static inline int __rhashtable_remove_fast_one(struct rhashtable *ht, struct bucket_table *tbl,
					       struct rhash_head *obj, const struct rhashtable_params &params,
					       bool rhlist)
{
	unsigned int hash = rht_head_hashfn(ht, tbl, obj, params);
	struct rhash_lock_head **bkt = rht_bucket_var(tbl, hash);
	if (!bkt)
		return -ENOENT;
	int err = -ENOENT;
	struct rhash_head **pprev = nullptr;
	rht_lock(tbl, bkt);
	for (struct rhash_head *he = rht_ptr(bkt); !rht_is_a_nulls(he); pprev = &he->next, he = he->next) {
		struct rhlist_head *list = container_of(he, struct rhlist_head, rhead);
		struct rhash_head *replacement;
		if (he != obj) {
			if (!rhlist)
				continue;
			/* obj may sit further down this key's list. */
			struct rhlist_head **lpprev = &list->next;
			for (list = list->next; list; lpprev = &list->next, list = list->next) {
				if (&list->rhead == obj) {
					__atomic_store_n(lpprev, list->next, __ATOMIC_RELEASE);
					err = 0;
					break;
				}
			}
			if (!err)
				break;
			continue;
		}
		replacement = he->next;
		if (rhlist && list->next) {
			replacement = &list->next->rhead;
			replacement->next = he->next;
		}
		if (pprev)
			__atomic_store_n(pprev, replacement, __ATOMIC_RELEASE);
		else {
			rht_assign_unlock(tbl, bkt, replacement);
			atomic_dec(&ht->nelems);
			if (ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl))
				rht_schedule_resize(ht);
			return 0;
		}
		err = 0;
		break;
	}
	rht_unlock(tbl, bkt);
	if (err)
		return err;
	atomic_dec(&ht->nelems);
	if (ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl))
		rht_schedule_resize(ht);
	return 0;
}

static inline int __rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj,
					   const struct rhashtable_params &params, bool rhlist)
{
	int err = -ENOENT;
	for (struct bucket_table *tbl = __atomic_load_n(&ht->tbl, __ATOMIC_ACQUIRE);
	     tbl && (err = __rhashtable_remove_fast_one(ht, tbl, obj, params, rhlist)) != 0;
	     tbl = __atomic_load_n(&tbl->future_tbl, __ATOMIC_ACQUIRE))
		;
	return err;
}

/* 0, or -ENOENT when obj is not in the table. */
static inline int rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj,
					 const struct rhashtable_params &params)
{
	return __rhashtable_remove_fast(ht, obj, params, false);
}
static inline int rhltable_remove(struct rhltable *hlt, struct rhlist_head *list,
				  const struct rhashtable_params &params)
{
	return __rhashtable_remove_fast(&hlt->ht, &list->rhead, params, true);
}
