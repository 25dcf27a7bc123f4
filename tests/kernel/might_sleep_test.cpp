/*
 * The sleeping-context check: silent where sleeping is allowed, one report (file and line,
 * atomic and interrupt state) where it is not, at most one report a second.
 */
#include <quarn/ktest.h>
#include <quarn/kernel.h>
#include <quarn/preempt.h>
#include <quarn/timer.h>
#include <quarn/jiffies.h>
#include <asm/irqflags.h>
#include "text_log.h"

static const char report[] = "BUG: sleeping function called from invalid context at ";

/* Waits out the one-a-second limit so the next bad call is reported. */
static void might_sleep_quiet_period(void)
{
	msleep(1100);
}

static void might_sleep_reports_bad_contexts(struct ktest *t)
{
	might_sleep_quiet_period();
	/* The two bad contexts below are reported, each with its stack dump. */
	ktest_expect_reports(t, "BUG", "invalid context at might_sleep_test.cpp:101", 1);
	ktest_expect_reports(t, "BUG", "invalid context at might_sleep_test.cpp:103", 1);
	int before = text_log_count(report);

	/* Task context with interrupts on: allowed. A caller holding the count it declares: allowed. */
	might_sleep();
	preempt_disable();
	__might_sleep("might_sleep_test.cpp", 1, 1);
	preempt_enable();
	KEXPECT_EQ(t, text_log_count(report), before);

	/* Preemption disabled: reported with the caller's place and the atomic state. */
	preempt_disable();
	__might_sleep("might_sleep_test.cpp", 101, 0);
	preempt_enable();
	KEXPECT_EQ(t, text_log_count(report), before + 1);
	KEXPECT_EQ(t, text_log_count("invalid context at might_sleep_test.cpp:101"), 1);
	KEXPECT_EQ(t, text_log_count("in_atomic(): 1, irqs_disabled(): 0, pid: 1,"), 1);

	/* Within the same second a second bad call stays silent. */
	unsigned long flags;
	local_irq_save(flags);
	__might_sleep("might_sleep_test.cpp", 102, 0);
	local_irq_restore(flags);
	KEXPECT_EQ(t, text_log_count("invalid context at might_sleep_test.cpp:102"), 0);

	/* Later, interrupts off alone is reported too. */
	might_sleep_quiet_period();
	local_irq_save(flags);
	__might_sleep("might_sleep_test.cpp", 103, 0);
	local_irq_restore(flags);
	KEXPECT_EQ(t, text_log_count("invalid context at might_sleep_test.cpp:103"), 1);
	KEXPECT_EQ(t, text_log_count("in_atomic(): 0, irqs_disabled(): 1, pid: 1,"), 1);
	KEXPECT_EQ(t, text_log_count(report), before + 2);
}

KTEST_SUITE(might_sleep, KTEST_CASE(might_sleep_reports_bad_contexts));
