/*
 * Real-time and deadline scheduling: the CPU priority map and deadline heap, policy changes and
 * their checks, FIFO tasks overtaking fair ones and each other, real-time throttling, deadline
 * admission and budget enforcement, and the priority-inheritance boost.
 */
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/kthread.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/sched_clock.h>
#include "../../kernel/sched/sched.h"
#include "../../kernel/sched/cpupri.h"
#include "../../kernel/sched/cpudeadline.h"
#include "sched_test_util.h"

#define MS (1000ULL * 1000ULL)

/* --- fixtures ------------------------------------------------------------------------------------------ */

/* A thread that does nothing but wait to be stopped. */
static int idle_until_stopped(void *arg)
{
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

/*
 * Keeps the test thread on its CPU for a case and creates the case's threads bound to the same
 * CPU, so that one run queue decides the order whatever the number of CPUs.
 */
struct pin_here {
	cpumask_t saved;
	unsigned int cpu;
	pin_here()
	{
		cpumask_copy(&saved, &current->cpus_mask);
		cpu = task_cpu(current);
		(void)set_cpus_allowed_ptr(current, cpumask_of(cpu));
	}
	~pin_here() { (void)set_cpus_allowed_ptr(current, &saved); }
	pin_here(const pin_here &) = delete;
	pin_here &operator=(const pin_here &) = delete;
	struct task_struct *bind(struct task_struct *p)
	{
		if (!IS_ERR_OR_NULL(p))
			kthread_bind(p, cpu);
		return p;
	}
};

/* A task record for the map and heap searches: only prio, deadline and the allowed mask matter. */
static struct task_struct *fake_task_new(int prio, u64 deadline, const struct cpumask *allowed)
{
	struct task_struct *p = (struct task_struct *)kzalloc(sizeof(*p), GFP_KERNEL);
	if (!p)
		return nullptr;
	p->prio = prio;
	p->dl.deadline = deadline;
	cpumask_copy(&p->cpus_mask, allowed);
	p->cpus_ptr = &p->cpus_mask;
	p->nr_cpus_allowed = (int)cpumask_weight(allowed);
	return p;
}

/* --- CPU priority map ---------------------------------------------------------------------------------- */

static void cpupri_levels(struct ktest *t)
{
	KEXPECT_EQ(t, convert_prio(-1), CPUPRI_INVALID);
	KEXPECT_EQ(t, convert_prio(MAX_PRIO), CPUPRI_IDLE);
	KEXPECT_EQ(t, convert_prio(120), CPUPRI_NORMAL);
	KEXPECT_EQ(t, convert_prio(100), CPUPRI_NORMAL);
	KEXPECT_EQ(t, convert_prio(99), 2);
	KEXPECT_EQ(t, convert_prio(0), 101);
}

static void cpupri_find_lowest(struct ktest *t)
{
	if (nr_cpu_ids < 3) {
		ktest_fail(t, __FILE__, __LINE__, "needs three possible CPUs, have %u", nr_cpu_ids);
		return;
	}
	struct cpupri cp;
	KASSERT_EQ(t, cpupri_init(&cp), 0);
	cpumask_var_t lowest;
	KASSERT_TRUE(t, zalloc_cpumask_var(&lowest, GFP_KERNEL));

	/* CPU 0 runs fair work, CPU 1 is idle, CPU 2 runs a real-time task of prio 50. */
	cpupri_set(&cp, 0, 120);
	cpupri_set(&cp, 1, MAX_PRIO);
	cpupri_set(&cp, 2, 50);

	cpumask_t all, only2, only0;
	cpumask_clear(&all);
	for (int i = 0; i < 3; i++)
		cpumask_set_cpu((unsigned int)i, &all);
	cpumask_clear(&only2);
	cpumask_set_cpu(2, &only2);
	cpumask_clear(&only0);
	cpumask_set_cpu(0, &only0);

	static const struct {
		int prio;
		int allowed; /* 0: all three, 2: only CPU 2, 10: only CPU 0 */
		int found;
		int first;
	} cases[] = {
		{ 98, 0, 1, 1 },  /* the idle CPU is the least busy level */
		{ 120, 0, 1, 1 }, /* a fair task finds only idle CPUs */
		{ 10, 2, 1, 2 },  /* more urgent than CPU 2's task */
		{ 60, 2, 0, -1 }, /* less urgent than everything it may use */
		{ 98, 10, 1, 0 }, /* fair CPU below a real-time task */
		{ 120, 10, 0, -1 },
	};
	for (auto &c : cases) {
		const struct cpumask *m = c.allowed == 2 ? &only2 : c.allowed == 10 ? &only0 : &all;
		struct task_struct *p = fake_task_new(c.prio, 0, m);
		KASSERT_TRUE(t, p != nullptr);
		cpumask_clear(lowest);
		KEXPECT_EQ(t, cpupri_find(&cp, p, lowest), c.found);
		if (c.found)
			KEXPECT_EQ(t, (int)cpumask_first(lowest), c.first);
		KEXPECT_EQ(t, cpupri_find(&cp, p, nullptr), c.found);
		kfree(p);
	}

	/* Moving and removing CPUs updates both the masks and the counts. */
	cpupri_set(&cp, 1, 5);
	KEXPECT_EQ(t, atomic_read(&cp.pri_to_cpu[CPUPRI_IDLE].count), 0);
	KEXPECT_EQ(t, atomic_read(&cp.pri_to_cpu[convert_prio(5)].count), 1);
	KEXPECT_TRUE(t, cpumask_test_cpu(1, cp.pri_to_cpu[convert_prio(5)].mask));
	cpupri_set(&cp, 0, -1);
	KEXPECT_EQ(t, atomic_read(&cp.pri_to_cpu[CPUPRI_NORMAL].count), 0);
	KEXPECT_FALSE(t, cpumask_test_cpu(0, cp.pri_to_cpu[CPUPRI_NORMAL].mask));
	KEXPECT_EQ(t, cp.cpu_to_pri[0], CPUPRI_INVALID);
	struct task_struct *p = fake_task_new(120, 0, &all);
	KEXPECT_EQ(t, cpupri_find(&cp, p, nullptr), 0); /* nothing idle, nothing fair left */
	kfree(p);

	free_cpumask_var(lowest);
	cpupri_cleanup(&cp);
}

/* --- CPU deadline heap --------------------------------------------------------------------------------- */

static void cpudl_check_heap(struct ktest *t, struct cpudl *cp)
{
	for (int i = 0; i < cp->size; i++) {
		KEXPECT_EQ(t, cp->elements[cp->elements[i].cpu].idx, i);
		if (i > 0)
			KEXPECT_FALSE(t, dl_time_before(cp->elements[(i - 1) / 2].dl, cp->elements[i].dl));
	}
}

static void cpudl_latest_at_root(struct ktest *t)
{
	if (nr_cpu_ids < 4) {
		ktest_fail(t, __FILE__, __LINE__, "needs four possible CPUs, have %u", nr_cpu_ids);
		return;
	}
	struct cpudl cp;
	KASSERT_EQ(t, cpudl_init(&cp), 0);
	cpumask_var_t later;
	KASSERT_TRUE(t, zalloc_cpumask_var(&later, GFP_KERNEL));
	cpumask_t all;
	cpumask_clear(&all);
	for (int i = 0; i < 4; i++)
		cpumask_set_cpu((unsigned int)i, &all);

	cpudl_set(&cp, 0, 10 * MS);
	cpudl_set(&cp, 1, 30 * MS);
	cpudl_set(&cp, 2, 20 * MS);
	KEXPECT_EQ(t, cpudl_maximum(&cp), 1);
	cpudl_check_heap(t, &cp);

	struct task_struct *early = fake_task_new(-1, 25 * MS, &all);
	struct task_struct *late = fake_task_new(-1, 35 * MS, &all);
	KASSERT_TRUE(t, early && late);
	KEXPECT_EQ(t, cpudl_find(&cp, early, later), 1);
	KEXPECT_EQ(t, (int)cpumask_first(later), 1);
	KEXPECT_EQ(t, (int)cpumask_weight(later), 1);
	KEXPECT_EQ(t, cpudl_find(&cp, late, later), 0);

	/* A free CPU wins over any heap answer when a mask is asked for; without one only the root counts. */
	cpudl_set_freecpu(&cp, 3);
	cpumask_clear(later);
	KEXPECT_EQ(t, cpudl_find(&cp, late, later), 1);
	KEXPECT_TRUE(t, cpumask_test_cpu(3, later));
	KEXPECT_EQ(t, cpudl_find(&cp, late, nullptr), 0);

	/* Moving a CPU's deadline re-sorts it both ways. */
	cpudl_set(&cp, 0, 40 * MS);
	KEXPECT_EQ(t, cpudl_maximum(&cp), 0);
	cpudl_set(&cp, 0, 5 * MS);
	KEXPECT_EQ(t, cpudl_maximum(&cp), 1);
	cpudl_check_heap(t, &cp);

	/* Clearing the root, an absent CPU and the last element. */
	cpudl_clear(&cp, 1);
	KEXPECT_EQ(t, cpudl_maximum(&cp), 2);
	KEXPECT_TRUE(t, cpumask_test_cpu(1, cp.free_cpus));
	int size = cp.size;
	cpudl_clear(&cp, 1);
	KEXPECT_EQ(t, cp.size, size);
	cpudl_clear(&cp, cp.elements[cp.size - 1].cpu);
	KEXPECT_EQ(t, cp.size, size - 1);
	cpudl_check_heap(t, &cp);

	kfree(early);
	kfree(late);
	free_cpumask_var(later);
	cpudl_cleanup(&cp);
}

/* Deadlines near the counter's wrap still order by wrapping difference. */
static void cpudl_random_ops_keep_order(struct ktest *t)
{
	struct cpudl cp;
	KASSERT_EQ(t, cpudl_init(&cp), 0);
	u64 seed = 0x9e3779b97f4a7c15ULL;
	int n = (int)min(nr_cpu_ids, 8U);
	for (int round = 0; round < 400; round++) {
		seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
		int cpu = (int)((seed >> 33) % (u64)n);
		if ((seed >> 20) % 4 == 0)
			cpudl_clear(&cp, cpu);
		else
			cpudl_set(&cp, cpu, (u64)-(s64)(50 * MS) + ((seed >> 8) % (100 * MS)));
	}
	cpudl_check_heap(t, &cp);
	cpudl_cleanup(&cp);
}

/* --- policy changes ------------------------------------------------------------------------------------ */

static struct task_struct *sleeper(struct ktest *t, const char *name)
{
	struct task_struct *p = kthread_create(idle_until_stopped, nullptr, "%s", name);
	if (IS_ERR(p)) {
		ktest_fail(t, __FILE__, __LINE__, "kthread_create: %ld", PTR_ERR(p));
		return nullptr;
	}
	return p;
}

static struct sched_attr attr_of(int policy, unsigned int prio, int nice)
{
	struct sched_attr a;
	memset(&a, 0, sizeof(a));
	a.size = sizeof(a);
	a.sched_policy = (u32)policy;
	a.sched_priority = prio;
	a.sched_nice = nice;
	return a;
}

static struct sched_attr dl_attr(u64 runtime, u64 deadline, u64 period)
{
	struct sched_attr a = attr_of(SCHED_DEADLINE, 0, 0);
	a.sched_runtime = runtime;
	a.sched_deadline = deadline;
	a.sched_period = period;
	return a;
}

static void setattr_rejects_bad_requests(struct ktest *t)
{
	struct task_struct *p = sleeper(t, "rt-reject");
	KASSERT_TRUE(t, p != nullptr);

	struct sched_attr bad_flags = attr_of(SCHED_NORMAL, 0, 0);
	bad_flags.sched_flags = 0x80;
	struct sched_attr cases[] = {
		attr_of(4, 0, 0),                       /* no such policy */
		attr_of(SCHED_FIFO, 0, 0),              /* real-time needs a priority */
		attr_of(SCHED_NORMAL, 5, 0),            /* others must not have one */
		attr_of(SCHED_RR, 100, 0),              /* above 99 */
		bad_flags,                              /* unknown flag */
		dl_attr(1023, MS, 0),                   /* runtime below 1024 ns */
		dl_attr(MS, 20 * MS, 10 * MS),          /* deadline beyond the period */
		dl_attr(2 * MS, MS, 0),                 /* runtime beyond the deadline */
		dl_attr(MS, 0, 0),                      /* no deadline */
	};
	for (auto &a : cases)
		KEXPECT_EQ(t, sched_setattr_nocheck(p, &a), -EINVAL);
	KEXPECT_EQ(t, p->policy, (unsigned int)SCHED_NORMAL);
	KEXPECT_EQ(t, p->prio, DEFAULT_PRIO);
	kthread_stop(p);
}

static void setscheduler_moves_priorities(struct ktest *t)
{
	struct task_struct *p = sleeper(t, "rt-policy");
	KASSERT_TRUE(t, p != nullptr);

	struct sched_param sp = { 5 };
	KEXPECT_EQ(t, sched_setscheduler_nocheck(p, SCHED_RR, &sp), 0);
	KEXPECT_EQ(t, p->policy, (unsigned int)SCHED_RR);
	KEXPECT_EQ(t, p->rt_priority, 5U);
	KEXPECT_EQ(t, p->prio, 94);
	KEXPECT_EQ(t, p->normal_prio, 94);
	KEXPECT_TRUE(t, p->sched_class == &rt_sched_class);
	KEXPECT_EQ(t, p->sched_class->get_rr_interval(task_rq(p), p), (unsigned int)RR_TIMESLICE);

	/* The reset-on-fork bit rides in the policy argument. */
	sp.sched_priority = 10;
	KEXPECT_EQ(t, sched_setscheduler(p, SCHED_FIFO | POLICY_RESET_ON_FORK, &sp), 0);
	KEXPECT_EQ(t, p->policy, (unsigned int)SCHED_FIFO);
	KEXPECT_EQ(t, p->prio, 89);
	KEXPECT_EQ(t, (int)p->sched_reset_on_fork, 1);
	KEXPECT_EQ(t, p->sched_class->get_rr_interval(task_rq(p), p), 0U);

	/* The same policy and priority again changes nothing but the reset-on-fork bit. */
	KEXPECT_EQ(t, sched_setscheduler_nocheck(p, SCHED_FIFO, &sp), 0);
	KEXPECT_EQ(t, (int)p->sched_reset_on_fork, 0);
	KEXPECT_EQ(t, p->prio, 89);

	/* POLICY_UNCHANGED keeps FIFO and takes the new priority. */
	sp.sched_priority = 40;
	KEXPECT_EQ(t, sched_setscheduler_nocheck(p, POLICY_UNCHANGED, &sp), 0);
	KEXPECT_EQ(t, p->policy, (unsigned int)SCHED_FIFO);
	KEXPECT_EQ(t, p->prio, 59);

	sched_set_normal(p, 5);
	KEXPECT_EQ(t, p->policy, (unsigned int)SCHED_NORMAL);
	KEXPECT_EQ(t, p->static_prio, 125);
	KEXPECT_EQ(t, p->prio, 125);
	KEXPECT_EQ(t, p->rt_priority, 0U);
	KEXPECT_TRUE(t, p->sched_class == &fair_sched_class);

	sched_set_fifo_low(p);
	KEXPECT_EQ(t, p->prio, 98);
	sched_set_fifo(p);
	KEXPECT_EQ(t, p->prio, MAX_RT_PRIO - 1 - MAX_RT_PRIO / 2);
	sched_set_normal(p, 0);
	kthread_stop(p);
}

static void deadline_param_checks(struct ktest *t)
{
	static const struct {
		u64 runtime, deadline, period, flags;
		bool ok;
	} cases[] = {
		{ 1023, MS, 0, 0, false },
		{ 1024, 1024, 0, 0, true },
		{ MS, 2 * MS, MS, 0, false },
		{ MS, MS, 10 * MS, 0, true },
		{ MS, 1ULL << 63, 0, 0, false },
		{ 0, 0, 0, ATTR_FLAG_GOVERNOR_THREAD, true },
	};
	for (auto &c : cases) {
		struct sched_attr a = dl_attr(c.runtime, c.deadline, c.period);
		a.sched_flags = c.flags;
		KEXPECT_EQ(t, __checkparam_dl(&a), c.ok);
	}
	KEXPECT_EQ(t, to_ratio(10 * MS, 5 * MS), 524288UL);
	KEXPECT_EQ(t, to_ratio(0, MS), 0UL);
	KEXPECT_EQ(t, to_ratio(MS, RUNTIME_INF), (unsigned long)BW_UNIT);
	KEXPECT_EQ(t, to_ratio(1000000, 950000), 996147UL);
}

/* --- FIFO against fair tasks and against each other ----------------------------------------------------- */

static volatile long fair_counter;
static volatile long fifo_saw;

static int fifo_observer(void *arg)
{
	fifo_saw = fair_counter;
	return idle_until_stopped(arg);
}

/* A woken FIFO task runs at the fair task's next preemption point, one step later at most. */
static void fifo_overtakes_fair_loop(struct ktest *t)
{
	pin_here pin;
	struct task_struct *p = pin.bind(kthread_create(fifo_observer, nullptr, "rt-observer"));
	KASSERT_FALSE(t, IS_ERR(p));
	sched_set_fifo(p);
	fair_counter = 0;
	fifo_saw = -1;
	long woken_at = fair_counter;
	wake_up_process(p);
	for (int i = 0; i < 1000 && fifo_saw < 0; i++) {
		fair_counter = fair_counter + 1;
		cond_resched();
	}
	KEXPECT_GE(t, (long)fifo_saw, woken_at);
	KEXPECT_LE(t, (long)fifo_saw - woken_at, 1L);
	kthread_stop(p);
}

struct run_order {
	spinlock_t lock;
	int n;
	int who[8];
};
struct order_member {
	struct run_order *log;
	int id;
};

static int order_logger(void *arg)
{
	struct order_member *m = (struct order_member *)arg;
	spin_lock(&m->log->lock);
	m->log->who[m->log->n++] = m->id;
	spin_unlock(&m->log->lock);
	return idle_until_stopped(nullptr);
}

/* Woken together, FIFO tasks run by priority, and in wake order among equals. */
static void fifo_priority_order(struct ktest *t)
{
	static const int prios[] = { 10, 30, 20, 30 };
	static const int expected[] = { 1, 3, 2, 0 };
	struct run_order log;
	spin_lock_init(&log.lock);
	log.n = 0;
	struct order_member members[4];
	struct task_struct *tasks[4];
	pin_here pin;

	for (int i = 0; i < 4; i++) {
		members[i].log = &log;
		members[i].id = i;
		tasks[i] = pin.bind(kthread_create(order_logger, &members[i], "rt-order%d", i));
		KASSERT_FALSE(t, IS_ERR(tasks[i]));
		struct sched_param sp = { prios[i] };
		KEXPECT_EQ(t, sched_setscheduler_nocheck(tasks[i], SCHED_FIFO, &sp), 0);
	}
	/* No preemption point between the wake-ups: all four are queued before any runs. */
	for (int i = 0; i < 4; i++)
		wake_up_process(tasks[i]);
	KEXPECT_TRUE(t, sched_test_wait_for(READ_ONCE(log.n) == 4, 2000));
	for (int i = 0; i < 4; i++)
		KEXPECT_EQ(t, log.who[i], expected[i]);
	for (int i = 0; i < 4; i++)
		kthread_stop(tasks[i]);
}

/* --- real-time throttling ------------------------------------------------------------------------------- */

struct spin_state {
	volatile int fair_ran;
	u64 start, end;
	u64 runtime;
	u64 max_rt_time;
};

static int fifo_spinner(void *arg)
{
	struct spin_state *s = (struct spin_state *)arg;
	u64 run0 = current->se.sum_exec_runtime;
	s->start = local_clock();
	while (!READ_ONCE(s->fair_ran)) {
		/* The run time of the class this period, as seen while allowed to run. */
		local_irq_disable();
		if (!need_resched() && this_rq()->rt.rt_time > s->max_rt_time)
			s->max_rt_time = this_rq()->rt.rt_time;
		local_irq_enable();
		cond_resched();
	}
	s->end = local_clock();
	s->runtime = current->se.sum_exec_runtime - run0;
	sched_set_normal(current, 0);
	return idle_until_stopped(nullptr);
}

/*
 * A spinning FIFO task is throttled at its runtime, and the fair test thread gets the CPU.
 * The spinner never sleeps: without throttling the test thread would not run again (the
 * ctest time-out ends that run). The checks use run time, not the time the throttle took:
 * on a loaded host one accounting step can cover a long stall of the virtual CPU.
 */
static void rt_throttling_lets_fair_run(struct ktest *t)
{
	struct spin_state s = {};
	pin_here pin;
	/* Idle CPUs would lend this one their runtime: measure the limit of one CPU alone. */
	unsigned int features = sysctl_sched_features;
	sysctl_sched_features &= ~(1U << __SCHED_FEAT_RT_RUNTIME_SHARE);
	struct task_struct *p = pin.bind(kthread_create(fifo_spinner, &s, "rt-spinner"));
	if (IS_ERR(p))
		sysctl_sched_features = features;
	KASSERT_FALSE(t, IS_ERR(p));
	sched_set_fifo(p);
	wake_up_process(p);
	/* The spinner runs from here; this fair thread comes back only once it is throttled. */
	cond_resched();
	u64 back = local_clock();
	s.fair_ran = 1;
	while (!READ_ONCE(s.end))
		sched_test_relax();
	/* Throttled only after using a runtime (950 ms) within a period of one second... */
	KEXPECT_GE(t, back - s.start, 900 * MS);
	KEXPECT_GE(t, s.runtime, 900 * MS);
	/* ...and at once: it never ran while the period's run time was over the limit. */
	KEXPECT_LE(t, s.max_rt_time, cpu_rq(pin.cpu)->rt.rt_runtime);
	KEXPECT_GE(t, s.max_rt_time, 1ULL);
	kthread_stop(p);
	sysctl_sched_features = features;
}

/* --- deadline tasks ----------------------------------------------------------------------------------- */

/* Bandwidth 60 %: one fits a CPU at the default limit of 95 %, two do not. */
static void dl_admission_refuses_overflow(struct ktest *t)
{
	struct task_struct *tasks[8];
	int n = 0, admitted = 0;
	const u64 task_bw = to_ratio(10 * MS, 6 * MS);
	const u64 room = dl_bw_of(0)->bw * (u64)dl_bw_cpus(0) - dl_bw_of(0)->total_bw;
	const int expect = (int)(room / task_bw);

	for (; n < 8; n++) {
		tasks[n] = sleeper(t, "dl-admit");
		KASSERT_TRUE(t, tasks[n] != nullptr);
		struct sched_attr a = dl_attr(6 * MS, 10 * MS, 10 * MS);
		int ret = sched_setattr_nocheck(tasks[n], &a);
		if (ret == 0) {
			admitted++;
			KEXPECT_EQ(t, tasks[n]->prio, -1);
			KEXPECT_TRUE(t, tasks[n]->sched_class == &dl_sched_class);
		} else {
			KEXPECT_EQ(t, ret, -EBUSY);
			KEXPECT_EQ(t, tasks[n]->policy, (unsigned int)SCHED_NORMAL);
		}
	}
	n = 8;
	KEXPECT_EQ(t, admitted, expect);
	KEXPECT_GE(t, admitted, 1);
	KEXPECT_LT(t, admitted, 8);

	/* The same bandwidth again is admitted even though the account is full. */
	struct sched_attr same = dl_attr(3 * MS, 5 * MS, 5 * MS);
	KEXPECT_EQ(t, sched_setattr_nocheck(tasks[0], &same), 0);
	KEXPECT_EQ(t, tasks[0]->dl.dl_period, 5 * MS);

	/* A sleeping task leaving the policy gives its bandwidth back: the next one fits. */
	sched_set_normal(tasks[0], 0);
	KEXPECT_FALSE(t, dl_task(tasks[0]));
	struct sched_attr a = dl_attr(6 * MS, 10 * MS, 10 * MS);
	KEXPECT_EQ(t, sched_setattr_nocheck(tasks[admitted], &a), 0);

	u64 before = dl_bw_of(0)->total_bw;
	for (int i = 0; i < n; i++) {
		sched_set_normal(tasks[i], 0);
		kthread_stop(tasks[i]);
	}
	KEXPECT_LT(t, dl_bw_of(0)->total_bw, before);
}

struct dl_spin_state {
	u64 runtime;           /* run time charged while a deadline task */
	s64 budget0;           /* budget left when it first ran */
	u64 deadline0, deadline_end;
	s64 min_budget;        /* least budget left seen while allowed to run */
	int early;             /* new budgets seen before the old deadline had come */
	volatile int done;
};

static int dl_spinner(void *arg)
{
	struct dl_spin_state *s = (struct dl_spin_state *)arg;
	local_irq_disable();
	u64 run0 = current->se.sum_exec_runtime;
	s->budget0 = s->min_budget = current->dl.runtime;
	s->deadline0 = current->dl.deadline;
	local_irq_enable();
	u64 start = local_clock();
	u64 deadline = s->deadline0;
	while (local_clock() - start < 300 * MS) {
		local_irq_disable();
		if (!need_resched() && current->dl.runtime < s->min_budget)
			s->min_budget = current->dl.runtime;
		if (current->dl.deadline != deadline) {
			if (local_clock() < deadline)
				s->early++;
			deadline = current->dl.deadline;
		}
		local_irq_enable();
		cond_resched();
	}
	local_irq_disable();
	s->runtime = current->se.sum_exec_runtime - run0;
	s->deadline_end = current->dl.deadline;
	local_irq_enable();
	sched_set_normal(current, 0);
	s->done = 1;
	return idle_until_stopped(nullptr);
}

/*
 * 10 ms every 100 ms: over 300 ms of wall time the task gets a few budgets, not the CPU. It
 * never runs with its budget spent, is given a new one only once its deadline has come (each
 * moving the deadline a period on), and the run time it was charged stays within the budgets
 * given. A virtual CPU left without
 * time by a loaded host charges the stall as run time: the budgets then pay it back, period by
 * period, so the checks hold however long the stall.
 */
static void dl_budget_is_enforced(struct ktest *t)
{
	struct dl_spin_state s = {};
	pin_here pin;
	struct task_struct *p = pin.bind(kthread_create(dl_spinner, &s, "dl-spinner"));
	KASSERT_FALSE(t, IS_ERR(p));
	struct sched_attr a = dl_attr(10 * MS, 100 * MS, 100 * MS);
	KASSERT_EQ(t, sched_setattr_nocheck(p, &a), 0);
	wake_up_process(p);
	while (!READ_ONCE(s.done))
		sched_test_relax();
	KEXPECT_GE(t, s.runtime, 10 * MS);
	KEXPECT_GT(t, s.min_budget, 0LL);
	KEXPECT_EQ(t, s.early, 0);
	KEXPECT_LE(t, s.budget0, (s64)(10 * MS));
	u64 periods = (s.deadline_end - s.deadline0) / (100 * MS);
	KEXPECT_GE(t, periods, 1ULL);
	KEXPECT_LE(t, s.runtime, (u64)s.budget0 + periods * 10 * MS);
	kthread_stop(p);
}

/* --- priority inheritance -------------------------------------------------------------------------------- */

static void pi_boost_and_restore(struct ktest *t)
{
	struct task_struct *owner = sleeper(t, "pi-owner");
	struct task_struct *donor = sleeper(t, "pi-donor");
	struct task_struct *dl_donor = sleeper(t, "pi-dl-donor");
	KASSERT_TRUE(t, owner && donor && dl_donor);
	struct sched_param sp = { 50 };
	KASSERT_EQ(t, sched_setscheduler_nocheck(donor, SCHED_FIFO, &sp), 0);
	struct sched_attr a = dl_attr(MS, 10 * MS, 10 * MS);
	KASSERT_EQ(t, sched_setattr_nocheck(dl_donor, &a), 0);
	unsigned long flags;

	raw_spin_lock_irqsave(&owner->pi_lock, flags);
	rt_mutex_setprio(owner, donor);
	raw_spin_unlock_irqrestore(&owner->pi_lock, flags);
	KEXPECT_EQ(t, owner->prio, 49);
	KEXPECT_TRUE(t, owner->sched_class == &rt_sched_class);
	KEXPECT_EQ(t, owner->normal_prio, DEFAULT_PRIO);
	KEXPECT_EQ(t, owner->policy, (unsigned int)SCHED_NORMAL);
	KEXPECT_TRUE(t, rt_mutex_get_top_task(owner) == donor);

	/* A policy change keeps the boost in force until it ends. */
	sched_set_normal(owner, 3);
	KEXPECT_EQ(t, owner->prio, 49);
	KEXPECT_EQ(t, owner->normal_prio, 123);

	raw_spin_lock_irqsave(&owner->pi_lock, flags);
	rt_mutex_setprio(owner, dl_donor);
	raw_spin_unlock_irqrestore(&owner->pi_lock, flags);
	KEXPECT_EQ(t, owner->prio, -1);
	KEXPECT_TRUE(t, owner->sched_class == &dl_sched_class);
	KEXPECT_EQ(t, (int)owner->dl.dl_boosted, 1);

	raw_spin_lock_irqsave(&owner->pi_lock, flags);
	rt_mutex_setprio(owner, nullptr);
	raw_spin_unlock_irqrestore(&owner->pi_lock, flags);
	KEXPECT_EQ(t, owner->prio, 123);
	KEXPECT_TRUE(t, owner->sched_class == &fair_sched_class);
	KEXPECT_EQ(t, (int)owner->dl.dl_boosted, 0);
	KEXPECT_EQ(t, owner->rt.timeout, 0UL);
	KEXPECT_TRUE(t, rt_mutex_get_top_task(owner) == nullptr);

	sched_set_normal(donor, 0);
	sched_set_normal(dl_donor, 0);
	kthread_stop(owner);
	kthread_stop(donor);
	kthread_stop(dl_donor);
}

/* A boosted runnable fair task runs before a FIFO task of lower priority than its donor. */
static void pi_boost_orders_runnable_tasks(struct ktest *t)
{
	struct run_order log;
	spin_lock_init(&log.lock);
	log.n = 0;
	struct order_member m0 = { &log, 0 }, m1 = { &log, 1 };
	pin_here pin;
	struct task_struct *owner = pin.bind(kthread_create(order_logger, &m0, "pi-runner"));
	struct task_struct *rival = pin.bind(kthread_create(order_logger, &m1, "pi-rival"));
	struct task_struct *donor = sleeper(t, "pi-donor2");
	KASSERT_TRUE(t, !IS_ERR(owner) && !IS_ERR(rival) && donor);
	struct sched_param sp = { 20 };
	KASSERT_EQ(t, sched_setscheduler_nocheck(rival, SCHED_FIFO, &sp), 0);
	sp.sched_priority = 60;
	KASSERT_EQ(t, sched_setscheduler_nocheck(donor, SCHED_FIFO, &sp), 0);

	wake_up_process(rival);
	wake_up_process(owner);
	unsigned long flags;
	raw_spin_lock_irqsave(&owner->pi_lock, flags);
	rt_mutex_setprio(owner, donor); /* queued: moves from the fair to the real-time queue */
	raw_spin_unlock_irqrestore(&owner->pi_lock, flags);

	KEXPECT_TRUE(t, sched_test_wait_for(READ_ONCE(log.n) == 2, 2000));
	KEXPECT_EQ(t, log.who[0], 0);
	KEXPECT_EQ(t, log.who[1], 1);

	raw_spin_lock_irqsave(&owner->pi_lock, flags);
	rt_mutex_setprio(owner, nullptr);
	raw_spin_unlock_irqrestore(&owner->pi_lock, flags);
	KEXPECT_EQ(t, owner->prio, DEFAULT_PRIO);
	sched_set_normal(rival, 0);
	sched_set_normal(donor, 0);
	kthread_stop(owner);
	kthread_stop(rival);
	kthread_stop(donor);
}


/* --- several CPUs ---------------------------------------------------------------------------------------- */

struct pair_spin {
	volatile int cpu;
	u64 start;
	volatile int done;
};

static int fifo_pair_spinner(void *arg)
{
	struct pair_spin *s = (struct pair_spin *)arg;
	s->start = local_clock();
	while (local_clock() - s->start < 200 * MS)
		cond_resched();
	s->cpu = (int)smp_processor_id();
	sched_set_normal(current, 0);
	s->done = 1;
	return idle_until_stopped(nullptr);
}

/*
 * Two FIFO tasks queued on one CPU while others run only fair work: the one that does not get
 * the CPU is pushed to another CPU and both run at the same time.
 */
static void fifo_pair_spreads_over_cpus(struct ktest *t)
{
	if (num_online_cpus() < 2) {
		ktest_fail(t, __FILE__, __LINE__, "needs two online CPUs, have %u", num_online_cpus());
		return;
	}
	struct pair_spin a = {}, b = {};
	unsigned int cpu = task_cpu(current);
	struct task_struct *pa = kthread_create(fifo_pair_spinner, &a, "rt-pair-a");
	struct task_struct *pb = kthread_create(fifo_pair_spinner, &b, "rt-pair-b");
	KASSERT_TRUE(t, !IS_ERR(pa) && !IS_ERR(pb));
	struct sched_param sp = { 30 };
	KEXPECT_EQ(t, sched_setscheduler_nocheck(pa, SCHED_FIFO, &sp), 0);
	KEXPECT_EQ(t, sched_setscheduler_nocheck(pb, SCHED_FIFO, &sp), 0);
	/* Both start on this CPU, then may go anywhere. */
	kthread_bind(pa, cpu);
	kthread_bind(pb, cpu);
	wake_up_process(pa);
	wake_up_process(pb);
	(void)set_cpus_allowed_ptr(pa, cpu_possible_mask);
	(void)set_cpus_allowed_ptr(pb, cpu_possible_mask);
	KEXPECT_TRUE(t, sched_test_wait_for(a.done && b.done, 3000));
	KEXPECT_NE(t, a.cpu, b.cpu);
	s64 gap = (s64)(a.start - b.start);
	KEXPECT_LT(t, gap < 0 ? -gap : gap, (s64)(100 * MS));
	kthread_stop(pa);
	kthread_stop(pb);
}

KTEST_SUITE(sched_rt_smp, KTEST_CASE(fifo_pair_spreads_over_cpus));

KTEST_SUITE(sched_cpupri, KTEST_CASE(cpupri_levels), KTEST_CASE(cpupri_find_lowest), KTEST_CASE(cpudl_latest_at_root),
	    KTEST_CASE(cpudl_random_ops_keep_order));

KTEST_SUITE(sched_rt, KTEST_CASE(setattr_rejects_bad_requests), KTEST_CASE(setscheduler_moves_priorities),
	    KTEST_CASE(deadline_param_checks), KTEST_CASE(fifo_overtakes_fair_loop), KTEST_CASE(fifo_priority_order),
	    KTEST_CASE(pi_boost_and_restore), KTEST_CASE(pi_boost_orders_runnable_tasks),
	    KTEST_CASE(dl_admission_refuses_overflow), KTEST_CASE(dl_budget_is_enforced),
	    KTEST_CASE(rt_throttling_lets_fair_run));
