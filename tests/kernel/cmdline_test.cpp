/*
 * Command-line parsing: the option-string parsers, parse_args with typed parameters of every
 * type, early and ordinary boot options, and the routing of unclaimed options to the first
 * program's arguments and environment (with the limits that make start-up panic).
 */
#include <quarn/ktest.h>
#include <quarn/init.h>
#include <quarn/params.h>
#include <quarn/moduleparam.h>
#include <asm/cmdline.h>
#include <asm/page_types.h>

/* --- boot-option records of this file (also reachable from the real boot line) ---------- */

static int test_early_calls;
static char test_early_val[32];
static int test_early_both_calls;
static int test_setup_calls;
static char test_setup_val[32];
static int test_both_setup_calls;

static void record_text(char *dst, size_t n, const char *val)
{
	strlcpy(dst, val ? val : "(none)", n);
}

/* An early option; the value "bad" is malformed. */
static int test_early_handler(char *val)
{
	test_early_calls++;
	record_text(test_early_val, sizeof(test_early_val), val);
	return val && !strcmp(val, "bad") ? -EINVAL : 0;
}
early_param("cmdline_test_early", test_early_handler);

static int test_setup_handler(char *val)
{
	test_setup_calls++;
	record_text(test_setup_val, sizeof(test_setup_val), val);
	return 1;
}
__setup("cmdline_test_setup=", test_setup_handler);

/* One name with an early and an ordinary record: both run, each in its pass. */
static int test_both_early(char *val)
{
	test_early_both_calls++;
	return 0;
}
early_param("cmdline_test_both", test_both_early);

static int test_both_setup(char *val)
{
	test_both_setup_calls++;
	return 0; /* not consumed here: the early record still claims the option */
}
__setup("cmdline_test_both", test_both_setup);

__setup_param("cmdline_test_obsolete", cmdline_test_obsolete, nullptr, 0);

/* A device-level parameter: set by the level pass just before the device initcalls. */
static int test_level_val;
__level_param_cb(cmdline_test_level, &param_ops_int, &test_level_val, 0644, 6);

/* --- helpers ---------------------------------------------------------------------------- */

struct seen_option {
	char param[48];
	char val[48];
	bool has_val;
	size_t val_len;
};

static struct seen_option seen[64];
static int nseen;

static int record_unknown(char *param, char *val, const char *doing, void *arg)
{
	if (nseen < (int)ARRAY_SIZE(seen)) {
		struct seen_option *s = &seen[nseen];
		strlcpy(s->param, param, sizeof(s->param));
		s->has_val = val != nullptr;
		strlcpy(s->val, val ? val : "", sizeof(s->val));
		s->val_len = val ? strlen(val) : 0;
	}
	nseen++;
	return 0;
}

static char line[4200];

/* Parse `text` from a writable copy. */
static char *parse_text(const char *text, const struct kernel_param *params, unsigned num,
			s16 min_level, s16 max_level,
			int (*unknown)(char *, char *, const char *, void *))
{
	strlcpy(line, text, sizeof(line));
	nseen = 0;
	return parse_args("test", line, params, num, min_level, max_level, nullptr, unknown);
}

/* The start-up state that unclaimed options change, saved around each case that touches it. */
struct init_state {
	const char *argv[MAX_INIT_ARGS + 2];
	const char *envp[MAX_INIT_ENVS + 2];
	const char *panic_later, *panic_param, *execute_command, *ramdisk_execute_command;
	bool rodata_enabled;
	int reset_devices;
};

static struct init_state saved_state;

static void init_state_save_and_reset(void)
{
	memcpy(saved_state.argv, argv_init, sizeof(saved_state.argv));
	memcpy(saved_state.envp, envp_init, sizeof(saved_state.envp));
	saved_state.panic_later = panic_later;
	saved_state.panic_param = panic_param;
	saved_state.execute_command = execute_command;
	saved_state.ramdisk_execute_command = ramdisk_execute_command;
	saved_state.rodata_enabled = rodata_enabled;
	saved_state.reset_devices = reset_devices;

	memset(argv_init, 0, sizeof(saved_state.argv));
	memset(envp_init, 0, sizeof(saved_state.envp));
	argv_init[0] = "init";
	envp_init[0] = "HOME=/";
	envp_init[1] = "TERM=quarn";
	panic_later = panic_param = nullptr;
	execute_command = ramdisk_execute_command = nullptr;
	rodata_enabled = true;
	reset_devices = 0;
}

static void init_state_restore(void)
{
	memcpy(argv_init, saved_state.argv, sizeof(saved_state.argv));
	memcpy(envp_init, saved_state.envp, sizeof(saved_state.envp));
	panic_later = saved_state.panic_later;
	panic_param = saved_state.panic_param;
	execute_command = saved_state.execute_command;
	ramdisk_execute_command = saved_state.ramdisk_execute_command;
	rodata_enabled = saved_state.rodata_enabled;
	reset_devices = saved_state.reset_devices;
}

/* Compare a NULL-terminated table with the expected strings (and its terminator). */
static void expect_table(struct ktest *t, const char *const *table, const char *const *expect,
			 unsigned n)
{
	for (unsigned i = 0; i < n; i++)
		KEXPECT_STREQ(t, table[i], expect[i]);
	KEXPECT_TRUE(t, table[n] == nullptr);
}

