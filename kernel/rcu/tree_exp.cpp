/*
 * Expedited RCU grace periods: instead of waiting for CPUs to pass quiescent states on their
 * own, interrupt every CPU that may be inside a read-side section and have it report as soon
 * as it can. Concurrent callers share one expedited grace period through a funnel of per-node
 * request numbers.
 */
#include <quarn/kernel.h>
#include <quarn/rcupdate.h>
#include <quarn/rcupdate_wait.h>
#include <quarn/mutex.h>
#include <quarn/sched.h>
#include <quarn/jiffies.h>
#include <quarn/cpumask.h>
#include <quarn/printk.h>
#include <quarn/panic.h>
#include <quarn/init.h>
#include <quarn/workqueue.h>
#include <asm/irqflags.h>
#include "tree.h"
#include "smp_glue.h"

static unsigned long rcu_exp_gp_seq_snap(void)
{
	smp_mb();
	return rcu_seq_snap(&rcu_state.expedited_sequence);
}

static void rcu_exp_gp_seq_start(void) { rcu_seq_start(&rcu_state.expedited_sequence); }

static void rcu_exp_gp_seq_end(void)
{
	rcu_seq_end(&rcu_state.expedited_sequence);
	smp_mb();
}

static bool sync_exp_work_done(unsigned long s)
{
	if (rcu_seq_done(&rcu_state.expedited_sequence, s)) {
		smp_mb();
		return true;
	}
	return false;
}

/* Bring expmaskinit up to date with the CPUs that ever started. */
static void sync_exp_reset_tree_hotplug(void)
{
	int ncpus = smp_load_acquire(&rcu_state.ncpus);
	unsigned long flags;
	struct rcu_node *rnp;

	if (likely(ncpus == rcu_state.ncpus_snap))
		return;
	rcu_state.ncpus_snap = ncpus;
	rcu_for_each_leaf_node(rnp) {
		raw_spin_lock_irqsave(&rnp->lock, flags);
		if (rnp->expmaskinit == rnp->expmaskinitnext) {
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			continue;
		}
		unsigned long oldmask = rnp->expmaskinit;
		rnp->expmaskinit = rnp->expmaskinitnext;
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		if (oldmask)
			continue;
		unsigned long mask = rnp->grpmask;
		struct rcu_node *rnp_up = rnp->parent;
		bool done = false;
		while (!done && rnp_up) {
			raw_spin_lock_irqsave(&rnp_up->lock, flags);
			if (rnp_up->expmaskinit)
				done = true;
			rnp_up->expmaskinit |= mask;
			raw_spin_unlock_irqrestore(&rnp_up->lock, flags);
			if (done)
				break;
			mask = rnp_up->grpmask;
			rnp_up = rnp_up->parent;
		}
	}
}

static void sync_exp_reset_tree(void)
{
	unsigned long flags;
	struct rcu_node *rnp;

	sync_exp_reset_tree_hotplug();
	rcu_for_each_node_breadth_first(rnp) {
		raw_spin_lock_irqsave(&rnp->lock, flags);
		WARN_ON_ONCE(rnp->expmask);
		WRITE_ONCE(rnp->expmask, rnp->expmaskinit);
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
	}
}

static bool sync_rcu_preempt_exp_done(struct rcu_node *rnp)
{
	return rnp->exp_tasks == nullptr && READ_ONCE(rnp->expmask) == 0;
}

/* Walk up from rnp (locked) while nodes are done; releases the lock. */
static void __rcu_report_exp_rnp(struct rcu_node *rnp, bool wake, unsigned long flags)
{
	for (;;) {
		if (!sync_rcu_preempt_exp_done(rnp)) {
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			break;
		}
		if (rnp->parent == nullptr) {
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			if (wake) {
				smp_mb();
				swake_up_one(&rcu_state.expedited_wq);
			}
			break;
		}
		unsigned long mask = rnp->grpmask;
		raw_spin_unlock(&rnp->lock); /* interrupts stay off */
		rnp = rnp->parent;
		raw_spin_lock(&rnp->lock);
		WARN_ON_ONCE(!(rnp->expmask & mask));
		WRITE_ONCE(rnp->expmask, rnp->expmask & ~mask);
	}
}

