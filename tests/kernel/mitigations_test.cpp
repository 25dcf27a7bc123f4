/*
 * Speculation mitigations: the vulnerability bits decided for made-up CPUs, the retpoline
 * flavour, the "mitigations=" switch, and the vulnerability report texts, both for the running
 * CPU and for chosen states.
 */
#include <quarn/ktest.h>
#include <quarn/string.h>
#include <quarn/cpu_smt.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/nospec-branch.h>
#include <asm/spec-ctrl.h>
#include "../../arch/x86/kernel/cpu/cpu.h"

static char report[4096];

/* Runs a body against a modified boot record and forced mask, restoring both afterwards. */
struct boot_record_saver {
	struct cpuinfo_x86 saved;
	u32 saved_set[NCAPINTS + NBUGINTS];
	boot_record_saver()
	{
		memcpy(&saved, &boot_cpu_data, sizeof(saved));
		memcpy(saved_set, cpu_caps_set, sizeof(saved_set));
	}
	~boot_record_saver()
	{
		memcpy(&boot_cpu_data, &saved, sizeof(saved));
		memcpy(cpu_caps_set, saved_set, sizeof(saved_set));
	}
};

static void make_cpu(u8 vendor, u8 family, u8 model, u8 stepping, bool rdrand)
{
	memset(boot_cpu_data.x86_capability, 0, sizeof(boot_cpu_data.x86_capability));
	boot_cpu_data.x86_vendor = vendor;
	boot_cpu_data.x86 = family;
	boot_cpu_data.x86_model = model;
	boot_cpu_data.x86_stepping = stepping;
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_FPU);
	if (rdrand)
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_RDRAND);
}

#define B(x) (1u << (X86_BUG_##x - X86_BUG(0)))
static u32 bug_word(void)
{
	return boot_cpu_data.x86_capability[NCAPINTS];
}

static void bug_bits_for_cpu_models(struct ktest *t)
{
	static const struct {
		u8 vendor, family, model, stepping;
		bool rdrand;
		u32 bugs;
	} cases[] = {
		/* Old AMD: only the Spectre variants. */
		{ X86_VENDOR_AMD, 0xf, 0x6b, 1, false, B(SPECTRE_V1) | B(SPECTRE_V2) },
		/* Newer AMD without the "not affected by SSB" bit: store bypass too. */
		{ X86_VENDOR_AMD, 0x17, 0x01, 1, true, B(SPECTRE_V1) | B(SPECTRE_V2) | B(SPEC_STORE_BYPASS) },
		/* Skylake client: everything, SRBDS through RDRAND. */
		{ X86_VENDOR_INTEL, 6, 0x5e, 3, true,
		  B(ITLB_MULTIHIT) | B(SPECTRE_V1) | B(SPECTRE_V2) | B(SPEC_STORE_BYPASS) | B(MDS) | B(SWAPGS) |
			  B(SRBDS) | B(CPU_MELTDOWN) | B(L1TF) },
		/* Same model without RDRAND/RDSEED: no SRBDS. */
		{ X86_VENDOR_INTEL, 6, 0x5e, 3, false,
		  B(ITLB_MULTIHIT) | B(SPECTRE_V1) | B(SPECTRE_V2) | B(SPEC_STORE_BYPASS) | B(MDS) | B(SWAPGS) |
			  B(CPU_MELTDOWN) | B(L1TF) },
		/* Kaby Lake stepping 13 is past the SRBDS stepping range, 12 is inside it. */
		{ X86_VENDOR_INTEL, 6, 0x8e, 13, true,
		  B(ITLB_MULTIHIT) | B(SPECTRE_V1) | B(SPECTRE_V2) | B(SPEC_STORE_BYPASS) | B(MDS) | B(SWAPGS) |
			  B(CPU_MELTDOWN) | B(L1TF) },
		{ X86_VENDOR_INTEL, 6, 0x8e, 12, true,
		  B(ITLB_MULTIHIT) | B(SPECTRE_V1) | B(SPECTRE_V2) | B(SPEC_STORE_BYPASS) | B(MDS) | B(SWAPGS) |
			  B(SRBDS) | B(CPU_MELTDOWN) | B(L1TF) },
		/* Silvermont: MSBDS only, no SSB, no L1TF, no SWAPGS, no iTLB multihit. */
		{ X86_VENDOR_INTEL, 6, 0x37, 1, false,
		  B(SPECTRE_V1) | B(SPECTRE_V2) | B(MDS) | B(MSBDS_ONLY) | B(CPU_MELTDOWN) },
		/* Goldmont: no MDS, no L1TF, no SWAPGS. */
		{ X86_VENDOR_INTEL, 6, 0x5c, 1, false,
		  B(SPECTRE_V1) | B(SPECTRE_V2) | B(SPEC_STORE_BYPASS) | B(CPU_MELTDOWN) },
		/* In-order Atom: no speculation, only iTLB multihit would remain but it is excluded too. */
		{ X86_VENDOR_INTEL, 6, 0x1c, 1, false, 0 },
		/* Family 4: nothing that depends on speculation. */
		{ X86_VENDOR_INTEL, 4, 0x08, 0, false, B(ITLB_MULTIHIT) },
		/* Zhaoxin family 7: no Spectre v2, the rest applies. */
		{ X86_VENDOR_ZHAOXIN, 7, 0x3b, 0, false,
		  B(ITLB_MULTIHIT) | B(SPECTRE_V1) | B(SPEC_STORE_BYPASS) | B(MDS) | B(SWAPGS) | B(CPU_MELTDOWN) |
			  B(L1TF) },
	};

	for (const auto &c : cases) {
		boot_record_saver saver;
		make_cpu(c.vendor, c.family, c.model, c.stepping, c.rdrand);
		cpu_set_bug_bits(&boot_cpu_data);
		u32 got = bug_word();
		if (!KEXPECT_EQ(t, got, c.bugs))
			pr_info("  vendor %u family %#x model %#x stepping %u rdrand %d\n", c.vendor, c.family,
				c.model, c.stepping, c.rdrand);
	}
}

