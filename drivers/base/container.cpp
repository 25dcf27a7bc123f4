/* The "container" bus: devices that stand for a group of other devices. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/device.h>
#include <quarn/printk.h>
#include <quarn/bug.h>

static int container_offline(struct device *dev)
{
	return 0;
}

static int container_online(struct device *dev)
{
	return 0;
}

struct bus_type container_subsys = {
	.name = "container",
	.online = container_online,
	.offline = container_offline,
};

void __init container_dev_init(void)
{
	int ret = subsys_system_register(&container_subsys, nullptr);
	if (ret)
		pr_err("%s() failed: %d\n", __func__, ret);
}
