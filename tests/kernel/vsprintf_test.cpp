/* The printf engine: conversions, flags, truncation, the decoder and the binary printf pair. */
#include <quarn/ktest.h>
#include <quarn/printf_spec.h>
#include "fmt_check.h"

/* Some cases feed the engine formats that the compiler's format check rightly rejects. */
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-overflow"

static void vsprintf_integer_conversions(struct ktest *t)
{
	FMT_CHECK(t, "42", "%d", 42);
	FMT_CHECK(t, "-42", "%i", -42);
	FMT_CHECK(t, "4294967254", "%u", -42);
	FMT_CHECK(t, "2a 2A 52", "%x %X %o", 42, 42, 42);
	FMT_CHECK(t, "0x0 0 0x2a 052", "%#x %#o %#x %#o", 0, 0, 42, 42);
	FMT_CHECK(t, "0X2A", "%#X", 42);
	FMT_CHECK(t, "+5 -5  5", "%+d %+d % d", 5, -5, 5);
	FMT_CHECK(t, "   42|42   |00042|-0042", "%5d|%-5d|%05d|%05d", 42, 42, 42, -42);
	/* Left justification wins over zero padding. */
	FMT_CHECK(t, "42   |", "%-05d|", 42);
	FMT_CHECK(t, "  007|-007|00007", "%5.3d|%.3d|%05.5d", 7, -7, 7);
	FMT_CHECK(t, "100", "%2d", 100);
	FMT_CHECK(t, "0x00002a|    0x2a", "%#08x|%#8x", 42, 42);
	FMT_CHECK(t, "-2147483648 2147483647", "%d %d", INT_MIN, INT_MAX);
	FMT_CHECK(t, "0", "%d", 0);
	FMT_CHECK(t, "99999999 100000000 9999999999999999 10000000000000000",
		  "%llu %llu %llu %llu", 99999999ULL, 100000000ULL, 9999999999999999ULL,
		  10000000000000000ULL);
	FMT_CHECK(t, "18446744073709551615 -9223372036854775808", "%llu %lld", ULLONG_MAX,
		  LLONG_MIN);
	FMT_CHECK(t, "1234567890123456789", "%llu", 1234567890123456789ULL);
}

static void vsprintf_length_modifiers(struct ktest *t)
{
	FMT_CHECK(t, "255 -1 65535 -1", "%hhu %hhd %hu %hd", 0x1ff, 0xff, 0x1ffff, 0xffff);
	FMT_CHECK(t, "-1 18446744073709551615", "%ld %lu", -1L, -1UL);
	FMT_CHECK(t, "-1 18446744073709551615 ffffffffffffffff", "%lld %Lu %llx", -1LL, -1ULL,
		  -1ULL);
	FMT_CHECK(t, "-3 18446744073709551613 -3", "%zd %zu %td", (ssize_t)-3, (size_t)-3,
		  (ptrdiff_t)-3);
	FMT_CHECK(t, "123456789abcdef0", "%lx", 0x123456789abcdef0UL);
}

static void vsprintf_strings_and_chars(struct ktest *t)
{
	FMT_CHECK(t, "abc|  abc|abc  |ab|   ab", "%s|%5s|%-5s|%.2s|%5.2s", "abc", "abc", "abc", "abc",
		  "abc");
	FMT_CHECK(t, "(null)", "%s", (const char *)nullptr);
	FMT_CHECK(t, "(efault)|(efault)", "%s|%s", (const char *)8, (const char *)ERR_PTR(-22));
	FMT_CHECK(t, "x|    x|x    |%", "%c|%5c|%-5c|%%", 'x', 'x', 'x');
	FMT_CHECK(t, "\xe9", "%c", 0x1e9);
	FMT_CHECK(t, "plain text", "plain text");
}

static void vsprintf_star_arguments(struct ktest *t)
{
	FMT_CHECK(t, "   42", "%*d", 5, 42);
	/* A negative width argument means left justification. */
	FMT_CHECK(t, "42   |", "%*d|", -5, 42);
	FMT_CHECK(t, "abc", "%.*s", 3, "abcdef");
	/* A negative precision argument is taken as 0 (and the digit count still wins). */
	FMT_CHECK(t, "7", "%.*d", -4, 7);
	FMT_CHECK(t, "   ab", "%*.*s", 5, 2, "abc");
}

