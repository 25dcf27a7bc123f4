/*
 * CPU bug checks and speculation mitigations: which speculative-execution vulnerabilities the
 * boot CPU has (from model tables and ARCH_CAPABILITIES), the boot-time choice of a mitigation
 * for each one (command line, defaults and CPU features), the MSR writers that keep every CPU in
 * line with that choice, and the "vulnerabilities" report texts.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/errno.h>
#include <quarn/spinlock.h>
#include <quarn/bootsteps.h>
#include <quarn/cpu_smt.h>
#include <quarn/sched.h>
#include <quarn/bitops.h>
#include <asm/processor.h>
#include <asm/alternative.h>
#include <asm/fpu/api.h>
#include <asm/cmdline.h>
#include <asm/cpu.h>
#include <asm/cpu_device_id.h>
#include <asm/hypervisor.h>
#include <asm/msr-index.h>
#include <asm/e820.h>
#include <asm/set_memory.h>
#include <asm/nospec-branch.h>
#include <asm/spec-ctrl.h>
#include "cpu.h"

/* --- state --------------------------------------------------------------------------- */

u64 x86_spec_ctrl_base;
u64 x86_spec_ctrl_mask = SPEC_CTRL_IBRS;
/* x86_amd_ls_cfg_base and x86_amd_ls_cfg_ssbd_mask are set up by the AMD CPU code. */

enum spectre_v1_mitigation spectre_v1_mitigation = SPECTRE_V1_MITIGATION_AUTO;
enum spectre_v2_mitigation spectre_v2_enabled = SPECTRE_V2_NONE;
enum spectre_v2_user_mitigation spectre_v2_user_ibpb = SPECTRE_V2_USER_NONE;
enum spectre_v2_user_mitigation spectre_v2_user_stibp = SPECTRE_V2_USER_NONE;
enum ssb_mitigation ssb_mode = SPEC_STORE_BYPASS_NONE;
enum l1tf_mitigations l1tf_mitigation = L1TF_MITIGATION_FLUSH;
enum mds_mitigations mds_mitigation = MDS_MITIGATION_FULL;
enum taa_mitigations taa_mitigation = TAA_MITIGATION_VERW;
enum srbds_mitigations srbds_mitigation = SRBDS_MITIGATION_FULL;
enum vmx_l1d_flush_state l1tf_vmx_mitigation = VMENTER_L1D_FLUSH_AUTO;
bool itlb_multihit_kvm_mitigation;
bool spectre_v2_bad_module;
bool mds_nosmt, taa_nosmt, srbds_off;

/* Serialises changes of the SPEC_CTRL base after boot (SMT switches). */
static DEFINE_SPINLOCK(spec_ctrl_mutex);

DEFINE_STATIC_KEY_FALSE(switch_mm_always_ibpb);
DEFINE_STATIC_KEY_FALSE(switch_mm_cond_ibpb);
DEFINE_STATIC_KEY_FALSE(switch_to_cond_stibp);
DEFINE_STATIC_KEY_FALSE(mds_user_clear);
DEFINE_STATIC_KEY_FALSE(mds_idle_clear);

const char *const spectre_v1_strings[] = {
	"Vulnerable: __user pointer sanitization and usercopy barriers only; no swapgs barriers",
	"Mitigation: usercopy/swapgs barriers and __user pointer sanitization",
};
const char *const spectre_v2_strings[] = {
	"Vulnerable",
	"Mitigation: Retpolines",
	"Mitigation: LFENCE",
	"Mitigation: Enhanced IBRS",
	"Mitigation: Enhanced IBRS + Retpolines",
	"Mitigation: Enhanced IBRS + LFENCE",
};
const char *const spectre_v2_user_strings[] = {
	"User space: Vulnerable",
	"User space: Mitigation: STIBP protection",
	"User space: Mitigation: STIBP always-on protection",
	"User space: Mitigation: STIBP via prctl",
	"User space: Mitigation: STIBP via seccomp and prctl",
};
const char *const ssb_strings[] = {
	"Vulnerable",
	"Mitigation: Speculative Store Bypass disabled",
	"Mitigation: Speculative Store Bypass disabled via prctl",
	"Mitigation: Speculative Store Bypass disabled via prctl and seccomp",
};
const char *const mds_strings[] = {
	"Vulnerable",
	"Mitigation: Clear CPU buffers",
	"Vulnerable: Clear CPU buffers attempted, no microcode",
};
const char *const taa_strings[] = {
	"Vulnerable",
	"Vulnerable: Clear CPU buffers attempted, no microcode",
	"Mitigation: Clear CPU buffers",
	"Mitigation: TSX disabled",
};
const char *const srbds_strings[] = {
	"Vulnerable",
	"Vulnerable: No microcode",
	"Mitigation: Microcode",
	"Mitigation: TSX disabled",
	"Unknown: Dependent on hypervisor status",
};
const char *const l1tf_vmx_states[] = {
	"auto", "vulnerable", "conditional cache flushes", "cache flushes", "EPT disabled",
	"flush not necessary",
};

/* --- vulnerability bits ---------------------------------------------------------------- */

#define NO_SPECULATION   (1UL << 0)
#define NO_MELTDOWN      (1UL << 1)
#define NO_SSB           (1UL << 2)
#define NO_L1TF          (1UL << 3)
#define NO_MDS           (1UL << 4)
#define MSBDS_ONLY       (1UL << 5)
#define NO_SWAPGS        (1UL << 6)
#define NO_ITLB_MULTIHIT (1UL << 7)
#define NO_SPECTRE_V2    (1UL << 8)

#define VULNWL(vendor, fam, model, data) X86_MATCH_VENDOR_FAM_MODEL(vendor, fam, model, data)
#define VULNWL_INTEL(model, data)        VULNWL(X86_VENDOR_INTEL, 6, model, data)

