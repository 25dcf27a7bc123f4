/*
 * Tickless idle on the running system: sleeps on an idle CPU end on time, an idle CPU's tick
 * really stops when tickless mode is on (and never when it is off), and jiffies keep following
 * the clock across stopped ticks and across long interrupts-off windows.
 */
#include <quarn/ktest.h>
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/kthread.h>
#include <quarn/completion.h>
#include <quarn/cpumask.h>
#include <quarn/delay.h>
#include <quarn/jiffies.h>
#include <quarn/timekeeping.h>
#include <quarn/tick.h>
#include <quarn/percpu.h>
#include <asm/hardirq.h>
#include <asm/irqflags.h>
#include <quarn/printk.h>

namespace {

/*
 * jiffies and the monotonic clock read together, just after jiffies moved: then jiffies are
 * fresh (a jiffies value read long after its tick, while the duty CPU's virtual CPU is held up
 * by the host, makes every interval measured from it look wrong). Retried while a jiffies
 * update slips in between the two reads.
 */
struct clock_pair {
	unsigned long j;
	ktime_t t;
};

clock_pair read_pair()
{
	clock_pair p;
	unsigned long j0 = jiffies;
	ktime_t limit = ktime_get() + 20 * NSEC_PER_MSEC;
	while (jiffies == j0 && ktime_get() < limit)
		cpu_relax();
	for (int tries = 0; tries < 10; tries++) {
		unsigned long flags;
		local_irq_save(flags);
		p.j = jiffies;
		p.t = ktime_get();
		bool same = jiffies == p.j;
		local_irq_restore(flags);
		if (same)
			break;
	}
	return p;
}

/* How far jiffies moved from what the clock says they should have, in ticks. */
long jiffies_lag(const clock_pair &a, const clock_pair &b)
{
	long by_clock = (long)((b.t - a.t) / (s64)TICK_NSEC);
	return by_clock - (long)(b.j - a.j);
}

long labs_(long v) { return v < 0 ? -v : v; }

/*
 * The lag since a, read now and, if it is off, twice more a little later: a virtual CPU stopped
 * between a tick and the reading makes it look off for a moment, a real loss stays.
 */
long settled_lag(const clock_pair &a)
{
	long best = LONG_MAX;
	for (int tries = 0; tries < 3 && best > 2; tries++) {
		if (tries)
			msleep(10);
		long lag = labs_(jiffies_lag(a, read_pair()));
		if (lag < best)
			best = lag;
	}
	return best;
}

/* The CPU that is watched while idle: the last online one (CPU 0 alone on one CPU). */
int idle_target_cpu()
{
	int cpu, last = 0;
	for_each_online_cpu(cpu)
		last = cpu;
	return last;
}

struct sleep_job {
	unsigned int ms;
	ktime_t slept;
	clock_pair start;
	int ran_on;
	struct completion done;
};

void timed_sleep(sleep_job *job)
{
	clock_pair a = read_pair();
	msleep(job->ms);
	clock_pair b = read_pair();
	job->slept = b.t - a.t;
	job->start = a;
	job->ran_on = (int)smp_processor_id();
}

int sleep_worker(void *data)
{
	sleep_job *job = (sleep_job *)data;
	timed_sleep(job);
	complete(&job->done);
	return 0;
}

/* Runs the sleep on cpu: in this thread when it is ours, else in a thread bound there. */
bool sleep_on(struct ktest *t, int cpu, sleep_job *job)
{
	init_completion(&job->done);
	job->ran_on = -1;
	if (cpu == (int)smp_processor_id()) {
		timed_sleep(job);
		return true;
	}
	struct task_struct *tsk = kthread_create_on_cpu(sleep_worker, job, (unsigned int)cpu, "nohzsleep/%u");
	if (IS_ERR(tsk)) {
		ktest_fail(t, __FILE__, __LINE__, "no sleeper thread for CPU %d", cpu);
		return false;
	}
	get_task_struct(tsk);
	wake_up_process(tsk);
	wait_for_completion(&job->done);
	kthread_stop(tsk);
	put_task_struct(tsk);
	return true;
}

} // namespace

/*
 * A 100 ms sleep on an idle CPU lasts at least 100 ms and ends well within a second, and jiffies
 * moved with the clock meanwhile. Up to three tries each, since the host may hold up a virtual
 * CPU while an interval is being measured; a real fault fails every try.
 */
static void idle_sleep_ends_on_time(struct ktest *t)
{
	int cpus[2] = { 0, idle_target_cpu() };
	for (int i = 0; i < (cpus[1] != 0 ? 2 : 1); i++) {
		sleep_job job;
		long lag = 0;
		bool ok = false;
		for (int attempt = 0; attempt < 3 && !ok; attempt++) {
			job.ms = 100;
			if (!sleep_on(t, cpus[i], &job))
				return;
			lag = settled_lag(job.start);
			ok = job.ran_on == cpus[i] && job.slept >= (ktime_t)100 * NSEC_PER_MSEC &&
			     job.slept <= (ktime_t)NSEC_PER_SEC && lag <= 2;
			pr_info("nohz_idle: CPU%d slept %lld us, jiffies off by %ld\n", cpus[i],
				(long long)(job.slept / NSEC_PER_USEC), lag);
		}
		KEXPECT_EQ(t, job.ran_on, cpus[i]);
		KEXPECT_GE(t, job.slept, (ktime_t)100 * NSEC_PER_MSEC);
		KEXPECT_LE(t, job.slept, (ktime_t)NSEC_PER_SEC);
		KEXPECT_LE(t, lag, 2L);
	}
}

