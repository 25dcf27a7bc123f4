/*
 * Stand-ins for what the interrupt-controller code calls in subsystems that are not there
 * yet: interrupt remapping, the PMU and machine-check LVT hooks, the CMOS accessors. Their
 * owners' definitions replace these at link time.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/hardirq.h>
#include <asm/apic.h>
#include <asm/irq_remapping.h>

/* No interrupt-remapping unit is driven: every request reports that none is there. */
__weak int irq_remapping_prepare(void)
{
	return -ENODEV;
}

__weak int irq_remapping_enable(void)
{
	return -ENODEV;
}

__weak void irq_remapping_disable(void)
{
}

__weak int irq_remapping_reenable(int)
{
	return 0;
}

__weak int irq_remap_enable_fault_handling(void)
{
	return 0;
}

__weak bool irq_remapping_enabled(void)
{
	return false;
}

__weak void panic_if_irq_remap(const char *msg)
{
	if (irq_remapping_enabled())
		panic("%s", msg);
}

/* The PMU's performance-counter LVT. */
__weak void perf_events_lapic_init(void)
{
}

