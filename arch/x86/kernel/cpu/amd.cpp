/*
 * AMD processors: core counts and topology, errata work-arounds, memory encryption, the
 * speculative-store-bypass control through the load-store configuration MSR, and the TLB
 * description.
 */
#include "cpu.h"
#include <quarn/init.h>
#include <quarn/string.h>
#include <asm/page_types.h>
#include <asm/x86_init.h>
#include <asm/numa.h>
#include <asm/pci_x86.h>
#include <quarn/random.h>

static unsigned int nodes_per_socket = 1;
u64 x86_amd_ls_cfg_base;
u64 x86_amd_ls_cfg_ssbd_mask;

/* Mapping alignment of family 0x15 (the instruction cache aliases across 32 KB). */
struct va_alignment {
	int flags;
	unsigned long mask;
	unsigned long bits;
};
enum { ALIGN_VA_32 = 1 << 0, ALIGN_VA_64 = 1 << 1 };
struct va_alignment va_align;

/* --- errata ----------------------------------------------------------------------------- */

/* A range: family in bits 31..24, first (model << 4 | stepping) in 23..12, last in 11..0. */
#define AMD_MODEL_RANGE(f, m_start, s_start, m_end, s_end) \
	(((u32)(f) << 24) | ((u32)(m_start) << 16) | ((u32)(s_start) << 12) | ((u32)(m_end) << 4) | (u32)(s_end))
#define AMD_MODEL_RANGE_FAMILY(range) (((range) >> 24) & 0xff)
#define AMD_MODEL_RANGE_START(range)  (((range) >> 12) & 0xfff)
#define AMD_MODEL_RANGE_END(range)    ((range) & 0xfff)

const struct amd_erratum amd_erratum_400 = {
	1, { AMD_MODEL_RANGE(0xf, 0x41, 0x2, 0xff, 0xf), AMD_MODEL_RANGE(0x10, 0x2, 0x1, 0xff, 0xf), 0 },
};
const struct amd_erratum amd_erratum_383 = {
	3, { AMD_MODEL_RANGE(0x10, 0, 0, 0xff, 0xf), 0 },
};
/* Instructions-retired counter may be wrong on these Zen parts. */
const struct amd_erratum amd_erratum_1054 = {
	-1, { AMD_MODEL_RANGE(0x17, 0, 0, 0x2f, 0xf), 0 },
};

bool cpu_has_amd_erratum(const struct cpuinfo_x86 *c, const struct amd_erratum &e)
{
	if (e.osvw_id >= 0 && e.osvw_id < 65536 && cpu_has(c, X86_FEATURE_OSVW)) {
		u64 osvw_len = rdmsrl(MSR_AMD64_OSVW_ID_LENGTH);
		if ((u64)e.osvw_id < osvw_len) {
			u64 bits = rdmsrl(MSR_AMD64_OSVW_STATUS + (e.osvw_id >> 6));
			return bits & (1ULL << (e.osvw_id & 0x3f));
		}
	}
	/* OSVW unavailable or the ID unknown: match the family-model-stepping ranges. */
	u32 ms = ((u32)c->x86_model << 4) | c->x86_stepping;
	for (const u32 *r = e.ranges; *r; r++) {
		if (c->x86 == AMD_MODEL_RANGE_FAMILY(*r) && ms >= AMD_MODEL_RANGE_START(*r) &&
		    ms <= AMD_MODEL_RANGE_END(*r))
			return true;
	}
	return false;
}

