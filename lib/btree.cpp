/*
 * B+tree with fixed geometries: 128-byte nodes holding keys (descending) then values; inner
 * keys are lower bounds of their children. Nodes split in two when full and merge with a
 * neighbour when two neighbours fit in one node; nothing is borrowed between nodes.
 */
#include <quarn/btree.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bug.h>

#define NODESIZE 128
#define LONG_PER_U64 1
#define MAX_KEYLEN 2

struct btree_geo btree_geo32 = { .keylen = 1, .no_pairs = NODESIZE / 16, .no_longs = NODESIZE / 16 };
struct btree_geo btree_geo64 = { .keylen = 1, .no_pairs = NODESIZE / 16, .no_longs = NODESIZE / 16 };
struct btree_geo btree_geo128 = { .keylen = 2, .no_pairs = NODESIZE / 24, .no_longs = 2 * (NODESIZE / 24) };
static_assert(NODESIZE / 16 == 8 && NODESIZE / 24 == 5);

static struct kmem_cache *btree_cachep;

/*
 * The "btree_node" cache is created by the first tree set up (which may sleep), not at boot:
 * an unused cache would only merge with, and change the behaviour of, other 128-byte caches.
 */
static struct kmem_cache *btree_cache_get(void)
{
	struct kmem_cache *c = __atomic_load_n(&btree_cachep, __ATOMIC_ACQUIRE);
	if (c)
		return c;
	c = kmem_cache_create("btree_node", NODESIZE, 0, SLAB_HWCACHE_ALIGN, nullptr);
	if (!c)
		return nullptr;
	struct kmem_cache *old = nullptr;
	if (!__atomic_compare_exchange_n(&btree_cachep, &old, c, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
		kmem_cache_destroy(c);
		return old;
	}
	return c;
}

void *btree_alloc(gfp_t gfp_mask, void *pool_data)
{
	struct kmem_cache *c = __atomic_load_n(&btree_cachep, __ATOMIC_ACQUIRE);
	return c ? kmem_cache_alloc(c, gfp_mask) : nullptr;
}

void btree_free(void *element, void *pool_data)
{
	kmem_cache_free(btree_cachep, element);
}

namespace {

unsigned long *btree_node_alloc(struct btree_head *head, gfp_t gfp)
{
	auto *node = (unsigned long *)mempool_alloc(head->mempool, gfp);
	if (likely(node))
		memset(node, 0, NODESIZE);
	return node;
}

int longcmp(const unsigned long *l1, const unsigned long *l2, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (l1[i] < l2[i])
			return -1;
		if (l1[i] > l2[i])
			return 1;
	}
	return 0;
}

unsigned long *longcpy(unsigned long *dest, const unsigned long *src, size_t n)
{
	for (size_t i = 0; i < n; i++)
		dest[i] = src[i];
	return dest;
}

void longset(unsigned long *s, unsigned long c, size_t n)
{
	for (size_t i = 0; i < n; i++)
		s[i] = c;
}

/* Subtract one from a multi-word key (borrowing from the last word up). */
void dec_key(struct btree_geo *geo, unsigned long *key)
{
	for (int i = geo->keylen - 1; i >= 0; i--) {
		unsigned long val = key[i];
		key[i] = val - 1;
		if (val)
			break;
	}
}

unsigned long *bkey(struct btree_geo *geo, unsigned long *node, int n)
{
	return &node[n * geo->keylen];
}

void *bval(struct btree_geo *geo, unsigned long *node, int n)
{
	return (void *)node[geo->no_longs + n];
}

void setkey(struct btree_geo *geo, unsigned long *node, int n, const unsigned long *key)
{
	longcpy(bkey(geo, node, n), key, geo->keylen);
}

void setval(struct btree_geo *geo, unsigned long *node, int n, void *val)
{
	node[geo->no_longs + n] = (unsigned long)val;
}

void clearpair(struct btree_geo *geo, unsigned long *node, int n)
{
	longset(bkey(geo, node, n), 0, geo->keylen);
	node[geo->no_longs + n] = 0;
}

void __btree_init(struct btree_head *head)
{
	head->node = nullptr;
	head->height = 0;
}

int keycmp(struct btree_geo *geo, unsigned long *node, int pos, const unsigned long *key)
{
	return longcmp(bkey(geo, node, pos), key, geo->keylen);
}

bool keyzero(struct btree_geo *geo, const unsigned long *key)
{
	for (int i = 0; i < geo->keylen; i++)
		if (key[i])
			return false;
	return true;
}

/* First pair whose key is at most key (keys descend), or no_pairs. */
int getpos(struct btree_geo *geo, unsigned long *node, const unsigned long *key)
{
	int i;
	for (i = 0; i < geo->no_pairs; i++)
		if (keycmp(geo, node, i, key) <= 0)
			break;
	return i;
}

/* Index of the first unused pair at or after start. */
int getfill(struct btree_geo *geo, unsigned long *node, int start)
{
	int i;
	for (i = start; i < geo->no_pairs; i++)
		if (!bval(geo, node, i))
			break;
	return i;
}

/*
 * The node at level (1 = leaf) on key's path. A key below every key of an inner node goes to
 * its last child, whose lower bound is lowered to the key.
 */
unsigned long *find_level(struct btree_head *head, struct btree_geo *geo, const unsigned long *key,
			  int level)
{
	unsigned long *node = head->node;
	for (int height = head->height; height > level; height--) {
		int i = getpos(geo, node, key);
		if (i == geo->no_pairs || !bval(geo, node, i)) {
			i--;
			BUG_ON(i < 0);
			setkey(geo, node, i, key);
		}
		node = (unsigned long *)bval(geo, node, i);
	}
	BUG_ON(!node);
	return node;
}

int btree_grow(struct btree_head *head, struct btree_geo *geo, gfp_t gfp)
{
	unsigned long *node = btree_node_alloc(head, gfp);
	if (!node)
		return -ENOMEM;
	if (head->node) {
		int fill = getfill(geo, head->node, 0);
		setkey(geo, node, 0, bkey(geo, head->node, fill - 1));
		setval(geo, node, 0, head->node);
	}
	head->node = node;
	head->height++;
	return 0;
}

/* An inner root with a single child hands the root over to it. */
void btree_shrink(struct btree_head *head, struct btree_geo *geo)
{
	while (head->height > 1) {
		unsigned long *node = head->node;
		int fill = getfill(geo, node, 0);
		if (fill > 1)
			return;
		BUG_ON(fill == 0);
		head->node = (unsigned long *)bval(geo, node, 0);
		head->height--;
		mempool_free(node, head->mempool);
	}
}

int btree_insert_level(struct btree_head *head, struct btree_geo *geo, unsigned long *key, void *val,
		       int level, gfp_t gfp)
{
	BUG_ON(!val);
	if (head->height < level) {
		int err = btree_grow(head, geo, gfp);
		if (err)
			return err;
	}

retry:
	unsigned long *node = find_level(head, geo, key, level);
	int pos = getpos(geo, node, key);
	int fill = getfill(geo, node, pos);
	/* Two identical keys are not allowed. */
	BUG_ON(pos < fill && keycmp(geo, node, pos, key) == 0);

	if (fill == geo->no_pairs) {
		/* Split: the larger half moves to a new node, entered in the parent first. */
		unsigned long *nw = btree_node_alloc(head, gfp);
		if (!nw)
			return -ENOMEM;
		int err = btree_insert_level(head, geo, bkey(geo, node, fill / 2 - 1), nw, level + 1, gfp);
		if (err) {
			mempool_free(nw, head->mempool);
			return err;
		}
		int i;
		for (i = 0; i < fill / 2; i++) {
			setkey(geo, nw, i, bkey(geo, node, i));
			setval(geo, nw, i, bval(geo, node, i));
			setkey(geo, node, i, bkey(geo, node, i + fill / 2));
			setval(geo, node, i, bval(geo, node, i + fill / 2));
			clearpair(geo, node, i + fill / 2);
		}
		if (fill & 1) {
			setkey(geo, node, i, bkey(geo, node, fill - 1));
			setval(geo, node, i, bval(geo, node, fill - 1));
			clearpair(geo, node, fill - 1);
		}
		goto retry;
	}
	BUG_ON(fill >= geo->no_pairs);

	for (int i = fill; i > pos; i--) {
		setkey(geo, node, i, bkey(geo, node, i - 1));
		setval(geo, node, i, bval(geo, node, i - 1));
	}
	setkey(geo, node, pos, key);
	setval(geo, node, pos, val);
	return 0;
}

void *btree_remove_level(struct btree_head *head, struct btree_geo *geo, const unsigned long *key,
			 int level);

/* Append right's pairs to left, then drop the parent's pair for the emptied node. */
void merge(struct btree_head *head, struct btree_geo *geo, int level, unsigned long *left, int lfill,
	   unsigned long *right, int rfill, unsigned long *parent, int lpos)
{
	for (int i = 0; i < rfill; i++) {
		setkey(geo, left, lfill + i, bkey(geo, right, i));
		setval(geo, left, lfill + i, bval(geo, right, i));
	}
	/* Exchange the two children in the parent: the pair at lpos now names the empty node. */
	setval(geo, parent, lpos, right);
	setval(geo, parent, lpos + 1, left);
	unsigned long k[MAX_KEYLEN];
	longcpy(k, bkey(geo, parent, lpos), geo->keylen);
	btree_remove_level(head, geo, k, level + 1);
	mempool_free(right, head->mempool);
}

void rebalance(struct btree_head *head, struct btree_geo *geo, const unsigned long *key, int level,
	       unsigned long *child, int fill)
{
	if (fill == 0) {
		/* Nothing was borrowed into it, so it can end up empty: drop it. */
		btree_remove_level(head, geo, key, level + 1);
		mempool_free(child, head->mempool);
		return;
	}

	unsigned long *parent = find_level(head, geo, key, level + 1);
	int i = getpos(geo, parent, key);
	BUG_ON(bval(geo, parent, i) != child);

	if (i > 0) {
		auto *left = (unsigned long *)bval(geo, parent, i - 1);
		int no_left = getfill(geo, left, 0);
		if (fill + no_left <= geo->no_pairs) {
			merge(head, geo, level, left, no_left, child, fill, parent, i - 1);
			return;
		}
	}
	if (i + 1 < getfill(geo, parent, i)) {
		auto *right = (unsigned long *)bval(geo, parent, i + 1);
		int no_right = getfill(geo, right, 0);
		if (fill + no_right <= geo->no_pairs) {
			merge(head, geo, level, child, fill, right, no_right, parent, i);
			return;
		}
	}
	/* Neither neighbour fits: the node stays under-filled. */
}

void *btree_remove_level(struct btree_head *head, struct btree_geo *geo, const unsigned long *key_in,
			 int level)
{
	if (level > head->height) {
		/* Recursed all the way up: the tree is empty. */
		head->height = 0;
		head->node = nullptr;
		return nullptr;
	}
	/* The key may point into a node this removal shifts: work on a copy. */
	unsigned long key[MAX_KEYLEN];
	longcpy(key, key_in, geo->keylen);

	unsigned long *node = find_level(head, geo, key, level);
	int pos = getpos(geo, node, key);
	int fill = getfill(geo, node, pos);
	if (level == 1 && (pos >= fill || keycmp(geo, node, pos, key) != 0))
		return nullptr;
	void *ret = bval(geo, node, pos);

	for (int i = pos; i < fill - 1; i++) {
		setkey(geo, node, i, bkey(geo, node, i + 1));
		setval(geo, node, i, bval(geo, node, i + 1));
	}
	clearpair(geo, node, fill - 1);

	if (fill - 1 < geo->no_pairs / 2) {
		if (level < head->height) {
			rebalance(head, geo, key, level, node, fill - 1);
		} else if (fill - 1 == 0 && head->height == 1) {
			/* The last pair of a leaf root: the tree is empty. */
			mempool_free(node, head->mempool);
			__btree_init(head);
		} else {
			btree_shrink(head, geo);
		}
	}
	return ret;
}

void empty_visitor(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2)
{
}

size_t __btree_for_each(struct btree_head *head, struct btree_geo *geo, unsigned long *node,
			unsigned long opaque, btree_visitor_fn func, void *func2, bool reap, int height,
			size_t count)
{
	for (int i = 0; i < geo->no_pairs; i++) {
		auto *child = (unsigned long *)bval(geo, node, i);
		if (!child)
			break;
		if (height > 1)
			count = __btree_for_each(head, geo, child, opaque, func, func2, reap, height - 1, count);
		else
			func(child, opaque, bkey(geo, node, i), count++, func2);
	}
	if (reap)
		mempool_free(node, head->mempool);
	return count;
}

} // namespace

