/*
 * Mounts: records, the mount hash, references, write access, the tree's changes (attach,
 * copy, graft, move, unmount, expiry), the mount and umount calls and the first root.
 * Namespaces, pivot_root and detached trees are in mnt_ns.cpp.
 *
 * namespace_sem (written) serialises changes of the tree; mount_lock (its writer side) is
 * also held while the hash and the parent links change, so walkers that hold only
 * mount_lock see a consistent tree. Mount references are atomic; the last mntput of a
 * mount that has left the tree releases it and its super block.
 */
#include <quarn/fsnotify.h>
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/fs.h>
#include <quarn/fs_context.h>
#include <quarn/fs_struct.h>
#include <quarn/dcache.h>
#include <quarn/mount.h>
#include <quarn/shmem_fs.h>
#include <quarn/root_dev.h>
#include <quarn/sysfs.h>
#include <quarn/namei.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/idr.h>
#include <quarn/err.h>
#include <quarn/sched.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>
#include <quarn/nsproxy.h>
#include <quarn/mnt_namespace.h>
#include <quarn/statfs.h>
#include <quarn/file.h>
#include <quarn/security.h>
#include <quarn/user_namespace.h>
#include <quarn/log2.h>
#include <quarn/sysctl.h>
#include <quarn/proc_ns.h>
#include "internal.h"
#include "pnode.h"
#include "mnt_internal.h"

DEFINE_SEQLOCK(mount_lock);
DECLARE_RWSEM(namespace_sem);

#define M_HASH_BITS 8
static struct hlist_head mount_hashtable[1U << M_HASH_BITS];
static struct hlist_head mountpoint_hashtable[1U << M_HASH_BITS];
static struct kmem_cache *mnt_cache;
static DEFINE_IDA(mnt_id_ida);
static struct mnt_namespace init_mnt_ns_storage;
unsigned int sysctl_mount_max = 100000;
static atomic64_t mnt_ns_seq = { 1 };

u64 mnt_ns_next_seq(void)
{
	return atomic64_add_return(1, &mnt_ns_seq);
}
/* Mounts taken out of the tree, released by namespace_unlock; guarded by namespace_sem. */
static LIST_HEAD(unmounted);

static struct hlist_head *m_hash(struct vfsmount *mnt, struct dentry *dentry)
{
	u64 v = ((unsigned long)mnt >> 4) ^ ((unsigned long)dentry >> 4) * 31;
	v *= 0x9E3779B97F4A7C15ULL;
	return &mount_hashtable[v >> (64 - M_HASH_BITS)];
}

static struct hlist_head *mp_hash(struct dentry *dentry)
{
	u64 v = ((unsigned long)dentry >> 4) * 0x9E3779B97F4A7C15ULL;
	return &mountpoint_hashtable[v >> (64 - M_HASH_BITS)];
}

static struct mount *alloc_vfsmnt(const char *name)
{
	struct mount *mnt = (struct mount *)kmem_cache_zalloc(mnt_cache, GFP_KERNEL);
	if (!mnt)
		return nullptr;
	int id = ida_alloc(&mnt_id_ida, GFP_KERNEL);
	if (id < 0)
		goto out_free;
	mnt->mnt_id = id;
	if (name) {
		mnt->mnt_devname = kstrdup_const(name, GFP_KERNEL);
		if (!mnt->mnt_devname)
			goto out_free_id;
	}
	atomic_set(&mnt->mnt_count, 1);
	INIT_HLIST_NODE(&mnt->mnt_hash);
	INIT_LIST_HEAD(&mnt->mnt_child);
	INIT_LIST_HEAD(&mnt->mnt_mounts);
	INIT_LIST_HEAD(&mnt->mnt_list);
	INIT_LIST_HEAD(&mnt->mnt_expire);
	INIT_LIST_HEAD(&mnt->mnt_share);
	INIT_LIST_HEAD(&mnt->mnt_slave_list);
	INIT_LIST_HEAD(&mnt->mnt_slave);
	INIT_LIST_HEAD(&mnt->mnt_instance);
	INIT_LIST_HEAD(&mnt->mnt_umounting);
	INIT_HLIST_NODE(&mnt->mnt_mp_list);
	return mnt;
out_free_id:
	ida_free(&mnt_id_ida, mnt->mnt_id);
out_free:
	kmem_cache_free(mnt_cache, mnt);
	return nullptr;
}

static void delayed_free_vfsmnt(struct rcu_head *head)
{
	struct mount *mnt = container_of(head, struct mount, mnt_rcu);
	kfree_const(mnt->mnt_devname);
	kmem_cache_free(mnt_cache, mnt);
}

/* After a grace period: walks in RCU mode may still look at the record. */
static void free_vfsmnt(struct mount *mnt)
{
	ida_free(&mnt_id_ida, mnt->mnt_id);
	call_rcu(&mnt->mnt_rcu, delayed_free_vfsmnt);
}

/* --- references --------------------------------------------------------------------------- */

struct vfsmount *mntget(struct vfsmount *mnt)
{
	if (mnt)
		atomic_inc(&real_mount(mnt)->mnt_count);
	return mnt;
}

static void cleanup_mnt(struct mount *mnt)
{
	if (unlikely(READ_ONCE(mnt->mnt_fsnotify_marks)))
		__fsnotify_vfsmount_delete(&mnt->mnt);
	dput(mnt->mnt.mnt_root);
	struct super_block *sb = mnt->mnt.mnt_sb;
	write_seqlock(&mount_lock);
	list_del_init(&mnt->mnt_instance);
	write_sequnlock(&mount_lock);
	deactivate_super(sb);
	free_vfsmnt(mnt);
}

void mntput(struct vfsmount *mnt)
{
	if (!mnt)
		return;
	struct mount *m = real_mount(mnt);
	if (!atomic_dec_and_test(&m->mnt_count))
		return;
	/* A mount still in the tree holds a reference of its own; this one has left it. */
	WARN_ON(m->mnt_ns);
	cleanup_mnt(m);
}

/* --- write access --------------------------------------------------------------------------- */

bool __mnt_is_readonly(struct vfsmount *mnt)
{
	return (mnt->mnt_flags & MNT_READONLY) || (mnt->mnt_sb->s_flags & SB_RDONLY);
}

bool mnt_is_readonly(struct vfsmount *mnt)
{
	return __mnt_is_readonly(mnt);
}

/*
 * A writer counts itself first, then waits while a switch to read-only holds new writers
 * (MNT_WRITE_HOLD), so that the switch either sees the writer or the writer sees read-only.
 */
int __mnt_want_write(struct vfsmount *m)
{
	struct mount *mnt = real_mount(m);
	atomic_inc(&mnt->mnt_writers);
	smp_mb();
	while (READ_ONCE(mnt->mnt.mnt_flags) & MNT_WRITE_HOLD)
		cpu_relax();
	smp_rmb();
	if (READ_ONCE(m->mnt_sb->s_readonly_remount) || __mnt_is_readonly(m)) {
		atomic_dec(&mnt->mnt_writers);
		return -EROFS;
	}
	return 0;
}

/*
 * First step of a read-only remount: no mount of the super block may have a writer and no
 * unlinked inode may still be open. On success s_readonly_remount makes new writers fail
 * until the remount ends.
 */
int sb_prepare_remount_readonly(struct super_block *sb)
{
	if (atomic_long_read(&sb->s_remove_count))
		return -EBUSY;
	int err = 0;
	struct mount *mnt;
	write_seqlock(&mount_lock);
	list_for_each_entry(mnt, &sb->s_mounts, mnt_instance) {
		if (mnt->mnt.mnt_flags & MNT_READONLY)
			continue;
		mnt->mnt.mnt_flags |= MNT_WRITE_HOLD;
		smp_mb();
		if (atomic_read(&mnt->mnt_writers) > 0) {
			err = -EBUSY;
			break;
		}
	}
	if (!err && atomic_long_read(&sb->s_remove_count))
		err = -EBUSY;
	if (!err) {
		sb->s_readonly_remount = 1;
		smp_wmb();
	}
	list_for_each_entry(mnt, &sb->s_mounts, mnt_instance)
		mnt->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
	write_sequnlock(&mount_lock);
	return err;
}

