/* NUMA constants shared by every user of node numbers. */
#pragma once

#define NODES_SHIFT 10
#define MAX_NUMNODES (1 << NODES_SHIFT)
#define NUMA_NO_NODE (-1)
#define NUMA_NO_MEMBLK (-1)

/* A hot-added range's node: the block that covers it, else the first block's node. */
int memory_add_physaddr_to_nid(unsigned long long start);
