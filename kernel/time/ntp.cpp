/*
 * The NTP kernel clock model: the tick length the timekeeper turns into a multiplier, the
 * per-second phase and adjtime slew, the leap-second state machine, and the adjtimex
 * variables. Everything here runs under the timekeeper lock.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/kstrtox.h>
#include <quarn/jiffies.h>
#include <quarn/ktime.h>
#include <quarn/timex.h>
#include <quarn/timekeeping.h>

unsigned long tick_usec = USER_HZ > 0 ? USEC_PER_SEC / USER_HZ : 0; /* 10000 */
unsigned long tick_nsec;

static u64 tick_length;
static u64 tick_length_base;

static int time_state = TIME_OK;
static int time_status = STA_UNSYNC;
static s64 time_offset;
static long time_constant = 2;
static long time_maxerror = MAXERROR_LIMIT;
static long time_esterror = MAXERROR_LIMIT;
static s64 time_freq;
static time64_t time_reftime;
static long time_adjust;
static s64 ntp_tick_adj;
static time64_t ntp_next_leap_sec = TIME64_MAX;

static constexpr time64_t SECS_PER_DAY = 86400;

void ntp_update_frequency(void)
{
	u64 second_length, new_base;

	second_length = (u64)(tick_usec * NSEC_PER_USEC * USER_HZ) << NTP_SCALE_SHIFT;
	second_length += (u64)ntp_tick_adj;
	second_length += (u64)time_freq;

	tick_nsec = (unsigned long)((second_length / NTP_INTERVAL_FREQ) >> NTP_SCALE_SHIFT);
	new_base = second_length / NTP_INTERVAL_FREQ;

	/* The change takes effect at once, not at the next second. */
	tick_length += new_base - tick_length_base;
	tick_length_base = new_base;
}

void ntp_clear(void)
{
	time_adjust = 0;
	time_status |= STA_UNSYNC;
	time_maxerror = MAXERROR_LIMIT;
	time_esterror = MAXERROR_LIMIT;
	ntp_update_frequency();
	tick_length = tick_length_base;
	time_offset = 0;
	ntp_next_leap_sec = TIME64_MAX;
}

void ntp_init(void)
{
	ntp_clear();
}

u64 ntp_tick_length(void)
{
	return tick_length;
}

ktime_t ntp_get_next_leap(void)
{
	/* Only an armed insertion is announced. */
	if (time_state == TIME_INS && (time_status & STA_INS))
		return ktime_set(ntp_next_leap_sec, 0);
	return KTIME_MAX;
}

/* Shift toward zero: a negative value is slewed like a positive one. */
static inline s64 ntp_offset_chunk(s64 offset)
{
	int n = (int)(time_constant + SHIFT_PLL);
	return offset < 0 ? -((-offset) >> n) : offset >> n;
}

int second_overflow(time64_t secs)
{
	s64 delta;
	int leap = 0;
	s32 rem;

	switch (time_state) {
	case TIME_OK:
		if (time_status & STA_INS) {
			time_state = TIME_INS;
			rem = (s32)(secs % SECS_PER_DAY);
			ntp_next_leap_sec = secs + SECS_PER_DAY - rem;
		} else if (time_status & STA_DEL) {
			time_state = TIME_DEL;
			rem = (s32)((secs + 1) % SECS_PER_DAY);
			ntp_next_leap_sec = secs + SECS_PER_DAY - rem;
		}
		break;
	case TIME_INS:
		if (!(time_status & STA_INS)) {
			ntp_next_leap_sec = TIME64_MAX;
			time_state = TIME_OK;
		} else if (secs == ntp_next_leap_sec) {
			leap = -1;
			time_state = TIME_OOP;
			pr_notice("Clock: inserting leap second 23:59:60 UTC\n");
		}
		break;
	case TIME_DEL:
		if (!(time_status & STA_DEL)) {
			ntp_next_leap_sec = TIME64_MAX;
			time_state = TIME_OK;
		} else if (secs == ntp_next_leap_sec) {
			leap = 1;
			ntp_next_leap_sec = TIME64_MAX;
			time_state = TIME_WAIT;
			pr_notice("Clock: deleting leap second 23:59:59 UTC\n");
		}
		break;
	case TIME_OOP:
		ntp_next_leap_sec = TIME64_MAX;
		time_state = TIME_WAIT;
		break;
	case TIME_WAIT:
		if (!(time_status & (STA_INS | STA_DEL)))
			time_state = TIME_OK;
		break;
	default:
		break;
	}

	/* The error estimate grows by 500 us each second until the clock counts as unsynchronised. */
	time_maxerror += MAXFREQ / NSEC_PER_USEC;
	if (time_maxerror > MAXERROR_LIMIT) {
		time_maxerror = MAXERROR_LIMIT;
		time_status |= STA_UNSYNC;
	}

	tick_length = tick_length_base;
	delta = ntp_offset_chunk(time_offset);
	time_offset -= delta;
	tick_length += (u64)delta;

	if (!time_adjust)
		return leap;
	if (time_adjust > MAXADJ_USEC) {
		time_adjust -= MAXADJ_USEC;
		tick_length += (u64)ADJ_SLEW_NS_PER_INTERVAL << NTP_SCALE_SHIFT;
		return leap;
	}
	if (time_adjust < -MAXADJ_USEC) {
		time_adjust += MAXADJ_USEC;
		tick_length -= (u64)ADJ_SLEW_NS_PER_INTERVAL << NTP_SCALE_SHIFT;
		return leap;
	}
	tick_length += (u64)((s64)(time_adjust * NSEC_PER_USEC) / NTP_INTERVAL_FREQ) << NTP_SCALE_SHIFT;
	time_adjust = 0;
	return leap;
}

