/*
 * Tick broadcast: one always-running device delivers the tick, or the next timer event, to
 * CPUs whose own device is a placeholder or stops in deep idle.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bug.h>
#include <quarn/percpu.h>
#include <quarn/interrupt.h>
#include <quarn/spinlock.h>
#include <quarn/hrtimer.h>
#include <quarn/timekeeping.h>
#include <asm/irqflags.h>
#include "tick-internal.h"

static struct tick_device tick_broadcast_device;
static struct cpumask tick_broadcast_mask;
static struct cpumask tick_broadcast_on;
static struct cpumask tick_broadcast_oneshot_mask;
static struct cpumask tick_broadcast_pending_mask;
static struct cpumask tick_broadcast_force_mask;
static struct cpumask tmpmask; /* scratch, under tick_broadcast_lock */
static int tick_broadcast_forced;

/* Lock order: the clock-event layer's lock before this one. */
static DEFINE_RAW_SPINLOCK(tick_broadcast_lock);

static void tick_handle_oneshot_broadcast(struct clock_event_device *dev);

struct tick_device *tick_get_broadcast_device(void)
{
	return &tick_broadcast_device;
}

struct clock_event_device *tick_get_broadcast_device_evtdev(void)
{
	return tick_broadcast_device.evtdev;
}

struct cpumask *tick_get_broadcast_mask(void)
{
	return &tick_broadcast_mask;
}

struct cpumask *tick_get_broadcast_oneshot_mask(void)
{
	return &tick_broadcast_oneshot_mask;
}

int tick_is_broadcast_device(struct clock_event_device *dev)
{
	return dev && tick_broadcast_device.evtdev == dev;
}

int tick_broadcast_oneshot_active(void)
{
	return tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT;
}

bool tick_broadcast_oneshot_available(void)
{
	struct clock_event_device *bc = tick_broadcast_device.evtdev;
	return bc ? (bc->features & CED_CAN_ONESHOT) : false;
}

static void tick_broadcast_start_periodic(struct clock_event_device *bc)
{
	if (bc)
		tick_setup_periodic(bc, 1);
}

static bool tick_check_broadcast_device_ok(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
	if ((newdev->features & CED_DUMMY) || (newdev->features & CED_PER_CPU) ||
	    (newdev->features & CED_STOPS_IN_DEEP_IDLE))
		return false;
	if (tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT && !(newdev->features & CED_CAN_ONESHOT))
		return false;
	return !curdev || newdev->rating > curdev->rating;
}

int tick_check_broadcast_device(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
	return tick_check_broadcast_device_ok(curdev, newdev);
}

void tick_install_broadcast_device(struct clock_event_device *dev)
{
	struct clock_event_device *cur = tick_broadcast_device.evtdev;

	if (!tick_check_broadcast_device_ok(cur, dev))
		return;

	clockevents_exchange_device(cur, dev);
	if (cur)
		cur->event_handler = clockevents_handle_noop;

	tick_broadcast_device.evtdev = dev;
	if (!cpumask_empty(&tick_broadcast_mask))
		tick_broadcast_start_periodic(dev);

	/* CPUs held in periodic mode for want of a one-shot broadcast may switch now. */
	if (dev->features & CED_CAN_ONESHOT)
		tick_clock_notify();
}

int tick_broadcast_update_freq(struct clock_event_device *dev, u32 freq)
{
	int ret = -ENODEV;

	if (tick_is_broadcast_device(dev)) {
		raw_spin_lock(&tick_broadcast_lock);
		ret = __clockevents_update_freq(dev, freq);
		raw_spin_unlock(&tick_broadcast_lock);
	}
	return ret;
}

static void err_broadcast(const struct cpumask *mask)
{
	(void)mask;
	static bool warned;

	if (!warned) {
		warned = true;
		pr_crit("Failed to broadcast timer tick. Some CPUs may be unresponsive.\n");
	}
}

static void tick_device_setup_broadcast_func(struct clock_event_device *dev)
{
	if (!dev->broadcast) {
		dev->broadcast = err_broadcast;
		pr_warn_once("%s depends on broadcast, but no broadcast function available\n", dev->name);
	}
}

