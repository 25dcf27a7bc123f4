/*
 * The per-CPU "machinecheck" devices: the configuration files of machine checks and one file
 * per bank control. Stores serialise on mce_sysfs_mutex and re-apply the configuration on every
 * CPU where it changed.
 */
#include "internal.h"
#include <asm/mce.h>
#include <asm/processor.h>
#include <quarn/kernel.h>
#include <quarn/device.h>
#include <quarn/cpumask.h>
#include <quarn/kstrtox.h>
#include <quarn/mutex.h>
#include <quarn/percpu.h>
#include <quarn/slab.h>
#include <quarn/smp.h>
#include <quarn/string.h>


static DEFINE_MUTEX(mce_sysfs_mutex);
static DEFINE_PER_CPU(struct device *, mce_device);
static struct cpumask mce_device_initialized;

static struct bus_type mce_subsys = {
	.name = "machinecheck",
	.dev_name = "machinecheck",
};

struct mce_bank_dev {
	struct device_attribute attr;
	char attrname[16];
	u8 bank;
};
static struct mce_bank_dev mce_bank_devs[MAX_NR_BANKS];

static inline struct mce_bank_dev *attr_to_bank(struct device_attribute *attr)
{
	return container_of(attr, struct mce_bank_dev, attr);
}

static ssize_t show_bank(struct device *s, struct device_attribute *attr, char *buf)
{
	u8 bank = attr_to_bank(attr)->bank;
	if (bank >= per_cpu(mce_num_banks, s->id))
		return -EINVAL;
	struct mce_bank *b = &per_cpu(mce_banks_array, s->id)[bank];
	if (!b->init)
		return -ENODEV;
	return sprintf(buf, "%llx\n", (unsigned long long)b->ctl);
}

static ssize_t set_bank(struct device *s, struct device_attribute *attr, const char *buf, size_t size)
{
	u8 bank = attr_to_bank(attr)->bank;
	u64 new_ctl;
	if (kstrtou64(buf, 0, &new_ctl) < 0)
		return -EINVAL;
	if (bank >= per_cpu(mce_num_banks, s->id))
		return -EINVAL;
	struct mce_bank *b = &per_cpu(mce_banks_array, s->id)[bank];
	if (!b->init)
		return -ENODEV;
	b->ctl = new_ctl;
	mutex_lock(&mce_sysfs_mutex);
	mce_restart();
	mutex_unlock(&mce_sysfs_mutex);
	return (ssize_t)size;
}

static ssize_t set_trigger(struct device *s, struct device_attribute *attr, const char *buf, size_t siz)
{
	return mce_set_trigger(buf, siz);
}

static ssize_t show_trigger(struct device *s, struct device_attribute *attr, char *buf)
{
	return mce_show_trigger(buf, PAGE_SIZE);
}

static ssize_t set_ignore_ce(struct device *s, struct device_attribute *attr, const char *buf, size_t size)
{
	u64 new_val;
	if (kstrtou64(buf, 0, &new_val) < 0)
		return -EINVAL;
	mutex_lock(&mce_sysfs_mutex);
	if (mca_cfg.ignore_ce ^ !!new_val) {
		if (new_val) {
			/* Corrected errors are neither polled nor signalled any more. */
			mce_timer_delete_all();
			on_each_cpu(mce_disable_cmci, nullptr, 1);
			mca_cfg.ignore_ce = true;
		} else {
			mca_cfg.ignore_ce = false;
			on_each_cpu(mce_enable_ce, (void *)1, 1);
		}
	}
	mutex_unlock(&mce_sysfs_mutex);
	return (ssize_t)size;
}

static ssize_t set_cmci_disabled(struct device *s, struct device_attribute *attr, const char *buf, size_t size)
{
	u64 new_val;
	if (kstrtou64(buf, 0, &new_val) < 0)
		return -EINVAL;
	mutex_lock(&mce_sysfs_mutex);
	if (mca_cfg.cmci_disabled ^ !!new_val) {
		if (new_val) {
			on_each_cpu(mce_disable_cmci, nullptr, 1);
			mca_cfg.cmci_disabled = true;
		} else {
			mca_cfg.cmci_disabled = false;
			on_each_cpu(mce_enable_ce, nullptr, 1);
		}
	}
	mutex_unlock(&mce_sysfs_mutex);
	return (ssize_t)size;
}

