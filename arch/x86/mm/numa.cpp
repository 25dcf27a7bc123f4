/*
 * x86 NUMA set-up: memory blocks per node, their clean-up and registration with the boot
 * allocator, node data, the distance table and the CPU-to-node maps. Runs once at boot from
 * the architecture set-up; without a firmware description it fakes one node with all memory.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/memblock.h>
#include <quarn/mm.h>
#include <quarn/topology.h>
#include <quarn/cpumask.h>
#include <quarn/nodemask.h>
#include <asm/page_types.h>
#include <asm/setup.h>
#include <asm/apic.h>
#include <asm/processor.h>
#include "numa_internal.h"

int numa_off;
nodemask_t numa_nodes_parsed;
/* Kept after boot: hot-added memory looks its node up here. */
static struct numa_meminfo numa_meminfo;

struct pglist_data *node_data[MAX_NUMNODES];

static int numa_distance_cnt;
static u8 *numa_distance;
/* Marker: a distance-table allocation failed; no second try until the next reset. */
#define NUMA_DISTANCE_FAILED ((u8 *)1UL)

/* Local APIC ID to node, filled by the firmware-table parsers; -1 where no node was given. */
s16 __apicid_to_node[MAX_LOCAL_APIC];

/* The CPU-to-node map: every CPU starts without a node. */
struct cpu_node_map {
	int node[NR_CPUS];
	constexpr cpu_node_map() : node()
	{
		for (int i = 0; i < NR_CPUS; i++)
			node[i] = NUMA_NO_NODE;
	}
};
static constinit cpu_node_map x86_cpu_to_node_map;

/* One CPU mask per possible node, allocated at start-up for nr_node_ids nodes. */
static cpumask_var_t node_to_cpumask_map[MAX_NUMNODES];

static int __init numa_setup(char *opt)
{
	if (!opt)
		return -EINVAL;
	if (!strncmp(opt, "off", 3))
		numa_off = 1;
	if (!strncmp(opt, "noacpi", 6))
		disable_srat();
	return 0;
}
early_param("numa", numa_setup);

/* --- memory blocks ----------------------------------------------------------------------- */

static int __init numa_add_memblk_to(int nid, u64 start, u64 end, struct numa_meminfo *mi)
{
	/* An empty block is ignored; so is one the firmware got backwards. */
	if (start == end)
		return 0;
	if (start > end || nid < 0 || nid >= MAX_NUMNODES) {
		pr_warn("Warning: invalid memblk node %d [mem %#010Lx-%#010Lx]\n", nid,
			(unsigned long long)start, (unsigned long long)end - 1);
		return 0;
	}
	if (mi->nr_blks >= NR_NODE_MEMBLKS) {
		pr_err("too many memblk ranges\n");
		return -EINVAL;
	}
	mi->blk[mi->nr_blks].start = start;
	mi->blk[mi->nr_blks].end = end;
	mi->blk[mi->nr_blks].nid = nid;
	mi->nr_blks++;
	return 0;
}

int __init numa_add_memblk(int nid, u64 start, u64 end)
{
	return numa_add_memblk_to(nid, start, end, &numa_meminfo);
}

void __init numa_remove_memblk_from(int idx, struct numa_meminfo *mi)
{
	mi->nr_blks--;
	memmove(&mi->blk[idx], &mi->blk[idx + 1], (size_t)(mi->nr_blks - idx) * sizeof(mi->blk[0]));
}

