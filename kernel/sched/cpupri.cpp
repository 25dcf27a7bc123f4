/*
 * CPU priority map. Updates publish a CPU at its new level (mask, then count) before
 * withdrawing it from the old one (count, then mask); the lock-free search reads count before
 * mask, so a CPU whose priority rises is visible at one of its two levels at every moment.
 */
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/bug.h>
#include "sched.h"
#include "cpupri.h"

int convert_prio(int prio)
{
	if (prio == CPUPRI_INVALID)
		return CPUPRI_INVALID;
	if (prio == MAX_PRIO)
		return CPUPRI_IDLE;
	if (prio >= MAX_RT_PRIO)
		return CPUPRI_NORMAL;
	return MAX_RT_PRIO - prio + 1;
}

int cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask)
{
	int task_pri = convert_prio(p->prio);

	for (int idx = 0; idx < task_pri; idx++) {
		struct cpupri_vec *vec = &cp->pri_to_cpu[idx];
		if (!atomic_read(&vec->count))
			continue;
		smp_rmb();
		if (!cpumask_intersects(p->cpus_ptr, vec->mask))
			continue;
		if (lowest_mask) {
			cpumask_and(lowest_mask, p->cpus_ptr, vec->mask);
			/* The level may have emptied between the count and the mask. */
			if (cpumask_empty(lowest_mask))
				continue;
		}
		return 1;
	}
	return 0;
}

void cpupri_set(struct cpupri *cp, int cpu, int newpri)
{
	int *currpri = &cp->cpu_to_pri[cpu];
	int oldpri = *currpri;
	bool do_mb = false;

	newpri = convert_prio(newpri);
	BUG_ON(newpri >= CPUPRI_NR_PRIORITIES);
	if (newpri == oldpri)
		return;

	if (likely(newpri != CPUPRI_INVALID)) {
		struct cpupri_vec *vec = &cp->pri_to_cpu[newpri];
		cpumask_set_cpu((unsigned int)cpu, vec->mask);
		smp_mb();
		atomic_inc(&vec->count);
		do_mb = true;
	}
	if (likely(oldpri != CPUPRI_INVALID)) {
		struct cpupri_vec *vec = &cp->pri_to_cpu[oldpri];
		if (do_mb)
			smp_mb();
		atomic_dec(&vec->count);
		smp_mb();
		cpumask_clear_cpu((unsigned int)cpu, vec->mask);
	}
	*currpri = newpri;
}

int cpupri_init(struct cpupri *cp)
{
	return __cpupri_init(cp, GFP_KERNEL);
}

int __cpupri_init(struct cpupri *cp, gfp_t gfp)
{
	int i;

	for (i = 0; i < CPUPRI_NR_PRIORITIES; i++) {
		struct cpupri_vec *vec = &cp->pri_to_cpu[i];
		atomic_set(&vec->count, 0);
		if (!zalloc_cpumask_var(&vec->mask, gfp))
			goto cleanup;
	}
	cp->cpu_to_pri = (int *)kcalloc(nr_cpu_ids, sizeof(int), gfp);
	if (!cp->cpu_to_pri)
		goto cleanup;
	int cpu;
	for_each_possible_cpu(cpu)
		cp->cpu_to_pri[cpu] = CPUPRI_INVALID;
	return 0;

cleanup:
	while (--i >= 0)
		free_cpumask_var(cp->pri_to_cpu[i].mask);
	return -ENOMEM;
}

void cpupri_cleanup(struct cpupri *cp)
{
	kfree(cp->cpu_to_pri);
	cp->cpu_to_pri = nullptr;
	for (int i = 0; i < CPUPRI_NR_PRIORITIES; i++) {
		free_cpumask_var(cp->pri_to_cpu[i].mask);
		cp->pri_to_cpu[i].mask = nullptr;
	}
}
