/*
 * Stand-ins for the tick layer, timekeeping, timers and cross-CPU calls that the clock-source
 * and clock-event code calls. Their owners' definitions win at link time.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/percpu.h>
#include <quarn/clocksource.h>
#include <quarn/clockchips.h>
#include <quarn/timer.h>

__weak int tick_oneshot_mode_active(void)
{
	return 0;
}

/* Without timekeeping there is nothing to switch: accept the source. */
__weak int timekeeping_notify(struct clocksource *clock)
{
	return 0;
}

__weak void tick_clock_notify(void)
{
}

__weak void tick_check_new_device(struct clock_event_device *dev)
{
}

__weak int tick_broadcast_update_freq(struct clock_event_device *dev, u32 freq)
{
	return -ENODEV;
}

__weak bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
	return false;
}

__weak void tick_install_replacement(struct clock_event_device *dev)
{
}

__weak struct clock_event_device *tick_get_device_evtdev(int cpu)
{
	return nullptr;
}

__weak struct clock_event_device *tick_get_broadcast_device_evtdev(void)
{
	return nullptr;
}

__weak ktime_t ktime_get(void)
{
	return 0;
}

__weak int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int wait)
{
	if (cpu != smp_processor_id())
		return -ENXIO;
	func(info);
	return 0;
}

/* No timer wheel yet: timers are initialised but never fire. */
__weak void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags,
			   const char *name, void *key)
{
	timer->entry.next = nullptr;
	timer->entry.pprev = nullptr;
	timer->function = func;
	timer->flags = flags;
}

__weak void add_timer_on(struct timer_list *timer, int cpu)
{
}

__weak void add_timer(struct timer_list *timer)
{
}

__weak int mod_timer(struct timer_list *timer, unsigned long expires)
{
	timer->expires = expires;
	return 0;
}

__weak int del_timer(struct timer_list *timer)
{
	return 0;
}

