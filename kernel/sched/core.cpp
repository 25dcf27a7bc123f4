/*
 * Scheduler core: the per-CPU run queues, enqueue and dequeue, wake-ups, task birth, the
 * schedule path with the context switch, the tick, and the voluntary preemption points.
 */
#include <quarn/sched/numa_balancing.h>
#include <quarn/delayacct.h>
#include <quarn/kernel.h>
#include <quarn/rseq.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/printk.h>
#include <quarn/panic.h>
#include <quarn/sched/mm.h>
#include <asm/mmu_context.h>
#include <quarn/string.h>
#include <quarn/cpumask.h>
#include <quarn/rcupdate.h>
#include <quarn/wait.h>
#include <quarn/wait_bit.h>
#include <quarn/topology.h>
#include <quarn/jump_label.h>
#include <quarn/cpu_smt.h>
#include <asm/topology.h>
#include <quarn/stop_machine.h>
#include <quarn/mutex.h>
#include <quarn/jiffies.h>
#include <quarn/hardirq.h>
#include <quarn/sched/loadavg.h>
#include <quarn/sched/cputime.h>
#include <quarn/cpu_smt.h>
#include <quarn/jump_label.h>
#include <asm/topology.h>
#include <asm/processor.h>
#include <asm/fpu/internal.h>
#include <quarn/psi.h>
#include <quarn/profile.h>
#include "sched.h"
#include "membarrier.h"

DEFINE_PER_CPU(struct rq, runqueues);

/*
 * Nice levels to load weights: each step is about 1.25x, so one nice level moves about 10% of
 * CPU time relative to a task one level apart.
 */
const int sched_prio_to_weight[40] = {
	/* -20 */ 88761, 71755, 56483, 46273, 36291,
	/* -15 */ 29154, 23254, 18705, 14949, 11916,
	/* -10 */ 9548,  7620,  6100,  4904,  3906,
	/*  -5 */ 3121,  2501,  1991,  1586,  1277,
	/*   0 */ 1024,  820,   655,   526,   423,
	/*   5 */ 335,   272,   215,   172,   137,
	/*  10 */ 110,   87,    70,    56,    45,
	/*  15 */ 36,    29,    23,    18,    15,
};

/* 2^32 / weight, precomputed so that the hot paths multiply instead of divide. */
const u32 sched_prio_to_wmult[40] = {
	/* -20 */ 48388,     59856,     76040,     92818,     118348,
	/* -15 */ 147320,    184698,    229616,    287308,    360437,
	/* -10 */ 449829,    563644,    704093,    875809,    1099582,
	/*  -5 */ 1376151,   1717300,   2157191,   2708050,   3363326,
	/*   0 */ 4194304,   5237765,   6557202,   8165337,   10153587,
	/*   5 */ 12820798,  15790321,  19976592,  24970740,  31350126,
	/*  10 */ 39045157,  49367440,  61356676,  76695844,  95443717,
	/*  15 */ 119304647, 148102320, 186737708, 238609294, 286331153,
};

const char *const sched_feat_names[__SCHED_FEAT_NR] = {
	"GENTLE_FAIR_SLEEPERS", "START_DEBIT",     "NEXT_BUDDY",        "LAST_BUDDY",
	"CACHE_HOT_BUDDY",      "WAKEUP_PREEMPTION", "HRTICK",          "DOUBLE_TICK",
	"NONTASK_CAPACITY",     "TTWU_QUEUE",      "SIS_AVG_CPU",       "SIS_PROP",
	"WARN_DOUBLE_CLOCK",    "RT_PUSH_IPI",     "RT_RUNTIME_SHARE",  "LB_MIN",
	"ATTACH_AGE_LOAD",      "WA_IDLE",         "WA_WEIGHT",         "WA_BIAS",
	"UTIL_EST",
};

#define FEAT_BIT(x) (1U << __SCHED_FEAT_##x)
unsigned int sysctl_sched_features =
	FEAT_BIT(GENTLE_FAIR_SLEEPERS) | FEAT_BIT(START_DEBIT) | FEAT_BIT(LAST_BUDDY) |
	FEAT_BIT(CACHE_HOT_BUDDY) | FEAT_BIT(WAKEUP_PREEMPTION) | FEAT_BIT(NONTASK_CAPACITY) |
	FEAT_BIT(TTWU_QUEUE) | FEAT_BIT(SIS_PROP) | FEAT_BIT(RT_PUSH_IPI) | FEAT_BIT(RT_RUNTIME_SHARE) |
	FEAT_BIT(ATTACH_AGE_LOAD) | FEAT_BIT(WA_IDLE) | FEAT_BIT(WA_WEIGHT) | FEAT_BIT(WA_BIAS) |
	FEAT_BIT(UTIL_EST);

static bool scheduler_running;

/* --- locking ------------------------------------------------------------------------------------- */

struct rq *__task_rq_lock(struct task_struct *p, struct rq_flags *rf)
{
	for (;;) {
		struct rq *rq = task_rq(p);
		raw_spin_lock(&rq->lock);
		if (likely(rq == task_rq(p) && !task_on_rq_migrating(p))) {
			rq_pin_lock(rq, rf);
			return rq;
		}
		raw_spin_unlock(&rq->lock);
		while (unlikely(task_on_rq_migrating(p)))
			cpu_relax();
	}
}

struct rq *task_rq_lock(struct task_struct *p, struct rq_flags *rf)
{
	for (;;) {
		raw_spin_lock_irqsave(&p->pi_lock, rf->flags);
		struct rq *rq = task_rq(p);
		raw_spin_lock(&rq->lock);
		if (likely(rq == task_rq(p) && !task_on_rq_migrating(p))) {
			rq_pin_lock(rq, rf);
			return rq;
		}
		raw_spin_unlock(&rq->lock);
		raw_spin_unlock_irqrestore(&p->pi_lock, rf->flags);
		while (unlikely(task_on_rq_migrating(p)))
			cpu_relax();
	}
}

/* --- clock --------------------------------------------------------------------------------------- */

void update_rq_clock(struct rq *rq)
{
	if (rq->clock_update_flags & RQCF_ACT_SKIP)
		return;
	if (sched_feat(WARN_DOUBLE_CLOCK))
		WARN_ONCE(rq->clock_update_flags & RQCF_UPDATED, "rq->clock_update_flags & RQCF_UPDATED");
	rq->clock_update_flags |= RQCF_UPDATED;

	s64 delta = (s64)(sched_clock_cpu(cpu_of(rq)) - rq->clock);
	if (delta < 0)
		return;
	rq->clock += (u64)delta;
	rq->clock_task += (u64)delta;
	if (rq->curr == rq->idle)
		rq->clock_pelt = rq->clock_task;
	else
		rq->clock_pelt += (u64)delta; /* capacity and frequency scale are both full here */
}

static void assert_clock_updated(struct rq *rq)
{
	WARN_ONCE(rq->clock_update_flags < RQCF_ACT_SKIP, "rq->clock_update_flags < RQCF_ACT_SKIP");
}

u64 rq_clock(struct rq *rq)
{
	assert_clock_updated(rq);
	return rq->clock;
}

u64 rq_clock_task(struct rq *rq)
{
	assert_clock_updated(rq);
	return rq->clock_task;
}

/* --- delay statistics (always kept) ------------------------------------------------------------ */

static void sched_info_queued(struct rq *rq, struct task_struct *t)
{
	if (!t->sched_info.last_queued)
		t->sched_info.last_queued = rq_clock(rq);
}

static void sched_info_dequeued(struct rq *rq, struct task_struct *t)
{
	if (t->sched_info.last_queued) {
		unsigned long long delta = rq_clock(rq) - t->sched_info.last_queued;
		t->sched_info.last_queued = 0;
		t->sched_info.run_delay += delta;
		rq->rq_sched_info.run_delay += delta;
	}
}

static void sched_info_arrive(struct rq *rq, struct task_struct *t)
{
	unsigned long long now = rq_clock(rq), delta = 0;
	if (t->sched_info.last_queued)
		delta = now - t->sched_info.last_queued;
	t->sched_info.last_queued = 0;
	t->sched_info.run_delay += delta;
	t->sched_info.last_arrival = now;
	t->sched_info.pcount++;
	rq->rq_sched_info.run_delay += delta;
	rq->rq_sched_info.pcount++;
}

