/*
 * Instructions spent handling interrupts, for the in-kernel benchmark runner. While
 * irq_insn_count_key is on, the outermost irq_enter/irq_exit pair of every interrupt on a CPU
 * adds the time-stamp counter's advance across it (the soft interrupts run on the way out
 * included) and one interrupt to that CPU's record. Under QEMU's "-icount shift=0" the advance
 * is an instruction count, so a benchmark can take the handlers out of its figure. The key is
 * off unless a benchmark run turns it on; the entry hook is then a NOP and the exit hook one
 * per-CPU load.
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

/*
 * Not gated by the key: an interrupt whose entry was counted always closes its count. The key's
 * sites are rewritten one after another (an interrupt taken between the two sees the entry on
 * and the exit off), and another CPU may turn the key off in the middle of an interrupt; a
 * gated exit then left the depth raised for good and nothing was counted again.
 */
static __always_inline void irq_insn_count_exit(void)
{
	if (unlikely(this_cpu_read(irq_insn_count.depth)))
		__irq_insn_count_exit();
}
