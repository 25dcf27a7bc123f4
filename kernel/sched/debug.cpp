/*
 * Scheduler state for administrators: /proc/sched_debug (also dumped to the log by SysRq),
 * /proc/PID/sched and its reset, the debugfs switches, the task-state dumps and the
 * statistics switch.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/debugfs.h>
#include <quarn/sysctl.h>
#include <quarn/jiffies.h>
#include <quarn/rcupdate.h>
#include <quarn/cpumask.h>
#include <quarn/utsname.h>
#include <quarn/uaccess.h>
#include <quarn/string.h>
#include <quarn/ctype.h>
#include <quarn/nmi.h>
#include <quarn/printk.h>
#include <quarn/capability.h>
#include <quarn/topology.h>
#include <quarn/sched_clock.h>
#include <quarn/timekeeping.h>
#include <quarn/sched/signal.h>
#include <quarn/sched/task.h>
#include <quarn/sched/debug.h>
#include <quarn/pid.h>
#include <quarn/rwlock.h>
#include <asm/stacktrace.h>
#include <quarn/sched/numa_balancing.h>
#include "sched.h"

extern unsigned int cpu_khz;

/* --- statistics switch ---------------------------------------------------------------------- */

static bool __sched_schedstats;
bool sched_schedstats;

bool schedstat_enabled(void) { return READ_ONCE(sched_schedstats); }

static void set_schedstats(bool enabled) { WRITE_ONCE(sched_schedstats, enabled); }

void force_schedstat_enabled(void)
{
	if (!schedstat_enabled()) {
		pr_info("kernel profiling enabled schedstats, disable via kernel.sched_schedstats.\n");
		set_schedstats(true);
	}
}

static int __init setup_schedstats(char *str)
{
	int ret = 0;
	if (!str)
		goto out;
	if (!strcmp(str, "enable")) {
		__sched_schedstats = true;
		ret = 1;
	} else if (!strcmp(str, "disable")) {
		__sched_schedstats = false;
		ret = 1;
	}
out:
	if (!ret)
		pr_warn("Unable to parse schedstats=\n");
	return ret;
}
__setup("schedstats=", setup_schedstats);

static int sysctl_schedstats(struct ctl_table *table, int write, void *buffer, size_t *lenp,
			     loff_t *ppos)
{
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	int state = schedstat_enabled();
	struct ctl_table t = *table;
	t.data = &state;
	int err = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
	if (err < 0)
		return err;
	if (write)
		set_schedstats(state != 0);
	return err;
}

static struct ctl_table sched_stats_table[] = {
	{ "sched_schedstats", nullptr, sizeof(unsigned int), 0644, nullptr, sysctl_schedstats,
	  nullptr, SYSCTL_ZERO, SYSCTL_ONE },
	{},
};

static int __init sched_stats_sysctl_init(void)
{
	set_schedstats(__sched_schedstats);
	register_sysctl("kernel", sched_stats_table);
	return 0;
}
fs_initcall(sched_stats_sysctl_init);

/* --- task-state dumps ----------------------------------------------------------------------- */

#define TASK_REPORT_IDLE_STATE (TASK_UNINTERRUPTIBLE | TASK_NOLOAD)

static unsigned int task_state_index(struct task_struct *tsk)
{
	unsigned int state = ((unsigned int)READ_ONCE(tsk->state) | (unsigned int)tsk->exit_state) & 0x7f;
	if ((unsigned int)READ_ONCE(tsk->state) == TASK_REPORT_IDLE_STATE)
		state = 0x80;
	return (unsigned int)fls((int)state);
}

static char task_state_to_char(struct task_struct *tsk)
{
	static const char state_char[] = "RSDTtXZPI";
	unsigned int idx = task_state_index(tsk);
	return idx < sizeof(state_char) - 1 ? state_char[idx] : '?';
}