static void sched_info_depart(struct rq *rq, struct task_struct *t)
{
	unsigned long long delta = rq_clock(rq) - t->sched_info.last_arrival;
	rq->rq_cpu_time += delta;
	if (t->state == TASK_RUNNING && !t->sched_info.last_queued)
		t->sched_info.last_queued = rq_clock(rq);
}

static void sched_info_switch(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	if (prev != rq->idle)
		sched_info_depart(rq, prev);
	if (next != rq->idle)
		sched_info_arrive(rq, next);
}

/* --- enqueue and dequeue ------------------------------------------------------------------------ */

static void enqueue_task(struct rq *rq, struct task_struct *p, int flags)
{
	if (!(flags & ENQUEUE_NOCLOCK))
		update_rq_clock(rq);
	if (!(flags & ENQUEUE_RESTORE)) {
		sched_info_queued(rq, p);
		psi_enqueue(p, flags & ENQUEUE_WAKEUP);
	}
	uclamp_rq_inc(rq, p);
	p->sched_class->enqueue_task(rq, p, flags);
}

static void dequeue_task(struct rq *rq, struct task_struct *p, int flags)
{
	if (!(flags & DEQUEUE_NOCLOCK))
		update_rq_clock(rq);
	if (!(flags & DEQUEUE_SAVE)) {
		sched_info_dequeued(rq, p);
		psi_dequeue(p, flags & DEQUEUE_SLEEP);
	}
	uclamp_rq_dec(rq, p);
	p->sched_class->dequeue_task(rq, p, flags);
}

void activate_task(struct rq *rq, struct task_struct *p, int flags)
{
	if (task_contributes_to_load(p))
		rq->nr_uninterruptible--;
	enqueue_task(rq, p, flags);
	p->on_rq = TASK_ON_RQ_QUEUED;
}

void deactivate_task(struct rq *rq, struct task_struct *p, int flags)
{
	p->on_rq = (flags & DEQUEUE_SLEEP) ? 0 : TASK_ON_RQ_MIGRATING;
	if (task_contributes_to_load(p))
		rq->nr_uninterruptible++;
	dequeue_task(rq, p, flags);
}

void set_load_weight(struct task_struct *p, bool update_load)
{
	int prio = p->static_prio - MAX_RT_PRIO;
	struct load_weight *load = &p->se.load;

	if (task_has_idle_policy(p)) {
		load->weight = scale_load(WEIGHT_IDLEPRIO);
		load->inv_weight = WMULT_IDLEPRIO;
		p->se.runnable_weight = load->weight;
		return;
	}
	if (update_load && p->sched_class == &fair_sched_class) {
		reweight_task(p, prio);
	} else {
		load->weight = scale_load(sched_prio_to_weight[prio]);
		load->inv_weight = sched_prio_to_wmult[prio];
		p->se.runnable_weight = load->weight;
	}
}

/* --- preemption requests ------------------------------------------------------------------------ */

void resched_curr(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	if (test_tsk_need_resched(curr))
		return;
	int cpu = cpu_of(rq);
	if (cpu == smp_processor_id()) {
		set_tsk_need_resched(curr);
		set_preempt_need_resched();
		return;
	}
	unsigned long old = __atomic_fetch_or(&curr->thread_info.flags, 1UL << TIF_NEED_RESCHED, __ATOMIC_SEQ_CST);
	if (!(old & (1UL << TIF_POLLING_NRFLAG)))
		smp_send_reschedule(cpu);
}

void resched_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;
	raw_spin_lock_irqsave(&rq->lock, flags);
	if (cpu_online(cpu) || cpu == smp_processor_id())
		resched_curr(rq);
	raw_spin_unlock_irqrestore(&rq->lock, flags);
}

void check_preempt_curr(struct rq *rq, struct task_struct *p, int flags)
{
	const struct sched_class *c;
	if (p->sched_class == rq->curr->sched_class) {
		rq->curr->sched_class->check_preempt_curr(rq, p, flags);
	} else {
		for_each_class(c) {
			if (c == rq->curr->sched_class)
				break;
			if (c == p->sched_class) {
				resched_curr(rq);
				break;
			}
		}
	}
	if (task_on_rq_queued(rq->curr) && test_tsk_need_resched(rq->curr))
		rq_clock_skip_update(rq);
}

/* --- placement ------------------------------------------------------------------------------------- */

void __set_task_cpu(struct task_struct *p, unsigned int cpu)
{
	if (p->se.cfs_rq != &cpu_rq(cpu)->cfs)
		set_task_rq_fair(&p->se, p->se.cfs_rq, &cpu_rq(cpu)->cfs);
	p->se.cfs_rq = &cpu_rq(cpu)->cfs;
	p->se.parent = nullptr;
	WRITE_ONCE(p->cpu, cpu);
	p->wake_cpu = (int)cpu;
}

void set_task_cpu(struct task_struct *p, unsigned int new_cpu)
{
	/* A blocked task is never moved: only waking, queued or running tasks change CPU. */
	WARN_ON_ONCE(p->state != TASK_RUNNING && p->state != TASK_WAKING && !p->on_rq);
	/* A queued running fair task moves only while marked migrating. */
	WARN_ON_ONCE(p->state == TASK_RUNNING && p->sched_class == &fair_sched_class &&
		     (p->on_rq && !task_on_rq_migrating(p)));
	WARN_ON_ONCE(!cpu_online(new_cpu));

	if (task_cpu(p) != new_cpu) {
		if (p->sched_class->migrate_task_rq)
			p->sched_class->migrate_task_rq(p, (int)new_cpu);
		p->se.nr_migrations++;
		rseq_migrate(p);
	}
	__set_task_cpu(p, new_cpu);
}

void set_cpus_allowed_common(struct task_struct *p, const struct cpumask *new_mask)
{
	cpumask_copy(&p->cpus_mask, new_mask);
	p->nr_cpus_allowed = (int)cpumask_weight(new_mask);
}

/*
 * Per-CPU kernel threads may run on a CPU that is online but not (or no longer) active, so
 * that they can finish the CPU's bring-up or tear-down; everything else needs an active CPU.
 */
bool is_cpu_allowed(struct task_struct *p, int cpu)
{
	if (!cpumask_test_cpu((unsigned int)cpu, p->cpus_ptr))
		return false;
	if ((p->flags & PF_KTHREAD) && p->nr_cpus_allowed == 1)
		return cpu_online(cpu);
	return cpu_active(cpu);
}

/* Caller holds rq->lock; p is queued on rq. Returns the new run queue, locked. */
struct rq *move_queued_task(struct rq *rq, struct rq_flags *rf, struct task_struct *p, int new_cpu)
{
	lockdep_assert_held(&rq->lock);
	WRITE_ONCE(p->on_rq, TASK_ON_RQ_MIGRATING);
	dequeue_task(rq, p, DEQUEUE_NOCLOCK);
	set_task_cpu(p, (unsigned int)new_cpu);
	rq_unlock(rq, rf);

	rq = cpu_rq(new_cpu);
	rq_lock(rq, rf);
	BUG_ON(task_cpu(p) != (unsigned int)new_cpu);
	enqueue_task(rq, p, 0);
	p->on_rq = TASK_ON_RQ_QUEUED;
	check_preempt_curr(rq, p, 0);
	return rq;
}

struct migration_arg {
	struct task_struct *task;
	int dest_cpu;
};

/* Caller holds rq->lock. Moves p to dest_cpu if it may run there. */
static struct rq *__migrate_task(struct rq *rq, struct rq_flags *rf, struct task_struct *p, int dest_cpu)
{
	lockdep_assert_held(&rq->lock);
	if (!is_cpu_allowed(p, dest_cpu))
		return rq;
	update_rq_clock(rq);
	return move_queued_task(rq, rf, p, dest_cpu);
}

/*
 * Runs in the stopper of the task's CPU, above every task there, so a running task is no
 * longer running when we look at it.
 */
