/*
 * Sleeping mutual-exclusion locks. The owner word holds the owning task pointer and three flag
 * bits, so the uncontended lock and unlock are one compare-and-exchange each; contended lockers
 * spin while the owner runs, then sleep in arrival order, and a starved first waiter gets the
 * lock handed over directly.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/atomic.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/osq_lock.h>

struct task_struct;
struct ww_acquire_ctx;
struct lock_class_key {};

struct mutex {
	atomic_long_t owner;
	spinlock_t wait_lock;
	struct optimistic_spin_queue osq;
	struct list_head wait_list;
};

/* A sleeping locker, on its own stack. */
struct mutex_waiter {
	struct list_head list;
	struct task_struct *task;
	struct ww_acquire_ctx *ww_ctx;
};

#define MUTEX_FLAG_WAITERS 0x01UL
#define MUTEX_FLAG_HANDOFF 0x02UL
#define MUTEX_FLAG_PICKUP  0x04UL
#define MUTEX_FLAGS        0x07UL

#define __MUTEX_INITIALIZER(lockname)                                                   \
	{ .owner = { 0 }, .wait_lock = __SPIN_LOCK_UNLOCKED(lockname.wait_lock),        \
	  .osq = OSQ_LOCK_UNLOCKED, .wait_list = LIST_HEAD_INIT(lockname.wait_list) }
#define DEFINE_MUTEX(mutexname) struct mutex mutexname = __MUTEX_INITIALIZER(mutexname)

void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key);
#define mutex_init(mutex)                                 \
	do {                                              \
		static struct lock_class_key __key;       \
		__mutex_init((mutex), #mutex, &__key);    \
	} while (0)

static inline struct task_struct *__mutex_owner(struct mutex *lock)
{
	return (struct task_struct *)(atomic_long_read(&lock->owner) & ~MUTEX_FLAGS);
}

static inline bool mutex_is_locked(struct mutex *lock)
{
	return __mutex_owner(lock) != nullptr;
}

void mutex_lock(struct mutex *lock);
[[nodiscard]] int mutex_lock_interruptible(struct mutex *lock);
[[nodiscard]] int mutex_lock_killable(struct mutex *lock);
void mutex_lock_io(struct mutex *lock);
[[nodiscard]] int mutex_trylock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);

enum mutex_trylock_recursive_enum {
	MUTEX_TRYLOCK_FAILED = 0,
	MUTEX_TRYLOCK_SUCCESS = 1,
	MUTEX_TRYLOCK_RECURSIVE = 2,
};
[[nodiscard]] enum mutex_trylock_recursive_enum mutex_trylock_recursive(struct mutex *lock);

/* 1 with @lock held when the decrement of @cnt reached 0; otherwise 0, lock not held. */
[[nodiscard]] int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock);

/* Scoped holder: the mutex is released when the guard leaves scope. */
class [[nodiscard]] mutex_guard {
public:
	explicit mutex_guard(struct mutex *m) : m_(m) { mutex_lock(m_); }
	~mutex_guard() { mutex_unlock(m_); }
	mutex_guard(const mutex_guard &) = delete;
	mutex_guard &operator=(const mutex_guard &) = delete;
private:
	struct mutex *m_;
};
