/* ACPI bus start-up: the early step switches the table layer to permanent mappings. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/acpi.h>

void acpi_early_init(void)
{
	if (acpi_disabled)
		return;
	/* From here on tables are reached through the direct map, not boot-time mappings. */
	acpi_permanent_mmap = true;
}

void acpi_subsystem_init(void)
{
}
