/* The threshold interrupt (vector 0xf9): its entry and the hook the vendor code installs. */
#include <asm/apic.h>
#include <asm/hardirq.h>
#include <asm/irq_regs.h>
#include <asm/irq_vectors.h>
#include <asm/mce.h>
#include <quarn/hardirq.h>
#include <quarn/printk.h>

void default_threshold_interrupt(void)
{
	pr_err("mce: Unexpected threshold interrupt at vector %x\n", THRESHOLD_APIC_VECTOR);
}

void (*mce_threshold_vector)(void) = default_threshold_interrupt;

extern "C" void smp_threshold_interrupt(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);

	irq_enter();
	kvm_set_cpu_l1tf_flush_l1d();
	inc_irq_stat(irq_threshold_count);
	mce_threshold_vector();
	ack_APIC_irq();
	irq_exit();
	set_irq_regs(old_regs);
}
