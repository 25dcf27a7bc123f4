/*
 * Scheduler internals shared by the core and the classes: the per-CPU run queue, the fair
 * queue, the class operations table, the queue flags and the locking helpers.
 */
#pragma once
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/sched_clock.h>
#include <quarn/percpu.h>
#include <quarn/spinlock.h>
#include <quarn/atomic.h>
#include <quarn/bug.h>
#include <asm/preempt.h>
#include <asm/irqflags.h>
#include <quarn/cpumask.h>
#include <quarn/llist.h>
#include <quarn/stop_machine.h>
#include <quarn/sched/topology.h>
#include <quarn/sched/isolation.h>
#include "uclamp.h"

/* --- queue and wake flags -------------------------------------------------------------------- */
#define ENQUEUE_WAKEUP   0x01
#define ENQUEUE_RESTORE  0x02
#define ENQUEUE_MOVE     0x04
#define ENQUEUE_NOCLOCK  0x08
#define ENQUEUE_HEAD     0x10
#define ENQUEUE_REPLENISH 0x20
#define ENQUEUE_MIGRATED 0x40

#define DEQUEUE_SLEEP    0x01
#define DEQUEUE_SAVE     0x02
#define DEQUEUE_MOVE     0x04
#define DEQUEUE_NOCLOCK  0x08

#define WF_SYNC     0x01
#define WF_FORK     0x02
#define WF_MIGRATED 0x04

#define SD_BALANCE_EXEC 0x04
#define SD_BALANCE_FORK 0x08
#define SD_BALANCE_WAKE 0x10

#define TASK_ON_RQ_QUEUED    1
#define TASK_ON_RQ_MIGRATING 2

/* clock_update_flags */
#define RQCF_REQ_SKIP 0x01
#define RQCF_ACT_SKIP 0x02
#define RQCF_UPDATED  0x04

/* Weights carry ten extra fractional bits. */
#define SCHED_FIXEDPOINT_SHIFT 10
#define NICE_0_LOAD_SHIFT (SCHED_FIXEDPOINT_SHIFT + SCHED_FIXEDPOINT_SHIFT)
#define NICE_0_LOAD (1UL << NICE_0_LOAD_SHIFT)
#define WEIGHT_IDLEPRIO 3
#define WMULT_IDLEPRIO 1431655765
#define WMULT_CONST (~0U)
#define WMULT_SHIFT 32
#define scale_load(w) ((unsigned long)(w) << SCHED_FIXEDPOINT_SHIFT)
#define scale_load_down(w)                                                  \
	({                                                                  \
		unsigned long __w = (w);                                    \
		if (__w)                                                    \
			__w = __w >> SCHED_FIXEDPOINT_SHIFT > 2UL ? __w >> SCHED_FIXEDPOINT_SHIFT : 2UL; \
		__w;                                                        \
	})

extern const int sched_prio_to_weight[40];
extern const u32 sched_prio_to_wmult[40];

/* --- features -------------------------------------------------------------------------------- */
enum {
	__SCHED_FEAT_GENTLE_FAIR_SLEEPERS,
	__SCHED_FEAT_START_DEBIT,
	__SCHED_FEAT_NEXT_BUDDY,
	__SCHED_FEAT_LAST_BUDDY,
	__SCHED_FEAT_CACHE_HOT_BUDDY,
	__SCHED_FEAT_WAKEUP_PREEMPTION,
	__SCHED_FEAT_HRTICK,
	__SCHED_FEAT_DOUBLE_TICK,
	__SCHED_FEAT_NONTASK_CAPACITY,
	__SCHED_FEAT_TTWU_QUEUE,
	__SCHED_FEAT_SIS_AVG_CPU,
	__SCHED_FEAT_SIS_PROP,
	__SCHED_FEAT_WARN_DOUBLE_CLOCK,
	__SCHED_FEAT_RT_PUSH_IPI,
	__SCHED_FEAT_RT_RUNTIME_SHARE,
	__SCHED_FEAT_LB_MIN,
	__SCHED_FEAT_ATTACH_AGE_LOAD,
	__SCHED_FEAT_WA_IDLE,
	__SCHED_FEAT_WA_WEIGHT,
	__SCHED_FEAT_WA_BIAS,
	__SCHED_FEAT_UTIL_EST,
	__SCHED_FEAT_NR,
};
extern unsigned int sysctl_sched_features;
extern const char *const sched_feat_names[__SCHED_FEAT_NR];
#define sched_feat(x) (!!(sysctl_sched_features & (1U << __SCHED_FEAT_##x)))

