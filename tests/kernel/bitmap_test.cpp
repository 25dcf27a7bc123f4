/* Bit maps: searches at word boundaries, whole-map operations, texts, regions and remapping. */
#include <quarn/ktest.h>
#include <quarn/bitmap.h>
#include <quarn/log2.h>
#include "corelib_test.h"
#include "ktest_uaccess.h"

#define TEST_WORDS 4
#define TEST_BITS (TEST_WORDS * BITS_PER_LONG)

static unsigned long ref_next(const unsigned long *m, const unsigned long *m2, unsigned long size,
			      unsigned long off, bool want_set)
{
	for (unsigned long i = off; i < size; i++)
		if (test_bit(i, m) == want_set && (!m2 || test_bit(i, m2)))
			return i;
	return size;
}

static unsigned long ref_last(const unsigned long *m, unsigned long size)
{
	for (unsigned long i = size; i-- > 0;)
		if (test_bit(i, m))
			return i;
	return size;
}

/*
 * Every offset of every size around word boundaries, over patterns with bits set beyond the
 * size (the tail must be reported as "none", never as a hit).
 */
static void find_bit_matches_reference(struct ktest *t)
{
	static const unsigned long sizes[] = { 0, 1, 2, 63, 64, 65, 127, 128, 129, 191, 192, 200, 255, 256 };
	static unsigned long pat[8][TEST_WORDS];
	test_prng rng(42);
	unsigned int bad = 0;

	memset(pat, 0, sizeof(pat));
	memset(pat[1], 0xff, sizeof(pat[1]));
	__set_bit(0, pat[2]);
	__set_bit(63, pat[2]);
	__set_bit(64, pat[2]);
	__set_bit(255, pat[2]);
	__set_bit(127, pat[3]);
	__set_bit(128, pat[3]);
	__set_bit(201, pat[3]); /* only past size 200 */
	for (int p = 4; p < 8; p++)
		for (int w = 0; w < TEST_WORDS; w++)
			pat[p][w] = rng.next() & (p == 7 ? rng.next() : ~0UL);
	/* The complement of pattern 3: clear bits only at 127, 128, 201. */
	for (int w = 0; w < TEST_WORDS; w++)
		pat[6][w] = ~pat[3][w];

	for (int p = 0; p < 8; p++) {
		const unsigned long *m = pat[p], *m2 = pat[(p + 3) % 8];
		for (unsigned long size : sizes) {
			for (unsigned long off = 0; off <= size + 1; off++) {
				unsigned long got[3] = { find_next_bit(m, size, off), find_next_zero_bit(m, size, off),
							 find_next_and_bit(m, m2, size, off) };
				unsigned long want[3] = { ref_next(m, nullptr, size, off, true),
							  ref_next(m, nullptr, size, off, false),
							  ref_next(m, m2, size, off, true) };
				for (int k = 0; k < 3; k++) {
					if (got[k] != want[k] && bad++ < 5)
						ktest_fail(t, __FILE__, __LINE__,
							   "pattern %d size %lu offset %lu search %d: %lu, want %lu",
							   p, size, off, k, got[k], want[k]);
				}
			}
			KEXPECT_EQ(t, find_first_bit(m, size), ref_next(m, nullptr, size, 0, true));
			KEXPECT_EQ(t, find_first_zero_bit(m, size), ref_next(m, nullptr, size, 0, false));
			KEXPECT_EQ(t, find_last_bit(m, size), ref_last(m, size));
		}
	}
	KEXPECT_EQ(t, bad, 0u);
}

static bool ref_bit(const unsigned long *m, unsigned int i) { return test_bit(i, m); }

