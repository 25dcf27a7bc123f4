/*
 * tmpfs extended attributes, ACLs and file handles. Attributes of the "security." and "trusted."
 * name spaces live in memory, in a list each inode allocates on first use; POSIX ACLs live in
 * the inode's ACL cache only. File handles name an inode by number and generation.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/dcache.h>
#include <quarn/slab.h>
#include <quarn/err.h>
#include <quarn/shmem_fs.h>
#include <quarn/xattr.h>
#include <quarn/posix_acl.h>
#include <quarn/posix_acl_xattr.h>
#include <quarn/exportfs.h>

/* Serialises the first allocation of an inode's attribute list. */
static DEFINE_SPINLOCK(shmem_xattrs_alloc_lock);

/* The inode's attribute list, allocated when `create` is set and there is none. */
static struct simple_xattrs *shmem_xattrs(struct inode *inode, bool create)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct simple_xattrs *xattrs = READ_ONCE(info->xattrs);
	if (xattrs || !create)
		return xattrs;
	struct simple_xattrs *fresh = (struct simple_xattrs *)kmalloc(sizeof(*fresh), GFP_KERNEL);
	if (!fresh)
		return nullptr;
	simple_xattrs_init(fresh);
	spin_lock(&shmem_xattrs_alloc_lock);
	if (!info->xattrs) {
		smp_store_release(&info->xattrs, fresh);
		fresh = nullptr;
	}
	spin_unlock(&shmem_xattrs_alloc_lock);
	kfree(fresh);
	return info->xattrs;
}

void shmem_evict_xattrs(struct inode *inode)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct simple_xattrs *xattrs = info->xattrs;
	if (!xattrs)
		return;
	info->xattrs = nullptr;
	simple_xattrs_free(xattrs);
	kfree(xattrs);
}

static int shmem_xattr_handler_get(const struct xattr_handler *handler, struct dentry *,
				   struct inode *inode, const char *name, void *buffer,
				   size_t size)
{
	struct simple_xattrs *xattrs = shmem_xattrs(inode, false);
	if (!xattrs)
		return -ENODATA;
	return simple_xattr_get(xattrs, xattr_full_name(handler, name), buffer, size);
}

static int shmem_xattr_handler_set(const struct xattr_handler *handler, struct dentry *,
				   struct inode *inode, const char *name, const void *value,
				   size_t size, int flags)
{
	struct simple_xattrs *xattrs = shmem_xattrs(inode, value != nullptr);
	if (!xattrs)
		return value ? -ENOMEM : -ENODATA;
	int err = simple_xattr_set(xattrs, xattr_full_name(handler, name), value, size, flags);
	if (!err)
		inode->i_ctime = current_time(inode);
	return err;
}

static const struct xattr_handler shmem_security_xattr_handler = {
	.name = nullptr,
	.prefix = XATTR_SECURITY_PREFIX,
	.flags = 0,
	.list = nullptr,
	.get = shmem_xattr_handler_get,
	.set = shmem_xattr_handler_set,
};

static const struct xattr_handler shmem_trusted_xattr_handler = {
	.name = nullptr,
	.prefix = XATTR_TRUSTED_PREFIX,
	.flags = 0,
	.list = nullptr,
	.get = shmem_xattr_handler_get,
	.set = shmem_xattr_handler_set,
};

/* "user." has no handler: tmpfs refuses it with -EOPNOTSUPP. */
const struct xattr_handler *shmem_xattr_handlers[] = {
	&posix_acl_access_xattr_handler,
	&posix_acl_default_xattr_handler,
	&shmem_security_xattr_handler,
	&shmem_trusted_xattr_handler,
	nullptr,
};

ssize_t shmem_listxattr(struct dentry *dentry, char *buffer, size_t size)
{
	struct inode *inode = d_inode(dentry);
	struct simple_xattrs *xattrs = shmem_xattrs(inode, false);
	struct simple_xattrs empty;
	if (!xattrs) {
		simple_xattrs_init(&empty);
		xattrs = &empty;
	}
	return simple_xattr_list(inode, xattrs, buffer, size);
}

/* --- file handles -------------------------------------------------------------------------- */

/* A handle is the generation and the 64-bit inode number in three words. */
static int shmem_encode_fh(struct inode *inode, u32 *fh, int *len, struct inode *parent)
{
	if (*len < 3) {
		*len = 3;
		return FILEID_INVALID;
	}
	/* Decoding finds the inode through the inode hash: enter it there once. */
	if (hlist_unhashed(&inode->i_hash))
		insert_inode_hash(inode);
	fh[0] = inode->i_generation;
	fh[1] = (u32)inode->i_ino;
	fh[2] = (u32)((u64)inode->i_ino >> 32);
	*len = 3;
	return 1;
}

static struct dentry *shmem_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len,
					 int fh_type)
{
	if (fh_len < 3)
		return nullptr;
	u64 ino = ((u64)fid->raw[2] << 32) | fid->raw[1];
	struct inode *inode = ilookup(sb, (unsigned long)ino);
	if (!inode)
		return nullptr;
	struct dentry *dentry = nullptr;
	if (inode->i_generation == fid->raw[0])
		dentry = d_find_alias(inode);
	iput(inode);
	return dentry;
}

static struct dentry *shmem_get_parent(struct dentry *child)
{
	return (struct dentry *)ERR_PTR(-ESTALE);
}

const struct export_operations shmem_export_ops = {
	.encode_fh = shmem_encode_fh,
	.fh_to_dentry = shmem_fh_to_dentry,
	.fh_to_parent = nullptr,
	.get_name = nullptr,
	.get_parent = shmem_get_parent,
};
