/* Strict text-to-integer conversion: radix prefixes, signs, newlines, overflow, user copies. */
#include <quarn/ktest.h>
#include "ktest_uaccess.h"
#include <quarn/kstrtox.h>

struct ull_case {
	const char *s;
	unsigned int base;
	int rv;
	unsigned long long value;
};

static void kstrtoull_table(struct ktest *t)
{
	static const ull_case cases[] = {
		{ "0", 10, 0, 0 },
		{ "7\n", 10, 0, 7 },
		{ "+7", 10, 0, 7 },
		{ "007", 10, 0, 7 },
		{ "0x1f", 0, 0, 31 },
		{ "0X1F", 0, 0, 31 },
		{ "017", 0, 0, 15 },
		{ "0", 0, 0, 0 },
		{ "0x10", 16, 0, 16 },
		{ "10", 16, 0, 16 },
		{ "fF", 16, 0, 255 },
		{ "777", 8, 0, 511 },
		{ "101", 2, 0, 5 },
		{ "zz", 36, -EINVAL, 0 }, /* only the 16 hexadecimal letters are digits */
		{ "18446744073709551615", 10, 0, ULLONG_MAX },
		{ "0xffffffffffffffff", 0, 0, ULLONG_MAX },
		{ "18446744073709551616", 10, -ERANGE, 0 },
		{ "99999999999999999999999", 10, -ERANGE, 0 },
		{ "0x10000000000000000", 16, -ERANGE, 0 },
		{ "", 10, -EINVAL, 0 },
		{ "\n", 10, -EINVAL, 0 },
		{ "7\n\n", 10, -EINVAL, 0 },
		{ " 7", 10, -EINVAL, 0 },
		{ "7 ", 10, -EINVAL, 0 },
		{ "12abc", 10, -EINVAL, 0 },
		{ "08", 0, -EINVAL, 0 },
		{ "0x", 0, -EINVAL, 0 },
		{ "0xg", 0, -EINVAL, 0 },
		{ "0x", 16, -EINVAL, 0 },
		{ "0x10", 10, -EINVAL, 0 },
		{ "0o7", 8, -EINVAL, 0 },
		{ "-1", 10, -EINVAL, 0 },
		{ "++1", 10, -EINVAL, 0 },
	};

	for (const ull_case &c : cases) {
		unsigned long long v = 0xdeadULL;
		int rv = kstrtoull(c.s, c.base, &v);
		unsigned long long want = c.rv ? 0xdeadULL : c.value; /* untouched on error */
		if (rv != c.rv || v != want)
			ktest_fail(t, __FILE__, __LINE__, "kstrtoull(\"%s\", %u): %d %llu, want %d %llu",
				   c.s, c.base, rv, v, c.rv, want);
	}
}

struct ll_case {
	const char *s;
	int rv;
	long long value;
};

static void kstrtoll_signs(struct ktest *t)
{
	static const ll_case cases[] = {
		{ "-0", 0, 0 },
		{ "-5", 0, -5 },
		{ "+5\n", 0, 5 },
		{ "9223372036854775807", 0, LLONG_MAX },
		{ "9223372036854775808", -ERANGE, 0 },
		{ "-9223372036854775808", 0, LLONG_MIN },
		{ "-9223372036854775809", -ERANGE, 0 },
		{ "-18446744073709551616", -ERANGE, 0 },
		{ "+-1", -EINVAL, 0 },
		{ "--1", -EINVAL, 0 },
		{ "-+1", -EINVAL, 0 },
		{ "-", -EINVAL, 0 },
	};

	for (const ll_case &c : cases) {
		long long v = 77;
		int rv = kstrtoll(c.s, 0, &v);
		long long want = c.rv ? 77 : c.value;
		if (rv != c.rv || v != want)
			ktest_fail(t, __FILE__, __LINE__, "kstrtoll(\"%s\"): %d %lld, want %d %lld", c.s, rv,
				   v, c.rv, want);
	}
}

