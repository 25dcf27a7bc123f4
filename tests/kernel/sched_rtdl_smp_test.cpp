/*
 * Real-time and deadline tasks across CPUs: deadline tasks queued on one CPU spread out, a
 * deadline task is pushed away by an earlier one, a CPU whose real-time priority drops takes
 * waiting work from an overloaded CPU (by push chain and by direct pull), and a root domain of
 * its own keeps its own priority map, deadline heap and admission account.
 */
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/kthread.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sched_clock.h>
#include <quarn/sched/topology.h>
#include "../../kernel/sched/sched.h"
#include "../../kernel/sched/cpupri.h"
#include "../../kernel/sched/cpudeadline.h"
#include "sched_test_util.h"

#define MS (1000ULL * 1000ULL)

/* --- fixtures ------------------------------------------------------------------------------------------ */

/* What a spinning thread reports; written by the thread, read by the test. */
struct spin_rec {
	volatile int gated;      /* run once to settle on its CPU, then sleep until `go` */
	volatile int go;
	volatile int parked;     /* asleep at the gate */
	volatile int stop;       /* set by the test: leave the class and finish */
	volatile int drop;       /* set by the test: lower the own priority to FIFO 1 once */
	volatile int cpu;        /* where it ran last */
	volatile unsigned long cpus_seen;
	volatile unsigned long cpus_before_reach; /* where it ran before reach_at was set */
	volatile u64 first_run;  /* clock of the first iteration, 0 before */
	u64 reach_ns;            /* runtime whose reaching is timed (0: not timed) */
	volatile u64 reach_at;   /* clock at which the runtime reached reach_ns */
	volatile int done;
};

static int idle_until_stopped(void)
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

static int spinner(void *arg)
{
	struct spin_rec *r = (struct spin_rec *)arg;

	if (r->gated) {
		for (;;) {
			set_current_state(TASK_INTERRUPTIBLE);
			if (READ_ONCE(r->go))
				break;
			WRITE_ONCE(r->parked, 1);
			schedule();
		}
		__set_current_state(TASK_RUNNING);
	}
	u64 run0 = current->se.sum_exec_runtime;
	r->first_run = local_clock();
	while (!READ_ONCE(r->stop)) {
		int cpu = (int)smp_processor_id();
		WRITE_ONCE(r->cpu, cpu);
		r->cpus_seen = r->cpus_seen | (1UL << cpu);
		if (r->reach_ns && !r->reach_at) {
			if (current->se.sum_exec_runtime - run0 >= r->reach_ns)
				r->reach_at = local_clock();
			else
				r->cpus_before_reach = r->cpus_before_reach | (1UL << cpu);
		}
		if (READ_ONCE(r->drop)) {
			struct sched_param sp = { 1 };
			(void)sched_setscheduler_nocheck(current, SCHED_FIFO, &sp);
			WRITE_ONCE(r->drop, 0);
		}
		cond_resched();
	}
	sched_set_normal(current, 0);
	WRITE_ONCE(r->done, 1);
	return idle_until_stopped();
}

/* A spinner that is placed on `cpu` when first woken (set its policy first). */
static struct task_struct *spinner_on(struct spin_rec *r, const char *name, unsigned int cpu)
{
	struct task_struct *p = kthread_create(spinner, r, name);
	if (IS_ERR(p))
		return nullptr;
	kthread_bind(p, cpu);
	return p;
}

/*
 * Asks a spinner to leave its class and finish. All spinners of a case are asked before any is
 * waited for: one that became a fair task could starve behind a real-time one that was not.
 */
static void spinner_stop(struct task_struct *p, struct spin_rec *r)
{
	if (!p)
		return;
	WRITE_ONCE(r->stop, 1);
	if (r->gated && !r->go) {
		WRITE_ONCE(r->go, 1);
		wake_up_process(p);
	}
}

static void spinner_finish(struct ktest *t, struct task_struct *p, struct spin_rec *r)
{
	if (!p)
		return;
	if (r->first_run)
		sched_test_wait_until(READ_ONCE(r->done));
	kthread_stop(p);
}

