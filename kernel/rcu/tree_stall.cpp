/*
 * RCU CPU stall detection: from every scheduling-clock tick, check whether the current grace
 * period has run longer than the stall time-out and, once per period, report either the CPUs
 * holding it up or (when the checking CPU is one of them) the CPU itself.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/rcupdate.h>
#include <quarn/sched.h>
#include <quarn/jiffies.h>
#include <quarn/cpumask.h>
#include <quarn/printk.h>
#include <quarn/panic.h>
#include <quarn/notifier.h>
#include <quarn/panic_notifier.h>
#include <asm/irqflags.h>
#include "tree.h"

int sysctl_panic_on_rcu_stall;

#define RCU_STALL_DELAY_DELTA 0
#define RCU_STALL_RAT_DELAY 2

int rcu_jiffies_till_stall_check(void)
{
	int till_stall_check = READ_ONCE(rcu_cpu_stall_timeout);

	/* Clamp to 3..300 seconds and write the clamped value back. */
	if (till_stall_check < 3) {
		WRITE_ONCE(rcu_cpu_stall_timeout, 3);
		till_stall_check = 3;
	} else if (till_stall_check > 300) {
		WRITE_ONCE(rcu_cpu_stall_timeout, 300);
		till_stall_check = 300;
	}
	return till_stall_check * HZ + RCU_STALL_DELAY_DELTA;
}

void rcu_sysrq_start(void)
{
	if (!rcu_cpu_stall_suppress)
		rcu_cpu_stall_suppress = 2;
}

void rcu_sysrq_end(void)
{
	if (rcu_cpu_stall_suppress == 2)
		rcu_cpu_stall_suppress = 0;
}

static int rcu_panic(struct notifier_block *nb, unsigned long ev, void *ptr)
{
	rcu_cpu_stall_suppress = 1;
	return NOTIFY_DONE;
}

static struct notifier_block rcu_panic_block = {
	.notifier_call = rcu_panic,
	.next = nullptr,
	.priority = 0,
};

static int __init check_cpu_stall_init(void)
{
	atomic_notifier_chain_register(&panic_notifier_list, &rcu_panic_block);
	return 0;
}
early_initcall(check_cpu_stall_init);

void record_gp_stall_check_time(void)
{
	unsigned long j = jiffies;
	unsigned long j1;

	rcu_state.gp_start = j;
	j1 = rcu_jiffies_till_stall_check();
	smp_store_release(&rcu_state.jiffies_stall, j + j1);
	rcu_state.jiffies_resched = j + j1 / 2;
	rcu_state.n_force_qs_gpstart = READ_ONCE(rcu_state.n_force_qs);
}

void rcu_cpu_stall_reset(void)
{
	WRITE_ONCE(rcu_state.jiffies_stall, jiffies + ULONG_MAX / 2);
}

/* The trace buffers do not exist yet: "dumping" only brackets the suppression as it should. */
static void rcu_ftrace_dump_once(bool *dumped)
{
	if (*dumped)
		return;
	*dumped = true;
	int old = rcu_cpu_stall_suppress;
	if (!old)
		rcu_cpu_stall_suppress = 3;
	if (rcu_cpu_stall_suppress == 3)
		rcu_cpu_stall_suppress = 0;
}

void rcu_stall_kick_kthreads(void)
{
	static bool dumped;
	unsigned long j;

	if (!READ_ONCE(rcu_kick_kthreads))
		return;
	j = READ_ONCE(rcu_state.jiffies_kick_kthreads);
	if (time_after(jiffies, j) && rcu_state.gp_kthread &&
	    (rcu_gp_in_progress() || READ_ONCE(rcu_state.gp_flags))) {
		WARN_ONCE(1, "Kicking %s grace-period kthread\n", rcu_state.name);
		rcu_ftrace_dump_once(&dumped);
		wake_up_process(rcu_state.gp_kthread);
		WRITE_ONCE(rcu_state.jiffies_kick_kthreads, j + HZ);
	}
}

