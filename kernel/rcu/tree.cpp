/*
 * Tree RCU ("rcu_sched"): per-CPU quiescent states are reported up a static tree of rcu_node
 * structures to the root; one kernel thread starts grace periods, forces quiescent states from
 * idle and busy CPUs and ends them. Callbacks wait per CPU in segmented lists and run from the
 * RCU soft interrupt once their grace period has ended.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/rcupdate.h>
#include <quarn/rcupdate_wait.h>
#include <quarn/sched.h>
#include <quarn/kthread.h>
#include <quarn/jiffies.h>
#include <quarn/cpumask.h>
#include <quarn/cpuhotplug.h>
#include <quarn/softirq.h>
#include <quarn/interrupt.h>
#include <quarn/hardirq.h>
#include <quarn/moduleparam.h>
#include <quarn/slab.h>
#include <quarn/sched_clock.h>
#include <quarn/ktime.h>
#include <quarn/smpboot.h>
#include <quarn/bottom_half.h>
#include <quarn/printk.h>
#include <quarn/panic.h>
#include <asm/irqflags.h>
#include "tree.h"
#include "smp_glue.h"

#ifdef MODULE_PARAM_PREFIX
#undef MODULE_PARAM_PREFIX
#endif
#define MODULE_PARAM_PREFIX "rcutree."

/* Dynticks state starts "watching, not idle" on every CPU. */
#define DYNTICK_IRQ_NONIDLE ((LONG_MAX / 2) + 1)
#define RCU_DYNTICK_CTRL_MASK 0x1
#define RCU_DYNTICK_CTRL_CTR (RCU_DYNTICK_CTRL_MASK + 1)

DEFINE_PER_CPU(struct rcu_data, rcu_data) = {
	.dynticks_nesting = 1,
	.dynticks_nmi_nesting = DYNTICK_IRQ_NONIDLE,
	.dynticks = ATOMIC_INIT(RCU_DYNTICK_CTRL_CTR),
};

#define RCU_GP_SEQ_INIT ((unsigned long)(0 - 300) << RCU_SEQ_CTR_SHIFT)

struct rcu_state rcu_state = {
	.level = { &rcu_state.node[0] },
	.gp_seq = RCU_GP_SEQ_INIT,
	.gp_wq = __SWAIT_QUEUE_HEAD_INITIALIZER(rcu_state.gp_wq),
	.barrier_mutex = __MUTEX_INITIALIZER(rcu_state.barrier_mutex),
	.exp_mutex = __MUTEX_INITIALIZER(rcu_state.exp_mutex),
	.exp_wake_mutex = __MUTEX_INITIALIZER(rcu_state.exp_wake_mutex),
	.expedited_wq = __SWAIT_QUEUE_HEAD_INITIALIZER(rcu_state.expedited_wq),
	.name = "rcu_sched",
	.abbr = 's',
	.ofl_lock = __RAW_SPIN_LOCK_UNLOCKED(rcu_state.ofl_lock),
};

int rcu_num_lvls = RCU_NUM_LVLS_MAX;
int num_rcu_lvl[RCU_NUM_LVLS_MAX] = { 1, 8, 512 };
int rcu_num_nodes = NUM_RCU_NODES;
int rcu_scheduler_active;
int rcu_scheduler_fully_active;
static DEFINE_PER_CPU(int, rcu_cpu_started);

/* Module parameters. */
static bool dump_tree;
module_param(dump_tree, bool, 0444);
bool use_softirq = true;
module_param(use_softirq, bool, 0444);
int rcu_fanout_leaf = RCU_FANOUT_LEAF;
module_param(rcu_fanout_leaf, int, 0444);
static bool rcu_fanout_exact;
module_param(rcu_fanout_exact, bool, 0444);
static int kthread_prio;
module_param(kthread_prio, int, 0444);
static int gp_preinit_delay;
module_param(gp_preinit_delay, int, 0444);
static int gp_init_delay;
module_param(gp_init_delay, int, 0444);
static int gp_cleanup_delay;
module_param(gp_cleanup_delay, int, 0444);
static long blimit = 10;
module_param(blimit, long, 0444);
static long qhimark = 10000;
module_param(qhimark, long, 0444);
static long qlowmark = 100;
module_param(qlowmark, long, 0444);
static int rcu_divisor = 7;
module_param(rcu_divisor, int, 0644);
static long rcu_resched_ns = 3 * NSEC_PER_MSEC;
module_param(rcu_resched_ns, long, 0644);
bool rcu_kick_kthreads;
module_param(rcu_kick_kthreads, bool, 0644);
static bool sysrq_rcu;
module_param(sysrq_rcu, bool, 0444);

#define DEFAULT_MAX_RCU_BLIMIT 10000
#define RCU_JIFFIES_FQS_DIV 256
#define RCU_JIFFIES_TILL_FORCE_QS (1 + (HZ > 250) + (HZ > 500))

unsigned long jiffies_till_first_fqs = ULONG_MAX;
unsigned long jiffies_till_next_fqs = ULONG_MAX;
static unsigned long jiffies_till_sched_qs = ULONG_MAX;
module_param(jiffies_till_sched_qs, ulong, 0444);
unsigned long jiffies_to_sched_qs;
module_param(jiffies_to_sched_qs, ulong, 0444);

static void adjust_jiffies_till_sched_qs(void)
{
	if (jiffies_till_sched_qs != ULONG_MAX) {
		WRITE_ONCE(jiffies_to_sched_qs, jiffies_till_sched_qs);
		return;
	}
	unsigned long j = READ_ONCE(jiffies_till_first_fqs) + 2 * READ_ONCE(jiffies_till_next_fqs);
	unsigned long floor = 25 + nr_cpu_ids / RCU_JIFFIES_FQS_DIV;
	if (j < floor)
		j = floor;
	pr_info("rcu: RCU calculated value of scheduler-enlistment delay is %ld jiffies.\n", (long)j);
	WRITE_ONCE(jiffies_to_sched_qs, j);
}

static int param_set_first_fqs_jiffies(const char *val, const struct kernel_param *kp)
{
	unsigned long j;
	int ret = kstrtoul(val, 0, &j);
	if (!ret) {
		WRITE_ONCE(*(unsigned long *)kp->arg, j > HZ ? HZ : j);
		adjust_jiffies_till_sched_qs();
	}
	return ret;
}

static int param_set_next_fqs_jiffies(const char *val, const struct kernel_param *kp)
{
	unsigned long j;
	int ret = kstrtoul(val, 0, &j);
	if (!ret) {
		WRITE_ONCE(*(unsigned long *)kp->arg, (j > HZ) ? HZ : (j ?: 1));
		adjust_jiffies_till_sched_qs();
	}
	return ret;
}

static const struct kernel_param_ops first_fqs_jiffies_ops = {
	.flags = 0, .set = param_set_first_fqs_jiffies, .get = param_get_ulong, .free = nullptr,
};
static const struct kernel_param_ops next_fqs_jiffies_ops = {
	.flags = 0, .set = param_set_next_fqs_jiffies, .get = param_get_ulong, .free = nullptr,
};
module_param_cb(jiffies_till_first_fqs, &first_fqs_jiffies_ops, &jiffies_till_first_fqs, 0644);
module_param_cb(jiffies_till_next_fqs, &next_fqs_jiffies_ops, &jiffies_till_next_fqs, 0644);

const char *const gp_state_names[] = {
	"RCU_GP_IDLE", "RCU_GP_WAIT_GPS", "RCU_GP_DONE_GPS", "RCU_GP_ONOFF", "RCU_GP_INIT",
	"RCU_GP_WAIT_FQS", "RCU_GP_DOING_FQS", "RCU_GP_CLEANUP", "RCU_GP_CLEANED",
};

unsigned long rcu_get_gp_seq(void) { return READ_ONCE(rcu_state.gp_seq); }
unsigned long rcu_exp_batches_completed(void) { return rcu_state.expedited_sequence; }
int rcu_get_gp_kthreads_prio(void) { return kthread_prio; }

void rcutorture_get_gp_data(int test_type, int *flags, unsigned long *gp_seq)
{
	if (test_type == 0) {
		*flags = READ_ONCE(rcu_state.gp_flags);
		*gp_seq = rcu_seq_current(&rcu_state.gp_seq);
	}
}

unsigned long rcu_rnp_online_cpus(struct rcu_node *rnp) { return READ_ONCE(rnp->qsmaskinitnext); }

unsigned long rcu_softirq_count(int cpu) { return kstat_softirqs_cpu(RCU_SOFTIRQ, cpu); }

static void rcu_gp_slow(int delay)
{
	if (delay > 0 && !(rcu_seq_ctr(rcu_state.gp_seq) % (unsigned long)(rcu_num_nodes * 3 * delay)))
		schedule_timeout_uninterruptible(delay);
}

/* ---------------------------------------------------------------------------------------------
 * Idle, interrupt and NMI tracking
 */

static void rcu_dynticks_eqs_enter(void)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	int seq = atomic_add_return(RCU_DYNTICK_CTRL_CTR, &rdp->dynticks);
	WARN_ON_ONCE((seq & RCU_DYNTICK_CTRL_CTR));
}

static void rcu_dynticks_eqs_exit(void)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	int seq = atomic_add_return(RCU_DYNTICK_CTRL_CTR, &rdp->dynticks);
	if (seq & RCU_DYNTICK_CTRL_MASK)
		__atomic_fetch_and(&rdp->dynticks.counter, ~RCU_DYNTICK_CTRL_MASK, __ATOMIC_SEQ_CST);
}

