/*
 * Weak stand-ins for the per-CPU callbacks of the fixed hot-plug rows and for the bring-up
 * engine's thread call. Each owner's definition replaces its stand-in at link
 * time. Until secondary CPUs start, no CPU climbs the ladder, so none of the row callbacks runs.
 */
#include <quarn/kernel.h>
#include <quarn/cpuhotplug.h>
#include <quarn/errno.h>
#include <quarn/percpu.h>

__weak int perf_event_init_cpu(unsigned int cpu) { return 0; }
__weak int perf_event_exit_cpu(unsigned int cpu) { return 0; }
__weak int workqueue_prepare_cpu(unsigned int cpu) { return 0; }
__weak int smpcfd_prepare_cpu(unsigned int cpu) { return 0; }
__weak int smpcfd_dead_cpu(unsigned int cpu) { return 0; }
__weak int relay_prepare_cpu(unsigned int cpu) { return 0; }
__weak int rcutree_prepare_cpu(unsigned int cpu) { return 0; }
__weak int rcutree_dead_cpu(unsigned int cpu) { return 0; }
__weak int bringup_cpu(unsigned int cpu) { return 0; }
__weak int finish_cpu(unsigned int cpu) { return 0; }
__weak int sched_cpu_starting(unsigned int cpu) { return 0; }
__weak int sched_cpu_dying(unsigned int cpu) { return 0; }
__weak int rcutree_dying_cpu(unsigned int cpu) { return 0; }
__weak int smpcfd_dying_cpu(unsigned int cpu) { return 0; }
__weak int takedown_cpu(unsigned int cpu) { return 0; }
__weak int lockup_detector_online_cpu(unsigned int cpu) { return 0; }
__weak int lockup_detector_offline_cpu(unsigned int cpu) { return 0; }
__weak int workqueue_online_cpu(unsigned int cpu) { return 0; }
__weak int workqueue_offline_cpu(unsigned int cpu) { return 0; }
__weak int rcutree_online_cpu(unsigned int cpu) { return 0; }
__weak int rcutree_offline_cpu(unsigned int cpu) { return 0; }
__weak int sched_cpu_activate(unsigned int cpu) { return 0; }
__weak int sched_cpu_deactivate(unsigned int cpu) { return 0; }

/* Without hot-plug threads an AP callback can only run on the CPU itself. */
__weak int cpuhp_invoke_ap_callback(int cpu, enum cpuhp_state state, bool bringup, struct hlist_node *node)
{
	if (cpu != (int)smp_processor_id())
		return -ENODEV;
	return cpuhp_invoke_callback(cpu, state, bringup, node, nullptr);
}
