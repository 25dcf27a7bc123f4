/* Unescaping and its round trip with escaping, human-readable sizes, and UCS-2 strings. */
#include <quarn/ktest.h>
#include <quarn/string_helpers.h>
#include <quarn/ucs2_string.h>

struct unescape_case {
	const char *in;
	unsigned int flags;
	const char *out;
	int len;
};

static void string_helpers_unescape(struct ktest *t)
{
	static const unescape_case cases[] = {
		{ "\\x4g", UNESCAPE_ANY, "\x04g", 2 },
		{ "a\\tb\\nc", UNESCAPE_SPACE, "a\tb\nc", 5 },
		{ "a\\tb", UNESCAPE_OCTAL, "a\\tb", 4 },           /* not asked for: kept */
		{ "\\101\\0x", UNESCAPE_OCTAL, "A\0x", 3 },
		{ "\\1234", UNESCAPE_OCTAL, "S4", 2 },              /* three digits at most */
		{ "\\777", UNESCAPE_OCTAL, "?7", 2 },               /* 077 = 63 >= 32: no third */
		{ "\\x41\\x4", UNESCAPE_HEX, "A\x04", 2 },
		{ "\\xg", UNESCAPE_HEX, "\\xg", 3 },                /* no digit: kept */
		{ "\\\"\\\\\\a\\e", UNESCAPE_SPECIAL, "\"\\\a\x1b", 4 },
		{ "\\q", UNESCAPE_ANY, "\\q", 2 },
		{ "tail\\", UNESCAPE_ANY, "tail\\", 5 },            /* lone trailing backslash */
		{ "", UNESCAPE_ANY, "", 0 },
	};
	char out[32];

	for (const unescape_case &c : cases) {
		char in[32];

		strscpy(in, c.in, sizeof(in));
		memset(out, '#', sizeof(out));
		int len = string_unescape(in, out, sizeof(out), c.flags);
		if (len != c.len || memcmp(out, c.out, c.len) || out[c.len] != '\0')
			ktest_fail(t, __FILE__, __LINE__, "unescape \"%s\" flags %#x: %d", c.in,
				   c.flags, len);
	}
}

/*
 * The output limit counts the terminator. An escape is decoded only with room for two bytes
 * (the raw backslash and byte it might turn into), else the backslash is copied as it is.
 */
static void string_helpers_unescape_limits(struct ktest *t)
{
	char in[] = "ab\\ncd";
	char out[8];

	memset(out, '#', sizeof(out));
	KEXPECT_EQ(t, string_unescape(in, out, 4, UNESCAPE_SPACE), 3);
	KEXPECT_MEMEQ(t, out, "ab\\\0", 4);
	KEXPECT_EQ(t, out[4], '#');
	memset(out, '#', sizeof(out));
	KEXPECT_EQ(t, string_unescape(in, out, 5, UNESCAPE_SPACE), 3);
	KEXPECT_MEMEQ(t, out, "ab\n\0", 4);

	memset(out, '#', sizeof(out));
	KEXPECT_EQ(t, string_unescape(in, out, 1, UNESCAPE_SPACE), 0);
	KEXPECT_EQ(t, out[0], '\0');
	KEXPECT_EQ(t, out[1], '#');

	/* Size 0: nothing at all is written (not an unbounded copy). */
	memset(out, '#', sizeof(out));
	KEXPECT_EQ(t, string_unescape(in, out, 0, UNESCAPE_SPACE), 0);
	KEXPECT_EQ(t, out[0], '#');

	char inplace[] = "x\\x41\\101\\ty";
	KEXPECT_EQ(t, string_unescape_any_inplace(inplace), 5);
	KEXPECT_STREQ(t, inplace, "xAA\ty");
}

/* Every byte value survives escaping with octal (or hex) and unescaping. */
static void string_helpers_round_trip(struct ktest *t)
{
	static const unsigned int escape_flags[] = { ESCAPE_ANY, ESCAPE_ANY_NP, ESCAPE_HEX,
						     ESCAPE_SPACE | ESCAPE_SPECIAL | ESCAPE_HEX };
	char src[256], esc[256 * 4 + 1], back[sizeof(esc)];

	for (int i = 0; i < 256; i++)
		src[i] = (char)(i + 1); /* 1..255 and a 0 last */

	for (unsigned int flags : escape_flags) {
		int n = string_escape_mem(src, sizeof(src), esc, sizeof(esc) - 1, flags, nullptr);
		KASSERT_TRUE(t, n < (int)sizeof(esc));
		esc[n] = '\0';
		int len = string_unescape(esc, back, sizeof(back), UNESCAPE_ANY);
		if (len != 256 || memcmp(back, src, 256))
			ktest_fail(t, __FILE__, __LINE__, "flags %#x: %d bytes back", flags, len);
	}

	char ascii[64];
	int n = string_escape_mem_ascii("a\"b\\c\x7f\xe9 ", 8, ascii, sizeof(ascii));
	KEXPECT_EQ(t, n, 20);
	KEXPECT_MEMEQ(t, ascii, "a\\x22b\\x5cc\\x7f\\xe9 ", 20);
	KEXPECT_EQ(t, string_escape_mem_ascii("\x01\x02", 2, ascii, 3), 8);
}