int tick_device_uses_broadcast(struct clock_event_device *dev, int cpu)
{
	struct clock_event_device *bc = tick_broadcast_device.evtdev;
	unsigned long flags;
	int ret = 0;

	raw_spin_lock_irqsave(&tick_broadcast_lock, flags);

	if (dev->features & CED_DUMMY) {
		dev->event_handler = tick_handle_periodic;
		tick_device_setup_broadcast_func(dev);
		cpumask_set_cpu((unsigned int)cpu, &tick_broadcast_mask);
		if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
			tick_broadcast_start_periodic(bc);
		else
			tick_broadcast_setup_oneshot(bc);
		ret = 1;
	} else {
		if (!(dev->features & CED_STOPS_IN_DEEP_IDLE))
			cpumask_clear_cpu(cpu, &tick_broadcast_mask);
		else
			tick_device_setup_broadcast_func(dev);

		if (!cpumask_test_cpu(cpu, &tick_broadcast_on))
			cpumask_clear_cpu(cpu, &tick_broadcast_mask);

		switch (tick_broadcast_device.mode) {
		case TICKDEV_MODE_ONESHOT:
			tick_broadcast_clear_oneshot(cpu);
			ret = 0;
			break;
		case TICKDEV_MODE_PERIODIC:
			if (cpumask_empty(&tick_broadcast_mask) && bc)
				clockevents_shutdown(bc);
			if (bc && !(bc->features & CED_HRTIMER))
				ret = cpumask_test_cpu(cpu, &tick_broadcast_mask);
			break;
		}
	}
	raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
	return ret;
}

int tick_receive_broadcast(void)
{
	struct clock_event_device *evt = this_cpu_ptr(&tick_cpu_device)->evtdev;

	if (!evt)
		return -ENODEV;
	if (!evt->event_handler)
		return -EINVAL;
	evt->event_handler(evt);
	return 0;
}

/* Sends the wake-up to mask; true when the current CPU must run its own handler. */
static bool tick_do_broadcast(struct cpumask *mask)
{
	int cpu = smp_processor_id();
	bool local = false;

	if (cpumask_test_cpu(cpu, mask)) {
		struct clock_event_device *bc = tick_broadcast_device.evtdev;

		cpumask_clear_cpu(cpu, mask);
		/* The emulated device runs on this CPU already: calling it would recurse. */
		local = !(bc->features & CED_HRTIMER);
	}
	if (!cpumask_empty(mask)) {
		struct tick_device *td = &per_cpu(tick_cpu_device, cpumask_first(mask));
		if (td->evtdev && td->evtdev->broadcast)
			td->evtdev->broadcast(mask);
	}
	return local;
}

void tick_handle_periodic_broadcast(struct clock_event_device *dev)
{
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
	bool bc_local;

	raw_spin_lock(&tick_broadcast_lock);
	if (clockevent_state_shutdown(tick_broadcast_device.evtdev)) {
		raw_spin_unlock(&tick_broadcast_lock);
		return;
	}
	cpumask_and(&tmpmask, cpu_online_mask, &tick_broadcast_mask);
	bc_local = tick_do_broadcast(&tmpmask);
	if (clockevent_state_oneshot(dev)) {
		ktime_t next = ktime_add(dev->next_event, tick_period);
		(void)clockevents_program_event(dev, next, true);
	}
	raw_spin_unlock(&tick_broadcast_lock);

	if (bc_local && td->evtdev)
		td->evtdev->event_handler(td->evtdev);
}

void tick_set_periodic_handler(struct clock_event_device *dev, int broadcast)
{
	dev->event_handler = broadcast ? tick_handle_periodic_broadcast : tick_handle_periodic;
}

