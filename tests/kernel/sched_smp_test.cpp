/*
 * The scheduler across CPUs: stopper threads and stop-machine, affinity changes and the
 * migrations they force, spreading of busy threads by the balancer, the domains built for
 * the online CPUs, and the load-tracking arithmetic.
 */
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/kthread.h>
#include <quarn/completion.h>
#include <quarn/stop_machine.h>
#include <quarn/rcupdate.h>
#include <quarn/cpu.h>
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/string.h>
#include "sched_test_util.h"
#include "../../kernel/sched/sched.h"
#include "../../kernel/sched/pelt.h"

static unsigned int smp_test_nr_online(void)
{
	return num_online_cpus();
}

/* The n-th online CPU, wrapping. */
static int nth_online_cpu(unsigned int n)
{
	unsigned int cpu, i = 0;
	n %= smp_test_nr_online();
	for_each_online_cpu(cpu) {
		if (i++ == n)
			return (int)cpu;
	}
	return 0;
}

static struct task_struct *find_task_by_comm(const char *comm)
{
	struct task_struct *p;
	for_each_process(p) {
		if (!strcmp(p->comm, comm))
			return p;
	}
	return nullptr;
}

/* --- stopper threads ---------------------------------------------------------------------- */

static void stopper_threads_exist(struct ktest *t)
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		char name[TASK_COMM_LEN];
		snprintf(name, sizeof(name), "migration/%u", cpu);
		struct task_struct *p = find_task_by_comm(name);
		if (!KEXPECT_TRUE(t, p != nullptr))
			continue;
		KEXPECT_TRUE(t, p->sched_class == &stop_sched_class);
		KEXPECT_TRUE(t, cpu_rq(cpu)->stop == p);
		KEXPECT_EQ(t, task_cpu(p), cpu);
	}
}

struct where {
	int cpu;
	bool in_stopper;
	bool atomic;
};

static int record_where(void *arg)
{
	struct where *w = (struct where *)arg;
	w->cpu = smp_processor_id();
	w->in_stopper = current == this_rq()->stop;
	w->atomic = preempt_count() != 0;
	return 7;
}

/* The function runs in the target CPU's stopper, unable to sleep, and its result comes back. */
static void stop_one_cpu_runs_in_target_stopper(struct ktest *t)
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct where w = { -1, false, false };
		KEXPECT_EQ(t, stop_one_cpu(cpu, record_where, &w), 7);
		KEXPECT_EQ(t, w.cpu, (int)cpu);
		KEXPECT_TRUE(t, w.in_stopper);
		KEXPECT_TRUE(t, w.atomic);
	}
}

struct sm_count {
	atomic_t calls;
	atomic_t on_cpu[8];
	int first_cpu;
	bool irqs_off;
	int fail_cpu;
};

static int stop_machine_fn(void *arg)
{
	struct sm_count *c = (struct sm_count *)arg;
	int cpu = smp_processor_id();
	atomic_inc(&c->calls);
	if (cpu < 8)
		atomic_inc(&c->on_cpu[cpu]);
	c->first_cpu = cpu;
	c->irqs_off = irqs_disabled();
	return cpu == c->fail_cpu ? -EIO : 0;
}

