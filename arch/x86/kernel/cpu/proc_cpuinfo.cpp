/* /proc/cpuinfo: one block per online CPU, printed by the CPU description code. */
#include "cpu.h"
#include <quarn/init.h>
#include <quarn/cpumask.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>

static void *cpuinfo_at(loff_t *pos)
{
	while (*pos < (loff_t)nr_cpu_ids && !cpu_online((unsigned int)*pos))
		(*pos)++;
	if (*pos < (loff_t)nr_cpu_ids)
		return &cpu_data((unsigned int)*pos);
	return nullptr;
}

static void *cpuinfo_start(struct seq_file *m, loff_t *pos) { return cpuinfo_at(pos); }

static void *cpuinfo_next(struct seq_file *m, void *v, loff_t *pos)
{
	(*pos)++;
	return cpuinfo_at(pos);
}

static void cpuinfo_stop(struct seq_file *m, void *v) {}

/* The block goes straight into the free space; a block that does not fit is retried larger. */
static int show_cpuinfo(struct seq_file *m, void *v)
{
	char *buf;
	size_t room = seq_get_buf(m, &buf);
	size_t need = show_cpuinfo_buf(buf, room, (const struct cpuinfo_x86 *)v);
	seq_commit(m, need < room ? (int)need : -1);
	return 0;
}

static const struct seq_operations cpuinfo_op = {
	.start = cpuinfo_start,
	.stop = cpuinfo_stop,
	.next = cpuinfo_next,
	.show = show_cpuinfo,
};

static int __init proc_cpuinfo_init(void)
{
	proc_create_seq("cpuinfo", 0, nullptr, &cpuinfo_op);
	return 0;
}
fs_initcall(proc_cpuinfo_init);
