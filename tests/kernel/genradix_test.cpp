/* Tests of the generic radix tree: growth, sparse indices, iteration across holes, the top end. */
#include <quarn/ktest.h>
#include <quarn/generic-radix-tree.h>

namespace {

struct obj24 {
	u64 a, b, c;	/* 24 bytes: 170 per page, 16 bytes of each page unused */
};

unsigned int depth_of(struct __genradix *r)
{
	return (unsigned long)r->root & 7;
}

void genradix_growth(struct ktest *t)
{
	struct __genradix r = { nullptr };
	KEXPECT_TRUE(t, __genradix_ptr(&r, 0) == nullptr);
	u8 *p0 = (u8 *)__genradix_ptr_alloc(&r, 0, GFP_KERNEL);
	KASSERT_TRUE(t, p0 != nullptr);
	KEXPECT_EQ(t, depth_of(&r), 0u);		/* a single leaf as root */
	*p0 = 0x5a;
	u8 *p1 = (u8 *)__genradix_ptr_alloc(&r, 4096, GFP_KERNEL);
	KASSERT_TRUE(t, p1 != nullptr);
	KEXPECT_EQ(t, depth_of(&r), 1u);		/* the old leaf is child 0 */
	KEXPECT_TRUE(t, __genradix_ptr(&r, 0) == p0);
	KEXPECT_EQ(t, *p0, 0x5a);
	/* Deep enough, but the leaf was never allocated. */
	KEXPECT_TRUE(t, __genradix_ptr(&r, 3 * 4096) == nullptr);
	KEXPECT_TRUE(t, __genradix_ptr(&r, 1UL << 30) == nullptr);	/* beyond the tree's reach */
	/* Allocating again returns the same byte. */
	KEXPECT_TRUE(t, __genradix_ptr_alloc(&r, 4096, GFP_KERNEL) == p1);
	__genradix_free(&r);
	KEXPECT_TRUE(t, r.root == nullptr);
}

void genradix_sparse_indices(struct ktest *t)
{
	GENRADIX(struct obj24) r;
	genradix_init(&r);
	static const size_t idx[] = { 0, 169, 170, 1000, 123456, 1UL << 32, (1UL << 40) + 7 };
	for (size_t i : idx) {
		struct obj24 *o = genradix_ptr_alloc(&r, i, GFP_KERNEL);
		KASSERT_TRUE(t, o != nullptr);
		KEXPECT_EQ(t, o->a, 0ul);	/* fresh pages are zeroed */
		o->a = i;
		o->b = ~i;
		/* Objects never straddle a page. */
		KEXPECT_LE(t, ((unsigned long)o & (PAGE_SIZE - 1)) + sizeof(*o), PAGE_SIZE);
	}
	for (size_t i : idx) {
		struct obj24 *o = genradix_ptr(&r, i);
		KASSERT_TRUE(t, o != nullptr);
		KEXPECT_EQ(t, o->a, i);
		KEXPECT_EQ(t, o->b, ~i);
	}
	/* Neighbours on allocated pages exist (zeroed); far-away indices do not. */
	KEXPECT_TRUE(t, genradix_ptr(&r, 1) != nullptr);
	KEXPECT_TRUE(t, genradix_ptr(&r, 1UL << 36) == nullptr);
	KEXPECT_TRUE(t, genradix_ptr(&r, (1UL << 32) + 170 * 8) == nullptr);
	genradix_free(&r);
	KEXPECT_TRUE(t, genradix_ptr(&r, 0) == nullptr);
}

/* Leaves at pages 0 and 2: iteration visits page 0, then jumps to page 2 with pos 340. */
void genradix_iterate_holes(struct ktest *t)
{
	GENRADIX(struct obj24) r;
	genradix_init(&r);
	KASSERT_TRUE(t, genradix_ptr_alloc(&r, 0, GFP_KERNEL) != nullptr);
	KASSERT_TRUE(t, genradix_ptr_alloc(&r, 340, GFP_KERNEL) != nullptr);
	struct genradix_iter it;
	struct obj24 *o;
	size_t n = 0, first_far = 0;
	genradix_for_each(&r, it, o) {
		KASSERT_TRUE(t, o == genradix_ptr(&r, it.pos));
		if (it.pos >= 170 && !first_far)
			first_far = it.pos;
		n++;
	}
	KEXPECT_EQ(t, n, (size_t)340);
	KEXPECT_EQ(t, first_far, (size_t)340);
	KEXPECT_EQ(t, __genradix_prealloc(&r.tree, 3 * PAGE_SIZE, GFP_KERNEL), 0);
	n = 0;
	genradix_for_each(&r, it, o)
		n++;
	KEXPECT_EQ(t, n, (size_t)510);
	genradix_free(&r);
}

/* A full-depth tree: iterating past its last page ends instead of wrapping to offset 0. */
void genradix_top_of_offset_space(struct ktest *t)
{
	struct __genradix r = { nullptr };
	const size_t top = 1UL << 63;
	KASSERT_TRUE(t, __genradix_ptr_alloc(&r, 0, GFP_KERNEL) != nullptr);
	u8 *hi = (u8 *)__genradix_ptr_alloc(&r, top, GFP_KERNEL);
	KASSERT_TRUE(t, hi != nullptr);
	KEXPECT_EQ(t, depth_of(&r), 6u);
	KEXPECT_TRUE(t, __genradix_ptr(&r, top) == hi);
	KEXPECT_TRUE(t, __genradix_ptr(&r, ~0UL) == nullptr);

	struct genradix_iter it = { top + PAGE_SIZE, 0 };
	KEXPECT_TRUE(t, __genradix_iter_peek(&it, &r, 1) == nullptr);
	it = { 4096, 0 };
	KEXPECT_TRUE(t, __genradix_iter_peek(&it, &r, 1) == hi);
	KEXPECT_EQ(t, it.offset, top);
	__genradix_free(&r);
}

} // namespace

KTEST_SUITE(genradix, KTEST_CASE(genradix_growth), KTEST_CASE(genradix_sparse_indices),
	    KTEST_CASE(genradix_iterate_holes), KTEST_CASE(genradix_top_of_offset_space));