/* Main pass and init-argument pass, as start-up runs them. */
static void boot_parse(const char *text)
{
	strlcpy(line, text, sizeof(line));
	char *after = parse_args("Booting kernel", line, nullptr, 0, -1, -1, nullptr, unknown_bootoption);
	if (!IS_ERR_OR_NULL(after))
		parse_args("Setting init args", after, nullptr, 0, -1, -1, nullptr, set_init_arg);
}

/* --- the real boot line ----------------------------------------------------------------- */

/*
 * The test boot passes "cmdline_test_early=boot cmdline_test_setup=boot cmdline_test_level=7
 * -- cmdline_after": the early pass, the main pass, the device-level pass and the init
 * arguments all had to reach their handlers during start-up.
 */
static void boot_line_reached_handlers(struct ktest *t)
{
	if (!strstr(saved_command_line, "cmdline_test_early=boot")) {
		pr_info("ktest:     boot line without the cmdline test options: nothing to check\n");
		return;
	}
	KEXPECT_EQ(t, test_early_calls, 1);
	KEXPECT_STREQ(t, test_early_val, "boot");
	KEXPECT_EQ(t, test_setup_calls, 1);
	KEXPECT_STREQ(t, test_setup_val, "boot");
	KEXPECT_EQ(t, test_level_val, 7);

	bool after_found = false;
	for (int i = 1; argv_init[i]; i++)
		after_found |= !strcmp(argv_init[i], "cmdline_after");
	KEXPECT_TRUE(t, after_found);
	for (int i = 0; envp_init[i]; i++) {
		KEXPECT_FALSE(t, strstarts(envp_init[i], "cmdline_test_"));
		KEXPECT_FALSE(t, strstarts(envp_init[i], "initcall_debug"));
	}

	/* The early pass runs once: a second call changes nothing. */
	parse_early_param();
	KEXPECT_EQ(t, test_early_calls, 1);
}

/* --- next_arg ----------------------------------------------------------------------------- */

static void next_arg_splits_options(struct ktest *t)
{
	static const struct {
		const char *in, *param, *val, *rest;
	} cases[] = {
		{ "foo=\"a b\" c", "foo", "a b", "c" },
		{ "\"quoted all\" x", "quoted all", nullptr, "x" },
		{ "\"k=v w\"", "k", "v w", "" },
		{ "=x", "=x", nullptr, "" },
		{ "a==b", "a", "=b", "" },
		{ "foo=", "foo", "", "" },
		{ "foo=\"unterminated rest", "foo", "unterminated rest", "" },
		{ "\"open all", "open all", nullptr, "" },
		{ "\"", "", nullptr, "" },
		{ "foo=\"", "foo", "", "" },
		{ "x\t\n\v\f\r y", "x", nullptr, "y" },
		{ "a\"b c\"d e", "a\"b c\"d", nullptr, "e" },
		{ "--", "--", nullptr, "" },
	};
	for (const auto &c : cases) {
		char buf[64], *param, *val;
		strlcpy(buf, c.in, sizeof(buf));
		char *rest = next_arg(buf, &param, &val);
		if (!KEXPECT_STREQ(t, param, c.param))
			pr_info("ktest:     input: %s\n", c.in);
		if (c.val)
			KEXPECT_STREQ(t, val, c.val);
		else
			KEXPECT_TRUE(t, val == nullptr);
		KEXPECT_STREQ(t, rest, c.rest);
	}
}

/* --- get_option / get_options / memparse / parse_option_str ------------------------------- */

static void get_option_results(struct ktest *t)
{
	static const struct {
		const char *in;
		int ret, value;
		const char *rest;
	} cases[] = {
		{ "12,13", 2, 12, "13" },  { "12-15", 3, 12, "-15" }, { "12x", 1, 12, "x" },
		{ "x", 0, -1, "x" },       { "", 0, -1, "" },         { "-5", 1, -5, "" },
		{ "0x10,", 2, 16, "" },    { "010", 1, 8, "" },
	};
	for (const auto &c : cases) {
		char buf[16];
		strlcpy(buf, c.in, sizeof(buf));
		char *p = buf;
		int v = -1;
		KEXPECT_EQ(t, get_option(&p, &v), c.ret);
		KEXPECT_EQ(t, v, c.value);
		KEXPECT_STREQ(t, p, c.rest);
	}
	char *null_str = nullptr;
	int v = 0;
	KEXPECT_EQ(t, get_option(&null_str, &v), 0);
}

static void get_options_lists_and_ranges(struct ktest *t)
{
	static const struct {
		const char *in;
		int nints, count;
		int values[8];
	} cases[] = {
		{ "1,3-6,10", 10, 6, { 1, 3, 4, 5, 6, 10 } },
		{ "1,2", 10, 2, { 1, 2 } },
		{ "5,6,7,8,9", 3, 2, { 5, 6 } },
		{ "5-5", 4, 1, { 5 } },
		{ "6-3", 4, 0, {} },
		{ "", 4, 0, {} },
		{ "7", 1, 0, {} },
	};
	for (const auto &c : cases) {
		int ints[10];
		memset(ints, 0xff, sizeof(ints));
		get_options(c.in, c.nints, ints);
		KEXPECT_EQ(t, ints[0], c.count);
		for (int i = 0; i < c.count; i++)
			KEXPECT_EQ(t, ints[i + 1], c.values[i]);
	}
}

