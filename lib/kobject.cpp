/*
 * Kernel objects and sets: naming, adding to and removing from sysfs, reference counting with
 * a type's release function, and the registry of namespace types.
 */
#include <quarn/kernel.h>
#include <quarn/kobject.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/mm.h>

static char *kobject_vasprintf(gfp_t gfp, const char *fmt, va_list ap)
{
	va_list aq;
	va_copy(aq, ap);
	int len = vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);
	char *p = (char *)kmalloc(len + 1, gfp);
	if (!p)
		return nullptr;
	vsnprintf(p, len + 1, fmt, ap);
	return p;
}

const void *kobject_namespace(struct kobject *kobj)
{
	const struct kobj_ns_type_operations *ns_ops = kobj_ns_ops(kobj);
	if (!ns_ops || ns_ops->type == KOBJ_NS_TYPE_NONE)
		return nullptr;
	return kobj->ktype->namespace_ ? kobj->ktype->namespace_(kobj) : nullptr;
}

void kobject_get_ownership(struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
	*uid = GLOBAL_ROOT_UID;
	*gid = GLOBAL_ROOT_GID;
	if (kobj->ktype->get_ownership)
		kobj->ktype->get_ownership(kobj, uid, gid);
}

static int create_dir(struct kobject *kobj)
{
	const struct kobj_type *ktype = get_ktype(kobj);
	int error = sysfs_create_dir_ns(kobj, kobject_namespace(kobj));
	if (error)
		return error;
	if (ktype) {
		if (ktype->default_attrs) {
			for (int i = 0; ktype->default_attrs[i]; i++) {
				error = sysfs_create_file(kobj, ktype->default_attrs[i]);
				if (error)
					break;
			}
		}
		if (!error)
			error = sysfs_create_groups(kobj, ktype->default_groups);
		if (error) {
			sysfs_remove_dir(kobj);
			return error;
		}
	}
	/* The directory stays reachable through kobj->sd until release. */
	kernfs_get(kobj->sd);
	const struct kobj_ns_type_operations *ops = kobj_child_ns_ops(kobj);
	if (ops) {
		BUG_ON(ops->type <= KOBJ_NS_TYPE_NONE);
		BUG_ON(ops->type >= KOBJ_NS_TYPES);
		BUG_ON(!kobj_ns_type_registered(ops->type));
		sysfs_enable_ns(kobj->sd);
	}
	return 0;
}

static int get_kobj_path_length(struct kobject *kobj)
{
	int length = 1;
	struct kobject *parent = kobj;
	do {
		if (kobject_name(parent) == nullptr)
			return 0;
		length += (int)strlen(kobject_name(parent)) + 1;
		parent = parent->parent;
	} while (parent);
	return length;
}

static void fill_kobj_path(struct kobject *kobj, char *path, int length)
{
	--length;
	for (struct kobject *parent = kobj; parent; parent = parent->parent) {
		int cur = (int)strlen(kobject_name(parent));
		length -= cur;
		memcpy(path + length, kobject_name(parent), cur);
		*(path + --length) = '/';
	}
}

char *kobject_get_path(struct kobject *kobj, gfp_t gfp_mask)
{
	int len = get_kobj_path_length(kobj);
	if (len == 0)
		return nullptr;
	char *path = (char *)kzalloc(len, gfp_mask);
	if (!path)
		return nullptr;
	fill_kobj_path(kobj, path, len);
	return path;
}

static void kobj_kset_join(struct kobject *kobj)
{
	if (!kobj->kset)
		return;
	kset_get(kobj->kset);
	spin_lock(&kobj->kset->list_lock);
	list_add_tail(&kobj->entry, &kobj->kset->list);
	spin_unlock(&kobj->kset->list_lock);
}

static void kobj_kset_leave(struct kobject *kobj)
{
	if (!kobj->kset)
		return;
	spin_lock(&kobj->kset->list_lock);
	list_del_init(&kobj->entry);
	spin_unlock(&kobj->kset->list_lock);
	kset_put(kobj->kset);
}

