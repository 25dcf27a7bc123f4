/*
 * Dynamic debug: query parsing (valid and malformed), applying queries to test tables, flag
 * letters and message prefixes, real print sites, and the boot options.
 */
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/dynamic_debug.h>
#include "text_log.h"

/* Two tables of test sites; the names are compared by pointer on removal. */
static const char dd_alpha[] = "dd_alpha";
static const char dd_beta[] = "dd_beta";

static struct _ddebug alpha_sites[] = {
	{ dd_alpha, "foo_one", "drivers/x/alpha.c", "hello bad value\n", 10, 0 },
	{ dd_alpha, "foo_two", "drivers/x/alpha.c", "count=%d\n", 15, 0 },
	{ dd_alpha, "bar", "drivers/x/alpha.c", "bar\tx\n", 20, 0 },
	{ dd_alpha, "foo_three", "lib/main.c", "bad value here", 25, 0 },
};
static struct _ddebug beta_sites[] = {
	{ dd_beta, "foo_one", "init/main.c", "x", 12, 0 },
	{ dd_beta, "baz", "init/main.c", "\"quoted\"", 100, 0 },
};
constexpr int NSITES = ARRAY_SIZE(alpha_sites) + ARRAY_SIZE(beta_sites);

static struct _ddebug *site(int i)
{
	return i < (int)ARRAY_SIZE(alpha_sites) ? &alpha_sites[i]
						: &beta_sites[i - ARRAY_SIZE(alpha_sites)];
}

/* Registers both tables with every flag clear; false (and a failure) if that is impossible. */
static bool tables_up(struct ktest *t)
{
	for (int i = 0; i < NSITES; i++)
		site(i)->flags = 0;
	if (!KEXPECT_EQ(t, ddebug_add_module(alpha_sites, ARRAY_SIZE(alpha_sites), dd_alpha), 0))
		return false;
	if (!KEXPECT_EQ(t, ddebug_add_module(beta_sites, ARRAY_SIZE(beta_sites), dd_beta), 0)) {
		(void)ddebug_remove_module(dd_alpha);
		return false;
	}
	return true;
}

static void tables_down(struct ktest *t)
{
	KEXPECT_EQ(t, ddebug_remove_module(dd_alpha), 0);
	KEXPECT_EQ(t, ddebug_remove_module(dd_beta), 0);
}

/* Runs a query on a writable copy, as the control file does. */
static int exec(const char *q, const char *modname = nullptr)
{
	static char buf[256];
	strscpy(buf, q, sizeof(buf));
	return ddebug_exec_queries(buf, modname);
}

#define P  _DPRINTK_FLAGS_PRINT
#define M  _DPRINTK_FLAGS_INCL_MODNAME
#define F  _DPRINTK_FLAGS_INCL_FUNCNAME
#define L  _DPRINTK_FLAGS_INCL_LINENO
#define T  _DPRINTK_FLAGS_INCL_TID

struct apply_case {
	u8 start;            /* every test site's flags before the query */
	const char *query;
	int ret;
	u8 after[NSITES];
};

