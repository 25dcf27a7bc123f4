/*
 * /sys/module: a directory per module that has parameters (built-in code included, under the
 * module name before the first "." of the parameter, or "kernel"), with a "parameters" group
 * whose files read and write the parameters through their types under the parameter lock.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/moduleparam.h>
#include <quarn/kobject.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/printk.h>
#include <quarn/bug.h>

struct param_attribute {
	struct module_attribute mattr;
	const struct kernel_param *param;
};

struct module_param_attrs {
	unsigned int num;
	struct attribute_group grp;
	struct param_attribute attrs[];
};

#define to_param_attr(n) container_of(n, struct param_attribute, mattr)
#define to_module_attr(n) container_of(n, struct module_attribute, attr)
#define to_module_kobject(n) container_of(n, struct module_kobject, kobj)

struct kset *module_kset;
int module_sysfs_initialized;

static ssize_t param_attr_show(struct module_attribute *mattr, struct module_kobject *mk, char *buf)
{
	struct param_attribute *attribute = to_param_attr(mattr);
	if (!attribute->param->ops->get)
		return -EPERM;
	kernel_param_lock(mk->mod);
	int count = attribute->param->ops->get(buf, attribute->param);
	kernel_param_unlock(mk->mod);
	return count;
}

static ssize_t param_attr_store(struct module_attribute *mattr, struct module_kobject *mk, const char *buf,
				size_t len)
{
	struct param_attribute *attribute = to_param_attr(mattr);
	if (!attribute->param->ops->set)
		return -EPERM;
	int err;
	kernel_param_lock(mk->mod);
	if (param_check_unsafe(attribute->param))
		err = attribute->param->ops->set(buf, attribute->param);
	else
		err = -EPERM;
	kernel_param_unlock(mk->mod);
	if (!err)
		return (ssize_t)len;
	return err;
}

/* Adds kp as the file name under mk; the whole attribute list is rebuilt. */
static int add_sysfs_param(struct module_kobject *mk, const struct kernel_param *kp, const char *name)
{
	BUG_ON(!kp->perm);
	unsigned int num = mk->mp ? mk->mp->num : 0;
	struct module_param_attrs *new_mp = (struct module_param_attrs *)krealloc(
		mk->mp, sizeof(*mk->mp) + sizeof(mk->mp->attrs[0]) * (num + 1), GFP_KERNEL | __GFP_ZERO);
	if (!new_mp)
		return -ENOMEM;
	if (!mk->mp) {
		new_mp->num = 0;
		new_mp->grp.attrs = nullptr;
	}
	mk->mp = new_mp;
	new_mp->grp.name = "parameters";
	struct attribute **attrs = (struct attribute **)krealloc(new_mp->grp.attrs,
								   sizeof(*attrs) * (num + 2), GFP_KERNEL);
	if (!attrs)
		return -ENOMEM;
	new_mp->grp.attrs = attrs;
	struct param_attribute *pattr = &new_mp->attrs[num];
	memset(pattr, 0, sizeof(*pattr));
	pattr->param = kp;
	pattr->mattr.show = param_attr_show;
	pattr->mattr.store = (kp->perm & 0222) ? param_attr_store : nullptr;
	pattr->mattr.attr.name = name;
	pattr->mattr.attr.mode = kp->perm;
	new_mp->num = num + 1;
	for (unsigned int i = 0; i < new_mp->num; i++)
		attrs[i] = &new_mp->attrs[i].mattr.attr;
	attrs[new_mp->num] = nullptr;
	return 0;
}

static ssize_t module_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct module_attribute *attribute = to_module_attr(attr);
	if (!attribute->show)
		return -EIO;
	return attribute->show(attribute, to_module_kobject(kobj), buf);
}

static ssize_t module_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len)
{
	struct module_attribute *attribute = to_module_attr(attr);
	if (!attribute->store)
		return -EIO;
	return attribute->store(attribute, to_module_kobject(kobj), buf, len);
}

static const struct sysfs_ops module_sysfs_ops = {
	.show = module_attr_show,
	.store = module_attr_store,
};

static void module_kobj_release(struct kobject *kobj)
{
	struct module_kobject *mk = to_module_kobject(kobj);
	if (mk->kobj_completion)
		complete(mk->kobj_completion);
}

static const struct kobj_type module_ktype = {
	.release = module_kobj_release,
	.sysfs_ops = &module_sysfs_ops,
};

static int uevent_filter(struct kset *kset, struct kobject *kobj)
{
	return get_ktype(kobj) == &module_ktype;
}

static const struct kset_uevent_ops module_uevent_ops = {
	.filter = uevent_filter,
};

static ssize_t module_uevent_store(struct module_attribute *mattr, struct module_kobject *mk, const char *buffer,
				   size_t count)
{
	int rc = kobject_synth_uevent(&mk->kobj, buffer, count);
	return rc ? rc : (ssize_t)count;
}

static struct module_attribute module_uevent = {
	.attr = { .name = "uevent", .mode = 0200 },
	.store = module_uevent_store,
};

static struct module_kobject *locate_module_kobject(const char *name)
{
	struct module_kobject *mk;
	struct kobject *kobj = kset_find_obj(module_kset, name);
	if (kobj) {
		mk = to_module_kobject(kobj);
	} else {
		mk = (struct module_kobject *)kzalloc(sizeof(*mk), GFP_KERNEL);
		BUG_ON(!mk);
		mk->mod = nullptr;
		mk->kobj.kset = module_kset;
		int err = kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", name);
		if (!err)
			err = sysfs_create_file(&mk->kobj, &module_uevent.attr);
		if (err) {
			kobject_put(&mk->kobj);
			pr_crit("Adding module '%s' to sysfs failed (%d), the system may be unstable.\n", name, err);
			return nullptr;
		}
		kobject_get(&mk->kobj);
	}
	return mk;
}

static void kernel_add_sysfs_param(const char *name, const struct kernel_param *kparam, unsigned int name_skip)
{
	struct module_kobject *mk = locate_module_kobject(name);
	if (!mk)
		return;
	if (mk->mp)
		sysfs_remove_group(&mk->kobj, &mk->mp->grp);
	int err = add_sysfs_param(mk, kparam, kparam->name + name_skip);
	BUG_ON(err);
	err = sysfs_create_group(&mk->kobj, &mk->mp->grp);
	BUG_ON(err);
	kobject_uevent(&mk->kobj, KOBJ_ADD);
	kobject_put(&mk->kobj);
}

#define MODULE_NAME_LEN (64 - sizeof(unsigned long))

static void __init param_sysfs_builtin(void)
{
	char modname[MODULE_NAME_LEN];
	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++) {
		if (kp->perm == 0)
			continue;
		const char *dot = strchr(kp->name, '.');
		unsigned int name_len;
		if (!dot) {
			strcpy(modname, "kernel");
			name_len = 0;
		} else {
			name_len = (unsigned int)(dot - kp->name + 1);
			strlcpy(modname, kp->name, min((size_t)name_len, sizeof(modname)));
		}
		kernel_add_sysfs_param(modname, kp, name_len);
	}
}

static int __init param_sysfs_init(void)
{
	module_kset = kset_create_and_add("module", &module_uevent_ops, nullptr);
	if (!module_kset) {
		printk(KERN_WARNING "%s (%d): error creating kset\n", "kernel/params", __LINE__);
		return -ENOMEM;
	}
	module_sysfs_initialized = 1;
	param_sysfs_builtin();
	return 0;
}
subsys_initcall(param_sysfs_init);
