/*
 * High-resolution timers: per-CPU, per-clock queues ordered by expiry, run from the tick in
 * low-resolution mode and from the clock-event interrupt in high-resolution mode; soft timers
 * run from HRTIMER_SOFTIRQ.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bug.h>
#include <quarn/string.h>
#include <quarn/kstrtox.h>
#include <quarn/cpumask.h>
#include <quarn/percpu.h>
#include <quarn/softirq.h>
#include <quarn/sched.h>
#include <quarn/hrtimer.h>
#include <quarn/tick.h>
#include <quarn/timekeeping.h>
#include <quarn/clockchips.h>
#include <quarn/smp.h>
#include <quarn/workqueue.h>
#include <asm/processor.h>
#include "timer_internal.h"
#include "tick-internal.h"

DEFINE_PER_CPU(struct hrtimer_cpu_base, hrtimer_bases);

unsigned int hrtimer_resolution = LOW_RES_NSEC;
bool hrtimer_hres_enabled = true;

/* Marks a timer that is moving between two CPU bases; lockers wait while it is set. */
static struct hrtimer_cpu_base migration_cpu_base;
#define migration_base (migration_cpu_base.clock_base[0])

static ktime_t get_time_mono(void) { return ktime_get(); }
static ktime_t get_time_real(void) { return ktime_get_real(); }
static ktime_t get_time_boot(void) { return ktime_get_boottime(); }
static ktime_t get_time_tai(void) { return ktime_get_clocktai(); }

static constexpr struct {
	clockid_t clockid;
	ktime_t (*get_time)(void);
} base_clocks[HRTIMER_MAX_CLOCK_BASES] = {
	{ CLOCK_MONOTONIC, get_time_mono }, { CLOCK_REALTIME, get_time_real },
	{ CLOCK_BOOTTIME, get_time_boot },  { CLOCK_TAI, get_time_tai },
	{ CLOCK_MONOTONIC, get_time_mono }, { CLOCK_REALTIME, get_time_real },
	{ CLOCK_BOOTTIME, get_time_boot },  { CLOCK_TAI, get_time_tai },
};

/* Clock id -> base index; HRTIMER_MAX_CLOCK_BASES marks an id without a base. */
static constexpr unsigned int hrtimer_clock_to_base_table[MAX_CLOCKS] = {
	HRTIMER_BASE_REALTIME, HRTIMER_BASE_MONOTONIC, 8, 8, 8, 8, 8, HRTIMER_BASE_BOOTTIME,
	8, 8, 8, HRTIMER_BASE_TAI, 8, 8, 8, 8,
};

static inline bool __hrtimer_hres_active(struct hrtimer_cpu_base *cpu_base)
{
	return cpu_base->hres_active;
}

int hrtimer_is_hres_active(struct hrtimer *timer)
{
	return timer->base->cpu_base->hres_active;
}

/* --- locking and queueing ---------------------------------------------------------------- */

static struct hrtimer_clock_base *lock_hrtimer_base(const struct hrtimer *timer, unsigned long *flags)
{
	for (;;) {
		struct hrtimer_clock_base *base = READ_ONCE(timer->base);

		if (likely(base != &migration_base)) {
			raw_spin_lock_irqsave(&base->cpu_base->lock, *flags);
			if (likely(base == timer->base))
				return base;
			raw_spin_unlock_irqrestore(&base->cpu_base->lock, *flags);
		}
		cpu_relax();
	}
}

static void unlock_hrtimer_base(const struct hrtimer *timer, unsigned long *flags)
{
	raw_spin_unlock_irqrestore(&timer->base->cpu_base->lock, *flags);
}

static bool enqueue_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base, enum hrtimer_mode mode)
{
	(void)mode;
	base->cpu_base->active_bases |= 1U << base->index;
	WRITE_ONCE(timer->state, HRTIMER_STATE_ENQUEUED);
	return timerqueue_add(&base->active, &timer->node);
}

static ktime_t __hrtimer_next_event_base(struct hrtimer_cpu_base *cpu_base, const struct hrtimer *exclude,
					 unsigned int active, ktime_t expires_next)
{
	while (active) {
		unsigned int idx = (unsigned int)__builtin_ctz(active);
		struct hrtimer_clock_base *base = &cpu_base->clock_base[idx];
		struct timerqueue_node *next = timerqueue_getnext(&base->active);
		struct hrtimer *timer;

		active &= ~(1U << idx);
		timer = container_of(next, struct hrtimer, node);
		if (timer == exclude) {
			next = timerqueue_iterate_next(next);
			if (!next)
				continue;
			timer = container_of(next, struct hrtimer, node);
		}
		ktime_t expires = ktime_sub(hrtimer_get_expires(timer), base->offset);
		if (expires < expires_next) {
			expires_next = expires;
			if (exclude)
				continue;
			if (timer->is_soft)
				cpu_base->softirq_next_timer = timer;
			else
				cpu_base->next_timer = timer;
		}
	}
	/* Offsets of a set clock can make the time negative: take it as now. */
	if (expires_next < 0)
		expires_next = 0;
	return expires_next;
}

