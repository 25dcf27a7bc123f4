/*
 * Buses, driver registration, binding and probing with deferral. A bus keeps klists of its
 * devices and drivers; binding pairs them under the device lock; a probe that answers
 * -EPROBE_DEFER puts the device on the pending list, retried whenever another driver binds.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/kstrtox.h>
#include <quarn/workqueue.h>
#include "base.h"

static struct kset *bus_kset;
static struct kset *system_kset;

#define to_bus_attr(_attr) container_of(_attr, struct bus_attribute, attr)
#define to_drv_attr(_attr) container_of(_attr, struct driver_attribute, attr)

/* --- attribute dispatch -------------------------------------------------------------------------- */

static ssize_t drv_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct driver_attribute *drv_attr = to_drv_attr(attr);
	struct driver_private *drv_priv = to_driver(kobj);
	return drv_attr->show ? drv_attr->show(drv_priv->driver, buf) : -EIO;
}

static ssize_t drv_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct driver_attribute *drv_attr = to_drv_attr(attr);
	struct driver_private *drv_priv = to_driver(kobj);
	return drv_attr->store ? drv_attr->store(drv_priv->driver, buf, count) : -EIO;
}

static const struct sysfs_ops driver_sysfs_ops = {
	.show = drv_attr_show,
	.store = drv_attr_store,
};

static void driver_release(struct kobject *kobj)
{
	kfree(to_driver(kobj));
}

static const struct kobj_type driver_ktype = {
	.release = driver_release,
	.sysfs_ops = &driver_sysfs_ops,
};

static ssize_t bus_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct bus_attribute *bus_attr = to_bus_attr(attr);
	struct subsys_private *subsys_priv = to_subsys_private(kobj);
	return bus_attr->show ? bus_attr->show(subsys_priv->bus, buf) : -EIO;
}

static ssize_t bus_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct bus_attribute *bus_attr = to_bus_attr(attr);
	struct subsys_private *subsys_priv = to_subsys_private(kobj);
	return bus_attr->store ? bus_attr->store(subsys_priv->bus, buf, count) : -EIO;
}

static const struct sysfs_ops bus_sysfs_ops = {
	.show = bus_attr_show,
	.store = bus_attr_store,
};

int bus_create_file(struct bus_type *bus, struct bus_attribute *attr)
{
	return sysfs_create_file(&bus->p->subsys.kobj, &attr->attr);
}

void bus_remove_file(struct bus_type *bus, struct bus_attribute *attr)
{
	sysfs_remove_file(&bus->p->subsys.kobj, &attr->attr);
}

static void bus_release(struct kobject *kobj)
{
	struct subsys_private *priv = to_subsys_private(kobj);
	struct bus_type *bus = priv->bus;
	kfree(priv);
	bus->p = nullptr;
}

static const struct kobj_type bus_ktype = {
	.release = bus_release,
	.sysfs_ops = &bus_sysfs_ops,
};

static int bus_uevent_filter(struct kset *kset, struct kobject *kobj)
{
	return kobj->ktype == &bus_ktype;
}

static const struct kset_uevent_ops bus_uevent_ops = {
	.filter = bus_uevent_filter,
};

/* --- iteration ------------------------------------------------------------------------------------ */

static struct device *next_device(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);
	return n ? container_of(n, struct device_private, knode_bus)->device : nullptr;
}

int bus_for_each_dev(struct bus_type *bus, struct device *start, void *data, int (*fn)(struct device *, void *))
{
	if (!bus || !bus->p)
		return -EINVAL;
	struct klist_iter i;
	struct device *dev;
	int error = 0;
	klist_iter_init_node(&bus->p->klist_devices, &i, start && start->p ? &start->p->knode_bus : nullptr);
	while (!error && (dev = next_device(&i)))
		error = fn(dev, data);
	klist_iter_exit(&i);
	return error;
}

struct device *bus_find_device(struct bus_type *bus, struct device *start, const void *data,
			       int (*match)(struct device *dev, const void *data))
{
	if (!bus || !bus->p)
		return nullptr;
	struct klist_iter i;
	struct device *dev;
	klist_iter_init_node(&bus->p->klist_devices, &i, start && start->p ? &start->p->knode_bus : nullptr);
	while ((dev = next_device(&i)))
		if (match(dev, data) && get_device(dev))
			break;
	klist_iter_exit(&i);
	return dev;
}

struct device *bus_find_device_by_name(struct bus_type *bus, struct device *start, const char *name)
{
	return bus_find_device(bus, start, name, device_match_name);
}

