/*
 * Lock-less singly linked lists (newest first). Any number of CPUs may add at once; removal
 * of single nodes (llist_del_first) must be serialised among its callers, while taking the
 * whole list (llist_del_all) needs no lock.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/atomic.h>

struct llist_node {
	struct llist_node *next;
};

struct llist_head {
	struct llist_node *first;
};

#define LLIST_HEAD_INIT(name) { nullptr }
#define LLIST_HEAD(name) struct llist_head name = LLIST_HEAD_INIT(name)

static inline void init_llist_head(struct llist_head *list)
{
	list->first = nullptr;
}

#define llist_entry(ptr, type, member) container_of(ptr, type, member)
#define member_address_is_nonnull(ptr, member) ((uintptr_t)(ptr) + offsetof(__typeof__(*(ptr)), member) != 0)

#define llist_for_each(pos, node) for ((pos) = (node); pos; (pos) = (pos)->next)
#define llist_for_each_safe(pos, n, node) \
	for ((pos) = (node); (pos) && ((n) = (pos)->next, true); (pos) = (n))
#define llist_for_each_entry(pos, node, member)                                  \
	for ((pos) = llist_entry((node), __typeof__(*(pos)), member);            \
	     member_address_is_nonnull(pos, member);                             \
	     (pos) = llist_entry((pos)->member.next, __typeof__(*(pos)), member))
#define llist_for_each_entry_safe(pos, n, node, member)                          \
	for (pos = llist_entry((node), __typeof__(*pos), member);                \
	     member_address_is_nonnull(pos, member) &&                           \
	     (n = llist_entry(pos->member.next, __typeof__(*n), member), true);  \
	     pos = n)

static inline bool llist_empty(const struct llist_head *head)
{
	return READ_ONCE(head->first) == nullptr;
}
static inline struct llist_node *llist_next(struct llist_node *node)
{
	return node->next;
}

/* Pushes the linked chain new_first .. new_last; true when the list was empty before. */
bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last, struct llist_head *head);
static inline bool llist_add(struct llist_node *n, struct llist_head *head)
{
	return llist_add_batch(n, n, head);
}
/* Takes every node at once; the chain is newest first. */
static inline struct llist_node *llist_del_all(struct llist_head *head)
{
	return xchg(&head->first, (struct llist_node *)nullptr);
}
/* Pops the newest node, or null. Callers serialise among themselves. */
struct llist_node *llist_del_first(struct llist_head *head);
/* Reverses a detached chain (oldest first, for processing in arrival order). */
struct llist_node *llist_reverse_order(struct llist_node *head);
