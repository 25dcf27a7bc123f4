/*
 * Start-up steps and default hooks of x86 PCI that setup_arch and the platform tables use.
 * This holds the least its callers need: the start-up steps below run in their place in the
 * boot order and do nothing; the subsystem's own code replaces them. They are weak so that the
 * subsystem's own definitions win wherever they are written.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <asm/setup.h>
#include <asm/x86_init.h>

/* Early configuration access is refused unless the PCI code decides it is safe. */
__weak bool early_pci_allowed(void)
{
	return false;
}

__weak u16 read_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset)
{
	return 0xffff;
}

__weak void early_gart_iommu_check(void)
{
}

__weak int pci_acpi_init(void)
{
	return 0;
}

__weak void pcibios_irq_init(void)
{
}

__weak void pcibios_fixup_irqs(void)
{
}
