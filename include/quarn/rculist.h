/*
 * List updates that lock-free RCU readers may walk concurrently: a node is published only once
 * it is complete, and a removed node keeps its forward pointer so a reader standing on it can
 * go on; free it only after a grace period.
 */
#pragma once
#include <quarn/list.h>

static inline void __list_add_rcu(struct list_head *n, struct list_head *prev, struct list_head *next)
{
	if (!__list_add_valid(n, prev, next))
		return;
	n->next = next;
	n->prev = prev;
	__atomic_store_n(&prev->next, n, __ATOMIC_RELEASE);
	next->prev = n;
}
static inline void list_add_rcu(struct list_head *n, struct list_head *head) { __list_add_rcu(n, head, head->next); }
static inline void list_add_tail_rcu(struct list_head *n, struct list_head *head)
{
	__list_add_rcu(n, head->prev, head);
}
static inline void list_del_rcu(struct list_head *entry)
{
	if (!__list_del_entry(entry))
		return;
	entry->prev = LIST_POISON2; /* next stays valid for readers still on the entry */
}

#define list_entry_rcu(ptr, type, member) container_of(__atomic_load_n(&(ptr), __ATOMIC_ACQUIRE), type, member)
/* Walk under rcu_read_lock() (or with the update-side lock held). */
#define list_for_each_entry_rcu(pos, head, member)                                                 \
	for (pos = list_entry_rcu((head)->next, __typeof__(*(pos)), member); &pos->member != (head); \
	     pos = list_entry_rcu(pos->member.next, __typeof__(*(pos)), member))