/* A range longer than the room left counts only what was stored: ints[0] stays in the array. */
static void get_options_range_past_end_counts_stored(struct ktest *t)
{
	int ints[6];
	memset(ints, 0x5a, sizeof(ints));
	get_options("1-100", 4, ints);
	KEXPECT_EQ(t, ints[0], 3);
	KEXPECT_EQ(t, ints[1], 1);
	KEXPECT_EQ(t, ints[2], 2);
	KEXPECT_EQ(t, ints[3], 3);
	KEXPECT_EQ(t, ints[4], 0x5a5a5a5a); /* nothing written past nints entries */

	memset(ints, 0x5a, sizeof(ints));
	get_options("9,1-1000000000,4", 5, ints);
	KEXPECT_EQ(t, ints[0], 4);
	KEXPECT_EQ(t, ints[1], 9);
	KEXPECT_EQ(t, ints[4], 3);
	KEXPECT_EQ(t, ints[5], 0x5a5a5a5a);
}

static void memparse_suffixes(struct ktest *t)
{
	static const struct {
		const char *in;
		unsigned long long value;
		const char *rest;
	} cases[] = {
		{ "4k", 4096, "" },
		{ "1G", 1073741824ULL, "" },
		{ "0x10M", 16777216ULL, "" },
		{ "12q", 12, "q" },
		{ "3t,", 3ULL << 40, "," },
		{ "2P", 2ULL << 50, "" },
		{ "1e", 1ULL << 60, "" },
		{ "010", 8, "" },
		{ "", 0, "" },
	};
	for (const auto &c : cases) {
		char *end = nullptr;
		KEXPECT_EQ(t, memparse(c.in, &end), c.value);
		KEXPECT_STREQ(t, end, c.rest);
	}
	KEXPECT_EQ(t, memparse("5K", nullptr), 5120ULL);
}

static void parse_option_str_items(struct ktest *t)
{
	KEXPECT_TRUE(t, parse_option_str("a,bb,c", "bb"));
	KEXPECT_TRUE(t, parse_option_str("a,bb,c", "c"));
	KEXPECT_TRUE(t, parse_option_str("a", "a"));
	KEXPECT_FALSE(t, parse_option_str("a,bbb,c", "bb"));
	KEXPECT_FALSE(t, parse_option_str("abc", "ab"));
	KEXPECT_FALSE(t, parse_option_str("", "a"));
}

/* --- the raw scanners for early code -------------------------------------------------------- */

static char long_cmdline[3100];

static void raw_scanners(struct ktest *t)
{
	KEXPECT_EQ(t, cmdline_find_option_bool("cars car", "car"), 6);
	KEXPECT_EQ(t, cmdline_find_option_bool("cart", "car"), 0);
	KEXPECT_EQ(t, cmdline_find_option_bool("ca car", "car"), 4);
	KEXPECT_EQ(t, cmdline_find_option_bool("  nopti", "nopti"), 3);
	KEXPECT_EQ(t, cmdline_find_option_bool("car=1", "car"), 0);
	KEXPECT_EQ(t, cmdline_find_option_bool(nullptr, "car"), -1);

	char buf[8];
	KEXPECT_EQ(t, cmdline_find_option("console=a console=ttyS0", "console", buf, sizeof(buf)), 5);
	KEXPECT_STREQ(t, buf, "ttyS0");
	KEXPECT_EQ(t, cmdline_find_option("console=0123456789 x", "console", buf, sizeof(buf)), 10);
	KEXPECT_STREQ(t, buf, "0123456");
	KEXPECT_EQ(t, cmdline_find_option("xconsole=1 consolex=2", "console", buf, sizeof(buf)), -1);
	KEXPECT_EQ(t, cmdline_find_option("console= b", "console", buf, sizeof(buf)), 0);
	KEXPECT_STREQ(t, buf, "");
	KEXPECT_EQ(t, cmdline_find_option(nullptr, "console", buf, sizeof(buf)), -1);

	/* Only the first COMMAND_LINE_SIZE characters are looked at. */
	memset(long_cmdline, 'x', sizeof(long_cmdline) - 1);
	long_cmdline[sizeof(long_cmdline) - 1] = '\0';
	memcpy(long_cmdline + 2100, " car console=late ", 18);
	KEXPECT_EQ(t, cmdline_find_option_bool(long_cmdline, "car"), 0);
	KEXPECT_EQ(t, cmdline_find_option(long_cmdline, "console", buf, sizeof(buf)), -1);
	memcpy(long_cmdline + 1000, " car console=mid ", 17);
	KEXPECT_EQ(t, cmdline_find_option_bool(long_cmdline, "car"), 1002);
	KEXPECT_EQ(t, cmdline_find_option(long_cmdline, "console", buf, sizeof(buf)), 3);
	KEXPECT_STREQ(t, buf, "mid");
}

KTEST_SUITE(option_parsers, KTEST_CASE(next_arg_splits_options), KTEST_CASE(get_option_results),
	    KTEST_CASE(get_options_lists_and_ranges),
	    KTEST_CASE(get_options_range_past_end_counts_stored), KTEST_CASE(memparse_suffixes),
	    KTEST_CASE(parse_option_str_items), KTEST_CASE(raw_scanners));

/* --- parse_args ---------------------------------------------------------------------------- */