int __init numa_cleanup_meminfo(struct numa_meminfo *mi)
{
	const u64 low = 0;
	const u64 high = PFN_PHYS(max_pfn);
	int i, j, k;

	/* Trim to the end of RAM; drop blocks that are empty or hold no known memory. */
	for (i = 0; i < mi->nr_blks; i++) {
		struct numa_memblk *bi = &mi->blk[i];
		bi->start = max(bi->start, low);
		bi->end = min(bi->end, high);
		if (bi->start >= bi->end ||
		    !memblock_overlaps_region(&memblock.memory, bi->start, bi->end - bi->start))
			numa_remove_memblk_from(i--, mi);
	}

	/* Merge blocks of one node unless the join would swallow another node's block. */
	for (i = 0; i < mi->nr_blks; i++) {
		struct numa_memblk *bi = &mi->blk[i];
		for (j = i + 1; j < mi->nr_blks; j++) {
			struct numa_memblk *bj = &mi->blk[j];
			u64 start, end;

			if (bi->end > bj->start && bi->start < bj->end) {
				if (bi->nid != bj->nid) {
					pr_err("node %d [mem %#010Lx-%#010Lx] overlaps with node %d [mem %#010Lx-%#010Lx]\n",
					       bi->nid, (unsigned long long)bi->start,
					       (unsigned long long)bi->end - 1, bj->nid,
					       (unsigned long long)bj->start,
					       (unsigned long long)bj->end - 1);
					return -EINVAL;
				}
				pr_warn("Warning: node %d [mem %#010Lx-%#010Lx] overlaps with itself [mem %#010Lx-%#010Lx]\n",
					bi->nid, (unsigned long long)bi->start,
					(unsigned long long)bi->end - 1, (unsigned long long)bj->start,
					(unsigned long long)bj->end - 1);
			}

			if (bi->nid != bj->nid)
				continue;
			start = min(bi->start, bj->start);
			end = max(bi->end, bj->end);
			for (k = 0; k < mi->nr_blks; k++) {
				struct numa_memblk *bk = &mi->blk[k];
				if (bi->nid == bk->nid)
					continue;
				if (start < bk->end && end > bk->start)
					break;
			}
			if (k < mi->nr_blks)
				continue;
			pr_info("NUMA: Node %d [mem %#010Lx-%#010Lx] + [mem %#010Lx-%#010Lx] -> [mem %#010Lx-%#010Lx]\n",
				bi->nid, (unsigned long long)bi->start, (unsigned long long)bi->end - 1,
				(unsigned long long)bj->start, (unsigned long long)bj->end - 1,
				(unsigned long long)start, (unsigned long long)end - 1);
			bi->start = start;
			bi->end = end;
			numa_remove_memblk_from(j--, mi);
		}
	}

	/* Clear the unused records. */
	for (i = mi->nr_blks; i < (int)ARRAY_SIZE(mi->blk); i++) {
		mi->blk[i].start = mi->blk[i].end = 0;
		mi->blk[i].nid = NUMA_NO_NODE;
	}
	return 0;
}

void __init numa_nodemask_from_meminfo(nodemask_t *nodemask, const struct numa_meminfo *mi)
{
	for (int i = 0; i < (int)ARRAY_SIZE(mi->blk); i++)
		if (mi->blk[i].start != mi->blk[i].end && mi->blk[i].nid != NUMA_NO_NODE)
			node_set(mi->blk[i].nid, *nodemask);
}

/* --- distances ----------------------------------------------------------------------------- */

void __init numa_reset_distance(void)
{
	size_t size = (size_t)numa_distance_cnt * numa_distance_cnt;

	if (numa_distance_cnt)
		(void)memblock_free(__pa(numa_distance), size);
	numa_distance_cnt = 0;
	numa_distance = nullptr;
}

static int __init numa_alloc_distance(void)
{
	nodemask_t nodes_parsed = numa_nodes_parsed;
	int i, j, cnt = -1;

	numa_nodemask_from_meminfo(&nodes_parsed, &numa_meminfo);
	for_each_node_mask(i, nodes_parsed)
		cnt = i;
	cnt++;
	size_t size = (size_t)cnt * cnt * sizeof(numa_distance[0]);

	phys_addr_t phys = memblock_find_in_range(0, PFN_PHYS(max_pfn_mapped), size, PAGE_SIZE);
	if (!phys || memblock_reserve(phys, size)) {
		pr_warn("Warning: can't allocate distance table!\n");
		numa_distance = NUMA_DISTANCE_FAILED;
		return -ENOMEM;
	}
	numa_distance = (u8 *)__va(phys);
	numa_distance_cnt = cnt;
	for (i = 0; i < cnt; i++)
		for (j = 0; j < cnt; j++)
			numa_distance[i * cnt + j] = i == j ? LOCAL_DISTANCE : REMOTE_DISTANCE;
	pr_debug("NUMA: Initialized distance table, cnt=%d\n", cnt);
	return 0;
}