static void kobject_init_internal(struct kobject *kobj)
{
	if (!kobj)
		return;
	kref_init(&kobj->kref);
	INIT_LIST_HEAD(&kobj->entry);
	kobj->state_in_sysfs = 0;
	kobj->state_add_uevent_sent = 0;
	kobj->state_remove_uevent_sent = 0;
	kobj->state_initialized = 1;
}

static int kobject_add_internal(struct kobject *kobj)
{
	if (!kobj)
		return -ENOENT;
	if (!kobj->name || !kobj->name[0]) {
		WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", kobj);
		return -EINVAL;
	}
	struct kobject *parent = kobject_get(kobj->parent);
	if (kobj->kset) {
		if (!parent)
			parent = kobject_get(&kobj->kset->kobj);
		kobj_kset_join(kobj);
		kobj->parent = parent;
	}
	pr_debug("kobject: '%s' (%p): %s: parent: '%s', set: '%s'\n", kobject_name(kobj), kobj, __func__,
		 parent ? kobject_name(parent) : "<NULL>", kobj->kset ? kobject_name(&kobj->kset->kobj) : "<NULL>");
	int error = create_dir(kobj);
	if (error) {
		kobj_kset_leave(kobj);
		kobject_put(parent);
		kobj->parent = nullptr;
		if (error == -EEXIST)
			pr_err("%s failed for %s with -EEXIST, don't try to register things with the same name in the same directory.\n",
			       __func__, kobject_name(kobj));
		else
			pr_err("%s failed for %s (error: %d parent: %s)\n", __func__, kobject_name(kobj), error,
			       parent ? kobject_name(parent) : "'none'");
	} else {
		kobj->state_in_sysfs = 1;
	}
	return error;
}

int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs)
{
	if (kobj->name && !fmt)
		return 0;
	char *s = kobject_vasprintf(GFP_KERNEL, fmt, vargs);
	if (!s)
		return -ENOMEM;
	for (char *t = s; (t = strchr(t, '/'));)
		*t++ = '!';
	kfree_const(kobj->name);
	kobj->name = s;
	return 0;
}

int kobject_set_name(struct kobject *kobj, const char *fmt, ...)
{
	va_list vargs;
	va_start(vargs, fmt);
	int retval = kobject_set_name_vargs(kobj, fmt, vargs);
	va_end(vargs);
	return retval;
}

void kobject_init(struct kobject *kobj, const struct kobj_type *ktype)
{
	const char *err_str;
	if (!kobj) {
		err_str = "invalid kobject pointer!";
		goto error;
	}
	if (!ktype) {
		err_str = "must have a ktype to be initialized properly!\n";
		goto error;
	}
	if (kobj->state_initialized) {
		pr_err("kobject (%p): tried to init an initialized object, something is seriously wrong.\n", kobj);
		dump_stack();
	}
	kobject_init_internal(kobj);
	kobj->ktype = ktype;
	return;
error:
	pr_err("kobject (%p): %s\n", kobj, err_str);
	dump_stack();
}

static int kobject_add_varg(struct kobject *kobj, struct kobject *parent, const char *fmt, va_list vargs)
{
	int retval = kobject_set_name_vargs(kobj, fmt, vargs);
	if (retval) {
		pr_err("kobject: can not set name properly!\n");
		return retval;
	}
	kobj->parent = parent;
	return kobject_add_internal(kobj);
}

int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...)
{
	if (!kobj)
		return -EINVAL;
	if (!kobj->state_initialized) {
		pr_err("kobject '%s' (%p): tried to add an uninitialized object, something is seriously wrong.\n",
		       kobject_name(kobj), kobj);
		dump_stack();
		return -EINVAL;
	}
	va_list args;
	va_start(args, fmt);
	int retval = kobject_add_varg(kobj, parent, fmt, args);
	va_end(args);
	return retval;
}

int kobject_init_and_add(struct kobject *kobj, const struct kobj_type *ktype, struct kobject *parent,
			 const char *fmt, ...)
{
	kobject_init(kobj, ktype);
	va_list args;
	va_start(args, fmt);
	int retval = kobject_add_varg(kobj, parent, fmt, args);
	va_end(args);
	return retval;
}

