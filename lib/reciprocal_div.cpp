/* Reciprocals of invariant divisors (Granlund and Montgomery). */
#include <quarn/kernel.h>
#include <quarn/bitops.h>
#include <quarn/reciprocal_div.h>

struct reciprocal_value reciprocal_value(u32 d)
{
	struct reciprocal_value R;
	int l = fls(d - 1);
	u64 m = ((1ULL << 32) * ((1ULL << l) - d));

	m /= d;
	++m;
	R.m = (u32)m;
	R.sh1 = min(l, 1);
	R.sh2 = max(l - 1, 0);
	return R;
}

struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec)
{
	struct reciprocal_value_adv R = {};
	u32 l = fls(d - 1);

	/* 2^(32 + l) would not fit in 64 bits. */
	if (WARN(l == 32, "ceil(log2(0x%08x)) == 32, %s doesn't support such divisor", d, __func__))
		return R;

	u32 post_shift = l;
	u64 mlow = (1ULL << (32 + l)) / d;
	u64 mhigh = ((1ULL << (32 + l)) + (1ULL << (32 + l - prec))) / d;

	for (; post_shift > 0; post_shift--) {
		u64 lo = mlow >> 1, hi = mhigh >> 1;

		if (lo >= hi)
			break;
		mlow = lo;
		mhigh = hi;
	}

	R.m = (u32)mhigh;
	R.sh = post_shift;
	R.exp = l;
	R.is_wide_m = mhigh > 0xffffffffULL;
	return R;
}
