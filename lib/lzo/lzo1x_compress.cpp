/*
 * LZO1X-1 compressor and its LZO-RLE variant (stream version 1), which adds an instruction for
 * runs of zero bytes. Blocks of at most the largest match distance are compressed with a 13-bit
 * hash dictionary of 4-byte sequences; the output buffer must hold lzo1x_worst_compress(in_len).
 */
#include <quarn/kernel.h>
#include <quarn/lzo.h>
#include <quarn/string.h>

#include "lzodefs.h"

using namespace lzo;

namespace {

/* Appends a literal-run length prefix for @t >= 4 literals (not the literals themselves). */
unsigned char *put_literal_run_length(unsigned char *op, size_t t)
{
	if (t <= 18) {
		*op++ = (unsigned char)(t - 3);
	} else {
		size_t tt = t - 18;
		*op++ = 0;
		while (tt > 255) {
			tt -= 255;
			*op++ = 0;
		}
		*op++ = (unsigned char)tt;
	}
	return op;
}

/* Appends a long match length: zero bytes per 255, then the remainder (1..255). */
unsigned char *put_long_length(unsigned char *op, size_t len)
{
	while (len > 255) {
		len -= 255;
		*op++ = 0;
	}
	*op++ = (unsigned char)len;
	return op;
}

/* Length of the equal run starting at @p and @q (both at least 8 bytes before @limit + 8). */
size_t match_extend(const unsigned char *p, const unsigned char *q, const unsigned char *limit)
{
	const unsigned char *start = p;

	while (p < limit) {
		u64 x = load_le64(p) ^ load_le64(q);
		if (x)
			return (size_t)(p - start) + ((unsigned int)__builtin_ctzll(x) >> 3);
		p += 8;
		q += 8;
	}
	return (size_t)(p - start);
}

/* Zero bytes from @p on, stopping at @limit. */
size_t zero_run(const unsigned char *p, const unsigned char *limit)
{
	const unsigned char *start = p;

	while (p + 32 <= limit && !(load_le64(p) | load_le64(p + 8) | load_le64(p + 16) |
				    load_le64(p + 24)))
		p += 32;
	while (p + 8 <= limit) {
		u64 x = load_le64(p);
		if (x)
			return (size_t)(p - start) + ((unsigned int)__builtin_ctzll(x) >> 3);
		p += 8;
	}
	while (p < limit && !*p)
		p++;
	return (size_t)(p - start);
}

} // namespace

/*
 * Compresses one block of @in_len (> 20) bytes, carrying @ti pending literals from before @in.
 * *out_len gets the bytes written; *state_offset tracks where the last instruction keeps its
 * literal count (negative offset from the output end). Returns the pending literals at the end.
 */
