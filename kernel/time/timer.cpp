/*
 * The timer wheel: per-CPU nine-level wheels of low-resolution timers, expired from the timer
 * soft interrupt; the jiffies counter; the whole-second rounding helpers.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bug.h>
#include <quarn/bitops.h>
#include <quarn/cpumask.h>
#include <quarn/percpu.h>
#include <quarn/preempt.h>
#include <quarn/softirq.h>
#include <quarn/irq_work.h>
#include <quarn/rcupdate.h>
#include <quarn/sched.h>
#include <quarn/timer.h>
#include <quarn/hrtimer.h>
#include <quarn/tick.h>
#include <asm/processor.h>
#include "timer_internal.h"
#include <quarn/kernel_stat.h>
#include <quarn/posix-timers.h>

/* jiffies is the low word (all of it, on this 64-bit machine) of jiffies_64. */
__section(".data..cacheline_aligned") volatile u64 jiffies_64 = INITIAL_JIFFIES;
extern volatile unsigned long jiffies __attribute__((alias("jiffies_64")));
DEFINE_SEQLOCK(jiffies_lock);

static DEFINE_PER_CPU(struct timer_base[NR_TIMER_BASES], timer_bases);

/* Migration to a busy CPU is used only once tickless idle is active. */
unsigned int sysctl_timer_migration = 1;
static bool timers_migration_enabled;
static bool timers_nohz_active;
static DEFINE_RAW_SPINLOCK(timer_keys_lock);

struct timer_base *timer_base_of_cpu(unsigned int cpu, unsigned int which)
{
	return &per_cpu(timer_bases, cpu)[which];
}

static inline struct timer_base *get_timer_cpu_base(u32 tflags, u32 cpu)
{
	return timer_base_of_cpu(cpu, (tflags & TIMER_DEFERRABLE) ? TIMER_BASE_DEFERRABLE : TIMER_BASE_STANDARD);
}

static inline struct timer_base *get_timer_this_cpu_base(u32 tflags)
{
	return get_timer_cpu_base(tflags, smp_processor_id());
}

static inline struct timer_base *get_timer_base(u32 tflags)
{
	return get_timer_cpu_base(tflags, tflags & TIMER_CPUMASK);
}