/* --- fair queue ------------------------------------------------------------------------------ */
struct rq;
struct root_domain;
struct sched_domain;

struct cfs_rq {
	struct load_weight load;
	unsigned long runnable_weight;
	unsigned int nr_running;
	unsigned int h_nr_running;
	unsigned int idle_h_nr_running;
	u64 exec_clock;
	u64 min_vruntime;
	struct rb_root_cached tasks_timeline;
	struct sched_entity *curr;
	struct sched_entity *next;
	struct sched_entity *last;
	struct sched_entity *skip;
	unsigned int nr_spread_over;
	struct sched_avg avg;
	struct rq *rq;
	int on_list;
	struct list_head leaf_cfs_rq_list;
	struct task_group *tg;

	/* --- load tracking --- */
	struct {
		raw_spinlock_t lock; /* removals come without the run-queue lock */
		int nr;
		unsigned long load_avg;
		unsigned long util_avg;
		unsigned long runnable_sum;
	} removed;
	unsigned long tg_load_avg_contrib;
	long propagate;
	long prop_runnable_sum;
	unsigned long h_load;
	u64 last_h_load_update;
};

/* --- real-time and deadline queues ------------------------------------------------------------- */

/* One FIFO list per real-time priority; bit MAX_RT_PRIO is always set as the search delimiter. */
struct rt_prio_array {
	DECLARE_BITMAP(bitmap, MAX_RT_PRIO + 1);
	struct list_head queue[MAX_RT_PRIO];
};

/* A CPU's real-time tasks. Guarded by the run-queue lock; the bandwidth fields by rt_runtime_lock. */
struct rt_rq {
	struct rt_prio_array active;
	unsigned int rt_nr_running;
	unsigned int rr_nr_running;
	struct {
		int curr; /* most urgent queued priority, MAX_RT_PRIO when none */
		int next; /* most urgent pushable priority */
	} highest_prio;
	unsigned long rt_nr_migratory;
	unsigned long rt_nr_total;
	int overloaded;
	struct plist_head pushable_tasks;
	int rt_queued; /* rt_nr_running is counted in rq->nr_running */
	int rt_throttled;
	u64 rt_time;
	u64 rt_runtime;
	raw_spinlock_t rt_runtime_lock; /* nests inside the run-queue lock */
};

/* A CPU's deadline tasks, ordered by absolute deadline. Guarded by the run-queue lock. */
struct dl_rq {
	struct rb_root_cached root;
	unsigned long dl_nr_running;
	struct {
		u64 curr; /* earliest queued deadline, 0 when none */
		u64 next; /* earliest pushable deadline */
	} earliest_dl;
	unsigned long dl_nr_migratory;
	int overloaded;
	struct rb_root_cached pushable_dl_tasks_root;
	u64 running_bw; /* bandwidth of the active tasks */
	u64 this_bw;    /* bandwidth of every deadline task assigned here */
	u64 extra_bw;   /* unreserved share, used by reclaiming tasks */
	u64 bw_ratio;   /* inverse of the global real-time limit, 8 fractional bits */
};

