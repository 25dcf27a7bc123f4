/*
 * CPU-time accounting, the load average, utilisation clamps, membarrier and the schedutil
 * governor: tick charging by context, the monotonic user/system split, the fixed-point load
 * steps and a live rise of the average, run-queue clamp aggregation, membarrier commands and
 * registration, and frequency selection on a fake policy.
 */
#include <quarn/ktest.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/jiffies.h>
#include <quarn/preempt.h>
#include <quarn/kthread.h>
#include <quarn/completion.h>
#include <quarn/cpumask.h>
#include <quarn/sched/cputime.h>
#include <quarn/sched/loadavg.h>
#include "../../kernel/sched/sched.h"
#include "../../kernel/sched/membarrier.h"
#include "../../kernel/sched/cpufreq_schedutil.h"
#include "sched_test_util.h"

#define su_note(fmt, ...) pr_info("sched_usage: " fmt "\n", ##__VA_ARGS__)

/* --- shared: busy kernel threads --------------------------------------------------------------- */

struct su_busy {
	struct task_struct *task;
	volatile bool stop;
	volatile bool started;
	u64 runtime; /* recorded by the thread itself before it ends */
	u64 stime;
	u64 utime;
	u64 adj_ut, adj_st;
	struct completion done;
};

static int su_busy_thread(void *arg)
{
	struct su_busy *b = (struct su_busy *)arg;
	WRITE_ONCE(b->started, true);
	while (!READ_ONCE(b->stop))
		cond_resched();
	b->runtime = task_sched_runtime(current);
	b->stime = READ_ONCE(current->stime);
	b->utime = READ_ONCE(current->utime);
	task_cputime_adjusted(current, &b->adj_ut, &b->adj_st);
	complete(&b->done);
	return 0;
}

static bool su_start_busy(struct ktest *t, struct su_busy *b, int cpu, const char *name)
{
	memset(b, 0, sizeof(*b));
	init_completion(&b->done);
	b->task = kthread_create(su_busy_thread, b, "%s", name);
	if (!KEXPECT_FALSE(t, IS_ERR(b->task)))
		return false;
	if (cpu >= 0)
		KEXPECT_EQ(t, set_cpus_allowed_ptr(b->task, cpumask_of((unsigned int)cpu)), 0);
	wake_up_process(b->task);
	return KEXPECT_TRUE(t, sched_test_wait_for(READ_ONCE(b->started), 5000));
}

static void su_stop_busy(struct su_busy *b)
{
	WRITE_ONCE(b->stop, true);
	sched_test_wait(&b->done);
}

/* The last online CPU: a CPU other than the test's own when there are several. */
static int su_other_cpu(void)
{
	int last = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu)
		last = (int)cpu;
	return last;
}

/* --- CPU-time accounting --------------------------------------------------------------------------- */

#define MS 1000000ULL

/*
 * A busy kernel thread's ticks are all system time, and they track its measured run time; the
 * adjusted split hands all of the run time out, none of it as user time.
 */
static void busy_thread_system_time_tracks_runtime(struct ktest *t)
{
	static struct su_busy b;
	if (!su_start_busy(t, &b, su_other_cpu(), "su_cputime"))
		return;
	/* The thread never sleeps: its run time grows whatever the load. */
	while (task_sched_runtime(b.task) < 400 * MS)
		sched_test_relax();
	su_stop_busy(&b);

	KEXPECT_GE(t, b.runtime, 400 * MS);
	KEXPECT_EQ(t, b.utime, 0ULL);
	/*
	 * Ticks charge whole tick periods, and at least one found it running. How many were lost
	 * (a virtual CPU the host did not run) depends on the host's load, so that is the only
	 * lower bound; a tick charges at most one tick more than it ran.
	 */
	KEXPECT_GE(t, b.stime, (u64)TICK_NSEC);
	KEXPECT_EQ(t, b.stime % TICK_NSEC, 0ULL);
	KEXPECT_LE(t, b.stime, 2 * b.runtime + 8 * MS);
	/* The split was taken just after the run time was read. */
	KEXPECT_GE(t, b.adj_ut + b.adj_st, b.runtime);
	KEXPECT_LE(t, b.adj_ut + b.adj_st, b.runtime + 50 * MS);
	KEXPECT_EQ(t, b.adj_ut, 0ULL);
}

/* Runs a short pinned thread on every online CPU so that idle CPUs leave idle and settle their idle ticks. */
static void su_kick_all_cpus(struct ktest *t)
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		static struct su_busy k;
		if (!su_start_busy(t, &k, (int)cpu, "su_kick"))
			return;
		su_stop_busy(&k);
	}
}

static u64 su_idle_sum(void)
{
	u64 sum = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu)
		sum += READ_ONCE(kcpustat_cpu(cpu).cpustat[CPUTIME_IDLE]) +
		       READ_ONCE(kcpustat_cpu(cpu).cpustat[CPUTIME_IOWAIT]);
	return sum;
}

/* Idle CPUs accrue idle time, with the tick running or stopped. */
static void idle_time_accrues_on_idle_cpus(struct ktest *t)
{
	su_kick_all_cpus(t);
	u64 before = su_idle_sum();
	sched_test_sleep(HZ / 2);
	su_kick_all_cpus(t);
	u64 after = su_idle_sum();
	KEXPECT_GE(t, after - before, 100 * MS);
	KEXPECT_LE(t, after - before, (u64)num_online_cpus() * 60000 * MS);
}

struct tick_case {
	const char *name;
	unsigned int extra_count; /* added to the preempt count beside the tick's own interrupt level */
	bool on_idle;
	int user;
	long nice;
	u64 steal;
	enum cpu_usage_stat index; /* where the charged time goes */
	u64 charged;
};

/*
 * One tick charges the interrupted context: user time (nice or not), system, soft and hard
 * interrupt time, idle, and only the part of the tick that was not stolen.
 */
