/*
 * Firmware NUMA affinity. The static resource affinity table binds processors and memory ranges
 * to proximity domains; the locality table gives the distances between domains. Both are read
 * once at boot, before the memory allocators run. Domains get dense node numbers in the order
 * they are first seen; the maps answer later lookups of a domain's node.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/acpi.h>
#include <quarn/acpi_numa.h>
#include <quarn/memblock.h>
#include <quarn/nodemask.h>
#include <quarn/topology.h>
#include <quarn/bitops.h>
#include <quarn/printk.h>
#include <asm/numa.h>
#include <asm/page_types.h>

/* Every domain starts without a node and every node without a domain. */
struct pxm_maps {
	int pxm_to_node[MAX_PXM_DOMAINS];
	int node_to_pxm[MAX_NUMNODES];
	constexpr pxm_maps() : pxm_to_node(), node_to_pxm()
	{
		for (int i = 0; i < MAX_PXM_DOMAINS; i++)
			pxm_to_node[i] = NUMA_NO_NODE;
		for (int i = 0; i < MAX_NUMNODES; i++)
			node_to_pxm[i] = -1;
	}
};
static constinit pxm_maps maps;
#define pxm_to_node_map maps.pxm_to_node
#define node_to_pxm_map maps.node_to_pxm
static unsigned long nodes_found_map[BITS_TO_LONGS(MAX_NUMNODES)];

int acpi_numa;
u8 acpi_srat_revision;
static int parsed_numa_memblks;

void bad_srat(void)
{
	pr_err("ACPI: SRAT: SRAT not used.\n");
	acpi_numa = -1;
}

bool srat_disabled(void)
{
	return acpi_numa < 0;
}

/* "numa=noacpi": the table is ignored without a complaint. */
void disable_srat(void)
{
	acpi_numa = -1;
}

int pxm_to_node(int pxm)
{
	if (pxm < 0 || pxm >= MAX_PXM_DOMAINS || numa_off)
		return NUMA_NO_NODE;
	return pxm_to_node_map[pxm];
}

int node_to_pxm(int node)
{
	if (node < 0 || node >= MAX_NUMNODES)
		return -1;
	return node_to_pxm_map[node];
}

int acpi_map_pxm_to_node(int pxm)
{
	if (pxm < 0 || pxm >= MAX_PXM_DOMAINS || numa_off)
		return NUMA_NO_NODE;
	int node = pxm_to_node_map[pxm];
	if (node != NUMA_NO_NODE)
		return node;
	unsigned long free_node = find_first_zero_bit(nodes_found_map, MAX_NUMNODES);
	if (free_node >= MAX_NUMNODES)
		return NUMA_NO_NODE;
	node = (int)free_node;
	if (pxm_to_node_map[pxm] == NUMA_NO_NODE || node < pxm_to_node_map[pxm])
		pxm_to_node_map[pxm] = node;
	if (node_to_pxm_map[node] == -1 || pxm < node_to_pxm_map[node])
		node_to_pxm_map[node] = pxm;
	set_bit(node, nodes_found_map);
	return node;
}

int acpi_map_pxm_to_online_node(int pxm)
{
	int node = acpi_map_pxm_to_node(pxm);
	if (node == NUMA_NO_NODE)
		node = 0;
	if (node_online(node))
		return node;

	int best = node, min_dist = INT_MAX;
	int n;
	for_each_online_node(n) {
		int dist = node_distance(node, n);
		if (dist < min_dist) {
			min_dist = dist;
			best = n;
		}
	}
	return best;
}

/* --- the locality table ------------------------------------------------------------------ */

static bool slit_valid(struct acpi_table_slit *slit)
{
	u64 d = slit->locality_count;
	for (u64 i = 0; i < d; i++) {
		for (u64 j = 0; j < d; j++) {
			u8 val = slit->entry[d * i + j];
			if (i == j ? val != LOCAL_DISTANCE : val <= LOCAL_DISTANCE)
				return false;
		}
	}
	return true;
}

