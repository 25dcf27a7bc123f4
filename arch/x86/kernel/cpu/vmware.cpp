/*
 * VMware guest support: detection through the hypervisor CPUID leaves or the DMI serial and the
 * backdoor, the TSC and bus frequencies the hypervisor reports, the paravirtual scheduler clock
 * and the legacy x2APIC answer.
 */
#include "cpu.h"
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/string.h>
#include <quarn/clocksource.h>
#include <quarn/jiffies.h>
#include <quarn/time64.h>
#include <asm/cpufeature.h>
#include <asm/hypervisor.h>
#include <asm/io_apic.h>
#include <asm/paravirt.h>
#include <asm/paravirt_types.h>
#include <asm/processor.h>
#include <asm/timer.h>
#include <asm/x86_init.h>
#include <asm/vmware.h>
#include <quarn/dmi.h>

#undef pr_fmt
#define pr_fmt(fmt) "vmware: " fmt

extern int dmi_available;
extern unsigned long preset_lpj;

u8 vmware_hypercall_mode;
u64 vmware_tsc_khz;
struct cyc2ns_data_vmw vmware_cyc2ns;
int vmw_sched_clock = 1;

static int __init setup_vmw_sched_clock(char *s)
{
	(void)s;
	vmw_sched_clock = 0;
	return 0;
}
early_param("no-vmw-sched-clock", setup_vmw_sched_clock);

/* --- the backdoor ------------------------------------------------------------------------ */

static void vmware_backdoor_port(u32 cmd, struct vmware_regs *r)
{
	u32 si = 0, di = 0;
	__asm__ __volatile__("inl (%%dx), %%eax"
			     : "=a"(r->eax), "=b"(r->ebx), "=c"(r->ecx), "=d"(r->edx), "+S"(si), "+D"(di)
			     : "a"(VMWARE_HYPERVISOR_MAGIC), "b"(0xffffffffu), "c"(cmd),
			       "d"((u32)VMWARE_HYPERVISOR_PORT)
			     : "memory");
}

static void vmware_backdoor_vmcall(u32 cmd, struct vmware_regs *r)
{
	u32 si = 0, di = 0;
	__asm__ __volatile__("vmcall"
			     : "=a"(r->eax), "=b"(r->ebx), "=c"(r->ecx), "=d"(r->edx), "+S"(si), "+D"(di)
			     : "a"(VMWARE_HYPERVISOR_MAGIC), "b"(0xffffffffu), "c"(cmd), "d"(0u)
			     : "memory");
}

static void vmware_backdoor_vmmcall(u32 cmd, struct vmware_regs *r)
{
	u32 si = 0, di = 0;
	__asm__ __volatile__("vmmcall"
			     : "=a"(r->eax), "=b"(r->ebx), "=c"(r->ecx), "=d"(r->edx), "+S"(si), "+D"(di)
			     : "a"(VMWARE_HYPERVISOR_MAGIC), "b"(0xffffffffu), "c"(cmd), "d"(0u)
			     : "memory");
}

/* One command in the mode detection chose. */
static void vmware_cmd(u32 cmd, struct vmware_regs *r)
{
	switch (vmware_hypercall_mode) {
	case VMWARE_HYPERCALL_VMCALL:
		vmware_backdoor_vmcall(cmd, r);
		break;
	case VMWARE_HYPERCALL_VMMCALL:
		vmware_backdoor_vmmcall(cmd, r);
		break;
	default:
		vmware_backdoor_port(cmd, r);
		break;
	}
}

/* --- detection --------------------------------------------------------------------------- */

u32 vmware_platform_probe(const struct vmware_probe_env *env, u8 *mode)
{
	struct vmware_regs r;

	if (env->hypervisor) {
		env->cpuid(0x40000000, &r);
		char sig[12];
		memcpy(&sig[0], &r.ebx, 4);
		memcpy(&sig[4], &r.ecx, 4);
		memcpy(&sig[8], &r.edx, 4);
		if (!memcmp(sig, "VMwareVMware", 12)) {
			u8 m = VMWARE_HYPERCALL_PORT;
			if (r.eax >= 0x40000010) {
				struct vmware_regs f;
				env->cpuid(0x40000010, &f);
				m = (u8)(f.ecx & (CPUID_VMWARE_FEATURES_ECX_VMMCALL |
						  CPUID_VMWARE_FEATURES_ECX_VMCALL));
			}
			*mode = m;
			pr_info("hypercall mode: 0x%02x\n", (unsigned int)m);
			return 0x40000000;
		}
		return 0;
	}

	if (env->dmi_serial_has_vmware) {
		/* The version query only answers inside VMware; elsewhere the port reads all ones. */
		env->backdoor(VMWARE_CMD_GETVERSION, &r);
		if (r.eax != 0xffffffffu && r.ebx == VMWARE_HYPERVISOR_MAGIC) {
			*mode = VMWARE_HYPERCALL_PORT;
			return 1;
		}
	}
	return 0;
}

