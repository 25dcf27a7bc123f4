/*
 * Shrinkers: caches outside the page cache (dentries, inodes, ...) that give back objects when
 * reclaim asks. count_objects says how many could go, scan_objects frees up to nr_to_scan.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/atomic.h>

struct mem_cgroup;

struct shrink_control {
	gfp_t gfp_mask;
	int nid;
	unsigned long nr_to_scan;  /* objects to scan in this call */
	unsigned long nr_scanned;  /* objects the scan looked at (set by scan_objects if it differs) */
	struct mem_cgroup *memcg;
};

#define SHRINK_STOP (~0UL)
#define SHRINK_EMPTY (~0UL - 1)

struct shrinker {
	unsigned long (*count_objects)(struct shrinker *, struct shrink_control *sc);
	unsigned long (*scan_objects)(struct shrinker *, struct shrink_control *sc);
	long batch;      /* objects per scan_objects call; 0 means 128 */
	int seeks;       /* cost of recreating an object */
	unsigned flags;
	struct list_head list;
	int id;
	atomic_long_t *nr_deferred; /* work left over per node */
};
#define DEFAULT_SEEKS 2

#define SHRINKER_REGISTERED 0x1
#define SHRINKER_NUMA_AWARE 0x2
#define SHRINKER_MEMCG_AWARE 0x4

int prealloc_shrinker(struct shrinker *shrinker);
void register_shrinker_prepared(struct shrinker *shrinker);
int register_shrinker(struct shrinker *shrinker);
void unregister_shrinker(struct shrinker *shrinker);
void free_prealloced_shrinker(struct shrinker *shrinker);
/* Asks every shrinker for objects of node nid; returns the objects freed. */
unsigned long shrink_slab(gfp_t gfp_mask, int nid, struct mem_cgroup *memcg, int priority);
