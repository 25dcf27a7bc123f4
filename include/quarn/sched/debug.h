/* Scheduler debugging: task dumps, the scheduler report and the statistics switch. */
#pragma once
#include <quarn/types.h>

struct seq_file;
struct task_struct;
struct pid_namespace;
struct cfs_rq;
struct rt_rq;
struct dl_rq;

void dump_cpu_task(int cpu);
void sysrq_sched_debug_show(void);
void proc_sched_show_task(struct task_struct *p, struct pid_namespace *ns, struct seq_file *m);
void proc_sched_set_task(struct task_struct *p);
void print_cfs_rq(struct seq_file *m, int cpu, struct cfs_rq *cfs_rq);
void print_rt_rq(struct seq_file *m, int cpu, struct rt_rq *rt_rq);
void print_dl_rq(struct seq_file *m, int cpu, struct dl_rq *dl_rq);

/*
 * /proc/sys/kernel/sched_domain mirrors every CPU's domains: unregistered before a repartition,
 * registered after it; an attach marks the CPU's subtree for rebuilding.
 */
void register_sched_domain_sysctl(void);
void unregister_sched_domain_sysctl(void);
void dirty_sched_domain_sysctl(int cpu);

/* Scheduler statistics (wait, sleep and block times) are kept only while this is on. */
bool schedstat_enabled(void);
void force_schedstat_enabled(void);
