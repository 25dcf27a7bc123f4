/*
 * Clock-source and clock-event core: scaling factors and safe ranges, registry order, names
 * written to sysfs, the watchdog's verdicts on scripted counters, delay conversion, state
 * switches and programming with the adaptive minimum delay.
 */
#include <quarn/ktest.h>
#include <quarn/errno.h>
#include <quarn/string.h>
#include <quarn/list.h>
#include <quarn/clocksource.h>
#include <quarn/clockchips.h>
#include <quarn/timekeeping.h>
#include <quarn/cpumask.h>
#include <quarn/percpu.h>

/* ---- factors ---- */

struct freq_case {
	const char *name;
	u64 mask;
	u32 scale;
	u32 freq;
};

/*
 * For every counter width and rate: one second of cycles converts to one second within the
 * precision the shift allows, NTP's 11 % adjustment cannot overflow mult, and max_cycles
 * cycles convert without overflowing 64 bits at the largest adjustment.
 */
static void factors_are_precise_and_safe(struct ktest *t)
{
	static const struct freq_case cases[] = {
		{ "pm-24bit", 0xffffffULL, 1, 3579545 },
		{ "hpet-100MHz", 0xffffffffULL, 1, 100000000 },
		{ "hpet-14MHz", 0xffffffffULL, 1, 14318179 },
		{ "ctr-24MHz", 0xffffffffULL, 1, 24000000 },
		{ "tsc-3GHz", ~0ULL, 1000, 3000000 },
		{ "tsc-1GHz", ~0ULL, 1000, 1000000 },
		{ "ref-10MHz", ~0ULL, 1, 10000000 },
	};
	for (const auto &c : cases) {
		struct clocksource cs = {};
		cs.name = c.name;
		cs.mask = c.mask;
		__clocksource_update_freq_scale(&cs, c.scale, c.freq);

		u64 hz = (u64)c.freq * c.scale;
		u64 ns = (hz * cs.mult) >> cs.shift;
		u64 err = ns > 1000000000ULL ? ns - 1000000000ULL : 1000000000ULL - ns;
		KEXPECT_LT(t, err, 1000000ULL); /* better than 0.1 % */
		KEXPECT_LE(t, (u64)cs.mult + cs.maxadj, 0xffffffffULL);
		KEXPECT_GE(t, cs.mult, cs.maxadj);
		KEXPECT_LE(t, cs.max_cycles, c.mask);
		u64 lim = ~0ULL / ((u64)cs.mult + cs.maxadj);
		KEXPECT_LE(t, cs.max_cycles, lim);
		KEXPECT_GT(t, cs.max_idle_ns, 0ULL);
	}
}

/* The HPET line the boot shows: 100 MHz, 32 bits. */
static void hpet_100mhz_idle_time(struct ktest *t)
{
	struct clocksource cs = {};
	cs.name = "hpet-check";
	cs.mask = 0xffffffffULL;
	__clocksource_update_freq_scale(&cs, 1, 100000000);
	KEXPECT_EQ(t, cs.mult, 2684354560U);
	KEXPECT_EQ(t, cs.shift, 28U);
	KEXPECT_EQ(t, cs.max_cycles, 0xffffffffULL);
	KEXPECT_EQ(t, cs.max_idle_ns, 19112604467ULL);
}

/* Wide counters keep a 10-minute window; narrow ones cover their whole wrap time. */
static void conversion_window(struct ktest *t)
{
	u32 mult, shift, mult600, shift600;

	/* 3 GHz 64-bit TSC: the window is cut to 600 s (the factors equal a 600 s search). */
	struct clocksource tsc = {};
	tsc.name = "tsc-window";
	tsc.mask = ~0ULL;
	__clocksource_update_freq_scale(&tsc, 1, 3000000000U);
	clocks_calc_mult_shift(&mult600, &shift600, 3000000000U, 1000000000U, 600);
	KEXPECT_EQ(t, tsc.shift, shift600);
	KEXPECT_EQ(t, tsc.mult, mult600);

	/* 24 MHz 32-bit counter: 178 s (0xFFFFFFFF / 24,000,000). */
	struct clocksource ctr = {};
	ctr.name = "ctr-window";
	ctr.mask = 0xffffffffULL;
	__clocksource_update_freq_scale(&ctr, 1, 24000000);
	clocks_calc_mult_shift(&mult, &shift, 24000000, 1000000000U, 178);
	KEXPECT_EQ(t, ctr.shift, shift);
	KEXPECT_EQ(t, ctr.mult, mult);
}

