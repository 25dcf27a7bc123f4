/*
 * The jiffies clock source: the tick counter as the default and fall-back source, and its
 * refined variant whose tick length is the PIT's real one.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/clocksource.h>

u64 jiffies_read(struct clocksource *cs)
{
	return get_jiffies_64();
}

/* 4,000,000 ns per jiffy, scaled by 2^8 so that NTP can adjust it. */
static constexpr u32 JIFFIES_SHIFT = 8;
static constexpr u32 NSEC_PER_JIFFY = 1000000000U / HZ;

struct clocksource clocksource_jiffies = {
	.read = jiffies_read,
	.mask = 0xffffffffULL,
	.mult = NSEC_PER_JIFFY << JIFFIES_SHIFT,
	.shift = JIFFIES_SHIFT,
	.max_idle_ns = 0,
	.maxadj = 0,
	.archdata = {},
	.max_cycles = 10,
	.name = "jiffies",
	.list = {},
	.rating = 1,
};

struct clocksource refined_jiffies;

static int __init init_jiffies_clocksource(void)
{
	return __clocksource_register(&clocksource_jiffies);
}
core_initcall(init_jiffies_clocksource);

struct clocksource *clocksource_default_clock(void)
{
	return &clocksource_jiffies;
}

int register_refined_jiffies(long cycles_per_second)
{
	u64 nsec_per_tick, shift_hz;
	long cycles_per_tick;

	refined_jiffies = clocksource_jiffies;
	refined_jiffies.name = "refined-jiffies";
	refined_jiffies.rating++;
	refined_jiffies.list = {};
	refined_jiffies.wd_list = {};

	/* The real tick rate (x 256) from the whole counter cycles one tick takes. */
	cycles_per_tick = (cycles_per_second + HZ / 2) / HZ;
	shift_hz = (u64)cycles_per_second << 8;
	shift_hz += cycles_per_tick / 2;
	shift_hz /= (u64)cycles_per_tick;
	nsec_per_tick = (u64)1000000000ULL << 8;
	nsec_per_tick += (u32)shift_hz / 2;
	nsec_per_tick /= (u32)shift_hz;

	refined_jiffies.mult = ((u32)nsec_per_tick) << JIFFIES_SHIFT;
	__clocksource_register(&refined_jiffies);
	return 0;
}
