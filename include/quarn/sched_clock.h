/*
 * The scheduler clock: nanosecond time stamps per CPU built on the platform's raw counter,
 * continuous across the stable/unstable transitions.
 */
#pragma once
#include <quarn/types.h>

/* The platform's raw counter in nanoseconds (the time-stamp counter, scaled). */
u64 sched_clock(void);
u64 sched_clock_cpu(int cpu);
u64 local_clock(void);
u64 running_clock(void);
int sched_clock_stable(void);
void clear_sched_clock_stable(void);
void sched_clock_init(void);
void sched_clock_tick(void);
void sched_clock_tick_stable(void);
void sched_clock_idle_sleep_event(void);
void sched_clock_idle_wakeup_event(void);
