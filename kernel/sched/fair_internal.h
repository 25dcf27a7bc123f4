/* What the fair class's core (fair.cpp) and its load balancer (fair_balance.cpp) share. */
#pragma once
#include "sched.h"

/* The last-level-cache and asymmetric-packing domains of each CPU, kept by the domain builder. */
DECLARE_PER_CPU(struct sched_domain *, sd_llc);
DECLARE_PER_CPU(int, sd_llc_size);
DECLARE_PER_CPU(struct sched_domain_shared *, sd_llc_shared);
DECLARE_PER_CPU(struct sched_domain *, sd_asym_packing);

/* The longest interval between two balances of one domain, in ticks (HZ/10 per online CPU). */
extern unsigned long max_load_balance_interval;

static inline struct cfs_rq *cfs_rq_of(struct sched_entity *se) { return se->cfs_rq; }
static inline unsigned long cpu_runnable_load(struct rq *rq) { return rq->cfs.avg.runnable_load_avg; }
static inline unsigned long capacity_of(int cpu) { return cpu_rq(cpu)->cpu_capacity; }
static inline unsigned long capacity_orig_of(int cpu) { return cpu_rq(cpu)->cpu_capacity_orig; }

/* True when interrupts and higher classes take a noticeable part of the CPU's capacity. */
static inline bool check_cpu_capacity(struct rq *rq, struct sched_domain *sd)
{
	return rq->cpu_capacity * sd->imbalance_pct < rq->cpu_capacity_orig * 100;
}

/* A CPU's fair utilisation: its average or its queued tasks' estimates, whichever is larger. */
unsigned long cpu_util(int cpu);
/* A task's share of its queue's load, for balancing. */
unsigned long task_h_load(struct task_struct *p);
/* Brings a CPU's blocked load averages up to date; takes the run queue's lock. */
void update_blocked_averages(int cpu);
