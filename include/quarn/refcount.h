/*
 * Reference counts that never wrap: at the largest value (0xFFFFFFFF) the counter saturates and
 * stays there, so an overflow or underflow becomes a warned leak instead of a use-after-free.
 * Every misuse warns once per operation.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/atomic.h>
#include <quarn/spinlock.h>

typedef struct refcount_struct {
	atomic_t refs;
} refcount_t;

#define REFCOUNT_INIT(n) { ATOMIC_INIT(n) }
#define REFCOUNT_SATURATED 0xFFFFFFFFU

static inline void refcount_set(refcount_t *r, unsigned int n)
{
	atomic_set(&r->refs, (int)n);
}

static inline unsigned int refcount_read(const refcount_t *r)
{
	return (unsigned int)atomic_read(&r->refs);
}

/* False on 0; true unchanged when saturated; a sum that would wrap saturates (with a warning). */
[[nodiscard]] bool refcount_add_not_zero_checked(unsigned int i, refcount_t *r);
void refcount_add_checked(unsigned int i, refcount_t *r);
[[nodiscard]] bool refcount_inc_not_zero_checked(refcount_t *r);
void refcount_inc_checked(refcount_t *r);
/*
 * True exactly when the count drops to 0 (release ordering). Saturated: false, no change; more
 * than the count: a warning, false, no change.
 */
[[nodiscard]] bool refcount_sub_and_test_checked(unsigned int i, refcount_t *r);
[[nodiscard]] bool refcount_dec_and_test_checked(refcount_t *r);
/* For a caller that never drops the last reference: reaching 0 warns. */
void refcount_dec_checked(refcount_t *r);

/* 1 -> 0 only; true when the count was exactly 1. */
[[nodiscard]] bool refcount_dec_if_one(refcount_t *r);
/* Decrements unless the count is 1 (false then); true unchanged when saturated. */
[[nodiscard]] bool refcount_dec_not_one(refcount_t *r);
/* True with lock held when the count reached 0; false without the lock otherwise. */
[[nodiscard]] bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock);
[[nodiscard]] bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock_t *lock,
						 unsigned long *flags);

/* The everyday names are the checked operations. */
static inline bool refcount_add_not_zero(unsigned int i, refcount_t *r)
{
	return refcount_add_not_zero_checked(i, r);
}
static inline void refcount_add(unsigned int i, refcount_t *r)
{
	refcount_add_checked(i, r);
}
static inline bool refcount_inc_not_zero(refcount_t *r)
{
	return refcount_inc_not_zero_checked(r);
}
static inline void refcount_inc(refcount_t *r)
{
	refcount_inc_checked(r);
}
static inline bool refcount_sub_and_test(unsigned int i, refcount_t *r)
{
	return refcount_sub_and_test_checked(i, r);
}
static inline bool refcount_dec_and_test(refcount_t *r)
{
	return refcount_dec_and_test_checked(r);
}
static inline void refcount_dec(refcount_t *r)
{
	refcount_dec_checked(r);
}
