/*
 * CPU affinity reverse map: allocation with a rota, the update after an object's affinity
 * changed (own CPUs, then SMT siblings, package and node by distance), and the glue that keeps
 * a map of interrupts current through affinity notifiers.
 */
#include <quarn/cpu_rmap.h>
#include <quarn/interrupt.h>
#include <quarn/topology.h>
#include <quarn/slab.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <asm/topology.h>

struct cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags)
{
	/* Without an object there is nothing to start the rota with. */
	if (size == 0 || size > 0xffff)
		return nullptr;
	size_t obj_offset = ALIGN(offsetof(struct cpu_rmap, near) + nr_cpu_ids * sizeof(((struct cpu_rmap *)nullptr)->near[0]),
				  sizeof(void *));
	auto *rmap = (struct cpu_rmap *)kzalloc(obj_offset + size * sizeof(void *), flags);
	if (!rmap)
		return nullptr;
	kref_init(&rmap->refcount);
	rmap->obj = (void **)((char *)rmap + obj_offset);
	/*
	 * Objects' places are unknown yet: hand them out on a rota, at infinite distance, to
	 * every possible CPU (CPUs that come online later have an object too).
	 */
	int cpu;
	for_each_possible_cpu(cpu) {
		rmap->near[cpu].index = cpu % size;
		rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
	}
	rmap->size = size;
	return rmap;
}

static void cpu_rmap_release(struct kref *ref)
{
	kfree(container_of(ref, struct cpu_rmap, refcount));
}

int cpu_rmap_put(struct cpu_rmap *rmap)
{
	return kref_put(&rmap->refcount, cpu_rmap_release);
}

int cpu_rmap_add(struct cpu_rmap *rmap, void *obj)
{
	BUG_ON(rmap->used >= rmap->size);
	u16 index = rmap->used++;
	rmap->obj[index] = obj;
	return index;
}

/* Take the first neighbour's object that is at most dist away, if that is nearer. */
static bool cpu_rmap_copy_neigh(struct cpu_rmap *rmap, unsigned int cpu, const struct cpumask *mask,
				u16 dist)
{
	if (!mask)
		return false;
	int neigh;
	for_each_cpu(neigh, mask) {
		if (rmap->near[cpu].dist > dist && rmap->near[neigh].dist <= dist) {
			rmap->near[cpu].index = rmap->near[neigh].index;
			rmap->near[cpu].dist = dist;
			return true;
		}
	}
	return false;
}

int cpu_rmap_update(struct cpu_rmap *rmap, u16 index, const struct cpumask *affinity)
{
	cpumask_var_t update_mask;
	int cpu;

	if (unlikely(!zalloc_cpumask_var(&update_mask, GFP_KERNEL)))
		return -ENOMEM;

	/* CPUs that had this object as nearest must look again. */
	for_each_online_cpu(cpu) {
		if (rmap->near[cpu].index == index) {
			rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
			cpumask_set_cpu(cpu, update_mask);
		}
	}
	/* Its own CPUs have it at distance 0; their nodes must look again. */
	for_each_cpu(cpu, affinity) {
		rmap->near[cpu].index = index;
		rmap->near[cpu].dist = 0;
		cpumask_or(update_mask, update_mask, cpumask_of_node(cpu_to_node(cpu)));
	}
	for_each_cpu(cpu, update_mask) {
		if (cpu_rmap_copy_neigh(rmap, cpu, topology_sibling_cpumask(cpu), 1))
			continue;
		if (cpu_rmap_copy_neigh(rmap, cpu, topology_core_cpumask(cpu), 2))
			continue;
		if (cpu_rmap_copy_neigh(rmap, cpu, cpumask_of_node(cpu_to_node(cpu)), 3))
			continue;
		/* Farther NUMA distances are not considered. */
	}
	free_cpumask_var(update_mask);
	return 0;
}

/* Glue between an interrupt's affinity notifier and the map. */
struct irq_glue {
	struct irq_affinity_notify notify;
	struct cpu_rmap *rmap;
	u16 index;
};

static void irq_cpu_rmap_notify(struct irq_affinity_notify *notify, const struct cpumask *mask)
{
	struct irq_glue *glue = container_of(notify, struct irq_glue, notify);
	int rc = cpu_rmap_update(glue->rmap, glue->index, mask);
	if (rc)
		pr_warn("irq_cpu_rmap_notify: update failed: %d\n", rc);
}

static void irq_cpu_rmap_release(struct kref *ref)
{
	struct irq_glue *glue = container_of(ref, struct irq_glue, notify.kref);
	cpu_rmap_put(glue->rmap);
	kfree(glue);
}

int irq_cpu_rmap_add(struct cpu_rmap *rmap, int irq)
{
	auto *glue = (struct irq_glue *)kzalloc(sizeof(struct irq_glue), GFP_KERNEL);
	if (!glue)
		return -ENOMEM;
	glue->notify.notify = irq_cpu_rmap_notify;
	glue->notify.release = irq_cpu_rmap_release;
	glue->rmap = rmap;
	cpu_rmap_get(rmap);
	glue->index = cpu_rmap_add(rmap, glue);
	int rc = irq_set_affinity_notifier(irq, &glue->notify);
	if (rc) {
		cpu_rmap_put(glue->rmap);
		rmap->obj[glue->index] = nullptr;
		kfree(glue);
	}
	return rc;
}

void free_irq_cpu_rmap(struct cpu_rmap *rmap)
{
	if (!rmap)
		return;
	for (u16 index = 0; index < rmap->used; index++) {
		auto *glue = (struct irq_glue *)rmap->obj[index];
		if (glue)
			irq_set_affinity_notifier(glue->notify.irq, nullptr);
	}
	cpu_rmap_put(rmap);
}
