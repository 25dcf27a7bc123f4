/*
 * Cache description: the deterministic cache leaves (CPUID 4, or AMD's 0x8000001D and its
 * emulation from the older AMD leaves), the leaf-2 descriptor table, the size reported as
 * x86_cache_size and the last-level-cache sharing identifier of each CPU.
 */
#include "cpu.h"

/* Identifier shared by the CPUs that share the last-level cache; 0xffff until set. */
DEFINE_PER_CPU(u16, cpu_llc_id) = 0xffff;
u16 num_cache_leaves;

#define BAD_APICID 0xffffU

enum cache_leaf_type { CTYPE_NULL = 0, CTYPE_DATA = 1, CTYPE_INST = 2, CTYPE_UNIFIED = 3 };
enum { LVL_1_INST = 1, LVL_1_DATA, LVL_2, LVL_3, LVL_TRACE };

/* CPUID 2 descriptors: type and size (KB; thousands of micro-operations for the trace cache). */
static const struct _cache_table {
	unsigned char descriptor;
	char cache_type;
	short size;
} cache_table[] = {
	{ 0x06, LVL_1_INST, 8 }, { 0x08, LVL_1_INST, 16 }, { 0x09, LVL_1_INST, 32 },
	{ 0x0a, LVL_1_DATA, 8 }, { 0x0c, LVL_1_DATA, 16 }, { 0x0d, LVL_1_DATA, 16 },
	{ 0x0e, LVL_1_DATA, 24 }, { 0x21, LVL_2, 256 }, { 0x22, LVL_3, 512 }, { 0x23, LVL_3, 1024 },
	{ 0x25, LVL_3, 2048 }, { 0x29, LVL_3, 4096 }, { 0x2c, LVL_1_DATA, 32 }, { 0x30, LVL_1_INST, 32 },
	{ 0x39, LVL_2, 128 }, { 0x3a, LVL_2, 192 }, { 0x3b, LVL_2, 128 }, { 0x3c, LVL_2, 256 },
	{ 0x3d, LVL_2, 384 }, { 0x3e, LVL_2, 512 }, { 0x3f, LVL_2, 256 }, { 0x41, LVL_2, 128 },
	{ 0x42, LVL_2, 256 }, { 0x43, LVL_2, 512 }, { 0x44, LVL_2, 1024 }, { 0x45, LVL_2, 2048 },
	{ 0x46, LVL_3, 4096 }, { 0x47, LVL_3, 8192 }, { 0x48, LVL_2, 3072 }, { 0x49, LVL_3, 4096 },
	{ 0x4a, LVL_3, 6144 }, { 0x4b, LVL_3, 8192 }, { 0x4c, LVL_3, 12288 }, { 0x4d, LVL_3, 16384 },
	{ 0x4e, LVL_2, 6144 }, { 0x60, LVL_1_DATA, 16 }, { 0x66, LVL_1_DATA, 8 },
	{ 0x67, LVL_1_DATA, 16 }, { 0x68, LVL_1_DATA, 32 }, { 0x70, LVL_TRACE, 12 },
	{ 0x71, LVL_TRACE, 16 }, { 0x72, LVL_TRACE, 32 }, { 0x73, LVL_TRACE, 64 }, { 0x78, LVL_2, 1024 },
	{ 0x79, LVL_2, 128 }, { 0x7a, LVL_2, 256 }, { 0x7b, LVL_2, 512 }, { 0x7c, LVL_2, 1024 },
	{ 0x7d, LVL_2, 2048 }, { 0x7f, LVL_2, 512 }, { 0x80, LVL_2, 512 }, { 0x82, LVL_2, 256 },
	{ 0x83, LVL_2, 512 }, { 0x84, LVL_2, 1024 }, { 0x85, LVL_2, 2048 }, { 0x86, LVL_2, 512 },
	{ 0x87, LVL_2, 1024 }, { 0xd0, LVL_3, 512 }, { 0xd1, LVL_3, 1024 }, { 0xd2, LVL_3, 2048 },
	{ 0xd6, LVL_3, 1024 }, { 0xd7, LVL_3, 2048 }, { 0xd8, LVL_3, 4096 }, { 0xdc, LVL_3, 2048 },
	{ 0xdd, LVL_3, 4096 }, { 0xde, LVL_3, 8192 }, { 0xe2, LVL_3, 2048 }, { 0xe3, LVL_3, 4096 },
	{ 0xe4, LVL_3, 8192 }, { 0xea, LVL_3, 12288 }, { 0xeb, LVL_3, 18432 }, { 0xec, LVL_3, 24576 },
	{ 0x00, 0, 0 },
};
static_assert(ARRAY_SIZE(cache_table) == 73);