static struct device_driver *next_driver(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);
	return n ? container_of(n, struct driver_private, knode_bus)->driver : nullptr;
}

int bus_for_each_drv(struct bus_type *bus, struct device_driver *start, void *data,
		     int (*fn)(struct device_driver *, void *))
{
	if (!bus)
		return -EINVAL;
	struct klist_iter i;
	struct device_driver *drv;
	int error = 0;
	klist_iter_init_node(&bus->p->klist_drivers, &i, start ? &start->p->knode_bus : nullptr);
	while ((drv = next_driver(&i)) && !error)
		error = fn(drv, data);
	klist_iter_exit(&i);
	return error;
}

struct device *subsys_find_device_by_id(struct bus_type *subsys, unsigned int id, struct device *hint)
{
	if (!subsys || !subsys->p)
		return nullptr;
	struct klist_iter i;
	struct device *dev;
	if (hint) {
		klist_iter_init_node(&subsys->p->klist_devices, &i, &hint->p->knode_bus);
		dev = next_device(&i);
		if (dev && dev->id == id && get_device(dev)) {
			klist_iter_exit(&i);
			return dev;
		}
		klist_iter_exit(&i);
	}
	klist_iter_init_node(&subsys->p->klist_devices, &i, nullptr);
	while ((dev = next_device(&i))) {
		if (dev->id == id && get_device(dev)) {
			klist_iter_exit(&i);
			return dev;
		}
	}
	klist_iter_exit(&i);
	return nullptr;
}

struct kset *bus_get_kset(struct bus_type *bus)
{
	return &bus->p->subsys;
}

int bus_register_notifier(struct bus_type *bus, struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&bus->p->bus_notifier, nb);
}

int bus_unregister_notifier(struct bus_type *bus, struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&bus->p->bus_notifier, nb);
}

/* --- deferred probing ------------------------------------------------------------------------------ */

static DEFINE_MUTEX(deferred_probe_mutex);
static LIST_HEAD(deferred_probe_pending_list); /* guarded by deferred_probe_mutex */
static LIST_HEAD(deferred_probe_active_list);  /* guarded by deferred_probe_mutex */
static atomic_t deferred_trigger_count = ATOMIC_INIT(0);
static bool driver_deferred_probe_enable;
static atomic_t probe_count = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(probe_waitqueue);
static bool defer_all_probes;

static void deferred_probe_work_func(struct work_struct *work)
{
	mutex_lock(&deferred_probe_mutex);
	while (!list_empty(&deferred_probe_active_list)) {
		struct device_private *priv =
			list_first_entry(&deferred_probe_active_list, struct device_private, deferred_probe);
		struct device *dev = priv->device;
		list_del_init(&priv->deferred_probe);
		get_device(dev);
		mutex_unlock(&deferred_probe_mutex);
		bus_probe_device(dev);
		put_device(dev);
		mutex_lock(&deferred_probe_mutex);
	}
	mutex_unlock(&deferred_probe_mutex);
}
static DECLARE_WORK(deferred_probe_work, deferred_probe_work_func);

void driver_deferred_probe_add(struct device *dev)
{
	mutex_lock(&deferred_probe_mutex);
	if (list_empty(&dev->p->deferred_probe))
		list_add_tail(&dev->p->deferred_probe, &deferred_probe_pending_list);
	mutex_unlock(&deferred_probe_mutex);
}

/*
 * Puts a device that asked for deferral on the pending list. A driver may have bound while the
 * probe ran (its trigger found the list without this device): then retry at once, or the device
 * would wait for a bind that already happened.
 */
static void driver_deferred_probe_add_trigger(struct device *dev, int local_trigger_count)
{
	driver_deferred_probe_add(dev);
	if (local_trigger_count != atomic_read(&deferred_trigger_count))
		driver_deferred_probe_trigger();
}

void driver_deferred_probe_del(struct device *dev)
{
	if (!dev->p)
		return;
	mutex_lock(&deferred_probe_mutex);
	if (!list_empty(&dev->p->deferred_probe))
		list_del_init(&dev->p->deferred_probe);
	mutex_unlock(&deferred_probe_mutex);
}

void driver_deferred_probe_trigger(void)
{
	if (!driver_deferred_probe_enable)
		return;
	mutex_lock(&deferred_probe_mutex);
	atomic_inc(&deferred_trigger_count);
	list_splice_tail_init(&deferred_probe_pending_list, &deferred_probe_active_list);
	mutex_unlock(&deferred_probe_mutex);
	queue_work(system_unbound_wq, &deferred_probe_work);
}

int driver_deferred_probe_check_state(struct device *dev)
{
	return -EPROBE_DEFER;
}