static inline unsigned int timer_get_idx(const struct timer_list *timer)
{
	return (timer->flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT;
}

static inline void timer_set_idx(struct timer_list *timer, unsigned int idx)
{
	timer->flags = (timer->flags & ~TIMER_ARRAYMASK) | (idx << TIMER_ARRAYSHIFT);
}

/* --- bucket arithmetic ------------------------------------------------------------------- */

/* The expiry is rounded up by one granule, so the timer is never run before it. */
static inline unsigned int calc_index(unsigned long expires, unsigned int lvl)
{
	expires = (expires + LVL_GRAN(lvl)) >> LVL_SHIFT(lvl);
	return (unsigned int)(LVL_OFFS(lvl) + (expires & LVL_MASK));
}

unsigned int calc_wheel_index(unsigned long expires, unsigned long clk)
{
	unsigned long delta = expires - clk;

	if (delta < LVL_START(1))
		return calc_index(expires, 0);
	if (delta < LVL_START(2))
		return calc_index(expires, 1);
	if (delta < LVL_START(3))
		return calc_index(expires, 2);
	if (delta < LVL_START(4))
		return calc_index(expires, 3);
	if (delta < LVL_START(5))
		return calc_index(expires, 4);
	if (delta < LVL_START(6))
		return calc_index(expires, 5);
	if (delta < LVL_START(7))
		return calc_index(expires, 6);
	if (delta < LVL_START(8))
		return calc_index(expires, 7);
	if ((long)delta < 0)
		return (unsigned int)(clk & LVL_MASK);
	/* Beyond the wheel's reach: queue at the cap; the timer keeps its requested expiry. */
	if (delta >= WHEEL_CAP_DELTA)
		expires = clk + WHEEL_CAP_TIMEOUT;
	return calc_index(expires, WHEEL_LEVELS - 1);
}

/* --- queueing ------------------------------------------------------------------------------ */

static void trigger_dyntick_cpu(struct timer_base *base, struct timer_list *timer)
{
	if (!timers_nohz_active)
		return;
	/* Deferrable timers never wake an idle CPU (there are no full-tickless CPUs here). */
	if (timer->flags & TIMER_DEFERRABLE)
		return;
	if (!base->is_idle)
		return;
	if (time_after_eq(timer->expires, base->next_expiry))
		return;
	/* Never let forwarding move the clock backwards. */
	base->next_expiry = time_before(timer->expires, base->clk) ? base->clk : timer->expires;
	wake_up_nohz_cpu((int)base->cpu);
}

/* Caller holds base->lock. */
static void enqueue_timer(struct timer_base *base, struct timer_list *timer, unsigned int idx)
{
	lockdep_assert_held(&base->lock);
	hlist_add_head(&timer->entry, base->vectors + idx);
	__set_bit(idx, base->pending_map);
	timer_set_idx(timer, idx);
}

static void __internal_add_timer(struct timer_base *base, struct timer_list *timer)
{
	enqueue_timer(base, timer, calc_wheel_index(timer->expires, base->clk));
}

static void internal_add_timer(struct timer_base *base, struct timer_list *timer)
{
	__internal_add_timer(base, timer);
	trigger_dyntick_cpu(base, timer);
}

/* Unlinks a pending timer; pprev stays set unless clear_pending (it is re-queued at once). */
static void detach_timer(struct timer_list *timer, bool clear_pending)
{
	struct hlist_node *entry = &timer->entry;

	__hlist_del(entry);
	if (clear_pending)
		entry->pprev = nullptr;
	entry->next = (struct hlist_node *)LIST_POISON2;
}

static int detach_if_pending(struct timer_list *timer, struct timer_base *base, bool clear_pending)
{
	unsigned int idx = timer_get_idx(timer);

	if (!timer_pending(timer))
		return 0;
	/* The only entry of its bucket: the bucket becomes empty. */
	if (!timer->entry.next && timer->entry.pprev == &base->vectors[idx].first)
		__clear_bit(idx, base->pending_map);
	detach_timer(timer, clear_pending);
	return 1;
}

/* Brings an idle-lagging clock forward before an enqueue. Caller holds base->lock. */
static void forward_timer_base(struct timer_base *base)
{
	lockdep_assert_held(&base->lock);
	if (!base->must_forward_clk)
		return;
	unsigned long jnow = READ_ONCE(jiffies);
	base->must_forward_clk = base->is_idle;
	if ((long)(jnow - base->clk) < 2)
		return;
	if (time_after(base->next_expiry, jnow)) {
		base->clk = jnow;
	} else {
		if (WARN_ON_ONCE(time_before(base->next_expiry, base->clk)))
			return;
		base->clk = base->next_expiry;
	}
}

/*
 * Locks the base that really holds the timer: waits out a move between bases and re-checks
 * the flags under the lock. Interrupts are saved in *flags.
 */
static struct timer_base *lock_timer_base(struct timer_list *timer, unsigned long *flags)
{
	for (;;) {
		u32 tf = READ_ONCE(timer->flags);

		if (!(tf & TIMER_MIGRATING)) {
			struct timer_base *base = get_timer_base(tf);
			unsigned long f;

			raw_spin_lock_irqsave(&base->lock, f);
			if (timer->flags == tf) {
				*flags = f;
				return base;
			}
			raw_spin_unlock_irqrestore(&base->lock, f);
		}
		cpu_relax();
	}
}

static struct timer_base *get_target_base(unsigned int tflags)
{
	if (timers_migration_enabled && !(tflags & TIMER_PINNED))
		return get_timer_cpu_base(tflags, (u32)get_nohz_timer_target());
	return get_timer_this_cpu_base(tflags);
}

int __mod_timer(struct timer_list *timer, unsigned long expires, unsigned int options)
{
	unsigned long clk = 0, flags;
	struct timer_base *base, *new_base;
	unsigned int idx = UINT_MAX;
	int ret = 0;

	BUG_ON(!timer->function);

	if (timer_pending(timer)) {
		long diff = (long)(timer->expires - expires);

		if (!diff)
			return 1;
		if ((options & TIMER_MOD_REDUCE) && diff <= 0)
			return 1;

		base = lock_timer_base(timer, &flags);
		forward_timer_base(base);

		if (timer_pending(timer) && (options & TIMER_MOD_REDUCE) &&
		    time_before_eq(timer->expires, expires)) {
			raw_spin_unlock_irqrestore(&base->lock, flags);
			return 1;
		}

		clk = base->clk;
		idx = calc_wheel_index(expires, clk);

		/* Same bucket: only the expiry changes, no dequeue and enqueue. */
		if (timer_pending(timer) && idx == timer_get_idx(timer)) {
			if (!(options & TIMER_MOD_REDUCE))
				timer->expires = expires;
			else if (time_after(timer->expires, expires))
				timer->expires = expires;
			raw_spin_unlock_irqrestore(&base->lock, flags);
			return 1;
		}
	} else {
		base = lock_timer_base(timer, &flags);
		forward_timer_base(base);
	}

	ret = detach_if_pending(timer, base, false);
	if (!ret && (options & TIMER_MOD_PENDING_ONLY)) {
		raw_spin_unlock_irqrestore(&base->lock, flags);
		return 0;
	}

	new_base = get_target_base(timer->flags);
	if (base != new_base) {
		/*
		 * A timer whose callback runs on its base stays there, so that a synchronous
		 * delete can see the callback finish.
		 */
		if (likely(base->running_timer != timer)) {
			WRITE_ONCE(timer->flags, timer->flags | TIMER_MIGRATING);
			raw_spin_unlock(&base->lock);
			base = new_base;
			raw_spin_lock(&base->lock);
			WRITE_ONCE(timer->flags, (timer->flags & ~TIMER_BASEMASK) | base->cpu);
			forward_timer_base(base);
		}
	}

	timer->expires = expires;
	if (idx != UINT_MAX && clk == base->clk)
		enqueue_timer(base, timer, idx);
	else
		__internal_add_timer(base, timer);
	trigger_dyntick_cpu(base, timer);

	raw_spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

int mod_timer_pending(struct timer_list *timer, unsigned long expires)
{
	return __mod_timer(timer, expires, TIMER_MOD_PENDING_ONLY);
}

int mod_timer(struct timer_list *timer, unsigned long expires)
{
	return __mod_timer(timer, expires, 0);
}

int timer_reduce(struct timer_list *timer, unsigned long expires)
{
	return __mod_timer(timer, expires, TIMER_MOD_REDUCE);
}

void add_timer(struct timer_list *timer)
{
	BUG_ON(timer_pending(timer));
	BUG_ON(!timer->function);

	unsigned long flags;
	struct timer_base *base = lock_timer_base(timer, &flags);
	forward_timer_base(base);
	(void)detach_if_pending(timer, base, false);

	struct timer_base *new_base = get_target_base(timer->flags);
	if (base != new_base && likely(base->running_timer != timer)) {
		WRITE_ONCE(timer->flags, timer->flags | TIMER_MIGRATING);
		raw_spin_unlock(&base->lock);
		base = new_base;
		raw_spin_lock(&base->lock);
		WRITE_ONCE(timer->flags, (timer->flags & ~TIMER_BASEMASK) | base->cpu);
		forward_timer_base(base);
	}
	internal_add_timer(base, timer);
	raw_spin_unlock_irqrestore(&base->lock, flags);
}

void add_timer_on(struct timer_list *timer, int cpu)
{
	BUG_ON(timer_pending(timer));
	BUG_ON(!timer->function);

	struct timer_base *new_base = get_timer_cpu_base(timer->flags, (u32)cpu), *base;
	unsigned long flags;

	base = lock_timer_base(timer, &flags);
	if (base != new_base) {
		WRITE_ONCE(timer->flags, timer->flags | TIMER_MIGRATING);
		raw_spin_unlock(&base->lock);
		base = new_base;
		raw_spin_lock(&base->lock);
		WRITE_ONCE(timer->flags, (timer->flags & ~TIMER_BASEMASK) | (u32)cpu);
	}
	forward_timer_base(base);
	internal_add_timer(base, timer);
	raw_spin_unlock_irqrestore(&base->lock, flags);
}

int del_timer(struct timer_list *timer)
{
	unsigned long flags;
	int ret = 0;

	if (timer_pending(timer)) {
		struct timer_base *base = lock_timer_base(timer, &flags);
		ret = detach_if_pending(timer, base, true);
		raw_spin_unlock_irqrestore(&base->lock, flags);
	}
	return ret;
}

int try_to_del_timer_sync(struct timer_list *timer)
{
	unsigned long flags;
	int ret = -1;
	struct timer_base *base = lock_timer_base(timer, &flags);

	if (base->running_timer != timer)
		ret = detach_if_pending(timer, base, true);
	raw_spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

int del_timer_sync(struct timer_list *timer)
{
	/* From hard interrupt only an irq-safe timer can be waited for without deadlock. */
	WARN_ON(in_irq() && !(timer->flags & TIMER_IRQSAFE));
	for (;;) {
		int ret = try_to_del_timer_sync(timer);
		if (ret >= 0)
			return ret;
		cpu_relax();
	}
}

void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags,
		    const char *name, void *key)
{
	(void)name;
	(void)key;
	timer->entry.pprev = nullptr;
	timer->entry.next = nullptr;
	timer->function = func;
	timer->flags = (flags & ~TIMER_BASEMASK) | (u32)raw_smp_processor_id();
}

/* --- expiry -------------------------------------------------------------------------------- */

static void call_timer_fn(struct timer_list *timer, void (*fn)(struct timer_list *), unsigned long baseclk)
{
	int count = preempt_count();

	(void)baseclk;
	fn(timer);

	if (count != preempt_count()) {
		WARN_ONCE(1, "timer: %pS preempt leak: %08x -> %08x\n", (void *)fn, count, preempt_count());
		/* Restore the count but keep a reschedule request made meanwhile. */
		preempt_count_set(count);
	}
}

static void expire_timers(struct timer_base *base, struct hlist_head *head)
{
	/* The clock was incremented after the buckets were collected. */
	unsigned long baseclk = base->clk - 1;

	while (!hlist_empty(head)) {
		struct timer_list *timer = hlist_entry(head->first, struct timer_list, entry);
		void (*fn)(struct timer_list *);

		base->running_timer = timer;
		detach_timer(timer, true);
		fn = timer->function;

		if (timer->flags & TIMER_IRQSAFE) {
			raw_spin_unlock(&base->lock);
			call_timer_fn(timer, fn, baseclk);
			raw_spin_lock(&base->lock);
		} else {
			raw_spin_unlock_irq(&base->lock);
			call_timer_fn(timer, fn, baseclk);
			raw_spin_lock_irq(&base->lock);
		}
		base->running_timer = nullptr;
	}
}

static inline void hlist_move_list(struct hlist_head *old, struct hlist_head *newh)
{
	newh->first = old->first;
	if (newh->first)
		newh->first->pprev = &newh->first;
	old->first = nullptr;
}

static int collect_expired_timers(struct timer_base *base, struct hlist_head *heads)
{
	unsigned long clk = base->clk;
	int levels = 0;

	for (unsigned int i = 0; i < WHEEL_LEVELS; i++) {
		unsigned int idx = (unsigned int)((clk & LVL_MASK) + i * LVL_SIZE);

		if (__test_and_clear_bit(idx, base->pending_map)) {
			hlist_move_list(base->vectors + idx, heads++);
			levels++;
		}
		/* A higher level is due only when the clock of the level below wraps. */
		if (clk & LVL_CLK_MASK)
			break;
		clk >>= LVL_CLK_SHIFT;
	}
	return levels;
}

/* Distance from clk to the next pending bucket of one level, or -1. */
static int next_pending_bucket(struct timer_base *base, unsigned int offset, unsigned int clk)
{
	unsigned int start = offset + clk;
	unsigned int end = offset + LVL_SIZE;
	unsigned long pos = find_next_bit(base->pending_map, end, start);

	if (pos < end)
		return (int)(pos - start);
	pos = find_next_bit(base->pending_map, start, offset);
	return pos < start ? (int)(pos + LVL_SIZE - start) : -1;
}

unsigned long __next_timer_interrupt(struct timer_base *base)
{
	unsigned long clk, next, adj;
	unsigned int lvl, offset = 0;

	next = base->clk + NEXT_EVENT_HORIZON;
	clk = base->clk;
	for (lvl = 0; lvl < WHEEL_LEVELS; lvl++, offset += LVL_SIZE) {
		int pos = next_pending_bucket(base, offset, (unsigned int)(clk & LVL_MASK));

		if (pos >= 0) {
			unsigned long tmp = clk + (unsigned long)pos;

			tmp <<= LVL_SHIFT(lvl);
			if (time_before(tmp, next))
				next = tmp;
		}
		adj = clk & LVL_CLK_MASK ? 1 : 0;
		clk >>= LVL_CLK_SHIFT;
		clk += adj;
	}
	return next;
}

/* Expires everything due up to *jp (re-read each round). Caller holds nothing. */
static void __run_timers(struct timer_base *base, const volatile unsigned long *jp)
{
	struct hlist_head heads[WHEEL_LEVELS];
	int levels;

	if (!time_after_eq(*jp, base->clk))
		return;

	raw_spin_lock_irq(&base->lock);
	/* Callbacks may re-arm: no forwarding on a base that is expiring. */
	base->must_forward_clk = false;

	while (time_after_eq(*jp, base->clk)) {
		unsigned long jnow = *jp;

		/* After a long sleep, jump to the next pending expiry instead of walking. */
		if ((long)(jnow - base->clk) > 2) {
			unsigned long next = __next_timer_interrupt(base);

			if (time_after(next, jnow)) {
				base->clk = jnow + 1;
				continue;
			}
			base->clk = next;
		}
		levels = collect_expired_timers(base, heads);
		base->clk++;
		while (levels--)
			expire_timers(base, heads + levels);
	}
	raw_spin_unlock_irq(&base->lock);
}

static void run_timer_softirq(struct softirq_action *h)
{
	(void)h;
	__run_timers(this_cpu_ptr(&timer_bases[TIMER_BASE_STANDARD]), &jiffies);
	__run_timers(this_cpu_ptr(&timer_bases[TIMER_BASE_DEFERRABLE]), &jiffies);
}

void run_local_timers(void)
{
	struct timer_base *base = this_cpu_ptr(&timer_bases[TIMER_BASE_STANDARD]);

	hrtimer_run_queues();
	if (time_before(jiffies, base->clk) && time_before(jiffies, base[1].clk))
		return;
	raise_softirq(TIMER_SOFTIRQ);
}

void update_process_times(int user_tick)
{
	struct task_struct *p = current;

	account_process_tick(p, user_tick);
	run_local_timers();
	rcu_sched_clock_irq(user_tick);
	if (in_irq())
		irq_work_tick();
	scheduler_tick();
	run_posix_cpu_timers();
}

/* --- tickless idle hooks ------------------------------------------------------------------- */

static u64 cmp_next_hrtimer_event(u64 basem, u64 expires)
{
	u64 nextevt = (u64)hrtimer_get_next_event();

	if (expires <= nextevt)
		return expires;
	if (nextevt <= basem)
		return basem;
	/* Round up to the tick grid: the tick serves low-resolution hrtimers. */
	return (nextevt + TICK_NSEC - 1) / TICK_NSEC * TICK_NSEC;
}

u64 get_next_timer_interrupt(unsigned long basej, u64 basem)
{
	struct timer_base *base = this_cpu_ptr(&timer_bases[TIMER_BASE_STANDARD]);
	u64 expires = KTIME_MAX;
	unsigned long nextevt;
	bool is_max;

	if (!cpu_online(smp_processor_id()))
		return expires;

	raw_spin_lock(&base->lock);
	nextevt = __next_timer_interrupt(base);
	is_max = nextevt == base->clk + NEXT_EVENT_HORIZON;
	base->next_expiry = nextevt;
	if (time_after(basej, base->clk)) {
		if (time_after(nextevt, basej))
			base->clk = basej;
		else if (time_after(nextevt, base->clk))
			base->clk = nextevt;
	}

	if (time_before_eq(nextevt, basej)) {
		expires = basem;
		base->is_idle = false;
	} else {
		if (!is_max)
			expires = basem + (u64)(nextevt - basej) * TICK_NSEC;
		if (expires - basem > TICK_NSEC) {
			base->must_forward_clk = true;
			base->is_idle = true;
		}
	}
	raw_spin_unlock(&base->lock);

	return cmp_next_hrtimer_event(basem, expires);
}

void timer_clear_idle(void)
{
	this_cpu_ptr(&timer_bases[TIMER_BASE_STANDARD])->is_idle = false;
}

bool timer_migration_active(void)
{
	return timers_migration_enabled;
}

void timers_update_migration(void)
{
	timers_migration_enabled = sysctl_timer_migration && tick_nohz_active;
}

/*
 * Switches tickless mode on for enqueues. The switches are plain flags read on every enqueue,
 * so the update is done at once under a lock instead of from a work item.
 */
void timers_update_nohz(void)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&timer_keys_lock, flags);
	timers_update_migration();
	timers_nohz_active = true;
	raw_spin_unlock_irqrestore(&timer_keys_lock, flags);
}