static void stop_machine_runs_where_asked(struct ktest *t)
{
	struct sm_count c;

	/* No mask: only the first online CPU runs the function, with interrupts off. */
	memset(&c, 0, sizeof(c));
	c.fail_cpu = -1;
	KEXPECT_EQ(t, stop_machine(stop_machine_fn, &c, nullptr), 0);
	KEXPECT_EQ(t, atomic_read(&c.calls), 1);
	KEXPECT_EQ(t, c.first_cpu, (int)cpumask_first(cpu_online_mask));
	KEXPECT_TRUE(t, c.irqs_off);

	/* A mask of every online CPU: once on each; one failing CPU's result is returned. */
	memset(&c, 0, sizeof(c));
	c.fail_cpu = nth_online_cpu(smp_test_nr_online() - 1);
	KEXPECT_EQ(t, stop_machine(stop_machine_fn, &c, cpu_online_mask), -EIO);
	KEXPECT_EQ(t, atomic_read(&c.calls), (int)smp_test_nr_online());
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (cpu < 8)
			KEXPECT_EQ(t, atomic_read(&c.on_cpu[cpu]), 1);
	}

	/* Two CPUs in lock-step: the function runs on the first one only. */
	memset(&c, 0, sizeof(c));
	c.fail_cpu = -1;
	int a = nth_online_cpu(1), b = nth_online_cpu(0);
	if (a != b) {
		KEXPECT_EQ(t, stop_two_cpus((unsigned int)a, (unsigned int)b, stop_machine_fn, &c), 0);
		KEXPECT_EQ(t, atomic_read(&c.calls), 1);
		KEXPECT_EQ(t, c.first_cpu, a);
	}
}

struct spinner {
	struct task_struct *task;
	volatile unsigned long count;
	volatile bool stop;
	struct completion done;
};

static int spinner_thread(void *arg)
{
	struct spinner *s = (struct spinner *)arg;
	while (!READ_ONCE(s->stop)) {
		s->count++;
		cond_resched();
	}
	complete(&s->done);
	return 0;
}

struct freeze_check {
	struct spinner *sp;
	unsigned int n;
	bool moved;
};

static int freeze_fn(void *arg)
{
	struct freeze_check *f = (struct freeze_check *)arg;
	unsigned long before[8];
	for (unsigned int i = 0; i < f->n; i++)
		before[i] = READ_ONCE(f->sp[i].count);
	mdelay(20);
	for (unsigned int i = 0; i < f->n; i++) {
		if (READ_ONCE(f->sp[i].count) != before[i])
			f->moved = true;
	}
	return 0;
}

/* While the function runs, threads spinning on every CPU make no progress. */
static void stop_machine_freezes_other_cpus(struct ktest *t)
{
	static struct spinner sp[8];
	unsigned int n = min(smp_test_nr_online(), 8U);

	for (unsigned int i = 0; i < n; i++) {
		memset(&sp[i], 0, sizeof(sp[i]));
		init_completion(&sp[i].done);
		sp[i].task = kthread_create(spinner_thread, &sp[i], "smp_spin/%u", i);
		KASSERT_FALSE(t, IS_ERR(sp[i].task));
		kthread_bind(sp[i].task, (unsigned int)nth_online_cpu(i));
		wake_up_process(sp[i].task);
	}
	bool all_running = true;
	for (unsigned int i = 0; i < n; i++)
		all_running &= sched_test_wait_for(READ_ONCE(sp[i].count) > 0, 2000);
	KEXPECT_TRUE(t, all_running);

	struct freeze_check f = { sp, n, false };
	KEXPECT_EQ(t, stop_machine(freeze_fn, &f, nullptr), 0);
	KEXPECT_FALSE(t, f.moved);

	for (unsigned int i = 0; i < n; i++)
		WRITE_ONCE(sp[i].stop, true);
	for (unsigned int i = 0; i < n; i++)
		sched_test_wait(&sp[i].done);
}

/* --- affinity ------------------------------------------------------------------------------ */

static int idle_thread_fn(void *arg)
{
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			break;
		}
		schedule();
	}
	return 0;
}

