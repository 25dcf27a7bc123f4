/*
 * The boot-time reader for lzop's container: a header (magic, versions, method, flags, mode,
 * times, file name, checksum) and blocks of {uncompressed length, compressed length, checksum
 * of the uncompressed data, data}, each LZO1X-compressed or stored. Checksums are not verified.
 */
#include <quarn/decompress/alloc.h>
#include <quarn/decompress/unlzo.h>
#include <quarn/init.h>
#include <quarn/lzo.h>
#include <quarn/string.h>

namespace {

constexpr unsigned char lzop_magic[] = { 0x89, 'L', 'Z', 'O', 0, 0x0d, 0x0a, 0x1a, 0x0a };

constexpr long LZO_BLOCK_SIZE = 256 * 1024;
constexpr u32 HEADER_HAS_FILTER = 0x00000800;
constexpr u16 LZOP_VERSION_EXTENDED = 0x0940;
/* Smallest and largest header; the largest bounds the first read with fill. */
constexpr long HEADER_SIZE_MIN = 9 + 7 + 4 + 8 + 1 + 4;
constexpr long HEADER_SIZE_MAX = 9 + 7 + 1 + 8 + 8 + 4 + 1 + 255 + 4;

inline u32 get_be32(const unsigned char *p)
{
	return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}

inline u16 get_be16(const unsigned char *p)
{
	return (u16)(p[0] << 8 | p[1]);
}

/* Tops up the input to @want bytes through @fill (once); the bytes now present. */
long unlzo_refill(unsigned char *in_buf, long in_len, long want,
		  long (*fill)(void *, unsigned long))
{
	if (fill && in_len < want) {
		long n = fill(in_buf + in_len, (unsigned long)(want - in_len));
		if (n > 0)
			in_len += n;
	}
	return in_len;
}

} // namespace

/* 1 and *skip = header length when @input starts with a complete valid header, else 0. */
static int __init parse_header(unsigned char *input, long *skip, long in_len)
{
	unsigned char *parse = input;
	unsigned char *end = input + in_len;
	u16 version;

	if (in_len < HEADER_SIZE_MIN)
		return 0;
	if (memcmp(parse, lzop_magic, sizeof(lzop_magic)))
		return 0;
	parse += sizeof(lzop_magic);

	/* version, library version, [version needed], method, level */
	version = get_be16(parse);
	parse += 4;
	if (version >= LZOP_VERSION_EXTENDED)
		parse += 2;
	parse += 2;

	u32 flags = get_be32(parse);
	parse += 4;
	if (flags & HEADER_HAS_FILTER)
		parse += 4;

	/* mode, mtime low, [mtime high], name length, (name), checksum */
	if (end - parse < 8 + 1 + 4)
		return 0;
	parse += 8;
	if (version >= LZOP_VERSION_EXTENDED)
		parse += 4;
	long l = *parse++;
	if (end - parse < l + 4)
		return 0;
	parse += l + 4;

	*skip = parse - input;
	return 1;
}

int __init unlzo(unsigned char *input, long in_len, long (*fill)(void *, unsigned long),
		 long (*flush)(void *, unsigned long), unsigned char *output, long *posp,
		 void (*error)(const char *x))
{
	unsigned char *in_buf, *in_buf_save, *out_buf;
	long skip = 0;
	u32 src_len, dst_len;
	size_t tmp;
	int ret = -1;

	if (output) {
		out_buf = output;
	} else if (!flush) {
		error("NULL output pointer and no flush function provided");
		goto exit;
	} else {
		out_buf = static_cast<unsigned char *>(decompress_alloc(LZO_BLOCK_SIZE));
		if (!out_buf) {
			error("Could not allocate output buffer");
			goto exit;
		}
	}

	if (input && fill) {
		error("Both input pointer and fill function provided, don't know what to do");
		goto exit_1;
	} else if (input) {
		in_buf = input;
	} else if (!fill) {
		error("NULL input pointer and missing fill function");
		goto exit_1;
	} else {
		in_buf = static_cast<unsigned char *>(
			decompress_alloc(lzo1x_worst_compress(LZO_BLOCK_SIZE)));
		if (!in_buf) {
			error("Could not allocate input buffer");
			goto exit_1;
		}
	}
	in_buf_save = in_buf;

	if (posp)
		*posp = 0;

	if (fill) {
		/* Read behind the largest header so that leftovers can move to the start. */
		in_buf += HEADER_SIZE_MAX;
		in_len = fill(in_buf, HEADER_SIZE_MAX);
	}

	if (!parse_header(in_buf, &skip, in_len)) {
		error("invalid header");
		goto exit_2;
	}
	in_buf += skip;
	in_len -= skip;
	if (fill) {
		memmove(in_buf_save, in_buf, (size_t)in_len);
		in_buf = in_buf_save;
	}
	if (posp)
		*posp = skip;

	for (;;) {
		in_len = unlzo_refill(in_buf, in_len, 4, fill);
		if (in_len < 4) {
			error("file corrupted");
			goto exit_2;
		}
		dst_len = get_be32(in_buf);
		in_buf += 4;
		in_len -= 4;

		if (dst_len == 0) {
			if (posp)
				*posp += 4;
			break;
		}
		if (dst_len > LZO_BLOCK_SIZE) {
			error("dest len longer than block size");
			goto exit_2;
		}

		/* compressed length, then the checksum of the uncompressed data (skipped) */
		in_len = unlzo_refill(in_buf, in_len, 8, fill);
		if (in_len < 8) {
			error("file corrupted");
			goto exit_2;
		}
		src_len = get_be32(in_buf);
		in_buf += 8;
		in_len -= 8;

		if (src_len == 0 || src_len > dst_len) {
			error("file corrupted");
			goto exit_2;
		}

		in_len = unlzo_refill(in_buf, in_len, src_len, fill);
		if (in_len < (long)src_len) {
			error("file corrupted");
			goto exit_2;
		}

		if (dst_len == src_len) {
			/* Stored block. */
			memcpy(out_buf, in_buf, src_len);
		} else {
			tmp = dst_len;
			int r = lzo1x_decompress_safe(in_buf, src_len, out_buf, &tmp);
			if (r != LZO_E_OK || dst_len != tmp) {
				error("Compressed data violation");
				goto exit_2;
			}
		}

		if (flush && flush(out_buf, dst_len) != (long)dst_len)
			goto exit_2;
		if (output)
			out_buf += dst_len;
		if (posp)
			*posp += src_len + 12;

		in_buf += src_len;
		in_len -= src_len;
		if (fill) {
			/* Move what was read beyond this block to the start of the buffer. */
			if (in_len > 0)
				memmove(in_buf_save, in_buf, (size_t)in_len);
			in_buf = in_buf_save;
		}
	}

	ret = 0;
exit_2:
	if (!input)
		decompress_free(in_buf_save);
exit_1:
	if (!output)
		decompress_free(out_buf);
exit:
	return ret;
}
