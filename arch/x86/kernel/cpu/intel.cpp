/*
 * Intel processors: errata and firmware fix-ups of what CPUID reports, the kernel-defined bits,
 * memory-encryption detection, the miscellaneous feature MSR and the TLB description. The
 * virtualisation and performance-monitoring steps are shared with Centaur and Zhaoxin.
 */
#include "cpu.h"
#include <quarn/init.h>

/* "intel-skd-046-workaround=disable": keep MPX even without SMEP. */
static int forcempx;

static int __init forcempx_setup(char *s)
{
	forcempx = 1;
	return 1;
}
__setup("intel-skd-046-workaround=disable", forcempx_setup);

void check_mpx_erratum(struct cpuinfo_x86 *c)
{
	if (forcempx)
		return;
	/* Without SMEP, MPX's bound tables can be abused from user mode. */
	if (cpu_has(c, X86_FEATURE_MPX) && !cpu_has(c, X86_FEATURE_SMEP)) {
		setup_clear_cpu_cap(X86_FEATURE_MPX);
		pr_warn("x86/mpx: Disabling MPX since SMEP not present\n");
	}
}

/* Family-6 processors whose speculation-control microcode is known to be broken. */
static const struct sku_microcode {
	u8 model;
	u8 stepping;
	u32 microcode;
} spectre_bad_microcodes[] = {
	{ 0x9e, 0x0b, 0x80 }, { 0x9e, 0x0a, 0x80 }, { 0x9e, 0x09, 0x80 },
	{ 0x8e, 0x0a, 0x80 }, { 0x8e, 0x09, 0x80 }, { 0x55, 0x03, 0x0100013e },
	{ 0x55, 0x04, 0x0200003c }, { 0x3d, 0x04, 0x28 }, { 0x47, 0x01, 0x1b },
	{ 0x56, 0x02, 0x14 }, { 0x56, 0x03, 0x07000011 }, { 0x4f, 0x01, 0x0b000025 },
	{ 0x45, 0x01, 0x21 }, { 0x46, 0x01, 0x18 }, { 0x3c, 0x03, 0x23 },
	{ 0x3f, 0x02, 0x3b }, { 0x3f, 0x04, 0x10 }, { 0x3e, 0x04, 0x42a },
	{ 0x2d, 0x06, 0x61b }, { 0x2d, 0x07, 0x712 },
};
static_assert(ARRAY_SIZE(spectre_bad_microcodes) == 20);

bool bad_spectre_microcode(const struct cpuinfo_x86 *c)
{
	if (cpu_has(c, X86_FEATURE_HYPERVISOR) || c->x86 != 6)
		return false;
	for (const sku_microcode &s : spectre_bad_microcodes)
		if (c->x86_model == s.model && c->x86_stepping == s.stepping)
			return c->microcode <= s.microcode;
	return false;
}

static u32 intel_get_microcode_revision(void)
{
	wrmsrl(MSR_IA32_UCODE_REV, 0);
	/* CPUID 1 makes the processor load the revision into the MSR. */
	(void)cpuid_leaf(1);
	return (u32)(rdmsrl(MSR_IA32_UCODE_REV) >> 32);
}

