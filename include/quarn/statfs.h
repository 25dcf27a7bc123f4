/* File-system statistics: the kernel record lives in <quarn/stat.h>; these fill it. */
#pragma once
#include <quarn/types.h>
#include <quarn/stat.h>
#include <uapi/quarn/statfs.h>

struct path;
struct dentry;
struct super_block;

[[nodiscard]] int vfs_statfs(const struct path *path, struct kstatfs *buf);
[[nodiscard]] int statfs_by_dentry(struct dentry *dentry, struct kstatfs *buf);
[[nodiscard]] int user_statfs(user_ptr<const char> pathname, struct kstatfs *st);
[[nodiscard]] int fd_statfs(int fd, struct kstatfs *st);
int calculate_f_flags(struct vfsmount *mnt);