static void affinity_change_errors(struct ktest *t)
{
	struct task_struct *p = kthread_run(idle_thread_fn, nullptr, "smp_aff");
	KASSERT_FALSE(t, IS_ERR(p));
	cpumask_t mask;

	/* No usable CPU in the mask: refused, the old mask stays. */
	cpumask_clear(&mask);
	cpumask_copy(&mask, &p->cpus_mask);
	cpumask_t empty;
	cpumask_clear(&empty);
	KEXPECT_EQ(t, set_cpus_allowed_ptr(p, &empty), -EINVAL);
	KEXPECT_TRUE(t, cpumask_equal(&p->cpus_mask, &mask));

	/* The same mask again: accepted, nothing moves. */
	u64 migrations = p->se.nr_migrations;
	KEXPECT_EQ(t, set_cpus_allowed_ptr(p, &mask), 0);
	KEXPECT_EQ(t, p->se.nr_migrations, migrations);

	/* Kernel-fixed affinity refuses a checked change but not the kernel's own. */
	p->flags |= PF_NO_SETAFFINITY;
	KEXPECT_EQ(t, __set_cpus_allowed_ptr(p, cpumask_of((unsigned int)nth_online_cpu(0)), true), -EINVAL);
	KEXPECT_EQ(t, __set_cpus_allowed_ptr(p, cpumask_of((unsigned int)nth_online_cpu(0)), false), 0);
	KEXPECT_EQ(t, p->nr_cpus_allowed, 1);

	/* Swapping with a task on the same CPU makes no sense. */
	KEXPECT_EQ(t, migrate_swap(current, p, (int)task_cpu(current), (int)task_cpu(current)), -EINVAL);
	KEXPECT_EQ(t, migrate_task_to(p, (int)task_cpu(p)), 0);

	kthread_stop(p);
}

struct pinned {
	int cpu;
	unsigned long runs;
	unsigned long elsewhere;
	int after_move;
	struct completion done;
};

static int pinned_thread(void *arg)
{
	struct pinned *pn = (struct pinned *)arg;

	/* Moving ourselves: the stopper has moved us before the call returns. */
	(void)set_cpus_allowed_ptr(current, cpumask_of((unsigned int)pn->cpu));
	pn->after_move = smp_processor_id();
	u64 end = local_clock() + 200ULL * 1000000ULL;
	while ((s64)(local_clock() - end) < 0) {
		if (smp_processor_id() == pn->cpu)
			pn->runs++;
		else
			pn->elsewhere++;
		if ((pn->runs & 63) == 0)
			sched_test_relax();
		cond_resched();
	}
	complete(&pn->done);
	return 0;
}

/* A thread that moves itself to one CPU is there when the call returns and only runs there. */
static void pinned_thread_runs_only_there(struct ktest *t)
{
	struct pinned pn = {};
	pn.cpu = nth_online_cpu(2);
	init_completion(&pn.done);
	/* Start it somewhere else when there is somewhere else. */
	struct task_struct *p = kthread_create(pinned_thread, &pn, "smp_pin");
	KASSERT_FALSE(t, IS_ERR(p));
	kthread_bind(p, (unsigned int)nth_online_cpu(3));
	p->flags &= ~PF_NO_SETAFFINITY;
	wake_up_process(p);
	sched_test_wait(&pn.done);
	KEXPECT_EQ(t, pn.after_move, pn.cpu);
	KEXPECT_GT(t, pn.runs, 0UL);
	KEXPECT_EQ(t, pn.elsewhere, 0UL);
}

struct sleeper {
	struct task_struct *task;
	volatile bool go;
	int woke_on;
	struct completion done;
};

static int sleeper_thread(void *arg)
{
	struct sleeper *s = (struct sleeper *)arg;
	while (!READ_ONCE(s->go)) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (READ_ONCE(s->go)) {
			__set_current_state(TASK_RUNNING);
			break;
		}
		schedule();
	}
	s->woke_on = smp_processor_id();
	complete(&s->done);
	return 0;
}

