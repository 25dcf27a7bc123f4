/*
 * NUMA layout of AMD K8-era machines without an affinity table: the northbridge's address map
 * (PCI bus 0, function 1 of the first K8/family 10h/11h northbridge) names each node's memory
 * range; each node's cores get consecutive APIC IDs from the boot processor's.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/nodemask.h>
#include <quarn/memblock.h>
#include <quarn/printk.h>
#include <asm/page_types.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/pci-direct.h>
#include <asm/apic.h>
#include <asm/x86_init.h>
#include <asm/numa.h>
#include "numa_internal.h"

#define AMD_NB_VENDOR 0x1022

static bool amd_nb_func0(u32 id)
{
	u32 dev = id >> 16;
	return (id & 0xffff) == AMD_NB_VENDOR && (dev == 0x1100 || dev == 0x1200 || dev == 0x1300);
}

static bool amd_nb_func1(u32 id)
{
	u32 dev = id >> 16;
	return (id & 0xffff) == AMD_NB_VENDOR && (dev == 0x1101 || dev == 0x1201 || dev == 0x1301);
}

/* The slot of the first northbridge on bus 0, or -1. */
static int __init find_northbridge(void)
{
	for (int num = 0; num < 32; num++) {
		u32 header = read_pci_config(0, (u8)num, 0, 0x00);
		if (!amd_nb_func0(header))
			continue;
		header = read_pci_config(0, (u8)num, 1, 0x00);
		if (!amd_nb_func1(header))
			continue;
		return num;
	}
	return -ENOENT;
}

int __init amd_numa_init(void)
{
	u64 start = 0, end = PFN_PHYS(max_pfn);
	u64 prevbase = 0;

	if (!early_pci_allowed())
		return -EINVAL;
	int nb = find_northbridge();
	if (nb < 0)
		return nb;
	pr_info("Scanning NUMA topology in Northbridge %d\n", nb);

	unsigned int numnodes = (read_pci_config(0, (u8)nb, 0, 0x60) >> 4) & 0x7;
	numnodes++;
	if (numnodes <= 1)
		return -ENOENT;
	pr_info("Number of physical nodes %d\n", numnodes);

	for (int i = 0; i < 8; i++) {
		u64 base = read_pci_config(0, (u8)nb, 1, (u8)(0x40 + i * 8));
		u64 limit = read_pci_config(0, (u8)nb, 1, (u8)(0x44 + i * 8));
		int nodeid = (int)(limit & 7);
		if ((base & 3) == 0) {
			if (i < (int)numnodes)
				pr_info("Skipping disabled node %d\n", i);
			continue;
		}
		if (nodeid >= (int)numnodes) {
			pr_info("Ignoring excess node %d (%Lx:%Lx)\n", nodeid,
				(unsigned long long)base, (unsigned long long)limit);
			continue;
		}
		if (!limit) {
			pr_info("Skipping node entry %d (base %Lx)\n", i, (unsigned long long)base);
			continue;
		}
		if ((base >> 8) & 3 || (limit >> 8) & 3) {
			pr_err("Node %d using interleaving mode %Lx/%Lx\n", nodeid,
			       (unsigned long long)(base >> 8) & 3, (unsigned long long)(limit >> 8) & 3);
			return -EINVAL;
		}
		if (node_isset(nodeid, numa_nodes_parsed)) {
			pr_info("Node %d already present, skipping\n", nodeid);
			continue;
		}
		limit >>= 16;
		limit++;
		limit <<= 24;
		if (limit > end)
			limit = end;
		if (limit <= base)
			continue;
		base >>= 16;
		base <<= 24;
		if (base < start)
			base = start;
		if (limit > end)
			limit = end;
		if (limit == base) {
			pr_err("Empty node %d\n", nodeid);
			continue;
		}
		if (limit < base) {
			pr_err("Node %d bogus settings %Lx-%Lx.\n", nodeid, (unsigned long long)base,
			       (unsigned long long)limit);
			continue;
		}
		if (prevbase > base) {
			pr_err("Node map not sorted %Lx,%Lx\n", (unsigned long long)prevbase,
			       (unsigned long long)base);
			return -EINVAL;
		}
		pr_info("Node %d MemBase %016Lx Limit %016Lx\n", nodeid, (unsigned long long)base,
			(unsigned long long)limit);
		(void)numa_add_memblk(nodeid, base, limit);
		node_set(nodeid, numa_nodes_parsed);
		prevbase = base;
	}
	if (nodes_empty(numa_nodes_parsed))
		return -ENOENT;

	/* Each node's cores take consecutive APIC IDs, from the boot processor's when not 0. */
	unsigned int bits = boot_cpu_data.x86_coreid_bits;
	unsigned int cores = 1u << bits;
	x86_init.mpparse.get_smp_config(1);
	unsigned int apicid_base = 0;
	if (boot_cpu_physical_apicid > 0) {
		pr_info("BSP APIC ID: %02x\n", boot_cpu_physical_apicid);
		apicid_base = boot_cpu_physical_apicid;
	}
	int i;
	for_each_node_mask(i, numa_nodes_parsed)
		for (unsigned int j = apicid_base; j < cores + apicid_base; j++) {
			unsigned int apicid = ((unsigned int)i << bits) + j;
			if (apicid < MAX_LOCAL_APIC)
				set_apicid_to_node((int)apicid, (s16)i);
		}
	return 0;
}
