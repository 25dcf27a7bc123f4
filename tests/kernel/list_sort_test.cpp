/* list_sort: sorted and stable against a reference, short lists, the reschedule hook. */
#include <quarn/ktest.h>
#include <quarn/list.h>
#include <quarn/list_sort.h>
#include "corelib_test.h"

struct sitem {
	struct list_head list;
	u32 key;
	u32 seq; /* input position, to check stability */
};

#define NR_SITEMS 1000
static struct sitem sitems[NR_SITEMS];

struct sort_stats {
	unsigned int calls;
	unsigned int self_calls; /* cmp(priv, b, b): the reschedule hook */
	bool bad_arg;
};

static int cmp_key(void *priv, const struct list_head *a, const struct list_head *b)
{
	sort_stats *st = (sort_stats *)priv;
	const sitem *x = list_entry(a, sitem, list), *y = list_entry(b, sitem, list);

	st->calls++;
	if (a == b)
		st->self_calls++;
	if (x < sitems || x >= sitems + NR_SITEMS || y < sitems || y >= sitems + NR_SITEMS)
		st->bad_arg = true;
	return x->key > y->key ? 1 : x->key < y->key ? -1 : 0;
}

static void build(struct list_head *head, unsigned int n, test_prng &rng, u32 key_range)
{
	INIT_LIST_HEAD(head);
	for (unsigned int i = 0; i < n; i++) {
		sitems[i].key = key_range ? rng.below(key_range) : i;
		sitems[i].seq = i;
		list_add_tail(&sitems[i].list, head);
	}
}

/* Sorted by key, ties in input order, links consistent both ways, every element present once. */
static bool check_sorted(struct ktest *t, struct list_head *head, unsigned int n)
{
	unsigned int count = 0;
	const sitem *prev = nullptr;
	struct list_head *p;

	for (p = head->next; p != head; p = p->next, count++) {
		if (p->next->prev != p || count > n)
			return KEXPECT_TRUE(t, false);
		const sitem *it = list_entry(p, sitem, list);
		if (prev && (prev->key > it->key || (prev->key == it->key && prev->seq > it->seq))) {
			ktest_fail(t, __FILE__, __LINE__, "order broken at %u", count);
			return false;
		}
		prev = it;
	}
	return KEXPECT_EQ(t, count, n) && KEXPECT_EQ(t, head->prev->next, head);
}

static void random_lists_sorted_and_stable(struct ktest *t)
{
	static const unsigned int lengths[] = { 2, 3, 5, 16, 17, 100, 255, 256, 257, 1000 };
	static const u32 ranges[] = { 2, 10, 1000000 };
	test_prng rng(31);
	LIST_HEAD(head);

	for (unsigned int n : lengths) {
		for (u32 range : ranges) {
			sort_stats st = {};
			build(&head, n, rng, range);
			list_sort(&st, &head, cmp_key);
			if (!check_sorted(t, &head, n))
				return;
			KEXPECT_FALSE(t, st.bad_arg);
		}
	}
}

static void short_lists_untouched(struct ktest *t)
{
	LIST_HEAD(head);
	sort_stats st = {};

	list_sort(&st, &head, cmp_key);
	KEXPECT_TRUE(t, list_empty(&head));
	sitems[0].key = 7;
	list_add(&sitems[0].list, &head);
	list_sort(&st, &head, cmp_key);
	KEXPECT_EQ(t, st.calls, 0u);
	KEXPECT_TRUE(t, list_is_singular(&head));
	KEXPECT_EQ(t, head.next, &sitems[0].list);
	KEXPECT_EQ(t, sitems[0].list.prev, &head);
}

/* An already sorted list ends with a long tail linked without comparisons: the hook runs there. */
static void sorted_input_calls_reschedule_hook(struct ktest *t)
{
	LIST_HEAD(head);
	test_prng rng(1);
	sort_stats st = {};

	build(&head, NR_SITEMS, rng, 0);
	list_sort(&st, &head, cmp_key);
	check_sorted(t, &head, NR_SITEMS);
	KEXPECT_GE(t, st.self_calls, 1u);
}

KTEST_SUITE(list_sort,
	    KTEST_CASE(random_lists_sorted_and_stable),
	    KTEST_CASE(short_lists_untouched),
	    KTEST_CASE(sorted_input_calls_reschedule_hook));
