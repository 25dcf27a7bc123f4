/*
 * The device core: initialisation, registration and release of devices, the /sys/devices set
 * with its uevent keys, the /sys/dev link directories, attribute files, device_create and the
 * device messages.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/kstrtox.h>
#include <quarn/property.h>
#include "base.h"

struct kset *devices_kset;
struct kobject *dev_kobj;
struct kobject *sysfs_dev_char_kobj;
struct kobject *sysfs_dev_block_kobj;
static DEFINE_MUTEX(device_hotplug_lock);
static DEFINE_MUTEX(gdp_mutex);

/* --- messages ----------------------------------------------------------------------------------- */

const char *dev_driver_string(const struct device *dev)
{
	struct device_driver *drv = READ_ONCE(dev->driver);
	return drv ? drv->name : dev->bus ? dev->bus->name : dev->class_ ? dev->class_->name : "";
}

static void dev_vprintk(const char *level, const struct device *dev, const char *fmt, va_list args)
{
	char buf[256];
	vscnprintf(buf, sizeof(buf), fmt, args);
	if (dev)
		printk("%s%s %s: %s", level, dev_driver_string(dev), dev_name(dev), buf);
	else
		printk("%s(NULL device *): %s", level, buf);
}

void dev_printk(const char *level, const struct device *dev, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	dev_vprintk(level, dev, fmt, args);
	va_end(args);
}

#define DEFINE_DEV_PRINTK(func, kern_level)                                      \
	void func(const struct device *dev, const char *fmt, ...)               \
	{                                                                       \
		va_list args;                                                   \
		va_start(args, fmt);                                            \
		dev_vprintk(kern_level, dev, fmt, args);                        \
		va_end(args);                                                   \
	}

DEFINE_DEV_PRINTK(_dev_emerg, KERN_EMERG)
DEFINE_DEV_PRINTK(_dev_alert, KERN_ALERT)
DEFINE_DEV_PRINTK(_dev_crit, KERN_CRIT)
DEFINE_DEV_PRINTK(_dev_err, KERN_ERR)
DEFINE_DEV_PRINTK(_dev_warn, KERN_WARNING)
DEFINE_DEV_PRINTK(_dev_notice, KERN_NOTICE)
DEFINE_DEV_PRINTK(_dev_info, KERN_INFO)

int dev_err_probe(const struct device *dev, int err, const char *fmt, ...)
{
	char buf[256];
	va_list args;
	va_start(args, fmt);
	vscnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	if (err != -EPROBE_DEFER)
		dev_err(dev, "error %d: %s", err, buf);
	return err;
}

/* --- hot-plug lock ------------------------------------------------------------------------------- */

void lock_device_hotplug(void)
{
	mutex_lock(&device_hotplug_lock);
}

void unlock_device_hotplug(void)
{
	mutex_unlock(&device_hotplug_lock);
}

int lock_device_hotplug_sysfs(void)
{
	/* Writers wait for the lock: there is no system-call restart to retry through. */
	mutex_lock(&device_hotplug_lock);
	return 0;
}

/* --- attributes ---------------------------------------------------------------------------------- */

static ssize_t dev_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct device_attribute *dev_attr = container_of(attr, struct device_attribute, attr);
	struct device *dev = kobj_to_dev(kobj);
	ssize_t ret = -EIO;
	if (dev_attr->show)
		ret = dev_attr->show(dev, dev_attr, buf);
	if (ret >= (ssize_t)PAGE_SIZE)
		printk("dev_attr_show: %pS returned bad count\n", (void *)dev_attr->show);
	return ret;
}

static ssize_t dev_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct device_attribute *dev_attr = container_of(attr, struct device_attribute, attr);
	struct device *dev = kobj_to_dev(kobj);
	if (dev_attr->store)
		return dev_attr->store(dev, dev_attr, buf, count);
	return -EIO;
}

static const struct sysfs_ops dev_sysfs_ops = {
	.show = dev_attr_show,
	.store = dev_attr_store,
};

#define to_ext_attr(x) container_of(x, struct dev_ext_attribute, attr)

ssize_t device_store_ulong(struct device *dev, struct device_attribute *attr, const char *buf, size_t size)
{
	struct dev_ext_attribute *ea = to_ext_attr(attr);
	unsigned long new_val;
	int ret = kstrtoul(buf, 0, &new_val);
	if (ret)
		return ret;
	*(unsigned long *)(ea->var) = new_val;
	return size;
}

ssize_t device_show_ulong(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct dev_ext_attribute *ea = to_ext_attr(attr);
	return sysfs_emit(buf, "%lx\n", *(unsigned long *)(ea->var));
}

ssize_t device_store_int(struct device *dev, struct device_attribute *attr, const char *buf, size_t size)
{
	struct dev_ext_attribute *ea = to_ext_attr(attr);
	int new_val;
	int ret = kstrtoint(buf, 0, &new_val);
	if (ret)
		return ret;
	*(int *)(ea->var) = new_val;
	return size;
}

