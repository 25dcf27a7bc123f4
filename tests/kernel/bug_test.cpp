/*
 * WARN and BUG through their trap sites: a warning is reported and execution continues, once-
 * only warnings report once, the bug table finds each site. The log is read back through a
 * log dumper to count what was printed.
 */
#include <quarn/ktest.h>
#include <quarn/bug.h>
#include <quarn/init.h>
#include <quarn/panic.h>
#include <quarn/kmsg_dump.h>
#include <quarn/extable.h>

static const char this_file[] = "tests/kernel/bug_test.cpp";

/* --- counting lines of the log ------------------------------------------------------------ */

static char count_needle[96];
static int count_found;

static void count_dump(struct kmsg_dumper *dumper, enum kmsg_dump_reason reason)
{
	static char line[512];
	size_t len;
	while (kmsg_dump_get_line(dumper, false, line, sizeof(line) - 1, &len)) {
		line[len] = '\0';
		if (strstr(line, count_needle))
			count_found++;
	}
}

/* Lines of the whole log that contain needle; -1 if the log cannot be read. */
__printf(1, 2) static int count_log_lines(const char *fmt, ...)
{
	static struct kmsg_dumper dumper;
	va_list args;
	va_start(args, fmt);
	vsnprintf(count_needle, sizeof(count_needle), fmt, args);
	va_end(args);

	dumper = {};
	dumper.dump = count_dump;
	count_found = 0;
	if (kmsg_dump_register(&dumper))
		return -1;
	kmsg_dump(KMSG_DUMP_OOPS);
	kmsg_dump_unregister(&dumper);
	return count_found;
}

/* --- trap sites ----------------------------------------------------------------------------- */

static int warn_on_line, warn_on_once_line, bug_line;

static noinline int warn_on_site(int v)
{
	warn_on_line = __LINE__ + 1;
	if (WARN_ON(v == 42))
		return 1;
	return 0;
}

static noinline int warn_on_once_site(int v)
{
	warn_on_once_line = __LINE__ + 1;
	return WARN_ON_ONCE(v > 0);
}

static noinline int warn_once_site(int v)
{
	return WARN_ONCE(v > 0, "bug_test: once-only message %d\n", v);
}

static noinline void bug_site(int v)
{
	bug_line = __LINE__ + 1;
	BUG_ON(v == 0x5eed);
}

/* The entry of this file's site at `line`. */
static struct bug_entry *find_site(int line)
{
	for (struct bug_entry *bug = __start___bug_table; bug < __stop___bug_table; ++bug) {
		const char *file = (const char *)bug + bug->file_disp;
		if (bug->line == line && !strcmp(file, this_file))
			return bug;
	}
	return nullptr;
}

/* --- cases ---------------------------------------------------------------------------------- */

static void bug_warn_on_continues(struct ktest *t)
{
	ktest_expect_warnings(t, "tests/kernel/bug_test.cpp", 1);
	warn_on_site(0);
	int reports = count_log_lines("at %s:%d ", this_file, warn_on_line);
	int cut = count_log_lines("------------[ cut here ]------------");
	int ends = count_log_lines("---[ end trace ");
	KASSERT_TRUE(t, reports >= 0);

	/* The trap is reported and the function goes on to return its own value. */
	KEXPECT_EQ(t, warn_on_site(42), 1);
	KEXPECT_TRUE(t, test_taint(TAINT_WARN));
	KEXPECT_EQ(t, count_log_lines("at %s:%d ", this_file, warn_on_line), reports + 1);
	KEXPECT_EQ(t, count_log_lines("------------[ cut here ]------------"), cut + 1);
	KEXPECT_EQ(t, count_log_lines("---[ end trace "), ends + 1);

	/* A false condition neither traps nor prints. */
	KEXPECT_EQ(t, warn_on_site(1), 0);
	KEXPECT_EQ(t, count_log_lines("at %s:%d ", this_file, warn_on_line), reports + 1);
}

static void bug_warn_formatted(struct ktest *t)
{
	ktest_expect_warnings(t, "tests/kernel/bug_test.cpp", 1);
	int cut = count_log_lines("------------[ cut here ]------------");
	int msg = count_log_lines("bug_test: formatted warning 17");
	/* The message follows a single cut-here line (the trap itself prints none). */
	KEXPECT_TRUE(t, WARN(1, "bug_test: formatted warning %d\n", 17));
	KEXPECT_EQ(t, count_log_lines("bug_test: formatted warning 17"), msg + 1);
	KEXPECT_EQ(t, count_log_lines("------------[ cut here ]------------"), cut + 1);
	KEXPECT_FALSE(t, WARN(0, "bug_test: formatted warning %d\n", 18));
	KEXPECT_EQ(t, count_log_lines("bug_test: formatted warning 18"), 0);
}