static void kstrto_narrow_types(struct ktest *t)
{
	int i = 1;
	unsigned int u = 1;
	u16 u16v = 1;
	s16 s16v = 1;
	u8 u8v = 1;
	s8 s8v = 1;
	long l = 1;
	unsigned long ul = 1;

	KEXPECT_EQ(t, kstrtoint("2147483647", 10, &i), 0);
	KEXPECT_EQ(t, i, INT_MAX);
	KEXPECT_EQ(t, kstrtoint("-2147483648", 10, &i), 0);
	KEXPECT_EQ(t, i, INT_MIN);
	KEXPECT_EQ(t, kstrtoint("2147483648", 10, &i), -ERANGE);
	KEXPECT_EQ(t, kstrtoint("-2147483649", 10, &i), -ERANGE);
	KEXPECT_EQ(t, i, INT_MIN);
	KEXPECT_EQ(t, kstrtouint("4294967295", 10, &u), 0);
	KEXPECT_EQ(t, u, UINT_MAX);
	KEXPECT_EQ(t, kstrtouint("4294967296", 10, &u), -ERANGE);
	KEXPECT_EQ(t, kstrtouint("-1", 10, &u), -EINVAL);
	KEXPECT_EQ(t, kstrtou16("0xffff", 0, &u16v), 0);
	KEXPECT_EQ(t, u16v, 0xffff);
	KEXPECT_EQ(t, kstrtou16("65536", 10, &u16v), -ERANGE);
	KEXPECT_EQ(t, kstrtos16("-32768", 10, &s16v), 0);
	KEXPECT_EQ(t, s16v, -32768);
	KEXPECT_EQ(t, kstrtos16("32768", 10, &s16v), -ERANGE);
	KEXPECT_EQ(t, kstrtou8("255", 10, &u8v), 0);
	KEXPECT_EQ(t, u8v, 255);
	KEXPECT_EQ(t, kstrtou8("256", 10, &u8v), -ERANGE);
	KEXPECT_EQ(t, u8v, 255);
	KEXPECT_EQ(t, kstrtos8("-128", 10, &s8v), 0);
	KEXPECT_EQ(t, s8v, -128);
	KEXPECT_EQ(t, kstrtos8("-129", 10, &s8v), -ERANGE);
	KEXPECT_EQ(t, kstrtos8("128", 10, &s8v), -ERANGE);
	KEXPECT_EQ(t, kstrtol("-0x10", 0, &l), 0);
	KEXPECT_EQ(t, l, -16l);
	KEXPECT_EQ(t, kstrtoul("0777\n", 0, &ul), 0);
	KEXPECT_EQ(t, ul, 0777ul);
	KEXPECT_EQ(t, _kstrtol("-9223372036854775808", 10, &l), 0);
	KEXPECT_EQ(t, l, LONG_MIN);
	KEXPECT_EQ(t, _kstrtoul("18446744073709551615", 10, &ul), 0);
	KEXPECT_EQ(t, ul, ULONG_MAX);
}

struct bool_case {
	const char *s;
	int rv;
	bool value;
};

static void kstrtobool_table(struct ktest *t)
{
	static const bool_case cases[] = {
		{ "y", 0, true },    { "Y", 0, true },    { "1", 0, true },  { "yes", 0, true },
		{ "1xyz", 0, true }, { "n", 0, false },   { "N", 0, false }, { "0", 0, false },
		{ "on", 0, true },   { "ON", 0, true },   { "of", 0, false }, { "Off", 0, false },
		{ "o", -EINVAL, false }, { "ox", -EINVAL, false }, { "t", -EINVAL, false },
		{ "", -EINVAL, false },  { " y", -EINVAL, false },
	};

	for (const bool_case &c : cases) {
		bool v = !c.value;
		int rv = kstrtobool(c.s, &v);
		if (rv != c.rv || (!rv && v != c.value))
			ktest_fail(t, __FILE__, __LINE__, "kstrtobool(\"%s\"): %d %d", c.s, rv, v);
	}
	bool v = true;
	KEXPECT_EQ(t, kstrtobool(nullptr, &v), -EINVAL);
	KEXPECT_EQ(t, strtobool("n", &v), 0);
	KEXPECT_FALSE(t, v);
}

