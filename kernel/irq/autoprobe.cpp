/*
 * Autoprobing for old drivers: start every unused line, let the device interrupt, and see
 * which line fired.
 */
#include <quarn/kernel.h>
#include <quarn/delay.h>
#include <quarn/bootsteps.h>
#include "internals.h"

/* Held from probe_irq_on until probe_irq_off or probe_irq_mask, by the probing task. */
static DEFINE_IRQ_MUTEX(probing_active);

#define for_each_desc_descending(irq, desc)                                              \
	for (irq = (unsigned int)nr_irqs; irq-- > 0;)                                           \
		if (!(desc = irq_to_desc(irq)))                                                 \
			;                                                                       \
		else

unsigned long probe_irq_on(void)
{
	struct irq_desc *desc;
	unsigned long mask = 0;
	unsigned int i;

	async_synchronize_full();
	irq_mutex_lock(&probing_active);

	/* Pass 1: start the candidates so that stale occurrences fire and are flushed. */
	for_each_desc_descending(i, desc) {
		raw_spin_lock_irq(&desc->lock);
		if (!desc->action && !irq_settings_has(desc, _IRQ_NOPROBE)) {
			if (desc->irq_data.chip->irq_set_type)
				desc->irq_data.chip->irq_set_type(&desc->irq_data, IRQ_TYPE_PROBE);
			irq_activate_and_startup(desc, false);
		}
		raw_spin_unlock_irq(&desc->lock);
	}
	mdelay(20);

	/* Pass 2: arm detection. */
	for_each_desc_descending(i, desc) {
		raw_spin_lock_irq(&desc->lock);
		if (!desc->action && !irq_settings_has(desc, _IRQ_NOPROBE)) {
			desc->istate |= IRQS_AUTODETECT | IRQS_WAITING;
			if (irq_activate_and_startup(desc, false))
				desc->istate |= IRQS_PENDING;
		}
		raw_spin_unlock_irq(&desc->lock);
	}
	mdelay(100);

	/* Pass 3: lines that fired on their own are spurious; the rest are candidates. */
	for (i = irq_get_next_irq(0); i < (unsigned int)nr_irqs; i = irq_get_next_irq(i + 1)) {
		desc = irq_to_desc(i);
		if (!desc)
			continue;
		raw_spin_lock_irq(&desc->lock);
		if (desc->istate & IRQS_AUTODETECT) {
			if (!(desc->istate & IRQS_WAITING)) {
				desc->istate &= ~IRQS_AUTODETECT;
				irq_shutdown_and_deactivate(desc);
			} else if (i < 32) {
				mask |= 1UL << i;
			}
		}
		raw_spin_unlock_irq(&desc->lock);
	}
	return mask;
}

static unsigned int probe_collect(bool want_mask, int *first, int *nr_of_irqs)
{
	unsigned int mask = 0;
	*first = 0;
	*nr_of_irqs = 0;
	for (unsigned int i = irq_get_next_irq(0); i < (unsigned int)nr_irqs; i = irq_get_next_irq(i + 1)) {
		struct irq_desc *desc = irq_to_desc(i);
		if (!desc)
			continue;
		raw_spin_lock_irq(&desc->lock);
		if (desc->istate & IRQS_AUTODETECT) {
			if (!(desc->istate & IRQS_WAITING)) {
				if (!*nr_of_irqs)
					*first = (int)i;
				(*nr_of_irqs)++;
				if (want_mask && i < 16)
					mask |= 1u << i;
			}
			desc->istate &= ~IRQS_AUTODETECT;
			irq_shutdown_and_deactivate(desc);
		}
		raw_spin_unlock_irq(&desc->lock);
	}
	irq_mutex_unlock(&probing_active);
	return mask;
}

unsigned int probe_irq_mask(unsigned long val)
{
	int first, n;
	return probe_collect(true, &first, &n) & (unsigned int)val;
}

int probe_irq_off(unsigned long)
{
	int first, n;
	(void)probe_collect(false, &first, &n);
	if (n > 1)
		first = -first;
	return first;
}
