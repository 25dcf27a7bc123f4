/* Memory-block devices: the "memory" system bus and its root files, and the memory notifier chain. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/memory.h>
#include <quarn/notifier.h>
#include <quarn/printk.h>
#include <quarn/panic.h>
#include <quarn/log2.h>
#include <quarn/string.h>
#include "base.h"

static BLOCKING_NOTIFIER_HEAD(memory_chain);
static int sections_per_block;
static bool memhp_auto_online = true;

int register_memory_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&memory_chain, nb);
}

void unregister_memory_notifier(struct notifier_block *nb)
{
	blocking_notifier_chain_unregister(&memory_chain, nb);
}

int memory_notify(unsigned long val, void *v)
{
	return blocking_notifier_call_chain(&memory_chain, val, v);
}

static ssize_t block_size_bytes_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%lx\n", memory_block_size_bytes());
}
static DEVICE_ATTR_RO(block_size_bytes);

static ssize_t auto_online_blocks_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%s\n", memhp_auto_online ? "online" : "offline");
}

static ssize_t auto_online_blocks_store(struct device *dev, struct device_attribute *attr, const char *buf,
					size_t count)
{
	if (sysfs_streq(buf, "online"))
		memhp_auto_online = true;
	else if (sysfs_streq(buf, "offline"))
		memhp_auto_online = false;
	else
		return -EINVAL;
	return count;
}
static DEVICE_ATTR_RW(auto_online_blocks);

static struct attribute *memory_root_attrs[] = {
	&dev_attr_block_size_bytes.attr,
	&dev_attr_auto_online_blocks.attr,
	nullptr,
};

static const struct attribute_group memory_root_attr_group = {
	.attrs = memory_root_attrs,
};

static const struct attribute_group *memory_root_attr_groups[] = {
	&memory_root_attr_group,
	nullptr,
};

struct bus_type memory_subsys = {
	.name = "memory",
	.dev_name = "memory",
};

void __init memory_dev_init(void)
{
	unsigned long block_sz = memory_block_size_bytes();
	if (!is_power_of_2(block_sz) || block_sz < MIN_MEMORY_BLOCK_SIZE)
		panic("Memory block size not suitable: 0x%lx\n", block_sz);
	sections_per_block = (int)(block_sz / MIN_MEMORY_BLOCK_SIZE);
	int ret = subsys_system_register(&memory_subsys, memory_root_attr_groups);
	if (ret)
		panic("%s() failed: %d\n", __func__, ret);
}
