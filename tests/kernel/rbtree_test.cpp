/*
 * Red-black trees (plain, augmented, cached, typed view), timer queues and priority lists.
 * Random insert/erase sequences are checked against the tree invariants after each batch.
 */
#include <quarn/ktest.h>
#include <quarn/rbtree_augmented.h>
#include <quarn/timerqueue.h>
#include <quarn/plist.h>
#include <quarn/log2.h>
#include "corelib_test.h"

struct tnode {
	struct rb_node rb;
	u32 key;
	u32 val;
	u32 max_val; /* augmented: largest val in the subtree */
	bool in_tree;
};

static u32 tnode_val(const tnode *n) { return n->val; }
using taug = rb_augment_max_ops<tnode, &tnode::rb, u32, &tnode::max_val, tnode_val>;
using tview = rb_tree<tnode, &tnode::rb>;

#define POOL 512
static struct tnode pool[POOL];

struct tree_stats {
	unsigned int count;
	unsigned int height;
	bool ok;
};

/* Returns the black height of the subtree; reports the first broken rule only. */
#define tree_fail(st, ...) do { if ((st)->ok) ktest_fail(t, __FILE__, __LINE__, __VA_ARGS__); (st)->ok = false; } while (0)
static int check_subtree(struct ktest *t, struct rb_node *n, struct rb_node *parent, bool augmented,
			 unsigned int depth, tree_stats *st)
{
	if (!n)
		return 1;
	if (depth > st->height)
		st->height = depth;
	st->count++;
	if (rb_parent(n) != parent)
		tree_fail(st, "wrong parent pointer");
	if (n->__rb_parent_color & 2)
		tree_fail(st, "bit 1 of the parent field set");
	if (rb_is_red(n) && ((n->rb_left && rb_is_red(n->rb_left)) || (n->rb_right && rb_is_red(n->rb_right))))
		tree_fail(st, "red node with a red child");
	tnode *tn = rb_entry(n, tnode, rb);
	if (augmented) {
		u32 want = tn->val;
		if (n->rb_left)
			want = max(want, rb_entry(n->rb_left, tnode, rb)->max_val);
		if (n->rb_right)
			want = max(want, rb_entry(n->rb_right, tnode, rb)->max_val);
		if (tn->max_val != want)
			tree_fail(st, "augmented value %u, want %u", tn->max_val, want);
	}
	int lh = check_subtree(t, n->rb_left, n, augmented, depth + 1, st);
	int rh = check_subtree(t, n->rb_right, n, augmented, depth + 1, st);
	if (lh != rh)
		tree_fail(st, "black heights differ: %d vs %d", lh, rh);
	return lh + (rb_is_black(n) ? 1 : 0);
}

static bool check_tree(struct ktest *t, struct rb_root *root, unsigned int expect_count, bool augmented)
{
	tree_stats st = { 0, 0, true };

	if (root->rb_node && !rb_is_black(root->rb_node)) {
		ktest_fail(t, __FILE__, __LINE__, "red root");
		return false;
	}
	check_subtree(t, root->rb_node, nullptr, augmented, 1, &st);
	if (!KEXPECT_EQ(t, st.count, expect_count))
		return false;
	if (st.count && !KEXPECT_LE(t, st.height, 2u * ilog2(st.count + 1) + 1))
		return false;
	/* In-order walks in both directions agree with the key order and the count. */
	unsigned int n = 0;
	u32 prev_key = 0;
	for (struct rb_node *p = rb_first(root); p; p = rb_next(p), n++) {
		u32 k = rb_entry(p, tnode, rb)->key;
		if (n && k < prev_key) {
			ktest_fail(t, __FILE__, __LINE__, "keys out of order");
			return false;
		}
		prev_key = k;
	}
	unsigned int back = 0;
	for (struct rb_node *p = rb_last(root); p; p = rb_prev(p))
		back++;
	return KEXPECT_EQ(t, n, expect_count) && KEXPECT_EQ(t, back, expect_count) && st.ok;
}