static ssize_t store_int_with_restart(struct device *s, struct device_attribute *attr, const char *buf,
				      size_t size)
{
	unsigned long old_check_interval = check_interval;
	ssize_t ret = device_store_ulong(s, attr, buf, size);
	if (check_interval == old_check_interval)
		return ret;
	mutex_lock(&mce_sysfs_mutex);
	mce_restart();
	mutex_unlock(&mce_sysfs_mutex);
	return ret;
}

static struct device_attribute dev_attr_trigger = __ATTR(trigger, 0644, show_trigger, set_trigger);
static struct dev_ext_attribute dev_attr_tolerant = {
	__ATTR(tolerant, 0644, device_show_int, device_store_int), &mca_cfg.tolerant
};
static struct dev_ext_attribute dev_attr_monarch_timeout = {
	__ATTR(monarch_timeout, 0644, device_show_int, device_store_int), &mca_cfg.monarch_timeout
};
static struct dev_ext_attribute dev_attr_dont_log_ce = {
	__ATTR(dont_log_ce, 0644, device_show_bool, device_store_bool), &mca_cfg.dont_log_ce
};
static struct dev_ext_attribute dev_attr_check_interval = {
	__ATTR(check_interval, 0644, device_show_ulong, store_int_with_restart), &check_interval
};
static struct dev_ext_attribute dev_attr_ignore_ce = {
	__ATTR(ignore_ce, 0644, device_show_bool, set_ignore_ce), &mca_cfg.ignore_ce
};
static struct dev_ext_attribute dev_attr_cmci_disabled = {
	__ATTR(cmci_disabled, 0644, device_show_bool, set_cmci_disabled), &mca_cfg.cmci_disabled
};

static struct device_attribute *mce_device_attrs[] = {
	&dev_attr_tolerant.attr,
	&dev_attr_check_interval.attr,
	&dev_attr_trigger,
	&dev_attr_monarch_timeout.attr,
	&dev_attr_dont_log_ce.attr,
	&dev_attr_ignore_ce.attr,
	&dev_attr_cmci_disabled.attr,
	nullptr,
};

static void mce_device_release(struct device *dev)
{
	kfree(dev);
}

int mce_device_create(unsigned int cpu)
{
	if (!mce_available(&boot_cpu_data))
		return -EIO;
	if (per_cpu(mce_device, cpu))
		return 0;
	struct device *dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);
	if (!dev)
		return -ENOMEM;
	dev->id = cpu;
	dev->bus = &mce_subsys;
	dev->release = &mce_device_release;
	int err = device_register(dev);
	if (err) {
		put_device(dev);
		return err;
	}
	int i, j;
	for (i = 0; mce_device_attrs[i]; i++) {
		err = device_create_file(dev, mce_device_attrs[i]);
		if (err)
			goto error;
	}
	for (j = 0; j < (int)per_cpu(mce_num_banks, cpu); j++) {
		err = device_create_file(dev, &mce_bank_devs[j].attr);
		if (err)
			goto error2;
	}
	cpumask_set_cpu(cpu, &mce_device_initialized);
	per_cpu(mce_device, cpu) = dev;
	return 0;
error2:
	while (--j >= 0)
		device_remove_file(dev, &mce_bank_devs[j].attr);
error:
	while (--i >= 0)
		device_remove_file(dev, mce_device_attrs[i]);
	device_unregister(dev);
	return err;
}

void mce_device_remove(unsigned int cpu)
{
	struct device *dev = per_cpu(mce_device, cpu);
	if (!cpumask_test_cpu(cpu, &mce_device_initialized))
		return;
	for (int i = 0; mce_device_attrs[i]; i++)
		device_remove_file(dev, mce_device_attrs[i]);
	for (int i = 0; i < (int)per_cpu(mce_num_banks, cpu); i++)
		device_remove_file(dev, &mce_bank_devs[i].attr);
	device_unregister(dev);
	cpumask_clear_cpu(cpu, &mce_device_initialized);
	per_cpu(mce_device, cpu) = nullptr;
}

static void mce_init_banks(void)
{
	for (int i = 0; i < MAX_NR_BANKS; i++) {
		struct mce_bank_dev *b = &mce_bank_devs[i];
		b->bank = (u8)i;
		snprintf(b->attrname, sizeof(b->attrname), "bank%d", i);
		b->attr.attr.name = b->attrname;
		b->attr.attr.mode = 0644;
		b->attr.show = show_bank;
		b->attr.store = set_bank;
	}
}

int mce_sysfs_init(void)
{
	mce_init_banks();
	return subsys_system_register(&mce_subsys, nullptr);
}
