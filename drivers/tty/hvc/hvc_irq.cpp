/* Interrupt-driven hvc back ends: poll on the back end's interrupt and hand the rest to khvcd. */
#include <quarn/kernel.h>
#include <quarn/interrupt.h>
#include <quarn/hvc_console.h>

static irqreturn_t hvc_handle_interrupt(int irq, void *dev_instance)
{
	/* if hvc_poll request a repoll, then kick the hvcd thread */
	if (hvc_poll((struct hvc_struct *)dev_instance))
		hvc_kick();
	return IRQ_HANDLED;
}

/* For IRQ based systems these callbacks can be used */
int notifier_add_irq(struct hvc_struct *hp, int irq)
{
	int rc;

	if (!irq) {
		hp->irq_requested = 0;
		return 0;
	}
	rc = request_irq((unsigned int)irq, hvc_handle_interrupt, hp->flags, "hvc_console", hp);
	if (!rc)
		hp->irq_requested = 1;
	return rc;
}

void notifier_del_irq(struct hvc_struct *hp, int irq)
{
	if (!hp->irq_requested)
		return;
	free_irq((unsigned int)irq, hp);
	hp->irq_requested = 0;
}

void notifier_hangup_irq(struct hvc_struct *hp, int irq)
{
	notifier_del_irq(hp, irq);
}