static ktime_t __hrtimer_get_next_event(struct hrtimer_cpu_base *cpu_base, unsigned int active_mask)
{
	struct hrtimer *next_timer = nullptr;
	ktime_t expires_next = KTIME_MAX;
	unsigned int active;

	if (!cpu_base->softirq_activated && (active_mask & HRTIMER_ACTIVE_SOFT)) {
		active = cpu_base->active_bases & HRTIMER_ACTIVE_SOFT;
		cpu_base->softirq_next_timer = nullptr;
		expires_next = __hrtimer_next_event_base(cpu_base, nullptr, active, KTIME_MAX);
		next_timer = cpu_base->softirq_next_timer;
	}
	if (active_mask & HRTIMER_ACTIVE_HARD) {
		active = cpu_base->active_bases & HRTIMER_ACTIVE_HARD;
		cpu_base->next_timer = next_timer;
		expires_next = __hrtimer_next_event_base(cpu_base, nullptr, active, expires_next);
	}
	return expires_next;
}

static ktime_t hrtimer_update_next_event(struct hrtimer_cpu_base *cpu_base)
{
	ktime_t expires_next, soft = KTIME_MAX;

	if (!cpu_base->softirq_activated) {
		soft = __hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_SOFT);
		cpu_base->softirq_expires_next = soft;
	}
	expires_next = __hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_HARD);
	/* A soft timer earlier than every hard one programs the device for the soft interrupt. */
	if (expires_next > soft) {
		cpu_base->next_timer = cpu_base->softirq_next_timer;
		expires_next = soft;
	}
	return expires_next;
}

/* Reads the monotonic time and refreshes the clock offsets of all bases. Lock held. */
static ktime_t hrtimer_update_base(struct hrtimer_cpu_base *base)
{
	ktime_t *offs_real = &base->clock_base[HRTIMER_BASE_REALTIME].offset;
	ktime_t *offs_boot = &base->clock_base[HRTIMER_BASE_BOOTTIME].offset;
	ktime_t *offs_tai = &base->clock_base[HRTIMER_BASE_TAI].offset;
	ktime_t now = ktime_get_update_offsets_now(&base->clock_was_set_seq, offs_real, offs_boot, offs_tai);

	base->clock_base[HRTIMER_BASE_REALTIME_SOFT].offset = *offs_real;
	base->clock_base[HRTIMER_BASE_BOOTTIME_SOFT].offset = *offs_boot;
	base->clock_base[HRTIMER_BASE_TAI_SOFT].offset = *offs_tai;
	return now;
}

static void __hrtimer_reprogram(struct hrtimer_cpu_base *cpu_base, ktime_t expires_next)
{
	if (!__hrtimer_hres_active(cpu_base) || cpu_base->hang_detected)
		return;
	(void)tick_program_event(expires_next, 1);
}

static void hrtimer_force_reprogram(struct hrtimer_cpu_base *cpu_base, int skip_equal)
{
	ktime_t expires_next = hrtimer_update_next_event(cpu_base);

	if (skip_equal && expires_next == cpu_base->expires_next)
		return;
	cpu_base->expires_next = expires_next;
	__hrtimer_reprogram(cpu_base, expires_next);
}

/* Programs this CPU's device when the timer is its new earliest event. Lock held. */
static void hrtimer_reprogram(struct hrtimer *timer, bool reprogram)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	struct hrtimer_clock_base *base = timer->base;
	ktime_t expires = ktime_sub(hrtimer_get_expires(timer), base->offset);

	WARN_ON_ONCE(hrtimer_get_expires(timer) < 0);
	if (expires < 0)
		expires = 0;

	if (timer->is_soft) {
		struct hrtimer_cpu_base *timer_cpu_base = base->cpu_base;

		if (timer_cpu_base->softirq_activated)
			return;
		if (!ktime_before(expires, timer_cpu_base->softirq_expires_next))
			return;
		timer_cpu_base->softirq_next_timer = timer;
		timer_cpu_base->softirq_expires_next = expires;
		if (!ktime_before(expires, timer_cpu_base->expires_next) || !reprogram)
			return;
	}

	/* A remote CPU's device is never programmed from here. */
	if (base->cpu_base != cpu_base)
		return;
	if (cpu_base->in_hrtirq)
		return;
	if (expires >= cpu_base->expires_next)
		return;

	cpu_base->next_timer = timer;
	cpu_base->expires_next = expires;
	__hrtimer_reprogram(cpu_base, expires);
}

