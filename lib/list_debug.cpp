/*
 * List debugging: the consistency checks behind __list_add and __list_del_entry in the debug
 * configuration. Each failure is reported once per kind of damage with the addresses involved;
 * the caller then leaves the list alone.
 */
#include <quarn/kernel.h>
#include <quarn/list.h>
#include <quarn/bug.h>

#ifdef CONFIG_DEBUG_LIST

bool __list_add_valid(struct list_head *n, struct list_head *prev, struct list_head *next)
{
	if (WARN(next->prev != prev,
		 "list_add corruption: next->prev should be prev (%px), but was %px (next=%px)\n",
		 prev, next->prev, next) ||
	    WARN(prev->next != next,
		 "list_add corruption: prev->next should be next (%px), but was %px (prev=%px)\n",
		 next, prev->next, prev) ||
	    WARN(n == prev || n == next, "list_add double add: new=%px, prev=%px, next=%px\n", n,
		 prev, next))
		return false;
	return true;
}

bool __list_del_entry_valid(struct list_head *entry)
{
	struct list_head *prev = entry->prev, *next = entry->next;

	if (WARN(next == LIST_POISON1, "list_del corruption: %px->next is LIST_POISON1 (%px)\n",
		 entry, LIST_POISON1) ||
	    WARN(prev == LIST_POISON2, "list_del corruption: %px->prev is LIST_POISON2 (%px)\n",
		 entry, LIST_POISON2) ||
	    WARN(prev->next != entry,
		 "list_del corruption: prev->next should be %px, but was %px (prev=%px)\n", entry,
		 prev->next, prev) ||
	    WARN(next->prev != entry,
		 "list_del corruption: next->prev should be %px, but was %px (next=%px)\n", entry,
		 next->prev, next))
		return false;
	return true;
}

#endif
