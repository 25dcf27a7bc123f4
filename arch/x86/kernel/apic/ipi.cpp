/*
 * Inter-processor interrupts: the shorthand decision, the platform's reschedule, call-function
 * and stop sends, the handlers of those vectors, and stopping the other CPUs for reboot and
 * panic (reboot vector first, then NMI).
 */
#define pr_fmt(fmt) "smp: " fmt
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/cpumask.h>
#include <quarn/percpu.h>
#include <quarn/smp.h>
#include <quarn/cpu.h>
#include <quarn/sched.h>
#include <quarn/hardirq.h>
#include <quarn/delay.h>
#include <quarn/reboot.h>
#include <quarn/bug.h>
#include <asm/apic.h>
#include <asm/apicdef.h>
#include <asm/irq_vectors.h>
#include <asm/hardirq.h>
#include <asm/irq_regs.h>
#include <asm/nmi.h>
#include <asm/smp.h>
#include <asm/processor.h>
#include <asm/mce.h>
#include <asm/irqflags.h>
#include <asm/asm.h>
#include <asm/extable.h>
#include <asm/mce.h>

static constexpr unsigned long CR4_VMXE = 1UL << 13;

/* --- shorthand decision --------------------------------------------------------------------- */

bool apic_use_ipi_shorthand;
static int apic_ipi_shorthand_off;

static int __init apic_ipi_shorthand(char *str)
{
	int v = 0;

	(void)get_option(&str, &v);
	apic_ipi_shorthand_off = v != 0;
	return 1;
}
__setup("no_ipi_broadcast=", apic_ipi_shorthand);

static int __init print_ipi_mode(void)
{
	pr_info("IPI shorthand broadcast: %s\n", apic_ipi_shorthand_off ? "disabled" : "enabled");
	return 0;
}
late_initcall(print_ipi_mode);

/*
 * A CPU that never booted may have its local APIC in any state: a broadcast would reach it.
 * Broadcasts are used only once every present CPU has booted at least once.
 */
void apic_smt_update(void)
{
	if (apic_ipi_shorthand_off || num_online_cpus() == 1 ||
	    !cpumask_equal(cpu_present_mask, &cpus_booted_once_mask))
		apic_use_ipi_shorthand = false;
	else
		apic_use_ipi_shorthand = true;
}

void apic_send_IPI_allbutself(unsigned int vector)
{
	if (num_online_cpus() < 2)
		return;
	if (apic_use_ipi_shorthand)
		apic->send_IPI_allbutself((int)vector);
	else
		apic->send_IPI_mask_allbutself(cpu_online_mask, (int)vector);
}

/* --- the platform's sends ------------------------------------------------------------------- */

/* The CPU running native_stop_other_cpus(), -1 while no stop is under way. */
static atomic_t stopping_cpu = ATOMIC_INIT(-1);

void native_smp_send_reschedule(int cpu)
{
	if (unlikely(!cpu_online(cpu))) {
		/*
		 * A stopped CPU leaves the online mask behind the scheduler's back, so a wake-up or
		 * a migration racing with the stop may still aim at it: nothing will run there again
		 * and the kick is dropped quietly. Any other offline target is a scheduler bug.
		 */
		smp_rmb();
		WARN(atomic_read(&stopping_cpu) == -1, "sched: Unexpected reschedule of offline CPU#%d!\n",
		     cpu);
		return;
	}
	apic->send_IPI(cpu, RESCHEDULE_VECTOR);
}

void native_send_call_func_single_ipi(int cpu)
{
	apic->send_IPI(cpu, CALL_FUNCTION_SINGLE_VECTOR);
}

void native_send_call_func_ipi(const struct cpumask *mask)
{
	if (apic_use_ipi_shorthand) {
		unsigned int cpu = smp_processor_id();
		struct cpumask all;

		cpumask_copy(&all, mask);
		cpumask_set_cpu(cpu, &all);
		if (cpumask_equal(&all, cpu_online_mask)) {
			if (cpumask_test_cpu(cpu, mask))
				apic->send_IPI_all(CALL_FUNCTION_VECTOR);
			else if (num_online_cpus() > 1)
				apic->send_IPI_allbutself(CALL_FUNCTION_VECTOR);
			return;
		}
	}
	apic->send_IPI_mask(mask, CALL_FUNCTION_VECTOR);
}

void smp_send_reschedule(int cpu)
{
	smp_ops.smp_send_reschedule(cpu);
}

void arch_send_call_function_single_ipi(int cpu)
{
	smp_ops.send_call_func_single_ipi(cpu);
}

