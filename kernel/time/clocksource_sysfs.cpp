/* /sys/devices/system/clocksource and clockevents: the clock-source choice and the tick devices. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/device.h>
#include <quarn/clocksource.h>
#include <quarn/clockchips.h>
#include <quarn/cpumask.h>
#include <quarn/percpu.h>

static ssize_t current_clocksource_attr_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return current_clocksource_show(buf);
}

static ssize_t current_clocksource_attr_store(struct device *dev, struct device_attribute *attr, const char *buf,
					      size_t count)
{
	return current_clocksource_store(buf, count);
}

static ssize_t unbind_clocksource_attr_store(struct device *dev, struct device_attribute *attr, const char *buf,
					     size_t count)
{
	return unbind_clocksource_store(buf, count);
}

static ssize_t available_clocksource_attr_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return available_clocksource_show(buf);
}

static struct device_attribute dev_attr_current_clocksource =
	__ATTR(current_clocksource, 0644, current_clocksource_attr_show, current_clocksource_attr_store);
static struct device_attribute dev_attr_unbind_clocksource =
	__ATTR(unbind_clocksource, 0200, nullptr, unbind_clocksource_attr_store);
static struct device_attribute dev_attr_available_clocksource =
	__ATTR(available_clocksource, 0444, available_clocksource_attr_show, nullptr);

static struct attribute *clocksource_attrs[] = {
	&dev_attr_current_clocksource.attr,
	&dev_attr_unbind_clocksource.attr,
	&dev_attr_available_clocksource.attr,
	nullptr,
};
ATTRIBUTE_GROUPS(clocksource);

static struct bus_type clocksource_subsys = {
	.name = "clocksource",
	.dev_name = "clocksource",
};

static void clocksource_device_release(struct device *dev)
{
}

static struct device device_clocksource = {
	.bus = &clocksource_subsys,
	.id = 0,
	.groups = clocksource_groups,
	.release = clocksource_device_release,
};

static int __init init_clocksource_sysfs(void)
{
	int error = subsys_system_register(&clocksource_subsys, nullptr);
	if (!error)
		error = device_register(&device_clocksource);
	return error;
}
device_initcall(init_clocksource_sysfs);

/* --- clock-event devices --------------------------------------------------------------------------- */

static ssize_t current_device_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return clockevents_current_device_show(dev->id, buf);
}
static DEVICE_ATTR_RO(current_device);

static ssize_t unbind_device_store(struct device *dev, struct device_attribute *attr, const char *buf,
				   size_t count)
{
	return clockevents_unbind_device_store(dev->id, buf, count);
}
static DEVICE_ATTR_WO(unbind_device);

static struct bus_type clockevents_subsys = {
	.name = "clockevents",
	.dev_name = "clockevent",
};

static DEFINE_PER_CPU(struct device, tick_percpu_dev);

static void tick_device_release(struct device *dev)
{
}

static int __init clockevents_init_sysfs(void)
{
	int err = subsys_system_register(&clockevents_subsys, nullptr);
	if (err)
		return err;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct device *dev = &per_cpu(tick_percpu_dev, cpu);
		dev->id = cpu;
		dev->bus = &clockevents_subsys;
		dev->release = tick_device_release;
		err = device_register(dev);
		if (!err)
			err = device_create_file(dev, &dev_attr_current_device);
		if (!err)
			err = device_create_file(dev, &dev_attr_unbind_device);
		if (err)
			return err;
	}
	return 0;
}
device_initcall(clockevents_init_sysfs);