/* Leaf-4 register fields. */
static constexpr unsigned int leaf_type(u32 eax) { return eax & 0x1f; }
static constexpr unsigned int leaf_level(u32 eax) { return (eax >> 5) & 0x7; }
static constexpr unsigned int leaf_threads_sharing(u32 eax) { return ((eax >> 14) & 0xfff) + 1; }
static constexpr unsigned int leaf_line_size(u32 ebx) { return (ebx & 0xfff) + 1; }
static constexpr unsigned int leaf_partitions(u32 ebx) { return ((ebx >> 12) & 0x3ff) + 1; }
static constexpr unsigned int leaf_ways(u32 ebx) { return ((ebx >> 22) & 0x3ff) + 1; }

/* AMD: associativity codes of the older leaves, and the emulated leaves' levels and types. */
static constexpr unsigned short amd_assocs[16] = {
	0, 1, 2, 0, 4, 0, 8, 0, 16, 0, 32, 48, 64, 96, 128, 0xffff,
};
static constexpr unsigned char amd_levels[] = { 1, 1, 2, 3 };
static constexpr unsigned char amd_types[] = { CTYPE_DATA, CTYPE_INST, CTYPE_UNIFIED, CTYPE_UNIFIED };

/* Builds a leaf-4 image from CPUID 0x80000005/0x80000006 for AMD parts without topoext. */
static void amd_cpuid4(int leaf, u32 *eax, u32 *ebx, u32 *ecx)
{
	*eax = *ebx = *ecx = 0;
	struct cpuid_regs l1 = cpuid_leaf(0x80000005);
	struct cpuid_regs l23 = cpuid_leaf(0x80000006);
	unsigned int assoc, line_size, lines_per_tag, size_in_kb;
	const struct cpuinfo_x86 *me = &cpu_data(smp_processor_id());

	switch (leaf) {
	case 0:
	case 1: {
		u32 v = leaf == 0 ? l1.ecx : l1.edx;
		if (!v)
			return;
		assoc = ((v >> 16) & 0xff) < 16 ? amd_assocs[(v >> 16) & 0xff] : 0;
		line_size = v & 0xff;
		lines_per_tag = (v >> 8) & 0xff;
		size_in_kb = v >> 24;
		break;
	}
	case 2:
		if (!l23.ecx)
			return;
		assoc = amd_assocs[(l23.ecx >> 12) & 0xf];
		line_size = l23.ecx & 0xff;
		lines_per_tag = (l23.ecx >> 8) & 0xf;
		size_in_kb = me->x86_cache_size;
		break;
	case 3:
		if (!l23.edx)
			return;
		assoc = amd_assocs[(l23.edx >> 12) & 0xf];
		line_size = l23.edx & 0xff;
		lines_per_tag = (l23.edx >> 8) & 0xf;
		size_in_kb = (l23.edx >> 18) * 512;
		if (boot_cpu_has(X86_FEATURE_AMD_DCM)) {
			size_in_kb >>= 1;
			assoc >>= 1;
		}
		break;
	default:
		return;
	}
	/* An unknown associativity code or line size describes nothing usable. */
	if (!assoc || !line_size || !lines_per_tag)
		return;

	*eax = (1u << 8) | ((u32)amd_levels[leaf] << 5) | amd_types[leaf];
	*eax |= (u32)(me->x86_max_cores ? me->x86_max_cores - 1 : 0) << 26;
	if (assoc == 0xffff)
		*eax |= 1u << 9;
	*ebx = (line_size - 1) | ((lines_per_tag - 1) << 12) | ((assoc - 1) << 22);
	*ecx = (size_in_kb * 1024) / line_size / assoc - 1;
}

