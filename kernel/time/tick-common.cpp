/*
 * Tick devices: choosing each CPU's clock-event device, the periodic tick and its handler,
 * the jiffies duty, and suspend/resume/freeze of the ticks.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bug.h>
#include <quarn/percpu.h>
#include <quarn/interrupt.h>
#include <quarn/jiffies.h>
#include <quarn/timer.h>
#include <quarn/timekeeping.h>
#include <quarn/spinlock.h>
#include <asm/irq_regs.h>
#include <asm/ptrace.h>
#include "tick-internal.h"
#include <quarn/sched/loadavg.h>
#include <quarn/profile.h>
#include <quarn/nmi.h>

DEFINE_PER_CPU(struct tick_device, tick_cpu_device);
ktime_t tick_next_period;
ktime_t tick_period;
/* CPU that advances jiffies; TICK_DO_TIMER_BOOT until the first device is set up. */
int tick_do_timer_cpu = TICK_DO_TIMER_BOOT;

static DEFINE_RAW_SPINLOCK(tick_freeze_lock);
static unsigned int tick_freeze_depth;

struct tick_device *tick_get_device(int cpu)
{
	return &per_cpu(tick_cpu_device, cpu);
}

struct clock_event_device *tick_get_device_evtdev(int cpu)
{
	return per_cpu(tick_cpu_device, cpu).evtdev;
}

int tick_is_oneshot_available(void)
{
	struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;

	if (!dev || !(dev->features & CED_CAN_ONESHOT))
		return 0;
	if (!(dev->features & CED_STOPS_IN_DEEP_IDLE))
		return 1;
	return tick_broadcast_oneshot_available();
}

void do_timer(unsigned long ticks)
{
	jiffies_64 += ticks;
	calc_global_load(ticks);
}

/*
 * Ticks to account at a periodic tick; the caller holds jiffies_lock for writing and passes the
 * clock read just before. A tick interrupt that came late (interrupts off, a virtual CPU that was
 * not scheduled) stands for every period that has passed: counting only one would leave jiffies
 * behind the clock for good, and the switch to one-shot operation would later make them jump.
 * jiffies follow the clock down to the tick grid and never run ahead of it: a tick that arrives
 * before its period has begun is not counted, and an emulated tick that the handler repeats for
 * a missed period adds nothing once the first one has caught up. Without a clock source that
 * counts by itself (the jiffies counter is the clock early in boot), each tick is one.
 */
static unsigned long tick_periodic_ticks_locked(ktime_t now, bool follow_clock)
{
	lockdep_assert_held(&jiffies_lock.lock);
	if (!follow_clock) {
		tick_next_period = ktime_add(tick_next_period, tick_period);
		return 1;
	}
	if (now < tick_next_period)
		return 0;
	u64 n = (u64)ktime_sub(now, tick_next_period) / (u64)tick_period + 1;
	tick_next_period = ktime_add_ns(tick_next_period, n * (u64)tick_period);
	/*
	 * Once a CPU runs in one-shot mode, its tickless catch-up counts from last_jiffies_update
	 * while this CPU may still tick periodically: both must count from the same point, or the
	 * ticks counted here would be counted there again.
	 */
	if (last_jiffies_update)
		last_jiffies_update = ktime_sub(tick_next_period, tick_period);
	return (unsigned long)n;
}

void tick_periodic(int cpu)
{
	if (tick_do_timer_cpu == cpu) {
		bool follow_clock = timekeeping_clock_is_continuous();
		ktime_t now = follow_clock ? ktime_get() : 0;

		raw_spin_lock(&jiffies_lock.lock);
		write_seqcount_begin(&jiffies_lock.seqcount);
		unsigned long ticks = tick_periodic_ticks_locked(now, follow_clock);
		if (ticks)
			do_timer(ticks);
		write_seqcount_end(&jiffies_lock.seqcount);
		raw_spin_unlock(&jiffies_lock.lock);
		update_wall_time();
	}

	struct pt_regs *regs = get_irq_regs();
	update_process_times(regs ? user_mode(regs) : 0);
	profile_tick(1);
}

void tick_handle_periodic(struct clock_event_device *dev)
{
	int cpu = smp_processor_id();
	ktime_t next = dev->next_event;

	tick_periodic(cpu);

	/* The CPU switched to one-shot or high resolution during the tick. */
	if (dev->event_handler != tick_handle_periodic)
		return;
	if (!clockevent_state_oneshot(dev))
		return;
	for (;;) {
		/* Emulated periodic ticking: program the next period, accounting missed ones. */
		next = ktime_add(next, tick_period);
		if (!clockevents_program_event(dev, next, false))
			return;
		if (timekeeping_valid_for_hres())
			tick_periodic(cpu);
	}
}

void tick_setup_periodic(struct clock_event_device *dev, int broadcast)
{
	tick_set_periodic_handler(dev, broadcast);

	if (dev->features & CED_DUMMY)
		return;
	if ((dev->features & CED_CAN_PERIODIC) && !tick_broadcast_oneshot_active()) {
		clockevents_switch_state(dev, CLOCK_EVT_STATE_PERIODIC);
		return;
	}

	unsigned int seq;
	ktime_t next;
	do {
		seq = read_seqbegin(&jiffies_lock);
		next = tick_next_period;
	} while (read_seqretry(&jiffies_lock, seq));

	clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
	for (;;) {
		if (!clockevents_program_event(dev, next, false))
			return;
		next = ktime_add(next, tick_period);
	}
}