/* ---- registry ---- */

static u64 read_zero(struct clocksource *cs)
{
	return 0;
}

static int list_position(struct clocksource *cs)
{
	int i = 0;
	struct clocksource *it;
	list_for_each_entry(it, &clocksource_list, list) {
		if (it == cs)
			return i;
		i++;
	}
	return -1;
}

/* Equal ratings stay in registration order; unbinding by name drops exactly that source. */
static void equal_ratings_keep_order_and_unbind(struct ktest *t)
{
	static struct clocksource a, b;
	a = {};
	b = {};
	a.name = "ktest-cs-a";
	b.name = "ktest-cs-b";
	a.read = b.read = read_zero;
	a.mask = b.mask = 0xffffffffULL;
	a.mult = b.mult = 1 << 20;
	a.shift = b.shift = 20;
	a.rating = b.rating = 0;
	KASSERT_EQ(t, __clocksource_register(&a), 0);
	KASSERT_EQ(t, __clocksource_register(&b), 0);

	int pa = list_position(&a), pb = list_position(&b);
	KEXPECT_GE(t, pa, 0);
	KEXPECT_EQ(t, pb, pa + 1);

	const char name_nl[] = "ktest-cs-a\n";
	KEXPECT_EQ(t, unbind_clocksource_store(name_nl, sizeof(name_nl) - 1), (ssize_t)(sizeof(name_nl) - 1));
	KEXPECT_EQ(t, list_position(&a), -1);
	KEXPECT_GE(t, list_position(&b), 0);
	KEXPECT_EQ(t, unbind_clocksource_store("ktest-cs-a", 10), (ssize_t)-ENODEV);
	KEXPECT_EQ(t, clocksource_unregister(&b), 0);
	KEXPECT_EQ(t, list_position(&b), -1);
	/* Unregistering twice is harmless. */
	KEXPECT_EQ(t, clocksource_unregister(&b), 0);
}

static void uname_parsing(struct ktest *t)
{
	char dst[CS_NAME_LEN];
	char big[40];
	memset(big, 'x', sizeof(big));

	KEXPECT_EQ(t, sysfs_get_uname("hpet\n", dst, 5), (ssize_t)5);
	KEXPECT_STREQ(t, dst, "hpet");
	KEXPECT_EQ(t, sysfs_get_uname("tsc", dst, 3), (ssize_t)3);
	KEXPECT_STREQ(t, dst, "tsc");
	KEXPECT_EQ(t, sysfs_get_uname("", dst, 0), (ssize_t)-EINVAL);
	KEXPECT_EQ(t, sysfs_get_uname(big, dst, 32), (ssize_t)-EINVAL);
	KEXPECT_EQ(t, sysfs_get_uname(big, dst, 31), (ssize_t)31);
	KEXPECT_EQ(t, strlen(dst), (size_t)31);
	KEXPECT_EQ(t, current_clocksource_store("\n", 1), (ssize_t)-EINVAL);
}

static void override_name_is_cut(struct ktest *t)
{
	char saved[CS_NAME_LEN];
	strscpy(saved, clocksource_override_name(), sizeof(saved));

	clocksource_set_override_name("0123456789012345678901234567890123456789");
	KEXPECT_EQ(t, strlen(clocksource_override_name()), (size_t)31);
	KEXPECT_EQ(t, memcmp(clocksource_override_name(), "0123456789012345678901234567890", 31), 0);

	clocksource_set_override_name(saved);
	KEXPECT_STREQ(t, clocksource_override_name(), saved);
}

/* ---- watchdog verdicts on scripted counters (1 ns per cycle) ---- */

struct script_cs {
	struct clocksource cs;
	const u64 *vals;
	unsigned int n, pos;
};

static u64 script_read(struct clocksource *cs)
{
	struct script_cs *s = container_of(cs, struct script_cs, cs);
	u64 v = s->vals[s->pos < s->n ? s->pos : s->n - 1];
	s->pos++;
	return v;
}

static void script_init(struct script_cs *s, const char *name, const u64 *vals, unsigned int n, unsigned long flags)
{
	*s = {};
	s->cs.name = name;
	s->cs.read = script_read;
	s->cs.mask = ~0ULL >> 1;
	s->cs.mult = 1;
	s->cs.shift = 0;
	s->cs.rating = 100;
	s->cs.flags = flags;
	s->vals = vals;
	s->n = n;
}

