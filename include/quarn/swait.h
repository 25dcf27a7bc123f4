/*
 * Simple wait queues: a raw lock and a list of waiting tasks, no wake functions or keys. A
 * wake-up wakes the oldest waiter or all of them, one task per interrupts-off section.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/sched.h>
#include <quarn/wait.h>

struct swait_queue_head {
	raw_spinlock_t lock;
	struct list_head task_list; /* guarded by lock; arrival order */
};

struct swait_queue {
	struct task_struct *task;
	struct list_head task_list; /* self-linked when not queued */
};

#define __SWAITQUEUE_INITIALIZER(name) { current, LIST_HEAD_INIT((name).task_list) }
#define DECLARE_SWAITQUEUE(name) struct swait_queue name = __SWAITQUEUE_INITIALIZER(name)
#define __SWAIT_QUEUE_HEAD_INITIALIZER(name) \
	{ __RAW_SPIN_LOCK_UNLOCKED(name.lock), LIST_HEAD_INIT((name).task_list) }
#define DECLARE_SWAIT_QUEUE_HEAD(name) struct swait_queue_head name = __SWAIT_QUEUE_HEAD_INITIALIZER(name)

struct lock_class_key;
void __init_swait_queue_head(struct swait_queue_head *q, const char *name, struct lock_class_key *key);
#define init_swait_queue_head(q) __init_swait_queue_head((q), #q, nullptr)

static inline int swait_active(struct swait_queue_head *wq) { return !list_empty(&wq->task_list); }
static inline bool swq_has_sleeper(struct swait_queue_head *wq)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	return swait_active(wq);
}

void swake_up_one(struct swait_queue_head *q);
void swake_up_all(struct swait_queue_head *q);
void swake_up_locked(struct swait_queue_head *q);
void prepare_to_swait_exclusive(struct swait_queue_head *q, struct swait_queue *wait, int state);
long prepare_to_swait_event(struct swait_queue_head *q, struct swait_queue *wait, int state);
void __finish_swait(struct swait_queue_head *q, struct swait_queue *wait);
void finish_swait(struct swait_queue_head *q, struct swait_queue *wait);

#define ___swait_event(wq, condition, state, ret, cmd)                           \
	({                                                                       \
		__label__ __out;                                                 \
		struct swait_queue __wait;                                       \
		long __ret = ret;                                                \
		INIT_LIST_HEAD(&__wait.task_list);                               \
		for (;;) {                                                       \
			long __int = prepare_to_swait_event(&(wq), &__wait, state); \
			if (condition)                                           \
				break;                                           \
			if (___wait_is_interruptible(state) && __int) {          \
				__ret = __int;                                   \
				goto __out;                                      \
			}                                                        \
			cmd;                                                     \
		}                                                                \
		finish_swait(&(wq), &__wait);                                    \
	__out:                                                                   \
		__ret;                                                           \
	})

#define __swait_event(wq, condition) (void)___swait_event(wq, condition, TASK_UNINTERRUPTIBLE, 0, schedule())
#define swait_event_exclusive(wq, condition)       \
	do {                                       \
		if (condition)                     \
			break;                     \
		__swait_event(wq, condition);      \
	} while (0)

#define __swait_event_timeout(wq, condition, timeout)                                       \
	___swait_event(wq, ___wait_cond_timeout(condition), TASK_UNINTERRUPTIBLE, timeout, \
		       __ret = schedule_timeout(__ret))
#define swait_event_timeout_exclusive(wq, condition, timeout)              \
	({                                                                 \
		long __ret = timeout;                                      \
		if (!___wait_cond_timeout(condition))                      \
			__ret = __swait_event_timeout(wq, condition, timeout); \
		__ret;                                                     \
	})

#define __swait_event_interruptible(wq, condition) \
	___swait_event(wq, condition, TASK_INTERRUPTIBLE, 0, schedule())
#define swait_event_interruptible_exclusive(wq, condition)           \
	({                                                           \
		int __ret = 0;                                       \
		if (!(condition))                                    \
			__ret = __swait_event_interruptible(wq, condition); \
		__ret;                                               \
	})

#define __swait_event_idle(wq, condition) (void)___swait_event(wq, condition, TASK_IDLE, 0, schedule())
#define swait_event_idle_exclusive(wq, condition)    \
	do {                                         \
		if (condition)                       \
			break;                       \
		__swait_event_idle(wq, condition);   \
	} while (0)
