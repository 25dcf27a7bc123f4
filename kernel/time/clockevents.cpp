/*
 * Clock-event devices: registration and hand-over to the tick layer, ns/cycle conversion of
 * the programmable range, state switches, programming with the adaptive minimum delay,
 * frequency changes, unbinding and suspend/resume.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/cpumask.h>
#include <quarn/percpu.h>
#include <quarn/clockchips.h>
#include <quarn/tick.h>
#include <quarn/clocksource.h>
#include <quarn/timekeeping.h>
#include "tick-internal.h"
#include <quarn/smp.h>

static LIST_HEAD(clockevent_devices);
static LIST_HEAD(clockevents_released);
/* Guards both lists and every call into the tick layer from here; taken with interrupts off. */
static DEFINE_RAW_SPINLOCK(clockevents_lock);
/* Serialises unbinding (a sleeping lock in principle; unbinding never sleeps here). */
static DEFINE_SPINLOCK(clockevents_mutex);

/* ---- conversion ---- */

u64 cev_delta2ns(unsigned long latch, struct clock_event_device *evt, bool ismax)
{
	u64 clc = (u64)latch << evt->shift;
	u64 rnd;

	if (WARN_ON(!evt->mult))
		evt->mult = 1;
	rnd = (u64)evt->mult - 1;

	/* Overflow of the shift: saturate. */
	if ((clc >> evt->shift) != (u64)latch)
		clc = ~0ULL;

	/*
	 * Round up so that converting back never yields fewer cycles than latch, but not the
	 * maximum of a device faster than 1 GHz: that could program beyond its range.
	 */
	if ((~0ULL - clc > rnd) && (!ismax || evt->mult <= (1ULL << evt->shift)))
		clc += rnd;

	clc /= evt->mult;
	return clc > 1000 ? clc : 1000;
}

void clockevents_config(struct clock_event_device *dev, u32 freq)
{
	u64 sec;

	if (!(dev->features & CED_CAN_ONESHOT))
		return;

	/* The conversion must cover the longest delay; cut wide devices to 10 minutes. */
	sec = dev->max_delta_ticks;
	sec /= freq;
	if (!sec)
		sec = 1;
	else if (sec > 600 && dev->max_delta_ticks > 0xffffffffUL)
		sec = 600;

	clockevents_calc_mult_shift(dev, freq, (u32)sec);
	dev->min_delta_ns = cev_delta2ns(dev->min_delta_ticks, dev, false);
	dev->max_delta_ns = cev_delta2ns(dev->max_delta_ticks, dev, true);
}

/* ---- states ---- */

static int __clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state)
{
	if (dev->features & CED_DUMMY)
		return 0;

	switch (state) {
	case CLOCK_EVT_STATE_DETACHED:
	case CLOCK_EVT_STATE_SHUTDOWN:
		if (dev->set_state_shutdown)
			return dev->set_state_shutdown(dev);
		return 0;
	case CLOCK_EVT_STATE_PERIODIC:
		if (!(dev->features & CED_CAN_PERIODIC))
			return -ENOSYS;
		if (dev->set_state_periodic)
			return dev->set_state_periodic(dev);
		return 0;
	case CLOCK_EVT_STATE_ONESHOT:
		if (!(dev->features & CED_CAN_ONESHOT))
			return -ENOSYS;
		if (dev->set_state_oneshot)
			return dev->set_state_oneshot(dev);
		return 0;
	case CLOCK_EVT_STATE_ONESHOT_STOPPED:
		if (WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", clockevent_get_state(dev)))
			return -EINVAL;
		if (dev->set_state_oneshot_stopped)
			return dev->set_state_oneshot_stopped(dev);
		return -ENOSYS;
	default:
		return -ENOSYS;
	}
}

void clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state)
{
	if (clockevent_get_state(dev) == state)
		return;
	if (__clockevents_switch_state(dev, state))
		return;

	clockevent_set_state(dev, state);
	/* A one-shot device must be able to convert delays. */
	if (clockevent_state_oneshot(dev) && WARN_ON(!dev->mult))
		dev->mult = 1;
}

void clockevents_shutdown(struct clock_event_device *dev)
{
	clockevents_switch_state(dev, CLOCK_EVT_STATE_SHUTDOWN);
	dev->next_event = KTIME_MAX;
}

int clockevents_tick_resume(struct clock_event_device *dev)
{
	return dev->tick_resume ? dev->tick_resume(dev) : 0;
}

/* ---- programming ---- */

static int clockevents_increase_min_delta(struct clock_event_device *dev)
{
	if (dev->min_delta_ns >= CE_MIN_DELTA_CAP) {
		printk_deferred(KERN_WARNING "CE: Reprogramming failure. Giving up\n");
		dev->next_event = KTIME_MAX;
		return -ETIME;
	}
	if (dev->min_delta_ns < 5000)
		dev->min_delta_ns = 5000;
	else
		dev->min_delta_ns += dev->min_delta_ns >> 1;
	if (dev->min_delta_ns > CE_MIN_DELTA_CAP)
		dev->min_delta_ns = CE_MIN_DELTA_CAP;

	printk_deferred(KERN_WARNING "CE: %s increased min_delta_ns to %llu nsec\n", dev->name ? dev->name : "?",
			(unsigned long long)dev->min_delta_ns);
	return 0;
}