/* Writes of the "timer_migration" setting: only 0 and 1 are accepted. */
int timer_migration_set(unsigned int val)
{
	unsigned long flags;

	if (val > 1)
		return -EINVAL;
	raw_spin_lock_irqsave(&timer_keys_lock, flags);
	sysctl_timer_migration = val;
	timers_update_migration();
	raw_spin_unlock_irqrestore(&timer_keys_lock, flags);
	return 0;
}

/* --- rounding ------------------------------------------------------------------------------ */

static unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up)
{
	unsigned long original = j;

	/* Skew by 3 jiffies per CPU so that CPUs do not all fire at the same instant. */
	j += (unsigned long)cpu * 3;
	int rem = (int)(j % HZ);
	if (rem < HZ / 4 && !force_up)
		j = j - (unsigned long)rem;
	else
		j = j - (unsigned long)rem + HZ;
	j -= (unsigned long)cpu * 3;

	return time_is_after_jiffies(j) ? j : original;
}

unsigned long __round_jiffies(unsigned long j, int cpu)
{
	return round_jiffies_common(j, cpu, false);
}

unsigned long __round_jiffies_relative(unsigned long j, int cpu)
{
	unsigned long j0 = jiffies;
	return round_jiffies_common(j + j0, cpu, false) - j0;
}

