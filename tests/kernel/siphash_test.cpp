/* SipHash-2-4 against the published vectors, hsiphash (SipHash-1-3) against known values. */
#include <quarn/ktest.h>
#include <quarn/siphash.h>

/* Key bytes 00..0f; message i is the bytes 00..i-1. */
static const u64 siphash_vectors[16] = {
	0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL, 0x85676696d7fb7e2dULL,
	0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL, 0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL,
	0x93f5f5799a932462ULL, 0x9e0082df0ba9e4b0ULL, 0x7a5dbbc594ddb9f3ULL, 0xf4b32f46226bada7ULL,
	0x751e8fbc860ee5fbULL, 0x14ea5627c0843d90ULL, 0xf723ca908e7af2eeULL, 0xa129ca6149be45e5ULL,
};

/* All-zero key; message i is the bytes 00..i-1 (i from 1). */
static const u32 hsiphash_zero_key_vectors[11] = {
	0x8e01e473, 0xc41e3669, 0x8ef6e0ad, 0x813e4dbd, 0xdff36275, 0x624f1cdb,
	0xc751325a, 0x7ebe2eea, 0x95124362, 0x5ab51a1d, 0x6617fcff,
};

static u8 message[64 + 1];

static void setup_message(siphash_key_t *key)
{
	for (int i = 0; i < 64; i++)
		message[i] = (u8)i;
	for (int i = 0; i < 2; i++) {
		u64 k = 0;
		for (int b = 7; b >= 0; b--)
			k = k << 8 | (u64)(8 * i + b);
		key->key[i] = k;
	}
}

static void siphash_published_vectors(struct ktest *t)
{
	siphash_key_t key;
	setup_message(&key);
	for (int n = 0; n < 16; n++)
		if (__siphash_unaligned(message, n, &key) != siphash_vectors[n])
			ktest_fail(t, __FILE__, __LINE__, "length %d", n);
}

static u64 le64_of(const u8 *p)
{
	u64 v = 0;
	for (int i = 7; i >= 0; i--)
		v = v << 8 | p[i];
	return v;
}

static u32 le32_of(const u8 *p)
{
	return (u32)le64_of(p);
}

static void siphash_word_forms_match_buffer(struct ktest *t)
{
	siphash_key_t key;
	setup_message(&key);
	const u8 *m = message;

	KEXPECT_EQ(t, siphash_1u64(le64_of(m), &key), siphash_vectors[8]);
	KEXPECT_EQ(t, siphash_2u64(le64_of(m), le64_of(m + 8), &key), siphash(m, 16, &key));
	KEXPECT_EQ(t, siphash_3u64(le64_of(m), le64_of(m + 8), le64_of(m + 16), &key),
		   siphash(m, 24, &key));
	KEXPECT_EQ(t, siphash_4u64(le64_of(m), le64_of(m + 8), le64_of(m + 16), le64_of(m + 24), &key),
		   siphash(m, 32, &key));
	KEXPECT_EQ(t, siphash_1u32(le32_of(m), &key), siphash_vectors[4]);
	KEXPECT_EQ(t, siphash_2u32(le32_of(m), le32_of(m + 4), &key), siphash_vectors[8]);
	KEXPECT_EQ(t, siphash_3u32(le32_of(m), le32_of(m + 4), le32_of(m + 8), &key),
		   siphash_vectors[12]);

	/* Any alignment gives the same value. */
	static u8 shifted[64 + 8];
	for (int off = 1; off < 8; off++) {
		memcpy(shifted + off, message, 15);
		KEXPECT_EQ(t, __siphash_unaligned(shifted + off, 15, &key), siphash_vectors[15]);
	}
}

static void hsiphash_values(struct ktest *t)
{
	siphash_key_t skey;
	setup_message(&skey);
	const hsiphash_key_t zero = { { 0, 0 } };
	const hsiphash_key_t key = { { skey.key[0], skey.key[1] } };
	const u8 *m = message;

	for (int n = 1; n <= 11; n++)
		if (__hsiphash_unaligned(message, n, &zero) != hsiphash_zero_key_vectors[n - 1])
			ktest_fail(t, __FILE__, __LINE__, "zero key, length %d", n);

	/* The word forms hash the little-endian bytes of their arguments. */
	KEXPECT_EQ(t, hsiphash_1u32(le32_of(m), &zero), hsiphash_zero_key_vectors[3]);
	KEXPECT_EQ(t, hsiphash_2u32(le32_of(m), le32_of(m + 4), &zero), hsiphash_zero_key_vectors[7]);
	KEXPECT_EQ(t, hsiphash_2u32(le32_of(m), le32_of(m + 4), &key), hsiphash(m, 8, &key));
	KEXPECT_EQ(t, hsiphash_3u32(le32_of(m), le32_of(m + 4), le32_of(m + 8), &key),
		   hsiphash(m, 12, &key));
	KEXPECT_EQ(t, hsiphash_4u32(le32_of(m), le32_of(m + 4), le32_of(m + 8), le32_of(m + 12), &key),
		   hsiphash(m, 16, &key));
	/* A different key gives a different value. */
	KEXPECT_NE(t, hsiphash(m, 8, &key), hsiphash(m, 8, &zero));
}

KTEST_SUITE(siphash,
	    KTEST_CASE(siphash_published_vectors),
	    KTEST_CASE(siphash_word_forms_match_buffer),
	    KTEST_CASE(hsiphash_values));