static int migration_cpu_stop(void *data)
{
	struct migration_arg *arg = (struct migration_arg *)data;
	struct task_struct *p = arg->task;
	struct rq *rq = this_rq();
	struct rq_flags rf;

	local_irq_disable();
	/* A task halfway through a remote wake-up to here must be seen queued. */
	sched_ttwu_pending();

	raw_spin_lock(&p->pi_lock);
	rq_lock(rq, &rf);
	if (task_rq(p) == rq) {
		if (task_on_rq_queued(p))
			rq = __migrate_task(rq, &rf, p, arg->dest_cpu);
		else
			p->wake_cpu = arg->dest_cpu;
	}
	rq_unlock(rq, &rf);
	raw_spin_unlock(&p->pi_lock);
	local_irq_enable();
	return 0;
}

/* Caller holds p->pi_lock and, when p is queued, its run-queue lock. */
void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask)
{
	lockdep_assert_held(&p->pi_lock);
	struct rq *rq = task_rq(p);
	bool queued = task_on_rq_queued(p);
	bool running = task_current(rq, p);

	if (queued)
		dequeue_task(rq, p, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
	if (running)
		put_prev_task(rq, p);
	p->sched_class->set_cpus_allowed(p, new_mask);
	if (queued)
		enqueue_task(rq, p, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
	if (running)
		set_next_task(rq, p);
}

int __set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask, bool check)
{
	const struct cpumask *cpu_valid_mask = cpu_active_mask;
	struct rq_flags rf;
	unsigned int dest_cpu;
	int ret = 0;

	struct rq *rq = task_rq_lock(p, &rf);
	update_rq_clock(rq);

	if (p->flags & PF_KTHREAD)
		cpu_valid_mask = cpu_online_mask;

	if (check && (p->flags & PF_NO_SETAFFINITY)) {
		ret = -EINVAL;
		goto out;
	}
	if (cpumask_equal(&p->cpus_mask, new_mask))
		goto out;

	dest_cpu = cpumask_any_and(cpu_valid_mask, new_mask);
	if (dest_cpu >= nr_cpu_ids) {
		ret = -EINVAL;
		goto out;
	}

	do_set_cpus_allowed(p, new_mask);
	if (p->flags & PF_KTHREAD) {
		/* Kernel threads may sit on an online CPU that is not active only while bound to it. */
		WARN_ON(cpumask_intersects(new_mask, cpu_online_mask) &&
			!cpumask_intersects(new_mask, cpu_active_mask) && p->nr_cpus_allowed != 1);
	}

	if (cpumask_test_cpu(task_cpu(p), new_mask))
		goto out;

	if (task_running(rq, p) || p->state == TASK_WAKING) {
		struct migration_arg arg = { p, (int)dest_cpu };
		int cpu = cpu_of(rq);
		task_rq_unlock(rq, p, &rf);
		(void)stop_one_cpu((unsigned int)cpu, migration_cpu_stop, &arg);
		return 0;
	} else if (task_on_rq_queued(p)) {
		rq = move_queued_task(rq, &rf, p, (int)dest_cpu);
	}
	/* A blocked task is left where it is: its next wake-up picks an allowed CPU. */
out:
	task_rq_unlock(rq, p, &rf);
	return ret;
}

int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask)
{
	return __set_cpus_allowed_ptr(p, new_mask, false);
}

/*
 * A CPU the task may run on. When none of its allowed CPUs can take it any more, its mask is
 * widened to every possible CPU rather than leaving it nowhere to run.
 */
int select_fallback_rq(int cpu, struct task_struct *p)
{
	int nid = cpu_to_node(cpu);
	enum { cpuset, possible, fail } state = cpuset;
	unsigned int dest_cpu;

	if (nid != -1) {
		const struct cpumask *nodemask = cpumask_of_node(nid);
		for_each_cpu(dest_cpu, nodemask) {
			if (!cpu_active((int)dest_cpu))
				continue;
			if (cpumask_test_cpu(dest_cpu, p->cpus_ptr))
				return (int)dest_cpu;
		}
	}

	for (;;) {
		for_each_cpu(dest_cpu, p->cpus_ptr) {
			if (!is_cpu_allowed(p, (int)dest_cpu))
				continue;
			goto out;
		}
		switch (state) {
		case cpuset:
			/* No cpusets: the cpuset's CPUs are the possible CPUs. */
			state = possible;
			break;
		case possible:
			do_set_cpus_allowed(p, cpu_possible_mask);
			state = fail;
			break;
		case fail:
			BUG();
			break;
		}
	}
out:
	if (state != cpuset) {
		if (p->mm && __printk_ratelimit("select_fallback_rq"))
			printk_deferred("process %d (%s) no longer affine to cpu%d\n", p->pid, p->comm, cpu);
	}
	return (int)dest_cpu;
}

static int select_task_rq(struct task_struct *p, int cpu, int sd_flags, int wake_flags)
{
	if (p->nr_cpus_allowed > 1 && p->sched_class->select_task_rq)
		cpu = p->sched_class->select_task_rq(p, cpu, sd_flags, wake_flags);
	else
		cpu = (int)cpumask_any(p->cpus_ptr);
	if (unlikely(!is_cpu_allowed(p, cpu)))
		cpu = select_fallback_rq(task_cpu(p), p);
	return cpu;
}

int migrate_task_to(struct task_struct *p, int target_cpu)
{
	struct migration_arg arg = { p, target_cpu };
	int curr_cpu = (int)task_cpu(p);

	if (curr_cpu == target_cpu)
		return 0;
	if (!cpumask_test_cpu((unsigned int)target_cpu, p->cpus_ptr))
		return -EINVAL;
	return stop_one_cpu((unsigned int)curr_cpu, migration_cpu_stop, &arg);
}

struct migration_swap_arg {
	struct task_struct *src_task, *dst_task;
	int src_cpu, dst_cpu;
};

void double_rq_lock(struct rq *rq1, struct rq *rq2)
{
	BUG_ON(!irqs_disabled());
	if (rq1 == rq2) {
		raw_spin_lock(&rq1->lock);
		return;
	}
	if (rq1 > rq2) {
		struct rq *t = rq1;
		rq1 = rq2;
		rq2 = t;
	}
	raw_spin_lock(&rq1->lock);
	raw_spin_lock(&rq2->lock);
}

void double_rq_unlock(struct rq *rq1, struct rq *rq2)
{
	raw_spin_unlock(&rq1->lock);
	if (rq1 != rq2)
		raw_spin_unlock(&rq2->lock);
}

static void double_raw_lock(raw_spinlock_t *l1, raw_spinlock_t *l2)
{
	if (l1 > l2) {
		raw_spinlock_t *t = l1;
		l1 = l2;
		l2 = t;
	}
	raw_spin_lock(l1);
	raw_spin_lock(l2);
}

/* Caller holds both run-queue locks. */
static void __migrate_swap_task(struct task_struct *p, int cpu)
{
	lockdep_assert_held(&cpu_rq(cpu)->lock);
	lockdep_assert_held(&task_rq(p)->lock);
	if (task_on_rq_queued(p)) {
		struct rq *src_rq = task_rq(p), *dst_rq = cpu_rq(cpu);
		struct rq_flags srf, drf;
		rq_pin_lock(src_rq, &srf);
		rq_pin_lock(dst_rq, &drf);
		deactivate_task(src_rq, p, 0);
		set_task_cpu(p, (unsigned int)cpu);
		activate_task(dst_rq, p, 0);
		check_preempt_curr(dst_rq, p, 0);
		rq_unpin_lock(dst_rq, &drf);
		rq_unpin_lock(src_rq, &srf);
	} else {
		p->wake_cpu = cpu;
	}
}

