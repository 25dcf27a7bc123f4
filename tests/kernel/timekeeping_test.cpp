/*
 * The timekeeper and its readers, setting the clock, and the NTP state that adjtimex and the
 * per-second processing share.
 */
#include <quarn/ktest.h>
#include <quarn/timekeeping.h>
#include <quarn/timekeeper_internal.h>
#include <quarn/timex.h>
#include <quarn/vdso_datapage.h>
#include <asm/irqflags.h>

static void readers_are_monotonic_and_agree(struct ktest *t)
{
	ktime_t prev = ktime_get();
	u64 fprev = ktime_get_mono_fast_ns();
	bool mono_ok = true, fast_ok = true;

	for (int i = 0; i < 20000; i++) {
		ktime_t now = ktime_get();
		u64 fnow = ktime_get_mono_fast_ns();

		mono_ok &= now >= prev;
		fast_ok &= fnow >= fprev;
		prev = now;
		fprev = fnow;
	}
	KEXPECT_TRUE(t, mono_ok);
	KEXPECT_TRUE(t, fast_ok);

	/* The wall clock is monotonic plus the real-time offset, in every reader. */
	struct timespec64 ts;
	ktime_t real = ktime_get_real();
	ktime_get_real_ts64(&ts);
	s64 diff = timespec64_to_ns(&ts) - real;
	KEXPECT_TRUE(t, diff >= 0 && diff < 50 * NSEC_PER_MSEC);
	ktime_t mono = ktime_get();
	ktime_get_ts64(&ts);
	diff = timespec64_to_ns(&ts) - mono;
	KEXPECT_TRUE(t, diff >= 0 && diff < 50 * NSEC_PER_MSEC);
	KEXPECT_TRUE(t, ts.tv_nsec >= 0 && ts.tv_nsec < NSEC_PER_SEC);

	/* The fast reader lags the exact one by at most one update. */
	s64 lag = ktime_get() - (s64)ktime_get_mono_fast_ns();
	KEXPECT_TRUE(t, lag > -50 * NSEC_PER_MSEC && lag < 50 * NSEC_PER_MSEC);

	KEXPECT_EQ(t, ktime_get_real_seconds(), (time64_t)timekeeper_live()->xtime_sec);
	KEXPECT_LE(t, ktime_get_boottime() - ktime_get(), 50 * NSEC_PER_MSEC);
}

static void settimeofday_checks_and_sets(struct ktest *t)
{
	struct timespec64 saved, ts, bad;

	ktime_get_real_ts64(&saved);

	static const struct timespec64 invalid[] = {
		{ -1, 0 }, { 0, -1 }, { 5, 1000000000 }, { 8277292036LL, 0 },
	};
	for (const auto &b : invalid) {
		bad = b;
		KEXPECT_EQ(t, do_settimeofday64(&bad), -EINVAL);
	}
	/* A wall time before the moment of boot is refused and changes nothing. */
	struct timespec64 boot;
	getboottime64(&boot);
	if (boot.tv_sec > 0) {
		ktime_t mono = ktime_get();
		bad = (struct timespec64){ 0, 0 };
		if (mono > NSEC_PER_SEC) {
			KEXPECT_EQ(t, do_settimeofday64(&bad), -EINVAL);
			ktime_get_real_ts64(&ts);
			KEXPECT_GE(t, ts.tv_sec, saved.tv_sec);
		}
	}

	ts = (struct timespec64){ 2000000000LL, 250000000 };
	KEXPECT_EQ(t, do_settimeofday64(&ts), 0);
	struct timespec64 now;
	ktime_get_real_ts64(&now);
	KEXPECT_EQ(t, now.tv_sec, 2000000000LL);
	/* The largest valid second. */
	ts = (struct timespec64){ 8277292035LL, 0 };
	KEXPECT_EQ(t, do_settimeofday64(&ts), 0);
	ktime_get_real_ts64(&now);
	KEXPECT_EQ(t, now.tv_sec, 8277292035LL);

	/* The vDSO page follows: its realtime slot holds the new second. */
	const struct vdso_data *vd = __arch_get_k_vdso_data();
	KEXPECT_EQ(t, vd[CS_HRES_COARSE].basetime[5].sec, 8277292035ULL);
	KEXPECT_EQ(t, vd[CS_HRES_COARSE].seq & 1, 0U);
	KEXPECT_EQ(t, vd[CS_HRES_COARSE].basetime[7].sec, vd[CS_HRES_COARSE].basetime[1].sec);

	KEXPECT_EQ(t, do_settimeofday64(&saved), 0);
}