unsigned long __round_jiffies_up(unsigned long j, int cpu)
{
	return round_jiffies_common(j, cpu, true);
}

unsigned long __round_jiffies_up_relative(unsigned long j, int cpu)
{
	unsigned long j0 = jiffies;
	return round_jiffies_common(j + j0, cpu, true) - j0;
}

unsigned long round_jiffies(unsigned long j) { return __round_jiffies(j, raw_smp_processor_id()); }
unsigned long round_jiffies_relative(unsigned long j) { return __round_jiffies_relative(j, raw_smp_processor_id()); }
unsigned long round_jiffies_up(unsigned long j) { return __round_jiffies_up(j, raw_smp_processor_id()); }
unsigned long round_jiffies_up_relative(unsigned long j) { return __round_jiffies_up_relative(j, raw_smp_processor_id()); }

/* --- bases: start-up, hot-plug and detached test bases ------------------------------------ */

static void init_timer_base(struct timer_base *base, unsigned int cpu, unsigned long clk)
{
	memset(base, 0, sizeof(*base));
	raw_spin_lock_init(&base->lock);
	base->cpu = cpu;
	base->clk = clk;
	base->next_expiry = clk + NEXT_EVENT_HORIZON;
	base->must_forward_clk = true;
}

int timers_prepare_cpu(unsigned int cpu)
{
	for (unsigned int b = 0; b < NR_TIMER_BASES; b++) {
		struct timer_base *base = timer_base_of_cpu(cpu, b);

		base->clk = jiffies;
		base->next_expiry = base->clk + NEXT_EVENT_HORIZON;
		base->is_idle = false;
		base->must_forward_clk = true;
	}
	return 0;
}