void __init numa_set_distance(int from, int to, int distance)
{
	if (!numa_distance && numa_alloc_distance() < 0)
		return;
	if (numa_distance == NUMA_DISTANCE_FAILED)
		return;
	if (from >= numa_distance_cnt || to >= numa_distance_cnt || from < 0 || to < 0) {
		pr_warn_once("Warning: node ids are out of bound, from=%d to=%d distance=%d\n", from,
			     to, distance);
		return;
	}
	if ((u8)distance != distance || (from == to && distance != LOCAL_DISTANCE)) {
		pr_warn_once("Warning: invalid distance parameter, from=%d to=%d distance=%d\n", from,
			     to, distance);
		return;
	}
	numa_distance[from * numa_distance_cnt + to] = (u8)distance;
}

int __node_distance(int from, int to)
{
	if (from >= numa_distance_cnt || to >= numa_distance_cnt || from < 0 || to < 0)
		return from == to ? LOCAL_DISTANCE : REMOTE_DISTANCE;
	return numa_distance[from * numa_distance_cnt + to];
}

/* --- node registration ---------------------------------------------------------------------- */

void __init alloc_node_data(int nid)
{
	const size_t nd_size = roundup(sizeof(pg_data_t), PAGE_SIZE);

	phys_addr_t nd_pa = memblock_phys_alloc_try_nid(nd_size, SMP_CACHE_BYTES, nid);
	if (!nd_pa) {
		pr_err("Cannot find %zu bytes in any node (initial node: %d)\n", nd_size, nid);
		return;
	}
	pr_info("NODE_DATA(%d) allocated [mem %#010Lx-%#010Lx]\n", nid, (unsigned long long)nd_pa,
		(unsigned long long)(nd_pa + nd_size - 1));
	int tnid = early_pfn_to_nid(nd_pa >> PAGE_SHIFT);
	if (tnid != nid)
		pr_info("    NODE_DATA(%d) on node %d\n", nid, tnid);

	node_data[nid] = (pg_data_t *)__va(nd_pa);
	memset(NODE_DATA(nid), 0, sizeof(pg_data_t));
	node_set_online(nid);
}

/* Every block of a node that holds kernel data stays non-removable. */
static void __init numa_clear_kernel_node_hotplug(void)
{
	nodemask_t reserved_nodemask = NODE_MASK_NONE;
	struct memblock_region *mb_region;

	for (int i = 0; i < numa_meminfo.nr_blks; i++) {
		struct numa_memblk *mb = &numa_meminfo.blk[i];
		int ret = memblock_set_node(mb->start, mb->end - mb->start, &memblock.reserved,
					    mb->nid);
		WARN_ON_ONCE(ret);
	}
	for_each_memblock(reserved, mb_region) {
		int nid = memblock_get_region_node(mb_region);
		if (nid != MAX_NUMNODES)
			node_set(nid, reserved_nodemask);
	}
	for (int i = 0; i < numa_meminfo.nr_blks; i++) {
		struct numa_memblk *mb = &numa_meminfo.blk[i];
		if (!node_isset(mb->nid, reserved_nodemask))
			continue;
		(void)memblock_clear_hotplug(mb->start, mb->end - mb->start);
	}
}

/* The nodes must describe all but 1 MiB of the firmware's RAM. */
static bool __init numa_meminfo_cover_memory(const struct numa_meminfo *mi)
{
	u64 numaram = 0, e820ram;

	for (int i = 0; i < mi->nr_blks; i++) {
		u64 s = mi->blk[i].start >> PAGE_SHIFT;
		u64 e = mi->blk[i].end >> PAGE_SHIFT;
		numaram += e - s;
		numaram -= __absent_pages_in_range(mi->blk[i].nid, s, e);
		if ((s64)numaram < 0)
			numaram = 0;
	}
	e820ram = max_pfn - absent_pages_in_range(0, max_pfn);
	if ((s64)(e820ram - numaram) >= (1 << (20 - PAGE_SHIFT))) {
		pr_err("NUMA: nodes only cover %LuMB of your %LuMB e820 RAM. Not used.\n",
		       (unsigned long long)((numaram << PAGE_SHIFT) >> 20),
		       (unsigned long long)((e820ram << PAGE_SHIFT) >> 20));
		return false;
	}
	return true;
}

