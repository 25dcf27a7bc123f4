/*
 * Delay accounting: per-task totals and counts of the waits for block I/O, swap-in, direct
 * reclaim and thrashing. "nodelayacct" switches it off at boot.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/slab.h>
#include <quarn/ktime.h>
#include <quarn/timekeeping.h>
#include <quarn/jiffies.h>
#include <quarn/sched.h>
#include <quarn/delayacct.h>

int delayacct_on = 1;
static struct kmem_cache *delayacct_cache;

static int __init delayacct_setup_disable(char *str)
{
	delayacct_on = 0;
	return 1;
}
__setup("nodelayacct", delayacct_setup_disable);

void delayacct_init(void)
{
	delayacct_cache = kmem_cache_create("task_delay_info", sizeof(struct task_delay_info), 8,
					    SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	delayacct_tsk_init(&init_task);
}

void __delayacct_tsk_init(struct task_struct *tsk)
{
	if (!delayacct_cache)
		return;
	tsk->delays = (struct task_delay_info *)kmem_cache_zalloc(delayacct_cache, GFP_KERNEL);
	if (tsk->delays)
		raw_spin_lock_init(&tsk->delays->lock);
}

void delayacct_tsk_free(struct task_struct *tsk)
{
	if (tsk->delays)
		kmem_cache_free(delayacct_cache, tsk->delays);
	tsk->delays = nullptr;
}

/* Ends a wait begun at *start: its length goes into *total and *count grows by one. */
static void delayacct_end(raw_spinlock_t *lock, u64 *start, u64 *total, u32 *count)
{
	s64 ns = (s64)(ktime_get_ns() - *start);
	if (ns > 0) {
		unsigned long flags;
		raw_spin_lock_irqsave(lock, flags);
		*total += (u64)ns;
		(*count)++;
		raw_spin_unlock_irqrestore(lock, flags);
	}
}

void __delayacct_blkio_start(void)
{
	current->delays->blkio_start = ktime_get_ns();
}

void __delayacct_blkio_end(struct task_struct *p)
{
	struct task_delay_info *delays = p->delays;
	if (delays->flags & DELAYACCT_PF_SWAPIN)
		delayacct_end(&delays->lock, &delays->blkio_start, &delays->swapin_delay, &delays->swapin_count);
	else
		delayacct_end(&delays->lock, &delays->blkio_start, &delays->blkio_delay, &delays->blkio_count);
}

void __delayacct_freepages_start(void)
{
	current->delays->freepages_start = ktime_get_ns();
}

void __delayacct_freepages_end(void)
{
	struct task_delay_info *d = current->delays;
	delayacct_end(&d->lock, &d->freepages_start, &d->freepages_delay, &d->freepages_count);
}

void __delayacct_thrashing_start(void)
{
	current->delays->thrashing_start = ktime_get_ns();
}

void __delayacct_thrashing_end(void)
{
	struct task_delay_info *d = current->delays;
	delayacct_end(&d->lock, &d->thrashing_start, &d->thrashing_delay, &d->thrashing_count);
}

/* Block I/O plus swap-in waits in clock ticks of 1/100 s (/proc/<pid>/stat). */
u64 __delayacct_blkio_ticks(struct task_struct *tsk)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&tsk->delays->lock, flags);
	u64 ret = (tsk->delays->blkio_delay + tsk->delays->swapin_delay) / (NSEC_PER_SEC / 100);
	raw_spin_unlock_irqrestore(&tsk->delays->lock, flags);
	return ret;
}
