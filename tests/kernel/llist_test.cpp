/* Lock-less lists and binary search. */
#include <quarn/ktest.h>
#include <quarn/llist.h>
#include <quarn/bsearch.h>

struct lnode {
	struct llist_node ll;
	int v;
};

static void llist_add_del_reverse(struct ktest *t)
{
	LLIST_HEAD(head);
	static struct lnode n[5];

	for (int i = 0; i < 5; i++)
		n[i].v = i;
	KEXPECT_TRUE(t, llist_empty(&head));
	KEXPECT_EQ(t, llist_del_first(&head), nullptr);
	KEXPECT_TRUE(t, llist_add(&n[0].ll, &head));
	KEXPECT_FALSE(t, llist_add(&n[1].ll, &head));
	/* A pre-linked batch goes on top in one step. */
	n[2].ll.next = &n[3].ll;
	KEXPECT_FALSE(t, llist_add_batch(&n[2].ll, &n[3].ll, &head));

	/* Newest first: 2 3 1 0. */
	static const int want[] = { 2, 3, 1, 0 };
	int i = 0;
	struct lnode *pos, *tmp;
	llist_for_each_entry(pos, head.first, ll)
		KEXPECT_EQ(t, pos->v, want[i++]);
	KEXPECT_EQ(t, i, 4);

	KEXPECT_EQ(t, llist_del_first(&head), &n[2].ll);
	struct llist_node *all = llist_del_all(&head);
	KEXPECT_TRUE(t, llist_empty(&head));
	all = llist_reverse_order(all);
	static const int want_rev[] = { 0, 1, 3 };
	i = 0;
	llist_for_each_entry_safe(pos, tmp, all, ll) {
		KEXPECT_EQ(t, pos->v, want_rev[i++]);
		pos->ll.next = (struct llist_node *)0x1; /* the safe walk tolerates reuse */
	}
	KEXPECT_EQ(t, i, 3);
	KEXPECT_EQ(t, llist_reverse_order(nullptr), nullptr);
	KEXPECT_EQ(t, llist_del_all(&head), nullptr);
	KEXPECT_TRUE(t, llist_add(&n[4].ll, &head));
}

static unsigned int bsearch_calls;

static int cmp_int(const void *key, const void *elt)
{
	int a = *(const int *)key, b = *(const int *)elt;

	bsearch_calls++;
	return a < b ? -1 : a > b ? 1 : 0;
}

static void bsearch_finds_each_element(struct ktest *t)
{
	static const int arr[] = { 1, 3, 3, 3, 8, 13, 21, 34, 55 };

	for (size_t num = 0; num <= ARRAY_SIZE(arr); num++) {
		for (int key = 0; key <= 56; key++) {
			bool present = false;
			for (size_t i = 0; i < num; i++)
				present |= arr[i] == key;
			const int *found = (const int *)bsearch(&key, arr, num, sizeof(int), cmp_int);
			if (present) {
				KASSERT_TRUE(t, found != nullptr);
				KEXPECT_EQ(t, *found, key);
				KEXPECT_TRUE(t, found >= arr && found < arr + num);
			} else {
				KEXPECT_EQ(t, found, nullptr);
			}
		}
	}
	int key = 3;
	bsearch_calls = 0;
	KEXPECT_EQ(t, bsearch(&key, arr, 0, sizeof(int), cmp_int), nullptr);
	KEXPECT_EQ(t, bsearch_calls, 0u);
}

KTEST_SUITE(llist,
	    KTEST_CASE(llist_add_del_reverse),
	    KTEST_CASE(bsearch_finds_each_element));
