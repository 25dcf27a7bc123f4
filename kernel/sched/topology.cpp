/*
 * Scheduling domains, groups and root domains: building the per-CPU domain chains of a CPU
 * partition from the topology levels, trimming levels that add nothing, attaching chains and
 * root domains to the run queues, and the "sched_debug" report of what was attached.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/mutex.h>
#include <quarn/rcupdate.h>
#include <quarn/topology.h>
#include <quarn/kstrtox.h>
#include <quarn/jiffies.h>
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
	kfree(rd);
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
static const struct cpumask *cpu_cpu_mask(int cpu) { return cpumask_of_node(cpu_to_node(cpu)); }

static const struct sched_domain_topology_level default_topology[] = {
	{ cpu_smt_mask, cpu_smt_flags, 0, 0, "SMT" },
	{ cpu_coregroup_mask, cpu_core_flags, 0, 0, "MC" },
	{ cpu_cpu_mask, nullptr, 0, 0, "DIE" },
};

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
		if (nr_node_ids == 1)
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
}

/* Caller holds sched_domains_mutex. */
static void cpu_attach_domain(struct sched_domain *sd, struct root_domain *rd, int cpu)
{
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

static void set_domain_attribute(struct sched_domain *sd, int relax_level)
{
	int request = relax_level >= 0 ? relax_level : default_relax_domain_level;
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
		if (child_tl)
			cpumask_and(sched_group_span(sg), cpu_map, child_tl->mask((int)i));
		else
			cpumask_copy(sched_group_span(sg), cpumask_of(i));
		cpumask_and(sched_group_span(sg), sched_group_span(sg), sched_domain_span(sd));
		atomic_set(&sg->ref, 1);
		atomic_set(&sgc->ref, 1);
		sgc->id = (int)i;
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

/* Builds and attaches the domains of one partition; caller holds sched_domains_mutex. */
static int build_sched_domains(const struct cpumask *cpu_map, int relax_level)
{
	const unsigned int nlevels = ARRAY_SIZE(default_topology);
	struct sched_domain **bottom;
	struct root_domain *rd;
	unsigned int i;
	int ret = -ENOMEM;

	if (WARN_ON(cpumask_empty(cpu_map)))
		return -ENOMEM;

	bottom = (struct sched_domain **)kzalloc(sizeof(*bottom) * nr_cpu_ids, GFP_KERNEL);
	rd = (struct root_domain *)kzalloc(sizeof(*rd), GFP_KERNEL);
	if (!bottom || !rd)
		goto fail;

	for_each_cpu(i, cpu_map) {
		struct sched_domain *sd = nullptr, *child = nullptr;
		for (unsigned int l = 0; l < nlevels; l++) {
			const struct sched_domain_topology_level *tl = &default_topology[l];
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
			}
			sched_domain_level_max = max(sched_domain_level_max, sd->level);
			set_domain_attribute(sd, relax_level);
			if (!child)
				bottom[i] = sd;
			child = sd;
			if (cpumask_equal(cpu_map, sched_domain_span(sd)))
				break;
		}
	}

	for_each_cpu(i, cpu_map) {
		unsigned int l = 0;
		for (struct sched_domain *sd = bottom[i]; sd; sd = sd->parent, l++) {
			sd->span_weight = cpumask_weight(sched_domain_span(sd));
			/* The level of the table this domain came from: walk by name order. */
			const struct sched_domain_topology_level *child_tl = l ? &default_topology[l - 1] : nullptr;
			if (build_sched_groups(sd, (int)i, &default_topology[l], child_tl, cpu_map))
				goto fail;
		}
	}

	for_each_cpu(i, cpu_map) {
		struct rq *rq = cpu_rq(i);
		if (rq->cpu_capacity_orig > READ_ONCE(rd->max_cpu_capacity))
			WRITE_ONCE(rd->max_cpu_capacity, rq->cpu_capacity_orig);
		cpu_attach_domain(bottom[i], rd, (int)i);
		bottom[i] = nullptr;
	}
	if (sched_debug_enabled)
		pr_info("root domain span: %*pbl (max cpu_capacity = %lu)\n", cpumask_pr_args(cpu_map),
			rd->max_cpu_capacity);
	kfree(bottom);
	return 0;

fail:
	if (bottom) {
		for (i = 0; i < nr_cpu_ids; i++)
			free_chain_now(bottom[i]);
		kfree(bottom);
	}
	kfree(rd);
	return ret;
}

/* The CPUs that take part in balancing: active ones that are not isolated from domains. */
static void doms_cur_mask(struct cpumask *dst)
{
	cpumask_and(dst, cpu_active_mask, housekeeping_cpumask(HK_FLAG_DOMAIN));
}

static cpumask_t doms_cur; /* guarded by sched_domains_mutex */
static bool doms_cur_valid;

/* Caller holds sched_domains_mutex. Detaches every CPU outside the new map and builds the rest. */
static void rebuild_sched_domains_locked(const struct cpumask *cpu_map, bool force)
{
	unsigned int cpu;

	if (!force && doms_cur_valid && cpumask_equal(&doms_cur, cpu_map))
		return;
	for_each_cpu(cpu, cpu_possible_mask) {
		if (cpumask_test_cpu(cpu, cpu_map))
			continue;
		if (cpu_rq(cpu)->sd || cpu_rq(cpu)->rd != &def_root_domain)
			cpu_attach_domain(nullptr, &def_root_domain, (int)cpu);
	}
	cpumask_copy(&doms_cur, cpu_map);
	doms_cur_valid = true;
	if (!cpumask_empty(cpu_map) && build_sched_domains(cpu_map, -1))
		pr_err("sched: building the scheduling domains failed\n");
}

void partition_sched_domains(int ndoms_new, cpumask_var_t doms_new[], void *dattr_new)
{
	cpumask_t map;

	mutex_lock(&sched_domains_mutex);
	if (ndoms_new == 1 && doms_new)
		cpumask_and(&map, doms_new[0], cpu_active_mask);
	else
		doms_cur_mask(&map);
	rebuild_sched_domains_locked(&map, false);
	mutex_unlock(&sched_domains_mutex);
}

/* Hot-plug: the set of active CPUs changed. */
void sched_domains_rebuild_active(void)
{
	partition_sched_domains(1, nullptr, nullptr);
}

void __init sched_init_domains_boot(void)
{
	cpumask_t map;
	unsigned int cpu;

	mutex_lock(&sched_domains_mutex);
	doms_cur_mask(&map);
	/* Isolated CPUs get no domains: say so once for each. */
	for_each_cpu(cpu, cpu_active_mask) {
		if (!cpumask_test_cpu(cpu, &map))
			cpu_attach_domain(nullptr, &def_root_domain, (int)cpu);
	}
	cpumask_copy(&doms_cur, &map);
	doms_cur_valid = true;
	if (build_sched_domains(&map, -1))
		pr_err("sched: building the scheduling domains failed\n");
	mutex_unlock(&sched_domains_mutex);
}
