/*
 * Augmented red-black trees: every node carries a summary of its subtree (a maximum, a sum)
 * that the callbacks keep right across links, erases and rotations. rb_augment_ops builds
 * the three callbacks from a per-node compute function; RB_DECLARE_CALLBACKS[_MAX] are the
 * C-shaped forms of the same.
 */
#pragma once
#include <quarn/rbtree.h>

struct rb_augment_callbacks {
	/* Recompute from node upwards until stop or until a summary does not change. */
	void (*propagate)(struct rb_node *node, struct rb_node *stop);
	/* Give n the summary of old. */
	void (*copy)(struct rb_node *old, struct rb_node *n);
	/* After a rotation in which n took old's place: n gets old's summary, old is recomputed. */
	void (*rotate)(struct rb_node *old, struct rb_node *n);
};

/* Rebalancing after linking node as a red leaf; rotations call augment_rotate. */
void __rb_insert_augmented(struct rb_node *node, struct rb_root *root,
			   void (*augment_rotate)(struct rb_node *old, struct rb_node *n));
/* Rebalancing after a black node was removed below parent. */
void __rb_erase_color(struct rb_node *parent, struct rb_root *root,
		      void (*augment_rotate)(struct rb_node *old, struct rb_node *n));

/* The caller linked node and updated the summaries on its path (propagate cannot see it). */
static inline void rb_insert_augmented(struct rb_node *node, struct rb_root *root,
				       const struct rb_augment_callbacks *augment)
{
	__rb_insert_augmented(node, root, augment->rotate);
}
static inline void rb_insert_augmented_cached(struct rb_node *node, struct rb_root_cached *root,
					      bool newleft, const struct rb_augment_callbacks *augment)
{
	if (newleft)
		root->rb_leftmost = node;
	rb_insert_augmented(node, &root->rb_root, augment);
}

#define RB_RED   0
#define RB_BLACK 1

#define __rb_parent(pc)    ((struct rb_node *)((pc) & ~3UL))
#define __rb_color(pc)     ((pc) & 1)
#define __rb_is_black(pc)  __rb_color(pc)
#define __rb_is_red(pc)    (!__rb_color(pc))
#define rb_color(rb)       __rb_color((rb)->__rb_parent_color)
#define rb_is_red(rb)      __rb_is_red((rb)->__rb_parent_color)
#define rb_is_black(rb)    __rb_is_black((rb)->__rb_parent_color)

static inline void rb_set_parent(struct rb_node *rb, struct rb_node *p)
{
	rb->__rb_parent_color = rb_color(rb) | (unsigned long)p;
}
static inline void rb_set_parent_color(struct rb_node *rb, struct rb_node *p, int color)
{
	rb->__rb_parent_color = (unsigned long)p | color;
}
static inline void __rb_change_child(struct rb_node *old, struct rb_node *n, struct rb_node *parent,
				     struct rb_root *root)
{
	if (parent) {
		if (parent->rb_left == old)
			WRITE_ONCE(parent->rb_left, n);
		else
			WRITE_ONCE(parent->rb_right, n);
	} else {
		WRITE_ONCE(root->rb_node, n);
	}
}

/*
 * Unlinks node and fixes the summaries; returns the node where colour rebalancing must
 * start (null when none is needed).
 */
static __always_inline struct rb_node *__rb_erase_augmented(struct rb_node *node, struct rb_root *root,
							    const struct rb_augment_callbacks *augment)
{
	struct rb_node *child = node->rb_right;
	struct rb_node *tmp = node->rb_left;
	struct rb_node *parent, *rebalance;
	unsigned long pc;

	if (!tmp) {
		/*
		 * No left child: the right child (if any) is a red leaf under a black node and
		 * takes over the node's parent and colour.
		 */
		pc = node->__rb_parent_color;
		parent = __rb_parent(pc);
		__rb_change_child(node, child, parent, root);
		if (child) {
			child->__rb_parent_color = pc;
			rebalance = nullptr;
		} else {
			rebalance = __rb_is_black(pc) ? parent : nullptr;
		}
		tmp = parent;
	} else if (!child) {
		/* Only a left child: the same, mirrored. */
		tmp->__rb_parent_color = pc = node->__rb_parent_color;
		parent = __rb_parent(pc);
		__rb_change_child(node, tmp, parent, root);
		rebalance = nullptr;
		tmp = parent;
	} else {
		/* Two children: the successor (leftmost of the right subtree) takes node's place. */
		struct rb_node *successor = child, *child2;

		tmp = child->rb_left;
		if (!tmp) {
			parent = successor;
			child2 = successor->rb_right;
			augment->copy(node, successor);
		} else {
			do {
				parent = successor;
				successor = tmp;
				tmp = tmp->rb_left;
			} while (tmp);
			child2 = successor->rb_right;
			WRITE_ONCE(parent->rb_left, child2);
			WRITE_ONCE(successor->rb_right, child);
			rb_set_parent(child, successor);
			augment->copy(node, successor);
			augment->propagate(parent, successor);
		}

		tmp = node->rb_left;
		WRITE_ONCE(successor->rb_left, tmp);
		rb_set_parent(tmp, successor);

		pc = node->__rb_parent_color;
		tmp = __rb_parent(pc);
		__rb_change_child(node, successor, tmp, root);

		if (child2) {
			rb_set_parent_color(child2, parent, RB_BLACK);
			rebalance = nullptr;
		} else {
			rebalance = rb_is_black(successor) ? parent : nullptr;
		}
		successor->__rb_parent_color = pc;
		tmp = successor;
	}

	augment->propagate(tmp, nullptr);
	return rebalance;
}

