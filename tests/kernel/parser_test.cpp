/* Token tables with typed captures, the capture converters, and both wildcard matchers. */
#include <quarn/ktest.h>
#include <quarn/parser.h>
#include <quarn/glob.h>

enum { Opt_uid = 1, Opt_mode, Opt_noatime, Opt_gid, Opt_name, Opt_pct, Opt_four, Opt_bad, Opt_err = 0 };

static const struct match_token tokens[] = {
	{ Opt_uid, "uid=%u" },
	{ Opt_mode, "mode=%o" },
	{ Opt_noatime, "noatime" },
	{ Opt_gid, "gid=%d" },
	{ Opt_name, "name=%3s.%s" },
	{ Opt_pct, "pct%%=%x" },
	{ Opt_four, "four=%d,%d,%d,%d" },
	{ Opt_bad, "bad=%q" },
	{ Opt_err, nullptr },
};

static int capture_len(const substring_t &s)
{
	return s.to - s.from;
}

static void parser_match_token_table(struct ktest *t)
{
	static const struct {
		const char *in;
		int token;
		const char *arg0; /* text of the first capture, if any */
	} cases[] = {
		{ "uid=1000", Opt_uid, "1000" },
		{ "uid=0x1f", Opt_uid, "0x1f" },
		{ "uid=", Opt_err, nullptr },       /* no digit */
		{ "uid=-1", Opt_err, nullptr },     /* %u takes no sign */
		{ "uid=12x", Opt_err, nullptr },    /* text left over */
		{ "mode=0755", Opt_mode, "0755" },
		{ "mode=9", Opt_err, nullptr },     /* not an octal digit */
		{ "noatime", Opt_noatime, nullptr },
		{ "noatimex", Opt_err, nullptr },
		{ "noatim", Opt_err, nullptr },
		{ "gid=-5", Opt_gid, "-5" },
		{ "gid=-", Opt_err, nullptr },      /* a lone sign is not a number */
		{ "name=abcdef", Opt_err, nullptr },/* "%3s" stops after abc, "." must follow */
		{ "name=abc.def", Opt_name, "abc" },
		{ "name=ab.def", Opt_err, nullptr },/* width 3 takes the dot, none left */
		{ "pct%=ff", Opt_pct, "ff" },
		{ "pct=ff", Opt_err, nullptr },
		{ "four=1,2,3,4", Opt_err, nullptr },/* a fourth conversion fails the row */
		{ "bad=1", Opt_err, nullptr },       /* unknown conversion letter */
		{ "", Opt_err, nullptr },
	};

	for (const auto &c : cases) {
		char buf[32];
		substring_t args[MAX_OPT_ARGS];

		strscpy(buf, c.in, sizeof(buf));
		int token = match_token(buf, tokens, args);
		if (!KEXPECT_EQ(t, token, c.token)) {
			ktest_fail(t, __FILE__, __LINE__, "input \"%s\"", c.in);
			continue;
		}
		if (c.arg0 && (capture_len(args[0]) != (int)strlen(c.arg0) ||
			       memcmp(args[0].from, c.arg0, strlen(c.arg0))))
			ktest_fail(t, __FILE__, __LINE__, "input \"%s\": capture \"%.*s\"", c.in,
				   capture_len(args[0]), args[0].from);
	}
}

/* Width-limited text, then the rest; signed, unsigned and hexadecimal in one pattern. */
static void parser_match_token_captures(struct ktest *t)
{
	static const struct match_token tbl[] = {
		{ 1, "x%3s%s" },
		{ 2, "%d-%u:%x" },
		{ 0, nullptr },
	};
	char a[] = "xabcdef";
	char b[] = "-12-34:ff";
	substring_t args[MAX_OPT_ARGS];
	char text[8];
	int v;

	KASSERT_EQ(t, match_token(a, tbl, args), 1);
	match_strlcpy(text, &args[0], sizeof(text));
	KEXPECT_STREQ(t, text, "abc");
	match_strlcpy(text, &args[1], sizeof(text));
	KEXPECT_STREQ(t, text, "def");

	KASSERT_EQ(t, match_token(b, tbl, args), 2);
	KEXPECT_EQ(t, match_int(&args[0], &v), 0);
	KEXPECT_EQ(t, v, -12);
	KEXPECT_EQ(t, match_int(&args[1], &v), 0);
	KEXPECT_EQ(t, v, 34);
	KEXPECT_EQ(t, match_hex(&args[2], &v), 0);
	KEXPECT_EQ(t, v, 0xff);
}

static substring_t sub(char *s)
{
	return substring_t{ s, s + strlen(s) };
}

