/*
 * Small library helpers: integer arithmetic, BCD, MAC addresses, signatures, reciprocals,
 * rational approximation, bit-field packing, the text-search registry, error sequences and
 * run-once guards.
 */
#include <quarn/ktest.h>
#include <quarn/gcd.h>
#include <quarn/lcm.h>
#include <quarn/math64.h>
#include <quarn/bcd.h>
#include <quarn/net_utils.h>
#include <quarn/check_signature.h>
#include <quarn/reciprocal_div.h>
#include <quarn/rational.h>
#include <quarn/packing.h>
#include <quarn/textsearch.h>
#include <quarn/errseq.h>
#include <quarn/once.h>
#include <asm/irqflags.h>
#include "text_log.h"
#include <quarn/string.h>

static void misc_gcd_lcm(struct ktest *t)
{
	static const struct {
		unsigned long a, b, gcd, lcm;
	} cases[] = {
		{ 12, 18, 6, 36 },       { 0, 7, 7, 0 },        { 7, 0, 7, 0 },
		{ 0, 0, 0, 0 },          { 4, 6, 2, 12 },       { 17, 5, 1, 85 },
		{ 48, 180, 12, 720 },    { 1, 1, 1, 1 },        { 1UL << 40, 3UL << 20, 1UL << 20, 3UL << 40 },
		{ ~0UL, ~0UL, ~0UL, ~0UL }, { 1024, 64, 64, 1024 }, { 6, 35, 1, 210 },
	};

	for (const auto &c : cases) {
		if (gcd(c.a, c.b) != c.gcd || lcm(c.a, c.b) != c.lcm)
			ktest_fail(t, __FILE__, __LINE__, "%lu, %lu: gcd %lu lcm %lu", c.a, c.b,
				   gcd(c.a, c.b), lcm(c.a, c.b));
	}
	KEXPECT_EQ(t, lcm_not_zero(0, 5), 5ul);
	KEXPECT_EQ(t, lcm_not_zero(5, 0), 5ul);
	KEXPECT_EQ(t, lcm_not_zero(0, 0), 0ul);
	KEXPECT_EQ(t, lcm_not_zero(4, 6), 12ul);

	/* Against the plain Euclidean algorithm over a grid. */
	for (unsigned long a = 0; a < 60; a++) {
		for (unsigned long b = 0; b < 60; b++) {
			unsigned long x = a, y = b;
			while (y) {
				unsigned long r = x % y;
				x = y;
				y = r;
			}
			if (gcd(a, b) != x) {
				ktest_fail(t, __FILE__, __LINE__, "gcd(%lu, %lu) = %lu, not %lu", a, b,
					   gcd(a, b), x);
				return;
			}
		}
	}
}

static void misc_int_sqrt_pow(struct ktest *t)
{
	static const struct {
		unsigned long x, root;
	} roots[] = {
		{ 0, 0 }, { 1, 1 }, { 2, 1 }, { 3, 1 }, { 4, 2 }, { 15, 3 }, { 16, 4 },
		{ 1000000000000000000UL, 1000000000UL }, { ~0UL, 4294967295UL },
		{ 0xFFFFFFFE00000001UL, 4294967295UL }, /* (2^32 - 1)^2 */
		{ 0xFFFFFFFE00000000UL, 4294967294UL },
	};
	for (const auto &r : roots)
		if (int_sqrt(r.x) != r.root)
			ktest_fail(t, __FILE__, __LINE__, "int_sqrt(%lu) = %lu", r.x, int_sqrt(r.x));
	for (unsigned long x = 0; x < 5000; x++) {
		unsigned long s = int_sqrt(x);
		if (s * s > x || (s + 1) * (s + 1) <= x) {
			ktest_fail(t, __FILE__, __LINE__, "int_sqrt(%lu) = %lu", x, s);
			break;
		}
	}

	KEXPECT_EQ(t, int_pow(3, 4), 81ull);
	KEXPECT_EQ(t, int_pow(12345, 0), 1ull);
	KEXPECT_EQ(t, int_pow(0, 0), 1ull);
	KEXPECT_EQ(t, int_pow(2, 63), 1ull << 63);
	KEXPECT_EQ(t, int_pow(2, 64), 0ull); /* wraps */
	KEXPECT_EQ(t, int_pow(10, 19), 10000000000000000000ull);

	u64 rem;
	KEXPECT_EQ(t, iter_div_u64_rem(10, 3, &rem), 3u);
	KEXPECT_EQ(t, rem, 1ull);
	KEXPECT_EQ(t, iter_div_u64_rem(5, 7, &rem), 0u);
	KEXPECT_EQ(t, rem, 5ull);
	KEXPECT_EQ(t, iter_div_u64_rem(3000000000ull * 3 + 2, 3000000000u, &rem), 3u);
	KEXPECT_EQ(t, rem, 2ull);
}

