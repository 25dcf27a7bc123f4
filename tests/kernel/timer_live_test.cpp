/*
 * Timers on the running system: the periodic tick advances jiffies, wheel timers fire from
 * the timer soft interrupt, high-resolution timers fire on their clock, and the sleeping
 * helpers wait at least as long as asked.
 */
#include <quarn/ktest.h>
#include <quarn/delay.h>
#include <quarn/jiffies.h>
#include <quarn/timer.h>
#include <quarn/hrtimer.h>
#include <quarn/timekeeping.h>
#include <quarn/sched.h>

/* Waits (busily, interrupts on) until *flag is set or about max_ms passed. */
static bool wait_for(volatile int *flag, unsigned int max_ms)
{
	/* Yield between polls: soft interrupts may be left to ksoftirqd, which needs the CPU. */
	for (unsigned int i = 0; i < max_ms && !*flag; i++) {
		mdelay(1);
		cond_resched();
	}
	return *flag != 0;
}

static void jiffies_advance(struct ktest *t)
{
	unsigned long j0 = jiffies;
	ktime_t k0 = ktime_get();

	for (int i = 0; i < 1000 && jiffies - j0 < 25; i++)
		mdelay(1);
	unsigned long dj = jiffies - j0;
	s64 dk = ktime_get() - k0;
	KEXPECT_GE(t, dj, 25UL);
	/*
	 * 25 ticks take about 100 ms of monotonic time; less when ticks lost at boot are caught
	 * up at once on the switch to tickless mode, not much more unless the host stalls the machine.
	 */
	KEXPECT_GE(t, dk, 50 * NSEC_PER_MSEC);
	KEXPECT_LT(t, dk, 1000 * NSEC_PER_MSEC);
}

struct live_probe {
	struct timer_list timer;
	volatile int fired;
	unsigned long at;
};

static void live_fn(struct timer_list *tl)
{
	struct live_probe *p = from_timer(p, tl, timer);
	p->at = jiffies;
	p->fired++;
}

static void wheel_timer_fires_once_after_rearm(struct ktest *t)
{
	struct live_probe p = {};

	timer_setup(&p.timer, live_fn, 0);
	KEXPECT_EQ(t, mod_timer(&p.timer, jiffies + 2), 0);
	unsigned long e = jiffies + 10;
	KEXPECT_EQ(t, mod_timer(&p.timer, e), 1);
	KEXPECT_TRUE(t, wait_for(&p.fired, 1000));
	mdelay(50);
	KEXPECT_EQ(t, p.fired, 1);
	KEXPECT_FALSE(t, time_before(p.at, e));
	KEXPECT_FALSE(t, timer_pending(&p.timer));
	KEXPECT_EQ(t, del_timer_sync(&p.timer), 0);
}

struct live_hprobe {
	struct hrtimer timer;
	volatile int fired;
	ktime_t at;
};

static enum hrtimer_restart live_hfn(struct hrtimer *h)
{
	struct live_hprobe *p = container_of(h, struct live_hprobe, timer);
	p->at = ktime_get();
	p->fired++;
	return HRTIMER_NORESTART;
}

static void hrtimer_fires_on_time(struct ktest *t)
{
	struct live_hprobe p = {};

	hrtimer_init(&p.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	p.timer.function = live_hfn;
	ktime_t start = ktime_get();
	hrtimer_start(&p.timer, 5 * NSEC_PER_MSEC, HRTIMER_MODE_REL);
	KEXPECT_TRUE(t, wait_for(&p.fired, 1000));
	KEXPECT_EQ(t, p.fired, 1);
	KEXPECT_GE(t, p.at - start, 5 * NSEC_PER_MSEC);
	KEXPECT_EQ(t, hrtimer_cancel(&p.timer), 0);
}

static void sleeps_last_at_least_as_asked(struct ktest *t)
{
	ktest_expect_reports(t, "Call Trace", "Call Trace:", 1);
	/* A negative time-out does not sleep and reports nothing left. */
	KEXPECT_EQ(t, schedule_timeout_uninterruptible(-1), 0L);

	ktime_t start = ktime_get();
	msleep(20);
	KEXPECT_GE(t, ktime_get() - start, 20 * NSEC_PER_MSEC);

	start = ktime_get();
	usleep_range(300, 400);
	KEXPECT_GE(t, ktime_get() - start, 300 * NSEC_PER_USEC);
}

KTEST_SUITE(timer_live, KTEST_CASE(jiffies_advance), KTEST_CASE(wheel_timer_fires_once_after_rearm),
	    KTEST_CASE(hrtimer_fires_on_time), KTEST_CASE(sleeps_last_at_least_as_asked));
