/*
 * Sleepable RCU: readers of a domain may block inside their sections; each domain (an
 * srcu_struct) has its own grace periods, so slow readers of one never delay another.
 * A reader bumps a per-CPU lock counter of one of two slots on entry and the unlock counter
 * of the same slot on exit; a grace period flips the slot and waits until the old slot drains.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/spinlock.h>
#include <quarn/mutex.h>
#include <quarn/completion.h>
#include <quarn/percpu.h>
#include <quarn/timer.h>
#include <quarn/workqueue.h>
#include <quarn/rcupdate.h>
#include <quarn/rcu_segcblist.h>

#define SRCU_NUM_NODES 521 /* the tree-RCU geometry for the largest CPU count */

struct srcu_struct;

struct srcu_data {
	unsigned long srcu_lock_count[2];
	unsigned long srcu_unlock_count[2];
	spinlock_t lock __aligned(64); /* guards the fields below */
	struct rcu_segcblist srcu_cblist;
	unsigned long srcu_gp_seq_needed;
	unsigned long srcu_gp_seq_needed_exp;
	bool srcu_cblist_invoking;
	struct timer_list delay_work; /* queues `work` on this CPU when it fires */
	struct work_struct work;      /* runs srcu_invoke_callbacks for this CPU */
	struct rcu_head srcu_barrier_head;
	struct srcu_node *mynode;
	unsigned long grpmask;
	int cpu;
	struct srcu_struct *ssp;
} __aligned(64);

struct srcu_node {
	spinlock_t lock;
	unsigned long srcu_have_cbs[4];
	unsigned long srcu_data_have_cbs[4];
	unsigned long srcu_gp_seq_needed_exp;
	struct srcu_node *srcu_parent;
	int grplo;
	int grphi;
};

struct srcu_struct {
	struct srcu_node node[SRCU_NUM_NODES];
	struct srcu_node *level[4];
	struct mutex srcu_cb_mutex;
	spinlock_t lock; /* guards the grace-period fields */
	struct mutex srcu_gp_mutex;
	unsigned int srcu_idx;
	unsigned long srcu_gp_seq;
	unsigned long srcu_gp_seq_needed;
	unsigned long srcu_gp_seq_needed_exp;
	u64 srcu_last_gp_end;
	struct srcu_data *sda; /* per-CPU */
	unsigned long srcu_barrier_seq;
	struct mutex srcu_barrier_mutex;
	struct completion srcu_barrier_completion;
	atomic_t srcu_barrier_cpu_cnt;
	struct delayed_work work; /* runs the grace-period state machine (process_srcu) */
};

/* Static image: not yet initialised (state bits of srcu_gp_seq_needed set). */
#define __SRCU_STRUCT_INIT(name, pcpu_name)                                                    \
	{                                                                                      \
		.node = {}, .level = {},                                                       \
		.srcu_cb_mutex = __MUTEX_INITIALIZER(name.srcu_cb_mutex),                      \
		.lock = __SPIN_LOCK_UNLOCKED(name.lock),                                       \
		.srcu_gp_mutex = __MUTEX_INITIALIZER(name.srcu_gp_mutex), .srcu_idx = 0,       \
		.srcu_gp_seq = 0, .srcu_gp_seq_needed = ~0UL, .srcu_gp_seq_needed_exp = 0,     \
		.srcu_last_gp_end = 0, .sda = &pcpu_name, .srcu_barrier_seq = 0,               \
		.srcu_barrier_mutex = __MUTEX_INITIALIZER(name.srcu_barrier_mutex),            \
		.srcu_barrier_completion = {}, .srcu_barrier_cpu_cnt = ATOMIC_INIT(0),         \
		.work = __DELAYED_WORK_INITIALIZER(name.work, nullptr, 0),                     \
	}

#define __DEFINE_SRCU(name, is_static)                                                         \
	static DEFINE_PER_CPU(struct srcu_data, name##_srcu_data);                             \
	is_static struct srcu_struct name = __SRCU_STRUCT_INIT(name, name##_srcu_data)
#define DEFINE_SRCU(name) __DEFINE_SRCU(name, /* not static */)
#define DEFINE_STATIC_SRCU(name) __DEFINE_SRCU(name, static)

[[nodiscard]] int init_srcu_struct(struct srcu_struct *ssp);
void cleanup_srcu_struct(struct srcu_struct *ssp);
int __srcu_read_lock(struct srcu_struct *ssp);
void __srcu_read_unlock(struct srcu_struct *ssp, int idx);
void call_srcu(struct srcu_struct *ssp, struct rcu_head *head, rcu_callback_t func);
void synchronize_srcu(struct srcu_struct *ssp);
void synchronize_srcu_expedited(struct srcu_struct *ssp);
void srcu_barrier(struct srcu_struct *ssp);
unsigned long srcu_batches_completed(struct srcu_struct *ssp);
void srcutorture_get_gp_data(int test_type, struct srcu_struct *ssp, int *flags, unsigned long *gp_seq);
void srcu_torture_stats_print(struct srcu_struct *ssp, const char *tt, const char *tf);

static inline int srcu_read_lock(struct srcu_struct *ssp) { return __srcu_read_lock(ssp); }
static inline void srcu_read_unlock(struct srcu_struct *ssp, int idx) { __srcu_read_unlock(ssp, idx); }
#define srcu_dereference(p, ssp) READ_ONCE(p)
#define srcu_dereference_check(p, ssp, c) READ_ONCE(p)
