/*
 * Extended attributes: name-space checks, handler lookup, the twelve system calls and the
 * in-memory attribute lists of memory-backed file systems.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/dcache.h>
#include <quarn/mount.h>
#include <quarn/namei.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/mm.h>
#include <quarn/cred.h>
#include <quarn/capability.h>
#include <quarn/security.h>
#include <quarn/xattr.h>
#include <quarn/posix_acl_xattr.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>

static const char *strcmp_prefix(const char *a, const char *a_prefix)
{
	while (*a_prefix && *a == *a_prefix) {
		a++;
		a_prefix++;
	}
	return *a_prefix ? nullptr : a;
}

/* The handler that serves `*name`, with `*name` advanced past its prefix. */
static const struct xattr_handler *xattr_resolve_name(struct inode *inode, const char **name)
{
	if (!(inode->i_opflags & IOP_XATTR)) {
		if (unlikely(is_bad_inode(inode)))
			return (const struct xattr_handler *)ERR_PTR(-EIO);
		return (const struct xattr_handler *)ERR_PTR(-EOPNOTSUPP);
	}
	const struct xattr_handler *const *handlers = inode->i_sb->s_xattr;
	for (const struct xattr_handler *handler; handlers && (handler = *handlers); handlers++) {
		const char *n = strcmp_prefix(*name, xattr_prefix(handler));
		if (!n)
			continue;
		if (handler->prefix ? !*n : *n)
			continue;
		*name = n;
		return handler;
	}
	return (const struct xattr_handler *)ERR_PTR(-EOPNOTSUPP);
}

/*
 * A handler whose prefix is given without a suffix: the caller gets -EINVAL rather than
 * "not supported". Checked before the lookup above, which would skip it.
 */
static bool is_bare_prefix(struct inode *inode, const char *name)
{
	const struct xattr_handler *const *handlers = inode->i_sb->s_xattr;
	if (!(inode->i_opflags & IOP_XATTR) || !handlers)
		return false;
	for (const struct xattr_handler *handler; (handler = *handlers); handlers++)
		if (handler->prefix && !strcmp(name, handler->prefix))
			return true;
	return false;
}

const char *xattr_full_name(const struct xattr_handler *handler, const char *name)
{
	size_t prefix_len = strlen(xattr_prefix(handler));
	return name - prefix_len;
}

int xattr_permission(struct inode *inode, const char *name, int mask)
{
	if (mask & MAY_WRITE) {
		if (IS_IMMUTABLE(inode) || IS_APPEND(inode))
			return -EPERM;
		if (!uid_valid(inode->i_uid) || !gid_valid(inode->i_gid))
			return -EPERM;
	}
	if (!strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) ||
	    !strncmp(name, XATTR_SYSTEM_PREFIX, XATTR_SYSTEM_PREFIX_LEN))
		return 0;
	if (!strncmp(name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN)) {
		if (!capable(CAP_SYS_ADMIN))
			return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
		return 0;
	}
	if (!strncmp(name, XATTR_USER_PREFIX, XATTR_USER_PREFIX_LEN)) {
		if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode))
			return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
		if (S_ISDIR(inode->i_mode) && (inode->i_mode & S_ISVTX) && (mask & MAY_WRITE) &&
		    !inode_owner_or_capable(inode))
			return -EPERM;
	}
	return inode_permission(inode, mask);
}

int __vfs_setxattr(struct dentry *dentry, struct inode *inode, const char *name, const void *value,
		   size_t size, int flags)
{
	if (is_bare_prefix(inode, name))
		return -EINVAL;
	const struct xattr_handler *handler = xattr_resolve_name(inode, &name);
	if (IS_ERR(handler))
		return PTR_ERR(handler);
	if (!handler->set)
		return -EOPNOTSUPP;
	if (size == 0)
		value = ""; /* an empty value, not a removal */
	return handler->set(handler, dentry, inode, name, value, size, flags);
}

int __vfs_setxattr_noperm(struct dentry *dentry, const char *name, const void *value, size_t size,
			  int flags)
{
	struct inode *inode = dentry->d_inode;
	int error = __vfs_setxattr(dentry, inode, name, value, size, flags);
	if (!error)
		security_inode_post_setxattr(dentry, name, value, size, flags);
	return error;
}