static struct sched_attr dl_attr(u64 runtime, u64 deadline, u64 period)
{
	struct sched_attr a;
	memset(&a, 0, sizeof(a));
	a.size = sizeof(a);
	a.sched_policy = SCHED_DEADLINE;
	a.sched_runtime = runtime;
	a.sched_deadline = deadline;
	a.sched_period = period;
	return a;
}

static int set_fifo(struct task_struct *p, int prio)
{
	struct sched_param sp = { prio };
	return sched_setscheduler_nocheck(p, SCHED_FIFO, &sp);
}

static bool need_cpus(struct ktest *t, unsigned int n)
{
	if (num_online_cpus() >= n)
		return true;
	ktest_fail(t, __FILE__, __LINE__, "needs %u online CPUs, have %u", n, num_online_cpus());
	return false;
}

/* The n-th online CPU after `from`, wrapping. */
static unsigned int cpu_after(unsigned int from, unsigned int n)
{
	unsigned int cpu = from;
	while (n--) {
		cpu = cpumask_next((int)cpu, cpu_online_mask);
		if (cpu >= nr_cpu_ids)
			cpu = cpumask_first(cpu_online_mask);
	}
	return cpu;
}

/* --- deadline push and placement ------------------------------------------------------------------------ */

/*
 * Two deadline tasks of 30 ms every 100 ms woken on this CPU: the one that does not get the CPU
 * is pushed to a free one, so both use their budgets in the same period at the same time. On one
 * CPU the second would start only after the first used its 30 ms, on the same CPU.
 *
 * Each records where it ran until it had used 20 ms: never on the same CPU as the other. That
 * they started within 20 ms of each other by the clock would depend on how soon the host runs
 * the virtual CPU the second was pushed to.
 */
static void dl_pair_runs_in_parallel(struct ktest *t)
{
	if (!need_cpus(t, 2))
		return;
	unsigned int here = task_cpu(current);
	struct spin_rec a = {}, b = {};
	a.reach_ns = b.reach_ns = 20 * MS;
	struct task_struct *pa = spinner_on(&a, "dl-pair-a", here);
	struct task_struct *pb = spinner_on(&b, "dl-pair-b", here);
	KASSERT_TRUE(t, pa && pb);
	struct sched_attr attr = dl_attr(30 * MS, 100 * MS, 100 * MS);
	KEXPECT_EQ(t, sched_setattr_nocheck(pa, &attr), 0);
	KEXPECT_EQ(t, sched_setattr_nocheck(pb, &attr), 0);
	/* Both are queued here (this thread keeps the CPU until it sleeps), then free to go anywhere. */
	wake_up_process(pa);
	wake_up_process(pb);
	KEXPECT_EQ(t, (int)task_cpu(pa), (int)here);
	KEXPECT_EQ(t, (int)task_cpu(pb), (int)here);
	KEXPECT_EQ(t, set_cpus_allowed_ptr(pa, cpu_online_mask), 0);
	KEXPECT_EQ(t, set_cpus_allowed_ptr(pb, cpu_online_mask), 0);

	sched_test_wait_until(a.reach_at && b.reach_at);
	/* Within their first budgets they ran side by side, each on a CPU of its own. */
	KEXPECT_NE(t, a.cpus_before_reach, 0UL);
	KEXPECT_NE(t, b.cpus_before_reach, 0UL);
	KEXPECT_EQ(t, a.cpus_before_reach & b.cpus_before_reach, 0UL);
	spinner_stop(pa, &a);
	spinner_stop(pb, &b);
	spinner_finish(t, pa, &a);
	spinner_finish(t, pb, &b);
}

/*
 * A deadline task runs on CPU c; a task with an earlier deadline that may run only on c wakes
 * there: the first is pushed to a CPU without deadline work instead of waiting.
 */
