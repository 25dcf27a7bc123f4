/* Node topology as seen by CPUs and allocators: a CPU's node and the distance between nodes. */
#pragma once
#include <quarn/types.h>
#include <quarn/numa.h>
#include <quarn/percpu.h>
#include <quarn/nodemask.h>

#define LOCAL_DISTANCE        10
#define REMOTE_DISTANCE       20
#define NODE_DISTANCE_LOCAL   LOCAL_DISTANCE
#define NODE_DISTANCE_REMOTE  REMOTE_DISTANCE
#define RECLAIM_DISTANCE      30

/* Out of line: callers that predate this header declare them as plain functions. */
int cpu_to_node(int cpu);
/* The node the firmware tables gave a CPU before the per-CPU areas exist (NUMA_NO_NODE if none). */
int early_cpu_to_node(int cpu);
int __node_distance(int from, int to);
#define node_distance(a, b) __node_distance((a), (b))

extern int node_reclaim_distance;

static inline int numa_node_id(void)
{
	return cpu_to_node(smp_processor_id());
}
/* The nearest node with memory; every node that has CPUs has memory here. */
static inline int numa_mem_id(void)
{
	return numa_node_id();
}
static inline int cpu_to_mem(int cpu)
{
	return cpu_to_node(cpu);
}

struct cpumask;
const struct cpumask *cpumask_of_node(int node);

void setup_node_to_cpumask_map(void);
void numa_remove_cpu(int cpu);
