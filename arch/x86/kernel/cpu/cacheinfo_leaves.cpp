/*
 * The x86 side of the cache devices: the leaf count and, on the processor being brought up,
 * one record per deterministic cache leaf with its sharing mask.
 */
#include "cpu.h"
#include <quarn/cacheinfo.h>
#include <quarn/log2.h>
#include <quarn/errno.h>

static const enum cache_type cache_type_map[] = {
	CACHE_TYPE_NOCACHE,
	CACHE_TYPE_DATA,
	CACHE_TYPE_INST,
	CACHE_TYPE_UNIFIED,
};

int init_cache_level(unsigned int cpu)
{
	struct cpu_cacheinfo *this_cpu_ci = get_cpu_cacheinfo(cpu);
	if (!num_cache_leaves)
		return -ENOENT;
	if (!this_cpu_ci)
		return -EINVAL;
	this_cpu_ci->num_levels = 3;
	this_cpu_ci->num_leaves = num_cache_leaves;
	return 0;
}

/* The processors that share this leaf with cpu: those whose APIC ids agree above the sharing bits. */
static void __cache_cpumap_setup(unsigned int cpu, int index, unsigned int num_threads_sharing)
{
	struct cacheinfo *this_leaf = get_cpu_cacheinfo(cpu)->info_list + index;
	cpumask_set_cpu(cpu, &this_leaf->shared_cpu_map);
	if (num_threads_sharing == 1)
		return;
	int index_msb = order_base_2(num_threads_sharing);
	unsigned int i;
	for_each_online_cpu(i) {
		struct cpu_cacheinfo *sib = get_cpu_cacheinfo(i);
		if (i == cpu || !sib->info_list)
			continue;
		if ((cpu_data(i).apicid >> index_msb) == (cpu_data(cpu).apicid >> index_msb)) {
			cpumask_set_cpu(i, &this_leaf->shared_cpu_map);
			cpumask_set_cpu(cpu, &sib->info_list[index].shared_cpu_map);
		}
	}
}

int populate_cache_leaves(unsigned int cpu)
{
	struct cpu_cacheinfo *this_cpu_ci = get_cpu_cacheinfo(cpu);
	struct cacheinfo *this_leaf = this_cpu_ci->info_list;
	for (unsigned int idx = 0; idx < this_cpu_ci->num_leaves; idx++, this_leaf++) {
		struct _cpuid4_info_regs id4 = {};
		int ret = cpuid4_cache_lookup_regs((int)idx, &id4);
		if (ret)
			return ret;
		unsigned int num_threads_sharing = ((id4.eax >> 14) & 0xfff) + 1;
		this_leaf->id = cpu_data(cpu).apicid >> order_base_2(num_threads_sharing);
		this_leaf->attributes = CACHE_ID;
		this_leaf->level = (id4.eax >> 5) & 0x7;
		this_leaf->type = cache_type_map[(id4.eax & 0x1f) < 4 ? (id4.eax & 0x1f) : 0];
		this_leaf->coherency_line_size = (id4.ebx & 0xfff) + 1;
		this_leaf->ways_of_associativity = ((id4.ebx >> 22) & 0x3ff) + 1;
		this_leaf->size = (unsigned int)id4.size;
		this_leaf->number_of_sets = id4.ecx + 1;
		this_leaf->physical_line_partition = ((id4.ebx >> 12) & 0x3ff) + 1;
		this_leaf->priv = id4.nb;
		__cache_cpumap_setup(cpu, (int)idx, num_threads_sharing);
	}
	this_cpu_ci->cpu_map_populated = true;
	return 0;
}

const struct attribute_group *cache_get_priv_group(struct cacheinfo *this_leaf)
{
	/* The level-3 index-disable controls need the northbridge's PCI function, which is not built. */
	return nullptr;
}