/* The K8's protected MSRs need an access code in EDI. */
static int rdmsrl_amd_safe(u32 msr, u64 *p)
{
	WARN_ONCE(boot_cpu_data.x86 != 0xf, "%s should only be used on K8!\n", __func__);
	u32 lo, hi;
	__asm__ __volatile__("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr), "D"(AMD_K8_MSR_PASSCODE));
	*p = ((u64)hi << 32) | lo;
	return 0;
}

static int wrmsrl_amd_safe(u32 msr, u64 val)
{
	WARN_ONCE(boot_cpu_data.x86 != 0xf, "%s should only be used on K8!\n", __func__);
	__asm__ __volatile__("wrmsr" : : "c"(msr), "a"((u32)val), "d"((u32)(val >> 32)),
			     "D"(AMD_K8_MSR_PASSCODE) : "memory");
	return 0;
}

/* --- early set-up ---------------------------------------------------------------------- */

static void early_init_amd_mc(struct cpuinfo_x86 *c)
{
	if (c->extended_cpuid_level < 0x80000008)
		return;
	u32 ecx = cpuid_leaf(0x80000008).ecx;
	c->x86_max_cores = (u16)((ecx & 0xff) + 1);
	unsigned int bits = (ecx >> 12) & 0xf;
	/* No core-ID width reported: derive it from the core count. */
	if (bits == 0)
		while ((1u << bits) < c->x86_max_cores)
			bits++;
	c->x86_coreid_bits = (u8)bits;
}

static void early_detect_mem_encrypt(struct cpuinfo_x86 *c)
{
	if (!cpu_has(c, X86_FEATURE_SME) && !cpu_has(c, X86_FEATURE_SEV))
		return;
	/* Memory encryption must have been enabled by the firmware. */
	if (!(rdmsrl(MSR_K8_SYSCFG) & (1ULL << MSR_K8_SYSCFG_MEM_ENCRYPT_BIT))) {
		setup_clear_cpu_cap(X86_FEATURE_SME);
		setup_clear_cpu_cap(X86_FEATURE_SEV);
		return;
	}
	c->x86_phys_bits -= (u8)((cpuid_leaf(0x8000001f).ebx >> 6) & 0x3f);
	/* SEV needs SMM locked. */
	if (!(rdmsrl(MSR_K7_HWCR) & (1ULL << MSR_K7_HWCR_SMMLOCK_BIT)))
		setup_clear_cpu_cap(X86_FEATURE_SEV);
}

static void early_init_amd(struct cpuinfo_x86 *c)
{
	early_init_amd_mc(c);

	if (c->x86 >= 0xf)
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

	if (boot_cpu_has(X86_FEATURE_APIC)) {
		if (c->x86 > 0x16) {
			set_cpu_cap(c, X86_FEATURE_EXTD_APICID);
		} else if (c->x86 >= 0xf) {
			/* The northbridge says whether extended APIC IDs are enabled. */
			u32 val = read_pci_config(0, 24, 0, 0x68);
			if (((val >> 17) & 0x3) == 0x3)
				set_cpu_cap(c, X86_FEATURE_EXTD_APICID);
		}
	}

	set_cpu_cap(c, X86_FEATURE_VMMCALL);
	if (c->x86 == 0x16 && c->x86_model <= 0xf)
		msr_set_bit(MSR_AMD64_LS_CFG, 15);
	if (cpu_has_amd_erratum(c, amd_erratum_400))
		set_cpu_bug(c, X86_BUG_AMD_E400);

	early_detect_mem_encrypt(c);

	/* Firmware may have hidden the topology extensions on family 0x15: show them again. */
	if (c->x86 == 0x15 && c->x86_model >= 0x10 && c->x86_model <= 0x6f &&
	    !cpu_has(c, X86_FEATURE_TOPOEXT)) {
		if (msr_set_bit(MSR_AMD64_CPUID_FEATURES, 54) > 0) {
			if (rdmsrl(MSR_AMD64_CPUID_FEATURES) & (1ULL << 54)) {
				set_cpu_cap(c, X86_FEATURE_TOPOEXT);
				pr_info_once("[Firmware Info]: CPU: Re-enabling disabled Topology Extensions Support.\n");
			}
		}
	}

	if (cpu_has(c, X86_FEATURE_TOPOEXT))
		smp_num_siblings = (int)(((cpuid_leaf(0x8000001e).ebx >> 8) & 0xff) + 1);
}

/*
 * The TSEG (SMM memory) page is split out of a large direct mapping so that its caching type
 * can differ. A TSEG base of 0 means the MSR is not implemented (an emulated CPU reads it as
 * 0): page frame 0 is not TSEG and must be left alone, and nothing is split before the direct
 * map covers the page.
 */
bool amd_tseg_split(u64 tseg, bool (*mapped)(unsigned long start_pfn, unsigned long end_pfn))
{
	unsigned long pfn = (unsigned long)(tseg >> PAGE_SHIFT);
	if (!tseg || !mapped(pfn, pfn + 1))
		return false;
	set_memory_4k((unsigned long)__va(pfn << PAGE_SHIFT), 1);
	return true;
}

static void bsp_init_amd(struct cpuinfo_x86 *c)
{
	if (c->x86 >= 0xf) {
		u64 tseg;
		if (!rdmsrl_safe(MSR_K8_TSEG_ADDR, &tseg)) {
			pr_debug("tseg: %010llx\n", (unsigned long long)tseg);
			amd_tseg_split(tseg, pfn_range_is_mapped);
		}
	}

	if (cpu_has(c, X86_FEATURE_CONSTANT_TSC) && (c->x86 > 0x10 || (c->x86 == 0x10 && c->x86_model >= 0x2))) {
		if (!(rdmsrl(MSR_K7_HWCR) & (1ULL << 24)))
			pr_warn("[Firmware Bug]: TSC doesn't count with P0 frequency!\n");
	}

	if (c->x86 == 0x15) {
		u32 edx = cpuid_leaf(0x80000005).edx;
		unsigned long upperbit = ((edx >> 24) & 0xff) * 1024UL;
		unsigned long assoc = (edx >> 16) & 0xff;
		if (assoc) {
			upperbit /= assoc;
			va_align.flags = ALIGN_VA_32 | ALIGN_VA_64;
			va_align.mask = (upperbit - 1) & PAGE_MASK;
			va_align.bits = get_random_u32() & va_align.mask;
		}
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

	if (!boot_cpu_has(X86_FEATURE_AMD_SSBD) && !boot_cpu_has(X86_FEATURE_VIRT_SSBD) &&
	    c->x86 >= 0x15 && c->x86 <= 0x17) {
		unsigned int bit = c->x86 == 0x15 ? 54 : c->x86 == 0x16 ? 33 : 10;
		if (!rdmsrl_safe(MSR_AMD64_LS_CFG, &x86_amd_ls_cfg_base)) {
			setup_force_cpu_cap(X86_FEATURE_LS_CFG_SSBD);
			setup_force_cpu_cap(X86_FEATURE_SSBD);
			x86_amd_ls_cfg_ssbd_mask = 1ULL << bit;
		}
	}
}

/* --- full initialisation --------------------------------------------------------------- */

static void amd_detect_cmp(struct cpuinfo_x86 *c)
{
	unsigned int bits = c->x86_coreid_bits;
	int cpu = smp_processor_id();
	c->cpu_core_id = (u16)(c->initial_apicid & ((1u << bits) - 1));
	c->phys_proc_id = (u16)(c->initial_apicid >> bits);
	c->cpu_die_id = c->phys_proc_id;
	per_cpu(cpu_llc_id, cpu) = c->phys_proc_id;
}

static void amd_get_topology(struct cpuinfo_x86 *c)
{
	int cpu = smp_processor_id();

	if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
		struct cpuid_regs r = cpuid_leaf(0x8000001e);
		c->cpu_die_id = (u16)(r.ecx & 0xff);
		if (c->x86 == 0x15)
			c->cu_id = (u8)(r.ebx & 0xff);
		if (c->x86 >= 0x17) {
			c->cpu_core_id = (u16)(r.ebx & 0xff);
			if (smp_num_siblings > 1)
				c->x86_max_cores = (u16)(c->x86_max_cores / smp_num_siblings);
		}
		if (!detect_extended_topology(c))
			c->x86_coreid_bits = (u8)count_order(c->x86_max_cores);
		cacheinfo_amd_init_llc_id(c, cpu);
	} else if (cpu_has(c, X86_FEATURE_NODEID_MSR)) {
		u64 value = rdmsrl(MSR_FAM10H_NODE_ID);
		c->cpu_die_id = (u16)(value & 7);
		per_cpu(cpu_llc_id, cpu) = c->cpu_die_id;
	} else {
		return;
	}

	if (nodes_per_socket > 1) {
		set_cpu_cap(c, X86_FEATURE_AMD_DCM);
		if (c->x86 <= 0x16) {
			unsigned int cus_per_node = c->x86_max_cores / nodes_per_socket;
			if (cus_per_node)
				c->cpu_core_id = (u16)(c->cpu_core_id % cus_per_node);
		}
	}
}

static int nearby_node(int apicid)
{
	for (int i = apicid - 1; i >= 0; i--) {
		int node = apicid_to_node(i);
		if (node >= 0 && node_online(node))
			return node;
	}
	for (int i = apicid + 1; i < 32768; i++) {
		int node = apicid_to_node(i);
		if (node >= 0 && node_online(node))
			return node;
	}
	return 0; /* the first online node */
}

void amd_srat_detect_node(struct cpuinfo_x86 *c)
{
	int cpu = smp_processor_id();
	int node = numa_cpu_node(cpu);
	if (node < 0)
		node = per_cpu(cpu_llc_id, cpu);
	/* A platform may know better which node the CPU is on. */
	if (x86_cpuinit.fixup_cpu_id)
		x86_cpuinit.fixup_cpu_id(c, node);

	if (!node_online(node)) {
		int ht_node = apicid_to_node(c->initial_apicid);
		if (ht_node >= 0)
			node = ht_node;
		if (!node_online(node))
			node = nearby_node(c->apicid);
	}
	numa_set_node(cpu, node);
}

void clear_rdrand_cpuid_bit(struct cpuinfo_x86 *c)
{
	if (!(cpuid_leaf(1).ecx & (1u << 30)) || rdrand_force)
		return;
	msr_clear_bit(MSR_AMD64_CPUID_FN_1, 62);
	if (cpuid_leaf(1).ecx & (1u << 30)) {
		pr_info_once("BIOS may not properly restore RDRAND after suspend, but hypervisor does not support hiding RDRAND via CPUID.\n");
		return;
	}
	clear_cpu_cap(c, X86_FEATURE_RDRAND);
	pr_info_once("BIOS may not properly restore RDRAND after suspend, hiding RDRAND via CPUID. Use rdrand=force to reenable.\n");
}

static void init_amd_k8(struct cpuinfo_x86 *c)
{
	u32 level = cpuid_leaf(1).eax;
	if ((level >= 0x0f48 && level < 0x0f50) || level >= 0x0f58)
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);

	/* Some BIOSes leave LAHF/SAHF in 64-bit mode advertised on parts where it does not work. */
	if (c->x86_model < 0x14 && cpu_has(c, X86_FEATURE_LAHF_LM)) {
		clear_cpu_cap(c, X86_FEATURE_LAHF_LM);
		u64 value;
		if (!rdmsrl_amd_safe(MSR_K8_HWCR_PROTECTED, &value)) {
			value &= ~(1ULL << 32);
			wrmsrl_amd_safe(MSR_K8_HWCR_PROTECTED, value);
		}
	}
	if (!c->x86_model_id[0])
		strcpy(c->x86_model_id, "Hammer");
	msr_set_bit(MSR_K7_HWCR, 6);
	set_cpu_bug(c, X86_BUG_SWAPGS_FENCE);
}