static void dyndbg_apply_queries(struct ktest *t)
{
	static const apply_case cases[] = {
		{ 0, "module dd_alpha +p", 4, { P, P, P, P, 0, 0 } },
		{ 0, "module dd_a?pha +p", 4, { P, P, P, P, 0, 0 } },
		{ 0, "module dd_* +p", 6, { P, P, P, P, P, P } },
		{ 0, "file init/main.c +p", 2, { 0, 0, 0, 0, P, P } },
		{ 0, "file main.c +p", 3, { 0, 0, 0, P, P, P } },       /* the base name matches too */
		{ 0, "file drivers/*/alpha.c line 15 +p", 1, { 0, P, 0, 0, 0, 0 } },
		{ P, "func foo* line 10-20 module dd_alpha -p", 2, { 0, 0, P, P, P, P } },
		{ 0, "func foo_one +p", 2, { P, 0, 0, 0, P, 0 } },
		{ 0, "module dd_alpha func foo_one +p", 1, { P, 0, 0, 0, 0, 0 } },
		{ 0, "module dd_alpha +p; module dd_beta +p", 6, { P, P, P, P, P, P } },
		{ 0, "module nosuch +p\nmodule dd_beta +p", 2, { 0, 0, 0, 0, P, P } },
		{ 0, "format 'bad value' module dd_* +p", 2, { P, 0, 0, P, 0, 0 } },
		{ 0, "format \"bad value\" module dd_* +p", 2, { P, 0, 0, P, 0, 0 } },
		{ 0, "format bad module dd_* +p", 2, { P, 0, 0, P, 0, 0 } },
		{ 0, "format bar\\tx module dd_alpha +p", 1, { 0, 0, P, 0, 0, 0 } },
		{ 0, "format \\042quoted module dd_beta +p", 1, { 0, 0, 0, 0, 0, P } },
		{ 0, "line -15 module dd_alpha +p", 2, { P, P, 0, 0, 0, 0 } },
		{ 0, "line 20- module dd_alpha +p", 2, { 0, 0, P, P, 0, 0 } },
		{ 0, "line 15 module dd_alpha +p", 1, { 0, P, 0, 0, 0, 0 } },
		{ 0, "line 0 module dd_alpha +p", 4, { P, P, P, P, 0, 0 } },
		{ 0, "line 11-14 module dd_* +p", 1, { 0, 0, 0, 0, P, 0 } },
		{ P | M, "module dd_alpha =_", 4, { 0, 0, 0, 0, P | M, P | M } },
		{ P, "module dd_beta +mf", 2, { P, P, P, P, P | M | F, P | M | F } },
		{ P | F, "module dd_beta =lt", 2, { P | F, P | F, P | F, P | F, L | T, L | T } },
		{ P | F | L, "module dd_beta -pl", 2, { P | F | L, P | F | L, P | F | L, P | F | L, F, F } },
		{ P, "module dd_beta +ppp__", 2, { P, P, P, P, P, P } }, /* matches without change */
		{ 0, "module dd_alpha +p # a comment; module dd_beta +p", 6, { P, P, P, P, P, P } },
		{ 0, "# all comment\n  module dd_beta +p  \n\n", 2, { 0, 0, 0, 0, P, P } },
		{ 0, "module nosuch +p", 0, { 0, 0, 0, 0, 0, 0 } },
		{ 0, "", 0, { 0, 0, 0, 0, 0, 0 } },
		/* A failing query changes nothing, the next still runs, and the error is returned. */
		{ 0, "module dd_alpha +x; module dd_beta +p", -EINVAL, { 0, 0, 0, 0, P, P } },
	};

	if (!tables_up(t))
		return;
	for (const apply_case &c : cases) {
		for (int i = 0; i < NSITES; i++)
			site(i)->flags = c.start;
		int ret = exec(c.query);
		bool ok = ret == c.ret;
		for (int i = 0; i < NSITES; i++)
			ok = ok && site(i)->flags == c.after[i];
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__,
				   "\"%s\": %d, flags %x %x %x %x %x %x", c.query, ret,
				   alpha_sites[0].flags, alpha_sites[1].flags, alpha_sites[2].flags,
				   alpha_sites[3].flags, beta_sites[0].flags, beta_sites[1].flags);
	}
	tables_down(t);
}

static void dyndbg_malformed_queries(struct ktest *t)
{
	static const char *const bad[] = {
		"module dd_alpha +x",            /* unknown flag letter */
		"module dd_alpha p",             /* no operator */
		"module dd_alpha",               /* last word is no flag operation */
		"module +p",                     /* not pairs */
		"line 5 line 6 module dd_alpha +p",
		"line 0 line 6 module dd_alpha +p",
		"line 20-10 module dd_alpha +p",
		"line abc module dd_alpha +p",
		"line 5x module dd_alpha +p",
		"line -1-3 module dd_alpha +p",
		"func a func b +p",              /* a field set twice */
		"module dd_alpha module dd_beta +p",
		"bogus x module dd_alpha +p",    /* unknown keyword */
		"file a func b line 1 module dd_alpha format f +p", /* ten words */
		"format 'unclosed module dd_alpha +p",
		"format \"unclosed module dd_alpha +p",
	};

	if (!tables_up(t))
		return;
	for (size_t i = 0; i < ARRAY_SIZE(bad); i++) {
		int ret = exec(bad[i]);
		bool unchanged = true;
		for (int s = 0; s < NSITES; s++)
			unchanged = unchanged && site(s)->flags == 0;
		if (ret != -EINVAL || !unchanged)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": %d", bad[i], ret);
	}
	/* An operator without letters is valid: it matches and changes nothing. */
	KEXPECT_EQ(t, exec("module dd_* +"), NSITES);
	for (int s = 0; s < NSITES; s++)
		KEXPECT_EQ(t, site(s)->flags, 0);
	/* Nine words are the most: four pairs and the operation. */
	KEXPECT_EQ(t, exec("file alpha.c func foo_one line 10 module dd_alpha +p"), 1);
	tables_down(t);
}

