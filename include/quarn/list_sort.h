/* Stable merge sort of a doubly linked list. */
#pragma once
#include <quarn/types.h>

/* > 0 when a must come after b; elements comparing <= 0 keep their order. */
typedef int (*list_cmp_func_t)(void *priv, const struct list_head *a, const struct list_head *b);

/*
 * Sorts head's list in place. In long runs without comparisons, cmp(priv, b, b) is called
 * every 256 elements so that a comparison function may reschedule.
 */
void list_sort(void *priv, struct list_head *head, list_cmp_func_t cmp);