static void init_amd_gh(struct cpuinfo_x86 *c)
{
	if (c == &boot_cpu_data)
		check_enable_amd_mmconf_dmi();
	fam10h_check_enable_mmcfg();
	msr_set_bit(MSR_F10H_BU_CFG, 10);
	msr_clear_bit(MSR_AMD64_BU_CFG2, 24);
	if (cpu_has_amd_erratum(c, amd_erratum_383))
		set_cpu_bug(c, X86_BUG_AMD_TLB_MMATCH);
}

static void init_amd_bd(struct cpuinfo_x86 *c)
{
	if (c->x86_model >= 0x02 && c->x86_model < 0x20) {
		u64 value;
		if (!rdmsrl_safe(MSR_F15H_IC_CFG, &value) && !(value & 0x1e)) {
			value |= 0x1e;
			wrmsrl_safe(MSR_F15H_IC_CFG, value);
		}
	}
	clear_rdrand_cpuid_bit(c);
}

static void init_amd_zn(struct cpuinfo_x86 *c)
{
	set_cpu_cap(c, X86_FEATURE_ZEN);
	node_reclaim_distance = 32;
	/* Core performance boost is always there on Zen, even when firmware hides it. */
	if (!cpu_has(c, X86_FEATURE_HYPERVISOR) && !cpu_has(c, X86_FEATURE_CPB))
		set_cpu_cap(c, X86_FEATURE_CPB);
}

