/*
 * ITMT core priorities: on processors whose cores reach different top frequencies, the platform
 * driver gives each core a priority and declares the feature; the switch
 * kernel.sched_itmt_enabled then adds priority packing to the SMT and MC levels.
 */
#include <quarn/kernel.h>
#include <quarn/mutex.h>
#include <quarn/sysctl.h>
#include <quarn/percpu.h>
#include <quarn/cpumask.h>
#include <quarn/cpuhotplug.h>
#include <quarn/sched/topology.h>
#include <asm/topology.h>

static DEFINE_MUTEX(itmt_update_mutex);
DEFINE_PER_CPU(int, sched_core_priority);

static bool sched_itmt_capable;
int sysctl_sched_itmt_enabled;

/* Rebuilds every scheduling domain: the level flags read the switch. */
static void itmt_rebuild_domains(void)
{
	x86_topology_update = true;
	cpus_read_lock();
	partition_sched_domains(1, nullptr, nullptr);
	cpus_read_unlock();
}

static int sched_itmt_update_handler(struct ctl_table *table, int write, void *buffer,
				     size_t *lenp, loff_t *ppos)
{
	mutex_lock(&itmt_update_mutex);
	if (!sched_itmt_capable) {
		mutex_unlock(&itmt_update_mutex);
		return -EINVAL;
	}
	int old_sysctl = sysctl_sched_itmt_enabled;
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (!ret && write && old_sysctl != sysctl_sched_itmt_enabled)
		itmt_rebuild_domains();
	mutex_unlock(&itmt_update_mutex);
	return ret;
}

static struct ctl_table itmt_kern_table[] = {
	{ "sched_itmt_enabled", &sysctl_sched_itmt_enabled, sizeof(int), 0644, nullptr,
	  sched_itmt_update_handler, nullptr, SYSCTL_ZERO, SYSCTL_ONE },
	{},
};

static struct ctl_table_header *itmt_sysctl_header;

int sched_set_itmt_support(void)
{
	mutex_lock(&itmt_update_mutex);
	if (sched_itmt_capable) {
		mutex_unlock(&itmt_update_mutex);
		return 0;
	}
	itmt_sysctl_header = register_sysctl("kernel", itmt_kern_table);
	if (!itmt_sysctl_header) {
		mutex_unlock(&itmt_update_mutex);
		return -ENOMEM;
	}
	sched_itmt_capable = true;
	sysctl_sched_itmt_enabled = 1;
	itmt_rebuild_domains();
	mutex_unlock(&itmt_update_mutex);
	return 0;
}

void sched_clear_itmt_support(void)
{
	mutex_lock(&itmt_update_mutex);
	if (!sched_itmt_capable) {
		mutex_unlock(&itmt_update_mutex);
		return;
	}
	sched_itmt_capable = false;
	if (itmt_sysctl_header) {
		unregister_sysctl_table(itmt_sysctl_header);
		itmt_sysctl_header = nullptr;
	}
	if (sysctl_sched_itmt_enabled) {
		sysctl_sched_itmt_enabled = 0;
		itmt_rebuild_domains();
	}
	mutex_unlock(&itmt_update_mutex);
}

int arch_asym_cpu_priority(int cpu) { return per_cpu(sched_core_priority, cpu); }

void sched_set_itmt_core_prio(int prio, int core_cpu)
{
	const struct cpumask *siblings = topology_sibling_cpumask((unsigned int)core_cpu);
	int smt_prio, i = 1;
	unsigned int cpu;
	int threads = (int)cpumask_weight(siblings);
	for_each_cpu(cpu, siblings) {
		/* The first thread of a core ranks above the core's other threads. */
		smt_prio = prio * threads / i;
		per_cpu(sched_core_priority, cpu) = smt_prio;
		i++;
	}
}
