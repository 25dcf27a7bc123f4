/*
 * Device core dumps: a driver hands over a failed device's state; it is shown as
 * /sys/class/devcoredump/devcdN/data until user space writes to that file, or five minutes pass.
 * One dump per failing device: devcd_mutex makes the check and the creation one step, so two
 * dumps of the same device arriving together cannot both appear.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/device.h>
#include <quarn/devcoredump.h>
#include <quarn/slab.h>
#include <quarn/vmalloc.h>
#include <quarn/workqueue.h>
#include <quarn/jiffies.h>
#include <quarn/string.h>
#include <quarn/kstrtox.h>
#include <quarn/scatterlist.h>
#include <quarn/mm.h>
#include <quarn/atomic.h>

#define DEVCD_TIMEOUT (HZ * 60 * 5)

struct devcd_entry {
	struct device devcd_dev;
	void *data;
	size_t datalen;
	struct module *owner;
	ssize_t (*read)(char *buffer, loff_t offset, size_t count, void *data, size_t datalen);
	void (*free)(void *data);
	struct delayed_work del_wk;
	struct device *failing_dev;
};

static bool devcd_disabled;
static atomic_t devcd_count = ATOMIC_INIT(0);
static DEFINE_MUTEX(devcd_mutex); /* the single-dump check together with the creation */

static struct devcd_entry *dev_to_devcd(struct device *dev)
{
	return container_of(dev, struct devcd_entry, devcd_dev);
}

static void devcd_dev_release(struct device *dev)
{
	struct devcd_entry *devcd = dev_to_devcd(dev);
	/* A dump deleted other than by its own work must not leave that work pending. */
	cancel_delayed_work(&devcd->del_wk);
	devcd->free(devcd->data);
	/* The failing device's link goes too, if it is still there. */
	if (devcd->failing_dev->kobj.sd)
		sysfs_delete_link(&devcd->failing_dev->kobj, &dev->kobj, "devcoredump");
	put_device(devcd->failing_dev);
	kfree(devcd);
}

static void devcd_del(struct work_struct *wk)
{
	struct devcd_entry *devcd = container_of(wk, struct devcd_entry, del_wk.work);
	device_del(&devcd->devcd_dev);
	put_device(&devcd->devcd_dev);
}

static ssize_t devcd_data_read(struct file *filp, struct kobject *kobj, struct bin_attribute *bin_attr,
			       char *buffer, loff_t offset, size_t count)
{
	struct devcd_entry *devcd = dev_to_devcd(kobj_to_dev(kobj));
	return devcd->read(buffer, offset, count, devcd->data, devcd->datalen);
}

static ssize_t devcd_data_write(struct file *filp, struct kobject *kobj, struct bin_attribute *bin_attr,
				char *buffer, loff_t offset, size_t count)
{
	struct devcd_entry *devcd = dev_to_devcd(kobj_to_dev(kobj));
	mod_delayed_work(system_wq, &devcd->del_wk, 0);
	return (ssize_t)count;
}

static struct bin_attribute devcd_attr_data = {
	.attr = { .name = "data", .mode = 0600 },
	.size = 0,
	.read = devcd_data_read,
	.write = devcd_data_write,
};

static struct bin_attribute *devcd_dev_bin_attrs[] = { &devcd_attr_data, nullptr };

static const struct attribute_group devcd_dev_group = {
	.bin_attrs = devcd_dev_bin_attrs,
};

static const struct attribute_group *devcd_dev_groups[] = { &devcd_dev_group, nullptr };

/* Its attribute group is set at registration. */
static struct class_ devcd_class = {
	.name = "devcoredump",
	.owner = nullptr,
	.class_groups = nullptr,
	.dev_groups = nullptr,
	.dev_kobj = nullptr,
	.dev_uevent = nullptr,
	.devnode = nullptr,
	.class_release = nullptr,
	.dev_release = devcd_dev_release,
};

static int devcd_free(struct device *dev, void *data)
{
	struct devcd_entry *devcd = dev_to_devcd(dev);
	flush_delayed_work(&devcd->del_wk);
	return 0;
}

static ssize_t disabled_show(struct class_ *cls, struct class_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", devcd_disabled);
}


static ssize_t disabled_store(struct class_ *cls, struct class_attribute *attr, const char *buf, size_t count)
{
	long tmp = simple_strtol(buf, nullptr, 10);
	/* The facility can be switched off, never on again. */
	if (tmp != 1)
		return -EINVAL;
	mutex_lock(&devcd_mutex);
	devcd_disabled = true;
	mutex_unlock(&devcd_mutex);
	class_for_each_device(&devcd_class, nullptr, nullptr, devcd_free);
	return count;
}

