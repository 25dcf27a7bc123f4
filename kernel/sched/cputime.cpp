/*
 * CPU-time accounting: every tick charges its length to the interrupted context (user, system,
 * interrupt, guest, idle or I/O wait) in the current task and in this CPU's kernel_cpustat, and
 * the precise run time is split into user and system parts in the proportion of those ticks.
 */
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/preempt.h>
#include <quarn/rcupdate.h>
#include <quarn/sched/cputime.h>
#include "sched.h"

DEFINE_PER_CPU(struct kernel_cpustat, kernel_cpustat);

/* The task fields that keep the last reported split, once the task record carries them. */

static void task_group_account_field(struct task_struct *p, enum cpu_usage_stat index, u64 tmp)
{
	kcpustat_this_cpu->cpustat[index] += tmp;
}

void account_user_time(struct task_struct *p, u64 cputime)
{
	p->utime += cputime;
	task_group_account_field(p, task_nice(p) > 0 ? CPUTIME_NICE : CPUTIME_USER, cputime);
}

void account_guest_time(struct task_struct *p, u64 cputime)
{
	u64 *cpustat = kcpustat_this_cpu->cpustat;

	/* Guest time is user time as well. */
	p->utime += cputime;
	p->gtime += cputime;
	if (task_nice(p) > 0) {
		task_group_account_field(p, CPUTIME_NICE, cputime);
		cpustat[CPUTIME_GUEST_NICE] += cputime;
	} else {
		task_group_account_field(p, CPUTIME_USER, cputime);
		cpustat[CPUTIME_GUEST] += cputime;
	}
}

void account_system_index_time(struct task_struct *p, u64 cputime, enum cpu_usage_stat index)
{
	p->stime += cputime;
	task_group_account_field(p, index, cputime);
}

void account_system_time(struct task_struct *p, int hardirq_offset, u64 cputime)
{
	enum cpu_usage_stat index;

	if ((p->flags & PF_GUEST_VCPU) && (int)irq_count() == hardirq_offset) {
		account_guest_time(p, cputime);
		return;
	}
	if ((int)hardirq_count() != hardirq_offset)
		index = CPUTIME_IRQ;
	else if (in_serving_softirq())
		index = CPUTIME_SOFTIRQ;
	else
		index = CPUTIME_SYSTEM;
	account_system_index_time(p, cputime, index);
}

void account_steal_time(u64 cputime)
{
	kcpustat_this_cpu->cpustat[CPUTIME_STEAL] += cputime;
}

void account_idle_time(u64 cputime)
{
	u64 *cpustat = kcpustat_this_cpu->cpustat;

	if (atomic_read(&this_rq()->nr_iowait) > 0)
		cpustat[CPUTIME_IOWAIT] += cputime;
	else
		cpustat[CPUTIME_IDLE] += cputime;
}

/*
 * Time the hypervisor ran something else on this CPU since the last look, at most maxtime.
 * No paravirtual steal clock is enabled on this system, so nothing is ever stolen.
 */
static u64 steal_account_process_time(u64 maxtime)
{
	return 0;
}

void account_process_tick_steal(struct task_struct *p, int user_tick, u64 steal)
{
	u64 cputime = TICK_LENGTH_NS;

	if (steal) {
		u64 charged = min(steal, cputime);
		account_steal_time(charged);
		this_rq()->prev_steal_time += charged;
	}
	if (steal >= cputime)
		return;
	cputime -= steal;

	if (user_tick)
		account_user_time(p, cputime);
	else if (p != this_rq()->idle || irq_count() != HARDIRQ_OFFSET)
		account_system_time(p, HARDIRQ_OFFSET, cputime);
	else
		account_idle_time(cputime);
}

void account_process_tick(struct task_struct *p, int user_tick)
{
	account_process_tick_steal(p, user_tick, steal_account_process_time(TICK_LENGTH_NS));
}

void account_idle_ticks(unsigned long ticks)
{
	u64 cputime = (u64)ticks * TICK_LENGTH_NS;
	u64 steal = steal_account_process_time(ULONG_MAX);

	if (steal >= cputime)
		return;
	account_idle_time(cputime - steal);
}

/* --- totals and the user/system split --------------------------------------------------------------- */

/*
 * The live threads' totals. Threads that have exited are not kept per process on this system,
 * so they drop out of the sum.
 */
void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times)
{
	struct task_struct *leader = tsk->group_leader ? tsk->group_leader : tsk;
	struct task_struct *t = leader;

	times->utime = times->stime = times->sum_exec_runtime = 0;
	rcu_read_lock();
	do {
		times->utime += READ_ONCE(t->utime);
		times->stime += READ_ONCE(t->stime);
		times->sum_exec_runtime += task_sched_runtime(t);
		t = list_entry(READ_ONCE(t->thread_group.next), struct task_struct, thread_group);
	} while (t != leader);
	rcu_read_unlock();
}

u64 scale_stime(u64 stime, u64 rtime, u64 total)
{
	for (;;) {
		if (stime > rtime)
			swap(rtime, stime);
		if (total >> 32) {
			rtime >>= 1;
			total >>= 1;
			continue;
		}
		if (!(rtime >> 32))
			break;
		if (stime >> 31) {
			rtime >>= 1;
			total >>= 1;
			continue;
		}
		stime <<= 1;
		rtime >>= 1;
	}
	return total ? ((u64)(u32)stime * (u64)(u32)rtime) / total : 0;
}

void cputime_adjust(const struct task_cputime *curr, struct prev_cputime *prev, u64 *ut, u64 *st)
{
	unsigned long flags;
	u64 rtime, stime, utime;

	raw_spin_lock_irqsave(&prev->lock, flags);
	rtime = curr->sum_exec_runtime;
	if (prev->stime + prev->utime >= rtime)
		goto out;

	stime = curr->stime;
	utime = curr->utime;
	if (stime == 0) {
		utime = rtime;
		goto update;
	}
	if (utime == 0) {
		stime = rtime;
		goto update;
	}
	stime = scale_stime(stime, rtime, stime + utime);
update:
	/* Neither part may go back: the ticks can move the proportion either way. */
	if (stime < prev->stime)
		stime = prev->stime;
	utime = rtime - stime;
	if (utime < prev->utime) {
		utime = prev->utime;
		stime = rtime - utime;
	}
	prev->stime = stime;
	prev->utime = utime;
out:
	*ut = prev->utime;
	*st = prev->stime;
	raw_spin_unlock_irqrestore(&prev->lock, flags);
}

static struct prev_cputime *task_prev_cputime(struct task_struct *p)
{
	return &p->prev_cputime;
}

void cputime_fork(struct task_struct *p)
{
	struct prev_cputime *prev = task_prev_cputime(p);
	if (prev)
		prev_cputime_init(prev);
}

void task_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st)
{
	struct task_cputime cputime = {
		.stime = READ_ONCE(p->stime),
		.utime = READ_ONCE(p->utime),
		.sum_exec_runtime = task_sched_runtime(p),
	};
	struct prev_cputime *prev = task_prev_cputime(p);
	struct prev_cputime scratch;

	if (!prev) {
		/* Without a stored split there is no memory to keep the parts monotonic across calls. */
		prev_cputime_init(&scratch);
		prev = &scratch;
	}
	cputime_adjust(&cputime, prev, ut, st);
}
