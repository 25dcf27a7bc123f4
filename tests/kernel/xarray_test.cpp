/* Tests of the XArray: a random store/erase/load run against a reference table, tree shape, marks, walking and ID allocation. */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/gfp.h>
#include <quarn/ktest.h>
#include <quarn/xarray.h>
#include <quarn/rcupdate.h>
#include <quarn/slab.h>

namespace {

/* Indices that exercise every tree height, node edges and the top of the index space. */
constexpr unsigned long kIdx[] = {
	0, 1, 2, 63, 64, 65, 127, 4095, 4096, 262143, 262144, 1UL << 30, (1UL << 36) + 5,
	1UL << 48, (1UL << 60) - 1, 1UL << 60, ~0UL - 64, ~0UL - 63, ~0UL - 1, ~0UL,
};
constexpr unsigned int kN = ARRAY_SIZE(kIdx);

u64 lcg(u64 *s)
{
	*s = *s * 6364136223846793005ULL + 1442695040888963407ULL;
	return *s >> 33;
}

void xarray_random_vs_reference(struct ktest *t)
{
	DEFINE_XARRAY(xa);
	unsigned long ref[kN] = {};
	bool marked[kN] = {};
	u64 seed = 12345;

	for (unsigned int step = 0; step < 4000; step++) {
		unsigned int i = (unsigned int)(lcg(&seed) % kN);
		unsigned int op = (unsigned int)(lcg(&seed) % 4);

		if (op == 0) {
			unsigned long v = lcg(&seed) + 1;
			void *old = xa_store(&xa, kIdx[i], xa_mk_value(v), GFP_KERNEL);

			KEXPECT_EQ(t, old, ref[i] ? xa_mk_value(ref[i]) : nullptr);
			ref[i] = v;
		} else if (op == 1) {
			void *old = xa_erase(&xa, kIdx[i]);

			KEXPECT_EQ(t, old, ref[i] ? xa_mk_value(ref[i]) : nullptr);
			ref[i] = 0;
			marked[i] = false;
		} else if (op == 2) {
			/* Toggle mark 1; an empty index takes no mark. */
			if (marked[i])
				xa_clear_mark(&xa, kIdx[i], XA_MARK_1);
			else
				xa_set_mark(&xa, kIdx[i], XA_MARK_1);
			marked[i] = ref[i] && !marked[i];
		}
		for (unsigned int j = 0; j < kN; j++) {
			void *e = xa_load(&xa, kIdx[j]);

			if (e != (ref[j] ? xa_mk_value(ref[j]) : nullptr)) {
				KEXPECT_EQ(t, e, ref[j] ? xa_mk_value(ref[j]) : nullptr);
				KASSERT_TRUE(t, false);
			}
		}
		unsigned int nmarked = 0;
		for (unsigned int j = 0; j < kN; j++) {
			KEXPECT_EQ(t, xa_get_mark(&xa, kIdx[j], XA_MARK_1), marked[j]);
			nmarked += marked[j];
		}
		KEXPECT_EQ(t, xa_marked(&xa, XA_MARK_1), nmarked != 0);
		unsigned long mi = 0;
		unsigned int found = 0;
		for (void *e = xa_find(&xa, &mi, ~0UL, XA_MARK_1); e && found <= kN;
		     e = xa_find_after(&xa, &mi, ~0UL, XA_MARK_1))
			found++;
		KASSERT_EQ(t, found, nmarked);
		/* Indices never stored read as empty. */
		KEXPECT_EQ(t, xa_load(&xa, 3), nullptr);
		KEXPECT_EQ(t, xa_load(&xa, ~0UL - 2), nullptr);
	}

	/* Iteration visits exactly the present entries, in index order. */
	unsigned long index, seen = 0;
	void *entry;
	unsigned int expect = 0;
	for (unsigned int j = 0; j < kN; j++)
		expect += ref[j] != 0;
	unsigned int count = 0;
	xa_for_each(&xa, index, entry) {
		if (count)
			KEXPECT_GT(t, index, seen);
		seen = index;
		count++;
		KEXPECT_TRUE(t, xa_is_value(entry));
		if (count > kN)
			break;
	}
	KEXPECT_EQ(t, count, expect);

	for (unsigned int j = 0; j < kN; j++)
		xa_erase(&xa, kIdx[j]);
	KEXPECT_TRUE(t, xa_empty(&xa));
}

void xarray_tree_shape(struct ktest *t)
{
	ktest_expect_warnings(t, "lib/xarray.cpp", 1);
	DEFINE_XARRAY(xa);
	void *a = xa_mk_value(1), *b = xa_mk_value(2);

	xa_store(&xa, 0, a, GFP_KERNEL);
	KEXPECT_EQ(t, xa.xa_head, a);                       /* index 0 alone lives in the head */
	xa_store(&xa, 63, b, GFP_KERNEL);
	KASSERT_TRUE(t, xa_is_node(xa.xa_head));
	KEXPECT_EQ(t, xa_to_node(xa.xa_head)->shift, 0);
	KEXPECT_EQ(t, xa_to_node(xa.xa_head)->count, 2);
	KEXPECT_EQ(t, xa_to_node(xa.xa_head)->nr_values, 2);
	xa_erase(&xa, 63);
	KEXPECT_EQ(t, xa.xa_head, a);                       /* shrunk back to the head */

	xa_store(&xa, 64, b, GFP_KERNEL);
	KASSERT_TRUE(t, xa_is_node(xa.xa_head));
	struct xa_node *top = xa_to_node(xa.xa_head);
	KEXPECT_EQ(t, top->shift, 6);
	KEXPECT_EQ(t, top->count, 2);
	KEXPECT_TRUE(t, xa_is_node(top->slots[0]));
	KEXPECT_TRUE(t, xa_is_node(top->slots[1]));
	xa_erase(&xa, 0);
	xa_erase(&xa, 64);
	KEXPECT_EQ(t, xa.xa_head, nullptr);

	/* A store at the top index builds the full height; erasing it frees it all. */
	xa_store(&xa, ~0UL, b, GFP_KERNEL);
	KEXPECT_EQ(t, xa_load(&xa, ~0UL), b);
	KEXPECT_EQ(t, xa_to_node(xa.xa_head)->shift, 60);
	KEXPECT_EQ(t, xa_erase(&xa, ~0UL), b);
	KEXPECT_EQ(t, xa.xa_head, nullptr);

	/* Internal entries are refused. */
	void *r = xa_store(&xa, 5, XA_RETRY_ENTRY, GFP_KERNEL);
	KEXPECT_EQ(t, xa_err(r), -EINVAL);
	KEXPECT_TRUE(t, xa_empty(&xa));
}

void xarray_marks(struct ktest *t)
{
	DEFINE_XARRAY(xa);
	constexpr unsigned long idx[] = {0, 5, 64, 4096, ~0UL};

	for (unsigned long i : idx)
		xa_store(&xa, i, xa_mk_value(i & 0xffff), GFP_KERNEL);
	xa_set_mark(&xa, 7, XA_MARK_1);                     /* empty index: nothing happens */
	KEXPECT_FALSE(t, xa_marked(&xa, XA_MARK_1));
	xa_set_mark(&xa, 64, XA_MARK_1);
	xa_set_mark(&xa, ~0UL, XA_MARK_1);
	xa_set_mark(&xa, 0, XA_MARK_2);
	KEXPECT_TRUE(t, xa_get_mark(&xa, 64, XA_MARK_1));
	KEXPECT_FALSE(t, xa_get_mark(&xa, 5, XA_MARK_1));
	KEXPECT_FALSE(t, xa_get_mark(&xa, 64, XA_MARK_2));
	KEXPECT_TRUE(t, xa_marked(&xa, XA_MARK_1));

	unsigned long index = 0;
	KEXPECT_EQ(t, xa_find(&xa, &index, ~0UL, XA_MARK_1), xa_mk_value(64));
	KEXPECT_EQ(t, index, 64UL);
	KEXPECT_EQ(t, xa_find_after(&xa, &index, ~0UL, XA_MARK_1), xa_mk_value(0xffff));
	KEXPECT_EQ(t, index, ~0UL);
	KEXPECT_EQ(t, xa_find_after(&xa, &index, ~0UL, XA_MARK_1), nullptr);
	index = 65;
	KEXPECT_EQ(t, xa_find(&xa, &index, 1UL << 40, XA_MARK_1), nullptr);   /* max stops it */

	void *dst[8];
	KEXPECT_EQ(t, xa_extract(&xa, dst, 0, ~0UL, 8, XA_PRESENT), 5U);
	KEXPECT_EQ(t, xa_extract(&xa, dst, 0, ~0UL, 8, XA_MARK_2), 1U);

	xa_clear_mark(&xa, 64, XA_MARK_1);
	KEXPECT_TRUE(t, xa_marked(&xa, XA_MARK_1));
	xa_erase(&xa, ~0UL);                                /* erase drops the mark */
	KEXPECT_FALSE(t, xa_marked(&xa, XA_MARK_1));
	xa_store(&xa, ~0UL, xa_mk_value(1), GFP_KERNEL);
	KEXPECT_FALSE(t, xa_get_mark(&xa, ~0UL, XA_MARK_1));
	xa_destroy(&xa);
	KEXPECT_TRUE(t, xa_empty(&xa));
	KEXPECT_FALSE(t, xa_marked(&xa, XA_MARK_2));
}

void xarray_cursor_steps(struct ktest *t)
{
	DEFINE_XARRAY(xa);
	XA_STATE(xas, &xa, 62);

	for (unsigned long i = 60; i < 70; i++)
		xa_store(&xa, i, xa_mk_value(i), GFP_KERNEL);
	xa_store(&xa, 200, xa_mk_value(200), GFP_KERNEL);
	KEXPECT_EQ(t, xas_load(&xas), xa_mk_value(62));
	KEXPECT_EQ(t, xas_next(&xas), xa_mk_value(63));
	KEXPECT_EQ(t, xas_next(&xas), xa_mk_value(64));      /* crosses into the next node */
	KEXPECT_EQ(t, xas_prev(&xas), xa_mk_value(63));
	KEXPECT_EQ(t, xas_find(&xas, ~0UL), xa_mk_value(64));
	xas_set(&xas, 70);
	KEXPECT_EQ(t, xas_find(&xas, ~0UL), xa_mk_value(200));
	KEXPECT_EQ(t, xas.xa_index, 200UL);
	KEXPECT_EQ(t, xas_find(&xas, ~0UL), nullptr);
	/* Stepping off the last index of the top node leaves the tree. */
	xas_set(&xas, 4095);
	xas_load(&xas);
	KEXPECT_EQ(t, xas_next(&xas), nullptr);
	KEXPECT_EQ(t, xas.xa_node, XAS_BOUNDS);
	/* A paused walk continues after the entry it stopped at. */
	xas_set(&xas, 60);
	KEXPECT_EQ(t, xas_find(&xas, ~0UL), xa_mk_value(60));
	xas_pause(&xas);
	KEXPECT_EQ(t, xas_find(&xas, ~0UL), xa_mk_value(61));
	xa_destroy(&xa);
}

void xarray_cmpxchg_insert(struct ktest *t)
{
	ktest_expect_warnings(t, "lib/xarray.cpp", 1);
	DEFINE_XARRAY(xa);
	void *a = xa_mk_value(10), *b = xa_mk_value(20);

	KEXPECT_EQ(t, xa_cmpxchg(&xa, 9, b, a, GFP_KERNEL), nullptr);   /* old mismatch */
	KEXPECT_EQ(t, xa_load(&xa, 9), nullptr);
	KEXPECT_EQ(t, xa_cmpxchg(&xa, 9, nullptr, a, GFP_KERNEL), nullptr);
	KEXPECT_EQ(t, xa_cmpxchg(&xa, 9, a, b, GFP_KERNEL), a);
	KEXPECT_EQ(t, xa_load(&xa, 9), b);
	KEXPECT_EQ(t, xa_insert(&xa, 9, a, GFP_KERNEL), -EBUSY);
	KEXPECT_EQ(t, xa_insert(&xa, 10, nullptr, GFP_KERNEL), 0);      /* reserved */
	KEXPECT_EQ(t, xa_load(&xa, 10), nullptr);
	KEXPECT_EQ(t, xa_insert(&xa, 10, a, GFP_KERNEL), -EBUSY);
	KEXPECT_EQ(t, xa_insert(&xa, 11, XA_RETRY_ENTRY, GFP_KERNEL), -EINVAL);
	KEXPECT_EQ(t, xa_load(&xa, 11), nullptr);
	KEXPECT_EQ(t, xa_erase(&xa, 10), nullptr);
	KEXPECT_EQ(t, xa_insert(&xa, 10, a, GFP_KERNEL), 0);
	xa_destroy(&xa);
}

void xarray_alloc(struct ktest *t)
{
	ktest_expect_warnings(t, "lib/xarray.cpp", 1);
	DEFINE_XARRAY_ALLOC(xa);
	DEFINE_XARRAY(plain);
	u32 id = 99;

	KEXPECT_EQ(t, xa_alloc(&plain, &id, xa_mk_value(1), xa_limit_32b, GFP_KERNEL), -EINVAL);
	for (u32 i = 0; i < 130; i++) {
		KEXPECT_EQ(t, xa_alloc(&xa, &id, xa_mk_value(i), xa_limit_32b, GFP_KERNEL), 0);
		KEXPECT_EQ(t, id, i);
	}
	/* Freed IDs come back lowest first; a null store keeps the ID taken. */
	xa_erase(&xa, 70);
	xa_erase(&xa, 3);
	xa_store(&xa, 3, nullptr, GFP_KERNEL);
	KEXPECT_EQ(t, xa_load(&xa, 3), nullptr);
	KEXPECT_EQ(t, xa_alloc(&xa, &id, xa_mk_value(7), xa_limit_32b, GFP_KERNEL), 0);
	KEXPECT_EQ(t, id, 70U);
	KEXPECT_EQ(t, xa_alloc(&xa, &id, xa_mk_value(7), XA_LIMIT(1000, 1000), GFP_KERNEL), 0);
	KEXPECT_EQ(t, id, 1000U);
	id = 5;
	KEXPECT_EQ(t, xa_alloc(&xa, &id, xa_mk_value(7), XA_LIMIT(0, 129), GFP_KERNEL), -EBUSY);
	KEXPECT_EQ(t, id, 5U);                               /* unchanged on failure */
	xa_destroy(&xa);

	/* Cyclic allocation wraps to the minimum and says so once. */
	DEFINE_XARRAY_ALLOC(cyc);
	u32 next = 0;
	struct xa_limit lim = XA_LIMIT(1, 4);
	for (u32 i = 1; i <= 3; i++) {
		KEXPECT_EQ(t, xa_alloc_cyclic(&cyc, &id, xa_mk_value(i), lim, &next, GFP_KERNEL), 0);
		KEXPECT_EQ(t, id, i);
	}
	xa_erase(&cyc, 1);
	KEXPECT_EQ(t, xa_alloc_cyclic(&cyc, &id, xa_mk_value(4), lim, &next, GFP_KERNEL), 0);
	KEXPECT_EQ(t, id, 4U);
	KEXPECT_EQ(t, xa_alloc_cyclic(&cyc, &id, xa_mk_value(5), lim, &next, GFP_KERNEL), 1);
	KEXPECT_EQ(t, id, 1U);
	KEXPECT_EQ(t, next, 2U);
	KEXPECT_EQ(t, xa_alloc_cyclic(&cyc, &id, xa_mk_value(6), lim, &next, GFP_KERNEL), -EBUSY);
	xa_destroy(&cyc);

	/* The ID space's top: next overflows to 0 and the following success reports the wrap. */
	DEFINE_XARRAY_ALLOC(top);
	next = 0xffffffffU;
	KEXPECT_EQ(t, xa_alloc_cyclic(&top, &id, xa_mk_value(1), xa_limit_32b, &next, GFP_KERNEL), 0);
	KEXPECT_EQ(t, id, 0xffffffffU);
	KEXPECT_EQ(t, next, 0U);
	KEXPECT_EQ(t, xa_alloc_cyclic(&top, &id, xa_mk_value(2), xa_limit_32b, &next, GFP_KERNEL), 1);
	KEXPECT_EQ(t, id, 0U);
	KEXPECT_EQ(t, xa_alloc_cyclic(&top, &id, xa_mk_value(3), xa_limit_32b, &next, GFP_KERNEL), 0);
	KEXPECT_EQ(t, id, 1U);
	xa_destroy(&top);
}

void xarray_multi_order(struct ktest *t)
{
	ktest_expect_warnings(t, "lib/xarray.cpp", 1);
	DEFINE_XARRAY(xa);
	void *p = xa_mk_value(7), *q = xa_mk_value(8);

	KEXPECT_EQ(t, xa_err(xa_store_range(&xa, 10, 9, p, GFP_KERNEL)), -EINVAL);
	KEXPECT_EQ(t, xa_err(xa_store_range(&xa, 0, 127, XA_ZERO_ENTRY, GFP_KERNEL)), -EINVAL);
	KEXPECT_EQ(t, xa_store_range(&xa, 0, 127, p, GFP_KERNEL), nullptr);
	KASSERT_TRUE(t, xa_is_node(xa.xa_head));
	struct xa_node *top = xa_to_node(xa.xa_head);
	KEXPECT_EQ(t, top->shift, 6);
	KEXPECT_EQ(t, top->slots[0], p);
	KEXPECT_TRUE(t, xa_is_sibling(top->slots[1]));
	KEXPECT_EQ(t, xa_get_order(&xa, 100), 7);
	KEXPECT_EQ(t, xa_load(&xa, 127), p);
	KEXPECT_EQ(t, xa_load(&xa, 128), nullptr);
	xa_set_mark(&xa, 90, XA_MARK_0);                    /* one mark for the whole entry */
	KEXPECT_TRUE(t, xa_get_mark(&xa, 3, XA_MARK_0));
	unsigned long index = 0;
	KEXPECT_EQ(t, xa_find(&xa, &index, ~0UL, XA_PRESENT), p);
	KEXPECT_EQ(t, xa_find_after(&xa, &index, ~0UL, XA_PRESENT), nullptr);
	KEXPECT_EQ(t, xa_erase(&xa, 64), p);                /* any index erases the whole entry */
	KEXPECT_EQ(t, xa_load(&xa, 5), nullptr);
	KEXPECT_TRUE(t, xa_empty(&xa));
	KEXPECT_FALSE(t, xa_marked(&xa, XA_MARK_0));

	/* An order-2 entry at 4 is found once, not again for 5..7. */
	xa_store_range(&xa, 4, 7, q, GFP_KERNEL);
	xa_store(&xa, 9, p, GFP_KERNEL);
	KEXPECT_EQ(t, xa_get_order(&xa, 6), 2);
	index = 4;
	KEXPECT_EQ(t, xa_find_after(&xa, &index, ~0UL, XA_PRESENT), p);
	KEXPECT_EQ(t, index, 9UL);
	xa_destroy(&xa);

	/* Unaligned ranges, the top of the space included, read back exactly. */
	struct { unsigned long first, last; } ranges[] = {
		{5, 200}, {63, 64}, {4000, 70000}, {~0UL - 70, ~0UL},
	};
	for (auto &r : ranges) {
		KEXPECT_EQ(t, xa_store_range(&xa, r.first, r.last, q, GFP_KERNEL), nullptr);
		KEXPECT_EQ(t, xa_load(&xa, r.first - 1), nullptr);
		KEXPECT_EQ(t, xa_load(&xa, r.first), q);
		KEXPECT_EQ(t, xa_load(&xa, r.first + (r.last - r.first) / 2), q);
		KEXPECT_EQ(t, xa_load(&xa, r.last), q);
		if (r.last != ~0UL)
			KEXPECT_EQ(t, xa_load(&xa, r.last + 1), nullptr);
		KEXPECT_EQ(t, xa_store_range(&xa, r.first, r.last, nullptr, GFP_KERNEL), nullptr);
		KEXPECT_TRUE(t, xa_empty(&xa));
	}
}

} // namespace

