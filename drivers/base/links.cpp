/*
 * Device links: a consumer that depends on a supplier beyond the parent-child tree. Managed
 * links gate binding (a consumer probes only once its suppliers are bound; a supplier unbinds
 * only after its bound consumers). device_links_lock guards every link list and status.
 * Runtime power management, which would walk the lists without the lock, is not built, so a
 * deleted link is freed at once.
 */
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include "base.h"

#define DL_MANAGED_LINK_FLAGS (DL_FLAG_AUTOREMOVE_CONSUMER | DL_FLAG_AUTOREMOVE_SUPPLIER | DL_FLAG_AUTOPROBE_CONSUMER)
#define DL_ADD_VALID_FLAGS (DL_MANAGED_LINK_FLAGS | DL_FLAG_STATELESS | DL_FLAG_PM_RUNTIME | DL_FLAG_RPM_ACTIVE)

static DEFINE_MUTEX(device_links_lock);

static bool device_link_flag_is_sync_state_only(u32 flags)
{
	return false;
}

static int device_is_dependent(struct device *dev, void *target);

static int device_is_dependent_child(struct device *dev, void *target)
{
	return device_is_dependent(dev, target);
}

/* Caller holds device_links_lock. */
static int device_is_dependent(struct device *dev, void *target)
{
	if (dev == target)
		return 1;
	for (struct device *p = ((struct device *)target)->parent; p; p = p->parent)
		if (p == dev)
			return 1;
	int ret = device_for_each_child(dev, target, device_is_dependent_child);
	if (ret)
		return ret;
	struct device_link *link;
	list_for_each_entry(link, &dev->links.consumers, s_node) {
		if (link->consumer == target)
			return 1;
		ret = device_is_dependent(link->consumer, target);
		if (ret)
			break;
	}
	return ret;
}

static void device_link_init_status(struct device_link *link, struct device *consumer, struct device *supplier)
{
	switch (supplier->links.status) {
	case DL_DEV_PROBING:
		link->status = consumer->links.status == DL_DEV_PROBING ? DL_STATE_CONSUMER_PROBE : DL_STATE_DORMANT;
		break;
	case DL_DEV_DRIVER_BOUND:
		switch (consumer->links.status) {
		case DL_DEV_PROBING:
			link->status = DL_STATE_CONSUMER_PROBE;
			break;
		case DL_DEV_DRIVER_BOUND:
			link->status = DL_STATE_ACTIVE;
			break;
		default:
			link->status = DL_STATE_AVAILABLE;
			break;
		}
		break;
	case DL_DEV_UNBINDING:
		link->status = DL_STATE_SUPPLIER_UNBIND;
		break;
	default:
		link->status = DL_STATE_DORMANT;
		break;
	}
}

/* Caller holds device_links_lock. */
static void __device_link_del(struct kref *kref)
{
	struct device_link *link = container_of(kref, struct device_link, kref);
	dev_dbg(link->consumer, "Dropping the link to %s\n", dev_name(link->supplier));
	list_del(&link->s_node);
	list_del(&link->c_node);
	put_device(link->consumer);
	put_device(link->supplier);
	kfree(link);
}

static void device_link_put_kref(struct device_link *link)
{
	if (link->flags & DL_FLAG_STATELESS)
		kref_put(&link->kref, __device_link_del);
	else
		WARN(1, "Unable to drop a managed device link reference\n");
}

static void device_link_drop_managed(struct device_link *link)
{
	link->flags &= ~DL_FLAG_MANAGED;
	link->status = DL_STATE_NONE;
	kref_put(&link->kref, __device_link_del);
}

void devices_kset_move_last(struct device *dev)
{
	if (!devices_kset)
		return;
	pr_debug("devices_kset: Moving %s to end of list\n", dev_name(dev));
	spin_lock(&devices_kset->list_lock);
	list_move_tail(&dev->kobj.entry, &devices_kset->list);
	spin_unlock(&devices_kset->list_lock);
}

/* Moves dev, its children and its consumers, recursively, to the end of the device list. */
static int device_reorder_to_tail(struct device *dev, void *not_used)
{
	struct device_link *link;
	if (device_is_registered(dev))
		devices_kset_move_last(dev);
	(void)device_for_each_child(dev, nullptr, device_reorder_to_tail);
	list_for_each_entry(link, &dev->links.consumers, s_node)
		(void)device_reorder_to_tail(link->consumer, nullptr);
	return 0;
}

void device_pm_move_to_tail(struct device *dev)
{
	mutex_lock(&device_links_lock);
	(void)device_reorder_to_tail(dev, nullptr);
	mutex_unlock(&device_links_lock);
}