void rcu_dynticks_eqs_online(void)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	if (atomic_read(&rdp->dynticks) & RCU_DYNTICK_CTRL_CTR)
		return;
	atomic_add(RCU_DYNTICK_CTRL_CTR, &rdp->dynticks);
}

static bool rcu_dynticks_curr_cpu_in_eqs(void)
{
	return !(atomic_read(&this_cpu_ptr(&rcu_data)->dynticks) & RCU_DYNTICK_CTRL_CTR);
}

int rcu_dynticks_snap(struct rcu_data *rdp)
{
	int snap = atomic_add_return(0, &rdp->dynticks);
	return snap & ~RCU_DYNTICK_CTRL_MASK;
}

bool rcu_dynticks_in_eqs(int snap) { return !(snap & RCU_DYNTICK_CTRL_CTR); }

bool rcu_dynticks_in_eqs_since(struct rcu_data *rdp, int snap) { return snap != rcu_dynticks_snap(rdp); }

bool rcu_eqs_special_set(int cpu)
{
	struct rcu_data *rdp = &per_cpu(rcu_data, cpu);
	int old, new_;
	do {
		old = atomic_read(&rdp->dynticks);
		if (old & RCU_DYNTICK_CTRL_CTR)
			return false;
		new_ = old | RCU_DYNTICK_CTRL_MASK;
	} while (atomic_cmpxchg(&rdp->dynticks, old, new_) != old);
	return true;
}

void rcu_momentary_dyntick_idle(void)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	WRITE_ONCE(rdp->rcu_need_heavy_qs, false);
	int special = atomic_add_return(2 * RCU_DYNTICK_CTRL_CTR, &rdp->dynticks);
	WARN_ON_ONCE(!(special & RCU_DYNTICK_CTRL_CTR));
}

static void rcu_eqs_enter(void)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	WARN_ON_ONCE(rdp->dynticks_nmi_nesting != DYNTICK_IRQ_NONIDLE);
	WRITE_ONCE(rdp->dynticks_nmi_nesting, 0);
	if (rdp->dynticks_nesting != 1) {
		rdp->dynticks_nesting--;
		return;
	}
	WRITE_ONCE(rdp->dynticks_nesting, 0);
	rcu_dynticks_eqs_enter();
}

void rcu_idle_enter(void)
{
	rcu_eqs_enter();
}

static void rcu_eqs_exit(void)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	long oldval = rdp->dynticks_nesting;
	if (oldval) {
		rdp->dynticks_nesting++;
		return;
	}
	rcu_dynticks_eqs_exit();
	WRITE_ONCE(rdp->dynticks_nesting, 1);
	WARN_ON_ONCE(rdp->dynticks_nmi_nesting);
	WRITE_ONCE(rdp->dynticks_nmi_nesting, DYNTICK_IRQ_NONIDLE);
}

void rcu_idle_exit(void)
{
	unsigned long flags;
	local_irq_save(flags);
	rcu_eqs_exit();
	local_irq_restore(flags);
}

static void rcu_nmi_enter_common(bool irq)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	long incby = 2;
	WARN_ON_ONCE(rdp->dynticks_nmi_nesting < 0);
	if (rcu_dynticks_curr_cpu_in_eqs()) {
		rcu_dynticks_eqs_exit();
		incby = 1;
	}
	(void)irq;
	WRITE_ONCE(rdp->dynticks_nmi_nesting, rdp->dynticks_nmi_nesting + incby);
	barrier();
}

static void rcu_nmi_exit_common(bool irq)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	WARN_ON_ONCE(rdp->dynticks_nmi_nesting <= 0);
	WARN_ON_ONCE(rcu_dynticks_curr_cpu_in_eqs());
	(void)irq;
	if (rdp->dynticks_nmi_nesting != 1) {
		WRITE_ONCE(rdp->dynticks_nmi_nesting, rdp->dynticks_nmi_nesting - 2);
		return;
	}
	WRITE_ONCE(rdp->dynticks_nmi_nesting, 0);
	rcu_dynticks_eqs_enter();
}

void rcu_irq_enter(void) { rcu_nmi_enter_common(true); }
void rcu_irq_exit(void) { rcu_nmi_exit_common(true); }
void rcu_nmi_enter(void) { rcu_nmi_enter_common(false); }
void rcu_nmi_exit(void) { rcu_nmi_exit_common(false); }

void rcu_irq_enter_irqson(void)
{
	unsigned long flags;
	local_irq_save(flags);
	rcu_irq_enter();
	local_irq_restore(flags);
}

void rcu_irq_exit_irqson(void)
{
	unsigned long flags;
	local_irq_save(flags);
	rcu_irq_exit();
	local_irq_restore(flags);
}

bool rcu_is_watching(void)
{
	preempt_disable();
	bool ret = !rcu_dynticks_curr_cpu_in_eqs();
	preempt_enable();
	return ret;
}

/* The interrupt being handled arrived in the idle loop. */
static bool rcu_is_cpu_rrupt_from_idle(void)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	return rdp->dynticks_nmi_nesting == 1 && rdp->dynticks_nesting == 0;
}

/* ---------------------------------------------------------------------------------------------
 * The grace-period thread and quiescent-state reporting up the tree
 */

void rcu_gp_kthread_wake(void)
{
	struct task_struct *t = READ_ONCE(rcu_state.gp_kthread);
	if ((current == t && !in_irq() && !in_serving_softirq()) || !READ_ONCE(rcu_state.gp_flags) || !t)
		return;
	WRITE_ONCE(rcu_state.gp_wake_time, jiffies);
	WRITE_ONCE(rcu_state.gp_wake_seq, READ_ONCE(rcu_state.gp_seq));
	swake_up_one(&rcu_state.gp_wq);
}

static void rcu_report_qs_rsp(unsigned long flags)
{
	struct rcu_node *rnp = rcu_get_root();
	WARN_ON_ONCE(!rcu_gp_in_progress());
	WRITE_ONCE(rcu_state.gp_flags, READ_ONCE(rcu_state.gp_flags) | RCU_GP_FLAG_FQS);
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	rcu_gp_kthread_wake();
}

void rcu_report_qs_rnp(unsigned long mask, struct rcu_node *rnp, unsigned long gps, unsigned long flags)
{
	unsigned long oldmask = 0;
	for (;;) {
		if ((!(rnp->qsmask & mask) && mask) || rnp->gp_seq != gps) {
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			return;
		}
		WARN_ON_ONCE(oldmask);
		WRITE_ONCE(rnp->qsmask, rnp->qsmask & ~mask);
		if (rnp->qsmask) {
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			return;
		}
		rnp->completedqs = rnp->gp_seq;
		mask = rnp->grpmask;
		if (!rnp->parent)
			break;
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		struct rcu_node *rnp_c = rnp;
		rnp = rnp->parent;
		raw_spin_lock_irqsave(&rnp->lock, flags);
		oldmask = READ_ONCE(rnp_c->qsmask);
	}
	rcu_report_qs_rsp(flags);
}

/* The leaf has CPUs again: make its ancestors wait for it. Caller holds the leaf's lock. */
static void rcu_init_new_rnp(struct rcu_node *rnp_leaf)
{
	lockdep_assert_held(&rnp_leaf->lock);
	struct rcu_node *rnp = rnp_leaf;
	for (;;) {
		if (!rnp->parent)
			return;
		unsigned long mask = rnp->grpmask;
		rnp = rnp->parent;
		raw_spin_lock(&rnp->lock);
		long oldmask = rnp->qsmaskinit;
		rnp->qsmaskinit |= mask;
		raw_spin_unlock(&rnp->lock);
		if (oldmask)
			return;
	}
}

/* The leaf has no CPUs left: remove it from its ancestors. Caller holds the leaf's lock. */
static void rcu_cleanup_dead_rnp(struct rcu_node *rnp_leaf)
{
	lockdep_assert_held(&rnp_leaf->lock);
	if (WARN_ON_ONCE(rnp_leaf->qsmaskinit))
		return;
	struct rcu_node *rnp = rnp_leaf;
	for (;;) {
		unsigned long mask = rnp->grpmask;
		rnp = rnp->parent;
		if (!rnp)
			break;
		raw_spin_lock(&rnp->lock);
		rnp->qsmaskinit &= ~mask;
		WARN_ON_ONCE(rnp->qsmask);
		if (rnp->qsmaskinit) {
			raw_spin_unlock(&rnp->lock);
			return;
		}
		raw_spin_unlock(&rnp->lock);
	}
}

static bool __note_gp_changes(struct rcu_node *rnp, struct rcu_data *rdp);
static bool rcu_accelerate_cbs(struct rcu_node *rnp, struct rcu_data *rdp);