static void kstrto_parse_helpers(struct ktest *t)
{
	unsigned long long v;
	unsigned int base = 0;

	KEXPECT_STREQ(t, _parse_integer_fixup_radix("0x1f", &base), "1f");
	KEXPECT_EQ(t, base, 16u);
	base = 0;
	KEXPECT_STREQ(t, _parse_integer_fixup_radix("0xg", &base), "0xg");
	KEXPECT_EQ(t, base, 8u);
	base = 16;
	KEXPECT_STREQ(t, _parse_integer_fixup_radix("0x", &base), "");
	base = 8;
	KEXPECT_STREQ(t, _parse_integer_fixup_radix("017", &base), "017");

	KEXPECT_EQ(t, _parse_integer("123z", 10, &v), 3u);
	KEXPECT_EQ(t, v, 123ull);
	KEXPECT_EQ(t, _parse_integer_limit("12345", 10, &v, 2), 2u);
	KEXPECT_EQ(t, v, 12ull);
	/* Overflow is marked and sticky, and the count still covers every digit. */
	unsigned int rv = _parse_integer("184467440737095516160", 10, &v);
	KEXPECT_EQ(t, rv & KSTRTOX_OVERFLOW, KSTRTOX_OVERFLOW);
	KEXPECT_EQ(t, rv & ~KSTRTOX_OVERFLOW, 21u);
}

static void kstrto_from_user(struct ktest *t)
{
	/* The strings are kernel buffers standing in for user memory. */
	ktest_kernel_ds kernel_ds;
	int i = 5;
	unsigned long long ull = 5;
	u8 u8v = 5;
	bool b = false;

	KEXPECT_EQ(t, kstrtoint_from_user(ktest_uptr((const char *)"-42\n"), 4, 10, &i), 0);
	KEXPECT_EQ(t, i, -42);
	/* count, not a terminator, bounds the text. */
	KEXPECT_EQ(t, kstrtoint_from_user(ktest_uptr((const char *)"123456"), 3, 10, &i), 0);
	KEXPECT_EQ(t, i, 123);
	KEXPECT_EQ(t, kstrtou8_from_user(ktest_uptr((const char *)"300"), 3, 10, &u8v), -ERANGE);
	KEXPECT_EQ(t, kstrtobool_from_user(ktest_uptr((const char *)"yes\n"), 4, &b), 0);
	KEXPECT_TRUE(t, b);
	/* The longest legal text of a type still fits: 64 binary digits, sign and newline. */
	KEXPECT_EQ(t,
		   kstrtoull_from_user(
			   ktest_uptr((const char *)"+1111111111111111111111111111111111111111111111111111111111111111\n"), 66,
			   2, &ull),
		   0);
	KEXPECT_EQ(t, ull, ULLONG_MAX);
	/* A terminator inside the copied part ends the text as usual. */
	static char padded[100] = "17";
	KEXPECT_EQ(t, kstrtoint_from_user(ktest_uptr((const char *)padded), sizeof(padded), 10, &i), 0);
	KEXPECT_EQ(t, i, 17);
}

/*
 * Text longer than the copy buffer used to be cut and the cut prefix converted: 40 zeros and a
 * 1 read as 0. Such input is refused instead of reporting a wrong value as success.
 */
static void kstrto_from_user_overlong_refused(struct ktest *t)
{
	/* The strings are kernel buffers standing in for user memory. */
	ktest_kernel_ds kernel_ds;
	static const char forty_one[] = "0000000000000000000000000000000000000001";
	static const char seventy[] =
		"0000000000000000000000000000000000000000000000000000000000000000000007";
	int i = 5;
	long long ll = 5;
	s8 s8v = 5;

	KEXPECT_EQ(t, kstrtoint_from_user(ktest_uptr((const char *)forty_one), sizeof(forty_one) - 1, 10, &i), -EINVAL);
	KEXPECT_EQ(t, i, 5);
	KEXPECT_EQ(t, kstrtoll_from_user(ktest_uptr((const char *)seventy), sizeof(seventy) - 1, 10, &ll), -EINVAL);
	KEXPECT_EQ(t, ll, 5ll);
	KEXPECT_EQ(t, kstrtos8_from_user(ktest_uptr((const char *)"00000000012"), 11, 10, &s8v), -EINVAL);
	KEXPECT_EQ(t, s8v, 5);
	/* The same digits within the limit convert. */
	KEXPECT_EQ(t, kstrtos8_from_user(ktest_uptr((const char *)"0000000012"), 10, 10, &s8v), 0);
	KEXPECT_EQ(t, s8v, 12);
}

KTEST_SUITE(kstrtox,
	    KTEST_CASE(kstrtoull_table),
	    KTEST_CASE(kstrtoll_signs),
	    KTEST_CASE(kstrto_narrow_types),
	    KTEST_CASE(kstrtobool_table),
	    KTEST_CASE(kstrto_parse_helpers),
	    KTEST_CASE(kstrto_from_user),
	    KTEST_CASE(kstrto_from_user_overlong_refused));