ssize_t device_show_int(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct dev_ext_attribute *ea = to_ext_attr(attr);
	return sysfs_emit(buf, "%d\n", *(int *)(ea->var));
}

ssize_t device_store_bool(struct device *dev, struct device_attribute *attr, const char *buf, size_t size)
{
	struct dev_ext_attribute *ea = to_ext_attr(attr);
	if (kstrtobool(buf, (bool *)ea->var) < 0)
		return -EINVAL;
	return size;
}

ssize_t device_show_bool(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct dev_ext_attribute *ea = to_ext_attr(attr);
	return sysfs_emit(buf, "%d\n", *(bool *)(ea->var));
}

/* --- release ------------------------------------------------------------------------------------- */

static void device_release(struct kobject *kobj)
{
	struct device *dev = kobj_to_dev(kobj);
	struct device_private *p = dev->p;
	devres_release_all(dev);
	if (dev->release)
		dev->release(dev);
	else if (dev->type && dev->type->release)
		dev->type->release(dev);
	else if (dev->class_ && dev->class_->dev_release)
		dev->class_->dev_release(dev);
	else
		WARN(1, KERN_ERR "Device '%s' does not have a release() function, it is broken and must be fixed.\n",
		     dev_name(dev));
	kfree(p);
}

static const void *device_namespace(struct kobject *kobj)
{
	struct device *dev = kobj_to_dev(kobj);
	if (dev->class_ && dev->class_->ns_type && dev->class_->namespace_)
		return dev->class_->namespace_(dev);
	return nullptr;
}

static void device_get_ownership(struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
	struct device *dev = kobj_to_dev(kobj);
	if (dev->class_ && dev->class_->get_ownership)
		dev->class_->get_ownership(dev, uid, gid);
}

static const struct kobj_type device_ktype = {
	.release = device_release,
	.sysfs_ops = &dev_sysfs_ops,
	.namespace_ = device_namespace,
	.get_ownership = device_get_ownership,
};

/* --- uevents ------------------------------------------------------------------------------------- */

static int dev_uevent_filter(struct kset *kset, struct kobject *kobj)
{
	if (kobj->ktype == &device_ktype) {
		struct device *dev = kobj_to_dev(kobj);
		if (dev->bus)
			return 1;
		if (dev->class_)
			return 1;
	}
	return 0;
}

static const char *dev_uevent_name(struct kset *kset, struct kobject *kobj)
{
	struct device *dev = kobj_to_dev(kobj);
	if (dev->bus)
		return dev->bus->name;
	if (dev->class_)
		return dev->class_->name;
	return nullptr;
}

char *device_get_devnode(struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid, const char **tmp)
{
	*tmp = nullptr;
	if (dev->type && dev->type->devnode) {
		char *s = dev->type->devnode(dev, mode, uid, gid);
		if (s)
			return (char *)(*tmp = s);
	}
	if (dev->class_ && dev->class_->devnode) {
		char *s = dev->class_->devnode(dev, mode);
		if (s)
			return (char *)(*tmp = s);
	}
	if (strchr(dev_name(dev), '!') == nullptr)
		return (char *)dev_name(dev);
	char *s = kstrdup(dev_name(dev), GFP_KERNEL);
	if (!s)
		return nullptr;
	for (char *c = s; (c = strchr(c, '!'));)
		*c = '/';
	*tmp = s;
	return s;
}

static int dev_uevent(struct kset *kset, struct kobject *kobj, struct kobj_uevent_env *env)
{
	struct device *dev = kobj_to_dev(kobj);
	int retval = 0;
	if (MAJOR(dev->devt)) {
		const char *tmp;
		const char *name;
		umode_t mode = 0;
		kuid_t uid = GLOBAL_ROOT_UID;
		kgid_t gid = GLOBAL_ROOT_GID;
		add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt));
		add_uevent_var(env, "MINOR=%u", MINOR(dev->devt));
		name = device_get_devnode(dev, &mode, &uid, &gid, &tmp);
		if (name) {
			add_uevent_var(env, "DEVNAME=%s", name);
			if (mode)
				add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
			if (!uid_eq(uid, GLOBAL_ROOT_UID))
				add_uevent_var(env, "DEVUID=%u", __kuid_val(uid));
			if (!gid_eq(gid, GLOBAL_ROOT_GID))
				add_uevent_var(env, "DEVGID=%u", __kgid_val(gid));
			kfree(tmp);
		}
	}
	if (dev->type && dev->type->name)
		add_uevent_var(env, "DEVTYPE=%s", dev->type->name);
	if (dev->driver)
		add_uevent_var(env, "DRIVER=%s", dev->driver->name);
	if (dev->bus && dev->bus->uevent) {
		retval = dev->bus->uevent(dev, env);
		if (retval)
			pr_debug("device: '%s': %s: bus uevent() returned %d\n", dev_name(dev), __func__, retval);
	}
	if (dev->class_ && dev->class_->dev_uevent) {
		retval = dev->class_->dev_uevent(dev, env);
		if (retval)
			pr_debug("device: '%s': %s: class uevent() returned %d\n", dev_name(dev), __func__, retval);
	}
	if (dev->type && dev->type->uevent) {
		retval = dev->type->uevent(dev, env);
		if (retval)
			pr_debug("device: '%s': %s: dev_type uevent() returned %d\n", dev_name(dev), __func__, retval);
	}
	return retval;
}

