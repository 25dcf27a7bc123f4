/*
 * Decrement-and-lock: the transition of a counter to 0 happens only under a given lock, so an
 * object can be unlinked from a lock-protected structure before it is freed.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/spinlock.h>

/* 1 with lock held when the counter reached 0, else 0 without the lock. */
int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock);
/* The same taking the lock with interrupts disabled (previous state in *flags). */
int _atomic_dec_and_lock_irqsave(atomic_t *atomic, spinlock_t *lock, unsigned long *flags);

#define atomic_dec_and_lock(atomic, lock) _atomic_dec_and_lock(atomic, lock)
#define atomic_dec_and_lock_irqsave(atomic, lock, flags) \
	_atomic_dec_and_lock_irqsave(atomic, lock, &(flags))
