/*
 * Resizable hash table: bucket tables (flat or built of page-sized nested levels), the slow
 * insert path, resizing into a future table, walkers and destruction.
 */
#include <quarn/rhashtable.h>
#include <quarn/slab.h>
#include <quarn/gfp.h>
#include <quarn/log2.h>
#include <quarn/bug.h>
#include <quarn/printk.h>
#include <quarn/bootsteps.h>
#include <quarn/random.h>

#define HASH_DEFAULT_SIZE 64u
#define HASH_MIN_SIZE 4u

bool rht_refuse_flat_tables;

/* One nested level: a page of 512 pointers. */
union nested_table {
	union nested_table *table;
	struct rhash_lock_head *bucket;
};

static constexpr unsigned int NESTED_SHIFT = PAGE_SHIFT - 3; /* 9 bits per level */
static constexpr unsigned int NESTED_ENTRIES = 1u << NESTED_SHIFT;

/* Marks a table whose free has not been requested. */
#define RHT_RCU_MARKER ((void (*)(struct callback_head *))~0UL)

static struct rhash_lock_head *rhnull;

static u32 rht_random_seed(void)
{
	u32 r;
	get_random_bytes(&r, sizeof(r));
	return r;
}

u32 rhashtable_jhash2(const void *key, u32 length, u32 seed)
{
	return jhash2((const u32 *)key, length, seed);
}

static void nested_table_free(union nested_table *ntbl, unsigned int size)
{
	const unsigned int len = NESTED_ENTRIES;
	union nested_table *tbl = ntbl->table;
	if (!tbl)
		return;
	if (size > len) {
		size >>= NESTED_SHIFT;
		for (unsigned int i = 0; i < len; i++)
			nested_table_free(tbl + i, size);
	}
	free_page((unsigned long)tbl);
}

static void nested_bucket_table_free(const struct bucket_table *tbl)
{
	unsigned int size = tbl->size >> tbl->nest;
	unsigned int len = 1u << tbl->nest;
	union nested_table *ntbl = (union nested_table *)__atomic_load_n(&tbl->buckets[0], __ATOMIC_RELAXED);
	for (unsigned int i = 0; i < len; i++)
		nested_table_free(ntbl + i, size);
	free_page((unsigned long)ntbl);
}

static void bucket_table_free(const struct bucket_table *tbl)
{
	if (tbl->nest)
		nested_bucket_table_free(tbl);
	kvfree(tbl);
}

/* With no RCU yet the grace period is empty: the table is freed at once. */
static void bucket_table_free_rcu(struct callback_head *head)
{
	bucket_table_free(container_of(head, struct bucket_table, rcu));
}

static union nested_table *nested_table_alloc(struct rhashtable *, union nested_table **prev, bool leaf)
{
	union nested_table *ntbl = __atomic_load_n(prev, __ATOMIC_ACQUIRE);
	if (ntbl)
		return ntbl;
	ntbl = (union nested_table *)get_zeroed_page(GFP_ATOMIC);
	/* Zeroed leaf slots are empty buckets: readers turn them into their nulls marker. */
	(void)leaf;
	if (!ntbl)
		return nullptr;
	union nested_table *expected = nullptr;
	if (__atomic_compare_exchange_n(prev, &expected, ntbl, false, __ATOMIC_RELEASE, __ATOMIC_ACQUIRE))
		return ntbl;
	free_page((unsigned long)ntbl);
	return expected;
}

static void bucket_table_init(struct bucket_table *tbl, size_t nbuckets)
{
	tbl->size = (unsigned int)nbuckets;
	tbl->rcu.func = RHT_RCU_MARKER;
	INIT_LIST_HEAD(&tbl->walkers);
	tbl->hash_rnd = rht_random_seed();
}

static struct bucket_table *nested_bucket_table_alloc(struct rhashtable *ht, size_t nbuckets, gfp_t gfp)
{
	if (nbuckets < (1u << (NESTED_SHIFT + 1)))
		return nullptr;
	struct bucket_table *tbl = (struct bucket_table *)kzalloc(sizeof(*tbl) + sizeof(tbl->buckets[0]), gfp);
	if (!tbl)
		return nullptr;
	if (!nested_table_alloc(ht, (union nested_table **)tbl->buckets, false)) {
		kfree(tbl);
		return nullptr;
	}
	tbl->nest = (ilog2(nbuckets) - 1) % NESTED_SHIFT + 1;
	bucket_table_init(tbl, nbuckets);
	return tbl;
}

