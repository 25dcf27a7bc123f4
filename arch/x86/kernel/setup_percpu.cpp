/* Per-CPU areas. One CPU and its static copy until the per-CPU allocator lands. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>

unsigned long __per_cpu_offset[1];

void __init setup_per_cpu_areas(void)
{
}