static void bug_bits_amd_ssb_no(struct ktest *t)
{
	boot_record_saver saver;
	make_cpu(X86_VENDOR_AMD, 0x17, 0x31, 0, false);
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_AMD_SSB_NO);
	cpu_set_bug_bits(&boot_cpu_data);
	KEXPECT_EQ(t, bug_word(), B(SPECTRE_V1) | B(SPECTRE_V2));
}

static void retpoline_flavour(struct ktest *t)
{
	boot_record_saver saver;
	make_cpu(X86_VENDOR_AMD, 0x17, 1, 1, false);
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_LFENCE_RDTSC);
	KEXPECT_EQ(t, spectre_v2_select_retpoline(), SPECTRE_V2_LFENCE);
	make_cpu(X86_VENDOR_HYGON, 0x18, 1, 1, false);
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_LFENCE_RDTSC);
	KEXPECT_EQ(t, spectre_v2_select_retpoline(), SPECTRE_V2_LFENCE);
	/* AMD without a serialising LFENCE falls back to the generic thunks. */
	make_cpu(X86_VENDOR_AMD, 0x17, 1, 1, false);
	KEXPECT_EQ(t, spectre_v2_select_retpoline(), SPECTRE_V2_RETPOLINE);
	/* Intel: retpolines even with LFENCE serialising. */
	make_cpu(X86_VENDOR_INTEL, 6, 0x5e, 3, false);
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_LFENCE_RDTSC);
	KEXPECT_EQ(t, spectre_v2_select_retpoline(), SPECTRE_V2_RETPOLINE);
}

static void mitigations_option(struct ktest *t)
{
	bool was_off = cpu_mitigations_off();
	bool was_nosmt = cpu_mitigations_auto_nosmt();

	mitigations_parse_cmdline("off");
	KEXPECT_TRUE(t, cpu_mitigations_off());
	mitigations_parse_cmdline("auto,nosmt");
	KEXPECT_TRUE(t, cpu_mitigations_auto_nosmt());
	KEXPECT_FALSE(t, cpu_mitigations_off());
	/* Not exactly a known value: reported and the setting stays. */
	mitigations_parse_cmdline("auto, nosmt");
	KEXPECT_TRUE(t, cpu_mitigations_auto_nosmt());
	mitigations_parse_cmdline("auto");
	KEXPECT_FALSE(t, cpu_mitigations_auto_nosmt());
	KEXPECT_FALSE(t, cpu_mitigations_off());

	mitigations_parse_cmdline(was_off ? "off" : was_nosmt ? "auto,nosmt" : "auto");
}