void acpi_numa_slit_init(struct acpi_table_slit *slit)
{
	u64 count = slit->locality_count;
	for (u64 i = 0; i < count; i++) {
		int from = pxm_to_node((int)i);
		if (i >= MAX_PXM_DOMAINS || from == NUMA_NO_NODE)
			continue;
		for (u64 j = 0; j < count; j++) {
			int to = pxm_to_node((int)j);
			if (j >= MAX_PXM_DOMAINS || to == NUMA_NO_NODE)
				continue;
			numa_set_distance(from, to, slit->entry[count * i + j]);
		}
	}
}

static int __init acpi_parse_slit(struct acpi_table_header *table)
{
	struct acpi_table_slit *slit = (struct acpi_table_slit *)table;

	/*
	 * A matrix that does not fit in the table (or a count whose square overflows) is never
	 * read: it is treated like an invalid one.
	 */
	u64 count = table->length >= sizeof(*slit) ? slit->locality_count : 0;
	u64 room = table->length >= sizeof(*slit) ? table->length - sizeof(*slit) : 0;
	if (table->length < sizeof(*slit) || count > 0xffff || count * count > room ||
	    !slit_valid(slit)) {
		pr_info("ACPI: SLIT table looks invalid. Not used.\n");
		return -EINVAL;
	}
	acpi_numa_slit_init(slit);
	return 0;
}

/* --- the affinity table ------------------------------------------------------------------ */

int acpi_numa_memory_affinity_init(struct acpi_srat_mem_affinity *ma)
{
	if (srat_disabled())
		return -EINVAL;
	if (ma->header.length < sizeof(struct acpi_srat_mem_affinity)) {
		pr_err("ACPI: SRAT: Unexpected header length: %d\n", ma->header.length);
		bad_srat();
		return -EINVAL;
	}
	if (!(ma->flags & ACPI_SRAT_MEM_ENABLED))
		return -EINVAL;

	bool hotpluggable = ma->flags & ACPI_SRAT_MEM_HOT_PLUGGABLE;
	bool nonvolatile = ma->flags & ACPI_SRAT_MEM_NON_VOLATILE;
	u64 start = ma->base_address;
	u64 end = start + ma->length;
	int pxm = (int)ma->proximity_domain;
	if (acpi_srat_revision <= 1)
		pxm &= 0xff;

	int node = acpi_map_pxm_to_node(pxm);
	if (node == NUMA_NO_NODE || node >= MAX_NUMNODES) {
		pr_err("ACPI: SRAT: Too many proximity domains.\n");
		bad_srat();
		return -EINVAL;
	}
	if (numa_add_memblk(node, start, end) < 0) {
		pr_err("ACPI: SRAT: Failed to add memblk to node %u [mem %#010Lx-%#010Lx]\n", node,
		       (unsigned long long)start, (unsigned long long)end - 1);
		bad_srat();
		return -EINVAL;
	}
	node_set(node, numa_nodes_parsed);
	pr_info("ACPI: SRAT: Node %u PXM %u [mem %#010Lx-%#010Lx]%s%s\n", node, pxm,
		(unsigned long long)start, (unsigned long long)end - 1,
		hotpluggable ? " hotplug" : "", nonvolatile ? " non-volatile" : "");

	if (hotpluggable && memblock_mark_hotplug(start, ma->length))
		pr_warn("ACPI: SRAT: Failed to mark hotplug range [mem %#010Lx-%#010Lx] in memblock\n",
			(unsigned long long)start, (unsigned long long)end - 1);

	unsigned long long end_pfn = (end - 1 + PAGE_SIZE - 1) >> PAGE_SHIFT;
	if (end_pfn > max_possible_pfn)
		max_possible_pfn = end_pfn;
	return 0;
}

