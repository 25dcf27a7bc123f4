/* The timer wheel's base record and the steps the in-kernel tests drive on a base of their own. */
#pragma once
#include <quarn/timer.h>
#include <quarn/spinlock.h>

#define LVL_CLK_SHIFT 3
#define LVL_CLK_DIV (1UL << LVL_CLK_SHIFT)
#define LVL_CLK_MASK (LVL_CLK_DIV - 1)
#define LVL_SHIFT(n) ((n) * LVL_CLK_SHIFT)
#define LVL_GRAN(n) (1UL << LVL_SHIFT(n))
#define LVL_BITS 6
#define LVL_SIZE (1UL << LVL_BITS)
#define LVL_MASK (LVL_SIZE - 1)
#define LVL_OFFS(n) ((n) * LVL_SIZE)
/* First delta of level n (n >= 1). */
#define LVL_START(n) ((LVL_SIZE - 1) << (((n) - 1) * LVL_CLK_SHIFT))
#define WHEEL_LEVELS 9
#define WHEEL_LEVEL_SIZE LVL_SIZE
#define WHEEL_SIZE (LVL_SIZE * WHEEL_LEVELS)
#define WHEEL_CAP_DELTA (LVL_START(WHEEL_LEVELS))                              /* 0x3F000000 */
#define WHEEL_CAP_TIMEOUT (WHEEL_CAP_DELTA - LVL_GRAN(WHEEL_LEVELS - 1))      /* 0x3E000000 */
#define NEXT_EVENT_HORIZON 0x3FFFFFFFUL

enum {
	TIMER_BASE_STANDARD = 0,
	TIMER_BASE_DEFERRABLE = 1,
	NR_TIMER_BASES = 2,
};

struct timer_base {
	raw_spinlock_t lock; /* guards everything below and the timers queued here */
	struct timer_list *running_timer;
	unsigned long clk;
	unsigned long next_expiry;
	unsigned int cpu;
	bool is_idle;
	bool must_forward_clk;
	unsigned long pending_map[WHEEL_SIZE / 64];
	struct hlist_head vectors[WHEEL_SIZE];
};

unsigned int calc_wheel_index(unsigned long expires, unsigned long clk);
unsigned long __next_timer_interrupt(struct timer_base *base);

/* A base outside the per-CPU array, for tests: its clock and expiry are driven by the caller. */
void timer_base_init_detached(struct timer_base *base, unsigned int cpu, unsigned long clk);
/* Queues a non-pending timer on a detached base (no forwarding, no migration). */
void timer_base_add(struct timer_base *base, struct timer_list *timer);
/* Removes a timer from a detached base: 1 if it was pending there. */
int timer_base_del(struct timer_base *base, struct timer_list *timer);
/* Runs every bucket of the base due up to and including jnow. */
void timer_base_run(struct timer_base *base, unsigned long jnow);
struct timer_base *timer_base_of_cpu(unsigned int cpu, unsigned int which);
