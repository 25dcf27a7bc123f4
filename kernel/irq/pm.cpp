/*
 * Interrupts across system suspend: per-line counts of actions by suspend class, switching
 * lines off or arming wake-up lines, resuming them, and the wake-up by an armed line.
 */
#include <quarn/kernel.h>
#include "internals.h"
#include <quarn/suspend.h>

void irq_pm_install_action(struct irq_desc *desc, struct irqaction *action)
{
	desc->nr_actions++;
	if (action->flags & IRQ_REQ_FORCE_RESUME)
		desc->force_resume_depth++;
	/* All actions of a line must agree on forced resume. */
	WARN_ON_ONCE(desc->force_resume_depth && desc->force_resume_depth != desc->nr_actions);

	if (action->flags & IRQ_REQ_NO_SUSPEND)
		desc->no_suspend_depth++;
	else if (action->flags & IRQ_REQ_COND_SUSPEND)
		desc->cond_suspend_depth++;
	/* A line shared with a no-suspend action may only carry actions that cope with it. */
	WARN_ON_ONCE(desc->no_suspend_depth &&
		     (desc->no_suspend_depth + desc->cond_suspend_depth) != desc->nr_actions);
}

void irq_pm_remove_action(struct irq_desc *desc, struct irqaction *action)
{
	desc->nr_actions--;
	if (action->flags & IRQ_REQ_FORCE_RESUME)
		desc->force_resume_depth--;
	if (action->flags & IRQ_REQ_NO_SUSPEND)
		desc->no_suspend_depth--;
	else if (action->flags & IRQ_REQ_COND_SUSPEND)
		desc->cond_suspend_depth--;
}

bool irq_pm_check_wakeup(struct irq_desc *desc)
{
	if (!irqd_is_wakeup_armed(&desc->irq_data))
		return false;
	irqd_clr_bits(desc, IRQD_WAKEUP_ARMED);
	desc->istate |= IRQS_SUSPENDED | IRQS_PENDING;
	desc->depth++;
	irq_disable(desc);
	pm_system_irq_wakeup(irq_desc_get_irq(desc));
	return true;
}

static bool suspend_device_irq(struct irq_desc *desc)
{
	if (!desc->action || irq_desc_is_chained(desc) || desc->no_suspend_depth)
		return false;
	if (irqd_is_wakeup_set(&desc->irq_data)) {
		irqd_set_bits(desc, IRQD_WAKEUP_ARMED);
		return true;
	}
	desc->istate |= IRQS_SUSPENDED;
	__disable_irq(desc);
	if (desc->irq_data.chip->flags & IRQCHIP_MASK_ON_SUSPEND)
		mask_irq(desc);
	return true;
}

void suspend_device_irqs(void)
{
	for (unsigned int irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs; irq = irq_get_next_irq(irq + 1)) {
		struct irq_desc *desc = irq_to_desc(irq);
		if (!desc || irq_settings_has(desc, _IRQ_NESTED_THREAD))
			continue;
		unsigned long flags;
		raw_spin_lock_irqsave(&desc->lock, flags);
		bool sync = suspend_device_irq(desc);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		if (sync)
			synchronize_irq(irq);
	}
}

static void resume_irq(struct irq_desc *desc)
{
	irqd_clr_bits(desc, IRQD_WAKEUP_ARMED);
	if (desc->istate & IRQS_SUSPENDED)
		goto resume;
	/* Left on during suspend but possibly shut off by its device: force it back on. */
	if (!desc->force_resume_depth)
		return;
	desc->depth++;
	irqd_set_bits(desc, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED);
resume:
	desc->istate &= ~IRQS_SUSPENDED;
	__enable_irq(desc);
}

static void resume_irqs(bool want_early)
{
	for (unsigned int irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs; irq = irq_get_next_irq(irq + 1)) {
		struct irq_desc *desc = irq_to_desc(irq);
		if (!desc)
			continue;
		bool is_early = desc->action && (desc->action->flags & IRQ_REQ_EARLY_RESUME);
		if (!is_early && want_early)
			continue;
		if (irq_settings_has(desc, _IRQ_NESTED_THREAD))
			continue;
		unsigned long flags;
		raw_spin_lock_irqsave(&desc->lock, flags);
		resume_irq(desc);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
	}
}

void irq_pm_syscore_resume(void)
{
	resume_irqs(true);
}

void resume_device_irqs(void)
{
	resume_irqs(false);
}

void rearm_wake_irq(unsigned int irq)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return;
	if ((desc->istate & IRQS_SUSPENDED) && irqd_is_wakeup_set(&desc->irq_data)) {
		desc->istate &= ~IRQS_SUSPENDED;
		irqd_set_bits(desc, IRQD_WAKEUP_ARMED);
		__enable_irq(desc);
	}
	irq_put_desc_busunlock(desc, flags);
}