void __mnt_drop_write(struct vfsmount *mnt)
{
	atomic_dec(&real_mount(mnt)->mnt_writers);
}

/* Write access to the mount, inside the freeze protection of its super block. */
int mnt_want_write(struct vfsmount *m)
{
	sb_start_write(m->mnt_sb);
	int ret = __mnt_want_write(m);
	if (ret)
		sb_end_write(m->mnt_sb);
	return ret;
}

void mnt_drop_write(struct vfsmount *mnt)
{
	__mnt_drop_write(mnt);
	sb_end_write(mnt->mnt_sb);
}

int __mnt_want_write_file(struct file *file)
{
	if (!(file->f_mode & FM_WRITER))
		return __mnt_want_write(file->f_path.mnt);
	/* The file holds write access already. */
	atomic_inc(&real_mount(file->f_path.mnt)->mnt_writers);
	return 0;
}

void __mnt_drop_write_file(struct file *file)
{
	__mnt_drop_write(file->f_path.mnt);
}

int mnt_want_write_file(struct file *file)
{
	sb_start_write(file_inode(file)->i_sb);
	int ret = __mnt_want_write_file(file);
	if (ret)
		sb_end_write(file_inode(file)->i_sb);
	return ret;
}

void mnt_drop_write_file(struct file *file)
{
	__mnt_drop_write_file(file);
	sb_end_write(file_inode(file)->i_sb);
}

/* --- the hash and the tree ------------------------------------------------------------------- */

/* The mount on (mnt, dentry), without a reference. Caller holds mount_lock. */
struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry)
{
	struct hlist_node *n;
	hlist_for_each(n, m_hash(mnt, dentry)) {
		struct mount *p = hlist_entry(n, struct mount, mnt_hash);
		if (&p->mnt_parent->mnt == mnt && p->mnt_mountpoint == dentry)
			return p;
	}
	return nullptr;
}

/* The last mount on the place, referenced, or null. */
struct vfsmount *lookup_mnt(const struct path *path)
{
	read_seqlock_excl(&mount_lock);
	struct mount *child = __lookup_mnt(path->mnt, path->dentry);
	struct vfsmount *m = child ? mntget(&child->mnt) : nullptr;
	read_sequnlock_excl(&mount_lock);
	return m;
}

bool follow_up(struct path *path)
{
	read_seqlock_excl(&mount_lock);
	struct mount *mnt = real_mount(path->mnt);
	struct mount *parent = mnt->mnt_parent;
	if (parent == mnt) {
		read_sequnlock_excl(&mount_lock);
		return false;
	}
	mntget(&parent->mnt);
	struct dentry *mountpoint = dget(mnt->mnt_mountpoint);
	read_sequnlock_excl(&mount_lock);
	dput(path->dentry);
	path->dentry = mountpoint;
	mntput(path->mnt);
	path->mnt = &parent->mnt;
	return true;
}

int follow_down_one(struct path *path)
{
	struct vfsmount *mounted = lookup_mnt(path);
	if (!mounted)
		return 0;
	dput(path->dentry);
	mntput(path->mnt);
	path->mnt = mounted;
	path->dentry = dget(mounted->mnt_root);
	return 1;
}

bool path_is_mountpoint(const struct path *path)
{
	if (!d_mountpoint(path->dentry))
		return false;
	read_seqlock_excl(&mount_lock);
	bool res = __lookup_mnt(path->mnt, path->dentry) != nullptr;
	read_sequnlock_excl(&mount_lock);
	return res;
}

/* Caller holds mount_lock. */
bool is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root)
{
	while (&mnt->mnt != root->mnt && mnt_has_parent(mnt)) {
		dentry = mnt->mnt_mountpoint;
		mnt = mnt->mnt_parent;
	}
	return &mnt->mnt == root->mnt && is_subdir(dentry, root->dentry);
}

bool path_is_under(const struct path *path1, const struct path *path2)
{
	read_seqlock_excl(&mount_lock);
	bool res = is_path_reachable(real_mount(path1->mnt), path1->dentry, path2);
	read_sequnlock_excl(&mount_lock);
	return res;
}

/* The next mount of the tree of `root` in pre-order, or null. */
struct mount *next_mnt(struct mount *p, struct mount *root)
{
	struct list_head *next = p->mnt_mounts.next;
	if (next == &p->mnt_mounts) {
		for (;;) {
			if (p == root)
				return nullptr;
			next = p->mnt_child.next;
			if (next != &p->mnt_parent->mnt_mounts)
				break;
			p = p->mnt_parent;
		}
	}
	return list_entry(next, struct mount, mnt_child);
}

/* The last mount of p's subtree in pre-order. */
static struct mount *skip_mnt_tree(struct mount *p)
{
	struct list_head *prev = p->mnt_mounts.prev;
	while (prev != &p->mnt_mounts) {
		p = list_entry(prev, struct mount, mnt_child);
		prev = p->mnt_mounts.prev;
	}
	return p;
}

struct mnt_namespace *current_mnt_ns(void)
{
	return current->nsproxy ? current->nsproxy->mnt_ns : nullptr;
}

bool check_mnt(struct mount *mnt)
{
	return mnt->mnt_ns && mnt->mnt_ns == current_mnt_ns();
}

bool our_mnt(struct vfsmount *mnt)
{
	return check_mnt(real_mount(mnt));
}

bool is_anon_ns(struct mnt_namespace *ns)
{
	return ns->seq == 0;
}

bool may_mount(void)
{
	struct mnt_namespace *ns = current_mnt_ns();
	return ns_capable(ns ? ns->user_ns : &init_user_ns, CAP_SYS_ADMIN);
}

/*
 * Is a full view of `new`'s file system already mounted in the caller's namespace, with
 * settings the new mount does not loosen? If so the new mount inherits that mount's locks.
 */
static bool mnt_already_visible(struct mnt_namespace *ns, const struct super_block *sb,
				int *new_mnt_flags)
{
	int new_flags = *new_mnt_flags;
	bool visible = false;
	down_read(&namespace_sem);
	struct mount *mnt;
	list_for_each_entry(mnt, &ns->list, mnt_list) {
		if (mnt->mnt.mnt_sb->s_type != sb->s_type)
			continue;
		/* Only a mount of the whole file system shows all of it. */
		if (mnt->mnt.mnt_root != mnt->mnt.mnt_sb->s_root)
			continue;
		int mnt_flags = mnt->mnt.mnt_flags;
		if (mnt->mnt.mnt_sb->s_flags & SB_RDONLY)
			mnt_flags |= MNT_LOCK_READONLY;
		if ((mnt_flags & MNT_LOCK_READONLY) && !(new_flags & MNT_READONLY))
			continue;
		if ((mnt_flags & MNT_LOCK_ATIME) &&
		    ((mnt_flags & MNT_ATIME_MASK) != (new_flags & MNT_ATIME_MASK)))
			continue;
		/* A locked mount on top of something hides it: that view is not full. */
		bool hidden = false;
		struct mount *child;
		list_for_each_entry(child, &mnt->mnt_mounts, mnt_child) {
			if (!(child->mnt.mnt_flags & MNT_LOCKED))
				continue;
			if (!is_empty_dir_inode(child->mnt_mountpoint->d_inode)) {
				hidden = true;
				break;
			}
		}
		if (hidden)
			continue;
		*new_mnt_flags |= mnt_flags & (MNT_LOCK_READONLY | MNT_LOCK_ATIME);
		visible = true;
		break;
	}
	up_read(&namespace_sem);
	return visible;
}