/*
 * Each check reads the watchdog, the source, then the watchdog again. First round: fresh
 * readings. Second round: the source moved by 1 s plus skew while the watchdog moved 1 s.
 */
static enum cs_wd_verdict run_two_rounds(s64 skew, unsigned long *flags_out, int *rating_out)
{
	const u64 wd_vals[] = { 1000, 1010, 1000000000ULL + 1000, 1000000000ULL + 1010 };
	const u64 cs_vals[] = { 5000, (u64)(1000000000LL + 5000 + skew) };
	struct script_cs wd, cs;
	script_init(&wd, "ktest-wd", wd_vals, 4, CS_CONTINUOUS);
	script_init(&cs, "ktest-watched", cs_vals, 2, CS_CONTINUOUS | CS_MUST_VERIFY);

	clocksource_watchdog_lock();
	enum cs_wd_verdict v1 = clocksource_watchdog_check_one(&wd.cs, &cs.cs, false);
	enum cs_wd_verdict v2 = clocksource_watchdog_check_one(&wd.cs, &cs.cs, false);
	clocksource_watchdog_unlock();
	*flags_out = cs.cs.flags;
	*rating_out = cs.cs.rating;
	return v1 == CS_WD_STARTED ? v2 : CS_WD_SKIPPED;
}

static void watchdog_skew_limit(struct ktest *t)
{
	static const struct {
		s64 skew;
		enum cs_wd_verdict verdict;
	} cases[] = {
		{ 0, CS_WD_OK },
		{ 62500000, CS_WD_OK },
		{ -62500000, CS_WD_OK },
		{ 62500001, CS_WD_SKEW },
		{ -62500001, CS_WD_SKEW },
	};
	for (const auto &c : cases) {
		unsigned long flags;
		int rating;
		enum cs_wd_verdict v = run_two_rounds(c.skew, &flags, &rating);
		KEXPECT_EQ(t, (int)v, (int)c.verdict);
		if (c.verdict == CS_WD_OK) {
			/* Both continuous: the source becomes usable for high resolution. */
			KEXPECT_TRUE(t, flags & CS_VALID_FOR_HRES);
			KEXPECT_FALSE(t, flags & CS_UNSTABLE);
		} else {
			KEXPECT_TRUE(t, flags & CS_UNSTABLE);
			KEXPECT_FALSE(t, flags & (CS_VALID_FOR_HRES | CS_WATCHDOG_STARTED));
			/* Not registered: demoted at once. */
			KEXPECT_EQ(t, rating, 0);
		}
	}
}

/* A reset round only takes fresh readings, whatever the counters did. */
static void watchdog_reset_takes_fresh_readings(struct ktest *t)
{
	const u64 wd_vals[] = { 1000, 1010, 2000, 2010 };
	const u64 cs_vals[] = { 5000, 900000000000ULL };
	struct script_cs wd, cs;
	script_init(&wd, "ktest-wd", wd_vals, 4, CS_CONTINUOUS);
	script_init(&cs, "ktest-watched", cs_vals, 2, CS_CONTINUOUS | CS_MUST_VERIFY);

	clocksource_watchdog_lock();
	KEXPECT_EQ(t, (int)clocksource_watchdog_check_one(&wd.cs, &cs.cs, false), (int)CS_WD_STARTED);
	KEXPECT_EQ(t, (int)clocksource_watchdog_check_one(&wd.cs, &cs.cs, true), (int)CS_WD_STARTED);
	clocksource_watchdog_unlock();
	KEXPECT_EQ(t, cs.cs.cs_last, 900000000000ULL);
	KEXPECT_EQ(t, cs.cs.wd_last, 2000ULL);
	KEXPECT_FALSE(t, cs.cs.flags & CS_UNSTABLE);
}

