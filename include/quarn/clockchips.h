/*
 * Clock-event devices: programmable timers that raise an interrupt periodically or once after
 * a programmed delay. Drivers register them; the tick layer picks one per CPU and drives it.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/cpumask.h>
#include <quarn/list.h>
#include <quarn/ktime.h>

struct module;
struct cpumask;

enum clock_event_state {
	CLOCK_EVT_STATE_DETACHED = 0,
	CLOCK_EVT_STATE_SHUTDOWN = 1,
	CLOCK_EVT_STATE_PERIODIC = 2,
	CLOCK_EVT_STATE_ONESHOT = 3,
	CLOCK_EVT_STATE_ONESHOT_STOPPED = 4,
};

/* Capability bits of clock_event_device.features. */
#define CED_CAN_PERIODIC       0x01U
#define CED_CAN_ONESHOT        0x02U
#define CED_KTIME              0x04U /* programmed with an absolute ktime */
#define CED_STOPS_IN_DEEP_IDLE 0x08U
#define CED_DUMMY              0x10U /* no hardware: state changes are only recorded */
#define CED_DYNAMIC_IRQ        0x20U
#define CED_PER_CPU            0x40U
#define CED_HRTIMER            0x80U

/* One tick at 250 Hz: the ceiling of the adaptive minimum delta. */
#define CE_MIN_DELTA_CAP 4000000ULL

/* Owned by its driver; the core links it into its lists and never frees it. */
struct clock_event_device {
	void (*event_handler)(struct clock_event_device *dev);
	int (*set_next_event)(unsigned long ticks, struct clock_event_device *dev);
	int (*set_next_ktime)(ktime_t expires, struct clock_event_device *dev);
	ktime_t next_event;
	u64 max_delta_ns;
	u64 min_delta_ns;
	u32 mult;
	u32 shift;
	enum clock_event_state state_use_accessors;
	unsigned int features;
	unsigned long retries;
	int (*set_state_periodic)(struct clock_event_device *dev);
	int (*set_state_oneshot)(struct clock_event_device *dev);
	int (*set_state_oneshot_stopped)(struct clock_event_device *dev);
	int (*set_state_shutdown)(struct clock_event_device *dev);
	int (*tick_resume)(struct clock_event_device *dev);
	void (*broadcast)(const struct cpumask *mask);
	void (*suspend)(struct clock_event_device *dev);
	void (*resume)(struct clock_event_device *dev);
	unsigned long min_delta_ticks;
	unsigned long max_delta_ticks;
	const char *name;
	int rating;
	int irq;
	int bound_on;
	const struct cpumask *cpumask;
	struct list_head list; /* guarded by clockevents_lock */
	struct module *owner;
};

static inline enum clock_event_state clockevent_get_state(const struct clock_event_device *dev)
{
	return dev->state_use_accessors;
}
static inline void clockevent_set_state(struct clock_event_device *dev, enum clock_event_state s)
{
	dev->state_use_accessors = s;
}
static inline bool clockevent_state_detached(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_DETACHED;
}
static inline bool clockevent_state_shutdown(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_SHUTDOWN;
}
static inline bool clockevent_state_periodic(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_PERIODIC;
}
static inline bool clockevent_state_oneshot(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_ONESHOT;
}
static inline bool clockevent_state_oneshot_stopped(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_ONESHOT_STOPPED;
}

u64 cev_delta2ns(unsigned long latch, struct clock_event_device *evt, bool ismax);
static inline u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt)
{
	return cev_delta2ns(latch, evt, false);
}

void clockevents_register_device(struct clock_event_device *dev);
void clockevents_config_and_register(struct clock_event_device *dev, u32 freq,
				     unsigned long min_delta, unsigned long max_delta);
void clockevents_config(struct clock_event_device *dev, u32 freq);
int clockevents_update_freq(struct clock_event_device *dev, u32 freq);
int __clockevents_update_freq(struct clock_event_device *dev, u32 freq);

void clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state);
void clockevents_shutdown(struct clock_event_device *dev);
int clockevents_tick_resume(struct clock_event_device *dev);
[[nodiscard]] int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force);
int clockevents_program_min_delta(struct clock_event_device *dev);
void clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *newdev);
int clockevents_unbind_device(struct clock_event_device *ced, int cpu);
int __clockevents_try_unbind(struct clock_event_device *ced, int cpu);
void clockevents_handle_noop(struct clock_event_device *dev);
void clockevents_suspend(void);
void clockevents_resume(void);

/* ns -> device cycles factors (only mult/shift of evt change). */
static inline void clockevents_calc_mult_shift(struct clock_event_device *ce, u32 freq, u32 maxsec);

/* The system-wide tick device (HPET channel 0 or the PIT), driven from IRQ 0. */
extern struct clock_event_device *global_clock_event;

#include <quarn/clocksource.h>
static inline void clockevents_calc_mult_shift(struct clock_event_device *ce, u32 freq, u32 maxsec)
{
	clocks_calc_mult_shift(&ce->mult, &ce->shift, 1000000000U, freq, maxsec);
}

/* A mask holding only cpu (for devices bound to one CPU). */

/* sysfs behaviour of the per-CPU "clockevent%d" directories (cpu < 0: "broadcast"). */
ssize_t clockevents_current_device_show(int cpu, char *buf);
ssize_t clockevents_unbind_device_store(int cpu, const char *buf, size_t count);
