/* Integer base-2 logarithms and power-of-two rounding, usable in constant expressions. */
#pragma once
#include <quarn/types.h>
#include <quarn/bitops.h>

/* ilog2(n): the index of the highest set bit; n must be non-zero. */
static constexpr int __ilog2_u64(u64 n) { return 63 - __builtin_clzll(n); }
static constexpr int __ilog2_u32(u32 n) { return 31 - __builtin_clz(n); }
#define ilog2(n) ((int)__ilog2_u64((u64)(n)))

static constexpr bool is_power_of_2(unsigned long n) { return n != 0 && (n & (n - 1)) == 0; }

/* The smallest power of two >= n (n > 0), and the largest power of two <= n (n > 0). */
static constexpr unsigned long __roundup_pow_of_two(unsigned long n)
{
	return n <= 1 ? 1UL : 1UL << (64 - __builtin_clzl(n - 1));
}
static constexpr unsigned long __rounddown_pow_of_two(unsigned long n)
{
	return 1UL << (63 - __builtin_clzl(n));
}
#define roundup_pow_of_two(n)   __roundup_pow_of_two((unsigned long)(n))
#define rounddown_pow_of_two(n) __rounddown_pow_of_two((unsigned long)(n))

/* ceil(log2(n)); 0 for n of 0 or 1. */
static constexpr int __order_base_2(unsigned long n) { return n > 1 ? ilog2(n - 1) + 1 : 0; }
#define order_base_2(n) __order_base_2((unsigned long)(n))