static void amd_init_l3_cache(struct _cpuid4_info_regs *this_leaf, int index)
{
	if (index < 3)
		return;
	/*
	 * The L3 controls hang off the node's northbridge. Its index count comes from the
	 * northbridge's PCI function (amd_calc_l3_indices) once the northbridge records exist.
	 */
	this_leaf->nb = node_to_amd_nb(amd_get_nb_id(smp_processor_id()));
}

/* The L3 index count from northbridge register 0x1C4 (subcache disable bits). */
void amd_calc_l3_indices(struct amd_l3_cache *l3, u32 val, unsigned int family)
{
	l3->subcaches[0] = !(val & (1u << 0));
	l3->subcaches[1] = !(val & (1u << 4));
	if (family == 0x15) {
		l3->subcaches[0] += !(val & (1u << 1));
		l3->subcaches[1] += !(val & (1u << 5));
	}
	l3->subcaches[2] = !(val & (1u << 8)) + !(val & (1u << 9));
	l3->subcaches[3] = !(val & (1u << 12)) + !(val & (1u << 13));
	unsigned int sc = max(max(l3->subcaches[0], l3->subcaches[1]), max(l3->subcaches[2], l3->subcaches[3]));
	l3->indices = (sc << 10) - 1;
}

int cpuid4_cache_lookup_regs(int index, struct _cpuid4_info_regs *this_leaf)
{
	u32 eax, ebx, ecx;

	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD) {
		if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
			struct cpuid_regs r = cpuid_leaf(0x8000001d, (u32)index);
			eax = r.eax, ebx = r.ebx, ecx = r.ecx;
		} else {
			amd_cpuid4(index, &eax, &ebx, &ecx);
		}
		amd_init_l3_cache(this_leaf, index);
	} else if (boot_cpu_data.x86_vendor == X86_VENDOR_HYGON) {
		struct cpuid_regs r = cpuid_leaf(0x8000001d, (u32)index);
		eax = r.eax, ebx = r.ebx, ecx = r.ecx;
		amd_init_l3_cache(this_leaf, index);
	} else {
		struct cpuid_regs r = cpuid_leaf(4, (u32)index);
		eax = r.eax, ebx = r.ebx, ecx = r.ecx;
	}

	if (leaf_type(eax) == CTYPE_NULL)
		return -EIO;
	this_leaf->eax = eax;
	this_leaf->ebx = ebx;
	this_leaf->ecx = ecx;
	this_leaf->size = (unsigned long)(ecx + 1) * leaf_line_size(ebx) * leaf_partitions(ebx) * leaf_ways(ebx);
	return 0;
}

int find_num_cache_leaves(struct cpuinfo_x86 *c)
{
	u32 op = (c->x86_vendor == X86_VENDOR_AMD || c->x86_vendor == X86_VENDOR_HYGON) ? 0x8000001d : 4;
	int i = -1;
	u32 eax;
	do {
		++i;
		eax = cpuid_leaf(op, (u32)i).eax;
	} while (leaf_type(eax) != CTYPE_NULL);
	return i;
}

void cacheinfo_amd_init_llc_id(struct cpuinfo_x86 *c, int cpu)
{
	/* Without an L3 the last-level identifier stays as the core detection set it. */
	if (!cpuid_leaf(0x80000006).edx)
		return;
	if (c->x86 < 0x17) {
		per_cpu(cpu_llc_id, cpu) = c->cpu_die_id;
	} else if (c->x86 == 0x17 && c->x86_model <= 0x1f) {
		/* One L3 per core complex of four cores. */
		per_cpu(cpu_llc_id, cpu) = c->apicid >> 3;
	} else {
		u32 llc_index = (u32)find_num_cache_leaves(c) - 1;
		u32 eax = cpuid_leaf(0x8000001d, llc_index).eax;
		if (eax)
			per_cpu(cpu_llc_id, cpu) = (u16)(c->apicid >> count_order(leaf_threads_sharing(eax)));
	}
}

void cacheinfo_hygon_init_llc_id(struct cpuinfo_x86 *c, int cpu)
{
	if (!cpuid_leaf(0x80000006).edx)
		return;
	per_cpu(cpu_llc_id, cpu) = c->apicid >> 3;
}

