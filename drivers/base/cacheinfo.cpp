/*
 * Processor cache information: per-processor leaf records from the architecture, their sharing
 * masks, and the devices cpuN/cache/indexK with one file per known property. Runs as a processor
 * hot-plug step, so the directories follow processors on and off line.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/cacheinfo.h>
#include <quarn/cpu.h>
#include <quarn/cpuhotplug.h>
#include <quarn/percpu.h>
#include <quarn/slab.h>
#include <quarn/err.h>

static DEFINE_PER_CPU(struct cpu_cacheinfo, ci_cpu_cacheinfo);
static DEFINE_PER_CPU(struct device *, ci_cache_dev);
static DEFINE_PER_CPU(struct device **, ci_index_dev);
static struct cpumask cache_dev_map;
static unsigned int coherency_max_size;

struct cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu)
{
	return &per_cpu(ci_cpu_cacheinfo, cpu);
}

static void cache_shared_cpu_map_setup(unsigned int cpu)
{
	struct cpu_cacheinfo *this_cpu_ci = get_cpu_cacheinfo(cpu);
	if (this_cpu_ci->cpu_map_populated)
		return;
	for (unsigned int index = 0; index < this_cpu_ci->num_leaves; index++) {
		struct cacheinfo *this_leaf = this_cpu_ci->info_list + index;
		if (!cpumask_empty(&this_leaf->shared_cpu_map))
			continue;
		cpumask_set_cpu(cpu, &this_leaf->shared_cpu_map);
		unsigned int i;
		for_each_online_cpu(i) {
			struct cpu_cacheinfo *sib_cpu_ci = get_cpu_cacheinfo(i);
			if (i == cpu || !sib_cpu_ci->info_list || this_leaf->level == 1)
				continue;
			cpumask_set_cpu(cpu, &sib_cpu_ci->info_list[index].shared_cpu_map);
			cpumask_set_cpu(i, &this_leaf->shared_cpu_map);
		}
		if (this_leaf->coherency_line_size > coherency_max_size)
			coherency_max_size = this_leaf->coherency_line_size;
	}
}

static void free_cache_attributes(unsigned int cpu)
{
	struct cpu_cacheinfo *this_cpu_ci = get_cpu_cacheinfo(cpu);
	if (!this_cpu_ci->info_list)
		return;
	for (unsigned int index = 0; index < this_cpu_ci->num_leaves; index++) {
		struct cacheinfo *this_leaf = this_cpu_ci->info_list + index;
		unsigned int sibling;
		for_each_cpu(sibling, &this_leaf->shared_cpu_map) {
			struct cpu_cacheinfo *sib_cpu_ci = get_cpu_cacheinfo(sibling);
			if (sibling == cpu || !sib_cpu_ci->info_list)
				continue;
			cpumask_clear_cpu(cpu, &sib_cpu_ci->info_list[index].shared_cpu_map);
			cpumask_clear_cpu(sibling, &this_leaf->shared_cpu_map);
		}
	}
	kfree(this_cpu_ci->info_list);
	this_cpu_ci->info_list = nullptr;
}

static int detect_cache_attributes(unsigned int cpu)
{
	struct cpu_cacheinfo *this_cpu_ci = get_cpu_cacheinfo(cpu);
	if (init_cache_level(cpu) || !this_cpu_ci->num_leaves)
		return -ENOENT;
	this_cpu_ci->info_list = (struct cacheinfo *)kcalloc(this_cpu_ci->num_leaves, sizeof(struct cacheinfo),
							     GFP_ATOMIC);
	if (!this_cpu_ci->info_list)
		return -ENOMEM;
	int ret = populate_cache_leaves(cpu);
	if (ret) {
		free_cache_attributes(cpu);
		return ret;
	}
	cache_shared_cpu_map_setup(cpu);
	return 0;
}

#define show_one(file_name, object)                                                                   \
	static ssize_t file_name##_show(struct device *dev, struct device_attribute *attr, char *buf) \
	{                                                                                             \
		struct cacheinfo *this_leaf = (struct cacheinfo *)dev_get_drvdata(dev);              \
		return sysfs_emit(buf, "%u\n", this_leaf->object);                                    \
	}

show_one(id, id);
show_one(level, level);
show_one(coherency_line_size, coherency_line_size);
show_one(number_of_sets, number_of_sets);
show_one(physical_line_partition, physical_line_partition);
show_one(ways_of_associativity, ways_of_associativity);

static ssize_t size_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct cacheinfo *this_leaf = (struct cacheinfo *)dev_get_drvdata(dev);
	return sysfs_emit(buf, "%uK\n", this_leaf->size >> 10);
}

static ssize_t shared_cpu_map_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct cacheinfo *this_leaf = (struct cacheinfo *)dev_get_drvdata(dev);
	return cpumap_print_to_pagebuf(false, buf, &this_leaf->shared_cpu_map);
}

static ssize_t shared_cpu_list_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct cacheinfo *this_leaf = (struct cacheinfo *)dev_get_drvdata(dev);
	return cpumap_print_to_pagebuf(true, buf, &this_leaf->shared_cpu_map);
}

static ssize_t type_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct cacheinfo *this_leaf = (struct cacheinfo *)dev_get_drvdata(dev);
	switch (this_leaf->type) {
	case CACHE_TYPE_DATA:
		return sysfs_emit(buf, "Data\n");
	case CACHE_TYPE_INST:
		return sysfs_emit(buf, "Instruction\n");
	case CACHE_TYPE_UNIFIED:
		return sysfs_emit(buf, "Unified\n");
	default:
		return -EINVAL;
	}
}

static ssize_t allocation_policy_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct cacheinfo *this_leaf = (struct cacheinfo *)dev_get_drvdata(dev);
	unsigned int ci_attr = this_leaf->attributes;
	if ((ci_attr & CACHE_READ_ALLOCATE) && (ci_attr & CACHE_WRITE_ALLOCATE))
		return sysfs_emit(buf, "ReadWriteAllocate\n");
	if (ci_attr & CACHE_READ_ALLOCATE)
		return sysfs_emit(buf, "ReadAllocate\n");
	if (ci_attr & CACHE_WRITE_ALLOCATE)
		return sysfs_emit(buf, "WriteAllocate\n");
	return 0;
}

static ssize_t write_policy_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct cacheinfo *this_leaf = (struct cacheinfo *)dev_get_drvdata(dev);
	unsigned int ci_attr = this_leaf->attributes;
	if (ci_attr & CACHE_WRITE_THROUGH)
		return sysfs_emit(buf, "WriteThrough\n");
	if (ci_attr & CACHE_WRITE_BACK)
		return sysfs_emit(buf, "WriteBack\n");
	return 0;
}

static DEVICE_ATTR_RO(id);
static DEVICE_ATTR_RO(level);
static DEVICE_ATTR_RO(type);
static DEVICE_ATTR_RO(coherency_line_size);
static DEVICE_ATTR_RO(ways_of_associativity);
static DEVICE_ATTR_RO(number_of_sets);
static DEVICE_ATTR_RO(size);
static DEVICE_ATTR_RO(allocation_policy);
static DEVICE_ATTR_RO(write_policy);
static DEVICE_ATTR_RO(shared_cpu_map);
static DEVICE_ATTR_RO(shared_cpu_list);
static DEVICE_ATTR_RO(physical_line_partition);

static struct attribute *cache_default_attrs[] = {
	&dev_attr_id.attr,
	&dev_attr_type.attr,
	&dev_attr_level.attr,
	&dev_attr_shared_cpu_map.attr,
	&dev_attr_shared_cpu_list.attr,
	&dev_attr_coherency_line_size.attr,
	&dev_attr_ways_of_associativity.attr,
	&dev_attr_number_of_sets.attr,
	&dev_attr_size.attr,
	&dev_attr_allocation_policy.attr,
	&dev_attr_write_policy.attr,
	&dev_attr_physical_line_partition.attr,
	nullptr,
};

static umode_t cache_default_attrs_is_visible(struct kobject *kobj, struct attribute *attr, int unused)
{
	struct device *dev = kobj_to_dev(kobj);
	struct cacheinfo *this_leaf = (struct cacheinfo *)dev_get_drvdata(dev);
	const struct cpumask *mask = &this_leaf->shared_cpu_map;
	umode_t mode = attr->mode;
	if ((attr == &dev_attr_id.attr) && (this_leaf->attributes & CACHE_ID))
		return mode;
	if ((attr == &dev_attr_type.attr) && this_leaf->type)
		return mode;
	if ((attr == &dev_attr_level.attr) && this_leaf->level)
		return mode;
	if ((attr == &dev_attr_shared_cpu_map.attr) && !cpumask_empty(mask))
		return mode;
	if ((attr == &dev_attr_shared_cpu_list.attr) && !cpumask_empty(mask))
		return mode;
	if ((attr == &dev_attr_coherency_line_size.attr) && this_leaf->coherency_line_size)
		return mode;
	if ((attr == &dev_attr_ways_of_associativity.attr) && this_leaf->size)
		return mode;
	if ((attr == &dev_attr_number_of_sets.attr) && this_leaf->number_of_sets)
		return mode;
	if ((attr == &dev_attr_size.attr) && this_leaf->size)
		return mode;
	if ((attr == &dev_attr_write_policy.attr) && (this_leaf->attributes & CACHE_WRITE_POLICY_MASK))
		return mode;
	if ((attr == &dev_attr_allocation_policy.attr) && (this_leaf->attributes & CACHE_ALLOCATE_POLICY_MASK))
		return mode;
	if ((attr == &dev_attr_physical_line_partition.attr) && this_leaf->physical_line_partition)
		return mode;
	return 0;
}

static const struct attribute_group cache_default_group = {
	.is_visible = cache_default_attrs_is_visible,
	.attrs = cache_default_attrs,
};

static const struct attribute_group *cache_default_groups[] = { &cache_default_group, nullptr };
static const struct attribute_group *cache_private_groups[] = { &cache_default_group, nullptr, nullptr };

static const struct attribute_group **cache_get_attribute_groups(struct cacheinfo *this_leaf)
{
	const struct attribute_group *priv_group = cache_get_priv_group(this_leaf);
	if (!priv_group)
		return cache_default_groups;
	if (!cache_private_groups[1])
		cache_private_groups[1] = priv_group;
	return cache_private_groups;
}

static void cpu_cache_sysfs_exit(unsigned int cpu)
{
	struct device **index = per_cpu(ci_index_dev, cpu);
	if (index) {
		for (unsigned int i = 0; i < get_cpu_cacheinfo(cpu)->num_leaves; i++)
			if (index[i])
				device_unregister(index[i]);
		kfree(index);
		per_cpu(ci_index_dev, cpu) = nullptr;
	}
	if (per_cpu(ci_cache_dev, cpu))
		device_unregister(per_cpu(ci_cache_dev, cpu));
	per_cpu(ci_cache_dev, cpu) = nullptr;
}

static int cache_add_dev(unsigned int cpu)
{
	struct cpu_cacheinfo *this_cpu_ci = get_cpu_cacheinfo(cpu);
	if (!this_cpu_ci->info_list)
		return -ENOENT;
	struct device *cache = cpu_device_create(get_cpu_device(cpu), nullptr, nullptr, "cache");
	if (IS_ERR(cache))
		return (int)PTR_ERR(cache);
	per_cpu(ci_cache_dev, cpu) = cache;
	struct device **index = (struct device **)kcalloc(this_cpu_ci->num_leaves, sizeof(struct device *),
							  GFP_KERNEL);
	if (!index) {
		cpu_cache_sysfs_exit(cpu);
		return -ENOMEM;
	}
	per_cpu(ci_index_dev, cpu) = index;
	for (unsigned int i = 0; i < this_cpu_ci->num_leaves; i++) {
		struct cacheinfo *this_leaf = this_cpu_ci->info_list + i;
		if (this_leaf->disable_sysfs)
			continue;
		if (this_leaf->type == CACHE_TYPE_NOCACHE)
			break;
		struct device *ci_dev = cpu_device_create(cache, this_leaf, cache_get_attribute_groups(this_leaf),
							  "index%1u", i);
		if (IS_ERR(ci_dev)) {
			cpu_cache_sysfs_exit(cpu);
			return (int)PTR_ERR(ci_dev);
		}
		index[i] = ci_dev;
	}
	cpumask_set_cpu(cpu, &cache_dev_map);
	return 0;
}

static int cacheinfo_cpu_online(unsigned int cpu)
{
	int rc = detect_cache_attributes(cpu);
	if (rc)
		return rc;
	rc = cache_add_dev(cpu);
	if (rc)
		free_cache_attributes(cpu);
	return rc;
}

static int cacheinfo_cpu_pre_down(unsigned int cpu)
{
	if (cpumask_test_and_clear_cpu(cpu, &cache_dev_map))
		cpu_cache_sysfs_exit(cpu);
	free_cache_attributes(cpu);
	return 0;
}

static int __init cacheinfo_sysfs_init(void)
{
	return cpuhp_setup_state(CPUHP_AP_BASE_CACHEINFO_ONLINE, "base/cacheinfo:online", cacheinfo_cpu_online,
				 cacheinfo_cpu_pre_down);
}
device_initcall(cacheinfo_sysfs_init);