static const struct kset_uevent_ops device_uevent_ops = {
	.filter = dev_uevent_filter,
	.name = dev_uevent_name,
	.uevent = dev_uevent,
};

int dev_uevent_keys(struct device *dev, struct kobj_uevent_env *env)
{
	struct kobject *top_kobj = &dev->kobj;
	while (!top_kobj->kset && top_kobj->parent)
		top_kobj = top_kobj->parent;
	if (!top_kobj->kset)
		return 0;
	struct kset *kset = top_kobj->kset;
	if (!kset->uevent_ops || !kset->uevent_ops->uevent)
		return 0;
	if (kset->uevent_ops->filter && !kset->uevent_ops->filter(kset, &dev->kobj))
		return 0;
	return kset->uevent_ops->uevent(kset, &dev->kobj, env);
}

static ssize_t uevent_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct kobj_uevent_env *env = (struct kobj_uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
	if (!env)
		return -ENOMEM;
	/* Devices are locked against removal only through the caller's active reference. */
	dev_uevent_keys(dev, env);
	size_t count = 0;
	for (int i = 0; i < env->envp_idx; i++)
		count += sysfs_emit_at(buf, (int)count, "%s\n", env->envp[i]);
	kfree(env);
	return (ssize_t)count;
}

static ssize_t uevent_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	int rc = kobject_synth_uevent(&dev->kobj, buf, count);
	if (rc)
		dev_err(dev, "uevent: failed to send synthetic uevent\n");
	return count;
}
static DEVICE_ATTR_RW(uevent);

static ssize_t online_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	device_lock(dev);
	bool val = !dev->offline;
	device_unlock(dev);
	return sysfs_emit(buf, "%u\n", val);
}

static ssize_t online_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	bool val;
	int ret = kstrtobool(buf, &val);
	if (ret < 0)
		return ret;
	ret = lock_device_hotplug_sysfs();
	if (ret)
		return ret;
	ret = val ? device_online(dev) : device_offline(dev);
	unlock_device_hotplug();
	return ret < 0 ? ret : (ssize_t)count;
}
static DEVICE_ATTR_RW(online);

static ssize_t dev_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}
static DEVICE_ATTR_RO(dev);

int device_create_file(struct device *dev, const struct device_attribute *attr)
{
	int error = 0;
	if (dev) {
		WARN(((attr->attr.mode & S_IWUGO) && !attr->store),
		     "Attribute %s: write permission without 'store'\n", attr->attr.name);
		WARN(((attr->attr.mode & S_IRUGO) && !attr->show),
		     "Attribute %s: read permission without 'show'\n", attr->attr.name);
		error = sysfs_create_file(&dev->kobj, &attr->attr);
	}
	return error;
}

void device_remove_file(struct device *dev, const struct device_attribute *attr)
{
	if (dev)
		sysfs_remove_file(&dev->kobj, &attr->attr);
}

bool device_remove_file_self(struct device *dev, const struct device_attribute *attr)
{
	return dev ? sysfs_remove_file_self(&dev->kobj, &attr->attr) : false;
}

int device_create_bin_file(struct device *dev, const struct bin_attribute *attr)
{
	return dev ? sysfs_create_bin_file(&dev->kobj, attr) : -EINVAL;
}

void device_remove_bin_file(struct device *dev, const struct bin_attribute *attr)
{
	if (dev)
		sysfs_remove_bin_file(&dev->kobj, attr);
}

int device_add_groups(struct device *dev, const struct attribute_group **groups)
{
	return sysfs_create_groups(&dev->kobj, groups);
}

void device_remove_groups(struct device *dev, const struct attribute_group **groups)
{
	sysfs_remove_groups(&dev->kobj, groups);
}

int device_add_group(struct device *dev, const struct attribute_group *grp)
{
	const struct attribute_group *groups[] = { grp, nullptr };
	return device_add_groups(dev, groups);
}

void device_remove_group(struct device *dev, const struct attribute_group *grp)
{
	const struct attribute_group *groups[] = { grp, nullptr };
	device_remove_groups(dev, groups);
}

static bool device_supports_offline(struct device *dev)
{
	return dev->bus && dev->bus->offline && dev->bus->online;
}

