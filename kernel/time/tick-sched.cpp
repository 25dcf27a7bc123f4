/*
 * Tickless operation: the tick emulated by a per-CPU timer once a CPU leaves periodic mode,
 * the jiffies update by the duty CPU, stopping and restarting the tick in idle, and idle time
 * accounting.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bug.h>
#include <quarn/bitops.h>
#include <quarn/kstrtox.h>
#include <quarn/percpu.h>
#include <quarn/sched.h>
#include <quarn/softirq.h>
#include <asm/hardirq.h>
#include <quarn/irq_work.h>
#include <quarn/rcupdate.h>
#include <quarn/jiffies.h>
#include <quarn/timer.h>
#include <quarn/hrtimer.h>
#include <quarn/timekeeping.h>
#include <asm/irq_regs.h>
#include <asm/ptrace.h>
#include "tick-internal.h"
#include <quarn/nmi.h>
#include <quarn/profile.h>
#include <quarn/sched/loadavg.h>
#include <quarn/vmstat.h>
#include <quarn/kernel_stat.h>
#include <quarn/sched_clock.h>

DEFINE_PER_CPU(struct tick_sched, tick_cpu_sched);

ktime_t last_jiffies_update;
bool tick_nohz_enabled = true;
unsigned long tick_nohz_active;
static int sched_skew_tick;

struct tick_sched *tick_get_tick_sched(int cpu)
{
	return &per_cpu(tick_cpu_sched, cpu);
}

/* --- jiffies update ------------------------------------------------------------------------ */

void tick_do_update_jiffies64(ktime_t now)
{
	unsigned long ticks = 1;
	ktime_t delta;

	/* Cheap test first: most ticks of a non-duty moment change nothing. */
	delta = ktime_sub(now, READ_ONCE(last_jiffies_update));
	if (delta < tick_period)
		return;

	write_seqlock(&jiffies_lock);
	delta = ktime_sub(now, last_jiffies_update);
	if (delta < tick_period) {
		write_sequnlock(&jiffies_lock);
		return;
	}
	delta = ktime_sub(delta, tick_period);
	last_jiffies_update = ktime_add(last_jiffies_update, tick_period);
	if (unlikely(delta >= tick_period)) {
		s64 incr = tick_period;
		s64 n = delta / incr;

		ticks += (unsigned long)n;
		last_jiffies_update = ktime_add_ns(last_jiffies_update, incr * n);
	}
	do_timer(ticks);
	tick_next_period = ktime_add(last_jiffies_update, tick_period);
	write_sequnlock(&jiffies_lock);
	update_wall_time();
}

static ktime_t tick_init_jiffy_update(void)
{
	ktime_t period;

	write_seqlock(&jiffies_lock);
	if (last_jiffies_update == 0)
		last_jiffies_update = tick_next_period;
	period = last_jiffies_update;
	write_sequnlock(&jiffies_lock);
	return period;
}

static void tick_sched_do_timer(struct tick_sched *ts, ktime_t now)
{
	int cpu = smp_processor_id();

	if (unlikely(tick_do_timer_cpu == TICK_DO_TIMER_NONE))
		tick_do_timer_cpu = cpu;
	if (tick_do_timer_cpu == cpu)
		tick_do_update_jiffies64(now);
	if (ts->inidle)
		ts->got_idle_tick = 1;
}

static void tick_sched_handle(struct tick_sched *ts, struct pt_regs *regs)
{
	if (ts->tick_stopped) {
		touch_softlockup_watchdog_sched();
		if (is_idle_task(current))
			ts->idle_jiffies++;
		ts->next_tick = 0;
	}
	update_process_times(regs ? user_mode(regs) : 0);
	profile_tick(1);
}

/* --- handlers in one-shot modes ------------------------------------------------------------- */

static void tick_nohz_handler(struct clock_event_device *dev)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	ktime_t now = ktime_get();

	dev->next_event = KTIME_MAX;
	tick_sched_do_timer(ts, now);
	tick_sched_handle(ts, get_irq_regs());

	if (unlikely(ts->tick_stopped))
		return;
	hrtimer_forward(&ts->sched_timer, now, tick_period);
	(void)tick_program_event(hrtimer_get_expires(&ts->sched_timer), 1);
}

