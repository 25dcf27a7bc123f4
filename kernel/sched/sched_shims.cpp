/*
 * Weak stand-ins for what the scheduler and task code call in subsystems that are not there
 * yet. Each owner's definition replaces its stand-in at link time.
 */
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/percpu.h>
#include <asm/preempt.h>
#include <asm/processor.h>
#include <asm/msr.h>
#include <quarn/timekeeping.h>
#include <quarn/list.h>
#include "sched.h"

/* Work-queue pool accounting of sleeping workers. */
__weak void wq_worker_sleeping(struct task_struct *task) {}
__weak void wq_worker_running(struct task_struct *task) {}

/* Load average and load balancing. */
__weak void calc_global_load_tick(struct rq *this_rq) {}
__weak void trigger_load_balance(struct rq *rq) {}

/* One CPU runs tasks: there is never another CPU to interrupt. */
__weak void smp_send_reschedule(int cpu) {}

__weak void kprobe_flush_task(struct task_struct *tk) {}

/* No signals are delivered yet. */
__weak bool fatal_signal_pending(struct task_struct *p)
{
	return false;
}

__weak void exit_task_work(struct task_struct *task) {}

/*
 * Timed sleeps before the timer wheel: sleepers are listed with a deadline on the scheduler
 * clock and woken by the idle loop (which polls while any are listed) and by the tick.
 */
namespace {
struct timeout_sleeper {
	struct task_struct *task;
	u64 deadline;
	struct list_head node;
};
LIST_HEAD(timeout_sleepers);
DEFINE_RAW_SPINLOCK(timeout_sleepers_lock);
constexpr u64 JIFFY_NS = 4000000; /* HZ 250 */
} // namespace

/* Wakes the sleepers whose deadline passed; true while any sleeper is still listed. */
bool sched_timeout_fallback_expire(void)
{
	if (list_empty(&timeout_sleepers))
		return false;
	unsigned long flags;
	u64 now = sched_clock();
	raw_spin_lock_irqsave(&timeout_sleepers_lock, flags);
	struct timeout_sleeper *s;
	list_for_each_entry(s, &timeout_sleepers, node)
		if ((s64)(now - s->deadline) >= 0)
			wake_up_process(s->task);
	bool pending = !list_empty(&timeout_sleepers);
	raw_spin_unlock_irqrestore(&timeout_sleepers_lock, flags);
	return pending;
}
