/*
 * /sys/firmware/memmap: a copy of the firmware's memory map, one numbered directory per range.
 * Early entries come from the boot-time allocator; their storage is kept for reuse when the
 * range is hot-removed, since boot-time memory cannot be freed.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/firmware-map.h>
#include <quarn/kobject.h>
#include <quarn/sysfs.h>
#include <quarn/memblock.h>
#include <quarn/slab.h>
#include <quarn/mm.h>
#include <quarn/page-flags.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/bug.h>
#include <asm/setup.h>

struct firmware_map_entry {
	u64 start;
	u64 end; /* inclusive */
	const char *type;
	struct list_head list;
	struct kobject kobj;
};

struct memmap_attribute {
	struct attribute attr;
	ssize_t (*show)(struct firmware_map_entry *entry, char *buf);
};

static LIST_HEAD(map_entries);
static DEFINE_SPINLOCK(map_entries_lock);
static LIST_HEAD(map_entries_bootmem);
static DEFINE_SPINLOCK(map_entries_bootmem_lock);

static inline struct firmware_map_entry *to_memmap_entry(struct kobject *kobj)
{
	return container_of(kobj, struct firmware_map_entry, kobj);
}

static ssize_t start_show(struct firmware_map_entry *entry, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "0x%llx\n", (unsigned long long)entry->start);
}

static ssize_t end_show(struct firmware_map_entry *entry, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "0x%llx\n", (unsigned long long)entry->end);
}

static ssize_t type_show(struct firmware_map_entry *entry, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%s\n", entry->type);
}

static struct memmap_attribute memmap_start_attr = { .attr = { .name = "start", .mode = 0444 }, .show = start_show };
static struct memmap_attribute memmap_end_attr = { .attr = { .name = "end", .mode = 0444 }, .show = end_show };
static struct memmap_attribute memmap_type_attr = { .attr = { .name = "type", .mode = 0444 }, .show = type_show };

static struct attribute *def_attrs[] = {
	&memmap_start_attr.attr,
	&memmap_end_attr.attr,
	&memmap_type_attr.attr,
	nullptr,
};

static ssize_t memmap_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct memmap_attribute *memmap_attr = container_of(attr, struct memmap_attribute, attr);
	return memmap_attr->show(to_memmap_entry(kobj), buf);
}

static const struct sysfs_ops memmap_attr_ops = {
	.show = memmap_attr_show,
};

static void release_firmware_map_entry(struct kobject *kobj)
{
	struct firmware_map_entry *entry = to_memmap_entry(kobj);
	if (PageReserved(virt_to_page(entry))) {
		/* Boot-time storage cannot be freed: keep it for a later hot-add of the same range. */
		spin_lock(&map_entries_bootmem_lock);
		list_add(&entry->list, &map_entries_bootmem);
		spin_unlock(&map_entries_bootmem_lock);
		return;
	}
	kfree(entry);
}

static const struct kobj_type memmap_ktype = {
	.release = release_firmware_map_entry,
	.sysfs_ops = &memmap_attr_ops,
	.default_attrs = def_attrs,
};

static int firmware_map_add_entry(u64 start, u64 end, const char *type, struct firmware_map_entry *entry)
{
	BUG_ON(start > end);
	entry->start = start;
	entry->end = end - 1;
	entry->type = type;
	INIT_LIST_HEAD(&entry->list);
	kobject_init(&entry->kobj, &memmap_ktype);
	spin_lock(&map_entries_lock);
	list_add_tail(&entry->list, &map_entries);
	spin_unlock(&map_entries_lock);
	return 0;
}

static struct kset *mmap_kset;
static int map_entries_nr;

static int add_sysfs_fw_map_entry(struct firmware_map_entry *entry)
{
	if (entry->kobj.state_in_sysfs)
		return -EEXIST;
	if (!mmap_kset) {
		mmap_kset = kset_create_and_add("memmap", nullptr, firmware_kobj);
		if (!mmap_kset)
			return -ENOMEM;
	}
	entry->kobj.kset = mmap_kset;
	if (kobject_add(&entry->kobj, nullptr, "%d", map_entries_nr++))
		kobject_put(&entry->kobj);
	return 0;
}

static struct firmware_map_entry *firmware_map_find_entry_in_list(u64 start, u64 end, const char *type,
								   struct list_head *list)
{
	struct firmware_map_entry *entry;
	list_for_each_entry(entry, list, list)
		if (entry->start == start && entry->end == end && !strcmp(entry->type, type))
			return entry;
	return nullptr;
}

int firmware_map_add_early(u64 start, u64 end, const char *type)
{
	struct firmware_map_entry *entry = (struct firmware_map_entry *)memblock_alloc(sizeof(*entry), 64);
	if (WARN_ON(!entry))
		return -ENOMEM;
	return firmware_map_add_entry(start, end, type, entry);
}

int firmware_map_add_hotplug(u64 start, u64 end, const char *type)
{
	if (firmware_map_find_entry_in_list(start, end - 1, type, &map_entries))
		return 0;
	struct firmware_map_entry *entry = firmware_map_find_entry_in_list(start, end - 1, type, &map_entries_bootmem);
	if (entry) {
		spin_lock(&map_entries_bootmem_lock);
		list_del(&entry->list);
		spin_unlock(&map_entries_bootmem_lock);
		memset(entry, 0, sizeof(*entry));
	} else {
		entry = (struct firmware_map_entry *)kzalloc(sizeof(*entry), GFP_ATOMIC);
		if (!entry)
			return -ENOMEM;
	}
	firmware_map_add_entry(start, end, type, entry);
	add_sysfs_fw_map_entry(entry);
	return 0;
}

int firmware_map_remove(u64 start, u64 end, const char *type)
{
	spin_lock(&map_entries_lock);
	struct firmware_map_entry *entry = firmware_map_find_entry_in_list(start, end - 1, type, &map_entries);
	if (!entry) {
		spin_unlock(&map_entries_lock);
		return -EINVAL;
	}
	list_del(&entry->list);
	spin_unlock(&map_entries_lock);
	kobject_put(&entry->kobj);
	return 0;
}

static int __init firmware_memmap_init(void)
{
	struct firmware_map_entry *entry;
	list_for_each_entry(entry, &map_entries, list)
		add_sysfs_fw_map_entry(entry);
	return 0;
}
late_initcall(firmware_memmap_init);