static void vsprintf_spec_edge_cases(struct ktest *t)
{
	/* The width of %5% is read and ignored. */
	FMT_CHECK(t, "%", "%5%");
	/* A bare '.' leaves the precision unset. */
	FMT_CHECK(t, "0", "%.d", 0);
	FMT_CHECK(t, "0", "%.0d", 0);
}

static void vsprintf_invalid_conversion_stops(struct ktest *t)
{
	ktest_expect_warnings(t, "lib/vsprintf.cpp", 1);
	int count = 1234;
	/* %n would write through an argument: refused, and the output ends there. */
	FMT_CHECK(t, "ab", "ab%ncd %d", &count, 5);
	KEXPECT_EQ(t, count, 1234);
	FMT_CHECK(t, "x=", "x=%q%d", 5);
	FMT_CHECK(t, "1 ", "%d %-08.3lw %d", 1, 2);
}

static void vsprintf_size_and_return(struct ktest *t)
{
	ktest_expect_warnings(t, "lib/vsprintf.cpp", 1);
	char buf[16];

	/* Size 0 writes nothing and still returns the full length, even with no buffer. */
	KEXPECT_EQ(t, snprintf(nullptr, 0, "%s-%d", "hello", 12345), 11);
	memset(buf, 'Z', sizeof(buf));
	KEXPECT_EQ(t, snprintf(buf, 0, "abc"), 3);
	KEXPECT_EQ(t, buf[0], 'Z');

	KEXPECT_EQ(t, snprintf(buf, 5, "%d", 1234567), 7);
	KEXPECT_STREQ(t, buf, "1234");
	KEXPECT_EQ(t, scnprintf(buf, 5, "%d", 1234567), 4);
	KEXPECT_EQ(t, scnprintf(buf, sizeof(buf), "%d", 12), 2);
	KEXPECT_EQ(t, scnprintf(buf, 0, "%d", 12), 0);
	KEXPECT_EQ(t, sprintf(buf, "%s=%u", "n", 7u), 3);
	KEXPECT_STREQ(t, buf, "n=7");

	/* A size beyond INT_MAX is a caller bug: warned about once, nothing written. */
	memset(buf, 'Z', sizeof(buf));
	KEXPECT_EQ(t, snprintf(buf, (size_t)INT_MAX + 1, "abc"), 0);
	KEXPECT_EQ(t, buf[0], 'Z');
}

struct decode_case {
	const char *fmt;
	int consumed;
	u8 type;
	u8 flags_set;
};

static void vsprintf_format_decode_table(struct ktest *t)
{
	static const decode_case cases[] = {
		{ "ab%d", 2, FORMAT_TYPE_NONE, 0 },
		{ "%lld", 4, FORMAT_TYPE_LONG_LONG, SIGN },
		{ "%Ld", 3, FORMAT_TYPE_LONG_LONG, SIGN },
		{ "%llx", 4, FORMAT_TYPE_LONG_LONG, SMALL },
		{ "%hhu", 4, FORMAT_TYPE_UBYTE, 0 },
		{ "%hhd", 4, FORMAT_TYPE_BYTE, SIGN },
		{ "%hd", 3, FORMAT_TYPE_SHORT, SIGN },
		{ "%lu", 3, FORMAT_TYPE_ULONG, 0 },
		{ "%li", 3, FORMAT_TYPE_LONG, SIGN },
		{ "%zd", 3, FORMAT_TYPE_SIZE_T, SIGN },
		{ "%tx", 3, FORMAT_TYPE_PTRDIFF, SMALL },
		{ "%-+ #0u", 7, FORMAT_TYPE_UINT, LEFT | PLUS | SPACE | SPECIAL | ZEROPAD },
		{ "%*d", 2, FORMAT_TYPE_WIDTH, 0 },
		{ "%.*d", 3, FORMAT_TYPE_PRECISION, 0 },
		{ "%10.5pM", 6, FORMAT_TYPE_PTR, 0 },
		{ "%%", 2, FORMAT_TYPE_PERCENT_CHAR, 0 },
		/* Invalid letters: everything before the letter is consumed, the letter is not. */
		{ "%n", 1, FORMAT_TYPE_INVALID, 0 },
		{ "%-08.3lq", 7, FORMAT_TYPE_INVALID, LEFT | ZEROPAD },
		{ "", 0, FORMAT_TYPE_NONE, 0 },
	};

	for (const decode_case &c : cases) {
		struct printf_spec spec = {};
		int n = format_decode(c.fmt, &spec);
		if (n != c.consumed || spec.type != c.type || (spec.flags & c.flags_set) != c.flags_set)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": consumed %d type %u flags %#x", c.fmt,
				   n, spec.type, spec.flags);
	}

	/* The width and precision the decoder reads are the ones the printers get. */
	struct printf_spec spec = {};
	KEXPECT_EQ(t, format_decode("%-12.34s", &spec), 8);
	KEXPECT_EQ(t, (int)spec.field_width, 12);
	KEXPECT_EQ(t, (int)spec.precision, 34);
	KEXPECT_EQ(t, spec.base, 10u);
}

