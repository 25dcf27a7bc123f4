/* What the parts of kernfs share: the locks, inode attributes and the super block record. */
#pragma once
#include <quarn/kernfs.h>
#include <quarn/fs.h>
#include <quarn/spinlock.h>
#include <quarn/dcache.h>

/* Owner, mode changes and times of a node, kept across the eviction of its inodes. */
struct kernfs_iattrs {
	kuid_t ia_uid;
	kgid_t ia_gid;
	struct timespec64 ia_atime;
	struct timespec64 ia_mtime;
	struct timespec64 ia_ctime;
};

struct kernfs_super_info {
	struct super_block *sb;
	struct kernfs_root *root;
	const void *ns;
	struct list_head node; /* on root->supers; guarded by kernfs_mutex */
};

static inline struct kernfs_super_info *kernfs_info(struct super_block *sb)
{
	return (struct kernfs_super_info *)sb->s_fs_info;
}

static inline struct kernfs_root *kernfs_root(struct kernfs_node *kn)
{
	if (kn->parent)
		kn = kn->parent;
	return kn->dir.root;
}

static inline struct kernfs_node *kernfs_dentry_node(struct dentry *dentry)
{
	return dentry->d_inode ? (struct kernfs_node *)dentry->d_inode->i_private : nullptr;
}

static inline bool kernfs_active(struct kernfs_node *kn)
{
	return atomic_read(&kn->active) >= 0;
}

extern spinlock_t kernfs_rename_lock;
extern const struct file_operations kernfs_dir_fops;
extern const struct inode_operations kernfs_dir_iops;
extern const struct dentry_operations kernfs_dops;
extern const struct file_operations kernfs_file_fops;
extern const struct inode_operations kernfs_symlink_iops;
extern const struct super_operations kernfs_sops;

struct kernfs_node *kernfs_new_node(struct kernfs_node *parent, const char *name, umode_t mode, kuid_t uid,
				    kgid_t gid, unsigned int flags);
[[nodiscard]] int kernfs_add_one(struct kernfs_node *kn);
struct inode *kernfs_get_inode(struct super_block *sb, struct kernfs_node *kn);
void kernfs_evict_inode(struct inode *inode);
int kernfs_iop_permission(struct inode *inode, int mask);
int kernfs_iop_setattr(struct dentry *dentry, struct iattr *iattr);
int kernfs_iop_getattr(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags);
void kernfs_drain_open_files(struct kernfs_node *kn);
struct kernfs_iattrs *kernfs_iattrs_get(struct kernfs_node *kn);
void kernfs_iattrs_free(struct kernfs_node *kn);
