/*
 * Stand-ins for the global CPU masks, the online count and the node topology until their
 * owners (CPU hot-plug and the NUMA set-up) provide them; every definition here is weak.
 */
#include <quarn/cpumask.h>
#include <quarn/nodemask.h>

__weak struct cpumask __cpu_possible_mask;
__weak struct cpumask __cpu_online_mask;
__weak struct cpumask __cpu_present_mask;
__weak struct cpumask __cpu_active_mask;
__weak atomic_t __num_online_cpus;

/* The count changes only when the bit really changed. */
__weak void set_cpu_online(unsigned int cpu, bool online)
{
	if (online) {
		if (!cpumask_test_and_set_cpu(cpu, &__cpu_online_mask))
			atomic_inc(&__num_online_cpus);
	} else {
		if (cpumask_test_and_clear_cpu(cpu, &__cpu_online_mask))
			atomic_dec(&__num_online_cpus);
	}
}

/* Without a NUMA description every CPU belongs to node 0. */
__weak const struct cpumask *cpumask_of_node(int node)
{
	static const struct cpumask no_cpus = {};

	return node == 0 ? cpu_possible_mask : &no_cpus;
}