static void hrtimer_update_softirq_timer(struct hrtimer_cpu_base *cpu_base, bool reprogram)
{
	ktime_t soft = __hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_SOFT);

	if (soft != KTIME_MAX)
		hrtimer_reprogram(cpu_base->softirq_next_timer, reprogram);
}

static void __remove_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base, u8 newstate, int reprogram)
{
	struct hrtimer_cpu_base *cpu_base = base->cpu_base;
	u8 state = timer->state;

	WRITE_ONCE(timer->state, newstate);
	if (!(state & HRTIMER_STATE_ENQUEUED))
		return;
	if (!timerqueue_del(&base->active, &timer->node))
		cpu_base->active_bases &= ~(1U << base->index);
	if (reprogram && timer == cpu_base->next_timer)
		hrtimer_force_reprogram(cpu_base, 1);
}

static int remove_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base, bool restart, bool keep_local)
{
	u8 state = timer->state;

	if (!(state & HRTIMER_STATE_ENQUEUED))
		return 0;
	bool reprogram = base->cpu_base == this_cpu_ptr(&hrtimer_bases);
	/* A timer removed to be re-armed keeps the enqueued state: it stays active throughout. */
	if (!restart)
		state = HRTIMER_STATE_INACTIVE;
	else
		reprogram &= !keep_local;
	__remove_hrtimer(timer, base, state, reprogram);
	return 1;
}

/* --- arming -------------------------------------------------------------------------------- */

static struct hrtimer_cpu_base *get_target_base(struct hrtimer_cpu_base *base, int pinned)
{
	if (!pinned && timer_migration_active())
		return &per_cpu(hrtimer_bases, get_nohz_timer_target());
	return base;
}

/* True when the remote target would not wake in time for the timer. */
static bool hrtimer_check_target(struct hrtimer *timer, struct hrtimer_clock_base *new_base)
{
	ktime_t expires = ktime_sub(hrtimer_get_expires(timer), new_base->offset);
	return expires < new_base->cpu_base->expires_next;
}

static struct hrtimer_clock_base *switch_hrtimer_base(struct hrtimer *timer, struct hrtimer_clock_base *base,
						      int pinned)
{
	struct hrtimer_cpu_base *new_cpu_base, *this_cpu_base = this_cpu_ptr(&hrtimer_bases);
	struct hrtimer_clock_base *new_base;
	unsigned int basenum = base->index;

	new_cpu_base = get_target_base(this_cpu_base, pinned);
again:
	new_base = &new_cpu_base->clock_base[basenum];
	if (base != new_base) {
		/* The callback runs on the old base: the timer stays there. */
		if (unlikely(base->running == timer))
			return base;
		WRITE_ONCE(timer->base, &migration_base);
		raw_spin_unlock(&base->cpu_base->lock);
		raw_spin_lock(&new_base->cpu_base->lock);
		if (new_cpu_base != this_cpu_base && hrtimer_check_target(timer, new_base)) {
			raw_spin_unlock(&new_base->cpu_base->lock);
			raw_spin_lock(&base->cpu_base->lock);
			new_cpu_base = this_cpu_base;
			WRITE_ONCE(timer->base, base);
			goto again;
		}
		WRITE_ONCE(timer->base, new_base);
	} else if (new_cpu_base != this_cpu_base && hrtimer_check_target(timer, new_base)) {
		new_cpu_base = this_cpu_base;
		goto again;
	}
	return new_base;
}

static bool __hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns, const enum hrtimer_mode mode,
				     struct hrtimer_clock_base *base)
{
	struct hrtimer_cpu_base *this_cpu_base = this_cpu_ptr(&hrtimer_bases);
	struct hrtimer_clock_base *new_base;
	bool force_local, first;

	/* Re-arming the local earliest timer programs the device once, below. */
	force_local = base->cpu_base == this_cpu_base && this_cpu_base->next_timer == timer;
	(void)remove_hrtimer(timer, base, true, force_local);

	if (mode & HRTIMER_MODE_REL)
		tim = ktime_add_safe(tim, base->get_time());
	hrtimer_set_expires_range_ns(timer, tim, delta_ns);

