/* securityfs: the file system security modules publish their files in (/sys/kernel/security). */
#pragma once
#include <quarn/types.h>
#include <quarn/fs.h>

struct dentry;
struct dentry *securityfs_create_file(const char *name, umode_t mode, struct dentry *parent,
				      void *data, const struct file_operations *fops);
struct dentry *securityfs_create_dir(const char *name, struct dentry *parent);
struct dentry *securityfs_create_symlink(const char *name, struct dentry *parent,
					 const char *target,
					 const struct inode_operations *iops);
void securityfs_remove(struct dentry *dentry);
