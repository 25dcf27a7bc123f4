/* CPU-time accounting of tasks: tick charging and the monotonic user/system split of run time. */
#pragma once
#include <quarn/types.h>
#include <quarn/spinlock.h>
#include <quarn/kernel_stat.h>

#define TICK_LENGTH_NS 4000000ULL /* one tick at 250 Hz */


struct task_struct;

struct task_cputime {
	u64 stime;
	u64 utime;
	u64 sum_exec_runtime;
};

/* The last split reported; both parts only ever grow. Guarded by lock. */
struct prev_cputime {
	u64 utime;
	u64 stime;
	raw_spinlock_t lock;
};

static inline void prev_cputime_init(struct prev_cputime *prev)
{
	prev->utime = prev->stime = 0;
	raw_spin_lock_init(&prev->lock);
}

void account_user_time(struct task_struct *p, u64 cputime);
void account_guest_time(struct task_struct *p, u64 cputime);
void account_system_time(struct task_struct *p, int hardirq_offset, u64 cputime);
void account_system_index_time(struct task_struct *p, u64 cputime, enum cpu_usage_stat index);
void account_steal_time(u64 cputime);
void account_idle_time(u64 cputime);

/* One tick of the current task with `steal` nanoseconds already known to be stolen. */
void account_process_tick_steal(struct task_struct *p, int user_tick, u64 steal);

void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times);
void task_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st);
void thread_group_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st);
void cputime_adjust(const struct task_cputime *curr, struct prev_cputime *prev, u64 *ut, u64 *st);
u64 scale_stime(u64 stime, u64 rtime, u64 total);
/* A new task starts with no reported split. */
void cputime_fork(struct task_struct *p);