static void whole_map_ops_match_reference(struct ktest *t)
{
	static const unsigned int sizes[] = { 1, 37, 63, 64, 65, 100, 128, 150, 192 };
	test_prng rng(7);

	for (int round = 0; round < 20; round++) {
		for (unsigned int nbits : sizes) {
			unsigned long a[3], b[3], d[3];
			for (int w = 0; w < 3; w++) {
				a[w] = rng.next();
				b[w] = round & 1 ? rng.next() : ~a[w];
			}
			bool any_and = false, any_andnot = false, eq = true, sub = true;
			int weight = 0;
			for (unsigned int i = 0; i < nbits; i++) {
				any_and |= ref_bit(a, i) && ref_bit(b, i);
				any_andnot |= ref_bit(a, i) && !ref_bit(b, i);
				eq &= ref_bit(a, i) == ref_bit(b, i);
				sub &= !ref_bit(a, i) || ref_bit(b, i);
				weight += ref_bit(a, i);
			}
			KEXPECT_EQ(t, (bool)__bitmap_and(d, a, b, nbits), any_and);
			for (unsigned int i = 0; i < nbits; i++)
				if (ref_bit(d, i) != (ref_bit(a, i) && ref_bit(b, i)))
					KASSERT_TRUE(t, false);
			/* The result's tail is cleared. */
			if (nbits % 64)
				KEXPECT_EQ(t, d[nbits / 64] & ~BITMAP_LAST_WORD_MASK(nbits), 0UL);
			KEXPECT_EQ(t, (bool)__bitmap_andnot(d, a, b, nbits), any_andnot);
			KEXPECT_EQ(t, (bool)__bitmap_intersects(a, b, nbits), any_and);
			KEXPECT_EQ(t, (bool)__bitmap_equal(a, b, nbits), eq);
			KEXPECT_EQ(t, (bool)__bitmap_subset(a, b, nbits), sub);
			KEXPECT_EQ(t, __bitmap_weight(a, nbits), weight);
			__bitmap_or(d, a, b, nbits);
			KEXPECT_TRUE(t, __bitmap_or_equal(a, b, d, nbits));
			d[0] ^= 1;
			KEXPECT_FALSE(t, __bitmap_or_equal(a, b, d, nbits));
			__bitmap_xor(d, a, b, nbits);
			__bitmap_complement(b, b, nbits);
			__bitmap_xor(b, b, d, nbits);
			/* ~b ^ (a ^ b) == ~a. */
			__bitmap_complement(a, a, nbits);
			KEXPECT_TRUE(t, __bitmap_equal(a, b, nbits));
		}
	}
}

static void shifts_match_reference(struct ktest *t)
{
	static const unsigned int sizes[] = { 65, 100, 128, 150, 192 };
	static const unsigned int shifts[] = { 0, 1, 31, 63, 64, 65, 100, 127, 128, 191, 192, 300 };
	test_prng rng(3);

	for (unsigned int nbits : sizes) {
		for (unsigned int shift : shifts) {
			unsigned long src[3], dst[3];
			for (int w = 0; w < 3; w++)
				src[w] = rng.next();
			/* Stale bits past nbits: a right shift must not pull them into the set. */
			if (nbits % 64)
				src[nbits / 64] |= ~BITMAP_LAST_WORD_MASK(nbits);

			__bitmap_shift_right(dst, src, shift, nbits);
			for (unsigned int i = 0; i < nbits; i++) {
				bool want = i + shift < nbits && ref_bit(src, i + shift);
				if (ref_bit(dst, i) != want) {
					ktest_fail(t, __FILE__, __LINE__, "right %u of %u: bit %u", shift, nbits, i);
					return;
				}
			}
			__bitmap_shift_left(dst, src, shift, nbits);
			for (unsigned int i = 0; i < nbits; i++) {
				bool want = i >= shift && ref_bit(src, i - shift);
				if (ref_bit(dst, i) != want) {
					ktest_fail(t, __FILE__, __LINE__, "left %u of %u: bit %u", shift, nbits, i);
					return;
				}
			}
			/* In place gives the same. */
			unsigned long copy[3] = { src[0], src[1], src[2] };
			__bitmap_shift_right(copy, copy, shift, nbits);
			__bitmap_shift_right(dst, src, shift, nbits);
			KEXPECT_TRUE(t, __bitmap_equal(copy, dst, nbits));
		}
	}
}