static void early_init_intel(struct cpuinfo_x86 *c)
{
	/* Firmware may limit CPUID to leaf 2 for old operating systems: lift it. */
	if (c->x86 > 6 || (c->x86 == 6 && c->x86_model >= 0xd)) {
		if (msr_clear_bit(MSR_IA32_MISC_ENABLE, MSR_IA32_MISC_ENABLE_LIMIT_CPUID_BIT) > 0) {
			c->cpuid_level = (int)cpuid_leaf(0).eax;
			get_cpu_cap(c);
		}
	}
	if ((c->x86 == 0xf && c->x86_model >= 0x03) || (c->x86 == 0x6 && c->x86_model >= 0x0e))
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
	if (c->x86 >= 6 && !cpu_has(c, X86_FEATURE_IA64))
		c->microcode = intel_get_microcode_revision();

	if ((cpu_has(c, X86_FEATURE_SPEC_CTRL) || cpu_has(c, X86_FEATURE_INTEL_STIBP) ||
	     cpu_has(c, X86_FEATURE_IBRS) || cpu_has(c, X86_FEATURE_IBPB) ||
	     cpu_has(c, X86_FEATURE_STIBP)) && bad_spectre_microcode(c)) {
		pr_warn("Intel Spectre v2 broken microcode detected; disabling Speculation Control\n");
		setup_clear_cpu_cap(X86_FEATURE_IBRS);
		setup_clear_cpu_cap(X86_FEATURE_IBPB);
		setup_clear_cpu_cap(X86_FEATURE_STIBP);
		setup_clear_cpu_cap(X86_FEATURE_SPEC_CTRL);
		setup_clear_cpu_cap(X86_FEATURE_MSR_SPEC_CTRL);
		setup_clear_cpu_cap(X86_FEATURE_INTEL_STIBP);
		setup_clear_cpu_cap(X86_FEATURE_SSBD);
		setup_clear_cpu_cap(X86_FEATURE_SPEC_CTRL_SSBD);
	}

	/* Atom erratum AAE44: large pages may corrupt TLB entries without new microcode. */
	if (c->x86 == 6 && c->x86_model == 0x1c && c->x86_stepping <= 2 && c->microcode < 0x20e) {
		pr_warn("Atom PSE erratum detected, BIOS microcode update recommended\n");
		clear_cpu_cap(c, X86_FEATURE_PSE);
	}

	set_cpu_cap(c, X86_FEATURE_SYSENTER32);
	if (c->x86 == 15 && c->x86_model == 3 && (c->x86_stepping == 3 || c->x86_stepping == 4))
		c->x86_phys_bits = 36;

	/* Invariant TSC. */
	if (c->x86_power & (1 << 8)) {
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
	}
	if (c->x86 == 6) {
		switch (c->x86_model) {
		case 0x27: case 0x35: case 0x4a: case 0x75:
			set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC_S3);
			break;
		default:
			break;
		}
		/* PAT is broken on these early family-6 parts. */
		if (c->x86_model < 15)
			clear_cpu_cap(c, X86_FEATURE_PAT);
	}

	if (c->x86 > 6 || (c->x86 == 6 && c->x86_model >= 0xd)) {
		if (!(rdmsrl(MSR_IA32_MISC_ENABLE) & MSR_IA32_MISC_ENABLE_FAST_STRING)) {
			pr_info("Disabled fast string operations\n");
			setup_clear_cpu_cap(X86_FEATURE_REP_GOOD);
			setup_clear_cpu_cap(X86_FEATURE_ERMS);
		}
	}
	if (c->x86 == 5 && c->x86_model == 9) {
		pr_info("Disabling PGE capability bit\n");
		setup_clear_cpu_cap(X86_FEATURE_PGE);
	}
	if (c->cpuid_level >= 0x00000001) {
		struct cpuid_regs r = cpuid_leaf(1);
		if (r.edx & (1u << 28))
			c->x86_coreid_bits = (u8)count_order((r.ebx >> 16) & 0xff);
	}

	check_mpx_erratum(c);

	/* Self-snoop is unreliable on these models (whatever the family). */
	switch (c->x86_model) {
	case 0x0e: case 0x0f: case 0x16: case 0x17: case 0x1a: case 0x1d:
	case 0x1e: case 0x1f: case 0x25: case 0x2a: case 0x2c: case 0x2e:
		setup_clear_cpu_cap(X86_FEATURE_SELFSNOOP);
		break;
	default:
		break;
	}

	if (detect_extended_topology_early(c) < 0)
		detect_ht_early(c);
}

/* --- shared with Centaur and Zhaoxin -------------------------------------------------- */