static void parameq_dash_underscore(struct ktest *t)
{
	KEXPECT_TRUE(t, parameq("foo-bar", "foo_bar"));
	KEXPECT_TRUE(t, parameq("foo_bar", "foo-bar"));
	KEXPECT_FALSE(t, parameq("foo", "foo_"));
	KEXPECT_FALSE(t, parameq("foo_", "foo"));
	KEXPECT_TRUE(t, parameqn("abc", "abd", 2));
	KEXPECT_FALSE(t, parameqn("abc", "abd", 3));
	KEXPECT_TRUE(t, parameqn("x", "y", 0));
	KEXPECT_TRUE(t, parameqn("ab", "ab", 10));
}

static void parse_args_quotes_and_double_dash(struct ktest *t)
{
	char *rest = parse_text("  a=1 b=\"x y\" \"c=3 4\" d  e=\"open -- f", nullptr, 0, -1, -1,
				record_unknown);
	KEXPECT_TRUE(t, rest == nullptr);
	KASSERT_EQ(t, nseen, 5);
	KEXPECT_STREQ(t, seen[0].param, "a");
	KEXPECT_STREQ(t, seen[0].val, "1");
	KEXPECT_STREQ(t, seen[1].param, "b");
	KEXPECT_STREQ(t, seen[1].val, "x y");
	KEXPECT_STREQ(t, seen[2].param, "c");
	KEXPECT_STREQ(t, seen[2].val, "3 4");
	KEXPECT_STREQ(t, seen[3].param, "d");
	KEXPECT_FALSE(t, seen[3].has_val);
	/* An unterminated quote swallows the rest, "--" included. */
	KEXPECT_STREQ(t, seen[4].param, "e");
	KEXPECT_STREQ(t, seen[4].val, "open -- f");

	rest = parse_text("a -- b  c=\"d e\"", nullptr, 0, -1, -1, record_unknown);
	KEXPECT_EQ(t, nseen, 1);
	KEXPECT_STREQ(t, rest, "b  c=\"d e\"");

	/* "--" ends options only without a value; at the very end it leaves empty text. */
	rest = parse_text("--=x a --", nullptr, 0, -1, -1, record_unknown);
	KASSERT_EQ(t, nseen, 2);
	KEXPECT_STREQ(t, seen[0].param, "--");
	KEXPECT_STREQ(t, seen[0].val, "x");
	KEXPECT_STREQ(t, rest, "");

	KEXPECT_TRUE(t, parse_text("   ", nullptr, 0, -1, -1, record_unknown) == nullptr);
	KEXPECT_EQ(t, nseen, 0);
}

static int test_int;
static int set_returns_one(const char *val, const struct kernel_param *kp)
{
	return 1;
}
static const struct kernel_param_ops positive_ops = { 0, set_returns_one, nullptr, nullptr };
static char small_string[8];
static const struct kparam_string small_kps = { sizeof(small_string), small_string };
static const struct kernel_param error_params[] = {
	{ "tint", nullptr, &param_ops_int, 0644, -1, 0, { &test_int } },
	{ "positive", nullptr, &positive_ops, 0644, -1, 0, { &test_int } },
	{ "tstr", nullptr, &param_ops_string, 0644, -1, 0, { (void *)&small_kps } },
};

/*
 * A failing option is reported and parsing goes on; the last error is the result. After a
 * "--" the first program's arguments are returned even when an option before it failed.
 */
static void parse_args_errors(struct ktest *t)
{
	test_int = 0;
	char *ret = parse_text("tint=abc tint=5 x", error_params, ARRAY_SIZE(error_params), -1, -1,
			       record_unknown);
	KEXPECT_EQ(t, PTR_ERR(ret), (long)-EINVAL);
	KEXPECT_EQ(t, test_int, 5);
	KEXPECT_EQ(t, nseen, 1);

	ret = parse_text("tint=abc x -- single y", error_params, ARRAY_SIZE(error_params), -1, -1,
			 record_unknown);
	KEXPECT_FALSE(t, IS_ERR_OR_NULL(ret));
	if (!IS_ERR_OR_NULL(ret))
		KEXPECT_STREQ(t, ret, "single y");

	ret = parse_text("nosuch=1", error_params, ARRAY_SIZE(error_params), -1, -1, nullptr);
	KEXPECT_EQ(t, PTR_ERR(ret), (long)-ENOENT);
	ret = parse_text("tstr=12345678", error_params, ARRAY_SIZE(error_params), -1, -1, nullptr);
	KEXPECT_EQ(t, PTR_ERR(ret), (long)-ENOSPC);
	ret = parse_text("tint", error_params, ARRAY_SIZE(error_params), -1, -1, nullptr);
	KEXPECT_EQ(t, PTR_ERR(ret), (long)-EINVAL);

	/* A setter answering with a positive number failed too: never text, always an error. */
	ret = parse_text("positive=1 -- ", error_params, ARRAY_SIZE(error_params), -1, -1, nullptr);
	KEXPECT_STREQ(t, ret, "");
	ret = parse_text("positive=1", error_params, ARRAY_SIZE(error_params), -1, -1, nullptr);
	KEXPECT_TRUE(t, IS_ERR(ret));
	KEXPECT_EQ(t, PTR_ERR(ret), (long)-EINVAL);
}

/* --- typed parameters ------------------------------------------------------------------- */

