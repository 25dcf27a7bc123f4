/* Package, die and core identifiers from the extended topology leaves 0x1F and 0xB. */
#include "cpu.h"
#include <asm/apic.h>

unsigned int __max_die_per_package = 1;

enum { INVALID_TYPE = 0, SMT_TYPE = 1, CORE_TYPE = 2, DIE_TYPE = 5 };

static constexpr unsigned int leafb_subtype(u32 ecx) { return (ecx >> 8) & 0xff; }
static constexpr unsigned int bits_shift_next_level(u32 eax) { return eax & 0x1f; }
static constexpr unsigned int level_max_siblings(u32 ebx) { return ebx & 0xffff; }

/* A leaf is usable when its first level is the SMT level and reports siblings. */
static int check_extended_topology_leaf(u32 leaf)
{
	struct cpuid_regs r = cpuid_leaf(leaf, 0);
	if (r.ebx == 0 || leafb_subtype(r.ecx) != SMT_TYPE)
		return -1;
	return 0;
}

static int detect_extended_topology_leaf(struct cpuinfo_x86 *c)
{
	if (c->cpuid_level >= 0x1f && check_extended_topology_leaf(0x1f) == 0)
		return 0x1f;
	if (c->cpuid_level >= 0xb && check_extended_topology_leaf(0xb) == 0)
		return 0xb;
	return -1;
}

int detect_extended_topology_early(struct cpuinfo_x86 *c)
{
	int leaf = detect_extended_topology_leaf(c);
	if (leaf < 0)
		return -1;
	set_cpu_cap(c, X86_FEATURE_XTOPOLOGY);
	struct cpuid_regs r = cpuid_leaf((u32)leaf, 0);
	c->initial_apicid = (u16)r.edx;
	smp_num_siblings = (int)level_max_siblings(r.ebx);
	return 0;
}

static constexpr u32 low_mask(unsigned int width) { return width >= 32 ? ~0u : ~(~0u << width); }

int detect_extended_topology(struct cpuinfo_x86 *c)
{
	int leaf = detect_extended_topology_leaf(c);
	if (leaf < 0)
		return -1;

	struct cpuid_regs r = cpuid_leaf((u32)leaf, 0);
	c->initial_apicid = (u16)r.edx;
	unsigned int core_level_siblings = level_max_siblings(r.ebx);
	unsigned int die_level_siblings = core_level_siblings;
	smp_num_siblings = (int)core_level_siblings;
	unsigned int ht_mask_width = bits_shift_next_level(r.eax);
	unsigned int core_plus_mask_width = ht_mask_width;
	unsigned int die_plus_mask_width = ht_mask_width;

	for (u32 sub = 1;; sub++) {
		r = cpuid_leaf((u32)leaf, sub);
		unsigned int type = leafb_subtype(r.ecx);
		if (type == CORE_TYPE) {
			core_level_siblings = die_level_siblings = level_max_siblings(r.ebx);
			core_plus_mask_width = die_plus_mask_width = bits_shift_next_level(r.eax);
		} else if (type == DIE_TYPE) {
			die_level_siblings = level_max_siblings(r.ebx);
			die_plus_mask_width = bits_shift_next_level(r.eax);
		} else if (type == INVALID_TYPE) {
			break;
		}
	}

	u32 core_select_mask = low_mask(core_plus_mask_width) >> ht_mask_width;
	u32 die_select_mask = low_mask(die_plus_mask_width) >> core_plus_mask_width;
	c->cpu_core_id = (u16)(apic->phys_pkg_id(c->initial_apicid, (int)ht_mask_width) & core_select_mask);
	c->cpu_die_id = (u16)(apic->phys_pkg_id(c->initial_apicid, (int)core_plus_mask_width) & die_select_mask);
	c->phys_proc_id = (u16)apic->phys_pkg_id(c->initial_apicid, (int)die_plus_mask_width);
	c->apicid = (u16)apic->phys_pkg_id(c->initial_apicid, 0);

	/* A level reporting no siblings would divide by zero: keep the defaults then. */
	if (smp_num_siblings)
		c->x86_max_cores = (u16)(core_level_siblings / (unsigned int)smp_num_siblings);
	if (core_level_siblings)
		__max_die_per_package = die_level_siblings / core_level_siblings;
	return 0;
}