int __vfs_setxattr_locked(struct dentry *dentry, const char *name, const void *value, size_t size,
			  int flags, struct inode **)
{
	struct inode *inode = dentry->d_inode;
	int error = xattr_permission(inode, name, MAY_WRITE);
	if (error)
		return error;
	error = security_inode_setxattr(dentry, name, value, size, flags);
	if (error)
		return error;
	return __vfs_setxattr_noperm(dentry, name, value, size, flags);
}

int vfs_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
		 int flags)
{
	struct inode *inode = dentry->d_inode;
	void *converted = nullptr;
	if (size && !strcmp(name, "security.capability")) {
		converted = const_cast<void *>(value);
		int ret = cap_convert_nscap(dentry, &converted, size);
		if (ret < 0)
			return ret;
		size = ret;
		if (converted == value)
			converted = nullptr;
		else
			value = converted;
	}
	inode_lock(inode);
	int error = __vfs_setxattr_locked(dentry, name, value, size, flags, nullptr);
	inode_unlock(inode);
	kfree(converted);
	return error;
}

int __vfs_getxattr(struct dentry *dentry, struct inode *inode, const char *name, void *value,
		   size_t size)
{
	if (is_bare_prefix(inode, name))
		return -EINVAL;
	const struct xattr_handler *handler = xattr_resolve_name(inode, &name);
	if (IS_ERR(handler))
		return PTR_ERR(handler);
	if (!handler->get)
		return -EOPNOTSUPP;
	return handler->get(handler, dentry, inode, name, value, size);
}

ssize_t vfs_getxattr(struct dentry *dentry, const char *name, void *value, size_t size)
{
	struct inode *inode = dentry->d_inode;
	int error = xattr_permission(inode, name, MAY_READ);
	if (error)
		return error;
	error = security_inode_getxattr(dentry, name);
	if (error)
		return error;
	if (!strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN)) {
		const char *suffix = name + XATTR_SECURITY_PREFIX_LEN;
		void *buffer = nullptr;
		int ret = security_inode_getsecurity(inode, suffix, &buffer, value && size);
		if (ret != -EOPNOTSUPP) {
			if (ret >= 0 && value && size) {
				if ((size_t)ret > size)
					ret = -ERANGE;
				else
					memcpy(value, buffer, ret);
			}
			kfree(buffer);
			return ret;
		}
	}
	return __vfs_getxattr(dentry, inode, name, value, size);
}

ssize_t vfs_getxattr_alloc(struct dentry *dentry, const char *name, char **xattr_value,
			   size_t xattr_size, gfp_t flags)
{
	struct inode *inode = dentry->d_inode;
	int error = xattr_permission(inode, name, MAY_READ);
	if (error)
		return error;
	const struct xattr_handler *handler = xattr_resolve_name(inode, &name);
	if (IS_ERR(handler))
		return PTR_ERR(handler);
	if (!handler->get)
		return -EOPNOTSUPP;
	error = handler->get(handler, dentry, inode, name, nullptr, 0);
	if (error < 0)
		return error;
	char *value = *xattr_value;
	if (!value || (size_t)error > xattr_size) {
		value = (char *)krealloc(*xattr_value, error + 1, flags);
		if (!value)
			return -ENOMEM;
		memset(value, 0, error + 1);
	}
	error = handler->get(handler, dentry, inode, name, value, error);
	*xattr_value = value;
	return error;
}

ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size)
{
	struct inode *inode = d_inode(dentry);
	int error = security_inode_listxattr(dentry);
	if (error)
		return error;
	if (inode->i_op->listxattr && (inode->i_opflags & IOP_XATTR))
		return inode->i_op->listxattr(dentry, list, size);
	error = security_inode_listsecurity(inode, list, size);
	if (size && (size_t)error > size)
		error = -ERANGE;
	return error;
}

int __vfs_removexattr(struct dentry *dentry, const char *name)
{
	struct inode *inode = d_inode(dentry);
	if (is_bare_prefix(inode, name))
		return -EINVAL;
	const struct xattr_handler *handler = xattr_resolve_name(inode, &name);
	if (IS_ERR(handler))
		return PTR_ERR(handler);
	if (!handler->set)
		return -EOPNOTSUPP;
	return handler->set(handler, dentry, inode, name, nullptr, 0, XATTR_REPLACE);
}

