/*
 * Grace-period numbers shared by every RCU flavour: the low two bits hold the state (0 idle,
 * 1 or 2 in progress), the rest a counter. All comparisons are wrap-safe.
 */
#pragma once
#include <quarn/kernel.h>
#include <quarn/bug.h>
#include <quarn/atomic.h>
#include <quarn/rcu_segcblist.h>


#define RCU_SEQ_CTR_SHIFT 2
#define RCU_SEQ_STATE_MASK ((1UL << RCU_SEQ_CTR_SHIFT) - 1)

static inline unsigned long rcu_seq_ctr(unsigned long s) { return s >> RCU_SEQ_CTR_SHIFT; }
static inline int rcu_seq_state(unsigned long s) { return (int)(s & RCU_SEQ_STATE_MASK); }

static inline void rcu_seq_set_state(unsigned long *sp, int newstate)
{
	WRITE_ONCE(*sp, (*sp & ~RCU_SEQ_STATE_MASK) + (unsigned long)newstate);
}

static inline void rcu_seq_start(unsigned long *sp)
{
	WRITE_ONCE(*sp, *sp + 1);
	smp_mb();
	WARN_ON_ONCE(rcu_seq_state(*sp) != 1);
}

static inline unsigned long rcu_seq_endval(unsigned long *sp)
{
	return (*sp | RCU_SEQ_STATE_MASK) + 1;
}

static inline void rcu_seq_end(unsigned long *sp)
{
	smp_mb();
	WARN_ON_ONCE(!rcu_seq_state(*sp));
	WRITE_ONCE(*sp, rcu_seq_endval(sp));
}

/* The number at which a full grace period will have elapsed since now. */
static inline unsigned long rcu_seq_snap(unsigned long *sp)
{
	smp_mb();
	unsigned long s = (READ_ONCE(*sp) + 2 * RCU_SEQ_STATE_MASK + 1) & ~RCU_SEQ_STATE_MASK;
	smp_mb();
	return s;
}

static inline unsigned long rcu_seq_current(unsigned long *sp) { return READ_ONCE(*sp); }

static inline bool rcu_seq_started(unsigned long *sp, unsigned long s)
{
	return ULONG_CMP_LT((s - 1) & ~RCU_SEQ_STATE_MASK, READ_ONCE(*sp));
}

static inline bool rcu_seq_done(unsigned long *sp, unsigned long s)
{
	return ULONG_CMP_GE(READ_ONCE(*sp), s);
}

static inline bool rcu_seq_completed_gp(unsigned long old, unsigned long new_)
{
	return ULONG_CMP_LT(old, new_ & ~RCU_SEQ_STATE_MASK);
}

static inline bool rcu_seq_new_gp(unsigned long old, unsigned long new_)
{
	return ULONG_CMP_LT((old + RCU_SEQ_STATE_MASK) & ~RCU_SEQ_STATE_MASK, new_);
}

/* Geometry shared with SRCU domains. */
#define RCU_NUM_LVLS_MAX 3
#define RCU_FANOUT 64
#define RCU_FANOUT_LEAF 16
#define NUM_RCU_NODES 521
extern int rcu_num_lvls;
extern int num_rcu_lvl[RCU_NUM_LVLS_MAX];
extern int rcu_num_nodes;
extern int rcu_fanout_leaf;
void rcu_init_geometry(void);
/* Per-level spread computed by the balancing rule (levels spread from the CPU count). */
void rcu_init_levelspread(int *levelspread, const int *levelcnt);

extern int rcu_scheduler_fully_active;
extern int rcu_normal;
extern int rcu_expedited;
void rcupdate_announce_bootup_oddness(void);
void srcu_init(void);

/* The "rcu_gp" work queue of expedited and sleepable grace periods, made before srcu_init. */
struct workqueue_struct;
extern struct workqueue_struct *rcu_gp_wq;
void rcu_gp_wq_init(void);
void rcu_early_boot_tests(void);
void rcu_test_sync_prims(void);
extern int rcu_cpu_stall_ftrace_dump;
