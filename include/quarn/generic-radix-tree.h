/*
 * Generic radix tree: a sparse, growable array of small fixed-size objects addressed by index,
 * built from whole pages (leaves of objects, interior nodes of 512 child pointers). Lookups take
 * no lock; growth publishes pages with compare-and-swap. Objects never straddle a page.
 *
 *	GENRADIX(struct foo) r;
 *	genradix_init(&r);
 *	struct foo *f = genradix_ptr_alloc(&r, 1000, GFP_KERNEL);
 *	struct genradix_iter it;
 *	genradix_for_each(&r, it, f) ...;
 *	genradix_free(&r);
 */
#pragma once
#include <quarn/types.h>
#include <quarn/gfp.h>
#include <quarn/log2.h>
#include <asm/page_types.h>

struct genradix_root;

struct __genradix {
	struct genradix_root *root;	/* root page | depth in the low 3 bits; null: empty */
};

struct genradix_iter {
	size_t offset;	/* byte offset of the next object */
	size_t pos;	/* its index */
};

void *__genradix_ptr(struct __genradix *radix, size_t offset);
void *__genradix_ptr_alloc(struct __genradix *radix, size_t offset, gfp_t gfp);
void *__genradix_iter_peek(struct genradix_iter *iter, struct __genradix *radix, size_t objs_per_page);
[[nodiscard]] int __genradix_prealloc(struct __genradix *radix, size_t size, gfp_t gfp);
void __genradix_free(struct __genradix *radix);

/* The typed array of T. */
template <typename T> struct genradix {
	static_assert(sizeof(T) <= PAGE_SIZE, "objects must fit in a page");
	struct __genradix tree;
};
#define GENRADIX(_type) genradix<_type>

template <typename T> constexpr size_t __genradix_objs_per_page()
{
	return PAGE_SIZE / sizeof(T);
}

/* Byte offset of object idx: whole pages of objects, none straddling a page boundary. */
template <typename T> constexpr size_t __genradix_idx_to_offset(size_t idx)
{
	if constexpr ((sizeof(T) & (sizeof(T) - 1)) == 0)
		return idx * sizeof(T);
	else
		return (idx / __genradix_objs_per_page<T>()) * PAGE_SIZE +
		       (idx % __genradix_objs_per_page<T>()) * sizeof(T);
}

template <typename T> static inline void genradix_init(genradix<T> *r)
{
	r->tree.root = nullptr;
}

/* The object at idx, or null if its page was never allocated. */
template <typename T> static inline T *genradix_ptr(genradix<T> *r, size_t idx)
{
	return static_cast<T *>(__genradix_ptr(&r->tree, __genradix_idx_to_offset<T>(idx)));
}

/* The object at idx, allocating (zeroed) pages as needed; null when out of memory. */
template <typename T> static inline T *genradix_ptr_alloc(genradix<T> *r, size_t idx, gfp_t gfp)
{
	return static_cast<T *>(__genradix_ptr_alloc(&r->tree, __genradix_idx_to_offset<T>(idx), gfp));
}

/* Allocate every page holding objects 0 .. nr - 1. */
template <typename T> [[nodiscard]] static inline int genradix_prealloc(genradix<T> *r, size_t nr, gfp_t gfp)
{
	return __genradix_prealloc(&r->tree, __genradix_idx_to_offset<T>(nr), gfp);
}

template <typename T> static inline void genradix_free(genradix<T> *r)
{
	__genradix_free(&r->tree);
}

template <typename T> static inline struct genradix_iter genradix_iter_init(genradix<T> *, size_t idx)
{
	return { __genradix_idx_to_offset<T>(idx), idx };
}

/* The object at the iterator, or the first one of the next existing page; null at the end. */
template <typename T> static inline T *genradix_iter_peek(struct genradix_iter *iter, genradix<T> *r)
{
	return static_cast<T *>(__genradix_iter_peek(iter, &r->tree, __genradix_objs_per_page<T>()));
}

template <typename T> static inline void genradix_iter_advance(struct genradix_iter *iter, genradix<T> *)
{
	iter->offset += sizeof(T);
	if constexpr ((sizeof(T) & (sizeof(T) - 1)) != 0) {
		if ((iter->offset & (PAGE_SIZE - 1)) + sizeof(T) > PAGE_SIZE)
			iter->offset = (iter->offset + PAGE_SIZE - 1) & PAGE_MASK;
	}
	iter->pos++;
}

#define genradix_for_each(_radix, _iter, _p)                                                   \
	for (_iter = genradix_iter_init(_radix, 0);                                            \
	     (_p = genradix_iter_peek(&_iter, _radix)) != nullptr;                             \
	     genradix_iter_advance(&_iter, _radix))