/* --- run queue ------------------------------------------------------------------------------- */
struct rq {
	raw_spinlock_t lock;
	unsigned int nr_running; /* guarded by lock, like everything below unless said */
	unsigned long nr_load_updates;
	u64 nr_switches;
	struct cfs_rq cfs;
	struct rt_rq rt;
	struct dl_rq dl;
	struct list_head leaf_cfs_rq_list;
	struct list_head *tmp_alone_branch;
	unsigned long nr_uninterruptible;
	struct task_struct *curr;
	struct task_struct *idle;
	struct task_struct *stop;
	unsigned long next_balance;
	struct mm_struct *prev_mm;
	unsigned int clock_update_flags;
	u64 clock;
	u64 clock_task;
	u64 clock_pelt;
	atomic_t nr_iowait; /* changed without the lock */
	struct callback_head *balance_callback;
	unsigned char idle_balance;
	int cpu;
	int online;
	struct list_head cfs_tasks;
	u64 idle_stamp;
	u64 avg_idle;
	u64 max_idle_balance_cost;
	struct sched_info rq_sched_info;
	unsigned long long rq_cpu_time;
	unsigned int yld_count;
	unsigned int sched_count;
	unsigned int sched_goidle;
	unsigned int ttwu_count;
	unsigned int ttwu_local;
	struct llist_head wake_list; /* pushed by any CPU, drained by the owner */
	void *idle_state;

	/* --- multi-CPU: domains, capacity, balancing (guarded by lock unless said) --- */
	struct root_domain *rd;
	struct sched_domain *sd; /* lowest domain of this CPU, read under RCU */
	unsigned long cpu_capacity;
	unsigned long cpu_capacity_orig;
	unsigned char active_balance;
	int push_cpu;
	struct cpu_stop_work active_balance_work;
	unsigned long misfit_task_load;
	unsigned long last_load_update_tick;
	unsigned long last_blocked_load_update_tick;
	unsigned int has_blocked_load;
	atomic_t nohz_flags; /* changed without the lock */
	unsigned long nohz_tick_stopped;
	unsigned long calc_load_update;
	long calc_load_active;
	u64 lost_idle_time;
	struct sched_avg avg_rt;
	struct sched_avg avg_dl;

	/* --- utilisation clamps, membarrier, steal time --- */
	struct uclamp_rq uclamp[UCLAMP_CNT];
	unsigned int uclamp_flags;
	int membarrier_state; /* of the address space curr uses; read by other CPUs without the lock */
	u64 prev_steal_time;
};

DECLARE_PER_CPU(struct rq, runqueues);
#define cpu_rq(cpu) (&per_cpu(runqueues, (cpu)))
#define this_rq() this_cpu_ptr(&runqueues)
#define task_rq(p) cpu_rq(task_cpu(p))
#define cpu_curr(cpu) (cpu_rq(cpu)->curr)

static inline int cpu_of(struct rq *rq) { return rq->cpu; }

/* Carried on the caller's stack while a run queue is locked. */
struct rq_flags {
	unsigned long flags;
	unsigned int clock_update_flags;
};

static inline void rq_pin_lock(struct rq *rq, struct rq_flags *rf)
{
	rq->clock_update_flags &= (RQCF_REQ_SKIP | RQCF_ACT_SKIP);
	rf->clock_update_flags = 0;
}
static inline void rq_unpin_lock(struct rq *rq, struct rq_flags *rf)
{
	if (rq->clock_update_flags > RQCF_ACT_SKIP)
		rf->clock_update_flags = RQCF_UPDATED;
}
static inline void rq_repin_lock(struct rq *rq, struct rq_flags *rf)
{
	rq->clock_update_flags |= rf->clock_update_flags;
}

static inline void rq_lock(struct rq *rq, struct rq_flags *rf)
{
	raw_spin_lock(&rq->lock);
	rq_pin_lock(rq, rf);
}
static inline void rq_unlock(struct rq *rq, struct rq_flags *rf)
{
	rq_unpin_lock(rq, rf);
	raw_spin_unlock(&rq->lock);
}
static inline void rq_lock_irqsave(struct rq *rq, struct rq_flags *rf)
{
	raw_spin_lock_irqsave(&rq->lock, rf->flags);
	rq_pin_lock(rq, rf);
}
static inline void rq_unlock_irqrestore(struct rq *rq, struct rq_flags *rf)
{
	rq_unpin_lock(rq, rf);
	raw_spin_unlock_irqrestore(&rq->lock, rf->flags);
}