void init_vmx_caps(struct cpuinfo_x86 *c, bool intel)
{
	if (!cpu_has(c, X86_FEATURE_VMX))
		return;
	if (intel) {
		clear_cpu_cap(c, X86_FEATURE_TPR_SHADOW);
		clear_cpu_cap(c, X86_FEATURE_VNMI);
		clear_cpu_cap(c, X86_FEATURE_FLEXPRIORITY);
		clear_cpu_cap(c, X86_FEATURE_EPT);
		clear_cpu_cap(c, X86_FEATURE_VPID);
		clear_cpu_cap(c, X86_FEATURE_EPT_AD);
	}

	u64 v = rdmsrl(MSR_IA32_VMX_PROCBASED_CTLS);
	u32 ctl = (u32)v | (u32)(v >> 32);
	if (ctl & CPU_BASED_TPR_SHADOW)
		set_cpu_cap(c, X86_FEATURE_TPR_SHADOW);
	if (ctl & (1u << 22))
		set_cpu_cap(c, X86_FEATURE_VNMI);
	if (ctl & CPU_BASED_ACTIVATE_SECONDARY_CONTROLS) {
		u64 v2 = rdmsrl(MSR_IA32_VMX_PROCBASED_CTLS2);
		u32 ctl2 = (u32)v2 | (u32)(v2 >> 32);
		if ((ctl2 & SECONDARY_EXEC_VIRTUALIZE_APIC_ACCESSES) && (ctl & CPU_BASED_TPR_SHADOW))
			set_cpu_cap(c, X86_FEATURE_FLEXPRIORITY);
		if (ctl2 & SECONDARY_EXEC_ENABLE_EPT)
			set_cpu_cap(c, X86_FEATURE_EPT);
		if (ctl2 & SECONDARY_EXEC_ENABLE_VPID)
			set_cpu_cap(c, X86_FEATURE_VPID);
	}
	if (intel && cpu_has(c, X86_FEATURE_EPT)) {
		if ((u32)rdmsrl(MSR_IA32_VMX_EPT_VPID_CAP) & VMX_EPT_AD_BIT)
			set_cpu_cap(c, X86_FEATURE_EPT_AD);
	}
}

void init_arch_perfmon(struct cpuinfo_x86 *c)
{
	if (c->cpuid_level <= 9)
		return;
	u32 eax = cpuid_leaf(0xa).eax;
	if ((eax & 0xff) && ((eax >> 8) & 0xff) > 1)
		set_cpu_cap(c, X86_FEATURE_ARCH_PERFMON);
}

/* --- memory encryption ---------------------------------------------------------------- */

enum { MKTME_ENABLED = 0, MKTME_DISABLED = 1, MKTME_UNINITIALIZED = 2 };
static int mktme_status = MKTME_UNINITIALIZED;
static u64 tme_activate_cpu0;

static void detect_tme(struct cpuinfo_x86 *c)
{
	u64 tme_activate = rdmsrl(MSR_IA32_TME_ACTIVATE);

	if (mktme_status != MKTME_UNINITIALIZED) {
		if (tme_activate != tme_activate_cpu0) {
			/* Broken firmware: the key set-up must match on every CPU. */
			pr_err_once("x86/tme: configuration is inconsistent between CPUs\n");
			pr_err_once("x86/tme: MKTME is not usable\n");
			mktme_status = MKTME_DISABLED;
		}
	} else {
		tme_activate_cpu0 = tme_activate;
	}

	if (!TME_ACTIVATE_LOCKED(tme_activate) || !TME_ACTIVATE_ENABLED(tme_activate)) {
		pr_info_once("x86/tme: not enabled by BIOS\n");
		mktme_status = MKTME_DISABLED;
		return;
	}

	if (mktme_status != MKTME_UNINITIALIZED)
		goto detect_keyid_bits;

	pr_info("x86/tme: enabled by BIOS\n");
	if (TME_ACTIVATE_POLICY(tme_activate))
		pr_warn("x86/tme: Unknown policy is active: %#llx\n",
			(unsigned long long)TME_ACTIVATE_POLICY(tme_activate));
	if (!(TME_ACTIVATE_CRYPTO_ALGS(tme_activate) & TME_ACTIVATE_CRYPTO_AES_XTS_128)) {
		pr_err("x86/mktme: No known encryption algorithm is supported: %#llx\n",
		       (unsigned long long)TME_ACTIVATE_CRYPTO_ALGS(tme_activate));
		mktme_status = MKTME_DISABLED;
	}

detect_keyid_bits: {
	unsigned int keyid_bits = (unsigned int)TME_ACTIVATE_KEYID_BITS(tme_activate);
	unsigned int nr_keyids = (1u << keyid_bits) - 1;
	if (nr_keyids) {
		pr_info_once("x86/mktme: enabled by BIOS\n");
		pr_info_once("x86/mktme: %d KeyIDs available\n", (int)nr_keyids);
	} else {
		pr_info_once("x86/mktme: disabled by BIOS\n");
	}
	if (mktme_status == MKTME_UNINITIALIZED)
		mktme_status = MKTME_ENABLED;
	/* The key-ID bits are taken from the top of the physical address. */
	c->x86_phys_bits -= (u8)keyid_bits;
}
}

