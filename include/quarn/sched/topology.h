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

/* Per-partition attributes; -1 leaves the built flags alone. */
struct sched_domain_attr {
	int relax_domain_level;
};
#define SD_ATTR_INIT { -1 }

bool cpus_share_cache(int this_cpu, int that_cpu);

/* The active level table; initially the generic one. */
extern const struct sched_domain_topology_level *sched_domain_topology;
/* Installs a level table (ends with a row whose mask is null); only before SMP scheduling starts. */
void set_sched_topology(const struct sched_domain_topology_level *tl);

/* --- partitions ---------------------------------------------------------------------------- */

/* n masks, or null (nothing left allocated) when any allocation fails. */
cpumask_var_t *alloc_sched_domains(unsigned int ndoms);
void free_sched_domains(cpumask_var_t doms[], unsigned int ndoms);
/*
 * Replaces the partitions with doms_new (from alloc_sched_domains; null: one partition of the
 * active housekeeping CPUs) and dattr_new (ndoms_new attributes from kmalloc, or null); both
 * become owned here. Partitions equal to current ones (mask and attributes) are kept as they
 * are unless the architecture reports a topology change; deadline totals are counted again.
 */
void partition_sched_domains(int ndoms_new, cpumask_var_t doms_new[], struct sched_domain_attr *dattr_new);
/* As above; caller holds sched_domains_mutex and the CPU hot-plug lock. */
void partition_sched_domains_locked(int ndoms_new, cpumask_var_t doms_new[], struct sched_domain_attr *dattr_new);

/* --- NUMA levels --------------------------------------------------------------------------- */

enum numa_topology_type {
	NUMA_DIRECT = 0,
	NUMA_GLUELESS_MESH = 1,
	NUMA_BACKPLANE = 2,
};

extern int sched_domains_numa_levels;     /* 0 while the masks are incomplete */
extern int *sched_domains_numa_distance;  /* distinct distances, ascending */
extern struct cpumask ***sched_domains_numa_masks; /* [level][node] */
extern int sched_max_numa_distance;
extern enum numa_topology_type sched_numa_topology_type;
extern int sched_domains_curr_level;
/* A CPU's lowest domain that crosses nodes (null when none), republished at every attach. */
DECLARE_PER_CPU(struct sched_domain *, sd_numa);

void sched_init_numa(void);
const struct cpumask *sd_numa_mask(int cpu);
int cpu_numa_flags(void);
void sched_domains_numa_masks_set(unsigned int cpu);
void sched_domains_numa_masks_clear(unsigned int cpu);
/* The first CPU of cpus in the nearest distance level around cpu's node; nr_cpu_ids if none. */
int sched_numa_find_closest(const struct cpumask *cpus, int cpu);
bool find_numa_distance(int distance);

/*
 * Where the NUMA levels take nodes and distances from: the firmware's tables by default. A
 * replacement describes nodes 0 .. nr_nodes - 1, all of them possible and online; the level
 * masks and the package level follow it. Used to exercise machines QEMU cannot describe.
 */
struct sched_numa_source {
	int nr_nodes;
	int (*distance)(int from, int to);
	int (*cpu_node)(int cpu);
	const struct cpumask *(*node_cpus)(int node);
};
/* The node of a CPU, a node's CPUs and the number of node ids, as the active source sees them. */
int sched_numa_cpu_node(int cpu);
const struct cpumask *sched_numa_node_cpus(int node);
/* The CPUs of cpu's node: the package level's span. */
const struct cpumask *cpu_cpu_mask(int cpu);
int sched_numa_nr_nodes(void);
/* Caller holds sched_domains_mutex; null restores the firmware's view. Returns the previous. */
const struct sched_numa_source *sched_numa_set_source(const struct sched_numa_source *src);
/* Drops the NUMA levels and rows again, so that sched_init_numa can run anew; same lock. */
void sched_reset_numa(void);