static void vsprintf_num_to_str(struct ktest *t)
{
	char buf[24];
	int n;

	memset(buf, 'Z', sizeof(buf));
	n = num_to_str(buf, sizeof(buf), 1234567890123ULL, 0);
	KEXPECT_EQ(t, n, 13);
	KEXPECT_MEMEQ(t, buf, "1234567890123Z", 14);
	n = num_to_str(buf, sizeof(buf), 7, 4);
	KEXPECT_EQ(t, n, 4);
	KEXPECT_MEMEQ(t, buf, "   7", 4);
	/* Too small for the digits or for the width: nothing. */
	KEXPECT_EQ(t, num_to_str(buf, 3, 1234, 0), 0);
	KEXPECT_EQ(t, num_to_str(buf, 3, 1, 4), 0);
	KEXPECT_EQ(t, num_to_str(buf, 1, 0, 0), 1);
	KEXPECT_EQ(t, buf[0], '0');
}

static void vsprintf_simple_strto(struct ktest *t)
{
	char *end;

	KEXPECT_EQ(t, simple_strtoul("0x1fz", &end, 0), 31ul);
	KEXPECT_EQ(t, *end, 'z');
	KEXPECT_EQ(t, simple_strtoul("0777", &end, 0), 0777ul);
	KEXPECT_EQ(t, simple_strtol("-12abc", &end, 10), -12l);
	KEXPECT_STREQ(t, end, "abc");
	KEXPECT_EQ(t, simple_strtoll("-0x10", nullptr, 0), -16ll);
	KEXPECT_EQ(t, simple_strtoull("zz", &end, 10), 0ull);
	KEXPECT_STREQ(t, end, "zz");
	/* Overflow wraps instead of failing. */
	KEXPECT_EQ(t, simple_strtoull("18446744073709551616", nullptr, 10), 0ull);
	/* A limit that the prefix alone fills consumes it without a value. */
	KEXPECT_EQ(t, simple_strntoull("0x1f", 2, &end, 0), 0ull);
	KEXPECT_STREQ(t, end, "1f");
	KEXPECT_EQ(t, simple_strntoull("12345", 3, &end, 10), 123ull);
	KEXPECT_STREQ(t, end, "45");
}

/* A binary round trip must produce exactly what vsnprintf produces for the same arguments. */
static void vsprintf_binary_round_trip(struct ktest *t)
{
	static u32 bin[64];
	static char direct[160], later[160];
	static const u8 ip[4] = { 10, 0, 0, 1 };
	const char *fmt = "%d|%s|%c|%llx|%hhu|%hd|%5.2s|%*d|%zu|%pI4|%px|%%|%lu";

	int words = bprintf(bin, ARRAY_SIZE(bin), fmt, -5, "str", 'q', 0x123456789aULL, 300, -2,
			    "xyz", 4, 7, (size_t)99, ip, (void *)0x1234, 42ul);
	KEXPECT_GT(t, words, 0);
	KEXPECT_LE(t, words, (int)ARRAY_SIZE(bin));
	int n1 = snprintf(direct, sizeof(direct), fmt, -5, "str", 'q', 0x123456789aULL, 300, -2,
			  "xyz", 4, 7, (size_t)99, ip, (void *)0x1234, 42ul);
	int n2 = bstr_printf(later, sizeof(later), fmt, bin);
	KEXPECT_EQ(t, n1, n2);
	KEXPECT_STREQ(t, later, direct);
	KEXPECT_STREQ(t, direct, "-5|str|q|123456789a|44|-2|   xy|   7|99|10.0.0.1|0000000000001234|%|42");
}

