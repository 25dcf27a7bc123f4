/*
 * The ChaCha block function against the standard's block vector (key 00..1f, nonce
 * 000000090000004a00000000, counter 1), its counter wrap and round count; SHA-1 compression
 * against the standard's one- and two-block digests, padded by hand as callers do.
 */
#include <quarn/ktest.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/chacha.h>
#include <quarn/cryptohash.h>

static void rfc_state(u32 s[16])
{
	chacha_init_consts(s);
	for (int i = 0; i < 8; i++) /* key bytes 0x00..0x1f, little-endian words */
		s[4 + i] = (u32)(4 * i) | (u32)(4 * i + 1) << 8 | (u32)(4 * i + 2) << 16 | (u32)(4 * i + 3) << 24;
	s[12] = 1;
	s[13] = 0x09000000;
	s[14] = 0x4a000000;
	s[15] = 0;
}

static void chacha20_block_vector(struct ktest *t)
{
	static const u8 want[64] = {
		0x10, 0xf1, 0xe7, 0xe4, 0xd1, 0x3b, 0x59, 0x15, 0x50, 0x0f, 0xdd, 0x1f, 0xa3, 0x20, 0x71, 0xc4,
		0xc7, 0xd1, 0xf4, 0xc7, 0x33, 0xc0, 0x68, 0x03, 0x04, 0x22, 0xaa, 0x9a, 0xc3, 0xd4, 0x6c, 0x4e,
		0xd2, 0x82, 0x64, 0x46, 0x07, 0x9f, 0xaa, 0x09, 0x14, 0xc2, 0xd7, 0x05, 0xd9, 0x8b, 0x02, 0xa2,
		0xb5, 0x12, 0x9c, 0xd1, 0xde, 0x16, 0x4e, 0xb9, 0xcb, 0xd0, 0x83, 0xe8, 0xa2, 0x50, 0x3c, 0x4e,
	};
	u32 s[16];
	u8 out[64];

	rfc_state(s);
	chacha20_block(s, out);
	KEXPECT_MEMEQ(t, out, want, sizeof(want));
	KEXPECT_EQ(t, s[12], 2u);

	/* The next block differs (the counter moved), and 12 rounds are another function. */
	u8 next[64], r12[64];
	chacha20_block(s, next);
	KEXPECT_TRUE(t, memcmp(next, want, 64) != 0);
	rfc_state(s);
	chacha_block(s, r12, 12);
	KEXPECT_TRUE(t, memcmp(r12, want, 64) != 0);
}

/* The block counter wraps within word 12; carrying into word 13 is the caller's business. */
static void chacha_counter_wraps(struct ktest *t)
{
	u32 s[16];
	u8 out[64];

	rfc_state(s);
	s[12] = 0xffffffff;
	chacha20_block(s, out);
	KEXPECT_EQ(t, s[12], 0u);
	KEXPECT_EQ(t, s[13], 0x09000000u);
}

static void sha1_digest(const u32 h[5], u8 out[20])
{
	for (int i = 0; i < 5; i++)
		for (int b = 0; b < 4; b++)
			out[4 * i + b] = (u8)(h[i] >> (24 - 8 * b));
}

/* Message, 0x80, zeros, 64-bit big-endian bit length: one or two blocks. */
static int sha1_pad(const char *msg, char *blocks)
{
	size_t len = strlen(msg);
	int nblocks = len + 9 > 64 ? 2 : 1;
	memset(blocks, 0, 64 * nblocks);
	memcpy(blocks, msg, len);
	blocks[len] = (char)0x80;
	u64 bits = (u64)len * 8;
	for (int b = 0; b < 8; b++)
		blocks[64 * nblocks - 1 - b] = (char)(bits >> (8 * b));
	return nblocks;
}

static void sha1_known_digests(struct ktest *t)
{
	static const struct {
		const char *msg;
		u8 digest[20];
	} cases[] = {
		{ "abc", { 0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
			   0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d } },
		{ "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
		  { 0x84, 0x98, 0x3e, 0x44, 0x1c, 0x3b, 0xd2, 0x6e, 0xba, 0xae,
		    0x4a, 0xa1, 0xf9, 0x51, 0x29, 0xe5, 0xe5, 0x46, 0x70, 0xf1 } },
	};

	for (const auto &c : cases) {
		char blocks[128];
		u32 h[5], ws[SHA_WORKSPACE_WORDS];
		u8 got[20];
		int n = sha1_pad(c.msg, blocks);

		sha_init(h);
		for (int i = 0; i < n; i++)
			sha_transform(h, (const u8 *)blocks + 64 * i, ws);
		sha1_digest(h, got);
		if (memcmp(got, c.digest, 20))
			ktest_fail(t, __FILE__, __LINE__, "SHA-1 of \"%s\" is wrong", c.msg);
	}
}

KTEST_SUITE(chacha, KTEST_CASE(chacha20_block_vector), KTEST_CASE(chacha_counter_wraps));
KTEST_SUITE(sha1, KTEST_CASE(sha1_known_digests));
