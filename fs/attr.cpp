/* Attribute changes: checks, the generic copy into the inode, and notify_change. */
#include <quarn/fsnotify.h>
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/dcache.h>
#include <quarn/pagemap.h>
#include <quarn/sched.h>
#include "internal.h"

static bool chown_ok(const struct inode *inode, kuid_t uid)
{
	if (uid_eq(current_fsuid(), inode->i_uid) && uid_eq(uid, inode->i_uid))
		return true;
	return capable_wrt_inode_uidgid(inode, CAP_CHOWN);
}

static bool chgrp_ok(const struct inode *inode, kgid_t gid)
{
	if (uid_eq(current_fsuid(), inode->i_uid) && (in_group_p(gid) || gid_eq(gid, inode->i_gid)))
		return true;
	return capable_wrt_inode_uidgid(inode, CAP_CHOWN);
}

int setattr_prepare(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	unsigned int ia_valid = attr->ia_valid;

	if (ia_valid & SETATTR_SIZE) {
		int error = inode_newsize_ok(inode, attr->ia_size);
		if (error)
			return error;
	}
	if (ia_valid & SETATTR_FORCE)
		return 0;
	if ((ia_valid & SETATTR_UID) && !chown_ok(inode, attr->ia_uid))
		return -EPERM;
	if ((ia_valid & SETATTR_GID) && !chgrp_ok(inode, attr->ia_gid))
		return -EPERM;
	if (ia_valid & SETATTR_MODE) {
		if (!inode_owner_or_capable(inode))
			return -EPERM;
		kgid_t gid = (ia_valid & SETATTR_GID) ? attr->ia_gid : inode->i_gid;
		if (!in_group_p(gid) && !capable_wrt_inode_uidgid(inode, CAP_FSETID))
			attr->ia_mode &= ~S_ISGID;
	}
	if (ia_valid & (SETATTR_MTIME_SET | SETATTR_ATIME_SET | SETATTR_TIMES_SET)) {
		if (!inode_owner_or_capable(inode))
			return -EPERM;
	}
	return 0;
}

int inode_newsize_ok(const struct inode *inode, loff_t offset)
{
	if (inode->i_size < offset) {
		if (offset > inode->i_sb->s_maxbytes)
			return -EFBIG;
		unsigned long limit = rlimit(RLIMIT_FSIZE);
		if (limit != ~0UL && (unsigned long)offset > limit)
			return -EFBIG;
	}
	return 0;
}

void setattr_copy(struct inode *inode, const struct iattr *attr)
{
	unsigned int ia_valid = attr->ia_valid;
	if (ia_valid & SETATTR_UID)
		inode->i_uid = attr->ia_uid;
	if (ia_valid & SETATTR_GID)
		inode->i_gid = attr->ia_gid;
	if (ia_valid & SETATTR_ATIME)
		inode->i_atime = timestamp_truncate(attr->ia_atime, inode);
	if (ia_valid & SETATTR_MTIME)
		inode->i_mtime = timestamp_truncate(attr->ia_mtime, inode);
	if (ia_valid & SETATTR_CTIME)
		inode->i_ctime = timestamp_truncate(attr->ia_ctime, inode);
	if (ia_valid & SETATTR_MODE) {
		umode_t mode = attr->ia_mode;
		if (!in_group_p(inode->i_gid) && !capable_wrt_inode_uidgid(inode, CAP_FSETID))
			mode &= ~S_ISGID;
		inode->i_mode = mode;
	}
}

int should_remove_suid(struct dentry *dentry)
{
	umode_t mode = d_inode(dentry)->i_mode;
	int kill = 0;
	if (unlikely(mode & S_ISUID))
		kill = SETATTR_KILL_SUID;
	if (unlikely((mode & S_ISGID) && (mode & S_IXGRP)))
		kill |= SETATTR_KILL_SGID;
	if (unlikely(kill && !capable(CAP_FSETID) && S_ISREG(mode)))
		return kill;
	return 0;
}

/* Caller holds the inode's lock. */
int notify_change(struct dentry *dentry, struct iattr *attr, struct inode **)
{
	struct inode *inode = dentry->d_inode;
	umode_t mode = inode->i_mode;
	unsigned int ia_valid = attr->ia_valid;

	if (ia_valid & (SETATTR_MODE | SETATTR_UID | SETATTR_GID | SETATTR_TIMES_SET)) {
		if (IS_IMMUTABLE(inode) || IS_APPEND(inode))
			return -EPERM;
	}
	/* Setting times to now needs write access unless the caller owns the file. */
	if (ia_valid & SETATTR_TOUCH) {
		if (IS_IMMUTABLE(inode) || IS_APPEND(inode))
			return -EPERM;
		if (!inode_owner_or_capable(inode)) {
			int error = inode_permission(inode, MAY_WRITE);
			if (error)
				return error;
		}
	}
	if ((ia_valid & SETATTR_MODE)) {
		umode_t amode = attr->ia_mode;
		if (is_sxid(amode))
			inode->i_flags &= ~S_NOSEC;
	}
	struct timespec64 now = current_time(inode);
	attr->ia_ctime = now;
	if (!(ia_valid & SETATTR_ATIME_SET))
		attr->ia_atime = now;
	else
		attr->ia_atime = timestamp_truncate(attr->ia_atime, inode);
	if (!(ia_valid & SETATTR_MTIME_SET))
		attr->ia_mtime = now;
	else
		attr->ia_mtime = timestamp_truncate(attr->ia_mtime, inode);

	if (ia_valid & SETATTR_KILL_PRIV)
		ia_valid = attr->ia_valid &= ~SETATTR_KILL_PRIV;
	if ((ia_valid & (SETATTR_KILL_SUID | SETATTR_KILL_SGID)) &&
	    (ia_valid & SETATTR_MODE))
		BUG();
	if (ia_valid & SETATTR_KILL_SUID) {
		if (mode & S_ISUID) {
			ia_valid = attr->ia_valid |= SETATTR_MODE;
			attr->ia_mode = (inode->i_mode & ~S_ISUID);
		}
	}
	if (ia_valid & SETATTR_KILL_SGID) {
		if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
			if (!(ia_valid & SETATTR_MODE)) {
				ia_valid = attr->ia_valid |= SETATTR_MODE;
				attr->ia_mode = inode->i_mode;
			}
			attr->ia_mode &= ~S_ISGID;
		}
	}
	if (!(attr->ia_valid & ~(SETATTR_KILL_SUID | SETATTR_KILL_SGID)))
		return 0;
	if ((ia_valid & SETATTR_UID) && !uid_valid(attr->ia_uid))
		return -EINVAL;
	if ((ia_valid & SETATTR_GID) && !gid_valid(attr->ia_gid))
		return -EINVAL;

	int error;
	if (inode->i_op->setattr)
		error = inode->i_op->setattr(dentry, attr);
	else
		error = simple_setattr(dentry, attr);
	if (!error)
		fsnotify_change(dentry, attr->ia_valid);
	return error;
}

int simple_setattr(struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = d_inode(dentry);
	int error = setattr_prepare(dentry, iattr);
	if (error)
		return error;
	if (iattr->ia_valid & SETATTR_SIZE)
		truncate_setsize(inode, iattr->ia_size);
	setattr_copy(inode, iattr);
	mark_inode_dirty(inode);
	return 0;
}