int kobject_rename(struct kobject *kobj, const char *new_name)
{
	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	if (!kobj->parent) {
		kobject_put(kobj);
		return -EINVAL;
	}
	int error = -ENOMEM;
	char *devpath = kobject_get_path(kobj, GFP_KERNEL);
	char *devpath_string = nullptr;
	char *envp[2];
	const char *name = nullptr;
	if (!devpath)
		goto out;
	devpath_string = (char *)kmalloc(strlen(devpath) + 15, GFP_KERNEL);
	if (!devpath_string)
		goto out;
	sprintf(devpath_string, "DEVPATH_OLD=%s", devpath);
	envp[0] = devpath_string;
	envp[1] = nullptr;
	name = kstrdup_const(new_name, GFP_KERNEL);
	if (!name)
		goto out;
	error = sysfs_rename_dir_ns(kobj, new_name, kobject_namespace(kobj));
	if (error)
		goto out;
	swap(kobj->name, name);
	kobject_uevent_env(kobj, KOBJ_MOVE, envp);
out:
	kfree_const(name);
	kfree(devpath_string);
	kfree(devpath);
	kobject_put(kobj);
	return error;
}

int kobject_move(struct kobject *kobj, struct kobject *new_parent)
{
	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	new_parent = kobject_get(new_parent);
	if (!new_parent && kobj->kset)
		new_parent = kobject_get(&kobj->kset->kobj);
	int error = -ENOMEM;
	char *devpath_string = nullptr;
	char *envp[2];
	char *devpath = kobject_get_path(kobj, GFP_KERNEL);
	if (!devpath)
		goto out;
	devpath_string = (char *)kmalloc(strlen(devpath) + 15, GFP_KERNEL);
	if (!devpath_string)
		goto out;
	sprintf(devpath_string, "DEVPATH_OLD=%s", devpath);
	envp[0] = devpath_string;
	envp[1] = nullptr;
	error = sysfs_move_dir_ns(kobj, new_parent, kobject_namespace(kobj));
	if (error)
		goto out;
	kobject_put(kobj->parent);
	kobj->parent = new_parent;
	new_parent = nullptr;
	kobject_uevent_env(kobj, KOBJ_MOVE, envp);
out:
	kobject_put(new_parent);
	kobject_put(kobj);
	kfree(devpath_string);
	kfree(devpath);
	return error;
}

static void __kobject_del(struct kobject *kobj)
{
	struct kernfs_node *sd = kobj->sd;
	const struct kobj_type *ktype = get_ktype(kobj);
	if (ktype)
		sysfs_remove_groups(kobj, ktype->default_groups);
	if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent) {
		pr_debug("kobject: '%s' (%p): auto cleanup 'remove' event\n", kobject_name(kobj), kobj);
		kobject_uevent(kobj, KOBJ_REMOVE);
	}
	sysfs_remove_dir(kobj);
	kernfs_put(sd);
	kobj->state_in_sysfs = 0;
	kobj_kset_leave(kobj);
	kobj->parent = nullptr;
}

void kobject_del(struct kobject *kobj)
{
	if (!kobj)
		return;
	struct kobject *parent = kobj->parent;
	__kobject_del(kobj);
	kobject_put(parent);
}

struct kobject *kobject_get(struct kobject *kobj)
{
	if (kobj) {
		if (!kobj->state_initialized)
			WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_get() is being called.\n",
			     kobject_name(kobj), kobj);
		kref_get(&kobj->kref);
	}
	return kobj;
}

struct kobject *kobject_get_unless_zero(struct kobject *kobj)
{
	if (!kobj)
		return nullptr;
	if (!kref_get_unless_zero(&kobj->kref))
		kobj = nullptr;
	return kobj;
}

static void kobject_cleanup(struct kobject *kobj)
{
	struct kobject *parent = kobj->parent;
	const struct kobj_type *t = get_ktype(kobj);
	const char *name = kobj->name;
	if (t && !t->release)
		pr_debug("kobject: '%s' (%p): does not have a release() function, it is broken and must be fixed.\n",
			 kobject_name(kobj), kobj);
	if (kobj->state_in_sysfs) {
		__kobject_del(kobj);
	} else {
		parent = nullptr;
	}
	if (t && t->release)
		t->release(kobj);
	kfree_const(name);
	kobject_put(parent);
}

