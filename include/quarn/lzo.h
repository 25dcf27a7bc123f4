/*
 * LZO1X: the fast compressor (LZO1X-1 level), its LZO-RLE variant with a zero-run instruction,
 * and the bounds-checked decompressor that reads both.
 */
#pragma once
#include <quarn/types.h>

/* Work area of the compressors: 8192 16-bit dictionary entries. */
#define LZO1X_1_MEM_COMPRESS (8192 * sizeof(unsigned short))
#define LZO1X_MEM_COMPRESS LZO1X_1_MEM_COMPRESS

/* Output space the compressors may need for @x input bytes (either stream version). */
#define lzo1x_worst_compress(x) ((x) + ((x) / 16) + 64 + 3 + 2)

#define LZO_E_OK 0
#define LZO_E_ERROR (-1)
#define LZO_E_OUT_OF_MEMORY (-2)
#define LZO_E_NOT_COMPRESSIBLE (-3)
#define LZO_E_INPUT_OVERRUN (-4)
#define LZO_E_OUTPUT_OVERRUN (-5)
#define LZO_E_LOOKBEHIND_OVERRUN (-6)
#define LZO_E_EOF_NOT_FOUND (-7)
#define LZO_E_INPUT_NOT_CONSUMED (-8)

/*
 * Compress @in into @out (at least lzo1x_worst_compress(in_len) bytes; not checked) using the
 * LZO1X_1_MEM_COMPRESS-byte @wrkmem; *out_len receives the stream length. Always 0.
 */
int lzo1x_1_compress(const unsigned char *in, size_t in_len, unsigned char *out, size_t *out_len,
		     void *wrkmem);
int lzorle1x_1_compress(const unsigned char *in, size_t in_len, unsigned char *out,
			size_t *out_len, void *wrkmem);
int lzogeneric1x_1_compress(const unsigned char *in, size_t in_len, unsigned char *out,
			    size_t *out_len, void *wrkmem, const unsigned char bitstream_version);

/*
 * Decompress a stream of either version. *out_len is the capacity of @out on entry and the bytes
 * produced on return (also on errors). 0 or an LZO_E_* code; never reads or writes outside the
 * buffers.
 */
[[nodiscard]] int lzo1x_decompress_safe(const unsigned char *in, size_t in_len,
					 unsigned char *out, size_t *out_len);