static void migrate_timer_list(struct timer_base *new_base, struct hlist_head *head)
{
	unsigned int cpu = new_base->cpu;

	while (!hlist_empty(head)) {
		struct timer_list *timer = hlist_entry(head->first, struct timer_list, entry);

		detach_timer(timer, false);
		timer->flags = (timer->flags & ~TIMER_BASEMASK) | cpu;
		internal_add_timer(new_base, timer);
	}
}

int timers_dead_cpu(unsigned int cpu)
{
	BUG_ON(cpu_online(cpu));

	for (unsigned int b = 0; b < NR_TIMER_BASES; b++) {
		struct timer_base *old_base = timer_base_of_cpu(cpu, b);
		struct timer_base *new_base = timer_base_of_cpu(smp_processor_id(), b);

		raw_spin_lock_irq(&new_base->lock);
		raw_spin_lock(&old_base->lock);
		forward_timer_base(new_base);
		BUG_ON(old_base->running_timer);
		for (unsigned int i = 0; i < WHEEL_SIZE; i++)
			migrate_timer_list(new_base, old_base->vectors + i);
		memset(old_base->pending_map, 0, sizeof(old_base->pending_map));
		raw_spin_unlock(&old_base->lock);
		raw_spin_unlock_irq(&new_base->lock);
	}
	return 0;
}

void timer_base_init_detached(struct timer_base *base, unsigned int cpu, unsigned long clk)
{
	init_timer_base(base, cpu, clk);
	base->must_forward_clk = false;
}

void timer_base_add(struct timer_base *base, struct timer_list *timer)
{
	unsigned long flags;

	BUG_ON(timer_pending(timer));
	raw_spin_lock_irqsave(&base->lock, flags);
	__internal_add_timer(base, timer);
	raw_spin_unlock_irqrestore(&base->lock, flags);
}

int timer_base_del(struct timer_base *base, struct timer_list *timer)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&base->lock, flags);
	int ret = detach_if_pending(timer, base, true);
	raw_spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

void timer_base_run(struct timer_base *base, unsigned long jnow)
{
	const volatile unsigned long j = jnow;
	__run_timers(base, &j);
}

void __init init_timers(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		for (unsigned int b = 0; b < NR_TIMER_BASES; b++)
			init_timer_base(timer_base_of_cpu(cpu, b), cpu, jiffies);
	}
	open_softirq(TIMER_SOFTIRQ, run_timer_softirq);
}