/* The running CPU: each report agrees with the bug bits and the chosen state. */
static void reports_running_cpu(struct ktest *t)
{
	static const struct {
		ssize_t (*show)(struct device *, struct device_attribute *, char *);
		unsigned int bug;
	} files[] = {
		{ cpu_show_meltdown, X86_BUG_CPU_MELTDOWN },   { cpu_show_spectre_v1, X86_BUG_SPECTRE_V1 },
		{ cpu_show_spectre_v2, X86_BUG_SPECTRE_V2 },   { cpu_show_spec_store_bypass, X86_BUG_SPEC_STORE_BYPASS },
		{ cpu_show_l1tf, X86_BUG_L1TF },               { cpu_show_mds, X86_BUG_MDS },
		{ cpu_show_tsx_async_abort, X86_BUG_TAA },     { cpu_show_itlb_multihit, X86_BUG_ITLB_MULTIHIT },
		{ cpu_show_srbds, X86_BUG_SRBDS },
	};
	for (const auto &f : files) {
		ssize_t n = f.show(nullptr, nullptr, report);
		KEXPECT_EQ(t, n, (ssize_t)strlen(report));
		KEXPECT_EQ(t, report[n - 1], '\n');
		if (!boot_cpu_has_bug(f.bug))
			KEXPECT_STREQ(t, report, "Not affected\n");
		else
			KEXPECT_NE(t, strcmp(report, "Not affected\n"), 0);
	}

	/* With "mitigations=off" nothing below was chosen. */
	if (cpu_mitigations_off()) {
		KEXPECT_EQ(t, spectre_v2_enabled, SPECTRE_V2_NONE);
		KEXPECT_EQ(t, mds_mitigation, MDS_MITIGATION_OFF);
		KEXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_RETPOLINE));
		return;
	}

	if (boot_cpu_has_bug(X86_BUG_SPECTRE_V2)) {
		cpu_show_spectre_v2(nullptr, nullptr, report);
		const char *mode = spectre_v2_strings[spectre_v2_enabled];
		KEXPECT_EQ(t, strncmp(report, mode, strlen(mode)), 0);
		KEXPECT_TRUE(t, strstr(report, ", RSB filling") != nullptr);
	}

	/* The boot CPUs the tests run on: old AMD gets LFENCE, Intel retpolines. */
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD && boot_cpu_data.x86 == 0xf) {
		KEXPECT_EQ(t, spectre_v2_enabled, SPECTRE_V2_LFENCE);
		KEXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_RETPOLINE));
		KEXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_RETPOLINE_LFENCE));
		cpu_show_meltdown(nullptr, nullptr, report);
		KEXPECT_STREQ(t, report, "Not affected\n");
		cpu_show_spectre_v1(nullptr, nullptr, report);
		KEXPECT_STREQ(t, report, "Mitigation: usercopy/swapgs barriers and __user pointer sanitization\n");
		/* Without SMAP the kernel-entry SWAPGS gets its fence. */
		KEXPECT_EQ(t, boot_cpu_has(X86_FEATURE_FENCE_SWAPGS_KERNEL), !boot_cpu_has(X86_FEATURE_SMAP));
	}
	if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && boot_cpu_data.x86 == 6 && boot_cpu_data.x86_model == 0x5e) {
		KEXPECT_EQ(t, spectre_v2_enabled, SPECTRE_V2_RETPOLINE);
		KEXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_RETPOLINE));
		KEXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_RETPOLINE_LFENCE));
		KEXPECT_GE(t, boot_cpu_data.x86_cache_bits, 44);
		cpu_show_mds(nullptr, nullptr, report);
		if (!boot_cpu_has(X86_FEATURE_MD_CLEAR))
			KEXPECT_EQ(t, mds_mitigation, MDS_MITIGATION_VMWERV);
		KEXPECT_EQ(t, strncmp(report, mds_strings[mds_mitigation], strlen(mds_strings[mds_mitigation])), 0);
	}
}