/* --- miscellaneous features ----------------------------------------------------------- */

static DEFINE_PER_CPU(u64, msr_misc_features_shadow);
#define HWCAP2_RING3MWAIT (1UL << 0)

static void init_intel_misc_features(struct cpuinfo_x86 *c)
{
	u64 msr;
	if (rdmsrl_safe(MSR_MISC_FEATURES_ENABLES, &msr))
		return;

	this_cpu_write(msr_misc_features_shadow, 0);
	if (!rdmsrl_safe(MSR_PLATFORM_INFO, &msr) && (msr & MSR_PLATFORM_INFO_CPUID_FAULT))
		set_cpu_cap(c, X86_FEATURE_CPUID_FAULT);

	/* Ring-3 MONITOR/MWAIT on the Xeon Phi models. */
	if (c->x86 == 6 && (c->x86_model == 0x57 || c->x86_model == 0x85) && !ring3mwait_disabled) {
		set_cpu_cap(c, X86_FEATURE_RING3MWAIT);
		this_cpu_write(msr_misc_features_shadow,
			       this_cpu_read(msr_misc_features_shadow) |
				       (1ULL << MSR_MISC_FEATURES_ENABLES_RING3MWAIT_BIT));
		if (c == &boot_cpu_data)
			elf_hwcap2 |= HWCAP2_RING3MWAIT;
	}
	wrmsrl(MSR_MISC_FEATURES_ENABLES, this_cpu_read(msr_misc_features_shadow));
}

enum tsx_ctrl_states { TSX_CTRL_ENABLE, TSX_CTRL_DISABLE, TSX_CTRL_NOT_SUPPORTED };
extern int tsx_ctrl_state;

static void init_intel(struct cpuinfo_x86 *c)
{
	early_init_intel(c);
	detect_extended_topology(c);
	if (!cpu_has(c, X86_FEATURE_XTOPOLOGY))
		detect_num_cpu_cores(c);

	init_intel_cacheinfo(c);
	init_arch_perfmon(c);
	set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);

	if (boot_cpu_has(X86_FEATURE_DS)) {
		u64 misc = rdmsrl(MSR_IA32_MISC_ENABLE);
		if (!(misc & MSR_IA32_MISC_ENABLE_BTS_UNAVAIL))
			set_cpu_cap(c, X86_FEATURE_BTS);
		if (!(misc & MSR_IA32_MISC_ENABLE_PEBS_UNAVAIL))
			set_cpu_cap(c, X86_FEATURE_PEBS);
	}

	if (c->x86 == 6 && boot_cpu_has(X86_FEATURE_CLFLUSH) &&
	    (c->x86_model == 29 || c->x86_model == 46 || c->x86_model == 47))
		set_cpu_bug(c, X86_BUG_CLFLUSH_MONITOR);
	if (c->x86 == 6 && boot_cpu_has(X86_FEATURE_MWAIT) && c->x86_model == 0x5c)
		set_cpu_bug(c, X86_BUG_MONITOR);
	if (c->x86 == 15)
		c->x86_cache_alignment = c->x86_clflush_size * 2;
	if (c->x86 == 6)
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);

	int cpu = smp_processor_id();
	int node = numa_cpu_node(cpu);
	if (node < 0 || !node_online(node))
		node = cpu_to_node(cpu);
	numa_set_node(cpu, node);

	init_vmx_caps(c, true);
	if (cpu_has(c, X86_FEATURE_TME))
		detect_tme(c);
	init_intel_misc_features(c);

	if (tsx_ctrl_state == TSX_CTRL_ENABLE)
		tsx_enable();
	else if (tsx_ctrl_state == TSX_CTRL_DISABLE)
		tsx_disable();
}

/* --- TLB description ------------------------------------------------------------------ */

