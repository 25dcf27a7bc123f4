/* Centaur (VIA) processors: the crypto and random-number units, and the kernel-defined bits. */
#include "cpu.h"

static void early_init_centaur(struct cpuinfo_x86 *c)
{
	if (c->x86 == 6 && c->x86_model >= 0xf)
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
	set_cpu_cap(c, X86_FEATURE_SYSENTER32);
	if (c->x86_power & (1 << 8)) {
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
	}
}

/* Switches on the ACE and RNG units the firmware left off, then reads the feature word. */
static void init_c3(struct cpuinfo_x86 *c)
{
	if (cpuid_leaf(0xc0000000).eax >= 0xc0000001) {
		u32 tmp = cpuid_leaf(0xc0000001).edx;
		if ((tmp & ((1u << 6) | (1u << 7))) == (1u << 6)) {
			u64 fcr = rdmsrl(MSR_VIA_FCR);
			wrmsrl(MSR_VIA_FCR, fcr | (1ULL << 28));
			pr_info("CPU: Enabled ACE h/w crypto\n");
		}
		if ((tmp & ((1u << 2) | (1u << 3))) == (1u << 2)) {
			u64 rng = rdmsrl(MSR_VIA_RNG);
			wrmsrl(MSR_VIA_RNG, rng | (1ULL << 6));
			pr_info("CPU: Enabled h/w RNG\n");
		}
		c->x86_capability[CPUID_C000_0001_EDX] = cpuid_leaf(0xc0000001).edx;
	}
	if (c->x86_model >= 0xf) {
		c->x86_cache_alignment = c->x86_clflush_size * 2;
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);
	}
	cpu_detect_cache_sizes(c);
}

static void init_centaur(struct cpuinfo_x86 *c)
{
	early_init_centaur(c);
	init_intel_cacheinfo(c);
	detect_num_cpu_cores(c);
	init_arch_perfmon(c);
	if (c->x86 == 6)
		init_c3(c);
	set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);
	init_vmx_caps(c, false);
}

const struct cpu_dev centaur_cpu_dev = {
	.c_vendor = "Centaur",
	.c_ident = { "CentaurHauls", nullptr },
	.c_early_init = early_init_centaur,
	.c_bsp_init = nullptr,
	.c_init = init_centaur,
	.c_identify = nullptr,
	.c_detect_tlb = nullptr,
	.c_x86_vendor = X86_VENDOR_CENTAUR,
};
