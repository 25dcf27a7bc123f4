/*
 * The boot-time decompressor for the classic .lzma format: a 13-byte header (properties,
 * dictionary size, uncompressed size) in front of a raw LZMA stream, decoded by liblzma's LZMA1
 * decoder. Decoding ends at the end marker or once the header's size has been produced.
 * liblzma takes literal-context plus literal-position bits of at most 4 (what every xz-utils
 * encoder writes); other property bytes are refused as a bad header.
 */
#include <quarn/decompress/alloc.h>
#include <quarn/decompress/unlzma.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/xz.h>

namespace {

constexpr unsigned long LZMA_IOBUF_SIZE = 0x10000;
constexpr unsigned int LZMA_HEADER_SIZE = 13;
constexpr unsigned int LZMA_MAX_PROPERTIES = 9 * 5 * 5 - 1;

long nofill(void *buffer, unsigned long len)
{
	return -1;
}

struct lzma_input {
	unsigned char *buf;
	size_t avail, pos;
	long (*fill)(void *, unsigned long);
};

/* Makes input available; false (after reporting it) when the input has ended. */
bool lzma_input_ready(lzma_input *in, void (*error)(const char *x))
{
	if (in->pos < in->avail)
		return true;
	long n = in->fill(in->buf, LZMA_IOBUF_SIZE);
	if (n <= 0) {
		error("unexpected EOF");
		return false;
	}
	in->avail = (size_t)n;
	in->pos = 0;
	return true;
}

} // namespace

int __init unlzma(unsigned char *buf, long in_len, long (*fill)(void *, unsigned long),
		  long (*flush)(void *, unsigned long), unsigned char *output, long *posp,
		  void (*error)(const char *x))
{
	lzma_stream strm = LZMA_STREAM_INIT;
	lzma_options_lzma opt = {};
	lzma_filter filters[2] = {};
	lzma_input in = {};
	unsigned char header[LZMA_HEADER_SIZE];
	unsigned char *window = nullptr;
	size_t window_size = 0, window_fill = 0;
	u64 dst_size, produced = 0;
	long consumed = 0;
	u32 dict_size;
	lzma_ret lret;
	int ret = -1;

	in.fill = fill ? fill : nofill;
	if (buf) {
		in.buf = buf;
		in.avail = in_len > 0 ? (size_t)in_len : 0;
	} else {
		in.buf = static_cast<unsigned char *>(decompress_alloc(LZMA_IOBUF_SIZE));
		if (!in.buf) {
			error("Could not allocate input buffer");
			goto exit_0;
		}
	}

	for (unsigned int i = 0; i < LZMA_HEADER_SIZE; i++) {
		if (!lzma_input_ready(&in, error))
			goto exit_1;
		header[i] = in.buf[in.pos++];
		consumed++;
	}
	if (header[0] > LZMA_MAX_PROPERTIES) {
		error("bad header");
		goto exit_1;
	}
	opt.lc = header[0] % 9;
	opt.lp = (header[0] / 9) % 5;
	opt.pb = header[0] / 45;
	dict_size = header[1] | (u32)header[2] << 8 | (u32)header[3] << 16 | (u32)header[4] << 24;
	if (!dict_size)
		dict_size = 1;
	dst_size = 0;
	for (int i = 7; i >= 0; i--)
		dst_size = (dst_size << 8) | header[5 + i];

	/* No distance can reach beyond what the stream produces: a smaller history does. */
	opt.dict_size = (u32)min_t(u64, dict_size, dst_size);
	if (opt.dict_size < LZMA_DICT_SIZE_MIN)
		opt.dict_size = LZMA_DICT_SIZE_MIN;
	filters[0].id = LZMA_FILTER_LZMA1;
	filters[0].options = &opt;
	filters[1].id = LZMA_VLI_UNKNOWN;

	if (flush) {
		window_size = (size_t)min_t(u64, dst_size, dict_size);
		if (!window_size)
			window_size = 1;
		window = static_cast<unsigned char *>(decompress_alloc(window_size));
		if (!window)
			goto exit_1;
	}

	lret = lzma_raw_decoder(&strm, filters);
	if (lret == LZMA_OPTIONS_ERROR) {
		error("bad header");
		goto exit_2;
	} else if (lret != LZMA_OK) {
		goto exit_2;
	}

	for (;;) {
		/* An unknown size (all ones) never ends this way: the end marker does. */
		u64 left = dst_size - produced;
		if (!left)
			break;
		if (!lzma_input_ready(&in, error))
			goto exit_3;

		unsigned char *out = flush ? window + window_fill : output + produced;
		size_t room = flush ? window_size - window_fill : ~(size_t)0 - (size_t)out;
		room = (size_t)min_t(u64, room, left);

		strm.next_in = in.buf + in.pos;
		strm.avail_in = in.avail - in.pos;
		strm.next_out = out;
		strm.avail_out = room;
		lret = lzma_code(&strm, LZMA_RUN);
		in.pos = in.avail - strm.avail_in;
		consumed = LZMA_HEADER_SIZE + (long)strm.total_in;

		size_t got = room - strm.avail_out;
		produced += got;
		if (flush) {
			window_fill += got;
			if (window_fill == window_size) {
				if (flush(window, window_size) != (long)window_size) {
					error("LZMA data is corrupt");
					goto exit_3;
				}
				window_fill = 0;
			}
		}
		if (lret == LZMA_STREAM_END)
			break;
		if (lret != LZMA_OK) {
			error("LZMA data is corrupt");
			goto exit_3;
		}
	}

	if (flush && window_fill && flush(window, window_fill) != (long)window_fill)
		goto exit_3;
	ret = 0;

exit_3:
	lzma_end(&strm);
exit_2:
	decompress_free(window);
exit_1:
	if (posp)
		*posp = consumed;
	if (!buf)
		decompress_free(in.buf);
exit_0:
	return ret;
}