static void parser_match_numbers(struct ktest *t)
{
	static const struct {
		const char *in;
		int (*fn)(substring_t *, int *);
		int ret, val;
	} cases[] = {
		{ "0x10", match_int, 0, 16 },
		{ "010", match_int, 0, 8 },
		{ "12abc", match_int, 0, 12 },
		{ "-2147483648", match_int, 0, INT_MIN },
		{ "2147483647", match_int, 0, INT_MAX },
		{ "2147483648", match_int, -ERANGE, 0 },
		{ "3000000000", match_int, -ERANGE, 0 },
		{ "xyz", match_int, -EINVAL, 0 },
		{ "", match_int, -EINVAL, 0 },
		{ "-", match_int, -EINVAL, 0 },
		{ "17", match_octal, 0, 15 },
		{ "8", match_octal, -EINVAL, 0 },
		{ "ff", match_hex, 0, 255 },
		{ "0xff", match_hex, 0, 255 },
		{ "g", match_hex, -EINVAL, 0 },
	};

	for (const auto &c : cases) {
		char buf[32];
		int val = 0x5a5a;

		strscpy(buf, c.in, sizeof(buf));
		substring_t s = sub(buf);
		int ret = c.fn(&s, &val);
		if (ret != c.ret || (ret == 0 && val != c.val) || (ret != 0 && val != 0x5a5a))
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": ret %d val %d", c.in, ret, val);
	}

	/* The conversion sees only the capture, not the text after it. */
	char digits[] = "123456";
	substring_t part = { digits, digits + 3 };
	int v;
	KEXPECT_EQ(t, match_int(&part, &v), 0);
	KEXPECT_EQ(t, v, 123);
}

static void parser_match_u64(struct ktest *t)
{
	static const struct {
		const char *in;
		int ret;
		u64 val;
	} cases[] = {
		{ "18446744073709551615", 0, ~0ULL },
		{ "18446744073709551616", -ERANGE, 0 },
		{ "0x10", 0, 16 },
		{ "42\n", 0, 42 },
		{ "12abc", -EINVAL, 0 },
		{ "", -EINVAL, 0 },
	};

	for (const auto &c : cases) {
		char buf[32];
		u64 val = 77;

		strscpy(buf, c.in, sizeof(buf));
		substring_t s = sub(buf);
		int ret = match_u64(&s, &val);
		if (ret != c.ret || val != (ret ? 77 : c.val))
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": ret %d val %llu", c.in, ret,
				   (unsigned long long)val);
	}
}

static void parser_match_strlcpy(struct ktest *t)
{
	char text[] = "abcdef";
	substring_t s = { text, text + 4 };
	char out[8];

	memset(out, '#', sizeof(out));
	KEXPECT_EQ(t, match_strlcpy(out, &s, sizeof(out)), 4u);
	KEXPECT_STREQ(t, out, "abcd");
	KEXPECT_EQ(t, match_strlcpy(out, &s, 3), 4u);
	KEXPECT_STREQ(t, out, "ab");
	memset(out, '#', sizeof(out));
	KEXPECT_EQ(t, match_strlcpy(out, &s, 0), 4u);
	KEXPECT_EQ(t, out[0], '#');
}

struct pattern_case {
	const char *pat, *str;
	bool match;
};

static void parser_match_wildcard(struct ktest *t)
{
	static const pattern_case cases[] = {
		{ "a*c", "abc", true },     { "a*c", "ac", true },    { "a*c", "abxc", true },
		{ "a*c", "abcd", false },   { "a?c", "ac", false },   { "a?c", "abc", true },
		{ "*", "", true },          { "abc", "ab", false },   { "ab", "abc", false },
		{ "*c", "cccc", true },     { "a*b*c", "aXbYc", true },{ "a*", "a", true },
		{ "**", "x", true },        { "", "", true },          { "", "a", false },
		{ "a*b", "a*b", true },     { "*ab", "aab", true },
	};

	for (const auto &c : cases)
		if (match_wildcard(c.pat, c.str) != c.match)
			ktest_fail(t, __FILE__, __LINE__, "match_wildcard(\"%s\", \"%s\") != %d",
				   c.pat, c.str, c.match);
}

static void parser_glob_match(struct ktest *t)
{
	static const pattern_case cases[] = {
		{ "[a-c]x", "bx", true },
		{ "[!a-c]x", "bx", false },
		{ "[!a-c]x", "dx", true },
		{ "[]a]x", "]x", true },
		{ "[]a]x", "ax", true },
		{ "[a-]x", "-x", true },
		{ "[a-]x", "ax", true },
		{ "[ab", "[ab", true },      /* no closing "]": a literal "[" */
		{ "[ab", "a", false },
		{ "[a-", "[a-", true },      /* ends inside a range: literal too */
		{ "a\\*b", "a*b", true },
		{ "a\\*b", "axb", false },
		{ "?", "", false },
		{ "a*", "a/b/c", true },     /* "*" crosses "/" */
		{ "*.c", "dir/file.c", true },
		{ "*.c", "file.h", false },
		{ "[\xa0-\xff]", "\xe9", true }, /* bytes compare unsigned */
		{ "a*b*c", "abbbc", true },
		{ "*ab*cd", "xabyabcd", true },
		/* A class, even an inverted one, never matches the end of the string. */
		{ "[!a]", "", false },
		{ "x[!a]", "x", false },
		{ "*[!a]", "", false },
	};

	for (const auto &c : cases)
		if (glob_match(c.pat, c.str) != c.match)
			ktest_fail(t, __FILE__, __LINE__, "glob_match(\"%s\", \"%s\") != %d", c.pat,
				   c.str, c.match);
}

KTEST_SUITE(parser,
	    KTEST_CASE(parser_match_token_table),
	    KTEST_CASE(parser_match_token_captures),
	    KTEST_CASE(parser_match_numbers),
	    KTEST_CASE(parser_match_u64),
	    KTEST_CASE(parser_match_strlcpy),
	    KTEST_CASE(parser_match_wildcard),
	    KTEST_CASE(parser_glob_match));