static int migrate_swap_stop(void *data)
{
	struct migration_swap_arg *arg = (struct migration_swap_arg *)data;
	struct rq *src_rq = cpu_rq(arg->src_cpu), *dst_rq = cpu_rq(arg->dst_cpu);
	int ret = -EAGAIN;

	if (!cpu_active(arg->src_cpu) || !cpu_active(arg->dst_cpu))
		return -EAGAIN;

	double_raw_lock(&arg->src_task->pi_lock, &arg->dst_task->pi_lock);
	double_rq_lock(src_rq, dst_rq);
	if (task_cpu(arg->dst_task) != (unsigned int)arg->dst_cpu)
		goto unlock;
	if (task_cpu(arg->src_task) != (unsigned int)arg->src_cpu)
		goto unlock;
	if (!cpumask_test_cpu((unsigned int)arg->dst_cpu, arg->src_task->cpus_ptr))
		goto unlock;
	if (!cpumask_test_cpu((unsigned int)arg->src_cpu, arg->dst_task->cpus_ptr))
		goto unlock;
	update_rq_clock(src_rq);
	if (dst_rq != src_rq)
		update_rq_clock(dst_rq);
	__migrate_swap_task(arg->src_task, arg->dst_cpu);
	__migrate_swap_task(arg->dst_task, arg->src_cpu);
	ret = 0;
unlock:
	double_rq_unlock(src_rq, dst_rq);
	raw_spin_unlock(&arg->dst_task->pi_lock);
	raw_spin_unlock(&arg->src_task->pi_lock);
	return ret;
}

int migrate_swap(struct task_struct *cur, struct task_struct *p, int target_cpu, int curr_cpu)
{
	struct migration_swap_arg arg = { cur, p, curr_cpu, target_cpu };

	if (arg.src_cpu == arg.dst_cpu)
		return -EINVAL;
	if (!cpu_active(arg.src_cpu) || !cpu_active(arg.dst_cpu))
		return -EINVAL;
	if (!cpumask_test_cpu((unsigned int)arg.dst_cpu, arg.src_task->cpus_ptr))
		return -EINVAL;
	if (!cpumask_test_cpu((unsigned int)arg.src_cpu, arg.dst_task->cpus_ptr))
		return -EINVAL;
	return stop_two_cpus((unsigned int)arg.dst_cpu, (unsigned int)arg.src_cpu, migrate_swap_stop, &arg);
}

/* --- balance callbacks --------------------------------------------------------------------------- */

static void __balance_callback(struct rq *rq)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&rq->lock, flags);
	struct callback_head *head = rq->balance_callback;
	rq->balance_callback = nullptr;
	while (head) {
		void (*func)(struct rq *) = (void (*)(struct rq *))head->func;
		struct callback_head *next = head->next;
		head->next = nullptr;
		head = next;
		func(rq);
	}
	raw_spin_unlock_irqrestore(&rq->lock, flags);
}

void balance_callback(struct rq *rq)
{
	if (unlikely(rq->balance_callback))
		__balance_callback(rq);
}

/* --- queries --------------------------------------------------------------------------------------- */

unsigned long nr_running(void)
{
	unsigned long sum = 0;
	int cpu;
	for_each_online_cpu(cpu)
		sum += READ_ONCE(cpu_rq(cpu)->nr_running);
	return sum;
}

bool single_task_running(void)
{
	return READ_ONCE(this_rq()->nr_running) == 1;
}

unsigned long long nr_context_switches(void)
{
	unsigned long long sum = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		sum += READ_ONCE(cpu_rq(cpu)->nr_switches);
	return sum;
}

unsigned long nr_iowait_cpu(int cpu)
{
	return (unsigned long)atomic_read(&cpu_rq(cpu)->nr_iowait);
}

unsigned long nr_iowait(void)
{
	unsigned long sum = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		sum += nr_iowait_cpu(cpu);
	return sum;
}

int idle_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	if (READ_ONCE(rq->curr) != rq->idle)
		return 0;
	if (READ_ONCE(rq->nr_running))
		return 0;
	if (!llist_empty(&rq->wake_list))
		return 0;
	return 1;
}

int available_idle_cpu(int cpu)
{
	return idle_cpu(cpu); /* no hypervisor preemption hint on this platform yet */
}

int task_curr(const struct task_struct *p)
{
	return cpu_curr(task_cpu(p)) == p;
}

struct task_struct *curr_task(int cpu) { return cpu_curr(cpu); }
struct task_struct *idle_task(int cpu) { return cpu_rq(cpu)->idle; }
int task_prio(const struct task_struct *p) { return p->prio - MAX_RT_PRIO; }

/* --- wake-up --------------------------------------------------------------------------------------- */

static void ttwu_do_wakeup(struct rq *rq, struct task_struct *p, int wake_flags, struct rq_flags *rf)
{
	check_preempt_curr(rq, p, wake_flags);
	p->state = TASK_RUNNING;
	if (p->sched_class->task_woken) {
		rq_unpin_lock(rq, rf);
		p->sched_class->task_woken(rq, p);
		rq_repin_lock(rq, rf);
	}
	if (rq->idle_stamp) {
		u64 delta = rq_clock(rq) - rq->idle_stamp;
		u64 max = 2 * rq->max_idle_balance_cost;
		s64 diff = (s64)(delta - rq->avg_idle);
		rq->avg_idle += (u64)(diff >> 3);
		if (rq->avg_idle > max)
			rq->avg_idle = max;
		rq->idle_stamp = 0;
	}
}

static void ttwu_do_activate(struct rq *rq, struct task_struct *p, int wake_flags, struct rq_flags *rf)
{
	int en_flags = ENQUEUE_WAKEUP | ENQUEUE_NOCLOCK;
	if (p->sched_contributes_to_load)
		rq->nr_uninterruptible--;
	if (wake_flags & WF_MIGRATED)
		en_flags |= ENQUEUE_MIGRATED;
	activate_task(rq, p, en_flags);
	ttwu_do_wakeup(rq, p, wake_flags, rf);
}

/* The task never left its queue: it set its state but had not reached __schedule yet. */
static int ttwu_remote(struct task_struct *p, int wake_flags)
{
	struct rq_flags rf;
	int ret = 0;
	struct rq *rq = __task_rq_lock(p, &rf);
	if (task_on_rq_queued(p)) {
		update_rq_clock(rq);
		ttwu_do_wakeup(rq, p, wake_flags, &rf);
		ret = 1;
	}
	__task_rq_unlock(rq, &rf);
	return ret;
}

void sched_ttwu_pending(void)
{
	struct rq *rq = this_rq();
	struct llist_node *llist = llist_del_all(&rq->wake_list);
	if (!llist)
		return;
	struct rq_flags rf;
	rq_lock_irqsave(rq, &rf);
	update_rq_clock(rq);
	struct task_struct *p, *t;
	llist_for_each_entry_safe(p, t, llist, wake_entry)
		ttwu_do_activate(rq, p, p->sched_remote_wakeup ? WF_MIGRATED : 0, &rf);
	rq_unlock_irqrestore(rq, &rf);
}

