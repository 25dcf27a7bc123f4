/*
 * x86 interrupt dispatch by vector: the per-CPU vector table, do_IRQ, the platform and KVM
 * IPI handlers, the per-CPU interrupt counters and their sums, and moving pending
 * interrupts off a CPU that goes offline.
 */
#include <quarn/kernel.h>
#include <quarn/percpu.h>
#include <quarn/ratelimit.h>
#include <quarn/jiffies.h>
#include <quarn/rcupdate.h>
#include <quarn/delay.h>
#include <quarn/hardirq.h>
#include <quarn/irq.h>
#include <quarn/irqdesc.h>
#include <quarn/interrupt.h>
#include <asm/ptrace.h>
#include <asm/apic.h>
#include <asm/apicdef.h>
#include <asm/hw_irq.h>
#include <asm/irq_regs.h>
#include <asm/hardirq.h>

DEFINE_PER_CPU(irq_cpustat_t, irq_stat);
DEFINE_PER_CPU(vector_irq_t, vector_irq);
DEFINE_PER_CPU(struct pt_regs *, irq_regs);

atomic_t irq_err_count;
atomic_t irq_mis_count;

void (*x86_platform_ipi_callback)(void);

DECLARE_PER_CPU(unsigned int, mce_exception_count);
DECLARE_PER_CPU(unsigned int, mce_poll_count);

static inline void set_this_cpu_vector(unsigned int vector, struct irq_desc *desc)
{
	(*this_cpu_ptr(&vector_irq))[vector] = desc;
}

static inline struct irq_desc *__this_cpu_read_vector(unsigned int vector)
{
	return (*this_cpu_ptr(&vector_irq))[vector];
}

void ack_bad_irq(unsigned int irq)
{
	if (printk_ratelimit())
		pr_err("unexpected IRQ trap at vector %02x\n", irq);
	/* An unacknowledged vector would block its priority level at the local APIC. */
	ack_APIC_irq();
}

/*
 * Entered from the common interrupt stub with interrupts off; orig_ax holds the one's
 * complement of the vector.
 */
extern "C" unsigned int do_IRQ(struct pt_regs *regs)
{
	static DEFINE_RATELIMIT_STATE(no_handler_rs, 5 * HZ, 10);
	struct pt_regs *old_regs = set_irq_regs(regs);
	unsigned int vector = (unsigned int)~regs->orig_ax;

	irq_enter();
	kvm_set_cpu_l1tf_flush_l1d();

	struct irq_desc *desc = __this_cpu_read_vector(vector);
	if (likely(!vector_slot_is_marker(desc))) {
		desc->handle_irq(desc);
		irq_run_inline_threads();
	} else {
		ack_APIC_irq();
		if (desc == VECTOR_SLOT_FREE) {
			if (__ratelimit(&no_handler_rs))
				pr_emerg("%s: %d.%d No irq handler for vector\n", __func__, smp_processor_id(),
					 vector);
		} else {
			/* A released or re-sent vector may fire once more; forget it silently. */
			set_this_cpu_vector(vector, VECTOR_SLOT_FREE);
		}
	}

	irq_exit();
	set_irq_regs(old_regs);
	return 1;
}

extern "C" void smp_x86_platform_ipi(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);
	irq_enter();
	ack_APIC_irq();
	kvm_set_cpu_l1tf_flush_l1d();
	inc_irq_stat(x86_platform_ipis);
	if (x86_platform_ipi_callback)
		x86_platform_ipi_callback();
	irq_exit();
	set_irq_regs(old_regs);
}

static void dummy_handler(void) {}
static void (*kvm_posted_intr_wakeup_handler)(void) = dummy_handler;

void kvm_set_posted_intr_wakeup_handler(void (*handler)(void))
{
	if (handler) {
		kvm_posted_intr_wakeup_handler = handler;
	} else {
		kvm_posted_intr_wakeup_handler = dummy_handler;
		/* No CPU may still be running the old handler when this returns. */
		synchronize_rcu();
	}
}

extern "C" void smp_kvm_posted_intr_ipi(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);
	irq_enter();
	ack_APIC_irq();
	kvm_set_cpu_l1tf_flush_l1d();
	inc_irq_stat(kvm_posted_intr_ipis);
	irq_exit();
	set_irq_regs(old_regs);
}

extern "C" void smp_kvm_posted_intr_wakeup_ipi(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);
	irq_enter();
	ack_APIC_irq();
	kvm_set_cpu_l1tf_flush_l1d();
	inc_irq_stat(kvm_posted_intr_wakeup_ipis);
	kvm_posted_intr_wakeup_handler();
	irq_exit();
	set_irq_regs(old_regs);
}

extern "C" void smp_kvm_posted_intr_nested_ipi(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);
	irq_enter();
	ack_APIC_irq();
	kvm_set_cpu_l1tf_flush_l1d();
	inc_irq_stat(kvm_posted_intr_nested_ipis);
	irq_exit();
	set_irq_regs(old_regs);
}

u64 arch_irq_stat_cpu(unsigned int cpu)
{
	const irq_cpustat_t *s = &per_cpu(irq_stat, cpu);
	u64 sum = s->__nmi_count;
	sum += s->apic_timer_irqs;
	sum += s->irq_spurious_count;
	sum += s->apic_perf_irqs;
	sum += s->apic_irq_work_irqs;
	sum += s->icr_read_retry_count;
	if (x86_platform_ipi_callback)
		sum += s->x86_platform_ipis;
	sum += s->irq_resched_count;
	sum += s->irq_call_count;
	sum += s->irq_thermal_count;
	sum += s->irq_threshold_count;
	sum += per_cpu(mce_exception_count, cpu);
	sum += per_cpu(mce_poll_count, cpu);
	return sum;
}

u64 arch_irq_stat(void)
{
	return (u64)(s64)atomic_read(&irq_err_count);
}

/*
 * On the CPU that is going offline: retarget its interrupts, then re-raise on their new
 * target those already latched in this CPU's request register.
 */
void fixup_irqs(void)
{
	irq_migrate_all_off_this_cpu();

	/* Interrupts already in flight towards this CPU land in its request register meanwhile. */
	mdelay(1);

	for (unsigned int vector = FIRST_EXTERNAL_VECTOR; vector < NR_VECTORS; vector++) {
		struct irq_desc *desc = __this_cpu_read_vector(vector);
		if (vector_slot_is_marker(desc))
			continue;

		u32 irr = apic_read(APIC_IRR + (vector / 32 * 0x10));
		if (irr & (1u << (vector % 32))) {
			raw_spin_lock(&desc->lock);
			struct irq_data *data = irq_desc_get_irq_data(desc);
			struct irq_chip *chip = irq_data_get_irq_chip(data);
			if (chip && chip->irq_retrigger) {
				chip->irq_retrigger(data);
				set_this_cpu_vector(vector, VECTOR_SLOT_RETRIGGERED);
			}
			raw_spin_unlock(&desc->lock);
		}
		if (__this_cpu_read_vector(vector) != VECTOR_SLOT_RETRIGGERED)
			set_this_cpu_vector(vector, VECTOR_SLOT_FREE);
	}
}