static int device_add_attrs(struct device *dev)
{
	struct class_ *cls = dev->class_;
	const struct device_type *type = dev->type;
	int error;
	if (cls) {
		error = device_add_groups(dev, cls->dev_groups);
		if (error)
			return error;
	}
	if (type) {
		error = device_add_groups(dev, type->groups);
		if (error)
			goto err_remove_class_groups;
	}
	error = device_add_groups(dev, dev->groups);
	if (error)
		goto err_remove_type_groups;
	if (device_supports_offline(dev) && !dev->offline_disabled) {
		error = device_create_file(dev, &dev_attr_online);
		if (error)
			goto err_remove_dev_groups;
	}
	return 0;
err_remove_dev_groups:
	device_remove_groups(dev, dev->groups);
err_remove_type_groups:
	if (type)
		device_remove_groups(dev, type->groups);
err_remove_class_groups:
	if (cls)
		device_remove_groups(dev, cls->dev_groups);
	return error;
}

static void device_remove_attrs(struct device *dev)
{
	device_remove_file(dev, &dev_attr_online);
	device_remove_groups(dev, dev->groups);
	if (dev->type)
		device_remove_groups(dev, dev->type->groups);
	if (dev->class_)
		device_remove_groups(dev, dev->class_->dev_groups);
}

/* --- registration -------------------------------------------------------------------------------- */

static void klist_children_get(struct klist_node *n)
{
	struct device_private *p = container_of(n, struct device_private, knode_parent);
	get_device(p->device);
}

static void klist_children_put(struct klist_node *n)
{
	struct device_private *p = container_of(n, struct device_private, knode_parent);
	put_device(p->device);
}

void device_initialize(struct device *dev)
{
	dev->kobj.kset = devices_kset;
	kobject_init(&dev->kobj, &device_ktype);
	INIT_LIST_HEAD(&dev->dma_pools);
	mutex_init(&dev->mutex);
	spin_lock_init(&dev->devres_lock);
	INIT_LIST_HEAD(&dev->devres_head);
	raw_spin_lock_init(&dev->msi_lock);
	INIT_LIST_HEAD(&dev->msi_list);
	INIT_LIST_HEAD(&dev->links.consumers);
	INIT_LIST_HEAD(&dev->links.suppliers);
	dev->links.status = DL_DEV_NO_DRIVER;
	dev->numa_node = -1;
}

int dev_set_name(struct device *dev, const char *fmt, ...)
{
	va_list vargs;
	va_start(vargs, fmt);
	int err = kobject_set_name_vargs(&dev->kobj, fmt, vargs);
	va_end(vargs);
	return err;
}

int device_private_init(struct device *dev)
{
	dev->p = (struct device_private *)kzalloc(sizeof(*dev->p), GFP_KERNEL);
	if (!dev->p)
		return -ENOMEM;
	dev->p->device = dev;
	klist_init(&dev->p->klist_children, klist_children_get, klist_children_put);
	INIT_LIST_HEAD(&dev->p->deferred_probe);
	return 0;
}

static struct kobject *virtual_dir;

struct kobject *virtual_device_parent(struct device *dev)
{
	mutex_lock(&gdp_mutex);
	if (!virtual_dir)
		virtual_dir = kobject_create_and_add("virtual", &devices_kset->kobj);
	mutex_unlock(&gdp_mutex);
	return virtual_dir;
}

/* Glue directories keep class devices apart under a parent of another subsystem. */
struct class_dir {
	struct kobject kobj;
	struct class_ *class_;
};

static void class_dir_release(struct kobject *kobj)
{
	kfree(container_of(kobj, struct class_dir, kobj));
}

static const struct kobj_ns_type_operations *class_dir_child_ns_type(struct kobject *kobj)
{
	return container_of(kobj, struct class_dir, kobj)->class_->ns_type;
}

static const struct kobj_type class_dir_ktype = {
	.release = class_dir_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.child_ns_type = class_dir_child_ns_type,
};

static struct kobject *class_dir_create_and_add(struct class_ *cls, struct kobject *parent_kobj)
{
	struct class_dir *dir = (struct class_dir *)kzalloc(sizeof(*dir), GFP_KERNEL);
	if (!dir)
		return (struct kobject *)ERR_PTR(-ENOMEM);
	dir->class_ = cls;
	kobject_init(&dir->kobj, &class_dir_ktype);
	dir->kobj.kset = &cls->p->glue_dirs;
	int retval = kobject_add(&dir->kobj, parent_kobj, "%s", cls->name);
	if (retval < 0) {
		kobject_put(&dir->kobj);
		return (struct kobject *)ERR_PTR(retval);
	}
	return &dir->kobj;
}