enum _tlb_table_type {
	TLB_INST_4K = 0x01,
	TLB_INST_4M = 0x02,
	TLB_INST_2M_4M = 0x03,
	TLB_INST_ALL = 0x05,
	TLB_INST_1G = 0x06,
	TLB_DATA_4K = 0x11,
	TLB_DATA_4M = 0x12,
	TLB_DATA_2M_4M = 0x13,
	TLB_DATA_4K_4M = 0x14,
	TLB_DATA_1G = 0x16,
	TLB_DATA0_4K = 0x21,
	TLB_DATA0_4M = 0x22,
	TLB_DATA0_2M_4M = 0x23,
	STLB_4K = 0x41,
	STLB_4K_2M = 0x42,
};

static const struct _tlb_table {
	u8 descriptor;
	u8 tlb_type;
	u32 entries;
	const char *info;
} intel_tlb_table[] = {
	{ 0x01, TLB_INST_4K, 32, " TLB_INST 4 KByte pages, 4-way set associative" },
	{ 0x02, TLB_INST_4M, 2, " TLB_INST 4 MByte pages, full associative" },
	{ 0x03, TLB_DATA_4K, 64, " TLB_DATA 4 KByte pages, 4-way set associative" },
	{ 0x04, TLB_DATA_4M, 8, " TLB_DATA 4 MByte pages, 4-way set associative" },
	{ 0x05, TLB_DATA_4M, 32, " TLB_DATA 4 MByte pages, 4-way set associative" },
	{ 0x0b, TLB_INST_4M, 4, " TLB_INST 4 MByte pages, 4-way set associative" },
	{ 0x4f, TLB_INST_4K, 32, " TLB_INST 4 KByte pages" },
	{ 0x50, TLB_INST_ALL, 64, " TLB_INST 4 KByte and 2-MByte or 4-MByte pages" },
	{ 0x51, TLB_INST_ALL, 128, " TLB_INST 4 KByte and 2-MByte or 4-MByte pages" },
	{ 0x52, TLB_INST_ALL, 256, " TLB_INST 4 KByte and 2-MByte or 4-MByte pages" },
	{ 0x55, TLB_INST_2M_4M, 7, " TLB_INST 2-MByte or 4-MByte pages, fully associative" },
	{ 0x56, TLB_DATA0_4M, 16, " TLB_DATA0 4 MByte pages, 4-way set associative" },
	{ 0x57, TLB_DATA0_4K, 16, " TLB_DATA0 4 KByte pages, 4-way associative" },
	{ 0x59, TLB_DATA0_4K, 16, " TLB_DATA0 4 KByte pages, fully associative" },
	{ 0x5a, TLB_DATA0_2M_4M, 32, " TLB_DATA0 2-MByte or 4 MByte pages, 4-way set associative" },
	{ 0x5b, TLB_DATA_4K_4M, 64, " TLB_DATA 4 KByte and 4 MByte pages" },
	{ 0x5c, TLB_DATA_4K_4M, 128, " TLB_DATA 4 KByte and 4 MByte pages" },
	{ 0x5d, TLB_DATA_4K_4M, 256, " TLB_DATA 4 KByte and 4 MByte pages" },
	{ 0x61, TLB_INST_4K, 48, " TLB_INST 4 KByte pages, full associative" },
	{ 0x63, TLB_DATA_1G, 4, " TLB_DATA 1 GByte pages, 4-way set associative" },
	{ 0x6b, TLB_DATA_4K, 256, " TLB_DATA 4 KByte pages, 8-way associative" },
	{ 0x6c, TLB_DATA_2M_4M, 128, " TLB_DATA 2 MByte or 4 MByte pages, 8-way associative" },
	{ 0x6d, TLB_DATA_1G, 16, " TLB_DATA 1 GByte pages, fully associative" },
	{ 0x76, TLB_INST_2M_4M, 8, " TLB_INST 2-MByte or 4-MByte pages, fully associative" },
	{ 0xb0, TLB_INST_4K, 128, " TLB_INST 4 KByte pages, 4-way set associative" },
	{ 0xb1, TLB_INST_2M_4M, 4, " TLB_INST 2M pages, 4-way, 8 entries or 4M pages, 4-way entries" },
	{ 0xb2, TLB_INST_4K, 64, " TLB_INST 4KByte pages, 4-way set associative" },
	{ 0xb3, TLB_DATA_4K, 128, " TLB_DATA 4 KByte pages, 4-way set associative" },
	{ 0xb4, TLB_DATA_4K, 256, " TLB_DATA 4 KByte pages, 4-way associative" },
	{ 0xb5, TLB_INST_4K, 64, " TLB_INST 4 KByte pages, 8-way set associative" },
	{ 0xb6, TLB_INST_4K, 128, " TLB_INST 4 KByte pages, 8-way set associative" },
	{ 0xba, TLB_DATA_4K, 64, " TLB_DATA 4 KByte pages, 4-way associative" },
	{ 0xc0, TLB_DATA_4K_4M, 8, " TLB_DATA 4 KByte and 4 MByte pages, 4-way associative" },
	{ 0xc1, STLB_4K_2M, 1024, " STLB 4 KByte and 2 MByte pages, 8-way associative" },
	{ 0xc2, TLB_DATA_2M_4M, 16, " TLB_DATA 2 MByte/4MByte pages, 4-way associative" },
	{ 0xca, STLB_4K, 512, " STLB 4 KByte pages, 4-way associative" },
	{ 0x00, 0, 0, nullptr },
};
static_assert(ARRAY_SIZE(intel_tlb_table) == 37);

