/*
 * Extended attributes: the handlers a file system offers per name space, the checked kernel
 * operations, and an in-memory attribute list for file systems without a backing store.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <uapi/quarn/xattr.h>

struct dentry;
struct inode;

/* The inode's file system resolves names through s_xattr (i_opflags). */
#define IOP_XATTR 0x0008

struct xattr_handler {
	const char *name;   /* a full name the handler serves, or */
	const char *prefix; /* the name space it serves */
	int flags;          /* handler-private */
	bool (*list)(struct dentry *dentry);
	int (*get)(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode,
		   const char *name, void *buffer, size_t size);
	int (*set)(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode,
		   const char *name, const void *buffer, size_t size, int flags);
};

static inline const char *xattr_prefix(const struct xattr_handler *handler)
{
	return handler->prefix ? handler->prefix : handler->name;
}
const char *xattr_full_name(const struct xattr_handler *handler, const char *name);

/* The handler's answer without permission checks: the length or a negative error. */
int __vfs_getxattr(struct dentry *dentry, struct inode *inode, const char *name, void *value,
		   size_t size);
ssize_t vfs_getxattr(struct dentry *dentry, const char *name, void *value, size_t size);
ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size);
[[nodiscard]] int __vfs_setxattr(struct dentry *dentry, struct inode *inode, const char *name,
				 const void *value, size_t size, int flags);
[[nodiscard]] int __vfs_setxattr_noperm(struct dentry *dentry, const char *name, const void *value,
					size_t size, int flags);
[[nodiscard]] int __vfs_setxattr_locked(struct dentry *dentry, const char *name, const void *value,
					size_t size, int flags, struct inode **delegated_inode);
[[nodiscard]] int vfs_setxattr(struct dentry *dentry, const char *name, const void *value,
			       size_t size, int flags);
[[nodiscard]] int __vfs_removexattr(struct dentry *dentry, const char *name);
[[nodiscard]] int __vfs_removexattr_locked(struct dentry *dentry, const char *name,
					   struct inode **delegated_inode);
[[nodiscard]] int vfs_removexattr(struct dentry *dentry, const char *name);
ssize_t vfs_getxattr_alloc(struct dentry *dentry, const char *name, char **xattr_value,
			   size_t size, gfp_t flags);
ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size);
[[nodiscard]] int xattr_permission(struct inode *inode, const char *name, int mask);

/* The in-memory list, embedded in an inode of a memory-backed file system. */
struct simple_xattrs {
	struct list_head head; /* of simple_xattr; guarded by lock */
	spinlock_t lock;
};

struct simple_xattr {
	struct list_head list;
	char *name;
	size_t size;
	char value[];
};

static inline void simple_xattrs_init(struct simple_xattrs *xattrs)
{
	INIT_LIST_HEAD(&xattrs->head);
	spin_lock_init(&xattrs->lock);
}
void simple_xattrs_free(struct simple_xattrs *xattrs);
struct simple_xattr *simple_xattr_alloc(const void *value, size_t size);
[[nodiscard]] int simple_xattr_get(struct simple_xattrs *xattrs, const char *name, void *buffer,
				   size_t size);
[[nodiscard]] int simple_xattr_set(struct simple_xattrs *xattrs, const char *name,
				   const void *value, size_t size, int flags);
ssize_t simple_xattr_list(struct inode *inode, struct simple_xattrs *xattrs, char *buffer,
			  size_t size);
void simple_xattr_list_add(struct simple_xattrs *xattrs, struct simple_xattr *new_xattr);