static void insert_plain(struct rb_root *root, tnode *node)
{
	tview(root).insert(node, [](const tnode *a, const tnode *b) { return a->key < b->key; });
}

static void insert_augmented(struct rb_root *root, tnode *node)
{
	struct rb_node **link = &root->rb_node, *parent = nullptr;

	node->max_val = node->val;
	while (*link) {
		parent = *link;
		tnode *p = rb_entry(parent, tnode, rb);
		if (p->max_val < node->val)
			p->max_val = node->val;
		link = node->key < p->key ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&node->rb, parent, link);
	rb_insert_augmented(&node->rb, root, &taug::callbacks);
}

static void random_sequence(struct ktest *t, bool augmented, u64 seed)
{
	struct rb_root root = RB_ROOT;
	test_prng rng(seed);
	unsigned int count = 0;

	memset(pool, 0, sizeof(pool));
	for (int op = 0; op < 6000; op++) {
		tnode *n = &pool[rng.below(POOL)];
		/* Bias towards growth for the first half, towards shrinking for the second. */
		bool want_insert = rng.below(100) < (op < 3000 ? 70u : 30u);
		if (!n->in_tree && want_insert) {
			n->key = rng.below(300);
			n->val = rng.below(100000);
			if (augmented)
				insert_augmented(&root, n);
			else
				insert_plain(&root, n);
			n->in_tree = true;
			count++;
		} else if (n->in_tree && !want_insert) {
			if (augmented)
				rb_erase_augmented(&n->rb, &root, &taug::callbacks);
			else
				rb_erase(&n->rb, &root);
			n->in_tree = false;
			count--;
		}
		if (op % 100 == 0 && !check_tree(t, &root, count, augmented))
			return;
	}
	check_tree(t, &root, count, augmented);
	/* Empty it completely. */
	for (auto &n : pool) {
		if (n.in_tree) {
			if (augmented)
				rb_erase_augmented(&n.rb, &root, &taug::callbacks);
			else
				rb_erase(&n.rb, &root);
			n.in_tree = false;
		}
	}
	KEXPECT_TRUE(t, RB_EMPTY_ROOT(&root));
}

static void random_insert_erase_keeps_invariants(struct ktest *t)
{
	random_sequence(t, false, 1);
	random_sequence(t, false, 99);
}

static void augmented_values_follow_rotations(struct ktest *t)
{
	random_sequence(t, true, 2);
	random_sequence(t, true, 1234);
}

static void small_shapes(struct ktest *t)
{
	struct rb_root root = RB_ROOT;

	memset(pool, 0, sizeof(pool));
	KEXPECT_EQ(t, rb_first(&root), nullptr);
	KEXPECT_EQ(t, rb_last(&root), nullptr);
	KEXPECT_EQ(t, rb_first_postorder(&root), nullptr);

	for (u32 k = 1; k <= 3; k++) {
		pool[k].key = k;
		insert_plain(&root, &pool[k]);
	}
	KEXPECT_EQ(t, root.rb_node, &pool[2].rb);
	KEXPECT_TRUE(t, rb_is_black(&pool[2].rb));
	KEXPECT_TRUE(t, rb_is_red(&pool[1].rb));
	KEXPECT_TRUE(t, rb_is_red(&pool[3].rb));
	KEXPECT_EQ(t, rb_next(&pool[3].rb), nullptr);
	KEXPECT_EQ(t, rb_prev(&pool[1].rb), nullptr);
	KEXPECT_EQ(t, rb_next(&pool[1].rb), &pool[2].rb);
	KEXPECT_EQ(t, rb_prev(&pool[3].rb), &pool[2].rb);

	/* Two nodes, erase the root: the other one becomes a black root. */
	rb_erase(&pool[3].rb, &root);
	KEXPECT_EQ(t, root.rb_node, &pool[2].rb);
	rb_erase(&pool[2].rb, &root);
	KEXPECT_EQ(t, root.rb_node, &pool[1].rb);
	KEXPECT_TRUE(t, rb_is_black(&pool[1].rb));
	KEXPECT_EQ(t, rb_parent(&pool[1].rb), nullptr);

	/* An empty node has no neighbours. */
	RB_CLEAR_NODE(&pool[5].rb);
	KEXPECT_TRUE(t, RB_EMPTY_NODE(&pool[5].rb));
	KEXPECT_EQ(t, rb_next(&pool[5].rb), nullptr);
	KEXPECT_EQ(t, rb_prev(&pool[5].rb), nullptr);
}

