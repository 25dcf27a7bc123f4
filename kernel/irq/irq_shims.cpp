/*
 * Weak stand-ins for what the interrupt core needs from subsystems that are not there yet;
 * each owner's definition replaces its stand-in at link time.
 */
#include <quarn/kernel.h>
#include <quarn/err.h>
#include <quarn/cpumask.h>
#include "internals.h"


__weak void pm_system_irq_wakeup(unsigned int) {}

__weak bool pci_msi_ignore_mask;