static void string_helpers_get_size(struct ktest *t)
{
	static const struct {
		u64 size, blk;
		enum string_size_units units;
		const char *text;
	} cases[] = {
		{ 8192, 512, STRING_UNITS_2, "4.00 MiB" },
		{ 1000, 1, STRING_UNITS_10, "1.00 kB" },
		{ 999, 1, STRING_UNITS_10, "999 B" },
		{ 1, 0, STRING_UNITS_10, "0 B" },
		{ 0, 512, STRING_UNITS_2, "0 B" },
		{ 1023, 1, STRING_UNITS_2, "1023 B" },
		{ 1536, 1, STRING_UNITS_2, "1.50 KiB" },
		{ 12345, 1, STRING_UNITS_10, "12.3 kB" },
		{ 123456, 1, STRING_UNITS_10, "123 kB" },
		{ 1999, 1, STRING_UNITS_10, "2.00 kB" },        /* rounds up into the next digit */
		{ ~0ULL, 1, STRING_UNITS_2, "16.0 EiB" },
		{ ~0ULL, ~0ULL, STRING_UNITS_10, "UNK" },        /* beyond yotta */
		{ 1ULL << 40, 1ULL << 40, STRING_UNITS_2, "1.00 YiB" },
	};
	char buf[32];

	for (const auto &c : cases) {
		string_get_size(c.size, c.blk, c.units, buf, sizeof(buf));
		const char *got = buf;
		/* The UNK case only checks the unit. */
		if (!strcmp(c.text, "UNK"))
			got = strchr(buf, ' ') ? strchr(buf, ' ') + 1 : buf;
		if (strcmp(got, c.text))
			ktest_fail(t, __FILE__, __LINE__, "%llu x %llu: \"%s\", expected \"%s\"",
				   (unsigned long long)c.size, (unsigned long long)c.blk, buf, c.text);
	}

	/* A short buffer cuts the text but stays terminated. */
	char small[4];
	string_get_size(8192, 512, STRING_UNITS_2, small, sizeof(small));
	KEXPECT_STREQ(t, small, "4.0");
}

static void string_helpers_ucs2(struct ktest *t)
{
	static const ucs2_char_t hello[] = { 'h', 'i', 0x20ac, 0 };
	static const ucs2_char_t other[] = { 'h', 'i', 0x20ab, 0 };
	static const ucs2_char_t mixed[] = { 'a', 0xe9, 0x20ac, 0 };
	u8 out[16];

	KEXPECT_EQ(t, ucs2_strlen(hello), 3ul);
	KEXPECT_EQ(t, ucs2_strnlen(hello, 2), 2ul);
	KEXPECT_EQ(t, ucs2_strnlen(hello, 0), 0ul);
	KEXPECT_EQ(t, ucs2_strsize(hello, 5), 4ul); /* two characters fit in 5 bytes */
	KEXPECT_EQ(t, ucs2_strsize(hello, 100), 6ul);
	KEXPECT_EQ(t, ucs2_strncmp(hello, other, 2), 0);
	KEXPECT_EQ(t, ucs2_strncmp(hello, other, 3), 1);
	KEXPECT_EQ(t, ucs2_strncmp(other, hello, 3), -1);
	KEXPECT_EQ(t, ucs2_strncmp(hello, hello, 10), 0);

	KEXPECT_EQ(t, ucs2_utf8size(mixed), 6ul);
	memset(out, '#', sizeof(out));
	KEXPECT_EQ(t, ucs2_as_utf8(out, mixed, sizeof(out)), 6ul);
	KEXPECT_MEMEQ(t, out, "a\xc3\xa9\xe2\x82\xac\0", 7);

	/* A character that does not fit whole is not started; the terminator needs its own room. */
	static const ucs2_char_t euro[] = { 0x20ac, 0 };
	memset(out, '#', sizeof(out));
	KEXPECT_EQ(t, ucs2_as_utf8(out, euro, 2), 0ul);
	KEXPECT_EQ(t, out[0], 0);
	KEXPECT_EQ(t, out[1], '#');
	memset(out, '#', sizeof(out));
	KEXPECT_EQ(t, ucs2_as_utf8(out, mixed, 3), 3ul);
	KEXPECT_MEMEQ(t, out, "a\xc3\xa9#", 4); /* full: no terminator */
	KEXPECT_EQ(t, ucs2_as_utf8(out, mixed, 0), 0ul);
}

KTEST_SUITE(string_helpers,
	    KTEST_CASE(string_helpers_unescape),
	    KTEST_CASE(string_helpers_unescape_limits),
	    KTEST_CASE(string_helpers_round_trip),
	    KTEST_CASE(string_helpers_get_size),
	    KTEST_CASE(string_helpers_ucs2));
