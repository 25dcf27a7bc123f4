/* Processor cache information: one record per cache leaf of each processor, shown under cpuN/cache. */
#pragma once
#include <quarn/types.h>
#include <quarn/cpumask.h>

struct attribute_group;

enum cache_type {
	CACHE_TYPE_NOCACHE = 0,
	CACHE_TYPE_INST = 1 << 0,
	CACHE_TYPE_DATA = 1 << 1,
	CACHE_TYPE_SEPARATE = CACHE_TYPE_INST | CACHE_TYPE_DATA,
	CACHE_TYPE_UNIFIED = 1 << 2,
};

#define CACHE_WRITE_THROUGH 0x00000001
#define CACHE_WRITE_BACK 0x00000002
#define CACHE_READ_ALLOCATE 0x00000004
#define CACHE_WRITE_ALLOCATE 0x00000008
#define CACHE_ID 0x00000010
#define CACHE_WRITE_POLICY_MASK (CACHE_WRITE_THROUGH | CACHE_WRITE_BACK)
#define CACHE_ALLOCATE_POLICY_MASK (CACHE_READ_ALLOCATE | CACHE_WRITE_ALLOCATE)

struct cacheinfo {
	unsigned int id;
	enum cache_type type;
	unsigned int level;
	unsigned int coherency_line_size;
	unsigned int number_of_sets;
	unsigned int ways_of_associativity;
	unsigned int physical_line_partition;
	unsigned int size;
	cpumask_t shared_cpu_map;
	unsigned int attributes;
	void *fw_token;
	bool disable_sysfs;
	void *priv;
};

struct cpu_cacheinfo {
	struct cacheinfo *info_list;
	unsigned int num_levels;
	unsigned int num_leaves;
	bool cpu_map_populated;
};

struct cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu);
/* From the architecture: the leaf count, the leaves themselves, and a leaf's private files. */
int init_cache_level(unsigned int cpu);
int populate_cache_leaves(unsigned int cpu);
const struct attribute_group *cache_get_priv_group(struct cacheinfo *this_leaf);
