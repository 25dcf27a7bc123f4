/*
 * Delay-loop calibration: the number of delay-loop iterations per timer tick for each CPU,
 * from a known value, the command line, the timer frequency, the cycle counter or a binary
 * search against the tick, logged as BogoMIPS.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/percpu.h>
#include <quarn/jiffies.h>
#include <quarn/kstrtox.h>
#include <quarn/bootsteps.h>
#include <quarn/delay.h>
#include <asm/delay.h>
#include <asm/processor.h>
#include <asm/tsc.h>

unsigned long loops_per_jiffy = 1UL << 12;
unsigned long preset_lpj;
unsigned long lpj_fine;
static DEFINE_PER_CPU(unsigned long, cpu_loops_per_jiffy);
static bool printed;

static int __init lpj_setup(char *str)
{
	unsigned long v;
	if (str && !kstrtoul(str, 0, &v))
		preset_lpj = v;
	return 1;
}
__setup("lpj=", lpj_setup);

void calibration_delay_done(void)
{
}

/*
 * The tick must be running for the measurements. If it is not (no timer interrupt yet), the
 * waits would never end: give up after about two seconds of cycle-counted time instead.
 */
static bool tick_edge_wait(unsigned long *ticks)
{
	unsigned long start = jiffies;
	for (unsigned long spins = 0; jiffies == start; spins++) {
		if (spins >= 2000000)
			return false;
		udelay(1);
	}
	*ticks = jiffies;
	return true;
}

#define DELAY_CALIBRATION_TICKS ((HZ < 100) ? 1 : (HZ / 100))
#define MAX_DIRECT_CALIBRATION_RETRIES 5

static unsigned long calibrate_delay_direct(void)
{
	unsigned long pre_start, start, post_start;
	unsigned long pre_end, end, post_end;
	unsigned long start_jiffies;
	unsigned long timer_rate_min, timer_rate_max;
	unsigned long good_timer_sum = 0;
	unsigned long good_timer_count = 0;
	unsigned long measured_times[MAX_DIRECT_CALIBRATION_RETRIES];
	int max = -1, min = -1;
	int i;

	if (read_current_timer(&pre_start) < 0)
		return 0;
	if (!tick_edge_wait(&start_jiffies))
		return 0;

	for (i = 0; i < MAX_DIRECT_CALIBRATION_RETRIES; i++) {
		pre_start = 0;
		read_current_timer(&start);
		start_jiffies = jiffies;
		while (time_before_eq(jiffies, start_jiffies + 1)) {
			pre_start = start;
			read_current_timer(&start);
		}
		read_current_timer(&post_start);

		pre_end = 0;
		end = post_start;
		while (time_before_eq(jiffies, start_jiffies + 1 + DELAY_CALIBRATION_TICKS)) {
			pre_end = end;
			read_current_timer(&end);
		}
		read_current_timer(&post_end);

		timer_rate_max = (post_end - pre_start) / DELAY_CALIBRATION_TICKS;
		timer_rate_min = (pre_end - post_start) / DELAY_CALIBRATION_TICKS;

		if (start >= post_end)
			printk(KERN_NOTICE "calibrate_delay_direct() ignoring timer_rate as we had a TSC wrap around start=%lu >=post_end=%lu\n",
			       start, post_end);
		if (start < post_end && pre_start != 0 && pre_end != 0 &&
		    (timer_rate_max - timer_rate_min) < (timer_rate_max >> 3)) {
			good_timer_count++;
			good_timer_sum += timer_rate_max;
			measured_times[i] = timer_rate_max;
			if (max < 0 || timer_rate_max > measured_times[max])
				max = i;
			if (min < 0 || timer_rate_max < measured_times[min])
				min = i;
		} else {
			measured_times[i] = 0;
		}
	}

	/* Drop the measurement farthest from the mean until the rest agree within 1/8. */
	while (good_timer_count > 1) {
		unsigned long estimate = good_timer_sum / good_timer_count;
		unsigned long maxdiff = estimate >> 3;

		if (measured_times[max] - measured_times[min] < maxdiff)
			return estimate;

		good_timer_sum = 0;
		good_timer_count = 0;
		if ((measured_times[max] - estimate) < (estimate - measured_times[min])) {
			printk(KERN_NOTICE "calibrate_delay_direct() dropping min bogoMips estimate %d = %lu\n", min,
			       measured_times[min]);
			measured_times[min] = 0;
			min = max;
		} else {
			printk(KERN_NOTICE "calibrate_delay_direct() dropping max bogoMips estimate %d = %lu\n", max,
			       measured_times[max]);
			measured_times[max] = 0;
			max = min;
		}
		for (i = 0; i < MAX_DIRECT_CALIBRATION_RETRIES; i++) {
			if (measured_times[i] == 0)
				continue;
			good_timer_count++;
			good_timer_sum += measured_times[i];
			if (measured_times[i] < measured_times[min])
				min = i;
			if (measured_times[i] > measured_times[max])
				max = i;
		}
	}

	printk(KERN_NOTICE "calibrate_delay_direct() failed to get a good estimate for loops_per_jiffy.\nProbably due to long platform interrupts. Consider using \"lpj=\" boot option.\n");
	return 0;
}

