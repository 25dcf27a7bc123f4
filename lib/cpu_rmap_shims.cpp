/*
 * Stand-ins for the CPU topology masks until the topology code provides them: unknown (null),
 * so the reverse map falls back to NUMA nodes.
 */
#include <quarn/cpumask.h>

__weak const struct cpumask *topology_sibling_cpumask(unsigned int cpu)
{
	return nullptr;
}

__weak const struct cpumask *topology_core_cpumask(unsigned int cpu)
{
	return nullptr;
}
