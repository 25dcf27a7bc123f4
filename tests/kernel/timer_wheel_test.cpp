/*
 * The timer wheel: bucket placement, expiry on a base the test drives through every level,
 * re-arming and deleting on the live per-CPU wheel, and the whole-second rounding.
 */
#include <quarn/ktest.h>
#include <quarn/slab.h>
#include <quarn/preempt.h>
#include <quarn/timer.h>
#include "../../kernel/time/timer_internal.h"

static void wheel_index_by_level(struct ktest *t)
{
	static const struct {
		unsigned long clk, expires;
		unsigned int idx;
	} cases[] = {
		{ 1000, 1000, (1001 & 63) },                   /* delta 0: next jiffy's bucket */
		{ 1000, 1062, (1063 & 63) },                   /* last of level 0 */
		{ 1000, 1063, 64 + ((1071 >> 3) & 63) },       /* first of level 1: 69 */
		{ 1000, 1000 + 503, 64 + ((1503 + 8) >> 3 & 63) },
		{ 1000, 1000 + 504, 128 + ((1504 + 64) >> 6 & 63) },
		{ 1000, 1000 + 132120575, 448 + (((1000UL + 132120575 + (1UL << 21)) >> 21) & 63) },
		{ 1000, 1000 + 132120576, 512 + (((1000UL + 132120576 + (1UL << 24)) >> 24) & 63) },
		{ 1000, 995, 1000 & 63 },                      /* already past */
		/* Beyond the cap: placed as if at clk + 0x3E000000. */
		{ 1000, 1000 + 0x3F000000UL, 512 + (((1000UL + 0x3E000000UL + (1UL << 24)) >> 24) & 63) },
		{ 1000, 1000 + 0x7FFFFFFFUL, 512 + (((1000UL + 0x3E000000UL + (1UL << 24)) >> 24) & 63) },
	};
	for (const auto &c : cases)
		KEXPECT_EQ(t, calc_wheel_index(c.expires, c.clk), c.idx);
	KEXPECT_EQ(t, calc_wheel_index(1000, 1000), 41U);
	KEXPECT_EQ(t, calc_wheel_index(1063, 1000), 69U);
}

struct probe {
	struct timer_list timer;
	unsigned long *now;    /* the test's clock when the callback ran */
	unsigned long fired_at;
	int fired;
	int order;
	int *seq;
};

static void probe_fn(struct timer_list *tl)
{
	struct probe *p = from_timer(p, tl, timer);

	p->fired++;
	p->fired_at = *p->now;
	if (p->seq)
		p->order = (*p->seq)++;
}

static void probe_init(struct probe *p, unsigned long *now, int *seq)
{
	memset(p, 0, sizeof(*p));
	timer_setup(&p->timer, probe_fn, 0);
	p->now = now;
	p->seq = seq;
}

/*
 * One timer per level (and one beyond the cap), each on its own base, advanced in steps of an
 * eighth of the level's granule: it must fire once, never early, at most a granule (plus the
 * step we observe with) late.
 */
static void expires_on_every_level(struct ktest *t)
{
	static const unsigned long deltas[] = { 1, 62, 63, 503, 504, 4031, 4032, 32255, 32256, 258047,
						258048, 2064383, 2064384, 16515071, 16515072, 132120575,
						132120576, 0x3F000000UL };
	struct timer_base *base = (struct timer_base *)kmalloc(sizeof(*base), GFP_KERNEL);
	KASSERT_TRUE(t, base != nullptr);

	for (unsigned long delta : deltas) {
		const unsigned long clk0 = 0xFFFFFF00UL; /* crosses a 32-bit wrap on the way */
		unsigned long now = clk0;
		struct probe p;

		timer_base_init_detached(base, 0, clk0);
		probe_init(&p, &now, nullptr);
		p.timer.expires = clk0 + delta;
		timer_base_add(base, &p.timer);
		KEXPECT_TRUE(t, timer_pending(&p.timer));

		unsigned int lvl = calc_wheel_index(p.timer.expires, clk0) / 64;
		unsigned long gran = 1UL << (3 * lvl);
		unsigned long step = gran >= 8 ? gran / 8 : 1;
		unsigned long horizon = clk0 + (delta < 0x3E000000UL ? delta : 0x3E000000UL) + 2 * gran + step;

		while (!p.fired && time_before(now, horizon)) {
			now += step;
			timer_base_run(base, now);
		}
		KEXPECT_EQ(t, p.fired, 1);
		KEXPECT_FALSE(t, timer_pending(&p.timer));
		unsigned long due = delta >= 0x3F000000UL ? clk0 + 0x3E000000UL : p.timer.expires;
		KEXPECT_FALSE(t, time_before(p.fired_at, due));
		KEXPECT_LE(t, p.fired_at - due, gran + step);
		/* Running on further fires nothing more. */
		timer_base_run(base, now + 4 * gran);
		KEXPECT_EQ(t, p.fired, 1);
	}
	kfree(base);
}

