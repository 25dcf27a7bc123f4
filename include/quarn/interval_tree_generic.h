/*
 * The interval-tree scheme for any record type: an augmented red-black tree of closed
 * intervals [start, last], ordered by start (equal starts to the right), where every node
 * keeps the largest last of its subtree. interval_tree_impl<...> gives insert, remove and
 * the overlap iteration; INTERVAL_TREE_DEFINE emits them as C-shaped named functions.
 */
#pragma once
#include <quarn/rbtree_augmented.h>

template <typename T, rb_node T::*RB, typename IT, IT T::*SubtreeLast, IT (*Start)(const T *),
	  IT (*Last)(const T *)>
class interval_tree_impl {
	static T *of(rb_node *rb) { return rb_owner<T, RB>(rb); }
	using aug = rb_augment_max_ops<T, RB, IT, SubtreeLast, Last>;

	/*
	 * The overlapping node with the smallest start below node, whose subtree summary is
	 * at least start: the leftmost match is in the left subtree if its summary reaches
	 * start, else it is node itself or in the right subtree.
	 */
	static T *subtree_search(T *node, IT start, IT last)
	{
		for (;;) {
			rb_node *left = (node->*RB).rb_left;
			if (left && of(left)->*SubtreeLast >= start) {
				node = of(left);
				continue;
			}
			if (Start(node) <= last) {
				if (start <= Last(node))
					return node;
				rb_node *right = (node->*RB).rb_right;
				if (right && of(right)->*SubtreeLast >= start) {
					node = of(right);
					continue;
				}
			}
			return nullptr;
		}
	}

public:
	static void insert(T *node, rb_root_cached *root)
	{
		rb_node **link = &root->rb_root.rb_node, *rb_parent = nullptr;
		IT start = Start(node), last = Last(node);
		bool leftmost = true;

		while (*link) {
			rb_parent = *link;
			T *parent = of(rb_parent);
			if (parent->*SubtreeLast < last)
				parent->*SubtreeLast = last;
			if (start < Start(parent)) {
				link = &(parent->*RB).rb_left;
			} else {
				link = &(parent->*RB).rb_right;
				leftmost = false;
			}
		}
		node->*SubtreeLast = last;
		rb_link_node(&(node->*RB), rb_parent, link);
		rb_insert_augmented_cached(&(node->*RB), root, leftmost, &aug::callbacks);
	}

	static void remove(T *node, rb_root_cached *root)
	{
		rb_erase_augmented_cached(&(node->*RB), root, &aug::callbacks);
	}

	static T *iter_first(rb_root_cached *root, IT start, IT last)
	{
		rb_node *rb = root->rb_root.rb_node;
		if (!rb)
			return nullptr;
		T *node = of(rb);
		if (node->*SubtreeLast < start)
			return nullptr;
		if (Start(of(root->rb_leftmost)) > last)
			return nullptr;
		return subtree_search(node, start, last);
	}

	static T *iter_next(T *node, IT start, IT last)
	{
		rb_node *rb = (node->*RB).rb_right, *prev;

		for (;;) {
			/* The right subtree may hold later matches... */
			if (rb && of(rb)->*SubtreeLast >= start)
				return subtree_search(of(rb), start, last);
			/* ...else climb to the first ancestor reached from its left. */
			do {
				rb = rb_parent(&(node->*RB));
				if (!rb)
					return nullptr;
				prev = &(node->*RB);
				node = of(rb);
				rb = (node->*RB).rb_right;
			} while (prev == rb);

			/* Nothing later can overlap once starts pass last. */
			if (last < Start(node))
				return nullptr;
			if (start <= Last(node))
				return node;
		}
	}
};

/*
 * C-shaped instance: ITSTART(node) and ITLAST(node) read a node's bounds. Emits
 * ITPREFIX_insert, ITPREFIX_remove, ITPREFIX_iter_first and ITPREFIX_iter_next.
 */
#define INTERVAL_TREE_DEFINE(ITSTRUCT, ITRB, ITTYPE, ITSUBTREE, ITSTART, ITLAST, ITSTATIC, ITPREFIX) \
	static inline ITTYPE ITPREFIX##_start_of(const ITSTRUCT *node) { return ITSTART(node); }     \
	static inline ITTYPE ITPREFIX##_last_of(const ITSTRUCT *node) { return ITLAST(node); }       \
	using ITPREFIX##_ops = interval_tree_impl<ITSTRUCT, &rb_type_identity<ITSTRUCT>::ITRB,   \
						   ITTYPE, &rb_type_identity<ITSTRUCT>::ITSUBTREE,  \
						   ITPREFIX##_start_of, ITPREFIX##_last_of>;        \
	ITSTATIC void ITPREFIX##_insert(ITSTRUCT *node, struct rb_root_cached *root)               \
	{                                                                                          \
		ITPREFIX##_ops::insert(node, root);                                               \
	}                                                                                          \
	ITSTATIC void ITPREFIX##_remove(ITSTRUCT *node, struct rb_root_cached *root)               \
	{                                                                                          \
		ITPREFIX##_ops::remove(node, root);                                               \
	}                                                                                          \
	ITSTATIC ITSTRUCT *ITPREFIX##_iter_first(struct rb_root_cached *root, ITTYPE start,        \
						 ITTYPE last)                                      \
	{                                                                                          \
		return ITPREFIX##_ops::iter_first(root, start, last);                             \
	}                                                                                          \
	ITSTATIC ITSTRUCT *ITPREFIX##_iter_next(ITSTRUCT *node, ITTYPE start, ITTYPE last)         \
	{                                                                                          \
		return ITPREFIX##_ops::iter_next(node, start, last);                              \
	}