/*
 * Half a second of idleness on the watched CPU. With tickless mode on, the tick is seen stopped
 * and the CPU takes far fewer timer interrupts than the HZ/2 ticks of the period; with it off,
 * the tick is never stopped. Either way jiffies come back in step with the clock.
 */
static void idle_tick_stops_when_tickless(struct ktest *t)
{
	const int cpu = idle_target_cpu();
	const bool self = cpu == (int)smp_processor_id();
	struct tick_sched *ts = tick_get_tick_sched(cpu);
	const bool tickless = tick_nohz_enabled;

	/* The switch to one-shot operation waits for a clock source valid for it (seconds at most). */
	for (int i = 0; tickless && i < 500 && READ_ONCE(ts->nohz_mode) == NOHZ_MODE_INACTIVE; i++)
		msleep(10);
	KEXPECT_EQ(t, READ_ONCE(ts->nohz_mode) != NOHZ_MODE_INACTIVE, tickless);
	KEXPECT_EQ(t, tick_nohz_active != 0, tickless);

	unsigned long sleeps = 0;
	unsigned int irqs = 0, seen_stopped = 0;
	long lag = 0;
	bool ok = false;
	/* Up to three windows: the host may hold up a virtual CPU in one of them. */
	for (int attempt = 0; attempt < 3 && !ok; attempt++) {
		unsigned long sleeps0 = READ_ONCE(ts->idle_sleeps);
		unsigned int irqs0 = READ_ONCE(per_cpu(irq_stat, cpu).apic_timer_irqs);
		clock_pair a = read_pair();
		seen_stopped = 0;
		if (self) {
			msleep(500);
		} else {
			for (int i = 0; i < 10; i++) {
				msleep(50);
				seen_stopped += tick_nohz_tick_stopped_cpu(cpu) ? 1 : 0;
			}
		}
		clock_pair b = read_pair();
		sleeps = READ_ONCE(ts->idle_sleeps) - sleeps0;
		irqs = READ_ONCE(per_cpu(irq_stat, cpu).apic_timer_irqs) - irqs0;
		lag = settled_lag(a);
		pr_info("nohz_idle: CPU%d over %lld ms: %u timer interrupts, %lu tickless sleeps, seen stopped %u/10, jiffies off by %ld\n",
			cpu, (long long)((b.t - a.t) / NSEC_PER_MSEC), irqs, sleeps, seen_stopped, lag);
		if (tickless)
			ok = (sleeps > 0 || seen_stopped > 0) && irqs < HZ / 8;
		else
			ok = sleeps == 0 && seen_stopped == 0;
		ok = ok && lag <= 2;
	}

	if (tickless) {
		/* A CPU with nothing to wake it stays in one stopped sleep for the whole window. */
		KEXPECT_TRUE(t, sleeps > 0 || seen_stopped > 0);
		KEXPECT_LT(t, irqs, (unsigned int)(HZ / 8));
	} else {
		KEXPECT_EQ(t, sleeps, 0UL);
		KEXPECT_EQ(t, seen_stopped, 0U);
		KEXPECT_FALSE(t, tick_nohz_tick_stopped_cpu(cpu));
	}
	KEXPECT_LE(t, lag, 2L);
}

/*
 * 50 ms with interrupts off on this CPU (the jiffies duty CPU in periodic mode): the ticks that
 * could not be taken meanwhile are not lost, jiffies stay within a couple of ticks of the clock.
 * Best of three, so that one stall of the virtual CPU while sampling cannot fail it; a lost-tick
 * fault loses the ticks on every try.
 */
static void jiffies_follow_clock_after_irqs_off(struct ktest *t)
{
	long best = LONG_MAX;
	for (int attempt = 0; attempt < 3 && best > 2; attempt++) {
		clock_pair a = read_pair();
		unsigned long flags;
		local_irq_save(flags);
		mdelay(50);
		local_irq_restore(flags);
		/* Let the ticks after the window come in. */
		msleep(20);
		clock_pair b = read_pair();
		long lag = settled_lag(a);
		pr_info("nohz_idle: try %d: %lld ms, jiffies +%lu, off by %ld\n", attempt,
			(long long)((b.t - a.t) / NSEC_PER_MSEC), b.j - a.j, jiffies_lag(a, b));
		if (lag < best)
			best = lag;
	}
	KEXPECT_LE(t, best, 2L);
}

KTEST_SUITE(nohz_idle, KTEST_CASE(idle_sleep_ends_on_time), KTEST_CASE(idle_tick_stops_when_tickless),
	    KTEST_CASE(jiffies_follow_clock_after_irqs_off));
