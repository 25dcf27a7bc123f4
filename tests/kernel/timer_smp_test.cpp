/*
 * Timers and clocks across CPUs: deleting a timer synchronously while its callback runs on
 * another CPU waits for the callback and leaves it disarmed even when it re-arms itself, and
 * the monotonic clock read on different CPUs never goes backwards, and a step of the real-time
 * clock reaches every CPU's high-resolution timer bases.
 */
#include <quarn/ktest.h>
#include <quarn/timer.h>
#include <quarn/timekeeping.h>
#include <quarn/hrtimer.h>
#include <quarn/jiffies.h>
#include <quarn/kthread.h>
#include <quarn/completion.h>
#include <quarn/sched.h>
#include <quarn/smp.h>
#include <quarn/cpumask.h>
#include <quarn/delay.h>
#include <quarn/atomic.h>
#include <quarn/err.h>

namespace {

struct slow_timer {
	struct timer_list timer;
	atomic_t entered;
	atomic_t left;
	atomic_t runs;
	int cpu;
};

slow_timer slow;

/* Holds its CPU for 50 ms and re-arms itself: the worst case for a synchronous delete. */
void slow_fn(struct timer_list *t)
{
	slow_timer *s = container_of(t, slow_timer, timer);
	s->cpu = (int)smp_processor_id();
	atomic_inc(&s->runs);
	atomic_inc(&s->entered);
	mdelay(50);
	mod_timer(&s->timer, jiffies + 1);
	atomic_inc(&s->left);
}

int other_cpu(void)
{
	unsigned int cpu;
	for_each_online_cpu(cpu)
		if ((int)cpu != (int)smp_processor_id())
			return (int)cpu;
	return -1;
}

} // namespace

static void del_timer_sync_waits_for_running_callback(struct ktest *t)
{
	int cpu = other_cpu();
	if (cpu < 0)
		return;
	memset(&slow, 0, sizeof(slow));
	timer_setup(&slow.timer, slow_fn, 0);
	slow.timer.expires = jiffies + 2;
	add_timer_on(&slow.timer, cpu);

	/* Catch the callback in the middle of a run on the other CPU, a few times over. */
	for (int round = 0; round < 3; round++) {
		int seen = atomic_read(&slow.entered);
		unsigned long deadline = jiffies + 5 * HZ;
		while (atomic_read(&slow.entered) == seen && time_before(jiffies, deadline))
			cpu_relax();
		KASSERT_NE(t, atomic_read(&slow.entered), seen);
		if (round < 2) {
			/* Let it finish and re-arm; the next round catches a later run. */
			while (atomic_read(&slow.left) <= seen && time_before(jiffies, deadline))
				cond_resched();
			continue;
		}
		/* The callback is (most likely) inside its 50 ms on the other CPU now. */
		del_timer_sync(&slow.timer);
		KEXPECT_EQ(t, atomic_read(&slow.left), atomic_read(&slow.entered));
	}
	KEXPECT_EQ(t, slow.cpu, cpu);
	KEXPECT_FALSE(t, timer_pending(&slow.timer));

	/* Deleted for good: the re-arm made inside the last run did not survive. */
	int runs = atomic_read(&slow.runs);
	msleep(100);
	KEXPECT_EQ(t, atomic_read(&slow.runs), runs);
}

namespace {

constexpr int mono_reads = 20000;

struct mono_state {
	atomic64_t latest;	/* the largest reading published by any CPU */
	atomic_t backwards;
	atomic_t done;
	struct completion finished;
};

mono_state mono;

/*
 * Each reading is taken after loading the largest one published so far, possibly by another
 * CPU: a clock that is monotonic across CPUs never reads below it.
 */
int mono_reader(void *arg)
{
	for (int i = 0; i < mono_reads; i++) {
		s64 seen = atomic64_read(&mono.latest);
		smp_rmb();
		s64 now = ktime_get();
		if (now < seen)
			atomic_inc(&mono.backwards);
		s64 cur = atomic64_read(&mono.latest);
		while (cur < now) {
			s64 old = atomic64_cmpxchg(&mono.latest, cur, now);
			if (old == cur)
				break;
			cur = old;
		}
		if ((i & 255) == 0)
			cond_resched();
	}
	if (atomic_inc_return(&mono.done) == (int)num_online_cpus())
		complete(&mono.finished);
	return 0;
}

} // namespace

