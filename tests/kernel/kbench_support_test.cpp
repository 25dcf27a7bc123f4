/*
 * What the benchmark runner stands on, tested without instruction counting: the kernel's
 * count of instructions spent in interrupt handlers, and the selection parser shared with the
 * test runner.
 */
#include <quarn/ktest.h>
#include <quarn/irq_insn_count.h>
#include <quarn/jiffies.h>
#include <quarn/string.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include "test_selection.h"

/*
 * With the key on, a tick taken while this CPU spins counts one interrupt and the handler's
 * time; with it off again, nothing is counted. (The time-stamp counter runs here, so only its
 * advance is checked, not an instruction count.)
 */
static void irq_insn_count_counts_only_while_on(struct ktest *t)
{
	const struct irq_insn_count *c = this_cpu_ptr(&irq_insn_count);
	KASSERT_FALSE(t, static_key_enabled(&irq_insn_count_key));

	static_branch_enable(&irq_insn_count_key);
	unsigned long flags;
	local_irq_save(flags);
	u64 irqs = c->irqs, insns = c->insns;
	unsigned long j = jiffies;
	local_irq_restore(flags);
	while (jiffies == j)
		cpu_relax();
	local_irq_save(flags);
	u64 irqs1 = c->irqs, insns1 = c->insns;
	unsigned int depth = c->depth;
	local_irq_restore(flags);
	static_branch_disable(&irq_insn_count_key);
	KEXPECT_TRUE(t, irqs1 > irqs);
	KEXPECT_TRUE(t, insns1 > insns);
	KEXPECT_EQ(t, depth, 0u);

	local_irq_save(flags);
	irqs = c->irqs;
	j = jiffies;
	local_irq_restore(flags);
	while (jiffies == j)
		cpu_relax();
	KEXPECT_EQ(t, c->irqs, irqs);
}

/*
 * An interrupt counted on entry but ending after the key went off (the key's sites are rewritten
 * one at a time, and another CPU may turn it off mid-interrupt) still closes its count: the
 * depth drops back to zero and the next run of the key counts interrupts again. A stuck depth
 * made every later interrupt look nested, and none was counted. The hooks are called here by
 * hand with interrupts off, as the entry and exit code calls them; a real tick in between nests
 * inside, or (once the key is off) closes the count itself.
 */
static void irq_insn_count_recovers_after_key_off_mid_interrupt(struct ktest *t)
{
	const struct irq_insn_count *c = this_cpu_ptr(&irq_insn_count);
	KASSERT_FALSE(t, static_key_enabled(&irq_insn_count_key));

	static_branch_enable(&irq_insn_count_key);
	unsigned long flags;
	local_irq_save(flags);
	irq_insn_count_enter();
	local_irq_restore(flags);
	static_branch_disable(&irq_insn_count_key);
	local_irq_save(flags);
	irq_insn_count_exit();
	unsigned int depth = c->depth;
	local_irq_restore(flags);
	KEXPECT_EQ(t, depth, 0u);

	static_branch_enable(&irq_insn_count_key);
	local_irq_save(flags);
	u64 irqs = c->irqs;
	unsigned long j = jiffies;
	local_irq_restore(flags);
	while (jiffies == j)
		cpu_relax();
	local_irq_save(flags);
	u64 irqs1 = c->irqs;
	depth = c->depth;
	local_irq_restore(flags);
	static_branch_disable(&irq_insn_count_key);
	KEXPECT_TRUE(t, irqs1 > irqs);
	KEXPECT_EQ(t, depth, 0u);
}

static bool selection_test_exists(const char *name)
{
	return !strcmp(name, "mm") || !strcmp(name, "sched");
}

static char selection_missing[128];
static void selection_test_missing(const char *name)
{
	strlcat(selection_missing, name, sizeof(selection_missing));
	strlcat(selection_missing, ";", sizeof(selection_missing));
}

static void selection_names_and_checks(struct ktest *t)
{
	static const struct {
		const char *selection, *name;
		bool has;
	} cases[] = {
		{ "all", "anything", true },
		{ "mm", "mm", true },
		{ "mm,sched", "sched", true },
		{ "mm,sched", "sch", false },
		{ "mmx", "mm", false },
		{ "mm", "mmx", false },
		{ ",mm,", "mm", true },
		{ "", "mm", false },
		{ "all,mm", "sched", false },
	};
	for (const auto &c : cases)
		if (test_selection_has(c.selection, c.name) != c.has)
			ktest_fail(t, __FILE__, __LINE__, "selection \"%s\", name \"%s\": want %d",
				   c.selection, c.name, c.has);

	static const struct {
		const char *selection, *missing;
		int bad;
	} checks[] = {
		{ "all", "", 0 },
		{ "mm,sched", "", 0 },
		{ "mm,nosuch,sched,other", "nosuch;other;", 2 },
		{ "mm,,sched", ";", 1 },
	};
	for (const auto &c : checks) {
		selection_missing[0] = '\0';
		int bad = test_selection_check(c.selection, selection_test_exists, selection_test_missing);
		if (bad != c.bad || strcmp(selection_missing, c.missing))
			ktest_fail(t, __FILE__, __LINE__, "check \"%s\": %d \"%s\", want %d \"%s\"",
				   c.selection, bad, selection_missing, c.bad, c.missing);
	}
}

KTEST_SUITE(kbench_support, KTEST_CASE(irq_insn_count_counts_only_while_on),
	    KTEST_CASE(irq_insn_count_recovers_after_key_off_mid_interrupt),
	    KTEST_CASE(selection_names_and_checks));