static void misc_bcd(struct ktest *t)
{
	KEXPECT_EQ(t, _bcd2bin(0x59), 59u);
	KEXPECT_EQ(t, _bin2bcd(59), 0x59);
	KEXPECT_EQ(t, _bin2bcd(0), 0x00);
	KEXPECT_EQ(t, _bin2bcd(99), 0x99);
	KEXPECT_EQ(t, bcd2bin(0x42), 42u);
	for (unsigned int v = 0; v < 100; v++) {
		volatile unsigned int x = v; /* the out-of-line forms */
		if (_bcd2bin(_bin2bcd(x)) != v || bin2bcd(v) != _bin2bcd(x)) {
			ktest_fail(t, __FILE__, __LINE__, "bcd round trip of %u", v);
			break;
		}
	}
}

static void misc_mac_pton(struct ktest *t)
{
	static const u8 want[6] = { 0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e };
	static const char *const bad[] = {
		"00-1a-2b-3c-4d-5e", "00:1a:2b:3c:4d:5", "00:1a:2b:3c:4d:5g", "001a:2b:3c:4d:5e:",
		"", "0:1a:2b:3c:4d:5e:", "00:1a:2b:3c:4d-5e",
	};
	u8 mac[6];

	KEXPECT_TRUE(t, mac_pton("00:1a:2B:3c:4d:5e", mac));
	KEXPECT_MEMEQ(t, mac, want, 6);
	memset(mac, 0, sizeof(mac));
	KEXPECT_TRUE(t, mac_pton("00:1a:2b:3c:4d:5e trailing", mac));
	KEXPECT_MEMEQ(t, mac, want, 6);

	for (const char *s : bad) {
		memset(mac, 0xee, sizeof(mac));
		if (mac_pton(s, mac) || mac[0] != 0xee)
			ktest_fail(t, __FILE__, __LINE__, "mac_pton(\"%s\") accepted", s);
	}
}

static void misc_signature_bcmp(struct ktest *t)
{
	static const unsigned char rom[] = { 0x55, 0xaa, 0x20, 'R', 'O', 'M' };

	KEXPECT_TRUE(t, check_signature(rom, (const unsigned char *)"\x55\xaa", 2));
	KEXPECT_FALSE(t, check_signature(rom, (const unsigned char *)"\x55\xab", 2));
	KEXPECT_TRUE(t, check_signature(rom + 3, (const unsigned char *)"ROM", 3));
	KEXPECT_TRUE(t, check_signature(rom, (const unsigned char *)"x", 0));

	KEXPECT_EQ(t, bcmp("abc", "abc", 3), 0);
	KEXPECT_NE(t, bcmp("abc", "abd", 3), 0);
	KEXPECT_EQ(t, bcmp("abc", "abd", 2), 0);
}

static void misc_reciprocal(struct ktest *t)
{
	ktest_expect_warnings(t, "lib/reciprocal_div.cpp", 1);
	static const u32 divisors[] = { 1, 2, 3, 7, 10, 641, 65535, 65536, 0x7fffffff, 0x80000000,
					0x80000001, 0xfffffffe, 0xffffffff };
	struct reciprocal_value one = reciprocal_value(1);

	KEXPECT_EQ(t, one.m, 1u);
	KEXPECT_EQ(t, one.sh1, 0);
	KEXPECT_EQ(t, one.sh2, 0);

	for (u32 d : divisors) {
		struct reciprocal_value R = reciprocal_value(d);
		const u32 edges[] = { 0, 1, d - 1, d, 0xffffffff };
		u32 a = 0;
		for (int i = 0; i < 20000; i++) {
			/* The edges, then values spread over the whole range. */
			a = i < (int)ARRAY_SIZE(edges) ? edges[i] : a * 2654435761u + 12345;
			if (reciprocal_divide(a, R) != a / d) {
				ktest_fail(t, __FILE__, __LINE__, "%u / %u: %u", a, d,
					   reciprocal_divide(a, R));
				return;
			}
		}
	}

	struct reciprocal_value_adv A = reciprocal_value_adv(3, 32);
	KEXPECT_EQ(t, A.m, 0xAAAAAAABu);
	KEXPECT_EQ(t, A.sh, 1);
	KEXPECT_EQ(t, A.exp, 2);
	KEXPECT_FALSE(t, A.is_wide_m);
	A = reciprocal_value_adv(7, 32);
	KEXPECT_EQ(t, A.m, 0x24924925u);
	KEXPECT_EQ(t, A.sh, 3);
	KEXPECT_TRUE(t, A.is_wide_m);

	int before = text_log_count("doesn't support such divisor");
	A = reciprocal_value_adv(0x80000001u, 32);
	KEXPECT_EQ(t, text_log_count("ceil(log2(0x80000001)) == 32, reciprocal_value_adv doesn't "
				     "support such divisor") - before, 1);
	KEXPECT_EQ(t, A.m, 0u);
}