void device_block_probing(void)
{
	defer_all_probes = true;
	wait_for_device_probe();
}

void device_unblock_probing(void)
{
	defer_all_probes = false;
	driver_deferred_probe_trigger();
}

void wait_for_device_probe(void)
{
	flush_work(&deferred_probe_work);
	wait_event(probe_waitqueue, atomic_read(&probe_count) == 0);
}

int driver_probe_done(void)
{
	return atomic_read(&probe_count) == 0 ? 0 : -EBUSY;
}

static int deferred_probe_initcall(void)
{
	driver_deferred_probe_enable = true;
	driver_deferred_probe_trigger();
	flush_work(&deferred_probe_work);
	return 0;
}
late_initcall(deferred_probe_initcall);

/* --- binding ---------------------------------------------------------------------------------------- */

bool device_is_bound(struct device *dev)
{
	return dev->p && klist_node_attached(&dev->p->knode_driver);
}

static void driver_bound(struct device *dev)
{
	if (device_is_bound(dev)) {
		pr_warn("%s: device %s already bound\n", __func__, kobject_name(&dev->kobj));
		return;
	}
	device_links_driver_bound(dev);
	klist_add_tail(&dev->p->knode_driver, &dev->driver->p->klist_devices);
	driver_deferred_probe_del(dev);
	driver_deferred_probe_trigger();
	if (dev->bus)
		blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_BOUND_DRIVER, dev);
	kobject_uevent(&dev->kobj, KOBJ_BIND);
}

static int driver_sysfs_add(struct device *dev)
{
	if (dev->bus)
		blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_BIND_DRIVER, dev);
	int ret = sysfs_create_link(&dev->driver->p->kobj, &dev->kobj, kobject_name(&dev->kobj));
	if (ret)
		return ret;
	ret = sysfs_create_link(&dev->kobj, &dev->driver->p->kobj, "driver");
	if (ret)
		sysfs_remove_link(&dev->driver->p->kobj, kobject_name(&dev->kobj));
	return ret;
}

static void driver_sysfs_remove(struct device *dev)
{
	struct device_driver *drv = dev->driver;
	if (drv) {
		sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
		sysfs_remove_link(&dev->kobj, "driver");
	}
}

int device_bind_driver(struct device *dev)
{
	int ret = driver_sysfs_add(dev);
	if (!ret)
		driver_bound(dev);
	else if (dev->bus)
		blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_DRIVER_NOT_BOUND, dev);
	return ret;
}

static int really_probe(struct device *dev, struct device_driver *drv)
{
	int ret;
	int local_trigger_count = atomic_read(&deferred_trigger_count);
	if (defer_all_probes) {
		driver_deferred_probe_add(dev);
		return 0;
	}
	pr_debug("bus: '%s': %s: probing driver %s with device %s\n", drv->bus->name, __func__, drv->name,
		 dev_name(dev));
	ret = device_links_check_suppliers(dev);
	if (ret == -EPROBE_DEFER) {
		driver_deferred_probe_add_trigger(dev, local_trigger_count);
		return 0;
	}
	if (!list_empty(&dev->devres_head)) {
		dev_crit(dev, "Resources present before probing\n");
		return -EBUSY;
	}
	dev->driver = drv;
	dev->links.status = DL_DEV_PROBING;
	ret = driver_sysfs_add(dev);
	if (ret) {
		pr_err("%s: driver_sysfs_add(%s) failed\n", __func__, dev_name(dev));
		goto probe_failed;
	}
	if (dev->bus->probe)
		ret = dev->bus->probe(dev);
	else if (drv->probe)
		ret = drv->probe(dev);
	if (ret)
		goto probe_failed;
	driver_bound(dev);
	pr_debug("bus: '%s': %s: bound device %s to driver %s\n", drv->bus->name, __func__, dev_name(dev),
		 drv->name);
	return 1;

probe_failed:
	if (dev->bus)
		blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_DRIVER_NOT_BOUND, dev);
	driver_sysfs_remove(dev);
	devres_release_all(dev);
	dev->driver = nullptr;
	dev_set_drvdata(dev, nullptr);
	device_links_no_driver(dev);
	switch (ret) {
	case -EPROBE_DEFER:
		pr_debug("%s: Driver %s requests probe deferral\n", dev_name(dev), drv->name);
		driver_deferred_probe_add_trigger(dev, local_trigger_count);
		break;
	case -ENODEV:
	case -ENXIO:
		pr_debug("%s: probe of %s rejects match %d\n", drv->name, dev_name(dev), ret);
		break;
	default:
		pr_warn("%s: probe of %s failed with error %d\n", drv->name, dev_name(dev), ret);
	}
	/* A failed probe is not an error of the match: other drivers may still be tried. */
	return 0;
}