/* Pushes p onto cpu's wake list; only the first push onto an empty list interrupts it. */
static void __ttwu_queue_wakelist(struct task_struct *p, int cpu, int wake_flags)
{
	struct rq *rq = cpu_rq(cpu);

	p->sched_remote_wakeup = !!(wake_flags & WF_MIGRATED);
	if (llist_add(&p->wake_entry, &rq->wake_list)) {
		struct task_struct *idle = rq->idle;
		if (READ_ONCE(rq->curr) == idle) {
			/* A polling idle CPU notices need-resched without an interrupt. */
			unsigned long old = READ_ONCE(idle->thread_info.flags);
			for (;;) {
				if (!(old & (1UL << TIF_POLLING_NRFLAG)))
					break;
				if (old & (1UL << TIF_NEED_RESCHED))
					return;
				if (__atomic_compare_exchange_n(&idle->thread_info.flags, &old,
								old | (1UL << TIF_NEED_RESCHED), false,
								__ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
					return;
			}
		}
		smp_send_reschedule(cpu);
	}
}

/* True when a queued kick asks this idle CPU to balance for the idle CPUs. */
bool got_nohz_idle_kick(void)
{
	int cpu = smp_processor_id();
	if (!(atomic_read(&cpu_rq(cpu)->nohz_flags) & NOHZ_KICK_MASK))
		return false;
	if (idle_cpu(cpu) && !need_resched())
		return true;
	/* Not idle any more: the kick is stale. */
	(void)__atomic_fetch_and(&cpu_rq(cpu)->nohz_flags.counter, ~NOHZ_KICK_MASK, __ATOMIC_SEQ_CST);
	return false;
}

void scheduler_ipi(void)
{
	if (test_tsk_need_resched(current))
		set_preempt_need_resched();
	if (llist_empty(&this_rq()->wake_list) && !got_nohz_idle_kick())
		return;
	irq_enter();
	sched_ttwu_pending();
	if (unlikely(got_nohz_idle_kick())) {
		this_rq()->idle_balance = 1;
		nohz_run_idle_kick();
	}
	irq_exit();
}

static void ttwu_queue(struct task_struct *p, int cpu, int wake_flags)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;

	if (sched_feat(TTWU_QUEUE) && !cpus_share_cache(smp_processor_id(), cpu)) {
		(void)sched_clock_cpu(cpu);
		__ttwu_queue_wakelist(p, cpu, wake_flags);
		return;
	}
	rq_lock(rq, &rf);
	update_rq_clock(rq);
	ttwu_do_activate(rq, p, wake_flags, &rf);
	rq_unlock(rq, &rf);
}

static void ttwu_stat(struct task_struct *p, int cpu, int wake_flags)
{
	struct rq *rq = this_rq();
	rq->ttwu_count++;
	if (cpu == smp_processor_id())
		rq->ttwu_local++;
}

int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags)
{
	unsigned long flags;
	int cpu, success = 0;

	if (p == current) {
		/* Waking oneself: the task is on its CPU and queued, no lock is needed. */
		if (!(p->state & state))
			return 0;
		success = 1;
		cpu = (int)task_cpu(p);
		p->state = TASK_RUNNING;
		ttwu_stat(p, cpu, wake_flags);
		return success;
	}

	raw_spin_lock_irqsave(&p->pi_lock, flags);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (!(p->state & state))
		goto unlock;
	success = 1;
	cpu = (int)task_cpu(p);

	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	if (READ_ONCE(p->on_rq) && ttwu_remote(p, wake_flags))
		goto stat;

	/* Wait until the previous CPU has finished switching the task out. */
	while (smp_load_acquire(&p->on_cpu))
		cpu_relax();

	p->sched_contributes_to_load = task_contributes_to_load(p);
	p->state = TASK_WAKING;
	if (p->in_iowait) {
		delayacct_blkio_end(p);
		atomic_dec(&task_rq(p)->nr_iowait);
	}

	cpu = select_task_rq(p, p->wake_cpu, SD_BALANCE_WAKE, wake_flags);
	if ((unsigned int)cpu != task_cpu(p)) {
		wake_flags |= WF_MIGRATED;
		psi_ttwu_dequeue(p);
		set_task_cpu(p, (unsigned int)cpu);
	}
	ttwu_queue(p, cpu, wake_flags);
unlock:
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	if (!success)
		return 0;
	ttwu_stat(p, cpu, wake_flags);
	return success;
stat:
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	ttwu_stat(p, cpu, wake_flags);
	return success;
}

int wake_up_process(struct task_struct *p)
{
	return try_to_wake_up(p, TASK_NORMAL, 0);
}

int wake_up_state(struct task_struct *p, unsigned int state)
{
	return try_to_wake_up(p, state, 0);
}

int default_wake_function(struct wait_queue_entry *curr, unsigned mode, int wake_flags, void *key)
{
	return try_to_wake_up((struct task_struct *)curr->private_, mode, wake_flags);
}

void wake_q_add(struct wake_q_head *head, struct task_struct *task)
{
	struct wake_q_node *node = &task->wake_q;
	struct wake_q_node *expected = nullptr;
	if (!__atomic_compare_exchange_n(&node->next, &expected, WAKE_Q_TAIL, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_SEQ_CST))
		return; /* already on some list */
	get_task_struct(task);
	*head->lastp = node;
	head->lastp = &node->next;
}

void wake_q_add_safe(struct wake_q_head *head, struct task_struct *task)
{
	struct wake_q_node *node = &task->wake_q;
	struct wake_q_node *expected = nullptr;
	if (!__atomic_compare_exchange_n(&node->next, &expected, WAKE_Q_TAIL, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_SEQ_CST)) {
		put_task_struct(task);
		return;
	}
	*head->lastp = node;
	head->lastp = &node->next;
}

void wake_up_q(struct wake_q_head *head)
{
	struct wake_q_node *node = head->first;
	while (node != WAKE_Q_TAIL) {
		struct task_struct *task = container_of(node, struct task_struct, wake_q);
		BUG_ON(!task);
		node = node->next;
		WRITE_ONCE(task->wake_q.next, nullptr);
		wake_up_process(task);
		put_task_struct(task);
	}
}

void kick_process(struct task_struct *p)
{
	int cpu = (int)task_cpu(p);
	if (cpu != smp_processor_id() && task_curr(p))
		smp_send_reschedule(cpu);
}

void wake_up_if_idle(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	if (!is_idle_task(READ_ONCE(rq->curr)))
		return;
	if (test_tsk_thread_flag(rq->idle, TIF_POLLING_NRFLAG)) {
		set_tsk_need_resched(rq->idle);
		return;
	}
	struct rq_flags rf;
	rq_lock_irqsave(rq, &rf);
	if (is_idle_task(rq->curr))
		smp_send_reschedule(cpu);
	rq_unlock_irqrestore(rq, &rf);
}

void wake_up_nohz_cpu(int cpu)
{
	if (cpu == smp_processor_id() || !cpu_online(cpu))
		return;
	struct task_struct *idle = cpu_rq(cpu)->idle;
	unsigned long old = __atomic_fetch_or(&idle->thread_info.flags, 1UL << TIF_NEED_RESCHED, __ATOMIC_SEQ_CST);
	if (!(old & (1UL << TIF_POLLING_NRFLAG)))
		smp_send_reschedule(cpu);
}

unsigned long wait_task_inactive(struct task_struct *p, long match_state)
{
	for (;;) {
		while (READ_ONCE(p->on_cpu)) {
			if (match_state && unlikely(READ_ONCE(p->state) != match_state))
				return 0;
			cpu_relax();
		}
		struct rq_flags rf;
		struct rq *rq = task_rq_lock(p, &rf);
		int running = p->on_cpu;
		int queued = task_on_rq_queued(p);
		unsigned long ncsw = 0;
		if (!match_state || p->state == match_state)
			ncsw = p->nvcsw | (1UL << 63);
		task_rq_unlock(rq, p, &rf);
		if (unlikely(!ncsw))
			return 0;
		if (unlikely(running)) {
			cpu_relax();
			continue;
		}
		if (unlikely(queued)) {
			set_current_state(TASK_UNINTERRUPTIBLE);
			schedule_timeout(1);
			continue;
		}
		return ncsw;
	}
}

/* --- task birth -------------------------------------------------------------------------------- */

static void __sched_fork(unsigned long clone_flags, struct task_struct *p)
{
	p->on_rq = 0;
	p->se.on_rq = 0;
	p->se.exec_start = 0;
	p->se.sum_exec_runtime = 0;
	p->se.prev_sum_exec_runtime = 0;
	p->se.nr_migrations = 0;
	p->se.vruntime = 0;
	INIT_LIST_HEAD(&p->se.group_node);
	p->se.cfs_rq = nullptr;
	memset(&p->se.statistics, 0, sizeof(p->se.statistics));
	RB_CLEAR_NODE(&p->dl.rb_node);
	__dl_clear_params(p);
	init_dl_task_timer(&p->dl);
	init_dl_inactive_task_timer(&p->dl);
	INIT_LIST_HEAD(&p->rt.run_list);
	p->rt.timeout = 0;
	p->rt.time_slice = 100 * 250 / 1000; /* the round-robin slice: 100 ms in ticks */
	p->rt.on_rq = 0;
	p->rt.on_list = 0;
	p->preempt_notifiers.first = nullptr;
	cputime_fork(p);
	init_numa_balancing(clone_flags, p);
}

