/*
 * CPU affinity reverse map: for every CPU, the nearest of a device's objects (typically its
 * queues' interrupts): one whose affinity holds the CPU, else one of an SMT sibling, the same
 * package or the same NUMA node. Kept current from interrupt affinity notifications.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/kref.h>
#include <quarn/gfp.h>
#include <quarn/cpumask.h>

#define CPU_RMAP_DIST_INF 0xffff

struct cpu_rmap {
	struct kref refcount;
	u16 size;	/* capacity of obj */
	u16 used;	/* objects added */
	void **obj;	/* the object table, after near[] */
	struct {
		u16 index;	/* nearest object */
		u16 dist;	/* 0 own affinity, 1 SMT sibling, 2 package, 3 node, INF unknown */
	} near[];
};

struct cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags);
int cpu_rmap_put(struct cpu_rmap *rmap);
int cpu_rmap_add(struct cpu_rmap *rmap, void *obj);
[[nodiscard]] int cpu_rmap_update(struct cpu_rmap *rmap, u16 index, const struct cpumask *affinity);

static inline void cpu_rmap_get(struct cpu_rmap *rmap)
{
	kref_get(&rmap->refcount);
}
static inline u16 cpu_rmap_lookup_index(struct cpu_rmap *rmap, unsigned int cpu)
{
	return rmap->near[cpu].index;
}
static inline void *cpu_rmap_lookup_obj(struct cpu_rmap *rmap, unsigned int cpu)
{
	return rmap->obj[rmap->near[cpu].index];
}

/* A map whose objects are interrupts, updated when their affinity changes. */
static inline struct cpu_rmap *alloc_irq_cpu_rmap(unsigned int size)
{
	return alloc_cpu_rmap(size, GFP_KERNEL);
}
[[nodiscard]] int irq_cpu_rmap_add(struct cpu_rmap *rmap, int irq);
void free_irq_cpu_rmap(struct cpu_rmap *rmap);
