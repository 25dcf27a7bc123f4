/* Shared between the POSIX timer files. */
#pragma once
#include <quarn/posix-timers.h>

#define TIMER_RETRY 1

extern const struct k_clock clock_realtime;
extern const struct k_clock clock_monotonic;

void common_timer_get(struct k_itimer *timr, struct itimerspec64 *cur_setting);
int common_timer_set(struct k_itimer *timr, int flags, struct itimerspec64 *new_setting,
		     struct itimerspec64 *old_setting);
int common_timer_del(struct k_itimer *timer);