/*
 * Lookups run under the RCU read side alone (the work-queue pool IDs are found that way while
 * pools are removed). A reader that still stands on a node the writer just removed must find it
 * intact and marked, and the node must not come back out of the node cache before the reader's
 * section ends: a node freed at once is handed straight back by the next allocation.
 */
void xarray_removed_node_outlives_readers(struct ktest *t)
{
	DEFINE_XARRAY(xa);
	constexpr int kAllocs = 8;
	void *fresh[kAllocs] = {};
	int reused = -1;

	KASSERT_EQ(t, xa_err(xa_store(&xa, 0, xa_mk_value(0), GFP_KERNEL)), 0);
	KASSERT_EQ(t, xa_err(xa_store(&xa, 64, xa_mk_value(64), GFP_KERNEL)), 0);

	rcu_read_lock();
	XA_STATE(xas, &xa, 64);
	void *entry = xas_load(&xas);
	struct xa_node *node = xas.xa_node;
	u8 shift = node->shift, offset = node->offset;

	/* The bottom node of 64 empties and is freed; the top node goes as the tree shrinks. */
	xa_erase(&xa, 64);
	struct xarray *owner = READ_ONCE(node->array);
	u8 shift_after = READ_ONCE(node->shift), offset_after = READ_ONCE(node->offset);
	for (int i = 0; i < kAllocs; i++) {
		fresh[i] = kmem_cache_alloc(radix_tree_node_cachep, GFP_ATOMIC);
		if (fresh[i] == node && reused < 0)
			reused = i;
	}
	rcu_read_unlock();

	for (int i = 0; i < kAllocs; i++)
		if (fresh[i])
			kmem_cache_free(radix_tree_node_cachep, fresh[i]);
	KEXPECT_EQ(t, entry, xa_mk_value(64));
	KEXPECT_EQ(t, owner, XA_RCU_FREE);
	KEXPECT_EQ(t, shift_after, shift);
	KEXPECT_EQ(t, offset_after, offset);
	if (reused >= 0)
		ktest_fail(t, __FILE__, __LINE__, "allocation %d reused the node a reader still holds", reused);
	KEXPECT_EQ(t, xa_load(&xa, 0), xa_mk_value(0));
	KEXPECT_EQ(t, xa_load(&xa, 64), (void *)nullptr);
	xa_destroy(&xa);
}

KTEST_SUITE(xarray, KTEST_CASE(xarray_random_vs_reference), KTEST_CASE(xarray_tree_shape),
	    KTEST_CASE(xarray_marks), KTEST_CASE(xarray_cursor_steps), KTEST_CASE(xarray_cmpxchg_insert),
	    KTEST_CASE(xarray_alloc), KTEST_CASE(xarray_multi_order),
	    KTEST_CASE(xarray_removed_node_outlives_readers));
