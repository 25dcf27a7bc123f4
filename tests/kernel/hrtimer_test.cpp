/*
 * High-resolution timers: base selection at init, expiry order and saturation when armed,
 * forwarding, cancelling and self re-arming callbacks. The test's own timers are run at
 * chosen times far ahead of the real clock, which never reaches them.
 */
#include <quarn/ktest.h>
#include <quarn/hrtimer.h>
#include <quarn/timekeeping.h>

struct hprobe {
	struct hrtimer timer;
	int fired;
	int order;
	int *seq;
	bool rearm_self;
	ktime_t rearm_to;
};

static enum hrtimer_restart hprobe_fn(struct hrtimer *timer)
{
	struct hprobe *p = container_of(timer, struct hprobe, timer);

	p->fired++;
	if (p->seq)
		p->order = (*p->seq)++;
	if (p->rearm_self) {
		/* Re-armed here and asking for a restart: it must still be queued once. */
		hrtimer_start(timer, p->rearm_to, HRTIMER_MODE_ABS);
		return HRTIMER_RESTART;
	}
	return HRTIMER_NORESTART;
}

static void run_probes(ktime_t now)
{
	hrtimer_test_run_matching(now, hprobe_fn);
}

static void hprobe_init(struct hprobe *p, clockid_t clock, enum hrtimer_mode mode, int *seq)
{
	memset(p, 0, sizeof(*p));
	hrtimer_init(&p->timer, clock, mode);
	p->timer.function = hprobe_fn;
	p->seq = seq;
}

static void init_picks_base(struct ktest *t)
{
	struct hrtimer h;

	hrtimer_init(&h, CLOCK_REALTIME, HRTIMER_MODE_REL);
	KEXPECT_EQ(t, h.base->clockid, CLOCK_MONOTONIC);
	KEXPECT_EQ(t, h.base->index, (unsigned int)HRTIMER_BASE_MONOTONIC);
	hrtimer_init(&h, CLOCK_REALTIME, HRTIMER_MODE_ABS);
	KEXPECT_EQ(t, h.base->index, (unsigned int)HRTIMER_BASE_REALTIME);
	hrtimer_init(&h, CLOCK_BOOTTIME, HRTIMER_MODE_ABS_SOFT);
	KEXPECT_EQ(t, h.base->index, (unsigned int)HRTIMER_BASE_BOOTTIME_SOFT);
	KEXPECT_TRUE(t, h.is_soft);
	KEXPECT_FALSE(t, h.is_hard);
	hrtimer_init(&h, CLOCK_TAI, HRTIMER_MODE_ABS_HARD);
	KEXPECT_EQ(t, h.base->index, (unsigned int)HRTIMER_BASE_TAI);
	KEXPECT_FALSE(t, hrtimer_active(&h));
}

static void expire_in_order_absolute_and_relative(struct ktest *t)
{
	static const s64 offs_ms[] = { 3000, 1000, 5000, 2000, 4000 };
	struct hprobe p[ARRAY_SIZE(offs_ms)], rel;
	int seq = 0;
	ktime_t t0 = ktime_get() + 10 * NSEC_PER_SEC;

	for (unsigned int i = 0; i < ARRAY_SIZE(offs_ms); i++) {
		hprobe_init(&p[i], CLOCK_MONOTONIC, HRTIMER_MODE_ABS, &seq);
		hrtimer_start(&p[i].timer, t0 + offs_ms[i] * NSEC_PER_MSEC, HRTIMER_MODE_ABS);
		KEXPECT_TRUE(t, hrtimer_is_queued(&p[i].timer));
	}
	/* A relative timer is armed against the clock's current time. */
	hprobe_init(&rel, CLOCK_MONOTONIC, HRTIMER_MODE_REL, nullptr);
	ktime_t before = ktime_get();
	hrtimer_start(&rel.timer, 20 * NSEC_PER_SEC, HRTIMER_MODE_REL);
	ktime_t after = ktime_get();
	KEXPECT_GE(t, hrtimer_get_expires(&rel.timer), before + 20 * NSEC_PER_SEC);
	KEXPECT_LE(t, hrtimer_get_expires(&rel.timer), after + 20 * NSEC_PER_SEC);

	run_probes(t0 + 3500 * NSEC_PER_MSEC);
	KEXPECT_EQ(t, seq, 3);
	KEXPECT_EQ(t, p[1].order, 0);
	KEXPECT_EQ(t, p[3].order, 1);
	KEXPECT_EQ(t, p[0].order, 2);
	KEXPECT_EQ(t, p[2].fired, 0);
	KEXPECT_TRUE(t, hrtimer_is_queued(&p[2].timer));
	KEXPECT_FALSE(t, hrtimer_active(&p[1].timer));

	/* Cancel: queued once, then nothing left to cancel. */
	KEXPECT_EQ(t, hrtimer_cancel(&p[2].timer), 1);
	KEXPECT_EQ(t, hrtimer_cancel(&p[2].timer), 0);
	KEXPECT_EQ(t, hrtimer_try_to_cancel(&p[1].timer), 0);
	run_probes(t0 + 6000 * NSEC_PER_MSEC);
	KEXPECT_EQ(t, p[2].fired, 0);
	KEXPECT_EQ(t, p[4].fired, 1);
	KEXPECT_EQ(t, p[4].order, 3);
	KEXPECT_EQ(t, rel.fired, 0);
	KEXPECT_EQ(t, hrtimer_cancel(&rel.timer), 1);
}