static enum hrtimer_restart tick_sched_timer(struct hrtimer *timer)
{
	struct tick_sched *ts = container_of(timer, struct tick_sched, sched_timer);
	struct pt_regs *regs = get_irq_regs();
	ktime_t now = ktime_get();

	tick_sched_do_timer(ts, now);
	if (regs)
		tick_sched_handle(ts, regs);
	else
		ts->next_tick = 0;

	if (unlikely(ts->tick_stopped))
		return HRTIMER_NORESTART;
	hrtimer_forward(timer, now, tick_period);
	return HRTIMER_RESTART;
}

static void tick_nohz_activate(struct tick_sched *ts, enum tick_nohz_mode mode)
{
	if (!tick_nohz_enabled)
		return;
	ts->nohz_mode = mode;
	if (!test_and_set_bit(0, &tick_nohz_active))
		timers_update_nohz();
}

void tick_setup_sched_timer(void)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	ktime_t now = ktime_get();

	hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
	ts->sched_timer.function = tick_sched_timer;
	hrtimer_set_expires(&ts->sched_timer, tick_init_jiffy_update());

	/* Spread the CPUs' ticks over half a period so that they do not contend on jiffies. */
	if (sched_skew_tick) {
		u64 offset = (u64)ktime_to_ns(tick_period) >> 1;

		offset = offset / num_possible_cpus() * (u64)smp_processor_id();
		hrtimer_add_expires_ns(&ts->sched_timer, offset);
	}
	hrtimer_forward(&ts->sched_timer, now, tick_period);
	hrtimer_start_expires(&ts->sched_timer, HRTIMER_MODE_ABS_PINNED_HARD);
	tick_nohz_activate(ts, NOHZ_MODE_HIGHRES);
}

void tick_cancel_sched_timer(int cpu)
{
	struct tick_sched *ts = &per_cpu(tick_cpu_sched, cpu);

	if (ts->sched_timer.base)
		hrtimer_cancel(&ts->sched_timer);
	memset(ts, 0, sizeof(*ts));
}

static void tick_nohz_switch_to_nohz(void)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	ktime_t next;

	if (!tick_nohz_enabled)
		return;
	if (tick_switch_to_oneshot(tick_nohz_handler))
		return;

	hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
	next = tick_init_jiffy_update();
	hrtimer_set_expires(&ts->sched_timer, next);
	hrtimer_forward_now(&ts->sched_timer, tick_period);
	(void)tick_program_event(hrtimer_get_expires(&ts->sched_timer), 1);
	tick_nohz_activate(ts, NOHZ_MODE_LOWRES);
}

int tick_check_oneshot_change(int allow_nohz)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);

	if (!test_and_clear_bit(0, &ts->check_clocks))
		return 0;
	if (ts->nohz_mode != NOHZ_MODE_INACTIVE)
		return 0;
	if (!timekeeping_valid_for_hres() || !tick_is_oneshot_available())
		return 0;
	if (!allow_nohz)
		return 1;
	tick_nohz_switch_to_nohz();
	return 0;
}

void tick_oneshot_notify(void)
{
	set_bit(0, &this_cpu_ptr(&tick_cpu_sched)->check_clocks);
}

void tick_clock_notify(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		set_bit(0, &per_cpu(tick_cpu_sched, cpu).check_clocks);
}

/* --- idle ---------------------------------------------------------------------------------- */

static void update_ts_time_stats(int cpu, struct tick_sched *ts, ktime_t now, u64 *last_update_time)
{
	if (ts->idle_active) {
		ktime_t delta = ktime_sub(now, ts->idle_entrytime);

		if (nr_iowait_cpu(cpu) > 0)
			ts->iowait_sleeptime = ktime_add(ts->iowait_sleeptime, delta);
		else
			ts->idle_sleeptime = ktime_add(ts->idle_sleeptime, delta);
		ts->idle_entrytime = now;
	}
	if (last_update_time)
		*last_update_time = (u64)ktime_to_us(now);
}