static void ascending_inserts_stay_balanced(struct ktest *t)
{
	struct rb_root root = RB_ROOT;
	static struct tnode nodes[1000];

	memset(nodes, 0, sizeof(nodes));
	for (u32 i = 0; i < 1000; i++) {
		nodes[i].key = i + 1;
		insert_plain(&root, &nodes[i]);
	}
	check_tree(t, &root, 1000, false);
}

static void postorder_children_first(struct ktest *t)
{
	struct rb_root root = RB_ROOT;
	static bool seen[100];
	unsigned int n = 0;
	struct rb_node *last = nullptr;

	memset(pool, 0, sizeof(pool));
	memset(seen, 0, sizeof(seen));
	for (u32 i = 0; i < 100; i++) {
		pool[i].key = (i * 37) % 100;
		insert_plain(&root, &pool[i]);
	}
	for (struct rb_node *p = rb_first_postorder(&root); p; p = rb_next_postorder(p)) {
		if ((p->rb_left && !seen[rb_entry(p->rb_left, tnode, rb) - pool]) ||
		    (p->rb_right && !seen[rb_entry(p->rb_right, tnode, rb) - pool])) {
			ktest_fail(t, __FILE__, __LINE__, "parent before child");
			return;
		}
		seen[rb_entry(p, tnode, rb) - pool] = true;
		last = p;
		n++;
	}
	KEXPECT_EQ(t, n, 100u);
	KEXPECT_EQ(t, last, root.rb_node);

	/* The safe form lets each visited node be discarded. */
	tnode *pos, *next;
	n = 0;
	rbtree_postorder_for_each_entry_safe(pos, next, &root, rb) {
		memset(&pos->rb, 0xa5, sizeof(pos->rb));
		n++;
	}
	KEXPECT_EQ(t, n, 100u);
}

static void replace_keeps_shape(struct ktest *t)
{
	struct rb_root root = RB_ROOT;
	static struct tnode spare;

	memset(pool, 0, sizeof(pool));
	for (u32 i = 0; i < 50; i++) {
		pool[i].key = i * 2;
		insert_plain(&root, &pool[i]);
	}
	static const u32 victims[] = { 0, 17, 49 };
	for (u32 i : victims) {
		tnode *victim = &pool[i];
		spare = *victim;
		rb_replace_node(&victim->rb, &spare.rb, &root);
		if (!check_tree(t, &root, 50, false))
			return;
		KEXPECT_EQ(t, tview(&root).find(i * 2, [](u32 k, const tnode *n) {
			return k < n->key ? -1 : k > n->key ? 1 : 0;
		}), &spare);
		rb_replace_node_rcu(&spare.rb, &victim->rb, &root);
		if (!check_tree(t, &root, 50, false))
			return;
	}
}

