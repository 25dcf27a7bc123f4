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

/* No general remapper yet: ranges outside the direct map cannot be reached after boot. */
__weak void *ioremap_cache(resource_size_t, unsigned long)
{
	return nullptr;
}

__weak void iounmap(volatile void *)
{
}
