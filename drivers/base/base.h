/* What the parts of the driver core share. */
#pragma once
#include <quarn/device.h>
#include <quarn/notifier.h>

/* The driver core's part of a bus or class. */
struct subsys_private {
	struct kset subsys;
	struct kset *devices_kset;
	struct list_head interfaces;
	struct mutex mutex; /* guards interfaces */
	struct kset *drivers_kset;
	struct klist klist_devices;
	struct klist klist_drivers;
	struct blocking_notifier_head bus_notifier;
	unsigned int drivers_autoprobe : 1;
	struct bus_type *bus;
	struct kset glue_dirs;
	struct class_ *class_;
};

struct driver_private {
	struct kobject kobj;
	struct klist klist_devices;
	struct klist_node knode_bus;
	struct module_kobject *mkobj;
	struct device_driver *driver;
};

static inline struct subsys_private *to_subsys_private(struct kobject *kobj)
{
	return container_of(kobj, struct subsys_private, subsys.kobj);
}

static inline struct driver_private *to_driver(struct kobject *kobj)
{
	return container_of(kobj, struct driver_private, kobj);
}

extern struct kset *devices_kset;
extern struct kobject *dev_kobj;

int device_private_init(struct device *dev);
[[nodiscard]] int bus_add_device(struct device *dev);
void bus_probe_device(struct device *dev);
void bus_remove_device(struct device *dev);
[[nodiscard]] int bus_add_driver(struct device_driver *drv);
void bus_remove_driver(struct device_driver *drv);
void driver_detach(struct device_driver *drv);
int driver_probe_device(struct device_driver *drv, struct device *dev);
void driver_deferred_probe_del(struct device *dev);
void device_release_driver_internal(struct device *dev, struct device_driver *drv, struct device *parent);
void devres_release_all_locked(struct device *dev);
struct kobject *virtual_device_parent(struct device *dev);
int device_links_check_suppliers(struct device *dev);
void device_links_driver_bound(struct device *dev);
void device_links_no_driver(struct device *dev);
void device_links_driver_cleanup(struct device *dev);
bool device_links_busy(struct device *dev);
void device_links_unbind_consumers(struct device *dev);
void device_links_purge(struct device *dev);