struct rq *__task_rq_lock(struct task_struct *p, struct rq_flags *rf);
struct rq *task_rq_lock(struct task_struct *p, struct rq_flags *rf);
static inline void __task_rq_unlock(struct rq *rq, struct rq_flags *rf)
{
	rq_unpin_lock(rq, rf);
	raw_spin_unlock(&rq->lock);
}
static inline void task_rq_unlock(struct rq *rq, struct task_struct *p, struct rq_flags *rf)
{
	rq_unpin_lock(rq, rf);
	raw_spin_unlock(&rq->lock);
	raw_spin_unlock_irqrestore(&p->pi_lock, rf->flags);
}

void update_rq_clock(struct rq *rq);
u64 rq_clock(struct rq *rq);
u64 rq_clock_task(struct rq *rq);
static inline void rq_clock_skip_update(struct rq *rq) { rq->clock_update_flags |= RQCF_REQ_SKIP; }

/* --- classes --------------------------------------------------------------------------------- */
struct sched_class {
	const struct sched_class *next;
	int uclamp_enabled;
	void (*enqueue_task)(struct rq *rq, struct task_struct *p, int flags);
	void (*dequeue_task)(struct rq *rq, struct task_struct *p, int flags);
	void (*yield_task)(struct rq *rq);
	bool (*yield_to_task)(struct rq *rq, struct task_struct *p, bool preempt);
	void (*check_preempt_curr)(struct rq *rq, struct task_struct *p, int flags);
	struct task_struct *(*pick_next_task)(struct rq *rq, struct task_struct *prev, struct rq_flags *rf);
	void (*put_prev_task)(struct rq *rq, struct task_struct *p);
	void (*set_next_task)(struct rq *rq, struct task_struct *p, bool first);
	int (*balance)(struct rq *rq, struct task_struct *prev, struct rq_flags *rf);
	int (*select_task_rq)(struct task_struct *p, int task_cpu, int sd_flag, int flags);
	void (*migrate_task_rq)(struct task_struct *p, int new_cpu);
	void (*task_woken)(struct rq *this_rq, struct task_struct *task);
	void (*set_cpus_allowed)(struct task_struct *p, const struct cpumask *newmask);
	void (*rq_online)(struct rq *rq);
	void (*rq_offline)(struct rq *rq);
	void (*task_tick)(struct rq *rq, struct task_struct *p, int queued);
	void (*task_fork)(struct task_struct *p);
	void (*task_dead)(struct task_struct *p);
	void (*switched_from)(struct rq *this_rq, struct task_struct *task);
	void (*switched_to)(struct rq *this_rq, struct task_struct *task);
	void (*prio_changed)(struct rq *this_rq, struct task_struct *task, int oldprio);
	unsigned int (*get_rr_interval)(struct rq *rq, struct task_struct *task);
	void (*update_curr)(struct rq *rq);
	void (*task_change_group)(struct task_struct *p, int type);
};

extern const struct sched_class stop_sched_class;
extern const struct sched_class dl_sched_class;
extern const struct sched_class rt_sched_class;
extern const struct sched_class fair_sched_class;
extern const struct sched_class idle_sched_class;

#define sched_class_highest (&stop_sched_class)
#define for_class_range(class, _from, _to) for (class = (_from); class != (_to); class = class->next)
#define for_each_class(class) for_class_range(class, sched_class_highest, nullptr)

/* Returned by a class's pick when a higher class got work meanwhile. */
#define RETRY_TASK ((struct task_struct *)-1UL)

static inline void put_prev_task(struct rq *rq, struct task_struct *prev)
{
	WARN_ON_ONCE(rq->curr != prev);
	prev->sched_class->put_prev_task(rq, prev);
}
static inline void set_next_task(struct rq *rq, struct task_struct *next)
{
	WARN_ON_ONCE(rq->curr != next);
	next->sched_class->set_next_task(rq, next, false);
}

