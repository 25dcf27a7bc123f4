/*
 * Timers across CPU hot-plug: wheel timers and high-resolution timers armed on a CPU that is
 * then taken down move to a live CPU and fire there, once each and never early; a delayed work
 * item queued on that CPU runs too.
 */
#include <quarn/ktest.h>
#include <quarn/timer.h>
#include <quarn/hrtimer.h>
#include <quarn/jiffies.h>
#include <quarn/timekeeping.h>
#include <quarn/workqueue.h>
#include <quarn/smp.h>
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/delay.h>
#include <quarn/atomic.h>
#include <quarn/string.h>

namespace {

/* Expiry offsets in jiffies: the first wheel level, a coarser level, and one well beyond the
 * CPU's time offline. */
constexpr unsigned long wheel_offsets[] = { 5, 40, 300, 700 };
constexpr unsigned int nr_wheel = sizeof(wheel_offsets) / sizeof(wheel_offsets[0]);

struct probe_timer {
	struct timer_list timer;
	unsigned long expires;
	atomic_t fired;
	bool early;
	int cpu;
};

struct probe_hrtimer {
	struct hrtimer timer;
	ktime_t expires;
	atomic_t fired;
	bool early;
	int cpu;
};

struct probe_work {
	struct delayed_work dwork;
	atomic_t ran;
	int cpu;
};

probe_timer wheel[nr_wheel];
/* Due long after the test: still pending when the CPU goes down, however slowly it does. */
probe_timer far;
probe_hrtimer hr;
probe_work dw;

void wheel_fn(struct timer_list *t)
{
	probe_timer *p = container_of(t, probe_timer, timer);
	if (time_before(jiffies, p->expires))
		p->early = true;
	p->cpu = (int)smp_processor_id();
	atomic_inc(&p->fired);
}

enum hrtimer_restart hr_fn(struct hrtimer *t)
{
	probe_hrtimer *p = container_of(t, probe_hrtimer, timer);
	if (ktime_get() < p->expires)
		p->early = true;
	p->cpu = (int)smp_processor_id();
	atomic_inc(&p->fired);
	return HRTIMER_NORESTART;
}

void work_fn(struct work_struct *w)
{
	probe_work *p = container_of(to_delayed_work(w), probe_work, dwork);
	p->cpu = (int)raw_smp_processor_id();
	atomic_inc(&p->ran);
}

/* Runs on the victim CPU: a pinned high-resolution timer is armed on that CPU's base. */
void arm_hr_here(void *)
{
	hr.expires = ktime_add_ns(ktime_get(), 400ULL * NSEC_PER_MSEC);
	hrtimer_start(&hr.timer, hr.expires, HRTIMER_MODE_ABS_PINNED);
}

bool all_fired(void)
{
	for (auto &p : wheel)
		if (atomic_read(&p.fired) == 0)
			return false;
	return atomic_read(&hr.fired) != 0 && atomic_read(&dw.ran) != 0;
}

} // namespace