void btree_init_mempool(struct btree_head *head, mempool_t *mempool)
{
	btree_cache_get();
	__btree_init(head);
	head->mempool = mempool;
}

int btree_init(struct btree_head *head)
{
	__btree_init(head);
	if (!btree_cache_get())
		return -ENOMEM;
	head->mempool = mempool_create(0, btree_alloc, btree_free, nullptr);
	if (!head->mempool)
		return -ENOMEM;
	return 0;
}

void btree_destroy(struct btree_head *head)
{
	mempool_free(head->node, head->mempool);
	mempool_destroy(head->mempool);
	head->mempool = nullptr;
	head->node = nullptr;
}

void *btree_last(struct btree_head *head, struct btree_geo *geo, unsigned long *key)
{
	int height = head->height;
	unsigned long *node = head->node;
	if (height == 0)
		return nullptr;
	for (; height > 1; height--)
		node = (unsigned long *)bval(geo, node, 0);
	longcpy(key, bkey(geo, node, 0), geo->keylen);
	return bval(geo, node, 0);
}

void *btree_lookup(struct btree_head *head, struct btree_geo *geo, unsigned long *key)
{
	unsigned long *node = head->node;
	if (head->height == 0)
		return nullptr;
	for (int height = head->height; height > 1; height--) {
		int i = getpos(geo, node, key);
		if (i == geo->no_pairs)
			return nullptr;
		node = (unsigned long *)bval(geo, node, i);
		if (!node)
			return nullptr;
	}
	for (int i = 0; i < geo->no_pairs; i++)
		if (keycmp(geo, node, i, key) == 0)
			return bval(geo, node, i);
	return nullptr;
}