static struct bucket_table *bucket_table_alloc(struct rhashtable *ht, size_t nbuckets, gfp_t gfp)
{
	struct bucket_table *tbl = nullptr;
	size_t bytes;
	if (!__builtin_mul_overflow(nbuckets, sizeof(tbl->buckets[0]), &bytes) &&
	    !__builtin_add_overflow(bytes, sizeof(*tbl), &bytes) && !rht_refuse_flat_tables)
		tbl = (struct bucket_table *)kvzalloc(bytes, gfp);
	if (!tbl && (gfp & ~__GFP_NOFAIL) != GFP_KERNEL)
		return nested_bucket_table_alloc(ht, nbuckets, gfp);
	if (!tbl)
		return nullptr;
	bucket_table_init(tbl, nbuckets);
	/* kvzalloc already left every slot null, that is empty. */
	return tbl;
}

static struct bucket_table *rhashtable_last_table(struct rhashtable *, struct bucket_table *tbl)
{
	struct bucket_table *new_tbl;
	do {
		new_tbl = tbl;
		tbl = __atomic_load_n(&tbl->future_tbl, __ATOMIC_ACQUIRE);
	} while (tbl);
	return new_tbl;
}

struct rhash_lock_head **__rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash)
{
	const unsigned int shift = NESTED_SHIFT;
	unsigned int index = hash & ((1u << tbl->nest) - 1);
	unsigned int size = tbl->size >> tbl->nest;
	unsigned int subhash = hash >> tbl->nest;
	union nested_table *ntbl = (union nested_table *)__atomic_load_n(&tbl->buckets[0], __ATOMIC_ACQUIRE);
	ntbl = __atomic_load_n(&ntbl[index].table, __ATOMIC_ACQUIRE);
	while (ntbl && size > NESTED_ENTRIES) {
		index = subhash & (NESTED_ENTRIES - 1);
		ntbl = __atomic_load_n(&ntbl[index].table, __ATOMIC_ACQUIRE);
		size >>= shift;
		subhash >>= shift;
	}
	if (!ntbl)
		return nullptr;
	return &ntbl[subhash].bucket;
}

struct rhash_lock_head **rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash)
{
	struct rhash_lock_head **bkt = __rht_bucket_nested(tbl, hash);
	if (!bkt) {
		/* The shared empty bucket must stay empty: nothing may ever store into it. */
		rhnull = nullptr;
		return &rhnull;
	}
	return bkt;
}

struct rhash_lock_head **rht_bucket_nested_insert(struct rhashtable *ht, struct bucket_table *tbl,
						  unsigned int hash)
{
	const unsigned int shift = NESTED_SHIFT;
	unsigned int index = hash & ((1u << tbl->nest) - 1);
	unsigned int size = tbl->size >> tbl->nest;
	union nested_table *ntbl = (union nested_table *)__atomic_load_n(&tbl->buckets[0], __ATOMIC_ACQUIRE);
	hash >>= tbl->nest;
	ntbl = nested_table_alloc(ht, &ntbl[index].table, size <= NESTED_ENTRIES);
	while (ntbl && size > NESTED_ENTRIES) {
		index = hash & (NESTED_ENTRIES - 1);
		size >>= shift;
		hash >>= shift;
		ntbl = nested_table_alloc(ht, &ntbl[index].table, size <= NESTED_ENTRIES);
	}
	if (!ntbl)
		return nullptr;
	return &ntbl[hash].bucket;
}