static struct class_attribute class_attr_disabled = __ATTR(disabled, 0644, disabled_show, disabled_store);
static struct attribute *devcd_class_attrs[] = { &class_attr_disabled.attr, nullptr };
ATTRIBUTE_GROUPS(devcd_class);

static int devcd_match_failing(struct device *dev, const void *failing)
{
	return dev_to_devcd(dev)->failing_dev == failing;
}

static ssize_t devcd_readv(char *buffer, loff_t offset, size_t count, void *data, size_t datalen)
{
	if (offset < 0)
		return -EINVAL;
	if ((size_t)offset >= datalen || !count)
		return 0;
	if (count > datalen - (size_t)offset)
		count = datalen - (size_t)offset;
	memcpy(buffer, (const u8 *)data + offset, count);
	return (ssize_t)count;
}

static void devcd_freev(void *data)
{
	vfree(data);
}

void dev_coredumpm(struct device *dev, struct module *owner, void *data, size_t datalen, gfp_t gfp,
		   ssize_t (*read)(char *buffer, loff_t offset, size_t count, void *data, size_t datalen),
		   void (*free)(void *data))
{
	struct devcd_entry *devcd;
	struct device *existing;
	mutex_lock(&devcd_mutex);
	if (devcd_disabled)
		goto free;
	existing = class_find_device(&devcd_class, nullptr, dev, devcd_match_failing);
	if (existing) {
		put_device(existing);
		goto free;
	}
	devcd = (struct devcd_entry *)kzalloc(sizeof(*devcd), gfp);
	if (!devcd)
		goto free;
	devcd->owner = owner;
	devcd->data = data;
	devcd->datalen = datalen;
	devcd->read = read;
	devcd->free = free;
	devcd->failing_dev = get_device(dev);
	device_initialize(&devcd->devcd_dev);
	dev_set_name(&devcd->devcd_dev, "devcd%d", atomic_inc_return(&devcd_count));
	devcd->devcd_dev.class_ = &devcd_class;
	devcd->devcd_dev.groups = devcd_dev_groups;
	INIT_DELAYED_WORK(&devcd->del_wk, devcd_del);
	if (device_add(&devcd->devcd_dev)) {
		mutex_unlock(&devcd_mutex);
		put_device(&devcd->devcd_dev);
		return;
	}
	if (sysfs_create_link(&devcd->devcd_dev.kobj, &dev->kobj, "failing_device"))
		dev_dbg(dev, "devcoredump create_link failed\n");
	if (sysfs_create_link(&dev->kobj, &devcd->devcd_dev.kobj, "devcoredump"))
		dev_dbg(dev, "devcoredump create_link failed\n");
	schedule_delayed_work(&devcd->del_wk, DEVCD_TIMEOUT);
	mutex_unlock(&devcd_mutex);
	return;
free:
	mutex_unlock(&devcd_mutex);
	free(data);
}

void dev_coredumpv(struct device *dev, void *data, size_t datalen, gfp_t gfp)
{
	dev_coredumpm(dev, nullptr, data, datalen, gfp, devcd_readv, devcd_freev);
}

static ssize_t devcd_read_from_sgtable(char *buffer, loff_t offset, size_t buf_len, void *data, size_t data_len)
{
	struct scatterlist *table = (struct scatterlist *)data;
	if ((size_t)offset > data_len)
		return -EINVAL;
	if (buf_len > data_len - (size_t)offset)
		buf_len = data_len - (size_t)offset;
	size_t done = 0, skip = (size_t)offset;
	for (struct scatterlist *sg = table; sg && done < buf_len; sg = sg_next(sg)) {
		size_t len = sg->length;
		if (skip >= len) {
			skip -= len;
			continue;
		}
		size_t n = min(len - skip, buf_len - done);
		memcpy(buffer + done, (const u8 *)sg_virt(sg) + skip, n);
		done += n;
		skip = 0;
	}
	return (ssize_t)done;
}

static void devcd_free_sgtable(void *data)
{
	struct scatterlist *table = (struct scatterlist *)data;
	for (struct scatterlist *sg = table; sg; sg = sg_next(sg))
		if (sg_page(sg))
			__free_page(sg_page(sg));
	kfree(table);
}

void dev_coredumpsg(struct device *dev, struct scatterlist *table, size_t datalen, gfp_t gfp)
{
	dev_coredumpm(dev, nullptr, table, datalen, gfp, devcd_read_from_sgtable, devcd_free_sgtable);
}

static int __init devcoredump_init(void)
{
	devcd_class.class_groups = devcd_class_groups;
	return class_register(&devcd_class);
}
device_initcall(devcoredump_init);
