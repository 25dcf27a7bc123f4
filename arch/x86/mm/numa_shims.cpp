/*
 * Stand-ins for what the NUMA set-up asks of subsystems that are not built: the AMD
 * northbridge scanner. Every definition is weak; the owner's definition replaces it.
 */
#include <quarn/kernel.h>
#include <quarn/memblock.h>
#include <quarn/cpumask.h>
#include <asm/processor.h>
#include "numa_internal.h"

/* The northbridge scan is not built: it never finds nodes. */
__weak int amd_numa_init(void)
{
	return -ENOENT;
}