static void set_and_clear_ranges(struct ktest *t)
{
	test_prng rng(11);

	for (int round = 0; round < 300; round++) {
		unsigned long m[TEST_WORDS + 1], ref[TEST_WORDS + 1];
		unsigned int start = rng.below(TEST_BITS), len = rng.below(TEST_BITS - start + 1);
		bool set = round & 1;

		for (int w = 0; w <= TEST_WORDS; w++)
			ref[w] = m[w] = set ? 0 : ~0UL;
		if (set)
			__bitmap_set(m, start, len);
		else
			__bitmap_clear(m, start, len);
		for (unsigned int i = start; i < start + len; i++) {
			if (set)
				__set_bit(i, ref);
			else
				__clear_bit(i, ref);
		}
		if (memcmp(m, ref, sizeof(m))) {
			ktest_fail(t, __FILE__, __LINE__, "%s %u+%u", set ? "set" : "clear", start, len);
			return;
		}
	}
	unsigned long m = 0;
	__bitmap_set(&m, 5, 0);
	KEXPECT_EQ(t, m, 0UL);
}

struct parse_case {
	const char *text;
	int buflen; /* -1: strlen */
	int nbits;
	int err;
	unsigned long want[2];
};

static void hex_parse_cases(struct ktest *t)
{
	static const struct parse_case cases[] = {
		{ "", 0, 64, -EINVAL, { 0, 0 } },
		{ "", 1, 64, -EINVAL, { 0, 0 } },
		{ ",", -1, 64, -EINVAL, { 0, 0 } },
		{ "1,,2", -1, 64, -EINVAL, { 0, 0 } },
		{ "1 2", -1, 64, -EINVAL, { 0, 0 } },
		{ "fg", -1, 64, -EINVAL, { 0, 0 } },
		{ "123456789", -1, 64, -EOVERFLOW, { 0, 0 } },
		{ "0000000012", -1, 64, 0, { 0x12, 0 } },
		{ "00000000f", -1, 64, 0, { 0xf, 0 } },
		{ "1,00000001", -1, 64, 0, { 0x100000001UL, 0 } },
		{ " ff\n", -1, 64, 0, { 0xff, 0 } },
		{ "ff,ffffffff", -1, 40, 0, { 0xffffffffffUL, 0 } },
		{ "1ff,ffffffff", -1, 40, -EOVERFLOW, { 0, 0 } },
		{ "0,0,1", -1, 8, 0, { 1, 0 } },
		{ "100", -1, 8, -EOVERFLOW, { 0, 0 } },
		{ "ff,ff", 2, 64, 0, { 0xff, 0 } },
		{ "deadbeef,cafebabe,12345678", -1, 96, 0, { 0xcafebabe12345678UL, 0xdeadbeef } },
		{ "deadbeef,cafebabe,12345678", -1, 95, -EOVERFLOW, { 0, 0 } },
	};

	for (const auto &c : cases) {
		unsigned long map[2] = { ~0UL, ~0UL };
		unsigned int len = c.buflen < 0 ? strlen(c.text) : c.buflen;
		int err = bitmap_parse(c.text, len, map, c.nbits);

		if (!KEXPECT_EQ(t, err, c.err))
			printk(KERN_ERR "    text \"%s\"\n", c.text);
		if (!err) {
			KEXPECT_EQ(t, map[0], c.want[0]);
			if (c.nbits > 64)
				KEXPECT_EQ(t, map[1], c.want[1]);
		}
	}
	/* The user form refuses a range outside user space before touching the map. */
	unsigned long umap = 0x5a;
	KEXPECT_EQ(t, bitmap_parse_user(ktest_uptr("1,00000001\n"), 11, &umap, 64), -EFAULT);
	KEXPECT_EQ(t, umap, 0x5aUL);
	/* A failed parse has cleared the map first. */
	unsigned long map = ~0UL;
	KEXPECT_EQ(t, bitmap_parse("", 0, &map, 64), -EINVAL);
	KEXPECT_EQ(t, map, 0UL);
}

