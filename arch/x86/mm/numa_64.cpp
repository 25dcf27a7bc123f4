/* The 64-bit architecture set-up's entry into the NUMA set-up. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include "numa_internal.h"

void __init initmem_init(void)
{
	x86_numa_init();
}