int driver_probe_device(struct device_driver *drv, struct device *dev)
{
	if (!device_is_registered(dev))
		return -ENODEV;
	atomic_inc(&probe_count);
	int ret = really_probe(dev, drv);
	atomic_dec(&probe_count);
	wake_up_all(&probe_waitqueue);
	return ret;
}

struct device_attach_data {
	struct device *dev;
};

static int __device_attach_driver(struct device_driver *drv, void *_data)
{
	struct device_attach_data *data = (struct device_attach_data *)_data;
	struct device *dev = data->dev;
	int ret = driver_match_device(drv, dev);
	if (ret == 0)
		return 0;
	if (ret == -EPROBE_DEFER) {
		driver_deferred_probe_add(dev);
		return 0;
	}
	if (ret < 0)
		return ret;
	return driver_probe_device(drv, dev);
}

static int __device_attach(struct device *dev)
{
	int ret = 0;
	device_lock(dev);
	if (dev->p->dead) {
		goto out_unlock;
	} else if (dev->driver) {
		if (device_is_bound(dev)) {
			ret = 1;
			goto out_unlock;
		}
		ret = device_bind_driver(dev);
		if (ret == 0)
			ret = 1;
		else {
			dev->driver = nullptr;
			ret = 0;
		}
	} else if (dev->bus) {
		struct device_attach_data data = { .dev = dev };
		ret = bus_for_each_drv(dev->bus, nullptr, &data, __device_attach_driver);
	}
out_unlock:
	device_unlock(dev);
	return ret;
}

int device_attach(struct device *dev)
{
	return __device_attach(dev);
}

void device_initial_probe(struct device *dev)
{
	__device_attach(dev);
}

int device_driver_attach(struct device_driver *drv, struct device *dev)
{
	int ret = 0;
	device_lock(dev);
	if (!dev->p->dead && !dev->driver)
		ret = driver_probe_device(drv, dev);
	device_unlock(dev);
	return ret;
}

static int __driver_attach(struct device *dev, void *data)
{
	struct device_driver *drv = (struct device_driver *)data;
	int ret = driver_match_device(drv, dev);
	if (ret == 0)
		return 0;
	if (ret == -EPROBE_DEFER) {
		driver_deferred_probe_add(dev);
		return 0;
	}
	if (ret < 0)
		return ret;
	(void)device_driver_attach(drv, dev);
	return 0;
}

int driver_attach(struct device_driver *drv)
{
	return bus_for_each_dev(drv->bus, nullptr, drv, __driver_attach);
}

void device_release_driver_internal(struct device *dev, struct device_driver *drv, struct device *parent)
{
	if (parent && dev->bus->need_parent_lock)
		device_lock(parent);
	device_lock(dev);
	if (dev->driver == drv || !drv) {
		drv = dev->driver;
		if (drv) {
			/* Bound consumers go first; the device lock is dropped meanwhile. */
			while (device_links_busy(dev)) {
				device_unlock(dev);
				if (parent && dev->bus->need_parent_lock)
					device_unlock(parent);
				device_links_unbind_consumers(dev);
				if (parent && dev->bus->need_parent_lock)
					device_lock(parent);
				device_lock(dev);
				if (dev->driver != drv) {
					device_unlock(dev);
					if (parent && dev->bus->need_parent_lock)
						device_unlock(parent);
					return;
				}
			}
			driver_sysfs_remove(dev);
			if (dev->bus)
				blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_UNBIND_DRIVER, dev);
			if (dev->bus && dev->bus->remove)
				dev->bus->remove(dev);
			else if (drv->remove)
				drv->remove(dev);
			devres_release_all(dev);
			dev->driver = nullptr;
			dev_set_drvdata(dev, nullptr);
			klist_remove(&dev->p->knode_driver);
			device_links_driver_cleanup(dev);
			if (dev->bus)
				blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_UNBOUND_DRIVER, dev);
			kobject_uevent(&dev->kobj, KOBJ_UNBIND);
		}
	}
	device_unlock(dev);
	if (parent && dev->bus->need_parent_lock)
		device_unlock(parent);
}

void device_release_driver(struct device *dev)
{
	device_release_driver_internal(dev, nullptr, nullptr);
}

void device_driver_detach(struct device *dev)
{
	device_release_driver_internal(dev, nullptr, dev->parent);
}