static void tick_nohz_stop_idle(struct tick_sched *ts, ktime_t now)
{
	update_ts_time_stats(smp_processor_id(), ts, now, nullptr);
	ts->idle_active = 0;
	sched_clock_idle_wakeup_event();
}

static void tick_nohz_start_idle(struct tick_sched *ts)
{
	ts->idle_entrytime = ktime_get();
	ts->idle_active = 1;
	sched_clock_idle_sleep_event();
}

/* The idle or I/O-wait time of a CPU; with last_update_time the counters are brought up to now. */
static u64 get_cpu_sleep_time_us(int cpu, u64 *last_update_time, bool iowait)
{
	struct tick_sched *ts = &per_cpu(tick_cpu_sched, cpu);
	ktime_t now, t;

	if (!tick_nohz_active)
		return (u64)-1;
	now = ktime_get();
	if (last_update_time) {
		update_ts_time_stats(cpu, ts, now, last_update_time);
		t = iowait ? ts->iowait_sleeptime : ts->idle_sleeptime;
	} else {
		t = iowait ? ts->iowait_sleeptime : ts->idle_sleeptime;
		if (ts->idle_active && (nr_iowait_cpu(cpu) > 0) == iowait)
			t = ktime_add(t, ktime_sub(now, ts->idle_entrytime));
	}
	return (u64)ktime_to_us(t);
}

u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time)
{
	return get_cpu_sleep_time_us(cpu, last_update_time, false);
}

u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time)
{
	return get_cpu_sleep_time_us(cpu, last_update_time, true);
}

static bool can_stop_idle_tick(int cpu, struct tick_sched *ts)
{
	static int ratelimit;

	if (unlikely(!cpu_online(cpu))) {
		if (cpu == tick_do_timer_cpu)
			tick_do_timer_cpu = TICK_DO_TIMER_NONE;
		ts->next_tick = 0;
		return false;
	}
	if (unlikely(ts->nohz_mode == NOHZ_MODE_INACTIVE))
		return false;
	if (need_resched())
		return false;

	unsigned int pending = local_softirq_pending();
	if (unlikely(pending)) {
		if (ratelimit < 10 && (pending & ~(1U << RCU_SOFTIRQ))) {
			pr_warn("NOHZ: local_softirq_pending %02x\n", pending);
			ratelimit++;
		}
		return false;
	}
	return true;
}

static ktime_t tick_nohz_next_event(struct tick_sched *ts, int cpu)
{
	u64 basemono, next_tick, next_tmr, next_rcu, delta, expires;
	unsigned long basejiff;
	unsigned int seq;

	do {
		seq = read_seqbegin(&jiffies_lock);
		basemono = (u64)last_jiffies_update;
		basejiff = jiffies;
	} while (read_seqretry(&jiffies_lock, seq));
	ts->last_jiffies = basejiff;
	ts->timer_expires_base = basemono;

	if (rcu_needs_cpu(basemono, &next_rcu) || irq_work_needs_cpu() ||
	    (local_softirq_pending() & (1U << TIMER_SOFTIRQ))) {
		next_tick = basemono + TICK_NSEC;
	} else {
		next_tmr = get_next_timer_interrupt(basejiff, basemono);
		ts->next_timer = next_tmr;
		next_tick = next_rcu < next_tmr ? next_rcu : next_tmr;
	}

	delta = next_tick - basemono;
	if (delta <= (u64)TICK_NSEC) {
		timer_clear_idle();
		if (!ts->tick_stopped) {
			ts->timer_expires = 0;
			return 0;
		}
	}

	delta = (u64)KTIME_MAX;
	if (cpu == tick_do_timer_cpu || (tick_do_timer_cpu == TICK_DO_TIMER_NONE && ts->do_timer_last))
		delta = timekeeping_max_deferment();

	if (delta < (u64)KTIME_MAX - basemono)
		expires = basemono + delta;
	else
		expires = (u64)KTIME_MAX;

	ts->timer_expires = expires < next_tick ? expires : next_tick;
	return (ktime_t)ts->timer_expires;
}

