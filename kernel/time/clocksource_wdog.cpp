/*
 * Clock-source watchdog: sources that must be verified are read against a trusted source every
 * half second, and those that cannot be read reliably or drift are demoted (rated 0, reselected).
 */
#define pr_fmt(fmt) "clocksource: " fmt
#define MODULE_PARAM_PREFIX "clocksource."

#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/atomic.h>
#include <quarn/cpumask.h>
#include <quarn/percpu.h>
#include <quarn/moduleparam.h>
#include <quarn/timer.h>
#include <quarn/jiffies.h>
#include <quarn/workqueue.h>
#include <quarn/sched.h>
#include <quarn/kthread.h>
#include <quarn/clocksource.h>
#include <asm/irqflags.h>

static struct clocksource *watchdog; /* guarded by watchdog_lock */
static LIST_HEAD(watchdog_list);      /* guarded by watchdog_lock */
/* Lock order: clocksource_mutex, then watchdog_lock. */
static DEFINE_SPINLOCK(watchdog_lock);
static unsigned long watchdog_lock_flags;
static struct timer_list watchdog_timer;
static int watchdog_running;          /* guarded by watchdog_lock */
static atomic_t watchdog_reset_pending;

unsigned long max_cswd_read_retries = 3;
module_param(max_cswd_read_retries, ulong, 0644);

void clocksource_watchdog_lock(void)
{
	unsigned long flags;
	spin_lock_irqsave(&watchdog_lock, flags);
	watchdog_lock_flags = flags;
}

void clocksource_watchdog_unlock(void)
{
	unsigned long flags = watchdog_lock_flags;
	spin_unlock_irqrestore(&watchdog_lock, flags);
}

bool clocksource_is_watchdog(const struct clocksource *cs)
{
	return cs == watchdog;
}

struct clocksource *clocksource_get_watchdog(void)
{
	return watchdog;
}

void clocksource_touch_watchdog(void)
{
	atomic_inc(&watchdog_reset_pending);
}

/* ---- demotion ---- */

/*
 * Demotions and reselection take clocksource_mutex, and a switch of the current source runs
 * through stop-machine: neither can happen in the watchdog timer or under watchdog_lock. The
 * timer only marks sources and queues this work item, which hands the rest to a short-lived
 * thread.
 */
static int clocksource_watchdog_kthread(void *data)
{
	clocksource_mutex_lock();
	if (__clocksource_watchdog_kthread())
		__clocksource_select(false);
	clocksource_mutex_unlock();
	return 0;
}

static void clocksource_watchdog_work(struct work_struct *work)
{
	/* A thread that cannot be started leaves the demotion to the next queued work. */
	(void)kthread_run(clocksource_watchdog_kthread, nullptr, "kwatchdog");
}

static DECLARE_WORK(watchdog_work, clocksource_watchdog_work);

/* Any context; after boot only (clocksource_done_booting handles what was found before). */
static void clocksource_queue_watchdog_work(void)
{
	schedule_work(&watchdog_work);
}

void __clocksource_unstable(struct clocksource *cs)
{
	cs->flags &= ~(CS_VALID_FOR_HRES | CS_WATCHDOG_STARTED);
	cs->flags |= CS_UNSTABLE;

	/* Not registered (yet): nothing to re-rate or reselect later. */
	if (!cs->list.next || list_empty(&cs->list)) {
		cs->rating = 0;
		return;
	}
	if (cs->mark_unstable)
		cs->mark_unstable(cs);
	if (finished_booting)
		clocksource_queue_watchdog_work();
}

void clocksource_mark_unstable(struct clocksource *cs)
{
	clocksource_watchdog_lock();
	if (!(cs->flags & CS_UNSTABLE)) {
		bool listed = cs->list.next && !list_empty(&cs->list);
		bool watched = cs->wd_list.next && !list_empty(&cs->wd_list);
		if (listed && !watched)
			list_add(&cs->wd_list, &watchdog_list);
		__clocksource_unstable(cs);
	}
	clocksource_watchdog_unlock();
}

/* ---- the check ---- */

