/* Start-up of the driver core: the sets and buses every later registration needs, in order. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/device.h>
#include <quarn/printk.h>
#include <quarn/memory.h>
#include "base.h"

struct kobject *firmware_kobj;
struct kobject *hypervisor_kobj;

static int __init firmware_init(void)
{
	firmware_kobj = kobject_create_and_add("firmware", nullptr);
	return firmware_kobj ? 0 : -ENOMEM;
}

static int __init hypervisor_init(void)
{
	hypervisor_kobj = kobject_create_and_add("hypervisor", nullptr);
	return hypervisor_kobj ? 0 : -ENOMEM;
}

void __init driver_init(void)
{
	devtmpfs_init();
	devices_init();
	buses_init();
	classes_init();
	firmware_init();
	hypervisor_init();
	platform_bus_init();
	cpu_dev_init();
	memory_dev_init();
	container_dev_init();
}