/* Move the last entry of the old bucket's chain into the newest table. */
static int rhashtable_rehash_one(struct rhashtable *ht, struct rhash_lock_head **bkt, unsigned int old_hash)
{
	struct bucket_table *old_tbl = ht->tbl;
	struct bucket_table *new_tbl = rhashtable_last_table(ht, old_tbl);
	struct rhash_head *head, *next, *entry;
	struct rhash_head **pprev = nullptr;
	if (new_tbl->nest)
		return -EAGAIN;
	entry = rht_ptr(bkt);
	if (rht_is_a_nulls(entry))
		return -ENOENT;
	for (;;) {
		next = entry->next;
		if (rht_is_a_nulls(next))
			break;
		pprev = &entry->next;
		entry = next;
	}
	unsigned int new_hash = rht_head_hashfn(ht, new_tbl, entry, ht->p);
	struct rhash_lock_head **nbkt = &new_tbl->buckets[new_hash];
	rht_lock(new_tbl, nbkt);
	head = rht_ptr(nbkt);
	__atomic_store_n(&entry->next, head, __ATOMIC_RELEASE);
	rht_assign_unlock(new_tbl, nbkt, entry);
	/* Shorten the old chain from its end; it still ends in the old bucket's marker. */
	if (pprev)
		__atomic_store_n(pprev, next, __ATOMIC_RELEASE);
	else
		rht_assign_locked(bkt, next);
	(void)old_hash;
	return 0;
}

static int rhashtable_rehash_chain(struct rhashtable *ht, unsigned int old_hash)
{
	struct bucket_table *old_tbl = ht->tbl;
	struct rhash_lock_head **bkt = rht_bucket_var(old_tbl, old_hash);
	int err;
	if (!bkt)
		return 0;
	rht_lock(old_tbl, bkt);
	while (!(err = rhashtable_rehash_one(ht, bkt, old_hash)))
		;
	if (err == -ENOENT)
		err = 0;
	rht_unlock(old_tbl, bkt);
	return err;
}

static int rhashtable_rehash_attach(struct rhashtable *, struct bucket_table *old_tbl,
				    struct bucket_table *new_tbl)
{
	struct bucket_table *expected = nullptr;
	if (!__atomic_compare_exchange_n(&old_tbl->future_tbl, &expected, new_tbl, false, __ATOMIC_RELEASE,
					 __ATOMIC_ACQUIRE))
		return -EEXIST;
	return 0;
}

static int rhashtable_rehash_table(struct rhashtable *ht)
{
	struct bucket_table *old_tbl = ht->tbl;
	struct bucket_table *new_tbl = old_tbl->future_tbl;
	if (!new_tbl)
		return 0;
	for (unsigned int old_hash = 0; old_hash < old_tbl->size; old_hash++) {
		int err = rhashtable_rehash_chain(ht, old_hash);
		if (err)
			return err;
	}
	__atomic_store_n(&ht->tbl, new_tbl, __ATOMIC_RELEASE);
	{
		spin_guard g(&ht->lock);
		struct rhashtable_walker *walker;
		list_for_each_entry(walker, &old_tbl->walkers, list)
			walker->tbl = nullptr;
	}
	old_tbl->rcu.func = bucket_table_free_rcu;
	bucket_table_free_rcu(&old_tbl->rcu);
	return __atomic_load_n(&new_tbl->future_tbl, __ATOMIC_ACQUIRE) ? -EAGAIN : 0;
}

static int rhashtable_rehash_alloc(struct rhashtable *ht, struct bucket_table *old_tbl, unsigned int size)
{
	struct bucket_table *new_tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
	if (!new_tbl)
		return -ENOMEM;
	int err = rhashtable_rehash_attach(ht, old_tbl, new_tbl);
	if (err)
		bucket_table_free(new_tbl);
	return err;
}

static int rhashtable_shrink(struct rhashtable *ht)
{
	struct bucket_table *old_tbl = ht->tbl;
	unsigned int nelems = (unsigned int)atomic_read(&ht->nelems);
	unsigned int size = 0;
	if (nelems)
		size = (unsigned int)roundup_pow_of_two(nelems * 3 / 2);
	if (size < ht->p.min_size)
		size = ht->p.min_size;
	if (old_tbl->size <= size)
		return 0;
	if (old_tbl->future_tbl)
		return -EEXIST;
	return rhashtable_rehash_alloc(ht, old_tbl, size);
}

/* The resize step: grow, shrink or flatten the newest table, then move the entries into it. */
static int rht_deferred_worker(struct rhashtable *ht)
{
	struct bucket_table *tbl = rhashtable_last_table(ht, ht->tbl);
	int err = 0;
	if (rht_grow_above_75(ht, tbl))
		err = rhashtable_rehash_alloc(ht, tbl, tbl->size * 2);
	else if (ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl))
		err = rhashtable_shrink(ht);
	else if (tbl->nest)
		err = rhashtable_rehash_alloc(ht, tbl, tbl->size);
	if (!err || err == -EEXIST)
		err = rhashtable_rehash_table(ht);
	return err;
}

