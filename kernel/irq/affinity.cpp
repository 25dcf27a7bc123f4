/*
 * Spreading the vectors of a multi-queue device over the CPUs: node by node, hyper-thread
 * siblings together, present CPUs first, with a few leading and trailing vectors left on
 * the default affinity. The CPU masks are read without the hot-plug lock, which does not exist
 * yet.
 */
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/sort.h>
#include <quarn/nodemask.h>
#include <quarn/topology.h>
#include "internals.h"
#include <asm/topology.h>

static void irq_spread_init_one(struct cpumask *irqmsk, struct cpumask *nmsk, unsigned int cpus_per_vec)
{
	while (cpus_per_vec > 0) {
		unsigned int cpu = cpumask_first(nmsk);
		if (cpu >= nr_cpu_ids)
			return;
		cpumask_clear_cpu((int)cpu, nmsk);
		cpumask_set_cpu(cpu, irqmsk);
		cpus_per_vec--;

		const struct cpumask *siblmsk = topology_sibling_cpumask(cpu);
		if (!siblmsk)
			continue;
		for (unsigned int sibl = cpumask_next((int)cpu, siblmsk); sibl < nr_cpu_ids && cpus_per_vec > 0;
		     sibl = cpumask_next((int)sibl, siblmsk)) {
			if (!cpumask_test_and_clear_cpu((int)sibl, nmsk))
				continue;
			cpumask_set_cpu(sibl, irqmsk);
			cpus_per_vec--;
		}
	}
}

static struct cpumask *alloc_node_to_cpumask(void)
{
	return (struct cpumask *)kcalloc(nr_node_ids, sizeof(struct cpumask), GFP_KERNEL);
}

static void build_node_to_cpumask(struct cpumask *masks)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		cpumask_set_cpu(cpu, &masks[cpu_to_node((int)cpu)]);
}

static unsigned int get_nodes_in_cpumask(const struct cpumask *node_to_cpumask, const struct cpumask *mask,
					 nodemask_t *nodemsk)
{
	unsigned int nodes = 0;
	for (unsigned int n = 0; n < nr_node_ids && n < MAX_NUMNODES; n++) {
		if (cpumask_intersects(mask, &node_to_cpumask[n])) {
			node_set(n, *nodemsk);
			nodes++;
		}
	}
	return nodes;
}

struct node_vectors {
	unsigned int id;
	union {
		unsigned int nvectors;
		unsigned int ncpus;
	};
};

static int ncpus_cmp_func(const void *l, const void *r)
{
	const struct node_vectors *ln = (const struct node_vectors *)l;
	const struct node_vectors *rn = (const struct node_vectors *)r;
	return (int)(ln->ncpus - rn->ncpus);
}

static void alloc_nodes_vectors(unsigned int numvecs, const struct cpumask *node_to_cpumask,
				const struct cpumask *cpu_mask, const nodemask_t nodemsk, struct cpumask *nmsk,
				struct node_vectors *node_vectors)
{
	unsigned int remaining_ncpus = 0;

	for (unsigned int n = 0; n < nr_node_ids; n++) {
		node_vectors[n].id = n;
		node_vectors[n].ncpus = UINT_MAX;
	}
	for (unsigned int n = 0; n < nr_node_ids; n++) {
		if (!node_isset(n, nodemsk))
			continue;
		cpumask_and(nmsk, cpu_mask, &node_to_cpumask[n]);
		unsigned int ncpus = cpumask_weight(nmsk);
		if (!ncpus)
			continue;
		remaining_ncpus += ncpus;
		node_vectors[n].ncpus = ncpus;
	}
	numvecs = min(numvecs, remaining_ncpus);

	/* Smallest nodes first, at least one vector each: rounding falls on the larger ones. */
	sort(node_vectors, nr_node_ids, sizeof(node_vectors[0]), ncpus_cmp_func, nullptr);

	for (unsigned int n = 0; n < nr_node_ids; n++) {
		if (node_vectors[n].ncpus == UINT_MAX)
			continue;
		WARN_ON_ONCE(numvecs == 0);
		unsigned int ncpus = node_vectors[n].ncpus;
		unsigned int nvectors = max(1u, numvecs * ncpus / remaining_ncpus);
		WARN_ON_ONCE(nvectors > ncpus);
		node_vectors[n].nvectors = nvectors;
		remaining_ncpus -= ncpus;
		numvecs -= nvectors;
	}
}

static int __irq_build_affinity_masks(unsigned int startvec, unsigned int numvecs, unsigned int firstvec,
				      struct cpumask *node_to_cpumask, const struct cpumask *cpu_mask,
				      struct cpumask *nmsk, struct irq_affinity_desc *masks)
{
	unsigned int i, nodes, done = 0;
	unsigned int last_affv = firstvec + numvecs;
	unsigned int curvec = startvec;
	nodemask_t nodemsk = NODE_MASK_NONE;

	if (cpumask_empty(cpu_mask))
		return 0;

	nodes = get_nodes_in_cpumask(node_to_cpumask, cpu_mask, &nodemsk);

	/* Fewer vectors than nodes: each vector gets whole nodes. */
	if (numvecs <= nodes) {
		for (unsigned int n = 0; n < nr_node_ids; n++) {
			if (!node_isset(n, nodemsk))
				continue;
			cpumask_or(&masks[curvec].mask, &masks[curvec].mask, &node_to_cpumask[n]);
			if (++curvec == last_affv)
				curvec = firstvec;
		}
		return (int)numvecs;
	}