	if (!force_local)
		new_base = switch_hrtimer_base(timer, base, mode & HRTIMER_MODE_PINNED);
	else
		new_base = base;

	first = enqueue_hrtimer(timer, new_base, mode);
	if (!force_local)
		return first;
	hrtimer_force_reprogram(new_base->cpu_base, 1);
	return false;
}

void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns, const enum hrtimer_mode mode)
{
	struct hrtimer_clock_base *base;
	unsigned long flags;

	WARN_ON_ONCE(!(mode & HRTIMER_MODE_SOFT) != !timer->is_soft);

	base = lock_hrtimer_base(timer, &flags);
	if (__hrtimer_start_range_ns(timer, tim, delta_ns, mode, base))
		hrtimer_reprogram(timer, true);
	unlock_hrtimer_base(timer, &flags);
}

int hrtimer_try_to_cancel(struct hrtimer *timer)
{
	struct hrtimer_clock_base *base;
	unsigned long flags;
	int ret = -1;

	if (!hrtimer_active(timer))
		return 0;

	base = lock_hrtimer_base(timer, &flags);
	if (!hrtimer_callback_running(timer))
		ret = remove_hrtimer(timer, base, false, false);
	unlock_hrtimer_base(timer, &flags);
	return ret;
}

int hrtimer_cancel(struct hrtimer *timer)
{
	for (;;) {
		int ret = hrtimer_try_to_cancel(timer);
		if (ret >= 0)
			return ret;
		cpu_relax();
	}
}

ktime_t __hrtimer_get_remaining(const struct hrtimer *timer, bool adjust)
{
	unsigned long flags;
	ktime_t rem;

	(void)adjust;
	lock_hrtimer_base(timer, &flags);
	rem = ktime_sub(hrtimer_get_expires(timer), timer->base->get_time());
	unlock_hrtimer_base(timer, &flags);
	return rem;
}

bool hrtimer_active(const struct hrtimer *timer)
{
	struct hrtimer_clock_base *base;
	unsigned int seq;

	do {
		base = READ_ONCE(timer->base);
		seq = read_seqcount_begin(&base->seq);
		if (timer->state != HRTIMER_STATE_INACTIVE || base->running == timer)
			return true;
	} while (read_seqcount_retry(&base->seq, seq) || base != READ_ONCE(timer->base));
	return false;
}

u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval)
{
	u64 orun = 1;
	ktime_t delta = ktime_sub(now, hrtimer_get_expires(timer));

	if (delta < 0)
		return 0;
	if (WARN_ON(timer->state & HRTIMER_STATE_ENQUEUED))
		return 0;
	if (interval < (ktime_t)hrtimer_resolution)
		interval = hrtimer_resolution;

	if (unlikely(delta >= interval)) {
		s64 incr = ktime_to_ns(interval);

		orun = (u64)(delta / incr);
		hrtimer_add_expires_ns(timer, (u64)incr * orun);
		if (hrtimer_get_expires(timer) > now)
			return orun;
		/* This is needed to get the expiry strictly after now. */
		orun++;
	}
	hrtimer_add_expires_ns(timer, (u64)interval);
	return orun;
}

u64 hrtimer_forward_now(struct hrtimer *timer, ktime_t interval)
{
	return hrtimer_forward(timer, timer->base->get_time(), interval);
}

/* --- initialisation ------------------------------------------------------------------------ */

static void __hrtimer_init(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode)
{
	bool softtimer = mode & HRTIMER_MODE_SOFT;
	unsigned int base = softtimer ? HRTIMER_MAX_CLOCK_BASES / 2 : 0;
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);

	memset(timer, 0, sizeof(*timer));

	/* Relative real-time timers are unaffected by clock steps: they run on the monotonic clock. */
	if (clock_id == CLOCK_REALTIME && (mode & HRTIMER_MODE_REL))
		clock_id = CLOCK_MONOTONIC;

	unsigned int idx = (clock_id >= 0 && clock_id < MAX_CLOCKS) ? hrtimer_clock_to_base_table[clock_id] : 8;
	if (idx == 8) {
		WARN(1, "Invalid clockid %d. Using MONOTONIC\n", clock_id);
		idx = HRTIMER_BASE_MONOTONIC;
	}
	base += idx;
	timer->is_soft = softtimer;
	timer->is_hard = !softtimer;
	timer->base = &cpu_base->clock_base[base];
	timerqueue_init(&timer->node);
}

void hrtimer_init(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode)
{
	__hrtimer_init(timer, clock_id, mode);
}

