/* Per-CPU areas. One CPU and its static copy until the per-CPU allocator lands. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/percpu.h>
#include <quarn/bootsteps.h>

unsigned long __per_cpu_offset[NR_CPUS];
DEFINE_PER_CPU_FIRST(unsigned long, this_cpu_off);
DEFINE_PER_CPU(int, cpu_number);

void __init setup_per_cpu_areas(void)
{
}