int __vfs_removexattr_locked(struct dentry *dentry, const char *name, struct inode **)
{
	struct inode *inode = dentry->d_inode;
	int error = xattr_permission(inode, name, MAY_WRITE);
	if (error)
		return error;
	error = security_inode_removexattr(dentry, name);
	if (error)
		return error;
	return __vfs_removexattr(dentry, name);
}

int vfs_removexattr(struct dentry *dentry, const char *name)
{
	struct inode *inode = dentry->d_inode;
	inode_lock(inode);
	int error = __vfs_removexattr_locked(dentry, name, nullptr);
	inode_unlock(inode);
	return error;
}

ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size)
{
	const struct xattr_handler *const *handlers = dentry->d_sb->s_xattr;
	ssize_t remaining = buffer_size;
	int size = 0;
	if (!handlers)
		return 0;
	if (!buffer) {
		for (const struct xattr_handler *handler; (handler = *handlers); handlers++) {
			if (!handler->name || (handler->list && !handler->list(dentry)))
				continue;
			size += strlen(handler->name) + 1;
		}
		return size;
	}
	for (const struct xattr_handler *handler; (handler = *handlers); handlers++) {
		if (!handler->name || (handler->list && !handler->list(dentry)))
			continue;
		size_t len = strlen(handler->name);
		if ((ssize_t)len + 1 > remaining)
			return -ERANGE;
		memcpy(buffer, handler->name, len + 1);
		buffer += len + 1;
		remaining -= len + 1;
	}
	return buffer_size - remaining;
}

/* --- the system calls ---------------------------------------------------------------------- */

/* Copies an attribute name: 1 to 255 bytes, else -ERANGE. */
static int import_xattr_name(char *kname, user_ptr<const char> name)
{
	long error = strncpy_from_user(kname, name, XATTR_NAME_MAX + 1);
	if (error == 0 || error == XATTR_NAME_MAX + 1)
		return -ERANGE;
	if (error < 0)
		return (int)error;
	return 0;
}

static long setxattr(struct dentry *d, user_ptr<const char> name, user_ptr<const void> value,
		     size_t size, int flags)
{
	if (flags & ~(XATTR_CREATE | XATTR_REPLACE))
		return -EINVAL;
	char kname[XATTR_NAME_MAX + 1];
	int error = import_xattr_name(kname, name);
	if (error)
		return error;
	void *kvalue = nullptr;
	if (size) {
		if (size > XATTR_SIZE_MAX)
			return -E2BIG;
		kvalue = kvmalloc(size, GFP_KERNEL);
		if (!kvalue)
			return -ENOMEM;
		if (copy_from_user(kvalue, value, size)) {
			kvfree(kvalue);
			return -EFAULT;
		}
		if (!strcmp(kname, XATTR_NAME_POSIX_ACL_ACCESS) ||
		    !strcmp(kname, XATTR_NAME_POSIX_ACL_DEFAULT))
			posix_acl_fix_xattr_from_user(kvalue, size);
	}
	error = vfs_setxattr(d, kname, kvalue, size, flags);
	kvfree(kvalue);
	return error;
}

static long getxattr(struct dentry *d, user_ptr<const char> name, user_ptr<void> value,
		     size_t size)
{
	char kname[XATTR_NAME_MAX + 1];
	int error = import_xattr_name(kname, name);
	if (error)
		return error;
	void *kvalue = nullptr;
	if (size) {
		if (size > XATTR_SIZE_MAX)
			size = XATTR_SIZE_MAX;
		kvalue = kvzalloc(size, GFP_KERNEL);
		if (!kvalue)
			return -ENOMEM;
	}
	ssize_t ret = vfs_getxattr(d, kname, kvalue, size);
	if (ret > 0) {
		if (!strcmp(kname, XATTR_NAME_POSIX_ACL_ACCESS) ||
		    !strcmp(kname, XATTR_NAME_POSIX_ACL_DEFAULT))
			posix_acl_fix_xattr_to_user(kvalue, ret);
		if (size && copy_to_user(value, kvalue, ret))
			ret = -EFAULT;
	} else if (ret == -ERANGE && size >= XATTR_SIZE_MAX) {
		ret = -E2BIG;
	}
	kvfree(kvalue);
	return ret;
}

