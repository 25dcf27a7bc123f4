/* xxHash (library built from its sources): the 32- and 64-bit hashes; XXH3 is not built. */
#pragma once
#include <quarn/types.h>

#ifndef XXH_NO_XXH3
#define XXH_NO_XXH3
#endif
#include <compress-deps/xxhash.h>

/* The 64-bit xxHash of @length bytes at @input with @seed. */
static inline u64 xxh64(const void *input, size_t length, u64 seed)
{
	return XXH64(input, length, seed);
}