static void tick_charges_by_context(struct ktest *t)
{
	static const struct tick_case cases[] = {
		{ "system", 0, false, 0, 0, 0, CPUTIME_SYSTEM, 4 * MS },
		{ "user", 0, false, 1, 0, 0, CPUTIME_USER, 4 * MS },
		{ "user nice 5", 0, false, 1, 5, 0, CPUTIME_NICE, 4 * MS },
		{ "softirq", SOFTIRQ_OFFSET, false, 0, 0, 0, CPUTIME_SOFTIRQ, 4 * MS },
		{ "nested hardirq", HARDIRQ_OFFSET, false, 0, 0, 0, CPUTIME_IRQ, 4 * MS },
		{ "idle task", 0, true, 0, 0, 0, CPUTIME_IDLE, 4 * MS },
		{ "idle in softirq", SOFTIRQ_OFFSET, true, 0, 0, 0, CPUTIME_SOFTIRQ, 4 * MS },
		{ "1 ms stolen", 0, false, 0, 0, 1 * MS, CPUTIME_SYSTEM, 3 * MS },
		{ "5 ms stolen", 0, false, 0, 0, 5 * MS, CPUTIME_SYSTEM, 0 },
	};
	long old_nice = task_nice(current);

	for (const struct tick_case &c : cases) {
		struct task_struct *p;
		u64 before[NR_STATS], after[NR_STATS], ut0, st0, ut1, st1;
		unsigned long flags;

		set_user_nice(current, c.nice);
		local_irq_save(flags);
		p = c.on_idle ? this_rq()->idle : current;
		bool iowait = atomic_read(&this_rq()->nr_iowait) > 0;
		memcpy(before, kcpustat_this_cpu->cpustat, sizeof(before));
		ut0 = p->utime;
		st0 = p->stime;
		preempt_count_add(HARDIRQ_OFFSET + c.extra_count);
		account_process_tick_steal(p, c.user, c.steal);
		preempt_count_sub(HARDIRQ_OFFSET + c.extra_count);
		memcpy(after, kcpustat_this_cpu->cpustat, sizeof(after));
		ut1 = p->utime;
		st1 = p->stime;
		local_irq_restore(flags);

		enum cpu_usage_stat index = c.index;
		if (index == CPUTIME_IDLE && iowait)
			index = CPUTIME_IOWAIT;
		su_note("case %s", c.name);
		KEXPECT_EQ(t, after[index] - before[index], c.charged);
		KEXPECT_EQ(t, after[CPUTIME_STEAL] - before[CPUTIME_STEAL], min(c.steal, 4 * MS));
		u64 total = 0;
		for (int i = 0; i < NR_STATS; i++)
			total += after[i] - before[i];
		KEXPECT_EQ(t, total, 4 * MS);
		if (c.on_idle && c.extra_count == 0) {
			KEXPECT_EQ(t, st1 - st0, 0ULL);
		} else if (c.user) {
			KEXPECT_EQ(t, ut1 - ut0, c.charged);
		} else {
			KEXPECT_EQ(t, st1 - st0, c.charged);
		}
	}
	set_user_nice(current, old_nice);
	/* Undo the fake user ticks of the test thread so later readers see a kernel thread's profile. */
	current->utime = 0;
}

/* cputime_adjust: the split follows the tick proportion but neither part ever goes back. */
static void cputime_split_is_monotonic(struct ktest *t)
{
	struct prev_cputime prev;
	u64 ut, st;
	prev_cputime_init(&prev);

	/* No system ticks: all run time is user time. */
	struct task_cputime c1 = { .stime = 0, .utime = 8 * MS, .sum_exec_runtime = 10 * MS };
	cputime_adjust(&c1, &prev, &ut, &st);
	KEXPECT_EQ(t, ut, 10 * MS);
	KEXPECT_EQ(t, st, 0ULL);

	/* System ticks appear: 1:1 would give 10 ms each, but user may not drop below 10 ms. */
	struct task_cputime c2 = { .stime = 8 * MS, .utime = 8 * MS, .sum_exec_runtime = 20 * MS };
	cputime_adjust(&c2, &prev, &ut, &st);
	KEXPECT_EQ(t, ut + st, 20 * MS);
	KEXPECT_GE(t, ut, 10 * MS);
	KEXPECT_EQ(t, st, 10 * MS);

	/* A proportion that would lower system time keeps the old system time. */
	struct task_cputime c3 = { .stime = 8 * MS, .utime = 80 * MS, .sum_exec_runtime = 24 * MS };
	cputime_adjust(&c3, &prev, &ut, &st);
	KEXPECT_EQ(t, st, 10 * MS);
	KEXPECT_EQ(t, ut, 14 * MS);

	/* Run time not advanced: the previous split, unchanged. */
	struct task_cputime c4 = { .stime = 100 * MS, .utime = 1 * MS, .sum_exec_runtime = 24 * MS };
	cputime_adjust(&c4, &prev, &ut, &st);
	KEXPECT_EQ(t, st, 10 * MS);
	KEXPECT_EQ(t, ut, 14 * MS);

	/* Only system ticks: the new run time is all system time. */
	struct prev_cputime fresh;
	prev_cputime_init(&fresh);
	struct task_cputime c5 = { .stime = 4 * MS, .utime = 0, .sum_exec_runtime = 7 * MS };
	cputime_adjust(&c5, &fresh, &ut, &st);
	KEXPECT_EQ(t, st, 7 * MS);
	KEXPECT_EQ(t, ut, 0ULL);
}

/*
 * scale_stime stays within ten parts per million of the exact product, also where the product
 * needs more than 64 bits (the halvings cost precision there).
 */
static void scale_stime_matches_exact_ratio(struct ktest *t)
{
	static const u64 cases[][3] = {
		{ 3, 10, 4 },
		{ 1000, 3000, 2000 },
		{ 4000000ULL, 123456789ULL, 8000000ULL },
		{ 1000000000000ULL, 3000000000000ULL, 2000000000000ULL },
		{ 123456789012345ULL, 987654321098765ULL, 555555555555555ULL },
		{ 1ULL << 40, 1ULL << 50, 1ULL << 45 },
	};
	for (const auto &c : cases) {
		unsigned __int128 exact = (unsigned __int128)c[0] * c[1] / c[2];
		u64 got = scale_stime(c[0], c[1], c[2]);
		u64 e = (u64)exact;
		u64 diff = got > e ? got - e : e - got;
		su_note("scale_stime(%llu, %llu, %llu) = %llu, exact %llu", (unsigned long long)c[0],
			  (unsigned long long)c[1], (unsigned long long)c[2], (unsigned long long)got,
			  (unsigned long long)e);
		KEXPECT_LE(t, diff, e / 100000 + 1);
	}
}

KTEST_SUITE(sched_cputime, KTEST_CASE(tick_charges_by_context), KTEST_CASE(cputime_split_is_monotonic),
	    KTEST_CASE(scale_stime_matches_exact_ratio), KTEST_CASE(busy_thread_system_time_tracks_runtime),
	    KTEST_CASE(idle_time_accrues_on_idle_cpus));

