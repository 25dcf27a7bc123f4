/*
 * Bottom-up merge sort for list_head lists. Pending sorted sublists, each a power of two in
 * size and at most two of each size, sit on a stack linked through their first elements'
 * prev fields; merges are kept at 2:1 or better, which bounds comparisons without recursion.
 */
#include <quarn/kernel.h>
#include <quarn/list.h>
#include <quarn/list_sort.h>

/* Merges two null-terminated lists; a is the older one and wins ties. */
static struct list_head *merge(void *priv, list_cmp_func_t cmp, struct list_head *a,
			       struct list_head *b)
{
	struct list_head *head, **tail = &head;

	for (;;) {
		if (cmp(priv, a, b) <= 0) {
			*tail = a;
			tail = &a->next;
			a = a->next;
			if (!a) {
				*tail = b;
				break;
			}
		} else {
			*tail = b;
			tail = &b->next;
			b = b->next;
			if (!b) {
				*tail = a;
				break;
			}
		}
	}
	return head;
}

/* The last merge also rebuilds the prev links and closes the circle through head. */
static void merge_final(void *priv, list_cmp_func_t cmp, struct list_head *head,
			struct list_head *a, struct list_head *b)
{
	struct list_head *tail = head;
	u8 count = 0;

	for (;;) {
		if (cmp(priv, a, b) <= 0) {
			tail->next = a;
			a->prev = tail;
			tail = a;
			a = a->next;
			if (!a)
				break;
		} else {
			tail->next = b;
			b->prev = tail;
			tail = b;
			b = b->next;
			if (!b) {
				b = a;
				break;
			}
		}
	}

	/* Link in the rest of the other side, giving the caller a chance to reschedule. */
	tail->next = b;
	do {
		if (unlikely(!++count))
			cmp(priv, b, b);
		b->prev = tail;
		tail = b;
		b = b->next;
	} while (b);

	tail->next = head;
	head->prev = tail;
}

void list_sort(void *priv, struct list_head *head, list_cmp_func_t cmp)
{
	struct list_head *list = head->next, *pending = nullptr;
	size_t count = 0;

	if (list == head->prev)
		return;
	head->prev->next = nullptr;

	do {
		size_t bits;
		struct list_head **tail = &pending;

		/* Find the lowest clear bit of count, one pending sublist per set bit below it. */
		for (bits = count; bits & 1; bits >>= 1)
			tail = &(*tail)->prev;
		/* A set bit above it: the two sublists of that size are merged. */
		if (likely(bits)) {
			struct list_head *a = *tail, *b = a->prev;

			a = merge(priv, cmp, b, a);
			a->prev = b->prev;
			*tail = a;
		}

		/* Push the element as a new sublist of size 1. */
		list->prev = pending;
		pending = list;
		list = list->next;
		pending->next = nullptr;
		count++;
	} while (list);

	/* Merge what is pending, newest with the next older. */
	list = pending;
	pending = pending->prev;
	for (;;) {
		struct list_head *next = pending->prev;

		if (!next)
			break;
		list = merge(priv, cmp, pending, list);
		pending = next;
	}
	merge_final(priv, cmp, head, pending, list);
}