static struct kobject *get_device_parent(struct device *dev, struct device *parent)
{
	if (dev->class_) {
		struct kobject *kobj = nullptr;
		struct kobject *parent_kobj;
		struct kobject *k;
		/* Without a parent the class's glue directory sits in /sys/devices/virtual. */
		if (!parent)
			parent_kobj = virtual_device_parent(dev);
		else if (parent->class_ && !dev->class_->ns_type)
			return &parent->kobj;
		else
			parent_kobj = &parent->kobj;
		mutex_lock(&gdp_mutex);
		spin_lock(&dev->class_->p->glue_dirs.list_lock);
		list_for_each_entry(k, &dev->class_->p->glue_dirs.list, entry)
			if (k->parent == parent_kobj) {
				kobj = kobject_get(k);
				break;
			}
		spin_unlock(&dev->class_->p->glue_dirs.list_lock);
		if (kobj) {
			mutex_unlock(&gdp_mutex);
			return kobj;
		}
		k = class_dir_create_and_add(dev->class_, parent_kobj);
		mutex_unlock(&gdp_mutex);
		return k;
	}
	if (!parent && dev->bus && dev->bus->dev_root)
		return &dev->bus->dev_root->kobj;
	if (parent)
		return &parent->kobj;
	return nullptr;
}

static bool live_in_glue_dir(struct kobject *kobj, struct device *dev)
{
	return kobj && dev->class_ && kobj->kset == &dev->class_->p->glue_dirs;
}

static struct kobject *get_glue_dir(struct device *dev)
{
	return dev->kobj.parent;
}

static void cleanup_glue_dir(struct device *dev, struct kobject *glue_dir)
{
	if (!live_in_glue_dir(glue_dir, dev))
		return;
	mutex_lock(&gdp_mutex);
	/* The glue directory goes when its last child (the device's directory) has gone. */
	if (glue_dir->sd && RB_EMPTY_ROOT(&glue_dir->sd->dir.children) && kref_read(&glue_dir->kref) == 1)
		kobject_del(glue_dir);
	kobject_put(glue_dir);
	mutex_unlock(&gdp_mutex);
}

static int device_add_class_symlinks(struct device *dev)
{
	int error;
	if (!dev->class_)
		return 0;
	error = sysfs_create_link(&dev->kobj, &dev->class_->p->subsys.kobj, "subsystem");
	if (error)
		return error;
	if (dev->parent) {
		error = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
		if (error)
			goto out_subsys;
	}
	error = sysfs_create_link(&dev->class_->p->subsys.kobj, &dev->kobj, dev_name(dev));
	if (error)
		goto out_device;
	return 0;
out_device:
	sysfs_remove_link(&dev->kobj, "device");
out_subsys:
	sysfs_remove_link(&dev->kobj, "subsystem");
	return error;
}

static void device_remove_class_symlinks(struct device *dev)
{
	if (!dev->class_)
		return;
	if (dev->parent)
		sysfs_remove_link(&dev->kobj, "device");
	sysfs_remove_link(&dev->kobj, "subsystem");
	sysfs_delete_link(&dev->class_->p->subsys.kobj, &dev->kobj, dev_name(dev));
}

static struct kobject *device_to_dev_kobj(struct device *dev)
{
	if (dev->class_)
		return dev->class_->dev_kobj;
	return sysfs_dev_char_kobj;
}

static int device_create_sys_dev_entry(struct device *dev)
{
	struct kobject *kobj = device_to_dev_kobj(dev);
	char devt_str[15];
	if (!kobj)
		return 0;
	snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
	return sysfs_create_link(kobj, &dev->kobj, devt_str);
}

static void device_remove_sys_dev_entry(struct device *dev)
{
	struct kobject *kobj = device_to_dev_kobj(dev);
	char devt_str[15];
	if (kobj) {
		snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
		sysfs_remove_link(kobj, devt_str);
	}
}