/* A parse never writes outside the map's words, whatever the text, including maps of 0 bits. */
static void hex_parse_stays_inside_the_map(struct ktest *t)
{
	static const struct {
		const char *text;
		int nbits;
	} cases[] = {
		{ "1", 0 }, { "ffffffff", 0 }, { "ffffffff,ffffffff,ffffffff", 16 },
		{ "1,00000000,00000000", 64 }, { "ffffffff,ffffffff", 63 },
	};
	const unsigned long guard = 0x5a5a5a5a5a5a5a5aUL;

	for (const auto &c : cases) {
		unsigned long buf[4] = { guard, guard, guard, guard };
		unsigned long *map = &buf[1];
		int err = bitmap_parse(c.text, strlen(c.text), map, c.nbits);

		KEXPECT_EQ(t, err, -EOVERFLOW);
		KEXPECT_EQ(t, buf[0], guard);
		KEXPECT_EQ(t, buf[2], guard);
		KEXPECT_EQ(t, buf[3], guard);
		if (c.nbits == 0)
			KEXPECT_EQ(t, buf[1], guard);
	}
}

static void list_parse_cases(struct ktest *t)
{
	static const struct parse_case cases[] = {
		{ "0-3,8", -1, 64, 0, { 0x10f, 0 } },
		{ "0-15:2/4", -1, 64, 0, { 0x3333, 0 } },
		{ "3-1", -1, 64, -EINVAL, { 0, 0 } },
		{ "0-100", -1, 64, -ERANGE, { 0, 0 } },
		/* The pattern region is set before the stray character is rejected. */
		{ "0-7:1/2x", -1, 64, -EINVAL, { 0x55, 0 } },
		{ "1\n2", -1, 64, 0, { 0x2, 0 } },
		{ "1,\n2", -1, 64, 0, { 0x6, 0 } },
		{ "", -1, 64, 0, { 0, 0 } },
		{ "\n", -1, 64, 0, { 0, 0 } },
		{ " , ,, ", -1, 64, 0, { 0, 0 } },
		{ " 2 , 4 ", -1, 64, 0, { 0x14, 0 } },
		{ "5-", -1, 64, -EINVAL, { 0, 0 } },
		{ "-5", -1, 64, -EINVAL, { 0, 0 } },
		{ "1-2-3", -1, 64, -EINVAL, { 0, 0 } },
		{ "0-7:0/4", -1, 64, 0, { 0, 0 } },
		{ "0-7:5/4", -1, 64, -EINVAL, { 0, 0 } },
		{ "0-7:1/0", -1, 64, -EINVAL, { 0, 0 } },
		{ "0-7:1", -1, 64, -EINVAL, { 0, 0 } },
		{ "2:1/1", -1, 64, -EINVAL, { 0, 0 } },
		{ "4294967296", -1, 64, -EOVERFLOW, { 0, 0 } },
		{ "4294967295", -1, 64, -EINVAL, { 0, 0 } },
		{ "4294967294", -1, 64, -ERANGE, { 0, 0 } },
		{ "63", -1, 64, 0, { 1UL << 63, 0 } },
		{ "64", -1, 64, -ERANGE, { 0, 0 } },
		{ "0-63", -1, 64, 0, { ~0UL, 0 } },
		/* Regions before a failing one stay set. */
		{ "1,3-5,x", -1, 64, -EINVAL, { 0x3a, 0 } },
		{ "60-70:3/5", -1, 128, 0, { 7UL << 60, (7UL << 1) | (1UL << 6) } },
	};

	for (const auto &c : cases) {
		unsigned long map[2] = { ~0UL, ~0UL };
		int err = bitmap_parselist(c.text, map, c.nbits);

		if (!KEXPECT_EQ(t, err, c.err))
			printk(KERN_ERR "    list \"%s\"\n", c.text);
		if (!err || err == -EINVAL) {
			if (!KEXPECT_EQ(t, map[0], c.want[0]))
				printk(KERN_ERR "    list \"%s\"\n", c.text);
			if (c.nbits > 64)
				KEXPECT_EQ(t, map[1], c.want[1]);
		}
	}
}

