/*
 * Intrusive red-black trees. Callers embed an rb_node, descend comparing their own keys, link
 * the new node with rb_link_node and call rb_insert_color; the library recolours, rotates and
 * iterates. rb_tree<T, &T::member> is a typed view whose iteration yields the containing
 * objects, over the very same rb_root.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/atomic.h>

/* __rb_parent_color: the parent's address with the colour in bit 0 (0 red, 1 black). */
struct rb_node {
	unsigned long __rb_parent_color;
	struct rb_node *rb_right;
	struct rb_node *rb_left;
} __aligned(sizeof(long));

struct rb_root {
	struct rb_node *rb_node;
};

/* A root that also keeps the smallest node, for the _cached operations. */
struct rb_root_cached {
	struct rb_root rb_root;
	struct rb_node *rb_leftmost;
};

#define RB_ROOT        (rb_root{ nullptr })
#define RB_ROOT_CACHED (rb_root_cached{ { nullptr }, nullptr })

#define rb_parent(r) ((struct rb_node *)((r)->__rb_parent_color & ~3UL))
#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define rb_entry_safe(ptr, type, member)                                      \
	({                                                                    \
		__typeof__(ptr) ____ptr = (ptr);                              \
		____ptr ? rb_entry(____ptr, type, member) : nullptr;          \
	})

#define RB_EMPTY_ROOT(root) (READ_ONCE((root)->rb_node) == nullptr)
/* A node that is in no tree points to itself. */
#define RB_EMPTY_NODE(node) ((node)->__rb_parent_color == (unsigned long)(node))
#define RB_CLEAR_NODE(node) ((node)->__rb_parent_color = (unsigned long)(node))

void rb_insert_color(struct rb_node *node, struct rb_root *root);
void rb_erase(struct rb_node *node, struct rb_root *root);

struct rb_node *rb_next(const struct rb_node *node);
struct rb_node *rb_prev(const struct rb_node *node);
struct rb_node *rb_first(const struct rb_root *root);
struct rb_node *rb_last(const struct rb_root *root);
/* Children before their parent; the root comes last. */
struct rb_node *rb_first_postorder(const struct rb_root *root);
struct rb_node *rb_next_postorder(const struct rb_node *node);

/* Puts victim's replacement in its place (parent, children, colour) without rebalancing. */
void rb_replace_node(struct rb_node *victim, struct rb_node *n, struct rb_root *root);
/* The same for trees read under RCU: n is complete before it becomes reachable. */
void rb_replace_node_rcu(struct rb_node *victim, struct rb_node *n, struct rb_root *root);

/* Links node as a red leaf under parent at *rb_link (a child slot of parent, or the root). */
static inline void rb_link_node(struct rb_node *node, struct rb_node *parent, struct rb_node **rb_link)
{
	node->__rb_parent_color = (unsigned long)parent;
	node->rb_left = node->rb_right = nullptr;
	*rb_link = node;
}
static inline void rb_link_node_rcu(struct rb_node *node, struct rb_node *parent, struct rb_node **rb_link)
{
	node->__rb_parent_color = (unsigned long)parent;
	node->rb_left = node->rb_right = nullptr;
	smp_store_release(rb_link, node);
}

#define rb_first_cached(root) ((root)->rb_leftmost)

static inline void rb_insert_color_cached(struct rb_node *node, struct rb_root_cached *root, bool leftmost)
{
	if (leftmost)
		root->rb_leftmost = node;
	rb_insert_color(node, &root->rb_root);
}
static inline void rb_erase_cached(struct rb_node *node, struct rb_root_cached *root)
{
	if (root->rb_leftmost == node)
		root->rb_leftmost = rb_next(node);
	rb_erase(node, &root->rb_root);
}
static inline void rb_replace_node_cached(struct rb_node *victim, struct rb_node *n,
					  struct rb_root_cached *root)
{
	if (root->rb_leftmost == victim)
		root->rb_leftmost = n;
	rb_replace_node(victim, n, &root->rb_root);
}

/* Post-order walk that tolerates freeing pos: its successor is taken first. */
#define rbtree_postorder_for_each_entry_safe(pos, n, root, field)                           \
	for (pos = rb_entry_safe(rb_first_postorder(root), __typeof__(*pos), field);         \
	     pos && ({ n = rb_entry_safe(rb_next_postorder(&pos->field), __typeof__(*pos),   \
					  field); 1; });                                       \
	     pos = n)