int device_add(struct device *dev)
{
	struct device *parent;
	struct kobject *kobj;
	struct class_interface *class_intf;
	int error = -EINVAL;
	struct kobject *glue_dir = nullptr;

	dev = get_device(dev);
	if (!dev)
		goto done;
	if (!dev->p) {
		error = device_private_init(dev);
		if (error)
			goto done;
	}
	if (dev->init_name) {
		error = dev_set_name(dev, "%s", dev->init_name);
		dev->init_name = nullptr;
	} else if (dev->bus && dev->bus->dev_name && !kobject_name(&dev->kobj)) {
		error = dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
	}
	if (!dev_name(dev) || !dev_name(dev)[0]) {
		error = -EINVAL;
		goto name_error;
	}
	pr_debug("device: '%s': %s\n", dev_name(dev), __func__);

	parent = get_device(dev->parent);
	kobj = get_device_parent(dev, parent);
	if (IS_ERR(kobj)) {
		error = (int)PTR_ERR(kobj);
		goto parent_error;
	}
	if (kobj)
		dev->kobj.parent = kobj;
	if (parent && (dev_to_node(dev) == -1))
		set_dev_node(dev, dev_to_node(parent));

	error = kobject_add(&dev->kobj, dev->kobj.parent, nullptr);
	if (error) {
		glue_dir = get_glue_dir(dev);
		goto Error;
	}
	software_node_notify(dev, KOBJ_ADD);
	error = device_create_file(dev, &dev_attr_uevent);
	if (error)
		goto attrError;
	error = device_add_class_symlinks(dev);
	if (error)
		goto SymlinkError;
	error = device_add_attrs(dev);
	if (error)
		goto AttrsError;
	error = bus_add_device(dev);
	if (error)
		goto BusError;
	if (MAJOR(dev->devt)) {
		error = device_create_file(dev, &dev_attr_dev);
		if (error)
			goto DevAttrError;
		error = device_create_sys_dev_entry(dev);
		if (error)
			goto SysEntryError;
		devtmpfs_create_node(dev);
	}
	if (dev->bus)
		blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_ADD_DEVICE, dev);
	kobject_uevent(&dev->kobj, KOBJ_ADD);
	bus_probe_device(dev);
	if (parent)
		klist_add_tail(&dev->p->knode_parent, &parent->p->klist_children);
	if (dev->class_) {
		mutex_lock(&dev->class_->p->mutex);
		klist_add_tail(&dev->p->knode_class, &dev->class_->p->klist_devices);
		list_for_each_entry(class_intf, &dev->class_->p->interfaces, node)
			if (class_intf->add_dev)
				class_intf->add_dev(dev, class_intf);
		mutex_unlock(&dev->class_->p->mutex);
	}
done:
	put_device(dev);
	return error;
SysEntryError:
	device_remove_file(dev, &dev_attr_dev);
DevAttrError:
	bus_remove_device(dev);
BusError:
	device_remove_attrs(dev);
AttrsError:
	device_remove_class_symlinks(dev);
SymlinkError:
	device_remove_file(dev, &dev_attr_uevent);
attrError:
	software_node_notify(dev, KOBJ_REMOVE);
	kobject_uevent(&dev->kobj, KOBJ_REMOVE);
	glue_dir = get_glue_dir(dev);
	kobject_del(&dev->kobj);
Error:
	cleanup_glue_dir(dev, glue_dir);
parent_error:
	put_device(parent);
name_error:
	kfree(dev->p);
	dev->p = nullptr;
	goto done;
}

int device_register(struct device *dev)
{
	device_initialize(dev);
	return device_add(dev);
}

struct device *get_device(struct device *dev)
{
	return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr;
}

void put_device(struct device *dev)
{
	if (dev)
		kobject_put(&dev->kobj);
}

void device_del(struct device *dev)
{
	struct device *parent = dev->parent;
	struct kobject *glue_dir = nullptr;
	struct class_interface *class_intf;

	device_lock(dev);
	dev->p->dead = true;
	device_unlock(dev);

	if (dev->bus)
		blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_DEL_DEVICE, dev);
	if (parent)
		klist_del(&dev->p->knode_parent);
	if (MAJOR(dev->devt)) {
		devtmpfs_delete_node(dev);
		device_remove_sys_dev_entry(dev);
		device_remove_file(dev, &dev_attr_dev);
	}
	if (dev->class_) {
		device_remove_class_symlinks(dev);
		mutex_lock(&dev->class_->p->mutex);
		list_for_each_entry(class_intf, &dev->class_->p->interfaces, node)
			if (class_intf->remove_dev)
				class_intf->remove_dev(dev, class_intf);
		klist_del(&dev->p->knode_class);
		mutex_unlock(&dev->class_->p->mutex);
	}
	device_remove_file(dev, &dev_attr_uevent);
	device_remove_attrs(dev);
	bus_remove_device(dev);
	device_links_purge(dev);
	software_node_notify(dev, KOBJ_REMOVE);
	driver_deferred_probe_del(dev);
	devres_release_all(dev);
	if (dev->bus)
		blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_REMOVED_DEVICE, dev);
	kobject_uevent(&dev->kobj, KOBJ_REMOVE);
	glue_dir = get_glue_dir(dev);
	kobject_del(&dev->kobj);
	cleanup_glue_dir(dev, glue_dir);
	put_device(parent);
}

void device_unregister(struct device *dev)
{
	pr_debug("device: '%s': %s\n", dev_name(dev), __func__);
	device_del(dev);
	put_device(dev);
}

static struct device *prev_device(struct klist_iter *i)
{
	struct klist_node *n = klist_prev(i);
	return n ? container_of(n, struct device_private, knode_parent)->device : nullptr;
}

static struct device *next_device(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);
	return n ? container_of(n, struct device_private, knode_parent)->device : nullptr;
}

