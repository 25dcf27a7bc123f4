/*
 * Resizable hash table: sizing of new tables, insert/lookup/remove of thousands of objects,
 * growth and shrinking with every object still found, walks across a resize, nested bucket
 * tables when flat ones are refused, and destruction of a duplicate-key table.
 */
#include <quarn/ktest.h>
#include <quarn/rhashtable.h>

namespace {

struct item {
	u32 key;
	u32 value;
	struct rhash_head node;
	bool seen;
};

struct litem {
	u32 key;
	struct rhlist_head node;
};

constexpr struct rhashtable_params item_params = {
	.nelem_hint = 0,
	.key_len = sizeof(u32),
	.key_offset = offsetof(struct item, key),
	.head_offset = offsetof(struct item, node),
	.max_size = 0,
	.min_size = 0,
	.automatic_shrinking = true,
	.hashfn = nullptr,
	.obj_hashfn = nullptr,
	.obj_cmpfn = nullptr,
};

constexpr unsigned int NITEMS = 4000;
struct item items[NITEMS];

void fill_items(unsigned int n)
{
	for (unsigned int i = 0; i < n; i++) {
		items[i].key = i * 7919u + 3;
		items[i].value = i;
		items[i].node.next = nullptr;
		items[i].seen = false;
	}
}

struct item *lookup(struct rhashtable *ht, u32 key)
{
	return (struct item *)rhashtable_lookup_fast(ht, &key, item_params);
}

unsigned int table_size(struct rhashtable *ht) { return ht->tbl->size; }

} // namespace

static void rht_init_sizes(struct ktest *t)
{
	static const struct {
		u16 hint, min_size;
		unsigned int max_size;
		unsigned int size, p_min, p_max, max_elems;
	} cases[] = {
		{100, 0, 0, 256, 4, 0, 1u << 31},
		{0, 0, 0, 64, 4, 0, 1u << 31},
		{0, 3, 0, 64, 4, 0, 1u << 31},
		{0, 100, 0, 128, 128, 0, 1u << 31},
		{0, 0, 1000, 64, 4, 512, 1024},
	};
	for (const auto &c : cases) {
		struct rhashtable ht;
		struct rhashtable_params p = item_params;
		p.nelem_hint = c.hint;
		p.min_size = c.min_size;
		p.max_size = c.max_size;
		KASSERT_EQ(t, rhashtable_init(&ht, &p), 0);
		KEXPECT_EQ(t, table_size(&ht), c.size);
		KEXPECT_EQ(t, (unsigned int)ht.p.min_size, c.p_min);
		KEXPECT_EQ(t, ht.p.max_size, c.p_max);
		KEXPECT_EQ(t, ht.max_elems, c.max_elems);
		KEXPECT_EQ(t, ht.key_len, 1u); /* 4-byte keys hash as one word */
		rhashtable_destroy(&ht);
	}
	struct rhashtable ht;
	struct rhashtable_params bad = item_params;
	bad.key_len = 0;
	KEXPECT_EQ(t, rhashtable_init(&ht, &bad), -EINVAL);
	bad.obj_hashfn = [](const void *, u32, u32 seed) -> u32 { return seed; };
	KEXPECT_EQ(t, rhashtable_init(&ht, &bad), -EINVAL);
}

static void rht_insert_lookup_remove_many(struct ktest *t)
{
	struct rhashtable ht;
	struct rhashtable_params p = item_params;
	p.automatic_shrinking = false;
	KASSERT_EQ(t, rhashtable_init(&ht, &p), 0);
	fill_items(NITEMS);
	for (unsigned int i = 0; i < NITEMS; i++)
		KASSERT_EQ(t, rhashtable_insert_fast(&ht, &items[i].node, item_params), 0);
	KEXPECT_EQ(t, atomic_read(&ht.nelems), (int)NITEMS);
	KEXPECT_GE(t, table_size(&ht), NITEMS * 4 / 3);
	KEXPECT_TRUE(t, ht.tbl->future_tbl == nullptr);

	unsigned int wrong = 0;
	for (unsigned int i = 0; i < NITEMS; i++)
		wrong += lookup(&ht, items[i].key) != &items[i];
	KEXPECT_EQ(t, wrong, 0u);
	KEXPECT_TRUE(t, lookup(&ht, 2) == nullptr);

	/* A second object with a present key is refused and the count stays. */
	struct item dup = {items[17].key, 99, {nullptr}, false};
	KEXPECT_EQ(t, rhashtable_insert_fast(&ht, &dup.node, item_params), -EEXIST);
	KEXPECT_EQ(t, atomic_read(&ht.nelems), (int)NITEMS);
	KEXPECT_TRUE(t, lookup(&ht, items[17].key) == &items[17]);

	for (unsigned int i = 0; i < NITEMS; i += 2)
		KASSERT_EQ(t, rhashtable_remove_fast(&ht, &items[i].node, item_params), 0);
	KEXPECT_EQ(t, rhashtable_remove_fast(&ht, &items[0].node, item_params), -ENOENT);
	KEXPECT_EQ(t, atomic_read(&ht.nelems), (int)(NITEMS / 2));
	wrong = 0;
	for (unsigned int i = 0; i < NITEMS; i++)
		wrong += lookup(&ht, items[i].key) != (i % 2 ? &items[i] : nullptr);
	KEXPECT_EQ(t, wrong, 0u);
	rhashtable_destroy(&ht);
}

