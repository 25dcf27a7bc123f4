/*
 * Attribute containers: for each device a container matches, a class device of the container's
 * class, named like the device and carrying the container's attributes. attribute_container_mutex
 * guards the container list and is held across every walk of it, callbacks included.
 */
#include <quarn/kernel.h>
#include <quarn/device.h>
#include <quarn/attribute_container.h>
#include <quarn/sysfs.h>
#include <quarn/slab.h>
#include <quarn/mutex.h>
#include <quarn/bug.h>

struct internal_container {
	struct klist_node node;
	struct attribute_container *cont;
	struct device classdev;
};

static void internal_container_klist_get(struct klist_node *n)
{
	struct internal_container *ic = container_of(n, struct internal_container, node);
	get_device(&ic->classdev);
}

static void internal_container_klist_put(struct klist_node *n)
{
	struct internal_container *ic = container_of(n, struct internal_container, node);
	put_device(&ic->classdev);
}

struct attribute_container *attribute_container_classdev_to_container(struct device *classdev)
{
	struct internal_container *ic = container_of(classdev, struct internal_container, classdev);
	return ic->cont;
}

static LIST_HEAD(attribute_container_list);
static DEFINE_MUTEX(attribute_container_mutex);

int attribute_container_register(struct attribute_container *cont)
{
	INIT_LIST_HEAD(&cont->node);
	klist_init(&cont->containers, internal_container_klist_get, internal_container_klist_put);
	mutex_lock(&attribute_container_mutex);
	list_add_tail(&cont->node, &attribute_container_list);
	mutex_unlock(&attribute_container_mutex);
	return 0;
}

int attribute_container_unregister(struct attribute_container *cont)
{
	int retval = -EBUSY;
	mutex_lock(&attribute_container_mutex);
	spin_lock(&cont->containers.k_lock);
	if (list_empty(&cont->containers.k_list)) {
		retval = 0;
		list_del(&cont->node);
	}
	spin_unlock(&cont->containers.k_lock);
	mutex_unlock(&attribute_container_mutex);
	return retval;
}

static void attribute_container_release(struct device *classdev)
{
	struct internal_container *ic = container_of(classdev, struct internal_container, classdev);
	struct device *dev = classdev->parent;
	kfree(ic);
	put_device(dev);
}

void attribute_container_add_device(struct device *dev,
				    int (*fn)(struct attribute_container *, struct device *, struct device *))
{
	struct attribute_container *cont;
	mutex_lock(&attribute_container_mutex);
	list_for_each_entry(cont, &attribute_container_list, node) {
		if (attribute_container_no_classdevs(cont))
			continue;
		if (!cont->match(cont, dev))
			continue;
		struct internal_container *ic = (struct internal_container *)kzalloc(sizeof(*ic), GFP_KERNEL);
		if (!ic) {
			dev_err(dev, "failed to allocate class container\n");
			continue;
		}
		ic->cont = cont;
		device_initialize(&ic->classdev);
		ic->classdev.parent = get_device(dev);
		ic->classdev.class_ = cont->class_;
		cont->class_->dev_release = attribute_container_release;
		(void)dev_set_name(&ic->classdev, "%s", dev_name(dev));
		if (fn)
			(void)fn(cont, dev, &ic->classdev);
		else
			(void)attribute_container_add_class_device(&ic->classdev);
		klist_add_tail(&ic->node, &cont->containers);
	}
	mutex_unlock(&attribute_container_mutex);
}

#define klist_for_each_entry(pos, head, member, iter)                                         \
	for (klist_iter_init(head, iter);                                                     \
	     (pos = ({                                                                        \
		      struct klist_node *n = klist_next(iter);                                \
		      n ? container_of(n, __typeof__(*pos), member) : ({ klist_iter_exit(iter); nullptr; }); \
	      })) != nullptr;)