void sched_show_task(struct task_struct *p)
{
	if (!try_get_task_stack(p))
		return;
	pr_info("%-15.15s %c", p->comm, task_state_to_char(p));
	if (READ_ONCE(p->state) == TASK_RUNNING)
		pr_cont("  running task    ");
	int ppid = 0;
	rcu_read_lock();
	struct task_struct *parent = rcu_dereference(p->real_parent);
	if (parent)
		ppid = task_pid_nr(parent);
	rcu_read_unlock();
	pr_cont("%5lu %5d %6d 0x%08lx\n", 0UL, task_pid_nr(p), ppid,
		(unsigned long)task_thread_info(p)->flags);
	show_stack(p, nullptr);
	put_task_stack(p);
}

static bool state_filter_match(unsigned long state_filter, struct task_struct *p)
{
	if (!state_filter)
		return true;
	if (!((unsigned long)READ_ONCE(p->state) & state_filter))
		return false;
	if (state_filter == TASK_UNINTERRUPTIBLE &&
	    (unsigned int)READ_ONCE(p->state) == TASK_REPORT_IDLE_STATE)
		return false;
	return true;
}

void show_state_filter(unsigned long state_filter)
{
	struct task_struct *g;
	pr_info("  task                        PC stack   pid father\n");
	rcu_read_lock();
	for_each_process(g) {
		struct task_struct *p = g;
		do {
			touch_nmi_watchdog();
			touch_all_softlockup_watchdogs();
			if (state_filter_match(state_filter, p))
				sched_show_task(p);
			p = next_thread(p);
		} while (p != g);
	}
	rcu_read_unlock();
	if (!state_filter)
		sysrq_sched_debug_show();
}

void dump_cpu_task(int cpu)
{
	pr_info("Task dump for CPU %d:\n", cpu);
	sched_show_task(cpu_curr(cpu));
}

/* --- the report ----------------------------------------------------------------------------- */

/* With a sequential file the text goes there, without one to the log as continuation lines. */
#define SEQ_printf(m, x...)                     \
	do {                                    \
		if (m)                          \
			seq_printf(m, x);       \
		else                            \
			pr_cont(x);             \
	} while (0)

static long long nsec_high(unsigned long long nsec)
{
	if ((long long)nsec < 0)
		return -(long long)(-nsec / 1000000);
	return (long long)(nsec / 1000000);
}

static unsigned long nsec_low(unsigned long long nsec)
{
	if ((long long)nsec < 0)
		nsec = -nsec;
	return (unsigned long)(nsec % 1000000);
}

#define SPLIT_NS(x) nsec_high(x), nsec_low(x)

static const char *task_group_path(struct task_group *tg) { return "/"; }

static void print_task(struct seq_file *m, struct rq *rq, struct task_struct *p)
{
	if (rq->curr == p)
		SEQ_printf(m, ">R");
	else
		SEQ_printf(m, " %c", task_state_to_char(p));
	SEQ_printf(m, "%15s %5d %9Ld.%06ld %9Ld %5d ", p->comm, task_pid_nr(p),
		   SPLIT_NS(p->se.vruntime), (long long)(p->nvcsw + p->nivcsw), p->prio);
	SEQ_printf(m, "%9Ld.%06ld %9Ld.%06ld %9Ld.%06ld",
		   SPLIT_NS(schedstat_enabled() ? p->se.statistics.wait_sum : 0),
		   SPLIT_NS(p->se.sum_exec_runtime),
		   SPLIT_NS(schedstat_enabled() ? (u64)p->se.statistics.sum_sleep_runtime : 0));
	SEQ_printf(m, " %d %d", cpu_to_node(task_cpu(p)), 0);
	SEQ_printf(m, " %s", task_group_path(nullptr));
	SEQ_printf(m, "\n");
}

static void print_rq(struct seq_file *m, struct rq *rq, int rq_cpu)
{
	struct task_struct *g;
	SEQ_printf(m, "\n");
	SEQ_printf(m, "runnable tasks:\n");
	SEQ_printf(m, " S           task   PID         tree-key  switches  prio"
		      "     wait-time             sum-exec        sum-sleep\n");
	SEQ_printf(m, "-------------------------------------------------------"
		      "----------------------------------------------------\n");
	rcu_read_lock();
	for_each_process(g) {
		struct task_struct *p = g;
		do {
			if ((int)task_cpu(p) == rq_cpu)
				print_task(m, rq, p);
			p = next_thread(p);
		} while (p != g);
	}
	rcu_read_unlock();
}

