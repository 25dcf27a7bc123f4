/*
 * Scheduling domains, groups and root domains: building the per-CPU domain chains of a CPU
 * partition from the topology levels, trimming levels that add nothing, attaching chains and
 * root domains to the run queues, the "sched_debug" report of what was attached, and the set
 * of exclusive partitions with its replacement.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/sched/debug.h>
#include <quarn/slab.h>
#include <quarn/mutex.h>
#include <quarn/rcupdate.h>
#include <quarn/topology.h>
#include <quarn/kstrtox.h>
#include <quarn/jiffies.h>
#include <quarn/string.h>
#include <quarn/sched/task.h>
#include <quarn/sched/topology.h>
#include <quarn/sched/isolation.h>
#include <asm/topology.h>
#include "sched.h"

DEFINE_MUTEX(sched_domains_mutex);
struct root_domain def_root_domain;
bool sched_debug_enabled;
static int default_relax_domain_level = -1;
static int sched_domain_level_max;

/* Cached per CPU at attach time for the wake-up paths. */
DEFINE_PER_CPU(struct sched_domain *, sd_llc);
DEFINE_PER_CPU(int, sd_llc_size);
DEFINE_PER_CPU(int, sd_llc_id);
DEFINE_PER_CPU(struct sched_domain_shared *, sd_llc_shared);
DEFINE_PER_CPU(struct sched_domain *, sd_asym_packing);
DEFINE_PER_CPU(struct sched_domain *, sd_numa);

static int __init sched_debug_setup(char *str)
{
	sched_debug_enabled = true;
	return 1;
}
__setup("sched_debug", sched_debug_setup);

static int __init setup_relax_domain_level(char *str)
{
	int val;
	if (kstrtoint(str, 0, &val))
		pr_warn("Unable to set relax_domain_level\n");
	else
		default_relax_domain_level = val;
	return 1;
}
__setup("relax_domain_level=", setup_relax_domain_level);

bool cpus_share_cache(int this_cpu, int that_cpu)
{
	return per_cpu(sd_llc_id, this_cpu) == per_cpu(sd_llc_id, that_cpu);
}

/* --- root domains ----------------------------------------------------------------------------- */

static void free_rootdomain(struct callback_head *rcu)
{
	struct root_domain *rd = container_of(rcu, struct root_domain, rcu);
	sched_rt_dl_free_root_domain(rd);
	kfree(rd);
}

void sched_get_rd(struct root_domain *rd)
{
	atomic_inc(&rd->refcount);
}

void sched_put_rd(struct root_domain *rd)
{
	if (!atomic_dec_and_test(&rd->refcount))
		return;
	call_rcu(&rd->rcu, free_rootdomain);
}

void init_defrootdomain(void)
{
	cpumask_clear(&def_root_domain.span);
	cpumask_clear(&def_root_domain.online);
	atomic_set(&def_root_domain.refcount, 1);
}

/* Moves rq to rd; takes the run-queue lock itself with interrupts off. */
void rq_attach_root(struct rq *rq, struct root_domain *rd)
{
	struct root_domain *old_rd = nullptr;
	struct rq_flags rf;

	rq_lock_irqsave(rq, &rf);
	if (rq->rd) {
		old_rd = rq->rd;
		if (cpumask_test_cpu((unsigned int)rq->cpu, &old_rd->online))
			set_rq_offline(rq);
		cpumask_clear_cpu((unsigned int)rq->cpu, &old_rd->span);
		/* Only the last user frees it; def_root_domain always keeps a reference. */
		if (!atomic_dec_and_test(&old_rd->refcount))
			old_rd = nullptr;
	}
	atomic_inc(&rd->refcount);
	rq->rd = rd;
	cpumask_set_cpu((unsigned int)rq->cpu, &rd->span);
	if (cpumask_test_cpu((unsigned int)rq->cpu, cpu_active_mask))
		set_rq_online(rq);
	rq_unlock_irqrestore(rq, &rf);

	if (old_rd)
		call_rcu(&old_rd->rcu, free_rootdomain);
}

/* --- topology levels ---------------------------------------------------------------------------- */

static int cpu_smt_flags(void) { return SD_SHARED_CORE | SD_SHARED_CACHE; }
static int cpu_core_flags(void) { return SD_SHARED_CACHE; }
/* The CPUs of cpu's node (as the NUMA levels see nodes, so that both agree). */
/*
 * The package level spans the CPUs of cpu's memory node, as the NUMA levels see nodes, so that
 * the package level and the node levels above it always agree on what a node holds.
 */
const struct cpumask *cpu_cpu_mask(int cpu)
{
	return sched_numa_node_cpus(sched_numa_cpu_node(cpu));
}

