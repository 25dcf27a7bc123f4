/*
 * x86 clock hardware under QEMU: the HPET and PM timer counters against the TSC, the PM
 * timer's start-up check on scripted readings, the refined jiffies tick, the vDSO mode check,
 * the scheduler clock and the CMOS clock.
 */
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/errno.h>
#include <quarn/delay.h>
#include <quarn/clocksource.h>
#include <quarn/acpi_pmtmr.h>
#include <quarn/time64.h>
#include <quarn/jiffies.h>
#include <quarn/string.h>
#include <asm/hpet.h>
#include <asm/tsc.h>
#include <asm/time.h>
#include <asm/timer.h>
#include <asm/processor.h>

/* One counter reading and one TSC reading, taken together with interrupts off. */
static void read_pair(u64 (*read)(void), u64 *c, u64 *t)
{
	unsigned long flags;
	local_irq_save(flags);
	*c = read();
	*t = rdtsc();
	local_irq_restore(flags);
}

/*
 * Counter ticks per TSC-measured millisecond, over about 20 ms: the median of three tries, so
 * that one try in which the host stopped the virtual CPU between the two readings cannot skew it.
 */
static u64 ticks_per_ms(u64 (*read)(void), u64 mask)
{
	u64 r[3];
	for (auto &v : r) {
		u64 c0, t0, c1, t1;
		read_pair(read, &c0, &t0);
		mdelay(20);
		read_pair(read, &c1, &t1);
		u64 dc = (c1 - c0) & mask;
		u64 dt_us = (t1 - t0) * 1000 / tsc_khz;
		v = dt_us ? dc * 1000 / dt_us : 0;
	}
	u64 lo = min(r[0], r[1]), hi = max(r[0], r[1]);
	return max(lo, min(hi, r[2]));
}

static u64 hpet_counter(void)
{
	return hpet_readl(HPET_COUNTER);
}

static u64 pm_counter(void)
{
	return acpi_pm_read_verified();
}

/* The counters run at their nominal rates as measured with the calibrated TSC (within 2 %). */
static void counters_match_tsc(struct ktest *t)
{
	KASSERT_TRUE(t, tsc_khz != 0);
	if (is_hpet_enabled()) {
		KEXPECT_EQ(t, hpet_freq, 100000000ULL);
		u64 r = ticks_per_ms(hpet_counter, 0xffffffffULL);
		KEXPECT_GT(t, r, 98000ULL);
		KEXPECT_LT(t, r, 102000ULL);
	}
	if (pmtmr_ioport) {
		u64 r = ticks_per_ms(pm_counter, ACPI_PM_MASK);
		KEXPECT_GT(t, r, 3508ULL);
		KEXPECT_LT(t, r, 3652ULL);
	}
}

/* ---- PM timer start-up check on scripted readings ---- */

static const u64 *pm_script;
static unsigned int pm_script_len, pm_script_pos;

static u64 pm_script_read(struct clocksource *cs)
{
	u64 v = pm_script[pm_script_pos < pm_script_len ? pm_script_pos : pm_script_len - 1];
	pm_script_pos++;
	return v;
}

static int pm_check_with(const u64 *vals, unsigned int n)
{
	u64 (*saved)(struct clocksource *) = clocksource_acpi_pm.read;
	u32 saved_port = pmtmr_ioport;
	pmtmr_ioport = saved_port ? saved_port : 0x608;
	pm_script = vals;
	pm_script_len = n;
	pm_script_pos = 0;
	clocksource_acpi_pm.read = pm_script_read;
	int ret = acpi_pm_check_consistency();
	clocksource_acpi_pm.read = saved;
	return ret;
}

static void pm_timer_consistency(struct ktest *t)
{
	u32 saved_port = pmtmr_ioport;

	/* A wrap from near the top to near zero counts as progress in every pass. */
	static u64 wrap[20];
	for (unsigned int i = 0; i < 20; i++)
		wrap[i] = (i % 2) ? 0x000010 : 0xFFFFF0;
	KEXPECT_EQ(t, pm_check_with(wrap, 20), 0);
	KEXPECT_EQ(t, pmtmr_ioport, saved_port ? saved_port : 0x608u);

	/* Going back by a large step: inconsistent, the port is dropped. */
	static const u64 back[] = { 0x800000, 0x700000 };
	KEXPECT_EQ(t, pm_check_with(back, 2), -EINVAL);
	KEXPECT_EQ(t, pmtmr_ioport, 0u);

	/* Never moving: no timer. */
	static const u64 stuck[] = { 0x1234 };
	KEXPECT_EQ(t, pm_check_with(stuck, 1), -ENODEV);
	KEXPECT_EQ(t, pmtmr_ioport, 0u);

	pmtmr_ioport = saved_port;
}

