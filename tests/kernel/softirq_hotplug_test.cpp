/*
 * Soft interrupts across CPU hot-plug: a CPU kept busy with long timer soft interrupts goes down
 * and comes back again and again; work left over when a pass runs out of time must still run,
 * also while the CPU's ksoftirqd is parked, and never be left pending when the CPU goes idle.
 */
#include <quarn/ktest.h>
#include <quarn/timer.h>
#include <quarn/jiffies.h>
#include <quarn/smp.h>
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/delay.h>
#include <quarn/atomic.h>

namespace {

struct busy_timer {
	struct timer_list timer;
	int cpu;
	atomic_t runs;
	atomic_t stopped;
};

busy_timer busy;

/*
 * Each run keeps the soft interrupt busy for most of a tick, so that the next tick lands inside
 * the pass and the timer and RCU vectors are raised again after their pass has started.
 */
void busy_fn(struct timer_list *tl)
{
	busy_timer *b = container_of(tl, busy_timer, timer);

	atomic_inc(&b->runs);
	udelay(3000);
	if (smp_processor_id() == b->cpu && !atomic_read(&b->stopped))
		mod_timer(&b->timer, jiffies + 1);
}

void arm_busy(busy_timer *b)
{
	b->timer.expires = jiffies + 1;
	add_timer_on(&b->timer, b->cpu);
}

} // namespace

/*
 * A CPU busy with soft interrupts goes down and up repeatedly; the timer keeps running on it
 * whenever it is online, and the system log must stay free of idle entries with soft interrupts
 * still pending (the boot rejects that message).
 */
static void busy_cpu_down_up(struct ktest *t)
{
	int victim = (int)cpumask_last(cpu_online_mask);

	KASSERT_GT(t, victim, 0);
	busy.cpu = victim;
	atomic_set(&busy.runs, 0);
	atomic_set(&busy.stopped, 0);
	timer_setup(&busy.timer, busy_fn, 0);

	for (int round = 0; round < 12; round++) {
		arm_busy(&busy);
		int before = atomic_read(&busy.runs);
		unsigned long deadline = jiffies + 5 * HZ;
		while (atomic_read(&busy.runs) < before + 5 && time_before(jiffies, deadline))
			msleep(4);
		KEXPECT_GE(t, atomic_read(&busy.runs), before + 5);
		KASSERT_EQ(t, remove_cpu((unsigned int)victim), 0);
		msleep(8);
		KASSERT_EQ(t, add_cpu((unsigned int)victim), 0);
	}
	atomic_set(&busy.stopped, 1);
	del_timer_sync(&busy.timer);
	KEXPECT_FALSE(t, timer_pending(&busy.timer));
}

KTEST_SUITE(softirq_hotplug, KTEST_CASE(busy_cpu_down_up));
