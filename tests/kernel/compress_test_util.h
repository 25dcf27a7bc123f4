/*
 * Helpers for the compression tests: the build-time test vectors embedded in the image, bounded
 * output sinks with guard bytes, input sources with scripted failures, and error capture.
 */
#pragma once
#include <quarn/decompress/alloc.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/types.h>

/* Made by tools/gen-compress-testdata.py with the command-line compressors. */
struct compress_testvec {
	const char *name;
	const unsigned char *data;
	unsigned long size;
};
extern "C" const compress_testvec compress_testdata_table[];

static inline const compress_testvec *testvec(const char *name)
{
	for (const compress_testvec *v = compress_testdata_table; v->name; v++)
		if (!strcmp(v->name, name))
			return v;
	return nullptr;
}

/* Guard bytes after every output area; a decompressor writing past its room changes them. */
constexpr size_t TEST_GUARD = 64;
constexpr unsigned char TEST_GUARD_BYTE = 0xa5;

static inline void guard_fill(unsigned char *p)
{
	memset(p, TEST_GUARD_BYTE, TEST_GUARD);
}

static inline bool guard_intact(const unsigned char *p)
{
	for (size_t i = 0; i < TEST_GUARD; i++)
		if (p[i] != TEST_GUARD_BYTE)
			return false;
	return true;
}

/*
 * Output through flush: copied into a bounded area (with guard); a piece that does not fit is
 * refused (short count), as is everything after @accept_limit bytes when that is set.
 */
struct test_sink {
	unsigned char *buf;
	size_t cap;
	size_t len;
	size_t accept_limit;
	unsigned int calls;
	bool refused;
};
extern test_sink tsink;

static inline long test_flush(void *p, unsigned long n)
{
	tsink.calls++;
	if (n > tsink.cap - tsink.len || (tsink.accept_limit && tsink.len + n > tsink.accept_limit)) {
		tsink.refused = true;
		return (long)n - 1;
	}
	memcpy(tsink.buf + tsink.len, p, n);
	tsink.len += n;
	return (long)n;
}

/*
 * Input through fill: at most @piece bytes per call (0: as much as asked), then 0 at the end;
 * -1 once @fail_at bytes have been given when that is set.
 */
struct test_source {
	const unsigned char *data;
	size_t len;
	size_t pos;
	size_t piece;
	size_t fail_at;
	unsigned int calls;
};
extern test_source tsource;

static inline long test_fill(void *buf, unsigned long size)
{
	tsource.calls++;
	if (tsource.fail_at && tsource.pos >= tsource.fail_at)
		return -1;
	size_t n = tsource.len - tsource.pos;
	if (n > size)
		n = size;
	if (tsource.piece && n > tsource.piece)
		n = tsource.piece;
	if (tsource.fail_at && n > tsource.fail_at - tsource.pos)
		n = tsource.fail_at - tsource.pos;
	memcpy(buf, tsource.data + tsource.pos, n);
	tsource.pos += n;
	return (long)n;
}

/* The first and the last message given to the error callback. */
struct test_errors {
	const char *first;
	const char *last;
	unsigned int count;
};
extern test_errors terrors;

static inline void test_error(const char *msg)
{
	if (!terrors.first)
		terrors.first = msg;
	terrors.last = msg;
	terrors.count++;
}

static inline void test_reset(unsigned char *sink_buf, size_t sink_cap)
{
	tsink = { sink_buf, sink_cap, 0, 0, 0, false };
	tsource = { nullptr, 0, 0, 0, 0, 0 };
	terrors = { nullptr, nullptr, 0 };
}