static void vsprintf_binary_sizes(struct ktest *t)
{
	static u32 bin[8];

	/* 8-byte values are only 4-aligned; bytes are packed; strings keep their terminator. */
	KEXPECT_EQ(t, bprintf(bin, 8, "%d", 1), 1);
	KEXPECT_EQ(t, bprintf(bin, 8, "%c%c%c%c%c", 'a', 'b', 'c', 'd', 'e'), 2);
	KEXPECT_EQ(t, bprintf(bin, 8, "%c%lld", 'a', 1LL), 3);
	KEXPECT_EQ(t, bprintf(bin, 8, "%s", "abcdefg"), 2);
	KEXPECT_EQ(t, bprintf(bin, 8, "%hd%hd%d", 1, 2, 3), 2);
	KEXPECT_EQ(t, bprintf(bin, 8, "text only %%"), 0);

	/* Too small: the result is still what the whole set needs, and nothing lands past it. */
	memset(bin, 0x5a, sizeof(bin));
	KEXPECT_EQ(t, bprintf(bin, 2, "%lld%lld%lld", 1LL, 2LL, 3LL), 6);
	KEXPECT_EQ(t, bin[2], 0x5a5a5a5au);
	KEXPECT_EQ(t, bprintf(bin, 2, "%s", "a string longer than eight bytes"), 9);
	KEXPECT_EQ(t, bin[2], 0x5a5a5a5au);
}

static void vsprintf_bstr_truncation(struct ktest *t)
{
	static u32 bin[16];
	static const u8 ip[4] = { 192, 168, 100, 200 };
	char out[32];

	KASSERT_TRUE(t, bprintf(bin, ARRAY_SIZE(bin), "%d%s", 12345, "abcde") > 0);
	memset(out, 'Z', sizeof(out));
	KEXPECT_EQ(t, bstr_printf(out, 4, "%d%s", bin), 10);
	KEXPECT_STREQ(t, out, "123");
	KEXPECT_EQ(t, out[4], 'Z');

	/*
	 * A stored %p text that does not fit is still counted and stepped over, so the arguments
	 * after it are read from the right place: the length must match the uncut rendering.
	 */
	KASSERT_TRUE(t, bprintf(bin, ARRAY_SIZE(bin), "abcd%pI4 %d", ip, 7) > 0);
	KEXPECT_EQ(t, bstr_printf(out, sizeof(out), "abcd%pI4 %d", bin), 21);
	KEXPECT_STREQ(t, out, "abcd192.168.100.200 7");
	KEXPECT_EQ(t, bstr_printf(out, 2, "abcd%pI4 %d", bin), 21);
	KEXPECT_EQ(t, bstr_printf(out, 0, "abcd%pI4 %d", bin), 21);
}

KTEST_SUITE(vsprintf,
	    KTEST_CASE(vsprintf_integer_conversions),
	    KTEST_CASE(vsprintf_length_modifiers),
	    KTEST_CASE(vsprintf_strings_and_chars),
	    KTEST_CASE(vsprintf_star_arguments),
	    KTEST_CASE(vsprintf_spec_edge_cases),
	    KTEST_CASE(vsprintf_invalid_conversion_stops),
	    KTEST_CASE(vsprintf_size_and_return),
	    KTEST_CASE(vsprintf_format_decode_table),
	    KTEST_CASE(vsprintf_num_to_str),
	    KTEST_CASE(vsprintf_simple_strto),
	    KTEST_CASE(vsprintf_binary_round_trip),
	    KTEST_CASE(vsprintf_binary_sizes),
	    KTEST_CASE(vsprintf_bstr_truncation));