static void dl_task_pushed_by_earlier_deadline(struct ktest *t)
{
	if (!need_cpus(t, 3))
		return;
	unsigned int c = cpu_after(task_cpu(current), 1);
	struct spin_rec late = {}, early = {};
	struct task_struct *pl = spinner_on(&late, "dl-late", c);
	struct task_struct *pe = spinner_on(&early, "dl-early", c);
	KASSERT_TRUE(t, pl && pe);
	struct sched_attr la = dl_attr(40 * MS, 100 * MS, 100 * MS);
	struct sched_attr ea = dl_attr(15 * MS, 20 * MS, 100 * MS);
	KEXPECT_EQ(t, sched_setattr_nocheck(pl, &la), 0);
	KEXPECT_EQ(t, sched_setattr_nocheck(pe, &ea), 0);
	wake_up_process(pl);
	sched_test_wait_until(late.first_run && READ_ONCE(late.cpu) == (int)c);
	KEXPECT_EQ(t, set_cpus_allowed_ptr(pl, cpu_online_mask), 0);
	KEXPECT_EQ(t, READ_ONCE(late.cpu), (int)c);

	wake_up_process(pe);
	sched_test_wait_until(READ_ONCE(late.cpu) != (int)c);
	sched_test_wait_until(early.first_run != 0);
	KEXPECT_EQ(t, early.cpus_seen, 1UL << c);
	spinner_stop(pe, &early);
	spinner_stop(pl, &late);
	spinner_finish(t, pe, &early);
	spinner_finish(t, pl, &late);
}

/* --- real-time pull ----------------------------------------------------------------------------------------- */

/*
 * CPU a runs a FIFO task with a second one of equal priority waiting behind it, both allowed on
 * a and b only; b runs a more urgent task, so nothing can be pushed. When b's task lowers its
 * priority below theirs, b takes the waiting task: by asking a to push (push chain) or by
 * pulling it itself.
 */
static void rt_overload_pulled_when_priority_drops(struct ktest *t)
{
	if (!need_cpus(t, 3))
		return;
	const unsigned int saved = sysctl_sched_features;
	static const bool modes[] = { true, false }; /* with the push chain, then pulling directly */
	for (bool push_ipi : modes) {
		unsigned int a = cpu_after(task_cpu(current), 1), b = cpu_after(task_cpu(current), 2);
		struct spin_rec hog = {}, r1 = {}, r2 = {};
		cpumask_t ab;
		cpumask_clear(&ab);
		cpumask_set_cpu(a, &ab);
		cpumask_set_cpu(b, &ab);

		if (push_ipi)
			WRITE_ONCE(sysctl_sched_features, saved | (1U << __SCHED_FEAT_RT_PUSH_IPI));
		else
			WRITE_ONCE(sysctl_sched_features, saved & ~(1U << __SCHED_FEAT_RT_PUSH_IPI));

		struct task_struct *ph = spinner_on(&hog, "rt-hog", b);
		struct task_struct *p1 = spinner_on(&r1, "rt-over-1", a);
		struct task_struct *p2 = spinner_on(&r2, "rt-over-2", a);
		KASSERT_TRUE(t, ph && p1 && p2);
		KEXPECT_EQ(t, set_fifo(ph, 80), 0);
		KEXPECT_EQ(t, set_fifo(p1, 20), 0);
		KEXPECT_EQ(t, set_fifo(p2, 20), 0);
		wake_up_process(ph);
		sched_test_wait_until(hog.first_run != 0);
		wake_up_process(p1);
		sched_test_wait_until(r1.first_run != 0);
		wake_up_process(p2);
		KEXPECT_EQ(t, set_cpus_allowed_ptr(p1, &ab), 0);
		KEXPECT_EQ(t, set_cpus_allowed_ptr(p2, &ab), 0);

		/* a is overloaded, but b runs something more urgent: the second task waits. */
		struct root_domain *rd = cpu_rq(a)->rd;
		const int refs = atomic_read(&rd->refcount), loop_next = atomic_read(&rd->rto_loop_next);
		sched_test_sleep(5);
		KEXPECT_EQ(t, r2.first_run, 0ULL);
		KEXPECT_TRUE(t, cpumask_test_cpu(a, &cpu_rq(a)->rd->rto_mask));

		WRITE_ONCE(hog.drop, 1);
		sched_test_wait_until(r2.first_run != 0);
		KEXPECT_EQ(t, READ_ONCE(r2.cpu), (int)b);
		KEXPECT_EQ(t, READ_ONCE(r1.cpu), (int)a);
		KEXPECT_FALSE(t, cpumask_test_cpu(a, &cpu_rq(a)->rd->rto_mask));
		/* The chain ran (only with the feature), ended, and gave its domain reference back. */
		KEXPECT_EQ(t, atomic_read(&rd->rto_loop_next) != loop_next, push_ipi);
		sched_test_wait_until(READ_ONCE(rd->rto_cpu) == -1 && atomic_read(&rd->refcount) == refs);

		spinner_stop(p2, &r2);
		spinner_stop(p1, &r1);
		spinner_stop(ph, &hog);
		spinner_finish(t, p2, &r2);
		spinner_finish(t, p1, &r1);
		spinner_finish(t, ph, &hog);
	}
	WRITE_ONCE(sysctl_sched_features, saved);
}