int sched_fork(unsigned long clone_flags, struct task_struct *p)
{
	__sched_fork(clone_flags, p);
	p->state = TASK_NEW; /* no waker or signal can make it runnable before wake_up_new_task */
	p->prio = current->normal_prio;

	if (unlikely(p->sched_reset_on_fork)) {
		if (p->policy == SCHED_DEADLINE || p->policy == SCHED_FIFO || p->policy == SCHED_RR) {
			p->policy = SCHED_NORMAL;
			p->static_prio = NICE_TO_PRIO(0);
			p->rt_priority = 0;
		} else if (PRIO_TO_NICE(p->static_prio) < 0) {
			p->static_prio = NICE_TO_PRIO(0);
		}
		p->prio = p->normal_prio = p->static_prio;
		set_load_weight(p, false);
		p->sched_reset_on_fork = 0;
	}

	uclamp_fork(p);
	if (p->prio < 0)
		return -EAGAIN;
	p->sched_class = p->prio < MAX_RT_PRIO ? &rt_sched_class : &fair_sched_class;
	init_entity_runnable_average(&p->se);

	unsigned long flags;
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	__set_task_cpu(p, (unsigned int)smp_processor_id());
	if (p->sched_class->task_fork)
		p->sched_class->task_fork(p);
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);

	memset(&p->sched_info, 0, sizeof(p->sched_info));
	p->on_cpu = 0;
	plist_node_init(&p->pushable_tasks, MAX_PRIO);
	RB_CLEAR_NODE(&p->pushable_dl_tasks);
	return 0;
}

void wake_up_new_task(struct task_struct *p)
{
	struct rq_flags rf;
	raw_spin_lock_irqsave(&p->pi_lock, rf.flags);
	p->state = TASK_RUNNING;
	p->recent_used_cpu = (int)task_cpu(p);
	__set_task_cpu(p, (unsigned int)select_task_rq(p, (int)task_cpu(p), SD_BALANCE_FORK, 0));
	struct rq *rq = __task_rq_lock(p, &rf);
	update_rq_clock(rq);
	post_init_entity_util_avg(p);
	activate_task(rq, p, ENQUEUE_NOCLOCK);
	check_preempt_curr(rq, p, WF_FORK);
	if (p->sched_class->task_woken) {
		rq_unpin_lock(rq, &rf);
		p->sched_class->task_woken(rq, p);
		rq_repin_lock(rq, &rf);
	}
	task_rq_unlock(rq, p, &rf);
}

/* One CPU runs tasks: the preferred CPU for exec is always the current one. */
void sched_exec(void)
{
}

void init_idle(struct task_struct *idle, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	__sched_fork(0, idle);
	raw_spin_lock_irqsave(&idle->pi_lock, flags);
	raw_spin_lock(&rq->lock);

	idle->state = TASK_RUNNING;
	idle->se.exec_start = sched_clock();
	idle->flags |= PF_IDLE;
	cpumask_t only;
	cpumask_clear(&only);
	cpumask_set_cpu((unsigned int)cpu, &only);
	set_cpus_allowed_common(idle, &only);
	idle->cpus_ptr = &idle->cpus_mask;
	__set_task_cpu(idle, (unsigned int)cpu);
	rq->curr = rq->idle = idle;
	idle->on_rq = TASK_ON_RQ_QUEUED;
	idle->on_cpu = 1;

	raw_spin_unlock(&rq->lock);
	raw_spin_unlock_irqrestore(&idle->pi_lock, flags);

	per_cpu(__preempt_count, cpu) = PREEMPT_ENABLED;
	idle->sched_class = &idle_sched_class;
	snprintf(idle->comm, sizeof(idle->comm), "%s/%d", "swapper", cpu);
}

void idle_task_exit(void)
{
	BUG_ON(cpu_online(smp_processor_id()));
	BUG_ON(current != this_rq()->idle);
}