static void kobject_release(struct kref *kref)
{
	kobject_cleanup(container_of(kref, struct kobject, kref));
}

void kobject_put(struct kobject *kobj)
{
	if (kobj) {
		if (!kobj->state_initialized)
			WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
			     kobject_name(kobj), kobj);
		kref_put(&kobj->kref, kobject_release);
	}
}

static void dynamic_kobj_release(struct kobject *kobj)
{
	kfree(kobj);
}

static const struct kobj_type dynamic_kobj_ktype = {
	.release = dynamic_kobj_release,
	.sysfs_ops = &kobj_sysfs_ops,
};

struct kobject *kobject_create(void)
{
	struct kobject *kobj = (struct kobject *)kzalloc(sizeof(*kobj), GFP_KERNEL);
	if (!kobj)
		return nullptr;
	kobject_init(kobj, &dynamic_kobj_ktype);
	return kobj;
}

struct kobject *kobject_create_and_add(const char *name, struct kobject *parent)
{
	struct kobject *kobj = kobject_create();
	if (!kobj)
		return nullptr;
	int retval = kobject_add(kobj, parent, "%s", name);
	if (retval) {
		pr_warn("%s: kobject_add error: %d\n", __func__, retval);
		kobject_put(kobj);
		kobj = nullptr;
	}
	return kobj;
}

void kset_init(struct kset *k)
{
	kobject_init_internal(&k->kobj);
	INIT_LIST_HEAD(&k->list);
	spin_lock_init(&k->list_lock);
}

static ssize_t kobj_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct kobj_attribute *kattr = container_of(attr, struct kobj_attribute, attr);
	if (kattr->show)
		return kattr->show(kobj, kattr, buf);
	return -EIO;
}

static ssize_t kobj_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct kobj_attribute *kattr = container_of(attr, struct kobj_attribute, attr);
	if (kattr->store)
		return kattr->store(kobj, kattr, buf, count);
	return -EIO;
}

const struct sysfs_ops kobj_sysfs_ops = {
	.show = kobj_attr_show,
	.store = kobj_attr_store,
};

int kset_register(struct kset *k)
{
	if (!k)
		return -EINVAL;
	kset_init(k);
	int err = kobject_add_internal(&k->kobj);
	if (err)
		return err;
	kobject_uevent(&k->kobj, KOBJ_ADD);
	return 0;
}

void kset_unregister(struct kset *k)
{
	if (!k)
		return;
	kobject_del(&k->kobj);
	kobject_put(&k->kobj);
}

struct kobject *kset_find_obj(struct kset *kset, const char *name)
{
	struct kobject *ret = nullptr;
	spin_lock(&kset->list_lock);
	struct kobject *k;
	list_for_each_entry(k, &kset->list, entry) {
		if (kobject_name(k) && !strcmp(kobject_name(k), name)) {
			ret = kobject_get_unless_zero(k);
			break;
		}
	}
	spin_unlock(&kset->list_lock);
	return ret;
}

static void kset_release(struct kobject *kobj)
{
	kfree(to_kset(kobj));
}

static void kset_get_ownership(struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
	if (kobj->parent)
		kobject_get_ownership(kobj->parent, uid, gid);
}

static const struct kobj_type kset_ktype = {
	.release = kset_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.get_ownership = kset_get_ownership,
};

static struct kset *kset_create(const char *name, const struct kset_uevent_ops *uevent_ops,
				struct kobject *parent_kobj)
{
	struct kset *kset = (struct kset *)kzalloc(sizeof(*kset), GFP_KERNEL);
	if (!kset)
		return nullptr;
	int retval = kobject_set_name(&kset->kobj, "%s", name);
	if (retval) {
		kfree(kset);
		return nullptr;
	}
	kset->uevent_ops = uevent_ops;
	kset->kobj.parent = parent_kobj;
	kset->kobj.ktype = &kset_ktype;
	kset->kobj.kset = nullptr;
	return kset;
}

struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *uevent_ops,
				 struct kobject *parent_kobj)
{
	struct kset *kset = kset_create(name, uevent_ops, parent_kobj);
	if (!kset)
		return nullptr;
	int error = kset_register(kset);
	if (error) {
		kfree_const(kset->kobj.name);
		kfree(kset);
		return nullptr;
	}
	return kset;
}

/* --- namespace types -------------------------------------------------------------------------- */

static DEFINE_SPINLOCK(kobj_ns_type_lock);
static const struct kobj_ns_type_operations *kobj_ns_ops_tbl[KOBJ_NS_TYPES]; /* guarded by kobj_ns_type_lock */

int kobj_ns_type_register(const struct kobj_ns_type_operations *ops)
{
	enum kobj_ns_type type = ops->type;
	int error;
	spin_lock(&kobj_ns_type_lock);
	error = -EINVAL;
	if (type >= KOBJ_NS_TYPES || type <= KOBJ_NS_TYPE_NONE)
		goto out;
	error = -EBUSY;
	if (kobj_ns_ops_tbl[type])
		goto out;
	error = 0;
	kobj_ns_ops_tbl[type] = ops;
out:
	spin_unlock(&kobj_ns_type_lock);
	return error;
}

int kobj_ns_type_registered(enum kobj_ns_type type)
{
	int registered = 0;
	spin_lock(&kobj_ns_type_lock);
	if (type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES)
		registered = kobj_ns_ops_tbl[type] != nullptr;
	spin_unlock(&kobj_ns_type_lock);
	return registered;
}

const struct kobj_ns_type_operations *kobj_child_ns_ops(struct kobject *parent)
{
	if (parent && parent->ktype && parent->ktype->child_ns_type)
		return parent->ktype->child_ns_type(parent);
	return nullptr;
}

const struct kobj_ns_type_operations *kobj_ns_ops(struct kobject *kobj)
{
	return kobj_child_ns_ops(kobj->parent);
}

static const struct kobj_ns_type_operations *kobj_ns_ops_locked(enum kobj_ns_type type)
{
	if (type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES)
		return kobj_ns_ops_tbl[type];
	return nullptr;
}

bool kobj_ns_current_may_mount(enum kobj_ns_type type)
{
	bool may_mount = true;
	spin_lock(&kobj_ns_type_lock);
	const struct kobj_ns_type_operations *ops = kobj_ns_ops_locked(type);
	if (ops)
		may_mount = ops->current_may_mount();
	spin_unlock(&kobj_ns_type_lock);
	return may_mount;
}

void *kobj_ns_grab_current(enum kobj_ns_type type)
{
	void *ns = nullptr;
	spin_lock(&kobj_ns_type_lock);
	const struct kobj_ns_type_operations *ops = kobj_ns_ops_locked(type);
	if (ops)
		ns = ops->grab_current_ns();
	spin_unlock(&kobj_ns_type_lock);
	return ns;
}

const void *kobj_ns_netlink(enum kobj_ns_type type, struct sock *sk)
{
	const void *ns = nullptr;
	spin_lock(&kobj_ns_type_lock);
	const struct kobj_ns_type_operations *ops = kobj_ns_ops_locked(type);
	if (ops && ops->netlink_ns)
		ns = ops->netlink_ns(sk);
	spin_unlock(&kobj_ns_type_lock);
	return ns;
}

const void *kobj_ns_initial(enum kobj_ns_type type)
{
	const void *ns = nullptr;
	spin_lock(&kobj_ns_type_lock);
	const struct kobj_ns_type_operations *ops = kobj_ns_ops_locked(type);
	if (ops && ops->initial_ns)
		ns = ops->initial_ns();
	spin_unlock(&kobj_ns_type_lock);
	return ns;
}

void kobj_ns_drop(enum kobj_ns_type type, void *ns)
{
	spin_lock(&kobj_ns_type_lock);
	const struct kobj_ns_type_operations *ops = kobj_ns_ops_locked(type);
	if (ops && ops->drop_ns && ns)
		ops->drop_ns(ns);
	spin_unlock(&kobj_ns_type_lock);
}