static int __init numa_register_memblks(struct numa_meminfo *mi)
{
	node_possible_map = numa_nodes_parsed;
	numa_nodemask_from_meminfo(&node_possible_map, mi);
	if (WARN_ON(nodes_empty(node_possible_map)))
		return -EINVAL;

	for (int i = 0; i < mi->nr_blks; i++) {
		struct numa_memblk *mb = &mi->blk[i];
		(void)memblock_set_node(mb->start, mb->end - mb->start, &memblock.memory, mb->nid);
	}
	numa_clear_kernel_node_hotplug();

	if (!numa_meminfo_cover_memory(mi))
		return -EINVAL;

	int nid;
	for_each_node_mask(nid, node_possible_map) {
		u64 start = PFN_PHYS(max_pfn);
		u64 end = 0;
		for (int i = 0; i < mi->nr_blks; i++) {
			if (nid != mi->blk[i].nid)
				continue;
			start = min(mi->blk[i].start, start);
			end = max(mi->blk[i].end, end);
		}
		if (start >= end)
			continue;
		/* Nodes of less than 4 MiB are not worth their node data. */
		if (end && (end - start) < NODE_MIN_SIZE)
			continue;
		alloc_node_data(nid);
	}
	memblock_dump_all();
	return 0;
}

/* CPUs without a node take the online nodes in turn. */
static void __init numa_init_array(void)
{
	int rr = first_node(node_online_map);

	for (unsigned int i = 0; i < nr_cpu_ids; i++) {
		if (early_cpu_to_node((int)i) != NUMA_NO_NODE)
			continue;
		numa_set_node((int)i, rr);
		rr = next_node_in(rr, node_online_map);
	}
}

static int __init numa_init(int (*init_func)(void))
{
	int ret;

	for (int i = 0; i < MAX_LOCAL_APIC; i++)
		set_apicid_to_node(i, NUMA_NO_NODE);
	nodes_clear(numa_nodes_parsed);
	nodes_clear(node_possible_map);
	nodes_clear(node_online_map);
	memset(&numa_meminfo, 0, sizeof(numa_meminfo));
	WARN_ON(memblock_set_node(0, ULLONG_MAX, &memblock.memory, MAX_NUMNODES));
	WARN_ON(memblock_set_node(0, ULLONG_MAX, &memblock.reserved, MAX_NUMNODES));
	WARN_ON(memblock_clear_hotplug(0, ULLONG_MAX));
	numa_reset_distance();

	ret = init_func();
	if (ret < 0)
		return ret;

	/* A firmware-table parser may have switched the boot allocator to bottom-up. */
	memblock_set_bottom_up(false);

	ret = numa_cleanup_meminfo(&numa_meminfo);
	if (ret < 0)
		return ret;
	ret = numa_register_memblks(&numa_meminfo);
	if (ret < 0)
		return ret;

	for (unsigned int i = 0; i < nr_cpu_ids; i++) {
		int nid = early_cpu_to_node((int)i);
		if (nid == NUMA_NO_NODE)
			continue;
		if (!node_online(nid))
			numa_clear_node((int)i);
	}
	numa_init_array();
	return 0;
}

int __init dummy_numa_init(void)
{
	pr_info("%s\n", numa_off ? "NUMA turned off" : "No NUMA configuration found");
	pr_info("Faking a node at [mem %#018Lx-%#018Lx]\n", 0ULL,
		(unsigned long long)PFN_PHYS(max_pfn) - 1);
	node_set(0, numa_nodes_parsed);
	(void)numa_add_memblk(0, 0, PFN_PHYS(max_pfn));
	return 0;
}

int __init x86_acpi_numa_init(void)
{
	int ret = acpi_numa_init();
	if (ret < 0)
		return ret;
	return srat_disabled() ? -EINVAL : 0;
}

void __init x86_numa_init(void)
{
	if (!numa_off) {
		if (!numa_init(x86_acpi_numa_init))
			return;
		if (!numa_init(amd_numa_init))
			return;
	}
	(void)numa_init(dummy_numa_init);
}