/* A sleeping task whose mask excludes its CPU stays put until its wake-up picks an allowed CPU. */
static void sleeping_task_wakes_on_allowed_cpu(struct ktest *t)
{
	if (smp_test_nr_online() < 2)
		return;
	struct sleeper s = {};
	init_completion(&s.done);
	int from = nth_online_cpu(0), to = nth_online_cpu(1);
	s.task = kthread_create(sleeper_thread, &s, "smp_sleep");
	KASSERT_FALSE(t, IS_ERR(s.task));
	kthread_bind(s.task, (unsigned int)from);
	s.task->flags &= ~PF_NO_SETAFFINITY;
	wake_up_process(s.task);
	KEXPECT_TRUE(t, sched_test_wait_for(READ_ONCE(s.task->state) == TASK_INTERRUPTIBLE &&
						    !READ_ONCE(s.task->on_cpu), 2000));
	KEXPECT_EQ(t, set_cpus_allowed_ptr(s.task, cpumask_of((unsigned int)to)), 0);
	KEXPECT_EQ(t, (int)task_cpu(s.task), from); /* not moved while asleep */
	WRITE_ONCE(s.go, true);
	wake_up_process(s.task);
	sched_test_wait(&s.done);
	KEXPECT_EQ(t, s.woke_on, to);
}

/* --- balancing ------------------------------------------------------------------------------ */

struct busy {
	struct task_struct *task;
	volatile int cpu;
	volatile bool stop;
	volatile bool started;
	struct completion done;
};

static int busy_thread(void *arg)
{
	struct busy *b = (struct busy *)arg;
	WRITE_ONCE(b->started, true);
	while (!READ_ONCE(b->stop)) {
		WRITE_ONCE(b->cpu, smp_processor_id());
		cond_resched();
	}
	complete(&b->done);
	return 0;
}

static unsigned int distinct_cpus(struct busy *b, unsigned int n)
{
	cpumask_t seen;
	cpumask_clear(&seen);
	for (unsigned int i = 0; i < n; i++)
		cpumask_set_cpu((unsigned int)READ_ONCE(b[i].cpu), &seen);
	return cpumask_weight(&seen);
}

/*
 * Four busy threads started on one CPU and then allowed everywhere end up on distinct CPUs
 * (as many as there are) within ten seconds, only through load balancing.
 */
static void widened_busy_threads_spread(struct ktest *t)
{
	static struct busy b[4];
	const unsigned int n = 4;
	unsigned int want = min(smp_test_nr_online(), n);
	int first = nth_online_cpu(0);

	for (unsigned int i = 0; i < n; i++) {
		memset(&b[i], 0, sizeof(b[i]));
		init_completion(&b[i].done);
		b[i].cpu = first;
		b[i].task = kthread_create(busy_thread, &b[i], "smp_busy/%u", i);
		KASSERT_FALSE(t, IS_ERR(b[i].task));
		KEXPECT_EQ(t, set_cpus_allowed_ptr(b[i].task, cpumask_of((unsigned int)first)), 0);
		wake_up_process(b[i].task);
	}
	bool started = true;
	for (unsigned int i = 0; i < n; i++)
		started &= sched_test_wait_for(READ_ONCE(b[i].started), 2000);
	KEXPECT_TRUE(t, started);
	KEXPECT_EQ(t, distinct_cpus(b, n), 1U);

	for (unsigned int i = 0; i < n; i++)
		KEXPECT_EQ(t, set_cpus_allowed_ptr(b[i].task, cpu_online_mask), 0);
	KEXPECT_TRUE(t, sched_test_wait_for(distinct_cpus(b, n) >= want, 10000));

	for (unsigned int i = 0; i < n; i++)
		WRITE_ONCE(b[i].stop, true);
	for (unsigned int i = 0; i < n; i++)
		sched_test_wait(&b[i].done);
}

/* --- domains -------------------------------------------------------------------------------- */