int device_for_each_child(struct device *parent, void *data, int (*fn)(struct device *dev, void *data))
{
	struct klist_iter i;
	struct device *child;
	int error = 0;
	if (!parent->p)
		return 0;
	klist_iter_init(&parent->p->klist_children, &i);
	while (!error && (child = next_device(&i)))
		error = fn(child, data);
	klist_iter_exit(&i);
	return error;
}

int device_for_each_child_reverse(struct device *parent, void *data, int (*fn)(struct device *dev, void *data))
{
	struct klist_iter i;
	struct device *child;
	int error = 0;
	if (!parent->p)
		return 0;
	klist_iter_init(&parent->p->klist_children, &i);
	while ((child = prev_device(&i)) && !error)
		error = fn(child, data);
	klist_iter_exit(&i);
	return error;
}

struct device *device_find_child(struct device *parent, void *data, int (*match)(struct device *dev, void *data))
{
	struct klist_iter i;
	struct device *child;
	if (!parent || !parent->p)
		return nullptr;
	klist_iter_init(&parent->p->klist_children, &i);
	while ((child = next_device(&i)))
		if (match(child, data) && get_device(child))
			break;
	klist_iter_exit(&i);
	return child;
}

static int match_name(struct device *dev, void *data)
{
	return sysfs_streq(dev_name(dev), (const char *)data);
}

struct device *device_find_child_by_name(struct device *parent, const char *name)
{
	return device_find_child(parent, (void *)name, match_name);
}

int device_match_name(struct device *dev, const void *name)
{
	return sysfs_streq(dev_name(dev), (const char *)name);
}

int device_match_devt(struct device *dev, const void *pdevt)
{
	return dev->devt == *(const dev_t *)pdevt;
}

/* --- root devices and device_create ------------------------------------------------------------- */

struct root_device {
	struct device dev;
	struct module *owner;
};

static void root_device_release(struct device *dev)
{
	kfree(container_of(dev, struct root_device, dev));
}

struct device *__root_device_register(const char *name, struct module *owner)
{
	struct root_device *root = (struct root_device *)kzalloc(sizeof(*root), GFP_KERNEL);
	if (!root)
		return (struct device *)ERR_PTR(-ENOMEM);
	int err = dev_set_name(&root->dev, "%s", name);
	if (err) {
		kfree(root);
		return (struct device *)ERR_PTR(err);
	}
	root->dev.release = root_device_release;
	err = device_register(&root->dev);
	if (err) {
		put_device(&root->dev);
		return (struct device *)ERR_PTR(err);
	}
	root->owner = owner;
	return &root->dev;
}

void root_device_unregister(struct device *dev)
{
	device_unregister(dev);
}

static void device_create_release(struct device *dev)
{
	kfree(dev);
}

static struct device *device_create_groups_vargs(struct class_ *cls, struct device *parent, dev_t devt,
						 void *drvdata, const struct attribute_group **groups,
						 const char *fmt, va_list args)
{
	if (IS_ERR_OR_NULL(cls))
		return (struct device *)ERR_PTR(-ENODEV);
	struct device *dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);
	if (!dev)
		return (struct device *)ERR_PTR(-ENOMEM);
	device_initialize(dev);
	dev->devt = devt;
	dev->class_ = cls;
	dev->parent = parent;
	dev->groups = groups;
	dev->release = device_create_release;
	dev_set_drvdata(dev, drvdata);
	int retval = kobject_set_name_vargs(&dev->kobj, fmt, args);
	if (!retval)
		retval = device_add(dev);
	if (retval) {
		put_device(dev);
		return (struct device *)ERR_PTR(retval);
	}
	return dev;
}

struct device *device_create(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
			     const char *fmt, ...)
{
	va_list vargs;
	va_start(vargs, fmt);
	struct device *dev = device_create_groups_vargs(cls, parent, devt, drvdata, nullptr, fmt, vargs);
	va_end(vargs);
	return dev;
}

struct device *device_create_with_groups(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
					 const struct attribute_group **groups, const char *fmt, ...)
{
	va_list vargs;
	va_start(vargs, fmt);
	struct device *dev = device_create_groups_vargs(cls, parent, devt, drvdata, groups, fmt, vargs);
	va_end(vargs);
	return dev;
}

void device_destroy(struct class_ *cls, dev_t devt)
{
	struct device *dev = class_find_device(cls, nullptr, &devt, device_match_devt);
	if (dev) {
		put_device(dev);
		device_unregister(dev);
	}
}

/* --- renaming, online state and shutdown -------------------------------------------------------- */

int device_rename(struct device *dev, const char *new_name)
{
	struct kobject *kobj = &dev->kobj;
	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	int error = 0;
	char *old_device_name = kstrdup(dev_name(dev), GFP_KERNEL);
	if (!old_device_name) {
		error = -ENOMEM;
		goto out;
	}
	if (dev->class_) {
		error = sysfs_rename_link_ns(&dev->class_->p->subsys.kobj, kobj, old_device_name, new_name,
					     kobject_namespace(kobj));
		if (error)
			goto out;
	}
	error = kobject_rename(kobj, new_name);
out:
	put_device(dev);
	kfree(old_device_name);
	return error;
}