/*
 * Where the table would queue its worker, the step runs here and now. A failed step would be
 * queued again; it is repeated a bounded number of times, and an allocation failure is left for
 * the next insert or removal to retry.
 */
void rht_schedule_resize(struct rhashtable *ht)
{
	if (ht->rehash_running)
		return;
	ht->rehash_running = true;
	for (int tries = 0; tries < 8; tries++) {
		int err = rht_deferred_worker(ht);
		if (err != -EEXIST && err != -EAGAIN)
			break;
	}
	ht->rehash_running = false;
}

static int rhashtable_insert_rehash(struct rhashtable *ht, struct bucket_table *tbl)
{
	struct bucket_table *old_tbl = ht->tbl;
	unsigned int size = tbl->size;
	if (rht_grow_above_75(ht, tbl))
		size *= 2;
	else if (old_tbl != tbl)
		return __atomic_load_n(&tbl->future_tbl, __ATOMIC_ACQUIRE) ? 0 : -EBUSY;
	struct bucket_table *new_tbl = bucket_table_alloc(ht, size, GFP_ATOMIC | __GFP_NOWARN);
	if (!new_tbl) {
		if (__atomic_load_n(&tbl->future_tbl, __ATOMIC_ACQUIRE))
			return 0;
		/* The resize step allocates with sleeping allocation; if it replaced the table, retry. */
		rht_schedule_resize(ht);
		return __atomic_load_n(&ht->tbl, __ATOMIC_ACQUIRE) != old_tbl ? 0 : -ENOMEM;
	}
	if (rhashtable_rehash_attach(ht, tbl, new_tbl))
		bucket_table_free(new_tbl);
	rht_schedule_resize(ht);
	return 0;
}

static void *rhashtable_lookup_one(struct rhashtable *ht, struct rhash_lock_head **bkt,
				   struct bucket_table *tbl, unsigned int, const void *key,
				   struct rhash_head *obj)
{
	struct rhashtable_compare_arg arg = {ht, key};
	struct rhash_head **pprev = nullptr;
	struct rhash_head *head;
	int elasticity = RHT_ELASTICITY;
	for (head = rht_ptr(bkt); !rht_is_a_nulls(head); pprev = &head->next, head = head->next) {
		elasticity--;
		if (!key || (ht->p.obj_cmpfn ? ht->p.obj_cmpfn(&arg, rht_obj(ht, head))
					     : rhashtable_compare(&arg, rht_obj(ht, head)))) {
			continue;
		}
		if (!ht->rhlist)
			return rht_obj(ht, head);
		struct rhlist_head *list = container_of(obj, struct rhlist_head, rhead);
		struct rhlist_head *plist = container_of(head, struct rhlist_head, rhead);
		list->next = plist;
		obj->next = head->next;
		if (pprev)
			__atomic_store_n(pprev, obj, __ATOMIC_RELEASE);
		else
			rht_assign_locked(bkt, obj);
		atomic_inc(&ht->nelems);
		return nullptr;
	}
	if (elasticity <= 0)
		return ERR_PTR(-EAGAIN);
	return ERR_PTR(-ENOENT);
}

static struct bucket_table *rhashtable_insert_one(struct rhashtable *ht, struct rhash_lock_head **bkt,
						  struct bucket_table *tbl, unsigned int, struct rhash_head *obj,
						  void *data)
{
	if (!IS_ERR_OR_NULL(data))
		return (struct bucket_table *)ERR_PTR(-EEXIST);
	if (PTR_ERR(data) != -EAGAIN && PTR_ERR(data) != -ENOENT)
		return (struct bucket_table *)data;
	struct bucket_table *new_tbl = __atomic_load_n(&tbl->future_tbl, __ATOMIC_ACQUIRE);
	if (new_tbl)
		return new_tbl;
	if (PTR_ERR(data) != -ENOENT)
		return (struct bucket_table *)data;
	if (unlikely(rht_grow_above_max(ht, tbl)))
		return (struct bucket_table *)ERR_PTR(-E2BIG);
	if (unlikely(rht_grow_above_100(ht, tbl)))
		return (struct bucket_table *)ERR_PTR(-EAGAIN);
	struct rhash_head *head = rht_ptr(bkt);
	obj->next = head;
	if (ht->rhlist)
		container_of(obj, struct rhlist_head, rhead)->next = nullptr;
	rht_assign_locked(bkt, obj);
	atomic_inc(&ht->nelems);
	return nullptr;
}

