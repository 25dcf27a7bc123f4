/* x86 interrupt numbers and the dispatch entry points of the architecture. */
#pragma once
#include <quarn/types.h>
#include <asm/irq_vectors.h>

/* 256 vectors plus 64 per possible CPU for 8,192 CPUs. */
#define NR_IRQS 524544
/* Size of the allocated-number bit map: the hard ceiling of nr_irqs. */
#define IRQ_ALLOC_BITS (NR_IRQS + 8196)

struct pt_regs;

extern "C" unsigned int do_IRQ(struct pt_regs *regs);
void fixup_irqs(void);
int irq_init_percpu_irqstack(unsigned int cpu);
void kvm_set_posted_intr_wakeup_handler(void (*handler)(void));
extern void (*x86_platform_ipi_callback)(void);

u64 arch_irq_stat_cpu(unsigned int cpu);
u64 arch_irq_stat(void);
#define arch_irq_stat arch_irq_stat

extern atomic_t irq_err_count;
extern atomic_t irq_mis_count;
