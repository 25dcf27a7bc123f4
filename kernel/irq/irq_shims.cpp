/*
 * Weak stand-ins for what the interrupt core needs from subsystems that are not there yet;
 * each owner's definition replaces its stand-in at link time.
 */
#include <quarn/kernel.h>
#include <quarn/err.h>
#include <quarn/cpumask.h>
#include "internals.h"

/* /sys/kernel/irq entries: created once sysfs exists. */
__weak void irq_sysfs_add(int, struct irq_desc *) {}

__weak void pm_system_irq_wakeup(unsigned int) {}

/* The device model keeps each device's MSI descriptors; it is not built, so no device has any. */
__weak struct list_head *dev_to_msi_list(struct device *)
{
	static LIST_HEAD(no_msi_descs);
	return &no_msi_descs;
}
__weak bool pci_msi_ignore_mask;
