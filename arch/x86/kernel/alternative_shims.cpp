/*
 * Stand-ins for what code patching needs from subsystems that are not here yet. Each is weak:
 * the owner's strong definition replaces it at link time.
 */
#include <quarn/kernel.h>
#include <quarn/jump_label.h>
#include <quarn/spinlock.h>
#include <asm/irqflags.h>

/* The "maxcpus=" limit of the CPU bring-up code: no limit. */
__weak unsigned int setup_max_cpus = 8192;

/* Only the boot CPU runs: the function runs here, with interrupts off like a cross-CPU call. */
__weak void on_each_cpu(void (*func)(void *info), void *info, int wait)
{
	unsigned long flags;
	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
}

/* No CPU can come or go before CPU hot-plug exists. */
/* The idle buffer-clearing mitigation's key: off until the mitigation code selects it. */
