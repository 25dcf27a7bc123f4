/*
 * Oopses in throwaway kernel threads: each fault without a fix-up prints its report (header,
 * registers, call trace, end marker), the thread dies with the signal as its exit code, and the
 * system goes on.
 */
#include <quarn/ktest.h>
#include <quarn/kthread.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/delay.h>
#include <quarn/vmalloc.h>
#include "text_log.h"

static noinline void oops_divide(void)
{
	volatile unsigned int zero = 0;
	volatile unsigned int r = 10 / zero;
	(void)r;
}
static noinline void oops_ud2(void) { __asm__ __volatile__("ud2"); }
static noinline void oops_int3(void) { __asm__ __volatile__("int3"); }
static noinline void oops_gp(void) { (void)*(volatile unsigned long *)0xdead000000000000UL; }
static noinline void oops_null(void) { (void)*(volatile unsigned long *)nullptr; }

static void *guard_area;
/* One byte past a one-page vmalloc area is its guard page. */
static noinline void oops_vmalloc_guard(void) { ((volatile char *)guard_area)[4096] = 1; }

static int oops_thread(void *fn)
{
	((void (*)(void))fn)();
	return 0;
}

struct oops_case {
	const char *name;
	void (*fn)(void);
	const char *kind;	/* the report's kind, as the test judge names it */
	const char *header;
	int signr;
};

static void run_oops_case(struct ktest *t, const oops_case &c)
{
	ktest_expect_reports(t, c.kind, c.header, 1);
	int headers = text_log_count(c.header);
	int ends = text_log_count("---[ end trace");
	int traces = text_log_count("Call Trace:");

	struct task_struct *p = kthread_create(oops_thread, (void *)c.fn, "oops/%s", c.name);
	KASSERT_FALSE(t, IS_ERR(p));
	get_task_struct(p);
	wake_up_process(p);
	for (int i = 0; i < 200 && !READ_ONCE(p->exit_state); i++)
		msleep(10);

	KEXPECT_NE(t, READ_ONCE(p->exit_state), 0);
	KEXPECT_EQ(t, p->exit_code, c.signr);
	KEXPECT_EQ(t, text_log_count(c.header), headers + 1);
	KEXPECT_EQ(t, text_log_count("---[ end trace"), ends + 1);
	KEXPECT_GT(t, text_log_count("Call Trace:"), traces);
	put_task_struct(p);
}

static void oops_in_throwaway_threads(struct ktest *t)
{
	/* die() ends the task with SIGSEGV; an unresolved page fault kills it (SIGKILL). */
	static const oops_case cases[] = {
		{ "divide", oops_divide, "Oops", "divide error: 0000", 11 },
		{ "ud2", oops_ud2, "Oops", "invalid opcode: 0000", 11 },
		{ "int3", oops_int3, "Oops", "int3: 0000", 11 },
		{ "gp", oops_gp, "general protection fault", "general protection fault: 0000", 11 },
		{ "null", oops_null, "BUG", "BUG: kernel NULL pointer dereference", 9 },
	};
	KASSERT_FALSE(t, panic_on_oops);
	for (const auto &c : cases)
		run_oops_case(t, c);
	/* The system goes on: this task still runs and can make threads. */
	KEXPECT_TRUE(t, current->pid == 1);
}

static void oops_vmalloc_guard_page(struct ktest *t)
{
	guard_area = vmalloc(4096);
	KASSERT_TRUE(t, guard_area != nullptr);
	run_oops_case(t, { "vguard", oops_vmalloc_guard, "BUG", "BUG: unable to handle page fault for address", 9 });
	vfree(guard_area);
}

KTEST_SUITE(oops_thread, KTEST_CASE(oops_in_throwaway_threads), KTEST_CASE(oops_vmalloc_guard_page));