/* --- load average ---------------------------------------------------------------------------------------- */

/* One step, rising (rounded up) and falling (rounded down), against hand-computed values. */
static void calc_load_steps_by_the_formula(struct ktest *t)
{
	static const struct {
		unsigned long load, exp, active, want;
	} cases[] = {
		{ 0, LOADAVG_DECAY_1, 2048, 164 },     /* (2048 * 164 + 2047) / 2048 */
		{ 0, LOADAVG_DECAY_5, 2048, 34 },      /* (2048 * 34 + 2047) / 2048 */
		{ 0, LOADAVG_DECAY_15, 2048, 11 },     /* (2048 * 11 + 2047) / 2048 */
		{ 2048, LOADAVG_DECAY_1, 0, 1884 },    /* falling: no rounding up */
		{ 1000, LOADAVG_DECAY_1, 1000, 1000 }, /* steady */
		{ 1000, LOADAVG_DECAY_1, 4096, 1248 }, /* (1000 * 1884 + 4096 * 164 + 2047) / 2048 = 1248.7 */
		{ 3000, LOADAVG_DECAY_5, 2048, 2984 }, /* (3000 * 2014 + 2048 * 34) / 2048 = 2984.2, down */
	};
	for (const auto &c : cases)
		KEXPECT_EQ(t, calc_load(c.load, c.exp, c.active), c.want);
}

/*
 * The decay factors are 2048 / e^(5 s / T) rounded to integers: raised to the number of samples
 * in T they give 2048 / e = 753.4, within what half a unit of rounding compounds to (0.3%, 1.5%
 * and 4.4%). fixed_power_int rounds each product to nearest.
 */
static void decay_factors_and_fixed_power(struct ktest *t)
{
	unsigned long e1 = fixed_power_int(LOADAVG_DECAY_1, LOADAVG_FRAC_BITS, 12);
	unsigned long e5 = fixed_power_int(LOADAVG_DECAY_5, LOADAVG_FRAC_BITS, 60);
	unsigned long e15 = fixed_power_int(LOADAVG_DECAY_15, LOADAVG_FRAC_BITS, 180);
	su_note("decay^samples: %lu %lu %lu", e1, e5, e15);
	KEXPECT_TRUE(t, e1 >= 748 && e1 <= 759);
	KEXPECT_TRUE(t, e5 >= 740 && e5 <= 767);
	KEXPECT_TRUE(t, e15 >= 716 && e15 <= 791);

	KEXPECT_EQ(t, fixed_power_int(LOADAVG_DECAY_1, 11, 0), 2048UL);
	KEXPECT_EQ(t, fixed_power_int(LOADAVG_DECAY_1, 11, 1), LOADAVG_DECAY_1);
	KEXPECT_EQ(t, fixed_power_int(LOADAVG_DECAY_1, 11, 2), (1884UL * 1884 + 1024) >> 11);
	KEXPECT_EQ(t, fixed_power_int(LOADAVG_DECAY_1, 11, 3),
		  (((1884UL * 1884 + 1024) >> 11) * 1884 + 1024) >> 11);
	KEXPECT_EQ(t, LOADAVG_INTERVAL, 1251);
}

/* Catching up n windows in one step matches n single steps up to rounding. */
static void catch_up_matches_single_steps(struct ktest *t)
{
	static const unsigned long exps[] = { LOADAVG_DECAY_1, LOADAVG_DECAY_5, LOADAVG_DECAY_15 };
	static const unsigned long actives[] = { 0, 2048, 4 * 2048 };
	for (unsigned long exp : exps) {
		for (unsigned long active : actives) {
			unsigned long step = 1500, n_load;
			for (int i = 0; i < 10; i++)
				step = calc_load(step, exp, active);
			n_load = calc_load_n(1500, exp, active, 10);
			unsigned long diff = step > n_load ? step - n_load : n_load - step;
			KEXPECT_LE(t, diff, 12UL);
			KEXPECT_EQ(t, calc_load_n(1500, exp, active, 1), calc_load(1500, exp, active));
			KEXPECT_EQ(t, calc_load_n(1500, exp, active, 0), 1500UL); /* a power of 0 is 1.0 */
		}
	}
}

/* A CPU publishes only the change of its count; the unplug hand-over leaves out the departing task. */
static void fold_active_publishes_deltas(struct ktest *t)
{
	static struct rq fake;
	memset(&fake, 0, sizeof(fake));
	fake.nr_running = 3;
	fake.nr_uninterruptible = 1;
	KEXPECT_EQ(t, calc_load_fold_active(&fake, 0), 4L);
	KEXPECT_EQ(t, calc_load_fold_active(&fake, 0), 0L);
	fake.nr_running = 1;
	KEXPECT_EQ(t, calc_load_fold_active(&fake, 0), -2L);
	KEXPECT_EQ(t, calc_load_fold_active(&fake, 1), -1L);
	KEXPECT_EQ(t, fake.calc_load_active, 1L);
}

static void get_avenrun_offsets_and_shifts(struct ktest *t)
{
	for (int tries = 0; tries < 10; tries++) {
		unsigned long a[3] = { READ_ONCE(avenrun[0]), READ_ONCE(avenrun[1]), READ_ONCE(avenrun[2]) };
		unsigned long loads[3];
		get_avenrun(loads, 1024, 5);
		if (a[0] != READ_ONCE(avenrun[0]) || a[1] != READ_ONCE(avenrun[1]) || a[2] != READ_ONCE(avenrun[2]))
			continue; /* an update ran in between */
		for (int i = 0; i < 3; i++)
			KEXPECT_EQ(t, loads[i], (a[i] + 1024) << 5);
		return;
	}
	KEXPECT_TRUE(t, false);
}

/* Waits for the next global update (the window time moves on); false after 30 s. */
static bool su_wait_global_update(void)
{
	unsigned long w = READ_ONCE(calc_load_update);
	return sched_test_wait_for(READ_ONCE(calc_load_update) != w, 30000);
}

/*
 * Two busy threads raise the 1-minute average: after two windows it has moved at least half of
 * the way the formula takes it with two active tasks.
 */
