/* Bit and mask constructors shared by every bit-layout declaration (BIT, GENMASK, word indexing). */
#pragma once
#include <quarn/types.h>

#define BIT(nr)              (1UL << (nr))
#define BIT_ULL(nr)          (1ULL << (nr))
#define BIT_MASK(nr)         (1UL << ((nr) % BITS_PER_LONG))
#define BIT_WORD(nr)         ((nr) / BITS_PER_LONG)
#define BIT_ULL_MASK(nr)     (1ULL << ((nr) % 64))
#define BIT_ULL_WORD(nr)     ((nr) / 64)
#define BITS_PER_TYPE(type)  (sizeof(type) * BITS_PER_BYTE)
#define BITS_PER_LONG_LONG   64
#define BITS_TO_LONGS(nr)    (((nr) + BITS_PER_TYPE(long) - 1) / BITS_PER_TYPE(long))
#define BITS_TO_U64(nr)      (((nr) + 63) / 64)
#define BITS_TO_U32(nr)      (((nr) + 31) / 32)
#define BITS_TO_BYTES(nr)    (((nr) + 7) / 8)

/* Contiguous masks from bit l up to and including bit h (h >= l). */
#define GENMASK(h, l)        (((~0UL) - (1UL << (l)) + 1) & (~0UL >> (BITS_PER_LONG - 1 - (h))))
#define GENMASK_ULL(h, l)    (((~0ULL) - (1ULL << (l)) + 1) & (~0ULL >> (63 - (h))))