static bool cs_watchdog_read(struct clocksource *wd, struct clocksource *cs, u64 *csnow, u64 *wdnow)
{
	unsigned long nretries;
	s64 wd_delay = 0;

	for (nretries = 0; nretries <= max_cswd_read_retries; nretries++) {
		unsigned long flags;
		local_irq_save(flags);
		*wdnow = wd->read(wd);
		*csnow = cs->read(cs);
		u64 wd_end = wd->read(wd);
		local_irq_restore(flags);

		u64 wd_delta = clocksource_masked_delta(wd_end, *wdnow, wd->mask);
		wd_delay = clocksource_cyc2ns(wd_delta, wd->mult, wd->shift);
		if (wd_delay <= CS_WD_READ_DELAY_LIMIT) {
			if (nretries > 1 || nretries >= max_cswd_read_retries)
				pr_warn("timekeeping watchdog on CPU%d: %s retried %d times before success\n",
					smp_processor_id(), wd->name, (int)nretries);
			return true;
		}
	}
	pr_warn("timekeeping watchdog on CPU%d: %s read-back delay of %lldns, attempt %d, marking unstable\n",
		smp_processor_id(), wd->name, (long long)wd_delay, (int)nretries);
	return false;
}

enum cs_wd_verdict clocksource_watchdog_check_one(struct clocksource *wd, struct clocksource *cs, bool reset)
{
	lockdep_assert_held(&watchdog_lock);
	u64 csnow, wdnow;

	if (cs->flags & CS_UNSTABLE) {
		if (finished_booting)
			clocksource_queue_watchdog_work();
		return CS_WD_SKIPPED;
	}

	if (!cs_watchdog_read(wd, cs, &csnow, &wdnow)) {
		__clocksource_unstable(cs);
		return CS_WD_READ_FAILED;
	}

	if (!(cs->flags & CS_WATCHDOG_STARTED) || reset) {
		cs->flags |= CS_WATCHDOG_STARTED;
		cs->wd_last = wdnow;
		cs->cs_last = csnow;
		return CS_WD_STARTED;
	}

	u64 delta = clocksource_masked_delta(wdnow, cs->wd_last, wd->mask);
	s64 wd_nsec = clocksource_cyc2ns(delta, wd->mult, wd->shift);
	delta = clocksource_masked_delta(csnow, cs->cs_last, cs->mask);
	s64 cs_nsec = clocksource_cyc2ns(delta, cs->mult, cs->shift);
	u64 wdlast = cs->wd_last;
	u64 cslast = cs->cs_last;
	cs->cs_last = csnow;
	cs->wd_last = wdnow;

	if (atomic_read(&watchdog_reset_pending))
		return CS_WD_SKIPPED;

	s64 skew = cs_nsec - wd_nsec;
	if (skew > CS_WD_SKEW_LIMIT || skew < -CS_WD_SKEW_LIMIT) {
		pr_warn("timekeeping watchdog on CPU%d: Marking clocksource '%s' as unstable because the skew is too large:\n",
			smp_processor_id(), cs->name);
		pr_warn("                      '%s' wd_now: %llx wd_last: %llx mask: %llx\n", wd->name,
			(unsigned long long)wdnow, (unsigned long long)wdlast, (unsigned long long)wd->mask);
		pr_warn("                      '%s' cs_now: %llx cs_last: %llx mask: %llx\n", cs->name,
			(unsigned long long)csnow, (unsigned long long)cslast, (unsigned long long)cs->mask);
		__clocksource_unstable(cs);
		return CS_WD_SKEW;
	}

	if (cs == curr_clocksource && cs->tick_stable)
		cs->tick_stable(cs);

	if (!(cs->flags & CS_VALID_FOR_HRES) && (cs->flags & CS_CONTINUOUS) && (wd->flags & CS_CONTINUOUS)) {
		cs->flags |= CS_VALID_FOR_HRES;
		if (finished_booting) {
			if (cs != curr_clocksource) {
				cs->flags |= CS_RESELECT;
				clocksource_queue_watchdog_work();
			} else {
				tick_clock_notify();
			}
		}
	}
	return CS_WD_OK;
}

static void clocksource_watchdog(struct timer_list *unused)
{
	struct clocksource *cs;

	clocksource_watchdog_lock();
	if (!watchdog_running) {
		clocksource_watchdog_unlock();
		return;
	}
	int reset_pending = atomic_read(&watchdog_reset_pending);

	list_for_each_entry(cs, &watchdog_list, wd_list)
		clocksource_watchdog_check_one(watchdog, cs, reset_pending != 0);

	if (reset_pending)
		atomic_dec(&watchdog_reset_pending);

	/* Visit every online CPU in turn. */
	unsigned int next_cpu = cpumask_next(smp_processor_id(), cpu_online_mask);
	if (next_cpu >= nr_cpu_ids)
		next_cpu = cpumask_first(cpu_online_mask);
	if (!timer_pending(&watchdog_timer)) {
		watchdog_timer.expires += CS_WD_PERIOD;
		add_timer_on(&watchdog_timer, (int)next_cpu);
	}
	clocksource_watchdog_unlock();
}