static enum hrtimer_restart hrtimer_wakeup(struct hrtimer *timer)
{
	struct hrtimer_sleeper *t = container_of(timer, struct hrtimer_sleeper, timer);
	struct task_struct *task = t->task;

	t->task = nullptr;
	if (task)
		wake_up_process(task);
	return HRTIMER_NORESTART;
}

void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, clockid_t clock_id, enum hrtimer_mode mode)
{
	__hrtimer_init(&sl->timer, clock_id, mode);
	sl->timer.function = hrtimer_wakeup;
	sl->task = current;
}

void hrtimer_sleeper_start_expires(struct hrtimer_sleeper *sl, enum hrtimer_mode mode)
{
	ktime_t soft = hrtimer_get_softexpires(&sl->timer);
	hrtimer_start_range_ns(&sl->timer, soft, (u64)(hrtimer_get_expires(&sl->timer) - soft), mode);
}

/* --- expiry -------------------------------------------------------------------------------- */

static inline void seq_bump_twice(seqcount_t *s)
{
	write_seqcount_begin(s);
	write_seqcount_end(s);
}

static void __run_hrtimer(struct hrtimer_cpu_base *cpu_base, struct hrtimer_clock_base *base,
			  struct hrtimer *timer, unsigned long flags)
{
	enum hrtimer_restart (*fn)(struct hrtimer *);
	enum hrtimer_restart restart;

	base->running = timer;
	/* hrtimer_active sees running set before the state goes inactive. */
	seq_bump_twice(&base->seq);
	__remove_hrtimer(timer, base, HRTIMER_STATE_INACTIVE, 0);
	fn = timer->function;

	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
	restart = fn(timer);
	raw_spin_lock_irq(&cpu_base->lock);

	/* The callback (or another CPU) may have re-armed it already: never queue it twice. */
	if (restart != HRTIMER_NORESTART && !(timer->state & HRTIMER_STATE_ENQUEUED))
		enqueue_hrtimer(timer, base, HRTIMER_MODE_ABS);

	seq_bump_twice(&base->seq);
	WARN_ON_ONCE(base->running != timer);
	base->running = nullptr;
}

static void __hrtimer_run_queues(struct hrtimer_cpu_base *cpu_base, ktime_t now, unsigned long flags,
				 unsigned int active_mask)
{
	unsigned int active = cpu_base->active_bases & active_mask;

	while (active) {
		unsigned int idx = (unsigned int)__builtin_ctz(active);
		struct hrtimer_clock_base *base = &cpu_base->clock_base[idx];
		ktime_t basenow = ktime_add(now, base->offset);
		struct timerqueue_node *node;

		active &= ~(1U << idx);
		while ((node = timerqueue_getnext(&base->active))) {
			struct hrtimer *timer = container_of(node, struct hrtimer, node);

			/* Run once the soft expiry passed: one event serves overlapping slack windows. */
			if (basenow < hrtimer_get_softexpires(timer))
				break;
			__run_hrtimer(cpu_base, base, timer, flags);
		}
	}
}

static void hrtimer_run_softirq(struct softirq_action *h)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	unsigned long flags;
	ktime_t now;

	(void)h;
	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	now = hrtimer_update_base(cpu_base);
	__hrtimer_run_queues(cpu_base, now, flags, HRTIMER_ACTIVE_SOFT);
	cpu_base->softirq_activated = 0;
	hrtimer_update_softirq_timer(cpu_base, true);
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
}

static void hrtimer_raise_soft_if_due(struct hrtimer_cpu_base *cpu_base, ktime_t now)
{
	if (!ktime_before(now, cpu_base->softirq_expires_next)) {
		cpu_base->softirq_expires_next = KTIME_MAX;
		cpu_base->softirq_activated = 1;
		raise_softirq_irqoff(HRTIMER_SOFTIRQ);
	}
}

void hrtimer_interrupt(struct clock_event_device *dev)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	ktime_t expires_next, now, entry_time, delta;
	unsigned long flags;
	int retries = 0;

	BUG_ON(!cpu_base->hres_active);
	cpu_base->nr_events++;
	dev->next_event = KTIME_MAX;

	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	entry_time = now = hrtimer_update_base(cpu_base);
