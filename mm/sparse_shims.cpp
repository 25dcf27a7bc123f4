/*
 * Stand-ins for the platform's side of the virtual memory map, replaced by the x86 page-table
 * code's own: 4 KiB mappings only, no tear-down, no debug report. Every definition is weak.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include "sparse.h"

__weak int vmemmap_populate(unsigned long start, unsigned long end, int node,
			    struct vmem_altmap *altmap)
{
	if (altmap)
		return -ENOMEM;
	return vmemmap_populate_basepages(start, end, node);
}

__weak void vmemmap_free(unsigned long start, unsigned long end, struct vmem_altmap *altmap)
{
}

__weak void vmemmap_populate_print_last(void)
{
}
