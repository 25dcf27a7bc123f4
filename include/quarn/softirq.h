/*
 * Soft interrupts and tasklets. Ten fixed per-CPU vectors, lowest number first, run on return
 * from the outermost hard interrupt, when bottom halves are re-enabled, or in "ksoftirqd/N".
 * Tasklets ride on HI_SOFTIRQ and TASKLET_SOFTIRQ and never run on two CPUs at once.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/atomic.h>
#include <quarn/bitops.h>
#include <quarn/percpu.h>
#include <quarn/preempt.h>
#include <quarn/hardirq.h>
#include <quarn/bottom_half.h>

struct task_struct;

enum {
	HI_SOFTIRQ = 0,
	TIMER_SOFTIRQ,
	NET_TX_SOFTIRQ,
	NET_RX_SOFTIRQ,
	BLOCK_SOFTIRQ,
	IRQ_POLL_SOFTIRQ,
	TASKLET_SOFTIRQ,
	SCHED_SOFTIRQ,
	HRTIMER_SOFTIRQ,
	RCU_SOFTIRQ,
	NR_SOFTIRQS
};

/* Vectors whose pending work is never left to ksoftirqd on interrupt exit. */
#define SOFTIRQ_NOW_MASK ((1 << HI_SOFTIRQ) | (1 << TASKLET_SOFTIRQ))

extern const char *const softirq_to_name[NR_SOFTIRQS];

struct softirq_action {
	void (*action)(struct softirq_action *);
};

/* Boot only: install the handler of vector nr. */
void open_softirq(int nr, void (*action)(struct softirq_action *));
/* Marks vector nr pending on this CPU; interrupts must be off. */
void __raise_softirq_irqoff(unsigned int nr);
/* As above, and outside interrupt context wakes this CPU's ksoftirqd. */
void raise_softirq_irqoff(unsigned int nr);
void raise_softirq(unsigned int nr);
/* Runs pending soft interrupts now unless in interrupt context. */
void do_softirq(void);
/* The idle task runs what was left to a ksoftirqd that CPU hot-plug has parked (interrupts off). */
void softirq_run_for_parked_thread(void);
/* The worker loop; interrupts disabled on entry and exit. The entry code calls it by name. */
extern "C" void __do_softirq(void);
void softirq_init(void);
/* Handler invocations of vector irq on cpu. */
unsigned int kstat_softirqs_cpu(unsigned int irq, int cpu);

DECLARE_PER_CPU(struct task_struct *, ksoftirqd);
static inline struct task_struct *this_cpu_ksoftirqd(void) { return this_cpu_read(ksoftirqd); }

/* --- tasklets ---------------------------------------------------------------------------- */

struct tasklet_struct {
	struct tasklet_struct *next;
	unsigned long state;
	atomic_t count;       /* disable depth; runs only at 0 */
	void (*func)(unsigned long);
	unsigned long data;
};

enum {
	TASKLET_STATE_SCHED = 0, /* queued and not yet run */
	TASKLET_STATE_RUN = 1,   /* running on some CPU */
};

#define DECLARE_TASKLET(name, func, data) struct tasklet_struct name = { nullptr, 0, ATOMIC_INIT(0), func, data }
#define DECLARE_TASKLET_DISABLED(name, func, data) \
	struct tasklet_struct name = { nullptr, 0, ATOMIC_INIT(1), func, data }

void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data);
void __tasklet_schedule(struct tasklet_struct *t);
void __tasklet_hi_schedule(struct tasklet_struct *t);
/* Waits until t is neither queued nor running and leaves it unqueued. Not from interrupt. */
void tasklet_kill(struct tasklet_struct *t);
/* Removes t from the queue of an offline CPU. */
void tasklet_kill_immediate(struct tasklet_struct *t, unsigned int cpu);

/* Queues t unless it is already queued; it then runs once. */
static inline void tasklet_schedule(struct tasklet_struct *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_schedule(t);
}

static inline void tasklet_hi_schedule(struct tasklet_struct *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_hi_schedule(t);
}

static inline bool tasklet_trylock(struct tasklet_struct *t)
{
	return !test_and_set_bit(TASKLET_STATE_RUN, &t->state);
}

static inline void tasklet_unlock(struct tasklet_struct *t)
{
	smp_mb();
	clear_bit(TASKLET_STATE_RUN, &t->state);
}

static inline void tasklet_unlock_wait(struct tasklet_struct *t)
{
	while (test_bit(TASKLET_STATE_RUN, &t->state))
		__asm__ __volatile__("pause" ::: "memory");
}

static inline void tasklet_disable_nosync(struct tasklet_struct *t)
{
	atomic_inc(&t->count);
	smp_mb();
}

/* Disables t and waits for a run in progress to end; a queued run is deferred, not lost. */
static inline void tasklet_disable(struct tasklet_struct *t)
{
	tasklet_disable_nosync(t);
	tasklet_unlock_wait(t);
	smp_mb();
}

static inline void tasklet_enable(struct tasklet_struct *t)
{
	smp_mb();
	atomic_dec(&t->count);
}