static void misc_rational(struct ktest *t)
{
	static const struct {
		unsigned long gn, gd, mn, md, bn, bd;
	} cases[] = {
		{ 3, 7, 255, 255, 3, 7 },
		{ 1, 0, 255, 255, 1, 0 },
		{ 3, 7, 0, 255, 0, 1 },
		{ 355, 113, 100, 100, 22, 7 },
		{ 355, 113, 1000, 1000, 355, 113 },
		{ 6, 4, 10, 10, 3, 2 },          /* reduced */
		{ 0, 5, 10, 10, 0, 1 },
		{ 31415926, 10000000, 500, 500, 355, 113 },
		{ ~0UL, 1, ~0UL, ~0UL, ~0UL, 1 },  /* the largest terms */
		{ ~0UL - 1, ~0UL, ~0UL, ~0UL, ~0UL - 1, ~0UL },
	};

	for (const auto &c : cases) {
		unsigned long n = 12345, d = 12345;
		rational_best_approximation(c.gn, c.gd, c.mn, c.md, &n, &d);
		if (n != c.bn || d != c.bd)
			ktest_fail(t, __FILE__, __LINE__, "%lu/%lu within %lu/%lu: %lu/%lu", c.gn, c.gd,
				   c.mn, c.md, n, d);
	}
}