/* A module preset (from MODULE.dyndbg or the loader) limits the query and cannot be renamed. */
static void dyndbg_module_preset(struct ktest *t)
{
	if (!tables_up(t))
		return;
	KEXPECT_EQ(t, exec("+p", dd_beta), 2);
	KEXPECT_EQ(t, alpha_sites[0].flags, 0);
	KEXPECT_EQ(t, beta_sites[0].flags, P);
	KEXPECT_EQ(t, exec("func baz -p", "dd_beta"), 1);
	KEXPECT_EQ(t, beta_sites[1].flags, 0);
	KEXPECT_EQ(t, exec("module dd_alpha +p", dd_beta), -EINVAL);
	KEXPECT_EQ(t, alpha_sites[0].flags, 0);

	/* The loader's parameter handler: only "dyndbg" is taken. */
	char p1[] = "dyndbg", v1[] = "+mf", p2[] = "debug";
	KEXPECT_EQ(t, ddebug_dyndbg_module_param_cb(p1, v1, dd_alpha), 0);
	KEXPECT_EQ(t, alpha_sites[2].flags, M | F);
	KEXPECT_EQ(t, beta_sites[1].flags, 0);
	KEXPECT_EQ(t, ddebug_dyndbg_module_param_cb(p2, v1, dd_alpha), -ENOENT);
	char p3[] = "dyndbg";
	KEXPECT_EQ(t, ddebug_dyndbg_module_param_cb(p3, nullptr, dd_beta), 0); /* no value: +p */
	KEXPECT_EQ(t, beta_sites[1].flags, P);
	tables_down(t);
}

/* Removal compares the very name pointer, not the text. */
static void dyndbg_table_removal(struct ktest *t)
{
	static const char same_text[] = "dd_alpha";

	if (!tables_up(t))
		return;
	KEXPECT_EQ(t, ddebug_remove_module(same_text), -ENOENT);
	KEXPECT_EQ(t, ddebug_remove_module(dd_alpha), 0);
	KEXPECT_EQ(t, ddebug_remove_module(dd_alpha), -ENOENT);
	KEXPECT_EQ(t, exec("module dd_alpha +p"), 0);
	KEXPECT_EQ(t, alpha_sites[0].flags, 0);
	KEXPECT_EQ(t, ddebug_remove_module(dd_beta), 0);
}

/* A query with no keyword reaches every site of every table, the image's own included. */
static void dyndbg_all_sites(struct ktest *t)
{
	static u8 saved[4096];
	struct _ddebug *start = __start___dyndbg, *stop = __stop___dyndbg;
	int image_sites = stop - start;

	KASSERT_TRUE(t, image_sites >= 1); /* this file's own sites at least */
	KASSERT_TRUE(t, image_sites <= (int)sizeof(saved));
	for (int i = 0; i < image_sites; i++)
		saved[i] = start[i].flags;
	if (!tables_up(t))
		return;

	KEXPECT_EQ(t, exec("+p"), image_sites + NSITES);
	for (int i = 0; i < NSITES; i++)
		KEXPECT_EQ(t, site(i)->flags, P);
	KEXPECT_EQ(t, exec("=_"), image_sites + NSITES);
	bool all_clear = true;
	for (int i = 0; i < image_sites; i++)
		all_clear = all_clear && start[i].flags == 0;
	KEXPECT_TRUE(t, all_clear);

	for (int i = 0; i < image_sites; i++)
		start[i].flags = saved[i];
	tables_down(t);
}

static void dyndbg_flag_letters(struct ktest *t)
{
	char buf[8];

	KEXPECT_STREQ(t, ddebug_describe_flags(0, buf, sizeof(buf)), "_");
	KEXPECT_STREQ(t, ddebug_describe_flags(P | L, buf, sizeof(buf)), "pl");
	KEXPECT_STREQ(t, ddebug_describe_flags(T | L | F | M | P, buf, sizeof(buf)), "pmflt");
	KEXPECT_STREQ(t, ddebug_describe_flags(T | M, buf, sizeof(buf)), "mt");
	KEXPECT_STREQ(t, ddebug_describe_flags(P | M | F, buf, 3), "pm");
}

static void dyndbg_prefixes(struct ktest *t)
{
	static const char long_name[] =
		"a_function_name_long_enough_to_overflow_the_sixty_four_byte_prefix_buffer";
	struct _ddebug d = { "modx", "f", "x.c", "fmt", 100, 0 };
	char buf[DYNAMIC_PREFIX_SIZE], want[32];

	d.flags = P;
	KEXPECT_STREQ(t, dynamic_emit_prefix(&d, buf), "");
	d.flags = P | L | F | T;
	snprintf(want, sizeof(want), "[%d] f:100: ", task_pid_nr(current));
	KEXPECT_STREQ(t, dynamic_emit_prefix(&d, buf), want);
	d.flags = T;
	snprintf(want, sizeof(want), "[%d] ", task_pid_nr(current));
	KEXPECT_STREQ(t, dynamic_emit_prefix(&d, buf), want);
	d.flags = M;
	KEXPECT_STREQ(t, dynamic_emit_prefix(&d, buf), "modx: ");
	d.flags = M | F | L;
	KEXPECT_STREQ(t, dynamic_emit_prefix(&d, buf), "modx:f:100: ");

	/* Cut to the buffer, always terminated inside it. */
	memset(buf, '#', sizeof(buf));
	d.function = long_name;
	d.flags = M | F | L;
	dynamic_emit_prefix(&d, buf);
	KEXPECT_EQ(t, strnlen(buf, sizeof(buf)), sizeof(buf) - 1);
	KEXPECT_MEMEQ(t, buf, "modx:a_function", 15);
}