static bool rcu_gp_init(void)
{
	struct rcu_node *rnp = rcu_get_root();
	struct rcu_data *rdp;
	unsigned long flags;

	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	raw_spin_lock_irq(&rnp->lock);
	if (!READ_ONCE(rcu_state.gp_flags)) {
		raw_spin_unlock_irq(&rnp->lock);
		return false;
	}
	WRITE_ONCE(rcu_state.gp_flags, 0);
	if (WARN_ON_ONCE(rcu_gp_in_progress())) {
		raw_spin_unlock_irq(&rnp->lock);
		return false;
	}
	record_gp_stall_check_time();
	rcu_seq_start(&rcu_state.gp_seq);
	raw_spin_unlock_irq(&rnp->lock);

	/* Apply the CPU online/offline changes buffered since the last grace period. */
	WRITE_ONCE(rcu_state.gp_state, RCU_GP_ONOFF);
	rcu_for_each_leaf_node(rnp) {
		local_irq_disable();
		raw_spin_lock(&rcu_state.ofl_lock);
		raw_spin_lock(&rnp->lock);
		if (rnp->qsmaskinit == rnp->qsmaskinitnext && !rnp->wait_blkd_tasks) {
			raw_spin_unlock(&rnp->lock);
			raw_spin_unlock(&rcu_state.ofl_lock);
			local_irq_enable();
			continue;
		}
		unsigned long oldmask = rnp->qsmaskinit;
		rnp->qsmaskinit = rnp->qsmaskinitnext;
		if (!oldmask != !rnp->qsmaskinit) {
			if (!oldmask) {
				if (!rnp->wait_blkd_tasks)
					rcu_init_new_rnp(rnp);
			} else {
				rcu_cleanup_dead_rnp(rnp);
			}
		}
		if (rnp->wait_blkd_tasks) {
			rnp->wait_blkd_tasks = false;
			if (!rnp->qsmaskinit)
				rcu_cleanup_dead_rnp(rnp);
		}
		raw_spin_unlock(&rnp->lock);
		raw_spin_unlock(&rcu_state.ofl_lock);
		local_irq_enable();
	}
	rcu_gp_slow(gp_preinit_delay);

	/* Copy the masks and the new number into every node, root first. */
	WRITE_ONCE(rcu_state.gp_state, RCU_GP_INIT);
	rcu_for_each_node_breadth_first(rnp) {
		rcu_gp_slow(gp_init_delay);
		raw_spin_lock_irqsave(&rnp->lock, flags);
		rdp = this_cpu_ptr(&rcu_data);
		WARN_ON_ONCE(rnp->qsmask);
		WRITE_ONCE(rnp->qsmask, rnp->qsmaskinit);
		WRITE_ONCE(rnp->gp_seq, rcu_state.gp_seq);
		if (rnp == rdp->mynode)
			(void)__note_gp_changes(rnp, rdp);
		unsigned long mask = rnp->qsmask & ~rnp->qsmaskinitnext;
		rnp->rcu_gp_init_mask = mask;
		if ((mask || rnp->wait_blkd_tasks) && rcu_is_leaf_node(rnp))
			rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
		else
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
		cond_resched();
		WRITE_ONCE(rcu_state.gp_activity, jiffies);
	}
	return true;
}

static bool rcu_gp_fqs_check_wake(int *gfp)
{
	struct rcu_node *rnp = rcu_get_root();
	*gfp = READ_ONCE(rcu_state.gp_flags);
	if (*gfp & RCU_GP_FLAG_FQS)
		return true;
	if (!READ_ONCE(rnp->qsmask))
		return true;
	return false;
}

static void rcu_gp_fqs(bool first_time)
{
	struct rcu_node *rnp = rcu_get_root();
	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	rcu_state.n_force_qs++;
	if (first_time)
		force_qs_rnp(dyntick_save_progress_counter);
	else
		force_qs_rnp(rcu_implicit_dynticks_qs);
	if (READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_FQS) {
		raw_spin_lock_irq(&rnp->lock);
		WRITE_ONCE(rcu_state.gp_flags, READ_ONCE(rcu_state.gp_flags) & ~RCU_GP_FLAG_FQS);
		raw_spin_unlock_irq(&rnp->lock);
	}
}

static void rcu_gp_fqs_loop(void)
{
	bool first_gp_fqs = true;
	int gf = 0;
	unsigned long j;
	struct rcu_node *rnp = rcu_get_root();

	j = READ_ONCE(jiffies_till_first_fqs);
	for (;;) {
		/* A new scan interval starts; an early wake-up below keeps the current one. */
		WRITE_ONCE(rcu_state.jiffies_force_qs, jiffies + j);
		WRITE_ONCE(rcu_state.jiffies_kick_kthreads, jiffies + (j ? 3 * j : 2));
		for (;;) {
			WRITE_ONCE(rcu_state.gp_state, RCU_GP_WAIT_FQS);
			if (!(READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_FQS) && READ_ONCE(rnp->qsmask) && j)
				(void)swait_event_timeout_exclusive(rcu_state.gp_wq, rcu_gp_fqs_check_wake(&gf),
								    (long)j);
			else
				gf = READ_ONCE(rcu_state.gp_flags);
			WRITE_ONCE(rcu_state.gp_state, RCU_GP_DOING_FQS);
			if (!READ_ONCE(rnp->qsmask))
				return;
			if (!time_after(rcu_state.jiffies_force_qs, jiffies) || (gf & RCU_GP_FLAG_FQS)) {
				rcu_gp_fqs(first_gp_fqs);
				gf = 0;
				first_gp_fqs = false;
				cond_resched();
				WRITE_ONCE(rcu_state.gp_activity, jiffies);
				j = READ_ONCE(jiffies_till_next_fqs);
				break;
			}
			/* Woken early for no reason: sleep out the rest of the interval. */
			cond_resched();
			WRITE_ONCE(rcu_state.gp_activity, jiffies);
			j = READ_ONCE(rcu_state.jiffies_force_qs) - jiffies;
			if ((long)j <= 0)
				j = 1;
		}
	}
}

static bool rcu_future_gp_cleanup(struct rcu_node *rnp)
{
	bool needmore = ULONG_CMP_LT(rnp->gp_seq, rnp->gp_seq_needed);
	if (!needmore)
		rnp->gp_seq_needed = rnp->gp_seq;
	return needmore;
}

static bool rcu_start_this_gp(struct rcu_node *rnp_start, struct rcu_data *rdp, unsigned long gp_seq_req);

static void rcu_gp_cleanup(void)
{
	bool needgp = false;
	unsigned long new_gp_seq;
	struct rcu_data *rdp;
	struct rcu_node *rnp = rcu_get_root();

	WRITE_ONCE(rcu_state.gp_state, RCU_GP_CLEANUP);
	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	raw_spin_lock_irq(&rnp->lock);
	rcu_state.gp_end = jiffies;
	unsigned long gp_duration = rcu_state.gp_end - rcu_state.gp_start;
	if (gp_duration > rcu_state.gp_max)
		rcu_state.gp_max = gp_duration;
	raw_spin_unlock_irq(&rnp->lock);

	new_gp_seq = rcu_state.gp_seq;
	rcu_seq_end(&new_gp_seq);
	rcu_for_each_node_breadth_first(rnp) {
		raw_spin_lock_irq(&rnp->lock);
		WARN_ON_ONCE(rnp->qsmask);
		WRITE_ONCE(rnp->gp_seq, new_gp_seq);
		rdp = this_cpu_ptr(&rcu_data);
		if (rnp == rdp->mynode)
			needgp = __note_gp_changes(rnp, rdp) || needgp;
		needgp = rcu_future_gp_cleanup(rnp) || needgp;
		raw_spin_unlock_irq(&rnp->lock);
		cond_resched();
		WRITE_ONCE(rcu_state.gp_activity, jiffies);
		rcu_gp_slow(gp_cleanup_delay);
	}
	rnp = rcu_get_root();
	raw_spin_lock_irq(&rnp->lock);
	rcu_seq_end(&rcu_state.gp_seq);
	WRITE_ONCE(rcu_state.gp_state, RCU_GP_IDLE);
	if (!needgp && ULONG_CMP_LT(rnp->gp_seq, rnp->gp_seq_needed))
		needgp = true;
	rdp = this_cpu_ptr(&rcu_data);
	/* Accelerate this CPU's callbacks, funnelling from the root (its lock is held). */
	bool acc = false;
	if (rcu_segcblist_is_enabled(&rdp->cblist) && rcu_segcblist_pend_cbs(&rdp->cblist)) {
		unsigned long c = rcu_seq_snap(&rcu_state.gp_seq);
		if (rcu_segcblist_accelerate(&rdp->cblist, c))
			acc = rcu_start_this_gp(rnp, rdp, c);
	}
	if (!acc && needgp) {
		WRITE_ONCE(rcu_state.gp_flags, RCU_GP_FLAG_INIT);
		rcu_state.gp_req_activity = jiffies;
	} else {
		WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags & RCU_GP_FLAG_INIT);
	}
	raw_spin_unlock_irq(&rnp->lock);
}

static int rcu_gp_kthread(void *unused)
{
	for (;;) {
		for (;;) {
			WRITE_ONCE(rcu_state.gp_state, RCU_GP_WAIT_GPS);
			swait_event_idle_exclusive(rcu_state.gp_wq,
						   READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_INIT);
			WRITE_ONCE(rcu_state.gp_state, RCU_GP_DONE_GPS);
			if (rcu_gp_init())
				break;
			cond_resched();
			WRITE_ONCE(rcu_state.gp_activity, jiffies);
		}
		rcu_gp_fqs_loop();
		rcu_gp_cleanup();
	}
	return 0;
}

/* ---------------------------------------------------------------------------------------------
 * Per-CPU grace-period bookkeeping, callback queueing and core processing
 */

