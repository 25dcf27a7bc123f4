/*
 * Read-copy update while at most one CPU runs: a reader never sleeps inside its section, so
 * every context switch (and every tick) is a quiescent state. synchronize_rcu returns at once
 * and callbacks run after the next context switch or tick.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>

typedef void (*rcu_callback_t)(struct rcu_head *head);

static inline void rcu_read_lock(void) { __asm__ __volatile__("" ::: "memory"); }
static inline void rcu_read_unlock(void) { __asm__ __volatile__("" ::: "memory"); }
static inline void rcu_read_lock_bh(void) { rcu_read_lock(); }
static inline void rcu_read_unlock_bh(void) { rcu_read_unlock(); }
static inline void rcu_read_lock_sched(void) { rcu_read_lock(); }
static inline void rcu_read_unlock_sched(void) { rcu_read_unlock(); }
static inline int rcu_read_lock_held(void) { return 1; }

#define rcu_dereference(p) READ_ONCE(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_dereference_raw(p) READ_ONCE(p)
#define rcu_access_pointer(p) READ_ONCE(p)
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
#define RCU_INIT_POINTER(p, v) do { (p) = (v); } while (0)

void call_rcu(struct rcu_head *head, rcu_callback_t func);
void synchronize_rcu(void);
void synchronize_rcu_expedited(void);
void rcu_barrier(void);
/* Quiescent-state reports from the scheduler and the tick. */
void rcu_note_context_switch(bool preempt);
void rcu_sched_clock_irq(int user);
void rcu_all_qs(void);
void rcu_idle_enter(void);
void rcu_idle_exit(void);
/* Runs the callbacks whose grace period has ended (from the scheduler and tick paths). */
void rcu_do_batch(void);