static void busy_threads_raise_load_average(struct ktest *t)
{
	static struct su_busy b[2];
	const unsigned long n = 2;
	KASSERT_TRUE(t, su_start_busy(t, &b[0], -1, "su_load/0"));
	KASSERT_TRUE(t, su_start_busy(t, &b[1], -1, "su_load/1"));

	KEXPECT_TRUE(t, su_wait_global_update());
	unsigned long a0 = READ_ONCE(avenrun[0]);
	KEXPECT_TRUE(t, su_wait_global_update());
	KEXPECT_TRUE(t, su_wait_global_update());
	unsigned long a2 = READ_ONCE(avenrun[0]);
	su_stop_busy(&b[0]);
	su_stop_busy(&b[1]);

	unsigned long want = calc_load(calc_load(a0, LOADAVG_DECAY_1, n * LOADAVG_ONE), LOADAVG_DECAY_1,
				       n * LOADAVG_ONE);
	su_note("avenrun[0]: %lu.%02lu -> %lu.%02lu (formula with %lu tasks: %lu.%02lu)", LOAD_INT(a0),
		  LOAD_FRAC(a0), LOAD_INT(a2), LOAD_FRAC(a2), n, LOAD_INT(want), LOAD_FRAC(want));
	if (want > a0)
		KEXPECT_GE(t, a2, a0 + (want - a0) / 2);
	KEXPECT_LE(t, a2, 64 * LOADAVG_ONE);
}

KTEST_SUITE(sched_loadavg, KTEST_CASE(calc_load_steps_by_the_formula), KTEST_CASE(decay_factors_and_fixed_power),
	    KTEST_CASE(catch_up_matches_single_steps), KTEST_CASE(fold_active_publishes_deltas),
	    KTEST_CASE(get_avenrun_offsets_and_shifts), KTEST_CASE(busy_threads_raise_load_average));

/* --- utilisation clamps ----------------------------------------------------------------------------------- */

static void bucket_ids_by_value(struct ktest *t)
{
	static const unsigned int cases[][2] = {
		{ 0, 0 }, { 204, 0 }, { 205, 1 }, { 409, 1 }, { 410, 2 }, { 614, 2 }, { 615, 3 }, { 819, 3 }, { 820, 4 }, { 1024, 4 },
	};
	for (const auto &c : cases)
		KEXPECT_EQ(t, uclamp_bucket_id(c[0]), c[1]);
}

/* A fake task's clamp records. */
struct su_uclamp_task {
	struct uclamp_se req[UCLAMP_CNT];
	struct uclamp_se eff[UCLAMP_CNT];
};

static void su_uclamp_task_init(struct su_uclamp_task *p, unsigned int min, unsigned int max)
{
	memset(p, 0, sizeof(*p));
	uclamp_se_set(&p->req[UCLAMP_MIN], min, true);
	uclamp_se_set(&p->req[UCLAMP_MAX], max, true);
}

static void su_uclamp_rq_init(struct rq *rq)
{
	memset(rq->uclamp, 0, sizeof(rq->uclamp));
	rq->uclamp[UCLAMP_MAX].value = 1024;
	rq->uclamp_flags = CLAMP_FLAG_IDLE_HOLD;
}

/*
 * The run queue's clamps are the maximum over its counted tasks; a departure recomputes from the
 * buckets, and the last departure holds the maximum until the next arrival replaces it.
 */
static void rq_aggregates_by_maximum(struct ktest *t)
{
	static struct rq rq;
	struct su_uclamp_task a, b, c, never;
	su_uclamp_rq_init(&rq);
	su_uclamp_task_init(&a, 0, 300);
	su_uclamp_task_init(&b, 100, 900);
	su_uclamp_task_init(&c, 50, 500);
	su_uclamp_task_init(&never, 700, 1024);

	uclamp_rq_inc_clamps(&rq, a.req, a.eff);
	KEXPECT_EQ(t, rq.uclamp[UCLAMP_MAX].value, 300U); /* the idle value was replaced */
	KEXPECT_EQ(t, rq.uclamp_flags & CLAMP_FLAG_IDLE_HOLD, 0U);
	uclamp_rq_inc_clamps(&rq, b.req, b.eff);
	KEXPECT_EQ(t, rq.uclamp[UCLAMP_MAX].value, 900U);
	KEXPECT_EQ(t, rq.uclamp[UCLAMP_MIN].value, 100U);
	KEXPECT_EQ(t, (unsigned long)rq.uclamp[UCLAMP_MAX].bucket[1].tasks, 1UL);
	KEXPECT_EQ(t, (unsigned long)rq.uclamp[UCLAMP_MAX].bucket[4].tasks, 1UL);
	KEXPECT_TRUE(t, b.eff[UCLAMP_MAX].active);

	/* Never counted: leaving changes nothing. */
	uclamp_rq_dec_clamps(&rq, never.eff);
	KEXPECT_EQ(t, rq.uclamp[UCLAMP_MAX].value, 900U);

	/* The minimums 0 and 100 share bucket 0: while a's remains, the bucket keeps saying 100. */
	uclamp_rq_dec_clamps(&rq, b.eff);
	KEXPECT_EQ(t, rq.uclamp[UCLAMP_MAX].value, 300U);
	KEXPECT_EQ(t, rq.uclamp[UCLAMP_MIN].value, 100U);
	KEXPECT_FALSE(t, b.eff[UCLAMP_MAX].active);

	uclamp_rq_dec_clamps(&rq, a.eff);
	KEXPECT_EQ(t, rq.uclamp[UCLAMP_MAX].value, 300U);
	KEXPECT_TRUE(t, rq.uclamp_flags & CLAMP_FLAG_IDLE_HOLD);
	KEXPECT_EQ(t, rq.uclamp[UCLAMP_MIN].value, 0U);

	uclamp_rq_inc_clamps(&rq, c.req, c.eff);
	KEXPECT_EQ(t, rq.uclamp[UCLAMP_MAX].value, 500U);
	KEXPECT_EQ(t, rq.uclamp[UCLAMP_MIN].value, 50U);
	uclamp_rq_dec_clamps(&rq, c.eff);

	/* Two tasks in one bucket: the bucket keeps the larger value while either remains. */
	struct su_uclamp_task d, e;
	su_uclamp_task_init(&d, 0, 1024);
	su_uclamp_task_init(&e, 0, 850);
	uclamp_rq_inc_clamps(&rq, d.req, d.eff);
	uclamp_rq_inc_clamps(&rq, e.req, e.eff);
	uclamp_rq_dec_clamps(&rq, d.eff);
	KEXPECT_EQ(t, rq.uclamp[UCLAMP_MAX].value, 1024U);
	uclamp_rq_dec_clamps(&rq, e.eff);
	KEXPECT_EQ(t, (unsigned long)rq.uclamp[UCLAMP_MAX].bucket[4].tasks, 0UL);
}