static const struct sched_domain_topology_level default_topology[] = {
	{ cpu_smt_mask, cpu_smt_flags, 0, 0, "SMT" },
	{ cpu_coregroup_mask, cpu_core_flags, 0, 0, "MC" },
	{ cpu_cpu_mask, nullptr, 0, 0, "DIE" },
	{ nullptr, nullptr, 0, 0, nullptr },
};

const struct sched_domain_topology_level *sched_domain_topology = default_topology;

void set_sched_topology(const struct sched_domain_topology_level *tl)
{
	if (WARN_ON_ONCE(sched_smp_initialized))
		return;
	sched_domain_topology = tl;
}

/* --- freeing ------------------------------------------------------------------------------------ */

static void free_sched_groups(struct sched_group *sg)
{
	if (!sg)
		return;
	struct sched_group *first = sg;
	do {
		struct sched_group *next = sg->next;
		if (atomic_dec_and_test(&sg->sgc->ref))
			kfree(sg->sgc);
		if (atomic_dec_and_test(&sg->ref))
			kfree(sg);
		sg = next;
	} while (sg != first);
}

static void destroy_sched_domain(struct sched_domain *sd)
{
	free_sched_groups(sd->groups);
	if (sd->shared && atomic_dec_and_test(&sd->shared->ref))
		kfree(sd->shared);
	kfree(sd);
}

static void destroy_sched_domains_rcu(struct callback_head *rcu)
{
	struct sched_domain *sd = container_of(rcu, struct sched_domain, rcu);
	while (sd) {
		struct sched_domain *parent = sd->parent;
		destroy_sched_domain(sd);
		sd = parent;
	}
}

static void destroy_sched_domains(struct sched_domain *sd)
{
	if (sd)
		call_rcu(&sd->rcu, destroy_sched_domains_rcu);
}

/* --- degenerate levels ---------------------------------------------------------------------------- */

#define SD_GROUP_FLAGS 0x3CF

static bool sd_degenerate(struct sched_domain *sd)
{
	if (cpumask_weight(sched_domain_span(sd)) == 1)
		return true;
	if ((sd->flags & SD_GROUP_FLAGS) && sd->groups != sd->groups->next)
		return false;
	if (sd->flags & SD_WAKE_TO_WAKER)
		return false;
	return true;
}

static bool sd_parent_degenerate(struct sched_domain *sd, struct sched_domain *parent)
{
	unsigned long cflags = (unsigned long)sd->flags, pflags = (unsigned long)parent->flags;

	if (sd_degenerate(parent))
		return true;
	if (!cpumask_equal(sched_domain_span(sd), sched_domain_span(parent)))
		return false;
	if (parent->groups == parent->groups->next) {
		pflags &= ~(unsigned long)(SD_GROUP_FLAGS | SD_SPREAD_SIBLINGS);
		if (sched_numa_nr_nodes() == 1)
			pflags &= ~(unsigned long)SD_SINGLE_BALANCER;
	}
	return !(~cflags & pflags);
}

/* --- debug report ---------------------------------------------------------------------------- */

static bool sched_domain_debug_one(struct sched_domain *sd, int cpu, int level, struct cpumask *groupmask)
{
	struct sched_group *group = sd->groups;

	cpumask_clear(groupmask);
	printk(KERN_DEBUG "%*s domain-%d: ", level, "", level);
	if (!(sd->flags & SD_LOAD_BALANCE)) {
		printk(KERN_CONT "does not load-balance\n");
		if (sd->parent)
			printk(KERN_ERR "ERROR: !SD_LOAD_BALANCE domain has parent");
		return true;
	}
	printk(KERN_CONT "span=%*pbl level=%s\n", cpumask_pr_args(sched_domain_span(sd)), sd->name);
	if (!cpumask_test_cpu((unsigned int)cpu, sched_domain_span(sd)))
		printk(KERN_ERR "ERROR: domain->span does not contain CPU%d\n", cpu);
	if (group && !cpumask_test_cpu((unsigned int)cpu, sched_group_span(group)))
		printk(KERN_ERR "ERROR: domain->groups does not contain CPU%d\n", cpu);

	printk(KERN_DEBUG "%*s groups:", level + 1, "");
	do {
		if (!group) {
			printk("\n");
			printk(KERN_ERR "ERROR: group is NULL\n");
			break;
		}
		if (cpumask_empty(sched_group_span(group))) {
			printk(KERN_CONT "\n");
			printk(KERN_ERR "ERROR: empty group\n");
			break;
		}
		if (!(sd->flags & SD_OVERLAPPING_GROUPS) && cpumask_intersects(groupmask, sched_group_span(group))) {
			printk(KERN_CONT "\n");
			printk(KERN_ERR "ERROR: repeated CPUs\n");
			break;
		}
		cpumask_or(groupmask, groupmask, sched_group_span(group));
		printk(KERN_CONT " %d:{ span=%*pbl", group->sgc->id, cpumask_pr_args(sched_group_span(group)));
		if ((sd->flags & SD_OVERLAPPING_GROUPS) &&
		    !cpumask_equal(group_balance_mask(group), sched_group_span(group)))
			printk(KERN_CONT " mask=%*pbl", cpumask_pr_args(group_balance_mask(group)));
		if (group->sgc->capacity != SCHED_CAPACITY_SCALE)
			printk(KERN_CONT " cap=%lu", group->sgc->capacity);
		if (group == sd->groups && sd->child &&
		    !cpumask_equal(sched_domain_span(sd->child), sched_group_span(group)))
			printk(KERN_ERR "ERROR: domain->groups does not match domain->child\n");
		printk(KERN_CONT " }");
		group = group->next;
		if (group != sd->groups)
			printk(KERN_CONT ",");
	} while (group != sd->groups);
	printk(KERN_CONT "\n");

	if (!cpumask_equal(sched_domain_span(sd), groupmask))
		printk(KERN_ERR "ERROR: groups don't span domain->span\n");
	if (sd->parent && !cpumask_subset(groupmask, sched_domain_span(sd->parent)))
		printk(KERN_ERR "ERROR: parent span is not a superset of domain->span\n");
	return false;
}