/* The watchdog must be read back within 100 us; retries are allowed up to the limit. */
static void watchdog_read_back_delay(struct ktest *t)
{
	/* Two slow pairs, then a quick one: success on the third attempt. */
	const u64 wd_retry[] = { 0, 200000, 300000, 500000, 600000, 600500 };
	const u64 cs_vals[] = { 1, 2, 3 };
	struct script_cs wd, cs;
	script_init(&wd, "ktest-wd", wd_retry, 6, CS_CONTINUOUS);
	script_init(&cs, "ktest-watched", cs_vals, 3, CS_CONTINUOUS | CS_MUST_VERIFY);
	clocksource_watchdog_lock();
	KEXPECT_EQ(t, (int)clocksource_watchdog_check_one(&wd.cs, &cs.cs, false), (int)CS_WD_STARTED);
	clocksource_watchdog_unlock();
	KEXPECT_EQ(t, cs.cs.wd_last, 600000ULL);

	/* Every attempt slow (limit + 1 of them): demoted. */
	const u64 wd_slow[] = { 0, 100001, 200000, 300001, 400000, 500001, 600000, 700001, 800000, 900001 };
	script_init(&wd, "ktest-wd", wd_slow, 10, CS_CONTINUOUS);
	script_init(&cs, "ktest-watched", cs_vals, 3, CS_CONTINUOUS | CS_MUST_VERIFY);
	clocksource_watchdog_lock();
	KEXPECT_EQ(t, (int)clocksource_watchdog_check_one(&wd.cs, &cs.cs, false), (int)CS_WD_READ_FAILED);
	clocksource_watchdog_unlock();
	KEXPECT_TRUE(t, cs.cs.flags & CS_UNSTABLE);
	KEXPECT_EQ(t, wd.pos, 2 * (unsigned int)(max_cswd_read_retries + 1));

	/* Already unstable: skipped without reading. */
	wd.pos = 0;
	clocksource_watchdog_lock();
	KEXPECT_EQ(t, (int)clocksource_watchdog_check_one(&wd.cs, &cs.cs, false), (int)CS_WD_SKIPPED);
	clocksource_watchdog_unlock();
	KEXPECT_EQ(t, wd.pos, 0U);
}

/* A non-continuous watchdog never makes a source valid for high resolution. */
static void watchdog_non_continuous_keeps_hres_off(struct ktest *t)
{
	const u64 wd_vals[] = { 1000, 1010, 1000001000ULL, 1000001010ULL };
	const u64 cs_vals[] = { 5000, 1000005000ULL };
	struct script_cs wd, cs;
	script_init(&wd, "ktest-wd", wd_vals, 4, 0);
	script_init(&cs, "ktest-watched", cs_vals, 2, CS_CONTINUOUS | CS_MUST_VERIFY);
	clocksource_watchdog_lock();
	clocksource_watchdog_check_one(&wd.cs, &cs.cs, false);
	KEXPECT_EQ(t, (int)clocksource_watchdog_check_one(&wd.cs, &cs.cs, false), (int)CS_WD_OK);
	clocksource_watchdog_unlock();
	KEXPECT_FALSE(t, cs.cs.flags & CS_VALID_FOR_HRES);
}

KTEST_SUITE(clocksource_core, KTEST_CASE(factors_are_precise_and_safe), KTEST_CASE(hpet_100mhz_idle_time),
	    KTEST_CASE(conversion_window), KTEST_CASE(equal_ratings_keep_order_and_unbind),
	    KTEST_CASE(uname_parsing), KTEST_CASE(override_name_is_cut), KTEST_CASE(watchdog_skew_limit),
	    KTEST_CASE(watchdog_reset_takes_fresh_readings), KTEST_CASE(watchdog_read_back_delay),
	    KTEST_CASE(watchdog_non_continuous_keeps_hres_off));

/* ---- clock-event devices ---- */

struct fake_ced {
	struct clock_event_device dev;
	int fail_next;          /* refuse set_next_event while non-zero (negative: always) */
	unsigned long last_ticks;
	unsigned int programmed;
	unsigned int shutdowns, periodics, oneshots;
	int state_rc;
};

static struct fake_ced *to_fake(struct clock_event_device *d)
{
	return container_of(d, struct fake_ced, dev);
}

static int fake_next(unsigned long ticks, struct clock_event_device *d)
{
	struct fake_ced *f = to_fake(d);
	f->programmed++;
	f->last_ticks = ticks;
	if (f->fail_next < 0)
		return -ETIME;
	if (f->fail_next > 0) {
		f->fail_next--;
		return -ETIME;
	}
	return 0;
}

static int fake_shutdown(struct clock_event_device *d)
{
	to_fake(d)->shutdowns++;
	return to_fake(d)->state_rc;
}

static int fake_periodic(struct clock_event_device *d)
{
	to_fake(d)->periodics++;
	return to_fake(d)->state_rc;
}

static int fake_oneshot(struct clock_event_device *d)
{
	to_fake(d)->oneshots++;
	return to_fake(d)->state_rc;
}

static void fake_init(struct fake_ced *f, unsigned int features)
{
	*f = {};
	f->dev.name = "ktest-ced";
	f->dev.features = features;
	f->dev.set_next_event = fake_next;
	f->dev.set_state_shutdown = fake_shutdown;
	f->dev.set_state_periodic = fake_periodic;
	f->dev.set_state_oneshot = fake_oneshot;
	f->dev.min_delta_ticks = 0xF;
	f->dev.max_delta_ticks = 0x7FFFFFFF;
	f->dev.mult = 1;
}