/*
 * The system limits: values above 1024 or a minimum above the maximum are refused and leave
 * both unchanged; accepted limits cap every task's effective clamp; counted values stay as counted.
 */
static void system_limits_cap_effective_values(struct ktest *t)
{
	struct su_uclamp_task p;
	su_uclamp_task_init(&p, 300, 1024);

	KEXPECT_EQ(t, sched_uclamp_sysctl_update(1024, 1025), -EINVAL);
	KEXPECT_EQ(t, sched_uclamp_sysctl_update(600, 500), -EINVAL);
	KEXPECT_EQ(t, sysctl_sched_uclamp_util_min, 1024U);
	KEXPECT_EQ(t, sysctl_sched_uclamp_util_max, 1024U);

	KEXPECT_EQ(t, sched_uclamp_sysctl_update(200, 800), 0);
	KEXPECT_TRUE(t, uclamp_is_used());
	KEXPECT_EQ(t, uclamp_eff_value_clamps(p.req, p.eff, UCLAMP_MIN), 200U);
	KEXPECT_EQ(t, uclamp_eff_value_clamps(p.req, p.eff, UCLAMP_MAX), 800U);
	su_uclamp_task_init(&p, 100, 600);
	KEXPECT_EQ(t, uclamp_eff_value_clamps(p.req, p.eff, UCLAMP_MIN), 100U);
	KEXPECT_EQ(t, uclamp_eff_value_clamps(p.req, p.eff, UCLAMP_MAX), 600U);

	/* Counted while the limits were in force: the counted value is what the task reports. */
	static struct rq rq;
	su_uclamp_rq_init(&rq);
	su_uclamp_task_init(&p, 900, 1024);
	uclamp_rq_inc_clamps(&rq, p.req, p.eff);
	KEXPECT_EQ(t, sched_uclamp_sysctl_update(1024, 1024), 0);
	KEXPECT_EQ(t, uclamp_eff_value_clamps(p.req, p.eff, UCLAMP_MIN), 200U);
	KEXPECT_EQ(t, uclamp_eff_value_clamps(p.req, p.eff, UCLAMP_MAX), 800U);
	uclamp_rq_dec_clamps(&rq, p.eff);
	KEXPECT_EQ(t, uclamp_eff_value_clamps(p.req, p.eff, UCLAMP_MIN), 900U);
	KEXPECT_EQ(t, uclamp_eff_value_clamps(p.req, p.eff, UCLAMP_MAX), 1024U);
}

/* A utilisation is clamped into the run queue's range; a minimum at or above the maximum wins. */
static void util_clamped_by_run_queue(struct ktest *t)
{
	static struct rq rq;
	struct su_uclamp_task a, b;
	su_uclamp_rq_init(&rq);
	su_uclamp_task_init(&a, 100, 300);
	uclamp_rq_inc_clamps(&rq, a.req, a.eff);
	KASSERT_TRUE(t, uclamp_is_used());

	KEXPECT_EQ(t, uclamp_util_with(&rq, 50, nullptr), 100UL);
	KEXPECT_EQ(t, uclamp_util_with(&rq, 200, nullptr), 200UL);
	KEXPECT_EQ(t, uclamp_util_with(&rq, 700, nullptr), 300UL);

	su_uclamp_task_init(&b, 400, 400);
	uclamp_rq_inc_clamps(&rq, b.req, b.eff);
	KEXPECT_EQ(t, uclamp_util_with(&rq, 50, nullptr), 400UL);
	KEXPECT_EQ(t, uclamp_util_with(&rq, 1000, nullptr), 400UL);
	uclamp_rq_dec_clamps(&rq, b.eff);
	uclamp_rq_dec_clamps(&rq, a.eff);
}

static int su_clamp_attr(struct task_struct *p, unsigned int min, unsigned int max)
{
	struct sched_attr attr;
	memset(&attr, 0, sizeof(attr));
	attr.size = sizeof(attr);
	attr.sched_policy = SCHED_NORMAL;
	attr.sched_flags = ATTR_FLAG_CLAMP_MIN | ATTR_FLAG_CLAMP_MAX | ATTR_FLAG_KEEP_PARAMS;
	attr.sched_util_min = min;
	attr.sched_util_max = max;
	return sched_setattr(p, &attr);
}

/* A CPU's maximum-clamp aggregate, read under its run-queue lock. */
struct su_max_view {
	unsigned long tasks;		/* tasks counted in the bucket of the value asked about */
	unsigned int bucket_value;	/* that bucket's value */
	unsigned int top_value;		/* the value of the highest bucket with tasks */
	unsigned int rq_value;		/* the CPU's maximum */
};

static struct su_max_view su_read_max(int cpu, unsigned int value)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;
	struct su_max_view v = {};

	rq_lock_irqsave(rq, &rf);
	const struct uclamp_rq *uc = &rq->uclamp[UCLAMP_MAX];
	v.tasks = uc->bucket[uclamp_bucket_id(value)].tasks;
	v.bucket_value = uc->bucket[uclamp_bucket_id(value)].value;
	for (int id = CLAMP_BUCKET_COUNT - 1; id >= 0; id--) {
		if (uc->bucket[id].tasks) {
			v.top_value = uc->bucket[id].value;
			break;
		}
	}
	v.rq_value = uc->value;
	rq_unlock_irqrestore(rq, &rf);
	return v;
}

/* Whether a dying task has been dequeued for the last time (its clamps no longer counted). */
static bool su_left_rq(struct task_struct *p)
{
	struct rq_flags rf;
	struct rq *rq = task_rq_lock(p, &rf);
	bool gone = p->exit_state && !p->on_rq && !p->uclamp[UCLAMP_MAX].active;
	task_rq_unlock(rq, p, &rf);
	return gone;
}

/*
 * Clamp requests through sched_setattr on live threads: out-of-order or oversized clamps are
 * refused, accepted ones become the task's effective values, and a CPU's maximum follows its
 * runnable clamped threads as they come and go. Real-time tasks default to a full boost.
 */
