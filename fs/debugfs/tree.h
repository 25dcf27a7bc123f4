/*
 * The kernel-populated trees of debugfs, tracefs and securityfs: one super block per file
 * system, pinned by an internal mount while entries exist, entries created by kernel code
 * under the parent directory's lock, removal by unlink with the same lock.
 */
#pragma once
#include <quarn/fs.h>
#include <quarn/dcache.h>

struct kernfs_tree {
	struct file_system_type *type;
	unsigned long magic;
	umode_t root_mode;
	const char *log_name;   /* "debugfs", "tracefs", "securityfs" */
	struct vfsmount *mount; /* guarded by the pin lock of simple_pin_fs */
	int mount_count;
	bool registered;
};

/* The context hooks a tree's file-system type uses. */
int tree_init_fs_context(struct fs_context *fc, struct kernfs_tree *tree);
void tree_kill_sb(struct super_block *sb);

/* A new entry: a file with `fops` (or a directory when fops is null and mode is a dir mode). */
struct dentry *tree_create(struct kernfs_tree *tree, const char *name, umode_t mode,
			   struct dentry *parent, void *data, const struct file_operations *fops,
			   const char *link_target);
struct dentry *tree_lookup(struct kernfs_tree *tree, const char *name, struct dentry *parent);
void tree_remove(struct kernfs_tree *tree, struct dentry *dentry, bool recursive);
