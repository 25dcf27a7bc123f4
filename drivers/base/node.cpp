/* NUMA node devices: the "node" system bus, each node's processor masks and distances, and the links to processors. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/node.h>
#include <quarn/cpu.h>
#include <quarn/nodemask.h>
#include <quarn/topology.h>
#include <quarn/cpumask.h>
#include <quarn/slab.h>
#include <quarn/err.h>
#include <quarn/bitmap.h>

struct bus_type node_subsys = {
	.name = "node",
	.dev_name = "node",
};

struct node *node_devices[MAX_NUMNODES];

static ssize_t node_read_cpumap(struct device *dev, bool list, char *buf)
{
	struct cpumask mask;
	cpumask_and(&mask, cpumask_of_node(dev->id), cpu_online_mask);
	return cpumap_print_to_pagebuf(list, buf, &mask);
}

static ssize_t cpumap_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return node_read_cpumap(dev, false, buf);
}
static DEVICE_ATTR_RO(cpumap);

static ssize_t cpulist_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return node_read_cpumap(dev, true, buf);
}
static DEVICE_ATTR_RO(cpulist);

static ssize_t distance_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	int nid = dev->id;
	int len = 0;
	int i;
	for_each_online_node(i)
		len += sysfs_emit_at(buf, len, "%s%d", i ? " " : "", node_distance(nid, i));
	len += sysfs_emit_at(buf, len, "\n");
	return len;
}
static DEVICE_ATTR_RO(distance);

static struct attribute *node_dev_attrs[] = {
	&dev_attr_cpumap.attr,
	&dev_attr_cpulist.attr,
	&dev_attr_distance.attr,
	nullptr,
};
ATTRIBUTE_GROUPS(node_dev);

static void node_device_release(struct device *dev)
{
	kfree(container_of(dev, struct node, dev));
}

int register_cpu_under_node(unsigned int cpu, unsigned int nid)
{
	if (!node_online((int)nid) || !node_devices[nid])
		return 0;
	struct device *obj = get_cpu_device(cpu);
	if (!obj)
		return 0;
	int ret = sysfs_create_link(&node_devices[nid]->dev.kobj, &obj->kobj, kobject_name(&obj->kobj));
	if (ret)
		return ret;
	return sysfs_create_link(&obj->kobj, &node_devices[nid]->dev.kobj, kobject_name(&node_devices[nid]->dev.kobj));
}

int unregister_cpu_under_node(unsigned int cpu, unsigned int nid)
{
	if (!node_online((int)nid) || !node_devices[nid])
		return 0;
	struct device *obj = get_cpu_device(cpu);
	if (!obj)
		return 0;
	sysfs_remove_link(&node_devices[nid]->dev.kobj, kobject_name(&obj->kobj));
	sysfs_remove_link(&obj->kobj, kobject_name(&node_devices[nid]->dev.kobj));
	return 0;
}

int __register_one_node(int nid)
{
	struct node *node = (struct node *)kzalloc(sizeof(*node), GFP_KERNEL);
	if (!node)
		return -ENOMEM;
	INIT_LIST_HEAD(&node->access_list);
	INIT_LIST_HEAD(&node->cache_attrs);
	node_devices[nid] = node;
	node->dev.id = nid;
	node->dev.bus = &node_subsys;
	node->dev.release = node_device_release;
	node->dev.groups = node_dev_groups;
	int error = device_register(&node->dev);
	if (error) {
		put_device(&node->dev);
		node_devices[nid] = nullptr;
		return error;
	}
	unsigned int cpu;
	for_each_present_cpu(cpu) {
		if (cpu_to_node(cpu) == nid)
			(void)register_cpu_under_node(cpu, nid);
	}
	return 0;
}

void unregister_one_node(int nid)
{
	if (!node_devices[nid])
		return;
	device_unregister(&node_devices[nid]->dev);
	node_devices[nid] = nullptr;
}

static ssize_t print_nodes_state(enum node_states state, char *buf)
{
	return sysfs_emit(buf, "%*pbl\n", (int)MAX_NUMNODES, node_states[state].bits);
}

#define NODE_STATE_ATTR(_name, _state)                                                              \
	static ssize_t _name##_show(struct device *dev, struct device_attribute *attr, char *buf) \
	{                                                                                           \
		return print_nodes_state(_state, buf);                                              \
	}                                                                                           \
	static DEVICE_ATTR_RO(_name)

NODE_STATE_ATTR(possible, N_POSSIBLE);
NODE_STATE_ATTR(online, N_ONLINE);
NODE_STATE_ATTR(has_normal_memory, N_NORMAL_MEMORY);
NODE_STATE_ATTR(has_memory, N_MEMORY);
NODE_STATE_ATTR(has_cpu, N_CPU);

static struct attribute *node_state_attrs[] = {
	&dev_attr_possible.attr,
	&dev_attr_online.attr,
	&dev_attr_has_normal_memory.attr,
	&dev_attr_has_memory.attr,
	&dev_attr_has_cpu.attr,
	nullptr,
};

static const struct attribute_group memory_root_attr_group = {
	.attrs = node_state_attrs,
};

static const struct attribute_group *cpu_root_attr_groups[] = {
	&memory_root_attr_group,
	nullptr,
};

static int __init register_node_type(void)
{
	return subsys_system_register(&node_subsys, cpu_root_attr_groups);
}
postcore_initcall(register_node_type);