union param_store {
	u8 b;
	s16 s;
	u16 us;
	int i;
	unsigned int ui;
	long l;
	unsigned long ul;
	unsigned long long ull;
	bool bo;
	const char *cp;
};

static char get_buf[PAGE_SIZE];

static void typed_parameters_table(struct ktest *t)
{
	static const struct {
		const struct kernel_param_ops *ops;
		const char *option;
		int ret;
		const char *get; /* after the option; NULL: not checked */
	} cases[] = {
		{ &param_ops_byte, "v=255", 0, "255\n" },
		{ &param_ops_byte, "v=256", -ERANGE, "0\n" },
		{ &param_ops_short, "v=-32768", 0, "-32768\n" },
		{ &param_ops_short, "v=32768", -ERANGE, "0\n" },
		{ &param_ops_ushort, "v=65535", 0, "65535\n" },
		{ &param_ops_ushort, "v=-1", -EINVAL, "0\n" },
		{ &param_ops_int, "v=0x10", 0, "16\n" },
		{ &param_ops_int, "v=10abc", -EINVAL, "0\n" },
		{ &param_ops_int, "v=2147483648", -ERANGE, "0\n" },
		{ &param_ops_int, "v=-2147483648", 0, "-2147483648\n" },
		{ &param_ops_int, "v=", -EINVAL, "0\n" },
		{ &param_ops_int, "v", -EINVAL, "0\n" },
		{ &param_ops_uint, "v=4294967295", 0, "4294967295\n" },
		{ &param_ops_uint, "v=-1", -EINVAL, "0\n" },
		{ &param_ops_long, "v=-9223372036854775808", 0, "-9223372036854775808\n" },
		{ &param_ops_ulong, "v=0777", 0, "511\n" },
		{ &param_ops_ullong, "v=18446744073709551615", 0, "18446744073709551615\n" },
		{ &param_ops_ullong, "v=18446744073709551616", -ERANGE, "0\n" },
		{ &param_ops_bool, "v", 0, "Y\n" },
		{ &param_ops_bool, "v=n", 0, "N\n" },
		{ &param_ops_bool, "v=1", 0, "Y\n" },
		{ &param_ops_bool, "v=x", -EINVAL, "N\n" },
		{ &param_ops_invbool, "v", -EINVAL, "Y\n" },
		{ &param_ops_invbool, "v=y", 0, "Y\n" },
		{ &param_ops_invbool, "v=0", 0, "N\n" },
		{ &param_ops_bint, "v", 0, "1\n" },
		{ &param_ops_bint, "v=0", 0, "0\n" },
		{ &param_ops_bool_enable_only, "v", 0, "Y\n" },
		{ &param_ops_charp, "v=hello", 0, "hello\n" },
		{ &param_ops_charp, "v", -EINVAL, nullptr },
	};
	for (const auto &c : cases) {
		union param_store store;
		memset(&store, 0, sizeof(store));
		const struct kernel_param kp = { "v", nullptr, c.ops, 0644, -1, 0, { &store } };
		char *ret = parse_text(c.option, &kp, 1, -1, -1, nullptr);
		if (!KEXPECT_EQ(t, PTR_ERR(ret), (long)c.ret))
			pr_info("ktest:     option: %s\n", c.option);
		if (c.get) {
			KEXPECT_EQ(t, c.ops->get(get_buf, &kp), (int)strlen(c.get));
			if (!KEXPECT_STREQ(t, get_buf, c.get))
				pr_info("ktest:     option: %s\n", c.option);
		}
	}
}

static void bool_enable_only_stays_on(struct ktest *t)
{
	bool v = false;
	const struct kernel_param kp = { "v", nullptr, &param_ops_bool_enable_only, 0644, -1, 0, { &v } };
	KEXPECT_EQ(t, param_set_bool_enable_only("N", &kp), 0);
	KEXPECT_FALSE(t, v);
	KEXPECT_EQ(t, param_set_bool_enable_only("Y", &kp), 0);
	KEXPECT_TRUE(t, v);
	KEXPECT_EQ(t, param_set_bool_enable_only("N", &kp), -EROFS);
	KEXPECT_TRUE(t, v);
	KEXPECT_EQ(t, param_set_bool_enable_only("Y", &kp), 0);
	KEXPECT_EQ(t, param_set_bool_enable_only("maybe", &kp), -EINVAL);
	KEXPECT_TRUE(t, v);
}

static char long_value[1100 + 8];

/* A charp of 1,024 characters is taken; 1,025 are refused and the old value stays. */
static void strings_that_overflow(struct ktest *t)
{
	const char *cp = nullptr;
	const struct kernel_param kp = { "cp", nullptr, &param_ops_charp, 0644, -1, 0, { &cp } };

	memset(long_value, 'a', 1024);
	long_value[1024] = '\0';
	KEXPECT_EQ(t, param_set_charp(long_value, &kp), 0);
	KEXPECT_EQ(t, strlen(cp), 1024UL);
	const char *before = cp;
	long_value[1024] = 'a';
	long_value[1025] = '\0';
	KEXPECT_EQ(t, param_set_charp(long_value, &kp), -ENOSPC);
	KEXPECT_TRUE(t, cp == before);

	/* A fixed string: 7 characters fit into 8 bytes, 8 do not and leave the old text. */
	memset(small_string, 0, sizeof(small_string));
	KEXPECT_EQ(t, PTR_ERR(parse_text("tstr=1234567", error_params, ARRAY_SIZE(error_params), -1,
					 -1, nullptr)), 0L);
	KEXPECT_STREQ(t, small_string, "1234567");
	KEXPECT_EQ(t, PTR_ERR(parse_text("tstr=abcdefgh", error_params, ARRAY_SIZE(error_params), -1,
					 -1, nullptr)), (long)-ENOSPC);
	KEXPECT_STREQ(t, small_string, "1234567");
	KEXPECT_EQ(t, PTR_ERR(parse_text("tstr=\"a b\"", error_params, ARRAY_SIZE(error_params), -1,
					 -1, nullptr)), 0L);
	KEXPECT_STREQ(t, small_string, "a b");
}

