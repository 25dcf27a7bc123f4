/*
 * CPU deadline heap: a max-heap of CPUs keyed by their earliest queued deadline (the latest at
 * the root, compared with wrapping time), with each CPU's position kept in elements[cpu].idx.
 */
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/bug.h>
#include "sched.h"
#include "cpudeadline.h"

static inline int parent(int i) { return (i - 1) >> 1; }
static inline int left_child(int i) { return (i << 1) + 1; }
static inline int right_child(int i) { return (i << 1) + 2; }

static void cpudl_heapify_down(struct cpudl *cp, int idx)
{
	int orig_cpu = cp->elements[idx].cpu;
	u64 orig_dl = cp->elements[idx].dl;

	if (left_child(idx) >= cp->size)
		return;
	for (;;) {
		int l = left_child(idx), r = right_child(idx), largest = idx;
		u64 largest_dl = orig_dl;

		if (l < cp->size && dl_time_before(orig_dl, cp->elements[l].dl)) {
			largest = l;
			largest_dl = cp->elements[l].dl;
		}
		if (r < cp->size && dl_time_before(largest_dl, cp->elements[r].dl))
			largest = r;
		if (largest == idx)
			break;
		/* Pull the later child up into idx. */
		cp->elements[idx].cpu = cp->elements[largest].cpu;
		cp->elements[idx].dl = cp->elements[largest].dl;
		cp->elements[cp->elements[idx].cpu].idx = idx;
		idx = largest;
	}
	cp->elements[idx].cpu = orig_cpu;
	cp->elements[idx].dl = orig_dl;
	cp->elements[orig_cpu].idx = idx;
}

static void cpudl_heapify_up(struct cpudl *cp, int idx)
{
	int orig_cpu = cp->elements[idx].cpu;
	u64 orig_dl = cp->elements[idx].dl;

	while (idx > 0) {
		int p = parent(idx);
		if (dl_time_before(orig_dl, cp->elements[p].dl))
			break;
		cp->elements[idx].cpu = cp->elements[p].cpu;
		cp->elements[idx].dl = cp->elements[p].dl;
		cp->elements[cp->elements[idx].cpu].idx = idx;
		idx = p;
	}
	cp->elements[idx].cpu = orig_cpu;
	cp->elements[idx].dl = orig_dl;
	cp->elements[orig_cpu].idx = idx;
}

static void cpudl_heapify(struct cpudl *cp, int idx)
{
	if (idx > 0 && dl_time_before(cp->elements[parent(idx)].dl, cp->elements[idx].dl))
		cpudl_heapify_up(cp, idx);
	else
		cpudl_heapify_down(cp, idx);
}

int cpudl_find(struct cpudl *cp, struct task_struct *p, struct cpumask *later_mask)
{
	const struct sched_dl_entity *dl_se = &p->dl;

	if (later_mask && cpumask_and(later_mask, cp->free_cpus, p->cpus_ptr))
		return 1;
	int best_cpu = cpudl_maximum(cp);
	if (best_cpu == IDX_INVALID)
		return 0;
	WARN_ON(!cpumask_test_cpu((unsigned int)best_cpu, cpu_present_mask));
	if (cpumask_test_cpu((unsigned int)best_cpu, p->cpus_ptr) &&
	    dl_time_before(dl_se->deadline, cp->elements[0].dl)) {
		if (later_mask)
			cpumask_set_cpu((unsigned int)best_cpu, later_mask);
		return 1;
	}
	return 0;
}

void cpudl_clear(struct cpudl *cp, int cpu)
{
	unsigned long flags;

	WARN_ON(!cpumask_test_cpu((unsigned int)cpu, cpu_present_mask));
	raw_spin_lock_irqsave(&cp->lock, flags);
	int old_idx = cp->elements[cpu].idx;
	if (old_idx != IDX_INVALID) {
		int new_cpu = cp->elements[cp->size - 1].cpu;
		cp->elements[old_idx].dl = cp->elements[cp->size - 1].dl;
		cp->elements[old_idx].cpu = new_cpu;
		cp->size--;
		cp->elements[new_cpu].idx = old_idx;
		cp->elements[cpu].idx = IDX_INVALID;
		if (old_idx < cp->size)
			cpudl_heapify(cp, old_idx);
		cpumask_set_cpu((unsigned int)cpu, cp->free_cpus);
	}
	raw_spin_unlock_irqrestore(&cp->lock, flags);
}

void cpudl_set(struct cpudl *cp, int cpu, u64 dl)
{
	unsigned long flags;

	WARN_ON(!cpumask_test_cpu((unsigned int)cpu, cpu_present_mask));
	raw_spin_lock_irqsave(&cp->lock, flags);
	int old_idx = cp->elements[cpu].idx;
	if (old_idx == IDX_INVALID) {
		int new_idx = cp->size++;
		cp->elements[new_idx].dl = dl;
		cp->elements[new_idx].cpu = cpu;
		cp->elements[cpu].idx = new_idx;
		cpudl_heapify_up(cp, new_idx);
		cpumask_clear_cpu((unsigned int)cpu, cp->free_cpus);
	} else {
		cp->elements[old_idx].dl = dl;
		cpudl_heapify(cp, old_idx);
	}
	raw_spin_unlock_irqrestore(&cp->lock, flags);
}

void cpudl_set_freecpu(struct cpudl *cp, int cpu)
{
	cpumask_set_cpu((unsigned int)cpu, cp->free_cpus);
}

void cpudl_clear_freecpu(struct cpudl *cp, int cpu)
{
	cpumask_clear_cpu((unsigned int)cpu, cp->free_cpus);
}

int cpudl_init(struct cpudl *cp)
{
	return __cpudl_init(cp, GFP_KERNEL);
}

int __cpudl_init(struct cpudl *cp, gfp_t gfp)
{
	raw_spin_lock_init(&cp->lock);
	cp->size = 0;
	cp->elements = (struct cpudl_item *)kcalloc(nr_cpu_ids, sizeof(struct cpudl_item), gfp);
	if (!cp->elements)
		return -ENOMEM;
	if (!zalloc_cpumask_var(&cp->free_cpus, gfp)) {
		kfree(cp->elements);
		cp->elements = nullptr;
		return -ENOMEM;
	}
	int i;
	for_each_possible_cpu(i)
		cp->elements[i].idx = IDX_INVALID;
	return 0;
}

void cpudl_cleanup(struct cpudl *cp)
{
	free_cpumask_var(cp->free_cpus);
	cp->free_cpus = nullptr;
	kfree(cp->elements);
	cp->elements = nullptr;
}
