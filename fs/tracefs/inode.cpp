/* tracefs: the file system of the tracing controls, conventionally on /sys/kernel/tracing. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/tracefs.h>
#include <quarn/fs_context.h>
#include <quarn/stat.h>
#include "../debugfs/tree.h"

#define TRACEFS_MAGIC 0x74726163

static int trace_init_fs_context(struct fs_context *fc);

static struct file_system_type trace_fs_type = {
	.name = "tracefs",
	.init_fs_context = trace_init_fs_context,
	.kill_sb = tree_kill_sb,
};

static struct kernfs_tree tracefs_tree = {
	.type = &trace_fs_type,
	.magic = TRACEFS_MAGIC,
	.root_mode = 0700,
	.log_name = "tracefs",
};

static int trace_init_fs_context(struct fs_context *fc)
{
	return tree_init_fs_context(fc, &tracefs_tree);
}

bool tracefs_initialized(void) { return tracefs_tree.registered; }

struct dentry *tracefs_create_file(const char *name, umode_t mode, struct dentry *parent,
				   void *data, const struct file_operations *fops)
{
	if (!(mode & S_IFMT))
		mode |= S_IFREG;
	return tree_create(&tracefs_tree, name, mode, parent, data, fops, nullptr);
}

struct dentry *tracefs_create_dir(const char *name, struct dentry *parent)
{
	return tree_create(&tracefs_tree, name, S_IFDIR | S_IRWXU | S_IRUGO | S_IXUGO, parent,
			   nullptr, nullptr, nullptr);
}

void tracefs_remove(struct dentry *dentry)
{
	tree_remove(&tracefs_tree, dentry, true);
}

static int __init tracefs_init(void)
{
	int retval = register_filesystem(&trace_fs_type);
	if (!retval)
		tracefs_tree.registered = true;
	return retval;
}
core_initcall(tracefs_init);