void tick_broadcast_control(enum tick_broadcast_mode mode)
{
	struct clock_event_device *bc, *dev;
	struct tick_device *td;
	int cpu, bc_stopped;
	unsigned long flags;

	raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
	cpu = smp_processor_id();
	td = this_cpu_ptr(&tick_cpu_device);
	dev = td->evtdev;

	if (!dev || !(dev->features & CED_STOPS_IN_DEEP_IDLE) || (dev->features & CED_DUMMY))
		goto out;

	bc = tick_broadcast_device.evtdev;
	bc_stopped = cpumask_empty(&tick_broadcast_mask);

	switch (mode) {
	case TICK_BROADCAST_FORCE:
		tick_broadcast_forced = 1;
		[[fallthrough]];
	case TICK_BROADCAST_ON:
		cpumask_set_cpu((unsigned int)cpu, &tick_broadcast_on);
		if (!cpumask_test_and_set_cpu(cpu, &tick_broadcast_mask)) {
			if (bc && !(bc->features & CED_HRTIMER) &&
			    tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
				clockevents_shutdown(dev);
		}
		break;
	case TICK_BROADCAST_OFF:
		if (tick_broadcast_forced)
			break;
		cpumask_clear_cpu(cpu, &tick_broadcast_on);
		if (cpumask_test_and_clear_cpu(cpu, &tick_broadcast_mask)) {
			if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
				tick_setup_periodic(dev, 0);
		}
		break;
	}

	if (bc) {
		if (cpumask_empty(&tick_broadcast_mask)) {
			if (!bc_stopped)
				clockevents_shutdown(bc);
		} else if (bc_stopped) {
			if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
				tick_broadcast_start_periodic(bc);
			else
				tick_broadcast_setup_oneshot(bc);
		}
	}
out:
	raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

void tick_broadcast_offline(unsigned int cpu)
{
	raw_spin_lock(&tick_broadcast_lock);
	cpumask_clear_cpu((int)cpu, &tick_broadcast_mask);
	cpumask_clear_cpu((int)cpu, &tick_broadcast_on);
	cpumask_clear_cpu((int)cpu, &tick_broadcast_oneshot_mask);
	cpumask_clear_cpu((int)cpu, &tick_broadcast_pending_mask);
	cpumask_clear_cpu((int)cpu, &tick_broadcast_force_mask);
	if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC && cpumask_empty(&tick_broadcast_mask) &&
	    tick_broadcast_device.evtdev)
		clockevents_shutdown(tick_broadcast_device.evtdev);
	raw_spin_unlock(&tick_broadcast_lock);
}

void tick_offline_cpu(unsigned int cpu)
{
	tick_broadcast_offline(cpu);
}

void tick_suspend_broadcast(void)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
	if (tick_broadcast_device.evtdev)
		clockevents_shutdown(tick_broadcast_device.evtdev);
	raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

bool tick_resume_check_broadcast(void)
{
	if (tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT)
		return false;
	return cpumask_test_cpu(smp_processor_id(), &tick_broadcast_mask);
}

void tick_resume_broadcast(void)
{
	struct clock_event_device *bc;
	unsigned long flags;

	raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
	bc = tick_broadcast_device.evtdev;
	if (bc) {
		(void)clockevents_tick_resume(bc);
		if (!cpumask_empty(&tick_broadcast_mask)) {
			if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
				tick_broadcast_start_periodic(bc);
			else
				clockevents_switch_state(bc, CLOCK_EVT_STATE_ONESHOT);
		}
	}
	raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

/* --- one-shot broadcast ---------------------------------------------------------------------- */

static void tick_broadcast_set_event(struct clock_event_device *bc, int cpu, ktime_t expires)
{
	if (!clockevent_state_oneshot(bc))
		clockevents_switch_state(bc, CLOCK_EVT_STATE_ONESHOT);
	(void)clockevents_program_event(bc, expires, true);

	/* Route the wake-up to the CPU that needs it first. */
	if ((bc->features & CED_DYNAMIC_IRQ) && !tick_mask_is_only(bc->cpumask, cpu)) {
		bc->cpumask = cpumask_of(cpu);
		if (bc->irq >= 0)
			(void)__irq_set_affinity((unsigned int)bc->irq, bc->cpumask, true);
	}
}

static void tick_handle_oneshot_broadcast(struct clock_event_device *dev)
{
	struct tick_device *td;
	ktime_t now, next_event;
	int cpu, next_cpu = 0;
	bool bc_local;

	raw_spin_lock(&tick_broadcast_lock);
	dev->next_event = KTIME_MAX;
	next_event = KTIME_MAX;
	cpumask_clear(&tmpmask);
	now = ktime_get();

	for (unsigned int c = cpumask_first(&tick_broadcast_oneshot_mask); c < nr_cpu_ids;
	     c = cpumask_next(c, &tick_broadcast_oneshot_mask)) {
		td = &per_cpu(tick_cpu_device, c);
		if (!td->evtdev)
			continue;
		if (td->evtdev->next_event <= now) {
			cpumask_set_cpu(c, &tmpmask);
			cpumask_set_cpu(c, &tick_broadcast_pending_mask);
		} else if (td->evtdev->next_event < next_event) {
			next_event = td->evtdev->next_event;
			next_cpu = (int)c;
		}
	}

	cpumask_clear_cpu(smp_processor_id(), &tick_broadcast_pending_mask);
	cpumask_or(&tmpmask, &tmpmask, &tick_broadcast_force_mask);
	cpumask_clear(&tick_broadcast_force_mask);

	if (WARN_ON_ONCE(!cpumask_subset(&tmpmask, cpu_online_mask)))
		cpumask_and(&tmpmask, &tmpmask, cpu_online_mask);

	bc_local = tick_do_broadcast(&tmpmask);

	if (next_event != KTIME_MAX)
		tick_broadcast_set_event(dev, next_cpu, next_event);

	raw_spin_unlock(&tick_broadcast_lock);

	if (bc_local) {
		td = this_cpu_ptr(&tick_cpu_device);
		td->evtdev->event_handler(td->evtdev);
	}
	(void)cpu;
}

void tick_broadcast_setup_oneshot(struct clock_event_device *bc)
{
	int cpu = smp_processor_id();

	if (!bc)
		return;
	if (bc->event_handler != tick_handle_oneshot_broadcast) {
		bool was_periodic = clockevent_state_periodic(bc);

		bc->event_handler = tick_handle_oneshot_broadcast;

		cpumask_copy(&tmpmask, &tick_broadcast_mask);
		cpumask_clear_cpu(cpu, &tmpmask);
		cpumask_or(&tick_broadcast_oneshot_mask, &tick_broadcast_oneshot_mask, &tmpmask);

		if (was_periodic && !cpumask_empty(&tmpmask)) {
			clockevents_switch_state(bc, CLOCK_EVT_STATE_ONESHOT);
			for (unsigned int c = cpumask_first(&tmpmask); c < nr_cpu_ids; c = cpumask_next(c, &tmpmask)) {
				struct tick_device *td = &per_cpu(tick_cpu_device, c);
				if (td->evtdev)
					td->evtdev->next_event = tick_next_period;
			}
			tick_broadcast_set_event(bc, cpu, tick_next_period);
		} else {
			bc->next_event = KTIME_MAX;
		}
	} else {
		tick_broadcast_clear_oneshot(cpu);
	}
}

void tick_broadcast_switch_to_oneshot(void)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
	tick_broadcast_device.mode = TICKDEV_MODE_ONESHOT;
	if (tick_broadcast_device.evtdev)
		tick_broadcast_setup_oneshot(tick_broadcast_device.evtdev);
	raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

void tick_broadcast_clear_oneshot(int cpu)
{
	cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
	cpumask_clear_cpu(cpu, &tick_broadcast_pending_mask);
}

bool tick_check_broadcast_expired(void)
{
	return cpumask_test_cpu(smp_processor_id(), &tick_broadcast_force_mask);
}

void tick_check_oneshot_broadcast_this_cpu(void)
{
	if (cpumask_test_cpu(smp_processor_id(), &tick_broadcast_oneshot_mask)) {
		struct tick_device *td = this_cpu_ptr(&tick_cpu_device);

		if (td->mode == TICKDEV_MODE_ONESHOT && td->evtdev)
			clockevents_switch_state(td->evtdev, CLOCK_EVT_STATE_ONESHOT);
	}
}

/* The CPU that carries the emulated broadcast timer must stay out of deep idle. */
static int broadcast_needs_cpu(struct clock_event_device *bc, int cpu)
{
	if (!(bc->features & CED_HRTIMER))
		return 0;
	if (bc->next_event == KTIME_MAX)
		return 0;
	return bc->bound_on == cpu ? -EBUSY : 0;
}

int __tick_broadcast_oneshot_control(enum tick_broadcast_state state)
{
	struct clock_event_device *bc, *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;
	int cpu = smp_processor_id(), ret = 0;

	if (!tick_broadcast_device.evtdev)
		return -EBUSY;

	raw_spin_lock(&tick_broadcast_lock);
	bc = tick_broadcast_device.evtdev;

	if (state == TICK_BROADCAST_ENTER) {
		ret = broadcast_needs_cpu(bc, cpu);
		if (ret)
			goto out;
		if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC) {
			if (bc->features & CED_HRTIMER)
				ret = -EBUSY;
			goto out;
		}
		if (cpumask_test_and_set_cpu(cpu, &tick_broadcast_oneshot_mask))
			goto out;
		WARN_ON_ONCE(cpumask_test_cpu(cpu, &tick_broadcast_pending_mask));

		/* The emulated device needs this CPU's timer when it owns it or comes first. */
		if (!(bc->features & CED_HRTIMER) || (bc->bound_on != cpu && dev->next_event >= bc->next_event))
			clockevents_switch_state(dev, CLOCK_EVT_STATE_SHUTDOWN);

		if (cpumask_test_cpu(cpu, &tick_broadcast_force_mask)) {
			ret = -EBUSY;
		} else if (dev->next_event < bc->next_event) {
			tick_broadcast_set_event(bc, cpu, dev->next_event);
			ret = broadcast_needs_cpu(bc, cpu);
			if (ret)
				cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
		}
	} else {
		if (!cpumask_test_and_clear_cpu(cpu, &tick_broadcast_oneshot_mask))
			goto out;
		clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
		/* The broadcast wake-up is on its way with the event. */
		if (cpumask_test_and_clear_cpu(cpu, &tick_broadcast_pending_mask))
			goto out;
		if (dev->next_event == KTIME_MAX)
			goto out;
		/*
		 * Already due: let the broadcast handler, due any moment, run it; programming an
		 * expired event here could ping-pong with the broadcast.
		 */
		if (dev->next_event <= ktime_get()) {
			cpumask_set_cpu((unsigned int)cpu, &tick_broadcast_force_mask);
			goto out;
		}
		(void)tick_program_event(dev->next_event, 1);
	}
out:
	raw_spin_unlock(&tick_broadcast_lock);
	return ret;
}

void hotplug_cpu__broadcast_tick_pull(int deadcpu)
{
	struct clock_event_device *bc;
	unsigned long flags;

	raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
	bc = tick_broadcast_device.evtdev;
	if (bc && broadcast_needs_cpu(bc, deadcpu))
		(void)clockevents_program_event(bc, bc->next_event, true);
	raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

int tick_broadcast_oneshot_control(enum tick_broadcast_state state)
{
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);

	if (!td->evtdev || !(td->evtdev->features & CED_STOPS_IN_DEEP_IDLE))
		return 0;
	return __tick_broadcast_oneshot_control(state);
}

void __init tick_broadcast_init(void)
{
	cpumask_clear(&tick_broadcast_mask);
	cpumask_clear(&tick_broadcast_on);
	cpumask_clear(&tmpmask);
	cpumask_clear(&tick_broadcast_oneshot_mask);
	cpumask_clear(&tick_broadcast_pending_mask);
	cpumask_clear(&tick_broadcast_force_mask);
}

/* --- the emulated broadcast device ----------------------------------------------------------- */

static struct hrtimer bctimer;

static int bc_shutdown(struct clock_event_device *evt)
{
	(void)evt;
	hrtimer_try_to_cancel(&bctimer);
	return 0;
}

static int bc_set_next(ktime_t expires, struct clock_event_device *bc)
{
	/* Never cancels: a running callback could not be waited for under the broadcast lock. */
	hrtimer_start(&bctimer, expires, HRTIMER_MODE_ABS_PINNED_HARD);
	bc->bound_on = (int)bctimer.base->cpu_base->cpu;
	return 0;
}

static struct clock_event_device ce_broadcast_hrtimer = {
	.set_next_ktime = bc_set_next,
	.max_delta_ns = (u64)KTIME_MAX,
	.min_delta_ns = 1,
	.mult = 1,
	.shift = 0,
	.features = CED_CAN_ONESHOT | CED_KTIME | CED_HRTIMER,
	.set_state_shutdown = bc_shutdown,
	.min_delta_ticks = 1,
	.max_delta_ticks = ULONG_MAX,
	.name = "bc_hrtimer",
	.rating = 0,
	.irq = -1,
	.bound_on = -1,
};

static enum hrtimer_restart bc_handler(struct hrtimer *t)
{
	(void)t;
	ce_broadcast_hrtimer.event_handler(&ce_broadcast_hrtimer);
	return HRTIMER_NORESTART;
}

void tick_setup_hrtimer_broadcast(void)
{
	hrtimer_init(&bctimer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
	bctimer.function = bc_handler;
	ce_broadcast_hrtimer.cpumask = cpu_possible_mask;
	clockevents_register_device(&ce_broadcast_hrtimer);
}