static void rht_grow_and_shrink(struct ktest *t)
{
	struct rhashtable ht;
	KASSERT_EQ(t, rhashtable_init(&ht, &item_params), 0);
	fill_items(1000);
	for (unsigned int i = 0; i < 1000; i++) {
		KASSERT_EQ(t, rhashtable_insert_fast(&ht, &items[i].node, item_params), 0);
		/* Growth keeps the load at or below 75 %. */
		KASSERT_TRUE(t, i + 1 <= table_size(&ht) / 4 * 3);
	}
	KEXPECT_EQ(t, table_size(&ht), 2048u);
	for (unsigned int i = 0; i < 990; i++) {
		KASSERT_EQ(t, rhashtable_remove_fast(&ht, &items[i].node, item_params), 0);
		KASSERT_TRUE(t, lookup(&ht, items[999].key) == &items[999]);
	}
	/*
	 * Each shrink happens below 30 % and picks the next power of two of 1.5 x N: with 18 left
	 * 64 buckets became 32, and 10 objects in 32 buckets are not below 30 %.
	 */
	KEXPECT_EQ(t, table_size(&ht), 32u);
	unsigned int wrong = 0;
	for (unsigned int i = 0; i < 1000; i++)
		wrong += lookup(&ht, items[i].key) != (i >= 990 ? &items[i] : nullptr);
	KEXPECT_EQ(t, wrong, 0u);
	for (unsigned int i = 990; i < 1000; i++)
		KASSERT_EQ(t, rhashtable_remove_fast(&ht, &items[i].node, item_params), 0);
	KEXPECT_EQ(t, table_size(&ht), 4u);
	rhashtable_destroy(&ht);
}