/* Chosen states, with the boot record and state variables restored afterwards. */
static void reports_chosen_states(struct ktest *t)
{
	boot_record_saver saver;
	auto saved_v2 = spectre_v2_enabled;
	auto saved_stibp = spectre_v2_user_stibp;
	auto saved_mds = mds_mitigation;
	auto saved_vmx = l1tf_vmx_mitigation;
	auto saved_taa = taa_mitigation;
	bool saved_itlb = itlb_multihit_kvm_mitigation;
	bool saved_bad = spectre_v2_bad_module;

	make_cpu(X86_VENDOR_INTEL, 6, 0x5e, 3, false);
	set_cpu_bug(&boot_cpu_data, X86_BUG_SPECTRE_V2);
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_RSB_CTXSW);
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_USE_IBRS_FW);
	spectre_v2_enabled = SPECTRE_V2_RETPOLINE;
	spectre_v2_user_stibp = SPECTRE_V2_USER_STRICT_PREFERRED;
	spectre_v2_bad_module = true;
	cpu_show_spectre_v2(nullptr, nullptr, report);
	KEXPECT_STREQ(t, report, "Mitigation: Retpolines, IBRS_FW, STIBP: always-on, RSB filling - vulnerable module loaded\n");

	/* eIBRS: no STIBP part; without IBPB no IBPB part. */
	spectre_v2_enabled = SPECTRE_V2_EIBRS;
	spectre_v2_bad_module = false;
	clear_cpu_cap(&boot_cpu_data, X86_FEATURE_USE_IBRS_FW);
	cpu_show_spectre_v2(nullptr, nullptr, report);
	KEXPECT_STREQ(t, report, "Mitigation: Enhanced IBRS, RSB filling\n");

	/* IBPB present but neither key on. */
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_IBPB);
	if (!static_key_enabled(&switch_mm_always_ibpb) && !static_key_enabled(&switch_mm_cond_ibpb)) {
		spectre_v2_enabled = SPECTRE_V2_NONE;
		spectre_v2_user_stibp = SPECTRE_V2_USER_NONE;
		clear_cpu_cap(&boot_cpu_data, X86_FEATURE_RSB_CTXSW);
		cpu_show_spectre_v2(nullptr, nullptr, report);
		KEXPECT_STREQ(t, report, "Vulnerable, IBPB: disabled, STIBP: disabled\n");
	}

	/* MDS under a hypervisor and with MSBDS only. */
	set_cpu_bug(&boot_cpu_data, X86_BUG_MDS);
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_HYPERVISOR);
	mds_mitigation = MDS_MITIGATION_FULL;
	cpu_show_mds(nullptr, nullptr, report);
	KEXPECT_STREQ(t, report, "Mitigation: Clear CPU buffers; SMT Host state unknown\n");
	clear_cpu_cap(&boot_cpu_data, X86_FEATURE_HYPERVISOR);
	set_cpu_bug(&boot_cpu_data, X86_BUG_MSBDS_ONLY);
	mds_mitigation = MDS_MITIGATION_OFF;
	cpu_show_mds(nullptr, nullptr, report);
	KEXPECT_STREQ(t, report, "Vulnerable; SMT vulnerable\n");
	mds_mitigation = MDS_MITIGATION_VMWERV;
	cpu_show_mds(nullptr, nullptr, report);
	KEXPECT_STREQ(t, report, sched_smt_active() ? "Vulnerable: Clear CPU buffers attempted, no microcode; SMT mitigated\n"
						    : "Vulnerable: Clear CPU buffers attempted, no microcode; SMT disabled\n");

	/* L1TF: without PTE inversion vulnerable; with it, the VMX state decides the rest. */
	set_cpu_bug(&boot_cpu_data, X86_BUG_L1TF);
	cpu_show_l1tf(nullptr, nullptr, report);
	KEXPECT_STREQ(t, report, "Vulnerable\n");
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_L1TF_PTEINV);
	l1tf_vmx_mitigation = VMENTER_L1D_FLUSH_AUTO;
	cpu_show_l1tf(nullptr, nullptr, report);
	KEXPECT_STREQ(t, report, "Mitigation: PTE Inversion\n");
	l1tf_vmx_mitigation = VMENTER_L1D_FLUSH_EPT_DISABLED;
	cpu_show_l1tf(nullptr, nullptr, report);
	KEXPECT_STREQ(t, report, "Mitigation: PTE Inversion; VMX: EPT disabled\n");
	if (!sched_smt_active()) {
		l1tf_vmx_mitigation = VMENTER_L1D_FLUSH_COND;
		cpu_show_l1tf(nullptr, nullptr, report);
		KEXPECT_STREQ(t, report, "Mitigation: PTE Inversion; VMX: conditional cache flushes, SMT disabled\n");
	}

	/* TAA: TSX disabled prints the state alone. */
	set_cpu_bug(&boot_cpu_data, X86_BUG_TAA);
	taa_mitigation = TAA_MITIGATION_TSX_DISABLED;
	cpu_show_tsx_async_abort(nullptr, nullptr, report);
	KEXPECT_STREQ(t, report, "Mitigation: TSX disabled\n");

	/* iTLB multihit follows the hypervisor module's choice; an unknown bug is vulnerable. */
	set_cpu_bug(&boot_cpu_data, X86_BUG_ITLB_MULTIHIT);
	itlb_multihit_kvm_mitigation = true;
	cpu_show_itlb_multihit(nullptr, nullptr, report);
	KEXPECT_STREQ(t, report, "KVM: Mitigation: Split huge pages\n");
	set_cpu_bug(&boot_cpu_data, X86_BUG_CPU_MELTDOWN);
	cpu_show_meltdown(nullptr, nullptr, report);
	KEXPECT_STREQ(t, report, "Vulnerable\n");
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_PTI);
	cpu_show_meltdown(nullptr, nullptr, report);
	KEXPECT_STREQ(t, report, "Mitigation: PTI\n");
	set_cpu_bug(&boot_cpu_data, X86_BUG_F00F);
	cpu_show_common(nullptr, nullptr, report, X86_BUG_F00F);
	KEXPECT_STREQ(t, report, "Vulnerable\n");

	spectre_v2_enabled = saved_v2;
	spectre_v2_user_stibp = saved_stibp;
	mds_mitigation = saved_mds;
	l1tf_vmx_mitigation = saved_vmx;
	taa_mitigation = saved_taa;
	itlb_multihit_kvm_mitigation = saved_itlb;
	spectre_v2_bad_module = saved_bad;
}

static void retpoline_module_check(struct ktest *t)
{
	auto saved_v2 = spectre_v2_enabled;
	bool saved_bad = spectre_v2_bad_module;

	spectre_v2_enabled = SPECTRE_V2_NONE;
	KEXPECT_TRUE(t, retpoline_module_ok(false));
	KEXPECT_FALSE(t, spectre_v2_bad_module);
	spectre_v2_enabled = SPECTRE_V2_RETPOLINE;
	KEXPECT_TRUE(t, retpoline_module_ok(true));
	KEXPECT_FALSE(t, spectre_v2_bad_module);
	KEXPECT_FALSE(t, retpoline_module_ok(false));
	KEXPECT_TRUE(t, spectre_v2_bad_module);

	spectre_v2_enabled = saved_v2;
	spectre_v2_bad_module = saved_bad;
}

KTEST_SUITE(mitigations, KTEST_CASE(bug_bits_for_cpu_models), KTEST_CASE(bug_bits_amd_ssb_no),
	    KTEST_CASE(retpoline_flavour), KTEST_CASE(mitigations_option), KTEST_CASE(reports_running_cpu),
	    KTEST_CASE(reports_chosen_states), KTEST_CASE(retpoline_module_check));
