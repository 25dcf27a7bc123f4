/*
 * CPU devices: each processor is a device on the system bus "cpu"; the bus root holds the
 * processor masks, the boot processor's modalias, the "vulnerabilities" and "smt" directories.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/cpu.h>
#include <quarn/node.h>
#include <quarn/cpu_smt.h>
#include <quarn/cpumask.h>
#include <quarn/percpu.h>
#include <quarn/slab.h>
#include <quarn/err.h>
#include <quarn/printk.h>
#include <quarn/panic.h>
#include <quarn/topology.h>
#include <quarn/sched/isolation.h>
#include <asm/spec-ctrl.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include "base.h"

static DEFINE_PER_CPU(struct device *, cpu_sys_devices);

static int cpu_subsys_online(struct device *dev)
{
	if (cpu_to_node(dev->id) == NUMA_NO_NODE)
		return -ENODEV;
	return cpu_up(dev->id);
}

static int cpu_subsys_offline(struct device *dev)
{
	return cpu_down(dev->id);
}

struct bus_type cpu_subsys = {
	.name = "cpu",
	.dev_name = "cpu",
	.online = cpu_subsys_online,
	.offline = cpu_subsys_offline,
};

static ssize_t print_cpus_mask(char *buf, const struct cpumask *mask)
{
	return sysfs_emit(buf, "%*pbl\n", cpumask_pr_args(mask));
}

static ssize_t online_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return print_cpus_mask(buf, cpu_online_mask);
}
static DEVICE_ATTR_RO(online);

static ssize_t possible_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return print_cpus_mask(buf, cpu_possible_mask);
}
static DEVICE_ATTR_RO(possible);

static ssize_t present_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return print_cpus_mask(buf, cpu_present_mask);
}
static DEVICE_ATTR_RO(present);

static ssize_t kernel_max_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", 8191);
}
static DEVICE_ATTR_RO(kernel_max);

static ssize_t offline_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct cpumask offline;
	cpumask_andnot(&offline, cpu_possible_mask, cpu_online_mask);
	int len = scnprintf(buf, PAGE_SIZE - 2, "%*pbl", cpumask_pr_args(&offline));
	len += sysfs_emit_at(buf, len, "\n");
	return len;
}
static DEVICE_ATTR_RO(offline);

static ssize_t isolated_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct cpumask isolated;
	cpumask_andnot(&isolated, cpu_possible_mask, housekeeping_cpumask(HK_FLAG_DOMAIN));
	return sysfs_emit(buf, "%*pbl\n", cpumask_pr_args(&isolated));
}
static DEVICE_ATTR_RO(isolated);

static ssize_t print_cpu_modalias(char *buf)
{
	ssize_t n = sprintf(buf, "cpu:type:x86,ven%04Xfam%04Xmod%04X:feature:", boot_cpu_data.x86_vendor,
			    boot_cpu_data.x86, boot_cpu_data.x86_model);
	for (unsigned int i = 0; i < NCAPINTS * 32; i++) {
		if (!cpu_has(&boot_cpu_data, i))
			continue;
		if (PAGE_SIZE < (size_t)n + sizeof(",XXXX\n")) {
			WARN(1, "CPU features overflow page\n");
			break;
		}
		n += sprintf(&buf[n], ",%04X", i);
	}
	buf[n++] = '\n';
	buf[n] = '\0';
	return n;
}

static ssize_t modalias_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return print_cpu_modalias(buf);
}
static DEVICE_ATTR_RO(modalias);

static int cpu_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	char *buf = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	if (buf) {
		print_cpu_modalias(buf);
		add_uevent_var(env, "MODALIAS=%s", buf);
		kfree(buf);
	}
	return 0;
}

static struct attribute *cpu_root_attrs[] = {
	&dev_attr_online.attr,
	&dev_attr_possible.attr,
	&dev_attr_present.attr,
	&dev_attr_offline.attr,
	&dev_attr_isolated.attr,
	&dev_attr_kernel_max.attr,
	&dev_attr_modalias.attr,
	nullptr,
};

static const struct attribute_group cpu_root_attr_group = {
	.attrs = cpu_root_attrs,
};

static ssize_t control_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return show_smt_control(buf);
}

static ssize_t control_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	return __store_smt_control(buf, count);
}
static DEVICE_ATTR_RW(control);

static ssize_t active_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return show_smt_active(buf);
}
static DEVICE_ATTR_RO(active);

static struct attribute *cpuhp_smt_attrs[] = {
	&dev_attr_control.attr,
	&dev_attr_active.attr,
	nullptr,
};

static const struct attribute_group cpuhp_smt_attr_group = {
	.name = "smt",
	.attrs = cpuhp_smt_attrs,
};

static const struct attribute_group *cpu_root_attr_groups[] = {
	&cpu_root_attr_group,
	&cpuhp_smt_attr_group,
	nullptr,
};

static DEVICE_ATTR(meltdown, 0444, cpu_show_meltdown, nullptr);
static DEVICE_ATTR(spectre_v1, 0444, cpu_show_spectre_v1, nullptr);
static DEVICE_ATTR(spectre_v2, 0444, cpu_show_spectre_v2, nullptr);
static DEVICE_ATTR(spec_store_bypass, 0444, cpu_show_spec_store_bypass, nullptr);
static DEVICE_ATTR(l1tf, 0444, cpu_show_l1tf, nullptr);
static DEVICE_ATTR(mds, 0444, cpu_show_mds, nullptr);
static DEVICE_ATTR(tsx_async_abort, 0444, cpu_show_tsx_async_abort, nullptr);
static DEVICE_ATTR(itlb_multihit, 0444, cpu_show_itlb_multihit, nullptr);
static DEVICE_ATTR(srbds, 0444, cpu_show_srbds, nullptr);

static struct attribute *cpu_root_vulnerabilities_attrs[] = {
	&dev_attr_meltdown.attr,
	&dev_attr_spectre_v1.attr,
	&dev_attr_spectre_v2.attr,
	&dev_attr_spec_store_bypass.attr,
	&dev_attr_l1tf.attr,
	&dev_attr_mds.attr,
	&dev_attr_tsx_async_abort.attr,
	&dev_attr_itlb_multihit.attr,
	&dev_attr_srbds.attr,
	nullptr,
};

static const struct attribute_group cpu_root_vulnerabilities_group = {
	.name = "vulnerabilities",
	.attrs = cpu_root_vulnerabilities_attrs,
};

static void cpu_device_release(struct device *dev)
{
	/* The cpu records are static; nothing to free. */
}

