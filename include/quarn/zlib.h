/*
 * zlib (inflate and deflate), the library itself built from its sources, with the kernel's
 * allocator plugged into z_stream. The library runs without a default allocator (Z_SOLO):
 * the zlib_* initialisers below fill in zalloc/zfree when the caller left them empty.
 */
#pragma once
#include <quarn/decompress/alloc.h>
#include <quarn/types.h>

#ifndef Z_SOLO
#define Z_SOLO
#endif
#include <compress-deps/zlib.h>

static inline voidpf zlib_zalloc(voidpf opaque, uInt items, uInt size)
{
	return decompress_alloc((size_t)items * size);
}

static inline void zlib_zfree(voidpf opaque, voidpf address)
{
	decompress_free(address);
}

static inline void zlib_set_allocator(z_streamp strm)
{
	if (!strm->zalloc) {
		strm->zalloc = zlib_zalloc;
		strm->zfree = zlib_zfree;
		strm->opaque = nullptr;
	}
}

/* Window bits as zlib takes them: 8..15 zlib format, -8..-15 raw deflate, +16 gzip. */
[[nodiscard]] static inline int zlib_inflateInit2(z_streamp strm, int window_bits)
{
	zlib_set_allocator(strm);
	return inflateInit2(strm, window_bits);
}

static inline int zlib_inflate(z_streamp strm, int flush)
{
	return inflate(strm, flush);
}

static inline int zlib_inflateEnd(z_streamp strm)
{
	return inflateEnd(strm);
}

static inline int zlib_inflateReset(z_streamp strm)
{
	return inflateReset(strm);
}

[[nodiscard]] static inline int zlib_deflateInit2(z_streamp strm, int level, int method,
						  int window_bits, int mem_level, int strategy)
{
	zlib_set_allocator(strm);
	return deflateInit2(strm, level, method, window_bits, mem_level, strategy);
}

static inline int zlib_deflate(z_streamp strm, int flush)
{
	return deflate(strm, flush);
}

static inline int zlib_deflateEnd(z_streamp strm)
{
	return deflateEnd(strm);
}

static inline int zlib_deflateReset(z_streamp strm)
{
	return deflateReset(strm);
}
