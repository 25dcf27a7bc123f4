/*
 * Interrupt work: a callback that code running where almost nothing is allowed (NMI handlers
 * above all) asks to run soon in hard-interrupt context, through a self-interrupt when the CPU
 * has one and otherwise from the next timer tick. Queueing uses only atomic operations.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/llist.h>

#define IRQ_WORK_PENDING 1UL
#define IRQ_WORK_BUSY 2UL
#define IRQ_WORK_LAZY 4UL /* run from the tick, not by a self-interrupt */
#define IRQ_WORK_CLAIMED (IRQ_WORK_PENDING | IRQ_WORK_BUSY)

struct irq_work {
	unsigned long flags;
	struct llist_node llnode;
	void (*func)(struct irq_work *);
};

#define IRQ_WORK_INIT(_func) { .flags = 0, .llnode = { nullptr }, .func = (_func) }
#define IRQ_WORK_INIT_LAZY(_func) { .flags = IRQ_WORK_LAZY, .llnode = { nullptr }, .func = (_func) }
#define DEFINE_IRQ_WORK(name, _f) struct irq_work name = IRQ_WORK_INIT(_f)

static inline void init_irq_work(struct irq_work *work, void (*func)(struct irq_work *))
{
	work->flags = 0;
	work->llnode.next = nullptr;
	work->func = func;
}

static inline bool irq_work_is_busy(const struct irq_work *work)
{
	return __atomic_load_n(&work->flags, __ATOMIC_RELAXED) & IRQ_WORK_BUSY;
}

/* True if queued, false if it was already pending (it then runs once for both requests). */
bool irq_work_queue(struct irq_work *work);
bool irq_work_queue_on(struct irq_work *work, int cpu);
void irq_work_run(void);
void irq_work_tick(void);
bool irq_work_needs_cpu(void);
/* Waits while the callback is queued or running. */
void irq_work_sync(struct irq_work *work);

/* Architecture: send this CPU its irq-work self-interrupt; whether it has one. */
void arch_irq_work_raise(void);
bool arch_irq_work_has_interrupt(void);