void rcu_report_exp_cpu_mult(struct rcu_node *rnp, unsigned long mask, bool wake)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&rnp->lock, flags);
	if (!(rnp->expmask & mask)) {
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	WRITE_ONCE(rnp->expmask, rnp->expmask & ~mask);
	__rcu_report_exp_rnp(rnp, wake, flags);
}

void rcu_report_exp_rdp(struct rcu_data *rdp)
{
	WRITE_ONCE(rdp->exp_deferred_qs, false);
	rcu_report_exp_cpu_mult(rdp->mynode, rdp->grpmask, true);
}

void rcu_exp_need_qs(void)
{
	__this_cpu_write(rcu_data.cpu_no_qs.b.exp, true);
	smp_store_release(this_cpu_ptr(&rcu_data.rcu_urgent_qs), true);
	set_tsk_need_resched(current);
	set_preempt_need_resched();
}

void rcu_exp_handler(void *unused)
{
	(void)unused;
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	struct rcu_node *rnp = rdp->mynode;

	if (!(READ_ONCE(rnp->expmask) & rdp->grpmask) || __this_cpu_read(rcu_data.cpu_no_qs.b.exp))
		return;
	if (rdp->dynticks_nmi_nesting == 1 && rdp->dynticks_nesting == 0) {
		rcu_report_exp_rdp(rdp);
		return;
	}
	rcu_exp_need_qs();
}

static void sync_rcu_exp_select_node_cpus(struct rcu_node *rnp)
{
	int cpu;
	unsigned long flags;
	unsigned long mask_ofl_test = 0;
	unsigned long mask_ofl_ipi;

	raw_spin_lock_irqsave(&rnp->lock, flags);
	for_each_leaf_node_possible_cpu(rnp, cpu) {
		unsigned long mask = leaf_node_cpu_bit(rnp, cpu);
		struct rcu_data *rdp = &per_cpu(rcu_data, cpu);
		if (!(rnp->expmask & mask))
			continue;
		if (cpu == (int)smp_processor_id() || !(rnp->qsmaskinitnext & mask)) {
			mask_ofl_test |= mask;
		} else {
			int snap = rcu_dynticks_snap(rdp);
			if (rcu_dynticks_in_eqs(snap))
				mask_ofl_test |= mask;
			else
				rdp->exp_dynticks_snap = snap;
		}
	}
	mask_ofl_ipi = rnp->expmask & ~mask_ofl_test;
	raw_spin_unlock_irqrestore(&rnp->lock, flags);

	for_each_leaf_node_possible_cpu(rnp, cpu) {
		unsigned long mask = leaf_node_cpu_bit(rnp, cpu);
		struct rcu_data *rdp = &per_cpu(rcu_data, cpu);
		if (!(mask_ofl_ipi & mask))
			continue;
	retry_ipi:
		if (rcu_dynticks_in_eqs_since(rdp, rdp->exp_dynticks_snap) || cpu == (int)smp_processor_id()) {
			mask_ofl_test |= mask;
			mask_ofl_ipi &= ~mask;
			continue;
		}
		if (!smp_call_function_single(cpu, rcu_exp_handler, nullptr, 0)) {
			mask_ofl_ipi &= ~mask;
			continue;
		}
		/* The CPU refused: it is going offline, or cannot be reached yet. */
		raw_spin_lock_irqsave(&rnp->lock, flags);
		if ((rnp->qsmaskinitnext & mask) && (rnp->expmask & mask)) {
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			schedule_timeout_uninterruptible(1);
			goto retry_ipi;
		}
		if (!(rnp->expmask & mask))
			mask_ofl_ipi &= ~mask;
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
	}
	mask_ofl_ipi |= mask_ofl_test;
	if (mask_ofl_ipi)
		rcu_report_exp_cpu_mult(rnp, mask_ofl_ipi, false);
}