int device_move(struct device *dev, struct device *new_parent, enum dpm_order dpm_order)
{
	int error;
	struct device *old_parent;
	struct kobject *new_parent_kobj;
	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	device_lock(dev);
	new_parent = get_device(new_parent);
	new_parent_kobj = get_device_parent(dev, new_parent);
	if (IS_ERR(new_parent_kobj)) {
		error = (int)PTR_ERR(new_parent_kobj);
		put_device(new_parent);
		goto out;
	}
	error = kobject_move(&dev->kobj, new_parent_kobj);
	if (error) {
		cleanup_glue_dir(dev, new_parent_kobj);
		put_device(new_parent);
		goto out;
	}
	old_parent = dev->parent;
	dev->parent = new_parent;
	if (old_parent)
		klist_remove(&dev->p->knode_parent);
	if (new_parent) {
		klist_add_tail(&dev->p->knode_parent, &new_parent->p->klist_children);
		set_dev_node(dev, dev_to_node(new_parent));
	}
	if (dev->class_) {
		sysfs_remove_link(&dev->kobj, "device");
		if (new_parent)
			error = sysfs_create_link(&dev->kobj, &new_parent->kobj, "device");
	}
	put_device(old_parent);
out:
	device_unlock(dev);
	put_device(dev);
	return error;
}

int device_change_owner(struct device *dev, kuid_t kuid, kgid_t kgid)
{
	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	int error = sysfs_change_owner(&dev->kobj, kuid, kgid);
	put_device(dev);
	return error;
}

static int device_check_offline(struct device *dev, void *data)
{
	int ret = device_for_each_child(dev, nullptr, device_check_offline);
	if (ret)
		return ret;
	return device_supports_offline(dev) && !dev->offline ? -EBUSY : 0;
}

int device_offline(struct device *dev)
{
	if (dev->offline_disabled)
		return -EPERM;
	int ret = device_for_each_child(dev, nullptr, device_check_offline);
	if (ret)
		return ret;
	device_lock(dev);
	if (device_supports_offline(dev)) {
		if (dev->offline) {
			ret = 1;
		} else {
			ret = dev->bus->offline(dev);
			if (!ret) {
				kobject_uevent(&dev->kobj, KOBJ_OFFLINE);
				dev->offline = true;
			}
		}
	}
	device_unlock(dev);
	return ret;
}

int device_online(struct device *dev)
{
	int ret = 0;
	device_lock(dev);
	if (device_supports_offline(dev)) {
		if (dev->offline) {
			ret = dev->bus->online(dev);
			if (!ret) {
				kobject_uevent(&dev->kobj, KOBJ_ONLINE);
				dev->offline = false;
			}
		} else {
			ret = 1;
		}
	}
	device_unlock(dev);
	return ret;
}

void device_shutdown(void)
{
	struct device *dev, *parent;
	wait_for_device_probe();
	device_block_probing();
	spin_lock(&devices_kset->list_lock);
	while (!list_empty(&devices_kset->list)) {
		dev = list_entry(devices_kset->list.prev, struct device, kobj.entry);
		parent = get_device(dev->parent);
		get_device(dev);
		list_del_init(&dev->kobj.entry);
		spin_unlock(&devices_kset->list_lock);
		if (parent)
			device_lock(parent);
		device_lock(dev);
		if (dev->class_ && dev->class_->shutdown_pre)
			dev->class_->shutdown_pre(dev);
		if (dev->bus && dev->bus->shutdown)
			dev->bus->shutdown(dev);
		else if (dev->driver && dev->driver->shutdown)
			dev->driver->shutdown(dev);
		device_unlock(dev);
		if (parent)
			device_unlock(parent);
		put_device(dev);
		put_device(parent);
		spin_lock(&devices_kset->list_lock);
	}
	spin_unlock(&devices_kset->list_lock);
}

int __init devices_init(void)
{
	devices_kset = kset_create_and_add("devices", &device_uevent_ops, nullptr);
	if (!devices_kset)
		return -ENOMEM;
	dev_kobj = kobject_create_and_add("dev", nullptr);
	if (!dev_kobj)
		goto dev_kobj_err;
	sysfs_dev_block_kobj = kobject_create_and_add("block", dev_kobj);
	if (!sysfs_dev_block_kobj)
		goto block_kobj_err;
	sysfs_dev_char_kobj = kobject_create_and_add("char", dev_kobj);
	if (!sysfs_dev_char_kobj)
		goto char_kobj_err;
	return 0;
char_kobj_err:
	kobject_put(sysfs_dev_block_kobj);
block_kobj_err:
	kobject_put(dev_kobj);
dev_kobj_err:
	kset_unregister(devices_kset);
	return -ENOMEM;
}