int register_cpu(struct cpu *cpu, int num)
{
	cpu->node_id = cpu_to_node(num);
	memset(&cpu->dev, 0x00, sizeof(struct device));
	cpu->dev.id = num;
	cpu->dev.bus = &cpu_subsys;
	cpu->dev.release = cpu_device_release;
	cpu->dev.offline_disabled = !cpu->hotpluggable;
	cpu->dev.offline = !cpu_online(num);
	cpu_subsys.uevent = cpu_uevent;
	int error = device_register(&cpu->dev);
	if (error) {
		put_device(&cpu->dev);
		return error;
	}
	per_cpu(cpu_sys_devices, num) = &cpu->dev;
	(void)register_cpu_under_node(num, cpu_to_node(num));
	return 0;
}

void unregister_cpu(struct cpu *cpu)
{
	int logical_cpu = cpu->dev.id;
	(void)unregister_cpu_under_node(logical_cpu, cpu_to_node(logical_cpu));
	device_unregister(&cpu->dev);
	per_cpu(cpu_sys_devices, logical_cpu) = nullptr;
}

struct device *get_cpu_device(unsigned int cpu)
{
	if (cpu < nr_cpu_ids && cpu_possible(cpu))
		return per_cpu(cpu_sys_devices, cpu);
	return nullptr;
}

bool cpu_is_hotpluggable(unsigned int cpu)
{
	struct device *dev = get_cpu_device(cpu);
	return dev && container_of(dev, struct cpu, dev)->hotpluggable;
}

static void device_create_release(struct device *dev)
{
	kfree(dev);
}

struct device *cpu_device_create(struct device *parent, void *drvdata, const struct attribute_group **groups,
				 const char *fmt, ...)
{
	struct device *dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);
	if (!dev)
		return (struct device *)ERR_PTR(-ENOMEM);
	device_initialize(dev);
	dev->parent = parent;
	dev->groups = groups;
	dev->release = device_create_release;
	dev_set_drvdata(dev, drvdata);
	va_list vargs;
	va_start(vargs, fmt);
	int retval = kobject_set_name_vargs(&dev->kobj, fmt, vargs);
	va_end(vargs);
	if (!retval)
		retval = device_add(dev);
	if (retval) {
		put_device(dev);
		return (struct device *)ERR_PTR(retval);
	}
	return dev;
}

void __init cpu_dev_init(void)
{
	if (subsys_system_register(&cpu_subsys, cpu_root_attr_groups))
		panic("Failed to register CPU subsystem");
	if (sysfs_create_group(&cpu_subsys.dev_root->kobj, &cpu_root_vulnerabilities_group))
		pr_err("Unable to register CPU vulnerabilities\n");
}