bool mount_too_revealing(const struct super_block *sb, int *new_mnt_flags)
{
	const unsigned long required_iflags = SB_I_NOEXEC | SB_I_NODEV;
	struct mnt_namespace *ns = current_mnt_ns();
	if (!ns || ns->user_ns == &init_user_ns)
		return false;
	if (!(sb->s_iflags & SB_I_USERNS_VISIBLE))
		return false;
	if ((sb->s_iflags & required_iflags) != required_iflags) {
		WARN_ONCE(1, "Expected s_iflags to contain 0x%lx\n", required_iflags);
		return true;
	}
	return !mnt_already_visible(ns, sb, new_mnt_flags);
}

/* Releases what umount_tree queued; the tree references go after namespace_sem. */
void namespace_unlock(void)
{
	LIST_HEAD(head);
	list_splice_init(&unmounted, &head);
	up_write(&namespace_sem);
	while (!list_empty(&head)) {
		struct mount *m = list_first_entry(&head, struct mount, mnt_umounting);
		list_del_init(&m->mnt_umounting);
		mntput(&m->mnt);
	}
}

/* Caller holds namespace_sem for writing. */
static struct mountpoint *get_mountpoint(struct dentry *dentry)
{
	struct hlist_node *n;
	hlist_for_each(n, mp_hash(dentry)) {
		struct mountpoint *mp = hlist_entry(n, struct mountpoint, m_hash);
		if (mp->m_dentry == dentry) {
			mp->m_count++;
			return mp;
		}
	}
	struct mountpoint *mp = (struct mountpoint *)kmalloc(sizeof(*mp), GFP_KERNEL);
	if (!mp)
		return (struct mountpoint *)ERR_PTR(-ENOMEM);
	int ret = d_set_mounted(dentry);
	if (ret) {
		kfree(mp);
		return (struct mountpoint *)ERR_PTR(ret);
	}
	mp->m_dentry = dget(dentry);
	mp->m_count = 1;
	INIT_HLIST_HEAD(&mp->m_list);
	hlist_add_head(&mp->m_hash, mp_hash(dentry));
	return mp;
}

/* Caller holds namespace_sem for writing, not mount_lock. */
void put_mountpoint(struct mountpoint *mp)
{
	if (--mp->m_count)
		return;
	dcache_clear_mounted(mp->m_dentry);
	hlist_del_init(&mp->m_hash);
	dput(mp->m_dentry);
	kfree(mp);
}

/* Places `child` on `mp` of `mnt` without hashing it. Caller holds mount_lock. */
void mnt_set_mountpoint(struct mount *mnt, struct mountpoint *mp, struct mount *child)
{
	mp->m_count++;
	mntget(&mnt->mnt);
	child->mnt_mountpoint = dget(mp->m_dentry);
	child->mnt_parent = mnt;
	child->mnt_mp = mp;
	hlist_add_head(&child->mnt_mp_list, &mp->m_list);
}

static void __attach_mnt(struct mount *mnt, struct mount *parent)
{
	hlist_add_head(&mnt->mnt_hash, m_hash(&parent->mnt, mnt->mnt_mountpoint));
	list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
}

/* Caller holds mount_lock. */
void attach_mnt(struct mount *mnt, struct mount *parent, struct mountpoint *mp)
{
	mnt_set_mountpoint(parent, mp, mnt);
	__attach_mnt(mnt, parent);
}

/*
 * Takes `mnt` off its parent. The references of the old place go to `old` (parent mount and
 * mount-point dentry) and the returned mount-point record; the caller drops them once
 * mount_lock is released. Caller holds mount_lock.
 */
struct mountpoint *unhash_mnt(struct mount *mnt, struct path *old)
{
	old->mnt = &mnt->mnt_parent->mnt;
	old->dentry = mnt->mnt_mountpoint;
	struct mountpoint *mp = mnt->mnt_mp;
	mnt->mnt_parent = mnt;
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	mnt->mnt_mp = nullptr;
	list_del_init(&mnt->mnt_child);
	hlist_del_init(&mnt->mnt_hash);
	hlist_del_init(&mnt->mnt_mp_list);
	return mp;
}

/* Puts a tree (mounts chained on mnt_list) into its parent's namespace. Caller holds mount_lock. */
static void commit_tree(struct mount *mnt)
{
	struct mount *parent = mnt->mnt_parent;
	struct mnt_namespace *n = parent->mnt_ns;
	LIST_HEAD(head);
	list_add_tail(&head, &mnt->mnt_list);
	unsigned int count = 0;
	struct mount *m;
	list_for_each_entry(m, &head, mnt_list) {
		m->mnt_ns = n;
		count++;
	}
	list_splice_tail(&head, &n->list);
	n->mounts += count;
	n->pending_mounts = n->pending_mounts > count ? n->pending_mounts - count : 0;
	__attach_mnt(mnt, parent);
	n->event++;
}

/* Reserves room for the tree of `mnt` (none: only checks) under the mount-max limit. */
static int count_mounts(struct mnt_namespace *ns, struct mount *mnt)
{
	unsigned int max = READ_ONCE(sysctl_mount_max);
	unsigned int mounts = 0;
	for (struct mount *p = mnt; p; p = next_mnt(p, mnt))
		mounts++;
	unsigned int old = ns->mounts, pending = ns->pending_mounts;
	unsigned int sum = old + pending;
	if (old > sum || pending > sum || max < sum || mounts > max - sum)
		return -ENOSPC;
	ns->pending_mounts = pending + mounts;
	return 0;
}

int propagate_count_mounts(struct mnt_namespace *ns, struct mount *mnt)
{
	return ns ? count_mounts(ns, mnt) : 0;
}

/* --- copies -------------------------------------------------------------------------------- */

struct mount *clone_mnt(struct mount *old, struct dentry *root, int flag)
{
	struct mount *mnt = alloc_vfsmnt(old->mnt_devname);
	if (!mnt)
		return (struct mount *)ERR_PTR(-ENOMEM);
	if (flag & (CL_SLAVE | CL_PRIVATE | CL_SHARED_TO_SLAVE))
		mnt->mnt_group_id = 0;
	else
		mnt->mnt_group_id = old->mnt_group_id;
	if ((flag & CL_MAKE_SHARED) && !mnt->mnt_group_id) {
		int err = mnt_alloc_group_id(mnt);
		if (err) {
			free_vfsmnt(mnt);
			return (struct mount *)ERR_PTR(err);
		}
	}
	mnt->mnt.mnt_flags = old->mnt.mnt_flags & ~(MNT_WRITE_HOLD | MNT_MARKED | MNT_INTERNAL |
						    MNT_UMOUNT | MNT_DOOMED);
	atomic_inc(&old->mnt.mnt_sb->s_active);
	mnt->mnt.mnt_sb = old->mnt.mnt_sb;
	mnt->mnt.mnt_root = dget(root);
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	mnt->mnt_parent = mnt;
	write_seqlock(&mount_lock);
	list_add_tail(&mnt->mnt_instance, &old->mnt.mnt_sb->s_mounts);
	if ((flag & CL_SLAVE) || ((flag & CL_SHARED_TO_SLAVE) && IS_MNT_SHARED(old))) {
		list_add(&mnt->mnt_slave, &old->mnt_slave_list);
		mnt->mnt_master = old;
		mnt->mnt.mnt_flags &= ~MNT_SHARED;
	} else if (!(flag & CL_PRIVATE)) {
		if ((flag & CL_MAKE_SHARED) || IS_MNT_SHARED(old))
			list_add(&mnt->mnt_share, &old->mnt_share);
		if (IS_MNT_SLAVE(old))
			list_add(&mnt->mnt_slave, &old->mnt_slave);
		mnt->mnt_master = old->mnt_master;
	} else {
		mnt->mnt.mnt_flags &= ~MNT_SHARED;
	}
	if (flag & CL_MAKE_SHARED)
		set_mnt_shared(mnt);
	if ((flag & CL_EXPIRE) && !list_empty(&old->mnt_expire))
		list_add(&mnt->mnt_expire, &old->mnt_expire);
	write_sequnlock(&mount_lock);
	return mnt;
}

