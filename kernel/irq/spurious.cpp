/*
 * Spurious-interrupt detection: count unclaimed occurrences per line, switch off a line
 * that nobody claims, poll switched-off lines, and the misrouting recovery of "irqfixup"
 * and "irqpoll".
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/moduleparam.h>
#include <quarn/jiffies.h>
#include <quarn/timer.h>
#include <asm/processor.h>
#include <asm/irqflags.h>
#include "internals.h"

bool noirqdebug;
int irqfixup;

static int irq_poll_cpu;
static atomic_t irq_poll_active;

#define POLL_SPURIOUS_IRQ_INTERVAL (HZ / 10)
#define SPURIOUS_DEFERRED 0x80000000
#define UNHANDLED_WINDOW 100000
#define UNHANDLED_LIMIT 99900

static void poll_spurious_irqs(struct timer_list *unused);
static DEFINE_TIMER(poll_spurious_irq_timer, poll_spurious_irqs);

bool irq_wait_for_poll(struct irq_desc *desc)
{
	if (WARN_ONCE(irq_poll_cpu == (int)smp_processor_id(), "irq poll in progress on cpu %d for irq %d\n",
		      smp_processor_id(), desc->irq_data.irq))
		return false;
	do {
		raw_spin_unlock(&desc->lock);
		while (irqd_irq_inprogress(&desc->irq_data))
			cpu_relax();
		raw_spin_lock(&desc->lock);
	} while (irqd_irq_inprogress(&desc->irq_data));
	/* Might have been disabled meanwhile. */
	return !irqd_irq_disabled(&desc->irq_data) && desc->action;
}

/* Runs a shared line's handlers once; caller has interrupts off. */
static bool try_one_irq(struct irq_desc *desc, bool force)
{
	irqreturn_t ret = IRQ_NONE;

	raw_spin_lock(&desc->lock);
	if (irq_settings_has(desc, _IRQ_PER_CPU | _IRQ_NESTED_THREAD | _IRQ_IS_POLLED))
		goto out;
	if (irqd_irq_disabled(&desc->irq_data) && !force)
		goto out;
	{
		struct irqaction *action = desc->action;
		if (!action || !(action->flags & IRQ_REQ_SHARED) || (action->flags & IRQ_REQ_TIMER_BIT))
			goto out;
	}
	/* Running on another CPU: have that CPU run the handlers once more. */
	if (irqd_irq_inprogress(&desc->irq_data)) {
		desc->istate |= IRQS_PENDING;
		goto out;
	}
	desc->istate |= IRQS_POLL_INPROGRESS;
	do {
		if (handle_irq_event(desc) == IRQ_HANDLED)
			ret = IRQ_HANDLED;
	} while ((desc->istate & IRQS_PENDING) && desc->action);
	desc->istate &= ~IRQS_POLL_INPROGRESS;
out:
	raw_spin_unlock(&desc->lock);
	return ret == IRQ_HANDLED;
}

static int misrouted_irq(unsigned int irq)
{
	int ok = 0;
	if (atomic_add_return(1, &irq_poll_active) != 1)
		goto out;
	irq_poll_cpu = (int)smp_processor_id();
	for (unsigned int i = irq_get_next_irq(1); i < (unsigned int)nr_irqs; i = irq_get_next_irq(i + 1)) {
		if (i == irq)
			continue;
		struct irq_desc *desc = irq_to_desc(i);
		if (desc && try_one_irq(desc, false))
			ok = 1;
	}
out:
	atomic_dec(&irq_poll_active);
	return ok;
}

static void poll_spurious_irqs(struct timer_list *)
{
	if (atomic_add_return(1, &irq_poll_active) != 1)
		goto out;
	irq_poll_cpu = (int)smp_processor_id();
	for (unsigned int i = irq_get_next_irq(1); i < (unsigned int)nr_irqs; i = irq_get_next_irq(i + 1)) {
		struct irq_desc *desc = irq_to_desc(i);
		if (!desc)
			continue;
		/* Racy but harmless: a stale view only delays the poll by one period. */
		if (!(READ_ONCE(desc->istate) & IRQS_SPURIOUS_DISABLED))
			continue;
		local_irq_disable();
		try_one_irq(desc, true);
		local_irq_enable();
	}
out:
	atomic_dec(&irq_poll_active);
	mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
}

static bool bad_action_ret(irqreturn_t action_ret)
{
	return (unsigned int)action_ret > (IRQ_HANDLED | IRQ_WAKE_THREAD);
}

