/*
 * The boot-time reader for LZ4's legacy frame (as written by `lz4 -l`): a magic number, then
 * chunks of {compressed length, LZ4 block} that decode to at most 8 MiB each; the magic may
 * recur between chunks where archives were concatenated. Blocks are decoded by the LZ4 library.
 *
 * The LZ4 decoder may write anywhere up to the capacity it is given, beyond the bytes it
 * decodes. Chunks are therefore always decoded into a buffer of the full chunk size and only
 * the decoded bytes are handed on (flushed, or copied to the caller's output), so a caller's
 * output area sized to the data is never written past.
 */
#include <quarn/decompress/alloc.h>
#include <quarn/decompress/unlz4.h>
#include <quarn/init.h>
#include <quarn/lz4.h>
#include <quarn/string.h>

namespace {

constexpr size_t LZ4_DEFAULT_UNCOMPRESSED_CHUNK_SIZE = 8 << 20;
constexpr u32 ARCHIVE_MAGICNUMBER = 0x184c2102;
/* LZ4_COMPRESSBOUND of 8 MiB: the largest chunk a legacy frame can hold. */
constexpr size_t LZ4_MAX_CHUNK = LZ4_COMPRESSBOUND(LZ4_DEFAULT_UNCOMPRESSED_CHUNK_SIZE);

static_assert(LZ4_MAX_CHUNK == 0x808090, "legacy-frame chunk bound");

inline u32 get_le32(const unsigned char *p)
{
	return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

} // namespace

int __init unlz4(unsigned char *input, long in_len, long (*fill)(void *, unsigned long),
		 long (*flush)(void *, unsigned long), unsigned char *output, long *posp,
		 void (*error)(const char *x))
{
	int ret = -1;
	size_t chunksize = 0;
	const size_t uncomp_chunksize = LZ4_DEFAULT_UNCOMPRESSED_CHUNK_SIZE;
	unsigned char *inp, *inp_start, *outp, *chunk;
	long size = in_len;

	if (!output && !flush) {
		error("NULL output pointer and no flush function provided");
		goto exit_0;
	}
	outp = output;
	chunk = static_cast<unsigned char *>(decompress_alloc(uncomp_chunksize));
	if (!chunk) {
		error("Could not allocate output buffer");
		goto exit_0;
	}

	if (input && fill) {
		error("Both input pointer and fill function provided,");
		goto exit_1;
	} else if (input) {
		inp = input;
	} else if (!fill) {
		error("NULL input pointer and missing fill function");
		goto exit_1;
	} else {
		inp = static_cast<unsigned char *>(decompress_alloc(LZ4_MAX_CHUNK));
		if (!inp) {
			error("Could not allocate input buffer");
			goto exit_1;
		}
	}
	inp_start = inp;

	if (posp)
		*posp = 0;

	if (fill) {
		size = fill(inp, 4);
		if (size < 4) {
			error("data corrupted");
			goto exit_2;
		}
	}
	if (size < 4 || get_le32(inp) != ARCHIVE_MAGICNUMBER) {
		error("invalid header");
		goto exit_2;
	}
	if (!fill) {
		inp += 4;
		size -= 4;
	}
	if (posp)
		*posp += 4;

	for (;;) {
		if (fill) {
			size = fill(inp, 4);
			if (size == 0)
				break;
			if (size < 4) {
				error("data corrupted");
				goto exit_2;
			}
		} else if (size < 4) {
			/* empty or end of input */
			break;
		}

		chunksize = get_le32(inp);
		if (chunksize == ARCHIVE_MAGICNUMBER) {
			/* the next of concatenated archives */
			if (!fill) {
				inp += 4;
				size -= 4;
			}
			if (posp)
				*posp += 4;
			continue;
		}

		if (!fill && chunksize == 0)
			break;

		if (posp)
			*posp += 4;

		if (!fill) {
			inp += 4;
			size -= 4;
			/* Decode only what the input holds. */
			if (chunksize > (size_t)size) {
				error("data corrupted");
				goto exit_2;
			}
		} else {
			if (chunksize > LZ4_MAX_CHUNK) {
				error("chunk length is longer than allocated");
				goto exit_2;
			}
			size = fill(inp, chunksize);
			if (size < (long)chunksize) {
				error("data corrupted");
				goto exit_2;
			}
		}

		int dest_len = LZ4_decompress_safe(reinterpret_cast<const char *>(inp),
						   reinterpret_cast<char *>(chunk), (int)chunksize,
						   (int)uncomp_chunksize);
		if (dest_len < 0) {
			error("Decoding failed");
			ret = dest_len;
			goto exit_2;
		}

		if (flush) {
			if (flush(chunk, (unsigned long)dest_len) != dest_len)
				goto exit_2;
		} else {
			memcpy(outp, chunk, (size_t)dest_len);
			outp += dest_len;
		}
		if (posp)
			*posp += (long)chunksize;

		if (!fill) {
			size -= (long)chunksize;
			if (size == 0)
				break;
			inp += chunksize;
		}
	}
	ret = 0;

exit_2:
	if (!input)
		decompress_free(inp_start);
exit_1:
	decompress_free(chunk);
exit_0:
	return ret;
}