static bool rcu_start_this_gp(struct rcu_node *rnp_start, struct rcu_data *rdp, unsigned long gp_seq_req)
{
	bool ret = false;
	struct rcu_node *rnp;

	for (rnp = rnp_start; 1; rnp = rnp->parent) {
		if (rnp != rnp_start)
			raw_spin_lock(&rnp->lock);
		if (ULONG_CMP_GE(rnp->gp_seq_needed, gp_seq_req) || rcu_seq_started(&rnp->gp_seq, gp_seq_req) ||
		    (rnp != rnp_start && rcu_seq_state(rcu_seq_current(&rnp->gp_seq))))
			goto unlock_out;
		WRITE_ONCE(rnp->gp_seq_needed, gp_seq_req);
		if (rcu_seq_state(rcu_seq_current(&rnp->gp_seq)))
			goto unlock_out;
		if (rnp != rnp_start && rnp->parent)
			raw_spin_unlock(&rnp->lock);
		if (!rnp->parent)
			break;
	}
	/* At the root, which is locked. */
	if (rcu_gp_in_progress())
		goto unlock_out;
	WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags | RCU_GP_FLAG_INIT);
	rcu_state.gp_req_activity = jiffies;
	if (!READ_ONCE(rcu_state.gp_kthread))
		goto unlock_out;
	ret = true;
unlock_out:
	if (ULONG_CMP_LT(gp_seq_req, rnp->gp_seq_needed)) {
		rnp_start->gp_seq_needed = rnp->gp_seq_needed;
		rdp->gp_seq_needed = rnp->gp_seq_needed;
	}
	if (rnp != rnp_start)
		raw_spin_unlock(&rnp->lock);
	return ret;
}

static bool rcu_accelerate_cbs(struct rcu_node *rnp, struct rcu_data *rdp)
{
	if (!rcu_segcblist_pend_cbs(&rdp->cblist))
		return false;
	unsigned long gp_seq_req = rcu_seq_snap(&rcu_state.gp_seq);
	if (rcu_segcblist_accelerate(&rdp->cblist, gp_seq_req))
		return rcu_start_this_gp(rnp, rdp, gp_seq_req);
	return false;
}

static void rcu_accelerate_cbs_unlocked(struct rcu_node *rnp, struct rcu_data *rdp)
{
	unsigned long c = rcu_seq_snap(&rcu_state.gp_seq);
	if (!READ_ONCE(rdp->gpwrap) && ULONG_CMP_GE(rdp->gp_seq_needed, c)) {
		(void)rcu_segcblist_accelerate(&rdp->cblist, c);
		return;
	}
	raw_spin_lock(&rnp->lock);
	bool needwake = rcu_accelerate_cbs(rnp, rdp);
	raw_spin_unlock(&rnp->lock);
	if (needwake)
		rcu_gp_kthread_wake();
}

static bool rcu_advance_cbs(struct rcu_node *rnp, struct rcu_data *rdp)
{
	if (!rcu_segcblist_pend_cbs(&rdp->cblist))
		return false;
	rcu_segcblist_advance(&rdp->cblist, rnp->gp_seq);
	return rcu_accelerate_cbs(rnp, rdp);
}

static bool __note_gp_changes(struct rcu_node *rnp, struct rcu_data *rdp)
{
	bool ret = false;
	if (rdp->gp_seq == rnp->gp_seq)
		return false;
	if (rcu_seq_completed_gp(rdp->gp_seq, rnp->gp_seq) || unlikely(READ_ONCE(rdp->gpwrap)))
		ret = rcu_advance_cbs(rnp, rdp);
	else
		ret = rcu_accelerate_cbs(rnp, rdp);
	if (rcu_seq_new_gp(rdp->gp_seq, rnp->gp_seq) || unlikely(READ_ONCE(rdp->gpwrap))) {
		bool need_qs = !!(rnp->qsmask & rdp->grpmask);
		rdp->cpu_no_qs.b.norm = need_qs;
		rdp->core_needs_qs = need_qs;
		rdp->ticks_this_gp = 0;
		rdp->softirq_snap = (unsigned int)rcu_softirq_count(rdp->cpu);
		rdp->last_fqs_resched = jiffies;
	}
	rdp->gp_seq = rnp->gp_seq;
	if (ULONG_CMP_LT(rdp->gp_seq_needed, rnp->gp_seq_needed) || rdp->gpwrap)
		rdp->gp_seq_needed = rnp->gp_seq_needed;
	WRITE_ONCE(rdp->gpwrap, false);
	rcu_gpnum_ovf(rnp, rdp);
	return ret;
}

static void note_gp_changes(struct rcu_data *rdp)
{
	unsigned long flags;
	local_irq_save(flags);
	struct rcu_node *rnp = rdp->mynode;
	if ((rdp->gp_seq == rcu_seq_current(&rnp->gp_seq) && !unlikely(READ_ONCE(rdp->gpwrap))) ||
	    !raw_spin_trylock(&rnp->lock)) {
		local_irq_restore(flags);
		return;
	}
	bool needwake = __note_gp_changes(rnp, rdp);
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	if (needwake)
		rcu_gp_kthread_wake();
}

void rcu_gpnum_ovf(struct rcu_node *rnp, struct rcu_data *rdp)
{
	if (ULONG_CMP_LT(rcu_seq_current(&rdp->gp_seq) + ULONG_MAX / 4, rnp->gp_seq))
		WRITE_ONCE(rdp->gpwrap, true);
	if (ULONG_CMP_LT(rdp->rcu_iw_gp_seq + ULONG_MAX / 4, rnp->gp_seq))
		rdp->rcu_iw_gp_seq = rnp->gp_seq + ULONG_MAX / 4;
}

/* Called with preemption (or interrupts) off. */
static void rcu_qs(void)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	if (!__this_cpu_read(rcu_data.cpu_no_qs.s))
		return;
	WRITE_ONCE(rdp->cpu_no_qs.b.norm, false);
	if (!rdp->cpu_no_qs.b.exp)
		return;
	WRITE_ONCE(rdp->cpu_no_qs.b.exp, false);
	rcu_report_exp_rdp(rdp);
}

void rcu_softirq_qs(void)
{
	rcu_qs();
}