static cpumask_t sched_debug_groupmask; /* guarded by sched_domains_mutex */

static void sched_domain_debug(struct sched_domain *sd, int cpu)
{
	if (!sched_debug_enabled)
		return;
	if (!sd) {
		printk(KERN_DEBUG "CPU%d attaching NULL sched-domain.\n", cpu);
		return;
	}
	printk(KERN_DEBUG "CPU%d attaching sched-domain(s):\n", cpu);
	for (int level = 0; sd; level++, sd = sd->parent) {
		if (sched_domain_debug_one(sd, cpu, level, &sched_debug_groupmask))
			break;
	}
}

/* --- attaching ------------------------------------------------------------------------------------ */

static void update_top_cache_domain(int cpu)
{
	struct sched_domain *sd, *llc = nullptr;
	struct sched_domain_shared *sds = nullptr;
	int id = cpu, size = 1;

	for_each_domain(cpu, sd) {
		if (sd->flags & SD_SHARED_CACHE)
			llc = sd;
		else
			break;
	}
	if (llc) {
		id = (int)cpumask_first(sched_domain_span(llc));
		size = (int)cpumask_weight(sched_domain_span(llc));
		sds = llc->shared;
	}
	WRITE_ONCE(per_cpu(sd_llc, cpu), llc);
	per_cpu(sd_llc_size, cpu) = size;
	per_cpu(sd_llc_id, cpu) = id;
	WRITE_ONCE(per_cpu(sd_llc_shared, cpu), sds);

	struct sched_domain *asym = nullptr;
	for_each_domain(cpu, sd) {
		if (sd->flags & SD_PRIORITY_PACKING)
			asym = sd;
	}
	WRITE_ONCE(per_cpu(sd_asym_packing, cpu), asym);

	struct sched_domain *numa = nullptr;
	for_each_domain(cpu, sd) {
		if (sd->flags & SD_CROSS_NODE) {
			numa = sd;
			break;
		}
	}
	WRITE_ONCE(per_cpu(sd_numa, cpu), numa);
}

/* Caller holds sched_domains_mutex. */
static void cpu_attach_domain(struct sched_domain *sd, struct root_domain *rd, int cpu)
{
	lockdep_assert_held(&sched_domains_mutex);
	struct rq *rq = cpu_rq(cpu);
	struct sched_domain *tmp;

	for (tmp = sd; tmp;) {
		struct sched_domain *parent = tmp->parent;
		if (!parent)
			break;
		if (sd_parent_degenerate(tmp, parent)) {
			tmp->parent = parent->parent;
			if (parent->parent)
				parent->parent->child = tmp;
			if (parent->flags & SD_SPREAD_SIBLINGS)
				tmp->flags |= SD_SPREAD_SIBLINGS;
			parent->parent = nullptr;
			destroy_sched_domain(parent);
		} else {
			tmp = tmp->parent;
		}
	}
	if (sd && sd_degenerate(sd)) {
		tmp = sd;
		sd = sd->parent;
		destroy_sched_domain(tmp);
		if (sd)
			sd->child = nullptr;
	}

	sched_domain_debug(sd, cpu);
	dirty_sched_domain_sysctl(cpu);
	rq_attach_root(rq, rd);
	tmp = rq->sd;
	smp_store_release(&rq->sd, sd);
	destroy_sched_domains(tmp);
	update_top_cache_domain(cpu);
}

/* --- building ------------------------------------------------------------------------------------- */

static struct sched_domain *sd_init(const struct sched_domain_topology_level *tl, const struct cpumask *cpu_map,
				    struct sched_domain *child, int cpu)
{
	struct sched_domain *sd = (struct sched_domain *)kzalloc_node(sizeof(*sd), GFP_KERNEL, cpu_to_node(cpu));
	if (!sd)
		return nullptr;