static inline int task_has_idle_policy(const struct task_struct *p) { return p->policy == SCHED_IDLE; }
static inline int task_on_rq_queued(const struct task_struct *p) { return p->on_rq == TASK_ON_RQ_QUEUED; }
static inline int task_on_rq_migrating(const struct task_struct *p) { return READ_ONCE(p->on_rq) == TASK_ON_RQ_MIGRATING; }
static inline int task_running(struct rq *rq, const struct task_struct *p) { return p->on_cpu; }
static inline bool task_contributes_to_load(const struct task_struct *p)
{
	return (p->state & TASK_UNINTERRUPTIBLE) && !(p->flags & PF_FROZEN) && !(p->state & TASK_NOLOAD);
}

static inline void add_nr_running(struct rq *rq, unsigned count) { rq->nr_running += count; }
static inline void sub_nr_running(struct rq *rq, unsigned count) { rq->nr_running -= count; }

/* --- core services used by the classes ------------------------------------------------------- */
void resched_curr(struct rq *rq);
void check_preempt_curr(struct rq *rq, struct task_struct *p, int flags);
void activate_task(struct rq *rq, struct task_struct *p, int flags);
void deactivate_task(struct rq *rq, struct task_struct *p, int flags);
void set_load_weight(struct task_struct *p, bool update_load);
void __set_task_cpu(struct task_struct *p, unsigned int cpu);
void set_cpus_allowed_common(struct task_struct *p, const struct cpumask *new_mask);
void balance_callback(struct rq *rq);
struct task_struct *pick_next_task_idle(struct rq *rq);

/* --- fair class -------------------------------------------------------------------------------- */
extern unsigned int sysctl_sched_latency;
extern unsigned int sysctl_sched_min_granularity;
extern unsigned int sysctl_sched_wakeup_granularity;
extern unsigned int sysctl_sched_tunable_scaling;
extern unsigned int sysctl_sched_child_runs_first;
extern unsigned int sysctl_sched_migration_cost;
extern unsigned int sysctl_sched_nr_migrate;
extern unsigned int normalized_sysctl_sched_latency;
extern unsigned int normalized_sysctl_sched_min_granularity;
extern unsigned int normalized_sysctl_sched_wakeup_granularity;
extern unsigned int sched_nr_latency;

void init_cfs_rq(struct cfs_rq *cfs_rq);
void sched_init_granularity(void);
void update_sysctl(void);
u64 __calc_delta(u64 delta_exec, unsigned long weight, struct load_weight *lw);
u64 calc_delta_fair(u64 delta, struct sched_entity *se);
u64 sched_slice(struct cfs_rq *cfs_rq, struct sched_entity *se);
u64 __sched_period(unsigned long nr_running);
void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int initial);
struct sched_entity *__pick_first_entity(struct cfs_rq *cfs_rq);
struct sched_entity *__pick_last_entity(struct cfs_rq *cfs_rq);
int wakeup_preempt_entity(struct sched_entity *curr, struct sched_entity *se);
void reweight_task(struct task_struct *p, int prio);
void init_entity_runnable_average(struct sched_entity *se);
void post_init_entity_util_avg(struct task_struct *p);
void set_task_rq_fair(struct sched_entity *se, struct cfs_rq *prev, struct cfs_rq *next);

/* --- clock ----------------------------------------------------------------------------------- */
u64 sched_clock_cpu(int cpu);
void sched_clock_tick(void);

/* --- RCU hook of the schedule path ----------------------------------------------------------- */
void rcu_note_context_switch(bool preempt);

/* Hooks of subsystems that are not built (no-ops their owners replace). */
void wq_worker_sleeping(struct task_struct *task);
void wq_worker_running(struct task_struct *task);
void calc_global_load_tick(struct rq *this_rq);
/* Load average: publish a CPU's count change (less adjust); fold a CPU without a tick; hand over at unplug. */
long calc_load_fold_active(struct rq *this_rq, long adjust);
void calc_load_nohz_remote(struct rq *rq);
void calc_load_migrate(struct rq *rq);
void trigger_load_balance(struct rq *rq);
void smp_send_reschedule(int cpu);
void kprobe_flush_task(struct task_struct *tk);

/* --- multi-CPU: root domains, domains, migration and balancing --------------------------------- */