/* Nice changes go through the class so a queued task is re-weighted in place. */
void set_user_nice(struct task_struct *p, long nice)
{
	if (task_nice(p) == nice || nice < MIN_NICE || nice > MAX_NICE)
		return;
	struct rq_flags rf;
	struct rq *rq = task_rq_lock(p, &rf);
	update_rq_clock(rq);
	if (p->policy == SCHED_FIFO || p->policy == SCHED_RR || p->policy == SCHED_DEADLINE) {
		p->static_prio = NICE_TO_PRIO(nice);
		goto out_unlock;
	}
	{
		bool queued = task_on_rq_queued(p);
		bool running = task_curr(p);
		if (queued)
			dequeue_task(rq, p, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
		if (running)
			put_prev_task(rq, p);
		p->static_prio = NICE_TO_PRIO(nice);
		set_load_weight(p, true);
		int old_prio = p->prio;
		p->normal_prio = p->static_prio;
		/* A task boosted into the real-time range by a lock it holds keeps the boost. */
		if (!rt_prio(old_prio))
			p->prio = p->normal_prio;
		if (queued)
			enqueue_task(rq, p, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
		if (running)
			set_next_task(rq, p);
		if (p->sched_class->prio_changed)
			p->sched_class->prio_changed(rq, p, old_prio);
	}
out_unlock:
	task_rq_unlock(rq, p, &rf);
}

/* --- the schedule path ------------------------------------------------------------------------ */

static void __schedule_bug(struct task_struct *prev)
{
	if (oops_in_progress)
		return;
	pr_err("BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid, preempt_count());
	if (panic_on_warn)
		panic("scheduling while atomic\n");
	dump_stack();
	add_taint(9, 1);
}

static void schedule_debug(struct task_struct *prev)
{
	if (task_stack_end_corrupted(prev))
		panic("corrupted stack end detected inside scheduler\n");
	if (unlikely(preempt_count() != 0)) {
		__schedule_bug(prev);
		preempt_count_set(0);
	}
	this_rq()->sched_count++;
}

static struct task_struct *pick_next_task(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	const struct sched_class *c;
	struct task_struct *p;

	if (likely((prev->sched_class == &idle_sched_class || prev->sched_class == &fair_sched_class) &&
		   rq->nr_running == rq->cfs.h_nr_running)) {
		p = fair_sched_class.pick_next_task(rq, prev, rf);
		if (unlikely(p == RETRY_TASK))
			goto restart;
		if (!p)
			p = idle_sched_class.pick_next_task(rq, prev, rf);
		return p;
	}
restart:
	if (prev->sched_class != &idle_sched_class) {
		for_class_range(c, prev->sched_class, &idle_sched_class) {
			if (c->balance && c->balance(rq, prev, rf))
				break;
		}
	}
	put_prev_task(rq, prev);
	for_each_class(c) {
		p = c->pick_next_task(rq, nullptr, nullptr);
		if (p)
			return p;
	}
	BUG(); /* the idle class always has a task */
}

static void prepare_task_switch(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	sched_info_switch(rq, prev, next);
	rseq_preempt(prev);
	WRITE_ONCE(next->on_cpu, 1);
}

/*
 * Completes a switch on the new task's stack: releases prev (its on_cpu store is the last
 * touch), drops the run-queue lock the switch was made under, and buries a dead prev.
 */
static struct rq *finish_task_switch(struct task_struct *prev)
{
	struct rq *rq = this_rq();
	if (WARN_ONCE(preempt_count() != 0, "corrupted preempt_count: %s/%d/0x%x\n", current->comm,
		      current->pid, preempt_count()))
		preempt_count_set(0);

	struct mm_struct *mm = rq->prev_mm;
	rq->prev_mm = nullptr;
	long prev_state = READ_ONCE(prev->state);
	smp_store_release(&prev->on_cpu, 0);
	raw_spin_unlock_irq(&rq->lock);
	/* The borrowed space the previous kernel thread held, now that this CPU left it. */
	if (mm && mm != &init_mm)
		mmdrop(mm);

	if (unlikely(prev_state == TASK_DEAD)) {
		if (prev->sched_class->task_dead)
			prev->sched_class->task_dead(prev);
		kprobe_flush_task(prev);
		put_task_stack(prev);
		put_task_struct_rcu_user(prev);
	}
	return rq;
}

extern "C" void schedule_tail(struct task_struct *prev)
{
	struct rq *rq = finish_task_switch(prev);
	balance_callback(rq);
}

static struct rq *context_switch(struct rq *rq, struct task_struct *prev, struct task_struct *next,
				 struct rq_flags *rf)
{
	prepare_task_switch(rq, prev, next);

	/*
	 * Kernel threads run on the kernel's own space (active_mm null); a user task's active_mm
	 * is its mm. A task that dropped its mm but still runs on it (exit) keeps it as
	 * active_mm with an mm_count reference; the switch away leaves the space and that
	 * reference is dropped once this CPU is off it. Spaces a kernel thread loaded itself
	 * with switch_mm stay loaded across switches between kernel threads.
	 */
	membarrier_switch_mm(rq, prev->active_mm, next->mm);
	if (!next->mm) {
		if (prev->mm)
			switch_mm_irqs_off(prev->mm, &init_mm, next);
		else if (prev->active_mm)
			switch_mm_irqs_off(prev->active_mm, &init_mm, next);
	} else {
		switch_mm_irqs_off(prev->active_mm, next->mm, next);
	}
	if (!prev->mm && prev->active_mm) {
		rq->prev_mm = prev->active_mm;
		prev->active_mm = nullptr;
	}

	rq->clock_update_flags &= ~(RQCF_ACT_SKIP | RQCF_REQ_SKIP);
	rq_unpin_lock(rq, rf);

	(void)READ_ONCE(*(volatile unsigned char *)next->thread.sp);
	switch_to(prev, next, prev);
	barrier();
	return finish_task_switch(prev);
}

static void __sched __schedule(bool preempt)
{
	struct rq *rq = this_rq();
	struct task_struct *prev = rq->curr, *next;
	struct rq_flags rf;
	unsigned long *switch_count;

	schedule_debug(prev);
	/* "profile=schedule": count where tasks give up the CPU. */
	if (unlikely(prof_on == 2))
		profile_hits(2, __builtin_return_address(0), 1);
	local_irq_disable();
	rcu_note_context_switch(preempt);

	rq_lock(rq, &rf);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	rq->clock_update_flags <<= 1;
	update_rq_clock(rq);

	switch_count = &prev->nivcsw;
	if (!preempt && prev->state) {
		if (signal_pending_state(prev->state, prev)) {
			prev->state = TASK_RUNNING;
		} else {
			deactivate_task(rq, prev, DEQUEUE_SLEEP | DEQUEUE_NOCLOCK);
			if (prev->in_iowait) {
				atomic_inc(&rq->nr_iowait);
				delayacct_blkio_start();
			}
		}
		switch_count = &prev->nvcsw;
	}

	next = pick_next_task(rq, prev, &rf);
	clear_tsk_need_resched(prev);
	clear_preempt_need_resched();

	if (likely(prev != next)) {
		rq->nr_switches++;
		rq->curr = next;
		++*switch_count;
		rq = context_switch(rq, prev, next, &rf);
	} else {
		rq->clock_update_flags &= ~(RQCF_ACT_SKIP | RQCF_REQ_SKIP);
		rq_unpin_lock(rq, &rf);
		raw_spin_unlock_irq(&rq->lock);
	}
	balance_callback(rq);
}

[[noreturn]] void do_task_dead(void)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&current->pi_lock, flags);
	current->state = TASK_DEAD;
	raw_spin_unlock_irqrestore(&current->pi_lock, flags);
	current->flags |= PF_NOFREEZE;
	__schedule(false);
	BUG();
	for (;;)
		cpu_relax();
}

void __sched schedule(void)
{
	struct task_struct *tsk = current;
	if (tsk->state && (tsk->flags & PF_WQ_WORKER))
		wq_worker_sleeping(tsk);
	do {
		__schedule(false);
	} while (need_resched());
	if (tsk->flags & PF_WQ_WORKER)
		wq_worker_running(tsk);
}

void __sched schedule_idle(void)
{
	WARN_ON_ONCE(current->state);
	do {
		__schedule(false);
	} while (need_resched());
}

void __sched schedule_preempt_disabled(void)
{
	schedule();
}

static void __sched preempt_schedule_common(void)
{
	do {
		__schedule(true);
	} while (need_resched());
}

void __sched preempt_schedule_irq(void)
{
	BUG_ON(preempt_count() || !irqs_disabled());
	do {
		local_irq_enable();
		__schedule(true);
		local_irq_disable();
	} while (need_resched());
}

void __might_sleep(const char *file, int line, int preempt_offset)
{
	static unsigned long prev_jiffy;

	/* Before the scheduler runs, and while the system goes down, sleeping rules do not apply. */
	if ((preempt_count() == preempt_offset && !irqs_disabled() && !is_idle_task(current)) ||
	    system_state == SYSTEM_BOOTING || system_state > SYSTEM_RUNNING || oops_in_progress)
		return;
	if (prev_jiffy && time_before(jiffies, prev_jiffy + HZ))
		return;
	prev_jiffy = jiffies ? jiffies : 1;

	pr_err("BUG: sleeping function called from invalid context at %s:%d\n", file, line);
	pr_err("in_atomic(): %d, irqs_disabled(): %d, pid: %d, name: %s\n", in_atomic(),
	       irqs_disabled(), current->pid, current->comm);
	dump_stack();
	add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
}

int __sched _cond_resched(void)
{
	if (should_resched(0)) {
		preempt_schedule_common();
		return 1;
	}
	rcu_all_qs();
	return 0;
}

int __cond_resched_lock(spinlock_t *lock)
{
	if (should_resched(0)) {
		spin_unlock(lock);
		preempt_schedule_common();
		spin_lock(lock);
		return 1;
	}
	return 0;
}

void __sched yield(void)
{
	set_current_state(TASK_RUNNING);
	struct rq_flags rf;
	struct rq *rq = this_rq();
	rq_lock_irqsave(rq, &rf);
	rq->yld_count++;
	current->sched_class->yield_task(rq);
	rq_unlock_irqrestore(rq, &rf);
	schedule();
}

int io_schedule_prepare(void)
{
	int old_iowait = current->in_iowait;
	current->in_iowait = 1;
	return old_iowait;
}

void io_schedule_finish(int token)
{
	current->in_iowait = token;
}

void __sched io_schedule(void)
{
	int token = io_schedule_prepare();
	schedule();
	io_schedule_finish(token);
}

long __sched io_schedule_timeout(long timeout)
{
	int token = io_schedule_prepare();
	long ret = schedule_timeout(timeout);
	io_schedule_finish(token);
	return ret;
}

/*
 * The blocking functions are not gathered into their own text range by the image's link
 * layout, so no address is recognised; stack walkers then report the innermost frame.
 */
bool in_sched_functions(unsigned long addr)
{
	return false;
}

/* --- tick ------------------------------------------------------------------------------------------ */

void scheduler_tick(void)
{
	int cpu = smp_processor_id();
	struct rq *rq = cpu_rq(cpu);
	struct task_struct *curr = rq->curr;
	struct rq_flags rf;

	sched_clock_tick();
	rq->nr_load_updates++;
	rq_lock(rq, &rf);
	update_rq_clock(rq);
	curr->sched_class->task_tick(rq, curr, 0);
	calc_global_load_tick(rq);
	if (unlikely(curr->flags & PF_MEMSTALL))
		psi_memstall_tick(curr, cpu);
	rq_unlock(rq, &rf);
	rq->idle_balance = (unsigned char)idle_cpu(cpu);
	trigger_load_balance(rq);
}

unsigned long long task_sched_runtime(struct task_struct *p)
{
	if (!p->on_cpu || !task_on_rq_queued(p))
		return p->se.sum_exec_runtime;
	struct rq_flags rf;
	struct rq *rq = task_rq_lock(p, &rf);
	if (task_curr(p) && task_on_rq_queued(p)) {
		update_rq_clock(rq);
		p->sched_class->update_curr(rq);
	}
	unsigned long long ns = p->se.sum_exec_runtime;
	task_rq_unlock(rq, p, &rf);
	return ns;
}

/*
 * The CPU a timer armed here should go to when this CPU idles: this one while it is busy,
 * otherwise the nearest busy CPU of its scheduling domains, so an idle CPU's tick can stay off.
 */
int get_nohz_timer_target(void)
{
	int cpu = smp_processor_id();

	if (!idle_cpu(cpu) && housekeeping_cpu(cpu, HK_FLAG_TIMER))
		return cpu;

	rcu_read_lock();
	struct sched_domain *sd;
	for_each_domain(cpu, sd) {
		unsigned int i;
		for_each_cpu(i, sched_domain_span(sd)) {
			if ((int)i == cpu)
				continue;
			if (!idle_cpu((int)i) && housekeeping_cpu((int)i, HK_FLAG_TIMER)) {
				rcu_read_unlock();
				return (int)i;
			}
		}
	}
	rcu_read_unlock();

	if (!housekeeping_cpu(cpu, HK_FLAG_TIMER))
		cpu = housekeeping_any_cpu(HK_FLAG_TIMER);
	return cpu;
}

/* --- start-up ---------------------------------------------------------------------------------- */

bool sched_smp_initialized;

void __init sched_init(void)
{
	int i;

	wait_bit_init();
	sched_rt_dl_init();
	init_defrootdomain();
	for_each_possible_cpu(i) {
		struct rq *rq = cpu_rq(i);
		raw_spin_lock_init(&rq->lock);
		rq->nr_running = 0;
		rq->calc_load_active = 0;
		rq->calc_load_update = jiffies + 1251;
		init_cfs_rq(&rq->cfs);
		rq->cfs.rq = rq;
		INIT_LIST_HEAD(&rq->leaf_cfs_rq_list);
		rq->tmp_alone_branch = &rq->leaf_cfs_rq_list;
		rq->sd = nullptr;
		rq->rd = nullptr;
		rq->cpu_capacity = rq->cpu_capacity_orig = SCHED_CAPACITY_SCALE;
		rq->balance_callback = nullptr;
		rq->active_balance = 0;
		rq->next_balance = jiffies;
		rq->push_cpu = 0;
		rq->cpu = i;
		rq->online = 0;
		rq->idle_stamp = 0;
		rq->avg_idle = 2 * sysctl_sched_migration_cost;
		rq->max_idle_balance_cost = sysctl_sched_migration_cost;
		INIT_LIST_HEAD(&rq->cfs_tasks);
		rq_attach_root(rq, &def_root_domain);
		rq->last_load_update_tick = jiffies;
		rq->last_blocked_load_update_tick = jiffies;
		atomic_set(&rq->nohz_flags, 0);
		init_llist_head(&rq->wake_list);
		atomic_set(&rq->nr_iowait, 0);
	}

	init_uclamp();
	calc_load_update = jiffies + LOADAVG_INTERVAL;

	/* The boot task: nice 0 in the fair weights, then this CPU's idle task. */
	set_load_weight(&init_task, false);
	init_task.cpus_ptr = &init_task.cpus_mask;
	init_idle(current, smp_processor_id());
	init_sched_fair_class();
	sched_init_granularity();
	psi_init();
	scheduler_running = true;
}

void __init sched_init_smp(void)
{
	sched_init_domains_boot();

	/* Process 1 was held on the boot CPU until every boot CPU was up. */
	if (__set_cpus_allowed_ptr(current, housekeeping_cpumask(HK_FLAG_DOMAIN), false) < 0)
		BUG();
	sched_init_granularity();
	sched_smp_initialized = true;
}

static int __init migration_init(void)
{
	update_max_interval();
	return 0;
}
early_initcall(migration_init);

/* --- CPU hot-plug ------------------------------------------------------------------------------ */

/* Caller holds rq->lock. */
void set_rq_online(struct rq *rq)
{
	lockdep_assert_held(&rq->lock);
	if (rq->online)
		return;
	cpumask_set_cpu((unsigned int)rq->cpu, &rq->rd->online);
	rq->online = 1;
	const struct sched_class *c;
	for_each_class(c) {
		if (c->rq_online)
			c->rq_online(rq);
	}
}

/* Caller holds rq->lock. */
void set_rq_offline(struct rq *rq)
{
	lockdep_assert_held(&rq->lock);
	if (!rq->online)
		return;
	const struct sched_class *c;
	for_each_class(c) {
		if (c->rq_offline)
			c->rq_offline(rq);
	}
	cpumask_clear_cpu((unsigned int)rq->cpu, &rq->rd->online);
	rq->online = 0;
}

/* Counted once per core whose second hardware thread is active. */
static DEFINE_STATIC_KEY_FALSE(sched_smt_present);

bool sched_smt_active(void)
{
	return static_branch_unlikely(&sched_smt_present);
}

int sched_cpu_activate(unsigned int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;

	if (cpumask_weight(cpu_smt_mask((int)cpu)) == 2)
		static_branch_inc_cpuslocked(&sched_smt_present);
	set_cpu_active(cpu, true);
	/* A CPU coming up takes stopper work from here on. */
	if (!cpu_stopper_enabled((int)cpu))
		stop_machine_unpark((int)cpu);
	if (sched_smp_initialized)
		sched_domains_rebuild_active();

	rq_lock_irqsave(rq, &rf);
	if (rq->rd) {
		BUG_ON(!cpumask_test_cpu(cpu, &rq->rd->span));
		set_rq_online(rq);
	}
	rq_unlock_irqrestore(rq, &rf);
	return 0;
}

int sched_cpu_deactivate(unsigned int cpu)
{
	set_cpu_active(cpu, false);
	/* Readers that saw the CPU active are done once a grace period has passed. */
	synchronize_rcu();
	if (cpumask_weight(cpu_smt_mask((int)cpu)) == 2)
		static_branch_dec_cpuslocked(&sched_smt_present);
	if (!sched_smp_initialized)
		return 0;
	sched_domains_rebuild_active();
	return 0;
}

int sched_cpu_starting(unsigned int cpu)
{
	/* Sample in the global load-average window from the first tick on. */
	cpu_rq(cpu)->calc_load_update = READ_ONCE(calc_load_update);
	update_max_interval();
	return 0;
}

/*
 * Moves every task off the dying CPU (we run in its stopper, inside stop-machine, so nothing
 * else can run here or balance onto it).
 */
static void migrate_tasks(struct rq *dead_rq, struct rq_flags *rf)
{
	struct rq *rq = dead_rq;
	struct task_struct *stop = rq->stop;

	rq->stop = nullptr;
	for (;;) {
		if (rq->nr_running == 1)
			break;
		/* Each pass may have dropped and retaken the lock, which forgets the clock update. */
		update_rq_clock(rq);
		const struct sched_class *c;
		struct task_struct *next = nullptr;
		for_each_class(c) {
			next = c->pick_next_task(rq, nullptr, nullptr);
			if (next)
				break;
		}
		BUG_ON(!next || next == rq->idle);
		next->sched_class->put_prev_task(rq, next);

		rq_unlock(rq, rf);
		raw_spin_lock(&next->pi_lock);
		rq_lock(rq, rf);

		if (WARN_ON(task_rq(next) != rq || !task_on_rq_queued(next))) {
			raw_spin_unlock(&next->pi_lock);
			continue;
		}
		int dest_cpu = select_fallback_rq(dead_rq->cpu, next);
		rq = __migrate_task(rq, rf, next, dest_cpu);
		if (rq != dead_rq) {
			rq_unlock(rq, rf);
			rq = dead_rq;
			rq_lock(rq, rf);
		}
		raw_spin_unlock(&next->pi_lock);
	}
	rq->stop = stop;
}

int sched_cpu_dying(unsigned int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;

	sched_ttwu_pending();
	rq_lock_irqsave(rq, &rf);
	if (rq->rd) {
		BUG_ON(!cpumask_test_cpu(cpu, &rq->rd->span));
		set_rq_offline(rq);
	}
	migrate_tasks(rq, &rf);
	BUG_ON(rq->nr_running != 1);
	calc_load_migrate(rq);
	rq_unlock_irqrestore(rq, &rf);

	update_max_interval();
	nohz_balance_exit_idle(rq);
	return 0;
}
