/*
 * x86 MSI messages: the address/data pair a device writes to reach a vector on a CPU. The
 * PCI MSI domain itself is created once the PCI MSI core exists.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/irq.h>
#include <quarn/msi.h>
#include <asm/apic.h>
#include <asm/hw_irq.h>
#include <asm/msidef.h>

struct irq_domain *msi_default_domain;

/* Composes the message for a vector-domain configuration. */
void __irq_msi_compose_msg(struct irq_cfg *cfg, struct msi_msg *msg)
{
	msg->address_hi = MSI_ADDR_BASE_HI;
	if (x2apic_enabled())
		msg->address_hi |= MSI_ADDR_EXT_DEST_ID(cfg->dest_apicid);
	msg->address_lo = MSI_ADDR_BASE_LO |
			  (apic->irq_dest_mode ? MSI_ADDR_DEST_MODE_LOGICAL : MSI_ADDR_DEST_MODE_PHYSICAL) |
			  MSI_ADDR_REDIRECTION_CPU | MSI_ADDR_DEST_ID(cfg->dest_apicid);
	msg->data = MSI_DATA_TRIGGER_EDGE | MSI_DATA_LEVEL_ASSERT | MSI_DATA_DELIVERY_FIXED |
		    MSI_DATA_VECTOR(cfg->vector);
}

void irq_msi_compose_msg(struct irq_data *data, struct msi_msg *msg)
{
	__irq_msi_compose_msg(irqd_cfg(data), msg);
}

void __init arch_init_msi_domain(struct irq_domain *parent)
{
	/* No PCI MSI core yet: devices cannot allocate MSIs, so there is no domain to create. */
	(void)parent;
	msi_default_domain = nullptr;
}
