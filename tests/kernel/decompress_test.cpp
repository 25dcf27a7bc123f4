/*
 * Boot-time decompressors against streams made by gzip, bzip2, lzma, xz, lzop and lz4 at build
 * time: selection by magic, in-memory and streamed decoding, each format's error paths, and
 * truncated or corrupted input that must fail without writing past the output or leaking. Also
 * the library decoders used elsewhere: zstd as squashfs drives it, zlib deflate, xxHash.
 */
#include <quarn/decompress/bunzip2.h>
#include <quarn/decompress/generic.h>
#include <quarn/decompress/inflate.h>
#include <quarn/decompress/unlz4.h>
#include <quarn/decompress/unlzma.h>
#include <quarn/decompress/unlzo.h>
#include <quarn/decompress/unxz.h>
#include <quarn/ktest.h>
#include <quarn/xxhash.h>
#include <quarn/zlib.h>
#include <quarn/decompress/alloc.h>
#include <quarn/memblock.h>
#include <quarn/vmalloc.h>
#include <quarn/string.h>
#include <asm/page_types.h>
#include <quarn/zstd.h>

#include "compress_test_util.h"
#include "corelib_test.h"

test_sink tsink;
test_source tsource;
test_errors terrors;

namespace {

constexpr size_t PLAIN_MAX = 320 * 1024;
constexpr size_t IN_MAX = 200 * 1024;

/* Output (room for two copies of the plain text) and a writable copy of the input. */
unsigned char out_area[2 * PLAIN_MAX + TEST_GUARD] __aligned(16);
unsigned char in_area[2 * IN_MAX] __aligned(16);

const compress_testvec *plain()
{
	return testvec("plain.bin");
}

/* Copies a vector into in_area (writable, as the decompressors take it); its length. */
long load(const compress_testvec *v)
{
	memcpy(in_area, v->data, v->size);
	return (long)v->size;
}

/* Every format the selection knows, as the tools made it, with the selected name. */
struct format_case {
	const char *vector;
	const char *method;
	decompress_fn *fn;
	/* Bytes per fill call when streaming (0: as much as asked; lzop and lz4 need that). */
	size_t piece;
	/* The format checks the decoded data, so any corruption must fail. */
	bool checked;
};

const format_case formats[] = {
	{ "plain.gz", "gzip", gunzip, 1000, false },
	{ "plain.bz2", "bzip2", bunzip2, 1000, true },
	{ "plain.lzma", "lzma", unlzma, 1000, false },
	{ "plain.xz", "xz", unxz, 1000, true },
	{ "plain-crc64.xz", "xz", unxz, 777, true },
	{ "plain-x86.xz", "xz", unxz, 4096, true },
	{ "plain.lzo", "lzo", unlzo, 0, false },
	{ "plain.lz4", "lz4", unlz4, 0, false },
};

/* Runs @fn over the whole input in memory into out_area (room @room, guard after it). */
int run_in_memory(decompress_fn *fn, long len, size_t room, long *pos)
{
	test_reset(out_area, room);
	guard_fill(out_area + room);
	return fn(in_area, len, nullptr, nullptr, out_area, pos, test_error);
}

/* Runs @fn with input through fill (no input buffer) and output through flush. */
int run_streamed(decompress_fn *fn, const unsigned char *data, size_t len, size_t piece,
		 size_t sink_cap)
{
	test_reset(out_area, sink_cap);
	guard_fill(out_area + sink_cap);
	tsource.data = data;
	tsource.len = len;
	tsource.piece = piece;
	return fn(nullptr, 0, test_fill, test_flush, nullptr, nullptr, test_error);
}

void method_by_magic(struct ktest *t)
{
	static const struct {
		unsigned char bytes[4];
		long len;
		const char *name;
		decompress_fn *fn;
	} cases[] = {
		{ { 0x1f, 0x8b, 8, 0 }, 4, "gzip", gunzip },
		{ { 0x1f, 0x9e, 8, 0 }, 4, "gzip", gunzip },
		{ { 'B', 'Z', 'h', '9' }, 4, "bzip2", bunzip2 },
		{ { 0x5d, 0x00, 0, 0 }, 2, "lzma", unlzma },
		{ { 0xfd, '7', 'z', 'X' }, 4, "xz", unxz },
		{ { 0x89, 'L', 'Z', 'O' }, 4, "lzo", unlzo },
		{ { 0x02, 0x21, 0x4c, 0x18 }, 4, "lz4", unlz4 },
		{ { 0x1f, 0x8b, 0, 0 }, 1, nullptr, nullptr },  /* too short to tell */
		{ { 0x5d, 0x01, 0, 0 }, 2, nullptr, nullptr },
		{ { 0, 0, 0, 0 }, 2, nullptr, nullptr },
	};
	for (const auto &c : cases) {
		const char *name = "unset";
		KEXPECT_EQ(t, decompress_method(c.bytes, c.len, &name), c.fn);
		if (c.name)
			KEXPECT_STREQ(t, name, c.name);
		else
			KEXPECT_EQ(t, name, (const char *)nullptr);
		KEXPECT_EQ(t, decompress_method(c.bytes, c.len, nullptr), c.fn);
	}
	for (const auto &f : formats) {
		const compress_testvec *v = testvec(f.vector);
		const char *name = nullptr;
		KASSERT_TRUE(t, v);
		KEXPECT_EQ(t, decompress_method(v->data, (long)v->size, &name), f.fn);
		KEXPECT_STREQ(t, name, f.method);
	}
	/* Formats the selection does not know: zstd frames and LZ4's frame format. */
	static const char *const unknown[] = { "plain.zst", "plain-frame.lz4" };
	for (const char *vec : unknown) {
		const compress_testvec *v = testvec(vec);
		const char *name = "unset";
		KASSERT_TRUE(t, v);
		KEXPECT_EQ(t, decompress_method(v->data, (long)v->size, &name), (decompress_fn *)nullptr);
		KEXPECT_EQ(t, name, (const char *)nullptr);
	}
}

/* Whole input in memory, output straight into a buffer of exactly the plain size. */
void every_format_in_memory(struct ktest *t)
{
	const compress_testvec *p = plain();
	KASSERT_TRUE(t, p && p->size <= PLAIN_MAX);

	for (const auto &f : formats) {
		const compress_testvec *v = testvec(f.vector);
		KASSERT_TRUE(t, v && v->size <= IN_MAX);
		size_t before = decompress_alloc_in_use();
		long pos = -1;
		long len = load(v);
		decompress_fn *fn = decompress_method(in_area, len, nullptr);

		int ret = run_in_memory(fn, len, p->size, &pos);
		if (!KEXPECT_EQ(t, ret, 0))
			printk(KERN_ERR "%s: %s\n", f.vector, terrors.first ? terrors.first : "-");
		KEXPECT_MEMEQ(t, out_area, p->data, p->size);
		if (!KEXPECT_TRUE(t, guard_intact(out_area + p->size)))
			printk(KERN_ERR "%s wrote past the output\n", f.vector);
		KEXPECT_EQ(t, pos, len);
		KEXPECT_EQ(t, terrors.count, 0u);
		KEXPECT_EQ(t, decompress_alloc_in_use(), before);
	}
}

/* Input through fill in small pieces, output through flush. */
void every_format_streamed(struct ktest *t)
{
	const compress_testvec *p = plain();

	for (const auto &f : formats) {
		const compress_testvec *v = testvec(f.vector);
		size_t before = decompress_alloc_in_use();

		int ret = run_streamed(f.fn, v->data, v->size, f.piece, p->size);
		if (!KEXPECT_EQ(t, ret, 0))
			printk(KERN_ERR "%s: %s\n", f.vector, terrors.first ? terrors.first : "-");
		KEXPECT_EQ(t, tsink.len, (size_t)p->size);
		KEXPECT_MEMEQ(t, out_area, p->data, p->size);
		KEXPECT_FALSE(t, tsink.refused);
		KEXPECT_EQ(t, decompress_alloc_in_use(), before);
	}
}

/* Cut streams fail (bzip2's end of input carries no message) without overrunning the output. */
void truncated_streams_fail(struct ktest *t)
{
	const compress_testvec *p = plain();

	for (const auto &f : formats) {
		const compress_testvec *v = testvec(f.vector);
		/* Inside the header, in the middle, and just before the end of the data. */
		const long cuts[] = { 3L, (long)v->size / 2, (long)v->size - 9 };
		for (long cut : cuts) {
			size_t before = decompress_alloc_in_use();
			load(v);
			int ret = run_in_memory(f.fn, cut, p->size, nullptr);
			KEXPECT_NE(t, ret, 0);
			KEXPECT_TRUE(t, guard_intact(out_area + p->size));
			if (f.fn != bunzip2)
				KEXPECT_GE(t, terrors.count, 1u);
			KEXPECT_EQ(t, decompress_alloc_in_use(), before);

			/* The same through fill, ending early. */
			ret = run_streamed(f.fn, v->data, (size_t)cut, f.piece, p->size);
			KEXPECT_NE(t, ret, 0);
			KEXPECT_TRUE(t, guard_intact(out_area + p->size));
			KEXPECT_EQ(t, decompress_alloc_in_use(), before);
		}
	}
}

/*
 * Flipped bytes anywhere after the magic: decoding ends (with an error where the format checks
 * its data), output never goes beyond what the sink accepts, and nothing leaks.
 */
void corrupted_streams_never_overrun(struct ktest *t)
{
	const compress_testvec *p = plain();
	test_prng rng(0x5eed);

	for (const auto &f : formats) {
		const compress_testvec *v = testvec(f.vector);
		for (int round = 0; round < 6; round++) {
			size_t before = decompress_alloc_in_use();
			long len = load(v);
			for (int n = 0; n < 1 + round; n++) {
				/* Not the last byte: bzip2 ends with padding bits. */
				size_t at = 4 + rng.below((u32)len - 5);
				in_area[at] ^= (unsigned char)(1 + rng.below(255));
			}
			test_reset(out_area, p->size);
			guard_fill(out_area + p->size);
			int ret = f.fn(in_area, len, nullptr, test_flush, nullptr, nullptr, test_error);
			KEXPECT_TRUE(t, guard_intact(out_area + p->size));
			KEXPECT_LE(t, tsink.len, (size_t)p->size);
			if (f.checked)
				KEXPECT_NE(t, ret, 0);
			if (ret)
				KEXPECT_GE(t, terrors.count + (f.fn == bunzip2), 1u);
			KEXPECT_EQ(t, decompress_alloc_in_use(), before);
		}
	}
}

void gzip_header_cases(struct ktest *t)
{
	const compress_testvec *a = testvec("a.gz");
	static const char a_text[] = "hello from a gzip member with a file name\n";
	long len, pos;

	/* Member with the stored file name "a". */
	KASSERT_TRUE(t, a && (a->data[3] & 0x08));
	len = load(a);
	KEXPECT_EQ(t, run_in_memory(gunzip, len, sizeof(a_text) - 1, &pos), 0);
	KEXPECT_MEMEQ(t, out_area, a_text, sizeof(a_text) - 1);
	KEXPECT_EQ(t, pos, len);

	/* Cut inside the name (the 10-byte header and "a" without its NUL). */
	KEXPECT_EQ(t, run_in_memory(gunzip, 11, 64, nullptr), -1);
	KEXPECT_STREQ(t, terrors.last, "header error");

	/* 9 bytes are not a gzip member, and neither is another method or the 1f 9e magic. */
	pos = 5;
	KEXPECT_EQ(t, run_in_memory(gunzip, 9, 64, &pos), -1);
	KEXPECT_STREQ(t, terrors.last, "Not a gzip file");
	KEXPECT_EQ(t, pos, 0);
	load(a);
	in_area[2] = 7;
	KEXPECT_EQ(t, run_in_memory(gunzip, len, 64, nullptr), -1);
	KEXPECT_STREQ(t, terrors.last, "Not a gzip file");
	load(a);
	in_area[1] = 0x9e;
	decompress_fn *fn = decompress_method(in_area, len, nullptr);
	KEXPECT_EQ(t, fn, gunzip);
	KEXPECT_EQ(t, run_in_memory(fn, len, 64, nullptr), -1);
	KEXPECT_STREQ(t, terrors.last, "Not a gzip file");
	KEXPECT_EQ(t, terrors.count, 1u);
}

void gzip_callback_failures(struct ktest *t)
{
	const compress_testvec *p = plain();
	const compress_testvec *v = testvec("plain.gz");
	size_t before = decompress_alloc_in_use();
	long len;

	/* fill fails in the middle. */
	test_reset(out_area, p->size);
	tsource = { v->data, v->size, 0, 1000, v->size / 2, 0 };
	KEXPECT_EQ(t, gunzip(nullptr, 0, test_fill, test_flush, nullptr, nullptr, test_error), -1);
	KEXPECT_STREQ(t, terrors.last, "read error");
	KEXPECT_EQ(t, decompress_alloc_in_use(), before);

	/* flush takes less than offered. */
	len = load(v);
	test_reset(out_area, p->size);
	tsink.accept_limit = 100000;
	KEXPECT_EQ(t, gunzip(in_area, len, nullptr, test_flush, nullptr, nullptr, test_error), -1);
	KEXPECT_STREQ(t, terrors.last, "write error");
	KEXPECT_EQ(t, decompress_alloc_in_use(), before);

	/* The trailer's CRC and length are not checked. */
	len = load(v);
	in_area[len - 8] ^= 0xff;
	in_area[len - 1] ^= 0xff;
	KEXPECT_EQ(t, run_in_memory(gunzip, len, p->size, nullptr), 0);
	KEXPECT_MEMEQ(t, out_area, p->data, p->size);

	/* An explicit output length is honoured: a short one fails instead of writing on. */
	len = load(v);
	test_reset(out_area, p->size / 2);
	guard_fill(out_area + p->size / 2);
	KEXPECT_EQ(t, __gunzip(in_area, len, nullptr, nullptr, out_area, (long)p->size / 2, nullptr,
			       test_error), -1);
	KEXPECT_STREQ(t, terrors.last, "uncompression error");
	KEXPECT_TRUE(t, guard_intact(out_area + p->size / 2));
	KEXPECT_MEMEQ(t, out_area, p->data, p->size / 2);
	KEXPECT_EQ(t, decompress_alloc_in_use(), before);
}

/* MSB-first bit writer for hand-made bzip2 streams. */
struct bit_writer {
	unsigned char *buf;
	size_t bits;