void print_cfs_rq(struct seq_file *m, int cpu, struct cfs_rq *cfs_rq)
{
	s64 MIN_vruntime = -1, min_vruntime, max_vruntime = -1, spread, rq0_min_vruntime, spread0;
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;
	SEQ_printf(m, "\n");
	SEQ_printf(m, "cfs_rq[%d]:%s\n", cpu, task_group_path(cfs_rq->tg));
	SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "exec_clock", SPLIT_NS(cfs_rq->exec_clock));
	raw_spin_lock_irqsave(&rq->lock, flags);
	struct rb_node *first = rb_first_cached(&cfs_rq->tasks_timeline);
	if (first)
		MIN_vruntime = (s64)rb_entry(first, struct sched_entity, run_node)->vruntime;
	struct rb_node *last = rb_last(&cfs_rq->tasks_timeline.rb_root);
	if (last)
		max_vruntime = (s64)rb_entry(last, struct sched_entity, run_node)->vruntime;
	min_vruntime = (s64)cfs_rq->min_vruntime;
	rq0_min_vruntime = (s64)cpu_rq(0)->cfs.min_vruntime;
	raw_spin_unlock_irqrestore(&rq->lock, flags);
	SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "MIN_vruntime", SPLIT_NS((u64)MIN_vruntime));
	SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "min_vruntime", SPLIT_NS((u64)min_vruntime));
	SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "max_vruntime", SPLIT_NS((u64)max_vruntime));
	spread = max_vruntime - MIN_vruntime;
	SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "spread", SPLIT_NS((u64)spread));
	spread0 = min_vruntime - rq0_min_vruntime;
	SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "spread0", SPLIT_NS((u64)spread0));
	SEQ_printf(m, "  .%-30s: %d\n", "nr_spread_over", cfs_rq->nr_spread_over);
	SEQ_printf(m, "  .%-30s: %d\n", "nr_running", cfs_rq->nr_running);
	SEQ_printf(m, "  .%-30s: %ld\n", "load", (long)cfs_rq->load.weight);
	SEQ_printf(m, "  .%-30s: %ld\n", "runnable_weight", (long)cfs_rq->runnable_weight);
	SEQ_printf(m, "  .%-30s: %lu\n", "load_avg", cfs_rq->avg.load_avg);
	SEQ_printf(m, "  .%-30s: %lu\n", "runnable_load_avg", cfs_rq->avg.runnable_load_avg);
	SEQ_printf(m, "  .%-30s: %lu\n", "util_avg", cfs_rq->avg.util_avg);
	SEQ_printf(m, "  .%-30s: %u\n", "util_est_enqueued", cfs_rq->avg.util_est.enqueued);
	SEQ_printf(m, "  .%-30s: %ld\n", "removed.load_avg", (long)cfs_rq->removed.load_avg);
	SEQ_printf(m, "  .%-30s: %ld\n", "removed.util_avg", (long)cfs_rq->removed.util_avg);
	SEQ_printf(m, "  .%-30s: %ld\n", "removed.runnable_sum", (long)cfs_rq->removed.runnable_sum);
	SEQ_printf(m, "  .%-30s: %lu\n", "tg_load_avg_contrib", cfs_rq->tg_load_avg_contrib);
	SEQ_printf(m, "  .%-30s: %ld\n", "tg_load_avg", 0L);
	SEQ_printf(m, "  .%-30s: %d\n", "throttled", 0);
	SEQ_printf(m, "  .%-30s: %d\n", "throttle_count", 0);
}