/* After a long jump of the clock, everything due fires in expiry order, nothing early. */
static void long_jump_runs_in_expiry_order(struct ktest *t)
{
	static const unsigned long deltas[] = { 5000000, 3, 70000, 600, 130000000, 40, 2100000 };
	struct timer_base *base = (struct timer_base *)kmalloc(sizeof(*base), GFP_KERNEL);
	struct probe p[ARRAY_SIZE(deltas)];
	unsigned long now = 100;
	int seq = 0;

	KASSERT_TRUE(t, base != nullptr);
	timer_base_init_detached(base, 0, now);
	for (unsigned int i = 0; i < ARRAY_SIZE(deltas); i++) {
		probe_init(&p[i], &now, &seq);
		p[i].timer.expires = now + deltas[i];
		timer_base_add(base, &p[i].timer);
	}
	/* Nothing is due before the earliest expiry. */
	now = 102;
	timer_base_run(base, now);
	KEXPECT_EQ(t, seq, 0);

	now = 100 + 200000000;
	timer_base_run(base, now);
	KEXPECT_EQ(t, seq, (int)ARRAY_SIZE(deltas));
	for (unsigned int i = 0; i < ARRAY_SIZE(deltas); i++) {
		KEXPECT_EQ(t, p[i].fired, 1);
		int earlier = 0;
		for (unsigned int k = 0; k < ARRAY_SIZE(deltas); k++)
			earlier += deltas[k] < deltas[i];
		KEXPECT_EQ(t, p[i].order, earlier);
	}

	/* A timer already past fires at the next processing; a deleted one never does. */
	struct probe late, gone;
	probe_init(&late, &now, nullptr);
	probe_init(&gone, &now, nullptr);
	late.timer.expires = now - 10;
	gone.timer.expires = now + 1;
	timer_base_add(base, &late.timer);
	timer_base_add(base, &gone.timer);
	KEXPECT_EQ(t, timer_base_del(base, &gone.timer), 1);
	KEXPECT_EQ(t, timer_base_del(base, &gone.timer), 0);
	timer_base_run(base, now + 5);
	KEXPECT_EQ(t, late.fired, 1);
	KEXPECT_EQ(t, gone.fired, 0);
	kfree(base);
}

static void leaky_fn(struct timer_list *tl)
{
	struct probe *p = from_timer(p, tl, timer);
	p->fired++;
	preempt_count_add(1); /* returns with preemption still disabled */
}

static void callback_preempt_leak_is_repaired(struct ktest *t)
{
	ktest_expect_warnings(t, "kernel/time/timer.cpp", 1);
	struct timer_base *base = (struct timer_base *)kmalloc(sizeof(*base), GFP_KERNEL);
	unsigned long now = 10;
	struct probe p;

	KASSERT_TRUE(t, base != nullptr);
	timer_base_init_detached(base, 0, now);
	probe_init(&p, &now, nullptr);
	p.timer.function = leaky_fn;
	p.timer.expires = 12;
	int before = preempt_count();
	timer_base_add(base, &p.timer);
	timer_base_run(base, 20);
	KEXPECT_EQ(t, p.fired, 1);
	KEXPECT_EQ(t, preempt_count(), before);
	kfree(base);
}

static void nop_fn(struct timer_list *) {}