static void scale64_check_overflow_bounds(struct ktest *t)
{
	u64 base = 1ULL << 40;
	KEXPECT_EQ(t, scale64_check_overflow(1ULL << 32, 1, &base), -EOVERFLOW);
	KEXPECT_EQ(t, base, 1ULL << 40);
	base = 1000001;
	KEXPECT_EQ(t, scale64_check_overflow(3, 7, &base), 0);
	KEXPECT_EQ(t, base, 1000001ULL * 3 / 7);
}

static void adjtimex_reads_and_clamps(struct ktest *t)
{
	struct __kernel_timex tx;

	memset(&tx, 0, sizeof(tx));
	int state = do_adjtimex(&tx);
	KEXPECT_TRUE(t, state >= TIME_OK && state <= TIME_ERROR);
	KEXPECT_EQ(t, tx.tolerance, 32768000LL);
	KEXPECT_EQ(t, tx.precision, 1LL);
	KEXPECT_EQ(t, tx.tick, 10000LL);

	/* 500 ppm + 1 (in 2^-16 ppm) is clamped to exactly 500 ppm. */
	memset(&tx, 0, sizeof(tx));
	tx.modes = ADJ_FREQUENCY;
	tx.freq = (500LL << 16) + 1;
	KEXPECT_GE(t, do_adjtimex(&tx), 0);
	KEXPECT_EQ(t, tx.freq, 500LL << 16);

	memset(&tx, 0, sizeof(tx));
	tx.modes = ADJ_FREQUENCY;
	tx.freq = 140737488356LL; /* freq * 65536000 would overflow */
	KEXPECT_EQ(t, do_adjtimex(&tx), -EINVAL);

	memset(&tx, 0, sizeof(tx));
	tx.modes = ADJ_TICK;
	tx.tick = 8999;
	KEXPECT_EQ(t, do_adjtimex(&tx), -EINVAL);
	memset(&tx, 0, sizeof(tx));
	tx.modes = ADJ_ADJTIME; /* the one-shot slew without its offset bit */
	KEXPECT_EQ(t, do_adjtimex(&tx), -EINVAL);

	/* Time constant 10 without the nanosecond bit is 14, clamped to 10. */
	memset(&tx, 0, sizeof(tx));
	tx.modes = ADJ_TIMECONST | ADJ_MICRO;
	tx.constant = 10;
	KEXPECT_GE(t, do_adjtimex(&tx), 0);
	KEXPECT_EQ(t, tx.constant, 10LL);

	/* TAI offset: 100001 is ignored, 100000 taken. */
	memset(&tx, 0, sizeof(tx));
	tx.modes = ADJ_TAI;
	tx.constant = 100001;
	KEXPECT_GE(t, do_adjtimex(&tx), 0);
	int tai0 = tx.tai;
	KEXPECT_NE(t, tai0, 100001);
	tx.modes = ADJ_TAI;
	tx.constant = 37;
	KEXPECT_GE(t, do_adjtimex(&tx), 0);
	KEXPECT_EQ(t, tx.tai, 37);
	KEXPECT_EQ(t, ktime_get_clocktai() - ktime_get_real() > 36 * NSEC_PER_SEC, true);

	/* An offset with the PLL off changes nothing but what is reported. */
	memset(&tx, 0, sizeof(tx));
	tx.modes = ADJ_OFFSET;
	tx.offset = 1000;
	KEXPECT_GE(t, do_adjtimex(&tx), 0);
	KEXPECT_EQ(t, tx.offset, 0LL);

	/* Restore: frequency 0, TAI as before. */
	memset(&tx, 0, sizeof(tx));
	tx.modes = ADJ_FREQUENCY | ADJ_TAI;
	tx.freq = 0;
	tx.constant = tai0;
	KEXPECT_GE(t, do_adjtimex(&tx), 0);
}