static void typed_view_iterates_objects(struct ktest *t)
{
	struct rb_root root = RB_ROOT;
	tview tree(&root);
	auto less = [](const tnode *a, const tnode *b) { return a->key < b->key; };

	memset(pool, 0, sizeof(pool));
	KEXPECT_TRUE(t, tree.empty());
	for (u32 i = 0; i < 20; i++) {
		pool[i].key = (i * 7) % 20;
		tree.insert(&pool[i], less);
	}
	u32 expect = 0;
	for (tnode *n : tree)
		KEXPECT_EQ(t, n->key, expect++);
	KEXPECT_EQ(t, expect, 20u);
	/* Erasing the current object while iterating. */
	for (tnode *n : tree)
		if (n->key % 2)
			tree.erase(n);
	expect = 0;
	for (tnode *n : tree) {
		KEXPECT_EQ(t, n->key, expect);
		expect += 2;
	}
	KEXPECT_EQ(t, tree.first()->key, 0u);
	KEXPECT_EQ(t, tree.last()->key, 18u);
	KEXPECT_EQ(t, tview::next(tree.first())->key, 2u);
	KEXPECT_EQ(t, tview::prev(tree.first()), nullptr);
	check_tree(t, &root, 10, false);

	/* Cached view: the leftmost object follows inserts and erases. */
	struct rb_root_cached croot = RB_ROOT_CACHED;
	rb_tree_cached<tnode, &tnode::rb> ctree(&croot);
	memset(pool, 0, sizeof(pool));
	pool[0].key = 10;
	pool[1].key = 5;
	pool[2].key = 5;
	KEXPECT_TRUE(t, ctree.insert(&pool[0], less));
	KEXPECT_TRUE(t, ctree.insert(&pool[1], less));
	KEXPECT_FALSE(t, ctree.insert(&pool[2], less));
	KEXPECT_EQ(t, ctree.first(), &pool[1]);
	ctree.erase(&pool[1]);
	KEXPECT_EQ(t, ctree.first(), &pool[2]);
	KEXPECT_TRUE(t, RB_EMPTY_NODE(&pool[1].rb));
}

KTEST_SUITE(rbtree,
	    KTEST_CASE(random_insert_erase_keeps_invariants),
	    KTEST_CASE(augmented_values_follow_rotations),
	    KTEST_CASE(small_shapes),
	    KTEST_CASE(ascending_inserts_stay_balanced),
	    KTEST_CASE(postorder_children_first),
	    KTEST_CASE(replace_keeps_shape),
	    KTEST_CASE(typed_view_iterates_objects));

static struct timerqueue_node tq_nodes[64];

static void timerqueue_earliest_and_order(struct ktest *t)
{
	struct timerqueue_head head;
	test_prng rng(17);

	timerqueue_init_head(&head);
	KEXPECT_EQ(t, timerqueue_getnext(&head), nullptr);
	for (auto &n : tq_nodes)
		timerqueue_init(&n);

	tq_nodes[0].expires = 100;
	KEXPECT_TRUE(t, timerqueue_add(&head, &tq_nodes[0]));
	tq_nodes[1].expires = 100;
	KEXPECT_FALSE(t, timerqueue_add(&head, &tq_nodes[1]));
	tq_nodes[2].expires = 50;
	KEXPECT_TRUE(t, timerqueue_add(&head, &tq_nodes[2]));
	KEXPECT_EQ(t, timerqueue_getnext(&head), &tq_nodes[2]);
	/* Equal times keep their insertion order. */
	KEXPECT_EQ(t, timerqueue_iterate_next(&tq_nodes[2]), &tq_nodes[0]);
	KEXPECT_EQ(t, timerqueue_iterate_next(&tq_nodes[0]), &tq_nodes[1]);
	KEXPECT_EQ(t, timerqueue_iterate_next(&tq_nodes[1]), nullptr);
	KEXPECT_TRUE(t, timerqueue_del(&head, &tq_nodes[2]));
	KEXPECT_EQ(t, timerqueue_getnext(&head), &tq_nodes[0]);
	KEXPECT_FALSE(t, timerqueue_node_queued(&tq_nodes[2]));
	KEXPECT_TRUE(t, timerqueue_del(&head, &tq_nodes[0]));
	KEXPECT_FALSE(t, timerqueue_del(&head, &tq_nodes[1]));
	KEXPECT_TRUE(t, RB_EMPTY_NODE(&tq_nodes[1].node));
	KEXPECT_EQ(t, timerqueue_getnext(&head), nullptr);

	/* Random times: the next expiry is always the minimum of what is queued. */
	for (auto &n : tq_nodes) {
		n.expires = (s64)rng.below(1000) - 500;
		timerqueue_add(&head, &n);
	}
	for (int round = 0; round < 64; round++) {
		struct timerqueue_node *first = timerqueue_getnext(&head);
		s64 min = S64_MAX;
		for (auto &n : tq_nodes)
			if (timerqueue_node_queued(&n) && n.expires < min)
				min = n.expires;
		KASSERT_TRUE(t, first != nullptr);
		KEXPECT_EQ(t, first->expires, min);
		/* Remove either the first or some other queued node. */
		struct timerqueue_node *victim = first;
		if (round % 3) {
			unsigned int i = rng.below(64);
			while (!timerqueue_node_queued(&tq_nodes[i]))
				i = (i + 1) % 64;
			victim = &tq_nodes[i];
		}
		KEXPECT_EQ(t, timerqueue_del(&head, victim), round != 63);
	}
}