void driver_detach(struct device_driver *drv)
{
	struct device_private *dev_prv;
	struct device *dev;
	for (;;) {
		spin_lock(&drv->p->klist_devices.k_lock);
		if (list_empty(&drv->p->klist_devices.k_list)) {
			spin_unlock(&drv->p->klist_devices.k_lock);
			break;
		}
		dev_prv = list_last_entry(&drv->p->klist_devices.k_list, struct device_private, knode_driver.n_node);
		dev = dev_prv->device;
		get_device(dev);
		spin_unlock(&drv->p->klist_devices.k_lock);
		device_release_driver_internal(dev, drv, dev->parent);
		put_device(dev);
	}
}

/* --- bus attributes -------------------------------------------------------------------------------- */

static ssize_t unbind_store(struct device_driver *drv, const char *buf, size_t count)
{
	struct bus_type *bus = drv->bus;
	int err = -ENODEV;
	struct device *dev = bus_find_device_by_name(bus, nullptr, buf);
	if (dev && dev->driver == drv) {
		device_driver_detach(dev);
		err = (int)count;
	}
	put_device(dev);
	return err;
}
static DRIVER_ATTR_WO(unbind);

static ssize_t bind_store(struct device_driver *drv, const char *buf, size_t count)
{
	struct bus_type *bus = drv->bus;
	int err = -ENODEV;
	struct device *dev = bus_find_device_by_name(bus, nullptr, buf);
	if (dev && driver_match_device(drv, dev) > 0) {
		err = device_driver_attach(drv, dev);
		if (err > 0)
			err = (int)count;
		else if (err == 0)
			err = -ENODEV;
	}
	put_device(dev);
	return err;
}
static DRIVER_ATTR_WO(bind);

static ssize_t drivers_autoprobe_show(struct bus_type *bus, char *buf)
{
	return sysfs_emit(buf, "%d\n", bus->p->drivers_autoprobe);
}

static ssize_t drivers_autoprobe_store(struct bus_type *bus, const char *buf, size_t count)
{
	if (buf[0] == '0')
		bus->p->drivers_autoprobe = 0;
	else
		bus->p->drivers_autoprobe = 1;
	return count;
}
static BUS_ATTR_RW(drivers_autoprobe);

static ssize_t drivers_probe_store(struct bus_type *bus, const char *buf, size_t count)
{
	struct device *dev = bus_find_device_by_name(bus, nullptr, buf);
	int err = -EINVAL;
	if (!dev)
		return -ENODEV;
	if (dev->driver || device_attach(dev) >= 0)
		err = (int)count;
	put_device(dev);
	return err;
}
static BUS_ATTR_WO(drivers_probe);

static ssize_t bus_uevent_store(struct bus_type *bus, const char *buf, size_t count)
{
	int rc = kobject_synth_uevent(&bus->p->subsys.kobj, buf, count);
	return rc ? rc : (ssize_t)count;
}
static struct bus_attribute bus_attr_uevent = __ATTR(uevent, 0200, nullptr, bus_uevent_store);

static ssize_t driver_uevent_store(struct device_driver *drv, const char *buf, size_t count)
{
	int rc = kobject_synth_uevent(&drv->p->kobj, buf, count);
	return rc ? rc : (ssize_t)count;
}
static struct driver_attribute driver_attr_uevent = __ATTR(uevent, 0200, nullptr, driver_uevent_store);

/* --- devices on a bus -------------------------------------------------------------------------------- */

int bus_add_device(struct device *dev)
{
	struct bus_type *bus = dev->bus;
	int error;
	if (!bus)
		return 0;
	pr_debug("bus: '%s': add device %s\n", bus->name, dev_name(dev));
	error = device_add_groups(dev, bus->dev_groups);
	if (error)
		return error;
	error = sysfs_create_link(&bus->p->devices_kset->kobj, &dev->kobj, dev_name(dev));
	if (error)
		goto out_groups;
	error = sysfs_create_link(&dev->kobj, &dev->bus->p->subsys.kobj, "subsystem");
	if (error)
		goto out_subsys;
	klist_add_tail(&dev->p->knode_bus, &bus->p->klist_devices);
	return 0;
out_subsys:
	sysfs_remove_link(&bus->p->devices_kset->kobj, dev_name(dev));
out_groups:
	device_remove_groups(dev, bus->dev_groups);
	return error;
}

void bus_probe_device(struct device *dev)
{
	struct bus_type *bus = dev->bus;
	if (!bus)
		return;
	if (bus->p->drivers_autoprobe)
		device_initial_probe(dev);
	mutex_lock(&bus->p->mutex);
	struct subsys_interface *sif;
	list_for_each_entry(sif, &bus->p->interfaces, node)
		if (sif->add_dev)
			sif->add_dev(dev, sif);
	mutex_unlock(&bus->p->mutex);
}

