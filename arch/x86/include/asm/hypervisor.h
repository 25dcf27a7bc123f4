/* The hypervisor the kernel runs under, chosen once at boot, and the hooks it contributes. */
#pragma once
#include <quarn/types.h>
#include <asm/x86_init.h>

enum x86_hypervisor_type {
	X86_HYPER_NATIVE = 0,
	X86_HYPER_VMWARE,
	X86_HYPER_MS_HYPERV,
	X86_HYPER_XEN_PV,
	X86_HYPER_XEN_HVM,
	X86_HYPER_KVM,
	X86_HYPER_JAILHOUSE,
	X86_HYPER_ACRN,
};

struct hypervisor_x86 {
	const char *name;
	u32 (*detect)(void); /* priority; 0 = not present */
	enum x86_hypervisor_type type;
	struct x86_hyper_init init;
	struct x86_hyper_runtime runtime;
	bool ignore_nopv;
};

/* Each hypervisor's record lives with its support code. */
extern const struct hypervisor_x86 x86_hyper_xen_pv, x86_hyper_xen_hvm, x86_hyper_vmware,
	x86_hyper_ms_hyperv, x86_hyper_kvm, x86_hyper_jailhouse, x86_hyper_acrn;

extern enum x86_hypervisor_type x86_hyper_type;
extern bool nopv;

void init_hypervisor_platform(void);
/* Picks the highest-priority entry (the first of equals); nullptr when none is present. */
const struct hypervisor_x86 *detect_hypervisor_vendor(const struct hypervisor_x86 *const *table,
						      unsigned int n, bool skip_nopv);

static inline bool hypervisor_is_type(enum x86_hypervisor_type type) { return x86_hyper_type == type; }

/* ACRN guest support. */
u32 acrn_detect(void);
void acrn_init_platform(void);
bool acrn_x2apic_available(void);
extern void (*acrn_intr_handler)(void);
