/*
 * Zone lists: every node's fallback list of all usable zones ranked by node distance, and its
 * this-node list; the policy zone, mobility grouping, and free-page sums above the high marks.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/mm.h>
#include <quarn/topology.h>
#include <quarn/cpumask.h>
#include <quarn/spinlock.h>
#include "internal.h"

enum zone_type policy_zone = ZONE_DMA;
unsigned long vm_total_pages;
const char *const numa_zonelist_order_name = "Node";

static int node_load[MAX_NUMNODES];
static DEFINE_SPINLOCK(zonelist_rebuild_lock);

static int __parse_numa_zonelist_order(const char *s)
{
	/* Only node order exists; "default" and "node" (any case) are accepted as such. */
	if (!(*s == 'd' || *s == 'D' || *s == 'n' || *s == 'N')) {
		pr_warn("Ignoring unsupported numa_zonelist_order value:  %s\n", s);
		return -EINVAL;
	}
	return 0;
}

int numa_zonelist_order_handler_parse(const char *s)
{
	return __parse_numa_zonelist_order(s);
}

static int __init setup_numa_zonelist_order(char *s)
{
	if (!s)
		return 0;
	return __parse_numa_zonelist_order(s);
}
early_param("numa_zonelist_order", setup_numa_zonelist_order);

static void check_highest_zone(enum zone_type k)
{
	if (k > policy_zone && k != ZONE_MOVABLE)
		policy_zone = k;
}

/* Adds the node's managed zones, highest type first; returns how many. */
static int build_zonerefs_node(pg_data_t *pgdat, struct zoneref *zonerefs)
{
	int nr_zones = 0;
	int zone_type = MAX_NR_ZONES;

	do {
		zone_type--;
		struct zone *zone = pgdat->node_zones + zone_type;
		if (managed_zone(zone)) {
			zonerefs[nr_zones].zone = zone;
			zonerefs[nr_zones].zone_idx = zone_type;
			nr_zones++;
			check_highest_zone((enum zone_type)zone_type);
		}
	} while (zone_type);
	return nr_zones;
}

/*
 * The local node first; then the nearest node with memory, preferring higher node numbers
 * and nodes without CPUs on ties, and spreading equal choices by the load penalty.
 */
static int find_next_best_node(int node, nodemask_t *used_node_mask)
{
	int n, val;
	int min_val = INT_MAX;
	int best_node = NUMA_NO_NODE;

	if (!node_isset(node, *used_node_mask)) {
		node_set(node, *used_node_mask);
		return node;
	}
	for_each_node_state(n, N_MEMORY) {
		if (node_isset(n, *used_node_mask))
			continue;
		val = node_distance(node, n);
		val += (n < node);
		if (!cpumask_empty(cpumask_of_node(n)))
			val += 1;
		val *= (int)nr_online_nodes * MAX_NUMNODES;
		val += node_load[n];
		if (val < min_val) {
			min_val = val;
			best_node = n;
		}
	}
	if (best_node >= 0)
		node_set(best_node, *used_node_mask);
	return best_node;
}

static void build_zonelists(pg_data_t *pgdat)
{
	static int node_order[MAX_NUMNODES];
	int node, nr_nodes = 0;
	nodemask_t used_mask = NODE_MASK_NONE;
	int local_node = pgdat->node_id;
	int load = (int)nr_online_nodes;
	int prev_node = local_node;

	memset(node_order, 0, sizeof(node_order));
	while ((node = find_next_best_node(local_node, &used_mask)) >= 0) {
		/* A node at a new distance gets the penalty of the nodes still to place. */
		if (node_distance(local_node, node) != node_distance(local_node, prev_node))
			node_load[node] = load;
		node_order[nr_nodes++] = node;
		prev_node = node;
		load--;
	}

	struct zoneref *zonerefs = pgdat->node_zonelists[ZONELIST_FALLBACK]._zonerefs;
	for (int i = 0; i < nr_nodes; i++)
		zonerefs += build_zonerefs_node(NODE_DATA(node_order[i]), zonerefs);
	zonerefs->zone = nullptr;
	zonerefs->zone_idx = 0;

	zonerefs = pgdat->node_zonelists[ZONELIST_NOFALLBACK]._zonerefs;
	zonerefs += build_zonerefs_node(pgdat, zonerefs);
	zonerefs->zone = nullptr;
	zonerefs->zone_idx = 0;
}

static void __build_all_zonelists(pg_data_t *self)
{
	spin_guard guard(&zonelist_rebuild_lock);
	int nid;

	memset(node_load, 0, sizeof(node_load));
	/* A hot-added node without memory only needs its own lists. */
	if (self && !node_online(self->node_id)) {
		build_zonelists(self);
	} else {
		for_each_online_node(nid)
			build_zonelists(NODE_DATA(nid));
	}
}

void __init build_all_zonelists_init(void)
{
	unsigned int cpu;

	__build_all_zonelists(nullptr);
	for_each_pageset_cpu(cpu) {
		struct per_cpu_pageset *p = &per_cpu(boot_pageset, cpu);
		pageset_init(p);
		p->pcp.high = 0;
		p->pcp.batch = 1;
	}
}

void build_all_zonelists(void *pgdat)
{
	if (system_state == SYSTEM_BOOTING)
		build_all_zonelists_init();
	else
		__build_all_zonelists((pg_data_t *)pgdat);
	vm_total_pages = nr_free_pagecache_pages();

	/* Too little memory to fill a pageblock of each type: grouping would not help. */
	page_group_by_mobility_disabled = vm_total_pages < (pageblock_nr_pages * MIGRATE_TYPES);
	pr_info("Built %u zonelists, mobility grouping %s.  Total pages: %ld\n", nr_online_nodes,
		page_group_by_mobility_disabled ? "off" : "on", (long)vm_total_pages);
	pr_info("Policy zone: %s\n", zone_names[policy_zone]);
}

unsigned long nr_free_zone_pages(int offset)
{
	struct zoneref *z;
	struct zone *zone;
	unsigned long sum = 0;
	struct zonelist *zonelist = node_zonelist(numa_node_id(), GFP_KERNEL);

	for_each_zone_zonelist(zone, z, zonelist, (enum zone_type)offset) {
		unsigned long size = zone_managed_pages(zone);
		unsigned long high = high_wmark_pages(zone);
		if (size > high)
			sum += size - high;
	}
	return sum;
}

unsigned long nr_free_buffer_pages(void)
{
	return nr_free_zone_pages(ZONE_NORMAL);
}

unsigned long nr_free_pagecache_pages(void)
{
	return nr_free_zone_pages(ZONE_MOVABLE);
}
