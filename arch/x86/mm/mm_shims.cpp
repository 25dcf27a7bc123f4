/*
 * Stand-ins for what the x86 memory set-up calls in subsystems that are not built (memory
 * test, IOMMU, vmalloc, MTRRs, object allocator, crash
 * kernel, sequential files). Each is weak: the owner's definition replaces it at link time.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/memblock.h>
#include <quarn/mm.h>
#include <quarn/nodemask.h>
#include <quarn/string.h>
#include "mm_internal.h"

__weak void pci_iommu_alloc(void)
{
}


