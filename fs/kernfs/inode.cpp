/*
 * kernfs inodes: one per node and super block, with owner, mode and times kept in the node so
 * that they survive eviction; permission checks and attribute changes.
 */
#include <quarn/kernel.h>
#include <quarn/kernfs.h>
#include <quarn/slab.h>
#include <quarn/err.h>
#include <quarn/stat.h>
#include <quarn/dcache.h>
#include <quarn/timekeeping.h>
#include <quarn/pagemap.h>
#include "kernfs-internal.h"

extern struct kmem_cache *kernfs_iattrs_cache;

static DEFINE_MUTEX(iattr_mutex);

/* The node's attribute record, allocated on first use; NULL when that fails. */
struct kernfs_iattrs *kernfs_iattrs_get(struct kernfs_node *kn)
{
	mutex_lock(&iattr_mutex);
	if (!kn->iattr) {
		struct kernfs_iattrs *attrs =
			(struct kernfs_iattrs *)kmem_cache_zalloc(kernfs_iattrs_cache, GFP_KERNEL);
		if (attrs) {
			attrs->ia_uid = GLOBAL_ROOT_UID;
			attrs->ia_gid = GLOBAL_ROOT_GID;
			ktime_get_real_ts64(&attrs->ia_atime);
			attrs->ia_mtime = attrs->ia_atime;
			attrs->ia_ctime = attrs->ia_atime;
			kn->iattr = attrs;
		}
	}
	mutex_unlock(&iattr_mutex);
	return kn->iattr;
}

void kernfs_iattrs_free(struct kernfs_node *kn)
{
	if (kn->iattr)
		kmem_cache_free(kernfs_iattrs_cache, kn->iattr);
	kn->iattr = nullptr;
}

static int __kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr)
{
	unsigned int ia_valid = iattr->ia_valid;
	struct kernfs_iattrs *attrs = kernfs_iattrs_get(kn);
	if (!attrs)
		return -ENOMEM;
	if (ia_valid & SETATTR_UID)
		attrs->ia_uid = iattr->ia_uid;
	if (ia_valid & SETATTR_GID)
		attrs->ia_gid = iattr->ia_gid;
	if (ia_valid & SETATTR_ATIME)
		attrs->ia_atime = iattr->ia_atime;
	if (ia_valid & SETATTR_MTIME)
		attrs->ia_mtime = iattr->ia_mtime;
	if (ia_valid & SETATTR_CTIME)
		attrs->ia_ctime = iattr->ia_ctime;
	if (ia_valid & SETATTR_MODE)
		kn->mode = (umode_t)((kn->mode & S_IFMT) | (iattr->ia_mode & S_IALLUGO));
	return 0;
}

int kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr)
{
	mutex_lock(&kernfs_mutex);
	int ret = __kernfs_setattr(kn, iattr);
	mutex_unlock(&kernfs_mutex);
	return ret;
}

static void kernfs_refresh_inode(struct kernfs_node *kn, struct inode *inode)
{
	struct kernfs_iattrs *attrs = kn->iattr;
	inode->i_mode = kn->mode;
	if (attrs) {
		inode->i_uid = attrs->ia_uid;
		inode->i_gid = attrs->ia_gid;
		inode->i_atime = attrs->ia_atime;
		inode->i_mtime = attrs->ia_mtime;
		inode->i_ctime = attrs->ia_ctime;
	}
	if (kernfs_type(kn) == KERNFS_DIR)
		set_nlink(inode, (unsigned int)kn->dir.subdirs + 2);
}

int kernfs_iop_setattr(struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = dentry->d_inode;
	struct kernfs_node *kn = (struct kernfs_node *)inode->i_private;
	if (!kn)
		return -EINVAL;
	mutex_lock(&kernfs_mutex);
	int error = setattr_prepare(dentry, iattr);
	if (!error)
		error = __kernfs_setattr(kn, iattr);
	if (!error)
		setattr_copy(inode, iattr);
	mutex_unlock(&kernfs_mutex);
	return error;
}

int kernfs_iop_getattr(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags)
{
	struct inode *inode = path->dentry->d_inode;
	struct kernfs_node *kn = (struct kernfs_node *)inode->i_private;
	mutex_lock(&kernfs_mutex);
	kernfs_refresh_inode(kn, inode);
	mutex_unlock(&kernfs_mutex);
	generic_fillattr(inode, stat);
	return 0;
}

int kernfs_iop_permission(struct inode *inode, int mask)
{
	struct kernfs_node *kn = (struct kernfs_node *)inode->i_private;
	mutex_lock(&kernfs_mutex);
	kernfs_refresh_inode(kn, inode);
	mutex_unlock(&kernfs_mutex);
	return generic_permission(inode, mask);
}

static const struct inode_operations kernfs_iops = {
	.permission = kernfs_iop_permission,
	.setattr = kernfs_iop_setattr,
	.getattr = kernfs_iop_getattr,
};

static void kernfs_init_inode(struct kernfs_node *kn, struct inode *inode)
{
	kernfs_get(kn);
	inode->i_private = kn;
	inode->i_generation = kn->id.generation;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	kernfs_refresh_inode(kn, inode);
	switch (kernfs_type(kn)) {
	case KERNFS_DIR:
		inode->i_op = &kernfs_dir_iops;
		inode->i_fop = &kernfs_dir_fops;
		if (kn->flags & KERNFS_EMPTY_DIR)
			make_empty_dir_inode(inode);
		break;
	case KERNFS_FILE:
		inode->i_size = kn->attr.size;
		inode->i_fop = &kernfs_file_fops;
		inode->i_op = &kernfs_iops;
		break;
	case KERNFS_LINK:
		inode->i_op = &kernfs_symlink_iops;
		break;
	default:
		BUG();
	}
	unlock_new_inode(inode);
}

struct inode *kernfs_get_inode(struct super_block *sb, struct kernfs_node *kn)
{
	struct inode *inode = iget_locked(sb, kernfs_ino(kn));
	if (inode && (inode->i_state & I_NEW))
		kernfs_init_inode(kn, inode);
	return inode;
}

void kernfs_evict_inode(struct inode *inode)
{
	struct kernfs_node *kn = (struct kernfs_node *)inode->i_private;
	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);
	kernfs_put(kn);
}