static void *rhashtable_try_insert(struct rhashtable *ht, const void *key, struct rhash_head *obj,
				   bool *want_resize)
{
	struct bucket_table *new_tbl = __atomic_load_n(&ht->tbl, __ATOMIC_ACQUIRE);
	struct bucket_table *tbl;
	void *data;
	do {
		tbl = new_tbl;
		unsigned int hash = rht_head_hashfn(ht, tbl, obj, ht->p);
		struct rhash_lock_head **bkt;
		if (__atomic_load_n(&tbl->future_tbl, __ATOMIC_ACQUIRE))
			bkt = rht_bucket_var(tbl, hash);
		else
			bkt = rht_bucket_insert(ht, tbl, hash);
		if (!bkt) {
			new_tbl = __atomic_load_n(&tbl->future_tbl, __ATOMIC_ACQUIRE);
			if (!new_tbl)
				return ERR_PTR(-EAGAIN);
			data = ERR_PTR(-EAGAIN);
			continue;
		}
		rht_lock(tbl, bkt);
		data = rhashtable_lookup_one(ht, bkt, tbl, hash, key, obj);
		new_tbl = rhashtable_insert_one(ht, bkt, tbl, hash, obj, data);
		if (PTR_ERR(new_tbl) != -EEXIST)
			data = new_tbl;
		rht_unlock(tbl, bkt);
		if (!data && rht_grow_above_75(ht, tbl))
			*want_resize = true;
	} while (!IS_ERR_OR_NULL(new_tbl));
	if (PTR_ERR(data) == -EAGAIN)
		data = ERR_PTR(rhashtable_insert_rehash(ht, tbl) ?: -EAGAIN);
	return data;
}

/*
 * A rehash finishes before the insert retries, so a chain that is still too long after several
 * fresh seeds means the hash function does not spread these keys: the insert fails with -EBUSY
 * instead of rehashing forever.
 */
#define RHT_INSERT_RETRIES 8

void *rhashtable_insert_slow(struct rhashtable *ht, const void *key, struct rhash_head *obj)
{
	void *data;
	int tries = 0;
	do {
		bool want_resize = false;
		if (++tries > RHT_INSERT_RETRIES)
			return ERR_PTR(-EBUSY);
		data = rhashtable_try_insert(ht, key, obj, &want_resize);
		if (want_resize)
			rht_schedule_resize(ht);
	} while (PTR_ERR(data) == -EAGAIN);
	return data;
}

static size_t rounded_hashtable_size(const struct rhashtable_params *params)
{
	size_t retsize;
	if (params->nelem_hint)
		retsize = max((size_t)roundup_pow_of_two(params->nelem_hint * 4 / 3), (size_t)params->min_size);
	else
		retsize = max((size_t)HASH_DEFAULT_SIZE, (size_t)params->min_size);
	return retsize;
}

int rhashtable_init(struct rhashtable *ht, const struct rhashtable_params *params)
{
	if ((!params->key_len && !params->obj_hashfn) || (params->obj_hashfn && !params->obj_cmpfn))
		return -EINVAL;
	memset(ht, 0, sizeof(*ht));
	spin_lock_init(&ht->lock);
	ht->p = *params;
	if (params->min_size)
		ht->p.min_size = (u16)roundup_pow_of_two(params->min_size);
	ht->max_elems = 1u << 31;
	if (params->max_size) {
		ht->p.max_size = (unsigned int)rounddown_pow_of_two(params->max_size);
		if (ht->p.max_size < ht->max_elems / 2)
			ht->max_elems = ht->p.max_size * 2;
	}
	ht->p.min_size = max((u16)ht->p.min_size, (u16)HASH_MIN_SIZE);
	size_t size = rounded_hashtable_size(&ht->p);
	ht->key_len = ht->p.key_len;
	if (!params->hashfn) {
		ht->p.hashfn = jhash;
		if (!(ht->key_len & (sizeof(u32) - 1))) {
			ht->key_len /= sizeof(u32);
			ht->p.hashfn = rhashtable_jhash2;
		}
	}
	struct bucket_table *tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
	if (unlikely(!tbl)) {
		size = max((u16)ht->p.min_size, (u16)HASH_MIN_SIZE);
		tbl = bucket_table_alloc(ht, size, GFP_KERNEL | __GFP_NOFAIL);
		if (!tbl)
			return -ENOMEM;
	}
	atomic_set(&ht->nelems, 0);
	__atomic_store_n(&ht->tbl, tbl, __ATOMIC_RELEASE);
	return 0;
}