static void regions_and_areas(struct ktest *t)
{
	unsigned long map[2] = { 0, 0 };

	KEXPECT_EQ(t, bitmap_find_free_region(map, 128, 2), 0);
	KEXPECT_EQ(t, bitmap_find_free_region(map, 128, 2), 4);
	KEXPECT_EQ(t, bitmap_allocate_region(map, 8, 3), 0);
	KEXPECT_EQ(t, bitmap_allocate_region(map, 8, 3), -EBUSY);
	KEXPECT_EQ(t, bitmap_allocate_region(map, 0, 3), -EBUSY);
	KEXPECT_EQ(t, map[0], 0xffffUL);
	KEXPECT_EQ(t, bitmap_find_free_region(map, 128, 3), 16);
	bitmap_release_region(map, 8, 3);
	KEXPECT_EQ(t, map[0], 0xff00ffUL);
	KEXPECT_EQ(t, bitmap_find_free_region(map, 128, 3), 8);
	/* A whole-word region, and one that does not fit below the size. */
	KEXPECT_EQ(t, bitmap_find_free_region(map, 128, 6), 64);
	KEXPECT_EQ(t, map[1], ~0UL);
	KEXPECT_EQ(t, bitmap_find_free_region(map, 60, 5), -ENOMEM);
	KEXPECT_EQ(t, bitmap_find_free_region(map, 128, 5), 32);
	KEXPECT_EQ(t, bitmap_find_free_region(map, 128, 7), -ENOMEM);

	unsigned long area = (1UL << 3) | (1UL << 4);
	KEXPECT_EQ(t, bitmap_find_next_zero_area_off(&area, 64, 0, 4, 0, 0), 5UL);
	KEXPECT_EQ(t, bitmap_find_next_zero_area_off(&area, 64, 0, 4, 7, 0), 8UL);
	KEXPECT_EQ(t, bitmap_find_next_zero_area_off(&area, 64, 0, 3, 7, 1), 7UL);
	KEXPECT_EQ(t, bitmap_find_next_zero_area_off(&area, 64, 0, 3, 0, 0), 0UL);
	KEXPECT_GT(t, bitmap_find_next_zero_area_off(&area, 64, 0, 70, 0, 0), 64UL);
	KEXPECT_GT(t, bitmap_find_next_zero_area_off(&area, 64, 62, 4, 0, 0), 64UL);
	unsigned long full = ~0UL;
	KEXPECT_GT(t, bitmap_find_next_zero_area_off(&full, 64, 0, 1, 0, 0), 64UL);
}

static unsigned long bits_of(const int *bits, int n)
{
	unsigned long m = 0;
	for (int i = 0; i < n; i++)
		m |= 1UL << bits[i];
	return m;
}
#define BITS(...) ({ static const int __b[] = { __VA_ARGS__ }; bits_of(__b, ARRAY_SIZE(__b)); })

