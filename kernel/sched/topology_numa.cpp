/*
 * NUMA levels of the scheduling domains: the distinct node distances, the CPUs within each
 * distance of every node, the NODE and NUMA rows of the level table built from them, the
 * machine's NUMA shape for task placement, hot-plug upkeep and nearest-CPU queries.
 */
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/cpumask.h>
#include <quarn/nodemask.h>
#include <quarn/topology.h>
#include <quarn/sched/topology.h>

int sched_domains_numa_levels;
int *sched_domains_numa_distance;
struct cpumask ***sched_domains_numa_masks;
int sched_max_numa_distance;
enum numa_topology_type sched_numa_topology_type;
int sched_domains_curr_level;

/* The level table as it was before the NUMA rows were appended (to undo sched_init_numa). */
static const struct sched_domain_topology_level *sched_numa_base_topology;
static struct sched_domain_topology_level *sched_numa_topology; /* the table with NUMA rows */
static const struct sched_numa_source *numa_src; /* null: the firmware's nodes */
static bool sched_numa_warned;                   /* the distance-table report is printed once */

/* --- where nodes and distances come from --------------------------------------------------- */

int sched_numa_nr_nodes(void)
{
	return numa_src ? numa_src->nr_nodes : (int)nr_node_ids;
}

static bool numa_node_is_possible(int node)
{
	return numa_src ? true : node_possible(node);
}

static bool numa_node_is_online(int node)
{
	return numa_src ? true : node_online(node);
}

static int numa_dist(int from, int to)
{
	return numa_src ? numa_src->distance(from, to) : __node_distance(from, to);
}

int sched_numa_cpu_node(int cpu)
{
	return numa_src ? numa_src->cpu_node(cpu) : cpu_to_node(cpu);
}

const struct cpumask *sched_numa_node_cpus(int node)
{
	return numa_src ? numa_src->node_cpus(node) : cpumask_of_node(node);
}

const struct sched_numa_source *sched_numa_set_source(const struct sched_numa_source *src)
{
	const struct sched_numa_source *old = numa_src;
	numa_src = src;
	return old;
}

/* --- queries ------------------------------------------------------------------------------- */

const struct cpumask *sd_numa_mask(int cpu)
{
	return sched_domains_numa_masks[sched_domains_curr_level][sched_numa_cpu_node(cpu)];
}

int cpu_numa_flags(void)
{
	return SD_CROSS_NODE;
}

bool find_numa_distance(int distance)
{
	if (distance == numa_dist(0, 0))
		return true;
	for (int i = 0; i < sched_domains_numa_levels; i++) {
		if (sched_domains_numa_distance[i] == distance)
			return true;
	}
	return false;
}

int sched_numa_find_closest(const struct cpumask *cpus, int cpu)
{
	int node = sched_numa_cpu_node(cpu);

	for (int i = 0; i < sched_domains_numa_levels; i++) {
		unsigned int c = cpumask_first_and(cpus, sched_domains_numa_masks[i][node]);
		if (c < nr_cpu_ids)
			return (int)c;
	}
	return (int)nr_cpu_ids;
}

/* --- hot-plug ------------------------------------------------------------------------------ */

void sched_domains_numa_masks_set(unsigned int cpu)
{
	int node = sched_numa_cpu_node((int)cpu), nr = sched_numa_nr_nodes();

	for (int i = 0; i < sched_domains_numa_levels; i++) {
		for (int j = 0; j < nr; j++) {
			if (numa_dist(j, node) <= sched_domains_numa_distance[i])
				cpumask_set_cpu(cpu, sched_domains_numa_masks[i][j]);
		}
	}
}

void sched_domains_numa_masks_clear(unsigned int cpu)
{
	int nr = sched_numa_nr_nodes();

	for (int i = 0; i < sched_domains_numa_levels; i++) {
		for (int j = 0; j < nr; j++)
			cpumask_clear_cpu(cpu, sched_domains_numa_masks[i][j]);
	}
}

/* --- building the levels ------------------------------------------------------------------- */

/* Reports an inconsistent distance table, with the table, once per boot. */
static void sched_numa_warn(const char *str)
{
	int nr = sched_numa_nr_nodes();

	if (sched_numa_warned)
		return;
	sched_numa_warned = true;
	printk(KERN_WARNING "ERROR: %s\n\n", str);
	for (int i = 0; i < nr; i++) {
		printk(KERN_WARNING "  ");
		for (int j = 0; j < nr; j++)
			printk(KERN_CONT "%02d ", numa_dist(i, j));
		printk(KERN_CONT "\n");
	}
	printk(KERN_WARNING "\n");
}

static void init_numa_topology_type(void)
{
	int nr = sched_numa_nr_nodes();

	if (sched_domains_numa_levels <= 2) {
		sched_numa_topology_type = NUMA_DIRECT;
		return;
	}
	for (int a = 0; a < nr; a++) {
		if (!numa_node_is_online(a))
			continue;
		for (int b = 0; b < nr; b++) {
			if (!numa_node_is_online(b) || numa_dist(a, b) < sched_max_numa_distance)
				continue;
			/* Is there an intermediary node between a and b? */
			sched_numa_topology_type = NUMA_BACKPLANE;
			for (int c = 0; c < nr; c++) {
				if (numa_node_is_online(c) && numa_dist(a, c) < sched_max_numa_distance &&
				    numa_dist(b, c) < sched_max_numa_distance) {
					sched_numa_topology_type = NUMA_GLUELESS_MESH;
					break;
				}
			}
			return;
		}
	}
}