void print_rt_rq(struct seq_file *m, int cpu, struct rt_rq *rt_rq)
{
	SEQ_printf(m, "\n");
	SEQ_printf(m, "rt_rq[%d]:\n", cpu);
	SEQ_printf(m, "  .%-30s: %lu\n", "rt_nr_running", (unsigned long)rt_rq->rt_nr_running);
	SEQ_printf(m, "  .%-30s: %lu\n", "rt_nr_migratory", rt_rq->rt_nr_migratory);
	SEQ_printf(m, "  .%-30s: %Ld\n", "rt_throttled", (long long)rt_rq->rt_throttled);
	SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "rt_time", SPLIT_NS(rt_rq->rt_time));
	SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "rt_runtime", SPLIT_NS(rt_rq->rt_runtime));
}

void print_dl_rq(struct seq_file *m, int cpu, struct dl_rq *dl_rq)
{
	SEQ_printf(m, "\n");
	SEQ_printf(m, "dl_rq[%d]:\n", cpu);
	SEQ_printf(m, "  .%-30s: %lu\n", "dl_nr_running", dl_rq->dl_nr_running);
	SEQ_printf(m, "  .%-30s: %lu\n", "dl_nr_migratory", dl_rq->dl_nr_migratory);
	struct root_domain *rd = cpu_rq(cpu)->rd;
	SEQ_printf(m, "  .%-30s: %lld\n", "dl_bw->bw", rd ? (long long)rd->dl_bw.bw : 0LL);
	SEQ_printf(m, "  .%-30s: %lld\n", "dl_bw->total_bw", rd ? (long long)rd->dl_bw.total_bw : 0LL);
}

static void print_cpu(struct seq_file *m, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned int freq = cpu_khz ? cpu_khz : 1;
	SEQ_printf(m, "cpu#%d, %u.%03u MHz\n", cpu, freq / 1000, freq % 1000);
#define P(x) SEQ_printf(m, "  .%-30s: %Ld\n", #x, (long long)(rq->x))
#define PN(x) SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", #x, SPLIT_NS((u64)rq->x))
	SEQ_printf(m, "  .%-30s: %ld\n", "nr_running", (long)rq->nr_running);
	P(nr_switches);
	P(nr_load_updates);
	P(nr_uninterruptible);
	PN(next_balance);
	SEQ_printf(m, "  .%-30s: %ld\n", "curr->pid", (long)task_pid_nr(rq->curr));
	PN(clock);
	PN(clock_task);
	P(avg_idle);
	P(max_idle_balance_cost);
#undef P
#undef PN
	if (schedstat_enabled()) {
#define P(n) SEQ_printf(m, "  .%-30s: %d\n", #n, (int)rq->n)
		P(yld_count);
		P(sched_count);
		P(sched_goidle);
		P(ttwu_count);
		P(ttwu_local);
#undef P
	}
	print_cfs_rq(m, cpu, &rq->cfs);
	print_rt_rq(m, cpu, &rq->rt);
	print_dl_rq(m, cpu, &rq->dl);
	print_rq(m, rq, cpu);
	SEQ_printf(m, "\n");
}

static const char *const sched_tunable_scaling_names[] = { "none", "logarithmic", "linear" };

static void sched_debug_header(struct seq_file *m)
{
	u64 ktime, sched_clk, cpu_clk;
	unsigned long flags;
	local_irq_save(flags);
	ktime = (u64)ktime_to_ns(ktime_get());
	sched_clk = sched_clock();
	cpu_clk = local_clock();
	local_irq_restore(flags);
	SEQ_printf(m, "Sched Debug Version: v0.11, %s %.*s\n", init_uts_ns.name.release,
		   (int)strcspn(init_uts_ns.name.version, " "), init_uts_ns.name.version);
#define P(x) SEQ_printf(m, "%-40s: %Ld\n", #x, (long long)(x))
#define PN(x) SEQ_printf(m, "%-40s: %Ld.%06ld\n", #x, SPLIT_NS(x))
	PN(ktime);
	PN(sched_clk);
	PN(cpu_clk);
	P(jiffies);
	SEQ_printf(m, "%-40s: %Ld\n", "sched_clock_stable()", (long long)sched_clock_stable());
#undef PN
#undef P
	SEQ_printf(m, "\n");
	SEQ_printf(m, "sysctl_sched\n");
#define P(x) SEQ_printf(m, "  .%-40s: %Ld\n", #x, (long long)(x))
#define PN(x) SEQ_printf(m, "  .%-40s: %Ld.%06ld\n", #x, SPLIT_NS((u64)x))
	PN(sysctl_sched_latency);
	PN(sysctl_sched_min_granularity);
	PN(sysctl_sched_wakeup_granularity);
	P(sysctl_sched_child_runs_first);
	P(sysctl_sched_features);
#undef PN
#undef P
	unsigned int scaling = sysctl_sched_tunable_scaling;
	SEQ_printf(m, "  .%-40s: %d (%s)\n", "sysctl_sched_tunable_scaling", (int)scaling,
		   scaling < ARRAY_SIZE(sched_tunable_scaling_names) ? sched_tunable_scaling_names[scaling]
								     : "?");
	SEQ_printf(m, "\n");
}