static void bug_warn_once(struct ktest *t)
{
	ktest_expect_warnings(t, "tests/kernel/bug_test.cpp", 3);
	int msgs = count_log_lines("bug_test: once-only message");
	for (int i = 1; i <= 3; i++)
		KEXPECT_TRUE(t, warn_once_site(i));
	KEXPECT_EQ(t, count_log_lines("bug_test: once-only message"), msgs + 1);

	warn_on_once_site(0);
	int reports = count_log_lines("at %s:%d ", this_file, warn_on_once_line);
	for (int i = 0; i < 3; i++)
		KEXPECT_TRUE(t, warn_on_once_site(1));
	KEXPECT_EQ(t, count_log_lines("at %s:%d ", this_file, warn_on_once_line), reports + 1);

	struct bug_entry *bug = find_site(warn_on_once_line);
	KASSERT_TRUE(t, bug != nullptr);
	KEXPECT_TRUE(t, bug->flags & BUGFLAG_DONE);

	/* Re-armed, the site reports again on its next trap. */
	generic_bug_clear_once();
	KEXPECT_FALSE(t, bug->flags & BUGFLAG_DONE);
	warn_on_once_site(1);
	KEXPECT_EQ(t, count_log_lines("at %s:%d ", this_file, warn_on_once_line), reports + 2);
}

static void bug_table_lookup(struct ktest *t)
{
	bug_site(0);
	warn_on_site(0);
	struct bug_entry *warn = find_site(warn_on_line);
	struct bug_entry *bug = find_site(bug_line);
	KASSERT_TRUE(t, warn != nullptr);
	KASSERT_TRUE(t, bug != nullptr);

	KEXPECT_EQ(t, warn->flags & ~BUGFLAG_DONE, BUGFLAG_WARNING | BUGFLAG_TAINT(TAINT_WARN));
	KEXPECT_EQ(t, bug->flags, 0);

	unsigned long addr = bug_addr(warn);
	KEXPECT_TRUE(t, is_valid_bugaddr(addr));
	KEXPECT_TRUE(t, core_kernel_text(addr));
	KEXPECT_EQ(t, find_bug(addr), warn);
	KEXPECT_EQ(t, find_bug(addr + 1), (struct bug_entry *)nullptr);
	KEXPECT_EQ(t, find_bug(bug_addr(bug)), bug);

	/* Not a trap instruction, or no table entry: an ordinary invalid opcode. */
	KEXPECT_FALSE(t, is_valid_bugaddr((unsigned long)warn_on_site));
	KEXPECT_FALSE(t, is_valid_bugaddr(0x1000));
	KEXPECT_EQ(t, report_bug((unsigned long)warn_on_site, nullptr), BUG_TRAP_TYPE_NONE);

	/* A BUG site is reported as such (ending the context is the trap handler's part). */
	ktest_expect_reports(t, "BUG", "kernel BUG at tests/kernel/bug_test.cpp:", 1);
	int lines = count_log_lines("kernel BUG at %s:%d!", this_file, bug_line);
	KEXPECT_EQ(t, report_bug(bug_addr(bug), nullptr), BUG_TRAP_TYPE_BUG);
	KEXPECT_EQ(t, count_log_lines("kernel BUG at %s:%d!", this_file, bug_line), lines + 1);
}

KTEST_SUITE(bug, KTEST_CASE(bug_warn_on_continues), KTEST_CASE(bug_warn_formatted),
	    KTEST_CASE(bug_warn_once), KTEST_CASE(bug_table_lookup));

/*
 * With "bug_test_fatal" on the command line the test image hits a BUG in process 1 once the
 * initcalls ran, so that a boot scenario can check the fatal path to its panic.
 */
static int __init bug_test_fatal(void)
{
	const char *cmdline = saved_command_line;
	for (const char *p = cmdline; p && (p = strstr(p, "bug_test_fatal")); p++)
		if ((p == cmdline || p[-1] == ' ') && (p[14] == '\0' || p[14] == ' '))
			bug_site(0x5eed);
	return 0;
}
late_initcall(bug_test_fatal);
