/*
 * Counting the instructions spent in interrupt handlers for the benchmark runner; see
 * include/quarn/irq_insn_count.h. Called with interrupts off, on the interrupted CPU.
 */
#include <quarn/irq_insn_count.h>

DEFINE_PER_CPU(struct irq_insn_count, irq_insn_count);
DEFINE_STATIC_KEY_FALSE(irq_insn_count_key);

static __always_inline u64 irq_insn_read_tsc(void)
{
	u32 lo, hi;
	__asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi) :: "memory");
	return ((u64)hi << 32) | lo;
}

void __irq_insn_count_enter(void)
{
	struct irq_insn_count *c = this_cpu_ptr(&irq_insn_count);
	if (c->depth++ == 0)
		c->start = irq_insn_read_tsc();
}

void __irq_insn_count_exit(void)
{
	struct irq_insn_count *c = this_cpu_ptr(&irq_insn_count);
	/* An interrupt that entered before the key was turned on is not counted. */
	if (!c->depth)
		return;
	if (--c->depth == 0) {
		c->insns += irq_insn_read_tsc() - c->start;
		c->irqs++;
	}
}