static int sched_debug_show(struct seq_file *m, void *v)
{
	int cpu = (int)(unsigned long)v;
	if (cpu != -1)
		print_cpu(m, cpu);
	else
		sched_debug_header(m);
	return 0;
}

void sysrq_sched_debug_show(void)
{
	int cpu;
	sched_debug_header(nullptr);
	for_each_online_cpu(cpu) {
		touch_nmi_watchdog();
		print_cpu(nullptr, cpu);
	}
}

/* Position 0 is the header (cookie -1 + 1), position n >= 1 the first online CPU >= n - 1. */
static void *sched_debug_start(struct seq_file *file, loff_t *offset)
{
	unsigned long n = (unsigned long)*offset;
	if (n == 0)
		return (void *)1;
	n--;
	if (n > 0)
		n = cpumask_next((int)n - 1, cpu_online_mask);
	else
		n = cpumask_first(cpu_online_mask);
	*offset = (loff_t)(n + 1);
	if (n < nr_cpu_ids)
		return (void *)(unsigned long)(n + 2);
	return nullptr;
}

static void *sched_debug_next(struct seq_file *file, void *data, loff_t *offset)
{
	(*offset)++;
	return sched_debug_start(file, offset);
}

static void sched_debug_stop(struct seq_file *file, void *data) {}

static int sched_debug_show_cookie(struct seq_file *m, void *v)
{
	return sched_debug_show(m, (void *)((unsigned long)v - 2));
}

static const struct seq_operations sched_debug_sops = {
	.start = sched_debug_start,
	.stop = sched_debug_stop,
	.next = sched_debug_next,
	.show = sched_debug_show_cookie,
};

static int __init init_sched_debug_procfs(void)
{
	if (!proc_create_seq("sched_debug", 0444, nullptr, &sched_debug_sops))
		return -ENOMEM;
	return 0;
}
device_initcall(init_sched_debug_procfs);

/* --- /proc/PID/sched ----------------------------------------------------------------------- */