static void raise(u16 &counter, u32 entries)
{
	if (counter < entries)
		counter = (u16)entries;
}

static void intel_tlb_lookup(const unsigned char desc)
{
	if (desc == 0)
		return;
	const _tlb_table *t = intel_tlb_table;
	while (t->descriptor && t->descriptor != desc)
		t++;
	if (!t->descriptor)
		return;

	u32 n = t->entries;
	switch (t->tlb_type) {
	case STLB_4K:
		raise(tlb_lli_4k, n); raise(tlb_lld_4k, n);
		break;
	case STLB_4K_2M:
		raise(tlb_lli_4k, n); raise(tlb_lld_4k, n); raise(tlb_lli_2m, n);
		raise(tlb_lld_2m, n); raise(tlb_lli_4m, n); raise(tlb_lld_4m, n);
		break;
	case TLB_INST_ALL:
		raise(tlb_lli_4k, n); raise(tlb_lli_2m, n); raise(tlb_lli_4m, n);
		break;
	case TLB_INST_4K:
		raise(tlb_lli_4k, n);
		break;
	case TLB_INST_4M:
		raise(tlb_lli_4m, n);
		break;
	case TLB_INST_2M_4M:
		raise(tlb_lli_2m, n); raise(tlb_lli_4m, n);
		break;
	case TLB_DATA_4K:
	case TLB_DATA0_4K:
		raise(tlb_lld_4k, n);
		break;
	case TLB_DATA_4M:
	case TLB_DATA0_4M:
		raise(tlb_lld_4m, n);
		break;
	case TLB_DATA_2M_4M:
	case TLB_DATA0_2M_4M:
		raise(tlb_lld_2m, n); raise(tlb_lld_4m, n);
		break;
	case TLB_DATA_4K_4M:
		raise(tlb_lld_4k, n); raise(tlb_lld_4m, n);
		break;
	case TLB_DATA_1G:
		raise(tlb_lld_1g, n);
		break;
	default:
		break;
	}
}

void intel_detect_tlb(struct cpuinfo_x86 *c)
{
	if (c->cpuid_level < 2)
		return;
	unsigned int n = cpuid_leaf(2).eax & 0xff;
	for (unsigned int i = 0; i < n; i++) {
		struct cpuid_regs r = cpuid_leaf(2);
		u32 regs[4] = { r.eax, r.ebx, r.ecx, r.edx };
		/* A register with bit 31 set holds no descriptors (EDX is always used). */
		for (unsigned int j = 0; j < 3; j++)
			if (regs[j] >> 31)
				regs[j] = 0;
		const unsigned char *desc = (const unsigned char *)regs;
		for (unsigned int j = 1; j < 16; j++)
			intel_tlb_lookup(desc[j]);
	}
}

const struct cpu_dev intel_cpu_dev = {
	.c_vendor = "Intel",
	.c_ident = { "GenuineIntel", nullptr },
	.c_early_init = early_init_intel,
	.c_bsp_init = nullptr,
	.c_init = init_intel,
	.c_identify = nullptr,
	.c_detect_tlb = intel_detect_tlb,
	.c_x86_vendor = X86_VENDOR_INTEL,
};