/* Every active CPU in one root domain; more than one CPU gives each a domain over all of them. */
static void domains_cover_active_cpus(struct ktest *t)
{
	unsigned int cpu;
	rcu_read_lock();
	for_each_online_cpu(cpu) {
		struct rq *rq = cpu_rq(cpu);
		struct sched_domain *sd = READ_ONCE(rq->sd);
		KEXPECT_TRUE(t, rq->rd != nullptr);
		if (!rq->rd)
			continue;
		KEXPECT_TRUE(t, cpumask_test_cpu(cpu, &rq->rd->span));
		KEXPECT_TRUE(t, cpumask_test_cpu(cpu, &rq->rd->online));
		KEXPECT_EQ(t, rq->rd->max_cpu_capacity, SCHED_CAPACITY_SCALE);
		if (smp_test_nr_online() == 1) {
			KEXPECT_TRUE(t, sd == nullptr); /* a one-CPU domain balances nothing */
			continue;
		}
		if (!KEXPECT_TRUE(t, sd != nullptr))
			continue;
		struct sched_domain *top = sd;
		while (top->parent)
			top = top->parent;
		KEXPECT_TRUE(t, cpumask_equal(sched_domain_span(top), cpu_active_mask));
		KEXPECT_TRUE(t, cpumask_test_cpu(cpu, sched_group_span(sd->groups)));
		/* The groups of the lowest domain partition its span. */
		cpumask_t seen;
		cpumask_clear(&seen);
		struct sched_group *sg = sd->groups;
		do {
			KEXPECT_FALSE(t, cpumask_intersects(&seen, sched_group_span(sg)));
			cpumask_or(&seen, &seen, sched_group_span(sg));
			sg = sg->next;
		} while (sg != sd->groups);
		KEXPECT_TRUE(t, cpumask_equal(&seen, sched_domain_span(sd)));
	}
	rcu_read_unlock();
}

/* --- load tracking arithmetic ----------------------------------------------------------------- */

static void pelt_decay_table(struct ktest *t)
{
	static const struct {
		u64 val, n, want;
	} cases[] = {
		{ 1024, 32, 511 },      /* one half-life (the table value for y^0 is just below 2^32) */
		{ 1024, 64, 255 },
		{ 47742, 0, 47741 },
		{ 1ULL << 40, 2016, 0 },      /* 63 half-lives shift everything out */
		{ ~0ULL, 2017, 0 },           /* beyond that: zero whatever the value */
		{ 0, 5, 0 },
	};
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++)
		KEXPECT_EQ(t, decay_load(cases[i].val, cases[i].n), cases[i].want);
	/* A full period contributes 1024 decayed by one step, never more than the maximum sum. */
	KEXPECT_LE(t, __accumulate_pelt_segments(1, 1024, 0), (u32)LOAD_AVG_MAX);
}

static void pelt_sums(struct ktest *t)
{
	struct sched_avg sa;

	/* Less than one unit: nothing happens. */
	memset(&sa, 0, sizeof(sa));
	sa.last_update_time = 1000000;
	KEXPECT_EQ(t, ___update_load_sum(1000000 + 1023, &sa, 1, 1, 1), 0);
	KEXPECT_EQ(t, sa.last_update_time, 1000000ULL);
	KEXPECT_EQ(t, sa.load_sum, 0ULL);

	/* The clock went backwards: only the time is reset. */
	KEXPECT_EQ(t, ___update_load_sum(5000, &sa, 1, 1, 1), 0);
	KEXPECT_EQ(t, sa.last_update_time, 5000ULL);
	KEXPECT_EQ(t, sa.load_sum, 0ULL);

	/* Runnable and running for a long time: load reaches the weight, utilisation the full scale. */
	memset(&sa, 0, sizeof(sa));
	u64 now = 0;
	for (int i = 0; i < 400; i++) {
		now += 1024 * 1024;
		if (___update_load_sum(now, &sa, 1, 1, 1))
			___update_load_avg(&sa, 1024, 1024);
	}
	KEXPECT_GE(t, sa.load_avg, 1000UL);
	KEXPECT_LE(t, sa.load_avg, 1024UL);
	KEXPECT_GE(t, sa.util_avg, 1000UL);
	KEXPECT_LE(t, sa.util_avg, 1024UL);

	/* Then blocked for more than 2016 periods: every sum decays to exactly zero. */
	now += 2100ULL * 1024 * 1024;
	KEXPECT_EQ(t, ___update_load_sum(now, &sa, 0, 0, 0), 1);
	___update_load_avg(&sa, 1024, 1024);
	KEXPECT_EQ(t, sa.load_sum, 0ULL);
	KEXPECT_EQ(t, sa.util_sum, 0U);
	KEXPECT_EQ(t, sa.util_avg, 0UL);
}

