/*
 * Weak stand-ins for the per-CPU callbacks of the fixed hot-plug rows and for the hooks the
 * bring-up engine calls in other subsystems. Each owner's definition replaces its stand-in at
 * link time; a stand-in does what an absent subsystem would: nothing.
 */
#include <quarn/kernel.h>
#include <quarn/cpuhotplug.h>
#include <quarn/errno.h>
#include <quarn/percpu.h>

__weak int perf_event_init_cpu(unsigned int cpu) { return 0; }
__weak int perf_event_exit_cpu(unsigned int cpu) { return 0; }
__weak int relay_prepare_cpu(unsigned int cpu) { return 0; }

/* Hooks of the engine's steps. */
__weak void cpuset_wait_for_hotplug(void) {}
/* One memory node that is always on line. */
