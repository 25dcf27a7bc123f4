/* Device classes: /sys/class directories, their attribute files, device walks and interfaces. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include "base.h"

#define to_class_attr(_attr) container_of(_attr, struct class_attribute, attr)

static struct kset *class_kset;

static ssize_t class_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct class_attribute *class_attr = to_class_attr(attr);
	struct subsys_private *cp = to_subsys_private(kobj);
	return class_attr->show ? class_attr->show(cp->class_, class_attr, buf) : -EIO;
}

static ssize_t class_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct class_attribute *class_attr = to_class_attr(attr);
	struct subsys_private *cp = to_subsys_private(kobj);
	return class_attr->store ? class_attr->store(cp->class_, class_attr, buf, count) : -EIO;
}

static void class_release(struct kobject *kobj)
{
	struct subsys_private *cp = to_subsys_private(kobj);
	struct class_ *cls = cp->class_;
	pr_debug("class '%s': release.\n", cls->name);
	if (cls->class_release)
		cls->class_release(cls);
	else
		pr_debug("class '%s' does not have a release() function, be careful\n", cls->name);
	kfree(cp);
}

static const struct kobj_ns_type_operations *class_child_ns_type(struct kobject *kobj)
{
	return to_subsys_private(kobj)->class_->ns_type;
}

static const struct sysfs_ops class_sysfs_ops = {
	.show = class_attr_show,
	.store = class_attr_store,
};

static const struct kobj_type class_ktype = {
	.release = class_release,
	.sysfs_ops = &class_sysfs_ops,
	.child_ns_type = class_child_ns_type,
};

int class_create_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns)
{
	if (!cls)
		return -EINVAL;
	return sysfs_create_file_ns(&cls->p->subsys.kobj, &attr->attr, ns);
}

void class_remove_file_ns(struct class_ *cls, const struct class_attribute *attr, const void *ns)
{
	if (cls)
		sysfs_remove_file_ns(&cls->p->subsys.kobj, &attr->attr, ns);
}

static void klist_class_dev_get(struct klist_node *n)
{
	get_device(container_of(n, struct device_private, knode_class)->device);
}

static void klist_class_dev_put(struct klist_node *n)
{
	put_device(container_of(n, struct device_private, knode_class)->device);
}

int class_register(struct class_ *cls)
{
	pr_debug("device class '%s': registering\n", cls->name);
	struct subsys_private *cp = (struct subsys_private *)kzalloc(sizeof(*cp), GFP_KERNEL);
	if (!cp)
		return -ENOMEM;
	klist_init(&cp->klist_devices, klist_class_dev_get, klist_class_dev_put);
	INIT_LIST_HEAD(&cp->interfaces);
	kset_init(&cp->glue_dirs);
	mutex_init(&cp->mutex);
	int error = kobject_set_name(&cp->subsys.kobj, "%s", cls->name);
	if (error) {
		kfree(cp);
		return error;
	}
	if (!cls->dev_kobj)
		cls->dev_kobj = sysfs_dev_char_kobj;
	cp->subsys.kobj.kset = class_kset;
	cp->subsys.kobj.ktype = &class_ktype;
	cp->class_ = cls;
	cls->p = cp;
	error = kset_register(&cp->subsys);
	if (error) {
		kfree_const(cp->subsys.kobj.name);
		kfree(cp);
		cls->p = nullptr;
		return error;
	}
	error = sysfs_create_groups(&cls->p->subsys.kobj, cls->class_groups);
	if (error) {
		kset_unregister(&cp->subsys);
		return error;
	}
	return 0;
}

void class_unregister(struct class_ *cls)
{
	pr_debug("device class '%s': unregistering\n", cls->name);
	sysfs_remove_groups(&cls->p->subsys.kobj, cls->class_groups);
	kset_unregister(&cls->p->subsys);
}

static void class_create_release(struct class_ *cls)
{
	pr_debug("%s called for %s\n", __func__, cls->name);
	kfree(cls);
}

struct class_ *class_create(struct module *owner, const char *name)
{
	struct class_ *cls = (struct class_ *)kzalloc(sizeof(*cls), GFP_KERNEL);
	if (!cls)
		return (struct class_ *)ERR_PTR(-ENOMEM);
	cls->name = name;
	cls->owner = owner;
	cls->class_release = class_create_release;
	int retval = class_register(cls);
	if (retval) {
		kfree(cls);
		return (struct class_ *)ERR_PTR(retval);
	}
	return cls;
}

void class_destroy(struct class_ *cls)
{
	if (IS_ERR_OR_NULL(cls))
		return;
	class_unregister(cls);
}

struct kobject *class_to_dev_kobj(struct class_ *cls)
{
	return cls->dev_kobj;
}

void class_dev_iter_init(struct class_dev_iter *iter, struct class_ *cls, struct device *start,
			 const struct device_type *type)
{
	struct klist_node *start_knode = start ? &start->p->knode_class : nullptr;
	klist_iter_init_node(&cls->p->klist_devices, &iter->ki, start_knode);
	iter->type = type;
}

struct device *class_dev_iter_next(struct class_dev_iter *iter)
{
	for (;;) {
		struct klist_node *knode = klist_next(&iter->ki);
		if (!knode)
			return nullptr;
		struct device *dev = container_of(knode, struct device_private, knode_class)->device;
		if (!iter->type || iter->type == dev->type)
			return dev;
	}
}

void class_dev_iter_exit(struct class_dev_iter *iter)
{
	klist_iter_exit(&iter->ki);
}

int class_for_each_device(struct class_ *cls, struct device *start, void *data,
			  int (*fn)(struct device *, void *))
{
	if (!cls)
		return -EINVAL;
	if (!cls->p) {
		WARN(1, "%s called for class '%s' before it was initialized", __func__, cls->name);
		return -EINVAL;
	}
	struct class_dev_iter iter;
	struct device *dev;
	int error = 0;
	class_dev_iter_init(&iter, cls, start, nullptr);
	while ((dev = class_dev_iter_next(&iter))) {
		error = fn(dev, data);
		if (error)
			break;
	}
	class_dev_iter_exit(&iter);
	return error;
}

struct device *class_find_device(struct class_ *cls, struct device *start, const void *data,
				 int (*match)(struct device *, const void *))
{
	if (!cls)
		return nullptr;
	if (!cls->p) {
		WARN(1, "%s called for class '%s' before it was initialized", __func__, cls->name);
		return nullptr;
	}
	struct class_dev_iter iter;
	struct device *dev;
	class_dev_iter_init(&iter, cls, start, nullptr);
	while ((dev = class_dev_iter_next(&iter))) {
		if (match(dev, data)) {
			get_device(dev);
			break;
		}
	}
	class_dev_iter_exit(&iter);
	return dev;
}

int class_interface_register(struct class_interface *class_intf)
{
	if (!class_intf || !class_intf->class_)
		return -ENODEV;
	struct class_ *parent = class_intf->class_;
	struct class_dev_iter iter;
	struct device *dev;
	mutex_lock(&parent->p->mutex);
	list_add_tail(&class_intf->node, &parent->p->interfaces);
	if (class_intf->add_dev) {
		class_dev_iter_init(&iter, parent, nullptr, nullptr);
		while ((dev = class_dev_iter_next(&iter)))
			class_intf->add_dev(dev, class_intf);
		class_dev_iter_exit(&iter);
	}
	mutex_unlock(&parent->p->mutex);
	return 0;
}

void class_interface_unregister(struct class_interface *class_intf)
{
	struct class_ *parent = class_intf->class_;
	struct class_dev_iter iter;
	struct device *dev;
	if (!parent)
		return;
	mutex_lock(&parent->p->mutex);
	list_del_init(&class_intf->node);
	if (class_intf->remove_dev) {
		class_dev_iter_init(&iter, parent, nullptr, nullptr);
		while ((dev = class_dev_iter_next(&iter)))
			class_intf->remove_dev(dev, class_intf);
		class_dev_iter_exit(&iter);
	}
	mutex_unlock(&parent->p->mutex);
}

int __init classes_init(void)
{
	class_kset = kset_create_and_add("class", nullptr, nullptr);
	if (!class_kset)
		return -ENOMEM;
	return 0;
}
