/*
 * Mount propagation, shared by the mount tree code: peer groups (mnt_share rings with a common
 * mnt_group_id), masters and slaves. Everything here runs under namespace_sem held for writing;
 * the list changes also hold mount_lock.
 */
#pragma once
#include <quarn/mount.h>
#include <quarn/list.h>

#define IS_MNT_SHARED(m)     ((m)->mnt.mnt_flags & MNT_SHARED)
#define IS_MNT_SLAVE(m)      ((m)->mnt_master)
#define IS_MNT_NEW(m)        (!(m)->mnt_ns)
#define IS_MNT_UNBINDABLE(m) ((m)->mnt.mnt_flags & MNT_UNBINDABLE)
#define IS_MNT_MARKED(m)     ((m)->mnt.mnt_flags & MNT_MARKED)
#define SET_MNT_MARK(m)      ((m)->mnt.mnt_flags |= MNT_MARKED)
#define CLEAR_MNT_MARK(m)    ((m)->mnt.mnt_flags &= ~MNT_MARKED)
#define IS_MNT_LOCKED(m)     ((m)->mnt.mnt_flags & MNT_LOCKED)

/* Options of clone_mnt and copy_tree. */
#define CL_EXPIRE           0x01
#define CL_SLAVE            0x02
#define CL_COPY_UNBINDABLE  0x04
#define CL_MAKE_SHARED      0x08
#define CL_PRIVATE          0x10
#define CL_SHARED_TO_SLAVE  0x20
#define CL_COPY_MNT_NS_FILE 0x40
#define CL_COPY_ALL         (CL_COPY_UNBINDABLE | CL_COPY_MNT_NS_FILE)

/* How umount_tree tears down. */
#define UMOUNT_SYNC      1
#define UMOUNT_PROPAGATE 2
#define UMOUNT_CONNECTED 4

struct mountpoint;
struct hlist_head;

static inline void set_mnt_shared(struct mount *mnt)
{
	mnt->mnt.mnt_flags &= ~MNT_UNBINDABLE;
	mnt->mnt.mnt_flags |= MNT_SHARED;
}

void change_mnt_propagation(struct mount *mnt, int type);
[[nodiscard]] int propagate_mnt(struct mount *dest_mnt, struct mountpoint *dest_mp,
				struct mount *source_mnt, struct hlist_head *tree_list);
void propagate_umount(struct list_head *list);
[[nodiscard]] int propagate_mount_busy(struct mount *mnt, int refcnt);
struct mount *propagation_next(struct mount *m, struct mount *origin);
[[nodiscard]] int mnt_alloc_group_id(struct mount *mnt);
void mnt_release_group_id(struct mount *mnt);
int get_dominating_id(struct mount *mnt, const struct path *root);

/* namespace.cpp, for the propagation code. */
struct mount *next_mnt(struct mount *p, struct mount *root);
struct mount *copy_tree(struct mount *mnt, struct dentry *dentry, int flag);
void mnt_set_mountpoint(struct mount *mnt, struct mountpoint *mp, struct mount *child_mnt);
void umount_tree(struct mount *mnt, int how);
[[nodiscard]] int propagate_count_mounts(struct mnt_namespace *ns, struct mount *mnt);