static const struct x86_cpu_id cpu_vuln_whitelist[] = {
	VULNWL(X86_VENDOR_ANY, 4, X86_MODEL_ANY, NO_SPECULATION),
	VULNWL(X86_VENDOR_CENTAUR, 5, X86_MODEL_ANY, NO_SPECULATION),
	VULNWL(X86_VENDOR_INTEL, 5, X86_MODEL_ANY, NO_SPECULATION),
	VULNWL(X86_VENDOR_NSC, 5, X86_MODEL_ANY, NO_SPECULATION),

	VULNWL_INTEL(0x36, NO_SPECULATION | NO_ITLB_MULTIHIT),
	VULNWL_INTEL(0x35, NO_SPECULATION | NO_ITLB_MULTIHIT),
	VULNWL_INTEL(0x27, NO_SPECULATION | NO_ITLB_MULTIHIT),
	VULNWL_INTEL(0x1C, NO_SPECULATION | NO_ITLB_MULTIHIT),
	VULNWL_INTEL(0x26, NO_SPECULATION | NO_ITLB_MULTIHIT),

	VULNWL_INTEL(0x37, NO_SSB | NO_L1TF | MSBDS_ONLY | NO_SWAPGS | NO_ITLB_MULTIHIT),
	VULNWL_INTEL(0x4D, NO_SSB | NO_L1TF | MSBDS_ONLY | NO_SWAPGS | NO_ITLB_MULTIHIT),
	VULNWL_INTEL(0x4A, NO_SSB | NO_L1TF | MSBDS_ONLY | NO_SWAPGS | NO_ITLB_MULTIHIT),
	VULNWL_INTEL(0x4C, NO_SSB | NO_L1TF | MSBDS_ONLY | NO_SWAPGS | NO_ITLB_MULTIHIT),
	VULNWL_INTEL(0x57, NO_SSB | NO_L1TF | MSBDS_ONLY | NO_SWAPGS | NO_ITLB_MULTIHIT),
	VULNWL_INTEL(0x85, NO_SSB | NO_L1TF | MSBDS_ONLY | NO_SWAPGS | NO_ITLB_MULTIHIT),

	VULNWL_INTEL(0x0E, NO_SSB),
	VULNWL_INTEL(0x5A, NO_L1TF | MSBDS_ONLY | NO_SWAPGS | NO_ITLB_MULTIHIT),
	VULNWL_INTEL(0x75, NO_L1TF | NO_SWAPGS | NO_ITLB_MULTIHIT),
	VULNWL_INTEL(0x5C, NO_MDS | NO_L1TF | NO_SWAPGS | NO_ITLB_MULTIHIT),
	VULNWL_INTEL(0x5F, NO_MDS | NO_L1TF | NO_SWAPGS | NO_ITLB_MULTIHIT),
	VULNWL_INTEL(0x7A, NO_MDS | NO_L1TF | NO_SWAPGS | NO_ITLB_MULTIHIT),
	VULNWL_INTEL(0x86, NO_ITLB_MULTIHIT),

	VULNWL(X86_VENDOR_AMD, 0x0f, X86_MODEL_ANY, NO_MELTDOWN | NO_SSB | NO_L1TF | NO_MDS | NO_SWAPGS | NO_ITLB_MULTIHIT),
	VULNWL(X86_VENDOR_AMD, 0x10, X86_MODEL_ANY, NO_MELTDOWN | NO_SSB | NO_L1TF | NO_MDS | NO_SWAPGS | NO_ITLB_MULTIHIT),
	VULNWL(X86_VENDOR_AMD, 0x11, X86_MODEL_ANY, NO_MELTDOWN | NO_SSB | NO_L1TF | NO_MDS | NO_SWAPGS | NO_ITLB_MULTIHIT),
	VULNWL(X86_VENDOR_AMD, 0x12, X86_MODEL_ANY, NO_MELTDOWN | NO_SSB | NO_L1TF | NO_MDS | NO_SWAPGS | NO_ITLB_MULTIHIT),

	VULNWL(X86_VENDOR_AMD, X86_FAMILY_ANY, X86_MODEL_ANY, NO_MELTDOWN | NO_L1TF | NO_MDS | NO_SWAPGS | NO_ITLB_MULTIHIT),
	VULNWL(X86_VENDOR_HYGON, X86_FAMILY_ANY, X86_MODEL_ANY, NO_MELTDOWN | NO_L1TF | NO_MDS | NO_SWAPGS | NO_ITLB_MULTIHIT),

	VULNWL(X86_VENDOR_CENTAUR, 7, X86_MODEL_ANY, NO_SPECTRE_V2),
	VULNWL(X86_VENDOR_ZHAOXIN, 7, X86_MODEL_ANY, NO_SPECTRE_V2),
	{},
};
static_assert((NO_MELTDOWN | NO_SSB | NO_L1TF | NO_MDS | NO_SWAPGS | NO_ITLB_MULTIHIT) == 0xDE);
static_assert((NO_SSB | NO_L1TF | MSBDS_ONLY | NO_SWAPGS | NO_ITLB_MULTIHIT) == 0xEC);

#define SRBDS (1UL << 0)
#define VULNBL_INTEL_STEPPINGS(model, steppings, data) \
	X86_MATCH_VENDOR_FAM_MODEL_STEPPINGS_FEATURE(X86_VENDOR_INTEL, 6, model, steppings, X86_FEATURE_ANY, data)

static const struct x86_cpu_id cpu_vuln_blacklist[] = {
	VULNBL_INTEL_STEPPINGS(0x3A, X86_STEPPING_ANY, SRBDS),
	VULNBL_INTEL_STEPPINGS(0x3C, X86_STEPPING_ANY, SRBDS),
	VULNBL_INTEL_STEPPINGS(0x45, X86_STEPPING_ANY, SRBDS),
	VULNBL_INTEL_STEPPINGS(0x46, X86_STEPPING_ANY, SRBDS),
	VULNBL_INTEL_STEPPINGS(0x47, X86_STEPPING_ANY, SRBDS),
	VULNBL_INTEL_STEPPINGS(0x3D, X86_STEPPING_ANY, SRBDS),
	VULNBL_INTEL_STEPPINGS(0x4E, X86_STEPPING_ANY, SRBDS),
	VULNBL_INTEL_STEPPINGS(0x5E, X86_STEPPING_ANY, SRBDS),
	VULNBL_INTEL_STEPPINGS(0x8E, 0x1fff, SRBDS), /* steppings 0..12 */
	VULNBL_INTEL_STEPPINGS(0x9E, 0x3fff, SRBDS), /* steppings 0..13 */
	{},
};

static void force_bug(struct cpuinfo_x86 *c, unsigned int bug)
{
	set_cpu_cap(c, bug);
	set_cap_bit(cpu_caps_set, bug);
}

void cpu_set_bug_bits(struct cpuinfo_x86 *c)
{
	u64 ia32_cap = x86_read_arch_cap_msr();

	if (!cpu_matches(cpu_vuln_whitelist, NO_ITLB_MULTIHIT) && !(ia32_cap & ARCH_CAP_PSCHANGE_MC_NO))
		force_bug(c, X86_BUG_ITLB_MULTIHIT);

	if (cpu_matches(cpu_vuln_whitelist, NO_SPECULATION))
		return;

	force_bug(c, X86_BUG_SPECTRE_V1);
	if (!cpu_matches(cpu_vuln_whitelist, NO_SPECTRE_V2))
		force_bug(c, X86_BUG_SPECTRE_V2);

	if (!cpu_matches(cpu_vuln_whitelist, NO_SSB) && !(ia32_cap & ARCH_CAP_SSB_NO) &&
	    !cpu_has(c, X86_FEATURE_AMD_SSB_NO))
		force_bug(c, X86_BUG_SPEC_STORE_BYPASS);

	if (ia32_cap & ARCH_CAP_IBRS_ALL)
		setup_force_cpu_cap(X86_FEATURE_IBRS_ENHANCED);

	if (!cpu_matches(cpu_vuln_whitelist, NO_MDS) && !(ia32_cap & ARCH_CAP_MDS_NO)) {
		force_bug(c, X86_BUG_MDS);
		if (cpu_matches(cpu_vuln_whitelist, MSBDS_ONLY))
			force_bug(c, X86_BUG_MSBDS_ONLY);
	}

	if (!cpu_matches(cpu_vuln_whitelist, NO_SWAPGS))
		force_bug(c, X86_BUG_SWAPGS);

	/* TSX asynchronous abort: TSX usable (RTM) or still switchable through TSX_CTRL. */
	if (!(ia32_cap & ARCH_CAP_TAA_NO) && (cpu_has(c, X86_FEATURE_RTM) || (ia32_cap & ARCH_CAP_TSX_CTRL_MSR)))
		force_bug(c, X86_BUG_TAA);

	if ((cpu_has(c, X86_FEATURE_RDRAND) || cpu_has(c, X86_FEATURE_RDSEED)) &&
	    cpu_matches(cpu_vuln_blacklist, SRBDS))
		force_bug(c, X86_BUG_SRBDS);

	if (cpu_matches(cpu_vuln_whitelist, NO_MELTDOWN) || (ia32_cap & ARCH_CAP_RDCL_NO))
		return;
	force_bug(c, X86_BUG_CPU_MELTDOWN);

	if (cpu_matches(cpu_vuln_whitelist, NO_L1TF))
		return;
	force_bug(c, X86_BUG_L1TF);
}