static const char *gp_state_getname(short gs)
{
	if (gs < 0 || gs > RCU_GP_CLEANED)
		return "???";
	return gp_state_names[gs];
}

static void rcu_check_gp_kthread_starvation(void)
{
	struct task_struct *gpk = rcu_state.gp_kthread;
	unsigned long j = jiffies - READ_ONCE(rcu_state.gp_activity);

	if (j > 2 * HZ) {
		pr_err("rcu: %s kthread starved for %ld jiffies! g%ld f%#x %s(%d) ->state=%#lx ->cpu=%d\n",
		       rcu_state.name, (long)j, (long)rcu_state.gp_seq, READ_ONCE(rcu_state.gp_flags),
		       gp_state_getname(rcu_state.gp_state), rcu_state.gp_state,
		       gpk ? (unsigned long)gpk->state : ~0UL, gpk ? (int)task_cpu(gpk) : -1);
		if (gpk) {
			pr_err("rcu: RCU grace-period kthread stack dump:\n");
			pr_err("rcu: %s pid %d\n", gpk->comm, gpk->pid);
			wake_up_process(gpk);
		}
	}
}

static void print_cpu_stall_info(int cpu)
{
	unsigned long delta;
	struct rcu_data *rdp = &per_cpu(rcu_data, cpu);
	const char *ticks_title;
	unsigned long ticks_value;

	ticks_value = rcu_seq_ctr(rcu_state.gp_seq - rdp->gp_seq);
	if (ticks_value) {
		ticks_title = "GPs behind";
	} else {
		ticks_title = "ticks this GP";
		ticks_value = rdp->ticks_this_gp;
	}
	delta = rcu_seq_ctr(rdp->mynode->gp_seq - rdp->rcu_iw_gp_seq);
	char iwc;
	if (rdp->rcu_iw_pending)
		iwc = (char)('0' + (delta > 9 ? 9 : delta));
	else
		iwc = delta ? '!' : '.';
	pr_err("rcu: \t%d-%c%c%c%c: (%lu %s) idle=%03x/%ld/%#lx softirq=%u/%u fqs=%ld %s\n", cpu,
	       "O."[!!cpu_online(cpu)], "o."[!!(rdp->grpmask & rdp->mynode->qsmaskinit)],
	       "N."[!!(rdp->grpmask & rdp->mynode->qsmaskinitnext)], iwc, ticks_value, ticks_title,
	       rcu_dynticks_snap(rdp) & 0xfff, rdp->dynticks_nesting, (unsigned long)rdp->dynticks_nmi_nesting,
	       rdp->softirq_snap, (unsigned int)rcu_softirq_count(cpu),
	       (long)(READ_ONCE(rcu_state.n_force_qs) - rcu_state.n_force_qs_gpstart), "");
}

static unsigned long rcu_get_n_cbs_cpus(void)
{
	unsigned long totqlen = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		if (rcu_segcblist_is_enabled(&per_cpu(rcu_data, cpu).cblist))
			totqlen += rcu_segcblist_n_cbs(&per_cpu(rcu_data, cpu).cblist);
	return totqlen;
}

/* There is no NMI backtrace facility: the CPU's own stack is dumped, others are named. */
static void rcu_dump_cpu_stacks(void)
{
	int cpu;
	unsigned long flags;
	struct rcu_node *rnp;

	rcu_for_each_leaf_node(rnp) {
		raw_spin_lock_irqsave(&rnp->lock, flags);
		for_each_leaf_node_possible_cpu(rnp, cpu) {
			if (!(rnp->qsmask & leaf_node_cpu_bit(rnp, cpu)))
				continue;
			if (cpu == (int)smp_processor_id())
				dump_stack();
			else
				pr_err("rcu: Stack of CPU %d not available\n", cpu);
		}
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
	}
}