static int arr[4];
static unsigned int arr_num;
static const struct kparam_array arr_desc = { ARRAY_SIZE(arr), sizeof(arr[0]), &arr_num,
					      &param_ops_int, arr };
static bool barr[3];
static const struct kparam_array barr_desc = { ARRAY_SIZE(barr), sizeof(barr[0]), nullptr,
					       &param_ops_bool, barr };
static const struct kernel_param array_params[] = {
	{ "arr", nullptr, &param_array_ops, 0644, -1, 0, { (void *)&arr_desc } },
	{ "barr", nullptr, &param_array_ops, 0644, -1, 0, { (void *)&barr_desc } },
};

static int array_get(const struct kernel_param *kp)
{
	kernel_param_lock(nullptr);
	int n = kp->ops->get(get_buf, kp);
	kernel_param_unlock(nullptr);
	return n;
}

static void arrays(struct ktest *t)
{
	memset(arr, 0, sizeof(arr));
	char *ret = parse_text("arr=1,2,3,4,5", array_params, ARRAY_SIZE(array_params), -1, -1, nullptr);
	KEXPECT_EQ(t, PTR_ERR(ret), (long)-EINVAL);
	KEXPECT_EQ(t, arr_num, 4U);
	KEXPECT_EQ(t, arr[3], 4);
	KEXPECT_EQ(t, array_get(&array_params[0]), 8);
	KEXPECT_STREQ(t, get_buf, "1,2,3,4\n");

	ret = parse_text("arr=0x10,-3", array_params, ARRAY_SIZE(array_params), -1, -1, nullptr);
	KEXPECT_TRUE(t, ret == nullptr);
	KEXPECT_EQ(t, arr_num, 2U);
	array_get(&array_params[0]);
	KEXPECT_STREQ(t, get_buf, "16,-3\n");

	/* Elements before a bad one keep their new values; the count says how many. */
	ret = parse_text("arr=7,x,9", array_params, ARRAY_SIZE(array_params), -1, -1, nullptr);
	KEXPECT_EQ(t, PTR_ERR(ret), (long)-EINVAL);
	KEXPECT_EQ(t, arr_num, 1U);
	KEXPECT_EQ(t, arr[0], 7);

	ret = parse_text("arr", array_params, ARRAY_SIZE(array_params), -1, -1, nullptr);
	KEXPECT_EQ(t, PTR_ERR(ret), (long)-EINVAL);

	/* Without a count, reading shows every element. An empty element is not a value. */
	memset(barr, 0, sizeof(barr));
	ret = parse_text("barr=n,y", array_params, ARRAY_SIZE(array_params), -1, -1, nullptr);
	KEXPECT_TRUE(t, ret == nullptr);
	array_get(&array_params[1]);
	KEXPECT_STREQ(t, get_buf, "N,Y,N\n");
	ret = parse_text("barr=y,,y", array_params, ARRAY_SIZE(array_params), -1, -1, nullptr);
	KEXPECT_EQ(t, PTR_ERR(ret), (long)-EINVAL);
}

static int lvl_core, lvl_plain, lvl_device;
static const struct kernel_param level_params[] = {
	{ "lvl_core", nullptr, &param_ops_int, 0644, 1, 0, { &lvl_core } },
	{ "lvl_plain", nullptr, &param_ops_int, 0644, -1, 0, { &lvl_plain } },
	{ "lvl_device", nullptr, &param_ops_int, 0644, 6, 0, { &lvl_device } },
};

/*
 * Each pass sets only the parameters of its level; options of other levels are skipped, the
 * rest is handed back in its unsplit form. "-" and "_" are the same in names.
 */
static void levels_and_names(struct ktest *t)
{
	static const char input[] = "lvl-core=1 lvl_plain=2 lvl_device=3 A=1 FOO=\"a b\" bar";
	lvl_core = lvl_plain = lvl_device = 0;
	char *ret = parse_text(input, level_params, ARRAY_SIZE(level_params), 1, 1, repair_env_string);
	KEXPECT_TRUE(t, ret == nullptr);
	KEXPECT_EQ(t, lvl_core, 1);
	KEXPECT_EQ(t, lvl_plain, 0);
	KEXPECT_EQ(t, lvl_device, 0);
	/* repair_env_string put the unclaimed options back together in place. */
	KEXPECT_STREQ(t, line + (strstr(input, "A=1") - input), "A=1");
	KEXPECT_STREQ(t, line + (strstr(input, "FOO") - input), "FOO=a b");
	KEXPECT_STREQ(t, line + (strstr(input, "bar") - input), "bar");

	ret = parse_text("lvl-core=1 lvl-plain=2 lvl_device=3", level_params, ARRAY_SIZE(level_params),
			 -1, -1, record_unknown);
	KEXPECT_TRUE(t, ret == nullptr);
	KEXPECT_EQ(t, lvl_plain, 2);
	KEXPECT_EQ(t, lvl_device, 0);
	KEXPECT_EQ(t, nseen, 0);

	parse_text("lvl_device=3", level_params, ARRAY_SIZE(level_params), 6, 6, nullptr);
	KEXPECT_EQ(t, lvl_device, 3);
}