static void tick_nohz_stop_tick(struct tick_sched *ts, int cpu)
{
	struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;
	u64 basemono = ts->timer_expires_base;
	ktime_t tick = (ktime_t)ts->timer_expires;

	ts->timer_expires_base = 0;

	if (cpu == tick_do_timer_cpu) {
		tick_do_timer_cpu = TICK_DO_TIMER_NONE;
		ts->do_timer_last = 1;
	} else if (tick_do_timer_cpu != TICK_DO_TIMER_NONE) {
		ts->do_timer_last = 0;
	}

	if (ts->tick_stopped && tick == ts->next_tick) {
		if (tick == KTIME_MAX || ts->next_tick == hrtimer_get_expires(&ts->sched_timer))
			return;
		WARN_ON_ONCE(1);
		pr_warn_once("basemono: %llu ts->next_tick: %llu dev->next_event: %llu timer->active: %d timer->expires: %llu\n",
			     (unsigned long long)basemono, (unsigned long long)ts->next_tick,
			     (unsigned long long)(dev ? dev->next_event : 0), hrtimer_active(&ts->sched_timer),
			     (unsigned long long)hrtimer_get_expires(&ts->sched_timer));
	}

	if (!ts->tick_stopped) {
		calc_load_nohz_start();
		quiet_vmstat();
		ts->last_tick = hrtimer_get_expires(&ts->sched_timer);
		ts->tick_stopped = 1;
	}

	ts->next_tick = tick;

	if (unlikely(tick == KTIME_MAX)) {
		if (ts->nohz_mode == NOHZ_MODE_HIGHRES)
			hrtimer_cancel(&ts->sched_timer);
		return;
	}

	if (ts->nohz_mode == NOHZ_MODE_HIGHRES) {
		hrtimer_start(&ts->sched_timer, tick, HRTIMER_MODE_ABS_PINNED_HARD);
	} else {
		hrtimer_set_expires(&ts->sched_timer, tick);
		(void)tick_program_event(tick, 1);
	}
}

static void tick_nohz_restart(struct tick_sched *ts, ktime_t now)
{
	hrtimer_cancel(&ts->sched_timer);
	hrtimer_set_expires(&ts->sched_timer, ts->last_tick);
	hrtimer_forward(&ts->sched_timer, now, tick_period);

	if (ts->nohz_mode == NOHZ_MODE_HIGHRES)
		hrtimer_start_expires(&ts->sched_timer, HRTIMER_MODE_ABS_PINNED_HARD);
	else
		(void)tick_program_event(hrtimer_get_expires(&ts->sched_timer), 1);
	ts->next_tick = 0;
}

static void __tick_nohz_idle_restart_tick(struct tick_sched *ts, ktime_t now)
{
	tick_do_update_jiffies64(now);
	timer_clear_idle();
	calc_load_nohz_stop();
	touch_softlockup_watchdog_sched();
	ts->tick_stopped = 0;
	ts->idle_exittime = now;
	tick_nohz_restart(ts, now);

	unsigned long ticks = jiffies - ts->idle_jiffies;
	if (ticks && ticks < LONG_MAX)
		account_idle_ticks(ticks);
}

void tick_nohz_idle_enter(void)
{
	struct tick_sched *ts;

	local_irq_disable();
	ts = this_cpu_ptr(&tick_cpu_sched);
	WARN_ON_ONCE(ts->timer_expires_base);
	ts->inidle = 1;
	tick_nohz_start_idle(ts);
	local_irq_enable();
}

void tick_nohz_idle_stop_tick(void)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	int cpu = smp_processor_id();
	ktime_t expires;

	if (ts->timer_expires_base)
		expires = (ktime_t)ts->timer_expires;
	else if (can_stop_idle_tick(cpu, ts))
		expires = tick_nohz_next_event(ts, cpu);
	else
		return;

	ts->idle_calls++;
	if (expires > 0) {
		int was_stopped = ts->tick_stopped;

		tick_nohz_stop_tick(ts, cpu);
		ts->idle_sleeps++;
		ts->idle_expires = expires;
		if (!was_stopped && ts->tick_stopped) {
			ts->idle_jiffies = ts->last_jiffies;
			nohz_balance_enter_idle(cpu);
		}
	} else {
		ts->timer_expires_base = 0;
	}
}