static void print_other_cpu_stall(unsigned long gp_seq)
{
	int cpu;
	unsigned long flags;
	unsigned long gpa;
	unsigned long j;
	int ndetected = 0;
	struct rcu_node *rnp;
	long totqlen;

	rcu_stall_kick_kthreads();
	if (rcu_cpu_stall_suppress)
		return;

	pr_err("rcu: INFO: %s detected stalls on CPUs/tasks:\n", rcu_state.name);
	rcu_for_each_leaf_node(rnp) {
		raw_spin_lock_irqsave(&rnp->lock, flags);
		if (rnp->qsmask != 0) {
			for_each_leaf_node_possible_cpu(rnp, cpu)
				if (rnp->qsmask & leaf_node_cpu_bit(rnp, cpu)) {
					print_cpu_stall_info(cpu);
					ndetected++;
				}
		}
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
	}
	totqlen = (long)rcu_get_n_cbs_cpus();
	pr_err("\t(detected by %d, t=%ld jiffies, g=%ld, q=%lu)\n", smp_processor_id(),
	       (long)(jiffies - rcu_state.gp_start), (long)rcu_state.gp_seq, (unsigned long)totqlen);
	if (ndetected) {
		rcu_dump_cpu_stacks();
	} else {
		if (rcu_seq_current(&rcu_state.gp_seq) != gp_seq) {
			pr_err("rcu: INFO: Stall ended before state dump start\n");
		} else {
			j = jiffies;
			gpa = READ_ONCE(rcu_state.gp_activity);
			pr_err("rcu: All QSes seen, last %s kthread activity %ld (%ld-%ld), jiffies_till_next_fqs=%ld, root ->qsmask %#lx\n",
			       rcu_state.name, (long)(j - gpa), (long)j, (long)gpa,
			       (long)READ_ONCE(jiffies_till_next_fqs), rcu_get_root()->qsmask);
			dump_stack();
		}
	}
	if (ULONG_CMP_GE(jiffies, READ_ONCE(rcu_state.jiffies_stall)))
		WRITE_ONCE(rcu_state.jiffies_stall, jiffies + 3 * rcu_jiffies_till_stall_check() + 3);
	rcu_check_gp_kthread_starvation();
	if (sysctl_panic_on_rcu_stall)
		panic("RCU Stall\n");
	rcu_force_quiescent_state();
}

static void print_cpu_stall(void)
{
	unsigned long flags;
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	struct rcu_node *rnp = rcu_get_root();
	long totqlen;

	rcu_stall_kick_kthreads();
	if (rcu_cpu_stall_suppress)
		return;

	pr_err("rcu: INFO: %s self-detected stall on CPU\n", rcu_state.name);
	raw_spin_lock_irqsave(&rdp->mynode->lock, flags);
	print_cpu_stall_info(smp_processor_id());
	raw_spin_unlock_irqrestore(&rdp->mynode->lock, flags);
	totqlen = (long)rcu_get_n_cbs_cpus();
	pr_err("\t(t=%lu jiffies g=%ld q=%lu)\n", jiffies - rcu_state.gp_start, (long)rcu_state.gp_seq,
	       (unsigned long)totqlen);
	rcu_check_gp_kthread_starvation();
	rcu_dump_cpu_stacks();

	raw_spin_lock_irqsave(&rnp->lock, flags);
	if (ULONG_CMP_GE(jiffies, READ_ONCE(rcu_state.jiffies_stall)))
		WRITE_ONCE(rcu_state.jiffies_stall, jiffies + 3 * rcu_jiffies_till_stall_check() + 3);
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	if (sysctl_panic_on_rcu_stall)
		panic("RCU Stall\n");
	set_tsk_need_resched(current);
	set_preempt_need_resched();
}

