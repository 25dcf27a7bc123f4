/*
 * The calling convention shared by the boot-time decompressors, and the choice of a decompressor
 * from the first two bytes of the data.
 *
 * inbuf/len: input already in memory (inbuf NULL: the decompressor allocates its own buffer and
 *   reads everything through fill; len 0: fill is asked first).
 * fill(buffer, size): refills the input; returns the count, 0 at the end, negative on error.
 *   May be NULL when the whole input is in inbuf.
 * flush(buffer, size): consumes output; must return size. NULL: output goes to outbuf, which
 *   must be large enough.
 * posp: if not NULL, receives the input bytes consumed.
 * error(message): called on every failure.
 * Result: 0 on success, negative on failure.
 */
#pragma once
#include <quarn/types.h>

typedef int decompress_fn(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
			  long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
			  void (*error)(const char *x));

/*
 * The decompressor for data starting with @inbuf (at least 2 bytes), or NULL when the magic is
 * unknown or @len < 2. *name (if @name) gets the method's name, NULL with no decompressor.
 */
decompress_fn *decompress_method(const unsigned char *inbuf, long len, const char **name);