static void sync_rcu_exp_select_cpus(void)
{
	struct rcu_node *rnp;
	sync_exp_reset_tree();
	rcu_for_each_leaf_node(rnp) {
		if (!READ_ONCE(rnp->expmask))
			continue;
		sync_rcu_exp_select_node_cpus(rnp);
	}
}

static void synchronize_sched_expedited_wait(void)
{
	int cpu;
	unsigned long jiffies_stall;
	unsigned long jiffies_start;
	unsigned long mask;
	int ndetected;
	struct rcu_node *rnp;
	struct rcu_node *rnp_root = rcu_get_root();

	jiffies_stall = rcu_jiffies_till_stall_check();
	jiffies_start = jiffies;
	for (;;) {
		long t = swait_event_timeout_exclusive(rcu_state.expedited_wq,
						       sync_rcu_preempt_exp_done(rnp_root), (long)jiffies_stall);
		if (t > 0 || sync_rcu_preempt_exp_done(rnp_root))
			return;
		WARN_ON(t < 0);
		if (rcu_cpu_stall_suppress)
			continue;
		if (sysctl_panic_on_rcu_stall)
			panic("RCU Stall\n");
		pr_err("rcu: INFO: %s detected expedited stalls on CPUs/tasks: {", rcu_state.name);
		ndetected = 0;
		rcu_for_each_leaf_node(rnp) {
			for_each_leaf_node_possible_cpu(rnp, cpu) {
				mask = leaf_node_cpu_bit(rnp, cpu);
				if (!(READ_ONCE(rnp->expmask) & mask))
					continue;
				ndetected++;
				pr_cont(" %d-%c%c%c", cpu, "O."[!!cpu_online(cpu)],
					"o."[!!(rnp->expmaskinit & mask)], "N."[!!(rnp->expmaskinitnext & mask)]);
			}
		}
		pr_cont(" } %lu jiffies s: %lu root: %#lx/%c\n", jiffies - jiffies_start,
			rcu_state.expedited_sequence, READ_ONCE(rnp_root->expmask), ".T"[!!rnp_root->exp_tasks]);
		if (ndetected) {
			pr_err("rcu: blocking rcu_node structures:");
			rcu_for_each_node_breadth_first(rnp) {
				if (rnp == rnp_root)
					continue;
				if (sync_rcu_preempt_exp_done(rnp))
					continue;
				pr_cont(" l=%u:%d-%d:%#lx/%c", rnp->level, rnp->grplo, rnp->grphi,
					READ_ONCE(rnp->expmask), ".T"[!!rnp->exp_tasks]);
			}
			pr_cont("\n");
		}
		rcu_for_each_leaf_node(rnp) {
			for_each_leaf_node_possible_cpu(rnp, cpu) {
				mask = leaf_node_cpu_bit(rnp, cpu);
				if (!(READ_ONCE(rnp->expmask) & mask))
					continue;
				if (cpu == (int)smp_processor_id())
					dump_stack();
				else
					pr_err("rcu: CPU %d still owes an expedited quiescent state\n", cpu);
			}
		}
		jiffies_stall = 3 * rcu_jiffies_till_stall_check() + 3;
	}
}

static void rcu_exp_wait_wake(unsigned long s)
{
	struct rcu_node *rnp;

	synchronize_sched_expedited_wait();
	mutex_lock(&rcu_state.exp_wake_mutex);
	rcu_exp_gp_seq_end();
	rcu_for_each_node_breadth_first(rnp) {
		if (ULONG_CMP_LT(READ_ONCE(rnp->exp_seq_rq), s)) {
			spin_lock(&rnp->exp_lock);
			if (ULONG_CMP_LT(rnp->exp_seq_rq, s))
				WRITE_ONCE(rnp->exp_seq_rq, s);
			spin_unlock(&rnp->exp_lock);
		}
		smp_mb();
		swake_up_all(&rnp->exp_wq[rcu_seq_ctr(s) & 0x3]);
	}
	mutex_unlock(&rcu_state.exp_wake_mutex);
}