struct share_hog {
	volatile bool *stop;
	long nice;
	volatile bool started;
	struct completion done;
};

static int share_hog_thread(void *arg)
{
	struct share_hog *h = (struct share_hog *)arg;
	set_user_nice(current, h->nice);
	WRITE_ONCE(h->started, true);
	while (!READ_ONCE(*h->stop))
		cond_resched();
	complete(&h->done);
	return 0;
}

/*
 * Reads the run times of the two hogs queued on `cpu` at one instant, and whether their virtual
 * run times are within `slack` of each other there.
 */
static bool share_snapshot(struct task_struct *const p[2], int cpu, u64 slack, u64 runtime[2])
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;

	rq_lock_irqsave(rq, &rf);
	update_rq_clock(rq);
	if (rq->curr == p[0] || rq->curr == p[1])
		rq->curr->sched_class->update_curr(rq);
	runtime[0] = p[0]->se.sum_exec_runtime;
	runtime[1] = p[1]->se.sum_exec_runtime;
	s64 gap = (s64)(p[0]->se.vruntime - p[1]->se.vruntime);
	rq_unlock_irqrestore(rq, &rf);
	return (u64)(gap < 0 ? -gap : gap) <= slack;
}

/*
 * Two busy threads held on one CPU of several still share it by weight (nice 0 against nice 5
 * is 1024 : 335), while the balancer has other CPUs it could have used.
 *
 * The shares are measured between two instants at which the scheduler has evened out their
 * virtual run times (within a few slices). A virtual CPU the host leaves without time for long
 * charges that whole stretch to the thread that was running, and the scheduler makes it good
 * only over the following slices: a window ending at such a moment, or starting before the
 * second thread was even created, measures the host and not the scheduler.
 */
static void nice_shares_on_one_cpu(struct ktest *t)
{
	const u64 slack = 50ULL * 1000 * 1000;
	volatile bool stop = false;
	struct share_hog h[2];
	struct task_struct *p[2];
	int cpu = nth_online_cpu(1);

	for (int i = 0; i < 2; i++) {
		h[i].stop = &stop;
		h[i].nice = i ? 5 : 0;
		h[i].started = false;
		init_completion(&h[i].done);
		p[i] = kthread_create(share_hog_thread, &h[i], "smp_share/%d", i);
		KASSERT_FALSE(t, IS_ERR(p[i]));
		KEXPECT_EQ(t, set_cpus_allowed_ptr(p[i], cpumask_of((unsigned int)cpu)), 0);
		get_task_struct(p[i]);
		wake_up_process(p[i]);
	}
	u64 r0[2], r1[2];
	while (!READ_ONCE(h[0].started) || !READ_ONCE(h[1].started) || !share_snapshot(p, cpu, slack, r0))
		sched_test_relax();
	u64 start = local_clock();
	while (local_clock() - start < 3000000000ULL)
		sched_test_sleep(25);
	while (!share_snapshot(p, cpu, slack, r1))
		sched_test_relax();
	stop = true;
	for (int i = 0; i < 2; i++) {
		sched_test_wait(&h[i].done);
		put_task_struct(p[i]);
	}
	u64 d0 = r1[0] - r0[0], d1 = r1[1] - r0[1];
	KASSERT_TRUE(t, d1 > 0);
	KEXPECT_GE(t, d0 * 10, d1 * 26);
	KEXPECT_LE(t, d0 * 10, d1 * 36);
}

/*
 * Taking down the only CPU a busy thread may use moves it elsewhere (its mask widened) and
 * shrinks the domains; bringing the CPU back restores them.
 */
