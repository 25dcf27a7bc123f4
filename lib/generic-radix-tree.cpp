/*
 * Generic radix tree: lookup, allocation with lock-free growth, iteration over the pages that
 * exist, pre-allocation and freeing.
 */
#include <quarn/generic-radix-tree.h>
#include <quarn/kernel.h>
#include <quarn/bug.h>

#define GENRADIX_ARY		(PAGE_SIZE / sizeof(struct genradix_node *))	/* 512 */
#define GENRADIX_ARY_SHIFT	9
#define GENRADIX_DEPTH_MASK	7UL
#define GENRADIX_MAX_DEPTH	6	/* 12 + 9 x 6 bits cover any 64-bit offset */

struct genradix_node {
	union {
		struct genradix_node *children[GENRADIX_ARY];	/* interior */
		u8 data[PAGE_SIZE];				/* leaf */
	};
};
static_assert(sizeof(struct genradix_node) == PAGE_SIZE);

namespace {

constexpr unsigned int depth_shift(unsigned int depth)
{
	return PAGE_SHIFT + GENRADIX_ARY_SHIFT * depth;
}

/* Bytes covered by one child at this level (depth < GENRADIX_MAX_DEPTH). */
constexpr size_t depth_size(unsigned int depth)
{
	return 1UL << depth_shift(depth);
}

/* Can a tree of this depth address offset? */
inline bool depth_reaches(size_t offset, unsigned int depth)
{
	unsigned int shift = depth_shift(depth);
	return shift >= 64 || !(offset >> shift);
}

inline struct genradix_node *root_to_node(struct genradix_root *r)
{
	return (struct genradix_node *)((unsigned long)r & ~GENRADIX_DEPTH_MASK);
}

inline unsigned int root_to_depth(struct genradix_root *r)
{
	return (unsigned long)r & GENRADIX_DEPTH_MASK;
}

inline struct genradix_node *alloc_node(gfp_t gfp)
{
	return (struct genradix_node *)get_zeroed_page(gfp);
}

inline void free_node(struct genradix_node *n)
{
	free_page((unsigned long)n);
}

/* Compare-and-swap with release ordering; returns the value found. */
template <typename T> inline T cmpxchg_release(T *p, T old, T nv)
{
	__atomic_compare_exchange_n(p, &old, nv, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
	return old;
}

} // namespace

void *__genradix_ptr(struct __genradix *radix, size_t offset)
{
	struct genradix_root *r = __atomic_load_n(&radix->root, __ATOMIC_ACQUIRE);
	struct genradix_node *n = root_to_node(r);
	unsigned int level = root_to_depth(r);

	if (!n || !depth_reaches(offset, level))
		return nullptr;
	while (level) {
		level--;
		n = __atomic_load_n(&n->children[offset >> depth_shift(level)], __ATOMIC_ACQUIRE);
		offset &= depth_size(level) - 1;
		if (!n)
			return nullptr;
	}
	return &n->data[offset];
}

void *__genradix_ptr_alloc(struct __genradix *radix, size_t offset, gfp_t gfp)
{
	struct genradix_root *v = __atomic_load_n(&radix->root, __ATOMIC_ACQUIRE);
	struct genradix_node *n, *new_node = nullptr;
	unsigned int level;

	/* Grow the tree until it reaches offset; the old root becomes child 0 of the new one. */
	for (;;) {
		struct genradix_root *r = v;
		n = root_to_node(r);
		level = root_to_depth(r);
		if (n && depth_reaches(offset, level))
			break;
		if (!new_node) {
			new_node = alloc_node(gfp);
			if (!new_node)
				return nullptr;
		}
		new_node->children[0] = n;
		auto *new_root = (struct genradix_root *)((unsigned long)new_node | (n ? level + 1 : 0));
		v = cmpxchg_release(&radix->root, r, new_root);
		if (v == r) {
			v = new_root;
			new_node = nullptr;
		} else {
			/* Someone else grew it: retry from theirs, keep the page as a spare. */
			new_node->children[0] = nullptr;
		}
	}

	while (level--) {
		struct genradix_node **p = &n->children[offset >> depth_shift(level)];
		offset &= depth_size(level) - 1;
		n = __atomic_load_n(p, __ATOMIC_ACQUIRE);
		if (!n) {
			if (!new_node) {
				new_node = alloc_node(gfp);
				if (!new_node)
					return nullptr;
			}
			n = cmpxchg_release(p, (struct genradix_node *)nullptr, new_node);
			if (!n) {
				n = new_node;
				new_node = nullptr;
			}
		}
	}

	if (new_node)
		free_node(new_node);
	return &n->data[offset];
}

void *__genradix_iter_peek(struct genradix_iter *iter, struct __genradix *radix, size_t objs_per_page)
{
restart:
	struct genradix_root *r = __atomic_load_n(&radix->root, __ATOMIC_ACQUIRE);
	struct genradix_node *n = root_to_node(r);
	unsigned int level = root_to_depth(r);

	if (!n || !depth_reaches(iter->offset, level))
		return nullptr;

	while (level) {
		level--;
		size_t i = (iter->offset >> depth_shift(level)) & (GENRADIX_ARY - 1);
		while (!__atomic_load_n(&n->children[i], __ATOMIC_ACQUIRE)) {
			size_t size = depth_size(level);
			size_t next = (iter->offset + size) & ~(size - 1);
			/* Past the top of the offset space: nothing further exists. */
			if (next < iter->offset)
				return nullptr;
			iter->offset = next;
			iter->pos = (iter->offset >> PAGE_SHIFT) * objs_per_page;
			if (++i == GENRADIX_ARY)
				goto restart;
		}
		n = n->children[i];
	}
	return &n->data[iter->offset & (PAGE_SIZE - 1)];
}

int __genradix_prealloc(struct __genradix *radix, size_t size, gfp_t gfp)
{
	for (size_t offset = 0; offset < size; offset += PAGE_SIZE)
		if (!__genradix_ptr_alloc(radix, offset, gfp))
			return -ENOMEM;
	return 0;
}

static void genradix_free_recurse(struct genradix_node *n, unsigned int level)
{
	if (level)
		for (size_t i = 0; i < GENRADIX_ARY; i++)
			if (n->children[i])
				genradix_free_recurse(n->children[i], level - 1);
	free_node(n);
}

void __genradix_free(struct __genradix *radix)
{
	struct genradix_root *r = __atomic_exchange_n(&radix->root, (struct genradix_root *)nullptr,
						      __ATOMIC_ACQ_REL);
	if (r)
		genradix_free_recurse(root_to_node(r), root_to_depth(r));
}