int rhltable_init(struct rhltable *hlt, const struct rhashtable_params *params)
{
	int err = rhashtable_init(&hlt->ht, params);
	hlt->ht.rhlist = true;
	return err;
}

static void rhashtable_free_one(struct rhashtable *ht, struct rhash_head *obj,
				void (*free_fn)(void *ptr, void *arg), void *arg)
{
	if (!ht->rhlist) {
		free_fn(rht_obj(ht, obj), arg);
		return;
	}
	struct rhlist_head *list = container_of(obj, struct rhlist_head, rhead);
	do {
		obj = &list->rhead;
		list = list->next;
		free_fn(rht_obj(ht, obj), arg);
	} while (list);
}

void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg)
{
	ht->rehash_running = true;
	struct bucket_table *tbl = ht->tbl;
	while (tbl) {
		if (free_fn) {
			for (unsigned int i = 0; i < tbl->size; i++) {
				struct rhash_lock_head **bkt = rht_bucket_var(tbl, i);
				if (!bkt)
					continue;
				struct rhash_head *pos = rht_ptr_exclusive(bkt);
				while (!rht_is_a_nulls(pos)) {
					struct rhash_head *next = pos->next;
					rhashtable_free_one(ht, pos, free_fn, arg);
					pos = next;
				}
			}
		}
		struct bucket_table *next_tbl = tbl->future_tbl;
		bucket_table_free(tbl);
		tbl = next_tbl;
	}
	ht->tbl = nullptr;
	ht->rehash_running = false;
}

void rhashtable_destroy(struct rhashtable *ht)
{
	rhashtable_free_and_destroy(ht, nullptr, nullptr);
}

void rhashtable_walk_enter(struct rhashtable *ht, struct rhashtable_iter *iter)
{
	iter->ht = ht;
	iter->p = nullptr;
	iter->slot = 0;
	iter->skip = 0;
	iter->end_of_table = false;
	iter->list = nullptr;
	spin_guard g(&ht->lock);
	iter->walker.tbl = ht->tbl;
	list_add(&iter->walker.list, &iter->walker.tbl->walkers);
}

void rhashtable_walk_exit(struct rhashtable_iter *iter)
{
	spin_guard g(&iter->ht->lock);
	if (iter->walker.tbl)
		list_del(&iter->walker.list);
}

int rhashtable_walk_start_check(struct rhashtable_iter *iter)
{
	struct rhashtable *ht = iter->ht;
	bool rhlist = ht->rhlist;
	{
		spin_guard g(&ht->lock);
		if (iter->walker.tbl)
			list_del(&iter->walker.list);
	}
	if (iter->end_of_table)
		return 0;
	if (!iter->walker.tbl) {
		/*
		 * The saved object belongs to the old table's walk: following its chain in the new
		 * table would skip bucket 0 and the entries ahead of it, so drop it too.
		 */
		iter->walker.tbl = ht->tbl;
		iter->slot = 0;
		iter->skip = 0;
		iter->p = nullptr;
		iter->list = nullptr;
		return -EAGAIN;
	}
	if (iter->p && !rhlist) {
		/* Is the saved object still in its bucket? Then resume right after it. */
		struct rhash_lock_head *const *bkt = rht_bucket(iter->walker.tbl, iter->slot);
		unsigned int skip = 0;
		for (struct rhash_head *p = rht_ptr_rcu(bkt); !rht_is_a_nulls(p); p = rht_next(p)) {
			skip++;
			if (p == iter->p) {
				iter->skip = skip;
				return 0;
			}
		}
		iter->p = nullptr;
	} else if (iter->p && rhlist) {
		struct rhash_lock_head *const *bkt = rht_bucket(iter->walker.tbl, iter->slot);
		unsigned int skip = 0;
		for (struct rhash_head *p = rht_ptr_rcu(bkt); !rht_is_a_nulls(p); p = rht_next(p)) {
			for (struct rhlist_head *list = container_of(p, struct rhlist_head, rhead); list;
			     list = __atomic_load_n(&list->next, __ATOMIC_ACQUIRE)) {
				skip++;
				if (list == iter->list) {
					iter->p = p;
					iter->skip = skip;
					return 0;
				}
			}
		}
		iter->p = nullptr;
	}
	return 0;
}