	sched_domains_curr_level = tl->numa_level;
	int sd_weight = (int)cpumask_weight(tl->mask(cpu));
	int sd_flags = tl->sd_flags ? tl->sd_flags() : 0;
	if (WARN_ONCE(sd_flags & ~TOPOLOGY_FLAGS_ALLOWED, "wrong sd_flags in topology description\n"))
		sd_flags &= TOPOLOGY_FLAGS_ALLOWED;

	sd->min_interval = (unsigned long)sd_weight;
	sd->max_interval = 2UL * (unsigned long)sd_weight;
	sd->busy_factor = 32;
	sd->imbalance_pct = 125;
	sd->cache_nice_tries = 0;
	sd->flags = SD_LOAD_BALANCE | SD_BALANCE_IDLE_ENTRY | SD_BALANCE_ON_EXEC | SD_BALANCE_ON_FORK |
		    SD_WAKE_TO_WAKER | SD_SPREAD_SIBLINGS | sd_flags;
	sd->last_balance = jiffies;
	sd->balance_interval = (unsigned int)sd_weight;
	sd->next_decay_max_lb_cost = jiffies;
	sd->child = child;
	sd->name = tl->name;
	cpumask_and(sched_domain_span(sd), cpu_map, tl->mask(cpu));

	if (sd->flags & SD_SHARED_CORE) {
		sd->imbalance_pct = 110;
	} else if (sd->flags & SD_SHARED_CACHE) {
		sd->imbalance_pct = 117;
		sd->cache_nice_tries = 1;
	} else if (sd->flags & SD_CROSS_NODE) {
		sd->cache_nice_tries = 2;
		sd->flags &= ~SD_SPREAD_SIBLINGS;
		sd->flags |= SD_SINGLE_BALANCER;
		/* Far nodes: no placement at exec or fork, no pulling to the waker. */
		if (sched_domains_numa_distance && sched_domains_numa_distance[tl->numa_level] > node_reclaim_distance)
			sd->flags &= ~(SD_BALANCE_ON_EXEC | SD_BALANCE_ON_FORK | SD_WAKE_TO_WAKER);
	} else {
		sd->cache_nice_tries = 1;
	}

	if (sd->flags & SD_SHARED_CACHE) {
		sd->shared = (struct sched_domain_shared *)kzalloc_node(sizeof(*sd->shared), GFP_KERNEL, cpu_to_node(cpu));
		if (!sd->shared) {
			kfree(sd);
			return nullptr;
		}
		atomic_set(&sd->shared->ref, 1);
		atomic_set(&sd->shared->nr_busy_cpus, (int)cpumask_weight(sched_domain_span(sd)));
	}
	return sd;
}

static void set_domain_attribute(struct sched_domain *sd, const struct sched_domain_attr *attr)
{
	int request = attr && attr->relax_domain_level >= 0 ? attr->relax_domain_level : default_relax_domain_level;
	if (request < 0)
		return;
	if (request < sd->level)
		sd->flags &= ~(SD_BALANCE_ON_WAKE | SD_BALANCE_IDLE_ENTRY);
	else
		sd->flags |= SD_BALANCE_ON_WAKE | SD_BALANCE_IDLE_ENTRY;
}

/* The groups of sd seen from cpu: the child domains' spans (single CPUs at the bottom). */
static int build_sched_groups(struct sched_domain *sd, int cpu, const struct sched_domain_topology_level *tl,
			      const struct sched_domain_topology_level *child_tl, const struct cpumask *cpu_map)
{
	struct sched_group *first = nullptr, *last = nullptr;
	cpumask_t covered;
	unsigned int i;

	cpumask_clear(&covered);
	for (unsigned int k = 0; k < nr_cpu_ids; k++) {
		i = ((unsigned int)cpu + k) % nr_cpu_ids;
		if (!cpumask_test_cpu(i, sched_domain_span(sd)) || cpumask_test_cpu(i, &covered))
			continue;

		struct sched_group *sg = (struct sched_group *)kzalloc_node(sizeof(*sg), GFP_KERNEL, cpu_to_node(cpu));
		struct sched_group_capacity *sgc =
			(struct sched_group_capacity *)kzalloc_node(sizeof(*sgc), GFP_KERNEL, cpu_to_node(cpu));
		if (!sg || !sgc) {
			kfree(sg);
			kfree(sgc);
			if (last)
				last->next = first;
			free_sched_groups(first);
			sd->groups = nullptr;
			return -ENOMEM;
		}
		if (child_tl) {
			sched_domains_curr_level = child_tl->numa_level;
			cpumask_and(sched_group_span(sg), cpu_map, child_tl->mask((int)i));
		}
		else
			cpumask_copy(sched_group_span(sg), cpumask_of(i));
		cpumask_and(sched_group_span(sg), sched_group_span(sg), sched_domain_span(sd));
		atomic_set(&sg->ref, 1);
		atomic_set(&sgc->ref, 1);
		/* Named after the child span's first CPU, whichever CPU's domain it was built for. */
		sgc->id = (int)cpumask_first(sched_group_span(sg));
		cpumask_copy(&sgc->balance_mask, sched_group_span(sg));
		sg->sgc = sgc;
		sg->group_weight = cpumask_weight(sched_group_span(sg));
		sgc->capacity = SCHED_CAPACITY_SCALE * sg->group_weight;
		sgc->min_capacity = sgc->max_capacity = SCHED_CAPACITY_SCALE;
		sg->asym_prefer_cpu = (int)cpumask_first(sched_group_span(sg));
		cpumask_or(&covered, &covered, sched_group_span(sg));

		if (!first)
			first = sg;
		if (last)
			last->next = sg;
		last = sg;
	}
	if (last)
		last->next = first;
	sd->groups = first;
	return 0;
}

