/*
 * Mounts: a super block's tree attached at a place of another mount. `vfsmount` is the part
 * file systems see; `mount` wraps it with the tree links, guarded by mount_lock (a seqlock
 * whose writers also hold namespace_sem).
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/path.h>
#include <quarn/seqlock.h>
#include <quarn/ns_common.h>

struct super_block;
struct dentry;
struct file_system_type;
struct mnt_namespace;
struct fs_context;
struct file;
struct user_namespace;
struct seq_file;

/* Mount flags (mnt_flags). */
#define MNT_NOSUID      0x01
#define MNT_NODEV       0x02
#define MNT_NOEXEC      0x04
#define MNT_NOATIME     0x08
#define MNT_NODIRATIME  0x10
#define MNT_RELATIME    0x20
#define MNT_READONLY    0x40
#define MNT_SHRINKABLE  0x100
#define MNT_WRITE_HOLD  0x200
#define MNT_SHARED      0x1000
#define MNT_UNBINDABLE  0x2000
#define MNT_INTERNAL    0x4000
#define MNT_LOCK_ATIME  0x040000
#define MNT_LOCK_NOEXEC 0x080000
#define MNT_LOCK_NOSUID 0x100000
#define MNT_LOCK_NODEV  0x200000
#define MNT_LOCK_READONLY 0x400000
#define MNT_LOCKED      0x800000
#define MNT_DOOMED      0x1000000
#define MNT_SYNC_UMOUNT 0x2000000
#define MNT_MARKED      0x4000000
#define MNT_UMOUNT      0x8000000
#define MNT_USER_SETTABLE_MASK (MNT_NOSUID | MNT_NODEV | MNT_NOEXEC | MNT_NOATIME | \
				MNT_NODIRATIME | MNT_RELATIME | MNT_READONLY)

/* Flags of the mount call and of umount2 (MS_*, MNT_FORCE, MNT_DETACH, ...). */
#include <uapi/quarn/mount.h>

/* Internal flags that a new mount never takes from its caller. */
#define MNT_INTERNAL_FLAGS (MNT_SHARED | MNT_WRITE_HOLD | MNT_INTERNAL | MNT_DOOMED | \
			    MNT_SYNC_UMOUNT | MNT_MARKED | MNT_UMOUNT)
#define MNT_ATIME_MASK (MNT_NOATIME | MNT_NODIRATIME | MNT_RELATIME)

struct vfsmount {
	struct dentry *mnt_root;
	struct super_block *mnt_sb;
	int mnt_flags;
};

struct fsnotify_mark_connector;
struct mountpoint {
	struct hlist_node m_hash;
	struct dentry *m_dentry;
	struct hlist_head m_list; /* mounts on this place */
	int m_count;
};

struct mnt_pcp {
	int mnt_count;
	int mnt_writers;
};

struct mount {
	struct hlist_node mnt_hash;
	struct mount *mnt_parent;
	struct dentry *mnt_mountpoint;
	struct vfsmount mnt;
	struct callback_head mnt_rcu;
	atomic_t mnt_count;       /* references */
	atomic_t mnt_writers;     /* write accesses in progress */
	struct list_head mnt_mounts; /* children */
	struct list_head mnt_child;  /* in the parent's mnt_mounts */
	struct list_head mnt_instance; /* in the super block's s_mounts */
	const char *mnt_devname;
	struct list_head mnt_list;   /* in the namespace's list */
	struct list_head mnt_expire;
	struct list_head mnt_share;
	struct list_head mnt_slave_list;
	struct list_head mnt_slave;
	struct mount *mnt_master;
	struct mnt_namespace *mnt_ns;
	struct mountpoint *mnt_mp;
	struct hlist_node mnt_mp_list;
	struct list_head mnt_umounting;
	int mnt_id;
	int mnt_group_id;
	int mnt_expiry_mark;
	struct hlist_head mnt_pins;
	struct hlist_head mnt_stuck_children;
	u32 mnt_fsnotify_mask;                        /* events some mark on this mount wants */
	struct fsnotify_mark_connector *mnt_fsnotify_marks;
};

static inline struct mount *real_mount(struct vfsmount *mnt)
{
	return container_of(mnt, struct mount, mnt);
}
static inline bool mnt_has_parent(struct mount *mnt) { return mnt != mnt->mnt_parent; }

/*
 * A mount namespace: the tree its tasks see. `seq` is 0 for an anonymous namespace (a detached
 * tree of fsmount or open_tree), else a number that grows with every new namespace. `list`,
 * `mounts`, `pending_mounts` and `event` are guarded by namespace_sem.
 */
struct mnt_namespace {
	atomic_t count;
	struct ns_common ns;
	struct mount *root;
	struct list_head list;
	struct user_namespace *user_ns;
	u64 seq;
	u64 event;
	unsigned int mounts;
	unsigned int pending_mounts;
};

extern seqlock_t mount_lock;

struct vfsmount *mntget(struct vfsmount *mnt);
void mntput(struct vfsmount *mnt);
struct vfsmount *mnt_clone_internal(const struct path *path);
[[nodiscard]] int mnt_want_write(struct vfsmount *mnt);
[[nodiscard]] int mnt_want_write_file(struct file *file);
void mnt_drop_write(struct vfsmount *mnt);
void mnt_drop_write_file(struct file *file);
[[nodiscard]] int __mnt_want_write(struct vfsmount *mnt);
void __mnt_drop_write(struct vfsmount *mnt);
[[nodiscard]] int __mnt_want_write_file(struct file *file);
void __mnt_drop_write_file(struct file *file);
bool __mnt_is_readonly(struct vfsmount *mnt);
/* 0, or -EBUSY while a mount of `sb` has a writer or an unlinked inode is still open. */
[[nodiscard]] int sb_prepare_remount_readonly(struct super_block *sb);
bool mnt_is_readonly(struct vfsmount *mnt);
struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name,
				void *data);
struct vfsmount *kern_mount(struct file_system_type *type);
void kern_unmount(struct vfsmount *mnt);
struct vfsmount *fc_mount(struct fs_context *fc);
struct vfsmount *lookup_mnt(const struct path *path);
struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry);
bool follow_up(struct path *path);
int follow_down_one(struct path *path);
bool path_is_mountpoint(const struct path *path);
bool path_is_under(const struct path *path1, const struct path *path2);
void init_mount_tree(void);
long do_mount(const char *dev_name, const char *dir_name, const char *type_page,
	      unsigned long flags, void *data_page);
long ksys_umount(const char *name, int flags);
[[nodiscard]] int path_umount(struct path *path, int flags);
[[nodiscard]] int mnt_make_readonly(struct mount *mnt);
[[nodiscard]] int do_add_mount(struct mount *newmnt, const struct path *path, int mnt_flags);
struct vfsmount *vfs_create_mount(struct fs_context *fc);
bool is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root);
bool our_mnt(struct vfsmount *mnt);
bool current_chrooted(void);
struct vfsmount *collect_mounts(const struct path *path);
void drop_collected_mounts(struct vfsmount *mnt);
struct vfsmount *clone_private_mount(const struct path *path);
void dissolve_on_fput(struct vfsmount *mnt);
int iterate_mounts(int (*f)(struct vfsmount *, void *), void *arg, struct vfsmount *root);
[[nodiscard]] int may_umount_tree(struct vfsmount *mnt);
[[nodiscard]] int may_umount(struct vfsmount *mnt);
void mnt_set_expiry(struct vfsmount *mnt, struct list_head *expiry_list);
void mark_mounts_for_expiry(struct list_head *mounts);
extern unsigned int sysctl_mount_max;