void proc_sched_show_task(struct task_struct *p, struct pid_namespace *ns, struct seq_file *m)
{
	unsigned long nr_switches;
	SEQ_printf(m, "%s (%d, #threads: %d)\n", p->comm, task_pid_nr_ns(p, ns),
		   p->signal ? p->signal->nr_threads : 1);
	SEQ_printf(m, "-------------------------------------------------------------------\n");
#define __P(F) SEQ_printf(m, "%-45s:%21Ld\n", #F, (long long)(F))
#define P(F) SEQ_printf(m, "%-45s:%21Ld\n", #F, (long long)(p->F))
#define __PN(F) SEQ_printf(m, "%-45s:%14Ld.%06ld\n", #F, SPLIT_NS((u64)(F)))
#define PN(F) SEQ_printf(m, "%-45s:%14Ld.%06ld\n", #F, SPLIT_NS((u64)(p->F)))
	PN(se.exec_start);
	PN(se.vruntime);
	PN(se.sum_exec_runtime);
	nr_switches = p->nvcsw + p->nivcsw;
	P(se.nr_migrations);
	if (schedstat_enabled()) {
		u64 avg_atom, avg_per_cpu;
		PN(se.statistics.sum_sleep_runtime);
		PN(se.statistics.wait_start);
		PN(se.statistics.sleep_start);
		PN(se.statistics.block_start);
		PN(se.statistics.sleep_max);
		PN(se.statistics.block_max);
		PN(se.statistics.exec_max);
		PN(se.statistics.slice_max);
		PN(se.statistics.wait_max);
		PN(se.statistics.wait_sum);
		P(se.statistics.wait_count);
		PN(se.statistics.iowait_sum);
		P(se.statistics.iowait_count);
		P(se.statistics.nr_migrations_cold);
		P(se.statistics.nr_failed_migrations_affine);
		P(se.statistics.nr_failed_migrations_running);
		P(se.statistics.nr_failed_migrations_hot);
		P(se.statistics.nr_forced_migrations);
		P(se.statistics.nr_wakeups);
		P(se.statistics.nr_wakeups_sync);
		P(se.statistics.nr_wakeups_migrate);
		P(se.statistics.nr_wakeups_local);
		P(se.statistics.nr_wakeups_remote);
		P(se.statistics.nr_wakeups_affine);
		P(se.statistics.nr_wakeups_affine_attempts);
		P(se.statistics.nr_wakeups_passive);
		P(se.statistics.nr_wakeups_idle);
		avg_atom = p->se.sum_exec_runtime;
		if (nr_switches)
			avg_atom /= nr_switches;
		else
			avg_atom = -1LL;
		avg_per_cpu = p->se.sum_exec_runtime;
		if (p->se.nr_migrations)
			avg_per_cpu /= p->se.nr_migrations;
		else
			avg_per_cpu = -1LL;
		__PN(avg_atom);
		__PN(avg_per_cpu);
	}
	__P(nr_switches);
	SEQ_printf(m, "%-45s:%21Ld\n", "nr_voluntary_switches", (long long)p->nvcsw);
	SEQ_printf(m, "%-45s:%21Ld\n", "nr_involuntary_switches", (long long)p->nivcsw);
	P(se.load.weight);
	P(se.runnable_weight);
	P(se.avg.load_sum);
	P(se.avg.runnable_load_sum);
	P(se.avg.util_sum);
	P(se.avg.load_avg);
	P(se.avg.runnable_load_avg);
	P(se.avg.util_avg);
	P(se.avg.last_update_time);
	P(se.avg.util_est.ewma);
	P(se.avg.util_est.enqueued);
	P(policy);
	P(prio);
	if (p->policy == SCHED_DEADLINE) {
		P(dl.dl_runtime);
		P(dl.dl_deadline);
	}
#undef PN
#undef __PN
#undef P
#undef __P
	{
		unsigned int this_cpu = raw_smp_processor_id();
		u64 t0 = sched_clock_cpu((int)this_cpu);
		u64 t1 = sched_clock_cpu((int)this_cpu);
		SEQ_printf(m, "%-45s:%21Ld\n", "clock-delta", (long long)(t1 - t0));
	}
	if (p->mm)
		SEQ_printf(m, "%-45s:%21Ld\n", "mm->numa_scan_seq", (long long)READ_ONCE(p->mm->numa_scan_seq));
	SEQ_printf(m, "%-45s:%21Ld\n", "numa_pages_migrated", (long long)p->numa_pages_migrated);
	SEQ_printf(m, "%-45s:%21Ld\n", "numa_preferred_nid", (long long)p->numa_preferred_nid);
	SEQ_printf(m, "%-45s:%21Ld\n", "total_numa_faults", (long long)p->total_numa_faults);
	SEQ_printf(m, "current_node=%d, numa_group_id=%d\n", cpu_to_node(task_cpu(p)), task_numa_group_id(p));
	show_numa_stats(p, m);
}

void print_numa_stats(struct seq_file *m, int node, unsigned long tsf, unsigned long tpf,
		      unsigned long gsf, unsigned long gpf)
{
	SEQ_printf(m, "numa_faults node=%d ", node);
	SEQ_printf(m, "task_private=%lu task_shared=%lu ", tpf, tsf);
	SEQ_printf(m, "group_private=%lu group_shared=%lu\n", gpf, gsf);
}

