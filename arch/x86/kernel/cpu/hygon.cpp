/* Hygon processors (family 0x18): the AMD set-up without AMD's errata and memory encryption. */
#include "cpu.h"
#include <asm/page_types.h>

static unsigned int nodes_per_socket = 1;

static void early_init_hygon_mc(struct cpuinfo_x86 *c)
{
	if (c->extended_cpuid_level < 0x80000008)
		return;
	u32 ecx = cpuid_leaf(0x80000008).ecx;
	c->x86_max_cores = (u16)((ecx & 0xff) + 1);
	unsigned int bits = (ecx >> 12) & 0xf;
	if (bits == 0)
		while ((1u << bits) < c->x86_max_cores)
			bits++;
	c->x86_coreid_bits = (u8)bits;
}

static void early_init_hygon(struct cpuinfo_x86 *c)
{
	early_init_hygon_mc(c);
	set_cpu_cap(c, X86_FEATURE_K8);
	u64 value;
	if (!rdmsrl_safe(MSR_IA32_UCODE_REV, &value))
		c->microcode = (u32)value;
	if (c->x86_power & (1 << 8)) {
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
	}
	if (c->x86_power & (1 << 12))
		set_cpu_cap(c, X86_FEATURE_ACC_POWER);
	set_cpu_cap(c, X86_FEATURE_SYSCALL32);
	if (boot_cpu_has(X86_FEATURE_APIC))
		set_cpu_cap(c, X86_FEATURE_EXTD_APICID);
	set_cpu_cap(c, X86_FEATURE_VMMCALL);
	if (cpu_has(c, X86_FEATURE_TOPOEXT))
		smp_num_siblings = (int)(((cpuid_leaf(0x8000001e).ebx >> 8) & 0xff) + 1);
}

static void bsp_init_hygon(struct cpuinfo_x86 *c)
{
	u64 tseg;
	if (!rdmsrl_safe(MSR_K8_TSEG_ADDR, &tseg)) {
		pr_debug("tseg: %010llx\n", (unsigned long long)tseg);
		amd_tseg_split(tseg, pfn_range_is_mapped);
	}

	if (cpu_has(c, X86_FEATURE_CONSTANT_TSC)) {
		if (!(rdmsrl(MSR_K7_HWCR) & (1ULL << 24)))
			pr_warn("[Firmware Bug]: TSC doesn't count with P0 frequency!\n");
	}
	if (cpu_has(c, X86_FEATURE_MWAITX))
		use_mwaitx_delay();

	if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
		u32 ecx = cpuid_leaf(0x8000001e).ecx;
		__max_die_per_package = nodes_per_socket = ((ecx >> 8) & 7) + 1;
	} else if (boot_cpu_has(X86_FEATURE_NODEID_MSR)) {
		u64 value = rdmsrl(MSR_FAM10H_NODE_ID);
		__max_die_per_package = nodes_per_socket = (unsigned int)(((value >> 3) & 7) + 1);
	}

	if (!boot_cpu_has(X86_FEATURE_AMD_SSBD) && !boot_cpu_has(X86_FEATURE_VIRT_SSBD)) {
		if (!rdmsrl_safe(MSR_AMD64_LS_CFG, &x86_amd_ls_cfg_base)) {
			setup_force_cpu_cap(X86_FEATURE_LS_CFG_SSBD);
			setup_force_cpu_cap(X86_FEATURE_SSBD);
			x86_amd_ls_cfg_ssbd_mask = 1ULL << 10;
		}
	}
}

static void init_hygon(struct cpuinfo_x86 *c)
{
	int cpu = smp_processor_id();

	early_init_hygon(c);
	clear_cpu_cap(c, 0 * 32 + 31);
	set_cpu_cap(c, X86_FEATURE_REP_GOOD);
	c->apicid = (u16)hard_smp_processor_id();
	set_cpu_cap(c, X86_FEATURE_ZEN);
	set_cpu_cap(c, X86_FEATURE_CPB);
	cpu_detect_cache_sizes(c);

	unsigned int bits = c->x86_coreid_bits;
	c->cpu_core_id = (u16)(c->initial_apicid & ((1u << bits) - 1));
	c->phys_proc_id = (u16)(c->initial_apicid >> bits);
	c->cpu_die_id = c->phys_proc_id;
	per_cpu(cpu_llc_id, cpu) = c->phys_proc_id;

	if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
		struct cpuid_regs r = cpuid_leaf(0x8000001e);
		c->cpu_die_id = (u16)(r.ecx & 0xff);
		c->cpu_core_id = (u16)(r.ebx & 0xff);
		if (smp_num_siblings > 1)
			c->x86_max_cores = (u16)(c->x86_max_cores / smp_num_siblings);
		if (!detect_extended_topology(c))
			c->x86_coreid_bits = (u8)count_order(c->x86_max_cores);
		/* The socket ID is APIC ID bit 6 and up. */
		c->phys_proc_id = c->apicid >> 6;
		cacheinfo_hygon_init_llc_id(c, cpu);
	} else if (cpu_has(c, X86_FEATURE_NODEID_MSR)) {
		u64 value = rdmsrl(MSR_FAM10H_NODE_ID);
		c->cpu_die_id = (u16)(value & 7);
		per_cpu(cpu_llc_id, cpu) = c->cpu_die_id;
	}
	if (nodes_per_socket > 1)
		set_cpu_cap(c, X86_FEATURE_AMD_DCM);

	amd_srat_detect_node(c);
	init_hygon_cacheinfo(c);

	msr_set_bit(MSR_F10H_DECFG, MSR_F10H_DECFG_LFENCE_SERIALIZE_BIT);
	set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);
	set_cpu_cap(c, X86_FEATURE_ARAT);
	if (!cpu_has(c, X86_FEATURE_XENPV))
		set_cpu_bug(c, X86_BUG_SYSRET_SS_ATTRS);
	check_null_seg_clears_base(c);
}

void cpu_detect_tlb_hygon(struct cpuinfo_x86 *c)
{
	if (c->extended_cpuid_level < 0x80000006)
		return;
	struct cpuid_regs r = cpuid_leaf(0x80000006);
	tlb_lld_4k = (u16)((r.ebx >> 16) & 0xfff);
	tlb_lli_4k = (u16)(r.ebx & 0xfff);

	u32 eax = r.eax, mask = 0xfff;
	if (!((eax >> 16) & mask))
		tlb_lld_2m = (u16)((cpuid_leaf(0x80000005).eax >> 16) & 0xff);
	else
		tlb_lld_2m = (u16)((eax >> 16) & mask);
	tlb_lld_4m = tlb_lld_2m >> 1;

	if (!(eax & mask))
		tlb_lli_2m = (u16)(cpuid_leaf(0x80000005).eax & 0xff);
	else
		tlb_lli_2m = (u16)(eax & mask);
	tlb_lli_4m = tlb_lli_2m >> 1;
}

const struct cpu_dev hygon_cpu_dev = {
	.c_vendor = "Hygon",
	.c_ident = { "HygonGenuine", nullptr },
	.c_early_init = early_init_hygon,
	.c_bsp_init = bsp_init_hygon,
	.c_init = init_hygon,
	.c_identify = nullptr,
	.c_detect_tlb = cpu_detect_tlb_hygon,
	.c_x86_vendor = X86_VENDOR_HYGON,
};
