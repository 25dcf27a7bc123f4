/* A single-waiter sleep: one task waits, anyone may wake it; the task is read under RCU. */
#pragma once
#include <quarn/sched.h>
#include <quarn/rcupdate.h>
#include <quarn/atomic.h>

struct rcuwait {
	struct task_struct *task;
};

#define __RCUWAIT_INITIALIZER(name) { .task = nullptr }

static inline void rcuwait_init(struct rcuwait *w) { w->task = nullptr; }

/* Full barrier, then wake the waiting task if there is one. */
static inline int rcuwait_wake_up(struct rcuwait *w)
{
	int ret = 0;
	smp_mb();
	rcu_read_lock();
	struct task_struct *task = READ_ONCE(w->task);
	if (task)
		ret = wake_up_process(task);
	rcu_read_unlock();
	return ret;
}

/* Sleep in @state until @condition holds; the waker calls rcuwait_wake_up. */
#define rcuwait_wait_event(w, condition, state)                              \
	({                                                                   \
		int __ret = 0;                                               \
		WRITE_ONCE((w)->task, current);                              \
		for (;;) {                                                   \
			set_current_state(state);                            \
			if (condition)                                       \
				break;                                       \
			if (signal_pending_state(state, current)) {          \
				__ret = -EINTR;                              \
				break;                                       \
			}                                                    \
			schedule();                                          \
		}                                                            \
		WRITE_ONCE((w)->task, (struct task_struct *)nullptr);        \
		__set_current_state(TASK_RUNNING);                           \
		__ret;                                                       \
	})
