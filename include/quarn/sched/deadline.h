/*
 * Deadline tasks as the rest of the kernel sees them: the class test and the wrapping time
 * comparison used for absolute deadlines.
 */
#pragma once
#include <quarn/sched/prio.h>

static inline bool dl_task(const struct task_struct *p) { return dl_prio(p->prio); }

/* Is time a before time b? The difference wraps, so this holds across the counter's wrap. */
static inline bool dl_time_before(u64 a, u64 b) { return (s64)(a - b) < 0; }