static void cpu_down_moves_bound_task(struct ktest *t)
{
	if (smp_test_nr_online() < 2)
		return;
	int victim = nth_online_cpu(smp_test_nr_online() - 1);
	static struct busy b;
	memset(&b, 0, sizeof(b));
	init_completion(&b.done);
	b.cpu = -1;
	b.task = kthread_create(busy_thread, &b, "smp_victim");
	KASSERT_FALSE(t, IS_ERR(b.task));
	cpumask_t two;
	cpumask_clear(&two);
	cpumask_set_cpu((unsigned int)victim, &two);
	KEXPECT_EQ(t, set_cpus_allowed_ptr(b.task, &two), 0);
	wake_up_process(b.task);
	KEXPECT_TRUE(t, sched_test_wait_for(READ_ONCE(b.cpu) == victim, 2000));

	KASSERT_EQ(t, remove_cpu((unsigned int)victim), 0);
	KEXPECT_FALSE(t, cpu_online(victim));
	KEXPECT_NE(t, (int)task_cpu(b.task), victim);
	WRITE_ONCE(b.cpu, -1);
	KEXPECT_TRUE(t, sched_test_wait_for(READ_ONCE(b.cpu) != -1, 2000));
	KEXPECT_NE(t, READ_ONCE(b.cpu), victim);
	rcu_read_lock();
	struct sched_domain *sd = READ_ONCE(this_rq()->sd);
	if (smp_test_nr_online() > 1 && KEXPECT_TRUE(t, sd != nullptr)) {
		while (sd->parent)
			sd = sd->parent;
		KEXPECT_FALSE(t, cpumask_test_cpu((unsigned int)victim, sched_domain_span(sd)));
	}
	rcu_read_unlock();

	KEXPECT_EQ(t, add_cpu((unsigned int)victim), 0);
	KEXPECT_TRUE(t, cpu_active(victim));
	rcu_read_lock();
	sd = READ_ONCE(this_rq()->sd);
	if (KEXPECT_TRUE(t, sd != nullptr)) {
		while (sd->parent)
			sd = sd->parent;
		KEXPECT_TRUE(t, cpumask_test_cpu((unsigned int)victim, sched_domain_span(sd)));
	}
	rcu_read_unlock();

	WRITE_ONCE(b.stop, true);
	sched_test_wait(&b.done);

	/* The CPU that came back ticks again: a thread bound to it wakes from a short sleep. */
	static struct completion slept;
	init_completion(&slept);
	struct task_struct *sleeper = kthread_create(
		[](void *arg) -> int {
			msleep(20);
			complete((struct completion *)arg);
			return 0;
		},
		&slept, "smp_sleeper");
	KASSERT_FALSE(t, IS_ERR(sleeper));
	kthread_bind(sleeper, (unsigned int)victim);
	wake_up_process(sleeper);
	KEXPECT_NE(t, wait_for_completion_timeout(&slept, msecs_to_jiffies(2000)), 0UL);
}

KTEST_SUITE(sched_smp, KTEST_CASE(stopper_threads_exist), KTEST_CASE(stop_one_cpu_runs_in_target_stopper),
	    KTEST_CASE(stop_machine_runs_where_asked), KTEST_CASE(stop_machine_freezes_other_cpus),
	    KTEST_CASE(affinity_change_errors), KTEST_CASE(pinned_thread_runs_only_there),
	    KTEST_CASE(sleeping_task_wakes_on_allowed_cpu), KTEST_CASE(widened_busy_threads_spread), KTEST_CASE(nice_shares_on_one_cpu),
	    KTEST_CASE(domains_cover_active_cpus), KTEST_CASE(pelt_decay_table), KTEST_CASE(pelt_sums));

/* Own suite, own boot: the CPU taken down and brought back must not disturb other suites. */
KTEST_SUITE(sched_smp_hotplug, KTEST_CASE(cpu_down_moves_bound_task));