static void free_chain_now(struct sched_domain *sd)
{
	while (sd) {
		struct sched_domain *parent = sd->parent;
		destroy_sched_domain(sd);
		sd = parent;
	}
}

/* Scratch masks of the builders; guarded by sched_domains_mutex. */
static cpumask_var_t sched_domains_tmpmask, sched_domains_tmpmask2;

/* cpu's domain at table level `level` while a partition is built (null: its chain ended lower). */
static struct sched_domain *sd_at_level(struct sched_domain **bottom, unsigned int cpu, int level)
{
	struct sched_domain *sd = bottom[cpu];
	while (sd && sd->level < level)
		sd = sd->parent;
	return sd && sd->level == level ? sd : nullptr;
}

/*
 * The groups of an overlapping (NUMA) level seen from cpu: for each sibling CPU whose own
 * domain here contains it, the span of that domain's child. The CPUs that may balance for a
 * group are those whose own child domain is exactly the group; groups with the same first such
 * CPU share one capacity record (slots: one per CPU for this level).
 */
static int build_overlap_sched_groups(struct sched_domain *sd, int cpu, struct sched_domain **bottom,
				      struct sched_group_capacity **slots)
{
	struct sched_group *first = nullptr, *last = nullptr;
	struct cpumask *covered = sched_domains_tmpmask;
	struct cpumask *mask = sched_domains_tmpmask2;
	const struct cpumask *span = sched_domain_span(sd);

	cpumask_clear(covered);
	for (unsigned int k = 0; k < nr_cpu_ids; k++) {
		unsigned int i = ((unsigned int)cpu + k) % nr_cpu_ids;
		if (!cpumask_test_cpu(i, span) || cpumask_test_cpu(i, covered))
			continue;
		struct sched_domain *sibling = sd_at_level(bottom, i, sd->level);
		/* Levels of unequal depth: i's chain may have ended below this level. */
		if (!sibling || !cpumask_test_cpu(i, sched_domain_span(sibling)))
			continue;

		struct sched_group *sg = (struct sched_group *)kzalloc_node(sizeof(*sg), GFP_KERNEL, cpu_to_node(cpu));
		if (!sg)
			goto fail;
		atomic_set(&sg->ref, 1);
		const struct cpumask *sg_span =
			sibling->child ? sched_domain_span(sibling->child) : sched_domain_span(sibling);
		cpumask_copy(sched_group_span(sg), sg_span);
		sg->group_weight = cpumask_weight(sg_span);

		cpumask_clear(mask);
		unsigned int j;
		for_each_cpu(j, sg_span) {
			struct sched_domain *s = sd_at_level(bottom, j, sd->level);
			if (s && s->child && cpumask_equal(sched_domain_span(s->child), sg_span))
				cpumask_set_cpu(j, mask);
		}
		WARN_ON_ONCE(cpumask_empty(mask));

		unsigned int id = cpumask_first_and(sg_span, mask);
		if (id >= nr_cpu_ids)
			id = cpumask_first(sg_span);
		struct sched_group_capacity *sgc = slots[id];
		if (!sgc) {
			sgc = (struct sched_group_capacity *)kzalloc_node(sizeof(*sgc), GFP_KERNEL, cpu_to_node((int)id));
			if (!sgc) {
				kfree(sg);
				goto fail;
			}
			sgc->id = (int)id;
			cpumask_copy(&sgc->balance_mask, mask);
			sgc->capacity = SCHED_CAPACITY_SCALE * sg->group_weight;
			sgc->min_capacity = sgc->max_capacity = SCHED_CAPACITY_SCALE;
			slots[id] = sgc;
		} else {
			WARN_ON_ONCE(!cpumask_equal(&sgc->balance_mask, mask));
		}
		atomic_inc(&sgc->ref);
		sg->sgc = sgc;
		sg->asym_prefer_cpu = (int)cpumask_first(sg_span);
		cpumask_or(covered, covered, sg_span);

		if (!first)
			first = sg;
		if (last)
			last->next = sg;
		last = sg;
	}
	if (last)
		last->next = first;
	sd->groups = first;
	return 0;

fail:
	if (last) {
		last->next = first;
		free_sched_groups(first);
	}
	sd->groups = nullptr;
	return -ENOMEM;
}