static void ordinals_and_remapping(struct ktest *t)
{
	unsigned long m = BITS(2, 5, 9);

	KEXPECT_EQ(t, bitmap_pos_to_ord(&m, 5, 64), 1);
	KEXPECT_EQ(t, bitmap_pos_to_ord(&m, 4, 64), -1);
	KEXPECT_EQ(t, bitmap_pos_to_ord(&m, 9, 9), -1);
	KEXPECT_EQ(t, bitmap_ord_to_pos(&m, 2, 64), 9u);
	KEXPECT_EQ(t, bitmap_ord_to_pos(&m, 3, 64), 64u);

	unsigned long old = BITS(4, 5, 6, 7), n = BITS(12, 13), src = BITS(1, 5, 6), dst = 0, none = 0;
	bitmap_remap(&dst, &src, &old, &n, 64);
	KEXPECT_EQ(t, dst, BITS(1, 12, 13));
	bitmap_remap(&dst, &src, &old, &none, 64);
	KEXPECT_EQ(t, dst, src);
	unsigned long same = src;
	bitmap_remap(&same, &same, &old, &n, 64);
	KEXPECT_EQ(t, same, src);
	KEXPECT_EQ(t, bitmap_bitremap(5, &old, &n, 64), 13);
	KEXPECT_EQ(t, bitmap_bitremap(6, &old, &n, 64), 12);
	KEXPECT_EQ(t, bitmap_bitremap(1, &old, &n, 64), 1);

	unsigned long orig = BITS(0, 2), relmap = BITS(3, 5, 8);
	bitmap_onto(&dst, &orig, &relmap, 64);
	KEXPECT_EQ(t, dst, BITS(3, 8));
	orig = BITS(1, 9, 17, 3, 12);
	bitmap_fold(&dst, &orig, 8, 64);
	KEXPECT_EQ(t, dst, BITS(1, 3, 4));
}

static void arr32_round_trip(struct ktest *t)
{
	static const u32 in[3] = { 0x11111111, 0x22222222, 0x33333333 };
	unsigned long map[2] = { ~0UL, ~0UL };
	u32 out[4] = { ~0u, ~0u, ~0u, ~0u };

	bitmap_from_arr32(map, in, 80);
	KEXPECT_EQ(t, map[0], 0x2222222211111111UL);
	KEXPECT_EQ(t, map[1], 0x3333UL);
	map[1] |= 0xff0000UL; /* stale tail */
	bitmap_to_arr32(out, map, 80);
	KEXPECT_EQ(t, out[0], 0x11111111u);
	KEXPECT_EQ(t, out[1], 0x22222222u);
	KEXPECT_EQ(t, out[2], 0x3333u);
	KEXPECT_EQ(t, out[3], ~0u);
}

static void counts_and_scans(struct ktest *t)
{
	static u8 buf[48] __aligned(8);
	volatile u64 v64 = ~0ULL;
	volatile u32 v32 = 0x80000001;
	test_prng rng(5);

	for (auto &b : buf)
		b = (u8)rng.next();
	for (unsigned int off = 0; off < 9; off++) {
		for (unsigned int len = 0; len + off <= sizeof(buf); len += 7) {
			size_t want = 0;
			for (unsigned int i = 0; i < len; i++)
				want += __builtin_popcount(buf[off + i]);
			KEXPECT_EQ(t, memweight(buf + off, len), want);
		}
	}
	KEXPECT_EQ(t, hweight64(v64), 64u);
	KEXPECT_EQ(t, hweight32(v32), 2u);
	KEXPECT_EQ(t, hweight8(0x1ff), 8u);
	KEXPECT_EQ(t, __sw_hweight16(0xf0f0f), 8u);
	KEXPECT_EQ(t, __clzsi2(0), 32);
	KEXPECT_EQ(t, __clzdi2(0), 64);
	KEXPECT_EQ(t, __clzsi2(1), 31);
	KEXPECT_EQ(t, __clzdi2(1UL << 63), 0);
	KEXPECT_EQ(t, __ctzsi2(0x80), 7);
	KEXPECT_EQ(t, __ctzdi2(1UL << 40), 40);
	KEXPECT_EQ(t, fls(0), 0);
	KEXPECT_EQ(t, fls(0x80000000u), 32);
	KEXPECT_EQ(t, ilog2(1), 0);
	KEXPECT_EQ(t, ilog2(4097), 12);
	KEXPECT_EQ(t, roundup_pow_of_two(4097), 8192UL);
	KEXPECT_EQ(t, roundup_pow_of_two(1), 1UL);
	KEXPECT_EQ(t, rounddown_pow_of_two(4097), 4096UL);
	KEXPECT_EQ(t, order_base_2(4096), 12);
	KEXPECT_EQ(t, order_base_2(4097), 13);
}