/* The PIT's real tick is 4773 counts: 4,000,250 ns rather than 4,000,000. */
static void refined_jiffies_tick(struct ktest *t)
{
	KEXPECT_STREQ(t, refined_jiffies.name, "refined-jiffies");
	KEXPECT_EQ(t, refined_jiffies.rating, 2);
	KEXPECT_EQ(t, refined_jiffies.mult, 4000250U << 8);
	KEXPECT_EQ(t, refined_jiffies.shift, 8U);
	KEXPECT_EQ(t, clocksource_jiffies.mult, 4000000U << 8);
}

static void vclock_mode_check(struct ktest *t)
{
	struct clocksource cs = {};
	cs.name = "ktest-vclock";

	cs.archdata.vclock_mode = 4;
	cs.mask = 0xffffffffULL;
	clocksource_arch_init(&cs);
	KEXPECT_EQ(t, cs.archdata.vclock_mode, (int)VCLOCK_NONE);

	cs.archdata.vclock_mode = VCLOCK_TSC;
	cs.mask = 0xffffffffULL;
	clocksource_arch_init(&cs);
	KEXPECT_EQ(t, cs.archdata.vclock_mode, (int)VCLOCK_NONE);

	cs.archdata.vclock_mode = VCLOCK_TSC;
	cs.mask = ~0ULL;
	clocksource_arch_init(&cs);
	KEXPECT_EQ(t, cs.archdata.vclock_mode, (int)VCLOCK_TSC);
}

/* The scheduler clock follows the TSC: monotonic, and its scale is the calibrated rate. */
static void sched_clock_rate(struct ktest *t)
{
	KASSERT_TRUE(t, tsc_khz != 0);
	u64 a = native_sched_clock();
	u64 t0 = rdtsc();
	mdelay(10);
	u64 t1 = rdtsc();
	u64 b = native_sched_clock();
	KASSERT_TRUE(t, b > a);

	/* Converting two TSC readings gives their distance at tsc_khz (within 10 ppm). */
	u64 want = (t1 - t0) * 1000000 / tsc_khz;
	u64 got = native_sched_clock_from_tsc(t1) - native_sched_clock_from_tsc(t0);
	u64 err = got > want ? got - want : want - got;
	KEXPECT_LE(t, err, want / 100000 + 1);
	/* And the clock's readings bracket the conversions of the readings taken between them. */
	KEXPECT_LE(t, a, native_sched_clock_from_tsc(t0));
	KEXPECT_GE(t, b, native_sched_clock_from_tsc(t1));
}

static void cmos_clock(struct ktest *t)
{
	struct timespec64 ts = {};
	mach_get_cmos_time(&ts);
	/* QEMU starts the RTC at the host's time: some time after 2020. */
	KEXPECT_GT(t, ts.tv_sec, (time64_t)1577836800);
	KEXPECT_EQ(t, ts.tv_nsec, 0L);

	/* A time the two-digit CMOS year cannot hold is refused, not written. */
	struct timespec64 old = { .tv_sec = -1000000000LL, .tv_nsec = 0 };
	KEXPECT_EQ(t, mach_set_rtc_mmss(&old), -EINVAL);
	struct timespec64 after = {};
	mach_get_cmos_time(&after);
	KEXPECT_GE(t, after.tv_sec, ts.tv_sec);
}

/* TSC rate from PM-timer readings, including a wrap and intervals past 2^32 ns. */
static void pmtimer_reference_rate(struct ktest *t)
{
	static const struct {
		u64 tsc_cycles, pm1, pm2;
		unsigned long khz_min, khz_max;
	} cases[] = {
		/* 2 GHz over 1 s. */
		{ 2000000000ULL, 1000, 1000 + 3579545, 1999999, 2000001 },
		/* The same across a wrap of the 24-bit counter. */
		{ 2000000000ULL, 0xFFF000, 0xFFF000 + 3579545 - 0x1000000, 1999999, 2000001 },
		/* 4.5 s: the interval in ns no longer fits 32 bits. */
		{ 9000000000ULL, 0, 16107952, 1999999, 2000001 },
	};
	for (const auto &c : cases) {
		unsigned long khz = calc_pmtimer_ref(c.tsc_cycles * 1000000ULL, c.pm1, c.pm2);
		KEXPECT_GE(t, khz, c.khz_min);
		KEXPECT_LE(t, khz, c.khz_max);
	}
	/* No PM timer: both readings 0. */
	KEXPECT_EQ(t, calc_pmtimer_ref(1000000, 0, 0), ~0UL);
}