/* ---- timer ---- */

/* Caller holds watchdog_lock. */
static void clocksource_start_watchdog(void)
{
	lockdep_assert_held(&watchdog_lock);
	if (watchdog_running || !watchdog || list_empty(&watchdog_list))
		return;
	timer_setup(&watchdog_timer, clocksource_watchdog, 0);
	watchdog_timer.expires = jiffies + CS_WD_PERIOD;
	add_timer_on(&watchdog_timer, (int)cpumask_first(cpu_online_mask));
	watchdog_running = 1;
}

/* Caller holds watchdog_lock. */
static void clocksource_stop_watchdog(void)
{
	lockdep_assert_held(&watchdog_lock);
	if (!watchdog_running || (watchdog && !list_empty(&watchdog_list)))
		return;
	del_timer(&watchdog_timer);
	watchdog_running = 0;
}

static void clocksource_reset_watchdog(void)
{
	struct clocksource *cs;

	list_for_each_entry(cs, &watchdog_list, wd_list)
		cs->flags &= ~CS_WATCHDOG_STARTED;
}

/* Caller holds the mutex and watchdog_lock. */
void clocksource_enqueue_watchdog(struct clocksource *cs)
{
	lockdep_assert_held(&watchdog_lock);
	INIT_LIST_HEAD(&cs->wd_list);

	if (cs->flags & CS_MUST_VERIFY) {
		list_add(&cs->wd_list, &watchdog_list);
		cs->flags &= ~CS_WATCHDOG_STARTED;
	} else if (cs->flags & CS_CONTINUOUS) {
		cs->flags |= CS_VALID_FOR_HRES;
	}
}

/* Caller holds the mutex and watchdog_lock. */
void clocksource_dequeue_watchdog(struct clocksource *cs)
{
	lockdep_assert_held(&watchdog_lock);
	if (cs != watchdog && cs->wd_list.next && !list_empty(&cs->wd_list)) {
		list_del_init(&cs->wd_list);
		clocksource_stop_watchdog();
	}
}

/* Caller holds the mutex. */
void clocksource_select_watchdog(bool fallback)
{
	struct clocksource *cs, *old_wd;

	clocksource_watchdog_lock();
	old_wd = watchdog;
	if (fallback)
		watchdog = nullptr;

	list_for_each_entry(cs, &clocksource_list, list) {
		if (cs->flags & CS_MUST_VERIFY)
			continue;
		if (fallback && cs == old_wd)
			continue;
		if (!watchdog || cs->rating > watchdog->rating)
			watchdog = cs;
	}
	if (!watchdog)
		watchdog = old_wd;
	if (watchdog != old_wd)
		clocksource_reset_watchdog();
	clocksource_start_watchdog();
	clocksource_watchdog_unlock();
}

/* Caller holds the mutex. Returns whether a new selection is needed. */
int __clocksource_watchdog_kthread(void)
{
	struct clocksource *cs, *tmp;
	int select = 0;
	LIST_HEAD(unstable);

	clocksource_watchdog_lock();
	list_for_each_entry_safe(cs, tmp, &watchdog_list, wd_list) {
		if (cs->flags & CS_UNSTABLE) {
			list_del_init(&cs->wd_list);
			list_add(&cs->wd_list, &unstable);
			select = 1;
		}
		if (cs->flags & CS_RESELECT) {
			cs->flags &= ~CS_RESELECT;
			select = 1;
		}
	}
	clocksource_stop_watchdog();
	clocksource_watchdog_unlock();

	/* Re-rating moves sources in the registry list: done after the watchdog lock. */
	list_for_each_entry_safe(cs, tmp, &unstable, wd_list) {
		list_del_init(&cs->wd_list);
		clocksource_watchdog_lock();
		list_del(&cs->list);
		cs->rating = 0;
		clocksource_enqueue(cs);
		clocksource_watchdog_unlock();
	}
	return select;
}
