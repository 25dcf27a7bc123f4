/*
 * Delay accounting: how long and how often each task waited for block I/O, swap-in, direct
 * reclaim and thrashing pages. The hooks do nothing for a task without a record.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/spinlock.h>
#include <quarn/sched.h>

#define DELAYACCT_PF_SWAPIN 0x00000001

struct task_delay_info {
	raw_spinlock_t lock;
	unsigned int flags;
	u64 blkio_start;
	u64 blkio_delay;
	u64 swapin_delay;
	u32 blkio_count;
	u32 swapin_count;
	u64 freepages_start;
	u64 freepages_delay;
	u64 thrashing_start;
	u64 thrashing_delay;
	u32 freepages_count;
	u32 thrashing_count;
};

extern int delayacct_on;

void __delayacct_tsk_init(struct task_struct *tsk);
void __delayacct_blkio_start(void);
void __delayacct_blkio_end(struct task_struct *p);
void __delayacct_freepages_start(void);
void __delayacct_freepages_end(void);
void __delayacct_thrashing_start(void);
void __delayacct_thrashing_end(void);
u64 __delayacct_blkio_ticks(struct task_struct *tsk);
void delayacct_tsk_free(struct task_struct *tsk);

static inline void delayacct_tsk_init(struct task_struct *tsk)
{
	tsk->delays = nullptr;
	if (delayacct_on)
		__delayacct_tsk_init(tsk);
}
static inline void delayacct_blkio_start(void)
{
	if (current->delays)
		__delayacct_blkio_start();
}
static inline void delayacct_blkio_end(struct task_struct *p)
{
	if (p->delays)
		__delayacct_blkio_end(p);
}
static inline u64 delayacct_blkio_ticks(struct task_struct *tsk)
{
	return tsk->delays ? __delayacct_blkio_ticks(tsk) : 0;
}
