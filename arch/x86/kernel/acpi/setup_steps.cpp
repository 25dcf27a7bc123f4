/*
 * Start-up steps of the x86 ACPI boot-table parsing that setup_arch calls.
 * This holds the least its callers need: the start-up steps below run in their place in the
 * boot order and do nothing; the subsystem's own code replaces them. They are weak so that the
 * subsystem's own definitions win wherever they are written.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <asm/setup.h>
#include <asm/x86_init.h>

/* Nonzero when the local APIC must not be used; nothing says so yet. */
__weak int acpi_mps_check(void)
{
	return 0;
}

__weak void acpi_table_upgrade(void)
{
}

__weak int acpi_nvs_register(u64 start, u64 size)
{
	return 0;
}
