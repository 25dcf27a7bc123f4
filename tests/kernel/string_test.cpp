/* Byte-string routines: bounded copies, trimming, comparison, searching, escaping. */
#include <quarn/ktest.h>
#include <quarn/string_helpers.h>
#include <asm/page_types.h>

/* strscpy at every source alignment and many lengths: result, copy and untouched tail. */
static void string_strscpy_alignments(struct ktest *t)
{
	static char src[64] __aligned(8), dst[64] __aligned(8);

	for (int off = 0; off < 8; off++) {
		for (int len = 0; len < 24; len++) {
			for (int count = 1; count < 28; count++) {
				memset(src, 'x', sizeof(src));
				for (int i = 0; i < len; i++)
					src[off + i] = 'a' + i;
				src[off + len] = '\0';
				memset(dst, '#', sizeof(dst));

				ssize_t rv = strscpy(dst, src + off, count);
				bool fits = len < count;
				int copied = fits ? len : count - 1;
				bool ok = rv == (fits ? len : -E2BIG) && !memcmp(dst, src + off, copied) &&
					  dst[copied] == '\0';
				/* Nothing is written at or past count. */
				for (int i = count; i < (int)sizeof(dst); i++)
					ok = ok && dst[i] == '#';
				if (!ok) {
					ktest_fail(t, __FILE__, __LINE__,
						   "strscpy off %d len %d count %d: rv %zd", off, len, count,
						   rv);
					return;
				}
			}
		}
	}
}

static void string_strscpy_edges(struct ktest *t)
{
	char buf[8];

	KEXPECT_EQ(t, strscpy(buf, "abc", 4), 3);
	KEXPECT_STREQ(t, buf, "abc");
	KEXPECT_EQ(t, strscpy(buf, "abc", 3), -E2BIG);
	KEXPECT_STREQ(t, buf, "ab");
	memset(buf, '#', sizeof(buf));
	KEXPECT_EQ(t, strscpy(buf, "abc", 0), -E2BIG);
	KEXPECT_EQ(t, buf[0], '#');

	memset(buf, '#', sizeof(buf));
	KEXPECT_EQ(t, strscpy_pad(buf, "ab", 8), 2);
	KEXPECT_MEMEQ(t, buf, "ab\0\0\0\0\0\0", 8);
	memset(buf, '#', sizeof(buf));
	KEXPECT_EQ(t, strscpy_pad(buf, "abcdefghij", 8), -E2BIG);
	KEXPECT_MEMEQ(t, buf, "abcdefg", 8);

	/* A source that ends just before a page boundary: the word loop must stop at it. */
	static char page[2 * PAGE_SIZE] __aligned(PAGE_SIZE);
	char *tail = page + PAGE_SIZE - 3;
	memcpy(tail, "hi", 3);
	KEXPECT_EQ(t, strscpy(buf, tail, sizeof(buf)), 2);
	KEXPECT_STREQ(t, buf, "hi");
}

static void string_bounded_copies(struct ktest *t)
{
	char buf[8];

	memset(buf, '#', sizeof(buf));
	KEXPECT_EQ(t, strlcpy(buf, "abcdefghij", 4), 10u);
	KEXPECT_MEMEQ(t, buf, "abc\0#", 5);
	KEXPECT_EQ(t, strlcpy(buf, "x", 0), 1u);
	KEXPECT_EQ(t, buf[0], 'a');

	strcpy(buf, "ab");
	KEXPECT_EQ(t, strlcat(buf, "cdefgh", 6), 8u);
	KEXPECT_STREQ(t, buf, "abcde");

	memset(buf, '#', sizeof(buf));
	strncpy(buf, "ab", 5);
	KEXPECT_MEMEQ(t, buf, "ab\0\0\0#", 6);
	strncpy(buf, "abcdefgh", 3);
	KEXPECT_MEMEQ(t, buf, "abc\0\0#", 6);

	strcpy(buf, "ab");
	strncat(buf, "cdefg", 2);
	KEXPECT_STREQ(t, buf, "abcd");
	KEXPECT_EQ(t, stpcpy(buf, "xyz"), buf + 3);
}