void tick_nohz_idle_retain_tick(void)
{
	this_cpu_ptr(&tick_cpu_sched)->timer_expires_base = 0;
	timer_clear_idle();
}

void tick_nohz_idle_restart_tick(void)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);

	if (ts->tick_stopped)
		__tick_nohz_idle_restart_tick(ts, ktime_get());
}

void tick_nohz_idle_exit(void)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	bool idle_active, tick_stopped;
	ktime_t now = 0;

	local_irq_disable();
	WARN_ON_ONCE(!ts->inidle);
	WARN_ON_ONCE(ts->timer_expires_base);
	ts->inidle = 0;
	idle_active = ts->idle_active;
	tick_stopped = ts->tick_stopped;
	if (idle_active || tick_stopped)
		now = ktime_get();
	if (idle_active)
		tick_nohz_stop_idle(ts, now);
	if (tick_stopped)
		__tick_nohz_idle_restart_tick(ts, now);
	local_irq_enable();
}

bool tick_nohz_tick_stopped(void)
{
	return this_cpu_ptr(&tick_cpu_sched)->tick_stopped;
}

bool tick_nohz_tick_stopped_cpu(int cpu)
{
	return per_cpu(tick_cpu_sched, cpu).tick_stopped;
}

ktime_t tick_nohz_get_sleep_length(ktime_t *delta_next)
{
	struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	int cpu = smp_processor_id();
	ktime_t now = ts->idle_entrytime, next_event;

	WARN_ON_ONCE(!ts->inidle);
	*delta_next = ktime_sub(dev ? dev->next_event : KTIME_MAX, now);
	if (!can_stop_idle_tick(cpu, ts))
		return *delta_next;

	next_event = tick_nohz_next_event(ts, cpu);
	if (!next_event)
		return *delta_next;

	ktime_t hr = hrtimer_next_event_without(&ts->sched_timer);
	if (hr < next_event)
		next_event = hr;
	return ktime_sub(next_event, now);
}

ktime_t tick_nohz_get_next_hrtimer(void)
{
	struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;
	return dev ? dev->next_event : KTIME_MAX;
}

int tick_nohz_idle_got_tick(void)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);

	if (ts->got_idle_tick) {
		ts->got_idle_tick = 0;
		return 1;
	}
	return 0;
}

unsigned long tick_nohz_get_idle_calls_cpu(int cpu)
{
	return per_cpu(tick_cpu_sched, cpu).idle_calls;
}

unsigned long tick_nohz_get_idle_calls(void)
{
	return this_cpu_ptr(&tick_cpu_sched)->idle_calls;
}

/* --- interrupt entry and exit on an idle CPU --------------------------------------------- */

void tick_irq_enter(void)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	ktime_t now;

	tick_check_oneshot_broadcast_this_cpu();
	if (!ts->idle_active && !ts->tick_stopped)
		return;
	now = ktime_get();
	if (ts->idle_active)
		tick_nohz_stop_idle(ts, now);
	if (ts->tick_stopped) {
		unsigned long flags;

		ts->idle_waketime = now;
		local_irq_save(flags);
		tick_do_update_jiffies64(now);
		local_irq_restore(flags);
		touch_softlockup_watchdog_sched();
	}
}

void tick_nohz_irq_exit(void)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);

	if (ts->inidle)
		tick_nohz_start_idle(ts);
}

/* --- options ------------------------------------------------------------------------------- */

static int __init setup_tick_nohz(char *str)
{
	return kstrtobool(str, &tick_nohz_enabled) == 0;
}
__setup("nohz=", setup_tick_nohz);

static int __init skew_tick(char *str)
{
	if (!str)
		return -EINVAL;
	return kstrtoint(str, 0, &sched_skew_tick);
}
early_param("skew_tick", skew_tick);