void proc_sched_set_task(struct task_struct *p)
{
	memset(&p->se.statistics, 0, sizeof(p->se.statistics));
}

/* --- debugfs -------------------------------------------------------------------------------- */

static int sched_feat_show(struct seq_file *m, void *v)
{
	for (int i = 0; i < __SCHED_FEAT_NR; i++) {
		if (!(sysctl_sched_features & (1U << i)))
			seq_puts(m, "NO_");
		seq_printf(m, "%s ", sched_feat_names[i]);
	}
	seq_puts(m, "\n");
	return 0;
}

static int sched_feat_set(char *cmp)
{
	bool neg = false;
	if (strncmp(cmp, "NO_", 3) == 0) {
		neg = true;
		cmp += 3;
	}
	for (int i = 0; i < __SCHED_FEAT_NR; i++) {
		if (strcmp(cmp, sched_feat_names[i]) == 0) {
			if (neg)
				sysctl_sched_features &= ~(1U << i);
			else
				sysctl_sched_features |= (1U << i);
			return 0;
		}
	}
	return -EINVAL;
}

static ssize_t sched_feat_write(struct file *filp, user_ptr<const char> ubuf, size_t cnt,
				loff_t *ppos)
{
	char buf[64];
	if (cnt > 63)
		cnt = 63;
	if (copy_from_user(buf, ubuf, cnt))
		return -EFAULT;
	buf[cnt] = 0;
	char *cmp = strstrip(buf);
	struct inode *inode = file_inode(filp);
	inode_lock(inode);
	int ret = sched_feat_set(cmp);
	inode_unlock(inode);
	if (ret < 0)
		return ret;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

static int sched_feat_open(struct inode *inode, struct file *filp)
{
	return single_open(filp, sched_feat_show, nullptr);
}

static const struct file_operations sched_feat_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = sched_feat_write,
	.open = sched_feat_open,
	.release = single_release,
};

static __init int sched_init_debug(void)
{
	debugfs_create_file("sched_features", 0644, nullptr, nullptr, &sched_feat_fops);
	debugfs_create_bool("sched_debug", 0644, nullptr, &sched_debug_enabled);
	return 0;
}
late_initcall(sched_init_debug);

/* --- /proc/sys/kernel/sched_domain ---------------------------------------------------------- */

#include <quarn/cpuhotplug.h>
#include <quarn/slab.h>

constexpr int SD_SYSCTL_MAX_LEVELS = 8;
constexpr int SD_SYSCTL_FILES = 8;

/* One CPU's subtree: one table and registration per domain level. */
struct sd_sysctl_cpu {
	int levels;
	struct ctl_table *tables[SD_SYSCTL_MAX_LEVELS];
	struct ctl_table_header *headers[SD_SYSCTL_MAX_LEVELS];
	char paths[SD_SYSCTL_MAX_LEVELS][64];
};

static struct sd_sysctl_cpu *sd_sysctl_cpus_data;
static struct cpumask sd_sysctl_cpus; /* CPUs whose subtree must be rebuilt */
static bool sd_sysctl_ready;
static bool sd_sysctl_allowed; /* set once /proc/sys is usable, by the initcall below */