retry:
	cpu_base->in_hrtirq = 1;
	/* No remote CPU picks this one as target while its queues run. */
	cpu_base->expires_next = KTIME_MAX;
	hrtimer_raise_soft_if_due(cpu_base, now);
	__hrtimer_run_queues(cpu_base, now, flags, HRTIMER_ACTIVE_HARD);

	expires_next = hrtimer_update_next_event(cpu_base);
	cpu_base->expires_next = expires_next;
	cpu_base->in_hrtirq = 0;
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);

	if (!tick_program_event(expires_next, 0)) {
		cpu_base->hang_detected = 0;
		return;
	}

	/* The next event is already past: run the queues again, at most three passes. */
	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	now = hrtimer_update_base(cpu_base);
	cpu_base->nr_retries++;
	if (++retries < 3)
		goto retry;

	cpu_base->nr_hangs++;
	cpu_base->hang_detected = 1;
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);

	delta = ktime_sub(now, entry_time);
	if ((unsigned int)delta > cpu_base->max_hang_time)
		cpu_base->max_hang_time = (unsigned int)delta;
	/* Give the system room to make progress: wait as long as the hang, at most 100 ms. */
	if (delta > 100 * NSEC_PER_MSEC)
		expires_next = ktime_add_ns(now, 100 * NSEC_PER_MSEC);
	else
		expires_next = ktime_add(now, delta);
	(void)tick_program_event(expires_next, 1);
	pr_warn_once("hrtimer: interrupt took %llu ns\n", (unsigned long long)ktime_to_ns(delta));
}

static void retrigger_next_event(void *arg)
{
	struct hrtimer_cpu_base *base = this_cpu_ptr(&hrtimer_bases);

	(void)arg;
	if (!__hrtimer_hres_active(base))
		return;
	raw_spin_lock(&base->lock);
	hrtimer_update_base(base);
	hrtimer_force_reprogram(base, 0);
	raw_spin_unlock(&base->lock);
}

static void hrtimer_switch_to_hres(void)
{
	struct hrtimer_cpu_base *base = this_cpu_ptr(&hrtimer_bases);

	if (tick_init_highres()) {
		pr_warn("Could not switch to high resolution mode on CPU %u\n", base->cpu);
		return;
	}
	base->hres_active = 1;
	hrtimer_resolution = HIGH_RES_NSEC;
	tick_setup_sched_timer();
	retrigger_next_event(nullptr);
}

void hrtimer_run_queues(void)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	unsigned long flags;
	ktime_t now;

	if (__hrtimer_hres_active(cpu_base))
		return;

	if (tick_check_oneshot_change(!hrtimer_hres_enabled)) {
		hrtimer_switch_to_hres();
		return;
	}

	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	now = hrtimer_update_base(cpu_base);
	hrtimer_raise_soft_if_due(cpu_base, now);
	__hrtimer_run_queues(cpu_base, now, flags, HRTIMER_ACTIVE_HARD);
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
}

ktime_t hrtimer_get_next_event(void)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	ktime_t expires = KTIME_MAX;
	unsigned long flags;

	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	if (!__hrtimer_hres_active(cpu_base))
		expires = __hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_ALL);
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
	return expires;
}

ktime_t hrtimer_next_event_without(const struct hrtimer *exclude)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	ktime_t expires = KTIME_MAX;
	unsigned long flags;

	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	if (__hrtimer_hres_active(cpu_base)) {
		unsigned int active;

		if (!cpu_base->softirq_activated) {
			active = cpu_base->active_bases & HRTIMER_ACTIVE_SOFT;
			expires = __hrtimer_next_event_base(cpu_base, exclude, active, KTIME_MAX);
		}
		active = cpu_base->active_bases & HRTIMER_ACTIVE_HARD;
		expires = __hrtimer_next_event_base(cpu_base, exclude, active, expires);
	}
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
	return expires;
}

/* --- clock changes --------------------------------------------------------------------------- */

/*
 * Every CPU's bases cache the real-time, boot-time and TAI offsets and its clock-event device
 * is programmed from them: each CPU refreshes its own and reprograms, and this waits for all.
 * Needs interrupts on (a cross-CPU call).
 */
void clock_was_set(void)
{
	on_each_cpu(retrigger_next_event, nullptr, 1);
	timerfd_clock_was_set();
}

void clock_was_set_work(struct work_struct *work)
{
	(void)work;
	clock_was_set();
}

static DECLARE_WORK(hrtimer_work, clock_was_set_work);

/* For callers in interrupt context (the tick, a leap second): the cross-CPU part runs later. */
void clock_was_set_delayed(void)
{
	schedule_work(&hrtimer_work);
}

void hrtimers_resume(void)
{
	retrigger_next_event(nullptr);
	clock_was_set_delayed();
}

/* --- CPU hot-plug and start-up --------------------------------------------------------------- */