int clockevents_program_min_delta(struct clock_event_device *dev)
{
	for (int i = 0;;) {
		dev->next_event = ktime_add_ns(ktime_get(), dev->min_delta_ns);
		if (clockevent_state_shutdown(dev))
			return 0;

		dev->retries++;
		unsigned long clc = (unsigned long)((dev->min_delta_ns * dev->mult) >> dev->shift);
		if (dev->set_next_event(clc, dev) == 0)
			return 0;

		if (++i > 2) {
			/* Three refusals: the hardware needs more time than we thought. */
			if (clockevents_increase_min_delta(dev))
				return -ETIME;
			i = 0;
		}
	}
}

int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force)
{
	if (WARN_ON_ONCE(expires < 0))
		return -ETIME;

	dev->next_event = expires;
	if (clockevent_state_shutdown(dev))
		return 0;

	WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", clockevent_get_state(dev));

	if (dev->features & CED_KTIME)
		return dev->set_next_ktime(expires, dev);

	s64 delta = ktime_to_ns(ktime_sub(expires, ktime_get()));
	if (delta <= 0)
		return force ? clockevents_program_min_delta(dev) : -ETIME;

	if (delta > (s64)dev->max_delta_ns)
		delta = (s64)dev->max_delta_ns;
	if (delta < (s64)dev->min_delta_ns)
		delta = (s64)dev->min_delta_ns;

	unsigned long clc = (unsigned long)(((u64)delta * dev->mult) >> dev->shift);
	int rc = dev->set_next_event(clc, dev);
	return (rc && force) ? clockevents_program_min_delta(dev) : rc;
}

void clockevents_handle_noop(struct clock_event_device *dev)
{
}

/* ---- registration ---- */

/* Caller holds clockevents_lock. */
static void clockevents_notify_released(void)
{
	lockdep_assert_held(&clockevents_lock);
	while (!list_empty(&clockevents_released)) {
		struct clock_event_device *dev =
			list_entry(clockevents_released.next, struct clock_event_device, list);
		list_move(&dev->list, &clockevent_devices);
		tick_check_new_device(dev);
	}
}

void clockevents_register_device(struct clock_event_device *dev)
{
	clockevent_set_state(dev, CLOCK_EVT_STATE_DETACHED);

	if (!dev->cpumask) {
		WARN_ON(num_possible_cpus() > 1);
		dev->cpumask = cpumask_of(smp_processor_id());
	}

	unsigned long flags;
	raw_spin_lock_irqsave(&clockevents_lock, flags);
	list_add(&dev->list, &clockevent_devices);
	tick_check_new_device(dev);
	clockevents_notify_released();
	raw_spin_unlock_irqrestore(&clockevents_lock, flags);
}

void clockevents_config_and_register(struct clock_event_device *dev, u32 freq,
				     unsigned long min_delta, unsigned long max_delta)
{
	dev->min_delta_ticks = min_delta;
	dev->max_delta_ticks = max_delta;
	clockevents_config(dev, freq);
	clockevents_register_device(dev);
}

int __clockevents_update_freq(struct clock_event_device *dev, u32 freq)
{
	clockevents_config(dev, freq);

	if (clockevent_state_oneshot(dev))
		return clockevents_program_event(dev, dev->next_event, false);

	if (clockevent_state_periodic(dev)) {
		if (dev->features & CED_DUMMY)
			return 0;
		if (!(dev->features & CED_CAN_PERIODIC))
			return -ENOSYS;
		return dev->set_state_periodic ? dev->set_state_periodic(dev) : 0;
	}
	return 0;
}

int clockevents_update_freq(struct clock_event_device *dev, u32 freq)
{
	unsigned long flags;
	int ret;

	local_irq_save(flags);
	ret = tick_broadcast_update_freq(dev, freq);
	if (ret == -ENODEV)
		ret = __clockevents_update_freq(dev, freq);
	local_irq_restore(flags);
	return ret;
}

void clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *newdev)
{
	/* Caller (the tick layer) holds clockevents_lock. */
	if (old) {
		clockevents_switch_state(old, CLOCK_EVT_STATE_DETACHED);
		list_move(&old->list, &clockevents_released);
	}
	if (newdev) {
		BUG_ON(!clockevent_state_detached(newdev));
		clockevents_shutdown(newdev);
	}
}

/*
 * After a CPU died: its tick device goes back to the pool, and its own per-CPU devices leave the
 * lists, so that the same device registers again cleanly when the CPU comes back.
 */
