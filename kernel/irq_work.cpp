/*
 * Interrupt work: callbacks queued from any context (NMI included) that run soon afterwards in
 * hard-interrupt context, from the irq-work self-interrupt or, without one, from the tick.
 */
#include <quarn/kernel.h>
#include <quarn/bug.h>
#include <quarn/percpu.h>
#include <quarn/cpumask.h>
#include <quarn/llist.h>
#include <quarn/preempt.h>
#include <quarn/irq_work.h>
#include <quarn/tick.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include "softirq_internal.h"

static DEFINE_PER_CPU(struct llist_head, raised_list);
static DEFINE_PER_CPU(struct llist_head, lazy_list);

/*
 * Claim the item: set pending and busy unless it is already pending. A busy item whose callback
 * is running can be claimed again; it then runs once more.
 */
static bool irq_work_claim(struct irq_work *work)
{
	unsigned long flags = READ_ONCE(work->flags) & ~IRQ_WORK_PENDING;

	for (;;) {
		unsigned long nflags = flags | IRQ_WORK_CLAIMED;
		unsigned long oflags = cmpxchg(&work->flags, flags, nflags);
		if (oflags == flags)
			return true;
		if (oflags & IRQ_WORK_PENDING)
			return false;
		flags = oflags;
		cpu_relax();
	}
}

/* Interrupts are off (or preemption disabled) on entry. */
static void __irq_work_queue_local(struct irq_work *work)
{
	if (READ_ONCE(work->flags) & IRQ_WORK_LAZY) {
		if (llist_add(&work->llnode, this_cpu_ptr(&lazy_list)) && tick_nohz_tick_stopped())
			arch_irq_work_raise();
	} else {
		if (llist_add(&work->llnode, this_cpu_ptr(&raised_list)))
			arch_irq_work_raise();
	}
}

bool irq_work_queue(struct irq_work *work)
{
	if (!irq_work_claim(work))
		return false;

	unsigned long flags;
	local_irq_save(flags);
	__irq_work_queue_local(work);
	local_irq_restore(flags);
	return true;
}

bool irq_work_queue_on(struct irq_work *work, int cpu)
{
	WARN_ON_ONCE(!cpu_online(cpu));

	if (!irq_work_claim(work))
		return false;

	unsigned long flags;
	local_irq_save(flags);
	if (cpu != smp_processor_id()) {
		/* Only the local path is NMI-safe. */
		WARN_ON_ONCE(in_nmi());
		if (llist_add(&work->llnode, &per_cpu(raised_list, cpu)))
			arch_send_call_function_single_ipi(cpu);
	} else {
		__irq_work_queue_local(work);
	}
	local_irq_restore(flags);
	return true;
}

bool irq_work_needs_cpu(void)
{
	struct llist_head *raised = this_cpu_ptr(&raised_list);
	struct llist_head *lazy = this_cpu_ptr(&lazy_list);

	if (llist_empty(lazy) && (llist_empty(raised) || arch_irq_work_has_interrupt()))
		return false;

	/* All work should have been flushed before going offline. */
	WARN_ON_ONCE(!cpu_online(smp_processor_id()));
	return true;
}

static void irq_work_run_list(struct llist_head *list)
{
	BUG_ON(!irqs_disabled());

	if (llist_empty(list))
		return;

	struct llist_node *llnode = llist_del_all(list);
	while (llnode) {
		struct irq_work *work = container_of(llnode, struct irq_work, llnode);
		/* The callback may queue the item again: read the link first. */
		llnode = llist_next(llnode);

		/* Clear pending first: from here the item may be claimed (and queued) again. */
		unsigned long flags = __atomic_fetch_and(&work->flags, ~IRQ_WORK_PENDING, __ATOMIC_SEQ_CST) &
				      ~IRQ_WORK_PENDING;
		work->func(work);
		/* Drop busy unless someone claimed it again meanwhile. */
		(void)cmpxchg(&work->flags, flags, flags & ~IRQ_WORK_BUSY);
	}
}

void irq_work_run(void)
{
	irq_work_run_list(this_cpu_ptr(&raised_list));
	irq_work_run_list(this_cpu_ptr(&lazy_list));
}

void irq_work_tick(void)
{
	struct llist_head *raised = this_cpu_ptr(&raised_list);

	if (!llist_empty(raised) && !arch_irq_work_has_interrupt())
		irq_work_run_list(raised);
	irq_work_run_list(this_cpu_ptr(&lazy_list));
}

void irq_work_sync(struct irq_work *work)
{
	while (READ_ONCE(work->flags) & IRQ_WORK_BUSY)
		cpu_relax();
}