/* A walk stopped while the table grows restarts from the start of the new table and sees every object. */
static void rht_walk_across_growth(struct ktest *t)
{
	struct rhashtable ht;
	KASSERT_EQ(t, rhashtable_init(&ht, &item_params), 0);
	fill_items(600);
	for (unsigned int i = 0; i < 40; i++)
		KASSERT_EQ(t, rhashtable_insert_fast(&ht, &items[i].node, item_params), 0);
	struct rhashtable_iter iter;
	rhashtable_walk_enter(&ht, &iter);
	unsigned int inserted = 40, restarts = 0, steps = 0;
	bool done = false;
	while (!done && steps < 10000) {
		int err = rhashtable_walk_start_check(&iter);
		if (err == -EAGAIN)
			restarts++;
		else
			KEXPECT_EQ(t, err, 0);
		for (int n = 0; n < 10; n++, steps++) {
			struct item *it = (struct item *)rhashtable_walk_next(&iter);
			if (IS_ERR(it)) {
				restarts++;
				continue;
			}
			if (!it) {
				done = true;
				break;
			}
			it->seen = true;
		}
		rhashtable_walk_stop(&iter);
		/* Between walk steps the table grows from 64 buckets to 1024. */
		for (unsigned int k = 0; k < 100 && inserted < 600; k++, inserted++)
			KASSERT_EQ(t, rhashtable_insert_fast(&ht, &items[inserted].node, item_params), 0);
	}
	rhashtable_walk_exit(&iter);
	KEXPECT_TRUE(t, done);
	KEXPECT_GE(t, restarts, 1u);
	KEXPECT_EQ(t, table_size(&ht), 1024u);
	unsigned int missed = 0;
	for (unsigned int i = 0; i < 40; i++)
		missed += !items[i].seen;
	KEXPECT_EQ(t, missed, 0u);

	/* A plain walk over the settled table returns each object exactly once. */
	for (unsigned int i = 0; i < 600; i++)
		items[i].seen = false;
	rhashtable_walk_enter(&ht, &iter);
	KEXPECT_EQ(t, rhashtable_walk_start_check(&iter), 0);
	unsigned int count = 0, twice = 0;
	for (struct item *it; (it = (struct item *)rhashtable_walk_next(&iter)) != nullptr;) {
		KASSERT_FALSE(t, IS_ERR(it));
		twice += it->seen;
		it->seen = true;
		count++;
		if (count == 300) {
			/* Peek returns the current object, also after a stop/start that resumes it. */
			KEXPECT_TRUE(t, rhashtable_walk_peek(&iter) == it);
			rhashtable_walk_stop(&iter);
			KEXPECT_EQ(t, rhashtable_walk_start_check(&iter), 0);
			KEXPECT_TRUE(t, rhashtable_walk_peek(&iter) == it);
		}
	}
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	KEXPECT_EQ(t, count, 600u);
	KEXPECT_EQ(t, twice, 0u);
	rhashtable_destroy(&ht);

	/*
	 * Restarted after a resize, the walk starts over at bucket 0 of the new table, not after
	 * the object it had reached in the old one. Object i hashes to i, so object 0 is alone in
	 * bucket 0 of both tables and every chain holds one object.
	 */
	struct rhashtable_params p = item_params;
	p.hashfn = [](const void *key, u32, u32) -> u32 { return (*(const u32 *)key - 3) / 7919; };
	KASSERT_EQ(t, rhashtable_init(&ht, &p), 0);
	fill_items(600);
	for (unsigned int i = 0; i < 40; i++)
		KASSERT_EQ(t, rhashtable_insert_fast(&ht, &items[i].node, p), 0);
	rhashtable_walk_enter(&ht, &iter);
	KEXPECT_EQ(t, rhashtable_walk_start_check(&iter), 0);
	for (int n = 0; n < 5; n++)
		KEXPECT_TRUE(t, rhashtable_walk_next(&iter) == &items[n]);
	rhashtable_walk_stop(&iter);
	for (unsigned int i = 40; i < 600; i++)
		KASSERT_EQ(t, rhashtable_insert_fast(&ht, &items[i].node, p), 0);
	KEXPECT_EQ(t, table_size(&ht), 1024u);
	KEXPECT_EQ(t, rhashtable_walk_start_check(&iter), -EAGAIN);
	count = twice = 0;
	struct item *first = (struct item *)rhashtable_walk_next(&iter);
	KEXPECT_TRUE(t, first == &items[0]);
	for (struct item *it = first; it && !IS_ERR(it); it = (struct item *)rhashtable_walk_next(&iter)) {
		twice += it->seen;
		it->seen = true;
		count++;
	}
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	KEXPECT_EQ(t, count, 600u);
	KEXPECT_EQ(t, twice, 0u);
	rhashtable_destroy(&ht);
}

/* Every key in one bucket: a chain of 16 asks for a same-size rehash, built nested when refused flat. */
static void rht_nested_when_flat_refused(struct ktest *t)
{
	struct rhashtable ht;
	struct rhashtable_params p = item_params;
	p.nelem_hint = 768;
	p.automatic_shrinking = false;
	p.hashfn = [](const void *, u32, u32) -> u32 { return 0; };
	KASSERT_EQ(t, rhashtable_init(&ht, &p), 0);
	KASSERT_EQ(t, table_size(&ht), 1024u);
	fill_items(40);
	rht_refuse_flat_tables = true;
	for (unsigned int i = 0; i < 24; i++)
		KEXPECT_EQ(t, rhashtable_insert_fast(&ht, &items[i].node, p), 0);
	struct bucket_table *future = ht.tbl->future_tbl;
	KEXPECT_TRUE(t, future != nullptr);
	if (future) {
		KEXPECT_EQ(t, future->nest, 1u); /* 1024 buckets: 2 top entries of 512 */
		KEXPECT_EQ(t, future->size, 1024u);
		KEXPECT_TRUE(t, __rht_bucket_nested(future, 0) != nullptr);
		KEXPECT_TRUE(t, __rht_bucket_nested(future, 1) == nullptr);
		KEXPECT_TRUE(t, rht_is_a_nulls(rht_ptr_rcu(rht_bucket(future, 1))));
	}
	/* A walk ends the old table with -EAGAIN and goes on in the nested one. */
	struct rhashtable_iter iter;
	rhashtable_walk_enter(&ht, &iter);
	KEXPECT_EQ(t, rhashtable_walk_start_check(&iter), 0);
	unsigned int count = 0, again = 0;
	for (int n = 0; n < 100; n++) {
		struct item *it = (struct item *)rhashtable_walk_next(&iter);
		if (it == ERR_PTR(-EAGAIN)) {
			again++;
			continue;
		}
		if (!it)
			break;
		count++;
	}
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	KEXPECT_EQ(t, again, 1u);
	KEXPECT_EQ(t, count, 24u);

	/* Duplicates are refused across the old and the nested table. */
	struct item dup = {items[3].key, 0, {nullptr}, false};
	KEXPECT_EQ(t, rhashtable_insert_fast(&ht, &dup.node, p), -EEXIST);
	dup.key = items[20].key;
	KEXPECT_EQ(t, rhashtable_insert_fast(&ht, &dup.node, p), -EEXIST);
	unsigned int wrong = 0;
	for (unsigned int i = 0; i < 24; i++)
		wrong += lookup(&ht, items[i].key) != &items[i];
	KEXPECT_EQ(t, wrong, 0u);

	/* With flat tables allowed again the nested one is flattened and everything moves. */
	rht_refuse_flat_tables = false;
	rht_schedule_resize(&ht);
	KEXPECT_TRUE(t, ht.tbl->future_tbl == nullptr);
	KEXPECT_EQ(t, ht.tbl->nest, 0u);
	KEXPECT_EQ(t, atomic_read(&ht.nelems), 24);
	wrong = 0;
	for (unsigned int i = 0; i < 24; i++)
		wrong += lookup(&ht, items[i].key) != &items[i];
	KEXPECT_EQ(t, wrong, 0u);
	KEXPECT_EQ(t, rhashtable_remove_fast(&ht, &items[5].node, p), 0);
	KEXPECT_TRUE(t, lookup(&ht, items[5].key) == nullptr);
	rhashtable_destroy(&ht);
}