static __always_inline void rb_erase_augmented(struct rb_node *node, struct rb_root *root,
					       const struct rb_augment_callbacks *augment)
{
	struct rb_node *rebalance = __rb_erase_augmented(node, root, augment);
	if (rebalance)
		__rb_erase_color(rebalance, root, augment->rotate);
}
static __always_inline void rb_erase_augmented_cached(struct rb_node *node, struct rb_root_cached *root,
						      const struct rb_augment_callbacks *augment)
{
	if (root->rb_leftmost == node)
		root->rb_leftmost = rb_next(node);
	rb_erase_augmented(node, &root->rb_root, augment);
}

/*
 * Callbacks for a summary field Aug of T, kept by Compute(node, exit): Compute stores the
 * node's summary and, when exit is true, returns true without storing if it is unchanged.
 */
template <typename T, rb_node T::*Member, typename V, V T::*Aug, bool (*Compute)(T *node, bool exit)>
struct rb_augment_ops {
	static T *of(rb_node *rb) { return rb_owner<T, Member>(rb); }
	static void propagate(rb_node *rb, rb_node *stop)
	{
		while (rb != stop) {
			T *node = of(rb);
			if (Compute(node, true))
				break;
			rb = rb_parent(&(node->*Member));
		}
	}
	static void copy(rb_node *rb_old, rb_node *rb_new) { of(rb_new)->*Aug = of(rb_old)->*Aug; }
	static void rotate(rb_node *rb_old, rb_node *rb_new)
	{
		T *old = of(rb_old);
		of(rb_new)->*Aug = old->*Aug;
		Compute(old, false);
	}
	static constexpr rb_augment_callbacks callbacks = { propagate, copy, rotate };
};

/* Compute for a summary that is the maximum of Own(node) over the subtree. */
template <typename T, rb_node T::*Member, typename V, V T::*Aug, V (*Own)(const T *node)>
static inline bool rb_augment_compute_max(T *node, bool exit)
{
	V max = Own(node);
	rb_node *rb = &(node->*Member);
	if (rb->rb_left) {
		T *child = rb_owner<T, Member>(rb->rb_left);
		if (child->*Aug > max)
			max = child->*Aug;
	}
	if (rb->rb_right) {
		T *child = rb_owner<T, Member>(rb->rb_right);
		if (child->*Aug > max)
			max = child->*Aug;
	}
	if (exit && node->*Aug == max)
		return true;
	node->*Aug = max;
	return false;
}

template <typename T, rb_node T::*Member, typename V, V T::*Aug, V (*Own)(const T *node)>
using rb_augment_max_ops = rb_augment_ops<T, Member, V, Aug, &rb_augment_compute_max<T, Member, V, Aug, Own>>;

/* Lets "struct foo" name a class in &T::member below. */
template <typename T> using rb_type_identity = T;

/*
 * C-shaped forms. RBCOMPUTE(node, exit) as above; RBNAME is the name of the callbacks object.
 */
#define RB_DECLARE_CALLBACKS(RBSTATIC, RBNAME, RBSTRUCT, RBFIELD, RBAUGMENTED, RBCOMPUTE)     \
	RBSTATIC const struct rb_augment_callbacks RBNAME =                                     \
		rb_augment_ops<RBSTRUCT, &rb_type_identity<RBSTRUCT>::RBFIELD,                      \
			       __typeof__(((RBSTRUCT *)0)->RBAUGMENTED),                            \
			       &rb_type_identity<RBSTRUCT>::RBAUGMENTED, RBCOMPUTE>::callbacks

/* The summary RBAUGMENTED is the maximum of RBCOMPUTE(node) (a function of a const node). */
#define RB_DECLARE_CALLBACKS_MAX(RBSTATIC, RBNAME, RBSTRUCT, RBFIELD, RBTYPE, RBAUGMENTED, RBCOMPUTE) \
	RBSTATIC const struct rb_augment_callbacks RBNAME =                                        \
		rb_augment_max_ops<RBSTRUCT, &rb_type_identity<RBSTRUCT>::RBFIELD, RBTYPE,          \
				   &rb_type_identity<RBSTRUCT>::RBAUGMENTED, RBCOMPUTE>::callbacks