#define NSFS_MAGIC 0x6e736673
/* A namespace file that stands for a mount namespace. */
static bool is_mnt_ns_file(struct dentry *dentry)
{
	return dentry->d_sb->s_magic == NSFS_MAGIC && d_inode(dentry) &&
	       get_proc_ns(d_inode(dentry))->ops == &mntns_operations;
}

/*
 * Binding the file of a mount namespace that is not younger than ours would let the namespace
 * hold itself through its own mount: a reference cycle nothing could ever break.
 */
static bool mnt_ns_loop(struct dentry *dentry)
{
	if (!is_mnt_ns_file(dentry))
		return false;
	struct mnt_namespace *mnt_ns = to_mnt_ns(get_proc_ns(d_inode(dentry)));
	return current->nsproxy->mnt_ns->seq >= mnt_ns->seq;
}

/* Copies the tree of `mnt` seen from `dentry`; the copies are chained on the result's mnt_list. */
struct mount *copy_tree(struct mount *mnt, struct dentry *dentry, int flag)
{
	if (!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(mnt))
		return (struct mount *)ERR_PTR(-EINVAL);
	if (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(dentry))
		return (struct mount *)ERR_PTR(-EINVAL);
	struct mount *res = clone_mnt(mnt, dentry, flag);
	if (IS_ERR(res))
		return res;
	struct mount *p = mnt, *q = res;
	int err = 0;
	struct mount *r;
	list_for_each_entry(r, &mnt->mnt_mounts, mnt_child) {
		if (!is_subdir(r->mnt_mountpoint, dentry))
			continue;
		for (struct mount *s = r; s; s = next_mnt(s, r)) {
			if (!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(s)) {
				if (IS_MNT_LOCKED(s)) {
					err = -EPERM;
					goto out;
				}
				s = skip_mnt_tree(s);
				continue;
			}
			if (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(s->mnt.mnt_root)) {
				s = skip_mnt_tree(s);
				continue;
			}
			while (p != s->mnt_parent) {
				p = p->mnt_parent;
				q = q->mnt_parent;
			}
			p = s;
			struct mount *parent = q;
			q = clone_mnt(p, p->mnt.mnt_root, flag);
			if (IS_ERR(q)) {
				err = PTR_ERR(q);
				goto out;
			}
			write_seqlock(&mount_lock);
			list_add_tail(&q->mnt_list, &res->mnt_list);
			attach_mnt(q, parent, p->mnt_mp);
			write_sequnlock(&mount_lock);
		}
	}
	return res;
out:
	umount_tree(res, UMOUNT_SYNC);
	return (struct mount *)ERR_PTR(err);
}

/* --- taking trees apart --------------------------------------------------------------------- */

/*
 * Takes the tree of `mnt` (and, with UMOUNT_PROPAGATE, the copies its removal propagates to)
 * out of the mount tree. The tree references are dropped by namespace_unlock, so mounts still
 * in use live on detached until their last user goes. Caller holds namespace_sem for writing.
 */
void umount_tree(struct mount *mnt, int how)
{
	LIST_HEAD(tmp_list);
	for (struct mount *p = mnt; p; p = next_mnt(p, mnt)) {
		SET_MNT_MARK(p);
		list_add_tail(&p->mnt_umounting, &tmp_list);
	}
	if (how & UMOUNT_PROPAGATE) {
		write_seqlock(&mount_lock);
		propagate_umount(&tmp_list);
		write_sequnlock(&mount_lock);
	}
	/* Children first, so that a parent's count never depends on a mount still linked below. */
	while (!list_empty(&tmp_list)) {
		struct mount *p = list_last_entry(&tmp_list, struct mount, mnt_umounting);
		list_del_init(&p->mnt_umounting);
		struct path old = {};
		struct mountpoint *mp = nullptr;
		write_seqlock(&mount_lock);
		struct mnt_namespace *ns = p->mnt_ns;
		if (ns) {
			ns->mounts--;
			ns->event++;
		}
		p->mnt_ns = nullptr;
		list_del_init(&p->mnt_list);
		list_del_init(&p->mnt_expire);
		if (mnt_has_parent(p))
			mp = unhash_mnt(p, &old);
		p->mnt.mnt_flags |= MNT_UMOUNT;
		CLEAR_MNT_MARK(p);
		change_mnt_propagation(p, MS_PRIVATE);
		write_sequnlock(&mount_lock);
		if (mp)
			put_mountpoint(mp);
		if (old.mnt) {
			dput(old.dentry);
			mntput(old.mnt);
		}
		list_add_tail(&p->mnt_umounting, &unmounted);
	}
}

static int do_umount(struct mount *mnt, int flags)
{
	struct super_block *sb = mnt->mnt.mnt_sb;
	if (flags & MNT_EXPIRE) {
		if (&mnt->mnt == current->fs->root.mnt || (flags & (MNT_FORCE | MNT_DETACH)))
			return -EINVAL;
		/* Expiry needs two calls with the mount unused in between. */
		if (atomic_read(&mnt->mnt_count) != 2)
			return -EBUSY;
		if (!xchg(&mnt->mnt_expiry_mark, 1))
			return -EAGAIN;
	}
	if ((flags & MNT_FORCE) && sb->s_op->umount_begin)
		sb->s_op->umount_begin(sb);

	/* The caller's own root: make it read-only rather than take it away. */
	if (&mnt->mnt == current->fs->root.mnt && !(flags & MNT_DETACH)) {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		down_write(&sb->s_umount);
		int ret = 0;
		if (!(sb->s_flags & SB_RDONLY)) {
			struct fs_context *fc = fs_context_for_reconfigure(mnt->mnt.mnt_root, SB_RDONLY,
									   SB_RDONLY);
			ret = PTR_ERR_OR_ZERO(fc);
			if (!ret) {
				ret = reconfigure_super(fc);
				put_fs_context(fc);
			}
		}
		up_write(&sb->s_umount);
		return ret;
	}

	down_write(&namespace_sem);
	int retval = -EINVAL;
	if (!mnt_has_parent(mnt) || !mnt->mnt_ns) {
		/* A namespace root, or already gone. */
	} else if (flags & MNT_DETACH) {
		umount_tree(mnt, UMOUNT_PROPAGATE);
		retval = 0;
	} else {
		write_seqlock(&mount_lock);
		bool busy = propagate_mount_busy(mnt, 2);
		write_sequnlock(&mount_lock);
		if (busy) {
			retval = -EBUSY;
		} else {
			umount_tree(mnt, UMOUNT_PROPAGATE | UMOUNT_SYNC);
			retval = 0;
		}
	}
	namespace_unlock();
	return retval;
}

int path_umount(struct path *path, int flags)
{
	struct mount *mnt = real_mount(path->mnt);
	int ret;
	if (!may_mount())
		ret = -EPERM;
	else if (path->dentry != path->mnt->mnt_root)
		ret = -EINVAL;
	else if (!check_mnt(mnt))
		ret = -EINVAL;
	else if (mnt->mnt.mnt_flags & MNT_LOCKED)
		ret = -EINVAL;
	else
		ret = do_umount(mnt, flags);
	path_put(path);
	return ret;
}

static long umount_user(user_ptr<const char> name, int flags)
{
	if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW))
		return -EINVAL;
	unsigned int lookup_flags = ND_AUTOMOUNT;
	if (!(flags & UMOUNT_NOFOLLOW))
		lookup_flags |= ND_FOLLOW;
	struct path path;
	int ret = user_path_at(AT_FDCWD, name, lookup_flags, &path);
	if (ret)
		return ret;
	return path_umount(&path, flags);
}

