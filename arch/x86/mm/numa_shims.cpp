/*
 * Stand-ins for what the NUMA set-up asks of subsystems that are not built: the ACPI SRAT
 * parser, the AMD northbridge scanner, the APIC ID map and boot CPU masks. Every definition
 * is weak; the owners' definitions replace them.
 */
#include <quarn/kernel.h>
#include <quarn/memblock.h>
#include <quarn/cpumask.h>
#include <asm/processor.h>
#include "numa_internal.h"

/* No SRAT parser: no firmware description of nodes. */
__weak int acpi_numa_init(void)
{
	return -ENOENT;
}

static bool srat_off;
__weak bool srat_disabled(void)
{
	return srat_off;
}
__weak void disable_srat(void)
{
	srat_off = true;
}

/* The northbridge scan is not built: it never finds nodes. */
__weak int amd_numa_init(void)
{
	return -ENOENT;
}

/* Only the boot CPU's APIC ID is known here; the APIC code's per-CPU map replaces this. */
__weak int early_per_cpu_apicid(int cpu)
{
	return cpu == 0 ? boot_cpu_data.apicid : BAD_APICID;
}
