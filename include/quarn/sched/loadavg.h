/* The load average: the damped 1-, 5- and 15-minute counts of active tasks in 11-bit fixed point. */
#pragma once
#include <quarn/types.h>
#include <quarn/jiffies.h>

#define LOADAVG_FRAC_BITS 11
#define LOADAVG_ONE       (1UL << LOADAVG_FRAC_BITS)
#define LOADAVG_INTERVAL  (5 * HZ + 1) /* jiffies between samples */
#define LOADAVG_DECAY_1   1884UL       /* LOADAVG_ONE / e^(5 s / 1 min) */
#define LOADAVG_DECAY_5   2014UL       /* LOADAVG_ONE / e^(5 s / 5 min) */
#define LOADAVG_DECAY_15  2037UL       /* LOADAVG_ONE / e^(5 s / 15 min) */
#define LOADAVG_GLOBAL_DELAY 10        /* ticks after a window opens before the global update */

#define LOAD_INT(x)  ((x) >> LOADAVG_FRAC_BITS)
#define LOAD_FRAC(x) LOAD_INT(((x) & (LOADAVG_ONE - 1)) * 100)

extern unsigned long avenrun[3];
extern unsigned long calc_load_update;

void get_avenrun(unsigned long *loads, unsigned long offset, int shift);

/* One damping step: rounds up while the count rises and down while it falls. */
static inline unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active)
{
	unsigned long newload = load * exp + active * (LOADAVG_ONE - exp);
	if (active >= load)
		newload += LOADAVG_ONE - 1;
	return newload / LOADAVG_ONE;
}

/* x^n in fixed point with frac_bits fraction bits, each product rounded to nearest. */
unsigned long fixed_power_int(unsigned long x, unsigned int frac_bits, unsigned int n);
/* n damping steps with the same active count, in one go. */
unsigned long calc_load_n(unsigned long load, unsigned long exp, unsigned long active, unsigned int n);

void calc_global_load(unsigned long ticks);
void calc_load_nohz_start(void);
void calc_load_nohz_stop(void);
