/*
 * Moving interrupts between CPUs: deferred affinity changes carried out at the next
 * occurrence, moving every line off a CPU that goes offline, and restoring managed lines
 * when a CPU of their mask comes back.
 */
#include <quarn/kernel.h>
#include <quarn/ratelimit.h>
#include <quarn/jiffies.h>
#include "internals.h"
#include <asm/apic.h>

#define pr_warn_ratelimited(fmt, ...)                                    \
	do {                                                             \
		static DEFINE_RATELIMIT_STATE(_rs, 5 * HZ, 10);          \
		if (__ratelimit(&_rs))                                   \
			pr_warn(fmt, ##__VA_ARGS__);                     \
	} while (0)

bool irq_fixup_move_pending(struct irq_desc *desc, bool force_clear)
{
	struct irq_data *data = &desc->irq_data;
	if (!irqd_is_setaffinity_pending(data))
		return false;
	/* Only offline targets left: drop the change. */
	if (cpumask_any_and(desc->pending_mask, cpu_online_mask) >= nr_cpu_ids) {
		irqd_clear(data, IRQD_SETAFFINITY_PENDING);
		return false;
	}
	if (force_clear)
		irqd_clear(data, IRQD_SETAFFINITY_PENDING);
	return true;
}

void irq_move_masked_irq(struct irq_data *idata)
{
	struct irq_desc *desc = irq_data_to_desc(idata);
	struct irq_data *data = &desc->irq_data;
	struct irq_chip *chip = data->chip;

	if (likely(!irqd_is_setaffinity_pending(data)))
		return;
	irqd_clear(data, IRQD_SETAFFINITY_PENDING);

	if (irqd_is_per_cpu(data)) {
		WARN_ON(1);
		return;
	}
	if (unlikely(cpumask_empty(desc->pending_mask)))
		return;
	if (!chip || !chip->irq_set_affinity)
		return;
	WARN_ON_ONCE(!raw_spin_is_locked(&desc->lock));

	if (cpumask_any_and(desc->pending_mask, cpu_online_mask) < nr_cpu_ids) {
		int ret = irq_do_set_affinity(data, desc->pending_mask, false);
		if (ret == -EBUSY) {
			/* The previous move is not finished: try again at the next occurrence. */
			irqd_set(data, IRQD_SETAFFINITY_PENDING);
			return;
		}
	}
	cpumask_clear(desc->pending_mask);
}

void __irq_move_irq(struct irq_data *idata)
{
	struct irq_desc *desc = irq_data_to_desc(idata);
	/* The move is done on the outermost level. */
	struct irq_data *data = &desc->irq_data;

	if (unlikely(irqd_irq_disabled(data)))
		return;
	bool masked = irqd_irq_masked(data);
	if (!masked)
		data->chip->irq_mask(data);
	irq_move_masked_irq(data);
	if (!masked)
		data->chip->irq_unmask(data);
}

void irq_move_irq(struct irq_data *data)
{
	if (unlikely(irqd_is_setaffinity_pending(data)))
		__irq_move_irq(data);
}

/* Returns true when the line's affinity had to be broken. */
static bool migrate_one_irq(struct irq_desc *desc)
{
	struct irq_data *d = &desc->irq_data;
	struct irq_chip *chip = d->chip;
	bool maskchip = !irqd_can_move_in_process_context(d) && !irqd_irq_masked(d);
	const struct cpumask *affinity;
	bool brokeaff = false;
	unsigned int cpu = smp_processor_id();

	if (!chip || !chip->irq_set_affinity) {
		pr_debug("IRQ %u: Unable to migrate away\n", d->irq);
		return false;
	}

	const struct cpumask *eff = cpumask_empty(desc->irq_common_data.effective_affinity)
					    ? desc->irq_common_data.affinity
					    : desc->irq_common_data.effective_affinity;
	bool needs_move = cpumask_test_cpu((int)cpu, eff);
	if (!needs_move && cpumask_any_but(eff, cpu) < nr_cpu_ids &&
	    cpumask_any_and(eff, cpu_online_mask) >= nr_cpu_ids) {
		pr_warn("Eff. affinity %*pbl of IRQ %u contains only offline CPUs after offlining CPU %u\n",
			nr_cpu_ids, cpumask_bits(eff), d->irq, cpu);
		needs_move = true;
	}
	if (irqd_is_per_cpu(d) || !irqd_is_started(d) || !needs_move) {
		irq_fixup_move_pending(desc, false);
		return false;
	}

	irq_force_complete_move(desc);

	if (irq_fixup_move_pending(desc, true))
		affinity = desc->pending_mask;
	else
		affinity = desc->irq_common_data.affinity;

	if (maskchip && chip->irq_mask)
		chip->irq_mask(d);

	if (cpumask_any_and(affinity, cpu_online_mask) >= nr_cpu_ids) {
		if (irqd_affinity_is_managed(d)) {
			irqd_set(d, IRQD_MANAGED_SHUTDOWN);
			irq_shutdown_and_deactivate(desc);
			return false;
		}
		affinity = cpu_online_mask;
		brokeaff = true;
	}

	int err = irq_do_set_affinity(d, affinity, false);
	if (err) {
		pr_warn_ratelimited("IRQ%u: set affinity failed(%d).\n", d->irq, err);
		brokeaff = false;
	}

	if (maskchip && chip->irq_unmask)
		chip->irq_unmask(d);
	return brokeaff;
}

void irq_migrate_all_off_this_cpu(void)
{
	for (unsigned int irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs; irq = irq_get_next_irq(irq + 1)) {
		struct irq_desc *desc = irq_to_desc(irq);
		if (!desc)
			continue;
		raw_spin_lock(&desc->lock);
		bool affinity_broken = migrate_one_irq(desc);
		raw_spin_unlock(&desc->lock);
		if (affinity_broken)
			pr_warn_ratelimited("IRQ %u: no longer affine to CPU%u\n", irq, smp_processor_id());
	}
}

int irq_affinity_online_cpu(unsigned int cpu)
{
	irq_lock_sparse();
	for (unsigned int irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs; irq = irq_get_next_irq(irq + 1)) {
		struct irq_desc *desc = irq_to_desc(irq);
		if (!desc)
			continue;
		raw_spin_lock_irq(&desc->lock);
		struct irq_data *data = &desc->irq_data;
		const struct cpumask *affinity = desc->irq_common_data.affinity;
		if (irqd_affinity_is_managed(data) && desc->action && data->chip != &no_irq_chip &&
		    cpumask_test_cpu((int)cpu, affinity)) {
			if (irqd_is_managed_and_shutdown(data))
				irq_startup(desc, true, false);
			else if (!irqd_is_single_target(data))
				irq_set_affinity_locked(data, affinity, false);
		}
		raw_spin_unlock_irq(&desc->lock);
	}
	irq_unlock_sparse();
	return 0;
}
