/* /proc/schedstat: per-CPU run-queue counters and per-domain balancing counters, version 15. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/jiffies.h>
#include <quarn/rcupdate.h>
#include <quarn/cpumask.h>
#include "sched.h"

constexpr int SCHEDSTAT_VERSION = 15;

static int show_schedstat(struct seq_file *seq, void *v)
{
	if (v == (void *)1) {
		seq_printf(seq, "version %d\n", SCHEDSTAT_VERSION);
		seq_printf(seq, "timestamp %lu\n", jiffies);
		return 0;
	}
	int cpu = (int)((unsigned long)v - 2);
	struct rq *rq = cpu_rq(cpu);
	seq_printf(seq, "cpu%d %u 0 %u %u %u %u %llu %llu %lu", cpu, rq->yld_count, rq->sched_count,
		   rq->sched_goidle, rq->ttwu_count, rq->ttwu_local, rq->rq_cpu_time,
		   (unsigned long long)rq->rq_sched_info.run_delay, rq->rq_sched_info.pcount);
	seq_putc(seq, '\n');
	rcu_read_lock();
	struct sched_domain *sd;
	int dcount = 0;
	for_each_domain(cpu, sd) {
		seq_printf(seq, "domain%d %*pb", dcount++, cpumask_pr_args(sched_domain_span(sd)));
		for (int itype = CPU_IDLE; itype < CPU_MAX_IDLE_TYPES; itype++) {
			seq_printf(seq, " %u %u %u %u %u %u %u %u", sd->lb_count[itype],
				   sd->lb_balanced[itype], sd->lb_failed[itype], sd->lb_imbalance[itype],
				   sd->lb_gained[itype], sd->lb_hot_gained[itype], sd->lb_nobusyq[itype],
				   sd->lb_nobusyg[itype]);
		}
		seq_printf(seq, " %u %u %u %u %u %u %u %u %u %u %u %u\n", sd->alb_count, sd->alb_failed,
			   sd->alb_pushed, sd->sbe_count, sd->sbe_balanced, sd->sbe_pushed,
			   sd->sbf_count, sd->sbf_balanced, sd->sbf_pushed, sd->ttwu_wake_remote,
			   sd->ttwu_move_affine, sd->ttwu_move_balance);
	}
	rcu_read_unlock();
	return 0;
}

/* Position 0 is the header; position n >= 1 the first online CPU at or above n - 1. */
static void *schedstat_start(struct seq_file *file, loff_t *offset)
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

static void *schedstat_next(struct seq_file *file, void *data, loff_t *offset)
{
	(*offset)++;
	return schedstat_start(file, offset);
}

static void schedstat_stop(struct seq_file *file, void *data) {}

static const struct seq_operations schedstat_sops = {
	.start = schedstat_start,
	.stop = schedstat_stop,
	.next = schedstat_next,
	.show = show_schedstat,
};

static int __init proc_schedstat_init(void)
{
	proc_create_seq("schedstat", 0444, nullptr, &schedstat_sops);
	return 0;
}
subsys_initcall(proc_schedstat_init);