long ksys_umount(const char *name, int flags)
{
	if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW))
		return -EINVAL;
	struct path path;
	int ret = kern_path(name, (flags & UMOUNT_NOFOLLOW) ? ND_AUTOMOUNT : ND_FOLLOW | ND_AUTOMOUNT,
			    &path);
	if (ret)
		return ret;
	return path_umount(&path, flags);
}

static long sys_umount(user_ptr<const char> name, int flags)
{
	return umount_user(name, flags);
}

static long sys_oldumount(user_ptr<const char> name)
{
	return umount_user(name, 0);
}
SYSCALL_ENTRY64(__x64_sys_umount, sys_umount)
SYSCALL_ENTRY32(__ia32_sys_umount, sys_umount)
SYSCALL_ENTRY64(__x64_sys_oldumount, sys_oldumount)
SYSCALL_ENTRY32(__ia32_sys_oldumount, sys_oldumount)

/* --- grafting -------------------------------------------------------------------------------- */

/* The topmost mount at `path` (which is moved there) with its place locked, or an error. */
struct mountpoint *lock_mount(struct path *path)
{
	down_write(&namespace_sem);
	for (;;) {
		struct vfsmount *m = lookup_mnt(path);
		if (!m)
			break;
		path_put(path);
		path->mnt = m;
		path->dentry = dget(m->mnt_root);
	}
	inode_lock(path->dentry->d_inode);
	struct mountpoint *mp;
	if (IS_DEADDIR(path->dentry->d_inode) || d_unlinked(path->dentry))
		mp = (struct mountpoint *)ERR_PTR(-ENOENT);
	else
		mp = get_mountpoint(path->dentry);
	if (IS_ERR(mp)) {
		inode_unlock(path->dentry->d_inode);
		namespace_unlock();
	}
	return mp;
}

void unlock_mount(struct mountpoint *mp, struct path *path)
{
	put_mountpoint(mp);
	inode_unlock(path->dentry->d_inode);
	namespace_unlock();
}

static void cleanup_group_ids(struct mount *mnt, struct mount *end)
{
	for (struct mount *p = mnt; p != end; p = next_mnt(p, mnt)) {
		if (p->mnt_group_id && !IS_MNT_SHARED(p))
			mnt_release_group_id(p);
	}
}

static int invent_group_ids(struct mount *mnt, bool recurse)
{
	for (struct mount *p = mnt; p; p = recurse ? next_mnt(p, mnt) : nullptr) {
		if (!p->mnt_group_id && !IS_MNT_SHARED(p)) {
			int err = mnt_alloc_group_id(p);
			if (err) {
				cleanup_group_ids(mnt, p);
				return err;
			}
		}
	}
	return 0;
}

/*
 * Attaches the tree of `source` on `dest_mp` of `dest` and propagates it to the peers and slaves
 * of `dest`. For a move (`old` given), `source` leaves its old place, whose references are
 * handed back through `old` and `old_mp`.
 */
static int attach_recursive_mnt(struct mount *source, struct mount *dest,
				struct mountpoint *dest_mp, struct path *old,
				struct mountpoint **old_mp)
{
	struct hlist_head tree_list = { nullptr };
	struct mnt_namespace *ns = dest->mnt_ns;
	bool moving = old != nullptr;
	int err = 0;
	if (!moving) {
		err = count_mounts(ns, source);
		if (err)
			goto out;
	}
	if (IS_MNT_SHARED(dest)) {
		err = invent_group_ids(source, true);
		if (err)
			goto out;
		err = propagate_mnt(dest, dest_mp, source, &tree_list);
		if (err) {
			while (!hlist_empty(&tree_list)) {
				struct mount *child = hlist_entry(tree_list.first, struct mount, mnt_hash);
				if (child->mnt_parent->mnt_ns)
					child->mnt_parent->mnt_ns->pending_mounts = 0;
				hlist_del_init(&child->mnt_hash);
				umount_tree(child, UMOUNT_SYNC);
			}
			cleanup_group_ids(source, nullptr);
			goto out;
		}
		write_seqlock(&mount_lock);
		for (struct mount *p = source; p; p = next_mnt(p, source))
			set_mnt_shared(p);
	} else {
		write_seqlock(&mount_lock);
	}
	if (moving) {
		*old_mp = unhash_mnt(source, old);
		attach_mnt(source, dest, dest_mp);
		ns->event++;
	} else {
		if (source->mnt_ns) /* an anonymous namespace's tree: the caller frees the namespace */
			list_del_init(&source->mnt_ns->list);
		mnt_set_mountpoint(dest, dest_mp, source);
		commit_tree(source);
	}
	while (!hlist_empty(&tree_list)) {
		struct mount *child = hlist_entry(tree_list.first, struct mount, mnt_hash);
		hlist_del_init(&child->mnt_hash);
		child->mnt.mnt_flags &= ~MNT_LOCKED;
		commit_tree(child);
	}
	write_sequnlock(&mount_lock);
	ns->pending_mounts = 0;
	return 0;
out:
	ns->pending_mounts = 0;
	return err;
}

static int graft_tree(struct mount *mnt, struct mount *p, struct mountpoint *mp)
{
	if (mnt->mnt.mnt_sb->s_flags & SB_NOUSER)
		return -EINVAL;
	if (d_is_dir(mp->m_dentry) != d_is_dir(mnt->mnt.mnt_root))
		return -ENOTDIR;
	return attach_recursive_mnt(mnt, p, mp, nullptr, nullptr);
}

int do_add_mount(struct mount *newmnt, const struct path *path, int mnt_flags)
{
	mnt_flags &= ~MNT_INTERNAL_FLAGS;
	struct path p = *path;
	path_get(&p);
	struct mountpoint *mp = lock_mount(&p);
	if (IS_ERR(mp)) {
		path_put(&p);
		return PTR_ERR(mp);
	}
	struct mount *parent = real_mount(p.mnt);
	int err;
	if (!check_mnt(parent))
		err = -EINVAL;
	else if (p.mnt->mnt_sb == newmnt->mnt.mnt_sb && p.mnt->mnt_root == p.dentry)
		err = -EBUSY; /* the same super block on its own root */
	else if (d_is_symlink(newmnt->mnt.mnt_root))
		err = -EINVAL;
	else {
		newmnt->mnt.mnt_flags = mnt_flags;
		err = graft_tree(newmnt, parent, mp);
	}
	unlock_mount(mp, &p);
	path_put(&p);
	return err;
}

static bool has_locked_children(struct mount *mnt, struct dentry *dentry)
{
	struct mount *child;
	list_for_each_entry(child, &mnt->mnt_mounts, mnt_child) {
		if (!is_subdir(child->mnt_mountpoint, dentry))
			continue;
		if (child->mnt.mnt_flags & MNT_LOCKED)
			return true;
	}
	return false;
}

/* The copy a bind makes of `old_path`. Caller holds namespace_sem. */
struct mount *__do_loopback(const struct path *old_path, bool recurse)
{
	struct mount *old = real_mount(old_path->mnt);
	if (IS_MNT_UNBINDABLE(old))
		return (struct mount *)ERR_PTR(-EINVAL);
	/* Outside our namespace only namespace files (of any kind) may be bound. */
	if (!check_mnt(old) && old_path->dentry->d_sb->s_magic != NSFS_MAGIC)
		return (struct mount *)ERR_PTR(-EINVAL);
	if (!recurse && has_locked_children(old, old_path->dentry))
		return (struct mount *)ERR_PTR(-EINVAL);
	struct mount *mnt = recurse ? copy_tree(old, old_path->dentry, CL_COPY_MNT_NS_FILE)
				    : clone_mnt(old, old_path->dentry, 0);
	if (!IS_ERR(mnt))
		mnt->mnt.mnt_flags &= ~MNT_LOCKED;
	return mnt;
}

