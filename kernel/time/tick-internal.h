/* Shared state and steps of the tick layer (common tick, broadcast, one-shot, tickless). */
#pragma once
#include <quarn/tick.h>
#include <quarn/clockchips.h>
#include <quarn/cpumask.h>

static inline bool tick_mask_is_only(const struct cpumask *mask, int cpu)
{
	return mask && cpumask_weight(mask) == 1 && cpumask_test_cpu(cpu, mask);
}

void tick_periodic(int cpu);
void tick_setup_device_for(struct tick_device *td, struct clock_event_device *newdev, int cpu,
			   const struct cpumask *cpumask);
struct clock_event_device *tick_get_device_evtdev(int cpu);
struct clock_event_device *tick_get_broadcast_device_evtdev(void);
int tick_check_broadcast_device(struct clock_event_device *curdev, struct clock_event_device *newdev);
void tick_broadcast_setup_oneshot(struct clock_event_device *bc);
void tick_handle_periodic_broadcast(struct clock_event_device *dev);
void tick_do_update_jiffies64(ktime_t now);
extern ktime_t last_jiffies_update;
int timekeeping_clock_is_continuous(void);
