/*
 * Tick devices: the per-CPU clock-event device that drives the tick, the periodic tick, tick
 * broadcast for devices that stop in deep idle, one-shot mode and tickless idle.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/ktime.h>
#include <quarn/hrtimer.h>
#include <quarn/percpu.h>

struct clock_event_device;

enum tick_device_mode {
	TICKDEV_MODE_PERIODIC = 0,
	TICKDEV_MODE_ONESHOT = 1,
};

struct tick_device {
	struct clock_event_device *evtdev;
	enum tick_device_mode mode;
};

/* Owner of the jiffies duty: a CPU number, or one of these. */
#define TICK_DO_TIMER_NONE (-1)
#define TICK_DO_TIMER_BOOT (-2)
#define TICK_DUTY_NONE TICK_DO_TIMER_NONE
#define TICK_DUTY_BOOT TICK_DO_TIMER_BOOT

DECLARE_PER_CPU(struct tick_device, tick_cpu_device);
extern ktime_t tick_next_period;
extern ktime_t tick_period;
extern int tick_do_timer_cpu;

enum tick_broadcast_mode {
	TICK_BROADCAST_OFF,
	TICK_BROADCAST_ON,
	TICK_BROADCAST_FORCE,
};

enum tick_broadcast_state {
	TICK_BROADCAST_EXIT,
	TICK_BROADCAST_ENTER,
};

enum tick_nohz_mode {
	NOHZ_MODE_INACTIVE = 0,
	NOHZ_MODE_LOWRES = 1,
	NOHZ_MODE_HIGHRES = 2,
};

/* Per-CPU tickless state. */
struct tick_sched {
	struct hrtimer sched_timer;
	unsigned long check_clocks;
	enum tick_nohz_mode nohz_mode;
	unsigned int inidle : 1, tick_stopped : 1, idle_active : 1, do_timer_last : 1, got_idle_tick : 1;
	ktime_t last_tick;
	ktime_t next_tick;
	unsigned long idle_jiffies;
	unsigned long idle_calls;
	unsigned long idle_sleeps;
	ktime_t idle_waketime;
	ktime_t idle_exittime;
	ktime_t idle_sleeptime;
	ktime_t iowait_sleeptime;
	unsigned long last_jiffies;
	u64 timer_expires;
	u64 timer_expires_base;
	u64 next_timer;
	ktime_t idle_expires;
	ktime_t idle_entrytime;
	int tick_dep_mask;
};

DECLARE_PER_CPU(struct tick_sched, tick_cpu_sched);
extern bool tick_nohz_enabled;
extern unsigned long tick_nohz_active;

/* Set-up and the periodic tick. */
void tick_init(void);
struct tick_device *tick_get_device(int cpu);
void tick_check_new_device(struct clock_event_device *newdev);
bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev);
void tick_install_replacement(struct clock_event_device *newdev);
int tick_is_oneshot_available(void);
void tick_setup_periodic(struct clock_event_device *dev, int broadcast);
void tick_handle_periodic(struct clock_event_device *dev);
void tick_handover_do_timer(void);
void tick_shutdown(unsigned int cpu);
void tick_offline_cpu(unsigned int cpu);
void tick_cleanup_dead_cpu(int cpu);
void tick_suspend_local(void);
void tick_resume_local(void);
void tick_suspend(void);
void tick_resume(void);
void tick_freeze(void);
void tick_unfreeze(void);
void do_timer(unsigned long ticks);

/* Broadcast. */
void tick_broadcast_init(void);
void tick_install_broadcast_device(struct clock_event_device *dev);
int tick_is_broadcast_device(struct clock_event_device *dev);
struct tick_device *tick_get_broadcast_device(void);
int tick_broadcast_update_freq(struct clock_event_device *dev, u32 freq);
int tick_device_uses_broadcast(struct clock_event_device *dev, int cpu);
int tick_receive_broadcast(void);
void tick_set_periodic_handler(struct clock_event_device *dev, int broadcast);
void tick_broadcast_control(enum tick_broadcast_mode mode);
static inline void tick_broadcast_enable(void) { tick_broadcast_control(TICK_BROADCAST_ON); }
static inline void tick_broadcast_disable(void) { tick_broadcast_control(TICK_BROADCAST_OFF); }
static inline void tick_broadcast_force(void) { tick_broadcast_control(TICK_BROADCAST_FORCE); }
int tick_broadcast_oneshot_control(enum tick_broadcast_state state);
static inline int tick_broadcast_enter(void) { return tick_broadcast_oneshot_control(TICK_BROADCAST_ENTER); }
static inline void tick_broadcast_exit(void) { (void)tick_broadcast_oneshot_control(TICK_BROADCAST_EXIT); }
int __tick_broadcast_oneshot_control(enum tick_broadcast_state state);
bool tick_check_broadcast_expired(void);
void tick_check_oneshot_broadcast_this_cpu(void);
int tick_broadcast_oneshot_active(void);
bool tick_broadcast_oneshot_available(void);
void tick_broadcast_switch_to_oneshot(void);
void tick_broadcast_clear_oneshot(int cpu);
void tick_broadcast_offline(unsigned int cpu);
void tick_suspend_broadcast(void);
void tick_resume_broadcast(void);
bool tick_resume_check_broadcast(void);
void tick_setup_hrtimer_broadcast(void);
void hotplug_cpu__broadcast_tick_pull(int deadcpu);
struct cpumask *tick_get_broadcast_mask(void);
struct cpumask *tick_get_broadcast_oneshot_mask(void);

/* One-shot mode and the switch to high resolution. */
int tick_program_event(ktime_t expires, int force);
void tick_setup_oneshot(struct clock_event_device *newdev, void (*handler)(struct clock_event_device *),
			ktime_t nextevt);
void tick_resume_oneshot(void);
int tick_oneshot_mode_active(void);
int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *));
int tick_init_highres(void);

/* Tickless operation. */
void tick_clock_notify(void);
void tick_oneshot_notify(void);
int tick_check_oneshot_change(int allow_nohz);
void tick_setup_sched_timer(void);
void tick_cancel_sched_timer(int cpu);
void tick_irq_enter(void);
void tick_nohz_irq_exit(void);
void tick_nohz_idle_enter(void);
void tick_nohz_idle_stop_tick(void);
void tick_nohz_idle_retain_tick(void);
void tick_nohz_idle_restart_tick(void);
void tick_nohz_idle_exit(void);
bool tick_nohz_tick_stopped(void);
bool tick_nohz_tick_stopped_cpu(int cpu);
ktime_t tick_nohz_get_sleep_length(ktime_t *delta_next);
ktime_t tick_nohz_get_next_hrtimer(void);
int tick_nohz_idle_got_tick(void);
unsigned long tick_nohz_get_idle_calls(void);
unsigned long tick_nohz_get_idle_calls_cpu(int cpu);
struct tick_sched *tick_get_tick_sched(int cpu);
u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time);
u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time);