/* --- option helpers -------------------------------------------------------------------- */

/* Equal length and equal characters: a longer argument matches nothing. */
static bool match_option(const char *arg, int arglen, const char *opt)
{
	int len = (int)strlen(opt);
	return len == arglen && !strncmp(arg, opt, (size_t)len);
}

static void spec_ctrl_write_base(void)
{
	wrmsrl(MSR_IA32_SPEC_CTRL, x86_spec_ctrl_base);
}

/* --- MSR writers ----------------------------------------------------------------------- */

void x86_amd_ssb_disable(void)
{
	u64 msrval = x86_amd_ls_cfg_base | x86_amd_ls_cfg_ssbd_mask;

	if (boot_cpu_has(X86_FEATURE_VIRT_SSBD))
		wrmsrl(MSR_AMD64_VIRT_SPEC_CTRL, SPEC_CTRL_SSBD);
	else if (boot_cpu_has(X86_FEATURE_LS_CFG_SSBD))
		wrmsrl(MSR_AMD64_LS_CFG, msrval);
}

void x86_spec_ctrl_setup_ap(void)
{
	if (boot_cpu_has(X86_FEATURE_MSR_SPEC_CTRL))
		spec_ctrl_write_base();
	if (ssb_mode == SPEC_STORE_BYPASS_DISABLE)
		x86_amd_ssb_disable();
}

void update_stibp_msr(void *info)
{
	(void)info;
	spec_ctrl_write_base();
}

void update_srbds_msr(void)
{
	if (!boot_cpu_has_bug(X86_BUG_SRBDS))
		return;
	if (boot_cpu_has(X86_FEATURE_HYPERVISOR))
		return;
	if (!boot_cpu_has(X86_FEATURE_SRBDS_CTRL))
		return;

	u64 mcu_ctrl = rdmsrl(MSR_IA32_MCU_OPT_CTRL);
	switch (srbds_mitigation) {
	case SRBDS_MITIGATION_OFF:
	case SRBDS_MITIGATION_TSX_OFF:
		mcu_ctrl |= RNGDS_MITG_DIS;
		break;
	case SRBDS_MITIGATION_FULL:
		mcu_ctrl &= ~RNGDS_MITG_DIS;
		break;
	default:
		break;
	}
	wrmsrl(MSR_IA32_MCU_OPT_CTRL, mcu_ctrl);
}

/* --- Spectre v1 ------------------------------------------------------------------------ */

static void __init spectre_v1_select_mitigation(void)
{
	if (!boot_cpu_has_bug(X86_BUG_SPECTRE_V1) || cpu_mitigations_off()) {
		spectre_v1_mitigation = SPECTRE_V1_MITIGATION_NONE;
		return;
	}

	if (spectre_v1_mitigation == SPECTRE_V1_MITIGATION_AUTO) {
		/*
		 * Without SMAP (or where it does not stop speculative user loads) a mispredicted
		 * SWAPGS path could run kernel code with the user GS base: fence it.
		 */
		if (!boot_cpu_has(X86_FEATURE_SMAP) || boot_cpu_has_bug(X86_BUG_CPU_MELTDOWN)) {
			if (boot_cpu_has_bug(X86_BUG_SWAPGS) && !boot_cpu_has(X86_FEATURE_PTI))
				setup_force_cpu_cap(X86_FEATURE_FENCE_SWAPGS_USER);
			setup_force_cpu_cap(X86_FEATURE_FENCE_SWAPGS_KERNEL);
		}
	}
	pr_info("Spectre V1 : %s\n", spectre_v1_strings[spectre_v1_mitigation]);
}

static int __init nospectre_v1_cmdline(char *str)
{
	(void)str;
	spectre_v1_mitigation = SPECTRE_V1_MITIGATION_NONE;
	return 0;
}
early_param("nospectre_v1", nospectre_v1_cmdline);

/* --- Spectre v2 ------------------------------------------------------------------------ */

static const char *const spectre_v2_cmd_names[] = {
	"off", "auto", "on", "retpoline", "retpoline,generic", "retpoline,lfence", "eibrs",
	"eibrs,retpoline", "eibrs,lfence",
};

struct v2_option {
	const char *option;
	enum spectre_v2_mitigation_cmd cmd;
	bool secure;
};

static const struct v2_option mitigation_options[] = {
	{ "off", SPECTRE_V2_CMD_NONE, false },
	{ "on", SPECTRE_V2_CMD_FORCE, true },
	{ "retpoline", SPECTRE_V2_CMD_RETPOLINE, false },
	{ "retpoline,amd", SPECTRE_V2_CMD_RETPOLINE_LFENCE, false },
	{ "retpoline,lfence", SPECTRE_V2_CMD_RETPOLINE_LFENCE, false },
	{ "retpoline,generic", SPECTRE_V2_CMD_RETPOLINE_GENERIC, false },
	{ "eibrs", SPECTRE_V2_CMD_EIBRS, false },
	{ "eibrs,lfence", SPECTRE_V2_CMD_EIBRS_LFENCE, false },
	{ "eibrs,retpoline", SPECTRE_V2_CMD_EIBRS_RETPOLINE, false },
	{ "auto", SPECTRE_V2_CMD_AUTO, false },
};

static bool spectre_v2_in_eibrs_mode(enum spectre_v2_mitigation mode)
{
	return mode == SPECTRE_V2_EIBRS || mode == SPECTRE_V2_EIBRS_RETPOLINE || mode == SPECTRE_V2_EIBRS_LFENCE;
}

static enum spectre_v2_mitigation_cmd __init spectre_v2_parse_cmdline(void)
{
	char arg[20];

	if (cmdline_find_option_bool(boot_command_line, "nospectre_v2") || cpu_mitigations_off())
		return SPECTRE_V2_CMD_NONE;

	int ret = cmdline_find_option(boot_command_line, "spectre_v2", arg, sizeof(arg));
	if (ret < 0)
		return SPECTRE_V2_CMD_AUTO;

	const struct v2_option *found = nullptr;
	for (const auto &o : mitigation_options) {
		if (match_option(arg, ret, o.option)) {
			found = &o;
			break;
		}
	}
	if (!found) {
		pr_err("Spectre V2 : unknown option (%s). Switching to AUTO select\n", arg);
		return SPECTRE_V2_CMD_AUTO;
	}

	enum spectre_v2_mitigation_cmd cmd = found->cmd;
	if ((cmd == SPECTRE_V2_CMD_EIBRS || cmd == SPECTRE_V2_CMD_EIBRS_LFENCE || cmd == SPECTRE_V2_CMD_EIBRS_RETPOLINE) &&
	    !boot_cpu_has(X86_FEATURE_IBRS_ENHANCED)) {
		pr_err("Spectre V2 : %s selected but CPU doesn't have eIBRS. Switching to AUTO select\n",
		       found->option);
		return SPECTRE_V2_CMD_AUTO;
	}
	if ((cmd == SPECTRE_V2_CMD_RETPOLINE_LFENCE || cmd == SPECTRE_V2_CMD_EIBRS_LFENCE) &&
	    !boot_cpu_has(X86_FEATURE_LFENCE_RDTSC)) {
		pr_err("Spectre V2 : %s selected, but CPU doesn't have a serializing LFENCE. Switching to AUTO select\n",
		       found->option);
		return SPECTRE_V2_CMD_AUTO;
	}
	if (found->secure != boot_cpu_has_bug(X86_BUG_SPECTRE_V2))
		pr_info("Spectre V2 : %s selected on command line.\n", found->option);
	return cmd;
}

