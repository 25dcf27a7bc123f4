/*
 * Internals of the priority-inheriting mutex shared with its futex users: the on-stack waiter,
 * the chain-walk modes and the proxy and futex operations.
 */
#pragma once
#include <quarn/rtmutex.h>
#include <quarn/sched.h>

struct rt_mutex_waiter {
	struct rb_node tree_entry;    /* in lock->waiters */
	struct rb_node pi_tree_entry; /* in the owner's priority waiters while top waiter of `lock` */
	struct task_struct *task;
	struct rt_mutex *lock;
	int prio;
	u64 deadline;
	/* The priority-waiter entry: whose donors it is among (null: none) and its ordering key. */
	struct task_struct *pi_owner;
	int pi_prio;
	u64 pi_deadline;
};

enum rtmutex_chainwalk {
	RT_MUTEX_MIN_CHAINWALK = 0,
	RT_MUTEX_FULL_CHAINWALK = 1,
};

static inline struct task_struct *rt_mutex_owner(struct rt_mutex *lock)
{
	return (struct task_struct *)((unsigned long)READ_ONCE(lock->owner) & ~RT_MUTEX_HAS_WAITERS);
}

static inline bool rt_mutex_has_waiters(struct rt_mutex *lock)
{
	return !RB_EMPTY_ROOT(&lock->waiters.rb_root);
}

static inline struct rt_mutex_waiter *rt_mutex_top_waiter(struct rt_mutex *lock)
{
	struct rb_node *leftmost = rb_first_cached(&lock->waiters);
	return leftmost ? rb_entry(leftmost, struct rt_mutex_waiter, tree_entry) : nullptr;
}

void rt_mutex_init_waiter(struct rt_mutex_waiter *waiter);
struct task_struct *rt_mutex_next_owner(struct rt_mutex *lock);

void rt_mutex_init_proxy_locked(struct rt_mutex *lock, struct task_struct *proxy_owner);
void rt_mutex_proxy_unlock(struct rt_mutex *lock, struct task_struct *proxy_owner);
[[nodiscard]] int __rt_mutex_start_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter,
					      struct task_struct *task);
[[nodiscard]] int rt_mutex_start_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter,
					    struct task_struct *task);
[[nodiscard]] int rt_mutex_wait_proxy_lock(struct rt_mutex *lock, struct hrtimer_sleeper *to,
					   struct rt_mutex_waiter *waiter);
bool rt_mutex_cleanup_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter);

[[nodiscard]] int rt_mutex_futex_trylock(struct rt_mutex *lock);
[[nodiscard]] int __rt_mutex_futex_trylock(struct rt_mutex *lock);
void rt_mutex_futex_unlock(struct rt_mutex *lock);
bool __rt_mutex_futex_unlock(struct rt_mutex *lock, struct wake_q_head *wake_q);
void rt_mutex_postunlock(struct wake_q_head *wake_q);

/* For tests: does `task` have priority waiters, and the task of the top one. */
bool rt_mutex_task_has_pi_waiters(struct task_struct *task);
