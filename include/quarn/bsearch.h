/* Binary search in a sorted array. */
#pragma once
#include <quarn/types.h>

typedef int (*cmp_func_t)(const void *a, const void *b);

/*
 * The element of base[0..num) that compares equal to key (cmp(key, element): < 0, 0, > 0),
 * or null. With several equal elements any one of them may be returned.
 */
extern "C" void *bsearch(const void *key, const void *base, size_t num, size_t size, cmp_func_t cmp);
