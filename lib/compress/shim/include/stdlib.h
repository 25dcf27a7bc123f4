/*
 * stdlib.h for the compression libraries: their heap goes through the decompressors' allocator
 * hook; they are local inline functions, so no global malloc/free symbols exist in the kernel.
 */
#ifndef QUARN_COMPRESS_SHIM_STDLIB_H
#define QUARN_COMPRESS_SHIM_STDLIB_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
void *decompress_alloc(size_t size);
void *decompress_calloc(size_t nmemb, size_t size);
void decompress_free(void *ptr);
#ifdef __cplusplus
}
#endif

static inline void *malloc(size_t size)
{
	return decompress_alloc(size);
}

static inline void *calloc(size_t nmemb, size_t size)
{
	return decompress_calloc(nmemb, size);
}

static inline void free(void *ptr)
{
	decompress_free(ptr);
}

#endif