int hrtimers_prepare_cpu(unsigned int cpu)
{
	struct hrtimer_cpu_base *cpu_base = &per_cpu(hrtimer_bases, cpu);

	for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		struct hrtimer_clock_base *b = &cpu_base->clock_base[i];

		b->cpu_base = cpu_base;
		b->index = i;
		b->clockid = base_clocks[i].clockid;
		b->get_time = base_clocks[i].get_time;
		seqcount_init(&b->seq);
		timerqueue_init_head(&b->active);
	}
	raw_spin_lock_init(&cpu_base->lock);
	cpu_base->cpu = cpu;
	cpu_base->active_bases = 0;
	cpu_base->hres_active = 0;
	cpu_base->hang_detected = 0;
	cpu_base->next_timer = nullptr;
	cpu_base->softirq_next_timer = nullptr;
	cpu_base->expires_next = KTIME_MAX;
	cpu_base->softirq_expires_next = KTIME_MAX;
	return 0;
}

static void migrate_hrtimer_list(struct hrtimer_clock_base *old_base, struct hrtimer_clock_base *new_base)
{
	struct timerqueue_node *node;

	while ((node = timerqueue_getnext(&old_base->active))) {
		struct hrtimer *timer = container_of(node, struct hrtimer, node);

		BUG_ON(old_base->running == timer);
		__remove_hrtimer(timer, old_base, HRTIMER_STATE_ENQUEUED, 0);
		timer->base = new_base;
		enqueue_hrtimer(timer, new_base, HRTIMER_MODE_ABS);
	}
}

int hrtimers_dead_cpu(unsigned int scpu)
{
	struct hrtimer_cpu_base *old_base, *new_base;

	BUG_ON(cpu_online(scpu));
	tick_cancel_sched_timer((int)scpu);

	local_bh_disable();
	local_irq_disable();
	old_base = &per_cpu(hrtimer_bases, scpu);
	new_base = this_cpu_ptr(&hrtimer_bases);
	raw_spin_lock(&new_base->lock);
	raw_spin_lock(&old_base->lock);
	for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++)
		migrate_hrtimer_list(&old_base->clock_base[i], &new_base->clock_base[i]);
	hrtimer_update_softirq_timer(new_base, false);
	raw_spin_unlock(&old_base->lock);
	raw_spin_unlock(&new_base->lock);

	/* Expire and reprogram at once what came over. */
	struct tick_device *td = tick_get_device(smp_processor_id());
	if (new_base->hres_active && td && td->evtdev)
		hrtimer_interrupt(td->evtdev);
	local_irq_enable();
	local_bh_enable();
	return 0;
}

void __init hrtimers_init(void)
{
	hrtimers_prepare_cpu(smp_processor_id());
	open_softirq(HRTIMER_SOFTIRQ, hrtimer_run_softirq);
}

static int __init setup_hrtimer_hres(char *str)
{
	return kstrtobool(str, &hrtimer_hres_enabled) == 0;
}
__setup("highres=", setup_hrtimer_hres);

/* --- test hook ---------------------------------------------------------------------------- */

/*
 * Runs, as the hard interrupt would at monotonic time now, only this CPU's timers whose
 * callback is fn, in expiry order; every other timer (the tick's own among them) is left
 * alone. Interrupts stay off throughout, as in the interrupt.
 */
void hrtimer_test_run_matching(ktime_t now, enum hrtimer_restart (*fn)(struct hrtimer *))
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	unsigned long irqflags, flags;

	local_irq_save(irqflags);
	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	for (unsigned int idx = 0; idx < HRTIMER_BASE_MONOTONIC_SOFT; idx++) {
		struct hrtimer_clock_base *base = &cpu_base->clock_base[idx];
		ktime_t basenow = ktime_add(now, base->offset);
		struct timerqueue_node *node;
restart:
		for (node = timerqueue_getnext(&base->active); node; node = timerqueue_iterate_next(node)) {
			struct hrtimer *timer = container_of(node, struct hrtimer, node);

			if (basenow < hrtimer_get_softexpires(timer))
				break;
			if (timer->function != fn)
				continue;
			__run_hrtimer(cpu_base, base, timer, flags);
			goto restart;
		}
	}
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
	local_irq_restore(irqflags);
}

/* --- nanosleep ----------------------------------------------------------------------------- */

#include <quarn/errno.h>
#include <quarn/freezer.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/time32.h>
#include <quarn/timer.h>

int nanosleep_copyout(struct restart_block *restart, struct timespec64 *ts)
{
	switch (restart->nanosleep.type) {
	case TT_COMPAT:
		if (put_old_timespec32(ts, restart->nanosleep.compat_rmtp))
			return -EFAULT;
		break;
	case TT_NATIVE:
		if (put_timespec64(ts, restart->nanosleep.rmtp))
			return -EFAULT;
		break;
	default:
		BUG();
	}
	return -ERESTART_RESTARTBLOCK;
}

