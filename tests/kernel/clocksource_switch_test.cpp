/*
 * Clock-source changes on the running system: a switch of the current source happens from task
 * context with every other CPU stopped, time runs on across it, and a source the watchdog finds
 * drifting is demoted by the watchdog's deferred work, not in its timer.
 */
#include <quarn/ktest.h>
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/delay.h>
#include <quarn/preempt.h>
#include <quarn/timer.h>
#include <quarn/clocksource.h>
#include <quarn/timekeeping.h>
#include <asm/irqflags.h>

namespace {

/* A source that reads the current hardware counter through another source's reader. */
struct wrap_cs {
	struct clocksource cs;
	struct clocksource *under;
	unsigned int speed; /* 1: the underlying counter; 2: twice as fast (drifts) */
	/* What the enable callback saw. */
	int enabled;
	bool enable_irqs_off;
	bool enable_in_stopper;
	bool enable_in_task;
};

wrap_cs wrap, skewed;

u64 wrap_read(struct clocksource *cs)
{
	wrap_cs *w = container_of(cs, wrap_cs, cs);
	return (w->under->read(w->under) * w->speed) & w->under->mask;
}

int wrap_enable(struct clocksource *cs)
{
	wrap_cs *w = container_of(cs, wrap_cs, cs);
	w->enabled++;
	w->enable_irqs_off = irqs_disabled();
	w->enable_in_task = in_task();
	w->enable_in_stopper = strncmp(current->comm, "migration/", 10) == 0;
	return 0;
}

void wrap_init(wrap_cs *w, const char *name, struct clocksource *under, unsigned int speed, unsigned long flags)
{
	*w = {};
	w->under = under;
	w->speed = speed;
	w->cs.name = name;
	w->cs.read = wrap_read;
	w->cs.enable = wrap_enable;
	w->cs.mask = under->mask;
	w->cs.mult = under->mult;
	w->cs.shift = under->shift;
	w->cs.rating = 1;
	w->cs.flags = flags;
}

bool listed(const struct clocksource *cs)
{
	return cs->list.next && !list_empty(&cs->list);
}

} // namespace

/*
 * Choosing another source by name switches timekeeping to it in a stopper thread with
 * interrupts off (every other CPU is held meanwhile); dropping it switches back. The monotonic
 * clock runs on across both switches.
 */
static void switch_runs_under_stop_machine(struct ktest *t)
{
	struct clocksource *orig = clocksource_current();
	char saved[CS_NAME_LEN];
	strscpy(saved, clocksource_override_name(), sizeof(saved));
	KASSERT_TRUE(t, (orig->flags & CS_CONTINUOUS) != 0);

	wrap_init(&wrap, "ktest-wrap", orig, 1, CS_CONTINUOUS | CS_VALID_FOR_HRES);
	KASSERT_EQ(t, __clocksource_register(&wrap.cs), 0);

	ktime_t t0 = ktime_get();
	KEXPECT_EQ(t, current_clocksource_store("ktest-wrap\n", 11), (ssize_t)11);
	ktime_t t1 = ktime_get();
	KEXPECT_TRUE(t, clocksource_current() == &wrap.cs);
	KEXPECT_EQ(t, wrap.enabled, 1);
	KEXPECT_TRUE(t, wrap.enable_irqs_off);
	KEXPECT_TRUE(t, wrap.enable_in_stopper);
	KEXPECT_TRUE(t, wrap.enable_in_task);

	mdelay(5);
	ktime_t t2 = ktime_get();
	KEXPECT_EQ(t, clocksource_unregister(&wrap.cs), 0);
	ktime_t t3 = ktime_get();
	clocksource_set_override_name(saved);

	KEXPECT_FALSE(t, clocksource_current() == &wrap.cs);
	KEXPECT_FALSE(t, listed(&wrap.cs));
	KEXPECT_LE(t, t0, t1);
	KEXPECT_GE(t, t2 - t1, (ktime_t)5 * NSEC_PER_MSEC);
	KEXPECT_LE(t, t2, t3);
	KEXPECT_LT(t, t3 - t0, (ktime_t)NSEC_PER_SEC);
}

/*
 * A watched source running at twice the rate is marked unstable by the watchdog timer; the
 * demotion (rating 0, off the watch list) follows from the watchdog's work item.
 */
static void drifting_source_demoted_by_deferred_work(struct ktest *t)
{
	struct clocksource *orig = clocksource_current();
	if (!clocksource_get_watchdog()) {
		/* Nothing to check against: no watchdog source on this machine. */
		KEXPECT_TRUE(t, true);
		return;
	}
	wrap_init(&skewed, "ktest-skewed", orig, 2, CS_CONTINUOUS | CS_MUST_VERIFY);
	KASSERT_EQ(t, __clocksource_register(&skewed.cs), 0);

	/* Two check rounds are half a second apart; allow a loaded host five seconds. */
	for (int i = 0; i < 500 && !(listed(&skewed.cs) && skewed.cs.rating == 0); i++)
		msleep(10);
	unsigned long flags = READ_ONCE(skewed.cs.flags);
	KEXPECT_TRUE(t, flags & CS_UNSTABLE);
	KEXPECT_FALSE(t, flags & CS_VALID_FOR_HRES);
	KEXPECT_EQ(t, skewed.cs.rating, 0);
	KEXPECT_FALSE(t, clocksource_current() == &skewed.cs);

	KEXPECT_EQ(t, clocksource_unregister(&skewed.cs), 0);
	KEXPECT_FALSE(t, listed(&skewed.cs));
}

KTEST_SUITE(clocksource_switch, KTEST_CASE(switch_runs_under_stop_machine),
	    KTEST_CASE(drifting_source_demoted_by_deferred_work));
