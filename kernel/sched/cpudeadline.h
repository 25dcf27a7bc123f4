/*
 * CPU deadline heap: the CPUs with deadline work, ordered so that the one running the latest
 * earliest-deadline sits at the root, plus the mask of CPUs running no deadline task.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/spinlock.h>
#include <quarn/cpumask.h>

struct task_struct;
struct root_domain;

#define IDX_INVALID -1

struct cpudl_item {
	u64 dl;
	int cpu;
	int idx;
};

struct cpudl {
	raw_spinlock_t lock;
	int size;
	cpumask_var_t free_cpus;
	struct cpudl_item *elements;
};

[[nodiscard]] int cpudl_init(struct cpudl *cp);
/* The same with the caller's allocation flags (a root domain set up under a run-queue lock). */
[[nodiscard]] int __cpudl_init(struct cpudl *cp, gfp_t gfp);
void cpudl_cleanup(struct cpudl *cp);
/* Callers hold the run-queue lock of `cpu`; the heap lock is taken inside. */
void cpudl_set(struct cpudl *cp, int cpu, u64 dl);
void cpudl_clear(struct cpudl *cp, int cpu);
void cpudl_set_freecpu(struct cpudl *cp, int cpu);
void cpudl_clear_freecpu(struct cpudl *cp, int cpu);
/* Lock-free: 1 if some allowed CPU is free or runs a later deadline than `p`. */
int cpudl_find(struct cpudl *cp, struct task_struct *p, struct cpumask *later_mask);
/* The CPU at the root of the heap (the latest deadline), or IDX_INVALID when empty. */
static inline int cpudl_maximum(struct cpudl *cp) { return cp->size ? cp->elements[0].cpu : IDX_INVALID; }

/* The deadline part of a root domain: overload marks, admission account and heap (0 or -ENOMEM). */
[[nodiscard]] int __dl_init_root_domain(struct root_domain *rd, gfp_t gfp);
void __dl_free_root_domain(struct root_domain *rd);