static void init_amd(struct cpuinfo_x86 *c)
{
	early_init_amd(c);
	/* Bit 31 of CPUID 1 EDX means "3DNow!" on these parts, not PBE. */
	clear_cpu_cap(c, 0 * 32 + 31);
	if (c->x86 >= 0x10)
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);
	c->apicid = (u16)hard_smp_processor_id();
	if (c->x86 < 6)
		clear_cpu_cap(c, X86_FEATURE_MCE);

	switch (c->x86) {
	case 0xf: init_amd_k8(c); break;
	case 0x10: init_amd_gh(c); break;
	case 0x12: msr_set_bit(MSR_F10H_DECFG, 31); break;
	case 0x15: init_amd_bd(c); break;
	case 0x16: clear_rdrand_cpuid_bit(c); break;
	case 0x17: init_amd_zn(c); break;
	default: break;
	}

	if (c->x86 >= 6 && !cpu_has(c, X86_FEATURE_XSAVEERPTR))
		set_cpu_bug(c, X86_BUG_FXSAVE_LEAK);

	cpu_detect_cache_sizes(c);
	amd_detect_cmp(c);
	amd_get_topology(c);
	amd_srat_detect_node(c);
	init_amd_cacheinfo(c);

	msr_set_bit(MSR_F10H_DECFG, MSR_F10H_DECFG_LFENCE_SERIALIZE_BIT);
	set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);

	if (c->x86 > 0x11)
		set_cpu_cap(c, X86_FEATURE_ARAT);
	set_cpu_cap(c, X86_FEATURE_3DNOWPREFETCH);
	/* SYSRET leaves SS attributes stale, except for a Xen PV guest. */
	if (!cpu_has(c, X86_FEATURE_XENPV))
		set_cpu_bug(c, X86_BUG_SYSRET_SS_ATTRS);
	if (cpu_has(c, X86_FEATURE_IRPERF) && !cpu_has_amd_erratum(c, amd_erratum_1054))
		msr_set_bit(MSR_K7_HWCR, MSR_K7_HWCR_IRPERF_EN_BIT);

	check_null_seg_clears_base(c);
}