static void delta2ns_rounding(struct ktest *t)
{
	struct fake_ced f;

	/* 3 GHz (mult > 2^shift): the maximum is not rounded up, the minimum is. */
	fake_init(&f, CED_CAN_ONESHOT);
	f.dev.min_delta_ticks = 3001;
	f.dev.max_delta_ticks = 0xFFFFFFFF;
	clockevents_config(&f.dev, 3000000000U);
	KASSERT_TRUE(t, (u64)f.dev.mult > (1ULL << f.dev.shift));
	u64 max_plain = ((u64)0xFFFFFFFF << f.dev.shift) / f.dev.mult;
	KEXPECT_EQ(t, f.dev.max_delta_ns, max_plain);
	u64 min_up = (((u64)3001 << f.dev.shift) + f.dev.mult - 1) / f.dev.mult;
	KEXPECT_EQ(t, f.dev.min_delta_ns, min_up);
	/* Rounding up means converting back never gives fewer cycles than asked for. */
	KEXPECT_GE(t, (f.dev.min_delta_ns * f.dev.mult) >> f.dev.shift, 3001ULL);

	/* Tiny deltas are raised to 1 us. */
	fake_init(&f, CED_CAN_ONESHOT);
	clockevents_config(&f.dev, 100000000);
	KEXPECT_EQ(t, clockevent_delta2ns(1, &f.dev), 1000ULL);

	/* A huge latch saturates instead of wrapping. */
	fake_init(&f, CED_CAN_ONESHOT);
	f.dev.mult = 1;
	f.dev.shift = 32;
	KEXPECT_GT(t, cev_delta2ns(~0UL, &f.dev, false), 0xFFFFFFFFULL);
}

static void state_switches(struct ktest *t)
{
	ktest_expect_warnings(t, "kernel/time/clockevents.cpp", 1);
	struct fake_ced f;

	fake_init(&f, CED_CAN_ONESHOT);
	clockevents_switch_state(&f.dev, CLOCK_EVT_STATE_PERIODIC);
	KEXPECT_EQ(t, (int)clockevent_get_state(&f.dev), (int)CLOCK_EVT_STATE_DETACHED);
	KEXPECT_EQ(t, f.periodics, 0U);

	clockevents_switch_state(&f.dev, CLOCK_EVT_STATE_ONESHOT);
	KEXPECT_EQ(t, (int)clockevent_get_state(&f.dev), (int)CLOCK_EVT_STATE_ONESHOT);
	KEXPECT_EQ(t, f.oneshots, 1U);
	/* Same state again: no callback. */
	clockevents_switch_state(&f.dev, CLOCK_EVT_STATE_ONESHOT);
	KEXPECT_EQ(t, f.oneshots, 1U);

	/* A failing callback leaves the state alone. */
	f.state_rc = -EIO;
	clockevents_switch_state(&f.dev, CLOCK_EVT_STATE_SHUTDOWN);
	KEXPECT_EQ(t, (int)clockevent_get_state(&f.dev), (int)CLOCK_EVT_STATE_ONESHOT);
	f.state_rc = 0;
	clockevents_shutdown(&f.dev);
	KEXPECT_EQ(t, (int)clockevent_get_state(&f.dev), (int)CLOCK_EVT_STATE_SHUTDOWN);
	KEXPECT_EQ(t, f.dev.next_event, (ktime_t)KTIME_MAX);

	/* One-shot stopped only from one-shot (warns once otherwise). */
	fake_init(&f, CED_CAN_ONESHOT | CED_CAN_PERIODIC);
	clockevents_switch_state(&f.dev, CLOCK_EVT_STATE_PERIODIC);
	clockevents_switch_state(&f.dev, CLOCK_EVT_STATE_ONESHOT_STOPPED);
	KEXPECT_EQ(t, (int)clockevent_get_state(&f.dev), (int)CLOCK_EVT_STATE_PERIODIC);

	/* A dummy device records states without touching hardware. */
	fake_init(&f, CED_DUMMY);
	clockevents_switch_state(&f.dev, CLOCK_EVT_STATE_PERIODIC);
	KEXPECT_EQ(t, (int)clockevent_get_state(&f.dev), (int)CLOCK_EVT_STATE_PERIODIC);
	KEXPECT_EQ(t, f.periodics, 0U);
}

