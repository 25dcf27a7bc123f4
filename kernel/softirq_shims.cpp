/*
 * Placeholders for what soft interrupts, interrupt work and kernel threads take from other
 * subsystems (weak: each owner's definition replaces its stand-in at link time).
 */
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/cpumask.h>
#include "softirq_internal.h"

/* RCU watches every CPU all the time until its interrupt-entry tracking exists. */
__weak void rcu_irq_enter(void) {}
__weak void rcu_irq_exit(void) {}
__weak void rcu_softirq_qs(void) {}

/* One CPU: there is never another CPU to send a function-call interrupt to. */
__weak void arch_send_call_function_single_ipi(int cpu) {}

/* Until the scheduler's own version exists: the allowed-CPU set is all it keeps. */
__weak void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask)
{
	cpumask_copy(&p->cpus_mask, new_mask);
	p->nr_cpus_allowed = (int)cpumask_weight(new_mask);
}