void tick_cleanup_dead_cpu(int cpu)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&clockevents_lock, flags);

	tick_shutdown((unsigned int)cpu);
	while (!list_empty(&clockevents_released))
		list_del_init(clockevents_released.next);

	struct clock_event_device *dev, *tmp;
	struct clock_event_device *bc = tick_get_broadcast_device_evtdev();
	list_for_each_entry_safe(dev, tmp, &clockevent_devices, list) {
		if (cpumask_test_cpu(cpu, dev->cpumask) && cpumask_weight(dev->cpumask) == 1 && dev != bc) {
			BUG_ON(!clockevent_state_detached(dev));
			list_del_init(&dev->list);
		}
	}
	raw_spin_unlock_irqrestore(&clockevents_lock, flags);
}

void clockevents_suspend(void)
{
	struct clock_event_device *dev;

	list_for_each_entry_reverse(dev, &clockevent_devices, list)
		if (dev->suspend && !clockevent_state_detached(dev))
			dev->suspend(dev);
}

void clockevents_resume(void)
{
	struct clock_event_device *dev;

	list_for_each_entry(dev, &clockevent_devices, list)
		if (dev->resume && !clockevent_state_detached(dev))
			dev->resume(dev);
}

/* ---- unbinding ---- */

/* Caller holds clockevents_lock. */
int __clockevents_try_unbind(struct clock_event_device *ced, int cpu)
{
	lockdep_assert_held(&clockevents_lock);
	if (clockevent_state_detached(ced)) {
		list_del_init(&ced->list);
		return 0;
	}
	return ced == tick_get_device_evtdev(cpu) ? -EAGAIN : -EBUSY;
}

/* Runs on the CPU whose tick device is unbound; caller holds clockevents_lock. */
static int __clockevents_unbind_locked(struct clock_event_device *ced)
{
	lockdep_assert_held(&clockevents_lock);
	int cpu = smp_processor_id();
	int res = __clockevents_try_unbind(ced, cpu);
	if (res != -EAGAIN)
		return res;

	struct clock_event_device *dev, *newdev = nullptr;
	list_for_each_entry(dev, &clockevent_devices, list) {
		if (dev == ced || !clockevent_state_detached(dev))
			continue;
		if (!tick_check_replacement(newdev, dev))
			continue;
		newdev = dev;
	}
	if (!newdev)
		return -EBUSY;
	tick_install_replacement(newdev);
	list_del_init(&ced->list);
	return 0;
}

struct ce_unbind {
	struct clock_event_device *ce;
	int res;
};

static void __clockevents_unbind(void *arg)
{
	struct ce_unbind *cu = (struct ce_unbind *)arg;
	unsigned long flags;

	raw_spin_lock_irqsave(&clockevents_lock, flags);
	cu->res = __clockevents_unbind_locked(cu->ce);
	raw_spin_unlock_irqrestore(&clockevents_lock, flags);
}

int clockevents_unbind_device(struct clock_event_device *ced, int cpu)
{
	struct ce_unbind cu = { ced, -ENODEV };

	spin_guard guard(&clockevents_mutex);
	/* A CPU's tick device may only be changed by that CPU. */
	if (cpu == smp_processor_id())
		__clockevents_unbind(&cu);
	else
		(void)smp_call_function_single(cpu, __clockevents_unbind, &cu, 1);
	return cu.res;
}

/* ---- sysfs behaviour ---- */

ssize_t clockevents_current_device_show(int cpu, char *buf)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&clockevents_lock, flags);
	struct clock_event_device *dev = cpu < 0 ? tick_get_broadcast_device_evtdev() : tick_get_device_evtdev(cpu);
	ssize_t n = (dev && dev->name) ? snprintf(buf, 4096, "%s\n", dev->name) : 0;
	if (!n)
		buf[0] = 0;
	raw_spin_unlock_irqrestore(&clockevents_lock, flags);
	return n;
}

ssize_t clockevents_unbind_device_store(int cpu, const char *buf, size_t count)
{
	char name[CS_NAME_LEN];
	ssize_t ret = sysfs_get_uname(buf, name, count);
	struct clock_event_device *ce = nullptr, *iter;

	if (ret < 0)
		return ret;

	ret = -ENODEV;
	spin_guard guard(&clockevents_mutex);
	unsigned long flags;
	raw_spin_lock_irqsave(&clockevents_lock, flags);
	list_for_each_entry(iter, &clockevent_devices, list) {
		if (!strcmp(iter->name, name)) {
			ret = __clockevents_try_unbind(iter, cpu);
			ce = iter;
			break;
		}
	}
	raw_spin_unlock_irqrestore(&clockevents_lock, flags);
	if (ret == -EAGAIN) {
		struct ce_unbind cu = { ce, -ENODEV };
		if (cpu == smp_processor_id())
			__clockevents_unbind(&cu);
		else
			(void)smp_call_function_single(cpu, __clockevents_unbind, &cu, 1);
		ret = cu.res;
	}
	return ret ? ret : (ssize_t)count;
}
