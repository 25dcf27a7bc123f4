/*
 * The NTP kernel clock model: the adjtimex record, its mode, status and state values, and the
 * per-second processing the timekeeper calls.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <quarn/ktime.h>

struct __kernel_timex_timeval {
	s64 tv_sec;
	s64 tv_usec; /* microseconds, or nanoseconds with STA_NANO */
};

struct __kernel_timex {
	unsigned int modes;
	int : 32;
	s64 offset;
	s64 freq;
	s64 maxerror;
	s64 esterror;
	int status;
	int : 32;
	s64 constant;
	s64 precision;
	s64 tolerance;
	struct __kernel_timex_timeval time;
	s64 tick;
	s64 ppsfreq;
	s64 jitter;
	int shift;
	int : 32;
	s64 stabil;
	s64 jitcnt;
	s64 calcnt;
	s64 errcnt;
	s64 stbcnt;
	int tai;
	int : 32; int : 32; int : 32; int : 32;
	int : 32; int : 32; int : 32; int : 32;
	int : 32; int : 32; int : 32;
};

struct old_timeval32 {
	s32 tv_sec;
	s32 tv_usec;
};

struct old_timex32 {
	u32 modes;
	s32 offset;
	s32 freq;
	s32 maxerror;
	s32 esterror;
	s32 status;
	s32 constant;
	s32 precision;
	s32 tolerance;
	struct old_timeval32 time;
	s32 tick;
	s32 ppsfreq;
	s32 jitter;
	s32 shift;
	s32 stabil;
	s32 jitcnt;
	s32 calcnt;
	s32 errcnt;
	s32 stbcnt;
	s32 tai;
	s32 pad[11];
};

/* Mode bits of a request. */
#define ADJ_OFFSET 0x0001
#define ADJ_FREQUENCY 0x0002
#define ADJ_MAXERROR 0x0004
#define ADJ_ESTERROR 0x0008
#define ADJ_STATUS 0x0010
#define ADJ_TIMECONST 0x0020
#define ADJ_TAI 0x0080
#define ADJ_SETOFFSET 0x0100
#define ADJ_MICRO 0x1000
#define ADJ_NANO 0x2000
#define ADJ_TICK 0x4000
#define ADJ_OFFSET_SINGLESHOT 0x8001
#define ADJ_OFFSET_SS_READ 0xa001
#define ADJ_ADJTIME 0x8000

/* Status bits. */
#define STA_PLL 0x0001
#define STA_PPSFREQ 0x0002
#define STA_PPSTIME 0x0004
#define STA_FLL 0x0008
#define STA_INS 0x0010
#define STA_DEL 0x0020
#define STA_UNSYNC 0x0040
#define STA_FREQHOLD 0x0080
#define STA_PPSSIGNAL 0x0100
#define STA_PPSJITTER 0x0200
#define STA_PPSWANDER 0x0400
#define STA_PPSERROR 0x0800
#define STA_CLOCKERR 0x1000
#define STA_NANO 0x2000
#define STA_MODE 0x4000
#define STA_CLK 0x8000
#define STA_RONLY 0xFF00

/* Leap states and the adjtimex result. */
#define TIME_OK 0
#define TIME_INS 1
#define TIME_DEL 2
#define TIME_OOP 3
#define TIME_WAIT 4
#define TIME_ERROR 5

/* Clock model constants. */
#define NTP_INTERVAL_FREQ 250
#define NTP_INTERVAL_LENGTH (NSEC_PER_SEC / NTP_INTERVAL_FREQ)
#define NTP_SCALE_SHIFT 32
#define SHIFT_PLL 2
#define SHIFT_FLL 2
#define MAXTC 10
#define MINSEC 256
#define MAXSEC 2048
#define MAXPHASE 500000000L
#define MAXFREQ 500000
#define MAXFREQ_SCALED ((s64)MAXFREQ << NTP_SCALE_SHIFT)
#define MAXTAI 100000
#define PPM_SCALE ((s64)NSEC_PER_USEC << (NTP_SCALE_SHIFT - SHIFT_USEC))
#define SHIFT_USEC 16
#define PPM_SCALE_INV_SHIFT 19
#define PPM_SCALE_INV ((1LL << (PPM_SCALE_INV_SHIFT + NTP_SCALE_SHIFT)) / PPM_SCALE + 1)
#define MAXERROR_LIMIT 16000000
#define MAXADJ_USEC 500
#define ADJ_SLEW_NS_PER_INTERVAL 2000

extern unsigned long tick_usec;
extern unsigned long tick_nsec;

/* Per-second processing and state of the clock model (timekeeper lock held). */
void ntp_init(void);
void ntp_clear(void);
u64 ntp_tick_length(void);
ktime_t ntp_get_next_leap(void);
int second_overflow(time64_t secs);
void ntp_update_frequency(void);
void ntp_notify_cmos_timer(void);

struct audit_ntp_data;
/* The NTP half of adjtimex; ts is the wall time, *time_tai the TAI offset in and out. */
int __do_adjtimex(struct __kernel_timex *txc, const struct timespec64 *ts, s32 *time_tai,
		  struct audit_ntp_data *ad);
int do_adjtimex(struct __kernel_timex *txc);

/* The 32-bit layout copied out in one piece: 0 or -EFAULT. */
int put_old_timex32(const struct __kernel_timex *txc, user_ptr<struct old_timex32> utp);

bool adjtimex_capable(void);
void ntp_audit_adjtimex(const struct __kernel_timex *txc);
void sync_hw_clock_schedule(void);
int ntp_test_state(long *adjust);