/* --- real print sites of this file ------------------------------------------------------- */

static int probe_line;

static noinline void dyndbg_site_probe(int v)
{
	probe_line = __LINE__ + 1;
	dynamic_pr_debug("dyndbg probe %d\n", v);
}

static struct _ddebug *find_image_site(const char *function)
{
	for (struct _ddebug *d = __start___dyndbg; d < __stop___dyndbg; d++)
		if (!strcmp(d->function, function))
			return d;
	return nullptr;
}

static void dyndbg_real_site(struct ktest *t)
{
	dyndbg_site_probe(0); /* sets probe_line */
	struct _ddebug *d = find_image_site("dyndbg_site_probe");
	KASSERT_TRUE(t, d != nullptr);
	KEXPECT_STREQ(t, d->modname, "dyndbg_test");
	KEXPECT_STREQ(t, d->filename, "tests/kernel/dyndbg_test.cpp");
	KEXPECT_STREQ(t, d->format, "dyndbg probe %d\n");
	KEXPECT_EQ(t, (int)d->lineno, probe_line);
	KEXPECT_EQ(t, d->flags, 0);

	/* Off: nothing is printed. */
	dyndbg_site_probe(7101);
	KEXPECT_EQ(t, text_log_count("dyndbg probe 7101"), 0);

	KEXPECT_EQ(t, exec("func dyndbg_site_probe +p"), 1);
	dyndbg_site_probe(7102);
	KEXPECT_EQ(t, text_log_count("dyndbg probe 7102"), 1);

	/* The module of a built-in file is its base name. */
	KEXPECT_EQ(t, exec("module dyndbg_test func dyndbg_site_probe +fl"), 1);
	dyndbg_site_probe(7103);
	char want[64];
	snprintf(want, sizeof(want), "dyndbg_site_probe:%d: dyndbg probe 7103", probe_line);
	KEXPECT_EQ(t, text_log_count(want), 1);

	KEXPECT_EQ(t, exec("file tests/kernel/dyndbg_test.cpp func dyndbg_site_probe =_"), 1);
	dyndbg_site_probe(7104);
	KEXPECT_EQ(t, text_log_count("dyndbg probe 7104"), 0);
	KEXPECT_EQ(t, d->flags, 0);
}

KTEST_SUITE(dyndbg,
	    KTEST_CASE(dyndbg_apply_queries),
	    KTEST_CASE(dyndbg_malformed_queries),
	    KTEST_CASE(dyndbg_module_preset),
	    KTEST_CASE(dyndbg_table_removal),
	    KTEST_CASE(dyndbg_all_sites),
	    KTEST_CASE(dyndbg_flag_letters),
	    KTEST_CASE(dyndbg_prefixes),
	    KTEST_CASE(dyndbg_real_site));

/* --- boot options (run with the options of the dyndbg_boot registration) ------------------ */

static noinline void dyndbg_boot_site(void)
{
	dynamic_pr_debug("dyndbg boot site\n");
}

static noinline void dyndbg_boot_q(void)
{
	dynamic_pr_debug("dyndbg boot query\n");
}

static void dyndbg_boot_options(struct ktest *t)
{
	dyndbg_boot_site();
	dyndbg_boot_q();
	struct _ddebug *site_a = find_image_site("dyndbg_boot_site");
	struct _ddebug *site_b = find_image_site("dyndbg_boot_q");
	struct _ddebug *probe = find_image_site("dyndbg_site_probe");
	KASSERT_TRUE(t, site_a && site_b && probe);

	/* dyndbg="func dyndbg_boot_site +p", ddebug_query="func dyndbg_boot_q +p" and
	 * dyndbg_test.dyndbg=+mf */
	KEXPECT_EQ(t, site_a->flags, P | M | F);
	KEXPECT_EQ(t, site_b->flags, P | M | F);
	KEXPECT_EQ(t, probe->flags, M | F);
	KEXPECT_EQ(t, text_log_count("dyndbg_test:dyndbg_boot_site: dyndbg boot site"), 1);
}

KTEST_SUITE(dyndbg_boot, KTEST_CASE(dyndbg_boot_options));
