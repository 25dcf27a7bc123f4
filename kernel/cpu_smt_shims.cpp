/*
 * Stand-in for the device core's hot-plug lock taken by the smt/control writer: a plain mutex
 * serialises the writers; the device core's lock replaces it.
 */
#include <quarn/kernel.h>
#include <quarn/mutex.h>

static DEFINE_MUTEX(smt_device_hotplug_lock);

__weak int lock_device_hotplug_sysfs(void)
{
	mutex_lock(&smt_device_hotplug_lock);
	return 0;
}

__weak void unlock_device_hotplug(void)
{
	mutex_unlock(&smt_device_hotplug_lock);
}
