/*
 * Doubly linked lists. The C-shaped list_head helpers, plus a thin typed view
 * (intrusive_list<T, &T::member>) whose iteration yields the containing objects, so call sites
 * never write container_of by hand.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>

#define LIST_HEAD_INIT(name) { &(name), &(name) }
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)
#define LIST_POISON1 ((struct list_head *)0xdead000000000100UL)
#define LIST_POISON2 ((struct list_head *)0xdead000000000122UL)

static inline void INIT_LIST_HEAD(struct list_head *list)
{
	WRITE_ONCE(list->next, list);
	list->prev = list;
}

/*
 * List debugging (CONFIG_DEBUG_LIST): every insertion checks that its neighbours still point at
 * each other and every removal that the entry's neighbours point back at it and that it was not
 * removed already (poisoned links). A failed check reports the corruption and skips the
 * operation, so the list is not damaged further.
 */
#ifdef CONFIG_DEBUG_LIST
bool __list_add_valid(struct list_head *n, struct list_head *prev, struct list_head *next);
bool __list_del_entry_valid(struct list_head *entry);
#else
static inline bool __list_add_valid(struct list_head *, struct list_head *, struct list_head *)
{
	return true;
}
static inline bool __list_del_entry_valid(struct list_head *) { return true; }
#endif

static inline void __list_add(struct list_head *n, struct list_head *prev, struct list_head *next)
{
	if (!__list_add_valid(n, prev, next))
		return;
	next->prev = n;
	n->next = next;
	n->prev = prev;
	WRITE_ONCE(prev->next, n);
}
static inline void list_add(struct list_head *n, struct list_head *head) { __list_add(n, head, head->next); }
static inline void list_add_tail(struct list_head *n, struct list_head *head) { __list_add(n, head->prev, head); }
static inline void __list_del(struct list_head *prev, struct list_head *next)
{
	next->prev = prev;
	WRITE_ONCE(prev->next, next);
}
/* False when list debugging refused to unlink a damaged entry (which is then left as it is). */
static inline bool __list_del_entry(struct list_head *entry)
{
	if (!__list_del_entry_valid(entry))
		return false;
	__list_del(entry->prev, entry->next);
	return true;
}
static inline void list_del(struct list_head *entry)
{
	if (!__list_del_entry(entry))
		return;
	entry->next = LIST_POISON1;
	entry->prev = LIST_POISON2;
}
static inline void list_del_init(struct list_head *entry)
{
	if (!__list_del_entry(entry))
		return;
	INIT_LIST_HEAD(entry);
}
static inline void list_replace(struct list_head *old, struct list_head *n)
{
	n->next = old->next;
	n->next->prev = n;
	n->prev = old->prev;
	n->prev->next = n;
}
static inline void list_move(struct list_head *list, struct list_head *head)
{
	if (__list_del_entry(list))
		list_add(list, head);
}
static inline void list_move_tail(struct list_head *list, struct list_head *head)
{
	if (__list_del_entry(list))
		list_add_tail(list, head);
}
static inline bool list_is_last(const struct list_head *list, const struct list_head *head) { return list->next == head; }
static inline bool list_empty(const struct list_head *head) { return READ_ONCE(head->next) == head; }
static inline bool list_is_singular(const struct list_head *head) { return !list_empty(head) && head->next == head->prev; }
static inline void __list_splice(const struct list_head *list, struct list_head *prev, struct list_head *next)
{
	struct list_head *first = list->next, *last = list->prev;
	first->prev = prev;
	prev->next = first;
	last->next = next;
	next->prev = last;
}
static inline void list_splice(const struct list_head *list, struct list_head *head)
{
	if (!list_empty(list))
		__list_splice(list, head, head->next);
}
static inline void list_splice_tail(struct list_head *list, struct list_head *head)
{
	if (!list_empty(list))
		__list_splice(list, head->prev, head);
}
static inline void list_splice_init(struct list_head *list, struct list_head *head)
{
	if (!list_empty(list)) {
		__list_splice(list, head, head->next);
		INIT_LIST_HEAD(list);
	}
}
static inline void list_splice_tail_init(struct list_head *list, struct list_head *head)
{
	if (!list_empty(list)) {
		__list_splice(list, head->prev, head);
		INIT_LIST_HEAD(list);
	}
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_last_entry(ptr, type, member) list_entry((ptr)->prev, type, member)
#define list_first_entry_or_null(ptr, type, member) \
	(!list_empty(ptr) ? list_first_entry(ptr, type, member) : nullptr)
#define list_next_entry(pos, member) list_entry((pos)->member.next, __typeof__(*(pos)), member)
#define list_prev_entry(pos, member) list_entry((pos)->member.prev, __typeof__(*(pos)), member)
#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_safe(pos, n, head) \
	for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)
