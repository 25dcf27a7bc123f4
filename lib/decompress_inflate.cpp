/*
 * The boot-time gzip decompressor: parses the gzip header and drives zlib's raw inflate. The
 * trailer (CRC-32 and length) is skipped, not checked; of the optional header fields only the
 * file name is understood.
 */
#include <quarn/decompress/alloc.h>
#include <quarn/decompress/inflate.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/zlib.h>

namespace {

constexpr unsigned long GZIP_IOBUF_SIZE = 16 * 1024;
constexpr unsigned long GZIP_OUTBUF_SIZE = 32 * 1024;
constexpr u8 GZIP_FNAME = 0x08;

long nofill(void *buffer, unsigned long len)
{
	return -1;
}

/* zlib counts output space in 32 bits: hand out the caller's area piece by piece. */
void gunzip_give_output(z_stream *strm, unsigned long *out_left)
{
	unsigned int n = (unsigned int)min_t(unsigned long, *out_left, UINT32_MAX);

	strm->avail_out = n;
	*out_left -= n;
}

} // namespace

int __init __gunzip(unsigned char *buf, long len, long (*fill)(void *, unsigned long),
		    long (*flush)(void *, unsigned long), unsigned char *out_buf, long out_len,
		    long *pos, void (*error)(const char *x))
{
	unsigned char *zbuf;
	unsigned long out_size, out_left;
	z_stream *strm;
	int rc = -1;

	if (flush) {
		out_size = GZIP_OUTBUF_SIZE;
		out_buf = static_cast<unsigned char *>(decompress_alloc(out_size));
	} else if (!out_len) {
		out_size = ~0ul - (unsigned long)out_buf;
	} else {
		out_size = (unsigned long)out_len;
	}
	if (!out_buf) {
		error("Out of memory while allocating output buffer");
		goto gunzip_nomem1;
	}

	if (buf) {
		zbuf = buf;
	} else {
		zbuf = static_cast<unsigned char *>(decompress_alloc(GZIP_IOBUF_SIZE));
		len = 0;
	}
	if (!zbuf) {
		error("Out of memory while allocating input buffer");
		goto gunzip_nomem2;
	}

	strm = static_cast<z_stream *>(decompress_calloc(1, sizeof(*strm)));
	if (!strm) {
		error("Out of memory while allocating z_stream");
		goto gunzip_nomem3;
	}
	/* Raw deflate: zlib neither reads nor checks a zlib or gzip wrapper. */
	if (zlib_inflateInit2(strm, -MAX_WBITS) != Z_OK) {
		error("Out of memory while allocating workspace");
		goto gunzip_nomem4;
	}

	if (!fill)
		fill = nofill;

	if (len == 0)
		len = fill(zbuf, GZIP_IOBUF_SIZE);

	/* Magic, and deflate as the method. */
	if (len < 10 || zbuf[0] != 0x1f || zbuf[1] != 0x8b || zbuf[2] != 0x08) {
		if (pos)
			*pos = 0;
		error("Not a gzip file");
		goto gunzip_5;
	}

	strm->next_in = zbuf + 10;
	strm->avail_in = (uInt)(len - 10);
	if (zbuf[3] & GZIP_FNAME) {
		do {
			if (strm->avail_in == 0) {
				error("header error");
				goto gunzip_5;
			}
			--strm->avail_in;
		} while (*strm->next_in++);
	}

	strm->next_out = out_buf;
	out_left = out_size;
	gunzip_give_output(strm, &out_left);

	rc = Z_OK;
	while (rc == Z_OK) {
		if (strm->avail_in == 0) {
			long n = fill(zbuf, GZIP_IOBUF_SIZE);
			if (n < 0) {
				rc = -1;
				error("read error");
				break;
			}
			strm->next_in = zbuf;
			strm->avail_in = (uInt)n;
		}
		if (strm->avail_out == 0 && out_left)
			gunzip_give_output(strm, &out_left);
		rc = zlib_inflate(strm, Z_NO_FLUSH);

		if (flush && strm->next_out > out_buf) {
			long l = strm->next_out - out_buf;
			if (l != flush(out_buf, l)) {
				rc = -1;
				error("write error");
				break;
			}
			strm->next_out = out_buf;
			strm->avail_out = (uInt)out_size;
		}

		if (rc == Z_STREAM_END) {
			rc = 0;
			break;
		} else if (rc != Z_OK) {
			error("uncompression error");
			rc = -1;
		}
	}

	if (pos)
		*pos = strm->next_in - zbuf + 8;

gunzip_5:
	zlib_inflateEnd(strm);
gunzip_nomem4:
	decompress_free(strm);
gunzip_nomem3:
	if (!buf)
		decompress_free(zbuf);
gunzip_nomem2:
	if (flush)
		decompress_free(out_buf);
gunzip_nomem1:
	return rc;
}

int __init gunzip(unsigned char *buf, long len, long (*fill)(void *, unsigned long),
		  long (*flush)(void *, unsigned long), unsigned char *out_buf, long *pos,
		  void (*error)(const char *x))
{
	return __gunzip(buf, len, fill, flush, out_buf, 0, pos, error);
}