static long listxattr(struct dentry *d, user_ptr<char> list, size_t size)
{
	char *klist = nullptr;
	if (size) {
		if (size > XATTR_LIST_MAX)
			size = XATTR_LIST_MAX;
		klist = (char *)kvmalloc(size, GFP_KERNEL);
		if (!klist)
			return -ENOMEM;
	}
	ssize_t error = vfs_listxattr(d, klist, size);
	if (error > 0) {
		if (size && copy_to_user(list, klist, error))
			error = -EFAULT;
	} else if (error == -ERANGE && size >= XATTR_LIST_MAX) {
		error = -E2BIG;
	}
	kvfree(klist);
	return error;
}

static long removexattr(struct dentry *d, user_ptr<const char> name)
{
	char kname[XATTR_NAME_MAX + 1];
	int error = import_xattr_name(kname, name);
	if (error)
		return error;
	return vfs_removexattr(d, kname);
}

/* Look the path up, run `op` on its dentry (with write access to the mount
 * when `write`), and walk once more with revalidation on a stale handle. */
template <typename Op>
static long path_xattr_op(user_ptr<const char> pathname, unsigned int lookup_flags, bool write, Op op)
{
	struct path path;
	long error;
retry:
	error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
	if (error)
		return error;
	if (write) {
		error = mnt_want_write(path.mnt);
		if (!error) {
			error = op(path.dentry);
			mnt_drop_write(path.mnt);
		}
	} else {
		error = op(path.dentry);
	}
	path_put(&path);
	if (error == -ESTALE && !(lookup_flags & ND_REVAL)) {
		lookup_flags |= ND_REVAL;
		goto retry;
	}
	return error;
}

static long path_setxattr(user_ptr<const char> pathname, user_ptr<const char> name,
			  user_ptr<const void> value, size_t size, int flags, unsigned int lookup_flags)
{
	return path_xattr_op(pathname, lookup_flags, true,
			     [&](struct dentry *d) -> long { return setxattr(d, name, value, size, flags); });
}

static long path_getxattr(user_ptr<const char> pathname, user_ptr<const char> name,
			  user_ptr<void> value, size_t size, unsigned int lookup_flags)
{
	return path_xattr_op(pathname, lookup_flags, false,
			     [&](struct dentry *d) -> long { return getxattr(d, name, value, size); });
}

static long path_listxattr(user_ptr<const char> pathname, user_ptr<char> list, size_t size,
			   unsigned int lookup_flags)
{
	return path_xattr_op(pathname, lookup_flags, false,
			     [&](struct dentry *d) -> long { return listxattr(d, list, size); });
}

static long path_removexattr(user_ptr<const char> pathname, user_ptr<const char> name,
			     unsigned int lookup_flags)
{
	return path_xattr_op(pathname, lookup_flags, true,
			     [&](struct dentry *d) -> long { return removexattr(d, name); });
}

static long sys_setxattr(user_ptr<const char> pathname, user_ptr<const char> name,
			 user_ptr<const void> value, size_t size, int flags)
{
	return path_setxattr(pathname, name, value, size, flags, ND_FOLLOW);
}
static long sys_lsetxattr(user_ptr<const char> pathname, user_ptr<const char> name,
			  user_ptr<const void> value, size_t size, int flags)
{
	return path_setxattr(pathname, name, value, size, flags, 0);
}
static long sys_fsetxattr(int fd, user_ptr<const char> name, user_ptr<const void> value,
			  size_t size, int flags)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	long error = mnt_want_write_file(f.file);
	if (!error) {
		error = setxattr(f.file->f_path.dentry, name, value, size, flags);
		mnt_drop_write_file(f.file);
	}
	fdput(f);
	return error;
}
static long sys_getxattr(user_ptr<const char> pathname, user_ptr<const char> name,
			 user_ptr<void> value, size_t size)
{
	return path_getxattr(pathname, name, value, size, ND_FOLLOW);
}
static long sys_lgetxattr(user_ptr<const char> pathname, user_ptr<const char> name,
			  user_ptr<void> value, size_t size)
{
	return path_getxattr(pathname, name, value, size, 0);
}
static long sys_fgetxattr(int fd, user_ptr<const char> name, user_ptr<void> value, size_t size)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	long error = getxattr(f.file->f_path.dentry, name, value, size);
	fdput(f);
	return error;
}
static long sys_listxattr(user_ptr<const char> pathname, user_ptr<char> list, size_t size)
{
	return path_listxattr(pathname, list, size, ND_FOLLOW);
}
static long sys_llistxattr(user_ptr<const char> pathname, user_ptr<char> list, size_t size)
{
	return path_listxattr(pathname, list, size, 0);
}
static long sys_flistxattr(int fd, user_ptr<char> list, size_t size)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	long error = listxattr(f.file->f_path.dentry, list, size);
	fdput(f);
	return error;
}
static long sys_removexattr(user_ptr<const char> pathname, user_ptr<const char> name)
{
	return path_removexattr(pathname, name, ND_FOLLOW);
}
static long sys_lremovexattr(user_ptr<const char> pathname, user_ptr<const char> name)
{
	return path_removexattr(pathname, name, 0);
}
static long sys_fremovexattr(int fd, user_ptr<const char> name)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	long error = mnt_want_write_file(f.file);
	if (!error) {
		error = removexattr(f.file->f_path.dentry, name);
		mnt_drop_write_file(f.file);
	}
	fdput(f);
	return error;
}