/* --- adjtimex ------------------------------------------------------------------------------- */

static inline s64 clamp_s64(s64 v, s64 lo, s64 hi)
{
	return v < lo ? lo : (v > hi ? hi : v);
}

static inline int ntp_synced(void)
{
	return !(time_status & STA_UNSYNC);
}

static s64 ntp_update_offset_fll(s64 offset64, long secs)
{
	time_status &= ~STA_MODE;
	if (secs < MINSEC)
		return 0;
	if (!(time_status & STA_FLL) && (secs <= MAXSEC))
		return 0;
	time_status |= STA_MODE;
	return (offset64 << (NTP_SCALE_SHIFT - SHIFT_FLL)) / secs;
}

static void ntp_update_offset(long offset, time64_t now_sec)
{
	s64 freq_adj, offset64;
	long secs;

	if (!(time_status & STA_PLL))
		return;

	if (!(time_status & STA_NANO)) {
		offset = (long)clamp_s64(offset, -USEC_PER_SEC, USEC_PER_SEC);
		offset *= NSEC_PER_USEC;
	}
	offset = (long)clamp_s64(offset, -MAXPHASE, MAXPHASE);

	secs = (long)(now_sec - time_reftime);
	if (unlikely(time_status & STA_FREQHOLD))
		secs = 0;
	time_reftime = now_sec;

	offset64 = offset;
	freq_adj = ntp_update_offset_fll(offset64, secs);

	/* Longer intervals than the loop's time constant would overshoot. */
	if (secs > (1L << (SHIFT_PLL + 1 + time_constant)))
		secs = 1L << (SHIFT_PLL + 1 + time_constant);

	freq_adj += (offset64 * secs) << (NTP_SCALE_SHIFT - 2 * (SHIFT_PLL + 2 + time_constant));
	freq_adj = clamp_s64(freq_adj + time_freq, -MAXFREQ_SCALED, MAXFREQ_SCALED);
	time_freq = freq_adj;
	time_offset = (offset64 << NTP_SCALE_SHIFT) / NTP_INTERVAL_FREQ;
}

static void process_adj_status(const struct __kernel_timex *txc, time64_t now_sec)
{
	if ((time_status & STA_PLL) && !(txc->status & STA_PLL)) {
		time_state = TIME_OK;
		time_status = STA_UNSYNC;
		ntp_next_leap_sec = TIME64_MAX;
	}
	if (!(time_status & STA_PLL) && (txc->status & STA_PLL))
		time_reftime = now_sec;

	time_status &= STA_RONLY;
	time_status |= txc->status & ~STA_RONLY;
}

