/*
 * Read-copy update while at most one CPU runs tasks. Readers never sleep inside their sections
 * and nothing preempts a task in the kernel, so any point where a task may sleep (a context
 * switch, a voluntary preemption point, the idle loop) is a quiescent state: synchronize_rcu
 * returns at once and queued callbacks run at the next such point.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/rcupdate.h>
#include <quarn/bug.h>
#include <asm/irqflags.h>
#include <asm/preempt.h>

namespace {

/* Callbacks in arrival order; interrupts are off while the list changes (call_rcu may run there). */
struct callback_head *rcu_cb_head;
struct callback_head **rcu_cb_tail = &rcu_cb_head;
bool rcu_running_callbacks;

} // namespace

void call_rcu(struct rcu_head *head, rcu_callback_t func)
{
	unsigned long flags;
	head->func = func;
	head->next = nullptr;
	local_irq_save(flags);
	*rcu_cb_tail = head;
	rcu_cb_tail = &head->next;
	local_irq_restore(flags);
}

/*
 * Runs every queued callback. Only called where the caller could sleep, so no reader section
 * is open on this CPU. Callbacks queued by callbacks run in the same pass.
 */
void rcu_do_batch(void)
{
	if (!READ_ONCE(rcu_cb_head) || rcu_running_callbacks)
		return;
	rcu_running_callbacks = true;
	for (;;) {
		unsigned long flags;
		local_irq_save(flags);
		struct callback_head *list = rcu_cb_head;
		rcu_cb_head = nullptr;
		rcu_cb_tail = &rcu_cb_head;
		local_irq_restore(flags);
		if (!list)
			break;
		while (list) {
			struct callback_head *next = list->next;
			list->func(list);
			list = next;
		}
	}
	rcu_running_callbacks = false;
}

void synchronize_rcu(void)
{
}

void synchronize_rcu_expedited(void)
{
}

void rcu_barrier(void)
{
	rcu_do_batch();
}

void rcu_note_context_switch(bool preempt)
{
}

void rcu_sched_clock_irq(int user)
{
}

void rcu_all_qs(void)
{
	/* A preemption point reached from interrupt context is not a quiescent state. */
	if (!preempt_count() && !irqs_disabled())
		rcu_do_batch();
}

void rcu_idle_enter(void)
{
}

void rcu_idle_exit(void)
{
}

void rcu_init(void)
{
}

void rcu_scheduler_starting(void)
{
}

void rcu_end_inkernel_boot(void)
{
}