void bus_remove_device(struct device *dev)
{
	struct bus_type *bus = dev->bus;
	if (!bus)
		return;
	mutex_lock(&bus->p->mutex);
	struct subsys_interface *sif;
	list_for_each_entry(sif, &bus->p->interfaces, node)
		if (sif->remove_dev)
			sif->remove_dev(dev, sif);
	mutex_unlock(&bus->p->mutex);
	sysfs_remove_link(&dev->kobj, "subsystem");
	sysfs_remove_link(&dev->bus->p->devices_kset->kobj, dev_name(dev));
	device_remove_groups(dev, dev->bus->dev_groups);
	if (klist_node_attached(&dev->p->knode_bus))
		klist_del(&dev->p->knode_bus);
	device_release_driver(dev);
}

static int bus_rescan_devices_helper(struct device *dev, void *data)
{
	int ret = 0;
	if (!dev->driver) {
		if (dev->parent && dev->bus->need_parent_lock)
			device_lock(dev->parent);
		ret = device_attach(dev);
		if (dev->parent && dev->bus->need_parent_lock)
			device_unlock(dev->parent);
	}
	return ret < 0 ? ret : 0;
}

int bus_rescan_devices(struct bus_type *bus)
{
	return bus_for_each_dev(bus, nullptr, nullptr, bus_rescan_devices_helper);
}

/* --- drivers on a bus ------------------------------------------------------------------------------- */

static void klist_devices_get(struct klist_node *n)
{
	get_device(container_of(n, struct device_private, knode_bus)->device);
}

static void klist_devices_put(struct klist_node *n)
{
	put_device(container_of(n, struct device_private, knode_bus)->device);
}

static int add_bind_files(struct device_driver *drv)
{
	int ret = driver_create_file(drv, &driver_attr_unbind);
	if (ret == 0) {
		ret = driver_create_file(drv, &driver_attr_bind);
		if (ret)
			driver_remove_file(drv, &driver_attr_unbind);
	}
	return ret;
}

static void remove_bind_files(struct device_driver *drv)
{
	driver_remove_file(drv, &driver_attr_bind);
	driver_remove_file(drv, &driver_attr_unbind);
}

int bus_add_driver(struct device_driver *drv)
{
	struct bus_type *bus = drv->bus;
	struct driver_private *priv;
	int error;
	if (!bus || !bus->p)
		return -EINVAL;
	pr_debug("bus: '%s': add driver %s\n", bus->name, drv->name);
	priv = (struct driver_private *)kzalloc(sizeof(*priv), GFP_KERNEL);
	if (!priv)
		return -ENOMEM;
	klist_init(&priv->klist_devices, nullptr, nullptr);
	priv->driver = drv;
	drv->p = priv;
	priv->kobj.kset = bus->p->drivers_kset;
	error = kobject_init_and_add(&priv->kobj, &driver_ktype, nullptr, "%s", drv->name);
	if (error)
		goto out_unregister;
	klist_add_tail(&priv->knode_bus, &bus->p->klist_drivers);
	if (drv->bus->p->drivers_autoprobe) {
		error = driver_attach(drv);
		if (error)
			goto out_del_list;
	}
	error = driver_create_file(drv, &driver_attr_uevent);
	if (error)
		pr_err("%s: uevent attr (%s) failed\n", __func__, drv->name);
	error = sysfs_create_groups(&priv->kobj, bus->drv_groups);
	if (error)
		pr_err("%s: driver_add_groups(%s) failed\n", __func__, drv->name);
	if (!drv->suppress_bind_attrs) {
		error = add_bind_files(drv);
		if (error)
			pr_err("%s: add_bind_files(%s) failed\n", __func__, drv->name);
	}
	return 0;
out_del_list:
	klist_del(&priv->knode_bus);
out_unregister:
	kobject_put(&priv->kobj);
	drv->p = nullptr;
	return error;
}

void bus_remove_driver(struct device_driver *drv)
{
	if (!drv->bus)
		return;
	if (!drv->suppress_bind_attrs)
		remove_bind_files(drv);
	sysfs_remove_groups(&drv->p->kobj, drv->bus->drv_groups);
	driver_remove_file(drv, &driver_attr_uevent);
	klist_remove(&drv->p->knode_bus);
	pr_debug("bus: '%s': remove driver %s\n", drv->bus->name, drv->name);
	driver_detach(drv);
	kobject_put(&drv->p->kobj);
	drv->p = nullptr;
}