static void misc_packing_cases(struct ktest *t)
{
	u8 b1[1] = { 0xff };
	u64 v;

	v = 0x5;
	KEXPECT_EQ(t, packing(b1, &v, 6, 4, 1, PACK, 0), 0);
	KEXPECT_EQ(t, b1[0], 0xdf);
	KEXPECT_EQ(t, packing(b1, &v, 6, 4, 1, UNPACK, 0), 0);
	KEXPECT_EQ(t, v, 5ull);

	b1[0] = 0x12;
	v = 8;
	KEXPECT_EQ(t, packing(b1, &v, 2, 0, 1, PACK, 0), -ERANGE);
	KEXPECT_EQ(t, b1[0], 0x12);
	KEXPECT_EQ(t, packing(b1, &v, 3, 5, 1, PACK, 0), -EINVAL);
	u8 b9[9] = {};
	KEXPECT_EQ(t, packing(b9, &v, 64, 0, 9, PACK, 0), -ERANGE);  /* 65 bits wide */
	KEXPECT_EQ(t, packing(b1, &v, 8, 6, 1, PACK, 0), -EINVAL);   /* beyond the buffer */

	/* A whole 64-bit field is laid out big-endian. */
	u8 b8[8];
	v = 0x0102030405060708ull;
	KEXPECT_EQ(t, packing(b8, &v, 63, 0, 8, PACK, 0), 0);
	KEXPECT_MEMEQ(t, b8, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
	u64 back = 0;
	KEXPECT_EQ(t, packing(b8, &back, 63, 0, 8, UNPACK, 0), 0);
	KEXPECT_EQ(t, back, v);

	u8 b4[4] = {};
	v = 0xab;
	KEXPECT_EQ(t, packing(b4, &v, 7, 0, 4, PACK, QUIRK_LITTLE_ENDIAN), 0);
	KEXPECT_MEMEQ(t, b4, "\xab\0\0\0", 4);

	memset(b8, 0, sizeof(b8));
	KEXPECT_EQ(t, packing(b8, &v, 7, 0, 8, PACK, QUIRK_LSW32_IS_FIRST), 0);
	KEXPECT_EQ(t, b8[3], 0xab);
	memset(b8, 0, sizeof(b8));
	KEXPECT_EQ(t, packing(b8, &v, 7, 0, 8, PACK, QUIRK_LSW32_IS_FIRST | QUIRK_LITTLE_ENDIAN), 0);
	KEXPECT_EQ(t, b8[0], 0xab);
	KEXPECT_EQ(t, packing(b4, &v, 7, 0, 3, PACK, QUIRK_LITTLE_ENDIAN), -EINVAL);

	/* Bits run the other way within each byte. */
	b1[0] = 0;
	v = 0x01;
	KEXPECT_EQ(t, packing(b1, &v, 7, 0, 1, PACK, QUIRK_MSB_ON_THE_RIGHT), 0);
	KEXPECT_EQ(t, b1[0], 0x80);
	b1[0] = 0;
	v = 0x3; /* logical bits 1 and 0 of a field 2..0 */
	KEXPECT_EQ(t, packing(b1, &v, 2, 0, 1, PACK, QUIRK_MSB_ON_THE_RIGHT), 0);
	KEXPECT_EQ(t, b1[0], 0xc0);
	b1[0] = 0xff;
	v = 0;
	KEXPECT_EQ(t, packing(b1, &v, 2, 0, 1, PACK, QUIRK_MSB_ON_THE_RIGHT), 0);
	KEXPECT_EQ(t, b1[0], 0x1f);
	b1[0] = 0xc0;
	KEXPECT_EQ(t, packing(b1, &v, 2, 0, 1, UNPACK, QUIRK_MSB_ON_THE_RIGHT), 0);
	KEXPECT_EQ(t, v, 3ull);
}

/* Every quirk combination: a field of ones sets exactly width bits, and values round-trip. */
static void misc_packing_round_trip(struct ktest *t)
{
	static const struct {
		int start, end;
	} fields[] = { { 0, 0 }, { 7, 0 }, { 12, 3 }, { 63, 0 }, { 70, 7 }, { 127, 64 }, { 100, 37 },
		       { 127, 120 }, { 35, 33 } };

	for (u8 quirks = 0; quirks < 8; quirks++) {
		for (const auto &f : fields) {
			u8 buf[16];
			int width = f.start - f.end + 1;
			u64 ones = width == 64 ? ~0ull : (1ull << width) - 1;
			u64 v = ones, back = 0;

			memset(buf, 0, sizeof(buf));
			if (packing(buf, &v, f.start, f.end, sizeof(buf), PACK, quirks)) {
				ktest_fail(t, __FILE__, __LINE__, "pack %d..%d quirks %u", f.start,
					   f.end, quirks);
				continue;
			}
			int bits = 0;
			for (u8 byte : buf)
				bits += __builtin_popcount(byte);

			/* Into a buffer of ones, a value of alternating bits. */
			memset(buf, 0xff, sizeof(buf));
			v = 0x5555555555555555ull & ones;
			int rc = packing(buf, &v, f.start, f.end, sizeof(buf), PACK, quirks);
			rc |= packing(buf, &back, f.start, f.end, sizeof(buf), UNPACK, quirks);
			int zeros = 0;
			for (u8 byte : buf)
				zeros += 8 - __builtin_popcount(byte);
			if (bits != width || rc || back != v || zeros != width - __builtin_popcountll(v))
				ktest_fail(t, __FILE__, __LINE__,
					   "%d..%d quirks %u: %d bits set, back %llx", f.start, f.end,
					   quirks, bits, (unsigned long long)back);
		}
	}
}

/* --- text search with a naive test algorithm -------------------------------------------- */

struct naive_conf {
	struct ts_config conf;
	const u8 *pattern;
	unsigned int len;
};
static struct naive_conf naive;
static int naive_finishes;

static struct ts_config *naive_init(const void *pattern, unsigned int len, gfp_t gfp, int flags)
{
	if (len > 8)
		return ERR_PTR<struct ts_config>(-EINVAL);
	naive = {};
	naive.pattern = (const u8 *)pattern;
	naive.len = len;
	return &naive.conf;
}

static unsigned int naive_find(struct ts_config *conf, struct ts_state *state)
{
	struct naive_conf *nc = container_of(conf, struct naive_conf, conf);
	const u8 *data;
	unsigned int consumed = state->offset;
	unsigned int n = conf->get_next_block(consumed, &data, conf, state);

	for (unsigned int i = 0; i + nc->len <= n; i++) {
		if (!memcmp(data + i, nc->pattern, nc->len)) {
			state->offset = consumed + i + 1;
			return consumed + i;
		}
	}
	return UINT_MAX;
}

static void *naive_get_pattern(struct ts_config *conf)
{
	return (void *)container_of(conf, struct naive_conf, conf)->pattern;
}

static unsigned int naive_get_pattern_len(struct ts_config *conf)
{
	return container_of(conf, struct naive_conf, conf)->len;
}

static void naive_finish(struct ts_config *conf, struct ts_state *state)
{
	naive_finishes++;
}

static void misc_textsearch(struct ktest *t)
{
	static struct ts_ops naive_ops = { "naive",	     naive_init, naive_find, nullptr,
					   naive_get_pattern, naive_get_pattern_len };
	static struct ts_ops twin = naive_ops;
	static struct ts_ops broken = { "broken", naive_init, nullptr };
	struct ts_state state;

	KASSERT_EQ(t, textsearch_register(&naive_ops), 0);
	KEXPECT_EQ(t, textsearch_register(&twin), -EEXIST);
	KEXPECT_EQ(t, textsearch_register(&broken), -EINVAL);

	KEXPECT_EQ(t, PTR_ERR(textsearch_prepare("naive", "x", 0, 0, 0)), -EINVAL);
	KEXPECT_EQ(t, PTR_ERR(textsearch_prepare("nosuch", "x", 1, 0, 0)), -ENOENT);
	KEXPECT_EQ(t, PTR_ERR(textsearch_prepare("naive", "123456789", 9, 0, 0)), -EINVAL);

	struct ts_config *conf = textsearch_prepare("naive", "ca", 2, 0, 0);
	KASSERT_FALSE(t, IS_ERR(conf));
	KEXPECT_EQ(t, conf->ops, &naive_ops);
	KEXPECT_EQ(t, textsearch_get_pattern_len(conf), 2u);

	conf->finish = naive_finish;
	naive_finishes = 0;
	KEXPECT_EQ(t, textsearch_find_continuous(conf, &state, "abcabca", 7), 2u);
	KEXPECT_EQ(t, textsearch_next(conf, &state), 5u);
	KEXPECT_EQ(t, textsearch_next(conf, &state), UINT_MAX);
	KEXPECT_EQ(t, naive_finishes, 3);
	KEXPECT_EQ(t, textsearch_find_continuous(conf, &state, "xyz", 3), UINT_MAX);

	/* The linear block source hands out what is left after the bytes consumed. */
	const u8 *data;
	KEXPECT_EQ(t, get_linear_data(5, &data, conf, &state), 0u);
	KEXPECT_EQ(t, get_linear_data(1, &data, conf, &state), 2u);
	KEXPECT_EQ(t, *data, 'y');

	KEXPECT_EQ(t, textsearch_unregister(&naive_ops), 0);
	KEXPECT_EQ(t, textsearch_unregister(&naive_ops), -ENOENT);
	KEXPECT_EQ(t, textsearch_unregister(&twin), -ENOENT);
	KEXPECT_EQ(t, PTR_ERR(textsearch_prepare("naive", "ca", 2, 0, 0)), -ENOENT);
	/* The name is free again. */
	KEXPECT_EQ(t, textsearch_register(&twin), 0);
	KEXPECT_EQ(t, textsearch_unregister(&twin), 0);
}

/* --- error sequences ----------------------------------------------------------------------- */

static void misc_errseq(struct ktest *t)
{
	ktest_expect_warnings(t, "lib/errseq.cpp", 3);
	errseq_t eseq = 0;

	/* Nobody has seen the error yet: a new sampler still learns of it. */
	KEXPECT_EQ(t, errseq_sample(&eseq), 0u);
	errseq_t since = errseq_sample(&eseq);
	KEXPECT_EQ(t, errseq_set(&eseq, -5), 0u); /* the old value */
	KEXPECT_EQ(t, eseq, 5u);
	KEXPECT_EQ(t, errseq_sample(&eseq), 0u);
	KEXPECT_EQ(t, errseq_check(&eseq, 0), -5);

	/* The same error again before anyone looked: no counter step. */
	KEXPECT_EQ(t, errseq_set(&eseq, -5), 5u);
	KEXPECT_EQ(t, eseq, 5u);
	KEXPECT_EQ(t, errseq_set(&eseq, -ENOSPC), 5u);
	KEXPECT_EQ(t, eseq, (errseq_t)ENOSPC);
	KEXPECT_EQ(t, errseq_set(&eseq, -5), (errseq_t)ENOSPC);

	/* The first reader reports it once and marks it seen. */
	errseq_t since2 = 0;
	KEXPECT_EQ(t, errseq_check_and_advance(&eseq, &since), -5);
	KEXPECT_EQ(t, since, 5u | ERRSEQ_SEEN);
	KEXPECT_EQ(t, eseq, 5u | ERRSEQ_SEEN);
	KEXPECT_EQ(t, errseq_check_and_advance(&eseq, &since), 0);
	KEXPECT_EQ(t, errseq_sample(&eseq), 5u | ERRSEQ_SEEN);

	/* Seen, so the same error now advances the counter, and every reader sees it again. */
	errseq_set(&eseq, -5);
	KEXPECT_EQ(t, eseq, 5u + ERRSEQ_CTR_INC);
	KEXPECT_EQ(t, errseq_check(&eseq, since), -5);
	KEXPECT_EQ(t, errseq_check_and_advance(&eseq, &since), -5);
	KEXPECT_EQ(t, errseq_check_and_advance(&eseq, &since2), -5);
	KEXPECT_EQ(t, since, since2);
	KEXPECT_EQ(t, errseq_check(&eseq, since), 0);

	/* Bad error numbers warn and change nothing. */
	errseq_t cur = eseq;
	int before = text_log_count("err = ");
	KEXPECT_EQ(t, errseq_set(&eseq, 0), cur);
	KEXPECT_EQ(t, errseq_set(&eseq, -4096), cur);
	KEXPECT_EQ(t, errseq_set(&eseq, 5), cur);
	KEXPECT_EQ(t, eseq, cur);
	KEXPECT_EQ(t, text_log_count("err = ") - before, 3);
	KEXPECT_EQ(t, text_log_count("err = -4096"), 1);
}

/* --- run-once guards ---------------------------------------------------------------------- */

static int once_calls;
static void once_fn(int add)
{
	once_calls += add;
}

static bool once_site_a(int add)
{
	return DO_ONCE(once_fn, add);
}

static bool once_site_b(void)
{
	return DO_ONCE(once_fn, 100);
}

static void misc_do_once(struct ktest *t)
{
	once_calls = 0;
	KEXPECT_TRUE(t, once_site_a(1));
	KEXPECT_FALSE(t, once_site_a(10));
	KEXPECT_FALSE(t, once_site_a(10));
	KEXPECT_EQ(t, once_calls, 1);
	KEXPECT_TRUE(t, once_site_b()); /* each site runs once on its own */
	KEXPECT_FALSE(t, once_site_b());
	KEXPECT_EQ(t, once_calls, 101);
	KEXPECT_FALSE(t, irqs_disabled());

	/* A caller that finds the work done after taking the lock returns false, lock released. */
	bool done = true;
	unsigned long flags;
	KEXPECT_FALSE(t, __do_once_start(&done, &flags));
	KEXPECT_FALSE(t, irqs_disabled());
	done = false;
	KASSERT_TRUE(t, __do_once_start(&done, &flags));
	KEXPECT_TRUE(t, irqs_disabled());
	__do_once_done(&done, nullptr, &flags, nullptr);
	KEXPECT_TRUE(t, done);
	KEXPECT_FALSE(t, irqs_disabled());
}

KTEST_SUITE(lib_helpers,
	    KTEST_CASE(misc_gcd_lcm),
	    KTEST_CASE(misc_int_sqrt_pow),
	    KTEST_CASE(misc_bcd),
	    KTEST_CASE(misc_mac_pton),
	    KTEST_CASE(misc_signature_bcmp),
	    KTEST_CASE(misc_reciprocal),
	    KTEST_CASE(misc_rational),
	    KTEST_CASE(misc_packing_cases),
	    KTEST_CASE(misc_packing_round_trip),
	    KTEST_CASE(misc_textsearch),
	    KTEST_CASE(misc_errseq),
	    KTEST_CASE(misc_do_once));