void init_amd_cacheinfo(struct cpuinfo_x86 *c)
{
	if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
		num_cache_leaves = (u16)find_num_cache_leaves(c);
	} else if (c->extended_cpuid_level >= 0x80000006) {
		/* Three leaves, plus one for the L3 when there is one. */
		num_cache_leaves = (cpuid_leaf(0x80000006).edx & 0xf000) ? 4 : 3;
	}
}

void init_hygon_cacheinfo(struct cpuinfo_x86 *c)
{
	num_cache_leaves = (u16)find_num_cache_leaves(c);
}

bool intel_cache_leaves_counted;

void init_intel_cacheinfo(struct cpuinfo_x86 *c)
{
	unsigned int trace = 0, l1i = 0, l1d = 0, l2 = 0, l3 = 0;
	unsigned int new_l1d = 0, new_l1i = 0, new_l2 = 0, new_l3 = 0;
	unsigned int l2_id = 0, l3_id = 0;
	int cpu = c->cpu_index;

	if (c->cpuid_level > 3) {
		if (!intel_cache_leaves_counted) {
			num_cache_leaves = (u16)find_num_cache_leaves(c);
			intel_cache_leaves_counted = true;
		}
		for (int i = 0; i < num_cache_leaves; i++) {
			struct _cpuid4_info_regs leaf = {};
			if (cpuid4_cache_lookup_regs(i, &leaf) < 0)
				continue;
			unsigned int kb = (unsigned int)(leaf.size / 1024);
			unsigned int id = c->apicid & ~((1u << count_order(leaf_threads_sharing(leaf.eax))) - 1);
			switch (leaf_level(leaf.eax)) {
			case 1:
				if (leaf_type(leaf.eax) == CTYPE_DATA)
					new_l1d = kb;
				else if (leaf_type(leaf.eax) == CTYPE_INST)
					new_l1i = kb;
				break;
			case 2:
				new_l2 = kb;
				l2_id = id;
				break;
			case 3:
				new_l3 = kb;
				l3_id = id;
				break;
			default:
				break;
			}
		}
	}

	/* The older descriptor leaf: when leaf 4 is missing, and for the P4's trace cache. */
	if ((num_cache_leaves == 0 || c->x86 == 15) && c->cpuid_level > 1) {
		bool only_trace = num_cache_leaves != 0;
		unsigned int n = cpuid_leaf(2).eax & 0xff;
		for (unsigned int i = 0; i < n; i++) {
			struct cpuid_regs r = cpuid_leaf(2);
			u32 regs[4] = { r.eax, r.ebx, r.ecx, r.edx };
			for (unsigned int j = 0; j < 3; j++)
				if (regs[j] & (1u << 31))
					regs[j] = 0;
			const unsigned char *dp = (const unsigned char *)regs;
			for (unsigned int j = 1; j < 16; j++) {
				const _cache_table *t = cache_table;
				while (t->descriptor && t->descriptor != dp[j])
					t++;
				if (!t->descriptor || !dp[j])
					continue;
				if (only_trace && t->cache_type != LVL_TRACE)
					continue;
				switch (t->cache_type) {
				case LVL_1_INST: l1i += t->size; break;
				case LVL_1_DATA: l1d += t->size; break;
				case LVL_2: l2 += t->size; break;
				case LVL_3: l3 += t->size; break;
				case LVL_TRACE: trace += t->size; break;
				default: break;
				}
			}
		}
	}
	(void)trace; /* the trace cache is not a data cache: not reported */

	if (new_l1d)
		l1d = new_l1d;
	if (new_l1i)
		l1i = new_l1i;
	if (new_l2) {
		l2 = new_l2;
		per_cpu(cpu_llc_id, cpu) = (u16)l2_id;
	}
	if (new_l3) {
		l3 = new_l3;
		per_cpu(cpu_llc_id, cpu) = (u16)l3_id;
	}
	if (per_cpu(cpu_llc_id, cpu) == BAD_APICID)
		per_cpu(cpu_llc_id, cpu) = c->phys_proc_id;

	c->x86_cache_size = l3 ? l3 : (l2 ? l2 : (l1i + l1d));
	if (!l2)
		cpu_detect_cache_sizes(c);
}
