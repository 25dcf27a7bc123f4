/* Tree RCU's state: the global rcu_state, its node tree and the per-CPU rcu_data. */
#pragma once
#include <quarn/types.h>
#include <quarn/spinlock.h>
#include <quarn/swait.h>
#include <quarn/mutex.h>
#include <quarn/completion.h>
#include <quarn/irq_work.h>
#include <quarn/percpu.h>
#include <quarn/list.h>
#include <quarn/rcu_segcblist.h>
#include "rcu.h"

struct rcu_node {
	raw_spinlock_t lock; /* guards every field below unless noted; taken with interrupts off */
	unsigned long gp_seq;
	unsigned long gp_seq_needed;
	unsigned long completedqs;
	unsigned long qsmask;
	unsigned long rcu_gp_init_mask;
	unsigned long qsmaskinit;
	unsigned long qsmaskinitnext;
	unsigned long expmask;
	unsigned long expmaskinit;
	unsigned long expmaskinitnext;
	unsigned long ffmask;
	unsigned long grpmask;
	int grplo;
	int grphi;
	u8 grpnum;
	u8 level;
	bool wait_blkd_tasks;
	struct rcu_node *parent;
	struct list_head blkd_tasks;
	struct list_head *gp_tasks;
	struct list_head *exp_tasks;
	raw_spinlock_t fqslock __aligned(64);
	spinlock_t exp_lock __aligned(64); /* guards exp_seq_rq */
	unsigned long exp_seq_rq;
	struct swait_queue_head exp_wq[4];
} __aligned(64);

union rcu_noqs {
	struct {
		u8 norm;
		u8 exp;
	} b;
	u16 s;
};

struct rcu_data {
	unsigned long gp_seq;
	unsigned long gp_seq_needed;
	union rcu_noqs cpu_no_qs;
	bool core_needs_qs;
	bool beenonline;
	bool gpwrap;
	bool exp_deferred_qs;
	struct rcu_node *mynode;
	unsigned long grpmask;
	unsigned long ticks_this_gp;

	struct rcu_segcblist cblist;
	long qlen_last_fqs_check;
	unsigned long n_force_qs_snap;
	long blimit;

	int dynticks_snap;
	long dynticks_nesting;
	long dynticks_nmi_nesting;
	atomic_t dynticks;
	bool rcu_need_heavy_qs;
	bool rcu_urgent_qs;

	struct rcu_head barrier_head;
	int exp_dynticks_snap;

	unsigned int softirq_snap;
	struct irq_work rcu_iw;
	bool rcu_iw_pending;
	unsigned long rcu_iw_gp_seq;
	unsigned long rcu_ofl_gp_seq;
	short rcu_ofl_gp_flags;
	unsigned long rcu_onl_gp_seq;
	short rcu_onl_gp_flags;
	unsigned long last_fqs_resched;
	int cpu;

	struct task_struct *rcu_cpu_kthread_task; /* "rcuc/%u", without the soft interrupt */
	unsigned int rcu_cpu_kthread_status;
	char rcu_cpu_has_work;
};

/* States of the per-CPU core thread. */
#define RCU_KTHREAD_RUNNING 1
#define RCU_KTHREAD_WAITING 2
#define RCU_KTHREAD_OFFCPU 3
#define RCU_KTHREAD_YIELDING 4

/* Grace-period flags and thread states. */
#define RCU_GP_FLAG_INIT 0x1
#define RCU_GP_FLAG_FQS 0x2
#define RCU_GP_IDLE 0
#define RCU_GP_WAIT_GPS 1
#define RCU_GP_DONE_GPS 2
#define RCU_GP_ONOFF 3
#define RCU_GP_INIT 4
#define RCU_GP_WAIT_FQS 5
#define RCU_GP_DOING_FQS 6
#define RCU_GP_CLEANUP 7
#define RCU_GP_CLEANED 8

struct rcu_state {
	struct rcu_node node[NUM_RCU_NODES];
	struct rcu_node *level[RCU_NUM_LVLS_MAX + 1];
	int ncpus;
	int ncpus_snap;
	u8 boost;
	unsigned long gp_seq;
	struct task_struct *gp_kthread;
	struct swait_queue_head gp_wq;
	short gp_flags;
	short gp_state;
	unsigned long gp_wake_time;
	unsigned long gp_wake_seq;