static void process_adjtimex_modes(const struct __kernel_timex *txc, time64_t now_sec, s32 *time_tai)
{
	if (txc->modes & ADJ_STATUS)
		process_adj_status(txc, now_sec);
	if (txc->modes & ADJ_NANO)
		time_status |= STA_NANO;
	if (txc->modes & ADJ_MICRO)
		time_status &= ~STA_NANO;
	if (txc->modes & ADJ_FREQUENCY) {
		time_freq = txc->freq * PPM_SCALE;
		time_freq = clamp_s64(time_freq, -MAXFREQ_SCALED, MAXFREQ_SCALED);
	}
	if (txc->modes & ADJ_MAXERROR)
		time_maxerror = (long)txc->maxerror;
	if (txc->modes & ADJ_ESTERROR)
		time_esterror = (long)txc->esterror;
	if (txc->modes & ADJ_TIMECONST) {
		time_constant = (long)txc->constant;
		if (!(time_status & STA_NANO))
			time_constant += 4;
		time_constant = (long)clamp_s64(time_constant, 0, MAXTC);
	}
	if ((txc->modes & ADJ_TAI) && txc->constant >= 0 && txc->constant <= MAXTAI)
		*time_tai = (s32)txc->constant;
	if (txc->modes & ADJ_OFFSET)
		ntp_update_offset((long)txc->offset, now_sec);
	if (txc->modes & ADJ_TICK)
		tick_usec = (unsigned long)txc->tick;
	if (txc->modes & (ADJ_TICK | ADJ_FREQUENCY | ADJ_OFFSET))
		ntp_update_frequency();
}

int __do_adjtimex(struct __kernel_timex *txc, const struct timespec64 *ts, s32 *time_tai,
		  struct audit_ntp_data *ad)
{
	int result;

	(void)ad;
	if (txc->modes & ADJ_ADJTIME) {
		long save_adjust = time_adjust;

		if (!(txc->modes & ADJ_NANO)) {
			time_adjust = (long)txc->offset;
			ntp_update_frequency();
		}
		txc->offset = save_adjust;
	} else {
		if (txc->modes)
			process_adjtimex_modes(txc, ts->tv_sec, time_tai);

		txc->offset = (time_offset * NTP_INTERVAL_FREQ) >> NTP_SCALE_SHIFT;
		/* Arithmetic shift rounds toward minus infinity: round toward zero instead. */
		if (time_offset < 0)
			txc->offset = -((-time_offset * NTP_INTERVAL_FREQ) >> NTP_SCALE_SHIFT);
		if (!(time_status & STA_NANO))
			txc->offset = (u32)txc->offset / NSEC_PER_USEC;
	}

	result = time_state;
	if (time_status & (STA_UNSYNC | STA_CLOCKERR))
		result = TIME_ERROR;

	txc->freq = ((time_freq >> PPM_SCALE_INV_SHIFT) * PPM_SCALE_INV) >> NTP_SCALE_SHIFT;
	if (time_freq < 0)
		txc->freq = -(((-time_freq >> PPM_SCALE_INV_SHIFT) * PPM_SCALE_INV) >> NTP_SCALE_SHIFT);
	txc->maxerror = time_maxerror;
	txc->esterror = time_esterror;
	txc->status = time_status;
	txc->constant = time_constant;
	txc->precision = 1;
	txc->tolerance = MAXFREQ_SCALED / PPM_SCALE;
	txc->tick = (s64)tick_usec;
	txc->tai = *time_tai;

	txc->ppsfreq = 0;
	txc->jitter = 0;
	txc->shift = 0;
	txc->stabil = 0;
	txc->jitcnt = 0;
	txc->calcnt = 0;
	txc->errcnt = 0;
	txc->stbcnt = 0;

	txc->time.tv_sec = ts->tv_sec;
	txc->time.tv_usec = ts->tv_nsec;
	if (!(time_status & STA_NANO))
		txc->time.tv_usec = ts->tv_nsec / NSEC_PER_USEC;

	/* Report the leap second as the clock will show it. */
	if (unlikely(ts->tv_sec >= ntp_next_leap_sec)) {
		if ((time_state == TIME_INS) && (time_status & STA_INS)) {
			result = TIME_OOP;
			txc->tai++;
			txc->time.tv_sec--;
		}
		if ((time_state == TIME_DEL) && (time_status & STA_DEL)) {
			result = TIME_WAIT;
			txc->tai--;
			txc->time.tv_sec++;
		}
		if ((time_state == TIME_OOP) && (ts->tv_sec == ntp_next_leap_sec))
			result = TIME_WAIT;
	}
	return result;
}

/* --- hardware clock synchronisation ------------------------------------------------------- */

void ntp_notify_cmos_timer(void)
{
	if (!ntp_synced())
		return;
	sync_hw_clock_schedule();
}

static int __init ntp_tick_adj_setup(char *str)
{
	long long val;
	int rc = kstrtoll(str, 0, &val);

	if (rc)
		return rc;
	ntp_tick_adj = (s64)val << NTP_SCALE_SHIFT;
	return 1;
}
__setup("ntp_tick_adj=", ntp_tick_adj_setup);

/* For the tests: the leap-second state and the remaining adjtime slew. */
int ntp_test_state(long *adjust)
{
	if (adjust)
		*adjust = time_adjust;
	return time_state;
}