int driver_create_file(struct device_driver *drv, const struct driver_attribute *attr)
{
	if (!drv)
		return -EINVAL;
	return sysfs_create_file(&drv->p->kobj, &attr->attr);
}

void driver_remove_file(struct device_driver *drv, const struct driver_attribute *attr)
{
	if (drv)
		sysfs_remove_file(&drv->p->kobj, &attr->attr);
}

static struct device *next_drv_device(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);
	return n ? container_of(n, struct device_private, knode_driver)->device : nullptr;
}

int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
			   int (*fn)(struct device *, void *))
{
	if (!drv)
		return -EINVAL;
	struct klist_iter i;
	struct device *dev;
	int error = 0;
	klist_iter_init_node(&drv->p->klist_devices, &i, start ? &start->p->knode_driver : nullptr);
	while (!error && (dev = next_drv_device(&i)))
		error = fn(dev, data);
	klist_iter_exit(&i);
	return error;
}

struct device *driver_find_device(struct device_driver *drv, struct device *start, const void *data,
				  int (*match)(struct device *dev, const void *data))
{
	if (!drv || !drv->p)
		return nullptr;
	struct klist_iter i;
	struct device *dev;
	klist_iter_init_node(&drv->p->klist_devices, &i, start ? &start->p->knode_driver : nullptr);
	while ((dev = next_drv_device(&i)))
		if (match(dev, data) && get_device(dev))
			break;
	klist_iter_exit(&i);
	return dev;
}

struct device_driver *driver_find(const char *name, struct bus_type *bus)
{
	struct kobject *k = kset_find_obj(bus->p->drivers_kset, name);
	if (k) {
		kobject_put(k);
		return to_driver(k)->driver;
	}
	return nullptr;
}

int driver_register(struct device_driver *drv)
{
	if (!drv->bus->p) {
		pr_err("Driver '%s' was unable to register with bus_type '%s' because the bus was not initialized.\n",
		       drv->name, drv->bus->name);
		return -EINVAL;
	}
	struct device_driver *other = driver_find(drv->name, drv->bus);
	if (other) {
		pr_err("Error: Driver '%s' is already registered, aborting...\n", drv->name);
		return -EBUSY;
	}
	int ret = bus_add_driver(drv);
	if (ret)
		return ret;
	ret = sysfs_create_groups(&drv->p->kobj, drv->groups);
	if (ret) {
		bus_remove_driver(drv);
		return ret;
	}
	kobject_uevent(&drv->p->kobj, KOBJ_ADD);
	return ret;
}

void driver_unregister(struct device_driver *drv)
{
	if (!drv || !drv->p) {
		WARN(1, "Unexpected driver unregister!\n");
		return;
	}
	sysfs_remove_groups(&drv->p->kobj, drv->groups);
	bus_remove_driver(drv);
}

/* --- bus registration --------------------------------------------------------------------------------- */

int bus_register(struct bus_type *bus)
{
	int retval;
	struct subsys_private *priv = (struct subsys_private *)kzalloc(sizeof(*priv), GFP_KERNEL);
	if (!priv)
		return -ENOMEM;
	priv->bus = bus;
	bus->p = priv;
	BLOCKING_INIT_NOTIFIER_HEAD(&priv->bus_notifier);
	retval = kobject_set_name(&priv->subsys.kobj, "%s", bus->name);
	if (retval)
		goto out;
	priv->subsys.kobj.kset = bus_kset;
	priv->subsys.kobj.ktype = &bus_ktype;
	priv->drivers_autoprobe = 1;
	retval = kset_register(&priv->subsys);
	if (retval)
		goto out;
	retval = bus_create_file(bus, &bus_attr_uevent);
	if (retval)
		goto bus_uevent_fail;
	priv->devices_kset = kset_create_and_add("devices", nullptr, &priv->subsys.kobj);
	if (!priv->devices_kset) {
		retval = -ENOMEM;
		goto bus_devices_fail;
	}
	priv->drivers_kset = kset_create_and_add("drivers", nullptr, &priv->subsys.kobj);
	if (!priv->drivers_kset) {
		retval = -ENOMEM;
		goto bus_drivers_fail;
	}
	INIT_LIST_HEAD(&priv->interfaces);
	mutex_init(&priv->mutex);
	klist_init(&priv->klist_devices, klist_devices_get, klist_devices_put);
	klist_init(&priv->klist_drivers, nullptr, nullptr);
	retval = bus_create_file(bus, &bus_attr_drivers_probe);
	if (retval)
		goto bus_probe_files_fail;
	retval = bus_create_file(bus, &bus_attr_drivers_autoprobe);
	if (retval) {
		bus_remove_file(bus, &bus_attr_drivers_probe);
		goto bus_probe_files_fail;
	}
	retval = sysfs_create_groups(&bus->p->subsys.kobj, bus->bus_groups);
	if (retval)
		goto bus_groups_fail;
	pr_debug("bus: '%s': registered\n", bus->name);
	return 0;

bus_groups_fail:
	bus_remove_file(bus, &bus_attr_drivers_autoprobe);
	bus_remove_file(bus, &bus_attr_drivers_probe);
bus_probe_files_fail:
	kset_unregister(bus->p->drivers_kset);
bus_drivers_fail:
	kset_unregister(bus->p->devices_kset);
bus_devices_fail:
	bus_remove_file(bus, &bus_attr_uevent);
bus_uevent_fail:
	kset_unregister(&bus->p->subsys);
	return retval;
out:
	kfree(bus->p);
	bus->p = nullptr;
	return retval;
}