enum spectre_v2_mitigation spectre_v2_select_retpoline(void)
{
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD || boot_cpu_data.x86_vendor == X86_VENDOR_HYGON) {
		if (boot_cpu_has(X86_FEATURE_LFENCE_RDTSC))
			return SPECTRE_V2_LFENCE;
		pr_err("Spectre V2 : LFENCE not serializing, switching to generic retpoline\n");
	}
	return SPECTRE_V2_RETPOLINE;
}

bool retpoline_module_ok(bool has_retpoline)
{
	if (spectre_v2_enabled == SPECTRE_V2_NONE || has_retpoline)
		return true;
	pr_err("Spectre V2 : System may be vulnerable to spectre v2\n");
	spectre_v2_bad_module = true;
	return false;
}

struct v2_user_option {
	const char *option;
	enum spectre_v2_user_cmd cmd;
	bool secure;
};

static const struct v2_user_option v2_user_options[] = {
	{ "auto", SPECTRE_V2_USER_CMD_AUTO, false },
	{ "off", SPECTRE_V2_USER_CMD_NONE, false },
	{ "on", SPECTRE_V2_USER_CMD_FORCE, true },
	{ "prctl", SPECTRE_V2_USER_CMD_PRCTL, false },
	{ "prctl,ibpb", SPECTRE_V2_USER_CMD_PRCTL_IBPB, false },
	{ "seccomp", SPECTRE_V2_USER_CMD_SECCOMP, false },
	{ "seccomp,ibpb", SPECTRE_V2_USER_CMD_SECCOMP_IBPB, false },
};

static enum spectre_v2_user_cmd __init spectre_v2_parse_user_cmdline(enum spectre_v2_mitigation_cmd v2_cmd)
{
	char arg[20];

	switch (v2_cmd) {
	case SPECTRE_V2_CMD_NONE:
		return SPECTRE_V2_USER_CMD_NONE;
	case SPECTRE_V2_CMD_FORCE:
		return SPECTRE_V2_USER_CMD_FORCE;
	default:
		break;
	}

	int ret = cmdline_find_option(boot_command_line, "spectre_v2_user", arg, sizeof(arg));
	if (ret < 0)
		return SPECTRE_V2_USER_CMD_AUTO;

	for (const auto &o : v2_user_options) {
		if (match_option(arg, ret, o.option)) {
			if (o.secure != boot_cpu_has_bug(X86_BUG_SPECTRE_V2))
				pr_info("Spectre V2 : spectre_v2_user=%s forced on command line.\n", o.option);
			return o.cmd;
		}
	}
	pr_err("Spectre V2 : Unknown user space protection option (%s). Switching to AUTO select\n", arg);
	return SPECTRE_V2_USER_CMD_AUTO;
}

static void __init spectre_v2_user_select_mitigation(enum spectre_v2_mitigation_cmd v2_cmd)
{
	enum spectre_v2_user_mitigation mode = SPECTRE_V2_USER_NONE;
	bool smt_possible = cpu_smt_control != CPU_SMT_FORCE_DISABLED && cpu_smt_control != CPU_SMT_NOT_SUPPORTED;

	if (!boot_cpu_has(X86_FEATURE_IBPB) && !boot_cpu_has(X86_FEATURE_STIBP))
		return;

	enum spectre_v2_user_cmd cmd = spectre_v2_parse_user_cmdline(v2_cmd);
	switch (cmd) {
	case SPECTRE_V2_USER_CMD_NONE:
		goto set_mode;
	case SPECTRE_V2_USER_CMD_FORCE:
		mode = SPECTRE_V2_USER_STRICT;
		break;
	case SPECTRE_V2_USER_CMD_PRCTL:
	case SPECTRE_V2_USER_CMD_PRCTL_IBPB:
		mode = SPECTRE_V2_USER_PRCTL;
		break;
	case SPECTRE_V2_USER_CMD_AUTO:
	case SPECTRE_V2_USER_CMD_SECCOMP:
	case SPECTRE_V2_USER_CMD_SECCOMP_IBPB:
		mode = SPECTRE_V2_USER_SECCOMP;
		break;
	}

	if (boot_cpu_has(X86_FEATURE_IBPB)) {
		setup_force_cpu_cap(X86_FEATURE_USE_IBPB);
		spectre_v2_user_ibpb = mode;
		switch (cmd) {
		case SPECTRE_V2_USER_CMD_FORCE:
		case SPECTRE_V2_USER_CMD_PRCTL_IBPB:
		case SPECTRE_V2_USER_CMD_SECCOMP_IBPB:
			static_branch_enable(&switch_mm_always_ibpb);
			spectre_v2_user_ibpb = SPECTRE_V2_USER_STRICT;
			break;
		case SPECTRE_V2_USER_CMD_PRCTL:
		case SPECTRE_V2_USER_CMD_AUTO:
		case SPECTRE_V2_USER_CMD_SECCOMP:
			static_branch_enable(&switch_mm_cond_ibpb);
			break;
		default:
			break;
		}
		pr_info("Spectre V2 : mitigation: Enabling %s Indirect Branch Prediction Barrier\n",
			static_key_enabled(&switch_mm_always_ibpb) ? "always-on" : "conditional");
	}

	/* STIBP protects sibling threads; eIBRS covers them already. */
	if (!boot_cpu_has(X86_FEATURE_STIBP) || !smt_possible || spectre_v2_in_eibrs_mode(spectre_v2_enabled))
		return;
	if (mode != SPECTRE_V2_USER_STRICT && boot_cpu_has(X86_FEATURE_AMD_STIBP_ALWAYS_ON))
		mode = SPECTRE_V2_USER_STRICT_PREFERRED;
set_mode:
	spectre_v2_user_stibp = mode;
	pr_info("Spectre V2 : %s\n", spectre_v2_user_strings[mode]);
}

static void __init spectre_v2_select_mitigation(void)
{
	enum spectre_v2_mitigation_cmd cmd = spectre_v2_parse_cmdline();
	enum spectre_v2_mitigation mode = SPECTRE_V2_NONE;

	if (!boot_cpu_has_bug(X86_BUG_SPECTRE_V2) && (cmd == SPECTRE_V2_CMD_NONE || cmd == SPECTRE_V2_CMD_AUTO))
		return;

	switch (cmd) {
	case SPECTRE_V2_CMD_NONE:
		return;
	case SPECTRE_V2_CMD_FORCE:
	case SPECTRE_V2_CMD_AUTO:
		mode = boot_cpu_has(X86_FEATURE_IBRS_ENHANCED) ? SPECTRE_V2_EIBRS : spectre_v2_select_retpoline();
		break;
	case SPECTRE_V2_CMD_RETPOLINE:
		mode = spectre_v2_select_retpoline();
		break;
	case SPECTRE_V2_CMD_RETPOLINE_GENERIC:
		mode = SPECTRE_V2_RETPOLINE;
		break;
	case SPECTRE_V2_CMD_RETPOLINE_LFENCE:
		mode = SPECTRE_V2_LFENCE;
		break;
	case SPECTRE_V2_CMD_EIBRS:
		mode = SPECTRE_V2_EIBRS;
		break;
	case SPECTRE_V2_CMD_EIBRS_LFENCE:
		mode = SPECTRE_V2_EIBRS_LFENCE;
		break;
	case SPECTRE_V2_CMD_EIBRS_RETPOLINE:
		mode = SPECTRE_V2_EIBRS_RETPOLINE;
		break;
	}

	if (spectre_v2_in_eibrs_mode(mode)) {
		x86_spec_ctrl_base |= SPEC_CTRL_IBRS;
		spec_ctrl_write_base();
	}

	switch (mode) {
	case SPECTRE_V2_LFENCE:
	case SPECTRE_V2_EIBRS_LFENCE:
		setup_force_cpu_cap(X86_FEATURE_RETPOLINE_LFENCE);
		setup_force_cpu_cap(X86_FEATURE_RETPOLINE);
		break;
	case SPECTRE_V2_RETPOLINE:
	case SPECTRE_V2_EIBRS_RETPOLINE:
		setup_force_cpu_cap(X86_FEATURE_RETPOLINE);
		break;
	default:
		break;
	}

	spectre_v2_enabled = mode;
	pr_info("Spectre V2 : %s\n", spectre_v2_strings[mode]);

	/* Return-stack underflow would fall back to the branch predictor: refill it on switch. */
	setup_force_cpu_cap(X86_FEATURE_RSB_CTXSW);
	pr_info("Spectre V2 : Spectre v2 / SpectreRSB mitigation: Filling RSB on context switch\n");

	if (boot_cpu_has(X86_FEATURE_IBRS) && !spectre_v2_in_eibrs_mode(mode)) {
		setup_force_cpu_cap(X86_FEATURE_USE_IBRS_FW);
		pr_info("Spectre V2 : Enabling Restricted Speculation for firmware calls\n");
	}

	spectre_v2_user_select_mitigation(cmd);
}

