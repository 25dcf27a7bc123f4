/*
 * A spin lock and a reference count in one 64-bit word: while nobody holds the lock, gets and
 * puts are a single compare-and-exchange of the whole word; otherwise they take the lock.
 * Any negative count means dead (lockref_mark_dead stores -128).
 */
#pragma once
#include <quarn/types.h>
#include <quarn/spinlock.h>

struct lockref {
	union {
		u64 lock_count __aligned(8);
		struct {
			spinlock_t lock; /* low 32 bits */
			int count;       /* high 32 bits; guarded by lock or changed with the whole word */
		};
	};
};
static_assert(sizeof(struct lockref) == 8, "lockref is one 64-bit word");

static inline void lockref_init(struct lockref *lockref, int count)
{
	lockref->lock_count = 0;
	lockref->count = count;
}

void lockref_get(struct lockref *lockref);
/* Results: 1 when the change was made, 0 when not. */
int lockref_get_not_zero(struct lockref *lockref);
int lockref_get_not_dead(struct lockref *lockref);
/* 0 with the lock HELD when the count is <= 0. */
int lockref_get_or_lock(struct lockref *lockref);
int lockref_put_not_zero(struct lockref *lockref);
/* 0 with the lock HELD when the count is <= 1. */
int lockref_put_or_lock(struct lockref *lockref);
/* The new count, or -1 when it is not positive or the lock is busy (never takes the lock). */
int lockref_put_return(struct lockref *lockref);
/* Caller holds the lock. */
void lockref_mark_dead(struct lockref *lockref);

static inline bool __lockref_is_dead(const struct lockref *l)
{
	return l->count < 0;
}