static void rcu_report_qs_rdp(int cpu, struct rcu_data *rdp)
{
	unsigned long flags;
	struct rcu_node *rnp = rdp->mynode;
	raw_spin_lock_irqsave(&rnp->lock, flags);
	if (rdp->cpu_no_qs.b.norm || rdp->gp_seq != rnp->gp_seq || rdp->gpwrap) {
		/* The quiescent state belongs to an earlier grace period: owe one again. */
		rdp->cpu_no_qs.b.norm = true;
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	unsigned long mask = rdp->grpmask;
	rdp->core_needs_qs = false;
	if (!(rnp->qsmask & mask)) {
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	bool needwake = rcu_accelerate_cbs(rnp, rdp);
	rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
	if (needwake)
		rcu_gp_kthread_wake();
	(void)cpu;
}

static void rcu_check_quiescent_state(struct rcu_data *rdp)
{
	note_gp_changes(rdp);
	if (!rdp->core_needs_qs)
		return;
	if (rdp->cpu_no_qs.b.norm)
		return;
	rcu_report_qs_rdp(rdp->cpu, rdp);
}

static void rcu_do_batch(struct rcu_data *rdp);
static void invoke_rcu_core(void);

static void rcu_core(void)
{
	unsigned long flags;
	struct rcu_data *rdp = raw_cpu_ptr(&rcu_data);
	struct rcu_node *rnp = rdp->mynode;

	if (cpu_is_offline(smp_processor_id()))
		return;
	WARN_ON_ONCE(!rdp->beenonline);
	rcu_check_quiescent_state(rdp);
	if (!rcu_gp_in_progress() && rcu_segcblist_is_enabled(&rdp->cblist)) {
		local_irq_save(flags);
		if (!rcu_segcblist_restempty(&rdp->cblist, RCU_NEXT_READY_TAIL))
			rcu_accelerate_cbs_unlocked(rnp, rdp);
		local_irq_restore(flags);
	}
	(void)rcu_jiffies_till_stall_check();
	if (rcu_segcblist_ready_cbs(&rdp->cblist) && likely(READ_ONCE(rcu_scheduler_fully_active)))
		rcu_do_batch(rdp);
}

static void rcu_core_si(struct softirq_action *h)
{
	(void)h;
	rcu_core();
}

/* Wake this CPU's core thread unless it is running, or yielding while a task wants the CPU. */
static void rcu_wake_cond(struct task_struct *t, unsigned int status)
{
	if (t && (status != RCU_KTHREAD_YIELDING || is_idle_task(current)))
		wake_up_process(t);
}

static void invoke_rcu_core_kthread(void)
{
	unsigned long flags;
	local_irq_save(flags);
	__this_cpu_write(rcu_data.rcu_cpu_has_work, 1);
	struct task_struct *t = __this_cpu_read(rcu_data.rcu_cpu_kthread_task);
	if (t != nullptr && t != current)
		rcu_wake_cond(t, __this_cpu_read(rcu_data.rcu_cpu_kthread_status));
	local_irq_restore(flags);
}

static void invoke_rcu_core(void)
{
	if (!cpu_online(smp_processor_id()))
		return;
	if (use_softirq)
		raise_softirq(RCU_SOFTIRQ);
	else
		invoke_rcu_core_kthread();
}

static void rcu_cpu_kthread_park(unsigned int cpu)
{
	per_cpu(rcu_data.rcu_cpu_kthread_status, cpu) = RCU_KTHREAD_OFFCPU;
}

static int rcu_cpu_kthread_should_run(unsigned int cpu)
{
	return __this_cpu_read(rcu_data.rcu_cpu_has_work);
}

static void rcu_cpu_kthread_setup(unsigned int cpu)
{
}

static void rcu_cpu_kthread(unsigned int cpu)
{
	unsigned int *statusp = this_cpu_ptr(&rcu_data.rcu_cpu_kthread_status);
	char *workp = this_cpu_ptr(&rcu_data.rcu_cpu_has_work);

	for (int spincnt = 0; spincnt < 10; spincnt++) {
		local_bh_disable();
		*statusp = RCU_KTHREAD_RUNNING;
		local_irq_disable();
		char work = *workp;
		*workp = 0;
		local_irq_enable();
		if (work)
			rcu_core();
		local_bh_enable();
		if (*workp == 0) {
			*statusp = RCU_KTHREAD_WAITING;
			return;
		}
	}
	*statusp = RCU_KTHREAD_YIELDING;
	schedule_timeout_interruptible(2);
	*statusp = RCU_KTHREAD_WAITING;
}

static struct smp_hotplug_thread rcu_cpu_thread_spec = {
	.store = &rcu_data.rcu_cpu_kthread_task,
	.list = LIST_HEAD_INIT(rcu_cpu_thread_spec.list),
	.thread_should_run = rcu_cpu_kthread_should_run,
	.thread_fn = rcu_cpu_kthread,
	.create = nullptr,
	.setup = rcu_cpu_kthread_setup,
	.cleanup = nullptr,
	.park = rcu_cpu_kthread_park,
	.unpark = nullptr,
	.selfparking = false,
	.thread_comm = "rcuc/%u",
};

static void __call_rcu_core(struct rcu_data *rdp, struct rcu_head *head, unsigned long flags)
{
	if (!rcu_is_watching())
		invoke_rcu_core();
	if (arch_irqs_disabled_flags(flags) || cpu_is_offline(smp_processor_id()))
		return;
	if (unlikely(rcu_segcblist_n_cbs(&rdp->cblist) > rdp->qlen_last_fqs_check + qhimark)) {
		note_gp_changes(rdp);
		if (!rcu_gp_in_progress()) {
			rcu_accelerate_cbs_unlocked(rdp->mynode, rdp);
		} else {
			rdp->blimit = DEFAULT_MAX_RCU_BLIMIT;
			if (rcu_state.n_force_qs == rdp->n_force_qs_snap &&
			    rcu_segcblist_first_pend_cb(&rdp->cblist) != head)
				rcu_force_quiescent_state();
			rdp->n_force_qs_snap = rcu_state.n_force_qs;
			rdp->qlen_last_fqs_check = rcu_segcblist_n_cbs(&rdp->cblist);
		}
	}
}

static void __call_rcu(struct rcu_head *head, rcu_callback_t func, bool lazy)
{
	unsigned long flags;
	WARN_ON_ONCE((unsigned long)head & (sizeof(void *) - 1));
	head->func = func;
	head->next = nullptr;
	local_irq_save(flags);
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	if (unlikely(!rcu_segcblist_is_enabled(&rdp->cblist))) {
		WARN_ON_ONCE(rcu_scheduler_active != RCU_SCHEDULER_INACTIVE);
		WARN_ON_ONCE(!rcu_is_watching());
		if (rcu_segcblist_empty(&rdp->cblist))
			rcu_segcblist_init(&rdp->cblist);
	}
	rcu_segcblist_enqueue(&rdp->cblist, head, lazy);
	__call_rcu_core(rdp, head, flags);
	local_irq_restore(flags);
}

void call_rcu(struct rcu_head *head, rcu_callback_t func)
{
	__call_rcu(head, func, false);
}

void kfree_call_rcu(struct rcu_head *head, rcu_callback_t func)
{
	__call_rcu(head, func, true);
}

void rcu_request_urgent_qs_task(struct task_struct *t)
{
	int cpu = task_cpu(t);
	if (!task_curr(t))
		return;
	smp_store_release(&per_cpu(rcu_data, cpu).rcu_urgent_qs, true);
}

static int rcu_pending(void)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	struct rcu_node *rnp = rdp->mynode;

	check_cpu_stall(rdp);
	if (rdp->core_needs_qs && !rdp->cpu_no_qs.b.norm)
		return 1;
	if (rcu_segcblist_ready_cbs(&rdp->cblist))
		return 1;
	if (!rcu_gp_in_progress() && rcu_segcblist_is_enabled(&rdp->cblist) &&
	    !rcu_segcblist_restempty(&rdp->cblist, RCU_NEXT_READY_TAIL))
		return 1;
	if (rcu_seq_current(&rnp->gp_seq) != rdp->gp_seq || unlikely(READ_ONCE(rdp->gpwrap)))
		return 1;
	return 0;
}

void rcu_sched_clock_irq(int user)
{
	raw_cpu_inc(rcu_data.ticks_this_gp);
	if (smp_load_acquire(this_cpu_ptr(&rcu_data.rcu_urgent_qs))) {
		if (!rcu_is_cpu_rrupt_from_idle() && !user) {
			set_tsk_need_resched(current);
			set_preempt_need_resched();
		}
		__this_cpu_write(rcu_data.rcu_urgent_qs, false);
	}
	if (user || rcu_is_cpu_rrupt_from_idle())
		rcu_qs();
	if (rcu_pending())
		invoke_rcu_core();
}

void rcu_note_context_switch(bool preempt)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	/*
	 * No context switch happens inside an interrupt or exception handler: a nesting left
	 * raised here belongs to a task that an oops killed inside such a handler before it could
	 * leave it. Restore the process-level value so that idle entry stays balanced.
	 */
	if (unlikely(rdp->dynticks_nmi_nesting != DYNTICK_IRQ_NONIDLE) && rdp->dynticks_nesting &&
	    !in_interrupt())
		WRITE_ONCE(rdp->dynticks_nmi_nesting, DYNTICK_IRQ_NONIDLE);
	rcu_qs();
	if (!smp_load_acquire(this_cpu_ptr(&rcu_data.rcu_urgent_qs)))
		return;
	this_cpu_write(rcu_data.rcu_urgent_qs, false);
	if (unlikely(raw_cpu_read(rcu_data.rcu_need_heavy_qs)))
		rcu_momentary_dyntick_idle();
	if (!preempt && READ_ONCE(current->rcu_tasks_holdout)) WRITE_ONCE(current->rcu_tasks_holdout, 0);
}

void rcu_all_qs(void)
{
	if (!raw_cpu_read(rcu_data.rcu_urgent_qs))
		return;
	/* A voluntary point inside a read-side section is not a quiescent state. */
	if (preempt_count())
		return;
	preempt_disable();
	if (!smp_load_acquire(this_cpu_ptr(&rcu_data.rcu_urgent_qs))) {
		preempt_enable();
		return;
	}
	this_cpu_write(rcu_data.rcu_urgent_qs, false);
	if (unlikely(raw_cpu_read(rcu_data.rcu_need_heavy_qs))) {
		unsigned long flags;
		local_irq_save(flags);
		rcu_momentary_dyntick_idle();
		local_irq_restore(flags);
	}
	rcu_qs();
	preempt_enable();
}

int rcu_needs_cpu(u64 basemono, u64 *nextevt)
{
	(void)basemono;
	*nextevt = KTIME_MAX;
	return !rcu_segcblist_empty(&this_cpu_ptr(&rcu_data)->cblist) &&
	       !rcu_segcblist_is_offloaded(&this_cpu_ptr(&rcu_data)->cblist);
}

void exit_rcu(void)
{
}

/* A blocking wait is itself a grace period while at most one CPU is online. */
bool rcu_blocking_is_gp(void)
{
	might_sleep();
	return num_online_cpus() <= 1;
}

void synchronize_rcu(void)
{
	might_sleep();
	if (rcu_blocking_is_gp())
		return;
	if (rcu_gp_is_expedited())
		synchronize_rcu_expedited();
	else
		wait_rcu_gp(call_rcu);
}

unsigned long get_state_synchronize_rcu(void)
{
	smp_mb();
	return rcu_seq_snap(&rcu_state.gp_seq);
}

void cond_synchronize_rcu(unsigned long oldstate)
{
	if (!rcu_seq_done(&rcu_state.gp_seq, oldstate))
		synchronize_rcu();
	else
		smp_mb();
}

/* ---------------------------------------------------------------------------------------------
 * Forcing quiescent states
 */

void force_qs_rnp(int (*f)(struct rcu_data *rdp))
{
	int cpu;
	unsigned long flags;
	struct rcu_node *rnp;

	rcu_for_each_leaf_node(rnp) {
		cond_resched();
		unsigned long mask = 0;
		raw_spin_lock_irqsave(&rnp->lock, flags);
		if (rnp->qsmask == 0) {
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			continue;
		}
		for_each_leaf_node_possible_cpu(rnp, cpu) {
			unsigned long bit = leaf_node_cpu_bit(rnp, cpu);
			if ((rnp->qsmask & bit) != 0) {
				if (f(&per_cpu(rcu_data, cpu)))
					mask |= bit;
			}
		}
		if (mask)
			rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
		else
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
	}
}

int dyntick_save_progress_counter(struct rcu_data *rdp)
{
	rdp->dynticks_snap = rcu_dynticks_snap(rdp);
	if (rcu_dynticks_in_eqs(rdp->dynticks_snap)) {
		rcu_gpnum_ovf(rdp->mynode, rdp);
		return 1;
	}
	return 0;
}

