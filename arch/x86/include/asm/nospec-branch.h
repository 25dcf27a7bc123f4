/*
 * Speculative-execution mitigation state: the modes chosen at boot for each vulnerability, the
 * synthetic capability bits that select the patched instruction sequences, and the static keys
 * the entry, idle and context-switch paths test.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/jump_label.h>
#include <asm/cpufeatures.h>

/* IA32_SPEC_CTRL bits. */
#define SPEC_CTRL_IBRS  (1ULL << 0)
#define SPEC_CTRL_STIBP (1ULL << 1)
#define SPEC_CTRL_SSBD  (1ULL << 2)

/* IA32_ARCH_CAPABILITIES bits. */
#define ARCH_CAP_RDCL_NO         (1ULL << 0)
#define ARCH_CAP_IBRS_ALL        (1ULL << 1)
#define ARCH_CAP_SSB_NO          (1ULL << 4)
#define ARCH_CAP_MDS_NO          (1ULL << 5)
#define ARCH_CAP_PSCHANGE_MC_NO  (1ULL << 6)
#define ARCH_CAP_TSX_CTRL_MSR    (1ULL << 7)
#define ARCH_CAP_TAA_NO          (1ULL << 8)

/* IA32_MCU_OPT_CTRL: switch the random-number-data-sampling mitigation off. */
#define RNGDS_MITG_DIS (1ULL << 0)

enum spectre_v1_mitigation {
	SPECTRE_V1_MITIGATION_NONE = 0,
	SPECTRE_V1_MITIGATION_AUTO = 1,
};

enum spectre_v2_mitigation {
	SPECTRE_V2_NONE = 0,
	SPECTRE_V2_RETPOLINE = 1,
	SPECTRE_V2_LFENCE = 2,
	SPECTRE_V2_EIBRS = 3,
	SPECTRE_V2_EIBRS_RETPOLINE = 4,
	SPECTRE_V2_EIBRS_LFENCE = 5,
};

enum spectre_v2_user_mitigation {
	SPECTRE_V2_USER_NONE = 0,
	SPECTRE_V2_USER_STRICT = 1,
	SPECTRE_V2_USER_STRICT_PREFERRED = 2,
	SPECTRE_V2_USER_PRCTL = 3,
	SPECTRE_V2_USER_SECCOMP = 4,
};

enum spectre_v2_mitigation_cmd {
	SPECTRE_V2_CMD_NONE = 0,
	SPECTRE_V2_CMD_AUTO,
	SPECTRE_V2_CMD_FORCE,
	SPECTRE_V2_CMD_RETPOLINE,
	SPECTRE_V2_CMD_RETPOLINE_GENERIC,
	SPECTRE_V2_CMD_RETPOLINE_LFENCE,
	SPECTRE_V2_CMD_EIBRS,
	SPECTRE_V2_CMD_EIBRS_RETPOLINE,
	SPECTRE_V2_CMD_EIBRS_LFENCE,
};

enum spectre_v2_user_cmd {
	SPECTRE_V2_USER_CMD_NONE = 0,
	SPECTRE_V2_USER_CMD_AUTO,
	SPECTRE_V2_USER_CMD_FORCE,
	SPECTRE_V2_USER_CMD_PRCTL,
	SPECTRE_V2_USER_CMD_PRCTL_IBPB,
	SPECTRE_V2_USER_CMD_SECCOMP,
	SPECTRE_V2_USER_CMD_SECCOMP_IBPB,
};

enum ssb_mitigation {
	SPEC_STORE_BYPASS_NONE = 0,
	SPEC_STORE_BYPASS_DISABLE = 1,
	SPEC_STORE_BYPASS_PRCTL = 2,
	SPEC_STORE_BYPASS_SECCOMP = 3,
};

enum ssb_mitigation_cmd {
	SPEC_STORE_BYPASS_CMD_NONE = 0,
	SPEC_STORE_BYPASS_CMD_AUTO,
	SPEC_STORE_BYPASS_CMD_ON,
	SPEC_STORE_BYPASS_CMD_PRCTL,
	SPEC_STORE_BYPASS_CMD_SECCOMP,
};

enum l1tf_mitigations {
	L1TF_MITIGATION_OFF = 0,
	L1TF_MITIGATION_FLUSH_NOWARN = 1,
	L1TF_MITIGATION_FLUSH = 2,
	L1TF_MITIGATION_FLUSH_NOSMT = 3,
	L1TF_MITIGATION_FULL = 4,
	L1TF_MITIGATION_FULL_FORCE = 5,
};

enum mds_mitigations {
	MDS_MITIGATION_OFF = 0,
	MDS_MITIGATION_FULL = 1,
	MDS_MITIGATION_VMWERV = 2,
};

enum taa_mitigations {
	TAA_MITIGATION_OFF = 0,
	TAA_MITIGATION_UCODE_NEEDED = 1,
	TAA_MITIGATION_VERW = 2,
	TAA_MITIGATION_TSX_DISABLED = 3,
};

enum srbds_mitigations {
	SRBDS_MITIGATION_OFF = 0,
	SRBDS_MITIGATION_UCODE_NEEDED = 1,
	SRBDS_MITIGATION_FULL = 2,
	SRBDS_MITIGATION_TSX_OFF = 3,
	SRBDS_MITIGATION_HYPERVISOR = 4,
};

enum vmx_l1d_flush_state {
	VMENTER_L1D_FLUSH_AUTO = 0,
	VMENTER_L1D_FLUSH_NEVER = 1,
	VMENTER_L1D_FLUSH_COND = 2,
	VMENTER_L1D_FLUSH_ALWAYS = 3,
	VMENTER_L1D_FLUSH_EPT_DISABLED = 4,
	VMENTER_L1D_FLUSH_NOT_REQUIRED = 5,
};

extern enum spectre_v1_mitigation spectre_v1_mitigation;
extern enum spectre_v2_mitigation spectre_v2_enabled;
extern enum spectre_v2_user_mitigation spectre_v2_user_ibpb;
extern enum spectre_v2_user_mitigation spectre_v2_user_stibp;
extern enum ssb_mitigation ssb_mode;
extern enum l1tf_mitigations l1tf_mitigation;
extern enum mds_mitigations mds_mitigation;
extern enum taa_mitigations taa_mitigation;
extern enum srbds_mitigations srbds_mitigation;
extern enum vmx_l1d_flush_state l1tf_vmx_mitigation;
extern bool itlb_multihit_kvm_mitigation;
extern bool spectre_v2_bad_module;
extern bool mds_nosmt, taa_nosmt, srbds_off;

extern const char *const spectre_v1_strings[];
extern const char *const spectre_v2_strings[];
extern const char *const spectre_v2_user_strings[];
extern const char *const ssb_strings[];
extern const char *const mds_strings[];
extern const char *const taa_strings[];
extern const char *const srbds_strings[];
extern const char *const l1tf_vmx_states[];

DECLARE_STATIC_KEY_FALSE(switch_mm_always_ibpb);
DECLARE_STATIC_KEY_FALSE(switch_mm_cond_ibpb);
DECLARE_STATIC_KEY_FALSE(switch_to_cond_stibp);
DECLARE_STATIC_KEY_FALSE(mds_user_clear);
DECLARE_STATIC_KEY_FALSE(mds_idle_clear);

/* The retpoline flavour for this CPU: LFENCE where it serialises on AMD and Hygon. */
enum spectre_v2_mitigation spectre_v2_select_retpoline(void);
/* The module loader's check: false (and the system reported vulnerable) for a module without retpolines. */
bool retpoline_module_ok(bool has_retpoline);
void mds_select_mitigation(void);
