/* Memory-block devices: the "memory" system bus and its root files, and the memory notifier chain. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/memory.h>
#include <quarn/notifier.h>
#include <quarn/printk.h>
#include <quarn/panic.h>
#include <quarn/log2.h>
#include <quarn/string.h>
#include <quarn/memory_hotplug.h>
#include <quarn/mmzone.h>
#include <quarn/mm.h>
#include <quarn/capability.h>
#include <quarn/kstrtox.h>
#include <quarn/slab.h>
#include <quarn/numa.h>
#include "base.h"

static BLOCKING_NOTIFIER_HEAD(memory_chain);
static int sections_per_block;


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

/* Adds one block of memory at a physical address, which must be block aligned. */
static ssize_t probe_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	unsigned long long phys_addr;
	int ret = kstrtoull(buf, 0, &phys_addr);
	if (ret)
		return ret;
	if (phys_addr & ((u64)memory_block_size_bytes() - 1))
		return -EINVAL;
	ret = lock_device_hotplug_sysfs();
	if (ret)
		return ret;
	int nid = memory_add_physaddr_to_nid(phys_addr);
	ret = __add_memory(nid, phys_addr, (u64)memory_block_size_bytes());
	unlock_device_hotplug();
	return ret ? ret : (ssize_t)count;
}
static DEVICE_ATTR_WO(probe);

static ssize_t soft_offline_page_store(struct device *dev, struct device_attribute *attr, const char *buf,
				       size_t count)
{
	unsigned long long pfn;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (kstrtoull(buf, 0, &pfn) < 0)
		return -EINVAL;
	pfn >>= PAGE_SHIFT;
	if (!pfn_valid((unsigned long)pfn))
		return -ENXIO;
	if (!online_section_nr(pfn_to_section_nr((unsigned long)pfn)))
		return -EIO;
	int ret = soft_offline_page(pfn_to_page((unsigned long)pfn), 0);
	return ret == 0 ? (ssize_t)count : ret;
}
static DEVICE_ATTR_WO(soft_offline_page);

static ssize_t hard_offline_page_store(struct device *dev, struct device_attribute *attr, const char *buf,
				       size_t count)
{
	unsigned long long pfn;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (kstrtoull(buf, 0, &pfn) < 0)
		return -EINVAL;
	pfn >>= PAGE_SHIFT;
	int ret = memory_failure((unsigned long)pfn, 0);
	return ret ? ret : (ssize_t)count;
}
static DEVICE_ATTR_WO(hard_offline_page);

static struct attribute *memory_root_attrs[] = {
	&dev_attr_probe.attr,
	&dev_attr_soft_offline_page.attr,
	&dev_attr_hard_offline_page.attr,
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


/* --- memory blocks -------------------------------------------------------------------------- */

static DEFINE_MUTEX(mem_sysfs_mutex); /* serialises creation and removal of blocks */

static struct memory_block *to_memory_block(struct device *dev)
{
	return container_of(dev, struct memory_block, dev);
}

static unsigned long memory_block_id(unsigned long section_nr)
{
	return section_nr / sections_per_block;
}

static ssize_t phys_index_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct memory_block *mem = to_memory_block(dev);
	return sysfs_emit(buf, "%08lx\n", mem->start_section_nr / sections_per_block);
}
static DEVICE_ATTR_RO(phys_index);

static ssize_t removable_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", 1);
}
static DEVICE_ATTR_RO(removable);

static ssize_t state_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct memory_block *mem = to_memory_block(dev);
	switch (mem->state) {
	case MEM_ONLINE:
		return sysfs_emit(buf, "online\n");
	case MEM_OFFLINE:
		return sysfs_emit(buf, "offline\n");
	case MEM_GOING_OFFLINE:
		return sysfs_emit(buf, "going-offline\n");
	default:
		WARN_ON(1);
		return sysfs_emit(buf, "ERROR-UNKNOWN-%ld\n", mem->state);
	}
}