void attribute_container_remove_device(struct device *dev,
				       void (*fn)(struct attribute_container *, struct device *, struct device *))
{
	struct attribute_container *cont;
	mutex_lock(&attribute_container_mutex);
	list_for_each_entry(cont, &attribute_container_list, node) {
		struct internal_container *ic;
		struct klist_iter iter;
		if (attribute_container_no_classdevs(cont))
			continue;
		if (!cont->match(cont, dev))
			continue;
		klist_for_each_entry(ic, &cont->containers, node, &iter) {
			if (dev != ic->classdev.parent)
				continue;
			klist_del(&ic->node);
			if (fn) {
				fn(cont, dev, &ic->classdev);
			} else {
				attribute_container_remove_attrs(&ic->classdev);
				device_unregister(&ic->classdev);
			}
		}
	}
	mutex_unlock(&attribute_container_mutex);
}

void attribute_container_device_trigger(struct device *dev,
					int (*fn)(struct attribute_container *, struct device *, struct device *))
{
	struct attribute_container *cont;
	mutex_lock(&attribute_container_mutex);
	list_for_each_entry(cont, &attribute_container_list, node) {
		struct internal_container *ic;
		struct klist_iter iter;
		if (!cont->match(cont, dev))
			continue;
		if (attribute_container_no_classdevs(cont)) {
			(void)fn(cont, dev, nullptr);
			continue;
		}
		klist_for_each_entry(ic, &cont->containers, node, &iter) {
			if (dev == ic->classdev.parent)
				(void)fn(cont, dev, &ic->classdev);
		}
	}
	mutex_unlock(&attribute_container_mutex);
}

void attribute_container_trigger(struct device *dev, int (*fn)(struct attribute_container *, struct device *))
{
	struct attribute_container *cont;
	mutex_lock(&attribute_container_mutex);
	list_for_each_entry(cont, &attribute_container_list, node) {
		if (cont->match(cont, dev))
			(void)fn(cont, dev);
	}
	mutex_unlock(&attribute_container_mutex);
}

int attribute_container_add_attrs(struct device *classdev)
{
	struct attribute_container *cont = attribute_container_classdev_to_container(classdev);
	struct device_attribute **attrs = cont->attrs;
	if (!attrs && !cont->grp)
		return 0;
	/* A container carries either a group or an array, never both. */
	BUG_ON(attrs && cont->grp);
	if (cont->grp)
		return sysfs_create_group(&classdev->kobj, cont->grp);
	for (int i = 0; attrs[i]; i++) {
		int error = device_create_file(classdev, attrs[i]);
		if (error)
			return error;
	}
	return 0;
}

int attribute_container_add_class_device(struct device *classdev)
{
	int error = device_add(classdev);
	if (error)
		return error;
	return attribute_container_add_attrs(classdev);
}

int attribute_container_add_class_device_adapter(struct attribute_container *cont, struct device *dev,
						 struct device *classdev)
{
	return attribute_container_add_class_device(classdev);
}

void attribute_container_remove_attrs(struct device *classdev)
{
	struct attribute_container *cont = attribute_container_classdev_to_container(classdev);
	struct device_attribute **attrs = cont->attrs;
	if (!attrs && !cont->grp)
		return;
	if (cont->grp) {
		sysfs_remove_group(&classdev->kobj, cont->grp);
		return;
	}
	for (int i = 0; attrs[i]; i++)
		device_remove_file(classdev, attrs[i]);
}

void attribute_container_class_device_del(struct device *classdev)
{
	attribute_container_remove_attrs(classdev);
	device_del(classdev);
}

struct device *attribute_container_find_class_device(struct attribute_container *cont, struct device *dev)
{
	struct device *cdev = nullptr;
	struct internal_container *ic;
	struct klist_iter iter;
	klist_for_each_entry(ic, &cont->containers, node, &iter) {
		if (ic->classdev.parent == dev) {
			cdev = &ic->classdev;
			klist_iter_exit(&iter);
			break;
		}
	}
	return cdev;
}