/* On the live wheel, far in the future so nothing fires while the test looks. */
static void mod_timer_on_pending_timer(struct ktest *t)
{
	struct timer_list tl;
	struct timer_base *base = timer_base_of_cpu(smp_processor_id(), 0);

	timer_setup(&tl, nop_fn, 0);
	KEXPECT_FALSE(t, timer_pending(&tl));
	KEXPECT_EQ(t, mod_timer_pending(&tl, jiffies + 100000), 0);
	KEXPECT_FALSE(t, timer_pending(&tl));

	KEXPECT_EQ(t, mod_timer(&tl, jiffies + 100000), 0);
	KEXPECT_TRUE(t, timer_pending(&tl));
	unsigned long e = tl.expires;
	KEXPECT_EQ(t, mod_timer(&tl, e), 1);

	/* Moving it far: a new bucket, and it is queued exactly once (one deletion empties it). */
	KEXPECT_EQ(t, mod_timer(&tl, e + 50000), 1);
	KEXPECT_EQ(t, tl.expires, e + 50000);
	KEXPECT_EQ(t, (tl.flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT, calc_wheel_index(e + 50000, base->clk));
	KEXPECT_EQ(t, del_timer(&tl), 1);
	KEXPECT_FALSE(t, timer_pending(&tl));
	KEXPECT_EQ(t, del_timer(&tl), 0);
	KEXPECT_EQ(t, (unsigned long)tl.entry.next, 0xdead000000000122UL);

	/* Within the bucket's granule: only the expiry changes. */
	KEXPECT_EQ(t, mod_timer(&tl, jiffies + 100000), 0);
	unsigned int idx = (tl.flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT;
	unsigned long nearby = tl.expires + 1;
	if (calc_wheel_index(nearby, base->clk) == idx) {
		KEXPECT_EQ(t, mod_timer(&tl, nearby), 1);
		KEXPECT_EQ(t, tl.expires, nearby);
		KEXPECT_EQ(t, (tl.flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT, idx);
	}
	KEXPECT_EQ(t, del_timer_sync(&tl), 1);
	KEXPECT_EQ(t, try_to_del_timer_sync(&tl), 0);
}

static void timer_reduce_only_moves_earlier(struct ktest *t)
{
	struct timer_list tl;

	timer_setup(&tl, nop_fn, 0);
	unsigned long e = jiffies + 200000;
	KEXPECT_EQ(t, timer_reduce(&tl, e), 0); /* idle: armed */
	KEXPECT_TRUE(t, timer_pending(&tl));
	KEXPECT_EQ(t, timer_reduce(&tl, e + 1000), 1);
	KEXPECT_EQ(t, tl.expires, e);
	KEXPECT_EQ(t, timer_reduce(&tl, e - 100000), 1);
	KEXPECT_EQ(t, tl.expires, e - 100000);
	KEXPECT_EQ(t, del_timer(&tl), 1);
}

static void round_jiffies_spreads_by_cpu(struct ktest *t)
{
	/* Work far enough ahead that the "not after now" rule does not interfere. */
	unsigned long base = (jiffies / HZ + 1000) * HZ;

	KEXPECT_EQ(t, __round_jiffies(base + 61, 0), base);
	KEXPECT_EQ(t, __round_jiffies(base + 62, 0), base + HZ);
	KEXPECT_EQ(t, __round_jiffies_up(base, 0), base + HZ);
	KEXPECT_EQ(t, __round_jiffies_up(base + 1, 0), base + HZ);
	/* CPU 2's time-outs land 6 jiffies before the whole second. */
	KEXPECT_EQ(t, __round_jiffies(base + 10, 2), base - 6);
	unsigned long j0 = jiffies;
	long rel = (long)(__round_jiffies_relative(base - j0 + 30, 0) + j0 - base);
	KEXPECT_TRUE(t, rel >= -2 && rel <= 2); /* a tick may pass between the two reads */
	/* A result not after now returns the input unchanged. */
	unsigned long past = jiffies - 1000;
	KEXPECT_EQ(t, __round_jiffies(past, 0), past);
}

KTEST_SUITE(timer_wheel, KTEST_CASE(wheel_index_by_level), KTEST_CASE(expires_on_every_level),
	    KTEST_CASE(long_jump_runs_in_expiry_order), KTEST_CASE(callback_preempt_leak_is_repaired),
	    KTEST_CASE(mod_timer_on_pending_timer), KTEST_CASE(timer_reduce_only_moves_earlier),
	    KTEST_CASE(round_jiffies_spreads_by_cpu));