static ssize_t state_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	struct memory_block *mem = to_memory_block(dev);
	int ret, online_type;
	if (sysfs_streq(buf, "online_kernel"))
		online_type = MMOP_ONLINE_KERNEL;
	else if (sysfs_streq(buf, "online_movable"))
		online_type = MMOP_ONLINE_MOVABLE;
	else if (sysfs_streq(buf, "online"))
		online_type = MMOP_ONLINE_KEEP;
	else if (sysfs_streq(buf, "offline"))
		online_type = MMOP_OFFLINE;
	else
		return -EINVAL;
	ret = lock_device_hotplug_sysfs();
	if (ret)
		return ret;
	if (online_type == MMOP_OFFLINE) {
		ret = device_offline(&mem->dev);
	} else {
		mem->online_type = online_type;
		ret = device_online(&mem->dev);
	}
	unlock_device_hotplug();
	if (ret < 0)
		return ret;
	if (ret)
		return -EINVAL;
	return count;
}
static DEVICE_ATTR_RW(state);

static ssize_t phys_device_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", to_memory_block(dev)->phys_device);
}
static DEVICE_ATTR_RO(phys_device);

static ssize_t valid_zones_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct memory_block *mem = to_memory_block(dev);
	unsigned long start_pfn = section_nr_to_pfn(mem->start_section_nr);
	unsigned long nr_pages = PAGES_PER_SECTION * sections_per_block;
	if (mem->state == MEM_ONLINE) {
		struct zone *zone = nullptr;
		for (unsigned long pfn = start_pfn; pfn < start_pfn + nr_pages; pfn++) {
			if (!pfn_valid(pfn))
				continue;
			struct zone *z = page_zone(pfn_to_page(pfn));
			if (zone && z != zone)
				return sysfs_emit(buf, "none\n");
			zone = z;
		}
		return sysfs_emit(buf, "%s\n", zone ? zone->name : "none");
	}
	int nid = mem->nid >= 0 ? mem->nid : 0;
	struct zone *def = zone_for_pfn_range(MMOP_ONLINE_KEEP, nid, start_pfn, nr_pages);
	if (!def)
		return sysfs_emit(buf, "\n");
	int len = sysfs_emit(buf, "%s", def->name);
	const int others[] = { MMOP_ONLINE_KERNEL, MMOP_ONLINE_MOVABLE };
	for (int type : others) {
		struct zone *z = zone_for_pfn_range(type, nid, start_pfn, nr_pages);
		if (z && z != def)
			len += sysfs_emit_at(buf, len, " %s", z->name);
	}
	len += sysfs_emit_at(buf, len, "\n");
	return len;
}
static DEVICE_ATTR_RO(valid_zones);

static struct attribute *memory_memblk_attrs[] = {
	&dev_attr_phys_index.attr,
	&dev_attr_state.attr,
	&dev_attr_phys_device.attr,
	&dev_attr_removable.attr,
	&dev_attr_valid_zones.attr,
	nullptr,
};
ATTRIBUTE_GROUPS(memory_memblk);

static int memory_subsys_online(struct device *dev)
{
	struct memory_block *mem = to_memory_block(dev);
	if (mem->state == MEM_ONLINE)
		return 0;
	if (mem->online_type < 0)
		mem->online_type = MMOP_ONLINE_KEEP;
	int ret = -EINVAL;
	if (mem->state == MEM_OFFLINE) {
		unsigned long start_pfn = section_nr_to_pfn(mem->start_section_nr);
		ret = online_pages(start_pfn, PAGES_PER_SECTION * sections_per_block, mem->online_type);
		if (!ret)
			mem->state = MEM_ONLINE;
	}
	mem->online_type = MMOP_OFFLINE;
	return ret;
}

static int memory_subsys_offline(struct device *dev)
{
	struct memory_block *mem = to_memory_block(dev);
	if (mem->state == MEM_OFFLINE)
		return 0;
	if (mem->section_count != sections_per_block || mem->state != MEM_ONLINE)
		return -EINVAL;
	mem->state = MEM_GOING_OFFLINE;
	unsigned long start_pfn = section_nr_to_pfn(mem->start_section_nr);
	int ret = offline_pages(start_pfn, PAGES_PER_SECTION * sections_per_block);
	mem->state = ret ? MEM_ONLINE : MEM_OFFLINE;
	return ret;
}

struct bus_type memory_subsys = {
	.name = "memory",
	.dev_name = "memory",
	.online = memory_subsys_online,
	.offline = memory_subsys_offline,
};

static void memory_block_release(struct device *dev)
{
	kfree(to_memory_block(dev));
}

