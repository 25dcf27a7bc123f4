/*
 * Wait queues: a task sleeps on a head owned by the object that produces the event, and the
 * producer's wake-up calls each entry's wake function. Exclusive entries queue at the back and
 * let a wake-up stop after a given number of them; the wait_event family expands the standard
 * sleep loop in the caller.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/errno.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/sched.h>

struct wait_queue_entry;
typedef int (*wait_queue_func_t)(struct wait_queue_entry *wq_entry, unsigned mode, int flags, void *key);

/* Entry flags. */
#define WAITQ_EXCLUSIVE 0x01
#define WAITQ_WOKEN     0x02
#define WAITQ_BOOKMARK  0x04
/* A lock-dropping wake-up releases the lock after this many called entries. */
#define WAITQUEUE_WALK_BREAK_CNT 64

typedef struct wait_queue_entry {
	unsigned int flags;
	void *private_; /* the waiting task, or whatever func needs */
	wait_queue_func_t func;
	struct list_head entry; /* guarded by the head's lock while queued */
} wait_queue_entry_t;

typedef struct wait_queue_head {
	spinlock_t lock;
	struct list_head head;
} wait_queue_head_t;

int default_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int flags, void *key);
int autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);
int woken_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);

#define __WAITQUEUE_INITIALIZER(name, tsk) \
	{ 0, (tsk), default_wake_function, { nullptr, nullptr } }
/* An on-stack task waiter for add_wait_queue: private is the current task. */
#define DECLARE_WAITQUEUE(name, tsk)                                                   \
	struct wait_queue_entry name = { 0, (tsk), default_wake_function, LIST_HEAD_INIT(name.entry) }

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) \
	{ __SPIN_LOCK_UNLOCKED(name.lock), LIST_HEAD_INIT(name.head) }
#define DECLARE_WAIT_QUEUE_HEAD(name) struct wait_queue_head name = __WAIT_QUEUE_HEAD_INITIALIZER(name)
#define DECLARE_WAIT_QUEUE_HEAD_ONSTACK(name) DECLARE_WAIT_QUEUE_HEAD(name)

struct lock_class_key;
void __init_waitqueue_head(struct wait_queue_head *wq_head, const char *name, struct lock_class_key *key);
#define init_waitqueue_head(wq_head) __init_waitqueue_head((wq_head), #wq_head, nullptr)

static inline void init_waitqueue_entry(struct wait_queue_entry *wq_entry, struct task_struct *p)
{
	wq_entry->flags = 0;
	wq_entry->private_ = p;
	wq_entry->func = default_wake_function;
	INIT_LIST_HEAD(&wq_entry->entry);
}

static inline void init_waitqueue_func_entry(struct wait_queue_entry *wq_entry, wait_queue_func_t func)
{
	wq_entry->flags = 0;
	wq_entry->private_ = nullptr;
	wq_entry->func = func;
	INIT_LIST_HEAD(&wq_entry->entry);
}

/* Unlocked: true when someone waits. Pair with a barrier after the condition change. */
static inline int waitqueue_active(struct wait_queue_head *wq_head) { return !list_empty(&wq_head->head); }
static inline bool wq_has_single_sleeper(struct wait_queue_head *wq_head)
{
	return list_is_singular(&wq_head->head);
}
static inline bool wq_has_sleeper(struct wait_queue_head *wq_head)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	return waitqueue_active(wq_head);
}

void add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void add_wait_queue_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void remove_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);

/* Caller holds the head's lock. */
static inline void __add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	lockdep_assert_held(&wq_head->lock);
	list_add(&wq_entry->entry, &wq_head->head);
}
static inline void __add_wait_queue_entry_tail(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	list_add_tail(&wq_entry->entry, &wq_head->head);
}
static inline void __remove_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	list_del(&wq_entry->entry);
}

void __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr, void *key);
void __wake_up_locked_key(struct wait_queue_head *wq_head, unsigned int mode, void *key);
void __wake_up_locked_key_bookmark(struct wait_queue_head *wq_head, unsigned int mode, void *key,
				   struct wait_queue_entry *bookmark);
void __wake_up_sync_key(struct wait_queue_head *wq_head, unsigned int mode, int nr, void *key);
void __wake_up_locked(struct wait_queue_head *wq_head, unsigned int mode, int nr);
void __wake_up_sync(struct wait_queue_head *wq_head, unsigned int mode, int nr);
void __wake_up_pollfree(struct wait_queue_head *wq_head);

