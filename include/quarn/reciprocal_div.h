/*
 * Division by an invariant divisor through a precomputed reciprocal: a / d becomes a multiply
 * and two shifts.
 */
#pragma once
#include <quarn/types.h>

struct reciprocal_value {
	u32 m;
	u8 sh1, sh2;
};

/* For 1 <= d < 2^32. */
struct reciprocal_value reciprocal_value(u32 d);

static inline u32 reciprocal_divide(u32 a, struct reciprocal_value R)
{
	u32 t = (u32)(((u64)a * R.m) >> 32);
	return (t + ((a - t) >> R.sh1)) >> R.sh2;
}

struct reciprocal_value_adv {
	u32 m;         /* low 32 bits of the multiplier */
	u8 sh, exp;    /* post-shift; ceil(log2 d) */
	bool is_wide_m; /* the multiplier needs 33 bits */
};

/*
 * The multiplier of division by invariant integers for dividends of prec bits. A divisor with
 * ceil(log2 d) == 32 is not supported: that warns and the result is all zero.
 */
struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec);
