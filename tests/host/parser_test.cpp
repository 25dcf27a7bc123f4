/* Option-token tables, their converters and the wildcard and glob matchers, on the host. */
#include <gtest/gtest.h>
#include <string>
#include "kernel_bridge.h"

namespace {

enum { OPT_UID = 1, OPT_MODE, OPT_NAME, OPT_SIZE, OPT_RO, OPT_ERR };

struct Matched {
	int token;
	std::string arg;
};

Matched match(const char *text)
{
	char arg[64];
	int token = host_match_option(text, arg, sizeof(arg));
	return { token, arg };
}

TEST(MatchToken, PicksTheRowAndCapturesItsArgument)
{
	const struct {
		const char *text;
		int token;
		const char *arg;
	} cases[] = {
		{ "uid=1000", OPT_UID, "1000" }, { "mode=0755", OPT_MODE, "0755" },
		{ "name=root", OPT_NAME, "root" }, { "size=1fF", OPT_SIZE, "1fF" },
		{ "ro", OPT_RO, "" },
		/* A pattern must match the whole text; a conversion needs at least one digit. */
		{ "rox", OPT_ERR, "" }, { "uid=", OPT_ERR, "" }, { "uid=12a", OPT_ERR, "" },
		{ "mode=8", OPT_ERR, "" }, { "", OPT_ERR, "" },
	};
	for (const auto &c : cases) {
		Matched m = match(c.text);
		EXPECT_EQ(m.token, c.token) << c.text;
		if (c.token != OPT_ERR) {
			EXPECT_EQ(m.arg, c.arg) << c.text;
		}
	}
}

TEST(MatchConverters, NumbersInEachBaseAndTheirErrors)
{
	int v = -1;
	EXPECT_EQ(host_match_number("-42", 10, &v), 0);
	EXPECT_EQ(v, -42);
	EXPECT_EQ(host_match_number("755", 8, &v), 0);
	EXPECT_EQ(v, 0755);
	EXPECT_EQ(host_match_number("7fffffff", 16, &v), 0);
	EXPECT_EQ(v, 0x7fffffff);
	EXPECT_EQ(host_match_number("2147483648", 10, &v), -host_ERANGE);
	EXPECT_EQ(host_match_number("x", 10, &v), -host_EINVAL);

	char buf[4];
	EXPECT_EQ(host_match_strlcpy("abcdef", buf, sizeof(buf)), 6u);
	EXPECT_STREQ(buf, "abc");
}

TEST(Kstrtox, StrictConversions)
{
	const struct {
		const char *text;
		unsigned int base;
		int ret;
		unsigned long long value;
	} cases[] = {
		{ "0", 10, 0, 0 },       { "18446744073709551615", 10, 0, ~0ULL },
		{ "0x1F", 0, 0, 31 },    { "017", 0, 0, 15 },     { "12\n", 10, 0, 12 },
		{ "+5", 10, 0, 5 },      { "18446744073709551616", 10, -host_ERANGE, 0 },
		{ "12\n\n", 10, -host_EINVAL, 0 }, { "", 10, -host_EINVAL, 0 },
		{ "-1", 10, -host_EINVAL, 0 },       { "0x", 16, -host_EINVAL, 0 },
		{ "1 ", 10, -host_EINVAL, 0 },
	};
	for (const auto &c : cases) {
		unsigned long long v = 77;
		EXPECT_EQ(host_kstrtoull(c.text, c.base, &v), c.ret) << c.text;
		EXPECT_EQ(v, c.ret ? 77 : c.value) << c.text;
	}
	int i = 0;
	EXPECT_EQ(host_kstrtoint("-2147483648", 10, &i), 0);
	EXPECT_EQ(i, -2147483647 - 1);
	EXPECT_EQ(host_kstrtoint("2147483648", 10, &i), -host_ERANGE);
}

TEST(MatchWildcard, StarAndQuestionMark)
{
	EXPECT_TRUE(host_match_wildcard("*", ""));
	EXPECT_TRUE(host_match_wildcard("a*c", "abbbc"));
	EXPECT_TRUE(host_match_wildcard("a?c", "abc"));
	EXPECT_TRUE(host_match_wildcard("*.log", "boot.log"));
	EXPECT_FALSE(host_match_wildcard("a?c", "ac"));
	EXPECT_FALSE(host_match_wildcard("*.log", "boot.log.1"));
	EXPECT_FALSE(host_match_wildcard("abc", "ab"));
}

TEST(GlobMatch, ClassesRangesAndEscapes)
{
	const struct {
		const char *pat, *str;
		bool match;
	} cases[] = {
		{ "[a-c]x", "bx", true },  { "[a-c]x", "dx", false }, { "[!a-c]x", "dx", true },
		{ "[]]", "]", true },      { "[a-]", "-", true },     { "\\*", "*", true },
		{ "\\*", "a", false },     { "*a*b", "xaxb", true },  { "*a*b", "xaxbx", false },
		{ "??", "a", false },      { "", "", true },
	};
	for (const auto &c : cases)
		EXPECT_EQ(host_glob_match(c.pat, c.str), c.match) << c.pat << " vs " << c.str;
}

} // namespace
