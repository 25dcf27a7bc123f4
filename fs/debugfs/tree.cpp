/* The trees behind debugfs, tracefs and securityfs: creation, lookup, removal and mounting. */
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/fs_context.h>
#include <quarn/mount.h>
#include <quarn/namei.h>
#include <quarn/stat.h>
#include <quarn/printk.h>
#include "../internal.h"
#include "tree.h"

static const struct super_operations tree_super_operations = {
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
};

static struct inode *tree_get_inode(struct super_block *sb)
{
	struct inode *inode = new_inode(sb);
	if (inode) {
		inode->i_ino = get_next_ino();
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	}
	return inode;
}

static int tree_fill_super(struct super_block *sb, struct fs_context *fc)
{
	struct kernfs_tree *tree = (struct kernfs_tree *)fc->fs_private;
	sb->s_magic = tree->magic;
	sb->s_op = &tree_super_operations;
	sb->s_time_gran = 1;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_fs_info = tree;
	struct inode *inode = tree_get_inode(sb);
	if (!inode)
		return -ENOMEM;
	inode->i_mode = S_IFDIR | tree->root_mode;
	inode->i_op = &simple_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;
	set_nlink(inode, 2);
	sb->s_root = d_make_root(inode);
	return sb->s_root ? 0 : -ENOMEM;
}

static int tree_get_tree(struct fs_context *fc)
{
	return get_tree_single(fc, tree_fill_super);
}

static const struct fs_context_operations tree_context_ops = {
	.get_tree = tree_get_tree,
};

int tree_init_fs_context(struct fs_context *fc, struct kernfs_tree *tree)
{
	fc->fs_private = tree;
	fc->ops = &tree_context_ops;
	return 0;
}

void tree_kill_sb(struct super_block *sb)
{
	kill_litter_super(sb);
}

static void tree_link_free(void *p) {}

struct dentry *tree_create(struct kernfs_tree *tree, const char *name, umode_t mode,
			   struct dentry *parent, void *data, const struct file_operations *fops,
			   const char *link_target)
{
	if (!tree->registered)
		return (struct dentry *)ERR_PTR(-ENOENT);
	if (IS_ERR(parent))
		return parent;
	int error = simple_pin_fs(tree->type, &tree->mount, &tree->mount_count);
	if (error) {
		pr_err("%s: Unable to pin filesystem for file '%s'\n", tree->log_name, name);
		return (struct dentry *)ERR_PTR(error);
	}
	if (!parent)
		parent = tree->mount->mnt_root;
	struct inode *dir = d_inode(parent);
	inode_lock(dir);
	struct dentry *dentry = lookup_one_len(name, parent, (int)strlen(name));
	if (!IS_ERR(dentry) && d_really_is_positive(dentry)) {
		if (d_is_dir(dentry))
			pr_err("%s: Directory '%s' with parent '%s' already present!\n", tree->log_name,
			       name, (const char *)parent->d_name.name);
		else
			pr_err("%s: File '%s' in directory '%s' already present!\n", tree->log_name,
			       name, (const char *)parent->d_name.name);
		dput(dentry);
		dentry = (struct dentry *)ERR_PTR(-EEXIST);
	}
	if (IS_ERR(dentry))
		goto fail_unlock;
	{
		struct inode *inode = tree_get_inode(dir->i_sb);
		if (!inode) {
			pr_err("%s: out of free dentries, can not create '%s'\n", tree->log_name, name);
			dput(dentry);
			dentry = (struct dentry *)ERR_PTR(-ENOMEM);
			goto fail_unlock;
		}
		if (link_target) {
			char *target = kstrdup(link_target, GFP_KERNEL);
			if (!target) {
				iput(inode);
				dput(dentry);
				dentry = (struct dentry *)ERR_PTR(-ENOMEM);
				goto fail_unlock;
			}
			inode->i_mode = S_IFLNK | S_IRWXUGO;
			inode->i_op = &simple_symlink_inode_operations;
			inode->i_link = target;
			(void)tree_link_free;
		} else if (S_ISDIR(mode)) {
			inode->i_mode = mode;
			inode->i_op = &simple_dir_inode_operations;
			inode->i_fop = &simple_dir_operations;
			inc_nlink(inode);
			inc_nlink(dir);
		} else {
			inode->i_mode = (mode & ~S_IFMT) | S_IFREG;
			inode->i_fop = fops;
			inode->i_private = data;
		}
		/* The lookup's reference pins the entry until it is removed. */
		d_instantiate(dentry, inode);
	}
	inode_unlock(dir);
	return dentry;
fail_unlock:
	inode_unlock(dir);
	simple_release_fs(&tree->mount, &tree->mount_count);
	return dentry;
}

struct dentry *tree_lookup(struct kernfs_tree *tree, const char *name, struct dentry *parent)
{
	if (IS_ERR(name) || !name)
		return nullptr;
	if (!parent) {
		if (!tree->mount)
			return nullptr;
		parent = tree->mount->mnt_root;
	}
	struct dentry *dentry = lookup_one_len_unlocked(name, parent, (int)strlen(name));
	if (IS_ERR(dentry))
		return nullptr;
	if (!d_really_is_positive(dentry)) {
		dput(dentry);
		return nullptr;
	}
	return dentry;
}

/* Caller holds the parent's inode lock and drops the entry's pin after unlocking it. */
static bool tree_remove_one(struct dentry *dentry)
{
	struct inode *dir = d_inode(dentry->d_parent);
	if (!d_really_is_positive(dentry))
		return false;
	dget(dentry);
	if (d_is_dir(dentry))
		(void)simple_rmdir(dir, dentry);
	else
		(void)simple_unlink(dir, dentry);
	struct inode *inode = d_inode(dentry);
	if (S_ISLNK(inode->i_mode) && inode->i_link) {
		kfree(inode->i_link);
		inode->i_link = nullptr;
	}
	d_delete(dentry);
	dput(dentry);
	return true;
}

void tree_remove(struct kernfs_tree *tree, struct dentry *dentry, bool recursive)
{
	if (IS_ERR_OR_NULL(dentry))
		return;
	if (recursive && d_is_dir(dentry)) {
		/* Children first, each under its parent's lock. */
		for (;;) {
			struct inode *dir = d_inode(dentry);
			inode_lock(dir);
			/* The list head stands in for a cursor before the first child. */
			struct dentry *start = list_entry(&dentry->d_subdirs, struct dentry, d_child);
			struct dentry *child = dcache_next_child(dentry, start);
			inode_unlock(dir);
			if (!child)
				break;
			tree_remove(tree, child, true);
			dput(child);
		}
	}
	struct dentry *parent = dentry->d_parent;
	inode_lock(d_inode(parent));
	bool removed = tree_remove_one(dentry);
	inode_unlock(d_inode(parent));
	/* The last entry's pin may take the internal mount, and the parent, with it. */
	if (removed)
		simple_release_fs(&tree->mount, &tree->mount_count);
}
