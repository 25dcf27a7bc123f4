/*
 * ACPI bus start-up: the early step switches the table layer to permanent mappings; the bus
 * step finds the system sleep states. Without an AML interpreter the namespace, the events and
 * the device scan are not brought up.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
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

static int __init acpi_init(void)
{
	if (acpi_disabled) {
		pr_info("ACPI: Interpreter disabled.\n");
		return -ENODEV;
	}
	acpi_sleep_init();
	return 0;
}
subsys_initcall(acpi_init);
