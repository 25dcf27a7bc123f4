/*
 * Stand-ins for what the ACPI table layer hands to code that has not landed yet: the
 * interrupt-controller registrations and the timer variables. Their owners' definitions win.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/acpi.h>

__weak u32 pmtmr_ioport;
__weak u64 hpet_address;
__weak u8 hpet_blockid;

__weak void register_lapic_address(unsigned long)
{
}

__weak int acpi_register_lapic(int, u32, u8)
{
	return -EINVAL;
}

__weak int mp_register_ioapic(int, u32, u32, struct ioapic_domain_cfg *)
{
	return 0;
}

__weak void mp_override_legacy_irq(u8, u8, u8, u32)
{
}

__weak void acpi_sci_ioapic_setup(u8, u16, u16, u32 gsi)
{
	acpi_sci_override_gsi = gsi;
}

/* No general remapper yet: ranges outside the direct map cannot be reached after boot. */
__weak void *ioremap_cache(resource_size_t, unsigned long)
{
	return nullptr;
}

__weak void iounmap(volatile void *)
{
}
