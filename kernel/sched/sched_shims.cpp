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

/* The preemption counter: nothing disables preemption, no reschedule pending. */
__weak DEFINE_PER_CPU(int, __preempt_count) = PREEMPT_ENABLED;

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

__weak bool kthread_should_stop(void)
{
	return false;
}

__weak void free_kthread_struct(struct task_struct *k) {}
__weak void exit_task_work(struct task_struct *task) {}

/* The raw clock before the platform's calibrated one: time-stamp counter cycles as nanoseconds. */
__weak u64 sched_clock(void)
{
	return rdtsc();
}

/* The system clock before timekeeping: the raw scheduler clock. */
__weak ktime_t ktime_get(void)
{
	return (ktime_t)sched_clock();
}

__weak ktime_t ktime_get_with_offset(enum tk_offsets offs)
{
	return (ktime_t)sched_clock();
}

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

__weak long schedule_timeout(long timeout)
{
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return timeout;
	}
	if (timeout < 0) {
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	unsigned long flags;
	struct timeout_sleeper s;
	s.task = current;
	s.deadline = sched_clock() + (u64)timeout * JIFFY_NS;
	raw_spin_lock_irqsave(&timeout_sleepers_lock, flags);
	list_add_tail(&s.node, &timeout_sleepers);
	raw_spin_unlock_irqrestore(&timeout_sleepers_lock, flags);
	schedule();
	raw_spin_lock_irqsave(&timeout_sleepers_lock, flags);
	list_del(&s.node);
	raw_spin_unlock_irqrestore(&timeout_sleepers_lock, flags);
	u64 now = sched_clock();
	if ((s64)(s.deadline - now) <= 0)
		return 0;
	return (long)((s.deadline - now + JIFFY_NS - 1) / JIFFY_NS);
}