static struct ctl_table *sd_alloc_ctl_domain_table(struct sched_domain *sd)
{
	struct ctl_table *table =
		(struct ctl_table *)kcalloc(SD_SYSCTL_FILES + 1, sizeof(*table), GFP_KERNEL);
	if (!table)
		return nullptr;
	struct ctl_table rows[SD_SYSCTL_FILES] = {
		{ "min_interval", &sd->min_interval, sizeof(long), 0644, nullptr,
		  proc_doulongvec_minmax, nullptr, nullptr, nullptr },
		{ "max_interval", &sd->max_interval, sizeof(long), 0644, nullptr,
		  proc_doulongvec_minmax, nullptr, nullptr, nullptr },
		{ "busy_factor", &sd->busy_factor, sizeof(int), 0644, nullptr, proc_dointvec, nullptr,
		  nullptr, nullptr },
		{ "imbalance_pct", &sd->imbalance_pct, sizeof(int), 0644, nullptr, proc_dointvec,
		  nullptr, nullptr, nullptr },
		{ "cache_nice_tries", &sd->cache_nice_tries, sizeof(int), 0644, nullptr, proc_dointvec,
		  nullptr, nullptr, nullptr },
		{ "flags", &sd->flags, sizeof(int), 0444, nullptr, proc_dointvec, nullptr, nullptr,
		  nullptr },
		{ "max_newidle_lb_cost", &sd->max_newidle_lb_cost, sizeof(long), 0644, nullptr,
		  proc_doulongvec_minmax, nullptr, nullptr, nullptr },
		{ "name", (void *)sd->name, 128, 0444, nullptr, proc_dostring, nullptr, nullptr,
		  nullptr },
	};
	memcpy(table, rows, sizeof(rows));
	return table;
}

static void sd_free_cpu_tables(struct sd_sysctl_cpu *c)
{
	for (int i = 0; i < c->levels; i++) {
		kfree(c->tables[i]);
		c->tables[i] = nullptr;
	}
	c->levels = 0;
}

/* Rebuilds the subtrees of the CPUs whose domains were attached, then registers them all. */
void register_sched_domain_sysctl(void)
{
	if (!sd_sysctl_allowed)
		return;
	if (!sd_sysctl_cpus_data) {
		sd_sysctl_cpus_data = (struct sd_sysctl_cpu *)kcalloc(nr_cpu_ids,
								       sizeof(*sd_sysctl_cpus_data),
								       GFP_KERNEL);
		if (!sd_sysctl_cpus_data)
			return;
		cpumask_copy(&sd_sysctl_cpus, cpu_possible_mask);
	}
	sd_sysctl_ready = true;
	unsigned int cpu;
	for_each_cpu(cpu, &sd_sysctl_cpus) {
		struct sd_sysctl_cpu *c = &sd_sysctl_cpus_data[cpu];
		sd_free_cpu_tables(c);
		struct sched_domain *sd;
		rcu_read_lock();
		for (sd = cpu_rq((int)cpu)->sd; sd && c->levels < SD_SYSCTL_MAX_LEVELS; sd = sd->parent) {
			struct ctl_table *t = sd_alloc_ctl_domain_table(sd);
			if (!t)
				break;
			snprintf(c->paths[c->levels], sizeof(c->paths[0]), "kernel/sched_domain/cpu%u/domain%d",
				 cpu, c->levels);
			c->tables[c->levels++] = t;
		}
		rcu_read_unlock();
		cpumask_clear_cpu((int)cpu, &sd_sysctl_cpus);
	}
	for_each_possible_cpu(cpu) {
		struct sd_sysctl_cpu *c = &sd_sysctl_cpus_data[cpu];
		for (int i = 0; i < c->levels; i++)
			if (!c->headers[i])
				c->headers[i] = register_sysctl(c->paths[i], c->tables[i]);
	}
}

void unregister_sched_domain_sysctl(void)
{
	if (!sd_sysctl_cpus_data)
		return;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct sd_sysctl_cpu *c = &sd_sysctl_cpus_data[cpu];
		for (int i = 0; i < c->levels; i++) {
			unregister_sysctl_table(c->headers[i]);
			c->headers[i] = nullptr;
		}
	}
}

void dirty_sched_domain_sysctl(int cpu)
{
	if (sd_sysctl_ready)
		cpumask_set_cpu(cpu, &sd_sysctl_cpus);
}

static int __init sched_domain_sysctl_init(void)
{
	cpus_read_lock();
	mutex_lock(&sched_domains_mutex);
	sd_sysctl_allowed = true;
	register_sched_domain_sysctl();
	mutex_unlock(&sched_domains_mutex);
	cpus_read_unlock();
	return 0;
}
late_initcall(sched_domain_sysctl_init);