static int do_loopback(const struct path *path, const char *old_name, bool recurse)
{
	if (!old_name || !*old_name)
		return -EINVAL;
	struct path old_path;
	int err = kern_path(old_name, ND_FOLLOW | ND_AUTOMOUNT, &old_path);
	if (err)
		return err;
	struct path p = *path;
	path_get(&p);
	struct mountpoint *mp = mnt_ns_loop(old_path.dentry) ? (struct mountpoint *)ERR_PTR(-EINVAL)
							       : lock_mount(&p);
	if (IS_ERR(mp)) {
		err = PTR_ERR(mp);
		goto out;
	}
	if (!check_mnt(real_mount(p.mnt))) {
		err = -EINVAL;
	} else {
		struct mount *mnt = __do_loopback(&old_path, recurse);
		if (IS_ERR(mnt)) {
			err = PTR_ERR(mnt);
		} else {
			err = graft_tree(mnt, real_mount(p.mnt), mp);
			if (err)
				umount_tree(mnt, UMOUNT_SYNC);
		}
	}
	unlock_mount(mp, &p);
out:
	path_put(&p);
	path_put(&old_path);
	return err;
}

static int flags_to_propagation_type(unsigned long ms_flags)
{
	int type = ms_flags & ~(MS_REC | MS_SILENT);
	if (!is_power_of_2(type) ||
	    !(type & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE)))
		return 0;
	return type;
}

static int do_change_type(const struct path *path, unsigned long ms_flags)
{
	struct mount *mnt = real_mount(path->mnt);
	bool recurse = ms_flags & MS_REC;
	if (path->dentry != path->mnt->mnt_root)
		return -EINVAL;
	int type = flags_to_propagation_type(ms_flags);
	if (!type)
		return -EINVAL;
	down_write(&namespace_sem);
	int err = 0;
	if (type == MS_SHARED)
		err = invent_group_ids(mnt, recurse);
	if (!err) {
		write_seqlock(&mount_lock);
		for (struct mount *m = mnt; m; m = recurse ? next_mnt(m, mnt) : nullptr)
			change_mnt_propagation(m, type);
		write_sequnlock(&mount_lock);
	}
	namespace_unlock();
	return err;
}

static bool tree_contains_unbindable(struct mount *mnt)
{
	for (struct mount *p = mnt; p; p = next_mnt(p, mnt))
		if (IS_MNT_UNBINDABLE(p))
			return true;
	return false;
}

int do_move_mount(const struct path *old_path, const struct path *new_path)
{
	struct path p = *new_path;
	path_get(&p);
	struct mountpoint *mp = lock_mount(&p);
	if (IS_ERR(mp)) {
		path_put(&p);
		return PTR_ERR(mp);
	}
	struct mount *old = real_mount(old_path->mnt);
	struct mount *dest = real_mount(p.mnt);
	struct mnt_namespace *ns = old->mnt_ns;
	bool attached = mnt_has_parent(old);
	struct path old_place = {};
	struct mountpoint *old_mp = nullptr;
	int err = -EINVAL;
	if (!check_mnt(dest) || !ns)
		goto out;
	if (attached ? !check_mnt(old) : !is_anon_ns(ns))
		goto out;
	if (old->mnt.mnt_flags & MNT_LOCKED)
		goto out;
	if (old_path->dentry != old_path->mnt->mnt_root)
		goto out;
	if (d_is_dir(p.dentry) != d_is_dir(old_path->dentry))
		goto out;
	if (attached && IS_MNT_SHARED(old->mnt_parent))
		goto out;
	if (IS_MNT_SHARED(dest) && tree_contains_unbindable(old))
		goto out;
	err = -ELOOP;
	if (old == dest)
		goto out;
	for (struct mount *q = dest; mnt_has_parent(q); q = q->mnt_parent)
		if (q == old)
			goto out;
	err = attach_recursive_mnt(old, dest, mp, attached ? &old_place : nullptr, &old_mp);
	if (err)
		goto out;
	list_del_init(&old->mnt_expire);
	if (old_mp)
		put_mountpoint(old_mp);
out:
	unlock_mount(mp, &p);
	if (!err) {
		if (attached)
			path_put(&old_place);
		else
			free_mnt_ns(ns);
	}
	path_put(&p);
	return err;
}

static int do_move_mount_old(const struct path *path, const char *old_name)
{
	if (!old_name || !*old_name)
		return -EINVAL;
	struct path old_path;
	int err = kern_path(old_name, ND_FOLLOW, &old_path);
	if (err)
		return err;
	err = do_move_mount(&old_path, path);
	path_put(&old_path);
	return err;
}

/* --- remounting ---------------------------------------------------------------------------- */

int mnt_make_readonly(struct mount *mnt)
{
	int ret = 0;
	write_seqlock(&mount_lock);
	mnt->mnt.mnt_flags |= MNT_WRITE_HOLD;
	smp_mb();
	if (atomic_read(&mnt->mnt_writers) > 0)
		ret = -EBUSY;
	else
		mnt->mnt.mnt_flags |= MNT_READONLY;
	smp_wmb();
	mnt->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
	write_sequnlock(&mount_lock);
	return ret;
}

static void __mnt_unmake_readonly(struct mount *mnt)
{
	write_seqlock(&mount_lock);
	mnt->mnt.mnt_flags &= ~MNT_READONLY;
	write_sequnlock(&mount_lock);
}

static bool can_change_locked_flags(struct mount *mnt, unsigned int mnt_flags)
{
	unsigned int fl = mnt->mnt.mnt_flags;
	if ((fl & MNT_LOCK_READONLY) && !(mnt_flags & MNT_READONLY))
		return false;
	if ((fl & MNT_LOCK_NODEV) && !(mnt_flags & MNT_NODEV))
		return false;
	if ((fl & MNT_LOCK_NOSUID) && !(mnt_flags & MNT_NOSUID))
		return false;
	if ((fl & MNT_LOCK_NOEXEC) && !(mnt_flags & MNT_NOEXEC))
		return false;
	if ((fl & MNT_LOCK_ATIME) && ((fl & MNT_ATIME_MASK) != (mnt_flags & MNT_ATIME_MASK)))
		return false;
	return true;
}

static void set_mount_attributes(struct mount *mnt, unsigned int mnt_flags)
{
	write_seqlock(&mount_lock);
	mnt_flags |= mnt->mnt.mnt_flags & ~MNT_USER_SETTABLE_MASK;
	mnt->mnt.mnt_flags = mnt_flags;
	if (mnt->mnt_ns)
		mnt->mnt_ns->event++;
	write_sequnlock(&mount_lock);
}

static int do_reconfigure_mnt(const struct path *path, unsigned int mnt_flags)
{
	struct super_block *sb = path->mnt->mnt_sb;
	struct mount *mnt = real_mount(path->mnt);
	if (!check_mnt(mnt) || path->dentry != mnt->mnt.mnt_root)
		return -EINVAL;
	if (!can_change_locked_flags(mnt, mnt_flags))
		return -EPERM;
	down_write(&sb->s_umount);
	int ret = 0;
	bool readonly_request = mnt_flags & MNT_READONLY;
	if (readonly_request != __mnt_is_readonly(&mnt->mnt)) {
		if (readonly_request)
			ret = mnt_make_readonly(mnt);
		else
			__mnt_unmake_readonly(mnt);
	}
	if (!ret)
		set_mount_attributes(mnt, mnt_flags);
	up_write(&sb->s_umount);
	return ret;
}

static int do_remount(const struct path *path, unsigned int sb_flags, unsigned int mnt_flags,
		      void *data)
{
	struct super_block *sb = path->mnt->mnt_sb;
	struct mount *mnt = real_mount(path->mnt);
	if (!check_mnt(mnt) || path->dentry != path->mnt->mnt_root)
		return -EINVAL;
	if (!can_change_locked_flags(mnt, mnt_flags))
		return -EPERM;
	struct fs_context *fc = fs_context_for_reconfigure(path->dentry, sb_flags, MS_RMT_MASK);
	if (IS_ERR(fc))
		return PTR_ERR(fc);
	int err = parse_monolithic_mount_data(fc, data);
	if (!err) {
		down_write(&sb->s_umount);
		err = -EPERM;
		if (capable(CAP_SYS_ADMIN)) {
			err = reconfigure_super(fc);
			if (!err)
				set_mount_attributes(mnt, mnt_flags);
		}
		up_write(&sb->s_umount);
	}
	put_fs_context(fc);
	return err;
}

