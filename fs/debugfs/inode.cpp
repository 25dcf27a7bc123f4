/*
 * debugfs: the file system through which kernel code publishes debugging controls and dumps.
 * Entries are created by kernel code at any time after the core initcalls, mounted or not;
 * users reach the tree by mounting "debugfs" (conventionally on /sys/kernel/debug).
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/debugfs.h>
#include <quarn/fs_context.h>
#include <quarn/stat.h>
#include <quarn/err.h>
#include <quarn/printk.h>
#include "tree.h"

#define DEBUGFS_MAGIC 0x64626720

static int debug_init_fs_context(struct fs_context *fc);

static struct file_system_type debug_fs_type = {
	.name = "debugfs",
	.init_fs_context = debug_init_fs_context,
	.kill_sb = tree_kill_sb,
};

static struct kernfs_tree debugfs_tree = {
	.type = &debug_fs_type,
	.magic = DEBUGFS_MAGIC,
	.root_mode = 0700,
	.log_name = "debugfs",
};

static int debug_init_fs_context(struct fs_context *fc)
{
	return tree_init_fs_context(fc, &debugfs_tree);
}

static ssize_t default_read_file(struct file *, user_ptr<char>, size_t, loff_t *) { return 0; }
static ssize_t default_write_file(struct file *, user_ptr<const char>, size_t count, loff_t *)
{
	return (ssize_t)count;
}

const struct file_operations debugfs_noop_file_operations = {
	.llseek = noop_llseek,
	.read = default_read_file,
	.write = default_write_file,
	.open = simple_open,
};

bool debugfs_initialized(void) { return debugfs_tree.registered; }

struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent,
				   void *data, const struct file_operations *fops)
{
	if (!(mode & S_IFMT))
		mode |= S_IFREG;
	return tree_create(&debugfs_tree, name, mode, parent, data,
			   fops ? fops : &debugfs_noop_file_operations, nullptr);
}

struct dentry *debugfs_create_file_unsafe(const char *name, umode_t mode, struct dentry *parent,
					  void *data, const struct file_operations *fops)
{
	return debugfs_create_file(name, mode, parent, data, fops);
}

struct dentry *debugfs_create_dir(const char *name, struct dentry *parent)
{
	return tree_create(&debugfs_tree, name, S_IFDIR | S_IRWXU | S_IRUGO | S_IXUGO, parent,
			   nullptr, nullptr, nullptr);
}

struct dentry *debugfs_create_symlink(const char *name, struct dentry *parent, const char *target)
{
	return tree_create(&debugfs_tree, name, S_IFLNK | S_IRWXUGO, parent, nullptr, nullptr,
			   target);
}

struct dentry *debugfs_lookup(const char *name, struct dentry *parent)
{
	return tree_lookup(&debugfs_tree, name, parent);
}

void debugfs_remove(struct dentry *dentry)
{
	tree_remove(&debugfs_tree, dentry, true);
}

static int __init debugfs_init(void)
{
	int retval = register_filesystem(&debug_fs_type);
	if (!retval)
		debugfs_tree.registered = true;
	return retval;
}
core_initcall(debugfs_init);