static void rcu_iw_handler(struct irq_work *iwp)
{
	struct rcu_data *rdp = container_of(iwp, struct rcu_data, rcu_iw);
	struct rcu_node *rnp = rdp->mynode;
	raw_spin_lock(&rnp->lock);
	if (!WARN_ON_ONCE(!rdp->rcu_iw_pending)) {
		rdp->rcu_iw_gp_seq = rnp->gp_seq;
		rdp->rcu_iw_pending = false;
	}
	raw_spin_unlock(&rnp->lock);
}

int rcu_implicit_dynticks_qs(struct rcu_data *rdp)
{
	struct rcu_node *rnp = rdp->mynode;

	if (rcu_dynticks_in_eqs_since(rdp, rdp->dynticks_snap)) {
		rcu_gpnum_ovf(rnp, rdp);
		return 1;
	}
	if (!(rdp->grpmask & rcu_rnp_online_cpus(rnp)) && time_after(jiffies, rcu_state.gp_start + HZ)) {
		WARN_ON(1);
		pr_info("rcu: %s: grp: %d-%d level: %d ->gp_seq %ld ->completedqs %ld\n", __func__,
			rnp->grplo, rnp->grphi, rnp->level, (long)rnp->gp_seq, (long)rnp->completedqs);
		for (struct rcu_node *rnp1 = rnp; rnp1; rnp1 = rnp1->parent)
			pr_info("rcu: %s: %d:%d ->qsmask %#lx ->qsmaskinit %#lx ->qsmaskinitnext %#lx ->rcu_gp_init_mask %#lx\n",
				__func__, rnp1->grplo, rnp1->grphi, rnp1->qsmask, rnp1->qsmaskinit,
				rnp1->qsmaskinitnext, rnp1->rcu_gp_init_mask);
		bool onl = !!(rdp->grpmask & rcu_rnp_online_cpus(rnp));
		pr_info("rcu: %s %d: %c online: %ld(%d) offline: %ld(%d)\n", __func__, rdp->cpu,
			".o"[onl], (long)rdp->rcu_onl_gp_seq, rdp->rcu_onl_gp_flags, (long)rdp->rcu_ofl_gp_seq,
			rdp->rcu_ofl_gp_flags);
		return 1;
	}

	unsigned long jtsq = READ_ONCE(jiffies_to_sched_qs);
	if (!READ_ONCE(rdp->rcu_need_heavy_qs) &&
	    (time_after(jiffies, rcu_state.gp_start + 2 * jtsq) || time_after(jiffies, rcu_state.jiffies_resched))) {
		WRITE_ONCE(rdp->rcu_need_heavy_qs, true);
		smp_store_release(&rdp->rcu_urgent_qs, true);
	} else if (time_after(jiffies, rcu_state.gp_start + jtsq)) {
		WRITE_ONCE(rdp->rcu_urgent_qs, true);
	}

	if (time_after(jiffies, rcu_state.jiffies_resched)) {
		if (time_after(jiffies, READ_ONCE(rdp->last_fqs_resched) + jtsq)) {
			resched_cpu(rdp->cpu);
			WRITE_ONCE(rdp->last_fqs_resched, jiffies);
		}
		if (!rdp->rcu_iw_pending && rdp->rcu_iw_gp_seq != rnp->gp_seq && (rnp->ffmask & rdp->grpmask)) {
			init_irq_work(&rdp->rcu_iw, rcu_iw_handler);
			rdp->rcu_iw_pending = true;
			rdp->rcu_iw_gp_seq = rnp->gp_seq;
			irq_work_queue_on(&rdp->rcu_iw, rdp->cpu);
		}
	}
	return 0;
}

void rcu_force_quiescent_state(void)
{
	unsigned long flags;
	bool ret;
	struct rcu_node *rnp;
	struct rcu_node *rnp_old = nullptr;

	rnp = raw_cpu_read(rcu_data.mynode);
	for (; rnp != nullptr; rnp = rnp->parent) {
		ret = (READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_FQS) || !raw_spin_trylock(&rnp->fqslock);
		if (rnp_old != nullptr)
			raw_spin_unlock(&rnp_old->fqslock);
		if (ret)
			return;
		rnp_old = rnp;
	}
	/* rnp_old is the root, its fqslock held. */
	raw_spin_lock_irqsave(&rnp_old->lock, flags);
	raw_spin_unlock(&rnp_old->fqslock);
	if (READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_FQS) {
		raw_spin_unlock_irqrestore(&rnp_old->lock, flags);
		return;
	}
	WRITE_ONCE(rcu_state.gp_flags, READ_ONCE(rcu_state.gp_flags) | RCU_GP_FLAG_FQS);
	raw_spin_unlock_irqrestore(&rnp_old->lock, flags);
	rcu_gp_kthread_wake();
}

/* ---------------------------------------------------------------------------------------------
 * Callback invocation, barriers and CPU hot-plug
 */

static void rcu_do_batch(struct rcu_data *rdp)
{
	unsigned long flags;
	struct rcu_cblist rcl = RCU_CBLIST_INITIALIZER(rcl);
	long bl, count, pending;
	u64 tlimit = 0;

	if (!rcu_segcblist_ready_cbs(&rdp->cblist))
		return;
	local_irq_save(flags);
	WARN_ON_ONCE(cpu_is_offline(smp_processor_id()));
	pending = rcu_segcblist_n_cbs(&rdp->cblist);
	bl = max(rdp->blimit, pending >> rcu_divisor);
	if (unlikely(bl > 100))
		tlimit = local_clock() + (u64)rcu_resched_ns;
	rcu_segcblist_extract_done_cbs(&rdp->cblist, &rcl);
	local_irq_restore(flags);

	struct rcu_head *rhp;
	for (rhp = rcu_cblist_dequeue(&rcl); rhp; rhp = rcu_cblist_dequeue(&rcl)) {
		unsigned long offset = (unsigned long)rhp->func;
		if (__is_kfree_rcu_offset(offset)) {
			kfree((void *)((char *)rhp - offset));
			rcl.len_lazy--;
		} else {
			rcu_callback_t f = rhp->func;
			WRITE_ONCE(rhp->func, (rcu_callback_t)nullptr);
			f(rhp);
		}
		if (-rcl.len >= bl && (need_resched() || !is_idle_task(current)))
			break;
		if (unlikely(tlimit)) {
			if (likely((-rcl.len & 31) || local_clock() < tlimit))
				continue;
			break;
		}
	}

	local_irq_save(flags);
	count = -rcl.len;
	rcu_segcblist_insert_done_cbs(&rdp->cblist, &rcl);
	smp_mb();
	rcu_segcblist_insert_count(&rdp->cblist, &rcl);

	count = rcu_segcblist_n_cbs(&rdp->cblist);
	if (rdp->blimit >= DEFAULT_MAX_RCU_BLIMIT && count <= qlowmark)
		rdp->blimit = blimit;
	if (count == 0 && rdp->qlen_last_fqs_check != 0) {
		rdp->qlen_last_fqs_check = 0;
		rdp->n_force_qs_snap = rcu_state.n_force_qs;
	} else if (count < rdp->qlen_last_fqs_check - qhimark) {
		rdp->qlen_last_fqs_check = count;
	}
	WARN_ON_ONCE(count == 0 && !rcu_segcblist_empty(&rdp->cblist));
	WARN_ON_ONCE(count != 0 && rcu_segcblist_empty(&rdp->cblist));
	local_irq_restore(flags);
	if (rcu_segcblist_ready_cbs(&rdp->cblist))
		invoke_rcu_core();
}

static void rcu_barrier_callback(struct rcu_head *rhp)
{
	(void)rhp;
	if (atomic_dec_and_test(&rcu_state.barrier_cpu_count))
		complete(&rcu_state.barrier_completion);
}

static void rcu_barrier_func(void *unused)
{
	(void)unused;
	struct rcu_data *rdp = raw_cpu_ptr(&rcu_data);
	rdp->barrier_head.func = rcu_barrier_callback;
	if (rcu_segcblist_entrain(&rdp->cblist, &rdp->barrier_head, false))
		atomic_inc(&rcu_state.barrier_cpu_count);
}

void rcu_barrier(void)
{
	unsigned long s = rcu_seq_snap(&rcu_state.barrier_sequence);

	mutex_lock(&rcu_state.barrier_mutex);
	if (rcu_seq_done(&rcu_state.barrier_sequence, s)) {
		smp_mb();
		mutex_unlock(&rcu_state.barrier_mutex);
		return;
	}
	rcu_seq_start(&rcu_state.barrier_sequence);
	init_completion(&rcu_state.barrier_completion);
	atomic_set(&rcu_state.barrier_cpu_count, 1);

	cpus_read_lock();
	int cpu;
	for_each_possible_cpu(cpu) {
		struct rcu_data *rdp = &per_cpu(rcu_data, cpu);
		if (!cpu_online(cpu) && !rcu_segcblist_is_offloaded(&rdp->cblist))
			continue;
		if (rcu_segcblist_n_cbs(&rdp->cblist))
			(void)smp_call_function_single(cpu, rcu_barrier_func, nullptr, 1);
	}
	cpus_read_unlock();

	if (atomic_dec_and_test(&rcu_state.barrier_cpu_count))
		complete(&rcu_state.barrier_completion);
	wait_for_completion(&rcu_state.barrier_completion);
	rcu_seq_end(&rcu_state.barrier_sequence);
	mutex_unlock(&rcu_state.barrier_mutex);
}

