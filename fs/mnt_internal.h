/*
 * The mount tree's primitives that namespace.cpp shares with mnt_ns.cpp. All of them expect
 * namespace_sem held for writing unless they take it themselves (lock_mount, namespace_unlock);
 * those marked "mount_lock" expect its writer side too.
 */
#pragma once
#include <quarn/mount.h>
#include <quarn/path.h>

struct mountpoint;

/* Drops namespace_sem, then the references of the mounts unmounted under it. */
void namespace_unlock(void);
struct mnt_namespace *current_mnt_ns(void);
bool check_mnt(struct mount *mnt);
bool is_anon_ns(struct mnt_namespace *ns);
bool may_mount(void);
/* A pseudo file system mounted where its full view is not already visible: refused. */
bool mount_too_revealing(const struct super_block *sb, int *new_mnt_flags);
u64 mnt_ns_next_seq(void);
/* The topmost mount at `path` with its place locked (namespace_sem taken), or an error. */
struct mountpoint *lock_mount(struct path *path);
void unlock_mount(struct mountpoint *mp, struct path *path);
void put_mountpoint(struct mountpoint *mp);
/* mount_lock. */
struct mountpoint *unhash_mnt(struct mount *mnt, struct path *old);
/* mount_lock. */
void attach_mnt(struct mount *mnt, struct mount *parent, struct mountpoint *mp);
struct mount *__do_loopback(const struct path *old_path, bool recurse);
struct mount *clone_mnt(struct mount *old, struct dentry *root, int flag);
[[nodiscard]] int do_move_mount(const struct path *old_path, const struct path *new_path);