/* Admission account of a set of CPUs scheduled together. Guarded by lock. */
struct dl_bw {
	raw_spinlock_t lock;
	u64 bw;
	u64 total_bw;
};

#include <quarn/irq_work.h>
#include "cpupri.h"
#include "cpudeadline.h"

/* CPUs that balance among themselves; each exclusive partition has one. */
struct root_domain {
	atomic_t refcount;
	cpumask_t span;   /* CPUs attached to this domain */
	cpumask_t online; /* of those, the ones whose run queue is online */
	int overload;     /* some CPU has more than one runnable task */
	int overutilized;
	unsigned long max_cpu_capacity;
	struct rcu_head rcu;

	/* Deadline tasks: overloaded CPUs (mask first, then count), admission account, CPU heap. */
	cpumask_t dlo_mask;
	atomic_t dlo_count;
	struct dl_bw dl_bw;
	struct cpudl cpudl;

	/* Real-time tasks: overloaded CPUs and the push chain that visits them (rto_lock). */
	struct irq_work rto_push_work;
	raw_spinlock_t rto_lock;
	int rto_loop;
	int rto_cpu; /* where the chain is, -1 when none runs */
	atomic_t rto_loop_next;
	atomic_t rto_loop_start;
	cpumask_t rto_mask;
	atomic_t rto_count;
	struct cpupri cpupri;
};
/*
 * The real-time and deadline state of a root domain: set up on a zeroed record (0 or -ENOMEM,
 * nothing left allocated on failure; a second call on a set-up record does nothing) and
 * released before the record is freed.
 */
int sched_rt_dl_init_root_domain(struct root_domain *rd);
void sched_rt_dl_free_root_domain(struct root_domain *rd);
/* A reference that keeps a root domain alive (the real-time push chain holds one). */
void sched_get_rd(struct root_domain *rd);
void sched_put_rd(struct root_domain *rd);
/* The CPU of mask nearest to cpu by its wake-affine domains, preferring cpu and then this CPU. */
int sched_nearest_cpu_in(const struct cpumask *mask, int cpu);
extern struct root_domain def_root_domain;
struct mutex;
extern struct mutex sched_domains_mutex;

void rq_attach_root(struct rq *rq, struct root_domain *rd);
void init_defrootdomain(void);
void set_rq_online(struct rq *rq);
void set_rq_offline(struct rq *rq);
bool cpus_share_cache(int this_cpu, int that_cpu);

struct rq *move_queued_task(struct rq *rq, struct rq_flags *rf, struct task_struct *p, int new_cpu);
void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask);
int __set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask, bool check);
int select_fallback_rq(int cpu, struct task_struct *p);
bool is_cpu_allowed(struct task_struct *p, int cpu);
void sched_ttwu_pending(void);
int migrate_task_to(struct task_struct *p, int target_cpu);
int migrate_swap(struct task_struct *cur, struct task_struct *p, int target_cpu, int curr_cpu);

/* Both locks of a pair of run queues, lower address first; interrupts must be off. */
void double_rq_lock(struct rq *rq1, struct rq *rq2);
void double_rq_unlock(struct rq *rq1, struct rq *rq2);

/*
 * Takes `other`'s lock while holding this_rq's, lower address first: returns 1 when this_rq's
 * lock had to be dropped meanwhile (the caller then re-checks what it saw). The real-time and
 * deadline push and pull paths use it.
 */
static inline int double_lock_balance(struct rq *this_rq, struct rq *other)
{
	if (likely(raw_spin_trylock(&other->lock)))
		return 0;
	if (other < this_rq) {
		raw_spin_unlock(&this_rq->lock);
		raw_spin_lock(&other->lock);
		raw_spin_lock(&this_rq->lock);
		return 1;
	}
	raw_spin_lock(&other->lock);
	return 0;
}

static inline void double_unlock_balance(struct rq *, struct rq *other)
{
	raw_spin_unlock(&other->lock);
}