static int unsafe_val;
static const struct kernel_param unsafe_param[] = {
	{ "unsafe", nullptr, &param_ops_int, 0644, -1, KERNEL_PARAM_FL_UNSAFE, { &unsafe_val } },
};

static void unsafe_parameter_taints(struct ktest *t)
{
	KEXPECT_TRUE(t, parse_text("unsafe=3", unsafe_param, 1, -1, -1, nullptr) == nullptr);
	KEXPECT_EQ(t, unsafe_val, 3);
	KEXPECT_TRUE(t, test_taint(TAINT_USER));
}

KTEST_SUITE(params_parse, KTEST_CASE(parameq_dash_underscore),
	    KTEST_CASE(parse_args_quotes_and_double_dash), KTEST_CASE(parse_args_errors),
	    KTEST_CASE(typed_parameters_table), KTEST_CASE(bool_enable_only_stays_on),
	    KTEST_CASE(strings_that_overflow), KTEST_CASE(arrays), KTEST_CASE(levels_and_names),
	    KTEST_CASE(unsafe_parameter_taints));

/* --- boot options and the first program's arguments ------------------------------------- */

static void unclaimed_options_reach_init(struct ktest *t)
{
	init_state_save_and_reset();
	test_setup_calls = test_both_setup_calls = 0;
	boot_parse("splash LANG=C cmdline_test_setup=v1 debug debugfoo quiet LANG=\"de x\" FOO=\"a b\" "
		   "usbcore.blah=1 nodot.=x rodata=off rodata=bogus reset_devices cmdline_test_both "
		   "cmdline_test_obsolete =x HOME=/root -- single \"two words\" k=v");

	static const char *const argv_expect[] = { "init", "splash", "debugfoo", "=x",
						   "single", "two words", "k=v" };
	expect_table(t, argv_init, argv_expect, ARRAY_SIZE(argv_expect));
	static const char *const envp_expect[] = { "HOME=/root", "TERM=quarn", "LANG=de x", "FOO=a b" };
	expect_table(t, envp_init, envp_expect, ARRAY_SIZE(envp_expect));
	KEXPECT_EQ(t, test_setup_calls, 1);
	KEXPECT_STREQ(t, test_setup_val, "v1");
	KEXPECT_EQ(t, test_both_setup_calls, 1);
	KEXPECT_FALSE(t, rodata_enabled);
	KEXPECT_EQ(t, reset_devices, 1);
	KEXPECT_TRUE(t, panic_later == nullptr);
	init_state_restore();
}

static void init_and_rdinit_options(struct ktest *t)
{
	init_state_save_and_reset();
	boot_parse("a b init=/bin/foo c -- d");
	static const char *const argv_expect[] = { "init", "c", "d" };
	expect_table(t, argv_init, argv_expect, ARRAY_SIZE(argv_expect));
	KEXPECT_STREQ(t, execute_command, "/bin/foo");

	boot_parse("init=\"/sbin/my init\" rdinit=/first x");
	KEXPECT_STREQ(t, execute_command, "/sbin/my init");
	KEXPECT_STREQ(t, ramdisk_execute_command, "/first");
	static const char *const argv_expect2[] = { "init", "x" };
	expect_table(t, argv_init, argv_expect2, ARRAY_SIZE(argv_expect2));
	init_state_restore();
}

static char many[1200];

static void build_many(const char *fmt_prefix, int first, int count, bool with_value)
{
	size_t off = 0;
	for (int i = first; i < first + count; i++) {
		if (with_value)
			off += snprintf(many + off, sizeof(many) - off, "%s%d=%d ", fmt_prefix, i, i);
		else
			off += snprintf(many + off, sizeof(many) - off, "%s%d ", fmt_prefix, i);
	}
}

/*
 * 32 arguments fit; the 33rd makes start-up panic later naming it, later options are dropped
 * and the table keeps its terminator.
 */
static void too_many_init_args(struct ktest *t)
{
	init_state_save_and_reset();
	build_many("a", 1, 32, false);
	boot_parse(many);
	KEXPECT_STREQ(t, argv_init[32], "a32");
	KEXPECT_TRUE(t, panic_later == nullptr);

	init_state_restore();
	init_state_save_and_reset();
	build_many("a", 1, 34, false);
	strlcat(many, "E=1", sizeof(many));
	boot_parse(many);
	KEXPECT_STREQ(t, panic_later, "init");
	KEXPECT_STREQ(t, panic_param, "a33");
	KEXPECT_STREQ(t, argv_init[32], "a32");
	KEXPECT_TRUE(t, argv_init[33] == nullptr);
	KEXPECT_TRUE(t, envp_init[2] == nullptr); /* dropped once the panic is pending */

	/* After "--" the same limit holds. */
	init_state_restore();
	init_state_save_and_reset();
	build_many("a", 1, 31, false);
	strlcat(many, "-- b1 b2", sizeof(many));
	boot_parse(many);
	KEXPECT_STREQ(t, argv_init[32], "b1");
	KEXPECT_STREQ(t, panic_later, "init");
	KEXPECT_STREQ(t, panic_param, "b2");
	KEXPECT_TRUE(t, argv_init[33] == nullptr);
	init_state_restore();
}