#define wake_up(x)                        __wake_up(x, TASK_NORMAL, 1, nullptr)
#define wake_up_nr(x, nr)                 __wake_up(x, TASK_NORMAL, nr, nullptr)
#define wake_up_all(x)                    __wake_up(x, TASK_NORMAL, 0, nullptr)
#define wake_up_locked(x)                 __wake_up_locked((x), TASK_NORMAL, 1)
#define wake_up_all_locked(x)             __wake_up_locked((x), TASK_NORMAL, 0)
#define wake_up_interruptible(x)          __wake_up(x, TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_nr(x, nr)   __wake_up(x, TASK_INTERRUPTIBLE, nr, nullptr)
#define wake_up_interruptible_all(x)      __wake_up(x, TASK_INTERRUPTIBLE, 0, nullptr)
#define wake_up_interruptible_sync(x)     __wake_up_sync((x), TASK_INTERRUPTIBLE, 1)
#define wake_up_poll(x, m)                __wake_up(x, TASK_NORMAL, 1, (void *)(uintptr_t)(m))
#define wake_up_locked_poll(x, m)         __wake_up_locked_key((x), TASK_NORMAL, (void *)(uintptr_t)(m))
#define wake_up_interruptible_poll(x, m)  __wake_up(x, TASK_INTERRUPTIBLE, 1, (void *)(uintptr_t)(m))
#define wake_up_interruptible_sync_poll(x, m) \
	__wake_up_sync_key((x), TASK_INTERRUPTIBLE, 1, (void *)(uintptr_t)(m))

void init_wait_entry(struct wait_queue_entry *wq_entry, int flags);
void prepare_to_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state);
bool prepare_to_wait_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state);
long prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state);
void finish_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
long wait_woken(struct wait_queue_entry *wq_entry, unsigned mode, long timeout);
int do_wait_intr(wait_queue_head_t *wq, wait_queue_entry_t *wait);
int do_wait_intr_irq(wait_queue_head_t *wq, wait_queue_entry_t *wait);

#define DEFINE_WAIT_FUNC(name, function)                                              \
	struct wait_queue_entry name = { 0, current, function, LIST_HEAD_INIT((name).entry) }
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, autoremove_wake_function)

/* --- the wait-event loop ------------------------------------------------------------------------- */

#define ___wait_is_interruptible(state) \
	(!__builtin_constant_p(state) || (state) == TASK_INTERRUPTIBLE || (state) == TASK_KILLABLE)

/*
 * The loop every wait_event form expands to: queue, set the state, test, sleep with `cmd`.
 * A true condition wins over a pending signal. Evaluates to `ret` (or the prepare result).
 */
#define ___wait_event(wq_head, condition, state, exclusive, ret, cmd)                   \
	({                                                                              \
		__label__ __out;                                                        \
		struct wait_queue_entry __wq_entry;                                     \
		long __ret = ret;                                                       \
		init_wait_entry(&__wq_entry, exclusive ? WAITQ_EXCLUSIVE : 0);          \
		for (;;) {                                                              \
			long __int = prepare_to_wait_event(&(wq_head), &__wq_entry, state); \
			if (condition)                                                  \
				break;                                                  \
			if (___wait_is_interruptible(state) && __int) {                 \
				__ret = __int;                                          \
				goto __out;                                             \
			}                                                               \
			cmd;                                                            \
		}                                                                       \
		finish_wait(&(wq_head), &__wq_entry);                                   \
	__out:                                                                          \
		__ret;                                                                  \
	})

#define __wait_event(wq_head, condition) \
	(void)___wait_event(wq_head, condition, TASK_UNINTERRUPTIBLE, 0, 0, schedule())

#define wait_event(wq_head, condition)                   \
	do {                                             \
		cond_resched();                          \
		if (condition)                           \
			break;                           \
		__wait_event(wq_head, condition);        \
	} while (0)

#define __wait_event_exclusive(wq_head, condition) \
	(void)___wait_event(wq_head, condition, TASK_UNINTERRUPTIBLE, 1, 0, schedule())

#define wait_event_exclusive(wq_head, condition)          \
	do {                                              \
		cond_resched();                           \
		if (condition)                            \
			break;                            \
		__wait_event_exclusive(wq_head, condition); \
	} while (0)

/* Timeout forms: a condition that holds as the time runs out still reports success (1). */
#define ___wait_cond_timeout(condition)                      \
	({                                                   \
		bool __cond = (condition);                   \
		if (__cond && !__ret)                        \
			__ret = 1;                           \
		__cond || !__ret;                            \
	})

#define __wait_event_timeout(wq_head, condition, timeout)                                   \
	___wait_event(wq_head, ___wait_cond_timeout(condition), TASK_UNINTERRUPTIBLE, 0, timeout, \
		      __ret = schedule_timeout(__ret))

#define wait_event_timeout(wq_head, condition, timeout)                        \
	({                                                                     \
		long __ret = timeout;                                          \
		cond_resched();                                                \
		if (!___wait_cond_timeout(condition))                          \
			__ret = __wait_event_timeout(wq_head, condition, timeout); \
		__ret;                                                         \
	})

#define __wait_event_interruptible(wq_head, condition) \
	___wait_event(wq_head, condition, TASK_INTERRUPTIBLE, 0, 0, schedule())

#define wait_event_interruptible(wq_head, condition)                       \
	({                                                                 \
		int __ret = 0;                                             \
		cond_resched();                                            \
		if (!(condition))                                          \
			__ret = __wait_event_interruptible(wq_head, condition); \
		__ret;                                                     \
	})