SYSCALL_ENTRY64(__x64_sys_setxattr, sys_setxattr)
SYSCALL_ENTRY32(__ia32_sys_setxattr, sys_setxattr)
SYSCALL_ENTRY64(__x64_sys_lsetxattr, sys_lsetxattr)
SYSCALL_ENTRY32(__ia32_sys_lsetxattr, sys_lsetxattr)
SYSCALL_ENTRY64(__x64_sys_fsetxattr, sys_fsetxattr)
SYSCALL_ENTRY32(__ia32_sys_fsetxattr, sys_fsetxattr)
SYSCALL_ENTRY64(__x64_sys_getxattr, sys_getxattr)
SYSCALL_ENTRY32(__ia32_sys_getxattr, sys_getxattr)
SYSCALL_ENTRY64(__x64_sys_lgetxattr, sys_lgetxattr)
SYSCALL_ENTRY32(__ia32_sys_lgetxattr, sys_lgetxattr)
SYSCALL_ENTRY64(__x64_sys_fgetxattr, sys_fgetxattr)
SYSCALL_ENTRY32(__ia32_sys_fgetxattr, sys_fgetxattr)
SYSCALL_ENTRY64(__x64_sys_listxattr, sys_listxattr)
SYSCALL_ENTRY32(__ia32_sys_listxattr, sys_listxattr)
SYSCALL_ENTRY64(__x64_sys_llistxattr, sys_llistxattr)
SYSCALL_ENTRY32(__ia32_sys_llistxattr, sys_llistxattr)
SYSCALL_ENTRY64(__x64_sys_flistxattr, sys_flistxattr)
SYSCALL_ENTRY32(__ia32_sys_flistxattr, sys_flistxattr)
SYSCALL_ENTRY64(__x64_sys_removexattr, sys_removexattr)
SYSCALL_ENTRY32(__ia32_sys_removexattr, sys_removexattr)
SYSCALL_ENTRY64(__x64_sys_lremovexattr, sys_lremovexattr)
SYSCALL_ENTRY32(__ia32_sys_lremovexattr, sys_lremovexattr)
SYSCALL_ENTRY64(__x64_sys_fremovexattr, sys_fremovexattr)
SYSCALL_ENTRY32(__ia32_sys_fremovexattr, sys_fremovexattr)

/* --- in-memory lists ------------------------------------------------------------------------ */

struct simple_xattr *simple_xattr_alloc(const void *value, size_t size)
{
	size_t len = sizeof(struct simple_xattr) + size;
	if (len < sizeof(struct simple_xattr))
		return nullptr;
	struct simple_xattr *new_xattr = (struct simple_xattr *)kvmalloc(len, GFP_KERNEL);
	if (!new_xattr)
		return nullptr;
	new_xattr->name = nullptr;
	new_xattr->size = size;
	memcpy(new_xattr->value, value, size);
	return new_xattr;
}

static void simple_xattr_free(struct simple_xattr *xattr)
{
	kfree(xattr->name);
	kvfree(xattr);
}