static void task_clamps_through_setattr(struct ktest *t)
{
	static struct su_busy lo, hi;
	int cpu = su_other_cpu();

	if (!su_start_busy(t, &lo, cpu, "su_clamp_lo"))
		return;
	{
		KEXPECT_EQ(t, su_clamp_attr(lo.task, 600, 300), -EINVAL);
		KEXPECT_EQ(t, su_clamp_attr(lo.task, 0, 1025), -EINVAL);
		KEXPECT_EQ(t, su_clamp_attr(lo.task, 100, 300), 0);
		KEXPECT_EQ(t, uclamp_eff_value(lo.task, UCLAMP_MIN), 100U);
		KEXPECT_EQ(t, uclamp_eff_value(lo.task, UCLAMP_MAX), 300U);
		KEXPECT_TRUE(t, task_uclamp_req(lo.task)[UCLAMP_MAX].user_defined);

		if (su_start_busy(t, &hi, cpu, "su_clamp_hi")) {
			/* Real-time tasks run fully boosted unless they asked otherwise. */
			struct sched_param sp = { 10 };
			KEXPECT_EQ(t, sched_setscheduler(hi.task, SCHED_FIFO, &sp), 0);
			KEXPECT_EQ(t, uclamp_eff_value(hi.task, UCLAMP_MIN), 1024U);
			sp.sched_priority = 0;
			KEXPECT_EQ(t, sched_setscheduler(hi.task, SCHED_NORMAL, &sp), 0);
			KEXPECT_EQ(t, uclamp_eff_value(hi.task, UCLAMP_MIN), 0U);
			sp.sched_priority = 10;
			KEXPECT_EQ(t, sched_setscheduler(lo.task, SCHED_FIFO, &sp), 0);
			KEXPECT_EQ(t, uclamp_eff_value(lo.task, UCLAMP_MIN), 100U); /* user-defined: kept */
			sp.sched_priority = 0;
			KEXPECT_EQ(t, sched_setscheduler(lo.task, SCHED_NORMAL, &sp), 0);

			/*
			 * The CPU's maximum is read under its run-queue lock, against the buckets: other
			 * threads with the default maximum may be queued there at any moment, so the
			 * checks name what lo and hi contribute rather than a total. The observer may
			 * share the CPU: its own maximum stays below lo's bucket meanwhile.
			 */
			KEXPECT_EQ(t, su_clamp_attr(current, 0, 200), 0);
			KEXPECT_EQ(t, su_clamp_attr(hi.task, 0, 900), 0);
			struct su_max_view v = su_read_max(cpu, 900);
			KEXPECT_GE(t, v.tasks, 1UL);
			KEXPECT_GE(t, v.bucket_value, 900U);
			KEXPECT_EQ(t, v.rq_value, v.top_value);
			KEXPECT_GE(t, v.rq_value, 900U);

			/* hi gone for good (dequeued as it died): only lo is left in its bucket. */
			struct task_struct *gone = hi.task;
			get_task_struct(gone);
			su_stop_busy(&hi);
			while (!su_left_rq(gone))
				sched_test_relax();
			put_task_struct(gone);
			v = su_read_max(cpu, 300);
			KEXPECT_EQ(t, v.tasks, 1UL);
			KEXPECT_EQ(t, v.bucket_value, 300U);
			KEXPECT_EQ(t, v.rq_value, v.top_value);
			KEXPECT_GE(t, v.rq_value, 300U);
			KEXPECT_EQ(t, su_clamp_attr(current, 0, 1024), 0);
		}
	}
	su_stop_busy(&lo);
}

KTEST_SUITE(sched_uclamp, KTEST_CASE(bucket_ids_by_value), KTEST_CASE(rq_aggregates_by_maximum),
	    KTEST_CASE(system_limits_cap_effective_values), KTEST_CASE(util_clamped_by_run_queue),
	    KTEST_CASE(task_clamps_through_setattr));

/* --- membarrier ----------------------------------------------------------------------------------------- */

/* Commands and flags are checked; a caller without an address space is never registered. */
static void membarrier_validates_commands(struct ktest *t)
{
	static const struct {
		int cmd;
		unsigned int flags;
		long want;
	} cases[] = {
		{ MEMBARRIER_CMD_QUERY, 0, 0x7f },
		{ MEMBARRIER_CMD_QUERY, 1, -EINVAL },
		{ 3, 0, -EINVAL },
		{ 128, 0, -EINVAL },
		{ -1, 0, -EINVAL },
		{ MEMBARRIER_CMD_GLOBAL, 0, 0 },
		{ MEMBARRIER_CMD_GLOBAL, 2, -EINVAL },
		{ MEMBARRIER_CMD_GLOBAL_EXPEDITED, 0, 0 },
		{ MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, -EPERM },
		{ MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE, 0, -EPERM },
		{ MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, -EINVAL },
		{ MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED, 0, -EINVAL },
	};
	for (const auto &c : cases) {
		su_note("membarrier(%d, %u)", c.cmd, c.flags);
		KEXPECT_EQ(t, sys_membarrier(c.cmd, c.flags), c.want);
	}
}

static void su_clear_rq_membarrier_state(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		WRITE_ONCE(cpu_rq(cpu)->membarrier_state, 0);
}

/*
 * Registration, with the kernel threads' (empty) address space standing in for a process's:
 * the expedited commands need it, the registration reaches this CPU's run queue, registering
 * again is a no-op, and the sync-core variant has its own registration.
 */
static void membarrier_registration_gates_expedited(struct ktest *t)
{
	atomic_t state = ATOMIC_INIT(0);
	struct membarrier_target target = { .mm = nullptr, .state = &state, .users = 2 };

	KEXPECT_EQ(t, membarrier_cmd(MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, &target), -EPERM);
	KEXPECT_EQ(t, membarrier_cmd(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, &target), 0L);
	KEXPECT_EQ(t, atomic_read(&state),
		   MEMBARRIER_STATE_PRIVATE_EXPEDITED | MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY);
	KEXPECT_EQ(t, READ_ONCE(this_rq()->membarrier_state) & MEMBARRIER_STATE_PRIVATE_EXPEDITED,
		   MEMBARRIER_STATE_PRIVATE_EXPEDITED);
	KEXPECT_EQ(t, membarrier_cmd(MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, &target), 0L);
	KEXPECT_EQ(t, membarrier_cmd(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, &target), 0L);

	KEXPECT_EQ(t, membarrier_cmd(MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE, 0, &target), -EPERM);
	KEXPECT_EQ(t, membarrier_cmd(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE, 0, &target), 0L);
	KEXPECT_TRUE(t, atomic_read(&state) & MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE_READY);
	KEXPECT_TRUE(t, atomic_read(&state) & MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE);
	KEXPECT_EQ(t, membarrier_cmd(MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE, 0, &target), 0L);

	/* Global registration; the barrier skips CPUs that run kernel threads. */
	KEXPECT_EQ(t, membarrier_cmd(MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED, 0, &target), 0L);
	KEXPECT_TRUE(t, atomic_read(&state) & MEMBARRIER_STATE_GLOBAL_EXPEDITED_READY);
	KEXPECT_EQ(t, membarrier_cmd(MEMBARRIER_CMD_GLOBAL_EXPEDITED, 0, &target), 0L);

	/* A single user needs no interrupts; still registered. */
	target.users = 1;
	KEXPECT_EQ(t, membarrier_cmd(MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, &target), 0L);

	/* Exec drops this CPU's copy. */
	membarrier_exec_mmap(nullptr);
	KEXPECT_EQ(t, READ_ONCE(this_rq()->membarrier_state), 0);
	su_clear_rq_membarrier_state();
}

