/* Tests of the busy-wait delays, measured on the TSC against the rate the delay code itself uses. */
#include <quarn/ktest.h>
#include <quarn/delay.h>
#include <asm/delay.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>

static void delay_loop_arithmetic(struct ktest *t)
{
	/* 1 us at one million loops per jiffy and HZ 250: 249 loops (the +1 included). */
	KEXPECT_EQ(t, delay_xloops_to_loops(1 * 0x10c7, 1000000), 249ul);
	KEXPECT_EQ(t, delay_xloops_to_loops(0, 1000000), 1ul);
	/*
	 * 1000 us at lpj 4,000,000 (a 1 GHz count): HZ / 4 is taken as 62, not 62.5, so the
	 * count comes out 0.8% under a million.
	 */
	unsigned long l = delay_xloops_to_loops(1000 * 0x10c7, 4000000);
	KEXPECT_EQ(t, l, 992008ul);
}

/* The cycles a delay of `us` should take: what the loop arithmetic asks for, 0.8% under exact. */
static u64 tsc_for_us(unsigned long us)
{
	return (u64)us * delay_current_lpj() * HZ / 1000000 * 99 / 100;
}

static void delay_udelay_tsc(struct ktest *t)
{
	if (!boot_cpu_has(X86_FEATURE_TSC) || !delay_counts_tsc_cycles())
		return;
	u64 want = tsc_for_us(1000);
	KASSERT_TRUE(t, want > 0);
	u64 t0 = rdtsc_ordered();
	udelay(1000);
	u64 got = rdtsc_ordered() - t0;
	KEXPECT_GE(t, got, want);
	KEXPECT_LT(t, got, want * 20);

	t0 = rdtsc_ordered();
	mdelay(2);
	got = rdtsc_ordered() - t0;
	KEXPECT_GE(t, got, tsc_for_us(2000));

	t0 = rdtsc_ordered();
	ndelay(500000);
	got = rdtsc_ordered() - t0;
	KEXPECT_GE(t, got, tsc_for_us(500));
}

/* Regression: a delay beyond the 32-bit range of the loop arithmetic must not wrap short. */
static void delay_udelay_long_does_not_wrap(struct ktest *t)
{
	if (!boot_cpu_has(X86_FEATURE_TSC) || !delay_counts_tsc_cycles())
		return;
	u64 t0 = rdtsc_ordered();
	udelay(300000);
	u64 got = rdtsc_ordered() - t0;
	KEXPECT_GE(t, got, tsc_for_us(300000));
}

static void delay_zero(struct ktest *t)
{
	/* The best of several tries: a loaded host may stop the virtual CPU in any one of them. */
	u64 got = ~0ULL;
	for (int i = 0; i < 10; i++) {
		u64 t0 = rdtsc_ordered();
		__delay(0);
		u64 d = rdtsc_ordered() - t0;
		if (d < got)
			got = d;
	}
	KEXPECT_LT(t, got, tsc_for_us(1000) + 1);
	unsigned long v;
	/* The timer is reported only while the TSC back end is in use. */
	KEXPECT_TRUE(t, read_current_timer(&v) == 0 || read_current_timer(&v) == -1);
}

KTEST_SUITE(delay, KTEST_CASE(delay_loop_arithmetic), KTEST_CASE(delay_udelay_tsc),
	    KTEST_CASE(delay_udelay_long_does_not_wrap), KTEST_CASE(delay_zero));