/* --- root domains ---------------------------------------------------------------------------------------------- */

/*
 * Two root domains: {here, next} as a partition of its own and the two other CPUs left in the
 * default domain. Each keeps its own priority map, deadline heap and admission account, and a
 * real-time task pushed away from a busy CPU stays within its domain.
 */
static void root_domains_keep_own_maps(struct ktest *t)
{
	if (!need_cpus(t, 4))
		return;
	unsigned int c0 = task_cpu(current), c1 = cpu_after(c0, 1), c2 = cpu_after(c0, 2), c3 = cpu_after(c0, 3);

	/* The partition code may keep the array: it is allocated as the domain code expects. */
	cpumask_var_t *doms = (cpumask_var_t *)kzalloc(sizeof(*doms), GFP_KERNEL);
	KASSERT_TRUE(t, doms != nullptr);
	KASSERT_TRUE(t, zalloc_cpumask_var(&doms[0], GFP_KERNEL));
	cpumask_set_cpu(c0, doms[0]);
	cpumask_set_cpu(c1, doms[0]);
	partition_sched_domains(1, doms, nullptr);

	struct root_domain *rda = cpu_rq(c0)->rd, *rdb = cpu_rq(c2)->rd;
	KEXPECT_TRUE(t, rda != rdb);
	KEXPECT_TRUE(t, cpu_rq(c1)->rd == rda);
	KEXPECT_TRUE(t, cpu_rq(c3)->rd == rdb);
	if (rda == rdb)
		goto restore;
	{
		/* Each map holds exactly its own online CPUs. */
		const struct {
			struct root_domain *rd;
			unsigned int cpu;
			bool member;
		} members[] = {
			{ rda, c0, true }, { rda, c1, true }, { rda, c2, false }, { rda, c3, false },
			{ rdb, c0, false }, { rdb, c1, false }, { rdb, c2, true }, { rdb, c3, true },
		};
		for (auto &m : members) {
			KEXPECT_EQ(t, m.rd->cpupri.cpu_to_pri[m.cpu] != CPUPRI_INVALID, m.member);
			KEXPECT_EQ(t, cpumask_test_cpu(m.cpu, m.rd->cpudl.free_cpus), m.member);
		}
		KEXPECT_TRUE(t, dl_bw_of((int)c0) == &rda->dl_bw);
		KEXPECT_TRUE(t, dl_bw_of((int)c3) == &rdb->dl_bw);
		KEXPECT_EQ(t, dl_bw_cpus((int)c2), 2);

		/* A FIFO task on c2 and a deadline task on c3 show up in the default domain only. */
		struct spin_rec rt = {}, dl = {}, mover = {};
		mover.gated = dl.gated = 1;
		struct task_struct *prt = spinner_on(&rt, "rd-fifo", c2);
		struct task_struct *pdl = spinner_on(&dl, "rd-dl", c3);
		struct task_struct *pmv = spinner_on(&mover, "rd-mover", c2);
		KASSERT_TRUE(t, prt && pdl && pmv);
		/*
		 * The mover settles on c2 and sleeps there, free to go anywhere; the deadline task
		 * settles on c3, so that its bandwidth is admitted in c3's domain.
		 */
		wake_up_process(pmv);
		wake_up_process(pdl);
		sched_test_wait_until(READ_ONCE(mover.parked) && !task_curr(pmv));
		sched_test_wait_until(READ_ONCE(dl.parked) && !task_curr(pdl));
		KEXPECT_EQ(t, (int)task_cpu(pmv), (int)c2);
		KEXPECT_EQ(t, (int)task_cpu(pdl), (int)c3);
		KEXPECT_EQ(t, set_fifo(prt, 50), 0);
		u64 a_total = rda->dl_bw.total_bw, b_total = rdb->dl_bw.total_bw;
		struct sched_attr da = dl_attr(20 * MS, 100 * MS, 100 * MS);
		KEXPECT_EQ(t, sched_setattr_nocheck(pdl, &da), 0);
		KEXPECT_EQ(t, rdb->dl_bw.total_bw, b_total + to_ratio(100 * MS, 20 * MS));
		KEXPECT_EQ(t, rda->dl_bw.total_bw, a_total);
		wake_up_process(prt);
		WRITE_ONCE(dl.go, 1);
		wake_up_process(pdl);
		sched_test_wait_until(rt.first_run && dl.first_run);

		KEXPECT_EQ(t, rdb->cpupri.cpu_to_pri[c2], convert_prio(prt->prio));
		KEXPECT_EQ(t, rda->cpupri.cpu_to_pri[c2], CPUPRI_INVALID);
		KEXPECT_FALSE(t, cpumask_test_cpu(c2, rda->cpupri.pri_to_cpu[convert_prio(prt->prio)].mask));
		sched_test_wait_until(READ_ONCE(rdb->cpudl.elements[c3].idx) != IDX_INVALID);
		KEXPECT_EQ(t, rda->cpudl.elements[c3].idx, IDX_INVALID);
		KEXPECT_FALSE(t, cpumask_test_cpu(c3, rdb->cpudl.free_cpus));

		/*
		 * A less urgent FIFO task that may run anywhere wakes on c2: the least busy CPUs of
		 * the machine are in the other domain, but it may only be placed within its own.
		 */
		KEXPECT_EQ(t, set_fifo(pmv, 10), 0);
		KEXPECT_EQ(t, set_cpus_allowed_ptr(pmv, cpu_online_mask), 0);
		WRITE_ONCE(mover.go, 1);
		wake_up_process(pmv);
		sched_test_wait_until(mover.first_run != 0);
		sched_test_sleep(3);
		KEXPECT_EQ(t, mover.cpus_seen & ((1UL << c0) | (1UL << c1)), 0UL);

		/*
		 * The deadline task moves to c0: the other domain admits its bandwidth first, the
		 * old one gives it up when the affinity changes, and leaving the class later returns
		 * it to the new one.
		 */
		const u64 bw = to_ratio(100 * MS, 20 * MS);
		KEXPECT_EQ(t, dl_task_can_attach(pdl, cpumask_of(c0)), 0);
		KEXPECT_EQ(t, rda->dl_bw.total_bw, a_total + bw);
		KEXPECT_EQ(t, set_cpus_allowed_ptr(pdl, cpumask_of(c0)), 0);
		KEXPECT_EQ(t, rdb->dl_bw.total_bw, b_total);
		sched_test_wait_until(task_cpu(pdl) == c0);

		spinner_stop(pmv, &mover);
		spinner_stop(prt, &rt);
		spinner_stop(pdl, &dl);
		spinner_finish(t, pmv, &mover);
		spinner_finish(t, prt, &rt);
		spinner_finish(t, pdl, &dl);
		/* The bandwidth goes back to the domain that holds it, before that domain goes away. */
		sched_test_wait_until(READ_ONCE(rda->dl_bw.total_bw) == a_total);
		KEXPECT_EQ(t, rdb->dl_bw.total_bw, b_total);
	}
restore:
	partition_sched_domains(1, nullptr, nullptr);
	KEXPECT_TRUE(t, cpu_rq(c0)->rd == cpu_rq(c3)->rd);
	KEXPECT_TRUE(t, cpu_rq(c0)->rd->cpupri.cpu_to_pri[c3] != CPUPRI_INVALID);
}

KTEST_SUITE(sched_rtdl_dl, KTEST_CASE(dl_pair_runs_in_parallel), KTEST_CASE(dl_task_pushed_by_earlier_deadline));
KTEST_SUITE(sched_rtdl_rt, KTEST_CASE(rt_overload_pulled_when_priority_drops));
KTEST_SUITE(sched_rtdl_rd, KTEST_CASE(root_domains_keep_own_maps));
