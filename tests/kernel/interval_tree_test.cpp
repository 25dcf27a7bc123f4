/* Interval tree: overlap queries against a brute-force scan, summaries after removals. */
#include <quarn/ktest.h>
#include <quarn/interval_tree.h>
#include "corelib_test.h"

#define NR_IT 300
static struct interval_tree_node it_nodes[NR_IT];
static u32 it_seq[NR_IT];
static bool it_live[NR_IT];

static struct interval_tree_node *it_node(unsigned long start, unsigned long last, int i)
{
	it_nodes[i].start = start;
	it_nodes[i].last = last;
	return &it_nodes[i];
}

static unsigned long subtree_last_of(struct rb_node *rb)
{
	return rb ? rb_entry(rb, struct interval_tree_node, rb)->__subtree_last : 0;
}

/* Every node's summary is the largest last below it. */
static bool summaries_hold(struct rb_node *rb)
{
	if (!rb)
		return true;
	struct interval_tree_node *n = rb_entry(rb, struct interval_tree_node, rb);
	unsigned long want = max(n->last, max(subtree_last_of(rb->rb_left), subtree_last_of(rb->rb_right)));
	return n->__subtree_last == want && summaries_hold(rb->rb_left) && summaries_hold(rb->rb_right);
}

static void spec_examples(struct ktest *t)
{
	struct rb_root_cached root = RB_ROOT_CACHED;

	KEXPECT_EQ(t, interval_tree_iter_first(&root, 0, ~0UL), nullptr);
	interval_tree_insert(it_node(1, 5, 0), &root);
	interval_tree_insert(it_node(3, 4, 1), &root);
	interval_tree_insert(it_node(10, 20, 2), &root);

	struct interval_tree_node *n = interval_tree_iter_first(&root, 4, 9);
	KEXPECT_EQ(t, n, &it_nodes[0]);
	n = interval_tree_iter_next(n, 4, 9);
	KEXPECT_EQ(t, n, &it_nodes[1]);
	KEXPECT_EQ(t, interval_tree_iter_next(n, 4, 9), nullptr);
	KEXPECT_EQ(t, interval_tree_iter_first(&root, 21, 30), nullptr);
	/* Touching an endpoint overlaps. */
	KEXPECT_EQ(t, interval_tree_iter_first(&root, 5, 5), &it_nodes[0]);
	KEXPECT_EQ(t, interval_tree_iter_first(&root, 0, 1), &it_nodes[0]);
	KEXPECT_EQ(t, interval_tree_iter_first(&root, 0, 0), nullptr);

	/* Removing the interval with the largest last lowers the summaries. */
	KEXPECT_EQ(t, subtree_last_of(root.rb_root.rb_node), 20UL);
	interval_tree_remove(&it_nodes[2], &root);
	KEXPECT_EQ(t, subtree_last_of(root.rb_root.rb_node), 5UL);
	KEXPECT_TRUE(t, summaries_hold(root.rb_root.rb_node));

	/* Equal starts come back in insertion order. */
	interval_tree_insert(it_node(3, 9, 3), &root);
	interval_tree_insert(it_node(3, 6, 4), &root);
	n = interval_tree_iter_first(&root, 6, 6);
	KEXPECT_EQ(t, n, &it_nodes[3]);
	KEXPECT_EQ(t, interval_tree_iter_next(n, 6, 6), &it_nodes[4]);
	KEXPECT_EQ(t, rb_first_cached(&root), &it_nodes[0].rb);
	interval_tree_remove(&it_nodes[0], &root);
	KEXPECT_EQ(t, rb_first_cached(&root), &it_nodes[1].rb);
}

/* The live intervals overlapping [start, last], sorted by (start, insertion order). */
static unsigned int brute_force(unsigned long start, unsigned long last, int *out)
{
	unsigned int n = 0;
	for (int i = 0; i < NR_IT; i++)
		if (it_live[i] && it_nodes[i].start <= last && start <= it_nodes[i].last)
			out[n++] = i;
	for (unsigned int a = 1; a < n; a++) {
		for (unsigned int b = a; b > 0; b--) {
			int x = out[b - 1], y = out[b];
			if (it_nodes[x].start > it_nodes[y].start ||
			    (it_nodes[x].start == it_nodes[y].start && it_seq[x] > it_seq[y])) {
				out[b - 1] = y;
				out[b] = x;
			} else {
				break;
			}
		}
	}
	return n;
}

static void queries_match_brute_force(struct ktest *t)
{
	struct rb_root_cached root = RB_ROOT_CACHED;
	static int want[NR_IT];
	test_prng rng(23);
	u32 seq = 0;

	memset(it_live, 0, sizeof(it_live));
	for (int round = 0; round < 2000; round++) {
		int i = rng.below(NR_IT);
		if (!it_live[i]) {
			unsigned long s = rng.below(1000);
			interval_tree_insert(it_node(s, s + rng.below(rng.below(4) ? 20 : 300), i), &root);
			it_live[i] = true;
			it_seq[i] = seq++;
		} else if (rng.below(3) == 0) {
			interval_tree_remove(&it_nodes[i], &root);
			it_live[i] = false;
		}
		if (round % 50)
			continue;
		KASSERT_TRUE(t, summaries_hold(root.rb_root.rb_node));
		for (int q = 0; q < 20; q++) {
			unsigned long qs = rng.below(1400), ql = qs + rng.below(q % 2 ? 5 : 200);
			unsigned int n = brute_force(qs, ql, want), got = 0;
			for (struct interval_tree_node *it = interval_tree_iter_first(&root, qs, ql); it;
			     it = interval_tree_iter_next(it, qs, ql), got++) {
				if (got >= n || it != &it_nodes[want[got]]) {
					ktest_fail(t, __FILE__, __LINE__, "query [%lu,%lu]: result %u differs", qs, ql, got);
					return;
				}
			}
			KASSERT_EQ(t, got, n);
		}
	}
}

KTEST_SUITE(interval_tree,
	    KTEST_CASE(spec_examples),
	    KTEST_CASE(queries_match_brute_force));