/* Keys the hash cannot spread: once the chain is full the insert fails instead of looping. */
static void rht_unspreadable_keys(struct ktest *t)
{
	struct rhashtable ht;
	struct rhashtable_params p = item_params;
	p.hashfn = [](const void *, u32, u32) -> u32 { return 5; };
	KASSERT_EQ(t, rhashtable_init(&ht, &p), 0);
	fill_items(17);
	for (unsigned int i = 0; i < 16; i++)
		KASSERT_EQ(t, rhashtable_insert_fast(&ht, &items[i].node, p), 0);
	KEXPECT_EQ(t, rhashtable_insert_fast(&ht, &items[16].node, p), -EBUSY);
	KEXPECT_EQ(t, atomic_read(&ht.nelems), 16);
	KEXPECT_EQ(t, table_size(&ht), 64u);
	KEXPECT_TRUE(t, ht.tbl->future_tbl == nullptr);
	unsigned int wrong = 0;
	for (unsigned int i = 0; i < 17; i++)
		wrong += lookup(&ht, items[i].key) != (i < 16 ? &items[i] : nullptr);
	KEXPECT_EQ(t, wrong, 0u);
	rhashtable_destroy(&ht);
}

static void rht_list_table_destroy(struct ktest *t)
{
	static struct litem l[30];
	constexpr struct rhashtable_params lp = {
		.nelem_hint = 0, .key_len = sizeof(u32), .key_offset = offsetof(struct litem, key),
		.head_offset = offsetof(struct litem, node), .max_size = 0, .min_size = 0,
		.automatic_shrinking = false, .hashfn = nullptr, .obj_hashfn = nullptr, .obj_cmpfn = nullptr,
	};
	struct rhltable hlt;
	KASSERT_EQ(t, rhltable_init(&hlt, &lp), 0);
	KEXPECT_TRUE(t, hlt.ht.rhlist);
	for (unsigned int i = 0; i < 30; i++) {
		l[i].key = i % 10; /* three objects per key */
		KASSERT_EQ(t, rhltable_insert(&hlt, &l[i].node, lp), 0);
	}
	KEXPECT_EQ(t, atomic_read(&hlt.ht.nelems), 30);
	/* The newest object of a key heads its list. */
	u32 key = 4;
	struct rhash_head *he = __rhashtable_lookup(&hlt.ht, &key, lp);
	KEXPECT_TRUE(t, he == &l[24].node.rhead);
	KEXPECT_EQ(t, rhltable_remove(&hlt, &l[14].node, lp), 0);
	KEXPECT_EQ(t, rhltable_remove(&hlt, &l[24].node, lp), 0);
	KEXPECT_TRUE(t, __rhashtable_lookup(&hlt.ht, &key, lp) == &l[4].node.rhead);
	static unsigned int freed;
	freed = 0;
	rhashtable_free_and_destroy(&hlt.ht, [](void *, void *) { freed++; }, nullptr);
	KEXPECT_EQ(t, freed, 28u);
}

KTEST_SUITE(rhashtable, KTEST_CASE(rht_init_sizes), KTEST_CASE(rht_insert_lookup_remove_many),
	    KTEST_CASE(rht_grow_and_shrink), KTEST_CASE(rht_walk_across_growth),
	    KTEST_CASE(rht_nested_when_flat_refused), KTEST_CASE(rht_unspreadable_keys),
	    KTEST_CASE(rht_list_table_destroy));
