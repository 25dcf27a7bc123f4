/*
 * Low-resolution kernel timers on the per-CPU timer wheel. A timer's expiry is an absolute
 * jiffies value; it fires at or up to one bucket granule after it, never before.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/jiffies.h>

struct timer_list {
	struct hlist_node entry; /* bucket link; pending exactly when entry.pprev is not null */
	unsigned long expires;   /* absolute jiffies */
	void (*function)(struct timer_list *);
	u32 flags;               /* CPU, mode bits and bucket index, below */
};

/* Flags word. */
#define TIMER_CPUMASK 0x0003FFFF
#define TIMER_MIGRATING 0x00040000
#define TIMER_BASEMASK (TIMER_CPUMASK | TIMER_MIGRATING)
#define TIMER_DEFERRABLE 0x00080000
#define TIMER_PINNED 0x00100000
#define TIMER_IRQSAFE 0x00200000
#define TIMER_INIT_FLAGS (TIMER_DEFERRABLE | TIMER_PINNED | TIMER_IRQSAFE)
#define TIMER_ARRAYSHIFT 22
#define TIMER_ARRAYMASK 0xFFC00000
#define TIMER_TRACE_FLAGMASK (TIMER_MIGRATING | TIMER_DEFERRABLE | TIMER_PINNED | TIMER_IRQSAFE)
/* The same bits under their other names. */
#define TMR_CPU_MASK TIMER_CPUMASK
#define TMR_MIGRATING TIMER_MIGRATING
#define TMR_DEFERRABLE TIMER_DEFERRABLE
#define TMR_PINNED TIMER_PINNED
#define TMR_IRQSAFE TIMER_IRQSAFE
#define TMR_INDEX_SHIFT TIMER_ARRAYSHIFT
#define TIMER_FLAG_CPU_MASK TIMER_CPUMASK
#define TIMER_FLAG_MOVING TIMER_MIGRATING
#define TIMER_FLAG_DEFER TIMER_DEFERRABLE
#define TIMER_FLAG_PIN TIMER_PINNED
#define TIMER_FLAG_HARDIRQ TIMER_IRQSAFE
#define TIMER_FLAG_BUCKET_SHIFT TIMER_ARRAYSHIFT

/* __mod_timer options. */
#define TIMER_MOD_PENDING_ONLY 0x01
#define TIMER_MOD_REDUCE 0x02

#define __TIMER_INITIALIZER(_function, _flags) \
	{ .entry = { .next = nullptr, .pprev = nullptr }, .expires = 0, .function = (_function), .flags = (_flags) }
#define DEFINE_TIMER(_name, _function) struct timer_list _name = __TIMER_INITIALIZER(_function, 0)

void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags,
		    const char *name, void *key);
#define timer_setup(timer, callback, flags) init_timer_key((timer), (callback), (flags), #timer, nullptr)
#define timer_setup_on_stack(timer, callback, flags) timer_setup(timer, callback, flags)
static inline void destroy_timer_on_stack(struct timer_list *) {}

static inline bool timer_pending(const struct timer_list *timer)
{
	return __atomic_load_n(&timer->entry.pprev, __ATOMIC_RELAXED) != nullptr;
}

void add_timer_on(struct timer_list *timer, int cpu);
void add_timer(struct timer_list *timer);
int __mod_timer(struct timer_list *timer, unsigned long expires, unsigned int options);
int mod_timer(struct timer_list *timer, unsigned long expires);
int mod_timer_pending(struct timer_list *timer, unsigned long expires);
int timer_reduce(struct timer_list *timer, unsigned long expires);
int del_timer(struct timer_list *timer);
int try_to_del_timer_sync(struct timer_list *timer);
int del_timer_sync(struct timer_list *timer);
#define del_singleshot_timer_sync(t) del_timer_sync(t)

/* The object that embeds the timer handed to a callback. */
#define from_timer(var, callback_timer, timer_fieldname) \
	container_of(callback_timer, __typeof__(*var), timer_fieldname)

void init_timers(void);
void run_local_timers(void);
void update_process_times(int user_tick);
int timers_prepare_cpu(unsigned int cpu);
int timers_dead_cpu(unsigned int cpu);

/* Tickless idle hooks. */
u64 get_next_timer_interrupt(unsigned long basej, u64 basem);
void timer_clear_idle(void);
void timers_update_nohz(void);
void timers_update_migration(void);
extern unsigned int sysctl_timer_migration;

/* Sleeping with time-outs (jiffies based). */
#define MAX_SCHEDULE_TIMEOUT LONG_MAX
#define SCHED_TIMEOUT_FOREVER LONG_MAX
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_idle(long timeout);
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
void usleep_range(unsigned long min, unsigned long max);
static inline void ssleep(unsigned int seconds) { msleep(seconds * 1000); }

void sysrq_timer_list_show(void);
bool timer_migration_active(void);