static void string_trim_and_spaces(struct ktest *t)
{
	char s1[] = "  \t hello world \n\v ";
	char s2[] = "   ";
	char s3[] = "x";
	/* 0xa0 (no-break space) counts as white space. */
	char s4[] = "\xa0 y\xa0";

	KEXPECT_STREQ(t, strim(s1), "hello world");
	KEXPECT_STREQ(t, strim(s2), "");
	KEXPECT_STREQ(t, strim(s3), "x");
	KEXPECT_STREQ(t, strim(s4), "y");
	KEXPECT_STREQ(t, skip_spaces("\n\t x "), "x ");
	KEXPECT_STREQ(t, skip_spaces(""), "");
}

static void string_compare(struct ktest *t)
{
	KEXPECT_EQ(t, strcmp("abc", "abc"), 0);
	KEXPECT_EQ(t, strcmp("abc", "abd"), -1);
	KEXPECT_EQ(t, strcmp("abc", "ab"), 1);
	/* Bytes compare as unsigned. */
	KEXPECT_EQ(t, strcmp("\xff", "a"), 1);
	KEXPECT_EQ(t, strncmp("abcX", "abcY", 3), 0);
	KEXPECT_EQ(t, strcasecmp("HeLLo", "hello"), 0);
	KEXPECT_LT(t, strcasecmp("abc", "ABD"), 0);
	KEXPECT_EQ(t, strncasecmp("ABCx", "abcy", 3), 0);
	KEXPECT_EQ(t, strncasecmp("ab", "ABC", 3), -'C');
	KEXPECT_LT(t, memcmp("\x01\x80", "\x01\x90", 2), 0);
	KEXPECT_EQ(t, memcmp("same", "same", 4), 0);

	KEXPECT_TRUE(t, sysfs_streq("word", "word"));
	KEXPECT_TRUE(t, sysfs_streq("word", "word\n"));
	KEXPECT_TRUE(t, sysfs_streq("word\n", "word"));
	KEXPECT_FALSE(t, sysfs_streq("word", "word\n\n"));
	KEXPECT_FALSE(t, sysfs_streq("word", "wor"));

	static const char *const modes[] = { "off", "on", "auto", nullptr, "hidden" };
	KEXPECT_EQ(t, match_string(modes, ARRAY_SIZE(modes), "auto"), 2);
	KEXPECT_EQ(t, match_string(modes, ARRAY_SIZE(modes), "auto\n"), -EINVAL);
	/* A null entry ends the search. */
	KEXPECT_EQ(t, match_string(modes, ARRAY_SIZE(modes), "hidden"), -EINVAL);
	KEXPECT_EQ(t, sysfs_match_string(modes, "auto\n"), 2);
	KEXPECT_EQ(t, match_string(modes, 1, "on"), -EINVAL);
}

