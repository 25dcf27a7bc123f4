/* VMware guest support: the backdoor command interface, detection and the paravirtual clock. */
#pragma once
#include <quarn/types.h>

constexpr u32 VMWARE_HYPERVISOR_MAGIC = 0x564d5868;
constexpr u16 VMWARE_HYPERVISOR_PORT = 0x5658;

constexpr u32 VMWARE_CMD_GETVERSION = 10;
constexpr u32 VMWARE_CMD_GETHZ = 45;
constexpr u32 VMWARE_CMD_GETVCPU_INFO = 68;

constexpr u32 VMWARE_VCPU_INFO_LEGACY_X2APIC = 1u << 3;
constexpr u32 VMWARE_VCPU_INFO_RESERVED = 1u << 31;

/* How backdoor commands reach the hypervisor. */
constexpr u8 CPUID_VMWARE_FEATURES_ECX_VMMCALL = 1u << 0;
constexpr u8 CPUID_VMWARE_FEATURES_ECX_VMCALL = 1u << 1;
enum vmware_hypercall_mode_t : u8 {
	VMWARE_HYPERCALL_PORT = 0,
	VMWARE_HYPERCALL_VMMCALL = 1,
	VMWARE_HYPERCALL_VMCALL = 2,
};

/* Capability word 8: which instruction hypercalls use (no cpuinfo names). */
constexpr unsigned int X86_FEATURE_VMW_VMCALL = 8 * 32 + 18;
constexpr unsigned int X86_FEATURE_VMW_VMMCALL = 8 * 32 + 19;

/* Registers of one backdoor command: in EAX, EBX, ECX, EDX order. */
struct vmware_regs {
	u32 eax, ebx, ecx, edx;
};

/*
 * What detection looks at, so that it can be run on a real machine or on made-up answers:
 * the CPU's hypervisor bit, CPUID, the DMI serial test and the port form of the backdoor.
 */
struct vmware_probe_env {
	bool hypervisor;
	void (*cpuid)(u32 leaf, struct vmware_regs *out);
	bool dmi_serial_has_vmware;
	void (*backdoor)(u32 cmd, struct vmware_regs *out);
};

struct cyc2ns_data_vmw {
	u32 cyc2ns_mul;
	u32 cyc2ns_shift;
	u64 cyc2ns_offset;
};

extern u8 vmware_hypercall_mode;
extern u64 vmware_tsc_khz;
extern struct cyc2ns_data_vmw vmware_cyc2ns;
extern int vmw_sched_clock;

/* Priority of the VMware entry (0: not VMware); *mode gets the hypercall mode when found. */
u32 vmware_platform_probe(const struct vmware_probe_env *env, u8 *mode);
u32 vmware_platform(void);
void vmware_platform_setup(void);
unsigned long vmware_get_tsc_khz(void);
unsigned long long vmware_sched_clock(void);
bool vmware_legacy_x2apic_available(void);
/* The x2APIC answer for a get-vCPU-information result in EAX. */
bool vmware_vcpu_info_legacy_x2apic(u32 eax);
/* TSC cycles to nanoseconds with the given conversion. */
u64 vmware_cycles_to_ns(const struct cyc2ns_data_vmw *d, u64 cycles);