static void monotonic_clock_across_cpus(struct ktest *t)
{
	memset(&mono, 0, sizeof(mono));
	init_completion(&mono.finished);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct task_struct *k = kthread_create_on_cpu(mono_reader, nullptr, cpu, "mono/%u");
		KASSERT_FALSE(t, IS_ERR(k));
		wake_up_process(k);
	}
	KASSERT_NE(t, wait_for_completion_timeout(&mono.finished, msecs_to_jiffies(60000)), 0UL);
	KEXPECT_EQ(t, atomic_read(&mono.backwards), 0);
}

/*
 * Each CPU's timer bases cache the real-time offset and program their clock-event device from
 * it. After a step of the clock returns, every CPU in high-resolution mode must hold the
 * timekeeper's new offset and clock-change sequence: a CPU left stale keeps an absolute
 * real-time timer armed for the old time until its next interrupt, which an idle tickless CPU
 * may not take for seconds.
 */
static int stale_bases(struct ktest *t, const char *when, int *checked)
{
	unsigned int seq = ~0U;
	ktime_t real, boot, tai;
	unsigned int cpu;
	int stale = 0;

	ktime_get_update_offsets_now(&seq, &real, &boot, &tai);
	*checked = 0;
	for_each_online_cpu(cpu) {
		struct hrtimer_cpu_base *b = &per_cpu(hrtimer_bases, cpu);

		if (!b->hres_active)
			continue;
		(*checked)++;
		unsigned int b_seq = READ_ONCE(b->clock_was_set_seq);
		ktime_t b_real = READ_ONCE(b->clock_base[HRTIMER_BASE_REALTIME].offset);
		if (b_seq != seq || b_real != real) {
			stale++;
			ktest_fail(t, __FILE__, __LINE__, "%s: CPU %u has sequence %u offset %lld, clock %u %lld",
				   when, cpu, b_seq, (long long)b_real, seq, (long long)real);
		}
	}
	return stale;
}

static void clock_step_reaches_every_cpu(struct ktest *t)
{
	const struct timespec64 forward = { 1, 0 }, back = { -1, 0 };
	int checked;

	KASSERT_EQ(t, timekeeping_inject_offset(&forward), 0);
	KEXPECT_EQ(t, stale_bases(t, "after the step forward", &checked), 0);
	KASSERT_EQ(t, timekeeping_inject_offset(&back), 0);
	KEXPECT_EQ(t, stale_bases(t, "after the step back", &checked), 0);
	/* Every CPU runs in high-resolution mode here, or the test proves nothing. */
	KEXPECT_EQ(t, checked, (int)num_online_cpus());
}


/*
 * A timer armed on an idle CPU goes to a busy one of its domains so the idle CPU's tick can
 * stay off; a busy CPU keeps its own. (A stand-in once always answered the calling CPU.)
 */
struct nohz_target_probe {
	int cpu_was_idle;
	int target;
};

static void probe_nohz_target(void *info)
{
	auto *p = static_cast<struct nohz_target_probe *>(info);
	p->cpu_was_idle = idle_cpu(smp_processor_id());
	p->target = get_nohz_timer_target();
}

static void nohz_timer_target_prefers_busy_cpu(struct ktest *t)
{
	int self = smp_processor_id();
	KASSERT_EQ(t, self, 0);
	KASSERT_GE(t, num_online_cpus(), 2U);
	/* This CPU runs the test: it is busy and keeps its timers. */
	KEXPECT_EQ(t, get_nohz_timer_target(), self);

	int idle_seen = 0;
	for (int round = 0; round < 20; round++) {
		unsigned int cpu;
		for_each_online_cpu(cpu) {
			if ((int)cpu == self)
				continue;
			struct nohz_target_probe p = { -1, -1 };
			KASSERT_EQ(t, smp_call_function_single((int)cpu, probe_nohz_target, &p, 1), 0);
			/*
			 * Interrupted in its idle loop, the CPU walks its domain's span in ascending
			 * order and meets CPU 0 first: this CPU, busy waiting for the call.
			 */
			if (p.cpu_was_idle) {
				idle_seen++;
				KEXPECT_EQ(t, p.target, self);
			} else {
				KEXPECT_EQ(t, p.target, (int)cpu);
			}
		}
	}
	KEXPECT_GT(t, idle_seen, 0);
}

KTEST_SUITE(timer_smp, KTEST_CASE(del_timer_sync_waits_for_running_callback),
	    KTEST_CASE(monotonic_clock_across_cpus), KTEST_CASE(clock_step_reaches_every_cpu),
	    KTEST_CASE(nohz_timer_target_prefers_busy_cpu));