void bus_unregister(struct bus_type *bus)
{
	pr_debug("bus: '%s': unregistering\n", bus->name);
	if (bus->dev_root)
		device_unregister(bus->dev_root);
	sysfs_remove_groups(&bus->p->subsys.kobj, bus->bus_groups);
	bus_remove_file(bus, &bus_attr_drivers_autoprobe);
	bus_remove_file(bus, &bus_attr_drivers_probe);
	kset_unregister(bus->p->drivers_kset);
	kset_unregister(bus->p->devices_kset);
	bus_remove_file(bus, &bus_attr_uevent);
	kset_unregister(&bus->p->subsys);
}

int subsys_interface_register(struct subsys_interface *sif)
{
	if (!sif || !sif->subsys)
		return -ENODEV;
	struct bus_type *subsys = sif->subsys;
	mutex_lock(&subsys->p->mutex);
	list_add_tail(&sif->node, &subsys->p->interfaces);
	if (sif->add_dev) {
		struct klist_iter i;
		struct device *dev;
		klist_iter_init_node(&subsys->p->klist_devices, &i, nullptr);
		while ((dev = next_device(&i)))
			sif->add_dev(dev, sif);
		klist_iter_exit(&i);
	}
	mutex_unlock(&subsys->p->mutex);
	return 0;
}

void subsys_interface_unregister(struct subsys_interface *sif)
{
	if (!sif || !sif->subsys)
		return;
	struct bus_type *subsys = sif->subsys;
	mutex_lock(&subsys->p->mutex);
	list_del_init(&sif->node);
	if (sif->remove_dev) {
		struct klist_iter i;
		struct device *dev;
		klist_iter_init_node(&subsys->p->klist_devices, &i, nullptr);
		while ((dev = next_device(&i)))
			sif->remove_dev(dev, sif);
		klist_iter_exit(&i);
	}
	mutex_unlock(&subsys->p->mutex);
}

static void system_root_device_release(struct device *dev)
{
	kfree(dev);
}

static int subsys_register(struct bus_type *subsys, const struct attribute_group **groups,
			   struct kobject *parent_of_root)
{
	int err = bus_register(subsys);
	if (err < 0)
		return err;
	struct device *dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);
	if (!dev) {
		err = -ENOMEM;
		goto err_dev;
	}
	err = dev_set_name(dev, "%s", subsys->name);
	if (err < 0)
		goto err_name;
	dev->kobj.parent = parent_of_root;
	dev->groups = groups;
	dev->release = system_root_device_release;
	err = device_register(dev);
	if (err < 0)
		goto err_dev_reg;
	subsys->dev_root = dev;
	return 0;
err_dev_reg:
	put_device(dev);
	dev = nullptr;
err_name:
	kfree(dev);
err_dev:
	bus_unregister(subsys);
	return err;
}

int subsys_system_register(struct bus_type *subsys, const struct attribute_group **groups)
{
	return subsys_register(subsys, groups, &system_kset->kobj);
}

int subsys_virtual_register(struct bus_type *subsys, const struct attribute_group **groups)
{
	struct kobject *virtual_dir = virtual_device_parent(nullptr);
	if (!virtual_dir)
		return -ENOMEM;
	return subsys_register(subsys, groups, virtual_dir);
}

int __init buses_init(void)
{
	bus_kset = kset_create_and_add("bus", &bus_uevent_ops, nullptr);
	if (!bus_kset)
		return -ENOMEM;
	system_kset = kset_create_and_add("system", nullptr, &devices_kset->kobj);
	if (!system_kset)
		return -ENOMEM;
	return 0;
}
