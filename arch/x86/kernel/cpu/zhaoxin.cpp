/* Zhaoxin processors: the crypto and random-number units, and the kernel-defined bits. */
#include "cpu.h"

static void early_init_zhaoxin(struct cpuinfo_x86 *c)
{
	if (c->x86 >= 0x6)
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
	set_cpu_cap(c, X86_FEATURE_SYSENTER32);
	if (c->x86_power & (1 << 8)) {
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
	}
	if (c->cpuid_level >= 0x00000001) {
		struct cpuid_regs r = cpuid_leaf(1);
		if (r.edx & (1u << 28))
			c->x86_coreid_bits = (u8)count_order((r.ebx >> 16) & 0xff);
	}
}

static void init_zhaoxin_cap(struct cpuinfo_x86 *c)
{
	if (cpuid_leaf(0xc0000000).eax >= 0xc0000001) {
		u32 tmp = cpuid_leaf(0xc0000001).edx;
		if ((tmp & ((1u << 6) | (1u << 7))) == (1u << 6)) {
			u64 fcr = rdmsrl(MSR_ZHAOXIN_FCR57);
			wrmsrl(MSR_ZHAOXIN_FCR57, fcr | (1ULL << 7));
			pr_info("CPU: Enabled ACE h/w crypto\n");
		}
		if ((tmp & ((1u << 2) | (1u << 3))) == (1u << 2)) {
			u64 fcr = rdmsrl(MSR_ZHAOXIN_FCR57);
			wrmsrl(MSR_ZHAOXIN_FCR57, fcr | (1ULL << 8));
			pr_info("CPU: Enabled h/w RNG\n");
		}
		c->x86_capability[CPUID_C000_0001_EDX] = cpuid_leaf(0xc0000001).edx;
	}
	if (c->x86 >= 0x6)
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);
	cpu_detect_cache_sizes(c);
}

static void init_zhaoxin(struct cpuinfo_x86 *c)
{
	early_init_zhaoxin(c);
	init_intel_cacheinfo(c);
	detect_num_cpu_cores(c);
	init_arch_perfmon(c);
	if (c->x86 >= 0x6)
		init_zhaoxin_cap(c);
	set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);
	init_vmx_caps(c, false);
}

const struct cpu_dev zhaoxin_cpu_dev = {
	.c_vendor = "zhaoxin",
	.c_ident = { "  Shanghai  ", nullptr },
	.c_early_init = early_init_zhaoxin,
	.c_bsp_init = nullptr,
	.c_init = init_zhaoxin,
	.c_identify = nullptr,
	.c_detect_tlb = nullptr,
	.c_x86_vendor = X86_VENDOR_ZHAOXIN,
};
