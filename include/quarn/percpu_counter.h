/*
 * Per-CPU counters: a 64-bit count that many CPUs change often and read rarely. Each CPU adds
 * into its own 32-bit delta, folded into the shared count once it reaches the batch, so the
 * cheap read is off by less than batch x online CPUs and the exact sum adds all deltas.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/gfp.h>
#include <quarn/compiler.h>

struct lock_class_key;

struct percpu_counter {
	raw_spinlock_t lock;	/* guards count and the folding of deltas */
	s64 count;
	struct list_head list;	/* on percpu_counters, guarded by percpu_counters_lock */
	s32 *counters;		/* per-CPU deltas; null when not initialised */
};

/* The default batch: max(32, 2 x online CPUs). */
extern int percpu_counter_batch;

[[nodiscard]] int __percpu_counter_init(struct percpu_counter *fbc, s64 amount, gfp_t gfp,
					struct lock_class_key *key);
#define percpu_counter_init(fbc, value, gfp) __percpu_counter_init(fbc, value, gfp, nullptr)
void percpu_counter_destroy(struct percpu_counter *fbc);
void percpu_counter_set(struct percpu_counter *fbc, s64 amount);
void percpu_counter_add_batch(struct percpu_counter *fbc, s64 amount, s32 batch);
s64 __percpu_counter_sum(struct percpu_counter *fbc);
int __percpu_counter_compare(struct percpu_counter *fbc, s64 rhs, s32 batch);
/* Hot-plug steps: recompute the batch when a CPU comes or goes; fold a dead CPU's deltas. */
int compute_batch_value(unsigned int cpu);
int percpu_counter_cpu_dead(unsigned int cpu);

static inline int percpu_counter_compare(struct percpu_counter *fbc, s64 rhs)
{
	return __percpu_counter_compare(fbc, rhs, percpu_counter_batch);
}
static inline void percpu_counter_add(struct percpu_counter *fbc, s64 amount)
{
	percpu_counter_add_batch(fbc, amount, percpu_counter_batch);
}
static inline void percpu_counter_inc(struct percpu_counter *fbc) { percpu_counter_add(fbc, 1); }
static inline void percpu_counter_dec(struct percpu_counter *fbc) { percpu_counter_add(fbc, -1); }
static inline void percpu_counter_sub(struct percpu_counter *fbc, s64 amount)
{
	percpu_counter_add(fbc, -amount);
}
static inline s64 percpu_counter_sum(struct percpu_counter *fbc) { return __percpu_counter_sum(fbc); }
static inline s64 percpu_counter_sum_positive(struct percpu_counter *fbc)
{
	s64 ret = __percpu_counter_sum(fbc);
	return ret < 0 ? 0 : ret;
}
/* The cheap, approximate value: the shared count only. */
static inline s64 percpu_counter_read(struct percpu_counter *fbc) { return READ_ONCE(fbc->count); }
/* Approximate and never negative (a small true value can read negative while deltas lag). */
static inline s64 percpu_counter_read_positive(struct percpu_counter *fbc)
{
	s64 ret = READ_ONCE(fbc->count);
	return ret >= 0 ? ret : 0;
}
static inline bool percpu_counter_initialized(struct percpu_counter *fbc)
{
	return fbc->counters != nullptr;
}
