/* The CPU idle framework: idle-state drivers and the offline CPU's last idle. */
#pragma once
#include <quarn/types.h>

int cpuidle_play_dead(void);
