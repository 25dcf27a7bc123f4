/* In-place heapsort of fixed-size elements: no allocation, no recursion, not stable. */
#pragma once
#include <quarn/types.h>

typedef int (*cmp_func_t)(const void *a, const void *b);
typedef int (*cmp_r_func_t)(const void *a, const void *b, const void *priv);
typedef void (*swap_func_t)(void *a, void *b, int size);

extern "C" {
/* With a null swap_func the elements are swapped as 64-bit words, 32-bit words or bytes. */
void sort(void *base, size_t num, size_t size, cmp_func_t cmp_func, swap_func_t swap_func);
void sort_r(void *base, size_t num, size_t size, cmp_r_func_t cmp_func, swap_func_t swap_func,
	    const void *priv);
}