static void __init acpi_table_print_srat_entry(struct acpi_subtable_header *header)
{
	switch (header->type) {
	case ACPI_SRAT_TYPE_CPU_AFFINITY: {
		auto *p = (struct acpi_srat_cpu_affinity *)header;
		pr_debug("ACPI: SRAT Processor (id[0x%02x] eid[0x%02x]) in proximity domain %d %s\n",
			 p->apic_id, p->local_sapic_eid, p->proximity_domain_lo,
			 (p->flags & ACPI_SRAT_CPU_ENABLED) ? "enabled" : "disabled");
		break;
	}
	case ACPI_SRAT_TYPE_MEMORY_AFFINITY: {
		auto *p = (struct acpi_srat_mem_affinity *)header;
		pr_debug("ACPI: SRAT Memory (0x%llx length 0x%llx) in proximity domain %d %s%s%s\n",
			 (unsigned long long)p->base_address, (unsigned long long)p->length,
			 p->proximity_domain, (p->flags & ACPI_SRAT_MEM_ENABLED) ? "enabled" : "disabled",
			 (p->flags & ACPI_SRAT_MEM_HOT_PLUGGABLE) ? " hot-pluggable" : "",
			 (p->flags & ACPI_SRAT_MEM_NON_VOLATILE) ? " non-volatile" : "");
		break;
	}
	case ACPI_SRAT_TYPE_X2APIC_CPU_AFFINITY: {
		auto *p = (struct acpi_srat_x2apic_cpu_affinity *)header;
		pr_debug("ACPI: SRAT Processor (x2apicid[0x%08x]) in proximity domain %d %s\n",
			 p->apic_id, p->proximity_domain,
			 (p->flags & ACPI_SRAT_CPU_ENABLED) ? "enabled" : "disabled");
		break;
	}
	case ACPI_SRAT_TYPE_GICC_AFFINITY: {
		auto *p = (struct acpi_srat_gicc_affinity *)header;
		pr_debug("ACPI: SRAT Processor (acpi id[0x%04x]) in proximity domain %d %s\n",
			 p->acpi_processor_uid, p->proximity_domain,
			 (p->flags & ACPI_SRAT_GICC_ENABLED) ? "enabled" : "disabled");
		break;
	}
	default:
		break;
	}
}

static int __init acpi_parse_processor_affinity(union acpi_subtable_headers *header,
						const unsigned long)
{
	acpi_table_print_srat_entry(&header->common);
	acpi_numa_processor_affinity_init((struct acpi_srat_cpu_affinity *)header);
	return 0;
}

static int __init acpi_parse_x2apic_affinity(union acpi_subtable_headers *header,
					     const unsigned long)
{
	acpi_table_print_srat_entry(&header->common);
	acpi_numa_x2apic_affinity_init((struct acpi_srat_x2apic_cpu_affinity *)header);
	return 0;
}

static int __init acpi_parse_gicc_affinity(union acpi_subtable_headers *header,
					   const unsigned long)
{
	acpi_table_print_srat_entry(&header->common);
	return 0;
}

static int __init acpi_parse_memory_affinity(union acpi_subtable_headers *header,
					     const unsigned long)
{
	acpi_table_print_srat_entry(&header->common);
	/* Only accepted entries are counted; a refused one does not end the walk. */
	if (!acpi_numa_memory_affinity_init((struct acpi_srat_mem_affinity *)header))
		parsed_numa_memblks++;
	return 0;
}

static int __init acpi_parse_srat(struct acpi_table_header *table)
{
	acpi_srat_revision = table->revision;
	return 0;
}

int __init acpi_numa_init(void)
{
	int cnt = 0;

	if (acpi_disabled)
		return -EINVAL;

	if (!acpi_table_parse(ACPI_SIG_SRAT, acpi_parse_srat)) {
		struct acpi_subtable_proc srat_proc[3] = {
			{ ACPI_SRAT_TYPE_CPU_AFFINITY, acpi_parse_processor_affinity, 0 },
			{ ACPI_SRAT_TYPE_X2APIC_CPU_AFFINITY, acpi_parse_x2apic_affinity, 0 },
			{ ACPI_SRAT_TYPE_GICC_AFFINITY, acpi_parse_gicc_affinity, 0 },
		};
		(void)acpi_table_parse_entries_array(ACPI_SIG_SRAT, ACPI_SRAT_TABLE_SIZE, srat_proc,
						     3, 0);
		cnt = acpi_table_parse_entries(ACPI_SIG_SRAT, ACPI_SRAT_TABLE_SIZE,
					       ACPI_SRAT_TYPE_MEMORY_AFFINITY,
					       acpi_parse_memory_affinity, 0);
	}

	(void)acpi_table_parse(ACPI_SIG_SLIT, acpi_parse_slit);

	if (cnt < 0)
		return cnt;
	if (!parsed_numa_memblks)
		return -ENOENT;
	return 0;
}
