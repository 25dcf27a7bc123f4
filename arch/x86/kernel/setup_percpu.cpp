/*
 * Per-CPU areas. Until the first-chunk allocator exists, CPU 0 keeps running on the link-time
 * copy of the per-CPU section: its offset is 0 and its identity values are set so that the
 * per-CPU accessors already give the right answers.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/percpu.h>
#include <quarn/nodemask.h>
#include <quarn/bootsteps.h>

void setup_node_to_cpumask_map(void);

unsigned long __per_cpu_offset[NR_CPUS];
DEFINE_PER_CPU_FIRST(unsigned long, this_cpu_off);
DEFINE_PER_CPU(int, cpu_number);

void __init setup_per_cpu_areas(void)
{
	pr_info("setup_percpu: NR_CPUS:%d nr_cpumask_bits:%d nr_cpu_ids:%u nr_node_ids:%u\n",
		NR_CPUS, (int)nr_cpu_ids, nr_cpu_ids, nr_node_ids);

	/* The boot CPU's unit is the template itself: delta 0, nothing to copy or reload. */
	unsigned int cpu = 0;
	__per_cpu_offset[cpu] = 0;
	per_cpu(this_cpu_off, cpu) = __per_cpu_offset[cpu];
	per_cpu(cpu_number, cpu) = (int)cpu;

	setup_node_to_cpumask_map();
}