static void rcu_exp_sel_wait_wake(unsigned long s)
{
	sync_rcu_exp_select_cpus();
	rcu_exp_wait_wake(s);
}

/* An expedited grace period handed to a work item: the number it must reach. */
struct rcu_exp_work {
	unsigned long rew_s;
	struct work_struct rew_work;
};

/* Drives expedited and sleepable grace periods; null until the work queues can take them. */
struct workqueue_struct *rcu_gp_wq;

static void wait_rcu_exp_gp(struct work_struct *wp)
{
	struct rcu_exp_work *rewp = container_of(wp, struct rcu_exp_work, rew_work);

	rcu_exp_sel_wait_wake(rewp->rew_s);
}

/* Without the queue, callers of expedited grace periods keep driving them themselves. */
void __init rcu_gp_wq_init(void)
{
	struct workqueue_struct *wq = alloc_workqueue("rcu_gp", WQ_MEM_RECLAIM, 0);

	if (!WARN_ON(!wq))
		WRITE_ONCE(rcu_gp_wq, wq);
}

/* True when others did the work; false with exp_mutex held and the grace period started. */
static bool exp_funnel_lock(unsigned long s)
{
	struct rcu_data *rdp = per_cpu_ptr(&rcu_data, raw_smp_processor_id());
	struct rcu_node *rnp = rdp->mynode;
	struct rcu_node *rnp_root = rcu_get_root();

	if (ULONG_CMP_LT(READ_ONCE(rnp->exp_seq_rq), s) &&
	    (rnp == rnp_root || ULONG_CMP_LT(READ_ONCE(rnp_root->exp_seq_rq), s)) &&
	    mutex_trylock(&rcu_state.exp_mutex))
		goto fastpath;

	for (; rnp != nullptr; rnp = rnp->parent) {
		if (sync_exp_work_done(s))
			return true;
		spin_lock(&rnp->exp_lock);
		if (ULONG_CMP_GE(rnp->exp_seq_rq, s)) {
			spin_unlock(&rnp->exp_lock);
			swait_event_exclusive(rnp->exp_wq[rcu_seq_ctr(s) & 0x3], sync_exp_work_done(s));
			return true;
		}
		WRITE_ONCE(rnp->exp_seq_rq, s);
		spin_unlock(&rnp->exp_lock);
	}
	mutex_lock(&rcu_state.exp_mutex);
fastpath:
	if (sync_exp_work_done(s)) {
		mutex_unlock(&rcu_state.exp_mutex);
		return true;
	}
	rcu_exp_gp_seq_start();
	return false;
}

void synchronize_rcu_expedited(void)
{
	int boottime = (rcu_scheduler_active == RCU_SCHEDULER_INIT);
	struct workqueue_struct *wq = READ_ONCE(rcu_gp_wq);

	might_sleep();
	if (rcu_blocking_is_gp())
		return;
	if (rcu_gp_is_normal()) {
		wait_rcu_gp(call_rcu);
		return;
	}
	unsigned long s = rcu_exp_gp_seq_snap();
	if (exp_funnel_lock(s))
		return;
	if (boottime || !wq) {
		/* While the scheduler starts, or before the work queue exists: drive it here. */
		rcu_exp_sel_wait_wake(s);
	} else {
		struct rcu_exp_work rew;

		rew.rew_s = s;
		INIT_WORK_ONSTACK(&rew.rew_work, wait_rcu_exp_gp);
		queue_work(wq, &rew.rew_work);
		/* The work ends the grace period and wakes the waiters before it returns. */
		flush_work(&rew.rew_work);
		destroy_work_on_stack(&rew.rew_work);
	}

	struct rcu_node *rnp = rcu_get_root();
	swait_event_exclusive(rnp->exp_wq[rcu_seq_ctr(s) & 0x3], sync_exp_work_done(s));
	smp_mb();
	mutex_unlock(&rcu_state.exp_mutex);
}
