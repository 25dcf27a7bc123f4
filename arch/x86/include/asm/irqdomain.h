/* x86 interrupt-domain set-up hooks. */
#pragma once
#include <quarn/types.h>

struct irq_domain;

int arch_early_irq_init(void);
int arch_probe_nr_irqs(void);
unsigned int arch_dynirq_lower_bound(unsigned int from);
int arch_early_ioapic_init(void);
