/*
 * Real-time tasks as the rest of the kernel sees them: the class test, the priority boost the
 * priority-inheriting mutex applies to a lock owner, and the helpers that make a kernel
 * thread FIFO or ordinary again.
 */
#pragma once
#include <quarn/sched/prio.h>

/* Is the task's effective priority real-time (deadline included)? */
static inline bool rt_task(const struct task_struct *p) { return rt_prio(p->prio); }
static inline bool task_is_realtime(const struct task_struct *p) { return rt_policy((int)p->policy); }

/*
 * Apply the priority of `pi_task` (the owner's top waiter, or null to end a boost) to `p`,
 * moving it between classes when needed. Caller holds p->pi_lock.
 */
void rt_mutex_setprio(struct task_struct *p, struct task_struct *pi_task);
/* The donor whose priority `p` currently runs with, or null. */
static inline struct task_struct *rt_mutex_get_top_task(struct task_struct *p) { return p->pi_top_task; }
/* Re-walks the priority chain after `p`'s priority changed (the rt-mutex code provides it). */
void rt_mutex_adjust_pi(struct task_struct *p);

/* Turn every user task that is real-time or deadline back into an ordinary one. */
void normalize_rt_tasks(void);

/* Round-robin slice in jiffies (25 = 100 ms). */
extern int sched_rr_timeslice;
#define RR_TIMESLICE (100 * 250 / 1000)