static void timers_follow_a_cpu_taken_down(struct ktest *t)
{
	if (num_online_cpus() < 2)
		return;
	int victim = -1;
	unsigned int cpu;
	for_each_online_cpu(cpu)
		if ((int)cpu != (int)smp_processor_id())
			victim = (int)cpu;
	KASSERT_TRUE(t, victim > 0);

	memset(&wheel, 0, sizeof(wheel));
	memset(&hr, 0, sizeof(hr));
	memset(&dw, 0, sizeof(dw));
	for (unsigned int i = 0; i < nr_wheel; i++) {
		timer_setup(&wheel[i].timer, wheel_fn, 0);
		wheel[i].cpu = -1;
		wheel[i].expires = jiffies + wheel_offsets[i];
		wheel[i].timer.expires = wheel[i].expires;
		add_timer_on(&wheel[i].timer, victim);
	}
	memset(&far, 0, sizeof(far));
	timer_setup(&far.timer, wheel_fn, 0);
	far.expires = far.timer.expires = jiffies + 600 * HZ;
	add_timer_on(&far.timer, victim);
	hrtimer_init(&hr.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_PINNED);
	hr.timer.function = hr_fn;
	hr.cpu = -1;
	KASSERT_EQ(t, smp_call_function_single(victim, arm_hr_here, nullptr, 1), 0);
	INIT_DELAYED_WORK(&dw.dwork, work_fn);
	dw.cpu = -1;
	KEXPECT_TRUE(t, queue_delayed_work_on(victim, system_wq, &dw.dwork, msecs_to_jiffies(300)));

	/*
	 * How many of them run on the victim before it is down depends on how long taking it
	 * down takes (a loaded host makes that seconds). What had not run by then must run
	 * elsewhere; the far timer is certain to be pending, on a live CPU's base.
	 */
	KASSERT_EQ(t, remove_cpu((unsigned int)victim), 0);
	bool waiting[nr_wheel];
	for (unsigned int i = 0; i < nr_wheel; i++)
		waiting[i] = atomic_read(&wheel[i].fired) == 0;
	bool hr_waiting = atomic_read(&hr.fired) == 0;
	/*
	 * Each wheel timer is now pending on a live CPU's base, or has run, or its callback is
	 * under way on a live CPU (a migrated timer already due runs at once, maybe between two
	 * reads here). Nothing re-arms them, so a timer seen idle stays idle: waiting out its
	 * callback must find it run, never lost.
	 */
	for (unsigned int i = 0; i < nr_wheel; i++) {
		if (timer_pending(&wheel[i].timer)) {
			unsigned int on = READ_ONCE(wheel[i].timer.flags) & TIMER_CPUMASK;
			KASSERT_NE(t, (int)on, victim);
			KASSERT_TRUE(t, cpu_online(on));
		} else {
			(void)del_timer_sync(&wheel[i].timer);
			KASSERT_EQ(t, atomic_read(&wheel[i].fired), 1);
		}
	}
	/* The high-resolution timer likewise (active covers a running callback, so test it first). */
	KASSERT_TRUE(t, hrtimer_active(&hr.timer) || atomic_read(&hr.fired) != 0);
	if (hr_waiting)
		KEXPECT_NE(t, (int)READ_ONCE(hr.timer.base)->cpu_base->cpu, victim);
	KEXPECT_TRUE(t, timer_pending(&far.timer));
	KEXPECT_NE(t, (int)(far.timer.flags & TIMER_CPUMASK), victim);
	KEXPECT_TRUE(t, cpu_online(far.timer.flags & TIMER_CPUMASK));
	del_timer_sync(&far.timer);
	KEXPECT_EQ(t, atomic_read(&far.fired), 0);

	/*
	 * All of them are due within the offsets above on live CPUs, so this ends; how long it
	 * takes depends on the host, and a timer that never fires hangs the case rather than
	 * failing it against a clock.
	 */
	while (!all_fired())
		msleep(20);

	for (unsigned int i = 0; i < nr_wheel; i++) {
		KEXPECT_EQ(t, atomic_read(&wheel[i].fired), 1);
		KEXPECT_FALSE(t, wheel[i].early);
	}
	/* Those still waiting when the CPU went down ran elsewhere. */
	for (unsigned int i = 0; i < nr_wheel; i++)
		if (waiting[i])
			KEXPECT_NE(t, wheel[i].cpu, victim);
	KEXPECT_EQ(t, atomic_read(&hr.fired), 1);
	KEXPECT_FALSE(t, hr.early);
	if (hr_waiting)
		KEXPECT_NE(t, hr.cpu, victim);
	KEXPECT_EQ(t, atomic_read(&dw.ran), 1);

	KEXPECT_EQ(t, add_cpu((unsigned int)victim), 0);

	/* Back online, the CPU's own bases work again. A callback may still be returning. */
	(void)del_timer_sync(&wheel[0].timer);
	memset(&wheel[0], 0, sizeof(wheel[0]));
	timer_setup(&wheel[0].timer, wheel_fn, 0);
	wheel[0].cpu = -1;
	wheel[0].expires = jiffies + 3;
	wheel[0].timer.expires = wheel[0].expires;
	add_timer_on(&wheel[0].timer, victim);
	while (atomic_read(&wheel[0].fired) == 0)
		msleep(10);
	KEXPECT_EQ(t, atomic_read(&wheel[0].fired), 1);
	KEXPECT_EQ(t, wheel[0].cpu, victim);
}

/* Own suite, own boot: taking a CPU down must not disturb other suites. */
KTEST_SUITE(timer_hotplug, KTEST_CASE(timers_follow_a_cpu_taken_down));
