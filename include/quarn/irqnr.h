/* Interrupt numbers: the upper bound, lookup and iteration over allocated descriptors. */
#pragma once
#include <quarn/types.h>

struct irq_desc;

extern int nr_irqs;

struct irq_desc *irq_to_desc(unsigned int irq);
unsigned int irq_get_next_irq(unsigned int offset);

#define for_each_irq_desc(irq, desc)                                        \
	for (irq = 0, desc = irq_to_desc(irq); irq < (unsigned int)nr_irqs; \
	     irq++, desc = irq_to_desc(irq))                                \
		if (!desc)                                                  \
			;                                                   \
		else

#define for_each_active_irq(irq)                                        \
	for (irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs;    \
	     irq = irq_get_next_irq(irq + 1))

#define for_each_irq_nr(irq) for (irq = 0; irq < (unsigned int)nr_irqs; irq++)