static int init_memory_block(unsigned long block_id, unsigned long state, int section_count)
{
	struct device *dev = subsys_find_device_by_id(&memory_subsys, (unsigned int)block_id, nullptr);
	if (dev) {
		put_device(dev);
		return -EEXIST;
	}
	struct memory_block *mem = (struct memory_block *)kzalloc(sizeof(*mem), GFP_KERNEL);
	if (!mem)
		return -ENOMEM;
	mem->start_section_nr = block_id * sections_per_block;
	mem->state = state;
	mem->section_count = section_count;
	mem->online_type = MMOP_OFFLINE;
	mem->nid = NUMA_NO_NODE;
	mem->dev.bus = &memory_subsys;
	mem->dev.id = (u32)block_id;
	mem->dev.release = memory_block_release;
	mem->dev.groups = memory_memblk_groups;
	mem->dev.offline = state == MEM_OFFLINE;
	int ret = device_register(&mem->dev);
	if (ret)
		put_device(&mem->dev);
	return ret;
}

/* Unregisters the devices of blocks [start_id, end_id) that exist. Caller holds mem_sysfs_mutex. */
static void unregister_memory_block_range(unsigned long start_id, unsigned long end_id)
{
	for (unsigned long id = start_id; id < end_id; id++) {
		struct device *dev = subsys_find_device_by_id(&memory_subsys, (unsigned int)id, nullptr);
		if (!dev)
			continue;
		put_device(dev);
		device_unregister(dev);
	}
}

/* Devices for the blocks of a range just added, all offline; on failure none stays. */
int create_memory_block_devices(unsigned long start, unsigned long size)
{
	unsigned long start_id = memory_block_id(pfn_to_section_nr(start >> PAGE_SHIFT));
	unsigned long end_id = memory_block_id(pfn_to_section_nr((start + size) >> PAGE_SHIFT));
	unsigned long id;
	int ret = 0;
	mutex_lock(&mem_sysfs_mutex);
	for (id = start_id; id < end_id; id++) {
		ret = init_memory_block(id, MEM_OFFLINE, sections_per_block);
		if (ret)
			break;
	}
	if (ret)
		unregister_memory_block_range(start_id, id);
	mutex_unlock(&mem_sysfs_mutex);
	return ret;
}

/* Unregisters the devices of the blocks of a range being removed. */
void remove_memory_block_devices(unsigned long start, unsigned long size)
{
	unsigned long start_id = memory_block_id(pfn_to_section_nr(start >> PAGE_SHIFT));
	unsigned long end_id = memory_block_id(pfn_to_section_nr((start + size) >> PAGE_SHIFT));
	mutex_lock(&mem_sysfs_mutex);
	unregister_memory_block_range(start_id, end_id);
	mutex_unlock(&mem_sysfs_mutex);
}

int walk_memory_blocks(unsigned long start, unsigned long size, void *arg,
		       int (*func)(struct memory_block *, void *))
{
	unsigned long start_id = memory_block_id(pfn_to_section_nr(start >> PAGE_SHIFT));
	unsigned long end_id = memory_block_id(pfn_to_section_nr((start + size - 1) >> PAGE_SHIFT));
	int ret = 0;
	if (!size)
		return 0;
	for (unsigned long id = start_id; id <= end_id && !ret; id++) {
		struct device *dev = subsys_find_device_by_id(&memory_subsys, (unsigned int)id, nullptr);
		if (!dev)
			continue;
		ret = func(to_memory_block(dev), arg);
		put_device(dev);
	}
	return ret;
}

void __init memory_dev_init(void)
{
	unsigned long block_sz = memory_block_size_bytes();
	if (!is_power_of_2(block_sz) || block_sz < MIN_MEMORY_BLOCK_SIZE)
		panic("Memory block size not suitable: 0x%lx\n", block_sz);
	sections_per_block = (int)(block_sz / MIN_MEMORY_BLOCK_SIZE);
	int ret = subsys_system_register(&memory_subsys, memory_root_attr_groups);
	if (ret)
		panic("%s() failed: %d\n", __func__, ret);
	mutex_lock(&mem_sysfs_mutex);
	for (unsigned long nr = 0; nr <= __highest_present_section_nr; nr += sections_per_block) {
		int section_count = 0;
		for (unsigned long i = nr; i < nr + sections_per_block && i < NR_MEM_SECTIONS; i++)
			if (present_section_nr(i))
				section_count++;
		if (!section_count)
			continue;
		int err = init_memory_block(memory_block_id(nr), MEM_ONLINE, section_count);
		if (!ret)
			ret = err;
	}
	mutex_unlock(&mem_sysfs_mutex);
	if (ret)
		panic("%s() failed: %d\n", __func__, ret);
}