/* --- Speculative store bypass ---------------------------------------------------------- */

static enum ssb_mitigation_cmd __init ssb_parse_cmdline(void)
{
	static const struct {
		const char *option;
		enum ssb_mitigation_cmd cmd;
	} ssb_options[] = {
		{ "auto", SPEC_STORE_BYPASS_CMD_AUTO },
		{ "on", SPEC_STORE_BYPASS_CMD_ON },
		{ "off", SPEC_STORE_BYPASS_CMD_NONE },
		{ "prctl", SPEC_STORE_BYPASS_CMD_PRCTL },
		{ "seccomp", SPEC_STORE_BYPASS_CMD_SECCOMP },
	};
	char arg[20];

	if (cmdline_find_option_bool(boot_command_line, "nospec_store_bypass_disable") || cpu_mitigations_off())
		return SPEC_STORE_BYPASS_CMD_NONE;
	int ret = cmdline_find_option(boot_command_line, "spec_store_bypass_disable", arg, sizeof(arg));
	if (ret < 0)
		return SPEC_STORE_BYPASS_CMD_AUTO;
	for (const auto &o : ssb_options)
		if (match_option(arg, ret, o.option))
			return o.cmd;
	pr_err("Speculative Store Bypass: unknown option (%s). Switching to AUTO select\n", arg);
	return SPEC_STORE_BYPASS_CMD_AUTO;
}

static enum ssb_mitigation __init __ssb_select_mitigation(void)
{
	enum ssb_mitigation mode = SPEC_STORE_BYPASS_NONE;

	if (!boot_cpu_has(X86_FEATURE_SSBD))
		return mode;

	enum ssb_mitigation_cmd cmd = ssb_parse_cmdline();
	if (!boot_cpu_has_bug(X86_BUG_SPEC_STORE_BYPASS) &&
	    (cmd == SPEC_STORE_BYPASS_CMD_NONE || cmd == SPEC_STORE_BYPASS_CMD_AUTO))
		return mode;

	switch (cmd) {
	case SPEC_STORE_BYPASS_CMD_AUTO:
	case SPEC_STORE_BYPASS_CMD_SECCOMP:
		mode = SPEC_STORE_BYPASS_SECCOMP;
		break;
	case SPEC_STORE_BYPASS_CMD_ON:
		mode = SPEC_STORE_BYPASS_DISABLE;
		break;
	case SPEC_STORE_BYPASS_CMD_PRCTL:
		mode = SPEC_STORE_BYPASS_PRCTL;
		break;
	case SPEC_STORE_BYPASS_CMD_NONE:
		break;
	}

	bool via_spec_ctrl = boot_cpu_has(X86_FEATURE_SPEC_CTRL_SSBD) || boot_cpu_has(X86_FEATURE_AMD_SSBD);
	if (via_spec_ctrl)
		x86_spec_ctrl_mask |= SPEC_CTRL_SSBD;

	if (mode == SPEC_STORE_BYPASS_DISABLE) {
		setup_force_cpu_cap(X86_FEATURE_SPEC_STORE_BYPASS_DISABLE);
		if (via_spec_ctrl) {
			x86_spec_ctrl_base |= SPEC_CTRL_SSBD;
			spec_ctrl_write_base();
		} else {
			x86_amd_ssb_disable();
		}
	}
	return mode;
}

static void __init ssb_select_mitigation(void)
{
	ssb_mode = __ssb_select_mitigation();
	if (boot_cpu_has_bug(X86_BUG_SPEC_STORE_BYPASS))
		pr_info("Speculative Store Bypass: %s\n", ssb_strings[ssb_mode]);
}

/* --- L1TF ------------------------------------------------------------------------------- */

/* Models whose L1 cache tags cover more address bits than CPUID says. */
static void override_cache_bits(struct cpuinfo_x86 *c)
{
	if (c->x86 != 6)
		return;
	switch (c->x86_model) {
	case 0x1E: case 0x25: case 0x2A: case 0x3A: case 0x3C: case 0x3D: case 0x45: case 0x46:
	case 0x47: case 0x4E: case 0x5E: case 0x8E: case 0x9E:
		if (c->x86_cache_bits < 44)
			c->x86_cache_bits = 44;
		break;
	default:
		break;
	}
}

static void __init l1tf_select_mitigation(void)
{
	if (!boot_cpu_has_bug(X86_BUG_L1TF))
		return;

	if (cpu_mitigations_off())
		l1tf_mitigation = L1TF_MITIGATION_OFF;
	else if (cpu_mitigations_auto_nosmt())
		l1tf_mitigation = L1TF_MITIGATION_FLUSH_NOSMT;

	override_cache_bits(&boot_cpu_data);

	switch (l1tf_mitigation) {
	case L1TF_MITIGATION_FLUSH_NOSMT:
	case L1TF_MITIGATION_FULL:
		cpu_smt_disable(false);
		break;
	case L1TF_MITIGATION_FULL_FORCE:
		cpu_smt_disable(true);
		break;
	default:
		break;
	}

	u64 half_pa = 1ULL << (boot_cpu_data.x86_cache_bits - 1);
	if (l1tf_mitigation != L1TF_MITIGATION_OFF && e820__mapped_any(half_pa, ULLONG_MAX - half_pa, E820_TYPE_RAM)) {
		pr_warn("L1TF: System has more than MAX_PA/2 memory. L1TF mitigation not effective.\n");
		pr_info("L1TF: You may make it effective by booting the kernel with mem=%llu parameter.\n",
			(unsigned long long)half_pa);
		pr_info("L1TF: However, doing so will make a part of your RAM unusable.\n");
		pr_info("L1TF: Reading the administrator guide on L1TF (hw-vuln/l1tf) will help.\n");
		return;
	}
	setup_force_cpu_cap(X86_FEATURE_L1TF_PTEINV);
}

static int __init l1tf_cmdline(char *str)
{
	if (!boot_cpu_has_bug(X86_BUG_L1TF))
		return 0;
	if (!str)
		return -EINVAL;
	static const char *const names[] = { "off", "flush,nowarn", "flush", "flush,nosmt", "full", "full,force" };
	for (unsigned int i = 0; i < ARRAY_SIZE(names); i++) {
		if (!strcmp(str, names[i])) {
			l1tf_mitigation = (enum l1tf_mitigations)i;
			break;
		}
	}
	return 0;
}
early_param("l1tf", l1tf_cmdline);

