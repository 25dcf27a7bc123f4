/*
 * Heap of the decompressors and of the compression libraries (zlib, zstd, LZ4, liblzma,
 * xxHash): boot memory during start-up, kvmalloc once the general allocator is up.
 */
#pragma once
#include <quarn/types.h>

extern "C" {
/* A block of at least @size bytes aligned to 16, or NULL. Contents are undefined. */
void *decompress_alloc(size_t size);
/* Zeroed @nmemb * @size bytes, or NULL (also when the product overflows). */
void *decompress_calloc(size_t nmemb, size_t size);
/* Releases a block from decompress_alloc/decompress_calloc; NULL is ignored. */
void decompress_free(void *ptr);
/* Bytes currently handed out (for leak checks in tests). */
size_t decompress_alloc_in_use(void);
}
