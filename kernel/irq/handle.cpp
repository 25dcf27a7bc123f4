/*
 * The action layer: running the handlers of a line, waking handler threads, the default
 * flow handler for lines without one, the placeholder chips and the resend of lost edges.
 */
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/ratelimit.h>
#include <quarn/jiffies.h>
#include <quarn/random.h>
#include <asm/irqflags.h>
#include "internals.h"
#include <quarn/random.h>

/* --- bad interrupts and the placeholder chips ----------------------------------------------- */

void print_irq_desc(unsigned int irq, struct irq_desc *desc)
{
	static DEFINE_RATELIMIT_STATE(ratelimit, 5 * HZ, 5);
	if (!__ratelimit(&ratelimit))
		return;

	printk("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, desc, desc->depth,
	       desc->irq_count, desc->irqs_unhandled);
	printk("->handle_irq():  %p, %pS\n", desc->handle_irq, desc->handle_irq);
	printk("->irq_data.chip(): %p, %pS\n", desc->irq_data.chip, desc->irq_data.chip);
	printk("->action(): %p\n", desc->action);
	if (desc->action)
		printk("->action->handler(): %p, %pS\n", desc->action->handler, desc->action->handler);

	static const struct {
		unsigned int bit;
		bool internal;
		const char *name;
	} flag_names[] = {
		{ _IRQ_LEVEL, false, "IRQ_LEVEL" },
		{ _IRQ_PER_CPU, false, "IRQ_PER_CPU" },
		{ _IRQ_NOPROBE, false, "IRQ_NOPROBE" },
		{ _IRQ_NOREQUEST, false, "IRQ_NOREQUEST" },
		{ _IRQ_NOTHREAD, false, "IRQ_NOTHREAD" },
		{ _IRQ_NOAUTOEN, false, "IRQ_NOAUTOEN" },
		{ IRQS_AUTODETECT, true, "IRQS_AUTODETECT" },
		{ IRQS_REPLAY, true, "IRQS_REPLAY" },
		{ IRQS_WAITING, true, "IRQS_WAITING" },
		{ IRQS_PENDING, true, "IRQS_PENDING" },
	};
	for (const auto &f : flag_names) {
		unsigned int word = f.internal ? desc->istate : desc->status_use_accessors;
		if (word & f.bit)
			printk("%14s set\n", f.name);
	}
}

void handle_bad_irq(struct irq_desc *desc)
{
	unsigned int irq = irq_desc_get_irq(desc);
	print_irq_desc(irq, desc);
	kstat_incr_irqs_this_cpu(desc);
	ack_bad_irq(irq);
}

static void ack_bad(struct irq_data *data)
{
	struct irq_desc *desc = irq_data_to_desc(data);
	print_irq_desc(data->irq, desc);
	ack_bad_irq(data->irq);
}

static void noop(struct irq_data *) {}
static unsigned int noop_ret(struct irq_data *) { return 0; }

struct irq_chip no_irq_chip = {
	.name = "none",
	.irq_startup = noop_ret,
	.irq_shutdown = noop,
	.irq_enable = noop,
	.irq_disable = noop,
	.irq_ack = ack_bad,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};

struct irq_chip dummy_irq_chip = {
	.name = "dummy",
	.irq_startup = noop_ret,
	.irq_shutdown = noop,
	.irq_enable = noop,
	.irq_disable = noop,
	.irq_ack = noop,
	.irq_mask = noop,
	.irq_unmask = noop,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};

irqreturn_t no_action(int, void *)
{
	return IRQ_NONE;
}

/* --- running the actions ---------------------------------------------------------------- */

void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action)
{
	/* An exiting thread cleans up in its destructor. */
	if (action->thread && (action->thread->flags & PF_EXITING))
		return;
	if (test_and_set_bit(IRQTF_RUNTHREAD, &action->thread_flags))
		return;
	/*
	 * The flow handler keeps IRQD_IRQ_INPROGRESS set while the actions run and the thread's
	 * finishing step waits for it to clear, so threads_oneshot is not changed concurrently.
	 */
	desc->threads_oneshot |= action->thread_mask;
	atomic_inc(&desc->threads_active);
	if (action->thread)
		wake_up_process(action->thread);
	else
		irq_note_inline_thread();
}

irqreturn_t __handle_irq_event_percpu(struct irq_desc *desc, unsigned int *flags)
{
	unsigned int retval = IRQ_NONE;
	unsigned int irq = desc->irq_data.irq;

	for (struct irqaction *action = desc->action; action; action = action->next) {
		irqreturn_t res = action->handler((int)irq, action->dev_id);

		if (WARN_ONCE(!irqs_disabled(), "irq %u handler %pS enabled interrupts\n", irq, action->handler))
			local_irq_disable();

		switch (res) {
		case IRQ_WAKE_THREAD:
			if (unlikely(!action->thread_fn)) {
				if (!test_and_set_bit(IRQTF_WARNED, &action->thread_flags))
					pr_warn("IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.",
						irq, action->name);
				break;
			}
			__irq_wake_thread(desc, action);
			*flags |= action->flags;
			break;
		case IRQ_HANDLED:
			*flags |= action->flags;
			break;
		default:
			break;
		}
		retval |= res;
	}
	return (irqreturn_t)retval;
}

irqreturn_t handle_irq_event_percpu(struct irq_desc *desc)
{
	unsigned int flags = 0;
	irqreturn_t retval = __handle_irq_event_percpu(desc, &flags);

	add_interrupt_randomness((int)desc->irq_data.irq, (int)flags);
	if (!noirqdebug)
		note_interrupt(desc, retval);
	return retval;
}

irqreturn_t handle_irq_event(struct irq_desc *desc)
{
	desc->istate &= ~IRQS_PENDING;
	irqd_set_bits(desc, IRQD_IRQ_INPROGRESS);
	raw_spin_unlock(&desc->lock);

	irqreturn_t ret = handle_irq_event_percpu(desc);

	raw_spin_lock(&desc->lock);
	irqd_clr_bits(desc, IRQD_IRQ_INPROGRESS);
	return ret;
}

/* --- resending a lost occurrence ------------------------------------------------------------- */

void check_irq_resend(struct irq_desc *desc)
{
	/* A level line is still asserted by the hardware: nothing was lost. */
	if (irq_settings_has(desc, _IRQ_LEVEL)) {
		desc->istate &= ~IRQS_PENDING;
		return;
	}
	if (desc->istate & IRQS_REPLAY)
		return;
	if (desc->istate & IRQS_PENDING) {
		desc->istate &= ~IRQS_PENDING;
		desc->istate |= IRQS_REPLAY;
		if (desc->irq_data.chip->irq_retrigger)
			(void)desc->irq_data.chip->irq_retrigger(&desc->irq_data);
	}
}
