/*
 * Namespaces and accounting without user mode: the encodings of the process-accounting record.
 */
#include <quarn/ktest.h>
#include <quarn/acct.h>

/* comp_t keeps 13 bits of mantissa; the dropped bits round the mantissa up when the top one is set. */
static void acct_comp_t_encoding(struct ktest *t)
{
	static const struct {
		u64 value;
		u16 want;
	} rows[] = {
		{ 0, 0 },
		{ 8191, 8191 },
		{ 8192, 0x2400 },         /* 1024 * 8 */
		{ 8196, 0x2401 },         /* 8196 >> 3 is 1024, bit 2 set: rounded up */
		{ 8195, 0x2400 },         /* bit 2 clear: truncated */
		{ 65535, 0x4400 },        /* 8191 * 8 rounded up to 8192 * 8 moves to 1024 * 8^2 */
		{ 8191ULL << 21, 0xFFFF }, /* the largest value that fits: 8191 * 8^7 */
		{ 8192ULL << 21, 0xFFFF }, /* beyond it: saturated, not wrapped */
		{ ~0ULL, 0xFFFF },
	};
	for (auto &r : rows)
		KEXPECT_EQ(t, acct_encode_comp_t(r.value), r.want);
}

/* Elapsed hundredths as a single-precision number with a truncated mantissa. */
static void acct_float_encoding(struct ktest *t)
{
	KEXPECT_EQ(t, acct_encode_float(0), 0u);
	KEXPECT_EQ(t, acct_encode_float(1), 0x3F800000u);   /* 1.0 */
	KEXPECT_EQ(t, acct_encode_float(50), 0x42480000u);  /* 0.5 s */
	KEXPECT_EQ(t, acct_encode_float(100), 0x42C80000u); /* 1 s */
	KEXPECT_EQ(t, acct_encode_float(16777217), 0x4B800000u); /* 2^24 + 1: the low bit is cut */
}

KTEST_SUITE(ns_acct_encoding, KTEST_CASE(acct_comp_t_encoding), KTEST_CASE(acct_float_encoding));
