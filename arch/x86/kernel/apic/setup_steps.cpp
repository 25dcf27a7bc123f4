/*
 * Start-up steps and default platform hooks of the x86 interrupt controllers and clocks.
 * This holds the least its callers need: the start-up steps below run in their place in the
 * boot order and do nothing; the subsystem's own code replaces them. They are weak so that the
 * subsystem's own definitions win wherever they are written.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <asm/setup.h>
#include <asm/x86_init.h>

__weak int native_setup_msi_irqs(struct pci_dev *dev, int nvec, int type)
{
	return -ENOSYS;
}

__weak void native_teardown_msi_irq(unsigned int irq)
{
}

__weak void default_teardown_msi_irqs(struct pci_dev *dev)
{
}

__weak void default_restore_msi_irqs(struct pci_dev *dev)
{
}