static size_t lzo1x_1_do_compress(const unsigned char *in, size_t in_len, unsigned char *out,
				  size_t *out_len, size_t ti, void *wrkmem,
				  signed char *state_offset, const unsigned char bitstream_version)
{
	const unsigned char *ip = in;
	unsigned char *op = out;
	const unsigned char *const in_end = in + in_len;
	const unsigned char *const ip_end = in + in_len - 20;
	const unsigned char *ii = ip;
	u16 *const dict = static_cast<u16 *>(wrkmem);

	ip += ti < 4 ? 4 - ti : 0;

	for (;;) {
		const unsigned char *m_pos = nullptr;
		size_t t, m_len, m_off;
		size_t run_length = 0;

		/* A miss: step on, faster the longer the literal stretch gets. */
		ip += 1 + ((size_t)(ip - ii) >> 5);
	next:
		if (ip >= ip_end)
			break;
		run_length = 0;
		u32 dv = load_le32(ip);
		if (dv == 0 && bitstream_version) {
			const unsigned char *limit = ip + MAX_ZERO_RUN_LENGTH + 1;
			if (limit > ip_end)
				limit = ip_end;
			run_length = 4 + zero_run(ip + 4, limit < ip + 4 ? ip + 4 : limit);
			if (run_length > MAX_ZERO_RUN_LENGTH)
				run_length = MAX_ZERO_RUN_LENGTH;
		} else {
			size_t h = ((u32)(dv * 0x1824429du) >> (32 - D_BITS)) & D_MASK;
			m_pos = in + dict[h];
			dict[h] = (u16)(ip - in);
			if (dv != load_le32(m_pos))
				continue;
		}

		/* Emit the literals before the match (or zero run), carried ones included. */
		ii -= ti;
		ti = 0;
		t = (size_t)(ip - ii);
		if (t != 0) {
			if (t <= 3)
				op[*state_offset] |= (unsigned char)t;
			else
				op = put_literal_run_length(op, t);
			memcpy(op, ii, t);
			op += t;
		}

		if (run_length) {
			size_t r = run_length - MIN_ZERO_RUN_LENGTH;
			ip += run_length;
			*op++ = (unsigned char)(M4_MARKER | 8 | (r & 7));
			*op++ = 0xfc;
			*op++ = 0xff;
			*op++ = (unsigned char)(r >> 3);
			*state_offset = -3;
			ii = ip;
			goto next;
		}

		m_len = 4 + match_extend(ip + 4, m_pos + 4, ip_end);
		m_off = (size_t)(ip - m_pos);

		if (m_len <= M2_MAX_LEN && m_off <= M2_MAX_OFFSET) {
			m_off -= 1;
			*op++ = (unsigned char)(((m_len - 1) << 5) | ((m_off & 7) << 2));
			*op++ = (unsigned char)(m_off >> 3);
		} else if (m_off <= M3_MAX_OFFSET) {
			m_off -= 1;
			if (m_len <= M3_MAX_LEN) {
				*op++ = (unsigned char)(M3_MARKER | (m_len - 2));
			} else {
				*op++ = M3_MARKER;
				op = put_long_length(op, m_len - M3_MAX_LEN);
			}
			*op++ = (unsigned char)(m_off << 2);
			*op++ = (unsigned char)(m_off >> 6);
		} else {
			m_off -= 0x4000;
			if (m_len <= M4_MAX_LEN) {
				*op++ = (unsigned char)(M4_MARKER | ((m_off >> 11) & 8) | (m_len - 2));
			} else {
				/*
				 * With 3 literals ORed into its last byte, this encoding would read
				 * as a zero run: keep such matches at 260 bytes.
				 */
				if (bitstream_version && (m_off & 0x403f) == 0x403f && m_len >= 261 &&
				    m_len <= 264)
					m_len = 260;
				*op++ = (unsigned char)(M4_MARKER | ((m_off >> 11) & 8));
				op = put_long_length(op, m_len - M4_MAX_LEN);
			}
			*op++ = (unsigned char)(m_off << 2);
			*op++ = (unsigned char)(m_off >> 6);
		}
		*state_offset = -2;
		ip += m_len;
		ii = ip;
		goto next;
	}
	*out_len = (size_t)(op - out);
	return (size_t)(in_end - (ii - ti));
}

int lzogeneric1x_1_compress(const unsigned char *in, size_t in_len, unsigned char *out,
			    size_t *out_len, void *wrkmem, const unsigned char bitstream_version)
{
	const unsigned char *ip = in;
	unsigned char *op = out;
	unsigned char *data_start;
	size_t l = in_len;
	size_t t = 0;
	signed char state_offset = -2;
	unsigned int m4_max_offset;

	if (bitstream_version > 0) {
		*op++ = LZO_HEADER_MARKER;
		*op++ = bitstream_version;
		m4_max_offset = M4_MAX_OFFSET_V1;
	} else {
		m4_max_offset = M4_MAX_OFFSET_V0;
	}
	data_start = op;

	while (l > 20) {
		size_t ll = min_t(size_t, l, m4_max_offset + 1);
		uintptr_t ll_end = (uintptr_t)ip + ll;
		if ((ll_end + ((t + ll) >> 5)) <= ll_end)
			break;
		memset(wrkmem, 0, D_SIZE * sizeof(u16));
		t = lzo1x_1_do_compress(ip, ll, op, out_len, t, wrkmem, &state_offset,
					bitstream_version);
		ip += ll;
		op += *out_len;
		l -= ll;
	}
	t += l;

	if (t > 0) {
		const unsigned char *ii = in + in_len - t;

		if (op == data_start && t <= 238)
			*op++ = (unsigned char)(17 + t);
		else if (t <= 3)
			op[state_offset] |= (unsigned char)t;
		else
			op = put_literal_run_length(op, t);
		memcpy(op, ii, t);
		op += t;
	}

	*op++ = M4_MARKER | 1;
	*op++ = 0;
	*op++ = 0;
	*out_len = (size_t)(op - out);
	return LZO_E_OK;
}

int lzo1x_1_compress(const unsigned char *in, size_t in_len, unsigned char *out, size_t *out_len,
		     void *wrkmem)
{
	return lzogeneric1x_1_compress(in, in_len, out, out_len, wrkmem, 0);
}

int lzorle1x_1_compress(const unsigned char *in, size_t in_len, unsigned char *out,
			size_t *out_len, void *wrkmem)
{
	return lzogeneric1x_1_compress(in, in_len, out, out_len, wrkmem, 1);
}
