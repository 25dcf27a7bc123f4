/*
 * Weak stand-ins for what the freezer and the freezing of tasks call in subsystems that are
 * not there yet (signals, control groups, usermode helpers, wake-up events, the OOM killer,
 * cpusets, work queues). Each owner's definition replaces its stand-in at link time.
 */
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/freezer.h>
#include <quarn/umh.h>

/* No control groups: no group is ever freezing. */
__weak bool cgroup_freezing(struct task_struct *p)
{
	return false;
}

/* No wake-up sources: nothing aborts a freezing pass. */
__weak bool pm_wakeup_pending(void)
{
	return false;
}
__weak void pm_wakeup_clear(bool reset)
{
}
__weak bool pm_debug_messages_on;

__weak void cpuset_wait_for_hotplug(void)
{
}
