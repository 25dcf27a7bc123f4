/* Busy-wait delay back ends (counted loop, TSC poll, MWAITX timer) and the loop-count arithmetic. */
#pragma once
#include <quarn/types.h>
#include <asm/param.h>

void __delay(unsigned long loops);
void __const_udelay(unsigned long xloops);
void __udelay(unsigned long usecs);
void __ndelay(unsigned long nsecs);

void use_tsc_delay(void);
void use_mwaitx_delay(void);
/* The timer calibration calls this once loops_per_jiffy holds a measured value for the back end. */
void set_delay_calibrated(void);
/* 0 and the TSC in *timer_val while the TSC back end is in use, else -1. */
int read_current_timer(unsigned long *timer_val);

/* The loops-per-jiffy the delays use now, and whether one loop is one TSC cycle. */
unsigned long delay_current_lpj(void);
bool delay_counts_tsc_cycles(void);

/*
 * xloops is a delay in units of 2^-32 s; with 32 x 32-bit operands and the upper half of the
 * product this is delay * lpj * HZ, plus one so that a non-zero request waits at least a loop.
 */
static inline unsigned long delay_xloops_to_loops(unsigned long xloops, unsigned long lpj)
{
	u32 a = (u32)(xloops * 4);
	u32 b = (u32)(lpj * (HZ / 4));
	return (unsigned long)(((u64)a * b) >> 32) + 1;
}
