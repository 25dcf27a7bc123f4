/*
 * Dynamic debug: the site tables, the query language and its application, the boot options
 * "dyndbg=", "<module>.dyndbg=" and "ddebug_query=", and the printing entry points.
 */
#define pr_fmt(fmt) "dynamic_debug:%s: " fmt, __func__
#define MODULE_PARAM_PREFIX "dynamic_debug."

#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/ctype.h>
#include <quarn/init.h>
#include <quarn/list.h>
#include <quarn/sched.h>
#include <quarn/spinlock.h>
#include <quarn/moduleparam.h>
#include <quarn/parser.h>
#include <quarn/string_helpers.h>
#include <quarn/dynamic_debug.h>

/* One module's (or built-in group's) run of descriptors. */
struct ddebug_table {
	struct list_head link;  /* in ddebug_tables, guarded by ddebug_lock */
	const char *mod_name;   /* owned by the module: compared by pointer on removal */
	unsigned int num_ddebugs;
	struct _ddebug *ddebugs;
};

namespace {
int verbose;

/*
 * Serialises query application, table registration and removal. Nothing done under it
 * sleeps, so a spin lock serves.
 */
DEFINE_SPINLOCK(ddebug_lock);
LIST_HEAD(ddebug_tables);
using table_list = intrusive_list<ddebug_table, &ddebug_table::link>;

/*
 * Tables come from a fixed pool, not the general allocator: enough for the image's
 * built-in groups with room to spare; running out is reported like a failed allocation.
 */
constexpr unsigned int DDEBUG_TABLE_POOL = 1024;
struct ddebug_table table_pool[DDEBUG_TABLE_POOL]; /* guarded by ddebug_lock */
bool table_used[DDEBUG_TABLE_POOL];                 /* guarded by ddebug_lock */

bool ddebug_init_success;

#define vpr_info(fmt, ...)                                  \
	do {                                                \
		if (verbose)                                \
			pr_info(fmt, ##__VA_ARGS__);        \
	} while (0)

struct flag_settings {
	unsigned int flags;
	unsigned int mask;
};

struct flag_letter {
	unsigned int flag;
	char opt_char;
};

/* Scanned in this order when flags are shown. */
constexpr flag_letter opt_array[] = {
	{ _DPRINTK_FLAGS_PRINT, 'p' },
	{ _DPRINTK_FLAGS_INCL_MODNAME, 'm' },
	{ _DPRINTK_FLAGS_INCL_FUNCNAME, 'f' },
	{ _DPRINTK_FLAGS_INCL_LINENO, 'l' },
	{ _DPRINTK_FLAGS_INCL_TID, 't' },
	{ _DPRINTK_FLAGS_NONE, '_' },
};

constexpr int MAXWORDS = 9;

const char *kbasename(const char *path)
{
	const char *tail = strrchr(path, '/');
	return tail ? tail + 1 : path;
}

/* No interrupt-context accounting exists yet: every caller counts as a thread. */
bool in_interrupt_context()
{
	return false;
}

struct ddebug_table *table_alloc()
{
	for (unsigned int i = 0; i < DDEBUG_TABLE_POOL; i++) {
		if (!table_used[i]) {
			table_used[i] = true;
			return &table_pool[i];
		}
	}
	return nullptr;
}

void table_free(struct ddebug_table *dt)
{
	table_used[dt - table_pool] = false;
}

/*
 * Applies the flag change to every site matching the query; returns the number of sites
 * matched (changed or not).
 */
int ddebug_change(const struct ddebug_query *query, const flag_settings &modifiers)
{
	int nfound = 0;
	char flagbuf[8];
	spin_guard guard(&ddebug_lock);

	for (struct ddebug_table *dt : table_list(&ddebug_tables)) {
		if (query->module && !match_wildcard(query->module, dt->mod_name))
			continue;

		for (unsigned int i = 0; i < dt->num_ddebugs; i++) {
			struct _ddebug *dp = &dt->ddebugs[i];

			if (query->filename && !match_wildcard(query->filename, dp->filename) &&
			    !match_wildcard(query->filename, kbasename(dp->filename)))
				continue;
			if (query->function && !match_wildcard(query->function, dp->function))
				continue;
			if (query->format && !strstr(dp->format, query->format))
				continue;
			if (query->first_lineno && dp->lineno < query->first_lineno)
				continue;
			if (query->last_lineno && dp->lineno > query->last_lineno)
				continue;

			nfound++;
			unsigned int newflags = (dp->flags & modifiers.mask) | modifiers.flags;
			if (newflags == dp->flags)
				continue;
			WRITE_ONCE(dp->flags, (u8)newflags);
			vpr_info("changed %s:%d [%s]%s =%s\n", dp->filename, dp->lineno, dt->mod_name,
				 dp->function, ddebug_describe_flags(newflags, flagbuf, sizeof(flagbuf)));
		}
	}
	guard.unlock();

	if (!nfound)
		vpr_info("no matches for query\n");
	return nfound;
}

/*
 * Splits buf into words in place: white space separates, a word opened by a double or single
 * quote runs to the same quote, a "#" word starts a comment. Returns the word count or -EINVAL.
 */
int ddebug_tokenize(char *buf, char *words[], int maxwords)
{
	int nwords = 0;

	while (*buf) {
		char *end;

		buf = skip_spaces(buf);
		if (!*buf)
			break;
		if (*buf == '#')
			break; /* the rest is a comment */

		if (*buf == '"' || *buf == '\'') {
			int quote = *buf++;
			for (end = buf; *end && *end != quote; end++)
				;
			if (!*end) {
				pr_err("unclosed quote: %s\n", buf);
				return -EINVAL;
			}
		} else {
			for (end = buf; *end && !isspace(*end); end++)
				;
		}

		if (nwords == maxwords) {
			pr_err("too many words, legal max <=%d\n", maxwords);
			return -EINVAL;
		}
		if (*end)
			*end++ = '\0';
		words[nwords++] = buf;
		buf = end;
	}

	if (verbose) {
		pr_info("split into words:");
		for (int i = 0; i < nwords; i++)
			pr_cont(" \"%s\"", words[i]);
		pr_cont("\n");
	}
	return nwords;
}

/* An empty text is 0 (no bound); otherwise a decimal unsigned int. */
int parse_lineno(const char *str, unsigned int *val)
{
	if (*str == '\0') {
		*val = 0;
		return 0;
	}
	if (kstrtouint(str, 10, val) < 0) {
		pr_err("bad line-number: %s\n", str);
		return -EINVAL;
	}
	return 0;
}

int check_set(const char **dest, char *src, const char *name)
{
	int rc = 0;

	if (*dest) {
		rc = -EINVAL;
		pr_err("match-spec:%s val:%s overridden by %s\n", name, *dest, src);
	}
	*dest = src;
	return rc;
}

int parse_line_range(char *arg, struct ddebug_query *query)
{
	char *first = arg;
	char *last = strchr(first, '-');

	if (last)
		*last++ = '\0';
	if (parse_lineno(first, &query->first_lineno) < 0)
		return -EINVAL;
	if (!last) {
		query->last_lineno = query->first_lineno;
		return 0;
	}

	if (parse_lineno(last, &query->last_lineno) < 0)
		return -EINVAL;
	/* "N-" and "N-0": no upper bound. */
	if (query->last_lineno == 0)
		query->last_lineno = UINT_MAX;
	if (query->last_lineno < query->first_lineno) {
		pr_err("last-line:%d < 1st-line:%d\n", query->last_lineno, query->first_lineno);
		return -EINVAL;
	}
	return 0;
}

/* Keyword and value pairs into query; modname, when given, presets the module. */
int ddebug_parse_query(char *words[], int nwords, struct ddebug_query *query, const char *modname)
{
	bool line_seen = false;

	if (nwords % 2 != 0) {
		pr_err("expecting pairs of match-spec <value>\n");
		return -EINVAL;
	}
	if (modname)
		query->module = modname;

	for (int i = 0; i < nwords; i += 2) {
		char *keyword = words[i];
		char *arg = words[i + 1];
		int rc;

		if (!strcmp(keyword, "func")) {
			rc = check_set(&query->function, arg, "func");
		} else if (!strcmp(keyword, "file")) {
			rc = check_set(&query->filename, arg, "file");
		} else if (!strcmp(keyword, "module")) {
			rc = check_set(&query->module, arg, "module");
		} else if (!strcmp(keyword, "format")) {
			string_unescape_inplace(arg, UNESCAPE_SPACE | UNESCAPE_OCTAL | UNESCAPE_SPECIAL);
			rc = check_set(&query->format, arg, "format");
		} else if (!strcmp(keyword, "line")) {
			if (line_seen) {
				pr_err("match-spec: line used 2x\n");
				return -EINVAL;
			}
			line_seen = true;
			rc = parse_line_range(arg, query);
		} else {
			pr_err("unknown keyword \"%s\"\n", keyword);
			return -EINVAL;
		}
		if (rc)
			return rc;
	}
	vpr_info_dq(query, "parsed");
	return 0;
}

/* "+flags", "-flags" or "=flags" into the (flags, mask) pair that new = (old & mask) | flags. */
int ddebug_parse_flags(const char *str, flag_settings *modifiers)
{
	const char *word = str;
	unsigned int flags = 0;
	int op;

	switch (*str) {
	case '+':
	case '-':
	case '=':
		op = *str++;
		break;
	default:
		pr_err("bad flag-op %c, at start of %s\n", *str, str);
		return -EINVAL;
	}
	vpr_info("op='%c'\n", op);

	for (; *str; ++str) {
		int i;
		for (i = ARRAY_SIZE(opt_array) - 1; i >= 0; i--) {
			if (*str == opt_array[i].opt_char) {
				flags |= opt_array[i].flag;
				break;
			}
		}
		if (i < 0) {
			pr_err("unknown flag '%c' in \"%s\"\n", *str, word);
			return -EINVAL;
		}
	}
	vpr_info("flags=0x%x\n", flags);

	switch (op) {
	case '=':
		modifiers->mask = 0;
		modifiers->flags = flags;
		break;
	case '+':
		modifiers->mask = ~0U;
		modifiers->flags = flags;
		break;
	case '-':
		modifiers->mask = ~flags;
		modifiers->flags = 0;
		break;
	}
	vpr_info("*flagsp=0x%x *maskp=0x%x\n", modifiers->flags, modifiers->mask);
	return 0;
}

int ddebug_exec_query(char *query_string, const char *modname)
{
	flag_settings modifiers = {};
	struct ddebug_query query = {};
	char *words[MAXWORDS];

	int nwords = ddebug_tokenize(query_string, words, MAXWORDS);
	if (nwords <= 0) {
		pr_err("tokenize failed\n");
		return -EINVAL;
	}
	/* The flag operation is the last word; the words before it are pairs. */
	if (ddebug_parse_flags(words[nwords - 1], &modifiers)) {
		pr_err("flags parse failed\n");
		return -EINVAL;
	}
	if (ddebug_parse_query(words, nwords - 1, &query, modname)) {
		pr_err("query parse failed\n");
		return -EINVAL;
	}

	int nfound = ddebug_change(&query, modifiers);
	vpr_info_dq(&query, nfound ? "applied" : "no-match");
	return nfound;
}

/* "dyndbg" or "<module>.dyndbg" (the part before the first "."): run the value as queries. */
int ddebug_dyndbg_param_cb(char *param, char *val, const char *modname, int on_err)
{
	char *sep = strchr(param, '.');
	char plus_p[] = "+p";

	if (sep) {
		*sep = '\0';
		modname = param;
		param = sep + 1;
	}
	if (strcmp(param, "dyndbg"))
		return on_err;

	ddebug_exec_queries(val ? val : plus_p, modname);
	return 0; /* query failures are logged, not passed on */
}

int __init ddebug_dyndbg_boot_param_cb(char *param, char *val, const char *unused, void *arg)
{
	vpr_info("%s=\"%s\"\n", param, val);
	return ddebug_dyndbg_param_cb(param, val, nullptr, 0);
}

#define DDEBUG_STRING_SIZE 1024
char ddebug_setup_string[DDEBUG_STRING_SIZE] __initdata;
char ddebug_cmdline[COMMAND_LINE_SIZE] __initdata;

int __init ddebug_setup_query(char *str)
{
	if (strlen(str) >= DDEBUG_STRING_SIZE) {
		pr_warn("ddebug boot param string too large\n");
		return 0;
	}
	strscpy(ddebug_setup_string, str, DDEBUG_STRING_SIZE);
	return 1;
}

/* The start-up pass over the command line handles "dyndbg=": keep it out of init's environment. */
int __init dyndbg_setup(char *str)
{
	return 1;
}

int __init dynamic_debug_init()
{
	struct _ddebug *iter, *iter_start;
	const char *modname;
	int n = 0, entries = 0, modct = 0;

	struct _ddebug *start = __start___dyndbg, *stop = __stop___dyndbg;

	/* Both are absent (null) in an image without sites: keep the compiler from folding this. */
	__asm__("" : "+r"(start), "+r"(stop));
	if (start == stop) {
		pr_warn("_ddebug table is empty in a CONFIG_DYNAMIC_DEBUG build\n");
		return 1;
	}

	/* Each run of equal module names becomes one table. */
	iter_start = start;
	modname = iter_start->modname;
	for (iter = start; iter < stop; iter++) {
		entries++;
		if (strcmp(modname, iter->modname)) {
			if (ddebug_add_module(iter_start, n, modname))
				goto out_err;
			modct++;
			n = 0;
			modname = iter->modname;
			iter_start = iter;
		}
		n++;
	}
	if (ddebug_add_module(iter_start, n, modname))
		goto out_err;
	modct++;

	ddebug_init_success = true;
	vpr_info("%d modules, %d entries and %d bytes in ddebug tables, %d bytes in (readonly) verbose section\n",
		 modct, entries, (int)(modct * sizeof(struct ddebug_table)),
		 (int)(entries * sizeof(struct _ddebug)));

	if (ddebug_setup_string[0] != '\0') {
		pr_warn("ddebug_query param name is deprecated, change it to dyndbg\n");
		int ret = ddebug_exec_queries(ddebug_setup_string, nullptr);
		if (ret < 0)
			pr_warn("Invalid ddebug boot param %s\n", ddebug_setup_string);
		else
			pr_info("%d changes by ddebug_query\n", ret);
	}

	/* Options of the form [<module>.]dyndbg=queries, anywhere on the command line. */
	if (saved_command_line) {
		strscpy(ddebug_cmdline, saved_command_line, sizeof(ddebug_cmdline));
		parse_args("dyndbg params", ddebug_cmdline, nullptr, 0, 0, 0, nullptr,
			   ddebug_dyndbg_boot_param_cb);
	}
	return 0;

out_err:
	{
		spin_guard guard(&ddebug_lock);
		for (struct ddebug_table *dt : table_list(&ddebug_tables)) {
			list_del(&dt->link);
			table_free(dt);
		}
	}
	return 0;
}
}

module_param(verbose, int, 0644);
__setup("ddebug_query=", ddebug_setup_query);
__setup("dyndbg=", dyndbg_setup);
early_initcall(dynamic_debug_init);

char *ddebug_describe_flags(unsigned int flags, char *buf, size_t size)
{
	size_t n = 0;

	for (const flag_letter &f : opt_array)
		if ((flags & f.flag) && n + 1 < size)
			buf[n++] = f.opt_char;
	if (!n && size > 1)
		buf[n++] = '_';
	if (size)
		buf[n] = '\0';
	return buf;
}

void vpr_info_dq(const struct ddebug_query *query, const char *msg)
{
	int fmtlen = 0;

	if (!verbose)
		return;
	/* Shown without its trailing newlines. */
	if (query->format) {
		fmtlen = strlen(query->format);
		while (fmtlen && query->format[fmtlen - 1] == '\n')
			fmtlen--;
	}
	pr_info("%s: func=\"%s\" file=\"%s\" module=\"%s\" format=\"%.*s\" lineno=%u-%u\n", msg,
		query->function ? query->function : "", query->filename ? query->filename : "",
		query->module ? query->module : "", fmtlen, query->format ? query->format : "",
		query->first_lineno, query->last_lineno);
}

int ddebug_exec_queries(char *query, const char *modname)
{
	int i, errs = 0, exitcode = 0, nfound = 0;
	char *split;

	for (i = 0; query; query = split) {
		split = strpbrk(query, ";\n");
		if (split)
			*split++ = '\0';

		query = skip_spaces(query);
		if (!*query || *query == '#')
			continue;

		vpr_info("query %d: \"%s\"\n", i, query);
		int rc = ddebug_exec_query(query, modname);
		if (rc < 0) {
			errs++;
			exitcode = rc;
		} else {
			nfound += rc;
		}
		i++;
	}
	vpr_info("processed %d queries, with %d matches, %d errs\n", i, nfound, errs);

	return exitcode ? exitcode : nfound;
}

int ddebug_dyndbg_module_param_cb(char *param, char *val, const char *module)
{
	vpr_info("module: %s %s=\"%s\"\n", module, param, val);
	return ddebug_dyndbg_param_cb(param, val, module, -ENOENT);
}

int ddebug_add_module(struct _ddebug *tab, unsigned int n, const char *name)
{
	spin_guard guard(&ddebug_lock);
	struct ddebug_table *dt = table_alloc();

	if (!dt) {
		guard.unlock();
		pr_err("error adding module: %s\n", name);
		return -ENOMEM;
	}
	dt->mod_name = name;
	dt->num_ddebugs = n;
	dt->ddebugs = tab;
	table_list(&ddebug_tables).push_back(dt);
	guard.unlock();

	vpr_info("%u debug prints in module %s\n", n, name);
	return 0;
}

int ddebug_remove_module(const char *mod_name)
{
	spin_guard guard(&ddebug_lock);

	for (struct ddebug_table *dt : table_list(&ddebug_tables)) {
		if (dt->mod_name == mod_name) {
			vpr_info("removing module \"%s\"\n", dt->mod_name);
			list_del(&dt->link);
			table_free(dt);
			return 0;
		}
	}
	return -ENOENT;
}

char *dynamic_emit_prefix(const struct _ddebug *desc, char *buf)
{
	unsigned int flags = READ_ONCE(desc->flags);
	int pos = 0;

	*buf = '\0';
	if (flags & _DPRINTK_FLAGS_INCL_TID) {
		if (in_interrupt_context())
			pos += scnprintf(buf + pos, DYNAMIC_PREFIX_SIZE - pos, "<intr> ");
		else
			pos += scnprintf(buf + pos, DYNAMIC_PREFIX_SIZE - pos, "[%d] ",
					 current ? task_pid_nr(current) : 0);
	}
	int pos_after_tid = pos;
	if (flags & _DPRINTK_FLAGS_INCL_MODNAME)
		pos += scnprintf(buf + pos, DYNAMIC_PREFIX_SIZE - pos, "%s:", desc->modname);
	if (flags & _DPRINTK_FLAGS_INCL_FUNCNAME)
		pos += scnprintf(buf + pos, DYNAMIC_PREFIX_SIZE - pos, "%s:", desc->function);
	if (flags & _DPRINTK_FLAGS_INCL_LINENO)
		pos += scnprintf(buf + pos, DYNAMIC_PREFIX_SIZE - pos, "%d:", desc->lineno);
	if (pos - pos_after_tid)
		pos += scnprintf(buf + pos, DYNAMIC_PREFIX_SIZE - pos, " ");
	return buf;
}

void __dynamic_pr_debug(struct _ddebug *descriptor, const char *fmt, ...)
{
	char buf[DYNAMIC_PREFIX_SIZE];
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	printk(KERN_DEBUG "%s%pV", dynamic_emit_prefix(descriptor, buf), &vaf);
	va_end(args);
}