/* --- CPU-to-node maps ------------------------------------------------------------------------- */

void set_apicid_to_node(int apicid, s16 node)
{
	__apicid_to_node[apicid] = node;
}

int apicid_to_node(int apicid)
{
	if (apicid < 0 || apicid >= MAX_LOCAL_APIC)
		return NUMA_NO_NODE;
	return __apicid_to_node[apicid];
}

/* The APIC ID the firmware's processor list gave a CPU; BAD_APICID before it registered. */
int early_per_cpu_apicid(int cpu)
{
	if (cpu < 0 || cpu >= NR_CPUS)
		return BAD_APICID;
	if (!cpu_possible(cpu))
		return cpu == 0 ? (int)boot_cpu_data.apicid : BAD_APICID;
	return x86_cpu_to_apicid[cpu];
}

int numa_cpu_node(int cpu)
{
	int apicid = early_per_cpu_apicid(cpu);

	if (apicid != BAD_APICID)
		return __apicid_to_node[apicid];
	return NUMA_NO_NODE;
}

int early_cpu_to_node(int cpu)
{
	if (cpu < 0 || cpu >= NR_CPUS)
		return NUMA_NO_NODE;
	return x86_cpu_to_node_map.node[cpu];
}

int cpu_to_node(int cpu)
{
	return early_cpu_to_node(cpu);
}

void numa_set_node(int cpu, int node)
{
	if (cpu < 0 || cpu >= NR_CPUS)
		return;
	x86_cpu_to_node_map.node[cpu] = node;
}

void numa_clear_node(int cpu)
{
	numa_set_node(cpu, NUMA_NO_NODE);
}

void __init init_cpu_to_node(void)
{
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpu_possible((int)cpu))
			continue;
		int node = numa_cpu_node((int)cpu);
		if (node == NUMA_NO_NODE)
			continue;
		if (!node_online(node))
			init_memory_less_node(node);
		numa_set_node((int)cpu, node);
	}
}

/* A node with CPUs but no memory gets node data and empty zones. */
void __init init_memory_less_node(int nid)
{
	unsigned long zones_size[MAX_NR_ZONES] = {};
	unsigned long zholes_size[MAX_NR_ZONES] = {};

	alloc_node_data(nid);
	if (!NODE_DATA(nid))
		return;
	free_area_init_node(nid, zones_size, 0, zholes_size);
}

void __init setup_node_to_cpumask_map(void)
{
	if (nr_node_ids == MAX_NUMNODES)
		setup_nr_node_ids();
	for (unsigned int node = 0; node < nr_node_ids; node++)
		alloc_bootmem_cpumask_var(&node_to_cpumask_map[node]);
	pr_debug("Node to cpumask map for %u nodes\n", nr_node_ids);
}

static void numa_update_cpu(int cpu, bool enable)
{
	int node = early_cpu_to_node(cpu);

	if (node == NUMA_NO_NODE || node >= (int)nr_node_ids || !node_to_cpumask_map[node])
		return;
	if (enable)
		cpumask_set_cpu((unsigned int)cpu, node_to_cpumask_map[node]);
	else
		cpumask_clear_cpu((unsigned int)cpu, node_to_cpumask_map[node]);
}

void numa_add_cpu(int cpu)
{
	numa_update_cpu(cpu, true);
}

void numa_remove_cpu(int cpu)
{
	numa_update_cpu(cpu, false);
}

const struct cpumask *cpumask_of_node(int node)
{
	static const struct cpumask no_cpus = {};

	if (node < 0 || node >= (int)nr_node_ids)
		return &no_cpus;
	/* Before the masks exist every CPU counts as belonging to the first node. */
	if (!node_to_cpumask_map[node])
		return node == 0 ? cpu_possible_mask : &no_cpus;
	return node_to_cpumask_map[node];
}

int memory_add_physaddr_to_nid(unsigned long long start)
{
	struct numa_meminfo *mi = &numa_meminfo;
	int nid = mi->blk[0].nid;

	for (int i = 0; i < mi->nr_blks; i++)
		if (mi->blk[i].start <= start && mi->blk[i].end > start)
			nid = mi->blk[i].nid;
	return nid;
}