/* --- MDS, TAA, SRBDS -------------------------------------------------------------------- */

void mds_select_mitigation(void)
{
	if (!boot_cpu_has_bug(X86_BUG_MDS) || cpu_mitigations_off()) {
		mds_mitigation = MDS_MITIGATION_OFF;
		return;
	}
	if (mds_mitigation == MDS_MITIGATION_FULL) {
		/* Under a hypervisor VERW is taken to clear the buffers even without the flag. */
		if (!boot_cpu_has(X86_FEATURE_MD_CLEAR))
			mds_mitigation = MDS_MITIGATION_VMWERV;
		static_branch_enable(&mds_user_clear);
		if (!boot_cpu_has(X86_BUG_MSBDS_ONLY) && (mds_nosmt || cpu_mitigations_auto_nosmt()))
			cpu_smt_disable(false);
	}
}

static int __init mds_cmdline(char *str)
{
	if (!boot_cpu_has_bug(X86_BUG_MDS))
		return 0;
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "off"))
		mds_mitigation = MDS_MITIGATION_OFF;
	else if (!strcmp(str, "full"))
		mds_mitigation = MDS_MITIGATION_FULL;
	else if (!strcmp(str, "full,nosmt")) {
		mds_mitigation = MDS_MITIGATION_FULL;
		mds_nosmt = true;
	}
	return 0;
}
early_param("mds", mds_cmdline);

static void __init taa_select_mitigation(void)
{
	if (!boot_cpu_has_bug(X86_BUG_TAA)) {
		taa_mitigation = TAA_MITIGATION_OFF;
		return;
	}
	if (!boot_cpu_has(X86_FEATURE_RTM)) {
		taa_mitigation = TAA_MITIGATION_TSX_DISABLED;
		goto out;
	}
	if (cpu_mitigations_off()) {
		taa_mitigation = TAA_MITIGATION_OFF;
		return;
	}
	if (taa_mitigation == TAA_MITIGATION_OFF && mds_mitigation == MDS_MITIGATION_OFF)
		goto out;

	taa_mitigation = boot_cpu_has(X86_FEATURE_MD_CLEAR) ? TAA_MITIGATION_VERW : TAA_MITIGATION_UCODE_NEEDED;
	{
		u64 ia32_cap = x86_read_arch_cap_msr();
		if ((ia32_cap & ARCH_CAP_MDS_NO) && !(ia32_cap & ARCH_CAP_TSX_CTRL_MSR))
			taa_mitigation = TAA_MITIGATION_UCODE_NEEDED;
	}
	static_branch_enable(&mds_user_clear);
	if (taa_nosmt || cpu_mitigations_auto_nosmt())
		cpu_smt_disable(false);
	/* The same VERW clears the MDS buffers: report MDS as mitigated too. */
	if (mds_mitigation == MDS_MITIGATION_OFF && boot_cpu_has_bug(X86_BUG_MDS)) {
		mds_mitigation = MDS_MITIGATION_FULL;
		mds_select_mitigation();
	}
out:
	pr_info("TAA: %s\n", taa_strings[taa_mitigation]);
}

static int __init tsx_async_abort_parse_cmdline(char *str)
{
	if (!boot_cpu_has_bug(X86_BUG_TAA))
		return 0;
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "off"))
		taa_mitigation = TAA_MITIGATION_OFF;
	else if (!strcmp(str, "full"))
		taa_mitigation = TAA_MITIGATION_VERW;
	else if (!strcmp(str, "full,nosmt")) {
		taa_mitigation = TAA_MITIGATION_VERW;
		taa_nosmt = true;
	}
	return 0;
}
early_param("tsx_async_abort", tsx_async_abort_parse_cmdline);

static void __init srbds_select_mitigation(void)
{
	if (!boot_cpu_has_bug(X86_BUG_SRBDS))
		return;

	u64 ia32_cap = x86_read_arch_cap_msr();
	if ((ia32_cap & ARCH_CAP_MDS_NO) && !boot_cpu_has(X86_FEATURE_RTM))
		srbds_mitigation = SRBDS_MITIGATION_TSX_OFF;
	else if (boot_cpu_has(X86_FEATURE_HYPERVISOR))
		srbds_mitigation = SRBDS_MITIGATION_HYPERVISOR;
	else if (!boot_cpu_has(X86_FEATURE_SRBDS_CTRL))
		srbds_mitigation = SRBDS_MITIGATION_UCODE_NEEDED;
	else if (cpu_mitigations_off() || srbds_off)
		srbds_mitigation = SRBDS_MITIGATION_OFF;

	update_srbds_msr();
	pr_info("SRBDS: %s\n", srbds_strings[srbds_mitigation]);
}

static int __init srbds_parse_cmdline(char *str)
{
	if (!str)
		return -EINVAL;
	if (!boot_cpu_has_bug(X86_BUG_SRBDS))
		return 0;
	srbds_off = !strcmp(str, "off");
	return 0;
}
early_param("srbds", srbds_parse_cmdline);

/* --- check_bugs -------------------------------------------------------------------------- */

extern int direct_gbpages;

void __init check_bugs(void)
{
	identify_boot_cpu();
	/* Identification has set up the SMT information: the hot-plug core may use it now. */
	cpu_smt_check_topology();

	if (boot_cpu_has(X86_FEATURE_MSR_SPEC_CTRL))
		x86_spec_ctrl_base = rdmsrl(MSR_IA32_SPEC_CTRL);
	if (boot_cpu_has(X86_FEATURE_STIBP))
		x86_spec_ctrl_mask |= SPEC_CTRL_STIBP;

	spectre_v1_select_mitigation();
	spectre_v2_select_mitigation();
	ssb_select_mitigation();
	l1tf_select_mitigation();
	mds_select_mitigation();
	taa_select_mitigation();
	srbds_select_mitigation();
	/* TAA may have changed the MDS choice: report MDS only now. */
	if (boot_cpu_has_bug(X86_BUG_MDS) && !cpu_mitigations_off())
		pr_info("MDS: %s\n", mds_strings[mds_mitigation]);

	arch_smt_update();

	fpu__init_check_bugs();
	/* The boot CPU is known and the mitigation bits are forced: rewrite the code for it. */
	alternative_instructions();

	/* The first 2 MB hold fixed-range MTRR areas of mixed types: keep them in 4 KB pages. */
	if (!(direct_gbpages && boot_cpu_has(X86_FEATURE_GBPAGES)))
		(void)set_memory_4k((unsigned long)__va(0), 1);
}

/* --- SMT switches ------------------------------------------------------------------------ */

static void update_stibp_strict(void)
{
	u64 mask = x86_spec_ctrl_base & ~SPEC_CTRL_STIBP;

	if (sched_smt_active())
		mask |= SPEC_CTRL_STIBP;
	if (mask == x86_spec_ctrl_base)
		return;
	pr_info("Spectre V2 : Update user space SMT mitigation: STIBP %s\n",
		(mask & SPEC_CTRL_STIBP) ? "always-on" : "off");
	x86_spec_ctrl_base = mask;
	/* Every CPU must follow; only the boot CPU runs so far. */
	update_stibp_msr(nullptr);
}

