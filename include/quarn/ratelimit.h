/*
 * Rate limiting: at most `burst` events per `interval` jiffies pass, the rest are counted and
 * reported as "callbacks suppressed" when the next window starts.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/spinlock.h>

#define DEFAULT_RATELIMIT_INTERVAL (5 * 250) /* jiffies: 5 seconds at 250 ticks per second */
#define DEFAULT_RATELIMIT_BURST    10

/* Report the missed count only when the state is released, not at each window change. */
#define RATELIMIT_MSG_ON_RELEASE (1UL << 0)

struct ratelimit_state {
	raw_spinlock_t lock; /* protects the fields below */
	int interval;        /* window length in jiffies; 0 disables limiting */
	int burst;           /* events allowed per window */
	int printed;         /* events allowed in the current window */
	int missed;          /* events refused since the last report */
	unsigned long begin; /* start of the current window; 0: not started */
	unsigned long flags;
};

#define RATELIMIT_STATE_INIT(name, interval_init, burst_init) \
	{ __RAW_SPIN_LOCK_UNLOCKED(name.lock), (interval_init), (burst_init), 0, 0, 0, 0 }
#define RATELIMIT_STATE_INIT_DISABLED RATELIMIT_STATE_INIT(ratelimit_state, 0, DEFAULT_RATELIMIT_BURST)

#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init) \
	struct ratelimit_state name = RATELIMIT_STATE_INIT(name, interval_init, burst_init)

static inline void ratelimit_state_init(struct ratelimit_state *rs, int interval, int burst)
{
	raw_spin_lock_init(&rs->lock);
	rs->interval = interval;
	rs->burst = burst;
	rs->printed = 0;
	rs->missed = 0;
	rs->begin = 0;
	rs->flags = 0;
}

static inline void ratelimit_set_flags(struct ratelimit_state *rs, unsigned long flags)
{
	rs->flags = flags;
}

/* 1 if the event may proceed, 0 if it is suppressed. */
int ___ratelimit(struct ratelimit_state *rs, const char *func);
#define __ratelimit(state) ___ratelimit(state, __func__)