/* While busy threads run elsewhere, the expedited barriers interrupt them and return. */
static void membarrier_expedited_with_busy_cpus(struct ktest *t)
{
	static struct su_busy b[3];
	atomic_t state = ATOMIC_INIT(0);
	struct membarrier_target target = { .mm = nullptr, .state = &state, .users = 4 };
	unsigned int n = 0;
	unsigned int cpu;

	for_each_online_cpu(cpu) {
		if ((int)cpu == smp_processor_id() || n == 3)
			continue;
		if (!su_start_busy(t, &b[n], (int)cpu, "su_mb"))
			break;
		n++;
	}
	KEXPECT_EQ(t, membarrier_cmd(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE, 0, &target), 0L);
	KEXPECT_EQ(t, membarrier_cmd(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, &target), 0L);
	for (int i = 0; i < 100; i++) {
		KEXPECT_EQ(t, membarrier_cmd(MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, &target), 0L);
		KEXPECT_EQ(t, membarrier_cmd(MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE, 0, &target), 0L);
		KEXPECT_EQ(t, membarrier_cmd(MEMBARRIER_CMD_GLOBAL_EXPEDITED, 0, &target), 0L);
		/* Each command waits for every busy CPU: a loaded host makes the loop long. */
		cond_resched();
	}
	/* The registration reached the run queues of the CPUs running the busy threads. */
	for (unsigned int i = 0; i < n; i++)
		KEXPECT_TRUE(t, READ_ONCE(task_rq(b[i].task)->membarrier_state) & MEMBARRIER_STATE_PRIVATE_EXPEDITED);
	for (unsigned int i = 0; i < n; i++)
		su_stop_busy(&b[i]);
	su_clear_rq_membarrier_state();
}

KTEST_SUITE(sched_membarrier, KTEST_CASE(membarrier_validates_commands),
	    KTEST_CASE(membarrier_registration_gates_expedited), KTEST_CASE(membarrier_expedited_with_busy_cpus));

/* --- schedutil ------------------------------------------------------------------------------------------- */

struct su_driver {
	atomic_t fast_calls;
	atomic_t target_calls;
	unsigned int last;
};
static struct su_driver su_drv;

static unsigned int su_fast_switch(struct cpufreq_policy *policy, unsigned int freq)
{
	atomic_inc(&su_drv.fast_calls);
	WRITE_ONCE(su_drv.last, freq);
	return freq;
}

static int su_target(struct cpufreq_policy *policy, unsigned int freq, unsigned int relation)
{
	atomic_inc(&su_drv.target_calls);
	WRITE_ONCE(su_drv.last, freq);
	policy->cur = freq;
	return 0;
}

static void su_policy_init(struct cpufreq_policy *policy, unsigned int cpu)
{
	memset(policy, 0, sizeof(*policy));
	cpumask_set_cpu(cpu, &policy->cpus);
	cpumask_set_cpu(cpu, &policy->related_cpus);
	policy->cur = 2000000;
	policy->min = 500000;
	policy->max = 3000000;
}

/* The next frequency has 25% headroom over the utilisation, is cached, and stays within the limits. */
static void next_freq_formula_and_cache(struct ktest *t)
{
	static struct cpufreq_policy policy;
	static struct sugov_policy sg;
	su_policy_init(&policy, 0);
	memset(&sg, 0, sizeof(sg));
	sg.policy = &policy;

	KEXPECT_EQ(t, map_util_freq(512, 2000000, 1024), 1250000UL);
	KEXPECT_EQ(t, get_next_freq(&sg, 512, 1024), 1250000U);
	KEXPECT_EQ(t, sg.cached_raw_freq, 1250000U);

	/* Same raw result: the previous request stands, without resolving again. */
	sg.next_freq = 1111111;
	KEXPECT_EQ(t, get_next_freq(&sg, 512, 1024), 1111111U);
	sg.need_freq_update = true;
	KEXPECT_EQ(t, get_next_freq(&sg, 512, 1024), 1250000U);
	KEXPECT_FALSE(t, sg.need_freq_update);

	/* Resolution respects the limits. */
	KEXPECT_EQ(t, get_next_freq(&sg, 1024, 1024), 2500000U);
	policy.cur = 3000000;
	KEXPECT_EQ(t, get_next_freq(&sg, 1024, 1024), 3000000U);
	KEXPECT_EQ(t, get_next_freq(&sg, 10, 1024), 500000U);
}