void cpu_bugs_smt_update(void)
{
	spin_guard guard(&spec_ctrl_mutex);

	switch (spectre_v2_user_stibp) {
	case SPECTRE_V2_USER_STRICT:
	case SPECTRE_V2_USER_STRICT_PREFERRED:
		update_stibp_strict();
		break;
	case SPECTRE_V2_USER_PRCTL:
	case SPECTRE_V2_USER_SECCOMP:
		if (sched_smt_active())
			static_branch_enable(&switch_to_cond_stibp);
		else
			static_branch_disable(&switch_to_cond_stibp);
		break;
	case SPECTRE_V2_USER_NONE:
		break;
	}

	switch (mds_mitigation) {
	case MDS_MITIGATION_FULL:
	case MDS_MITIGATION_VMWERV:
		if (sched_smt_active() && !boot_cpu_has(X86_BUG_MSBDS_ONLY))
			pr_warn_once("MDS CPU bug present and SMT on, data leak possible. "
				     "See the administrator guide on MDS (hw-vuln/mds) for more details.\n");
		if (boot_cpu_has(X86_BUG_MSBDS_ONLY)) {
			if (sched_smt_active())
				static_branch_enable(&mds_idle_clear);
			else
				static_branch_disable(&mds_idle_clear);
		}
		break;
	case MDS_MITIGATION_OFF:
		break;
	}

	switch (taa_mitigation) {
	case TAA_MITIGATION_VERW:
	case TAA_MITIGATION_UCODE_NEEDED:
		if (sched_smt_active())
			pr_warn_once("TAA CPU bug present and SMT on, data leak possible. "
				     "See the administrator guide on TSX async abort (hw-vuln/tsx_async_abort) for more details.\n");
		break;
	default:
		break;
	}
}

/* --- reports ----------------------------------------------------------------------------- */

#define X86_BUG_NR(bug) ((bug) - NCAPINTS * 32)

static ssize_t emit(char *buf, const char *fmt, ...) __printf(2, 3);
static ssize_t emit(char *buf, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vscnprintf(buf, PAGE_SIZE, fmt, args);
	va_end(args);
	return n;
}

static const char *ibpb_state(void)
{
	if (!boot_cpu_has(X86_FEATURE_IBPB))
		return "";
	if (static_key_enabled(&switch_mm_always_ibpb))
		return ", IBPB: always-on";
	if (static_key_enabled(&switch_mm_cond_ibpb))
		return ", IBPB: conditional";
	return ", IBPB: disabled";
}

static const char *stibp_state(void)
{
	if (spectre_v2_in_eibrs_mode(spectre_v2_enabled))
		return "";
	switch (spectre_v2_user_stibp) {
	case SPECTRE_V2_USER_NONE:
		return ", STIBP: disabled";
	case SPECTRE_V2_USER_STRICT:
		return ", STIBP: forced";
	case SPECTRE_V2_USER_STRICT_PREFERRED:
		return ", STIBP: always-on";
	case SPECTRE_V2_USER_PRCTL:
	case SPECTRE_V2_USER_SECCOMP:
		if (static_key_enabled(&switch_to_cond_stibp))
			return ", STIBP: conditional";
	}
	return "";
}

static ssize_t l1tf_show_state(char *buf)
{
	static constexpr const char *M = "Mitigation: PTE Inversion";

	if (l1tf_vmx_mitigation == VMENTER_L1D_FLUSH_AUTO)
		return emit(buf, "%s\n", M);
	if (l1tf_vmx_mitigation == VMENTER_L1D_FLUSH_EPT_DISABLED ||
	    (l1tf_vmx_mitigation == VMENTER_L1D_FLUSH_NEVER && sched_smt_active()))
		return emit(buf, "%s; VMX: %s\n", M, l1tf_vmx_states[l1tf_vmx_mitigation]);
	return emit(buf, "%s; VMX: %s, SMT %s\n", M, l1tf_vmx_states[l1tf_vmx_mitigation],
		    sched_smt_active() ? "vulnerable" : "disabled");
}

static ssize_t mds_show_state(char *buf)
{
	if (boot_cpu_has(X86_FEATURE_HYPERVISOR))
		return emit(buf, "%s; SMT Host state unknown\n", mds_strings[mds_mitigation]);
	if (boot_cpu_has(X86_BUG_MSBDS_ONLY))
		return emit(buf, "%s; SMT %s\n", mds_strings[mds_mitigation],
			    mds_mitigation == MDS_MITIGATION_OFF ? "vulnerable"
			    : sched_smt_active()                 ? "mitigated"
								 : "disabled");
	return emit(buf, "%s; SMT %s\n", mds_strings[mds_mitigation], sched_smt_active() ? "vulnerable" : "disabled");
}

static ssize_t tsx_async_abort_show_state(char *buf)
{
	if (taa_mitigation == TAA_MITIGATION_TSX_DISABLED || taa_mitigation == TAA_MITIGATION_OFF)
		return emit(buf, "%s\n", taa_strings[taa_mitigation]);
	if (boot_cpu_has(X86_FEATURE_HYPERVISOR))
		return emit(buf, "%s; SMT Host state unknown\n", taa_strings[taa_mitigation]);
	return emit(buf, "%s; SMT %s\n", taa_strings[taa_mitigation], sched_smt_active() ? "vulnerable" : "disabled");
}

ssize_t cpu_show_common(struct device *dev, struct device_attribute *attr, char *buf, unsigned int bug)
{
	(void)dev;
	(void)attr;
	if (!boot_cpu_has_bug(bug))
		return emit(buf, "Not affected\n");

	switch (bug) {
	case X86_BUG_CPU_MELTDOWN:
		if (boot_cpu_has(X86_FEATURE_PTI))
			return emit(buf, "Mitigation: PTI\n");
		if (hypervisor_is_type(X86_HYPER_XEN_PV))
			return emit(buf, "Unknown (XEN PV detected, hypervisor mitigation required)\n");
		break;
	case X86_BUG_SPECTRE_V1:
		return emit(buf, "%s\n", spectre_v1_strings[spectre_v1_mitigation]);
	case X86_BUG_SPECTRE_V2:
		return emit(buf, "%s%s%s%s%s%s\n", spectre_v2_strings[spectre_v2_enabled], ibpb_state(),
			    boot_cpu_has(X86_FEATURE_USE_IBRS_FW) ? ", IBRS_FW" : "", stibp_state(),
			    boot_cpu_has(X86_FEATURE_RSB_CTXSW) ? ", RSB filling" : "",
			    spectre_v2_bad_module ? " - vulnerable module loaded" : "");
	case X86_BUG_SPEC_STORE_BYPASS:
		return emit(buf, "%s\n", ssb_strings[ssb_mode]);
	case X86_BUG_L1TF:
		if (boot_cpu_has(X86_FEATURE_L1TF_PTEINV))
			return l1tf_show_state(buf);
		break;
	case X86_BUG_MDS:
		return mds_show_state(buf);
	case X86_BUG_TAA:
		return tsx_async_abort_show_state(buf);
	case X86_BUG_ITLB_MULTIHIT:
		return emit(buf, itlb_multihit_kvm_mitigation ? "KVM: Mitigation: Split huge pages\n"
							      : "KVM: Vulnerable\n");
	case X86_BUG_SRBDS:
		return emit(buf, "%s\n", srbds_strings[srbds_mitigation]);
	default:
		break;
	}
	return emit(buf, "Vulnerable\n");
}

#define CPU_SHOW(name, bug)                                                                \
	ssize_t cpu_show_##name(struct device *dev, struct device_attribute *attr, char *buf) \
	{                                                                                  \
		return cpu_show_common(dev, attr, buf, bug);                               \
	}
