/*
 * Weak stand-ins for the per-CPU callbacks of the fixed hot-plug rows and for the hooks the
 * bring-up engine calls in other subsystems. Each owner's definition replaces its stand-in at
 * link time; until then a stand-in does what an absent subsystem would: nothing.
 */
#include <quarn/kernel.h>
#include <quarn/cpuhotplug.h>
#include <quarn/errno.h>
#include <quarn/percpu.h>

__weak int perf_event_init_cpu(unsigned int cpu) { return 0; }
__weak int perf_event_exit_cpu(unsigned int cpu) { return 0; }
__weak int workqueue_prepare_cpu(unsigned int cpu) { return 0; }
__weak int relay_prepare_cpu(unsigned int cpu) { return 0; }
__weak int rcutree_prepare_cpu(unsigned int cpu) { return 0; }
__weak int rcutree_dead_cpu(unsigned int cpu) { return 0; }
__weak int sched_cpu_starting(unsigned int cpu) { return 0; }
__weak int sched_cpu_dying(unsigned int cpu) { return 0; }
__weak int rcutree_dying_cpu(unsigned int cpu) { return 0; }
__weak int lockup_detector_online_cpu(unsigned int cpu) { return 0; }
__weak int lockup_detector_offline_cpu(unsigned int cpu) { return 0; }
__weak int workqueue_online_cpu(unsigned int cpu) { return 0; }
__weak int workqueue_offline_cpu(unsigned int cpu) { return 0; }
__weak int rcutree_online_cpu(unsigned int cpu) { return 0; }
__weak int rcutree_offline_cpu(unsigned int cpu) { return 0; }
__weak int sched_cpu_activate(unsigned int cpu) { return 0; }
__weak int sched_cpu_deactivate(unsigned int cpu) { return 0; }

/* Hooks of the engine's steps. */
__weak void rcu_cpu_starting(unsigned int cpu) {}
__weak void rcu_report_dead(unsigned int cpu) {}
__weak void rcutree_migrate_callbacks(int cpu) {}
__weak void cpuset_wait_for_hotplug(void) {}
__weak void lockup_detector_cleanup(void) {}
/* One memory node that is always on line. */
__weak int try_online_node(int nid) { return 0; }
/* No SMT control: every thread may run. */
__weak bool cpu_smt_allowed(unsigned int cpu) { return true; }
/* Without stopper threads a one-CPU stop-machine runs the function on that CPU directly. */
__weak void stop_machine_unpark(int cpu) {}
__weak void stop_machine_park(int cpu) {}
__weak int stop_machine_cpuslocked(int (*fn)(void *), void *data, const struct cpumask *cpus)
{
	return -ENOSYS;
}