#define list_for_each_entry(pos, head, member)                                  \
	for (pos = list_first_entry(head, __typeof__(*pos), member);            \
	     &pos->member != (head); pos = list_next_entry(pos, member))
#define list_for_each_entry_reverse(pos, head, member)                          \
	for (pos = list_last_entry(head, __typeof__(*pos), member);             \
	     &pos->member != (head); pos = list_prev_entry(pos, member))
#define list_for_each_entry_safe(pos, n, head, member)                          \
	for (pos = list_first_entry(head, __typeof__(*pos), member),            \
	    n = list_next_entry(pos, member);                                   \
	     &pos->member != (head); pos = n, n = list_next_entry(n, member))

/* Singly linked hash-bucket lists. */
#define HLIST_HEAD_INIT { nullptr }
#define INIT_HLIST_HEAD(ptr) ((ptr)->first = nullptr)
static inline void INIT_HLIST_NODE(struct hlist_node *h) { h->next = nullptr; h->pprev = nullptr; }
static inline bool hlist_unhashed(const struct hlist_node *h) { return !h->pprev; }
static inline bool hlist_empty(const struct hlist_head *h) { return !READ_ONCE(h->first); }
static inline void __hlist_del(struct hlist_node *n)
{
	struct hlist_node *next = n->next, **pprev = n->pprev;
	WRITE_ONCE(*pprev, next);
	if (next)
		next->pprev = pprev;
}
static inline void hlist_del_init(struct hlist_node *n)
{
	if (!hlist_unhashed(n)) {
		__hlist_del(n);
		INIT_HLIST_NODE(n);
	}
}
static inline void hlist_add_head(struct hlist_node *n, struct hlist_head *h)
{
	struct hlist_node *first = h->first;
	n->next = first;
	if (first)
		first->pprev = &n->next;
	WRITE_ONCE(h->first, n);
	n->pprev = &h->first;
}
#define hlist_entry(ptr, type, member) container_of(ptr, type, member)
#define hlist_entry_safe(ptr, type, member) \
	({ __typeof__(ptr) ____ptr = (ptr); ____ptr ? hlist_entry(____ptr, type, member) : nullptr; })
#define hlist_for_each_entry(pos, head, member)                                                    \
	for (pos = hlist_entry_safe((head)->first, __typeof__(*(pos)), member); pos;                \
	     pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))
/* Safe against removal of `pos`: `n` holds the next node. */
#define hlist_for_each_entry_safe(pos, n, head, member)                                            \
	for (pos = hlist_entry_safe((head)->first, __typeof__(*(pos)), member);                     \
	     pos && ({ n = (pos)->member.next; 1; });                                               \
	     pos = hlist_entry_safe(n, __typeof__(*(pos)), member))

/* Typed view over a list_head of T objects linked through T::*Member. */
template <typename T, list_head T::*Member> class intrusive_list {
public:
	explicit intrusive_list(list_head *head) : head_(head) {}
	static T *owner(list_head *node)
	{
			unsigned long off = member_offset(Member);
		return (T *)((char *)node - off);
	}
	class iterator {
	public:
		iterator(list_head *n) : node_(n), next_(n->next) {}
		T *operator*() const { return owner(node_); }
		/* Safe against removal of the current element. */
		iterator &operator++()
		{
			node_ = next_;
			next_ = node_->next;
			return *this;
		}
		bool operator!=(const iterator &o) const { return node_ != o.node_; }
	private:
		list_head *node_, *next_;
	};
	iterator begin() const { return iterator(head_->next); }
	iterator end() const { return iterator(head_); }
	bool empty() const { return list_empty(head_); }
	void push_back(T *obj) { list_add_tail(&(obj->*Member), head_); }
	void push_front(T *obj) { list_add(&(obj->*Member), head_); }
	static void remove(T *obj) { list_del_init(&(obj->*Member)); }
	T *front() const { return empty() ? nullptr : owner(head_->next); }
private:
	list_head *head_;
};