/* Texts printed for a page: list and mask forms parse back to the same map. */
static void print_parse_round_trip(struct ktest *t)
{
	static char page[4096] __aligned(4096);
	static const unsigned int sizes[] = { 1, 40, 64, 100, 200 };
	test_prng rng(77);

	for (unsigned int nbits : sizes) {
		for (int round = 0; round < 8; round++) {
			unsigned long map[4] = {}, back[4] = { ~0UL, ~0UL, ~0UL, ~0UL };
			for (int w = 0; w < 4; w++)
				map[w] = round == 0 ? 0 : round == 1 ? ~0UL : rng.next() & rng.next();
			bitmap_copy_clear_tail(map, map, nbits);

			int len = bitmap_print_to_pagebuf(true, page, map, nbits);
			KASSERT_EQ(t, len, (int)strlen(page));
			KASSERT_EQ(t, page[len - 1], '\n');
			if (bitmap_parselist(page, back, nbits) || !bitmap_equal(map, back, nbits)) {
				ktest_fail(t, __FILE__, __LINE__, "list of %u bits: \"%s\"", nbits, page);
				return;
			}
			len = bitmap_print_to_pagebuf(false, page, map, nbits);
			KASSERT_EQ(t, len, (int)strlen(page));
			if (bitmap_parse(page, len, back, nbits) || !bitmap_equal(map, back, nbits)) {
				ktest_fail(t, __FILE__, __LINE__, "mask of %u bits: \"%s\"", nbits, page);
				return;
			}
		}
	}
	unsigned long m = 0x17;
	KEXPECT_EQ(t, bitmap_print_to_pagebuf(true, page, &m, 8), 6);
	KEXPECT_STREQ(t, page, "0-2,4\n");
	KEXPECT_EQ(t, bitmap_print_to_pagebuf(false, page, &m, 8), 3);
	KEXPECT_STREQ(t, page, "17\n");
}

/* Printing never runs past the end of the buffer's page. */
static void print_stops_at_page_end(struct ktest *t)
{
	static char page[2 * 4096] __aligned(4096);
	unsigned long map[2] = { ~0UL, ~0UL };

	memset(page, 'x', sizeof(page));
	int len = bitmap_print_to_pagebuf(false, page + 4096 - 8, map, 128);
	KEXPECT_EQ(t, len, 7);
	KEXPECT_EQ(t, page[4095], '\0');
	KEXPECT_EQ(t, page[4096], 'x');
	KEXPECT_EQ(t, bitmap_print_to_pagebuf(true, page + 4095, map, 128), 0);
	KEXPECT_EQ(t, page[4096], 'x');
}

KTEST_SUITE(bitmap_print,
	    KTEST_CASE(print_parse_round_trip),
	    KTEST_CASE(print_stops_at_page_end));

KTEST_SUITE(bitmap,
	    KTEST_CASE(find_bit_matches_reference),
	    KTEST_CASE(whole_map_ops_match_reference),
	    KTEST_CASE(shifts_match_reference),
	    KTEST_CASE(set_and_clear_ranges),
	    KTEST_CASE(hex_parse_cases),
	    KTEST_CASE(hex_parse_stays_inside_the_map),
	    KTEST_CASE(list_parse_cases),
	    KTEST_CASE(regions_and_areas),
	    KTEST_CASE(ordinals_and_remapping),
	    KTEST_CASE(arr32_round_trip),
	    KTEST_CASE(counts_and_scans));
