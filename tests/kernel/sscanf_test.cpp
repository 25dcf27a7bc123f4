/* Tests of the scanner sscanf: conversions, widths, qualifiers, sets and wrap-around. */
#include <quarn/ktest.h>
#include <quarn/kernel.h>

/* Some cases feed deliberately malformed formats. */
#pragma GCC diagnostic ignored "-Wformat"

namespace {

/* One integer conversion into a long long (or unsigned long long), by input and format. */
void sscanf_integer_table(struct ktest *t)
{
	static const struct {
		const char *in, *fmt;
		int ret;
		long long v;
	} cases[] = {
		{ "42", "%lld", 1, 42 },
		{ "  -17", "%lld", 1, -17 },
		{ "+5", "%lld", 0, 0 },		/* '+' is not a digit */
		{ "0x1F", "%lli", 1, 31 },
		{ "017", "%lli", 1, 15 },
		{ "-0x10", "%lli", 1, -16 },
		{ "x1", "%lli", 0, 0 },
		{ "ff", "%llx", 1, 255 },
		{ "0xff", "%llx", 1, 255 },
		{ "g1", "%llx", 0, 0 },
		{ "777", "%llo", 1, 511 },
		{ "8", "%llo", 0, 0 },
		{ "-1", "%llu", 0, 0 },		/* unsigned conversions take no sign */
		{ "123456", "%3lld", 1, 123 },
		{ "-123456", "%3lld", 1, -12 },	/* the sign counts in the width */
		{ "-5", "%1lld", 0, 0 },		/* a width holding only the sign */
		{ "5", "%0lld", 0, 0 },		/* width 0 ends the scan */
		{ "", "%lld", 0, 0 },
		/* More than 64 bits of digits wrap modulo 2^64 (the lenient parser). */
		{ "18446744073709551617", "%lld", 1, 1 },
		{ "9223372036854775807", "%lld", 1, 9223372036854775807LL },
	};
	for (const auto &c : cases) {
		long long v = 0;
		int r = sscanf(c.in, c.fmt, &v);
		if (!KEXPECT_EQ(t, r, c.ret) || (r == 1 && !KEXPECT_EQ(t, v, c.v)))
			ktest_fail(t, __FILE__, __LINE__, "input \"%s\" format \"%s\"", c.in, c.fmt);
	}
}

/* Each qualifier stores exactly its own size: the neighbouring bytes stay untouched. */
void sscanf_qualifier_sizes(struct ktest *t)
{
	union {
		u8 b[16];
		signed char sc;
		unsigned char uc;
		short s;
		int i;
		long l;
		size_t z;
	} u;

	memset(&u, 0xa5, sizeof(u));
	KEXPECT_EQ(t, sscanf("300", "%hhd", &u.sc), 1);
	KEXPECT_EQ(t, (int)u.sc, 44);		/* 300 mod 256 */
	KEXPECT_EQ(t, u.b[1], 0xa5);

	memset(&u, 0xa5, sizeof(u));
	KEXPECT_EQ(t, sscanf("255", "%hhu", &u.uc), 1);
	KEXPECT_EQ(t, u.uc, 255);
	KEXPECT_EQ(t, u.b[1], 0xa5);

	memset(&u, 0xa5, sizeof(u));
	KEXPECT_EQ(t, sscanf("70000", "%hd", &u.s), 1);
	KEXPECT_EQ(t, u.s, (short)4464);	/* 70000 mod 65536 */
	KEXPECT_EQ(t, u.b[2], 0xa5);

	memset(&u, 0xa5, sizeof(u));
	KEXPECT_EQ(t, sscanf("-2147483649", "%d", &u.i), 1);
	KEXPECT_EQ(t, u.i, 2147483647);	/* cut to 32 bits */
	KEXPECT_EQ(t, u.b[4], 0xa5);

	memset(&u, 0xa5, sizeof(u));
	KEXPECT_EQ(t, sscanf("-9", "%ld", &u.l), 1);
	KEXPECT_EQ(t, u.l, -9L);
	KEXPECT_EQ(t, sscanf("4096", "%zu", &u.z), 1);
	KEXPECT_EQ(t, u.z, (size_t)4096);
	unsigned long long ull = 0;
	KEXPECT_EQ(t, sscanf("0xffffffffffffffff", "%Lx", &ull), 1);
	KEXPECT_EQ(t, ull, ~0ULL);
}

void sscanf_strings_and_chars(struct ktest *t)
{
	int n = 0;
	char s[16], c[4];

	memset(s, 'Z', sizeof(s));
	KEXPECT_EQ(t, sscanf("12 abc", "%d %s", &n, s), 2);
	KEXPECT_EQ(t, n, 12);
	KEXPECT_STREQ(t, s, "abc");

	KEXPECT_EQ(t, sscanf("   abcdef", "%3s", s), 1);
	KEXPECT_STREQ(t, s, "abc");

	/* %c copies exactly the width, skips no space and adds no terminator. */
	memset(c, 'Z', sizeof(c));
	KEXPECT_EQ(t, sscanf(" xyz", "%3c", c), 1);
	KEXPECT_MEMEQ(t, c, " xyZ", 4);
	memset(c, 'Z', sizeof(c));
	KEXPECT_EQ(t, sscanf("q", "%3c", c), 1);	/* stops early at the end of input */
	KEXPECT_MEMEQ(t, c, "qZZZ", 4);

	/* The root-device form "%u:%u%c": a trailing character is a third field. */
	unsigned int maj = 0, min = 0;
	char tail = 0;
	KEXPECT_EQ(t, sscanf("8:1", "%u:%u%c", &maj, &min, &tail), 2);
	KEXPECT_EQ(t, maj, 8u);
	KEXPECT_EQ(t, min, 1u);
	KEXPECT_EQ(t, sscanf("8:1p", "%u:%u%c", &maj, &min, &tail), 3);
	KEXPECT_EQ(t, tail, 'p');
	KEXPECT_EQ(t, sscanf("8;1", "%u:%u", &maj, &min), 1);	/* literal mismatch */
}

void sscanf_sets(struct ktest *t)
{
	char s[16];

	memset(s, 'Z', sizeof(s));
	KEXPECT_EQ(t, sscanf("abcabcd", "%5[abc]", s), 1);
	KEXPECT_STREQ(t, s, "abcab");
	KEXPECT_EQ(t, sscanf("hello,world", "%15[^,]", s), 1);
	KEXPECT_STREQ(t, s, "hello");
	KEXPECT_EQ(t, sscanf("dabc", "%5[abc]", s), 0);	/* first character outside */

	/* A set without a width could overrun the destination: the scan ends. */
	memset(s, 'Z', sizeof(s));
	KEXPECT_EQ(t, sscanf("abc", "%[abc]", s), 0);
	KEXPECT_EQ(t, s[0], 'Z');
	KEXPECT_EQ(t, sscanf("abc", "%5[]", s), 0);	/* empty set */
	KEXPECT_EQ(t, sscanf("abc", "%5[abc", s), 0);	/* missing ']' */

	/* A negated set stops at the end of the input, never running past the terminator. */
	memset(s, 'Z', sizeof(s));
	KEXPECT_EQ(t, sscanf("ab", "%10[^x]", s), 1);
	KEXPECT_STREQ(t, s, "ab");
}

void sscanf_suppress_count_percent(struct ktest *t)
{
	int a = 0, b = 0, pos = -1;

	KEXPECT_EQ(t, sscanf("skip 42", "%*s %d", &a), 1);
	KEXPECT_EQ(t, a, 42);
	KEXPECT_EQ(t, sscanf("x 1", "%*[x] %d", &a), 0);	/* a set in a suppressed field ends */
	KEXPECT_EQ(t, sscanf("", "%*d"), 0);

	KEXPECT_EQ(t, sscanf("12 34", "%d %n%d", &a, &pos, &b), 2);	/* %n is not counted */
	KEXPECT_EQ(t, pos, 3);
	KEXPECT_EQ(t, b, 34);

	KEXPECT_EQ(t, sscanf("50%", "%d%%", &a), 1);
	KEXPECT_EQ(t, sscanf("50% 7", "%d%% %d", &a, &b), 2);
	KEXPECT_EQ(t, b, 7);
	KEXPECT_EQ(t, sscanf("50x 7", "%d%% %d", &a, &b), 1);

	/* An unknown conversion ends the scan without touching its argument. */
	a = 99;
	KEXPECT_EQ(t, sscanf("1.5", "%f", &a), 0);
	KEXPECT_EQ(t, a, 99);
}

} // namespace

KTEST_SUITE(sscanf, KTEST_CASE(sscanf_integer_table), KTEST_CASE(sscanf_qualifier_sizes),
	    KTEST_CASE(sscanf_strings_and_chars), KTEST_CASE(sscanf_sets),
	    KTEST_CASE(sscanf_suppress_count_percent));
