/* The device model: device hot-plug locking and system shutdown. */
#pragma once
#include <quarn/types.h>

int lock_device_hotplug_sysfs(void);
void unlock_device_hotplug(void);
void device_shutdown(void);