/* Frees the level masks of levels 0 .. nlevels - 1 (any of them may be missing). */
static void free_numa_masks(struct cpumask ***masks, int nlevels, int nr)
{
	if (!masks)
		return;
	for (int i = 0; i < nlevels; i++) {
		if (!masks[i])
			continue;
		for (int j = 0; j < nr; j++)
			free_cpumask_var(masks[i][j]);
		kfree(masks[i]);
	}
	kfree(masks);
}

/*
 * Collects the distinct distances in ascending order. Without "sched_debug" only node 0's
 * row is read; with it every row is, and inconsistencies are reported. The table holds
 * nr + 1 entries: extra distances that only other rows carry stop being recorded once it is
 * full instead of running past its end.
 */
static int sched_numa_collect_distances(int *distance, int nr)
{
	int curr = numa_dist(0, 0), level = 1;

	distance[0] = curr;
	sched_domains_numa_levels = 1;
	for (int i = 0; i < nr; i++) {
		for (;;) {
			int next = curr;
			for (int k = 0; k < nr; k++) {
				int d = numa_dist(i, k);
				if (sched_debug_enabled) {
					if (numa_dist(k, i) != d)
						sched_numa_warn("Node-distance not symmetric");
					if (i && !find_numa_distance(d))
						sched_numa_warn("Node-0 not representative");
				}
				if (d > curr && (d < next || next == curr))
					next = d;
			}
			if (next == curr || level > nr)
				break;
			distance[level++] = next;
			sched_domains_numa_levels = level;
			curr = next;
		}
		if (!sched_debug_enabled)
			break;
	}
	return level;
}

void sched_init_numa(void)
{
	int nr = sched_numa_nr_nodes();
	int *distance = (int *)kcalloc((size_t)nr + 1, sizeof(int), GFP_KERNEL);
	if (!distance)
		return;
	sched_domains_numa_distance = distance;

	int levels = sched_numa_collect_distances(distance, nr);

	/* Nothing below may see a partial set of masks. */
	sched_domains_numa_levels = 0;
	struct cpumask ***masks = (struct cpumask ***)kcalloc((size_t)levels, sizeof(*masks), GFP_KERNEL);
	if (!masks)
		return;
	for (int i = 0; i < levels; i++) {
		masks[i] = (struct cpumask **)kcalloc((size_t)nr, sizeof(*masks[i]), GFP_KERNEL);
		if (!masks[i])
			goto fail;
		for (int j = 0; j < nr; j++) {
			if (!zalloc_cpumask_var(&masks[i][j], GFP_KERNEL))
				goto fail;
			for (int k = 0; k < nr; k++) {
				if (!numa_node_is_possible(k) || numa_dist(j, k) > distance[i])
					continue;
				cpumask_or(masks[i][j], masks[i][j], sched_numa_node_cpus(k));
			}
		}
	}

	{
		int rows = 0;
		while (sched_domain_topology[rows].mask)
			rows++;
		struct sched_domain_topology_level *tl = (struct sched_domain_topology_level *)kcalloc(
			(size_t)(rows + levels + 1), sizeof(*tl), GFP_KERNEL);
		if (!tl)
			goto fail;
		for (int i = 0; i < rows; i++)
			tl[i] = sched_domain_topology[i];
		/* The node itself, then one overlapping level per larger distance. */
		tl[rows++] = { sd_numa_mask, nullptr, 0, 0, "NODE" };
		for (int j = 1; j < levels; j++)
			tl[rows++] = { sd_numa_mask, cpu_numa_flags, TOPOLOGY_LEVEL_OVERLAP, j, "NUMA" };

		sched_numa_base_topology = sched_domain_topology;
		sched_numa_topology = tl;
		sched_domains_numa_masks = masks;
		sched_domain_topology = tl;
	}
	sched_domains_numa_levels = levels;
	sched_max_numa_distance = distance[levels - 1];
	init_numa_topology_type();
	return;

fail:
	free_numa_masks(masks, levels, nr);
}

void sched_reset_numa(void)
{
	int levels = sched_domains_numa_levels;

	sched_domains_numa_levels = 0;
	if (sched_numa_topology) {
		sched_domain_topology = sched_numa_base_topology;
		kfree(sched_numa_topology);
		sched_numa_topology = nullptr;
	}
	free_numa_masks(sched_domains_numa_masks, levels, sched_numa_nr_nodes());
	sched_domains_numa_masks = nullptr;
	kfree(sched_domains_numa_distance);
	sched_domains_numa_distance = nullptr;
	sched_max_numa_distance = 0;
	sched_numa_topology_type = NUMA_DIRECT;
}