int btree_update(struct btree_head *head, struct btree_geo *geo, unsigned long *key, void *val)
{
	unsigned long *node = head->node;
	if (head->height == 0)
		return -ENOENT;
	for (int height = head->height; height > 1; height--) {
		int i = getpos(geo, node, key);
		if (i == geo->no_pairs)
			return -ENOENT;
		node = (unsigned long *)bval(geo, node, i);
		if (!node)
			return -ENOENT;
	}
	for (int i = 0; i < geo->no_pairs; i++) {
		if (keycmp(geo, node, i, key) == 0 && bval(geo, node, i)) {
			setval(geo, node, i, val);
			return 0;
		}
	}
	return -ENOENT;
}

/*
 * The largest key below *key. Inner keys are only lower bounds, so the leaf reached may hold
 * nothing small enough; the search then restarts below the lower bound of the last inner pair
 * taken. A lower bound of zero means nothing smaller exists (decrementing it would wrap round
 * to the largest key).
 */
void *btree_get_prev(struct btree_head *head, struct btree_geo *geo, unsigned long *__key)
{
	unsigned long key[MAX_KEYLEN];
	unsigned long *retry_key = nullptr;

	if (keyzero(geo, __key) || head->height == 0)
		return nullptr;
	longcpy(key, __key, geo->keylen);
retry:
	dec_key(geo, key);
	unsigned long *node = head->node;
	for (int height = head->height; height > 1; height--) {
		int i = getpos(geo, node, key);
		if (i == geo->no_pairs)
			goto miss;
		unsigned long *oldnode = node;
		node = (unsigned long *)bval(geo, node, i);
		if (!node)
			goto miss;
		retry_key = bkey(geo, oldnode, i);
	}
	for (int i = 0; i < geo->no_pairs; i++) {
		if (keycmp(geo, node, i, key) <= 0) {
			if (!bval(geo, node, i))
				goto miss;
			longcpy(__key, bkey(geo, node, i), geo->keylen);
			return bval(geo, node, i);
		}
	}
miss:
	if (retry_key && !keyzero(geo, retry_key)) {
		longcpy(key, retry_key, geo->keylen);
		retry_key = nullptr;
		goto retry;
	}
	return nullptr;
}

