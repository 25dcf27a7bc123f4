/* kernfs symbolic links: the target text is computed from the tree on every read. */
#include <quarn/kernel.h>
#include <quarn/kernfs.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/dcache.h>
#include <quarn/namei.h>
#include "kernfs-internal.h"

struct kernfs_node *kernfs_create_link(struct kernfs_node *parent, const char *name, struct kernfs_node *target)
{
	kuid_t uid = GLOBAL_ROOT_UID;
	kgid_t gid = GLOBAL_ROOT_GID;
	if (target->iattr) {
		uid = target->iattr->ia_uid;
		gid = target->iattr->ia_gid;
	}
	struct kernfs_node *kn = kernfs_new_node(parent, name, S_IFLNK | 0777, uid, gid, KERNFS_LINK);
	if (!kn)
		return (struct kernfs_node *)ERR_PTR(-ENOMEM);
	if (kernfs_ns_enabled(parent))
		kn->ns = target->ns;
	kn->symlink.target_kn = target;
	kernfs_get(target);
	int error = kernfs_add_one(kn);
	if (!error)
		return kn;
	kernfs_put(kn);
	return (struct kernfs_node *)ERR_PTR(error);
}

/* "../" once per level from parent up to the common ancestor, then the path down to target. */
static int kernfs_get_target_path(struct kernfs_node *parent, struct kernfs_node *target, char *path)
{
	struct kernfs_node *base, *kn;
	char *s = path;
	int len = 0;

	base = parent;
	while (base->parent) {
		kn = target->parent;
		while (kn->parent && base != kn)
			kn = kn->parent;
		if (base == kn)
			break;
		if ((s - path) + 3 >= PATH_MAX)
			return -ENAMETOOLONG;
		strcpy(s, "../");
		s += 3;
		base = base->parent;
	}
	kn = target;
	while (kn->parent && kn != base) {
		len += (int)strlen(kn->name) + 1;
		kn = kn->parent;
	}
	if (len < 2)
		return -EINVAL;
	len--;
	if ((s - path) + len >= PATH_MAX)
		return -ENAMETOOLONG;
	kn = target;
	while (kn->parent && kn != base) {
		int slen = (int)strlen(kn->name);
		len -= slen;
		memcpy(s + len, kn->name, slen);
		if (len)
			s[--len] = '/';
		kn = kn->parent;
	}
	s[strlen(s)] = '\0';
	return 0;
}

static void kernfs_free_link(void *arg)
{
	kfree(arg);
}

static const char *kernfs_iop_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	if (!dentry)
		return (const char *)ERR_PTR(-ECHILD);
	char *body = (char *)kzalloc(PATH_MAX, GFP_KERNEL);
	if (!body)
		return (const char *)ERR_PTR(-ENOMEM);
	struct kernfs_node *kn = kernfs_dentry_node(dentry);
	mutex_lock(&kernfs_mutex);
	int error = kernfs_get_target_path(kn->parent, kn->symlink.target_kn, body);
	mutex_unlock(&kernfs_mutex);
	if (error < 0) {
		kfree(body);
		return (const char *)ERR_PTR(error);
	}
	set_delayed_call(done, kernfs_free_link, body);
	return body;
}

const struct inode_operations kernfs_symlink_iops = {
	.get_link = kernfs_iop_get_link,
	.permission = kernfs_iop_permission,
	.setattr = kernfs_iop_setattr,
	.getattr = kernfs_iop_getattr,
};