/* Runs `func` once the run queue's lock is about to be dropped; at most once per head. */
static inline void queue_balance_callback(struct rq *rq, struct callback_head *head,
					  void (*func)(struct rq *rq))
{
	if (unlikely(head->next || rq->balance_callback == head))
		return;
	head->func = (void (*)(struct callback_head *))func;
	head->next = rq->balance_callback;
	rq->balance_callback = head;
}

/*
 * The root domain's overload marks (real-time: rto_mask/rto_count, deadline: dlo_mask/dlo_count)
 * that pullers scan. Pullers read the count first, then the mask, so a mark publishes the mask
 * first. Offline run queues are never marked.
 */
static inline void rd_set_overload(struct rq *rq, cpumask_t *mask, atomic_t *count)
{
	if (!rq->online)
		return;
	cpumask_set_cpu((unsigned int)rq->cpu, mask);
	smp_wmb();
	atomic_inc(count);
}

static inline void rd_clear_overload(struct rq *rq, cpumask_t *mask, atomic_t *count)
{
	if (!rq->online)
		return;
	atomic_dec(count);
	cpumask_clear_cpu((unsigned int)rq->cpu, mask);
}

/* Sets or clears a class's overload mark when `overloaded_now` differs from the recorded state. */
template <typename Flag>
static inline void rd_update_overload(struct rq *rq, Flag *overloaded, bool overloaded_now,
				      cpumask_t *mask, atomic_t *count)
{
	if (overloaded_now && !*overloaded) {
		rd_set_overload(rq, mask, count);
		*overloaded = 1;
	} else if (!overloaded_now && *overloaded) {
		rd_clear_overload(rq, mask, count);
		*overloaded = 0;
	}
}

/* Fair-class balancing entry points. */
void init_sched_fair_class(void);
void update_max_interval(void);
void nohz_balance_exit_idle(struct rq *rq);
int newidle_balance(struct rq *this_rq, struct rq_flags *rf);
extern bool sched_smp_initialized;

/* --- real-time and deadline classes ------------------------------------------------------------ */
#include <quarn/sched/prio.h>
#include <quarn/sched/rt.h>
#include <quarn/sched/deadline.h>

#define BW_SHIFT 20
#define BW_UNIT (1ULL << BW_SHIFT)
#define RATIO_SHIFT 8
#define RUNTIME_INF ((u64)~0ULL)
#define MAX_BW_BITS (64 - BW_SHIFT)
#define MAX_BW ((1ULL << MAX_BW_BITS) - 1)

/* Bandwidth as a fraction of a CPU with BW_SHIFT fractional bits. */
unsigned long to_ratio(u64 period, u64 runtime);

static inline int rt_policy_of(const struct task_struct *p) { return (int)p->policy; }
static inline bool task_has_rt_policy(const struct task_struct *p) { return rt_policy((int)p->policy); }
static inline bool task_has_dl_policy(const struct task_struct *p) { return dl_policy((int)p->policy); }
static inline bool dl_entity_is_special(const struct sched_dl_entity *dl_se)
{
	return dl_se->flags & ATTR_FLAG_GOVERNOR_THREAD;
}
static inline bool dl_entity_preempt(const struct sched_dl_entity *a, const struct sched_dl_entity *b)
{
	return dl_entity_is_special(a) || dl_time_before(a->deadline, b->deadline);
}

/* Global real-time bandwidth: one runtime per period for every CPU. */
struct rt_bandwidth {
	raw_spinlock_t rt_runtime_lock;
	ktime_t rt_period;
	u64 rt_runtime;
	struct hrtimer rt_period_timer;
	unsigned int rt_period_active;
};
extern struct rt_bandwidth def_rt_bandwidth;
extern unsigned int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
extern int sysctl_sched_rr_timeslice;

struct dl_bandwidth {
	raw_spinlock_t dl_runtime_lock;
	u64 dl_runtime;
	u64 dl_period;
};
extern struct dl_bandwidth def_dl_bandwidth;

