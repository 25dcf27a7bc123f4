/* The scheduler's clock: per-CPU nanosecond time stamps that are safe to read with interrupts off. */
#pragma once
#include <quarn/types.h>

u64 local_clock(void);
