/* NUMA node devices: /sys/devices/system/node/nodeN and their links to processors. */
#pragma once
#include <quarn/types.h>
#include <quarn/device.h>
#include <quarn/list.h>

struct node {
	struct device dev;
	struct list_head access_list;
	struct list_head cache_attrs;
	struct device *cache_dev;
};

extern struct node *node_devices[];

int __register_one_node(int nid);
void unregister_one_node(int nid);
int register_cpu_under_node(unsigned int cpu, unsigned int nid);
int unregister_cpu_under_node(unsigned int cpu, unsigned int nid);

static inline int register_one_node(int nid)
{
	return __register_one_node(nid);
}
