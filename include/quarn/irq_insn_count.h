/*
 * Instructions spent handling interrupts, for the in-kernel benchmark runner. While
 * irq_insn_count_key is on, the outermost irq_enter/irq_exit pair of every interrupt on a CPU
 * adds the time-stamp counter's advance across it (the soft interrupts run on the way out
 * included) and one interrupt to that CPU's record. Under QEMU's "-icount shift=0" the advance
 * is an instruction count, so a benchmark can take the handlers out of its figure. The key is
 * off unless a benchmark run turns it on; the hooks are then a NOP each.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/percpu.h>
#include <quarn/jump_label.h>

struct irq_insn_count {
	u64 insns;		/* counter ticks inside outermost irq_enter .. irq_exit */
	u64 irqs;		/* outermost interrupts counted */
	u64 start;		/* counter at the outermost irq_enter */
	unsigned int depth;	/* irq_enter nesting; 0 outside interrupts */
};
DECLARE_PER_CPU(struct irq_insn_count, irq_insn_count);
DECLARE_STATIC_KEY_FALSE(irq_insn_count_key);

void __irq_insn_count_enter(void);
void __irq_insn_count_exit(void);

static __always_inline void irq_insn_count_enter(void)
{
	if (static_branch_unlikely(&irq_insn_count_key))
		__irq_insn_count_enter();
}

static __always_inline void irq_insn_count_exit(void)
{
	if (static_branch_unlikely(&irq_insn_count_key))
		__irq_insn_count_exit();
}
