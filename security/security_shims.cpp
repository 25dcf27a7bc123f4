/*
 * Weak stand-ins for services the security code needs from areas that are not built yet; each
 * owner's definition replaces its stand-in at link time.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/security.h>
#include <quarn/fs.h>

/* VFS: no extended attributes yet. */
__weak int __vfs_getxattr(struct dentry *dentry, struct inode *inode, const char *name, void *value,
			  size_t size)
{
	return -EOPNOTSUPP;
}

/* Networking: no flows exist. */
__weak u32 *flowi_secid(struct flowi *fl)
{
	return nullptr;
}