KTEST_SUITE(timerqueue, KTEST_CASE(timerqueue_earliest_and_order));

struct pnode {
	struct plist_node pl;
	char name;
};

static void plist_expect(struct ktest *t, struct plist_head *head, const char *want_nodes, const char *want_prios)
{
	char got[16];
	int n = 0;
	struct pnode *pos;

	plist_for_each_entry(pos, head, pl)
		if (n < 15)
			got[n++] = pos->name;
	got[n] = 0;
	KEXPECT_STREQ(t, got, want_nodes);
	n = 0;
	struct plist_node *p = plist_first(head);
	if (!plist_head_empty(head)) {
		struct plist_node *first = p;
		do {
			if (n < 15)
				got[n++] = container_of(p, struct pnode, pl)->name;
			p = list_entry(p->prio_list.next, struct plist_node, prio_list);
		} while (p != first);
	}
	got[n] = 0;
	KEXPECT_STREQ(t, got, want_prios);
}

static void plist_orders_by_priority_fifo(struct ktest *t)
{
	PLIST_HEAD(head);
	static struct pnode n[6];
	static const int prios[] = { 5, 3, 5, 1, 5, 3 };

	for (int i = 0; i < 6; i++) {
		plist_node_init(&n[i].pl, prios[i]);
		n[i].name = 'a' + i;
	}
	for (int i = 0; i < 4; i++)
		plist_add(&n[i].pl, &head);
	/* Priorities 5, 3, 5, 1 give 1, 3, 5, 5; the first 5 represents its priority. */
	plist_expect(t, &head, "dbac", "dba");
	plist_del(&n[0].pl, &head);
	plist_expect(t, &head, "dbc", "dbc");
	KEXPECT_TRUE(t, plist_node_empty(&n[0].pl));
	KEXPECT_TRUE(t, list_empty(&n[0].pl.prio_list));

	plist_add(&n[0].pl, &head);
	plist_add(&n[4].pl, &head);
	plist_add(&n[5].pl, &head);
	plist_expect(t, &head, "dbfcae", "dbc");
	plist_requeue(&n[2].pl, &head);
	plist_expect(t, &head, "dbfaec", "dba");
	/* The last of its priority, or alone in it: nothing moves. */
	plist_requeue(&n[2].pl, &head);
	plist_requeue(&n[3].pl, &head);
	plist_expect(t, &head, "dbfaec", "dba");
	KEXPECT_EQ(t, plist_first(&head), &n[3].pl);
	KEXPECT_EQ(t, plist_last(&head), &n[2].pl);
	for (int i = 0; i < 6; i++)
		plist_del(&n[i].pl, &head);
	KEXPECT_TRUE(t, plist_head_empty(&head));
}

KTEST_SUITE(plist, KTEST_CASE(plist_orders_by_priority_fifo));
