/*
 * User-wait control and VMware guest support: the control value and the start-up path of a CPU
 * without waitpkg; VMware detection on made-up CPUID, DMI and backdoor answers, the legacy
 * x2APIC answer and the scheduler clock's conversion.
 */
#include <quarn/ktest.h>
#include <quarn/string.h>
#include <quarn/printk.h>
#include <quarn/errno.h>
#include <quarn/clocksource.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/hypervisor.h>
#include <asm/umwait.h>
#include <asm/vmware.h>

namespace {

void umwait_control_value(struct ktest *t)
{
	KEXPECT_EQ(t, umwait_control_cached, 100000u);
	KEXPECT_EQ(t, umwait_ctrl_max_time(umwait_control_cached), 100000u);
	KEXPECT_TRUE(t, umwait_ctrl_c02_enabled(umwait_control_cached));
	/* The low two bits of the time are never set; bit 0 forbids C0.2. */
	KEXPECT_EQ(t, umwait_ctrl_val(100003, 1), 100001u);
	KEXPECT_FALSE(t, umwait_ctrl_c02_enabled(umwait_ctrl_val(100003, 1)));
	KEXPECT_EQ(t, umwait_ctrl_max_time(umwait_ctrl_val(100003, 1)), 100000u);
}

/* QEMU's CPUs have no waitpkg: set-up declines and no CPU's MSR is touched. */
void umwait_without_waitpkg(struct ktest *t)
{
	if (boot_cpu_has(X86_FEATURE_WAITPKG)) {
		pr_info("umwait test: CPU has waitpkg, nothing to check here\n");
		return;
	}
	KEXPECT_EQ(t, umwait_init(), -ENODEV);
	KEXPECT_EQ(t, umwait_control_cached, UMWAIT_DEFAULT_CONTROL);
}

/* --- VMware detection on made-up answers ------------------------------------------------- */

struct fake_machine {
	char sig[13];
	u32 max_leaf;
	u32 features_ecx;
	struct vmware_regs version; /* the backdoor's answer to get-version */
	int cpuid_calls_0x10;
	int backdoor_calls;
};
fake_machine fake;

void fake_cpuid(u32 leaf, struct vmware_regs *out)
{
	*out = {};
	if (leaf == 0x40000000) {
		out->eax = fake.max_leaf;
		memcpy(&out->ebx, &fake.sig[0], 4);
		memcpy(&out->ecx, &fake.sig[4], 4);
		memcpy(&out->edx, &fake.sig[8], 4);
	} else if (leaf == 0x40000010) {
		fake.cpuid_calls_0x10++;
		out->ecx = fake.features_ecx;
	}
}

void fake_backdoor(u32 cmd, struct vmware_regs *out)
{
	fake.backdoor_calls++;
	*out = cmd == VMWARE_CMD_GETVERSION ? fake.version : vmware_regs{ 0xffffffffu, 0, 0, 0 };
}

void vmware_detection_table(struct ktest *t)
{
	static const struct {
		bool hypervisor;
		const char *sig;
		u32 max_leaf, features_ecx;
		bool dmi;
		struct vmware_regs version;
		u32 want;
		u8 want_mode;
		int want_leaf10_reads, want_backdoor_calls;
	} cases[] = {
		/* Hypervisor leaves: the mode comes from leaf 0x40000010 when it exists. */
		{ true, "VMwareVMware", 0x40000010, 0x2, false, {}, 0x40000000, VMWARE_HYPERCALL_VMCALL, 1, 0 },
		{ true, "VMwareVMware", 0x40000010, 0x1, false, {}, 0x40000000, VMWARE_HYPERCALL_VMMCALL, 1, 0 },
		{ true, "VMwareVMware", 0x40000010, 0x0, false, {}, 0x40000000, VMWARE_HYPERCALL_PORT, 1, 0 },
		{ true, "VMwareVMware", 0x4000000f, 0x2, false, {}, 0x40000000, VMWARE_HYPERCALL_PORT, 0, 0 },
		/* Another hypervisor's signature, even with a VMware serial, is not VMware. */
		{ true, "TCGTCGTCGTCG", 0x40000001, 0, true, { 6, VMWARE_HYPERVISOR_MAGIC, 0, 0 }, 0, 0xee, 0, 0 },
		/* No hypervisor bit: only a VMware DMI serial with a working backdoor counts. */
		{ false, "VMwareVMware", 0x40000010, 0x2, false, { 6, VMWARE_HYPERVISOR_MAGIC, 0, 0 }, 0, 0xee, 0, 0 },
		{ false, "", 0, 0, true, { 6, VMWARE_HYPERVISOR_MAGIC, 0, 0 }, 1, VMWARE_HYPERCALL_PORT, 0, 1 },
		{ false, "", 0, 0, true, { 0xffffffffu, VMWARE_HYPERVISOR_MAGIC, 0, 0 }, 0, 0xee, 0, 1 },
		{ false, "", 0, 0, true, { 6, 0xffffffffu, 0, 0 }, 0, 0xee, 0, 1 },
	};
	for (const auto &c : cases) {
		fake = {};
		strscpy(fake.sig, c.sig, sizeof(fake.sig));
		fake.max_leaf = c.max_leaf;
		fake.features_ecx = c.features_ecx;
		fake.version = c.version;
		const struct vmware_probe_env env = { c.hypervisor, fake_cpuid, c.dmi, fake_backdoor };
		u8 mode = 0xee;
		KEXPECT_EQ(t, vmware_platform_probe(&env, &mode), c.want);
		KEXPECT_EQ(t, mode, c.want_mode);
		KEXPECT_EQ(t, fake.cpuid_calls_0x10, c.want_leaf10_reads);
		KEXPECT_EQ(t, fake.backdoor_calls, c.want_backdoor_calls);
	}
}

/* Under QEMU the real probe finds no VMware and the platform stays someone else's. */
void vmware_absent_under_qemu(struct ktest *t)
{
	KEXPECT_EQ(t, vmware_platform(), 0u);
	KEXPECT_NE(t, (int)x86_hyper_type, (int)X86_HYPER_VMWARE);
	KEXPECT_EQ(t, vmware_tsc_khz, 0ULL);
	KEXPECT_TRUE(t, x86_hyper_vmware.detect == vmware_platform);
}

void vmware_vcpu_info_answers(struct ktest *t)
{
	static const struct {
		u32 eax;
		bool want;
	} cases[] = {
		{ 0, false },
		{ VMWARE_VCPU_INFO_LEGACY_X2APIC, true },
		{ VMWARE_VCPU_INFO_LEGACY_X2APIC | 0x5, true },
		/* The reserved bit set means the answer is not to be trusted. */
		{ VMWARE_VCPU_INFO_LEGACY_X2APIC | VMWARE_VCPU_INFO_RESERVED, false },
		{ 0xffffffffu, false },
	};
	for (const auto &c : cases)
		KEXPECT_EQ(t, vmware_vcpu_info_legacy_x2apic(c.eax), c.want);
}

/* The clock multiplies in 128 bits: hours of cycles at GHz rates do not wrap. */
void vmware_clock_conversion(struct ktest *t)
{
	struct cyc2ns_data_vmw d = {};
	const u32 khz = 2000000; /* 2 GHz */
	clocks_calc_mult_shift(&d.cyc2ns_mul, &d.cyc2ns_shift, khz, 1000000, 0);

	static const u64 cycles[] = { 0, 2000, 2000000000ULL, 1ULL << 50, 1ULL << 62 };
	for (u64 c : cycles) {
		u64 want = c / 2;
		u64 got = vmware_cycles_to_ns(&d, c);
		u64 diff = got > want ? got - want : want - got;
		/* Within a millionth (and a nanosecond) of the exact value. */
		KEXPECT_LE(t, diff, want / 1000000 + 1);
	}
	/* The offset makes the clock start near zero. */
	d.cyc2ns_offset = vmware_cycles_to_ns(&d, 1ULL << 40);
	KEXPECT_EQ(t, vmware_cycles_to_ns(&d, 1ULL << 40), 0ULL);
	KEXPECT_LE(t, vmware_cycles_to_ns(&d, (1ULL << 40) + 2000), 1001ULL);
}

} // namespace

KTEST_SUITE(umwait, KTEST_CASE(umwait_control_value), KTEST_CASE(umwait_without_waitpkg));
KTEST_SUITE(vmware, KTEST_CASE(vmware_detection_table), KTEST_CASE(vmware_absent_under_qemu),
	    KTEST_CASE(vmware_vcpu_info_answers), KTEST_CASE(vmware_clock_conversion));
