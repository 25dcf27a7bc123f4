/*
 * Feature dependencies: clearing a feature also clears every feature built on it, to a fixed
 * point, on one CPU record or (with no record) for every CPU.
 */
#include "cpu.h"

namespace {
struct cpuid_dep {
	unsigned int feature;
	unsigned int depends;
};

/* feature <- prerequisite, visited in this order. */
constexpr cpuid_dep cpuid_deps[] = {
	{ X86_FEATURE_FXSR, X86_FEATURE_FPU },
	{ X86_FEATURE_XSAVEOPT, X86_FEATURE_XSAVE },
	{ X86_FEATURE_XSAVEC, X86_FEATURE_XSAVE },
	{ X86_FEATURE_XSAVES, X86_FEATURE_XSAVE },
	{ X86_FEATURE_AVX, X86_FEATURE_XSAVE },
	{ X86_FEATURE_PKU, X86_FEATURE_XSAVE },
	{ X86_FEATURE_MPX, X86_FEATURE_XSAVE },
	{ X86_FEATURE_XGETBV1, X86_FEATURE_XSAVE },
	{ X86_FEATURE_CMOV, X86_FEATURE_FXSR },
	{ X86_FEATURE_MMX, X86_FEATURE_FXSR },
	{ X86_FEATURE_MMXEXT, X86_FEATURE_MMX },
	{ X86_FEATURE_FXSR_OPT, X86_FEATURE_FXSR },
	{ X86_FEATURE_XSAVE, X86_FEATURE_FXSR },
	{ X86_FEATURE_XMM, X86_FEATURE_FXSR },
	{ X86_FEATURE_XMM2, X86_FEATURE_XMM },
	{ X86_FEATURE_XMM3, X86_FEATURE_XMM2 },
	{ X86_FEATURE_XMM4_1, X86_FEATURE_XMM2 },
	{ X86_FEATURE_XMM4_2, X86_FEATURE_XMM2 },
	{ X86_FEATURE_XMM3, X86_FEATURE_XMM2 },
	{ X86_FEATURE_PCLMULQDQ, X86_FEATURE_XMM2 },
	{ X86_FEATURE_SSSE3, X86_FEATURE_XMM2 },
	{ X86_FEATURE_F16C, X86_FEATURE_XMM2 },
	{ X86_FEATURE_AES, X86_FEATURE_XMM2 },
	{ X86_FEATURE_SHA_NI, X86_FEATURE_XMM2 },
	{ X86_FEATURE_FMA, X86_FEATURE_AVX },
	{ X86_FEATURE_AVX2, X86_FEATURE_AVX },
	{ X86_FEATURE_AVX512F, X86_FEATURE_AVX },
	{ X86_FEATURE_AVX512IFMA, X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512PF, X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512ER, X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512CD, X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512DQ, X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512BW, X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512VL, X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512VBMI, X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512_VBMI2, X86_FEATURE_AVX512VL },
	{ X86_FEATURE_GFNI, X86_FEATURE_AVX512VL },
	{ X86_FEATURE_VAES, X86_FEATURE_AVX512VL },
	{ X86_FEATURE_VPCLMULQDQ, X86_FEATURE_AVX512VL },
	{ X86_FEATURE_AVX512_VNNI, X86_FEATURE_AVX512VL },
	{ X86_FEATURE_AVX512_BITALG, X86_FEATURE_AVX512VL },
	{ X86_FEATURE_AVX512_4VNNIW, X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512_4FMAPS, X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512_VPOPCNTDQ, X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512_VP2INTERSECT, X86_FEATURE_AVX512VL },
	{ X86_FEATURE_CQM_OCCUP_LLC, X86_FEATURE_CQM_LLC },
	{ X86_FEATURE_CQM_MBM_TOTAL, X86_FEATURE_CQM_LLC },
	{ X86_FEATURE_CQM_MBM_LOCAL, X86_FEATURE_CQM_LLC },
	{ X86_FEATURE_AVX512_BF16, X86_FEATURE_AVX512VL },
};
static_assert(ARRAY_SIZE(cpuid_deps) == 49);

constexpr unsigned int MAX_FEATURE_BITS = (NCAPINTS + NBUGINTS) * 32;

/* A bit set over every capability and bug bit. */
struct feature_set {
	u32 w[NCAPINTS + NBUGINTS];
	bool test(unsigned int f) const { return (w[f / 32] >> (f % 32)) & 1; }
	void set(unsigned int f) { w[f / 32] |= 1u << (f % 32); }
};

void clear_feature(struct cpuinfo_x86 *c, unsigned int feature)
{
	if (c) {
		clear_cap_bit(c->x86_capability, feature);
	} else {
		clear_cap_bit(boot_cpu_data.x86_capability, feature);
		set_cap_bit(cpu_caps_cleared, feature);
	}
}
} // namespace

void do_clear_cpu_cap(struct cpuinfo_x86 *c, unsigned int feature)
{
	if (WARN_ON(feature >= MAX_FEATURE_BITS))
		return;

	feature_set disable = {};
	clear_feature(c, feature);
	disable.set(feature);

	bool changed;
	do {
		changed = false;
		for (const cpuid_dep &d : cpuid_deps) {
			if (!disable.test(d.depends) || disable.test(d.feature))
				continue;
			changed = true;
			disable.set(d.feature);
			clear_feature(c, d.feature);
		}
	} while (changed);
}

void clear_cpu_cap(struct cpuinfo_x86 *c, unsigned int feature)
{
	do_clear_cpu_cap(c, feature);
}

void setup_clear_cpu_cap(unsigned int feature)
{
	do_clear_cpu_cap(nullptr, feature);
}
