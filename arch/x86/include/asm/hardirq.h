/* Per-CPU interrupt statistics of x86 and the soft-interrupt pending mask that lives with them. */
#pragma once
#include <quarn/types.h>
#include <quarn/percpu.h>

typedef struct {
	u16 __softirq_pending;        /* bit n: soft-interrupt vector n is pending */
	u8 kvm_cpu_l1tf_flush_l1d;    /* set by every interrupt handler; not a counter */
	unsigned int __nmi_count;
	unsigned int apic_timer_irqs;
	unsigned int irq_spurious_count;
	unsigned int icr_read_retry_count;
	unsigned int kvm_posted_intr_ipis;
	unsigned int kvm_posted_intr_wakeup_ipis;
	unsigned int kvm_posted_intr_nested_ipis;
	unsigned int x86_platform_ipis;
	unsigned int apic_perf_irqs;
	unsigned int apic_irq_work_irqs;
	unsigned int irq_resched_count;
	unsigned int irq_call_count;
	unsigned int irq_tlb_count;
	unsigned int irq_thermal_count;
	unsigned int irq_threshold_count;
	unsigned int irq_deferred_error_count;
	unsigned int irq_hv_callback_count;
	unsigned int irq_hv_reenlightenment_count;
	unsigned int hyperv_stimer0_count;
} __aligned(64) irq_cpustat_t;

DECLARE_PER_CPU(irq_cpustat_t, irq_stat);

#define __ARCH_IRQ_STAT
#define inc_irq_stat(member) this_cpu_inc(irq_stat.member)

#define local_softirq_pending_ref irq_stat.__softirq_pending
#define local_softirq_pending() (this_cpu_read(local_softirq_pending_ref))
#define set_softirq_pending(x) (this_cpu_write(local_softirq_pending_ref, (x)))
#define or_softirq_pending(x) (*this_cpu_ptr(&local_softirq_pending_ref) |= (x))

static inline void kvm_set_cpu_l1tf_flush_l1d(void)
{
	this_cpu_write(irq_stat.kvm_cpu_l1tf_flush_l1d, 1);
}
