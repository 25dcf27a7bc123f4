/* Tests of the B+tree: random operations against a reference, node splits and merges, previous-key search. */
#include <quarn/ktest.h>
#include <quarn/btree.h>
#include <quarn/slab.h>

namespace {

constexpr unsigned int KEYS = 1024;

struct rng {
	u64 s;
	u32 next()
	{
		s = s * 6364136223846793005ULL + 1442695040888963407ULL;
		return (u32)(s >> 33);
	}
};

void *val_of(unsigned long k) { return (void *)(k * 2 + 1); }

/* Pairs in use in a node of the 64-bit geometry (values start at word 8). */
int fill64(unsigned long *node)
{
	int n = 0;
	while (n < 8 && node[8 + n])
		n++;
	return n;
}

struct visit_state {
	unsigned long prev;
	bool ordered;
	size_t calls;
};

void check_order(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2)
{
	auto *v = (visit_state *)opaque;
	if (v->calls && *key >= v->prev)
		v->ordered = false;
	if (elem != val_of(*key) || index != v->calls)
		v->ordered = false;
	v->prev = *key;
	v->calls++;
}

/* The 64-bit tree under random inserts, removals and updates agrees with a plain array. */
void btree_random_against_reference(struct ktest *t)
{
	struct btree_head h;
	KASSERT_EQ(t, btree_init(&h), 0);
	auto *ref = (void **)kcalloc(KEYS, sizeof(void *), GFP_KERNEL);
	KASSERT_TRUE(t, ref != nullptr);
	rng r = { 12345 };
	size_t present = 0;

	for (int step = 0; step < 6000 && !t->failures; step++) {
		unsigned long k = r.next() % KEYS;
		unsigned int op = r.next() % 8;
		if (op < 4) {
			if (!ref[k]) {
				KEXPECT_EQ(t, btree_insert64(&h, k, val_of(k), GFP_KERNEL), 0);
				ref[k] = val_of(k);
				present++;
			} else {
				KEXPECT_EQ(t, btree_update64(&h, k, (void *)(k * 4 + 1)), 0);
				ref[k] = (void *)(k * 4 + 1);
			}
		} else if (op < 7) {
			KEXPECT_TRUE(t, btree_remove64(&h, k) == ref[k]);
			if (ref[k])
				present--;
			ref[k] = nullptr;
		} else {
			/* Previous key: the largest present key below k. */
			u64 pk = k;
			void *v = btree_get_prev64(&h, &pk);
			long want = -1;
			for (long j = (long)k - 1; j >= 0; j--)
				if (ref[j]) {
					want = j;
					break;
				}
			if (want < 0) {
				KEXPECT_TRUE(t, v == nullptr);
			} else {
				KEXPECT_EQ(t, pk, (u64)want);
				KEXPECT_TRUE(t, v == ref[want]);
			}
		}
		if (step % 500 == 0) {
			for (unsigned long j = 0; j < KEYS; j++)
				if (!KEXPECT_TRUE(t, btree_lookup64(&h, j) == ref[j]))
					break;
			KEXPECT_EQ(t, btree_visitor(&h, &btree_geo64, 0, check_order, nullptr), present);
		}
	}
	u64 last = 0;
	long want = -1;
	for (long j = KEYS - 1; j >= 0 && want < 0; j--)
		if (ref[j])
			want = j;
	if (want >= 0) {
		KEXPECT_TRUE(t, btree_last64(&h, &last) == ref[want]);
		KEXPECT_EQ(t, last, (u64)want);
	}
	/* Remove everything: the tree ends empty. */
	for (unsigned long j = 0; j < KEYS; j++)
		if (ref[j])
			KEXPECT_TRUE(t, btree_remove64(&h, j) == ref[j]);
	KEXPECT_EQ(t, h.height, 0);
	KEXPECT_TRUE(t, h.node == nullptr);
	KEXPECT_TRUE(t, btree_last64(&h, &last) == nullptr);
	kfree(ref);
	btree_destroy(&h);
}

/* 128-bit keys compare word by word; the second word decides among equal first words. */
void btree_128bit_keys(struct ktest *t)
{
	struct btree_head h;
	KASSERT_EQ(t, btree_init(&h), 0);
	for (u64 a = 0; a < 20; a++)
		for (u64 b = 0; b < 3; b++)
			KASSERT_EQ(t, btree_insert128(&h, a, ~0ULL - b, val_of(a * 3 + b), GFP_KERNEL), 0);
	for (u64 a = 0; a < 20; a++)
		for (u64 b = 0; b < 3; b++)
			KEXPECT_TRUE(t, btree_lookup128(&h, a, ~0ULL - b) == val_of(a * 3 + b));
	KEXPECT_TRUE(t, btree_lookup128(&h, 5, 0) == nullptr);
	u64 k1 = 7, k2 = 0;	/* below (7, anything): the largest key of 6 */
	KEXPECT_TRUE(t, btree_get_prev128(&h, &k1, &k2) == val_of(6 * 3 + 0));
	KEXPECT_EQ(t, k1, 6ull);
	KEXPECT_EQ(t, k2, ~0ULL);
	u64 l1, l2;
	KEXPECT_TRUE(t, btree_last128(&h, &l1, &l2) == val_of(19 * 3));
	for (u64 a = 0; a < 20; a++)
		for (u64 b = 0; b < 3; b++)
			KEXPECT_TRUE(t, btree_remove128(&h, a, ~0ULL - b) == val_of(a * 3 + b));
	KEXPECT_EQ(t, h.height, 0);
	btree_destroy(&h);
}

/* Nine keys split the root leaf into leaves of 4 and 5; removals merge them back. */
void btree_split_and_merge(struct ktest *t)
{
	struct btree_head h;
	KASSERT_EQ(t, btree_init(&h), 0);
	for (unsigned long k = 1; k <= 8; k++)
		KASSERT_EQ(t, btree_insertl(&h, k * 10, val_of(k), GFP_KERNEL), 0);
	KEXPECT_EQ(t, h.height, 1);
	KEXPECT_EQ(t, fill64(h.node), 8);
	KASSERT_EQ(t, btree_insertl(&h, 5, val_of(0), GFP_KERNEL), 0);
	KASSERT_EQ(t, h.height, 2);
	KASSERT_EQ(t, fill64(h.node), 2);
	auto *big = (unsigned long *)h.node[8], *small = (unsigned long *)h.node[9];
	KEXPECT_EQ(t, fill64(big), 4);		/* 80 70 60 50 */
	KEXPECT_EQ(t, fill64(small), 5);	/* 40 30 20 10 5 */
	KEXPECT_EQ(t, h.node[0], 50ul);		/* inner keys: the children's smallest keys */
	KEXPECT_EQ(t, h.node[1], 5ul);

	/* Down to 3 + 4 pairs: they fit in one node, which becomes the root again. */
	KEXPECT_TRUE(t, btree_removel(&h, 80) == val_of(8));
	KEXPECT_TRUE(t, btree_removel(&h, 70) == val_of(7));
	KEXPECT_EQ(t, h.height, 1);
	KEXPECT_EQ(t, fill64(h.node), 7);
	for (unsigned long k = 1; k <= 6; k++)
		KEXPECT_TRUE(t, btree_lookupl(&h, k * 10) == val_of(k));

	/* Counting visitor: no call without func2. */
	KEXPECT_EQ(t, btree_visitor(&h, &btree_geo64, 0, nullptr, nullptr), (size_t)7);
	KEXPECT_EQ(t, btree_grim_visitor(&h, &btree_geo64, 0, nullptr, nullptr), (size_t)7);
	KEXPECT_EQ(t, h.height, 0);
	btree_destroy(&h);
}

/*
 * Inner keys are lower bounds that removals never raise. With key 0 removed from the smallest
 * leaf, nothing lies below 100: the search must not wrap round to the largest key.
 */
void btree_get_prev_stale_zero_bound(struct ktest *t)
{
	struct btree_head h;
	KASSERT_EQ(t, btree_init(&h), 0);
	KASSERT_EQ(t, btree_insertl(&h, 0, val_of(0), GFP_KERNEL), 0);
	for (unsigned long k = 100; k <= 150; k++)
		KASSERT_EQ(t, btree_insertl(&h, k, val_of(k), GFP_KERNEL), 0);
	KEXPECT_GE(t, h.height, 2);
	KEXPECT_TRUE(t, btree_removel(&h, 0) == val_of(0));
	unsigned long k = 100;
	KEXPECT_TRUE(t, btree_get_prevl(&h, &k) == nullptr);
	KEXPECT_EQ(t, k, 100ul);
	k = 0;
	KEXPECT_TRUE(t, btree_get_prevl(&h, &k) == nullptr);
	k = 126;
	KEXPECT_TRUE(t, btree_get_prevl(&h, &k) == val_of(125));
	KEXPECT_EQ(t, k, 125ul);
	KEXPECT_TRUE(t, btree_removel(&h, 7) == nullptr);	/* absent */
	KEXPECT_EQ(t, btree_updatel(&h, 7, val_of(7)), -ENOENT);
	btree_grim_visitor(&h, &btree_geo64, 0, nullptr, nullptr);
	btree_destroy(&h);
}

void btree_merge_trees(struct ktest *t)
{
	struct btree_head a, b;
	KASSERT_EQ(t, btree_init(&a), 0);
	KASSERT_EQ(t, btree_init(&b), 0);
	for (u32 k = 0; k < 40; k++)
		KASSERT_EQ(t, btree_insert32(&b, k * 2, val_of(k * 2), GFP_KERNEL), 0);
	/* Into an empty target: the victim's nodes move over. */
	unsigned long *root = b.node;
	KEXPECT_EQ(t, btree_merge(&a, &b, &btree_geo32, GFP_KERNEL), 0);
	KEXPECT_TRUE(t, a.node == root);
	KEXPECT_EQ(t, b.height, 0);
	/* Into a non-empty target: pair by pair. */
	for (u32 k = 0; k < 40; k++)
		KASSERT_EQ(t, btree_insert32(&b, k * 2 + 1, val_of(k * 2 + 1), GFP_KERNEL), 0);
	KEXPECT_EQ(t, btree_merge(&a, &b, &btree_geo32, GFP_KERNEL), 0);
	KEXPECT_EQ(t, b.height, 0);
	for (u32 k = 0; k < 80; k++)
		KEXPECT_TRUE(t, btree_lookup32(&a, k) == val_of(k));
	visit_state v = { 0, true, 0 };
	KEXPECT_EQ(t, btree_visitor(&a, &btree_geo32, (unsigned long)&v, check_order, (void *)1), (size_t)80);
	KEXPECT_TRUE(t, v.ordered);
	btree_grim_visitor(&a, &btree_geo32, 0, nullptr, nullptr);
	btree_destroy(&a);
	btree_destroy(&b);
}

} // namespace

KTEST_SUITE(btree, KTEST_CASE(btree_random_against_reference), KTEST_CASE(btree_128bit_keys),
	    KTEST_CASE(btree_split_and_merge), KTEST_CASE(btree_get_prev_stale_zero_bound),
	    KTEST_CASE(btree_merge_trees));