void check_cpu_stall(struct rcu_data *rdp)
{
	static bool dumped_self, dumped_other;
	unsigned long gs1, gs2, gps, j, jn, js;
	struct rcu_node *rnp;

	if ((rcu_cpu_stall_suppress && !rcu_kick_kthreads) || !rcu_gp_in_progress())
		return;
	rcu_stall_kick_kthreads();
	j = jiffies;
	gs1 = READ_ONCE(rcu_state.gp_seq);
	smp_rmb();
	js = READ_ONCE(rcu_state.jiffies_stall);
	smp_rmb();
	gps = READ_ONCE(rcu_state.gp_start);
	smp_rmb();
	gs2 = READ_ONCE(rcu_state.gp_seq);
	if (gs1 != gs2 || ULONG_CMP_LT(j, js) || ULONG_CMP_GE(gps, js))
		return;
	rnp = rdp->mynode;
	jn = jiffies + 3 * rcu_jiffies_till_stall_check() + 3;
	if (rcu_gp_in_progress() && (READ_ONCE(rnp->qsmask) & rdp->grpmask) &&
	    cmpxchg(&rcu_state.jiffies_stall, js, jn) == js) {
		print_cpu_stall();
		if (rcu_cpu_stall_ftrace_dump)
			rcu_ftrace_dump_once(&dumped_self);
	} else if (rcu_gp_in_progress() && ULONG_CMP_GE(j, js + RCU_STALL_RAT_DELAY) &&
		   cmpxchg(&rcu_state.jiffies_stall, js, jn) == js) {
		print_other_cpu_stall(gs2);
		if (rcu_cpu_stall_ftrace_dump)
			rcu_ftrace_dump_once(&dumped_other);
	}
}

void show_rcu_gp_kthreads(void)
{
	int cpu;
	unsigned long j = jiffies;
	struct rcu_node *rnp;
	struct task_struct *t = READ_ONCE(rcu_state.gp_kthread);

	pr_info("rcu: %s: wait state: %s(%d) ->state: %#lx delta ->gp_activity %lu ->gp_req_activity %lu ->gp_wake_time %lu ->gp_wake_seq %ld ->gp_seq %ld ->gp_seq_needed %ld ->gp_flags %#x\n",
		rcu_state.name, gp_state_getname(rcu_state.gp_state), rcu_state.gp_state,
		t ? (unsigned long)t->state : 0x1ffffUL, j - rcu_state.gp_activity, j - rcu_state.gp_req_activity,
		j - rcu_state.gp_wake_time, (long)READ_ONCE(rcu_state.gp_wake_seq), (long)rcu_state.gp_seq,
		(long)READ_ONCE(rcu_get_root()->gp_seq_needed), READ_ONCE(rcu_state.gp_flags));
	rcu_for_each_node_breadth_first(rnp) {
		if (ULONG_CMP_GE(rcu_state.gp_seq, rnp->gp_seq_needed))
			continue;
		pr_info("rcu: \trcu_node %d:%d ->gp_seq %ld ->gp_seq_needed %ld\n", rnp->grplo, rnp->grphi,
			(long)rnp->gp_seq, (long)rnp->gp_seq_needed);
		if (!rcu_is_leaf_node(rnp))
			continue;
		for_each_leaf_node_possible_cpu(rnp, cpu) {
			struct rcu_data *rdp = &per_cpu(rcu_data, cpu);
			if (READ_ONCE(rdp->gpwrap) || ULONG_CMP_GE(rcu_state.gp_seq, rdp->gp_seq_needed))
				continue;
			pr_info("rcu: \tcpu %d ->gp_seq_needed %ld\n", cpu, (long)rdp->gp_seq_needed);
		}
	}
}

void rcu_fwd_progress_check(unsigned long j)
{
	bool firsttime = true;
	int cpu;
	(void)j;
	if (rcu_gp_in_progress()) {
		pr_info("rcu: %s: GP age %lu jiffies\n", __func__, jiffies - rcu_state.gp_start);
		show_rcu_gp_kthreads();
	} else {
		pr_info("rcu: %s: Last GP end %lu jiffies ago\n", __func__, jiffies - rcu_state.gp_end);
	}
	for_each_possible_cpu(cpu) {
		long cbs = rcu_segcblist_n_cbs(&per_cpu(rcu_data, cpu).cblist);
		if (cbs <= 0)
			continue;
		if (firsttime)
			pr_info("rcu: %s: callbacks", __func__);
		firsttime = false;
		pr_cont(" %d: %lu", cpu, (unsigned long)cbs);
	}
	if (!firsttime)
		pr_cont("\n");
}
