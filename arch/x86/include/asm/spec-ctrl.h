/*
 * The SPEC_CTRL base value and the writers of the speculation-control MSRs (SPEC_CTRL, the AMD
 * load-store configuration and virtual SPEC_CTRL, MCU_OPT_CTRL), and the per-task controls.
 */
#pragma once
#include <quarn/types.h>

struct task_struct;
struct device;
struct device_attribute;

extern u64 x86_spec_ctrl_base;
extern u64 x86_spec_ctrl_mask;
extern u64 x86_amd_ls_cfg_base;
extern u64 x86_amd_ls_cfg_ssbd_mask;

/* Process-control request and result codes for speculation control. */
#define PR_SPEC_STORE_BYPASS   0
#define PR_SPEC_INDIRECT_BRANCH 1
#define PR_SPEC_NOT_AFFECTED   0
#define PR_SPEC_PRCTL          (1UL << 0)
#define PR_SPEC_ENABLE         (1UL << 1)
#define PR_SPEC_DISABLE        (1UL << 2)
#define PR_SPEC_FORCE_DISABLE  (1UL << 3)
#define PR_SPEC_DISABLE_NOEXEC (1UL << 4)

void x86_amd_ssb_disable(void);
void x86_spec_ctrl_setup_ap(void);
void update_srbds_msr(void);
void update_stibp_msr(void *info);
void cpu_bugs_smt_update(void);
void x86_virt_spec_ctrl(u64 guest_spec_ctrl, u64 guest_virt_spec_ctrl, bool setguest);

int arch_prctl_spec_ctrl_get(struct task_struct *task, unsigned long which);
int arch_prctl_spec_ctrl_set(struct task_struct *task, unsigned long which, unsigned long ctrl);
void arch_seccomp_spec_mitigate(struct task_struct *task);

/* The "vulnerabilities" report texts: each writes into buf and returns the length. */
ssize_t cpu_show_common(struct device *dev, struct device_attribute *attr, char *buf, unsigned int bug);
ssize_t cpu_show_meltdown(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_spectre_v1(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_spectre_v2(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_spec_store_bypass(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_l1tf(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_mds(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_tsx_async_abort(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_itlb_multihit(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_srbds(struct device *dev, struct device_attribute *attr, char *buf);

void speculative_store_bypass_ht_init(void);
