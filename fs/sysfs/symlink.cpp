/* sysfs links between kobject directories. */
#include <quarn/kernel.h>
#include <quarn/err.h>
#include <quarn/bug.h>
#include "sysfs.h"

static int sysfs_do_create_link_sd(struct kernfs_node *parent, struct kobject *target_kobj, const char *name,
				   int warn)
{
	if (WARN_ON(!name || !parent))
		return -EINVAL;
	spin_lock(&sysfs_symlink_target_lock);
	struct kernfs_node *target = target_kobj->sd;
	if (target)
		kernfs_get(target);
	spin_unlock(&sysfs_symlink_target_lock);
	if (!target)
		return -ENOENT;
	struct kernfs_node *kn = kernfs_create_link(parent, name, target);
	kernfs_put(target);
	if (!IS_ERR(kn))
		return 0;
	if (warn && PTR_ERR(kn) == -EEXIST)
		sysfs_warn_dup(parent, name);
	return (int)PTR_ERR(kn);
}

int sysfs_create_link_sd(struct kernfs_node *kn, struct kobject *target, const char *name)
{
	return sysfs_do_create_link_sd(kn, target, name, 1);
}

static int sysfs_do_create_link(struct kobject *kobj, struct kobject *target, const char *name, int warn)
{
	struct kernfs_node *parent;
	if (!kobj)
		parent = sysfs_root_kn;
	else
		parent = kobj->sd;
	if (!parent)
		return -EFAULT;
	return sysfs_do_create_link_sd(parent, target, name, warn);
}

int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name)
{
	return sysfs_do_create_link(kobj, target, name, 1);
}

int sysfs_create_link_nowarn(struct kobject *kobj, struct kobject *target, const char *name)
{
	return sysfs_do_create_link(kobj, target, name, 0);
}

void sysfs_delete_link(struct kobject *kobj, struct kobject *targ, const char *name)
{
	const void *ns = nullptr;
	spin_lock(&sysfs_symlink_target_lock);
	if (targ->sd && kobj->sd && kernfs_ns_enabled(kobj->sd))
		ns = targ->sd->ns;
	spin_unlock(&sysfs_symlink_target_lock);
	kernfs_remove_by_name_ns(kobj->sd, name, ns);
}

void sysfs_remove_link(struct kobject *kobj, const char *name)
{
	struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
	kernfs_remove_by_name(parent, name);
}

int sysfs_rename_link_ns(struct kobject *kobj, struct kobject *targ, const char *old, const char *new_name,
			 const void *new_ns)
{
	struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
	const void *old_ns = nullptr;
	if (targ->sd)
		old_ns = targ->sd->ns;
	int result = -ENOENT;
	struct kernfs_node *kn = kernfs_find_and_get_ns(parent, old, old_ns);
	if (!kn)
		return result;
	result = -EINVAL;
	if (kernfs_type(kn) == KERNFS_LINK && kn->symlink.target_kn->priv == targ)
		result = kernfs_rename_ns(kn, parent, new_name, new_ns);
	kernfs_put(kn);
	return result;
}
