/*
 * The idle loop and the idle class. Each CPU's idle task polls for need-resched while it can
 * and halts when it must sleep; it is alone in the lowest class, and any runnable task of any
 * other class preempts it.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/printk.h>
#include <quarn/rcupdate.h>
#include <quarn/tick.h>
#include <quarn/softirq.h>
#include <quarn/cpumask.h>
#include <asm/processor.h>
#include <quarn/cpu.h>
#include "sched.h"

int cpu_idle_force_poll;

void cpu_idle_poll_ctrl(bool enable)
{
	if (enable) {
		cpu_idle_force_poll++;
	} else {
		cpu_idle_force_poll--;
		WARN_ON_ONCE(cpu_idle_force_poll < 0);
	}
}

void sched_idle_set_state(void *idle_state)
{
	this_rq()->idle_state = idle_state;
}

static void current_set_polling(void) { set_tsk_thread_flag(current, TIF_POLLING_NRFLAG); }
static void current_clr_polling(void)
{
	clear_tsk_thread_flag(current, TIF_POLLING_NRFLAG);
	__atomic_thread_fence(__ATOMIC_SEQ_CST); /* need-resched is tested after the flag is gone */
}

/* x86 has nothing to do before the idle loop starts or after each idle period. */
void arch_cpu_idle_prepare(void) {}
void arch_cpu_idle_exit(void) {}

__cpuidle int cpu_idle_poll(void)
{
	rcu_idle_enter();
	local_irq_enable();
	while (!need_resched() && (cpu_idle_force_poll > 0 || tick_check_broadcast_expired()))
		cpu_relax();
	rcu_idle_exit();
	return 1;
}

__cpuidle void default_idle_call(void)
{
	current_clr_polling();
	if (need_resched())
		local_irq_enable();
	else
		arch_cpu_idle();
}

/*
 * Interrupts off on entry, on on exit. There is no CPU-idle driver: the tick is stopped when it
 * may be and the default sleep is used. The tick is stopped before RCU is told the CPU is idle,
 * because deciding how long it may sleep asks RCU whether it still needs this CPU.
 */
static void cpuidle_idle_call(void)
{
	softirq_run_for_parked_thread();
	if (need_resched()) {
		local_irq_enable();
		return;
	}
	tick_nohz_idle_stop_tick();
	rcu_idle_enter();
	default_idle_call();
	current_set_polling();
	if (WARN_ON_ONCE(irqs_disabled()))
		local_irq_enable();
	rcu_idle_exit();
}

static void do_idle(void)
{
	int cpu = smp_processor_id();

	current_set_polling();
	tick_nohz_idle_enter();
	while (!need_resched()) {
		__asm__ __volatile__("" ::: "memory");
		local_irq_disable();
		if (cpu_is_offline((unsigned int)cpu)) {
			tick_nohz_idle_stop_tick();
			cpuhp_report_idle_dead();
			arch_cpu_idle_dead();
		}
		arch_cpu_idle_enter();
		if (cpu_idle_force_poll > 0 || tick_check_broadcast_expired()) {
			tick_nohz_idle_restart_tick();
			cpu_idle_poll();
		} else {
			cpuidle_idle_call();
		}
		arch_cpu_idle_exit();
	}
	if (test_tsk_need_resched(current))
		set_preempt_need_resched();
	tick_nohz_idle_exit();
	current_clr_polling();
	sched_ttwu_pending();
	schedule_idle();
}

[[noreturn]] void cpu_startup_entry(int state)
{
	arch_cpu_idle_prepare();
	for (;;)
		do_idle();
}

/* --- the idle class ---------------------------------------------------------------------------- */

static void check_preempt_curr_idle(struct rq *rq, struct task_struct *p, int flags)
{
	resched_curr(rq);
}

static void put_prev_task_idle(struct rq *rq, struct task_struct *prev)
{
}

static void set_next_task_idle(struct rq *rq, struct task_struct *next, bool first)
{
	rq->sched_goidle++;
}

static struct task_struct *pick_next_task_idle_class(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	struct task_struct *next = rq->idle;
	if (prev)
		put_prev_task(rq, prev);
	set_next_task_idle(rq, next, true);
	return next;
}

struct task_struct *pick_next_task_idle(struct rq *rq)
{
	return pick_next_task_idle_class(rq, nullptr, nullptr);
}

/* The idle task is never dequeued: a sleep attempted from it is a bug in the caller. */
static void dequeue_task_idle(struct rq *rq, struct task_struct *p, int flags)
{
	raw_spin_unlock_irq(&rq->lock);
	pr_err("bad: scheduling from the idle thread!\n");
	dump_stack();
	raw_spin_lock_irq(&rq->lock);
}

static int balance_idle(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	WARN_ON_ONCE(1);
	return 1;
}

static int select_task_rq_idle(struct task_struct *p, int cpu, int sd_flag, int flags)
{
	return (int)task_cpu(p);
}

static void task_tick_idle(struct rq *rq, struct task_struct *curr, int queued) {}
static void update_curr_idle(struct rq *rq) {}

static void switched_to_idle(struct rq *rq, struct task_struct *p)
{
	BUG();
}

static void prio_changed_idle(struct rq *rq, struct task_struct *p, int oldprio)
{
	BUG();
}

static unsigned int get_rr_interval_idle(struct rq *rq, struct task_struct *task)
{
	return 0;
}

const struct sched_class idle_sched_class = {
	.next = nullptr,
	.uclamp_enabled = 0,
	.enqueue_task = nullptr,
	.dequeue_task = dequeue_task_idle,
	.yield_task = nullptr,
	.yield_to_task = nullptr,
	.check_preempt_curr = check_preempt_curr_idle,
	.pick_next_task = pick_next_task_idle_class,
	.put_prev_task = put_prev_task_idle,
	.set_next_task = set_next_task_idle,
	.balance = balance_idle,
	.select_task_rq = select_task_rq_idle,
	.migrate_task_rq = nullptr,
	.task_woken = nullptr,
	.set_cpus_allowed = set_cpus_allowed_common,
	.rq_online = nullptr,
	.rq_offline = nullptr,
	.task_tick = task_tick_idle,
	.task_fork = nullptr,
	.task_dead = nullptr,
	.switched_from = nullptr,
	.switched_to = switched_to_idle,
	.prio_changed = prio_changed_idle,
	.get_rr_interval = get_rr_interval_idle,
	.update_curr = update_curr_idle,
	.task_change_group = nullptr,
};
