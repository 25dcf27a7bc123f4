/*
 * Counting semaphores: a counter and a FIFO of sleepers. `up` may be called from any context and
 * hands its unit straight to the first sleeper, so newcomers cannot steal it.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>

struct semaphore {
	raw_spinlock_t lock;
	unsigned int count;
	struct list_head wait_list;
};

#define __SEMAPHORE_INITIALIZER(name, n)                                                \
	{ .lock = __RAW_SPIN_LOCK_UNLOCKED((name).lock), .count = (n),                   \
	  .wait_list = LIST_HEAD_INIT((name).wait_list) }
#define DEFINE_SEMAPHORE(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

static inline void sema_init(struct semaphore *sem, int val)
{
	raw_spin_lock_init(&sem->lock);
	sem->count = (unsigned int)val;
	INIT_LIST_HEAD(&sem->wait_list);
}

void down(struct semaphore *sem);
[[nodiscard]] int down_interruptible(struct semaphore *sem);
[[nodiscard]] int down_killable(struct semaphore *sem);
/* 0 acquired, -ETIME after @timeout jiffies. */
[[nodiscard]] int down_timeout(struct semaphore *sem, long timeout);
/* Note the inverted sense: 0 when acquired, 1 when not. */
[[nodiscard]] int down_trylock(struct semaphore *sem);
void up(struct semaphore *sem);
