/*
 * Read-copy update: the read side, the update-side waits and callbacks of tree RCU, and the
 * hooks the idle loop, interrupt entry, the tick and the scheduler call.
 *
 * There is no involuntary kernel preemption, so a read-side section is a region with
 * preemption counted off: readers never sleep, and a context switch, the idle loop, user mode
 * or an offline period are quiescent states. The read side costs one per-CPU increment and a
 * compiler barrier each way: no atomic operation and no memory fence.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/preempt.h>

typedef void (*rcu_callback_t)(struct rcu_head *head);

static __always_inline void rcu_read_lock(void) { preempt_disable(); }
static __always_inline void rcu_read_unlock(void) { preempt_enable(); }
static __always_inline void rcu_read_lock_bh(void) { rcu_read_lock(); }
static __always_inline void rcu_read_unlock_bh(void) { rcu_read_unlock(); }
static __always_inline void rcu_read_lock_sched(void) { preempt_disable(); }
static __always_inline void rcu_read_unlock_sched(void) { preempt_enable(); }
static __always_inline void rcu_read_lock_sched_notrace(void) { preempt_disable(); }
static __always_inline void rcu_read_unlock_sched_notrace(void) { preempt_enable(); }
static inline int rcu_read_lock_held(void) { return 1; }
static inline int rcu_read_lock_sched_held(void) { return 1; }
static inline int rcu_read_lock_bh_held(void) { return 1; }

#define rcu_dereference(p) READ_ONCE(p)
#define rcu_dereference_check(p, c) READ_ONCE(p)
#define rcu_dereference_bh(p) READ_ONCE(p)
#define rcu_dereference_sched(p) READ_ONCE(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_dereference_raw(p) READ_ONCE(p)
#define rcu_access_pointer(p) READ_ONCE(p)
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
#define RCU_INIT_POINTER(p, v) do { (p) = (v); } while (0)
#define rcu_replace_pointer(rcu_ptr, ptr, c)                                                  \
	({                                                                                    \
		__typeof__(ptr) __tmp = (rcu_ptr);                                            \
		rcu_assign_pointer((rcu_ptr), (ptr));                                         \
		__tmp;                                                                        \
	})

/* --- update side: tree RCU ------------------------------------------------------------------ */
void call_rcu(struct rcu_head *head, rcu_callback_t func);
/* Frees the object containing head after a grace period; offset is head's offset (< 4096). */
void kfree_call_rcu(struct rcu_head *head, rcu_callback_t func);
#define __is_kfree_rcu_offset(offset) ((offset) < 4096)
#define kfree_rcu(ptr, rhf)                                                                   \
	do {                                                                                  \
		__typeof__(ptr) ___p = (ptr);                                                 \
		static_assert(__is_kfree_rcu_offset(__builtin_offsetof(__typeof__(*___p), rhf)), \
			      "rcu_head too far into the object");                            \
		if (___p)                                                                     \
			kfree_call_rcu(&___p->rhf, (rcu_callback_t)(unsigned long)            \
					   __builtin_offsetof(__typeof__(*___p), rhf));        \
	} while (0)

void synchronize_rcu(void);
void synchronize_rcu_expedited(void);
void rcu_barrier(void);
unsigned long get_state_synchronize_rcu(void);
void cond_synchronize_rcu(unsigned long oldstate);
unsigned long rcu_get_gp_seq(void);
unsigned long rcu_exp_batches_completed(void);
void rcu_force_quiescent_state(void);
/* The _sched and _bh flavours are the same grace period. */
static inline void call_rcu_sched(struct rcu_head *h, rcu_callback_t f) { call_rcu(h, f); }
static inline void synchronize_rcu_bh(void) { synchronize_rcu(); }
static inline void synchronize_sched(void) { synchronize_rcu(); }

/* Update-side switches. */
bool rcu_gp_is_normal(void);
bool rcu_gp_is_expedited(void);
void rcu_expedite_gp(void);
void rcu_unexpedite_gp(void);
extern int rcu_scheduler_active; /* 0 before the scheduler, 1 while it starts, 2 at run time */
#define RCU_SCHEDULER_INACTIVE 0
#define RCU_SCHEDULER_INIT 1
#define RCU_SCHEDULER_RUNNING 2

/* The on-stack waiter of __wait_rcu_gp is in <quarn/rcupdate_wait.h>. */
struct rcu_synchronize;
void wakeme_after_rcu(struct rcu_head *head);
typedef void (*call_rcu_func_t)(struct rcu_head *head, rcu_callback_t func);

/* --- tasks RCU -------------------------------------------------------------------------------- */
void call_rcu_tasks(struct rcu_head *head, rcu_callback_t func);
void synchronize_rcu_tasks(void);
void rcu_barrier_tasks(void);
void exit_tasks_rcu_start(void);
void exit_tasks_rcu_finish(void);

/* --- hooks from the scheduler, the tick, the idle loop and interrupt entry --------------------- */
void rcu_note_context_switch(bool preempt);
void rcu_sched_clock_irq(int user);
void rcu_all_qs(void);
void rcu_softirq_qs(void);
void rcu_idle_enter(void);
void rcu_idle_exit(void);
void rcu_irq_enter(void);
void rcu_irq_exit(void);
void rcu_irq_enter_irqson(void);
void rcu_irq_exit_irqson(void);
void rcu_nmi_enter(void);
void rcu_nmi_exit(void);
bool rcu_is_watching(void);
int rcu_needs_cpu(u64 basemono, u64 *nextevt);
void rcu_request_urgent_qs_task(struct task_struct *t);
void exit_rcu(void);

/* --- CPU hot-plug ----------------------------------------------------------------------------- */
int rcutree_prepare_cpu(unsigned int cpu);
void rcu_cpu_starting(unsigned int cpu);
int rcutree_online_cpu(unsigned int cpu);
int rcutree_offline_cpu(unsigned int cpu);
int rcutree_dying_cpu(unsigned int cpu);
void rcu_report_dead(unsigned int cpu);
void rcutree_migrate_callbacks(int cpu);
int rcutree_dead_cpu(unsigned int cpu);

/* --- stalls ----------------------------------------------------------------------------------- */
int rcu_jiffies_till_stall_check(void);
void rcu_cpu_stall_reset(void);
void rcu_sysrq_start(void);
void rcu_sysrq_end(void);
void show_rcu_gp_kthreads(void);
void rcu_fwd_progress_check(unsigned long j);
extern int rcu_cpu_stall_suppress;
extern int rcu_cpu_stall_timeout;
extern int sysctl_panic_on_rcu_stall;

/* Grace-period mode switches: expedite every grace period, or never expedite. */
extern int rcu_expedited;
extern int rcu_normal;