/* Consecutive I/O waits double the boost up to full scale; without them it halves away. */
static void iowait_boost_doubles_and_decays(struct ktest *t)
{
	struct sugov_cpu sg_cpu;
	memset(&sg_cpu, 0, sizeof(sg_cpu));
	u64 now = 1000 * MS;
	static const unsigned int rising[] = { 128, 256, 512, 1024, 1024 };

	for (unsigned int want : rising) {
		sugov_iowait_boost(&sg_cpu, now, UTIL_UPDATE_IOWAIT);
		sugov_iowait_boost(&sg_cpu, now, UTIL_UPDATE_IOWAIT); /* pending: no second doubling */
		sg_cpu.last_update = now;
		KEXPECT_EQ(t, sg_cpu.iowait_boost, want);
		KEXPECT_EQ(t, sugov_iowait_apply(&sg_cpu, now, 0, 1024), (unsigned long)want);
		now += 1 * MS;
	}

	static const unsigned int falling[] = { 512, 256, 128 };
	for (unsigned int want : falling) {
		sugov_iowait_boost(&sg_cpu, now, 0);
		sg_cpu.last_update = now;
		KEXPECT_EQ(t, sugov_iowait_apply(&sg_cpu, now, 100, 1024), (unsigned long)want);
		now += 1 * MS;
	}
	sg_cpu.last_update = now;
	KEXPECT_EQ(t, sugov_iowait_apply(&sg_cpu, now, 100, 1024), 100UL); /* 64 is below the minimum */
	KEXPECT_EQ(t, sg_cpu.iowait_boost, 0U);

	/* More than a tick since the last update: the boost restarts from the minimum. */
	sugov_iowait_boost(&sg_cpu, now, UTIL_UPDATE_IOWAIT);
	sg_cpu.last_update = now;
	sugov_iowait_apply(&sg_cpu, now, 0, 1024);
	sugov_iowait_boost(&sg_cpu, now + 1 * MS, UTIL_UPDATE_IOWAIT);
	KEXPECT_EQ(t, sg_cpu.iowait_boost, 256U);
	sg_cpu.last_update = now + 1 * MS;
	sugov_iowait_boost(&sg_cpu, now + 10 * MS, UTIL_UPDATE_IOWAIT);
	KEXPECT_EQ(t, sg_cpu.iowait_boost, 128U);
	KEXPECT_TRUE(t, sg_cpu.iowait_boost_pending);
	/* And is dropped when a computation comes more than a tick late. */
	sg_cpu.last_update = now + 10 * MS;
	KEXPECT_EQ(t, sugov_iowait_apply(&sg_cpu, now + 20 * MS, 5, 1024), 5UL);
	KEXPECT_EQ(t, sg_cpu.iowait_boost, 0U);
}

/* Decisions come at most once per rate limit, except right after a change of limits; other CPUs may not decide. */
static void rate_limit_rules(struct ktest *t)
{
	static struct cpufreq_policy policy;
	static struct sugov_policy sg;
	unsigned long flags;

	local_irq_save(flags); /* this CPU stays this CPU */
	su_policy_init(&policy, (unsigned int)smp_processor_id());
	memset(&sg, 0, sizeof(sg));
	sg.policy = &policy;
	sg.freq_update_delay_ns = 10 * MS;
	sg.last_freq_update_time = 100 * MS;

	KEXPECT_FALSE(t, sugov_should_update_freq(&sg, 105 * MS));
	KEXPECT_TRUE(t, sugov_should_update_freq(&sg, 110 * MS));
	sg.limits_changed = true;
	KEXPECT_TRUE(t, sugov_should_update_freq(&sg, 101 * MS));
	KEXPECT_FALSE(t, sg.limits_changed);
	KEXPECT_TRUE(t, sg.need_freq_update);
	sg.freq_update_delay_ns = 0;
	KEXPECT_TRUE(t, sugov_should_update_freq(&sg, 100 * MS));

	cpumask_clear(&policy.cpus);
	cpumask_set_cpu((unsigned int)smp_processor_id() + 1, &policy.cpus);
	sg.limits_changed = true;
	KEXPECT_FALSE(t, sugov_should_update_freq(&sg, 200 * MS));
	local_irq_restore(flags);

	struct sugov_tunables tun;
	char buf[16];
	INIT_LIST_HEAD(&tun.policy_list);
	list_add(&sg.tunables_hook, &tun.policy_list);
	tun.rate_limit_us = 500;
	KEXPECT_EQ(t, rate_limit_us_store(&tun, "abc", 3), (ssize_t)-EINVAL);
	KEXPECT_EQ(t, tun.rate_limit_us, 500U);
	KEXPECT_EQ(t, rate_limit_us_store(&tun, "2000\n", 5), (ssize_t)5);
	KEXPECT_EQ(t, sg.freq_update_delay_ns, (s64)2000000);
	KEXPECT_EQ(t, rate_limit_us_show(&tun, buf), (ssize_t)5);
	KEXPECT_STREQ(t, buf, "2000\n");
}

/*
 * The governor on a fake one-CPU policy of this CPU: the fair class's hook calls switch the
 * frequency directly with a fast-switching driver, or through the worker thread without one.
 */
static void governor_follows_the_scheduler(struct ktest *t)
{
	static struct cpufreq_policy policy;
	static struct su_busy b;
	unsigned int cpu = (unsigned int)smp_processor_id();

	for (int mode = 0; mode < 2; mode++) {
		su_policy_init(&policy, cpu);
		memset(&su_drv, 0, sizeof(su_drv));
		if (mode == 0) {
			policy.fast_switch_possible = true;
			policy.fast_switch = su_fast_switch;
		} else {
			policy.target = su_target;
		}
		policy.transition_delay_us = 1000;
		KASSERT_EQ(t, sugov_init(&policy), 0);
		KEXPECT_EQ(t, sugov_init(&policy), -EBUSY);
		KEXPECT_EQ(t, policy.fast_switch_enabled, mode == 0);
		struct sugov_policy *sg = (struct sugov_policy *)policy.governor_data;
		KEXPECT_EQ(t, mode == 1, sg->thread != nullptr);
		if (sg->thread)
			KEXPECT_EQ(t, sg->thread->policy, (unsigned int)SCHED_DEADLINE);
		KEXPECT_EQ(t, sugov_start(&policy), 0);

		/* A busy thread on this CPU moves its utilisation. */
		if (su_start_busy(t, &b, (int)cpu, "su_sugov")) {
			atomic_t *calls = mode == 0 ? &su_drv.fast_calls : &su_drv.target_calls;
			KEXPECT_TRUE(t, sched_test_wait_for(atomic_read(calls) > 0, 5000));
			su_stop_busy(&b);
		}
		unsigned int last = READ_ONCE(su_drv.last);
		KEXPECT_TRUE(t, last >= policy.min && last <= policy.max);

		/* Lowered limits move the frequency at once without fast switching. */
		if (mode == 1) {
			policy.max = policy.min;
			sugov_limits(&policy);
			KEXPECT_EQ(t, policy.cur, policy.min);
		}
		sugov_stop(&policy);
		sugov_exit(&policy);
		KEXPECT_TRUE(t, policy.governor_data == nullptr);
		KEXPECT_TRUE(t, per_cpu(cpufreq_update_util_data, cpu) == nullptr);
	}
}

KTEST_SUITE(sched_schedutil, KTEST_CASE(next_freq_formula_and_cache), KTEST_CASE(iowait_boost_doubles_and_decays),
	    KTEST_CASE(rate_limit_rules), KTEST_CASE(governor_follows_the_scheduler));
