/*
 * The x86 irq-work self-interrupt: the local APIC sends IRQ_WORK_VECTOR to its own CPU, and
 * the vector's handler runs the queued interrupt work. Without a usable local APIC the tick
 * runs the work instead.
 */
#include <quarn/kernel.h>
#include <quarn/hardirq.h>
#include <quarn/irq_work.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/hardirq.h>
#include <asm/irq_vectors.h>
#include <asm/ptrace.h>

/* A self-interrupt needs the APIC feature and a real APIC driver behind `apic`. */
bool arch_irq_work_has_interrupt(void)
{
	return boot_cpu_has(X86_FEATURE_APIC) && apic && apic != &apic_noop && apic->send_IPI_self;
}

void arch_irq_work_raise(void)
{
	if (!arch_irq_work_has_interrupt())
		return;
	apic->send_IPI_self(IRQ_WORK_VECTOR);
	apic_wait_icr_idle();
}

extern "C" void smp_irq_work_interrupt(struct pt_regs *regs)
{
	(void)regs;
	irq_enter();
	ack_APIC_irq();
	kvm_set_cpu_l1tf_flush_l1d();
	inc_irq_stat(apic_irq_work_irqs);
	irq_work_run();
	irq_exit();
}
