/* The scheduler's clock: per-CPU nanosecond time stamps that are safe to read with interrupts off. */
#pragma once
#include <quarn/sched_clock.h>
