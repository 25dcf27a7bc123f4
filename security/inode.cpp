/* securityfs: the tree security modules publish their files in (/sys/kernel/security). */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/securityfs.h>
#include <quarn/fs_context.h>
#include <quarn/stat.h>
#include "../fs/debugfs/tree.h"

#define SECURITYFS_MAGIC 0x73636673

static int securityfs_init_fs_context(struct fs_context *fc);

static struct file_system_type fs_type = {
	.name = "securityfs",
	.init_fs_context = securityfs_init_fs_context,
	.kill_sb = tree_kill_sb,
};

static struct kernfs_tree securityfs_tree = {
	.type = &fs_type,
	.magic = SECURITYFS_MAGIC,
	.root_mode = 0755,
	.log_name = "securityfs",
};

static int securityfs_init_fs_context(struct fs_context *fc)
{
	return tree_init_fs_context(fc, &securityfs_tree);
}

struct dentry *securityfs_create_file(const char *name, umode_t mode, struct dentry *parent,
				      void *data, const struct file_operations *fops)
{
	if (!(mode & S_IFMT))
		mode |= S_IFREG;
	return tree_create(&securityfs_tree, name, mode, parent, data, fops, nullptr);
}

struct dentry *securityfs_create_dir(const char *name, struct dentry *parent)
{
	return tree_create(&securityfs_tree, name, S_IFDIR | 0755, parent, nullptr, nullptr,
			   nullptr);
}

struct dentry *securityfs_create_symlink(const char *name, struct dentry *parent,
					 const char *target, const struct inode_operations *iops)
{
	return tree_create(&securityfs_tree, name, S_IFLNK | S_IRWXUGO, parent, nullptr, nullptr,
			   target);
}

void securityfs_remove(struct dentry *dentry)
{
	tree_remove(&securityfs_tree, dentry, false);
}

static int __init securityfs_init(void)
{
	int retval = register_filesystem(&fs_type);
	if (!retval)
		securityfs_tree.registered = true;
	return retval;
}
core_initcall(securityfs_init);