void cpu_detect_tlb_amd(struct cpuinfo_x86 *c)
{
	if (c->x86 < 0xf || c->extended_cpuid_level < 0x80000006)
		return;

	struct cpuid_regs r = cpuid_leaf(0x80000006);
	tlb_lld_4k = (u16)((r.ebx >> 16) & 0xfff);
	tlb_lli_4k = (u16)(r.ebx & 0xfff);

	u32 eax = r.eax, mask = 0xfff;
	if (c->x86 == 0xf) {
		eax = cpuid_leaf(0x80000005).eax;
		mask = 0xff;
	}
	if (!((eax >> 16) & mask))
		tlb_lld_2m = (u16)((cpuid_leaf(0x80000005).eax >> 16) & 0xff);
	else
		tlb_lld_2m = (u16)((eax >> 16) & mask);
	tlb_lld_4m = tlb_lld_2m >> 1;

	if (!(eax & mask)) {
		if (c->x86 == 0x15 && c->x86_model <= 0x1f)
			tlb_lli_2m = 1024;
		else
			tlb_lli_2m = (u16)(cpuid_leaf(0x80000005).eax & 0xff);
	} else {
		tlb_lli_2m = (u16)(eax & mask);
	}
	tlb_lli_4m = tlb_lli_2m >> 1;
}

u16 amd_get_nb_id(int cpu)
{
	return per_cpu(cpu_llc_id, cpu);
}

u32 amd_get_nodes_per_socket(void)
{
	return nodes_per_socket;
}

void set_dr_addr_mask(unsigned long mask, int dr)
{
	if (!boot_cpu_has(X86_FEATURE_BPEXT))
		return;
	switch (dr) {
	case 0: wrmsrl(MSR_F16H_DR0_ADDR_MASK, (u32)mask); break;
	case 1: wrmsrl(MSR_F16H_DR1_ADDR_MASK, (u32)mask); break;
	case 2: wrmsrl(MSR_F16H_DR2_ADDR_MASK, (u32)mask); break;
	case 3: wrmsrl(MSR_F16H_DR3_ADDR_MASK, (u32)mask); break;
	default: break;
	}
}

const struct cpu_dev amd_cpu_dev = {
	.c_vendor = "AMD",
	.c_ident = { "AuthenticAMD", nullptr },
	.c_early_init = early_init_amd,
	.c_bsp_init = bsp_init_amd,
	.c_init = init_amd,
	.c_identify = nullptr,
	.c_detect_tlb = cpu_detect_tlb_amd,
	.c_x86_vendor = X86_VENDOR_AMD,
};