/* --- the mount call ------------------------------------------------------------------------- */

struct vfsmount *vfs_create_mount(struct fs_context *fc)
{
	if (!fc->root)
		return (struct vfsmount *)ERR_PTR(-EINVAL);
	struct mount *mnt = alloc_vfsmnt(fc->source ? fc->source : "none");
	if (!mnt)
		return (struct vfsmount *)ERR_PTR(-ENOMEM);
	if (fc->sb_flags & SB_KERNMOUNT)
		mnt->mnt.mnt_flags = MNT_INTERNAL;
	atomic_inc(&fc->root->d_sb->s_active);
	mnt->mnt.mnt_sb = fc->root->d_sb;
	mnt->mnt.mnt_root = dget(fc->root);
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	mnt->mnt_parent = mnt;
	write_seqlock(&mount_lock);
	list_add_tail(&mnt->mnt_instance, &mnt->mnt.mnt_sb->s_mounts);
	write_sequnlock(&mount_lock);
	return &mnt->mnt;
}

static int do_new_mount(const struct path *path, const char *fstype, unsigned int sb_flags,
			int mnt_flags, const char *name, void *data)
{
	if (!fstype || !*fstype)
		return -EINVAL;
	struct file_system_type *type = get_fs_type(fstype);
	if (!type)
		return -ENODEV;
	const char *subtype = nullptr;
	if (type->fs_flags & FS_HAS_SUBTYPE) {
		const char *dot = strchr(fstype, '.');
		if (dot) {
			subtype = dot + 1;
			if (!*subtype) {
				put_filesystem(type);
				return -EINVAL;
			}
		}
	}
	struct fs_context *fc = fs_context_for_mount(type, sb_flags);
	put_filesystem(type);
	if (IS_ERR(fc))
		return PTR_ERR(fc);
	int err = 0;
	if (subtype)
		err = vfs_parse_fs_string(fc, "subtype", subtype, strlen(subtype));
	if (!err && name)
		err = vfs_parse_fs_string(fc, "source", name, strlen(name));
	if (!err)
		err = parse_monolithic_mount_data(fc, data);
	if (!err && !mount_capable(fc))
		err = -EPERM;
	if (!err)
		err = vfs_get_tree(fc);
	if (!err && mount_too_revealing(fc->root->d_sb, &mnt_flags))
		err = -EPERM;
	if (!err) {
		struct vfsmount *mnt = vfs_create_mount(fc);
		if (IS_ERR(mnt)) {
			err = PTR_ERR(mnt);
		} else {
			err = do_add_mount(real_mount(mnt), path, mnt_flags);
			if (err)
				mntput(mnt);
		}
	}
	put_fs_context(fc);
	return err;
}

/* Runs one mode of the mount call on `path`; `data_page` is a kernel page or null. */
int path_mount(const char *dev_name, const struct path *path, const char *type_page,
	       unsigned long flags, void *data_page)
{
	if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
		flags &= ~MS_MGC_MSK;
	if (data_page)
		((char *)data_page)[PAGE_SIZE - 1] = 0;
	if (flags & MS_NOUSER)
		return -EINVAL;
	int ret = security_sb_mount(dev_name, path, type_page, flags, data_page);
	if (ret)
		return ret;
	if (!may_mount())
		return -EPERM;
	if ((flags & MS_MANDLOCK) && !capable(CAP_SYS_ADMIN))
		return -EPERM;

	int mnt_flags = 0;
	if (!(flags & MS_NOATIME))
		mnt_flags |= MNT_RELATIME;
	if (flags & MS_NOSUID)
		mnt_flags |= MNT_NOSUID;
	if (flags & MS_NODEV)
		mnt_flags |= MNT_NODEV;
	if (flags & MS_NOEXEC)
		mnt_flags |= MNT_NOEXEC;
	if (flags & MS_NOATIME)
		mnt_flags |= MNT_NOATIME;
	if (flags & MS_NODIRATIME)
		mnt_flags |= MNT_NODIRATIME;
	if (flags & MS_STRICTATIME)
		mnt_flags &= ~(MNT_RELATIME | MNT_NOATIME);
	if (flags & MS_RDONLY)
		mnt_flags |= MNT_READONLY;
	if ((flags & MS_REMOUNT) &&
	    !(flags & (MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME))) {
		mnt_flags &= ~MNT_ATIME_MASK;
		mnt_flags |= path->mnt->mnt_flags & MNT_ATIME_MASK;
	}
	unsigned int sb_flags = flags & (SB_RDONLY | SB_SYNCHRONOUS | MS_MANDLOCK | SB_DIRSYNC |
					 SB_SILENT | SB_POSIXACL | SB_LAZYTIME | SB_I_VERSION);

	if ((flags & (MS_REMOUNT | MS_BIND)) == (MS_REMOUNT | MS_BIND))
		return do_reconfigure_mnt(path, mnt_flags);
	if (flags & MS_REMOUNT)
		return do_remount(path, sb_flags, mnt_flags, data_page);
	if (flags & MS_BIND)
		return do_loopback(path, dev_name, flags & MS_REC);
	if (flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
		return do_change_type(path, flags);
	if (flags & MS_MOVE)
		return do_move_mount_old(path, dev_name);
	return do_new_mount(path, type_page, sb_flags, mnt_flags, dev_name, data_page);
}

long do_mount(const char *dev_name, const char *dir_name, const char *type_page,
	      unsigned long flags, void *data_page)
{
	struct path path;
	int ret = kern_path(dir_name, ND_FOLLOW, &path);
	if (ret)
		return ret;
	ret = path_mount(dev_name, &path, type_page, flags, data_page);
	path_put(&path);
	return ret;
}

long ksys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags,
		void *data)
{
	/*
	 * do_mount and the option parsers treat the data as a writable page of their own (they
	 * terminate it at its last byte and split it in place): give them a copy, never the
	 * caller's string, which may well be read-only or shorter than a page.
	 */
	char *page = nullptr;
	if (data) {
		page = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
		if (!page)
			return -ENOMEM;
		memcpy(page, data, strnlen((const char *)data, PAGE_SIZE - 1));
	}
	long ret = do_mount(dev_name, dir_name, type, flags, page);
	kfree(page);
	return ret;
}

static char *copy_mount_string(user_ptr<const char> data)
{
	if (!data)
		return nullptr;
	char *buf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	if (!buf)
		return (char *)ERR_PTR(-ENOMEM);
	long len = strncpy_from_user(buf, data, PATH_MAX);
	if (len < 0 || len >= PATH_MAX) {
		kfree(buf);
		return (char *)ERR_PTR(len < 0 ? len : -EINVAL);
	}
	return buf;
}

/* A zero-filled page with as much of the user's option data as is readable. */
static void *copy_mount_options(user_ptr<const void> data)
{
	if (!data)
		return nullptr;
	char *copy = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	if (!copy)
		return ERR_PTR(-ENOMEM);
	size_t size = 0;
	for (; size < PAGE_SIZE; size++) {
		char c;
		if (copy_from_user(&c, (user_ptr<const char>)data + size, 1))
			break;
		copy[size] = c;
	}
	if (!size) {
		kfree(copy);
		return ERR_PTR(-EFAULT);
	}
	return copy;
}