int rcutree_prepare_cpu(unsigned int cpu)
{
	unsigned long flags;
	struct rcu_data *rdp = &per_cpu(rcu_data, cpu);
	struct rcu_node *rnp = rcu_get_root();

	raw_spin_lock_irqsave(&rnp->lock, flags);
	rdp->qlen_last_fqs_check = 0;
	rdp->n_force_qs_snap = rcu_state.n_force_qs;
	rdp->blimit = blimit;
	if (rcu_segcblist_empty(&rdp->cblist) && !rcu_segcblist_is_offloaded(&rdp->cblist))
		rcu_segcblist_init(&rdp->cblist);
	rdp->dynticks_nesting = 1;
	if (!(atomic_read(&rdp->dynticks) & RCU_DYNTICK_CTRL_CTR))
		atomic_add(RCU_DYNTICK_CTRL_CTR, &rdp->dynticks);
	raw_spin_unlock(&rnp->lock);

	rnp = rdp->mynode;
	raw_spin_lock(&rnp->lock);
	rdp->beenonline = true;
	rdp->gp_seq = rnp->gp_seq;
	rdp->gp_seq_needed = rnp->gp_seq;
	rdp->cpu_no_qs.b.norm = true;
	rdp->core_needs_qs = false;
	rdp->rcu_iw_pending = false;
	rdp->rcu_iw_gp_seq = rnp->gp_seq - 1;
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	return 0;
}

void rcu_cpu_starting(unsigned int cpu)
{
	unsigned long flags;
	if (per_cpu(rcu_cpu_started, cpu))
		return;
	per_cpu(rcu_cpu_started, cpu) = 1;

	struct rcu_data *rdp = &per_cpu(rcu_data, cpu);
	struct rcu_node *rnp = rdp->mynode;
	unsigned long mask = rdp->grpmask;
	raw_spin_lock_irqsave(&rnp->lock, flags);
	WRITE_ONCE(rnp->qsmaskinitnext, rnp->qsmaskinitnext | mask);
	unsigned long oldmask = rnp->expmaskinitnext;
	rnp->expmaskinitnext |= mask;
	oldmask ^= rnp->expmaskinitnext;
	int nbits = __builtin_popcountl(oldmask);
	smp_store_release(&rcu_state.ncpus, rcu_state.ncpus + nbits);
	rcu_gpnum_ovf(rnp, rdp);
	rdp->rcu_onl_gp_seq = READ_ONCE(rcu_state.gp_seq);
	rdp->rcu_onl_gp_flags = READ_ONCE(rcu_state.gp_flags);
	if (rnp->qsmask & mask)
		rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
	else
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
	smp_mb();
}

int rcutree_online_cpu(unsigned int cpu)
{
	unsigned long flags;
	struct rcu_data *rdp = &per_cpu(rcu_data, cpu);
	struct rcu_node *rnp = rdp->mynode;

	raw_spin_lock_irqsave(&rnp->lock, flags);
	rnp->ffmask |= rdp->grpmask;
	bool exp_wants = (rnp->expmask & rdp->grpmask) && !READ_ONCE(rdp->cpu_no_qs.b.exp);
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE)
		return 0;
	if (exp_wants) {
		if ((int)cpu == (int)smp_processor_id()) {
			local_irq_save(flags);
			rcu_exp_need_qs();
			local_irq_restore(flags);
		} else {
			WARN_ON_ONCE(smp_call_function_single((int)cpu, rcu_exp_handler, nullptr, 0));
		}
	}
	return 0;
}

int rcutree_offline_cpu(unsigned int cpu)
{
	unsigned long flags;
	struct rcu_data *rdp = &per_cpu(rcu_data, cpu);
	struct rcu_node *rnp = rdp->mynode;
	raw_spin_lock_irqsave(&rnp->lock, flags);
	rnp->ffmask &= ~rdp->grpmask;
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	return 0;
}

int rcutree_dying_cpu(unsigned int cpu)
{
	(void)cpu;
	return 0;
}

void rcu_report_dead(unsigned int cpu)
{
	unsigned long flags;
	struct rcu_data *rdp = &per_cpu(rcu_data, cpu);
	struct rcu_node *rnp = rdp->mynode;
	unsigned long mask = rdp->grpmask;

	preempt_disable();
	rcu_report_exp_rdp(this_cpu_ptr(&rcu_data));
	preempt_enable();

	local_irq_save(flags);
	raw_spin_lock(&rcu_state.ofl_lock);
	raw_spin_lock(&rnp->lock);
	rdp->rcu_ofl_gp_seq = READ_ONCE(rcu_state.gp_seq);
	rdp->rcu_ofl_gp_flags = READ_ONCE(rcu_state.gp_flags);
	if (rnp->qsmask & mask) {
		rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
		local_irq_save(flags);
		raw_spin_lock(&rnp->lock);
	}
	WRITE_ONCE(rnp->qsmaskinitnext, rnp->qsmaskinitnext & ~mask);
	raw_spin_unlock(&rnp->lock);
	raw_spin_unlock(&rcu_state.ofl_lock);
	local_irq_restore(flags);
	per_cpu(rcu_cpu_started, cpu) = 0;
}

void rcutree_migrate_callbacks(int cpu)
{
	unsigned long flags;
	struct rcu_data *rdp = &per_cpu(rcu_data, cpu);

	if (rcu_segcblist_is_offloaded(&rdp->cblist) || rcu_segcblist_empty(&rdp->cblist))
		return;
	local_irq_save(flags);
	struct rcu_data *my_rdp = this_cpu_ptr(&rcu_data);
	struct rcu_node *rnp_root = my_rdp->mynode;
	raw_spin_lock(&rnp_root->lock);
	bool needwake = rcu_advance_cbs(rnp_root, rdp) || rcu_advance_cbs(rnp_root, my_rdp);
	rcu_segcblist_merge(&my_rdp->cblist, &rdp->cblist);
	if (!needwake)
		needwake = rcu_advance_cbs(rnp_root, my_rdp);
	rcu_segcblist_disable(&rdp->cblist);
	WARN_ON_ONCE(rcu_segcblist_empty(&my_rdp->cblist) != !rcu_segcblist_n_cbs(&my_rdp->cblist));
	raw_spin_unlock_irqrestore(&rnp_root->lock, flags);
	if (needwake)
		rcu_gp_kthread_wake();
	WARN_ONCE(rcu_segcblist_n_cbs(&rdp->cblist) != 0 || !rcu_segcblist_empty(&rdp->cblist),
		  "rcu_cleanup_dead_cpu: Callbacks on offline CPU %d: qlen=%lu, 1stCB=%p\n", cpu,
		  rcu_segcblist_n_cbs(&rdp->cblist), rcu_segcblist_first_cb(&rdp->cblist));
}

int rcutree_dead_cpu(unsigned int cpu)
{
	(void)cpu;
	return 0;
}

/* ---------------------------------------------------------------------------------------------
 * Geometry, boot and thread start-up
 */

static bool rcu_geometry_done;
static unsigned int rcu_geometry_nr_cpu_ids;

void rcu_init_geometry(void)
{
	int rcu_capacity[RCU_NUM_LVLS_MAX];

	if (rcu_geometry_done) {
		WARN_ON_ONCE(rcu_geometry_nr_cpu_ids != nr_cpu_ids);
		return;
	}
	rcu_geometry_done = true;
	rcu_geometry_nr_cpu_ids = nr_cpu_ids;

	unsigned long d = RCU_JIFFIES_TILL_FORCE_QS + nr_cpu_ids / RCU_JIFFIES_FQS_DIV;
	if (jiffies_till_first_fqs == ULONG_MAX)
		jiffies_till_first_fqs = d;
	if (jiffies_till_next_fqs == ULONG_MAX)
		jiffies_till_next_fqs = d;
	adjust_jiffies_till_sched_qs();

	if (rcu_fanout_leaf == RCU_FANOUT_LEAF && nr_cpu_ids == NR_CPUS)
		return;
	pr_info("rcu: Adjusting geometry for rcu_fanout_leaf=%d, nr_cpu_ids=%u\n", rcu_fanout_leaf, nr_cpu_ids);
	if (rcu_fanout_leaf < 2 || rcu_fanout_leaf > (int)(sizeof(unsigned long) * 8)) {
		rcu_fanout_leaf = RCU_FANOUT_LEAF;
		WARN_ON(1);
		return;
	}
	rcu_capacity[0] = rcu_fanout_leaf;
	for (int i = 1; i < RCU_NUM_LVLS_MAX; i++)
		rcu_capacity[i] = rcu_capacity[i - 1] * RCU_FANOUT;
	if ((int)nr_cpu_ids > rcu_capacity[RCU_NUM_LVLS_MAX - 1]) {
		rcu_fanout_leaf = RCU_FANOUT_LEAF;
		WARN_ON(1);
		return;
	}
	int i;
	for (i = 0; (int)nr_cpu_ids > rcu_capacity[i]; i++) {
	}
	rcu_num_lvls = i + 1;
	for (i = 0; i < rcu_num_lvls; i++) {
		int cap = rcu_capacity[(rcu_num_lvls - 1) - i];
		num_rcu_lvl[i] = DIV_ROUND_UP((int)nr_cpu_ids, cap);
	}
	rcu_num_nodes = 0;
	for (i = 0; i < rcu_num_lvls; i++)
		rcu_num_nodes += num_rcu_lvl[i];
}