static void too_many_init_envs(struct ktest *t)
{
	/* Two defaults and 31 more fill slots 0..32; a replacement still fits. */
	init_state_save_and_reset();
	build_many("E", 1, 31, true);
	strlcat(many, "E5=five", sizeof(many));
	boot_parse(many);
	KEXPECT_TRUE(t, panic_later == nullptr);
	KEXPECT_STREQ(t, envp_init[32], "E31=31");
	KEXPECT_STREQ(t, envp_init[6], "E5=five");

	init_state_restore();
	init_state_save_and_reset();
	build_many("E", 1, 33, true);
	boot_parse(many);
	KEXPECT_STREQ(t, panic_later, "env");
	KEXPECT_STREQ(t, panic_param, "E32=32");
	KEXPECT_STREQ(t, envp_init[32], "E31=31");
	KEXPECT_TRUE(t, envp_init[33] == nullptr);
	init_state_restore();
}

/* The early pass runs early handlers only, stops at "--", and tolerates malformed values. */
static void early_options(struct ktest *t)
{
	int early_before = test_early_calls, both_before = test_early_both_calls;
	int setup_before = test_setup_calls, both_setup_before = test_both_setup_calls;
	char buf[160];
	strlcpy(buf, "cmdline_test_early=5 cmdline-test-early cmdline_test_both=z "
		     "cmdline_test_setup=no cmdline_test_early=bad x -- cmdline_test_early=after",
		sizeof(buf));
	parse_early_options(buf);
	KEXPECT_EQ(t, test_early_calls - early_before, 3);
	KEXPECT_STREQ(t, test_early_val, "bad");
	KEXPECT_EQ(t, test_early_both_calls - both_before, 1);
	KEXPECT_EQ(t, test_setup_calls, setup_before);
	KEXPECT_EQ(t, test_both_setup_calls, both_setup_before);
}

/* Every piece between commas is stored, empty ones included; the option is consumed. */
static void initcall_blacklist_option(struct ktest *t)
{
	init_state_save_and_reset();
	struct list_head *old_first = blacklisted_initcalls.next;
	boot_parse("initcall_blacklist=alpha,,beta");
	KEXPECT_TRUE(t, envp_init[2] == nullptr);

	const char *expect[] = { "beta", "", "alpha" };
	int n = 0;
	struct blacklist_entry *e, *tmp;
	list_for_each_entry_safe(e, tmp, &blacklisted_initcalls, next) {
		if (&e->next == old_first)
			break;
		if (n < 3)
			KEXPECT_STREQ(t, e->buf, expect[n]);
		n++;
		list_del(&e->next);
	}
	KEXPECT_EQ(t, n, 3);
	init_state_restore();
}

/* A 2,047-byte line (the longest the boot protocol carries) and a longer one. */
static void long_lines(struct ktest *t)
{
	size_t off = 0;
	for (int i = 0; i < 203; i++)
		off += snprintf(line + off, sizeof(line) - off, "ab=cdefgh ");
	off += snprintf(line + off, sizeof(line) - off, "last=ZZZZZZZZZZZZ");
	KASSERT_EQ(t, strlen(line), 2047UL);
	nseen = 0;
	KEXPECT_TRUE(t, parse_args("test", line, nullptr, 0, -1, -1, nullptr, record_unknown) == nullptr);
	KASSERT_EQ(t, nseen, 204);
	KEXPECT_STREQ(t, seen[63].val, "cdefgh");

	/*
	 * 4,000 bytes: a charp value over the limit is refused, the next option still applies, and
	 * an unterminated quote takes the rest of the line.
	 */
	const char *cp = nullptr;
	test_int = 0;
	const struct kernel_param params[] = {
		{ "cp", nullptr, &param_ops_charp, 0644, -1, 0, { &cp } },
		{ "tint", nullptr, &param_ops_int, 0644, -1, 0, { &test_int } },
	};
	memcpy(line, "cp=", 3);
	memset(line + 3, 'v', 1500);
	off = 1503;
	off += snprintf(line + off, sizeof(line) - off, " tint=9 tail=\"");
	memset(line + off, 'w', 4000 - off);
	line[4000] = '\0';
	nseen = 0;
	char *ret = parse_args("test", line, params, ARRAY_SIZE(params), -1, -1, nullptr, record_unknown);
	KEXPECT_EQ(t, PTR_ERR(ret), (long)-ENOSPC);
	KEXPECT_TRUE(t, cp == nullptr);
	KEXPECT_EQ(t, test_int, 9);
	KASSERT_EQ(t, nseen, 1);
	KEXPECT_EQ(t, seen[0].val_len, 4000 - off);
}

KTEST_SUITE(boot_options, KTEST_CASE(boot_line_reached_handlers),
	    KTEST_CASE(unclaimed_options_reach_init), KTEST_CASE(init_and_rdinit_options),
	    KTEST_CASE(too_many_init_args), KTEST_CASE(too_many_init_envs), KTEST_CASE(early_options),
	    KTEST_CASE(initcall_blacklist_option), KTEST_CASE(long_lines));
