/*
 * Microsoft Hyper-V guest: detection through the hypervisor CPUID leaves, the feature words,
 * and the few platform services the Hyper-V clock drivers need (the scheduler clock reader and
 * the synthetic timer's interrupt vector). Under software emulation detection finds nothing.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/errno.h>
#include <quarn/string.h>
#include <quarn/hardirq.h>
#include <asm/apic.h>
#include <asm/cpu.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/hypervisor.h>
#include <asm/idtentry.h>
#include <asm/irq_regs.h>
#include <asm/irq_vectors.h>
#include <asm/mshyperv.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <asm/tsc.h>
#include <quarn/random.h>

struct ms_hyperv_info ms_hyperv;

static void native_hv_cpuid(u32 leaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	cpuid(leaf, eax, ebx, ecx, edx);
}

static u64 native_hv_read_msr(u32 msr)
{
	return rdmsrl(msr);
}

static void native_hv_write_msr(u32 msr, u64 val)
{
	wrmsrl(msr, val);
}

static u64 native_hv_read_tsc(void)
{
	return rdtsc_ordered();
}

static void native_hv_set_sched_clock(unsigned long long (*fn)(void))
{
	pv_ops.time.sched_clock = fn;
}

const struct hv_guest_hw hv_native_hw = {
	.cpuid = native_hv_cpuid,
	.read_msr = native_hv_read_msr,
	.write_msr = native_hv_write_msr,
	.read_tsc = native_hv_read_tsc,
	.set_sched_clock = native_hv_set_sched_clock,
};
const struct hv_guest_hw *hv_hw = &hv_native_hw;

/* The signature leaf names Hyper-V and reaches at least the features leaf. */
u32 ms_hyperv_detect(void)
{
	u32 eax, sig[3];

	if (!boot_cpu_has(X86_FEATURE_HYPERVISOR))
		return 0;
	hv_hw->cpuid(HYPERV_CPUID_VENDOR_AND_MAX_FUNCTIONS, &eax, &sig[0], &sig[1], &sig[2]);
	if (memcmp(sig, HYPERV_SIGNATURE, sizeof(sig)) || eax < HYPERV_CPUID_FEATURES)
		return 0;
	return 1;
}

void __init ms_hyperv_init_platform(void)
{
	u32 eax, ebx, ecx, edx;

	hv_hw->cpuid(HYPERV_CPUID_FEATURES, &eax, &ebx, &ecx, &edx);
	ms_hyperv.features = eax;
	ms_hyperv.misc_features = edx;
	hv_init_clocksource();
}

void hv_setup_sched_clock(void *sched_clock)
{
	hv_hw->set_sched_clock((unsigned long long (*)(void))sched_clock);
}

/* --- the synthetic timer's vector -------------------------------------------------------- */

static void (*hv_stimer0_handler)(void);

extern "C" void hv_stimer0_vector_handler(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);

	irq_enter();
	void (*handler)(void) = READ_ONCE(hv_stimer0_handler);
	if (handler)
		handler();
	add_interrupt_randomness(HYPERV_STIMER0_VECTOR, 0);
	ack_APIC_irq();
	irq_exit();
	set_irq_regs(old_regs);
}

int hv_setup_stimer0_irq(int *irq, int *vector, void (*handler)(void))
{
	/* One vector for every CPU, delivered straight to the handler; the vector names it. */
	if (READ_ONCE(hv_stimer0_handler))
		return -EBUSY;
	WRITE_ONCE(hv_stimer0_handler, handler);
	alloc_intr_gate(HYPERV_STIMER0_VECTOR, (const void *)hv_stimer0_callback_vector);
	*irq = HYPERV_STIMER0_VECTOR;
	*vector = HYPERV_STIMER0_VECTOR;
	return 0;
}

void hv_remove_stimer0_irq(int irq)
{
	WRITE_ONCE(hv_stimer0_handler, nullptr);
}

const struct hypervisor_x86 x86_hyper_ms_hyperv = {
	.name = "Microsoft Hyper-V",
	.detect = ms_hyperv_detect,
	.type = X86_HYPER_MS_HYPERV,
	.init = {
		.init_platform = ms_hyperv_init_platform,
		.guest_late_init = nullptr,
		.x2apic_available = nullptr,
		.init_mem_mapping = nullptr,
		.init_after_bootmem = nullptr,
	},
	.runtime = { .pin_vcpu = nullptr },
	.ignore_nopv = false,
};
