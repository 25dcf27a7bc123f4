/*
 * The in-kernel test runner (test image only). Runs the suites named by "ktest=" after the
 * initcall levels, checks that the selection is sound, prints the closing line and ends the
 * virtual machine through the debug-exit port.
 */
#include <quarn/ktest.h>
#include <quarn/init.h>
#include <asm/io.h>
#include <asm/processor.h>
#include <quarn/sched.h>
#include <quarn/cpumask.h>
#include "test_selection.h"

extern "C" const struct ktest_suite __ktest_suites_start[], __ktest_suites_end[];

static char ktest_selection[512] __initdata;
static int ktest_passed, ktest_failed;
static struct ktest *ktest_current;

/* Read the selection straight from the saved command line, independent of option parsing. */
static void __init ktest_read_selection(void)
{
	test_selection_read("ktest=", ktest_selection, sizeof(ktest_selection));
}

void ktest_fail(struct ktest *t, const char *file, int line, const char *fmt, ...)
{
	char msg[256];
	va_list a;
	va_start(a, fmt);
	vsnprintf(msg, sizeof(msg), fmt, a);
	va_end(a);
	t->failures++;
	pr_info("ktest:     %s:%d: %s\n", file, line, msg);
}

void ktest_expect_reports(struct ktest *t, const char *kind, const char *text, int n)
{
	/* The judge charges a declaration to the case whose start line precedes it. */
	if (t != ktest_current) {
		ktest_fail(t, __FILE__, __LINE__, "report declared outside its case");
		return;
	}
	pr_info("ktest: expect %d \"%s\" report(s) \"%s\" from %s.%s\n", n, kind, text, t->suite,
		t->name);
}

void ktest_expect_warnings(struct ktest *t, const char *path, int n)
{
	char text[128];
	snprintf(text, sizeof(text), "at %s:", path);
	ktest_expect_reports(t, "WARNING", text, n);
}

/* The isa-debug-exit device turns a write of v into QEMU's exit status (v << 1) | 1. */
static void ktest_exit_vm(int failed)
{
	outb(failed ? 1 : 0, 0xf4);
	halt_forever();
}

static bool ktest_selected(const char *name)
{
	return test_selection_has(ktest_selection, name);
}

static void ktest_report_failure(const char *what, const char *name)
{
	ktest_failed++;
	pr_info("ktest: FAIL %s: %s\n", what, name);
}

static bool ktest_suite_exists(const char *name)
{
	for (const ktest_suite *s = __ktest_suites_start; s < __ktest_suites_end; s++)
		if (!strcmp(s->name, name))
			return true;
	return false;
}

static void ktest_no_such_suite(const char *name)
{
	ktest_report_failure("no such suite", name);
}

/* Every name in the selection must be a suite of this image. */
static void ktest_check_selection(void)
{
	test_selection_check(ktest_selection, ktest_suite_exists, ktest_no_such_suite);
}

/* No two cases may share a name: a PASS line must identify exactly one case. */
static void ktest_check_duplicates(void)
{
	for (const ktest_suite *s = __ktest_suites_start; s < __ktest_suites_end; s++) {
		for (const ktest_suite *o = s + 1; o < __ktest_suites_end; o++)
			if (!strcmp(s->name, o->name))
				ktest_report_failure("duplicate suite", s->name);
		for (unsigned i = 0; i < s->n_cases; i++)
			for (unsigned j = i + 1; j < s->n_cases; j++)
				if (!strcmp(s->cases[i].name, s->cases[j].name))
					ktest_report_failure("duplicate case", s->cases[i].name);
	}
}

static int __init ktest_run(void)
{
	ktest_read_selection();
	if (!ktest_selection[0])
		return 0;
	pr_info("ktest: start (selection \"%s\")\n", ktest_selection);
	ktest_check_selection();
	ktest_check_duplicates();

	/*
	 * Cases time themselves with the local clock and read the per-CPU data of the CPU they
	 * start on: the runner stays on the boot CPU. Cases that need others make threads or move
	 * themselves and come back.
	 */
	if (set_cpus_allowed_ptr(current, cpumask_of(0)) || smp_processor_id() != 0)
		ktest_report_failure("cannot stay on", "CPU 0");

	/* The expected count comes from the selection alone, before anything runs. */
	int expected = 0, ran = 0;
	for (const ktest_suite *s = __ktest_suites_start; s < __ktest_suites_end; s++)
		if (ktest_selected(s->name))
			expected += s->n_cases;

	for (const ktest_suite *s = __ktest_suites_start; s < __ktest_suites_end; s++) {
		if (!ktest_selected(s->name))
			continue;
		pr_info("ktest: suite %s (%u cases)\n", s->name, s->n_cases);
		for (unsigned i = 0; i < s->n_cases; i++) {
			struct ktest t = { s->name, s->cases[i].name, 0 };
			ktest_current = &t;
			pr_info("ktest: start %s.%s\n", s->name, t.name);
			s->cases[i].fn(&t);
			ktest_current = nullptr;
			ran++;
			if (t.failures) {
				ktest_failed++;
				pr_info("ktest: FAIL %s.%s\n", s->name, t.name);
			} else {
				ktest_passed++;
				pr_info("ktest: PASS %s.%s\n", s->name, t.name);
			}
		}
	}
	if (ran != expected) {
		pr_info("ktest: %d of %d selected cases ran\n", ran, expected);
		ktest_report_failure("cases not run", "count mismatch");
	}
	if (!expected)
		ktest_report_failure("empty selection", ktest_selection);
	pr_info("ktest: %d passed, %d failed\n", ktest_passed, ktest_failed);
	ktest_exit_vm(ktest_failed);
	return 0;
}
late_initcall_sync(ktest_run);