static int do_nanosleep(struct hrtimer_sleeper *t, enum hrtimer_mode mode)
{
	struct restart_block *restart;

	do {
		set_current_state(TASK_INTERRUPTIBLE);
		hrtimer_sleeper_start_expires(t, mode);
		if (likely(t->task)) {
			/* Counts as frozen while asleep; parks in the refrigerator on the way out. */
			freezer_do_not_count();
			schedule();
			freezer_count();
		}
		hrtimer_cancel(&t->timer);
		mode = HRTIMER_MODE_ABS;
	} while (t->task && !signal_pending(current));

	__set_current_state(TASK_RUNNING);
	if (!t->task)
		return 0;

	restart = &current->restart_block;
	if (restart->nanosleep.type != TT_NONE) {
		ktime_t rem = hrtimer_get_expires(&t->timer) - t->timer.base->get_time();
		struct timespec64 rmt;

		if (rem <= 0)
			return 0;
		rmt = ns_to_timespec64(rem);
		return nanosleep_copyout(restart, &rmt);
	}
	return -ERESTART_RESTARTBLOCK;
}

long hrtimer_nanosleep_restart(struct restart_block *restart)
{
	struct hrtimer_sleeper t;

	hrtimer_init_sleeper(&t, restart->nanosleep.clockid, HRTIMER_MODE_ABS);
	hrtimer_set_expires(&t.timer, (ktime_t)restart->nanosleep.expires);
	return do_nanosleep(&t, HRTIMER_MODE_ABS);
}

/*
 * Sleeps until the relative or absolute time rqtp on the clock. A relative sleep cut short by
 * a signal leaves its absolute expiry in the restart block, so a restart does not stretch it.
 */
long hrtimer_nanosleep(ktime_t rqtp, const enum hrtimer_mode mode, const clockid_t clockid)
{
	struct restart_block *restart;
	struct hrtimer_sleeper t;
	/* Tasks carry no timer slack of their own: sleepers get the exact expiry. */
	u64 slack = 0;
	int ret;

	hrtimer_init_sleeper(&t, clockid, mode);
	hrtimer_set_expires_range_ns(&t.timer, rqtp, slack);
	ret = do_nanosleep(&t, mode);
	if (ret != -ERESTART_RESTARTBLOCK)
		return ret;

	/* Absolute sleeps restart with the same arguments. */
	if (mode == HRTIMER_MODE_ABS)
		return -ERESTARTNOHAND;

	restart = &current->restart_block;
	restart->arch_data = in_ia32_syscall();
	restart->fn = hrtimer_nanosleep_restart;
	restart->nanosleep.clockid = t.timer.base->clockid;
	restart->nanosleep.expires = (u64)hrtimer_get_expires(&t.timer);
	return ret;
}

static long sys_nanosleep(user_ptr<const void> rqtp, user_ptr<void> rmtp, bool time32)
{
	struct timespec64 tu;

	if (time32 ? get_old_timespec32(&tu, rqtp)
		   : get_timespec64(&tu, user_ptr<const struct __kernel_timespec>(rqtp)))
		return -EFAULT;
	if (!timespec64_valid(&tu))
		return -EINVAL;

	struct restart_block *restart = &current->restart_block;
	restart->nanosleep.type = rmtp ? (time32 ? TT_COMPAT : TT_NATIVE) : TT_NONE;
	restart->nanosleep.rmtp = user_ptr<struct __kernel_timespec>(rmtp);
	return hrtimer_nanosleep(timespec64_to_ktime(tu), HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}

#define NANOSLEEP_ARGS64 syscall_uptr64(regs, 0), syscall_uptr64(regs, 1)
#define NANOSLEEP_ARGS32 \
	syscall_uptr32(regs, 0), syscall_uptr32(regs, 1)

extern "C" long __x64_sys_nanosleep(const struct pt_regs *regs)
{
	return sys_nanosleep(NANOSLEEP_ARGS64, false);
}

extern "C" long __ia32_sys_nanosleep(const struct pt_regs *regs)
{
	return sys_nanosleep(NANOSLEEP_ARGS32, false);
}

extern "C" long __x64_sys_nanosleep_time32(const struct pt_regs *regs)
{
	return sys_nanosleep(NANOSLEEP_ARGS64, true);
}

extern "C" long __ia32_sys_nanosleep_time32(const struct pt_regs *regs)
{
	return sys_nanosleep(NANOSLEEP_ARGS32, true);
}