#define LPS_PREC 8

static unsigned long calibrate_delay_converge(void)
{
	unsigned long lpj, lpj_base, ticks, loopadd, loopadd_base, chop_limit;
	int trials = 0, band = 0, trial_in_band = 0;

	lpj = 1 << 12;

	if (!tick_edge_wait(&ticks))
		return 0;
	ticks = jiffies;
	do {
		if (++trial_in_band == (1 << band)) {
			++band;
			trial_in_band = 0;
		}
		__delay(lpj * (unsigned long)band);
		trials += band;
	} while (ticks == jiffies);
	trials -= band;
	loopadd_base = lpj * (unsigned long)band;
	lpj_base = lpj * (unsigned long)trials;

recalibrate:
	lpj = lpj_base;
	loopadd = loopadd_base;

	chop_limit = lpj >> LPS_PREC;
	while (loopadd > chop_limit) {
		lpj += loopadd;
		if (!tick_edge_wait(&ticks))
			return lpj_base;
		__delay(lpj);
		if (jiffies != ticks)
			lpj -= loopadd;
		loopadd >>= 1;
	}
	/* Every step was kept: the first estimate was far too low, widen the search. */
	if (lpj + loopadd * 2 == lpj_base + loopadd_base * 2) {
		lpj_base = lpj;
		loopadd_base <<= 2;
		goto recalibrate;
	}
	return lpj;
}

void calibrate_delay(void)
{
	unsigned long lpj;
	int this_cpu = smp_processor_id();

	if (per_cpu(cpu_loops_per_jiffy, this_cpu)) {
		lpj = per_cpu(cpu_loops_per_jiffy, this_cpu);
		if (!printed)
			pr_info("Calibrating delay loop (skipped) already calibrated this CPU");
	} else if (preset_lpj) {
		lpj = preset_lpj;
		if (!printed)
			pr_info("Calibrating delay loop (skipped) preset value.. ");
	} else if (!printed && lpj_fine) {
		lpj = lpj_fine;
		pr_info("Calibrating delay loop (skipped), value calculated using timer frequency.. ");
	} else if ((lpj = calibrate_delay_is_known())) {
		;
	} else if ((lpj = calibrate_delay_direct()) != 0) {
		if (!printed)
			pr_info("Calibrating delay using timer specific routine.. ");
	} else {
		if (!printed)
			pr_info("Calibrating delay loop... ");
		lpj = calibrate_delay_converge();
		if (!lpj) {
			/* No tick to measure against: keep the current value. */
			lpj = loops_per_jiffy;
		}
	}
	per_cpu(cpu_loops_per_jiffy, this_cpu) = lpj;
	if (!printed)
		pr_cont("%lu.%02lu BogoMIPS (lpj=%lu)\n", lpj / (500000 / HZ), (lpj / (5000 / HZ)) % 100, lpj);

	loops_per_jiffy = lpj;
	printed = true;
	calibration_delay_done();
}