static unsigned int topology_rows(void)
{
	unsigned int n = 0;
	while (sched_domain_topology[n].mask)
		n++;
	return n;
}

/* Builds and attaches the domains of one partition; caller holds sched_domains_mutex. */
static int build_sched_domains(const struct cpumask *cpu_map, const struct sched_domain_attr *attr)
{
	lockdep_assert_held(&sched_domains_mutex);
	const struct sched_domain_topology_level *topo = sched_domain_topology;
	const unsigned int nlevels = topology_rows();
	struct sched_domain **bottom = nullptr;
	struct sched_group_capacity **slots = nullptr;
	struct root_domain *rd = nullptr;
	unsigned int i;

	if (WARN_ON(cpumask_empty(cpu_map)))
		return -ENOMEM;

	bottom = (struct sched_domain **)kcalloc(nr_cpu_ids, sizeof(*bottom), GFP_KERNEL);
	slots = (struct sched_group_capacity **)kcalloc(nr_cpu_ids, sizeof(*slots), GFP_KERNEL);
	rd = (struct root_domain *)kzalloc(sizeof(*rd), GFP_KERNEL);
	if (!bottom || !slots || !rd)
		goto fail;
	if (sched_rt_dl_init_root_domain(rd)) {
		kfree(rd);
		rd = nullptr;
		goto fail;
	}

	/* Levels other than the NUMA ones must split the CPUs into disjoint sets. */
	for (unsigned int l = 0; l < nlevels; l++) {
		const struct sched_domain_topology_level *tl = &topo[l];
		if (tl->flags & TOPOLOGY_LEVEL_OVERLAP)
			continue;
		sched_domains_curr_level = tl->numa_level;
		for_each_cpu(i, cpu_map) {
			unsigned int j;
			cpumask_copy(sched_domains_tmpmask, tl->mask((int)i));
			for_each_cpu(j, cpu_map) {
				const struct cpumask *mj = tl->mask((int)j);
				if (!cpumask_equal(sched_domains_tmpmask, mj) && cpumask_intersects(sched_domains_tmpmask, mj)) {
					WARN_ON_ONCE(1);
					goto fail;
				}
			}
		}
	}

	for_each_cpu(i, cpu_map) {
		struct sched_domain *sd = nullptr, *child = nullptr;
		for (unsigned int l = 0; l < nlevels; l++) {
			const struct sched_domain_topology_level *tl = &topo[l];
			sd = sd_init(tl, cpu_map, child, (int)i);
			if (!sd)
				goto fail;
			if (child) {
				sd->level = child->level + 1;
				child->parent = sd;
				if (!cpumask_subset(sched_domain_span(child), sched_domain_span(sd))) {
					printk(KERN_ERR "BUG: arch topology borken\n");
					printk(KERN_ERR "     the %s domain not a subset of the %s domain\n", child->name, sd->name);
					cpumask_or(sched_domain_span(sd), sched_domain_span(sd), sched_domain_span(child));
				}
			} else {
				bottom[i] = sd;
			}
			sched_domain_level_max = max(sched_domain_level_max, sd->level);
			set_domain_attribute(sd, attr);
			if (tl->flags & TOPOLOGY_LEVEL_OVERLAP)
				sd->flags |= SD_OVERLAPPING_GROUPS;
			child = sd;
			if (cpumask_equal(cpu_map, sched_domain_span(sd)))
				break;
		}
	}

	/* Groups, level by level so that the capacity records of a NUMA level can be shared. */
	for (unsigned int l = 0; l < nlevels; l++) {
		const struct sched_domain_topology_level *tl = &topo[l];
		memset(slots, 0, sizeof(*slots) * nr_cpu_ids);
		for_each_cpu(i, cpu_map) {
			struct sched_domain *sd = sd_at_level(bottom, i, (int)l);
			if (!sd)
				continue;
			sd->span_weight = cpumask_weight(sched_domain_span(sd));
			int err = (sd->flags & SD_OVERLAPPING_GROUPS)
					  ? build_overlap_sched_groups(sd, (int)i, bottom, slots)
					  : build_sched_groups(sd, (int)i, tl, l ? &topo[l - 1] : nullptr, cpu_map);
			if (err)
				goto fail;
		}
	}

	rcu_read_lock();
	for_each_cpu(i, cpu_map) {
		struct rq *rq = cpu_rq(i);
		if (rq->cpu_capacity_orig > READ_ONCE(rd->max_cpu_capacity))
			WRITE_ONCE(rd->max_cpu_capacity, rq->cpu_capacity_orig);
		cpu_attach_domain(bottom[i], rd, (int)i);
		bottom[i] = nullptr;
	}
	rcu_read_unlock();
	if (sched_debug_enabled)
		pr_info("root domain span: %*pbl (max cpu_capacity = %lu)\n", cpumask_pr_args(cpu_map),
			rd->max_cpu_capacity);
	kfree(slots);
	kfree(bottom);
	return 0;

fail:
	if (bottom) {
		for (i = 0; i < nr_cpu_ids; i++)
			free_chain_now(bottom[i]);
		kfree(bottom);
	}
	kfree(slots);
	/* Nobody can hold a reference to a root domain that was never attached. */
	if (rd) {
		sched_rt_dl_free_root_domain(rd);
		kfree(rd);
	}
	return -ENOMEM;
}

