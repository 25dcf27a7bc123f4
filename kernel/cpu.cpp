/*
 * CPU masks and the boot CPU's hot-plug state. One CPU until the bring-up engine lands; the
 * masks themselves arrive with the core library's cpumask.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>

unsigned int nr_cpu_ids = 1;
static unsigned long boot_cpu_bits;

void boot_cpu_init(void)
{
	/* CPU 0 is on line, active, present and possible. */
	boot_cpu_bits = 0xf;
}

void boot_cpu_hotplug_init(void)
{
}
