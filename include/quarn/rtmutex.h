/*
 * Priority-inheriting mutexes. Waiters queue by priority, and the owner runs at the priority of
 * its most urgent waiter, transitively along chains of blocked owners. The owner word holds the
 * owning task with bit 0 meaning "waiters present", so the uncontended lock and unlock are one
 * compare-and-exchange each and every contended path goes through `wait_lock`.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/rbtree.h>
#include <quarn/spinlock.h>

struct task_struct;
struct hrtimer_sleeper;
struct wake_q_head;
struct lock_class_key;

#define RT_MUTEX_HAS_WAITERS 1UL

struct rt_mutex {
	raw_spinlock_t wait_lock;      /* taken with interrupts off; guards owner changes and waiters */
	struct rb_root_cached waiters; /* guarded by wait_lock; leftmost = top waiter */
	struct task_struct *owner;     /* task pointer | RT_MUTEX_HAS_WAITERS */
};

#define __RT_MUTEX_INITIALIZER(mutexname) \
	{ .wait_lock = __RAW_SPIN_LOCK_UNLOCKED(mutexname.wait_lock), .waiters = RB_ROOT_CACHED, .owner = nullptr }
#define DEFINE_RT_MUTEX(mutexname) struct rt_mutex mutexname = __RT_MUTEX_INITIALIZER(mutexname)

void __rt_mutex_init(struct rt_mutex *lock, const char *name, struct lock_class_key *key);
#define rt_mutex_init(mutex) __rt_mutex_init((mutex), #mutex, nullptr)
void rt_mutex_destroy(struct rt_mutex *lock);

static inline bool rt_mutex_is_locked(struct rt_mutex *lock)
{
	return READ_ONCE(lock->owner) != nullptr;
}

void rt_mutex_lock(struct rt_mutex *lock);
[[nodiscard]] int rt_mutex_lock_interruptible(struct rt_mutex *lock);
/* 0, -EINTR or -ETIMEDOUT; `timeout` is an armed-later sleeper on the caller's stack (may be null). */
[[nodiscard]] int rt_mutex_timed_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout);
[[nodiscard]] int rt_mutex_trylock(struct rt_mutex *lock);
void rt_mutex_unlock(struct rt_mutex *lock);

/* The maximum number of steps of one priority-chain walk (sysctl "max_lock_depth"). */
extern int max_lock_depth;

/* Re-walk the chain `task` is blocked on after its priority changed. */
void rt_mutex_adjust_pi(struct task_struct *task);

/* Provided by the scheduler: apply the priority of `pi_task` (null: none) to `p`; p->pi_lock held. */
void rt_mutex_setprio(struct task_struct *p, struct task_struct *pi_task);
