/*
 * LZO1X decompressor for both stream versions (plain and LZO-RLE). Every read and write is
 * checked against the buffers' ends first, so corrupted or truncated input ends with an error
 * code and the output produced so far.
 */
#include <quarn/lzo.h>
#include <quarn/string.h>

#include "lzodefs.h"

using namespace lzo;

namespace {

/* More zero bytes than this in a long length would overflow the length. */
constexpr size_t MAX_255_COUNT = (~(size_t)0) / 255 - 2;

struct lzo_stream {
	const unsigned char *ip;
	const unsigned char *ip_end;
	unsigned char *op;
	unsigned char *out;
	unsigned char *op_end;

	size_t in_left() const { return (size_t)(ip_end - ip); }
	size_t out_left() const { return (size_t)(op_end - op); }
};

/* Long length: zero bytes (255 each) then a final byte, added to @base. */
int read_long_length(lzo_stream *s, size_t base, size_t *len)
{
	size_t z = 0;

	while (s->ip < s->ip_end && *s->ip == 0) {
		s->ip++;
		z++;
	}
	if (s->ip >= s->ip_end)
		return LZO_E_INPUT_OVERRUN;
	if (z > MAX_255_COUNT)
		return LZO_E_ERROR;
	*len = base + z * 255 + *s->ip++;
	return LZO_E_OK;
}

int copy_literals(lzo_stream *s, size_t n)
{
	if (n > s->in_left())
		return LZO_E_INPUT_OVERRUN;
	if (n > s->out_left())
		return LZO_E_OUTPUT_OVERRUN;
	memcpy(s->op, s->ip, n);
	s->op += n;
	s->ip += n;
	return LZO_E_OK;
}

int copy_match(lzo_stream *s, size_t dist, size_t len)
{
	if (dist > (size_t)(s->op - s->out))
		return LZO_E_LOOKBEHIND_OVERRUN;
	if (len > s->out_left())
		return LZO_E_OUTPUT_OVERRUN;

	const unsigned char *m = s->op - dist;
	unsigned char *op = s->op;
	if (dist >= len) {
		memcpy(op, m, len);
	} else if (dist >= 8) {
		/* Overlapping, but each 8-byte step reads only bytes already written. */
		size_t i = 0;
		for (; i + 8 <= len; i += 8)
			memcpy(op + i, m + i, 8);
		for (; i < len; i++)
			op[i] = m[i];
	} else {
		for (size_t i = 0; i < len; i++)
			op[i] = m[i];
	}
	s->op += len;
	return LZO_E_OK;
}

int decode(lzo_stream *s)
{
	size_t t, len, dist, state = 0;
	int version = 0;
	int ret;

	if (s->in_left() < 3)
		return LZO_E_INPUT_OVERRUN;
	if (s->in_left() >= 5 && s->ip[0] == LZO_HEADER_MARKER) {
		version = s->ip[1];
		s->ip += 2;
	}

	/* The first instruction may be a literal run of b - 17 bytes. */
	if (*s->ip > 17) {
		t = (size_t)(*s->ip++ - 17);
		ret = copy_literals(s, t);
		if (ret)
			return ret;
		state = t < 4 ? t : 4;
	}

	for (;;) {
		size_t lits;

		if (s->in_left() < 1)
			return LZO_E_INPUT_OVERRUN;
		t = *s->ip++;

		if (t >= 64) {
			/* Match of 3..8 bytes within 2 KiB. */
			if (s->in_left() < 1)
				return LZO_E_INPUT_OVERRUN;
			len = (t >> 5) + 1;
			dist = 1 + ((t >> 2) & 7) + ((size_t)*s->ip++ << 3);
			lits = t & 3;
		} else if (t >= 32) {
			/* Match within 16 KiB. */
			len = (t & 31) + 2;
			if ((t & 31) == 0) {
				ret = read_long_length(s, 33, &len);
				if (ret)
					return ret;
			}
			if (s->in_left() < 2)
				return LZO_E_INPUT_OVERRUN;
			unsigned int w = load_le16(s->ip);
			s->ip += 2;
			dist = 1 + (w >> 2);
			lits = w & 3;
		} else if (t >= 16) {
			if (version && (t & 0xf8) == 0x18 && s->in_left() >= 2 &&
			    (load_le16(s->ip) & 0xfffc) == 0xfffc) {
				/* Zero run of 4..2051 bytes. */
				if (s->in_left() < 3)
					return LZO_E_INPUT_OVERRUN;
				unsigned int w = load_le16(s->ip);
				size_t run = ((t & 7) | ((size_t)s->ip[2] << 3)) + MIN_ZERO_RUN_LENGTH;
				s->ip += 3;
				if (run > s->out_left())
					return LZO_E_OUTPUT_OVERRUN;
				memset(s->op, 0, run);
				s->op += run;
				lits = w & 3;
				goto literals;
			}
			/* Match beyond 16 KiB, or the end marker. */
			len = (t & 7) + 2;
			if ((t & 7) == 0) {
				ret = read_long_length(s, 9, &len);
				if (ret)
					return ret;
			}
			if (s->in_left() < 2)
				return LZO_E_INPUT_OVERRUN;
			unsigned int w = load_le16(s->ip);
			s->ip += 2;
			size_t d = ((t & 8) << 11) + (w >> 2);
			if (d == 0) {
				if (len != 3)
					return LZO_E_ERROR;
				return s->ip == s->ip_end ? LZO_E_OK : LZO_E_INPUT_NOT_CONSUMED;
			}
			dist = 0x4000 + d;
			lits = w & 3;
		} else if (state == 0) {
			/* Literal run of 4..18 bytes, or a long one. */
			len = t + 3;
			if (t == 0) {
				ret = read_long_length(s, 18, &len);
				if (ret)
					return ret;
			}
			ret = copy_literals(s, len);
			if (ret)
				return ret;
			state = 4;
			continue;
		} else {
			/* Short match: 2 bytes right after a match, 3 bytes after a literal run. */
			if (s->in_left() < 1)
				return LZO_E_INPUT_OVERRUN;
			if (state == 4) {
				len = 3;
				dist = 2049 + (t >> 2) + ((size_t)*s->ip++ << 2);
			} else {
				len = 2;
				dist = 1 + (t >> 2) + ((size_t)*s->ip++ << 2);
			}
			lits = t & 3;
		}

		ret = copy_match(s, dist, len);
		if (ret)
			return ret;
	literals:
		ret = copy_literals(s, lits);
		if (ret)
			return ret;
		state = lits;
	}
}

} // namespace

int lzo1x_decompress_safe(const unsigned char *in, size_t in_len, unsigned char *out,
			  size_t *out_len)
{
	lzo_stream s = { in, in + in_len, out, out, out + *out_len };
	int ret = decode(&s);

	*out_len = (size_t)(s.op - out);
	return ret;
}