/* --- partitions ------------------------------------------------------------------------------- */

/* The current partitions; guarded by sched_domains_mutex. */
static cpumask_var_t *doms_cur;
static struct sched_domain_attr *dattr_cur;
static int ndoms_cur;
/* The one partition used when an array cannot be allocated; never freed. */
static cpumask_var_t fallback_doms;

cpumask_var_t *alloc_sched_domains(unsigned int ndoms)
{
	cpumask_var_t *doms = (cpumask_var_t *)kcalloc(ndoms ? ndoms : 1, sizeof(*doms), GFP_KERNEL);
	if (!doms)
		return nullptr;
	for (unsigned int i = 0; i < ndoms; i++) {
		if (!alloc_cpumask_var(&doms[i], GFP_KERNEL)) {
			free_sched_domains(doms, i);
			return nullptr;
		}
	}
	return doms;
}

void free_sched_domains(cpumask_var_t doms[], unsigned int ndoms)
{
	if (!doms)
		return;
	for (unsigned int i = 0; i < ndoms; i++)
		free_cpumask_var(doms[i]);
	kfree(doms);
}

/* The CPUs that take part in balancing: active ones that are not isolated from domains. */
static void doms_default_mask(struct cpumask *dst)
{
	cpumask_and(dst, cpu_active_mask, housekeeping_cpumask(HK_FLAG_DOMAIN));
}

/* Equal attributes: both absent, or equal relax levels (an absent one counts as -1). */
static bool dattrs_equal(const struct sched_domain_attr *cur, int idx_cur, const struct sched_domain_attr *nw,
			 int idx_new)
{
	if (!cur && !nw)
		return true;
	int a = cur ? cur[idx_cur].relax_domain_level : -1;
	int b = nw ? nw[idx_new].relax_domain_level : -1;
	return a == b;
}

/*
 * Partitions changed: every root domain's deadline total is counted again from the tasks, as
 * kept domains were cleared and new ones start empty.
 */
static void rebuild_root_domains_dl(void)
{
	struct task_struct *p;

	dl_clear_root_domain(&def_root_domain);
	read_lock(&tasklist_lock);
	for_each_process(p)
		dl_add_task_root_domain(p);
	read_unlock(&tasklist_lock);
}

/* Moves every CPU of a partition to a null chain and the default root domain. */
static void detach_destroy_domains(const struct cpumask *cpu_map)
{
	unsigned int i;

	rcu_read_lock();
	for_each_cpu(i, cpu_map)
		cpu_attach_domain(nullptr, &def_root_domain, (int)i);
	rcu_read_unlock();
}

void partition_sched_domains_locked(int ndoms_new, cpumask_var_t doms_new[], struct sched_domain_attr *dattr_new)
{
	lockdep_assert_held(&sched_domains_mutex);
	bool new_topology = arch_update_cpu_topology() != 0;
	int i, j, n;

	unregister_sched_domain_sysctl();

	if (!doms_new) {
		WARN_ON_ONCE(dattr_new);
		n = 0;
		doms_new = alloc_sched_domains(1);
		if (doms_new) {
			n = 1;
			doms_default_mask(doms_new[0]);
		}
		/* A null array stands for exactly one partition, whatever count came with it. */
		ndoms_new = 1;
	} else {
		n = ndoms_new;
	}

	/* Keep the partitions that stay; detach the others. */
	for (i = 0; i < ndoms_cur; i++) {
		for (j = 0; j < n && !new_topology; j++) {
			if (cpumask_equal(doms_cur[i], doms_new[j]) && dattrs_equal(dattr_cur, i, dattr_new, j)) {
				dl_clear_root_domain(cpu_rq(cpumask_first(doms_cur[i]))->rd);
				goto kept;
			}
		}
		detach_destroy_domains(doms_cur[i]);
kept:;
	}

	n = ndoms_cur;
	if (!doms_new) {
		n = 0;
		doms_new = &fallback_doms;
		doms_default_mask(doms_new[0]);
	}

	/* Build the partitions that are new. */
	for (i = 0; i < ndoms_new; i++) {
		for (j = 0; j < n && !new_topology; j++) {
			if (cpumask_equal(doms_new[i], doms_cur[j]) && dattrs_equal(dattr_new, i, dattr_cur, j))
				goto built;
		}
		(void)build_sched_domains(doms_new[i], dattr_new ? dattr_new + i : nullptr);
built:;
	}

	if (doms_cur != &fallback_doms)
		free_sched_domains(doms_cur, (unsigned int)ndoms_cur);
	kfree(dattr_cur);
	doms_cur = doms_new;
	dattr_cur = dattr_new;
	ndoms_cur = ndoms_new;

	rebuild_root_domains_dl();
	register_sched_domain_sysctl();
}