	void put(u32 value, unsigned int n)
	{
		while (n--) {
			size_t byte = bits >> 3;
			if (!(bits & 7))
				buf[byte] = 0;
			if ((value >> n) & 1)
				buf[byte] |= (unsigned char)(0x80 >> (bits & 7));
			bits++;
		}
	}
	long bytes() const { return (long)((bits + 7) >> 3); }
};

/*
 * A level-1 block over the single byte value 0 whose symbols are @runas RUNA codes (code 0;
 * RUNB 10, end of block 11), with enough selectors for them.
 */
long make_runa_block(unsigned char *buf, unsigned int runas)
{
	bit_writer w = { buf, 0 };
	unsigned int selectors = runas / 50 + 1;

	w.put('B', 8);
	w.put('Z', 8);
	w.put('h', 8);
	w.put('1', 8);
	w.put(0x314159, 24);
	w.put(0x265359, 24);
	w.put(0, 32);            /* block CRC */
	w.put(0, 1);             /* not randomised */
	w.put(0, 24);            /* origin pointer */
	w.put(0x8000, 16);       /* range 0 used */
	w.put(0x8000, 16);       /* byte 0 used */
	w.put(2, 3);             /* two tables */
	w.put(selectors, 15);
	for (unsigned int i = 0; i < selectors; i++)
		w.put(0, 1);     /* table 0 */
	for (int table = 0; table < 2; table++) {
		w.put(1, 5);     /* RUNA: length 1 */
		w.put(0, 1);
		w.put(2, 2);     /* RUNB: 1 -> 2 */
		w.put(0, 1);
		w.put(0, 1);     /* end of block: 2 */
	}
	for (unsigned int i = 0; i < runas; i++)
		w.put(0, 1);
	w.put(3, 2);             /* end of block */
	w.put(0x177245, 24);
	w.put(0x385090, 24);
	w.put(0, 32);
	return w.bytes();
}

void bzip2_cases(struct ktest *t)
{
	const compress_testvec *p = plain();
	const compress_testvec *v = testvec("plain.bz2");
	size_t before = decompress_alloc_in_use();
	long len;

	/* Stream headers: level 0 and a wrong letter are not bzip2. */
	static const unsigned char bad_level[] = { 'B', 'Z', 'h', '0', 0x31, 0x41 };
	static const unsigned char bad_letter[] = { 'B', 'Z', 'x', '9', 0x31, 0x41 };
	memcpy(in_area, bad_level, sizeof(bad_level));
	KEXPECT_EQ(t, run_in_memory(bunzip2, sizeof(bad_level), 64, nullptr), -2);
	memcpy(in_area, bad_letter, sizeof(bad_letter));
	KEXPECT_EQ(t, run_in_memory(bunzip2, sizeof(bad_letter), 64, nullptr), -2);

	/* An empty stream: the end-of-stream record with a stream CRC of 0. */
	static const unsigned char empty[] = { 'B', 'Z', 'h', '9', 0x17, 0x72, 0x45, 0x38,
					       0x50, 0x90, 0, 0, 0, 0 };
	memcpy(in_area, empty, sizeof(empty));
	KEXPECT_EQ(t, run_in_memory(bunzip2, sizeof(empty), 64, nullptr), 0);

	/* The randomised bit follows the 32-bit block CRC. */
	len = load(v);
	in_area[14] |= 0x80;
	KEXPECT_EQ(t, run_in_memory(bunzip2, len, p->size, nullptr), -7);

	/* A wrong block CRC: the block is output, then the integrity error. */
	len = load(v);
	in_area[10] ^= 0x01;
	test_reset(out_area, p->size);
	KEXPECT_EQ(t, bunzip2(in_area, len, nullptr, test_flush, nullptr, nullptr, test_error), -1);
	KEXPECT_STREQ(t, terrors.last, "Data integrity error when decompressing.");
	KEXPECT_GT(t, tsink.len, (size_t)0);
	KEXPECT_LT(t, tsink.len, (size_t)p->size);
	KEXPECT_MEMEQ(t, out_area, p->data, tsink.len);

	/* Input ends in the middle of a block: -3, in bounded time. */
	KEXPECT_EQ(t, run_streamed(bunzip2, v->data, v->size / 3, 4096, p->size), -3);

	/* Run-length stage: 4 equal bytes plus a count of 0, and plus 251. */
	const compress_testvec *r4 = testvec("rle4.bz2");
	len = load(r4);
	KEXPECT_EQ(t, run_in_memory(bunzip2, len, 4, nullptr), 0);
	KEXPECT_MEMEQ(t, out_area, "aaaa", 4);
	KEXPECT_TRUE(t, guard_intact(out_area + 4));
	const compress_testvec *r255 = testvec("rle255.bz2");
	len = load(r255);
	KEXPECT_EQ(t, run_in_memory(bunzip2, len, 255, nullptr), 0);
	bool all_a = true;
	for (int i = 0; i < 255; i++)
		all_a &= out_area[i] == 'a';
	KEXPECT_TRUE(t, all_a);
	KEXPECT_TRUE(t, guard_intact(out_area + 255));

	/* Runs that reach the block size (100000 at level 1) are data errors, however long. */
	static const unsigned int long_runs[] = { 17, 60, 400 };
	for (unsigned int runas : long_runs) {
		len = make_runa_block(in_area, runas);
		KEXPECT_EQ(t, run_in_memory(bunzip2, len, 64, nullptr), -5);
		KEXPECT_TRUE(t, guard_intact(out_area + 64));
	}
	/*
	 * The same shape with a short run decodes: 2^16 - 1 zero bytes, which the run-length stage
	 * reads as groups of four bytes and a repeat count of 0. The block CRC written above is
	 * 0, so the data arrive and then the check fails.
	 */
	len = make_runa_block(in_area, 16);
	test_reset(out_area, PLAIN_MAX);
	int ret = bunzip2(in_area, len, nullptr, test_flush, nullptr, nullptr, test_error);
	KEXPECT_EQ(t, ret, -1);
	KEXPECT_EQ(t, tsink.len, (size_t)(65535 / 5 * 4));
	KEXPECT_EQ(t, decompress_alloc_in_use(), before);
}

void lzma_cases(struct ktest *t)
{
	const compress_testvec *p = plain();
	const compress_testvec *v = testvec("plain.lzma");
	long len, pos;

	/* lc 3, lp 0, pb 2 as lzma writes it; 225 is out of range. */
	KASSERT_EQ(t, v->data[0], (unsigned char)0x5d);
	len = load(v);
	in_area[0] = 0xe1;
	KEXPECT_EQ(t, run_in_memory(unlzma, len, p->size, nullptr), -1);
	KEXPECT_STREQ(t, terrors.last, "bad header");

	/* A stated size beyond the data: the end marker comes first and ends decoding. */
	len = load(v);
	u64 size = p->size + 1000;
	for (int i = 0; i < 8; i++)
		in_area[5 + i] = (unsigned char)(size >> (8 * i));
	KEXPECT_EQ(t, run_in_memory(unlzma, len, p->size, &pos), 0);
	KEXPECT_MEMEQ(t, out_area, p->data, p->size);
	KEXPECT_TRUE(t, guard_intact(out_area + p->size));
	KEXPECT_EQ(t, pos, len);

	/* A smaller stated size: decoding stops there. */
	len = load(v);
	size = p->size - 1000;
	for (int i = 0; i < 8; i++)
		in_area[5 + i] = (unsigned char)(size >> (8 * i));
	KEXPECT_EQ(t, run_in_memory(unlzma, len, (size_t)size, nullptr), 0);
	KEXPECT_MEMEQ(t, out_area, p->data, size);
	KEXPECT_TRUE(t, guard_intact(out_area + size));
	/* ... also through flush, whose window is then the stated size. */
	test_reset(out_area, p->size);
	KEXPECT_EQ(t, unlzma(in_area, len, nullptr, test_flush, nullptr, nullptr, test_error), 0);
	KEXPECT_EQ(t, tsink.len, (size_t)size);

	/* Input that ends early. */
	len = load(v);
	KEXPECT_EQ(t, run_in_memory(unlzma, len / 2, p->size, nullptr), -1);
	KEXPECT_STREQ(t, terrors.last, "unexpected EOF");
}

void xz_cases(struct ktest *t)
{
	const compress_testvec *p = plain();
	long len;

	/* SHA-256 is not among the checks this decoder has. */
	len = load(testvec("plain-sha256.xz"));
	KEXPECT_EQ(t, run_in_memory(unxz, len, p->size, nullptr), -1);
	KEXPECT_STREQ(t, terrors.last, "Bug in the XZ decompressor");

	len = load(testvec("plain.xz"));
	in_area[1] = 'x';
	KEXPECT_EQ(t, run_in_memory(unxz, len, p->size, nullptr), -1);
	KEXPECT_STREQ(t, terrors.last, "Input is not in the XZ format (wrong magic bytes)");

	/* Damage in the compressed data or its check. */
	len = load(testvec("plain.xz"));
	in_area[len / 2] ^= 0x10;
	KEXPECT_EQ(t, run_in_memory(unxz, len, p->size, nullptr), -1);
	KEXPECT_STREQ(t, terrors.last, "XZ-compressed data is corrupt");
	len = load(testvec("plain.xz"));
	in_area[len - 40] ^= 0x01;
	KEXPECT_EQ(t, run_in_memory(unxz, len, p->size, nullptr), -1);

	/* A flush that refuses output. */
	len = load(testvec("plain.xz"));
	test_reset(out_area, p->size);
	tsink.accept_limit = 8192;
	KEXPECT_EQ(t, unxz(in_area, len, nullptr, test_flush, nullptr, nullptr, test_error), -1);
	KEXPECT_STREQ(t, terrors.last, "XZ-compressed data is corrupt");
}

/* Length of an lzop header as the tool writes it (version >= 0x0940, no filter). */
size_t lzop_header_len(const unsigned char *h)
{
	return 34 + h[33] + 4;
}

u32 get_be32(const unsigned char *p)
{
	return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}

void put_be32(unsigned char *p, u32 v)
{
	p[0] = (unsigned char)(v >> 24);
	p[1] = (unsigned char)(v >> 16);
	p[2] = (unsigned char)(v >> 8);
	p[3] = (unsigned char)v;
}

void lzo_container_cases(struct ktest *t)
{
	const compress_testvec *p = plain();
	const compress_testvec *v = testvec("plain.lzo");
	const compress_testvec *r = testvec("random.lzo");
	const compress_testvec *rp = testvec("random.bin");
	size_t hlen = lzop_header_len(v->data);
	long len, pos;

	/* The first block of the plain text is a full 256 KiB one. */
	KASSERT_EQ(t, get_be32(v->data + hlen), (u32)(256 * 1024));

	/* Incompressible data is stored: equal lengths, copied. */
	len = load(r);
	size_t rh = lzop_header_len(r->data);
	KEXPECT_EQ(t, get_be32(r->data + rh), get_be32(r->data + rh + 4));
	KEXPECT_EQ(t, run_in_memory(unlzo, len, rp->size, &pos), 0);
	KEXPECT_MEMEQ(t, out_area, rp->data, rp->size);
	KEXPECT_EQ(t, pos, len);

	/* A first block of length 0 ends the stream with no output. */
	memcpy(in_area, v->data, hlen);
	put_be32(in_area + hlen, 0);
	test_reset(out_area, 64);
	pos = 0;
	KEXPECT_EQ(t, unlzo(in_area, (long)hlen + 4, nullptr, test_flush, nullptr, &pos, test_error), 0);
	KEXPECT_EQ(t, tsink.calls, 0u);
	KEXPECT_EQ(t, pos, (long)hlen + 4);

	len = load(v);
	in_area[3] = 'X';
	KEXPECT_EQ(t, run_in_memory(unlzo, len, p->size, nullptr), -1);
	KEXPECT_STREQ(t, terrors.last, "invalid header");
	len = load(v);
	KEXPECT_EQ(t, run_in_memory(unlzo, 32, p->size, nullptr), -1);
	KEXPECT_STREQ(t, terrors.last, "invalid header");

	/* Block lengths: above the block size, and a decoded length that disagrees. */
	len = load(v);
	put_be32(in_area + hlen, 256 * 1024 + 1);
	KEXPECT_EQ(t, run_in_memory(unlzo, len, p->size, nullptr), -1);
	KEXPECT_STREQ(t, terrors.last, "dest len longer than block size");
	len = load(v);
	put_be32(in_area + hlen, get_be32(in_area + hlen) - 1);
	KEXPECT_EQ(t, run_in_memory(unlzo, len, p->size, nullptr), -1);
	KEXPECT_STREQ(t, terrors.last, "Compressed data violation");

	/* Argument combinations. */
	len = load(v);
	test_reset(out_area, 64);
	KEXPECT_EQ(t, unlzo(in_area, len, nullptr, nullptr, nullptr, nullptr, test_error), -1);
	KEXPECT_STREQ(t, terrors.last, "NULL output pointer and no flush function provided");
	KEXPECT_EQ(t, unlzo(in_area, len, test_fill, nullptr, out_area, nullptr, test_error), -1);
	KEXPECT_STREQ(t, terrors.last,
		      "Both input pointer and fill function provided, don't know what to do");
	KEXPECT_EQ(t, unlzo(nullptr, 0, nullptr, nullptr, out_area, nullptr, test_error), -1);
	KEXPECT_STREQ(t, terrors.last, "NULL input pointer and missing fill function");
}

void lz4_legacy_cases(struct ktest *t)
{
	const compress_testvec *p = plain();
	const compress_testvec *v = testvec("plain.lz4");
	size_t before = decompress_alloc_in_use();
	long len, pos;

	/* Two archives back to back decode as one. */
	memcpy(in_area, v->data, v->size);
	memcpy(in_area + v->size, v->data, v->size);
	len = 2 * (long)v->size;
	test_reset(out_area, 2 * p->size);
	KEXPECT_EQ(t, unlz4(in_area, len, nullptr, test_flush, nullptr, &pos, test_error), 0);
	KEXPECT_EQ(t, tsink.len, (size_t)(2 * p->size));
	KEXPECT_MEMEQ(t, out_area, p->data, p->size);
	KEXPECT_MEMEQ(t, out_area + p->size, p->data, p->size);
	KEXPECT_EQ(t, pos, len);

	/*
	 * A chunk length beyond the end of the input fails before anything is decoded (the
	 * decoder must not read past the input).
	 */
	len = load(v) - 100;
	test_reset(out_area, p->size);
	KEXPECT_EQ(t, unlz4(in_area, len, nullptr, test_flush, nullptr, nullptr, test_error), -1);
	KEXPECT_STREQ(t, terrors.last, "data corrupted");
	KEXPECT_EQ(t, tsink.calls, 0u);

	len = load(v);
	in_area[0] = 0x03;
	KEXPECT_EQ(t, run_in_memory(unlz4, len, p->size, nullptr), -1);
	KEXPECT_STREQ(t, terrors.last, "invalid header");
	KEXPECT_EQ(t, run_in_memory(unlz4, 3, p->size, nullptr), -1);
	KEXPECT_STREQ(t, terrors.last, "invalid header");

	/* A block cut short by its length field: the decoder's negative result comes back. */
	len = load(v);
	u32 chunk = in_area[4] | (u32)in_area[5] << 8 | (u32)in_area[6] << 16 |
		    (u32)in_area[7] << 24;
	chunk -= 10;
	for (int i = 0; i < 4; i++)
		in_area[4 + i] = (unsigned char)(chunk >> (8 * i));
	int ret = run_in_memory(unlz4, len, p->size, nullptr);
	KEXPECT_LT(t, ret, 0);
	KEXPECT_STREQ(t, terrors.last, "Decoding failed");
	KEXPECT_TRUE(t, guard_intact(out_area + p->size));
	KEXPECT_EQ(t, decompress_alloc_in_use(), before);
}

/* zstd frames through the library's decoder in caller-supplied work areas, as squashfs does. */
void zstd_decodes_like_squashfs(struct ktest *t)
{
	const compress_testvec *p = plain();
	const compress_testvec *v = testvec("plain.zst");
	size_t before = decompress_alloc_in_use();

	/* One call with a static context. */
	size_t ws_size = ZSTD_estimateDCtxSize();
	void *ws = decompress_alloc(ws_size);
	KASSERT_TRUE(t, ws);
	ZSTD_DCtx *dctx = ZSTD_initStaticDCtx(ws, ws_size);
	KASSERT_TRUE(t, dctx);
	guard_fill(out_area + p->size);
	size_t n = ZSTD_decompressDCtx(dctx, out_area, p->size, v->data, v->size);
	KEXPECT_FALSE(t, ZSTD_isError(n));
	KEXPECT_EQ(t, n, (size_t)p->size);
	KEXPECT_MEMEQ(t, out_area, p->data, p->size);
	KEXPECT_TRUE(t, guard_intact(out_area + p->size));

	/* Too little room and damaged frames are errors, not overruns. */
	guard_fill(out_area + 1000);
	n = ZSTD_decompressDCtx(dctx, out_area, 1000, v->data, v->size);
	KEXPECT_TRUE(t, ZSTD_isError(n));
	KEXPECT_TRUE(t, guard_intact(out_area + 1000));
	long len = load(v);
	in_area[len / 2] ^= 0x20;
	guard_fill(out_area + p->size);
	n = ZSTD_decompressDCtx(dctx, out_area, p->size, in_area, (size_t)len);
	KEXPECT_TRUE(t, ZSTD_isError(n));
	KEXPECT_TRUE(t, guard_intact(out_area + p->size));
	decompress_free(ws);

	/* Streaming in 4 KiB input pieces into 64 KiB output pieces until the frame completes. */
	const size_t window = 1u << 20;
	ws_size = ZSTD_estimateDStreamSize(window);
	ws = decompress_alloc(ws_size);
	KASSERT_TRUE(t, ws);
	ZSTD_DStream *ds = ZSTD_initStaticDStream(ws, ws_size);
	KASSERT_TRUE(t, ds);
	KEXPECT_FALSE(t, ZSTD_isError(ZSTD_DCtx_reset(ds, ZSTD_reset_session_only)));
	ZSTD_inBuffer in = { v->data, 0, 0 };
	ZSTD_outBuffer out = { out_area, 0, 0 };
	size_t ret = 1;
	while (ret != 0 && !ZSTD_isError(ret)) {
		if (in.pos == in.size && in.size < v->size)
			in.size = min_t(size_t, v->size, in.size + 4096);
		if (out.pos == out.size && out.size < p->size)
			out.size = min_t(size_t, p->size, out.size + 65536);
		size_t in_pos = in.pos, out_pos = out.pos;
		ret = ZSTD_decompressStream(ds, &out, &in);
		if (ret && in.pos == in_pos && out.pos == out_pos && in.size == v->size &&
		    out.size == p->size)
			break;
	}
	KEXPECT_EQ(t, ret, (size_t)0);
	KEXPECT_EQ(t, out.pos, (size_t)p->size);
	KEXPECT_EQ(t, in.pos, (size_t)v->size);
	KEXPECT_MEMEQ(t, out_area, p->data, p->size);
	decompress_free(ws);
	KEXPECT_EQ(t, decompress_alloc_in_use(), before);
}

/* zlib's deflate and inflate through the kernel's z_stream setup. */
void zlib_deflate_roundtrip(struct ktest *t)
{
	const compress_testvec *p = plain();
	size_t before = decompress_alloc_in_use();
	z_stream s = {};

	KASSERT_EQ(t, zlib_deflateInit2(&s, 6, Z_DEFLATED, MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
	s.next_in = const_cast<Bytef *>(p->data);
	s.avail_in = (uInt)p->size;
	s.next_out = in_area;
	s.avail_out = sizeof(in_area);
	KEXPECT_EQ(t, zlib_deflate(&s, Z_FINISH), Z_STREAM_END);
	size_t clen = s.total_out;
	KEXPECT_EQ(t, zlib_deflateEnd(&s), Z_OK);
	KEXPECT_LT(t, clen, (size_t)p->size);

	z_stream d = {};
	KASSERT_EQ(t, zlib_inflateInit2(&d, MAX_WBITS), Z_OK);
	d.next_in = in_area;
	d.avail_in = (uInt)clen;
	d.next_out = out_area;
	d.avail_out = (uInt)p->size;
	KEXPECT_EQ(t, zlib_inflate(&d, Z_FINISH), Z_STREAM_END);
	KEXPECT_EQ(t, d.total_out, (uLong)p->size);
	KEXPECT_MEMEQ(t, out_area, p->data, p->size);
	KEXPECT_EQ(t, zlib_inflateEnd(&d), Z_OK);
	KEXPECT_EQ(t, decompress_alloc_in_use(), before);
}

void xxh64_values(struct ktest *t)
{
	const compress_testvec *p = plain();

	KEXPECT_EQ(t, xxh64("", 0, 0), 0xef46db3751d8e999ull);
	KEXPECT_EQ(t, XXH32("", 0, 0), 0x02cc5d05u);
	/* Alignment does not change the hash. */
	memcpy(in_area + 1, p->data, 100000);
	KEXPECT_EQ(t, xxh64(in_area + 1, 100000, 7), xxh64(p->data, 100000, 7));
	KEXPECT_NE(t, xxh64(p->data, 100000, 7), xxh64(p->data, 100000, 8));
}

/*
 * After start-up the free ranges boot memory still lists belong to the page allocator, so the
 * decompressors' heap must not take blocks from boot memory then (the page allocator would hand
 * the same memory out again). Small and large blocks keep their 16-byte alignment and go back.
 */
void heap_after_boot_leaves_boot_memory_alone(struct ktest *t)
{
	static const size_t sizes[] = { 1, 100, 5000, 300000 };
	size_t before = decompress_alloc_in_use();

	for (size_t size : sizes) {
		void *p = decompress_alloc(size);
		if (!p) {
			ktest_fail(t, __FILE__, __LINE__, "size %zu: no block", size);
			continue;
		}
		if ((unsigned long)p & 15)
			ktest_fail(t, __FILE__, __LINE__, "size %zu: block %px not 16-byte aligned", size, p);
		if (!is_vmalloc_addr(p) && memblock_is_region_reserved(__pa(p), size))
			ktest_fail(t, __FILE__, __LINE__, "size %zu: block %px is boot memory", size, p);
		memset(p, 0x5a, size);
		decompress_free(p);
	}
	KEXPECT_EQ(t, decompress_alloc_in_use(), before);
}

} // namespace

KTEST_SUITE(decompress, KTEST_CASE(method_by_magic), KTEST_CASE(every_format_in_memory),
	    KTEST_CASE(every_format_streamed), KTEST_CASE(truncated_streams_fail),
	    KTEST_CASE(corrupted_streams_never_overrun), KTEST_CASE(gzip_header_cases),
	    KTEST_CASE(gzip_callback_failures), KTEST_CASE(bzip2_cases), KTEST_CASE(lzma_cases),
	    KTEST_CASE(xz_cases), KTEST_CASE(lzo_container_cases), KTEST_CASE(lz4_legacy_cases),
	    KTEST_CASE(zstd_decodes_like_squashfs), KTEST_CASE(zlib_deflate_roundtrip),
	    KTEST_CASE(xxh64_values), KTEST_CASE(heap_after_boot_leaves_boot_memory_alone));