	struct mutex barrier_mutex;
	atomic_t barrier_cpu_count;
	struct completion barrier_completion;
	unsigned long barrier_sequence;

	struct mutex exp_mutex;
	struct mutex exp_wake_mutex;
	unsigned long expedited_sequence;
	atomic_t expedited_need_qs;
	struct swait_queue_head expedited_wq;

	unsigned long jiffies_force_qs;
	unsigned long jiffies_kick_kthreads;
	unsigned long n_force_qs;
	unsigned long gp_start;
	unsigned long gp_end;
	unsigned long gp_activity;
	unsigned long gp_req_activity;
	unsigned long jiffies_stall;
	unsigned long jiffies_resched;
	unsigned long n_force_qs_gpstart;
	unsigned long gp_max;
	const char *name;
	char abbr;
	raw_spinlock_t ofl_lock;
};

extern struct rcu_state rcu_state;
DECLARE_PER_CPU(struct rcu_data, rcu_data);

#define rcu_first_leaf_node() (rcu_state.level[rcu_num_lvls - 1])
#define rcu_is_leaf_node(rnp) ((rnp)->level == rcu_num_lvls - 1)
#define rcu_is_last_leaf_node(rnp) ((rnp) == &rcu_state.node[rcu_num_nodes - 1])
#define rcu_for_each_node_breadth_first(rnp) \
	for ((rnp) = &rcu_state.node[0]; (rnp) < &rcu_state.node[rcu_num_nodes]; (rnp)++)
#define rcu_for_each_leaf_node(rnp) \
	for ((rnp) = rcu_first_leaf_node(); (rnp) < &rcu_state.node[rcu_num_nodes]; (rnp)++)
#define for_each_leaf_node_possible_cpu(rnp, cpu)                                              \
	for ((cpu) = cpumask_next((rnp)->grplo - 1, cpu_possible_mask); (cpu) <= (rnp)->grphi; \
	     (cpu) = cpumask_next((cpu), cpu_possible_mask))
#define leaf_node_cpu_bit(rnp, cpu) (1UL << ((cpu) - (rnp)->grplo))

static inline bool rcu_gp_in_progress(void) { return rcu_seq_state(rcu_seq_current(&rcu_state.gp_seq)); }

/* Shared between the files of tree RCU. */
extern unsigned long jiffies_till_first_fqs;
extern unsigned long jiffies_till_next_fqs;
extern unsigned long jiffies_to_sched_qs;
extern bool rcu_kick_kthreads;
extern bool use_softirq;
void rcu_report_qs_rnp(unsigned long mask, struct rcu_node *rnp, unsigned long gps, unsigned long flags);
void rcu_gp_kthread_wake(void);
unsigned long rcu_rnp_online_cpus(struct rcu_node *rnp);
void rcu_gpnum_ovf(struct rcu_node *rnp, struct rcu_data *rdp);
int rcu_dynticks_snap(struct rcu_data *rdp);
bool rcu_dynticks_in_eqs(int snap);
bool rcu_dynticks_in_eqs_since(struct rcu_data *rdp, int snap);
void rcu_momentary_dyntick_idle(void);
bool rcu_eqs_special_set(int cpu);
void rcu_dynticks_eqs_online(void);
void rcu_exp_handler(void *unused);
void rcu_exp_need_qs(void);
void rcu_report_exp_cpu_mult(struct rcu_node *rnp, unsigned long mask, bool wake);
void rcu_report_exp_rdp(struct rcu_data *rdp);
void check_cpu_stall(struct rcu_data *rdp);
void record_gp_stall_check_time(void);
void rcu_stall_kick_kthreads(void);
bool rcu_blocking_is_gp(void);
unsigned long rcu_softirq_count(int cpu);
extern const char *const gp_state_names[];

#define rcu_get_root() (&rcu_state.node[0])

/* Forcing quiescent states: the scan of the leaves and its two per-CPU checks. */
void force_qs_rnp(int (*f)(struct rcu_data *rdp));
int dyntick_save_progress_counter(struct rcu_data *rdp);
int rcu_implicit_dynticks_qs(struct rcu_data *rdp);
