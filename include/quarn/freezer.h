/*
 * The task freezer: tasks park themselves in the refrigerator when a freezing condition
 * (system sleep, a control-group freezer) is in force, and leave it when thawed. User tasks
 * freeze on their way through signal handling; kernel threads opt in with set_freezable() and
 * freeze at their own try_to_freeze() points.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/atomic.h>
#include <quarn/sched.h>


extern atomic_t system_freezing_cnt; /* non-zero while any freezing condition is in force */
extern bool pm_freezing;             /* system sleep is freezing user tasks */
extern bool pm_nosig_freezing;       /* ... and kernel threads */
extern unsigned int freeze_timeout_msecs;

static inline bool frozen(struct task_struct *p)
{
	return READ_ONCE(p->flags) & PF_FROZEN;
}

bool freezing_slow_path(struct task_struct *p);

/* Should `p` freeze now? */
static inline bool freezing(struct task_struct *p)
{
	if (likely(!atomic_read(&system_freezing_cnt)))
		return false;
	return freezing_slow_path(p);
}

bool __refrigerator(bool check_kthr_stop);

/* A freeze point: parks the current task while it should be frozen. True if it was frozen. */
static inline bool try_to_freeze(void)
{
	_cond_resched();
	if (likely(!freezing(current)))
		return false;
	return __refrigerator(false);
}

bool freeze_task(struct task_struct *p);
void __thaw_task(struct task_struct *p);
bool set_freezable(void);

/* Sleeps that count as frozen: the freezer need not wait for a task between these two. */
static inline void freezer_do_not_count(void)
{
	current->flags |= PF_FREEZER_SKIP;
}
static inline void freezer_count(void)
{
	current->flags &= ~PF_FREEZER_SKIP;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	try_to_freeze();
}
static inline bool freezer_should_skip(struct task_struct *p)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	return READ_ONCE(p->flags) & PF_FREEZER_SKIP;
}

/* System sleep: freeze user space, then the remaining freezable tasks; thaw in reverse. */
[[nodiscard]] int freeze_processes(void);
[[nodiscard]] int freeze_kernel_threads(void);
void thaw_processes(void);
void thaw_kernel_threads(void);

/* Provided by the control-group freezer: is `p`'s group freezing? */
bool cgroup_freezing(struct task_struct *p);
