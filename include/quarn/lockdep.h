/*
 * Lock-held assertions: lockdep_assert_held(lock) states a "caller holds" contract in code.
 * The debug configuration (CONFIG_DEBUG_LOCKS) checks it and warns once per site, naming the
 * lock expression; other builds only type-check the argument and generate nothing.
 *
 * What "held" means depends on what the lock records:
 *   spin locks, raw spin locks   the lock byte is set (by anyone: spin locks keep no owner)
 *   mutexes                      the owner is the current task
 *   rw-semaphores                held at all (readers are not recorded one by one);
 *                                lockdep_assert_held_write: write-locked by the current task
 * Once lock debugging is switched off (the first lock report, or a taint that makes lock
 * state unreliable), every assertion passes.
 */
#pragma once
#include <quarn/compiler.h>
#include <quarn/bug.h>

struct raw_spinlock;
struct spinlock;
struct mutex;
struct rw_semaphore;

bool lockdep_is_held(const struct raw_spinlock *lock);
bool lockdep_is_held(const struct spinlock *lock);
bool lockdep_is_held(const struct mutex *lock);
bool lockdep_is_held(const struct rw_semaphore *sem);
bool lockdep_is_held_write(const struct rw_semaphore *sem);

#ifdef CONFIG_DEBUG_LOCKS
#define lockdep_assert_held(l)                                                                \
	do {                                                                                  \
		WARN_ONCE(!lockdep_is_held(l), "lock not held: %s\n", #l);                    \
	} while (0)
#define lockdep_assert_held_write(l)                                                          \
	do {                                                                                  \
		WARN_ONCE(!lockdep_is_held_write(l), "lock not held for writing: %s\n", #l);  \
	} while (0)
#else
#define lockdep_assert_held(l)       do { if (0) (void)lockdep_is_held(l); } while (0)
#define lockdep_assert_held_write(l) do { if (0) (void)lockdep_is_held_write(l); } while (0)
#endif
