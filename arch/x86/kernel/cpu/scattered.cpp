/* Capability bits that CPUID reports one by one in leaves without a capability word of their own. */
#include "cpu.h"

namespace {
enum cpuid_regs_idx { CPUID_EAX = 0, CPUID_EBX, CPUID_ECX, CPUID_EDX };

struct cpuid_bit {
	u16 feature;
	u8 reg;
	u8 bit;
	u32 level;
	u32 sub_leaf;
};

constexpr cpuid_bit cpuid_bits[] = {
	{ X86_FEATURE_APERFMPERF, CPUID_ECX, 0, 0x00000006, 0 },
	{ X86_FEATURE_EPB, CPUID_ECX, 3, 0x00000006, 0 },
	{ X86_FEATURE_CQM_LLC, CPUID_EDX, 1, 0x0000000f, 0 },
	{ X86_FEATURE_CQM_OCCUP_LLC, CPUID_EDX, 0, 0x0000000f, 1 },
	{ X86_FEATURE_CQM_MBM_TOTAL, CPUID_EDX, 1, 0x0000000f, 1 },
	{ X86_FEATURE_CQM_MBM_LOCAL, CPUID_EDX, 2, 0x0000000f, 1 },
	{ X86_FEATURE_CAT_L3, CPUID_EBX, 1, 0x00000010, 0 },
	{ X86_FEATURE_CAT_L2, CPUID_EBX, 2, 0x00000010, 0 },
	{ X86_FEATURE_CDP_L3, CPUID_ECX, 2, 0x00000010, 1 },
	{ X86_FEATURE_CDP_L2, CPUID_ECX, 2, 0x00000010, 2 },
	{ X86_FEATURE_MBA, CPUID_EBX, 3, 0x00000010, 0 },
	{ X86_FEATURE_HW_PSTATE, CPUID_EDX, 7, 0x80000007, 0 },
	{ X86_FEATURE_CPB, CPUID_EDX, 9, 0x80000007, 0 },
	{ X86_FEATURE_PROC_FEEDBACK, CPUID_EDX, 11, 0x80000007, 0 },
	{ X86_FEATURE_MBA, CPUID_EBX, 6, 0x80000008, 0 },
	{ X86_FEATURE_SME, CPUID_EAX, 0, 0x8000001f, 0 },
	{ X86_FEATURE_SEV, CPUID_EAX, 1, 0x8000001f, 0 },
	{ 0, 0, 0, 0, 0 },
};
} // namespace

void init_scattered_cpuid_features(struct cpuinfo_x86 *c)
{
	for (const cpuid_bit *cb = cpuid_bits; cb->feature; cb++) {
		/* The highest leaf of the row's range (standard, extended, ...). */
		u32 max_level = cpuid_leaf(cb->level & 0xffff0000, 0).eax;
		if (max_level < cb->level || max_level > (cb->level | 0xffff))
			continue;
		struct cpuid_regs r = cpuid_leaf(cb->level, cb->sub_leaf);
		const u32 regs[4] = { r.eax, r.ebx, r.ecx, r.edx };
		if (regs[cb->reg] & (1u << cb->bit))
			set_cpu_cap(c, cb->feature);
	}
}