void partition_sched_domains(int ndoms_new, cpumask_var_t doms_new[], struct sched_domain_attr *dattr_new)
{
	mutex_lock(&sched_domains_mutex);
	partition_sched_domains_locked(ndoms_new, doms_new, dattr_new);
	mutex_unlock(&sched_domains_mutex);
}

/* Hot-plug: the set of active CPUs changed. */
void sched_domains_rebuild_active(void)
{
	unsigned int cpu;

	mutex_lock(&sched_domains_mutex);
	/* Only active CPUs count in the NUMA level masks. */
	for_each_possible_cpu(cpu) {
		if (cpumask_test_cpu(cpu, cpu_active_mask))
			sched_domains_numa_masks_set(cpu);
		else
			sched_domains_numa_masks_clear(cpu);
	}
	partition_sched_domains_locked(1, nullptr, nullptr);
	mutex_unlock(&sched_domains_mutex);
}

/* The start-up build of one partition over cpu_map; caller holds sched_domains_mutex. */
static int __init sched_init_domains(const struct cpumask *cpu_map)
{
	lockdep_assert_held(&sched_domains_mutex);
	if (!zalloc_cpumask_var(&sched_domains_tmpmask, GFP_KERNEL) ||
	    !zalloc_cpumask_var(&sched_domains_tmpmask2, GFP_KERNEL) || !zalloc_cpumask_var(&fallback_doms, GFP_KERNEL))
		panic("sched: no memory for the domain masks");

	(void)arch_update_cpu_topology();
	ndoms_cur = 1;
	doms_cur = alloc_sched_domains(1);
	if (!doms_cur)
		doms_cur = &fallback_doms;
	cpumask_and(doms_cur[0], cpu_map, housekeeping_cpumask(HK_FLAG_DOMAIN));
	return build_sched_domains(doms_cur[0], nullptr);
}

void __init sched_init_domains_boot(void)
{
	unsigned int cpu;

	sched_init_numa();
	mutex_lock(&sched_domains_mutex);
	/* Isolated CPUs get no domains: say so once for each. */
	for_each_cpu(cpu, cpu_active_mask) {
		if (!cpumask_test_cpu(cpu, housekeeping_cpumask(HK_FLAG_DOMAIN)))
			cpu_attach_domain(nullptr, &def_root_domain, (int)cpu);
	}
	if (sched_init_domains(cpu_active_mask))
		pr_err("sched: building the scheduling domains failed\n");
	mutex_unlock(&sched_domains_mutex);
}

/*
 * The CPU of `mask` to place a woken or pushed task on, or -1: cpu itself (its task's cache is
 * warm there), else this CPU when a wake-affine domain of cpu holds both, else the first of the
 * mask in cpu's nearest wake-affine domain, else this CPU or any CPU of the mask. Interrupts are off.
 */
int sched_nearest_cpu_in(const struct cpumask *mask, int cpu)
{
	int this_cpu = smp_processor_id();
	struct sched_domain *sd;

	if (cpumask_test_cpu((unsigned int)cpu, mask))
		return cpu;
	if (!cpumask_test_cpu((unsigned int)this_cpu, mask))
		this_cpu = -1;

	rcu_read_lock();
	for_each_domain(cpu, sd) {
		if (!(sd->flags & SD_WAKE_TO_WAKER))
			continue;
		if (this_cpu != -1 && cpumask_test_cpu((unsigned int)this_cpu, sched_domain_span(sd))) {
			rcu_read_unlock();
			return this_cpu;
		}
		unsigned int best = cpumask_first_and(mask, sched_domain_span(sd));
		if (best < nr_cpu_ids) {
			rcu_read_unlock();
			return (int)best;
		}
	}
	rcu_read_unlock();

	if (this_cpu != -1)
		return this_cpu;
	unsigned int first = cpumask_first(mask);
	return first < nr_cpu_ids ? (int)first : -1;
}
