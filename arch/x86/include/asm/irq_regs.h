/* The register frame of the interrupt being handled on this CPU. */
#pragma once
#include <quarn/percpu.h>

struct pt_regs;

DECLARE_PER_CPU(struct pt_regs *, irq_regs);

static inline struct pt_regs *get_irq_regs(void)
{
	return this_cpu_read(irq_regs);
}

/* Installs new_regs and returns the previous frame, to be put back on exit. */
static inline struct pt_regs *set_irq_regs(struct pt_regs *new_regs)
{
	struct pt_regs *old_regs = get_irq_regs();
	this_cpu_write(irq_regs, new_regs);
	return old_regs;
}
