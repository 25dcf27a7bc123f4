/* The "sysfs" file system type: a view of the kernfs tree of kobjects. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/fs.h>
#include <quarn/fs_context.h>
#include <quarn/dcache.h>
#include <quarn/slab.h>
#include <quarn/err.h>
#include "sysfs.h"

#define SYSFS_MAGIC 0x62656572

static struct kernfs_root *sysfs_root;
struct kernfs_node *sysfs_root_kn;

static int sysfs_get_tree(struct fs_context *fc)
{
	struct kernfs_fs_context *kfc = (struct kernfs_fs_context *)fc->fs_private;
	int ret = kernfs_get_tree(fc);
	if (ret)
		return ret;
	if (kfc->new_sb_created)
		fc->root->d_sb->s_iflags |= SB_I_USERNS_VISIBLE;
	return 0;
}

static void sysfs_fs_context_free(struct fs_context *fc)
{
	struct kernfs_fs_context *kfc = (struct kernfs_fs_context *)fc->fs_private;
	if (kfc && kfc->ns_tag)
		kobj_ns_drop(KOBJ_NS_TYPE_NET, kfc->ns_tag);
	kernfs_free_fs_context(fc);
	kfree(kfc);
}

static const struct fs_context_operations sysfs_fs_context_ops = {
	.free = sysfs_fs_context_free,
	.get_tree = sysfs_get_tree,
};

static int sysfs_init_fs_context(struct fs_context *fc)
{
	if (!kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET))
		return -EPERM;
	struct kernfs_fs_context *kfc = (struct kernfs_fs_context *)kzalloc(sizeof(*kfc), GFP_KERNEL);
	if (!kfc)
		return -ENOMEM;
	kfc->ns_tag = kobj_ns_grab_current(KOBJ_NS_TYPE_NET);
	kfc->root = sysfs_root;
	kfc->magic = SYSFS_MAGIC;
	fc->fs_private = kfc;
	fc->ops = &sysfs_fs_context_ops;
	fc->global = true;
	return 0;
}

static void sysfs_kill_sb(struct super_block *sb)
{
	void *ns = (void *)kernfs_super_ns(sb);
	kernfs_kill_sb(sb);
	kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
}

static struct file_system_type sysfs_fs_type = {
	.name = "sysfs",
	.fs_flags = FS_USERNS_MOUNT,
	.init_fs_context = sysfs_init_fs_context,
	.kill_sb = sysfs_kill_sb,
};

int __init sysfs_init(void)
{
	sysfs_root = kernfs_create_root(nullptr, KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK, nullptr);
	if (IS_ERR(sysfs_root))
		return (int)PTR_ERR(sysfs_root);
	sysfs_root_kn = sysfs_root->kn;
	int err = register_filesystem(&sysfs_fs_type);
	if (err) {
		kernfs_destroy_root(sysfs_root);
		return err;
	}
	return 0;
}