static long sys_mount(user_ptr<char> dev_name, user_ptr<char> dir_name, user_ptr<char> type,
		      unsigned long flags, user_ptr<void> data)
{
	char *kernel_type = copy_mount_string(type);
	long ret = PTR_ERR_OR_ZERO(kernel_type);
	if (ret < 0)
		return ret;
	char *kernel_dev = copy_mount_string(dev_name);
	ret = PTR_ERR_OR_ZERO(kernel_dev);
	if (ret < 0)
		goto out_type;
	{
		void *options = copy_mount_options(data);
		ret = PTR_ERR_OR_ZERO(options);
		if (ret < 0)
			goto out_dev;
		struct path path;
		ret = user_path_at(AT_FDCWD, dir_name, ND_FOLLOW, &path);
		if (!ret) {
			ret = path_mount(kernel_dev, &path, kernel_type, flags, options);
			path_put(&path);
		}
		kfree(options);
	}
out_dev:
	kfree(kernel_dev);
out_type:
	kfree(kernel_type);
	return ret;
}
SYSCALL_ENTRY64(__x64_sys_mount, sys_mount)
SYSCALL_ENTRY32(__ia32_compat_sys_mount, sys_mount)

/* --- kernel mounts --------------------------------------------------------------------------- */

struct vfsmount *fc_mount(struct fs_context *fc)
{
	int err = vfs_get_tree(fc);
	if (err)
		return (struct vfsmount *)ERR_PTR(err);
	struct mount *mnt = alloc_vfsmnt(fc->source ? fc->source : "none");
	if (!mnt)
		return (struct vfsmount *)ERR_PTR(-ENOMEM);
	if (fc->sb_flags & SB_KERNMOUNT)
		mnt->mnt.mnt_flags = MNT_INTERNAL;
	/* The mount takes over the context's root and its active super-block reference. */
	mnt->mnt.mnt_root = fc->root;
	mnt->mnt.mnt_sb = fc->root->d_sb;
	fc->root = nullptr;
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	mnt->mnt_parent = mnt;
	write_seqlock(&mount_lock);
	list_add_tail(&mnt->mnt_instance, &mnt->mnt.mnt_sb->s_mounts);
	write_sequnlock(&mount_lock);
	return &mnt->mnt;
}

struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name,
				void *data)
{
	if (!type)
		return (struct vfsmount *)ERR_PTR(-EINVAL);
	struct fs_context *fc = fs_context_for_mount(type, flags);
	if (IS_ERR(fc))
		return (struct vfsmount *)fc;
	int ret = 0;
	if (name)
		ret = vfs_parse_fs_string(fc, "source", name, strlen(name));
	if (!ret)
		ret = parse_monolithic_mount_data(fc, data);
	struct vfsmount *mnt = ret ? (struct vfsmount *)ERR_PTR(ret) : fc_mount(fc);
	put_fs_context(fc);
	return mnt;
}

struct vfsmount *kern_mount(struct file_system_type *type)
{
	struct vfsmount *mnt = vfs_kern_mount(type, SB_KERNMOUNT, type->name, nullptr);
	if (!IS_ERR(mnt))
		real_mount(mnt)->mnt_ns = nullptr; /* internal: never in a namespace's tree */
	return mnt;
}

void kern_unmount(struct vfsmount *mnt)
{
	if (!IS_ERR_OR_NULL(mnt))
		mntput(mnt);
}

struct vfsmount *mnt_clone_internal(const struct path *path)
{
	struct mount *old = real_mount(path->mnt);
	struct mount *mnt = alloc_vfsmnt(old->mnt_devname);
	if (!mnt)
		return (struct vfsmount *)ERR_PTR(-ENOMEM);
	atomic_inc(&old->mnt.mnt_sb->s_active);
	mnt->mnt.mnt_sb = old->mnt.mnt_sb;
	mnt->mnt.mnt_root = dget(path->dentry);
	mnt->mnt.mnt_flags = (old->mnt.mnt_flags & ~MNT_WRITE_HOLD) | MNT_INTERNAL;
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	mnt->mnt_parent = mnt;
	write_seqlock(&mount_lock);
	list_add_tail(&mnt->mnt_instance, &mnt->mnt.mnt_sb->s_mounts);
	write_sequnlock(&mount_lock);
	return &mnt->mnt;
}


/* --- expiry ---------------------------------------------------------------------------------- */

void mnt_set_expiry(struct vfsmount *mnt, struct list_head *expiry_list)
{
	down_write(&namespace_sem);
	list_add_tail(&real_mount(mnt)->mnt_expire, expiry_list);
	namespace_unlock();
}

/*
 * Unmounts the mounts of `mounts` that stayed unused since the previous call; the others are
 * marked so that the next call takes them if they stay unused.
 */
void mark_mounts_for_expiry(struct list_head *mounts)
{
	if (list_empty(mounts))
		return;
	LIST_HEAD(graveyard);
	down_write(&namespace_sem);
	struct mount *mnt, *next;
	write_seqlock(&mount_lock);
	list_for_each_entry_safe(mnt, next, mounts, mnt_expire) {
		if (!xchg(&mnt->mnt_expiry_mark, 1) || propagate_mount_busy(mnt, 1))
			continue;
		list_move(&mnt->mnt_expire, &graveyard);
	}
	write_sequnlock(&mount_lock);
	while (!list_empty(&graveyard)) {
		mnt = list_first_entry(&graveyard, struct mount, mnt_expire);
		umount_tree(mnt, UMOUNT_PROPAGATE | UMOUNT_SYNC);
	}
	namespace_unlock();
}

/* --- settings ------------------------------------------------------------------------------ */

static struct ctl_table fs_namespace_sysctls[] = {
	{ .procname = "mount-max", .data = &sysctl_mount_max, .maxlen = sizeof(unsigned int),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ONE },
	{},
};

static int __init init_fs_namespace_sysctls(void)
{
	register_sysctl_init("fs", fs_namespace_sysctls);
	return 0;
}
late_initcall(init_fs_namespace_sysctls);

/* --- the first root ------------------------------------------------------------------------- */

void __init init_mount_tree(void)
{
	struct vfsmount *m = vfs_kern_mount(&rootfs_fs_type, 0, "rootfs", nullptr);
	if (IS_ERR(m))
		panic("Can't create rootfs");
	struct mnt_namespace *ns = &init_mnt_ns_storage;
	atomic_set(&ns->count, 1);
	ns->ns.ops = &mntns_operations;
	ns_alloc_inum(&ns->ns); /* the first number: nothing can have taken it */
	INIT_LIST_HEAD(&ns->list);
	ns->user_ns = &init_user_ns;
	ns->seq = atomic64_add_return(1, &mnt_ns_seq);
	struct mount *mnt = real_mount(m);
	mnt->mnt_ns = ns;
	ns->root = mnt;
	ns->mounts = 1;
	list_add(&mnt->mnt_list, &ns->list);
	init_nsproxy.mnt_ns = ns;
	get_mnt_ns(ns);

	struct path root;
	root.mnt = m;
	root.dentry = m->mnt_root;
	mnt->mnt.mnt_flags |= MNT_LOCKED;
	set_fs_pwd(current->fs, &root);
	set_fs_root(current->fs, &root);
}

void __init mnt_init(void)
{
	mnt_cache = kmem_cache_create("mnt_cache", sizeof(struct mount), __alignof__(struct mount),
				      SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	for (unsigned int i = 0; i < (1U << M_HASH_BITS); i++) {
		INIT_HLIST_HEAD(&mount_hashtable[i]);
		INIT_HLIST_HEAD(&mountpoint_hashtable[i]);
	}
	int err = register_filesystem(&rootfs_fs_type);
	if (err)
		panic("VFS: Failed to register rootfs");
	err = register_filesystem(&ramfs_fs_type);
	if (err)
		panic("VFS: Failed to register ramfs");
	kernfs_init();
	err = sysfs_init();
	if (err)
		pr_warn("%s: sysfs_init error: %d\n", __func__, err);
	shmem_init();
	init_rootfs();
	init_mount_tree();
}
