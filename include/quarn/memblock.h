/* Boot-time memory allocator. */
#pragma once
#include <quarn/types.h>

#define SMP_CACHE_BYTES 64
void *memblock_alloc(phys_addr_t size, phys_addr_t align);
void memblock_free(void *ptr, size_t size);
