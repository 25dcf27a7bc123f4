/*
 * CPU priority map: for each priority level, the set of CPUs running at that level, so that the
 * real-time class finds the CPUs running the least urgent work in time proportional to the
 * number of levels.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/atomic.h>
#include <quarn/cpumask.h>
#include <quarn/sched/prio.h>

struct task_struct;

/* Levels: -1 invalid (the CPU is in no set), 0 idle, 1 normal, 2..101 real-time priorities 99..0. */
#define CPUPRI_NR_PRIORITIES (MAX_RT_PRIO + 2)
#define CPUPRI_INVALID -1
#define CPUPRI_IDLE 0
#define CPUPRI_NORMAL 1

struct cpupri_vec {
	atomic_t count;
	cpumask_var_t mask;
};

struct cpupri {
	struct cpupri_vec pri_to_cpu[CPUPRI_NR_PRIORITIES];
	int *cpu_to_pri;
};

/* The level of a task priority (-1 for the invalid priority -1). */
int convert_prio(int prio);

[[nodiscard]] int cpupri_init(struct cpupri *cp);
/* The same with the caller's allocation flags (a root domain set up under a run-queue lock). */
[[nodiscard]] int __cpupri_init(struct cpupri *cp, gfp_t gfp);
void cpupri_cleanup(struct cpupri *cp);
/* Caller holds the run-queue lock of `cpu`. */
void cpupri_set(struct cpupri *cp, int cpu, int newpri);
/* Lock-free: 1 if some CPU allowed for `p` runs below p's level; fills lowest_mask if given. */
int cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask);