static inline u64 global_rt_period(void) { return (u64)sysctl_sched_rt_period * 1000ULL; }
static inline u64 global_rt_runtime(void)
{
	if (sysctl_sched_rt_runtime < 0)
		return RUNTIME_INF;
	return (u64)sysctl_sched_rt_runtime * 1000ULL;
}
static inline bool rt_bandwidth_enabled(void) { return sysctl_sched_rt_runtime >= 0; }

void init_rt_rq(struct rt_rq *rt_rq);
void init_dl_rq(struct dl_rq *dl_rq);
void init_dl_rq_bw_ratio(struct dl_rq *dl_rq);
void init_rt_bandwidth(struct rt_bandwidth *rt_b, u64 period, u64 runtime);
void init_dl_bandwidth(struct dl_bandwidth *dl_b, u64 period, u64 runtime);
void init_dl_bw(struct dl_bw *dl_b);
void init_sched_rt_class(void);
void init_sched_dl_class(void);
/* Initialises the real-time and deadline state of every run queue once (idempotent). */
void sched_rt_dl_init(void);
bool sched_rt_bandwidth_account(struct rt_rq *rt_rq);
/* The bodies of the "sched_rt_period_us"/"sched_rt_runtime_us" and "sched_rr_timeslice_ms" writes. */
int sched_rt_set_bandwidth(unsigned int period_us, int runtime_us);
void sched_rr_set_timeslice(int ms);
void update_curr_rt(struct rq *rq);

void init_dl_task_timer(struct sched_dl_entity *dl_se);
/* Clean deadline state and idle timers for a task about to enter the class without bandwidth. */
void dl_task_prepare(struct task_struct *p);
void init_dl_inactive_task_timer(struct sched_dl_entity *dl_se);
void __setparam_dl(struct task_struct *p, const struct sched_attr *attr);
void __getparam_dl(struct task_struct *p, struct sched_attr *attr);
bool __checkparam_dl(const struct sched_attr *attr);
bool dl_param_changed(struct task_struct *p, const struct sched_attr *attr);
void __dl_clear_params(struct task_struct *p);
int sched_dl_overflow(struct task_struct *p, int policy, const struct sched_attr *attr);
int sched_dl_global_validate(void);
void sched_dl_do_global(void);
bool dl_cpu_busy(unsigned int cpu);
int dl_task_can_attach(struct task_struct *p, const struct cpumask *cs_cpus_allowed);
int dl_cpuset_cpumask_can_shrink(const struct cpumask *cur, const struct cpumask *trial);
/* Rebuilding root domains: forget a domain's total, then account each deadline task again. */
void dl_clear_root_domain(struct root_domain *rd);
void dl_add_task_root_domain(struct task_struct *p);
/* The admission account of the CPUs `cpu` is scheduled with. */
struct dl_bw *dl_bw_of(int cpu);
int dl_bw_cpus(int cpu);
/* Bit 0 of a stored utilisation estimate: the task's averages have not changed since. */
#define UTIL_AVG_UNCHANGED 0x1

static inline u64 rq_clock_pelt(struct rq *rq) { return rq->clock_pelt - rq->lost_idle_time; }

static inline int task_current(struct rq *rq, const struct task_struct *p) { return rq->curr == p; }

/* nohz_flags bits: a balance kick of the idle CPUs, and only a refresh of their blocked load. */
#define NOHZ_BALANCE_KICK_BIT 0
#define NOHZ_STATS_KICK_BIT   1
#define NOHZ_BALANCE_KICK (1 << NOHZ_BALANCE_KICK_BIT)
#define NOHZ_STATS_KICK   (1 << NOHZ_STATS_KICK_BIT)
#define NOHZ_KICK_MASK    (NOHZ_BALANCE_KICK | NOHZ_STATS_KICK)
bool got_nohz_idle_kick(void);
void nohz_run_idle_kick(void);

/* Domain set-up at boot and after activation changes (topology.cpp). */
void sched_init_domains_boot(void);
void sched_domains_rebuild_active(void);

/* Permission and limit checks of the policy code (stand-ins until credentials and limits exist). */
bool sched_capable_priority(void);
unsigned long sched_task_rlimit(const struct task_struct *p, unsigned int limit);
