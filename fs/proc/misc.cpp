/* The small system-wide files: cmdline, loadavg, uptime, version, stat, softirqs, filesystems. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/utsname.h>
#include <quarn/nsproxy.h>
#include <quarn/timekeeping.h>
#include <quarn/kernel_stat.h>
#include <quarn/softirq.h>
#include <quarn/irqdesc.h>
#include <quarn/irqnr.h>
#include <quarn/cpumask.h>
#include <quarn/jiffies.h>
#include <quarn/idr.h>
#include <quarn/sched/loadavg.h>
#include <quarn/sched/task.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include "internal.h"

static int cmdline_proc_show(struct seq_file *m, void *v)
{
	seq_puts(m, saved_command_line);
	seq_putc(m, '\n');
	return 0;
}


static int loadavg_proc_show(struct seq_file *m, void *v)
{
	unsigned long avnrun[3];
	get_avenrun(avnrun, 10, 0);
	struct pid_namespace *ns = proc_sb_info(file_inode(m->file)->i_sb)->pid_ns;
	seq_printf(m, "%lu.%02lu %lu.%02lu %lu.%02lu %ld/%d %d\n", LOAD_INT(avnrun[0]),
		   LOAD_FRAC(avnrun[0]), LOAD_INT(avnrun[1]), LOAD_FRAC(avnrun[1]),
		   LOAD_INT(avnrun[2]), LOAD_FRAC(avnrun[2]), (long)nr_running(), nr_threads,
		   (int)idr_get_cursor(&ns->idr) - 1);
	return 0;
}

static int uptime_proc_show(struct seq_file *m, void *v)
{
	struct timespec64 uptime;
	u64 idle_nsec = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		idle_nsec += kcpustat_cpu(cpu).cpustat[CPUTIME_IDLE];
	ktime_get_boottime_ts64(&uptime);
	u64 idle_sec = idle_nsec / NSEC_PER_SEC;
	u64 idle_rem = idle_nsec % NSEC_PER_SEC;
	seq_printf(m, "%lu.%02lu %lu.%02lu\n", (unsigned long)uptime.tv_sec,
		   (unsigned long)(uptime.tv_nsec / (NSEC_PER_SEC / 100)), (unsigned long)idle_sec,
		   (unsigned long)(idle_rem / (NSEC_PER_SEC / 100)));
	return 0;
}

static int version_proc_show(struct seq_file *m, void *v)
{
	struct new_utsname *u = &current->nsproxy->uts_ns->name;
	seq_printf(m, "%s version %s (quarn@build) (gcc) %s\n", u->sysname, u->release, u->version);
	return 0;
}

static const char *const softirq_names_upper[NR_SOFTIRQS] = {
	"HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "IRQ_POLL", "TASKLET", "SCHED", "HRTIMER", "RCU",
};

static int show_softirqs(struct seq_file *p, void *v)
{
	int i, j;
	seq_puts(p, "                    ");
	for_each_possible_cpu(i)
		seq_printf(p, "CPU%-8d", i);
	seq_putc(p, '\n');
	for (i = 0; i < NR_SOFTIRQS; i++) {
		seq_printf(p, "%12s:", softirq_names_upper[i]);
		for_each_possible_cpu(j)
			seq_printf(p, " %10u", kstat_softirqs_cpu(i, j));
		seq_putc(p, '\n');
	}
	return 0;
}

static u64 ticks(u64 ns) { return nsec_to_clock_t(ns); }

static void show_cpu_line(struct seq_file *p, const u64 *v)
{
	static const int order[] = { CPUTIME_USER,    CPUTIME_NICE,	CPUTIME_SYSTEM,
				      CPUTIME_IDLE,    CPUTIME_IOWAIT,	CPUTIME_IRQ,
				      CPUTIME_SOFTIRQ, CPUTIME_STEAL,	CPUTIME_GUEST,
				      CPUTIME_GUEST_NICE };
	for (unsigned int k = 0; k < ARRAY_SIZE(order); k++)
		seq_put_decimal_ull(p, " ", ticks(v[order[k]]));
	seq_putc(p, '\n');
}

static int show_stat(struct seq_file *p, void *v)
{
	u64 sum[NR_STATS] = {};
	u64 sum_intr = 0, sum_softirq = 0;
	unsigned int per_softirq_sums[NR_SOFTIRQS] = {};
	int i, j;

	for_each_possible_cpu(i) {
		for (j = 0; j < NR_STATS; j++)
			sum[j] += kcpustat_cpu(i).cpustat[j];
		sum_intr += kstat_cpu_irqs_sum((unsigned int)i);
		for (j = 0; j < NR_SOFTIRQS; j++) {
			unsigned int softirq_stat = kstat_softirqs_cpu((unsigned int)j, i);
			per_softirq_sums[j] += softirq_stat;
			sum_softirq += softirq_stat;
		}
	}
	seq_puts(p, "cpu ");
	show_cpu_line(p, sum);
	for_each_online_cpu(i) {
		seq_printf(p, "cpu%d", i);
		show_cpu_line(p, kcpustat_cpu(i).cpustat);
	}
	seq_put_decimal_ull(p, "intr ", sum_intr);
	for (j = 0; j < nr_irqs; j++)
		seq_put_decimal_ull(p, " ", irq_to_desc((unsigned int)j) ? kstat_irqs_usr((unsigned int)j) : 0);
	struct timespec64 boottime;
	getboottime64(&boottime);
	seq_printf(p, "\nctxt %llu\nbtime %llu\nprocesses %lu\nprocs_running %lu\nprocs_blocked %lu\n",
		   nr_context_switches(), (unsigned long long)boottime.tv_sec, total_forks,
		   nr_running(), nr_iowait());
	seq_put_decimal_ull(p, "softirq ", sum_softirq);
	for (i = 0; i < NR_SOFTIRQS; i++)
		seq_put_decimal_ull(p, " ", per_softirq_sums[i]);
	seq_putc(p, '\n');
	return 0;
}

static int stat_open(struct inode *inode, struct file *file)
{
	size_t size = 1024 + 128 * num_online_cpus() + 2 * (size_t)nr_irqs;
	return single_open_size(file, show_stat, nullptr, size);
}

static const struct proc_ops stat_proc_ops = {
	.proc_flags = PROC_ENTRY_PERMANENT,
	.proc_open = stat_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

static int filesystems_proc_show(struct seq_file *m, void *v)
{
	char *buf = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	/* One name per line, the ones that need no device marked "nodev". */
	int len = get_filesystem_list(buf);
	seq_write(m, buf, (size_t)len);
	kfree(buf);
	return 0;
}

static int __init proc_misc_init(void)
{
	proc_create_single("cmdline", 0, nullptr, cmdline_proc_show);
	proc_create_single("loadavg", 0, nullptr, loadavg_proc_show);
	proc_create_single("uptime", 0, nullptr, uptime_proc_show);
	proc_create_single("version", 0, nullptr, version_proc_show);
	proc_create_single("softirqs", 0, nullptr, show_softirqs);
	proc_create("stat", 0, nullptr, &stat_proc_ops);
	proc_create_single("filesystems", 0, nullptr, filesystems_proc_show);
	return 0;
}
fs_initcall(proc_misc_init);
