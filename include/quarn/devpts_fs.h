/* The devpts file system: one instance per mount, holding the slave nodes of pseudo-terminals. */
#pragma once
#include <quarn/types.h>

struct pts_fs_info;
struct dentry;
struct file;
struct path;
struct vfsmount;

struct vfsmount *devpts_mntget(struct file *filp, struct pts_fs_info *fsi);
struct pts_fs_info *devpts_acquire(struct file *filp);
void devpts_release(struct pts_fs_info *fsi);
int devpts_new_index(struct pts_fs_info *fsi);
void devpts_kill_index(struct pts_fs_info *fsi, int idx);
struct dentry *devpts_pty_new(struct pts_fs_info *fsi, int index, void *priv);
void *devpts_get_priv(struct dentry *dentry);
void devpts_pty_kill(struct dentry *dentry);
bool devpts_path_is_devpts(const struct path *path);