static void slack_and_saturation(struct ktest *t)
{
	struct hprobe p;
	ktime_t t0 = ktime_get() + 10 * NSEC_PER_SEC;

	/* Runs once the soft expiry has passed, before the hard one. */
	hprobe_init(&p, CLOCK_MONOTONIC, HRTIMER_MODE_ABS, nullptr);
	hrtimer_start_range_ns(&p.timer, t0, 1000 * NSEC_PER_MSEC, HRTIMER_MODE_ABS);
	KEXPECT_EQ(t, hrtimer_get_softexpires(&p.timer), t0);
	KEXPECT_EQ(t, hrtimer_get_expires(&p.timer), t0 + 1000 * NSEC_PER_MSEC);
	run_probes(t0 + 1);
	KEXPECT_EQ(t, p.fired, 1);

	/* A huge relative time saturates both expiries. */
	hrtimer_start_range_ns(&p.timer, KTIME_MAX - 5, 100, HRTIMER_MODE_REL);
	KEXPECT_EQ(t, hrtimer_get_expires(&p.timer), KTIME_MAX);
	KEXPECT_EQ(t, hrtimer_get_softexpires(&p.timer), KTIME_MAX);
	KEXPECT_EQ(t, hrtimer_cancel(&p.timer), 1);
}

static void forward_counts_overruns(struct ktest *t)
{
	struct hrtimer h;
	const ktime_t interval = 10 * NSEC_PER_MSEC;

	hrtimer_init(&h, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	hrtimer_set_expires(&h, 1000 * NSEC_PER_MSEC);
	ktime_t now = 1000 * NSEC_PER_MSEC + 3 * interval;
	KEXPECT_EQ(t, hrtimer_forward(&h, now, interval), 4ULL);
	KEXPECT_EQ(t, hrtimer_get_expires(&h), now + interval);
	KEXPECT_EQ(t, hrtimer_get_softexpires(&h), now + interval);

	/* Not yet expired: nothing to forward. */
	KEXPECT_EQ(t, hrtimer_forward(&h, now, interval), 0ULL);

	/* An interval below the resolution is raised to it. */
	hrtimer_set_expires(&h, 0);
	KEXPECT_EQ(t, hrtimer_forward(&h, 0, 1), 1ULL);
	KEXPECT_EQ(t, hrtimer_get_expires(&h), (ktime_t)hrtimer_resolution);
}

static void self_rearm_is_queued_once(struct ktest *t)
{
	struct hprobe p;
	ktime_t t0 = ktime_get() + 10 * NSEC_PER_SEC;

	hprobe_init(&p, CLOCK_MONOTONIC, HRTIMER_MODE_ABS, nullptr);
	p.rearm_self = true;
	p.rearm_to = t0 + 50 * NSEC_PER_SEC;
	hrtimer_start(&p.timer, t0, HRTIMER_MODE_ABS);
	run_probes(t0);
	KEXPECT_EQ(t, p.fired, 1);
	KEXPECT_TRUE(t, hrtimer_is_queued(&p.timer));
	KEXPECT_EQ(t, hrtimer_get_expires(&p.timer), t0 + 50 * NSEC_PER_SEC);
	KEXPECT_EQ(t, hrtimer_cancel(&p.timer), 1);
	/* Had it been queued twice, a node would remain and fire here. */
	p.rearm_self = false;
	run_probes(t0 + 60 * NSEC_PER_SEC);
	KEXPECT_EQ(t, p.fired, 1);
}

KTEST_SUITE(hrtimer, KTEST_CASE(init_picks_base), KTEST_CASE(expire_in_order_absolute_and_relative),
	    KTEST_CASE(slack_and_saturation), KTEST_CASE(forward_counts_overruns),
	    KTEST_CASE(self_rearm_is_queued_once));