static void native_cpuid_regs(u32 leaf, struct vmware_regs *out)
{
	cpuid(leaf, &out->eax, &out->ebx, &out->ecx, &out->edx);
}

u32 vmware_platform(void)
{
	const struct vmware_probe_env env = {
		.hypervisor = boot_cpu_has(X86_FEATURE_HYPERVISOR),
		.cpuid = native_cpuid_regs,
		/* Only asked without the hypervisor bit: the DMI serial is the only hint left. */
		.dmi_serial_has_vmware = !boot_cpu_has(X86_FEATURE_HYPERVISOR) && dmi_available &&
					 dmi_name_in_serial("VMware"),
		.backdoor = vmware_backdoor_port,
	};
	return vmware_platform_probe(&env, &vmware_hypercall_mode);
}

/* --- set-up after detection ---------------------------------------------------------------- */

unsigned long vmware_get_tsc_khz(void)
{
	return (unsigned long)vmware_tsc_khz;
}

u64 vmware_cycles_to_ns(const struct cyc2ns_data_vmw *d, u64 cycles)
{
	unsigned __int128 prod = (unsigned __int128)cycles * d->cyc2ns_mul;
	return (u64)(prod >> d->cyc2ns_shift) - d->cyc2ns_offset;
}

unsigned long long vmware_sched_clock(void)
{
	return vmware_cycles_to_ns(&vmware_cyc2ns, rdtsc());
}

static void vmware_sched_clock_setup(void)
{
	struct cyc2ns_data_vmw *d = &vmware_cyc2ns;
	u64 tsc_now = rdtsc();

	clocks_calc_mult_shift(&d->cyc2ns_mul, &d->cyc2ns_shift, (u32)vmware_tsc_khz, NSEC_PER_MSEC, 0);
	d->cyc2ns_offset = 0;
	d->cyc2ns_offset = vmware_cycles_to_ns(d, tsc_now);
	pv_ops.time.sched_clock = vmware_sched_clock;
	pr_info("using sched offset of %llu ns\n", (unsigned long long)d->cyc2ns_offset);
}

void vmware_platform_setup(void)
{
	struct vmware_regs r;

	vmware_cmd(VMWARE_CMD_GETHZ, &r);
	if (r.ebx != 0xffffffffu) {
		u64 hz = (u64)r.ebx << 32 | r.eax;
		u64 tsc_khz = hz / 1000;
		WARN(tsc_khz >> 32, "TSC frequency does not fit 32 bits\n");
		pr_info("TSC freq read from hypervisor : %lu.%03lu MHz\n", (unsigned long)(tsc_khz / 1000),
			(unsigned long)(tsc_khz % 1000));
		if (!preset_lpj)
			preset_lpj = (unsigned long)(hz / HZ);
		vmware_tsc_khz = tsc_khz;
		x86_platform.calibrate_tsc = vmware_get_tsc_khz;
		x86_platform.calibrate_cpu = vmware_get_tsc_khz;
		lapic_timer_period = r.ecx / HZ;
		pr_info("Host bus clock speed read from hypervisor : %u Hz\n", r.ecx);
	} else {
		pr_warn("Failed to get TSC freq from the hypervisor\n");
	}

	pv_info.name = "VMware hypervisor";
	pv_ops.cpu.io_delay = _paravirt_nop;

	if (vmware_tsc_khz && vmw_sched_clock)
		vmware_sched_clock_setup();

	no_timer_check = 1;
	setup_force_cpu_cap(X86_FEATURE_CONSTANT_TSC);
	setup_force_cpu_cap(X86_FEATURE_TSC_RELIABLE);

	if (vmware_hypercall_mode == VMWARE_HYPERCALL_VMCALL)
		setup_force_cpu_cap(X86_FEATURE_VMW_VMCALL);
	else if (vmware_hypercall_mode == VMWARE_HYPERCALL_VMMCALL)
		setup_force_cpu_cap(X86_FEATURE_VMW_VMMCALL);
}

bool vmware_vcpu_info_legacy_x2apic(u32 eax)
{
	return !(eax & VMWARE_VCPU_INFO_RESERVED) && (eax & VMWARE_VCPU_INFO_LEGACY_X2APIC);
}

bool vmware_legacy_x2apic_available(void)
{
	struct vmware_regs r;
	vmware_cmd(VMWARE_CMD_GETVCPU_INFO, &r);
	return vmware_vcpu_info_legacy_x2apic(r.eax);
}

const struct hypervisor_x86 x86_hyper_vmware = {
	.name = "VMware",
	.detect = vmware_platform,
	.type = X86_HYPER_VMWARE,
	.init = {
		.init_platform = vmware_platform_setup,
		.guest_late_init = nullptr,
		.x2apic_available = vmware_legacy_x2apic_available,
		.init_mem_mapping = nullptr,
		.init_after_bootmem = nullptr,
	},
	.runtime = { .pin_vcpu = nullptr },
	.ignore_nopv = false,
};