int btree_insert(struct btree_head *head, struct btree_geo *geo, unsigned long *key, void *val, gfp_t gfp)
{
	BUG_ON(!val);
	return btree_insert_level(head, geo, key, val, 1, gfp);
}

void *btree_remove(struct btree_head *head, struct btree_geo *geo, unsigned long *key)
{
	if (head->height == 0)
		return nullptr;
	return btree_remove_level(head, geo, key, 1);
}

int btree_merge(struct btree_head *target, struct btree_head *victim, struct btree_geo *geo, gfp_t gfp)
{
	unsigned long key[MAX_KEYLEN];
	BUG_ON(target == victim);

	if (!target->node) {
		/* An empty target takes the victim's nodes over. */
		target->node = victim->node;
		target->height = victim->height;
		__btree_init(victim);
		return 0;
	}
	for (;;) {
		void *val = btree_last(victim, geo, key);
		if (!val)
			break;
		int err = btree_insert(target, geo, key, val, gfp);
		if (err)
			return err;
		btree_remove(victim, geo, key);
	}
	return 0;
}

size_t btree_visitor(struct btree_head *head, struct btree_geo *geo, unsigned long opaque,
		     btree_visitor_fn func, void *func2)
{
	if (!func2)
		func = empty_visitor;
	if (!head->node)
		return 0;
	return __btree_for_each(head, geo, head->node, opaque, func, func2, false, head->height, 0);
}

size_t btree_grim_visitor(struct btree_head *head, struct btree_geo *geo, unsigned long opaque,
			  btree_visitor_fn func, void *func2)
{
	if (!func2)
		func = empty_visitor;
	size_t count = 0;
	if (head->node)
		count = __btree_for_each(head, geo, head->node, opaque, func, func2, true, head->height, 0);
	__btree_init(head);
	return count;
}
