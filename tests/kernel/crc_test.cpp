/* CRCs against check values and bitwise references; combining; jhash known values. */
#include <quarn/ktest.h>
#include <quarn/crc32.h>
#include <quarn/crc16.h>
#include <quarn/crc-ccitt.h>
#include <quarn/jhash.h>
#include "corelib_test.h"

static const u8 check_input[] = "123456789";

/* Bit-at-a-time references, independent of the tables. */
static u32 ref_reflected32(u32 crc, const u8 *p, size_t len, u32 poly)
{
	while (len--) {
		crc ^= *p++;
		for (int i = 0; i < 8; i++)
			crc = (crc >> 1) ^ (crc & 1 ? poly : 0);
	}
	return crc;
}

static u32 ref_normal32(u32 crc, const u8 *p, size_t len)
{
	while (len--) {
		crc ^= (u32)*p++ << 24;
		for (int i = 0; i < 8; i++)
			crc = (crc << 1) ^ (crc & 0x80000000u ? CRC32_POLY_BE : 0);
	}
	return crc;
}

static void check_values(struct ktest *t)
{
	KEXPECT_EQ(t, ~crc32_le(~0u, check_input, 9), 0xcbf43926u);
	KEXPECT_EQ(t, ~crc32_le_base(~0u, check_input, 9), 0xcbf43926u);
	KEXPECT_EQ(t, ~__crc32c_le_base(~0u, check_input, 9), 0xe3069283u);
	KEXPECT_EQ(t, ~crc32_be(~0u, check_input, 9), 0xfc891918u);
	KEXPECT_EQ(t, crc16(0, check_input, 9), (u16)0xbb3d);
	KEXPECT_EQ(t, crc_ccitt(0, check_input, 9), (u16)0x2189);
	KEXPECT_EQ(t, crc_ccitt_false(0xffff, check_input, 9), (u16)0x29b1);
	/* Length 0 returns the starting value. */
	KEXPECT_EQ(t, crc32_le(0x12345678, check_input, 0), 0x12345678u);
	KEXPECT_EQ(t, crc32_be(0x12345678, check_input, 0), 0x12345678u);
	KEXPECT_EQ(t, __crc32c_le_base(0x12345678, check_input, 0), 0x12345678u);
	KEXPECT_EQ(t, crc16(0x1234, check_input, 0), (u16)0x1234);
	KEXPECT_EQ(t, crc_ccitt(0x1234, check_input, 0), (u16)0x1234);
	KEXPECT_EQ(t, crc_ccitt_false(0x1234, check_input, 0), (u16)0x1234);
	KEXPECT_EQ(t, crc16_table[1], (u16)0xc0c1);
	KEXPECT_EQ(t, crc_ccitt_table[1], (u16)0x1189);
	KEXPECT_EQ(t, crc32table_le[0][128], 0xedb88320u);
}

/* Every alignment and length up to 40: slicing agrees with the bitwise references. */
static void all_alignments_match_reference(struct ktest *t)
{
	static u8 buf[64] __aligned(8);
	test_prng rng(9);

	for (auto &b : buf)
		b = (u8)rng.next();
	for (unsigned int off = 0; off < 8; off++) {
		for (unsigned int len = 0; len <= 40; len++) {
			const u8 *p = buf + off;
			u32 seed = (u32)rng.next();
			if (crc32_le(seed, p, len) != ref_reflected32(seed, p, len, CRC32_POLY_LE) ||
			    __crc32c_le_base(seed, p, len) != ref_reflected32(seed, p, len, CRC32C_POLY_LE) ||
			    crc32_be(seed, p, len) != ref_normal32(seed, p, len)) {
				ktest_fail(t, __FILE__, __LINE__, "offset %u length %u", off, len);
				return;
			}
		}
	}
}

static void combine_and_shift(struct ktest *t)
{
	static u8 buf[300];
	test_prng rng(13);

	for (auto &b : buf)
		b = (u8)rng.next();
	static const unsigned int splits[] = { 0, 1, 3, 4, 7, 8, 100, 255, 300 };
	for (unsigned int a : splits) {
		size_t b = sizeof(buf) - a;
		u32 whole = crc32_le(0, buf, sizeof(buf));
		KEXPECT_EQ(t, crc32_le(crc32_le(0, buf, a), buf + a, b), whole);
		KEXPECT_EQ(t, crc32_le_combine(crc32_le(0, buf, a), crc32_le(0, buf + a, b), b), whole);
		u32 wholec = __crc32c_le_base(0, buf, sizeof(buf));
		KEXPECT_EQ(t, __crc32c_le_shift(__crc32c_le_base(0, buf, a), b) ^
				      __crc32c_le_base(0, buf + a, b), wholec);
	}
	/* Shifting over zero bytes equals running the CRC over them. */
	static const u8 zeros[37] = {};
	for (unsigned int len = 0; len < sizeof(zeros); len++)
		KEXPECT_EQ(t, crc32_le_shift(0xdeadbeef, len), crc32_le(0xdeadbeef, zeros, len));
}

KTEST_SUITE(crc,
	    KTEST_CASE(check_values),
	    KTEST_CASE(all_alignments_match_reference),
	    KTEST_CASE(combine_and_shift));

static void jhash_known_values(struct ktest *t)
{
	static const char text[] = "Four score and seven years ago";

	KEXPECT_EQ(t, jhash("", 0, 0), 0xdeadbeefu);
	KEXPECT_EQ(t, jhash("", 0, 0xdeadbeef), 0xbd5b7ddeu);
	KEXPECT_EQ(t, jhash(text, 30, 0), 0x17770551u);
	KEXPECT_EQ(t, jhash(text, 30, 1), 0xcd628161u);
	/* Word and byte forms agree on little-endian words. */
	static const u32 words[4] = { 0x04030201, 0x08070605, 0x0c0b0a09, 0x100f0e0d };
	for (u32 n = 0; n <= 4; n++)
		KEXPECT_EQ(t, jhash2(words, n, 7), jhash(words, n * 4, 7));
	static const u32 three[3] = { 1, 2, 3 };
	KEXPECT_EQ(t, jhash_3words(1, 2, 3, 7), jhash2(three, 3, 7));
	KEXPECT_EQ(t, jhash_2words(1, 2, 7), jhash2(three, 2, 7));
	KEXPECT_EQ(t, jhash_1word(1, 7), jhash2(three, 1, 7));
}

KTEST_SUITE(jhash, KTEST_CASE(jhash_known_values));