static void adjtime_slew_and_leap_insertion(struct ktest *t)
{
	struct __kernel_timex tx;
	unsigned long flags;
	long adjust;

	/* The tick runs second_overflow too: keep it out while stepping by hand. */
	local_irq_save(flags);

	memset(&tx, 0, sizeof(tx));
	tx.modes = ADJ_OFFSET_SINGLESHOT;
	tx.offset = 1200;
	int r1 = do_adjtimex(&tx);
	ntp_test_state(&adjust);
	bool set_ok = r1 >= 0 && adjust == 1200;
	second_overflow(1000);
	ntp_test_state(&adjust);
	long a1 = adjust;
	second_overflow(1001);
	ntp_test_state(&adjust);
	long a2 = adjust;
	second_overflow(1002);
	ntp_test_state(&adjust);
	long a3 = adjust;

	/* Insertion armed at noon fires at the next midnight, announced beforehand. */
	memset(&tx, 0, sizeof(tx));
	tx.modes = ADJ_STATUS;
	tx.status = STA_PLL | STA_INS;
	int r2 = do_adjtimex(&tx);
	const time64_t noon = 1500000000LL - (1500000000LL % 86400) + 43200;
	const time64_t midnight = noon + 43200;
	int l0 = second_overflow(noon);
	int st1 = ntp_test_state(nullptr);
	ktime_t announced = ntp_get_next_leap();
	int l1 = second_overflow(midnight - 1);
	int l2 = second_overflow(midnight);
	int st2 = ntp_test_state(nullptr);
	int l3 = second_overflow(midnight + 1);
	int st3 = ntp_test_state(nullptr);

	/* Clearing the PLL resets the machine; the status then comes from the request alone. */
	memset(&tx, 0, sizeof(tx));
	tx.modes = ADJ_STATUS;
	tx.status = 0;
	int r3 = do_adjtimex(&tx);
	int st4 = ntp_test_state(nullptr);
	memset(&tx, 0, sizeof(tx));
	tx.modes = ADJ_STATUS;
	tx.status = STA_UNSYNC;
	(void)do_adjtimex(&tx);

	local_irq_restore(flags);

	KEXPECT_TRUE(t, set_ok);
	KEXPECT_EQ(t, a1, 700L);
	KEXPECT_EQ(t, a2, 200L);
	KEXPECT_EQ(t, a3, 0L);
	KEXPECT_GE(t, r2, 0);
	KEXPECT_EQ(t, l0, 0);
	KEXPECT_EQ(t, st1, TIME_INS);
	KEXPECT_EQ(t, announced, ktime_set(midnight, 0));
	KEXPECT_EQ(t, l1, 0);
	KEXPECT_EQ(t, l2, -1);
	KEXPECT_EQ(t, st2, TIME_OOP);
	KEXPECT_EQ(t, l3, 0);
	KEXPECT_EQ(t, st3, TIME_WAIT);
	KEXPECT_EQ(t, r3, TIME_OK);
	KEXPECT_EQ(t, st4, TIME_OK);
}

KTEST_SUITE(timekeeping, KTEST_CASE(readers_are_monotonic_and_agree), KTEST_CASE(settimeofday_checks_and_sets),
	    KTEST_CASE(scale64_check_overflow_bounds));
KTEST_SUITE(ntp, KTEST_CASE(adjtimex_reads_and_clamps), KTEST_CASE(adjtime_slew_and_leap_insertion));
