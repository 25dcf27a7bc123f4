/* The timekeeper record: what the clock readers, the vDSO page and the NTP code share. */
#pragma once
#include <quarn/types.h>
#include <quarn/ktime.h>
#include <quarn/time64.h>

struct clocksource;

/* Counter-to-time state of one clock (monotonic/wall or raw). */
struct tk_read_base {
	struct clocksource *clock;
	u64 mask;
	u64 cycle_last;
	u32 mult;
	u32 shift;
	u64 xtime_nsec; /* ns into the current second, << shift */
	ktime_t base;   /* time at the start of the current second */
	u64 base_real;  /* base + offs_real (monotonic base only) */
};

struct timekeeper {
	struct tk_read_base tkr_mono;
	struct tk_read_base tkr_raw;
	u64 xtime_sec;
	unsigned long ktime_sec;
	struct timespec64 wall_to_monotonic;
	ktime_t offs_real;
	ktime_t offs_boot;
	ktime_t offs_tai;
	s32 tai_offset;
	unsigned int clock_was_set_seq;
	u8 cs_was_changed_seq;
	ktime_t next_leap_ktime;
	u64 raw_sec;
	struct timespec64 monotonic_to_boot;
	u64 cycle_interval;
	u64 xtime_interval;
	s64 xtime_remainder;
	u64 raw_interval;
	u64 ntp_tick;
	s64 ntp_error;
	u32 ntp_error_shift;
	u32 ntp_err_mult;
	u32 skip_second_overflow;
};

enum timekeeping_adv_mode {
	TK_ADV_TICK = 0, /* only when a full interval elapsed */
	TK_ADV_FREQ = 1, /* always rerun the multiplier adjustment */
};

void timekeeping_advance(enum timekeeping_adv_mode mode);

const struct timekeeper *timekeeper_live(void);