struct device_link *device_link_add(struct device *consumer, struct device *supplier, u32 flags)
{
	struct device_link *link;
	if (!consumer || !supplier || flags & ~DL_ADD_VALID_FLAGS ||
	    (flags & DL_FLAG_STATELESS && flags & DL_MANAGED_LINK_FLAGS) ||
	    (flags & DL_FLAG_AUTOPROBE_CONSUMER &&
	     flags & (DL_FLAG_AUTOREMOVE_CONSUMER | DL_FLAG_AUTOREMOVE_SUPPLIER)) ||
	    device_link_flag_is_sync_state_only(flags))
		return nullptr;
	if (!(flags & DL_FLAG_STATELESS))
		flags |= DL_FLAG_MANAGED;
	mutex_lock(&device_links_lock);
	if (!device_is_registered(supplier) || device_is_dependent(consumer, supplier)) {
		link = nullptr;
		goto out;
	}
	if (flags & DL_FLAG_AUTOREMOVE_SUPPLIER)
		flags &= ~DL_FLAG_AUTOREMOVE_CONSUMER;
	list_for_each_entry(link, &supplier->links.consumers, s_node) {
		if (link->consumer != consumer)
			continue;
		if (flags & DL_FLAG_PM_RUNTIME)
			link->flags |= DL_FLAG_PM_RUNTIME;
		if (flags & DL_FLAG_STATELESS) {
			link->flags |= DL_FLAG_STATELESS;
			kref_get(&link->kref);
			goto out;
		}
		if (flags & DL_FLAG_AUTOREMOVE_SUPPLIER) {
			if (link->flags & DL_FLAG_AUTOREMOVE_CONSUMER) {
				link->flags &= ~DL_FLAG_AUTOREMOVE_CONSUMER;
				link->flags |= DL_FLAG_AUTOREMOVE_SUPPLIER;
			}
		} else if (!(flags & DL_FLAG_AUTOREMOVE_CONSUMER)) {
			link->flags &= ~(DL_FLAG_AUTOREMOVE_CONSUMER | DL_FLAG_AUTOREMOVE_SUPPLIER);
		}
		if (!(link->flags & DL_FLAG_MANAGED)) {
			kref_get(&link->kref);
			link->flags |= DL_FLAG_MANAGED;
			device_link_init_status(link, consumer, supplier);
		}
		goto out;
	}
	link = (struct device_link *)kzalloc(sizeof(*link), GFP_KERNEL);
	if (!link)
		goto out;
	refcount_set(&link->rpm_active, 1);
	get_device(supplier);
	link->supplier = supplier;
	INIT_LIST_HEAD(&link->s_node);
	get_device(consumer);
	link->consumer = consumer;
	INIT_LIST_HEAD(&link->c_node);
	link->flags = flags;
	kref_init(&link->kref);
	if (flags & DL_FLAG_STATELESS)
		link->status = DL_STATE_NONE;
	else
		device_link_init_status(link, consumer, supplier);
	list_add_tail(&link->s_node, &supplier->links.consumers);
	list_add_tail(&link->c_node, &consumer->links.suppliers);
	dev_dbg(consumer, "Linked as a consumer to %s\n", dev_name(supplier));
	/* The consumer and what depends on it come after the supplier (shutdown runs backwards). */
	device_reorder_to_tail(consumer, nullptr);
out:
	mutex_unlock(&device_links_lock);
	return link;
}

void device_link_del(struct device_link *link)
{
	mutex_lock(&device_links_lock);
	device_link_put_kref(link);
	mutex_unlock(&device_links_lock);
}

void device_link_remove(void *consumer, struct device *supplier)
{
	if (WARN_ON(consumer == supplier))
		return;
	mutex_lock(&device_links_lock);
	struct device_link *link;
	list_for_each_entry(link, &supplier->links.consumers, s_node) {
		if (link->consumer == consumer) {
			device_link_put_kref(link);
			break;
		}
	}
	mutex_unlock(&device_links_lock);
}

int device_links_check_suppliers(struct device *dev)
{
	struct device_link *link;
	int ret = 0;
	mutex_lock(&device_links_lock);
	list_for_each_entry(link, &dev->links.suppliers, c_node) {
		if (!(link->flags & DL_FLAG_MANAGED))
			continue;
		if (link->status != DL_STATE_AVAILABLE) {
			struct device_link *l;
			list_for_each_entry(l, &dev->links.suppliers, c_node)
				if (l->status == DL_STATE_CONSUMER_PROBE)
					l->status = DL_STATE_AVAILABLE;
			ret = -EPROBE_DEFER;
			break;
		}
		link->status = DL_STATE_CONSUMER_PROBE;
	}
	dev->links.status = DL_DEV_PROBING;
	mutex_unlock(&device_links_lock);
	return ret;
}

