/*
 * The boot-time xz decompressor: drives liblzma's .xz stream decoder, in one call over an
 * in-memory input straight into the caller's output, or in a loop with 4 KiB buffers when input
 * or output goes through callbacks. An integrity check the decoder does not have (SHA-256 or
 * reserved types) stops decoding.
 */
#include <quarn/decompress/alloc.h>
#include <quarn/decompress/unxz.h>
#include <quarn/init.h>
#include <quarn/xz.h>

namespace {

constexpr size_t XZ_IOBUF_SIZE = 4096;

const char *unxz_message(lzma_ret ret)
{
	switch (ret) {
	case LZMA_MEM_ERROR:
		return "XZ decompressor ran out of memory";
	case LZMA_FORMAT_ERROR:
		return "Input is not in the XZ format (wrong magic bytes)";
	case LZMA_OPTIONS_ERROR:
		return "Input was encoded with settings that are not supported by this XZ decoder";
	case LZMA_DATA_ERROR:
	case LZMA_BUF_ERROR:
		return "XZ-compressed data is corrupt";
	default:
		return "Bug in the XZ decompressor";
	}
}

} // namespace

int __init unxz(unsigned char *in, long in_size, long (*fill)(void *, unsigned long),
		long (*flush)(void *, unsigned long), unsigned char *out, long *in_used,
		void (*error)(const char *x))
{
	lzma_stream strm = LZMA_STREAM_INIT;
	unsigned char *in_buf = in, *out_buf = out;
	lzma_ret ret;

	if (in_used)
		*in_used = 0;
	if (in_size < 0)
		in_size = 0;

	/* No memory limit; report an integrity check this build cannot verify. */
	ret = lzma_stream_decoder(&strm, UINT64_MAX, LZMA_TELL_UNSUPPORTED_CHECK);
	if (ret != LZMA_OK) {
		error("XZ decompressor ran out of memory");
		return -1;
	}

	if (!fill && !flush) {
		/* Single call: all input in memory, output into the caller's area. */
		strm.next_in = in;
		strm.avail_in = (size_t)in_size;
		strm.next_out = out;
		strm.avail_out = ~(size_t)0 - (size_t)out;
		do
			ret = lzma_code(&strm, LZMA_FINISH);
		while (ret == LZMA_OK);
	} else {
		if (!in_buf) {
			in_buf = static_cast<unsigned char *>(decompress_alloc(XZ_IOBUF_SIZE));
			in_size = 0;
		}
		if (flush)
			out_buf = static_cast<unsigned char *>(decompress_alloc(XZ_IOBUF_SIZE));
		if (!in_buf || !out_buf) {
			ret = LZMA_MEM_ERROR;
			goto done;
		}

		strm.next_in = in_buf;
		strm.avail_in = (size_t)in_size;
		strm.next_out = out_buf;
		strm.avail_out = flush ? XZ_IOBUF_SIZE : ~(size_t)0 - (size_t)out_buf;

		do {
			if (strm.avail_in == 0 && fill) {
				long n = fill(in_buf, XZ_IOBUF_SIZE);
				if (n < 0) {
					ret = LZMA_BUF_ERROR;
					break;
				}
				strm.next_in = in_buf;
				strm.avail_in = (size_t)n;
			}

			ret = lzma_code(&strm, LZMA_RUN);

			if (flush && (strm.avail_out == 0 ||
				      (ret != LZMA_OK && strm.next_out != out_buf))) {
				long n = strm.next_out - out_buf;
				if (flush(out_buf, (unsigned long)n) != n)
					ret = LZMA_BUF_ERROR;
				strm.next_out = out_buf;
				strm.avail_out = XZ_IOBUF_SIZE;
			}
		} while (ret == LZMA_OK);
	}

done:
	if (in_used)
		*in_used = (long)strm.total_in;
	lzma_end(&strm);
	if (in_buf != in)
		decompress_free(in_buf);
	if (flush)
		decompress_free(out_buf);

	if (ret == LZMA_STREAM_END)
		return 0;
	error(unxz_message(ret));
	return -1;
}
