/* The x86 memory primitives and every variant start-up code may select. */
#include <quarn/ktest.h>
#include <asm/string_64.h>
#include <asm/page_types.h>

typedef void *(*copy_fn)(void *, const void *, size_t);
typedef void *(*fill_fn)(void *, int, size_t);

static u8 area[2 * PAGE_SIZE + 256] __aligned(PAGE_SIZE);
static u8 ref[2 * PAGE_SIZE + 256] __aligned(PAGE_SIZE);

/* Reference copy that cannot end up calling the routines under test. */
static void ref_copy(u8 *dst, const u8 *src, size_t n)
{
	volatile u8 *d = dst;
	for (size_t i = 0; i < n; i++)
		d[i] = src[i];
}

/* A pattern that differs at every position, so a misplaced byte is always seen. */
static void fill_pattern(u8 *p, size_t n, u8 seed)
{
	for (size_t i = 0; i < n; i++)
		p[i] = (u8)(i * 7 + seed + (i >> 8));
}

struct copy_variant {
	const char *name;
	copy_fn fn;
};

/*
 * Every length 0..80 and both relative low-byte orders (which steer memcpy_orig's direction),
 * at several misalignments; the bytes around the destination stay untouched.
 */
static void memops_copy_variants(struct ktest *t)
{
	static const copy_variant variants[] = {
		{ "memcpy", memcpy }, { "memcpy_orig", memcpy_orig }, { "memcpy_erms", memcpy_erms },
		{ "memmove", memmove },
	};
	static const int offsets[][2] = { { 0, 0 }, { 3, 0 }, { 0, 5 }, { 7, 1 }, { 200, 8 }, { 8, 200 } };

	for (const copy_variant &v : variants) {
		for (const auto &o : offsets) {
			for (size_t len = 0; len <= 80; len++) {
				u8 *src = area + o[0], *dst = area + PAGE_SIZE + o[1];
				fill_pattern(area, sizeof(area), (u8)len);
				ref_copy(ref, area, sizeof(area));
				ref_copy(ref + PAGE_SIZE + o[1], src, len);
				void *ret = v.fn(dst, src, len);
				if (ret != dst || memcmp(area, ref, sizeof(area))) {
					ktest_fail(t, __FILE__, __LINE__, "%s: offsets %d/%d length %zu", v.name,
						   o[0], o[1], len);
					return;
				}
			}
		}
	}
}

/* Overlapping moves in both directions, short and long, equal and unequal low bytes. */
static void memops_memmove_overlap(struct ktest *t)
{
	static const long shifts[] = { 1, -1, 7, -7, 8, -8, 31, -31, 256, -256, 512, -512 };
	static const size_t lens[] = { 0, 1, 2, 3, 15, 16, 31, 32, 33, 100, 679, 680, 1000, 3000 };

	for (long shift : shifts) {
		for (size_t len : lens) {
			u8 *src = area + 1024;
			u8 *dst = src + shift;
			fill_pattern(area, sizeof(area), (u8)shift);
			ref_copy(ref, area, sizeof(area));
			/* What the result must be, computed through a separate buffer. */
			static u8 tmp[3000];
			ref_copy(tmp, src, len);
			ref_copy(ref + 1024 + shift, tmp, len);
			void *ret = memmove(dst, src, len);
			if (ret != dst || memcmp(area, ref, sizeof(area))) {
				ktest_fail(t, __FILE__, __LINE__, "memmove shift %ld length %zu", shift, len);
				return;
			}
		}
	}
}

struct fill_variant {
	const char *name;
	fill_fn fn;
};

static void memops_fill_variants(struct ktest *t)
{
	static const fill_variant variants[] = {
		{ "memset", memset }, { "memset_orig", memset_orig }, { "memset_erms", memset_erms },
	};

	for (const fill_variant &v : variants) {
		for (int off = 0; off < 9; off++) {
			for (size_t len = 0; len <= 150; len++) {
				u8 *dst = area + 64 + off;
				fill_pattern(area, 512, (u8)len);
				ref_copy(ref, area, 512);
				for (size_t i = 0; i < len; i++)
					ref[64 + off + i] = 0xc3;
				/* Only the low byte of the value counts. */
				void *ret = v.fn(dst, 0x7c3, len);
				if (ret != dst || memcmp(area, ref, 512)) {
					ktest_fail(t, __FILE__, __LINE__, "%s: offset %d length %zu", v.name, off,
						   len);
					return;
				}
			}
		}
	}
}

static void memops_pages(struct ktest *t)
{
	typedef void (*clear_fn)(void *);
	static const clear_fn clears[] = { clear_page_orig, clear_page_rep, clear_page_erms, clear_page };
	static u8 page_a[PAGE_SIZE] __aligned(PAGE_SIZE);
	static u8 page_b[PAGE_SIZE + 64] __aligned(PAGE_SIZE);

	typedef void (*page_copy_fn)(void *, void *);
	static const page_copy_fn copies[] = { copy_page_regs, copy_page };
	for (page_copy_fn copy : copies) {
		fill_pattern(page_a, PAGE_SIZE, 3);
		fill_pattern(page_b, sizeof(page_b), 9);
		u8 after = page_b[PAGE_SIZE];
		copy(page_b, page_a);
		KEXPECT_MEMEQ(t, page_b, page_a, PAGE_SIZE);
		KEXPECT_EQ(t, page_b[PAGE_SIZE], after);
	}

	for (clear_fn clear : clears) {
		fill_pattern(page_b, sizeof(page_b), 1);
		u8 after = page_b[PAGE_SIZE];
		clear(page_b);
		KEXPECT_EQ(t, memchr_inv(page_b, 0, PAGE_SIZE), (void *)nullptr);
		KEXPECT_EQ(t, page_b[PAGE_SIZE], after);
	}
}

KTEST_SUITE(memops,
	    KTEST_CASE(memops_copy_variants),
	    KTEST_CASE(memops_memmove_overlap),
	    KTEST_CASE(memops_fill_variants),
	    KTEST_CASE(memops_pages));
