/* Internals of the x86 NUMA set-up shared by its files and the firmware-table parsers. */
#pragma once
#include <quarn/types.h>
#include <quarn/nodemask.h>
#include <quarn/topology.h>
#include <quarn/acpi_numa.h>
#include <asm/numa.h>

#define NR_NODE_MEMBLKS (MAX_NUMNODES * 2)
#ifndef BAD_APICID
#define BAD_APICID      0xFFFF
#endif
#define NODE_MIN_SIZE   (4UL << 20)

struct numa_memblk {
	u64 start; /* first byte */
	u64 end;   /* one past the last byte */
	int nid;   /* -1: no node */
};

struct numa_meminfo {
	int nr_blks;
	struct numa_memblk blk[NR_NODE_MEMBLKS];
};

extern s16 __apicid_to_node[MAX_LOCAL_APIC];

void numa_remove_memblk_from(int idx, struct numa_meminfo *mi);
int numa_cleanup_meminfo(struct numa_meminfo *mi);
void numa_nodemask_from_meminfo(nodemask_t *nodemask, const struct numa_meminfo *mi);
void numa_reset_distance(void);
void alloc_node_data(int nid);
void init_memory_less_node(int nid);
int dummy_numa_init(void);
int x86_acpi_numa_init(void);
void x86_numa_init(void);
int numa_cpu_node(int cpu);
void numa_set_node(int cpu, int node);
void numa_clear_node(int cpu);
void numa_add_cpu(int cpu);
void init_cpu_to_node(void);

/* The northbridge scan (amdtopology.cpp) and the APIC IDs of CPUs (numa.cpp). */
int amd_numa_init(void);
int early_per_cpu_apicid(int cpu);
