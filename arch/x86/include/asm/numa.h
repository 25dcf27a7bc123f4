/* x86 NUMA: the local APIC ID to memory node table and what the firmware parsers record. */
#pragma once
#include <quarn/types.h>
#include <quarn/nodemask.h>

#define MAX_LOCAL_APIC 32768

extern int numa_off;
extern nodemask_t numa_nodes_parsed;

int apicid_to_node(int apicid);
void set_apicid_to_node(int apicid, s16 node);
int numa_add_memblk(int nid, u64 start, u64 end);
void numa_set_distance(int from, int to, int distance);