void rcu_init_levelspread(int *levelspread, const int *levelcnt)
{
	int ccur, cprv = (int)nr_cpu_ids;
	for (int i = rcu_num_lvls - 1; i >= 0; i--) {
		ccur = levelcnt[i];
		levelspread[i] = (cprv + ccur - 1) / ccur;
		cprv = ccur;
	}
}

static void rcu_boot_init_percpu_data(int cpu)
{
	struct rcu_data *rdp = &per_cpu(rcu_data, cpu);
	rdp->grpmask = leaf_node_cpu_bit(rdp->mynode, cpu);
	WARN_ON_ONCE(rdp->dynticks_nesting != 1);
	WARN_ON_ONCE(rcu_dynticks_in_eqs(rcu_dynticks_snap(rdp)));
	rdp->rcu_ofl_gp_seq = rcu_state.gp_seq;
	rdp->rcu_ofl_gp_flags = RCU_GP_CLEANED;
	rdp->rcu_onl_gp_seq = rcu_state.gp_seq;
	rdp->rcu_onl_gp_flags = RCU_GP_CLEANED;
	rdp->cpu = cpu;
}

static void rcu_init_one(void)
{
	int levelspread[RCU_NUM_LVLS_MAX];

	if (rcu_num_lvls <= 0 || rcu_num_lvls > RCU_NUM_LVLS_MAX)
		panic("rcu_init_one: rcu_num_lvls out of range");

	for (int i = 1; i < rcu_num_lvls; i++)
		rcu_state.level[i] = rcu_state.level[i - 1] + num_rcu_lvl[i - 1];
	if (rcu_fanout_exact) {
		levelspread[rcu_num_lvls - 1] = rcu_fanout_leaf;
		for (int i = rcu_num_lvls - 2; i >= 0; i--)
			levelspread[i] = RCU_FANOUT;
	} else {
		rcu_init_levelspread(levelspread, num_rcu_lvl);
	}

	for (int i = rcu_num_lvls - 1; i >= 0; i--) {
		int cpustride = 1;
		for (int k = i; k < rcu_num_lvls; k++)
			cpustride *= levelspread[k];
		struct rcu_node *rnp = rcu_state.level[i];
		for (int j = 0; j < num_rcu_lvl[i]; j++, rnp++) {
			raw_spin_lock_init(&rnp->lock);
			raw_spin_lock_init(&rnp->fqslock);
			rnp->gp_seq = rcu_state.gp_seq;
			rnp->gp_seq_needed = rcu_state.gp_seq;
			rnp->completedqs = rcu_state.gp_seq;
			rnp->qsmask = 0;
			rnp->qsmaskinit = 0;
			rnp->grplo = j * cpustride;
			rnp->grphi = (j + 1) * cpustride - 1;
			if (rnp->grphi >= (int)nr_cpu_ids)
				rnp->grphi = (int)nr_cpu_ids - 1;
			if (i == 0) {
				rnp->grpnum = 0;
				rnp->grpmask = 0;
				rnp->parent = nullptr;
			} else {
				rnp->grpnum = (u8)(j % levelspread[i - 1]);
				rnp->grpmask = 1UL << rnp->grpnum;
				rnp->parent = rcu_state.level[i - 1] + j / levelspread[i - 1];
			}
			rnp->level = (u8)i;
			INIT_LIST_HEAD(&rnp->blkd_tasks);
			for (int k = 0; k < 4; k++)
				init_swait_queue_head(&rnp->exp_wq[k]);
			spin_lock_init(&rnp->exp_lock);
		}
	}

	init_swait_queue_head(&rcu_state.gp_wq);
	init_swait_queue_head(&rcu_state.expedited_wq);
	struct rcu_node *rnp = rcu_first_leaf_node();
	int cpu;
	for_each_possible_cpu(cpu) {
		while (cpu > rnp->grphi)
			rnp++;
		per_cpu(rcu_data, cpu).mynode = rnp;
		rcu_boot_init_percpu_data(cpu);
	}
}

static void rcu_dump_rcu_node_tree(void)
{
	int level = 0;
	struct rcu_node *rnp;
	pr_info("rcu: rcu_node tree layout dump\n");
	pr_info("rcu:  ");
	rcu_for_each_node_breadth_first(rnp) {
		if (rnp->level != level) {
			pr_cont("\n");
			pr_info("rcu:  ");
			level = rnp->level;
		}
		pr_cont("%d:%d ^%d  ", rnp->grplo, rnp->grphi, rnp->grpnum);
	}
	pr_cont("\n");
}

static void rcu_bootup_announce_oddness(void)
{
	if (rcu_fanout_exact)
		pr_info("rcu: \tHierarchical RCU autobalancing is disabled.\n");
	if (rcu_fanout_leaf != RCU_FANOUT_LEAF)
		pr_info("rcu: \tBoot-time adjustment of leaf fanout to %d.\n", rcu_fanout_leaf);
	if (nr_cpu_ids != NR_CPUS)
		pr_info("rcu: \tRCU restricting CPUs from NR_CPUS=%d to nr_cpu_ids=%u.\n", NR_CPUS, nr_cpu_ids);
	if (blimit != 10)
		pr_info("rcu: \tBoot-time adjustment of callback invocation limit to %ld.\n", blimit);
	if (qhimark != 10000)
		pr_info("rcu: \tBoot-time adjustment of callback high-water mark to %ld.\n", qhimark);
	if (qlowmark != 100)
		pr_info("rcu: \tBoot-time adjustment of callback low-water mark to %ld.\n", qlowmark);
	if (jiffies_till_first_fqs != ULONG_MAX)
		pr_info("rcu: \tBoot-time adjustment of first FQS scan delay to %ld jiffies.\n",
			(long)jiffies_till_first_fqs);
	if (jiffies_till_next_fqs != ULONG_MAX)
		pr_info("rcu: \tBoot-time adjustment of subsequent FQS scan delay to %ld jiffies.\n",
			(long)jiffies_till_next_fqs);
	if (jiffies_till_sched_qs != ULONG_MAX)
		pr_info("rcu: \tBoot-time adjustment of scheduler-enlistment delay to %ld jiffies.\n",
			(long)jiffies_till_sched_qs);
	if (rcu_kick_kthreads)
		pr_info("rcu: \tKick kthreads if too-long grace period.\n");
	if (gp_preinit_delay)
		pr_info("rcu: \tRCU debug GP pre-init slowdown %d jiffies.\n", gp_preinit_delay);
	if (gp_init_delay)
		pr_info("rcu: \tRCU debug GP init slowdown %d jiffies.\n", gp_init_delay);
	if (!use_softirq)
		pr_info("rcu: \tRCU_SOFTIRQ processing moved to rcuc kthreads.\n");
}

void __init rcu_init(void)
{
	rcu_early_boot_tests();
	pr_info("rcu: Hierarchical RCU implementation.\n");
	rcu_bootup_announce_oddness();
	rcupdate_announce_bootup_oddness();
	rcu_init_geometry();
	rcu_init_one();
	if (dump_tree)
		rcu_dump_rcu_node_tree();
	if (use_softirq)
		open_softirq(RCU_SOFTIRQ, rcu_core_si);

	int cpu = smp_processor_id();
	(void)rcutree_prepare_cpu(cpu);
	rcu_cpu_starting(cpu);
	(void)rcutree_online_cpu(cpu);
}

static int __init rcu_spawn_gp_kthread(void)
{
	unsigned long flags;
	int kthread_prio_in = kthread_prio;

	if (kthread_prio < 0)
		kthread_prio = 0;
	else if (kthread_prio > 99)
		kthread_prio = 99;
	if (kthread_prio != kthread_prio_in)
		pr_alert("rcu: %s(): Limited prio to %d from %d\n", __func__, kthread_prio, kthread_prio_in);

	rcu_scheduler_fully_active = 1;
	struct task_struct *t = kthread_create(rcu_gp_kthread, nullptr, "%s", rcu_state.name);
	if (WARN_ONCE(IS_ERR(t), "%s: Could not start grace-period kthread, OOM is now expected behavior\n", __func__))
		return 0;
	if (kthread_prio) {
		struct sched_param sp = { .sched_priority = kthread_prio };
		(void)sched_setscheduler_nocheck(t, SCHED_FIFO, &sp);
	}
	struct rcu_node *rnp = rcu_get_root();
	raw_spin_lock_irqsave(&rnp->lock, flags);
	WRITE_ONCE(rcu_state.gp_kthread, t);
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	wake_up_process(t);

	int cpu;
	for_each_possible_cpu(cpu)
		per_cpu(rcu_data.rcu_cpu_has_work, cpu) = 0;
	if (!use_softirq)
		WARN_ONCE(smpboot_register_percpu_thread(&rcu_cpu_thread_spec),
			  "%s: Could not start rcuc kthread, OOM is now expected behavior\n", "rcu_spawn_core_kthreads");
	/* Sleepable RCU's grace periods run on the shared queue: its boot hand-over happens now. */
	rcu_gp_wq_init();
	srcu_init();
	return 0;
}
early_initcall(rcu_spawn_gp_kthread);

void rcu_scheduler_starting(void)
{
	WARN_ON(num_online_cpus() != 1);
	WARN_ON(nr_context_switches() > 0);
	rcu_test_sync_prims();
	rcu_scheduler_active = RCU_SCHEDULER_INIT;
	rcu_test_sync_prims();
}