static void *__rhashtable_walk_find_next(struct rhashtable_iter *iter)
{
	struct bucket_table *tbl = iter->walker.tbl;
	struct rhlist_head *list = iter->list;
	struct rhashtable *ht = iter->ht;
	struct rhash_head *p = iter->p;
	bool rhlist = ht->rhlist;
	if (!tbl)
		return nullptr;
	for (; iter->slot < tbl->size; iter->slot++) {
		unsigned int skip = iter->skip;
		for (p = rht_ptr_rcu(rht_bucket(tbl, iter->slot)); !rht_is_a_nulls(p); p = rht_next(p)) {
			if (rhlist) {
				list = container_of(p, struct rhlist_head, rhead);
				do {
					if (!skip)
						goto found;
					skip--;
					list = __atomic_load_n(&list->next, __ATOMIC_ACQUIRE);
				} while (list);
				continue;
			}
			if (!skip)
				break;
			skip--;
		}
	found:
		if (!rht_is_a_nulls(p)) {
			iter->skip++;
			iter->p = p;
			iter->list = list;
			return rht_obj(ht, rhlist ? &list->rhead : p);
		}
		iter->skip = 0;
	}
	iter->p = nullptr;
	smp_rmb();
	iter->walker.tbl = __atomic_load_n(&tbl->future_tbl, __ATOMIC_ACQUIRE);
	if (iter->walker.tbl) {
		iter->slot = 0;
		iter->skip = 0;
		return ERR_PTR(-EAGAIN);
	}
	/* Stay attached to the last table so that stop/exit keep the walker list consistent. */
	iter->walker.tbl = tbl;
	iter->end_of_table = true;
	return nullptr;
}

void *rhashtable_walk_next(struct rhashtable_iter *iter)
{
	struct rhlist_head *list = iter->list;
	struct rhashtable *ht = iter->ht;
	struct rhash_head *p = iter->p;
	bool rhlist = ht->rhlist;
	if (p) {
		if (!rhlist || !(list = __atomic_load_n(&list->next, __ATOMIC_ACQUIRE))) {
			p = rht_next(p);
			list = container_of(p, struct rhlist_head, rhead);
		}
		if (!rht_is_a_nulls(p)) {
			iter->skip++;
			iter->p = p;
			iter->list = list;
			return rht_obj(ht, rhlist ? &list->rhead : p);
		}
		/* End of this bucket: continue with the next. */
		iter->skip = 0;
		iter->slot++;
	}
	return __rhashtable_walk_find_next(iter);
}

void *rhashtable_walk_peek(struct rhashtable_iter *iter)
{
	struct rhlist_head *list = iter->list;
	struct rhashtable *ht = iter->ht;
	struct rhash_head *p = iter->p;
	if (p)
		return rht_obj(ht, ht->rhlist ? &list->rhead : p);
	if (iter->skip) {
		/* Step back so that the search returns the same entry again. */
		iter->skip--;
	}
	return __rhashtable_walk_find_next(iter);
}

void rhashtable_walk_stop(struct rhashtable_iter *iter)
{
	struct bucket_table *tbl = iter->walker.tbl;
	if (!tbl)
		return;
	struct rhashtable *ht = iter->ht;
	spin_guard g(&ht->lock);
	if (tbl->rcu.func == bucket_table_free_rcu)
		iter->walker.tbl = nullptr;
	else {
		WARN_ONCE(tbl->rcu.func != RHT_RCU_MARKER, "rhashtable: walker on a table with a stray callback");
		list_add(&iter->walker.list, &tbl->walkers);
	}
}