void __report_bad_irq(struct irq_desc *desc, irqreturn_t action_ret)
{
	unsigned int irq = irq_desc_get_irq(desc);
	if (bad_action_ret(action_ret))
		pr_err("irq event %d: bogus return value %x\n", irq, (unsigned int)action_ret);
	else
		pr_err("irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
	dump_stack();
	pr_err("handlers:\n");

	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	for (struct irqaction *action = desc->action; action; action = action->next) {
		printk(KERN_ERR "[<%p>] %ps", action->handler, action->handler);
		if (action->thread_fn)
			printk(KERN_CONT " threaded [<%p>] %ps", action->thread_fn, action->thread_fn);
		printk(KERN_CONT "\n");
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);
}

static void report_bad_irq(struct irq_desc *desc, irqreturn_t action_ret)
{
	static int count = 100;
	if (count > 0) {
		count--;
		__report_bad_irq(desc, action_ret);
	}
}

static bool try_misrouted_irq(unsigned int irq, struct irq_desc *desc, irqreturn_t action_ret)
{
	if (!irqfixup)
		return false;
	if (action_ret == IRQ_NONE)
		return true;
	if (irqfixup < 2)
		return false;
	if (!irq)
		return true;
	struct irqaction *action = READ_ONCE(desc->action);
	return action && (action->flags & IRQ_REQ_IRQPOLL);
}

void note_interrupt(struct irq_desc *desc, irqreturn_t action_ret)
{
	unsigned int irq;

	if ((desc->istate & IRQS_POLL_INPROGRESS) || irq_settings_has(desc, _IRQ_IS_POLLED))
		return;

	if (bad_action_ret(action_ret)) {
		report_bad_irq(desc, action_ret);
		return;
	}

	if (action_ret & IRQ_WAKE_THREAD) {
		if (action_ret == IRQ_WAKE_THREAD) {
			/* Only a thread can claim this one: judge it at the next occurrence. */
			if (!(desc->threads_handled_last & SPURIOUS_DEFERRED)) {
				desc->threads_handled_last |= SPURIOUS_DEFERRED;
				return;
			}
			int handled = atomic_read(&desc->threads_handled);
			handled |= SPURIOUS_DEFERRED;
			if (handled != desc->threads_handled_last) {
				action_ret = IRQ_HANDLED;
				desc->threads_handled_last = handled;
			} else {
				action_ret = IRQ_NONE;
			}
		} else {
			desc->threads_handled_last &= ~SPURIOUS_DEFERRED;
		}
	}

	if (unlikely(action_ret == IRQ_NONE)) {
		/* Unclaimed occurrences far apart are noise, not a stuck line. */
		if (time_after(jiffies, desc->last_unhandled + POLL_SPURIOUS_IRQ_INTERVAL))
			desc->irqs_unhandled = 1;
		else
			desc->irqs_unhandled++;
		desc->last_unhandled = jiffies;
	}

	irq = irq_desc_get_irq(desc);
	if (unlikely(try_misrouted_irq(irq, desc, action_ret))) {
		int ok = misrouted_irq(irq);
		if (action_ret == IRQ_NONE)
			desc->irqs_unhandled -= (unsigned int)ok;
	}

	if (likely(++desc->irq_count < UNHANDLED_WINDOW))
		return;

	desc->irq_count = 0;
	if (unlikely(desc->irqs_unhandled > UNHANDLED_LIMIT)) {
		__report_bad_irq(desc, action_ret);
		printk(KERN_EMERG "Disabling IRQ #%d\n", irq);
		desc->istate |= IRQS_SPURIOUS_DISABLED;
		desc->depth++;
		irq_disable(desc);
		mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
	}
	desc->irqs_unhandled = 0;
}

module_param(noirqdebug, bool, 0644);
module_param(irqfixup, int, 0644);

static int __init noirqdebug_setup(char *)
{
	noirqdebug = true;
	pr_info("IRQ lockup detection disabled\n");
	return 1;
}
__setup("noirqdebug", noirqdebug_setup);

static int __init irqfixup_setup(char *)
{
	irqfixup = 1;
	pr_warn("Misrouted IRQ fixup support enabled.\n");
	pr_warn("This may impact system performance.\n");
	return 1;
}
__setup("irqfixup", irqfixup_setup);

static int __init irqpoll_setup(char *)
{
	irqfixup = 2;
	pr_warn("Misrouted IRQ fixup and polling support enabled\n");
	pr_warn("This may significantly impact system performance\n");
	return 1;
}
__setup("irqpoll", irqpoll_setup);