static void string_search(struct ktest *t)
{
	const char *s = "hello, world";

	KEXPECT_EQ(t, strchr(s, 'o'), s + 4);
	KEXPECT_EQ(t, strrchr(s, 'o'), s + 8);
	KEXPECT_EQ(t, strchr(s, '\0'), s + 12);
	KEXPECT_EQ(t, strchr(s, 'z'), (char *)nullptr);
	KEXPECT_EQ(t, strchrnul(s, 'z'), s + 12);
	KEXPECT_EQ(t, strnchr(s, 4, 'o'), (char *)nullptr);
	KEXPECT_EQ(t, strnchr(s, 5, 'o'), s + 4);
	KEXPECT_EQ(t, strstr(s, "world"), s + 7);
	KEXPECT_EQ(t, strstr(s, ""), s);
	KEXPECT_EQ(t, strstr(s, "worlds"), (char *)nullptr);
	KEXPECT_EQ(t, strnstr(s, "world", 11), (char *)nullptr);
	KEXPECT_EQ(t, strnstr(s, "world", 12), s + 7);
	KEXPECT_EQ(t, strpbrk(s, " ,"), s + 5);
	KEXPECT_EQ(t, strspn(s, "hel"), 4u);
	KEXPECT_EQ(t, strcspn(s, ",w"), 5u);
	KEXPECT_EQ(t, strlen(s), 12u);
	KEXPECT_EQ(t, strnlen(s, 5), 5u);
	KEXPECT_EQ(t, strnlen(s, 50), 12u);
	KEXPECT_EQ(t, memchr(s, 'w', 12), (void *)(s + 7));
	KEXPECT_EQ(t, memchr(s, 'w', 7), (void *)nullptr);

	u8 fill[16];
	memset(fill, 0x11, sizeof(fill));
	KEXPECT_EQ(t, memchr_inv(fill, 0x11, sizeof(fill)), (void *)nullptr);
	fill[9] = 0;
	KEXPECT_EQ(t, memchr_inv(fill, 0x11, sizeof(fill)), (void *)(fill + 9));
	KEXPECT_EQ(t, memscan(fill, 0x22, sizeof(fill)), (void *)(fill + 16));

	char list[] = "a,b,,c";
	char *cur = list;
	const char *want[] = { "a", "b", "", "c" };
	for (const char *w : want)
		KEXPECT_STREQ(t, strsep(&cur, ","), w);
	KEXPECT_EQ(t, cur, (char *)nullptr);
	KEXPECT_EQ(t, strsep(&cur, ","), (char *)nullptr);

	char path[] = "a/b/c";
	KEXPECT_EQ(t, strreplace(path, '/', '.'), path + 5);
	KEXPECT_STREQ(t, path, "a.b.c");
}

struct escape_case {
	const char *in;
	size_t len;
	unsigned int flags;
	const char *only;
	const char *out;
};

static void string_escape(struct ktest *t)
{
	static const escape_case cases[] = {
		{ "\ta", 2, ESCAPE_ANY_NP, nullptr, "\\ta" },
		{ "\a\x1b\\", 3, ESCAPE_SPECIAL, nullptr, "\\a\\e\\\\" },
		{ "\0x", 2, ESCAPE_NULL, nullptr, "\\0x" },
		{ "\xff", 1, ESCAPE_OCTAL, nullptr, "\\377" },
		{ "\xffz", 2, ESCAPE_HEX, nullptr, "\\xff\\x7a" },
		{ "ab\n", 3, ESCAPE_SPACE, "\n", "ab\\n" },
		{ "a\tb\n", 4, ESCAPE_SPACE, "\t", "a\\tb\n" },
		{ "\x01", 1, ESCAPE_SPACE, nullptr, "\x01" },
	};
	char out[32];

	for (const escape_case &c : cases) {
		memset(out, 0, sizeof(out));
		int n = string_escape_mem(c.in, c.len, out, sizeof(out), c.flags, c.only);
		if (n != (int)strlen(c.out) || strcmp(out, c.out))
			ktest_fail(t, __FILE__, __LINE__, "escape of \"%s\": \"%s\" (%d)", c.out, out, n);
	}

	/* Output beyond the room is counted, never written. */
	memset(out, '#', sizeof(out));
	KEXPECT_EQ(t, string_escape_mem("\t\t\t", 3, out, 3, ESCAPE_SPACE, nullptr), 6);
	KEXPECT_MEMEQ(t, out, "\\t\\#", 4);
}

KTEST_SUITE(string,
	    KTEST_CASE(string_strscpy_alignments),
	    KTEST_CASE(string_strscpy_edges),
	    KTEST_CASE(string_bounded_copies),
	    KTEST_CASE(string_trim_and_spaces),
	    KTEST_CASE(string_compare),
	    KTEST_CASE(string_search),
	    KTEST_CASE(string_escape));
