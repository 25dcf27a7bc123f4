/*
 * Scheduling domains and groups: per CPU, a chain of ever wider CPU sets (hardware threads,
 * cache sharers, package, nodes) that load balancing walks; each domain is split into groups.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/cpumask.h>
#include <quarn/atomic.h>

#define SD_LOAD_BALANCE        0x0001
#define SD_BALANCE_IDLE_ENTRY  0x0002
#define SD_BALANCE_ON_EXEC     0x0004
#define SD_BALANCE_ON_FORK     0x0008
#define SD_BALANCE_ON_WAKE     0x0010
#define SD_WAKE_TO_WAKER       0x0020
#define SD_MIXED_CAPACITY      0x0040
#define SD_SHARED_CORE         0x0080
#define SD_SHARED_POWER        0x0100
#define SD_SHARED_CACHE        0x0200
#define SD_SINGLE_BALANCER     0x0400
#define SD_PRIORITY_PACKING    0x0800
#define SD_SPREAD_SIBLINGS     0x1000
#define SD_OVERLAPPING_GROUPS  0x2000
#define SD_CROSS_NODE          0x4000

#define TOPOLOGY_FLAGS_ALLOWED 0x4B80

#define SCHED_CAPACITY_SHIFT 10
#define SCHED_CAPACITY_SCALE (1UL << SCHED_CAPACITY_SHIFT)

/* Idle kinds of a balancing pass. */
enum cpu_idle_type {
	CPU_IDLE,
	CPU_NOT_IDLE,
	CPU_NEWLY_IDLE,
	CPU_MAX_IDLE_TYPES,
};

struct sched_group_capacity {
	atomic_t ref;
	unsigned long capacity;     /* summed over the group's CPUs */
	unsigned long min_capacity;
	unsigned long max_capacity;
	unsigned long next_update;
	int imbalance;              /* a CPU of the group could not be balanced for affinity */
	int id;
	cpumask_t balance_mask;
};

struct sched_group {
	struct sched_group *next; /* ring */
	atomic_t ref;
	unsigned int group_weight;
	struct sched_group_capacity *sgc;
	int asym_prefer_cpu;
	cpumask_t cpumask;
};

static inline struct cpumask *sched_group_span(struct sched_group *sg) { return &sg->cpumask; }
static inline struct cpumask *group_balance_mask(struct sched_group *sg) { return &sg->sgc->balance_mask; }
static inline int group_balance_cpu(struct sched_group *sg)
{
	return (int)cpumask_first(group_balance_mask(sg));
}

struct sched_domain_shared {
	atomic_t ref;
	atomic_t nr_busy_cpus;
	int has_idle_cores;
};

struct sched_domain {
	struct sched_domain *parent;
	struct sched_domain *child;
	struct sched_group *groups;
	unsigned long min_interval;
	unsigned long max_interval;
	unsigned int busy_factor;
	unsigned int imbalance_pct;
	unsigned int cache_nice_tries;
	int nohz_idle;
	int flags;
	int level;
	unsigned long last_balance;
	unsigned int balance_interval;
	unsigned int nr_balance_failed;
	u64 max_newidle_lb_cost;
	unsigned long next_decay_max_lb_cost;
	u64 avg_scan_cost;
	unsigned int lb_count[CPU_MAX_IDLE_TYPES];
	unsigned int lb_failed[CPU_MAX_IDLE_TYPES];
	unsigned int lb_balanced[CPU_MAX_IDLE_TYPES];
	unsigned int lb_imbalance[CPU_MAX_IDLE_TYPES];
	unsigned int lb_gained[CPU_MAX_IDLE_TYPES];
	unsigned int lb_hot_gained[CPU_MAX_IDLE_TYPES];
	unsigned int lb_nobusyg[CPU_MAX_IDLE_TYPES];
	unsigned int lb_nobusyq[CPU_MAX_IDLE_TYPES];
	unsigned int alb_count, alb_failed, alb_pushed;
	unsigned int sbe_count, sbe_balanced, sbe_pushed;
	unsigned int sbf_count, sbf_balanced, sbf_pushed;
	unsigned int ttwu_wake_remote, ttwu_move_affine, ttwu_move_balance;
	const char *name;
	struct callback_head rcu; /* frees the chain after a grace period */
	struct sched_domain_shared *shared;
	unsigned int span_weight;
	cpumask_t span;
};

static inline struct cpumask *sched_domain_span(struct sched_domain *sd) { return &sd->span; }

#define for_each_domain(cpu, __sd) \
	for (__sd = READ_ONCE(cpu_rq(cpu)->sd); __sd; __sd = __sd->parent)

/* A level of the machine's topology: which CPUs share it with cpu, and what they share. */
typedef const struct cpumask *(*sched_domain_mask_f)(int cpu);
typedef int (*sched_domain_flags_f)(void);

#define TOPOLOGY_LEVEL_OVERLAP 0x1

struct sched_domain_topology_level {
	sched_domain_mask_f mask;
	sched_domain_flags_f sd_flags;
	int flags;
	int numa_level;
	const char *name;
};

extern bool sched_debug_enabled;

bool cpus_share_cache(int this_cpu, int that_cpu);
/* Replaces the domains with one partition per mask (null: the active housekeeping CPUs). */
void partition_sched_domains(int ndoms_new, cpumask_var_t doms_new[], void *dattr_new);