	struct node_vectors *node_vectors =
		(struct node_vectors *)kcalloc(nr_node_ids, sizeof(struct node_vectors), GFP_KERNEL);
	if (!node_vectors)
		return -ENOMEM;

	alloc_nodes_vectors(numvecs, node_to_cpumask, cpu_mask, nodemsk, nmsk, node_vectors);

	for (i = 0; i < nr_node_ids; i++) {
		struct node_vectors *nv = &node_vectors[i];
		if (nv->nvectors == UINT_MAX)
			continue;

		cpumask_and(nmsk, cpu_mask, &node_to_cpumask[nv->id]);
		unsigned int ncpus = cpumask_weight(nmsk);
		if (!ncpus)
			continue;
		WARN_ON_ONCE(nv->nvectors > ncpus);

		unsigned int extra_vecs = ncpus - nv->nvectors * (ncpus / nv->nvectors);
		for (unsigned int v = 0; v < nv->nvectors; v++, curvec++) {
			unsigned int cpus_per_vec = ncpus / nv->nvectors;
			if (extra_vecs) {
				cpus_per_vec++;
				--extra_vecs;
			}
			if (curvec >= last_affv)
				curvec = firstvec;
			irq_spread_init_one(&masks[curvec].mask, nmsk, cpus_per_vec);
		}
		done += nv->nvectors;
	}
	kfree(node_vectors);
	return (int)done;
}

/* Spreads one set: present CPUs first, then the possible but absent ones. */
static int irq_build_affinity_masks(unsigned int startvec, unsigned int numvecs, struct irq_affinity_desc *masks)
{
	unsigned int curvec = startvec, nr_present = 0, nr_others = 0;
	int ret = -ENOMEM;

	struct cpumask *nmsk = (struct cpumask *)kzalloc(sizeof(struct cpumask), GFP_KERNEL);
	struct cpumask *npresmsk = (struct cpumask *)kzalloc(sizeof(struct cpumask), GFP_KERNEL);
	struct cpumask *node_to_cpumask = alloc_node_to_cpumask();
	if (!nmsk || !npresmsk || !node_to_cpumask)
		goto out;

	build_node_to_cpumask(node_to_cpumask);

	ret = __irq_build_affinity_masks(curvec, numvecs, startvec, node_to_cpumask, cpu_present_mask, nmsk, masks);
	if (ret < 0)
		goto fail_build;
	nr_present = (unsigned int)ret;

	if (nr_present >= numvecs)
		curvec = startvec;
	else
		curvec = startvec + nr_present;
	cpumask_andnot(npresmsk, cpu_possible_mask, cpu_present_mask);
	ret = __irq_build_affinity_masks(curvec, numvecs, startvec, node_to_cpumask, npresmsk, nmsk, masks);
	if (ret >= 0)
		nr_others = (unsigned int)ret;

fail_build:
	if (ret >= 0)
		WARN_ON(nr_present + nr_others < numvecs);
	ret = ret < 0 ? ret : 0;
out:
	kfree(node_to_cpumask);
	kfree(npresmsk);
	kfree(nmsk);
	return ret;
}

static void default_calc_sets(struct irq_affinity *affd, unsigned int affvecs)
{
	affd->nr_sets = 1;
	affd->set_size[0] = affvecs;
}

struct irq_affinity_desc *irq_create_affinity_masks(unsigned int nvecs, struct irq_affinity *affd)
{
	unsigned int affvecs, curvec, usedvecs, i;

	if (nvecs > affd->pre_vectors + affd->post_vectors)
		affvecs = nvecs - affd->pre_vectors - affd->post_vectors;
	else
		affvecs = 0;

	/* The driver learns the outcome even when there is nothing to spread. */
	if (!affd->calc_sets)
		affd->calc_sets = default_calc_sets;
	affd->calc_sets(affd, affvecs);

	if (WARN_ON_ONCE(affd->nr_sets > IRQ_AFFINITY_MAX_SETS))
		return nullptr;
	if (!affvecs)
		return nullptr;

	struct irq_affinity_desc *masks =
		(struct irq_affinity_desc *)kcalloc(nvecs, sizeof(*masks), GFP_KERNEL);
	if (!masks)
		return nullptr;

	for (curvec = 0; curvec < affd->pre_vectors; curvec++)
		cpumask_copy(&masks[curvec].mask, irq_default_affinity);

	for (i = 0, usedvecs = 0; i < affd->nr_sets; i++) {
		unsigned int this_vecs = affd->set_size[i];
		if (irq_build_affinity_masks(curvec, this_vecs, masks)) {
			kfree(masks);
			return nullptr;
		}
		curvec += this_vecs;
		usedvecs += this_vecs;
	}

	if (affd->pre_vectors + min(usedvecs, affvecs) < nvecs) {
		for (curvec = affd->pre_vectors + min(usedvecs, affvecs); curvec < nvecs; curvec++)
			cpumask_copy(&masks[curvec].mask, irq_default_affinity);
	}

	for (i = affd->pre_vectors; i < nvecs - affd->post_vectors; i++)
		masks[i].is_managed = 1;
	return masks;
}

unsigned int irq_calc_affinity_vectors(unsigned int minvec, unsigned int maxvec, const struct irq_affinity *affd)
{
	unsigned int resv = affd->pre_vectors + affd->post_vectors;
	if (resv > minvec)
		return 0;
	unsigned int set_vecs;
	if (affd->calc_sets) {
		set_vecs = maxvec - resv;
	} else {
			set_vecs = cpumask_weight(cpu_possible_mask);
	}
	return resv + min(set_vecs, maxvec - resv);
}
