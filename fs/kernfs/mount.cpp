/* kernfs super blocks: one per mounted root and namespace tag. */
#include <quarn/kernel.h>
#include <quarn/kernfs.h>
#include <quarn/fs_context.h>
#include <quarn/slab.h>
#include <quarn/err.h>
#include <quarn/dcache.h>
#include <quarn/pagemap.h>
#include "kernfs-internal.h"

const struct super_operations kernfs_sops = {
	.drop_inode = generic_delete_inode,
	.evict_inode = kernfs_evict_inode,
	.statfs = simple_statfs,
};

const void *kernfs_super_ns(struct super_block *sb)
{
	return kernfs_info(sb)->ns;
}

struct kernfs_root *kernfs_root_from_sb(struct super_block *sb)
{
	if (sb->s_op == &kernfs_sops)
		return kernfs_info(sb)->root;
	return nullptr;
}

static int kernfs_fill_super(struct super_block *sb, struct kernfs_fs_context *kfc)
{
	struct kernfs_super_info *info = kernfs_info(sb);
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = kfc->magic;
	sb->s_op = &kernfs_sops;
	sb->s_time_gran = 1;
	sb->s_d_op = &kernfs_dops;
	mutex_lock(&kernfs_mutex);
	struct inode *inode = kernfs_get_inode(sb, info->root->kn);
	mutex_unlock(&kernfs_mutex);
	if (!inode)
		return -ENOMEM;
	struct dentry *root = d_make_root(inode);
	if (!root)
		return -ENOMEM;
	sb->s_root = root;
	return 0;
}

static int kernfs_test_super(struct super_block *sb, struct fs_context *fc)
{
	struct kernfs_super_info *sb_info = kernfs_info(sb);
	struct kernfs_super_info *info = (struct kernfs_super_info *)fc->s_fs_info;
	return sb_info->root == info->root && sb_info->ns == info->ns;
}

static int kernfs_set_super(struct super_block *sb, struct fs_context *fc)
{
	struct kernfs_fs_context *kfc = (struct kernfs_fs_context *)fc->fs_private;
	kfc->ns_tag = nullptr;
	return set_anon_super_fc(sb, fc);
}

int kernfs_get_tree(struct fs_context *fc)
{
	struct kernfs_fs_context *kfc = (struct kernfs_fs_context *)fc->fs_private;
	struct kernfs_super_info *info = (struct kernfs_super_info *)kzalloc(sizeof(*info), GFP_KERNEL);
	if (!info)
		return -ENOMEM;
	info->root = kfc->root;
	info->ns = kfc->ns_tag;
	INIT_LIST_HEAD(&info->node);
	fc->s_fs_info = info;
	struct super_block *sb = sget_fc(fc, kernfs_test_super, kernfs_set_super);
	if (IS_ERR(sb))
		return PTR_ERR(sb);
	if (!sb->s_root) {
		struct kernfs_super_info *sbi = kernfs_info(sb);
		kfc->new_sb_created = true;
		int error = kernfs_fill_super(sb, kfc);
		if (error) {
			deactivate_locked_super(sb);
			return error;
		}
		sb->s_flags |= SB_ACTIVE;
		mutex_lock(&kernfs_mutex);
		list_add(&sbi->node, &sbi->root->supers);
		mutex_unlock(&kernfs_mutex);
	}
	fc->root = dget(sb->s_root);
	return 0;
}

void kernfs_free_fs_context(struct fs_context *fc)
{
	kfree(fc->s_fs_info);
	fc->s_fs_info = nullptr;
}

void kernfs_kill_sb(struct super_block *sb)
{
	struct kernfs_super_info *info = kernfs_info(sb);
	mutex_lock(&kernfs_mutex);
	list_del(&info->node);
	mutex_unlock(&kernfs_mutex);
	kill_anon_super(sb);
	kfree(info);
}