static void program_event_paths(struct ktest *t)
{
	ktest_expect_warnings(t, "kernel/time/clockevents.cpp", 1);
	struct fake_ced f;

	fake_init(&f, CED_CAN_ONESHOT);
	clockevents_config(&f.dev, 100000000); /* 10 ns per cycle */
	clockevents_switch_state(&f.dev, CLOCK_EVT_STATE_ONESHOT);

	/* 100 ms ahead: the cycles of the time left when programmed (10 ns each). */
	ktime_t now = ktime_get();
	KEXPECT_EQ(t, clockevents_program_event(&f.dev, now + 100000000, false), 0);
	ktime_t after = ktime_get();
	KEXPECT_LE(t, f.last_ticks, 10000000UL);
	KEXPECT_GE(t, f.last_ticks + 1, (unsigned long)((now + 100000000 - after) / 10));

	/* In the past: -ETIME without force, the minimum delta with it. */
	now = ktime_get();
	ktime_t past = now > 1 ? now - 1 : 0;
	f.programmed = 0;
	KEXPECT_EQ(t, clockevents_program_event(&f.dev, past, false), -ETIME);
	KEXPECT_EQ(t, f.programmed, 0U);
	KEXPECT_EQ(t, f.dev.next_event, past);
	KEXPECT_EQ(t, clockevents_program_event(&f.dev, past, true), 0);
	KEXPECT_EQ(t, f.last_ticks, (unsigned long)((f.dev.min_delta_ns * f.dev.mult) >> f.dev.shift));

	/* Beyond the maximum: clamped. */
	KEXPECT_EQ(t, clockevents_program_event(&f.dev, ktime_get() + (ktime_t)f.dev.max_delta_ns * 4, false), 0);
	KEXPECT_LE(t, f.last_ticks, f.dev.max_delta_ticks);

	/* Shut down: recorded, not programmed. Negative expiry: refused. */
	clockevents_shutdown(&f.dev);
	f.programmed = 0;
	KEXPECT_EQ(t, clockevents_program_event(&f.dev, ktime_get() + 1000000, false), 0);
	KEXPECT_EQ(t, f.programmed, 0U);
	KEXPECT_EQ(t, clockevents_program_event(&f.dev, -5, true), -ETIME);
}

/* Refusals raise the minimum: 1,000 -> 5,000 -> 7,500 ... capped at one tick, then give up. */
static void min_delta_escalation(struct ktest *t)
{
	struct fake_ced f;
	fake_init(&f, CED_CAN_ONESHOT);
	clockevents_config(&f.dev, 100000000);
	clockevents_switch_state(&f.dev, CLOCK_EVT_STATE_ONESHOT);
	f.dev.min_delta_ns = 1000;

	/* Three refusals, then success: raised once. */
	f.fail_next = 3;
	KEXPECT_EQ(t, clockevents_program_min_delta(&f.dev), 0);
	KEXPECT_EQ(t, f.dev.min_delta_ns, 5000ULL);
	KEXPECT_EQ(t, f.dev.retries, 4UL);

	/* Six more: 7,500 then 11,250. */
	f.fail_next = 6;
	KEXPECT_EQ(t, clockevents_program_min_delta(&f.dev), 0);
	KEXPECT_EQ(t, f.dev.min_delta_ns, 11250ULL);

	/* Always refused: up to the cap, then -ETIME and no event. */
	f.fail_next = -1;
	KEXPECT_EQ(t, clockevents_program_min_delta(&f.dev), -ETIME);
	KEXPECT_EQ(t, f.dev.min_delta_ns, CE_MIN_DELTA_CAP);
	KEXPECT_EQ(t, f.dev.next_event, (ktime_t)KTIME_MAX);
}

/* A device bound to one CPU has exactly that CPU in its mask. */
static void one_cpu_masks(struct ktest *t)
{
	int cpu = smp_processor_id();
	const struct cpumask *m = cpumask_of(cpu);
	KEXPECT_TRUE(t, cpumask_test_cpu(cpu, m));
	KEXPECT_EQ(t, cpumask_weight(m), 1u);
	KEXPECT_EQ(t, cpumask_of(cpu), m);
}

KTEST_SUITE(clockevents_core, KTEST_CASE(one_cpu_masks), KTEST_CASE(delta2ns_rounding), KTEST_CASE(state_switches),
	    KTEST_CASE(program_event_paths), KTEST_CASE(min_delta_escalation));
