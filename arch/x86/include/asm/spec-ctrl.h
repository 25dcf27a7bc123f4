/*
 * The SPEC_CTRL base value and the writers of the speculation-control MSRs (SPEC_CTRL, the AMD
 * load-store configuration and virtual SPEC_CTRL, MCU_OPT_CTRL), and the per-task controls.
 */
#pragma once
#include <quarn/types.h>
#include <uapi/quarn/prctl.h>

struct task_struct;
struct device;
struct device_attribute;

extern u64 x86_spec_ctrl_base;
extern u64 x86_spec_ctrl_mask;
extern u64 x86_amd_ls_cfg_base;
extern u64 x86_amd_ls_cfg_ssbd_mask;


void x86_amd_ssb_disable(void);
void x86_spec_ctrl_setup_ap(void);
void update_srbds_msr(void);
void update_stibp_msr(void *info);
void cpu_bugs_smt_update(void);
void x86_virt_spec_ctrl(u64 guest_spec_ctrl, u64 guest_virt_spec_ctrl, bool setguest);

int arch_prctl_spec_ctrl_get(struct task_struct *task, unsigned long which);
int arch_prctl_spec_ctrl_set(struct task_struct *task, unsigned long which, unsigned long ctrl);
void arch_seccomp_spec_mitigate(struct task_struct *task);
void task_update_spec_tif(struct task_struct *tsk);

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

/* Per-task controls: the speculation MSRs written for a task's thread flags. */
void speculative_store_bypass_ht_init(void);
void speculation_ctrl_update(unsigned long tif);
void speculation_ctrl_update_current(void);
unsigned long speculation_ctrl_update_tif(struct task_struct *tsk);
void __speculation_ctrl_update(unsigned long tifp, unsigned long tifn);
void speculation_ctrl_switch(struct task_struct *prev_p, struct task_struct *next_p);