int simple_xattr_get(struct simple_xattrs *xattrs, const char *name, void *buffer, size_t size)
{
	int ret = -ENODATA;
	spin_lock(&xattrs->lock);
	struct simple_xattr *xattr;
	list_for_each_entry(xattr, &xattrs->head, list) {
		if (strcmp(name, xattr->name))
			continue;
		ret = (int)xattr->size;
		if (buffer) {
			if (size < xattr->size)
				ret = -ERANGE;
			else
				memcpy(buffer, xattr->value, xattr->size);
		}
		break;
	}
	spin_unlock(&xattrs->lock);
	return ret;
}

int simple_xattr_set(struct simple_xattrs *xattrs, const char *name, const void *value,
		     size_t size, int flags)
{
	struct simple_xattr *new_xattr = nullptr;
	if (value) {
		new_xattr = simple_xattr_alloc(value, size);
		if (!new_xattr)
			return -ENOMEM;
		new_xattr->name = kstrdup(name, GFP_KERNEL);
		if (!new_xattr->name) {
			kvfree(new_xattr);
			return -ENOMEM;
		}
	}
	int err = 0;
	struct simple_xattr *old = nullptr;
	spin_lock(&xattrs->lock);
	struct simple_xattr *xattr;
	list_for_each_entry(xattr, &xattrs->head, list) {
		if (!strcmp(name, xattr->name)) {
			old = xattr;
			break;
		}
	}
	if (old) {
		if (flags & XATTR_CREATE) {
			old = new_xattr;
			err = -EEXIST;
		} else if (new_xattr) {
			list_replace(&old->list, &new_xattr->list);
		} else {
			list_del(&old->list);
		}
	} else if (flags & XATTR_REPLACE) {
		old = new_xattr;
		err = -ENODATA;
	} else if (new_xattr) {
		list_add(&new_xattr->list, &xattrs->head);
	}
	spin_unlock(&xattrs->lock);
	if (old)
		simple_xattr_free(old);
	return err;
}

static bool xattr_is_trusted(const char *name)
{
	return !strncmp(name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN);
}

static int xattr_list_one(char **buffer, ssize_t *remaining_size, const char *name)
{
	size_t len = strlen(name) + 1;
	if (*buffer) {
		if (*remaining_size < (ssize_t)len)
			return -ERANGE;
		memcpy(*buffer, name, len);
		*buffer += len;
	}
	*remaining_size -= len;
	return 0;
}

ssize_t simple_xattr_list(struct inode *inode, struct simple_xattrs *xattrs, char *buffer,
			  size_t size)
{
	bool trusted = capable(CAP_SYS_ADMIN);
	ssize_t remaining_size = size;
	int err = 0;
	if (IS_POSIXACL(inode)) {
		if (inode->i_acl && !is_uncached_acl(inode->i_acl)) {
			err = xattr_list_one(&buffer, &remaining_size, XATTR_NAME_POSIX_ACL_ACCESS);
			if (err)
				return err;
		}
		if (inode->i_default_acl && !is_uncached_acl(inode->i_default_acl)) {
			err = xattr_list_one(&buffer, &remaining_size, XATTR_NAME_POSIX_ACL_DEFAULT);
			if (err)
				return err;
		}
	}
	spin_lock(&xattrs->lock);
	struct simple_xattr *xattr;
	list_for_each_entry(xattr, &xattrs->head, list) {
		if (!trusted && xattr_is_trusted(xattr->name))
			continue;
		err = xattr_list_one(&buffer, &remaining_size, xattr->name);
		if (err)
			break;
	}
	spin_unlock(&xattrs->lock);
	return err ? err : (ssize_t)size - remaining_size;
}

void simple_xattr_list_add(struct simple_xattrs *xattrs, struct simple_xattr *new_xattr)
{
	spin_lock(&xattrs->lock);
	list_add(&new_xattr->list, &xattrs->head);
	spin_unlock(&xattrs->lock);
}

void simple_xattrs_free(struct simple_xattrs *xattrs)
{
	struct simple_xattr *xattr, *node;
	list_for_each_entry_safe(xattr, node, &xattrs->head, list) {
		list_del(&xattr->list);
		simple_xattr_free(xattr);
	}
}