/* The object holding the rb_node at Member. */
template <typename T, rb_node T::*Member> static inline T *rb_owner(const rb_node *node)
{
	unsigned long off = member_offset(Member);
	return node ? (T *)((char *)node - off) : nullptr;
}

/*
 * Typed view over an rb_root of T objects linked through T::*Member. Iteration is in key
 * order and safe against erasing the current object. insert() takes a "less" predicate on
 * two objects; equal keys go to the right of (after) existing ones. find() takes a three-way
 * comparison of a key against an object (< 0: key sorts before the object).
 */
template <typename T, rb_node T::*Member> class rb_tree {
public:
	explicit rb_tree(rb_root *root) : root_(root) {}
	static T *owner(const rb_node *node) { return rb_owner<T, Member>(node); }
	static rb_node *node_of(T *obj) { return &(obj->*Member); }

	class iterator {
	public:
		explicit iterator(rb_node *n) : node_(n), next_(n ? rb_next(n) : nullptr) {}
		T *operator*() const { return owner(node_); }
		iterator &operator++()
		{
			node_ = next_;
			next_ = node_ ? rb_next(node_) : nullptr;
			return *this;
		}
		bool operator!=(const iterator &o) const { return node_ != o.node_; }

	private:
		rb_node *node_, *next_;
	};
	iterator begin() const { return iterator(rb_first(root_)); }
	iterator end() const { return iterator(nullptr); }

	bool empty() const { return RB_EMPTY_ROOT(root_); }
	T *first() const { return owner(rb_first(root_)); }
	T *last() const { return owner(rb_last(root_)); }
	static T *next(T *obj) { return owner(rb_next(node_of(obj))); }
	static T *prev(T *obj) { return owner(rb_prev(node_of(obj))); }

	template <typename Less> void insert(T *obj, Less less)
	{
		rb_node **link = &root_->rb_node, *parent = nullptr;
		while (*link) {
			parent = *link;
			link = less(obj, owner(parent)) ? &parent->rb_left : &parent->rb_right;
		}
		rb_link_node(node_of(obj), parent, link);
		rb_insert_color(node_of(obj), root_);
	}
	template <typename Key, typename Cmp> T *find(const Key &key, Cmp cmp) const
	{
		rb_node *n = root_->rb_node;
		while (n) {
			int c = cmp(key, owner(n));
			if (c < 0)
				n = n->rb_left;
			else if (c > 0)
				n = n->rb_right;
			else
				return owner(n);
		}
		return nullptr;
	}
	/* Erases obj and marks its node empty. */
	void erase(T *obj)
	{
		rb_erase(node_of(obj), root_);
		RB_CLEAR_NODE(node_of(obj));
	}

private:
	rb_root *root_;
};

/* The same view over an rb_root_cached: first() is the cached leftmost object. */
template <typename T, rb_node T::*Member> class rb_tree_cached {
public:
	explicit rb_tree_cached(rb_root_cached *root) : root_(root) {}
	using plain = rb_tree<T, Member>;
	typename plain::iterator begin() const { return typename plain::iterator(root_->rb_leftmost); }
	typename plain::iterator end() const { return typename plain::iterator(nullptr); }
	bool empty() const { return RB_EMPTY_ROOT(&root_->rb_root); }
	T *first() const { return plain::owner(root_->rb_leftmost); }
	T *last() const { return plain::owner(rb_last(&root_->rb_root)); }

	/* Returns true when obj became the leftmost object. */
	template <typename Less> bool insert(T *obj, Less less)
	{
		rb_node **link = &root_->rb_root.rb_node, *parent = nullptr;
		bool leftmost = true;
		while (*link) {
			parent = *link;
			if (less(obj, plain::owner(parent))) {
				link = &parent->rb_left;
			} else {
				link = &parent->rb_right;
				leftmost = false;
			}
		}
		rb_link_node(plain::node_of(obj), parent, link);
		rb_insert_color_cached(plain::node_of(obj), root_, leftmost);
		return leftmost;
	}
	template <typename Key, typename Cmp> T *find(const Key &key, Cmp cmp) const
	{
		return plain(&root_->rb_root).find(key, cmp);
	}
	void erase(T *obj)
	{
		rb_erase_cached(plain::node_of(obj), root_);
		RB_CLEAR_NODE(plain::node_of(obj));
	}

private:
	rb_root_cached *root_;
};
