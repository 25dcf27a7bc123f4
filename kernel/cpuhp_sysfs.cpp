/*
 * The hot-plug control files: the named states under /sys/devices/system/cpu/hotplug, and each
 * CPU's state, target and fail files under cpuN/hotplug.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/cpu.h>
#include <quarn/cpuhotplug.h>
#include <quarn/kstrtox.h>

static ssize_t state_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", cpuhp_cpu_state_of(dev->id)->state);
}
static DEVICE_ATTR_RO(state);

static ssize_t target_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	int target;
	int ret = kstrtoint(buf, 10, &target);
	if (ret)
		return ret;
	if (target != CPUHP_OFFLINE && target != CPUHP_ONLINE)
		return -EINVAL;
	ret = lock_device_hotplug_sysfs();
	if (ret)
		return ret;
	struct cpuhp_step *sp = cpuhp_get_step((enum cpuhp_state)target);
	if (!sp->name || sp->cant_stop) {
		ret = -EINVAL;
	} else {
		struct cpuhp_cpu_state *st = cpuhp_cpu_state_of(dev->id);
		if ((int)st->state < target)
			ret = do_cpu_up(dev->id, (enum cpuhp_state)target);
		else
			ret = do_cpu_down(dev->id, (enum cpuhp_state)target);
	}
	unlock_device_hotplug();
	return ret ? ret : (ssize_t)count;
}

static ssize_t target_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", cpuhp_cpu_state_of(dev->id)->target);
}
static DEVICE_ATTR_RW(target);

static ssize_t fail_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	int fail;
	int ret = kstrtoint(buf, 10, &fail);
	if (ret)
		return ret;
	if (fail < CPUHP_OFFLINE || fail > CPUHP_ONLINE)
		return -EINVAL;
	/* Starting and dying states run with interrupts off on the CPU itself: they cannot fail. */
	if (fail > CPUHP_BRINGUP_CPU && fail < CPUHP_AP_ONLINE)
		return -EINVAL;
	struct cpuhp_step *sp = cpuhp_get_step((enum cpuhp_state)fail);
	if (!sp->startup.single && !sp->teardown.single)
		return -EINVAL;
	cpuhp_cpu_state_of(dev->id)->fail = (enum cpuhp_state)fail;
	return count;
}

static ssize_t fail_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", cpuhp_cpu_state_of(dev->id)->fail);
}
static DEVICE_ATTR_RW(fail);

static struct attribute *cpuhp_cpu_attrs[] = {
	&dev_attr_state.attr,
	&dev_attr_target.attr,
	&dev_attr_fail.attr,
	nullptr,
};

static const struct attribute_group cpuhp_cpu_attr_group = {
	.name = "hotplug",
	.attrs = cpuhp_cpu_attrs,
};

static ssize_t states_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	ssize_t cur, res = 0;
	for (int i = CPUHP_OFFLINE; i <= CPUHP_ONLINE; i++) {
		struct cpuhp_step *sp = cpuhp_get_step((enum cpuhp_state)i);
		if (sp->name) {
			cur = sysfs_emit_at(buf, (int)res, "%3d: %s\n", i, sp->name);
			res += cur;
		}
	}
	return res;
}
static DEVICE_ATTR_RO(states);

static struct attribute *cpuhp_cpu_root_attrs[] = {
	&dev_attr_states.attr,
	nullptr,
};

static const struct attribute_group cpuhp_cpu_root_attr_group = {
	.name = "hotplug",
	.attrs = cpuhp_cpu_root_attrs,
};

static int __init cpuhp_sysfs_init(void)
{
	int ret = sysfs_create_group(&cpu_subsys.dev_root->kobj, &cpuhp_cpu_root_attr_group);
	if (ret)
		return ret;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct device *dev = get_cpu_device(cpu);
		if (!dev)
			continue;
		ret = sysfs_create_group(&dev->kobj, &cpuhp_cpu_attr_group);
		if (ret)
			return ret;
	}
	return 0;
}
device_initcall(cpuhp_sysfs_init);
