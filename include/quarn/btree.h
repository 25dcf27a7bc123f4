/*
 * A compact in-memory B+tree mapping fixed-size keys (one 32- or 64-bit word, or a 128-bit pair
 * of words) to non-null pointers. Nodes are 128-byte blocks from a memory pool, so insertion can
 * be made to succeed under memory pressure. No locking: the caller serialises every call.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/gfp.h>
#include <quarn/mempool.h>

struct btree_head {
	unsigned long *node;	/* root node, null when empty */
	mempool_t *mempool;
	int height;		/* 0 empty, 1 the root is a leaf */
};

/* Node layout: keylen words per key, no_pairs pairs, keys in the first no_longs words. */
struct btree_geo {
	int keylen;
	int no_pairs;
	int no_longs;
};
extern struct btree_geo btree_geo32;
extern struct btree_geo btree_geo64;
extern struct btree_geo btree_geo128;

/* Pool element allocator and destructor over the "btree_node" cache. */
void *btree_alloc(gfp_t gfp_mask, void *pool_data);
void btree_free(void *element, void *pool_data);

void btree_init_mempool(struct btree_head *head, mempool_t *mempool);
[[nodiscard]] int btree_init(struct btree_head *head);
/* Frees the (emptied) tree's root and its pool. */
void btree_destroy(struct btree_head *head);

void *btree_lookup(struct btree_head *head, struct btree_geo *geo, unsigned long *key);
[[nodiscard]] int btree_insert(struct btree_head *head, struct btree_geo *geo, unsigned long *key,
			       void *val, gfp_t gfp);
int btree_update(struct btree_head *head, struct btree_geo *geo, unsigned long *key, void *val);
void *btree_remove(struct btree_head *head, struct btree_geo *geo, unsigned long *key);
int btree_merge(struct btree_head *target, struct btree_head *victim, struct btree_geo *geo, gfp_t gfp);
/* The largest key (copied to key) and its value; null when empty. */
void *btree_last(struct btree_head *head, struct btree_geo *geo, unsigned long *key);
/* The largest key below *key (copied to key) and its value; null when none. */
void *btree_get_prev(struct btree_head *head, struct btree_geo *geo, unsigned long *key);

typedef void (*btree_visitor_fn)(void *elem, unsigned long opaque, unsigned long *key, size_t index,
				 void *func2);
size_t btree_visitor(struct btree_head *head, struct btree_geo *geo, unsigned long opaque,
		     btree_visitor_fn func, void *func2);
size_t btree_grim_visitor(struct btree_head *head, struct btree_geo *geo, unsigned long opaque,
			  btree_visitor_fn func, void *func2);

/* Key-type wrappers: one word (64 bits, native long, 32 bits) and a 128-bit pair. */
#define BTREE_TYPE_WRAPPERS(sfx, ktype, geo)                                                    \
	static inline void *btree_lookup##sfx(struct btree_head *h, ktype key)                   \
	{                                                                                       \
		unsigned long k = (unsigned long)key;                                           \
		return btree_lookup(h, &geo, &k);                                               \
	}                                                                                       \
	[[nodiscard]] static inline int btree_insert##sfx(struct btree_head *h, ktype key,       \
							  void *val, gfp_t gfp)                 \
	{                                                                                       \
		unsigned long k = (unsigned long)key;                                           \
		return btree_insert(h, &geo, &k, val, gfp);                                     \
	}                                                                                       \
	static inline int btree_update##sfx(struct btree_head *h, ktype key, void *val)          \
	{                                                                                       \
		unsigned long k = (unsigned long)key;                                           \
		return btree_update(h, &geo, &k, val);                                          \
	}                                                                                       \
	static inline void *btree_remove##sfx(struct btree_head *h, ktype key)                   \
	{                                                                                       \
		unsigned long k = (unsigned long)key;                                           \
		return btree_remove(h, &geo, &k);                                               \
	}                                                                                       \
	static inline void *btree_last##sfx(struct btree_head *h, ktype *key)                    \
	{                                                                                       \
		unsigned long k;                                                                \
		void *val = btree_last(h, &geo, &k);                                            \
		if (val)                                                                        \
			*key = (ktype)k;                                                        \
		return val;                                                                     \
	}                                                                                       \
	static inline void *btree_get_prev##sfx(struct btree_head *h, ktype *key)                \
	{                                                                                       \
		unsigned long k = (unsigned long)*key;                                          \
		void *val = btree_get_prev(h, &geo, &k);                                        \
		if (val)                                                                        \
			*key = (ktype)k;                                                        \
		return val;                                                                     \
	}

BTREE_TYPE_WRAPPERS(64, u64, btree_geo64)
BTREE_TYPE_WRAPPERS(l, unsigned long, btree_geo64)
BTREE_TYPE_WRAPPERS(32, u32, btree_geo32)
#undef BTREE_TYPE_WRAPPERS

static inline void *btree_lookup128(struct btree_head *h, u64 k1, u64 k2)
{
	unsigned long key[2] = { k1, k2 };
	return btree_lookup(h, &btree_geo128, key);
}
[[nodiscard]] static inline int btree_insert128(struct btree_head *h, u64 k1, u64 k2, void *val, gfp_t gfp)
{
	unsigned long key[2] = { k1, k2 };
	return btree_insert(h, &btree_geo128, key, val, gfp);
}
static inline int btree_update128(struct btree_head *h, u64 k1, u64 k2, void *val)
{
	unsigned long key[2] = { k1, k2 };
	return btree_update(h, &btree_geo128, key, val);
}
static inline void *btree_remove128(struct btree_head *h, u64 k1, u64 k2)
{
	unsigned long key[2] = { k1, k2 };
	return btree_remove(h, &btree_geo128, key);
}
static inline void *btree_last128(struct btree_head *h, u64 *k1, u64 *k2)
{
	unsigned long key[2];
	void *val = btree_last(h, &btree_geo128, key);
	if (val) {
		*k1 = key[0];
		*k2 = key[1];
	}
	return val;
}
static inline void *btree_get_prev128(struct btree_head *h, u64 *k1, u64 *k2)
{
	unsigned long key[2] = { *k1, *k2 };
	void *val = btree_get_prev(h, &btree_geo128, key);
	if (val) {
		*k1 = key[0];
		*k2 = key[1];
	}
	return val;
}