void device_links_driver_bound(struct device *dev)
{
	struct device_link *link;
	mutex_lock(&device_links_lock);
	list_for_each_entry(link, &dev->links.consumers, s_node) {
		if (!(link->flags & DL_FLAG_MANAGED))
			continue;
		if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE)
			continue;
		WARN_ON(link->status != DL_STATE_DORMANT);
		link->status = DL_STATE_AVAILABLE;
		if (link->flags & DL_FLAG_AUTOPROBE_CONSUMER)
			driver_deferred_probe_add(link->consumer);
	}
	list_for_each_entry(link, &dev->links.suppliers, c_node) {
		if (!(link->flags & DL_FLAG_MANAGED))
			continue;
		WARN_ON(link->status != DL_STATE_CONSUMER_PROBE);
		link->status = DL_STATE_ACTIVE;
	}
	dev->links.status = DL_DEV_DRIVER_BOUND;
	mutex_unlock(&device_links_lock);
}

/* Caller holds device_links_lock. */
static void __device_links_no_driver(struct device *dev)
{
	for (struct list_head *pos = dev->links.suppliers.prev, *prev; pos != &dev->links.suppliers; pos = prev) {
		prev = pos->prev;
		struct device_link *link = list_entry(pos, struct device_link, c_node);
		if (!(link->flags & DL_FLAG_MANAGED))
			continue;
		if (link->flags & DL_FLAG_AUTOREMOVE_CONSUMER)
			device_link_drop_managed(link);
		else if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE)
			link->status = DL_STATE_AVAILABLE;
	}
	dev->links.status = DL_DEV_NO_DRIVER;
}

void device_links_no_driver(struct device *dev)
{
	struct device_link *link;
	mutex_lock(&device_links_lock);
	list_for_each_entry(link, &dev->links.consumers, s_node) {
		if (!(link->flags & DL_FLAG_MANAGED))
			continue;
		if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE)
			link->status = DL_STATE_DORMANT;
	}
	__device_links_no_driver(dev);
	mutex_unlock(&device_links_lock);
}

void device_links_driver_cleanup(struct device *dev)
{
	struct device_link *link, *ln;
	mutex_lock(&device_links_lock);
	list_for_each_entry_safe(link, ln, &dev->links.consumers, s_node) {
		if (!(link->flags & DL_FLAG_MANAGED))
			continue;
		WARN_ON(link->flags & DL_FLAG_AUTOREMOVE_CONSUMER);
		WARN_ON(link->status != DL_STATE_SUPPLIER_UNBIND);
		if (link->status == DL_STATE_SUPPLIER_UNBIND && link->flags & DL_FLAG_AUTOREMOVE_SUPPLIER) {
			/* The link may go here: the next one was read first. */
			bool last_ref = kref_read(&link->kref) == 1;
			device_link_drop_managed(link);
			if (last_ref)
				continue;
		}
		link->status = DL_STATE_DORMANT;
	}
	__device_links_no_driver(dev);
	mutex_unlock(&device_links_lock);
}

bool device_links_busy(struct device *dev)
{
	struct device_link *link;
	bool ret = false;
	mutex_lock(&device_links_lock);
	list_for_each_entry(link, &dev->links.consumers, s_node) {
		if (!(link->flags & DL_FLAG_MANAGED))
			continue;
		if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE) {
			ret = true;
			break;
		}
		link->status = DL_STATE_SUPPLIER_UNBIND;
	}
	dev->links.status = DL_DEV_UNBINDING;
	mutex_unlock(&device_links_lock);
	return ret;
}

void device_links_unbind_consumers(struct device *dev)
{
	struct device_link *link;
start:
	mutex_lock(&device_links_lock);
	list_for_each_entry(link, &dev->links.consumers, s_node) {
		if (!(link->flags & DL_FLAG_MANAGED))
			continue;
		enum device_link_state status = link->status;
		if (status == DL_STATE_CONSUMER_PROBE) {
			mutex_unlock(&device_links_lock);
			wait_for_device_probe();
			goto start;
		}
		link->status = DL_STATE_SUPPLIER_UNBIND;
		if (status == DL_STATE_ACTIVE) {
			struct device *consumer = link->consumer;
			get_device(consumer);
			mutex_unlock(&device_links_lock);
			device_release_driver_internal(consumer, nullptr, consumer->parent);
			put_device(consumer);
			goto start;
		}
	}
	mutex_unlock(&device_links_lock);
}

void device_links_purge(struct device *dev)
{
	mutex_lock(&device_links_lock);
	while (!list_empty(&dev->links.suppliers)) {
		struct device_link *link = list_last_entry(&dev->links.suppliers, struct device_link, c_node);
		WARN_ON(link->status == DL_STATE_ACTIVE);
		__device_link_del(&link->kref);
	}
	while (!list_empty(&dev->links.consumers)) {
		struct device_link *link = list_last_entry(&dev->links.consumers, struct device_link, s_node);
		WARN_ON(link->status != DL_STATE_DORMANT && link->status != DL_STATE_NONE);
		__device_link_del(&link->kref);
	}
	mutex_unlock(&device_links_lock);
}
