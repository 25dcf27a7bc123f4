/*
 * Optimistic spin queue: serialises the tasks that spin on a sleeping lock's owner. Each spinner
 * spins on its own per-CPU node; the queue word holds the last spinner's CPU number plus 1.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/atomic.h>

struct optimistic_spin_node {
	struct optimistic_spin_node *next, *prev;
	int locked; /* 1 once this spinner is the head of the queue */
	int cpu;    /* CPU number plus 1 */
};

struct optimistic_spin_queue {
	atomic_t tail; /* 0: nobody spins; otherwise the last spinner's CPU plus 1 */
};

#define OSQ_UNLOCKED_VAL 0
#define OSQ_LOCK_UNLOCKED { ATOMIC_INIT(OSQ_UNLOCKED_VAL) }

static inline void osq_lock_init(struct optimistic_spin_queue *lock)
{
	atomic_set(&lock->tail, OSQ_UNLOCKED_VAL);
}

static inline bool osq_is_locked(struct optimistic_spin_queue *lock)
{
	return atomic_read(&lock->tail) != OSQ_UNLOCKED_VAL;
}

/* True when this CPU became the head; false when it gave up (it must reschedule, or its
 * predecessor's virtual CPU was preempted). */
bool osq_lock(struct optimistic_spin_queue *lock);
void osq_unlock(struct optimistic_spin_queue *lock);