void tick_setup_device_for(struct tick_device *td, struct clock_event_device *newdev, int cpu,
			   const struct cpumask *cpumask)
{
	void (*handler)(struct clock_event_device *) = nullptr;
	ktime_t next_event = 0;

	if (!td->evtdev) {
		if (tick_do_timer_cpu == TICK_DO_TIMER_BOOT) {
			tick_do_timer_cpu = cpu;
			tick_next_period = ktime_get();
			tick_period = NSEC_PER_SEC / HZ;
		}
		td->mode = TICKDEV_MODE_PERIODIC;
	} else {
		handler = td->evtdev->event_handler;
		next_event = td->evtdev->next_event;
		td->evtdev->event_handler = clockevents_handle_noop;
	}

	td->evtdev = newdev;

	if (newdev->cpumask && !cpumask_equal(newdev->cpumask, cpumask) && newdev->irq >= 0)
		(void)__irq_set_affinity((unsigned int)newdev->irq, cpumask, false);

	if (tick_device_uses_broadcast(newdev, cpu))
		return;

	if (td->mode == TICKDEV_MODE_PERIODIC)
		tick_setup_periodic(newdev, 0);
	else
		tick_setup_oneshot(newdev, handler, next_event);
}

static bool tick_check_percpu(struct clock_event_device *curdev, struct clock_event_device *newdev, int cpu)
{
	if (!newdev->cpumask || !cpumask_test_cpu(cpu, newdev->cpumask))
		return false;
	if (tick_mask_is_only(newdev->cpumask, cpu))
		return true;
	if (newdev->irq >= 0 && !irq_can_set_affinity((unsigned int)newdev->irq))
		return false;
	/* A CPU-local device wins over a global one. */
	if (curdev && tick_mask_is_only(curdev->cpumask, cpu))
		return false;
	return true;
}

static bool tick_check_preferred(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
	if (!(newdev->features & CED_CAN_ONESHOT)) {
		if (curdev && (curdev->features & CED_CAN_ONESHOT))
			return false;
		if (tick_oneshot_mode_active())
			return false;
	}
	return !curdev || newdev->rating > curdev->rating ||
	       (curdev->cpumask && newdev->cpumask && !cpumask_equal(curdev->cpumask, newdev->cpumask));
}

bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
	if (!tick_check_percpu(curdev, newdev, smp_processor_id()))
		return false;
	return tick_check_preferred(curdev, newdev);
}

void tick_check_new_device(struct clock_event_device *newdev)
{
	int cpu = smp_processor_id();
	struct tick_device *td = &per_cpu(tick_cpu_device, cpu);
	struct clock_event_device *curdev = td->evtdev;

	if (!tick_check_replacement(curdev, newdev)) {
		/* Nobody's tick device: it may still serve as broadcast device. */
		tick_install_broadcast_device(newdev);
		return;
	}

	if (tick_is_broadcast_device(curdev)) {
		clockevents_shutdown(curdev);
		curdev = nullptr;
	}
	clockevents_exchange_device(curdev, newdev);
	tick_setup_device_for(td, newdev, cpu, cpumask_of(cpu));
	if (newdev->features & CED_CAN_ONESHOT)
		tick_oneshot_notify();
}

void tick_install_replacement(struct clock_event_device *newdev)
{
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
	int cpu = smp_processor_id();

	clockevents_exchange_device(td->evtdev, newdev);
	tick_setup_device_for(td, newdev, cpu, cpumask_of(cpu));
	if (newdev->features & CED_CAN_ONESHOT)
		tick_oneshot_notify();
}

void tick_handover_do_timer(void)
{
	if (tick_do_timer_cpu == smp_processor_id()) {
		unsigned int cpu = cpumask_first(cpu_online_mask);

		tick_do_timer_cpu = cpu < nr_cpu_ids ? (int)cpu : TICK_DO_TIMER_NONE;
	}
}

void tick_shutdown(unsigned int cpu)
{
	struct tick_device *td = &per_cpu(tick_cpu_device, cpu);
	struct clock_event_device *dev = td->evtdev;

	td->mode = TICKDEV_MODE_PERIODIC;
	if (dev) {
		/* The CPU is gone: record the state without calling the driver. */
		clockevent_set_state(dev, CLOCK_EVT_STATE_DETACHED);
		clockevents_exchange_device(dev, nullptr);
		dev->event_handler = clockevents_handle_noop;
		td->evtdev = nullptr;
	}
}

void tick_suspend_local(void)
{
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);

	if (td->evtdev)
		clockevents_shutdown(td->evtdev);
}

void tick_resume_local(void)
{
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
	bool broadcast = tick_resume_check_broadcast();

	if (!td->evtdev)
		return;
	(void)clockevents_tick_resume(td->evtdev);
	if (!broadcast) {
		if (td->mode == TICKDEV_MODE_PERIODIC)
			tick_setup_periodic(td->evtdev, 0);
		else
			tick_resume_oneshot();
	}
}

void tick_suspend(void)
{
	tick_suspend_local();
	tick_suspend_broadcast();
}

void tick_resume(void)
{
	tick_resume_broadcast();
	tick_resume_local();
}

void tick_freeze(void)
{
	raw_spin_lock(&tick_freeze_lock);
	tick_freeze_depth++;
	if (tick_freeze_depth == num_online_cpus())
		timekeeping_suspend();
	else
		tick_suspend_local();
	raw_spin_unlock(&tick_freeze_lock);
}

void tick_unfreeze(void)
{
	raw_spin_lock(&tick_freeze_lock);
	if (tick_freeze_depth == num_online_cpus()) {
		timekeeping_resume();
	} else {
		touch_softlockup_watchdog();
		tick_resume_local();
	}
	tick_freeze_depth--;
	raw_spin_unlock(&tick_freeze_lock);
}

void __init tick_init(void)
{
	tick_broadcast_init();
}
