/*
 * LZO1X: round trips through both stream versions, the zero-run instruction of LZO-RLE, the
 * long-match case that could read as a zero run, and the safe decompressor's error codes on
 * damaged streams (with guard bytes after every output buffer).
 */
#include <quarn/ktest.h>
#include <quarn/lzo.h>

#include "compress_test_util.h"
#include "corelib_test.h"

namespace {

constexpr size_t LZO_MAX = 320 * 1024;

unsigned char wrkmem[LZO1X_1_MEM_COMPRESS] __aligned(8);
unsigned char comp[lzo1x_worst_compress(LZO_MAX)];
unsigned char outbuf[LZO_MAX + TEST_GUARD];
unsigned char input[64 * 1024];

typedef int (*lzo_compress_fn)(const unsigned char *, size_t, unsigned char *, size_t *, void *);

struct lzo_version {
	const char *name;
	lzo_compress_fn compress;
	unsigned char version;
};

const lzo_version versions[] = {
	{ "lzo", lzo1x_1_compress, 0 },
	{ "lzo-rle", lzorle1x_1_compress, 1 },
};

/* Compresses @len bytes with @v into comp; the stream length. */
size_t compress(const lzo_version &v, const unsigned char *in, size_t len)
{
	size_t clen = 0;
	int ret = v.compress(in, len, comp, &clen, wrkmem);
	return ret == LZO_E_OK ? clen : 0;
}

/* Decompresses comp[0..clen) into outbuf with capacity @cap (guard after it). */
int decompress(size_t clen, size_t cap, size_t *out_len)
{
	guard_fill(outbuf + cap);
	*out_len = cap;
	return lzo1x_decompress_safe(comp, clen, outbuf, out_len);
}

void empty_input(struct ktest *t)
{
	static const unsigned char v0[] = { 17, 0, 0 };
	static const unsigned char v1[] = { 17, 1, 17, 0, 0 };
	size_t out_len;

	KEXPECT_EQ(t, compress(versions[0], input, 0), sizeof(v0));
	KEXPECT_MEMEQ(t, comp, v0, sizeof(v0));
	KEXPECT_EQ(t, decompress(sizeof(v0), 16, &out_len), LZO_E_OK);
	KEXPECT_EQ(t, out_len, (size_t)0);

	KEXPECT_EQ(t, compress(versions[1], input, 0), sizeof(v1));
	KEXPECT_MEMEQ(t, comp, v1, sizeof(v1));
	KEXPECT_EQ(t, decompress(sizeof(v1), 16, &out_len), LZO_E_OK);
	KEXPECT_EQ(t, out_len, (size_t)0);
}

/* Both versions round-trip exactly, within the worst-case bound, into an exact-size buffer. */
void round_trips(struct ktest *t)
{
	const compress_testvec *p = testvec("plain.bin");
	const compress_testvec *r = testvec("random.bin");
	KASSERT_TRUE(t, p && r && p->size <= LZO_MAX);

	/* Short inputs around the 20-byte tail, a literal-only stretch, zeros, repeats. */
	static unsigned char mixed[9000];
	test_prng rng(42);
	for (size_t i = 0; i < sizeof(mixed); i++)
		mixed[i] = i < 3000 ? (unsigned char)rng.next() : i < 6000 ? 0 : (unsigned char)(i % 7);

	const struct {
		const unsigned char *data;
		size_t len;
	} inputs[] = {
		{ p->data, p->size }, { r->data, r->size }, { mixed, sizeof(mixed) },
		{ p->data, 1 }, { p->data, 3 }, { p->data, 4 }, { p->data, 17 }, { p->data, 20 },
		{ p->data, 21 }, { p->data, 300 }, { r->data, 239 }, { r->data, 1000 },
		{ p->data + 49000, 49152 + 30 },
	};

	for (const auto &v : versions) {
		for (const auto &in : inputs) {
			size_t clen = compress(v, in.data, in.len);
			KEXPECT_LE(t, clen, (size_t)lzo1x_worst_compress(in.len));
			KEXPECT_GE(t, clen, (size_t)3);
			if (v.version == 0)
				KEXPECT_NE(t, comp[0], (unsigned char)17);
			else
				KEXPECT_TRUE(t, comp[0] == 17 && comp[1] == 1);
			size_t out_len;
			KEXPECT_EQ(t, decompress(clen, in.len, &out_len), LZO_E_OK);
			KEXPECT_EQ(t, out_len, in.len);
			KEXPECT_MEMEQ(t, outbuf, in.data, in.len);
			KEXPECT_TRUE(t, guard_intact(outbuf + in.len));
		}
	}
	/* The plain text compresses well under both versions. */
	KEXPECT_LT(t, compress(versions[0], p->data, p->size), (size_t)p->size / 2);
	KEXPECT_LT(t, compress(versions[1], p->data, p->size), (size_t)p->size / 2);
}

/* 4096 zero bytes: LZO-RLE uses zero-run instructions of at most 2051 bytes each. */
void zero_runs(struct ktest *t)
{
	memset(input, 0, 4096);
	size_t clen = compress(versions[1], input, 4096);
	unsigned int runs = 0;
	size_t covered = 0;

	for (size_t i = 2; i + 3 < clen; i++) {
		if ((comp[i] & 0xf8) == 0x18 && (comp[i + 1] & 0xfc) == 0xfc && comp[i + 2] == 0xff) {
			size_t run = ((comp[i] & 7) | ((size_t)comp[i + 3] << 3)) + 4;
			KEXPECT_LE(t, run, (size_t)2051);
			covered += run;
			runs++;
			i += 3;
		}
	}
	KEXPECT_GE(t, runs, 2u);
	KEXPECT_GT(t, covered, (size_t)4000);
	KEXPECT_LT(t, clen, (size_t)48);

	size_t out_len;
	guard_fill(outbuf + 4096);
	memset(outbuf, 0x55, 4096);
	KEXPECT_EQ(t, decompress(clen, 4096, &out_len), LZO_E_OK);
	KEXPECT_EQ(t, out_len, (size_t)4096);
	KEXPECT_MEMEQ(t, outbuf, input, 4096);

	/* Plain LZO1X has no such instruction: zeros become matches and still round-trip. */
	clen = compress(versions[0], input, 4096);
	KEXPECT_EQ(t, decompress(clen, 4096, &out_len), LZO_E_OK);
	KEXPECT_MEMEQ(t, outbuf, input, 4096);
}

/* Position of the byte pair @a @b in comp[0..clen), or -1. */
long find_pair(size_t clen, unsigned char a, unsigned char b)
{
	for (size_t i = 0; i + 1 < clen; i++)
		if (comp[i] == a && comp[i + 1] == b)
			return (long)i;
	return -1;
}

/*
 * A 262-byte match at distance 16384 + 0x403f: encoded as is, its length byte and distance
 * bytes (with 3 literals) would read as a zero run under LZO-RLE, so that version shortens the
 * match to 260.
 */
void long_match_not_taken_for_zero_run(struct ktest *t)
{
	const size_t first = 16, dist = 16384 + 0x403f, len = 262;
	test_prng rng(7);
	size_t total = first + dist + len + 3;

	KASSERT_TRUE(t, total + 40 <= sizeof(input));
	memset(input, 0, sizeof(input));
	for (size_t i = 0; i < first + 300; i++)
		input[i] = (unsigned char)(1 + rng.below(255));
	memcpy(input + first + dist, input + first, len);
	/* Three literals after the match that do not continue it, then a zero tail. */
	input[first + dist + len] = (unsigned char)(input[first + len] ^ 0x80);
	input[first + dist + len + 1] = 0x33;
	input[first + dist + len + 2] = 0x44;
	total += 40;

	for (const auto &v : versions) {
		size_t clen = compress(v, input, total);
		/* Marker 16|8 with a long length: 262 - 9 = 253, shortened 260 - 9 = 251. */
		long at = find_pair(clen, 0x18, v.version ? 251 : 253);
		KEXPECT_GE(t, at, 0L);
		if (at >= 0 && (size_t)at + 3 < clen) {
			KEXPECT_EQ(t, comp[at + 2] & 0xfc, 0xfc);
			KEXPECT_EQ(t, comp[at + 3], (unsigned char)0x00);
		}
		size_t out_len;
		KEXPECT_EQ(t, decompress(clen, total, &out_len), LZO_E_OK);
		KEXPECT_EQ(t, out_len, total);
		KEXPECT_MEMEQ(t, outbuf, input, total);
	}
}

/* Damaged streams give the documented codes and never write past the capacity. */
void decompress_errors(struct ktest *t)
{
	const compress_testvec *p = testvec("plain.bin");
	const size_t n = 5000;
	size_t out_len;

	for (const auto &v : versions) {
		size_t clen = compress(v, p->data, n);

		KEXPECT_EQ(t, decompress(clen - 1, n, &out_len), LZO_E_INPUT_OVERRUN);
		KEXPECT_LE(t, out_len, n);
		KEXPECT_EQ(t, decompress(clen, n - 1, &out_len), LZO_E_OUTPUT_OVERRUN);
		KEXPECT_LE(t, out_len, n - 1);
		KEXPECT_TRUE(t, guard_intact(outbuf + n - 1));
		KEXPECT_MEMEQ(t, outbuf, p->data, out_len);
		comp[clen] = 0;
		KEXPECT_EQ(t, decompress(clen + 1, n, &out_len), LZO_E_INPUT_NOT_CONSUMED);
		KEXPECT_EQ(t, out_len, n);
		KEXPECT_EQ(t, decompress(2, n, &out_len), LZO_E_INPUT_OVERRUN);
		KEXPECT_EQ(t, out_len, (size_t)0);
	}

	static const struct {
		unsigned char stream[12];
		size_t len;
		int expect;
		size_t produced;
	} hand[] = {
		/* literal 'a', then a 3-byte match 81 bytes back */
		{ { 18, 'a', 0x40, 10, 17, 0, 0 }, 7, LZO_E_LOOKBEHIND_OVERRUN, 1 },
		/* literal 'a', then an end marker of length 4 */
		{ { 18, 'a', 0x12, 0, 0 }, 5, LZO_E_ERROR, 1 },
		/* literal 'a', a match one byte back (length 3), end */
		{ { 18, 'a', 0x40, 0, 17, 0, 0 }, 7, LZO_E_OK, 4 },
		/* a literal run longer than the input */
		{ { 25, 'a', 'b' }, 3, LZO_E_INPUT_OVERRUN, 0 },
		/* long literal-run length that never ends */
		{ { 0, 0, 0, 0, 0 }, 5, LZO_E_INPUT_OVERRUN, 0 },
		/* version 1: literal 'a', a zero run of 4 bytes, the end marker (also cut short) */
		{ { 17, 1, 18, 'a', 0x18, 0xfc, 0xff, 0, 17, 0, 0 }, 11, LZO_E_OK, 5 },
		{ { 17, 1, 18, 'a', 0x18, 0xfc, 0xff, 0, 17, 0, 0 }, 10, LZO_E_INPUT_OVERRUN, 5 },
		/* the same instruction in a plain stream is a long match far beyond the output */
		{ { 18, 'a', 0x18, 0xfc, 0xff, 0, 17, 0, 0 }, 9, LZO_E_LOOKBEHIND_OVERRUN, 1 },
	};
	for (const auto &h : hand) {
		memcpy(comp, h.stream, h.len);
		KEXPECT_EQ(t, decompress(h.len, 64, &out_len), h.expect);
		KEXPECT_EQ(t, out_len, h.produced);
		KEXPECT_TRUE(t, guard_intact(outbuf + 64));
	}
}

/* Random damage to valid streams: any result, but never a write past the capacity. */
void damaged_streams_stay_in_bounds(struct ktest *t)
{
	const compress_testvec *p = testvec("plain.bin");
	test_prng rng(1234);
	const size_t n = 20000;
	static unsigned char good[lzo1x_worst_compress(20000)];

	for (const auto &v : versions) {
		size_t clen = compress(v, p->data + 10000, n);
		memcpy(good, comp, clen);
		for (int round = 0; round < 300; round++) {
			memcpy(comp, good, clen);
			for (int k = 0; k < 1 + round % 4; k++)
				comp[rng.below((u32)clen)] ^= (unsigned char)(1 + rng.below(255));
			size_t cap = n - rng.below(64);
			size_t out_len;
			int ret = decompress(clen, cap, &out_len);
			KEXPECT_TRUE(t, ret <= 0 && ret >= LZO_E_INPUT_NOT_CONSUMED);
			KEXPECT_LE(t, out_len, cap);
			if (!KEXPECT_TRUE(t, guard_intact(outbuf + cap)))
				break;
		}
	}
}

} // namespace

KTEST_SUITE(lzo, KTEST_CASE(empty_input), KTEST_CASE(round_trips), KTEST_CASE(zero_runs),
	    KTEST_CASE(long_match_not_taken_for_zero_run), KTEST_CASE(decompress_errors),
	    KTEST_CASE(damaged_streams_stay_in_bounds));