#define __wait_event_interruptible_exclusive(wq_head, condition) \
	___wait_event(wq_head, condition, TASK_INTERRUPTIBLE, 1, 0, schedule())

#define wait_event_interruptible_exclusive(wq_head, condition)                       \
	({                                                                           \
		int __ret = 0;                                                       \
		cond_resched();                                                      \
		if (!(condition))                                                    \
			__ret = __wait_event_interruptible_exclusive(wq_head, condition); \
		__ret;                                                               \
	})

#define __wait_event_interruptible_timeout(wq_head, condition, timeout)                     \
	___wait_event(wq_head, ___wait_cond_timeout(condition), TASK_INTERRUPTIBLE, 0, timeout, \
		      __ret = schedule_timeout(__ret))

#define wait_event_interruptible_timeout(wq_head, condition, timeout)                        \
	({                                                                                   \
		long __ret = timeout;                                                        \
		cond_resched();                                                              \
		if (!___wait_cond_timeout(condition))                                        \
			__ret = __wait_event_interruptible_timeout(wq_head, condition, timeout); \
		__ret;                                                                       \
	})

#define __wait_event_killable(wq_head, condition) \
	___wait_event(wq_head, condition, TASK_KILLABLE, 0, 0, schedule())

#define wait_event_killable(wq_head, condition)                       \
	({                                                            \
		int __ret = 0;                                        \
		cond_resched();                                       \
		if (!(condition))                                     \
			__ret = __wait_event_killable(wq_head, condition); \
		__ret;                                                \
	})

#define __wait_event_killable_timeout(wq_head, condition, timeout)                      \
	___wait_event(wq_head, ___wait_cond_timeout(condition), TASK_KILLABLE, 0, timeout, \
		      __ret = schedule_timeout(__ret))

#define wait_event_killable_timeout(wq_head, condition, timeout)                        \
	({                                                                              \
		long __ret = timeout;                                                   \
		cond_resched();                                                         \
		if (!___wait_cond_timeout(condition))                                   \
			__ret = __wait_event_killable_timeout(wq_head, condition, timeout); \
		__ret;                                                                  \
	})

#define __wait_event_idle(wq_head, condition) \
	(void)___wait_event(wq_head, condition, TASK_IDLE, 0, 0, schedule())

#define wait_event_idle(wq_head, condition)               \
	do {                                              \
		cond_resched();                           \
		if (!(condition))                         \
			__wait_event_idle(wq_head, condition); \
	} while (0)

#define __wait_event_idle_exclusive(wq_head, condition) \
	(void)___wait_event(wq_head, condition, TASK_IDLE, 1, 0, schedule())

#define wait_event_idle_exclusive(wq_head, condition)               \
	do {                                                        \
		cond_resched();                                     \
		if (!(condition))                                   \
			__wait_event_idle_exclusive(wq_head, condition); \
	} while (0)

#define __wait_event_idle_timeout(wq_head, condition, timeout)                      \
	___wait_event(wq_head, ___wait_cond_timeout(condition), TASK_IDLE, 0, timeout, \
		      __ret = schedule_timeout(__ret))

#define wait_event_idle_timeout(wq_head, condition, timeout)                        \
	({                                                                          \
		long __ret = timeout;                                               \
		cond_resched();                                                     \
		if (!___wait_cond_timeout(condition))                               \
			__ret = __wait_event_idle_timeout(wq_head, condition, timeout); \
		__ret;                                                              \
	})

/* The caller holds wq.lock (plain, or with interrupts disabled for the _irq forms). */
#define __wait_event_interruptible_locked(wq, condition, exclusive, fn)       \
	({                                                                    \
		int __ret;                                                    \
		DEFINE_WAIT(__wait);                                          \
		if (exclusive)                                                \
			__wait.flags |= WAITQ_EXCLUSIVE;                      \
		do {                                                          \
			__ret = fn(&(wq), &__wait);                           \
			if (__ret)                                            \
				break;                                        \
		} while (!(condition));                                       \
		__remove_wait_queue(&(wq), &__wait);                          \
		__set_current_state(TASK_RUNNING);                            \
		__ret;                                                        \
	})

#define wait_event_interruptible_locked(wq, condition) \
	((condition) ? 0 : __wait_event_interruptible_locked(wq, condition, 0, do_wait_intr))
#define wait_event_interruptible_locked_irq(wq, condition) \
	((condition) ? 0 : __wait_event_interruptible_locked(wq, condition, 0, do_wait_intr_irq))
#define wait_event_interruptible_exclusive_locked(wq, condition) \
	((condition) ? 0 : __wait_event_interruptible_locked(wq, condition, 1, do_wait_intr))
#define wait_event_interruptible_exclusive_locked_irq(wq, condition) \
	((condition) ? 0 : __wait_event_interruptible_locked(wq, condition, 1, do_wait_intr_irq))