CPU_SHOW(meltdown, X86_BUG_CPU_MELTDOWN)
CPU_SHOW(spectre_v1, X86_BUG_SPECTRE_V1)
CPU_SHOW(spectre_v2, X86_BUG_SPECTRE_V2)
CPU_SHOW(spec_store_bypass, X86_BUG_SPEC_STORE_BYPASS)
CPU_SHOW(l1tf, X86_BUG_L1TF)
CPU_SHOW(mds, X86_BUG_MDS)
CPU_SHOW(tsx_async_abort, X86_BUG_TAA)
CPU_SHOW(itlb_multihit, X86_BUG_ITLB_MULTIHIT)
CPU_SHOW(srbds, X86_BUG_SRBDS)

/* --- speculation control per task (prctl) -------------------------------------------------------- */

/* The thread flags follow the task's atomic flags at its next switch, or now for the caller. */
void task_update_spec_tif(struct task_struct *tsk)
{
	set_tsk_thread_flag(tsk, TIF_SPEC_FORCE_UPDATE);
	if (tsk == current)
		speculation_ctrl_update_current();
}

static int ssb_prctl_set(struct task_struct *task, unsigned long ctrl)
{
	unsigned long *af = &task->atomic_flags;

	if (ssb_mode != SPEC_STORE_BYPASS_PRCTL && ssb_mode != SPEC_STORE_BYPASS_SECCOMP)
		return -ENXIO;
	switch (ctrl) {
	case PR_SPEC_ENABLE:
		if (test_bit(PFA_SPEC_SSB_FORCE_DISABLE, af))
			return -EPERM;
		clear_bit(PFA_SPEC_SSB_DISABLE, af);
		clear_bit(PFA_SPEC_SSB_NOEXEC, af);
		break;
	case PR_SPEC_DISABLE:
		set_bit(PFA_SPEC_SSB_DISABLE, af);
		clear_bit(PFA_SPEC_SSB_NOEXEC, af);
		break;
	case PR_SPEC_FORCE_DISABLE:
		set_bit(PFA_SPEC_SSB_DISABLE, af);
		set_bit(PFA_SPEC_SSB_FORCE_DISABLE, af);
		clear_bit(PFA_SPEC_SSB_NOEXEC, af);
		break;
	case PR_SPEC_DISABLE_NOEXEC:
		if (test_bit(PFA_SPEC_SSB_FORCE_DISABLE, af))
			return -EPERM;
		set_bit(PFA_SPEC_SSB_DISABLE, af);
		set_bit(PFA_SPEC_SSB_NOEXEC, af);
		break;
	default:
		return -ERANGE;
	}
	task_update_spec_tif(task);
	return 0;
}

static bool ib_user_controlled(void)
{
	return spectre_v2_user_ibpb == SPECTRE_V2_USER_PRCTL || spectre_v2_user_ibpb == SPECTRE_V2_USER_SECCOMP ||
	       spectre_v2_user_stibp == SPECTRE_V2_USER_PRCTL || spectre_v2_user_stibp == SPECTRE_V2_USER_SECCOMP;
}

static bool ib_user_none(void)
{
	return spectre_v2_user_ibpb == SPECTRE_V2_USER_NONE && spectre_v2_user_stibp == SPECTRE_V2_USER_NONE;
}

static int ib_prctl_set(struct task_struct *task, unsigned long ctrl)
{
	unsigned long *af = &task->atomic_flags;

	switch (ctrl) {
	case PR_SPEC_ENABLE:
		if (ib_user_none())
			return 0;
		if (!ib_user_controlled() || test_bit(PFA_SPEC_IB_FORCE_DISABLE, af))
			return -EPERM;
		clear_bit(PFA_SPEC_IB_DISABLE, af);
		task_update_spec_tif(task);
		return 0;
	case PR_SPEC_DISABLE:
	case PR_SPEC_FORCE_DISABLE:
		if (ib_user_none())
			return -EPERM;
		if (!ib_user_controlled())
			return 0;
		set_bit(PFA_SPEC_IB_DISABLE, af);
		if (ctrl == PR_SPEC_FORCE_DISABLE)
			set_bit(PFA_SPEC_IB_FORCE_DISABLE, af);
		task_update_spec_tif(task);
		return 0;
	default:
		return -ERANGE;
	}
}

int arch_prctl_spec_ctrl_set(struct task_struct *task, unsigned long which, unsigned long ctrl)
{
	switch (which) {
	case PR_SPEC_STORE_BYPASS:
		return ssb_prctl_set(task, ctrl);
	case PR_SPEC_INDIRECT_BRANCH:
		return ib_prctl_set(task, ctrl);
	default:
		return -ENODEV;
	}
}

void arch_seccomp_spec_mitigate(struct task_struct *task)
{
	if (ssb_mode == SPEC_STORE_BYPASS_SECCOMP)
		ssb_prctl_set(task, PR_SPEC_FORCE_DISABLE);
	if (spectre_v2_user_ibpb == SPECTRE_V2_USER_SECCOMP || spectre_v2_user_stibp == SPECTRE_V2_USER_SECCOMP)
		ib_prctl_set(task, PR_SPEC_FORCE_DISABLE);
}

static int ssb_prctl_get(struct task_struct *task)
{
	const unsigned long *af = &task->atomic_flags;

	switch (ssb_mode) {
	case SPEC_STORE_BYPASS_DISABLE:
		return PR_SPEC_DISABLE;
	case SPEC_STORE_BYPASS_SECCOMP:
	case SPEC_STORE_BYPASS_PRCTL:
		if (test_bit(PFA_SPEC_SSB_FORCE_DISABLE, af))
			return PR_SPEC_PRCTL | PR_SPEC_FORCE_DISABLE;
		if (test_bit(PFA_SPEC_SSB_NOEXEC, af))
			return PR_SPEC_PRCTL | PR_SPEC_DISABLE_NOEXEC;
		if (test_bit(PFA_SPEC_SSB_DISABLE, af))
			return PR_SPEC_PRCTL | PR_SPEC_DISABLE;
		return PR_SPEC_PRCTL | PR_SPEC_ENABLE;
	default:
		return boot_cpu_has_bug(X86_BUG_SPEC_STORE_BYPASS) ? PR_SPEC_ENABLE : PR_SPEC_NOT_AFFECTED;
	}
}

static int ib_prctl_get(struct task_struct *task)
{
	const unsigned long *af = &task->atomic_flags;

	if (!boot_cpu_has_bug(X86_BUG_SPECTRE_V2))
		return PR_SPEC_NOT_AFFECTED;
	if (ib_user_none())
		return PR_SPEC_ENABLE;
	if (ib_user_controlled()) {
		if (test_bit(PFA_SPEC_IB_FORCE_DISABLE, af))
			return PR_SPEC_PRCTL | PR_SPEC_FORCE_DISABLE;
		if (test_bit(PFA_SPEC_IB_DISABLE, af))
			return PR_SPEC_PRCTL | PR_SPEC_DISABLE;
		return PR_SPEC_PRCTL | PR_SPEC_ENABLE;
	}
	if (spectre_v2_user_ibpb == SPECTRE_V2_USER_STRICT || spectre_v2_user_stibp == SPECTRE_V2_USER_STRICT ||
	    spectre_v2_user_stibp == SPECTRE_V2_USER_STRICT_PREFERRED)
		return PR_SPEC_DISABLE;
	return PR_SPEC_NOT_AFFECTED;
}

int arch_prctl_spec_ctrl_get(struct task_struct *task, unsigned long which)
{
	switch (which) {
	case PR_SPEC_STORE_BYPASS:
		return ssb_prctl_get(task);
	case PR_SPEC_INDIRECT_BRANCH:
		return ib_prctl_get(task);
	default:
		return -ENODEV;
	}
}
