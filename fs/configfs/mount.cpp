/*
 * configfs: a file system whose objects user space creates with mkdir under subsystems that
 * kernel code registers. Conventionally mounted on /sys/kernel/config.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/configfs.h>
#include <quarn/fs_context.h>
#include <quarn/stat.h>
#include "../debugfs/tree.h"

#define CONFIGFS_MAGIC 0x62656570

static int configfs_init_fs_context(struct fs_context *fc);

static struct file_system_type configfs_fs_type = {
	.name = "configfs",
	.init_fs_context = configfs_init_fs_context,
	.kill_sb = tree_kill_sb,
};

static struct kernfs_tree configfs_tree = {
	.type = &configfs_fs_type,
	.magic = CONFIGFS_MAGIC,
	.root_mode = 0755,
	.log_name = "configfs",
};

static int configfs_init_fs_context(struct fs_context *fc)
{
	return tree_init_fs_context(fc, &configfs_tree);
}

bool configfs_is_registered(void) { return configfs_tree.registered; }

static int __init configfs_init(void)
{
	int retval = register_filesystem(&configfs_fs_type);
	if (!retval)
		configfs_tree.registered = true;
	return retval;
}
core_initcall(configfs_init);