static irqreturn_t rtc_handler_stub(int flags, void *cookie)
{
	return IRQ_HANDLED;
}

/* The RTC emulation takes one handler at a time. */
static void hpet_rtc_handler_slot(struct ktest *t)
{
	if (!is_hpet_enabled()) {
		KEXPECT_EQ(t, hpet_register_irq_handler(rtc_handler_stub), -ENODEV);
		KEXPECT_EQ(t, hpet_rtc_timer_init(), 0);
		return;
	}
	int first = hpet_register_irq_handler(rtc_handler_stub);
	if (first == -EBUSY) {
		/* The CMOS clock driver holds the slot: a second owner is refused, and that's all we can check. */
		KEXPECT_EQ(t, hpet_register_irq_handler(rtc_handler_stub), -EBUSY);
		return;
	}
	KEXPECT_EQ(t, first, 0);
	KEXPECT_EQ(t, hpet_register_irq_handler(rtc_handler_stub), -EBUSY);
	hpet_unregister_irq_handler(rtc_handler_stub);
	KEXPECT_EQ(t, hpet_register_irq_handler(rtc_handler_stub), 0);
	hpet_unregister_irq_handler(rtc_handler_stub);
	KEXPECT_EQ(t, hpet_rtc_dropped_irq(), 1);
}

/* Minimum microcode for a usable TSC-deadline timer, by model and stepping. */
static void deadline_errata_table(struct ktest *t)
{
	static const struct {
		u8 vendor, family, model, stepping;
		u32 rev;
	} cases[] = {
		{ X86_VENDOR_INTEL, 6, 0x55, 5, 0 },          /* any revision */
		{ X86_VENDOR_INTEL, 6, 0x55, 4, 0x02000014 },
		{ X86_VENDOR_INTEL, 6, 0x55, 2, ~0U },        /* never */
		{ X86_VENDOR_INTEL, 6, 0x3F, 2, 0x3a },
		{ X86_VENDOR_INTEL, 6, 0x3F, 3, ~0U },
		{ X86_VENDOR_INTEL, 6, 0x56, 5, 0x0e000003 },
		{ X86_VENDOR_INTEL, 6, 0x4F, 1, 0x0b000020 },
		{ X86_VENDOR_INTEL, 6, 0x9E, 9, 0x52 },
		{ X86_VENDOR_INTEL, 6, 0x1A, 0, 0 },          /* not listed */
		{ X86_VENDOR_AMD, 6, 0x55, 2, 0 },
		{ X86_VENDOR_INTEL, 15, 0x3F, 2, 0 },
	};
	for (const auto &c : cases)
		KEXPECT_EQ(t, tsc_deadline_min_microcode(c.vendor, c.family, c.model, c.stepping), c.rev);
}

KTEST_SUITE(clockdev_hw, KTEST_CASE(pmtimer_reference_rate), KTEST_CASE(deadline_errata_table), KTEST_CASE(hpet_rtc_handler_slot), KTEST_CASE(counters_match_tsc), KTEST_CASE(pm_timer_consistency),
	    KTEST_CASE(refined_jiffies_tick), KTEST_CASE(vclock_mode_check), KTEST_CASE(sched_clock_rate),
	    KTEST_CASE(cmos_clock));

/*
 * With one CPU the TSC is trusted: about a second after start-up the refined calibration
 * registers the final "tsc" source, which replaces "tsc-early". Needs the tick.
 */
static void tsc_refinement_settles(struct ktest *t)
{
	unsigned long j0 = jiffies;
	/* The refinement runs from a timer whose soft interrupt may be ksoftirqd's: yield. */
	for (int i = 0; i < 400 && strcmp(clocksource_current()->name, "tsc") != 0; i++) {
		mdelay(10);
		cond_resched();
	}
	KEXPECT_NE(t, jiffies, j0);
	KEXPECT_STREQ(t, clocksource_current()->name, "tsc");
}

KTEST_SUITE(clock_refine, KTEST_CASE(tsc_refinement_settles));