void arch_send_call_function_ipi_mask(const struct cpumask *mask)
{
	if (cpumask_empty(mask))
		return;
	smp_ops.send_call_func_ipi(mask);
}

/* --- handlers ------------------------------------------------------------------------------- */

/* A CPU left in VMX operation would block INIT for a later reboot. */
static void cpu_emergency_vmxoff(void)
{
	if (!boot_cpu_has(X86_FEATURE_VMX) || !(native_read_cr4() & CR4_VMXE))
		return;
	unsigned long flags;
	local_irq_save(flags);
	__asm__ __volatile__("1: vmxoff\n2:\n" _ASM_EXTABLE(1b, 2b)::: "cc", "memory");
	cr4_clear_bits(CR4_VMXE);
	local_irq_restore(flags);
}

/*
 * The end of a CPU that was told to stop: inactive and off line, so that no wake-up on the CPUs
 * still running places a task here, local APIC off, halted for good.
 */
[[noreturn]] static void ipi_stop_this_cpu(void)
{
	local_irq_disable();
	set_cpu_active(smp_processor_id(), false);
	set_cpu_online(smp_processor_id(), false);
	disable_local_APIC();
	for (;;)
		native_halt();
}

extern "C" void smp_reschedule_interrupt(struct pt_regs *regs)
{
	ack_APIC_irq();
	inc_irq_stat(irq_resched_count);
	kvm_set_cpu_l1tf_flush_l1d();
	scheduler_ipi();
}

static void call_function_common(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);

	irq_enter();
	ack_APIC_irq();
	kvm_set_cpu_l1tf_flush_l1d();
	inc_irq_stat(irq_call_count);
	generic_smp_call_function_single_interrupt();
	irq_exit();
	set_irq_regs(old_regs);
}

extern "C" void smp_call_function_interrupt(struct pt_regs *regs)
{
	call_function_common(regs);
}

extern "C" void smp_call_function_single_interrupt(struct pt_regs *regs)
{
	call_function_common(regs);
}

extern "C" void smp_reboot_interrupt(struct pt_regs *regs)
{
	irq_enter();
	ack_APIC_irq();
	kvm_set_cpu_l1tf_flush_l1d();
	cpu_emergency_vmxoff();
	ipi_stop_this_cpu();
}

/* --- stopping the other CPUs ---------------------------------------------------------------- */

static bool smp_no_nmi_ipi;

static int __init nonmi_ipi_setup(char *str)
{
	smp_no_nmi_ipi = true;
	return 1;
}
__setup("nonmi_ipi", nonmi_ipi_setup);

static int smp_stop_nmi_callback(unsigned int val, struct pt_regs *regs)
{
	/* The stopping CPU takes the NMI too. */
	if ((int)smp_processor_id() == atomic_read(&stopping_cpu))
		return NMI_HANDLED;
	cpu_emergency_vmxoff();
	ipi_stop_this_cpu();
}

static struct nmiaction smp_stop_nmi_action = {
	.list = LIST_HEAD_INIT(smp_stop_nmi_action.list),
	.handler = smp_stop_nmi_callback,
	.max_duration = 0,
	.flags = NMI_FLAG_FIRST,
	.name = "smp_stop",
};

void native_stop_other_cpus(int wait)
{
	unsigned long flags;
	unsigned long timeout;

	if (reboot_force)
		return;

	if (num_online_cpus() > 1) {
		int old = -1;
		if (!atomic_try_cmpxchg(&stopping_cpu, &old, (int)smp_processor_id()))
			return;

		wmb();
		apic_send_IPI_allbutself(REBOOT_VECTOR);

		/* Always wait here: the NMI attempt below must follow a first chance. */
		timeout = 1000000;
		while (num_online_cpus() > 1 && timeout--)
			udelay(1);
	}

	if (num_online_cpus() > 1) {
		if (!smp_no_nmi_ipi && !__register_nmi_handler(NMI_LOCAL, &smp_stop_nmi_action)) {
			wmb();
			pr_emerg("Shutting down cpus with NMI\n");
			apic_send_IPI_allbutself(NMI_VECTOR);
		}
		timeout = 10000;
		while (num_online_cpus() > 1 && (wait || timeout--))
			udelay(1);
	}

	local_irq_save(flags);
	disable_local_APIC();
	mcheck_cpu_clear(this_cpu_ptr(&cpu_info));
	local_irq_restore(flags);
}

void smp_send_stop(void)
{
	smp_ops.stop_other_cpus(0);
}

void stop_other_cpus(void)
{
	smp_ops.stop_other_cpus(1);
}
