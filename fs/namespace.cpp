/*
 * Mounts: records, the mount hash, references, kernel-internal mounts, the first root and
 * the plain new-mount call.
 *
 * namespace_sem (written) serialises changes of the tree; mount_lock (its writer side) is
 * also held while the hash and the parent links change, so walkers that hold only
 * mount_lock see a consistent tree. Mount references are atomic; the last mntput of a
 * mount that has left the tree releases it and its super block.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/fs.h>
#include <quarn/fs_context.h>
#include <quarn/fs_struct.h>
#include <quarn/dcache.h>
#include <quarn/mount.h>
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
#include "internal.h"

DEFINE_SEQLOCK(mount_lock);
DECLARE_RWSEM(namespace_sem);

#define M_HASH_BITS 8
static struct hlist_head mount_hashtable[1U << M_HASH_BITS];
static struct hlist_head mountpoint_hashtable[1U << M_HASH_BITS];
static struct kmem_cache *mnt_cache;
static DEFINE_IDA(mnt_id_ida);
static struct mnt_namespace init_mnt_ns_storage;
unsigned int sysctl_mount_max = 100000;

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

static void free_vfsmnt(struct mount *mnt)
{
	kfree_const(mnt->mnt_devname);
	ida_free(&mnt_id_ida, mnt->mnt_id);
	kmem_cache_free(mnt_cache, mnt);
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

int __mnt_want_write(struct vfsmount *m)
{
	struct mount *mnt = real_mount(m);
	atomic_inc(&mnt->mnt_writers);
	smp_mb();
	if (__mnt_is_readonly(m)) {
		atomic_dec(&mnt->mnt_writers);
		return -EROFS;
	}
	return 0;
}

void __mnt_drop_write(struct vfsmount *mnt)
{
	atomic_dec(&real_mount(mnt)->mnt_writers);
}

int mnt_want_write(struct vfsmount *m)
{
	return __mnt_want_write(m);
}

void mnt_drop_write(struct vfsmount *mnt)
{
	__mnt_drop_write(mnt);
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
	return __mnt_want_write_file(file);
}

void mnt_drop_write_file(struct file *file)
{
	__mnt_drop_write_file(file);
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
	write_seqlock(&mount_lock);
	struct mount *child = __lookup_mnt(path->mnt, path->dentry);
	struct vfsmount *m = child ? mntget(&child->mnt) : nullptr;
	write_sequnlock(&mount_lock);
	return m;
}

bool follow_up(struct path *path)
{
	write_seqlock(&mount_lock);
	struct mount *mnt = real_mount(path->mnt);
	struct mount *parent = mnt->mnt_parent;
	if (parent == mnt) {
		write_sequnlock(&mount_lock);
		return false;
	}
	mntget(&parent->mnt);
	struct dentry *mountpoint = dget(mnt->mnt_mountpoint);
	write_sequnlock(&mount_lock);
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
	write_seqlock(&mount_lock);
	bool res = __lookup_mnt(path->mnt, path->dentry) != nullptr;
	write_sequnlock(&mount_lock);
	return res;
}

bool path_is_under(const struct path *path1, const struct path *path2)
{
	struct mount *mnt = real_mount(path1->mnt);
	struct dentry *dentry = path1->dentry;
	bool res;
	write_seqlock(&mount_lock);
	while (&mnt->mnt != path2->mnt) {
		if (!mnt_has_parent(mnt)) {
			write_sequnlock(&mount_lock);
			return false;
		}
		dentry = mnt->mnt_mountpoint;
		mnt = mnt->mnt_parent;
	}
	res = is_subdir(dentry, path2->dentry);
	write_sequnlock(&mount_lock);
	return res;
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

/* Attaches `mnt` on `mp` of `parent`. Caller holds namespace_sem; takes mount_lock. */
static void attach_mnt(struct mount *mnt, struct mount *parent, struct mountpoint *mp)
{
	write_seqlock(&mount_lock);
	mntget(&parent->mnt);
	mnt->mnt_parent = parent;
	mnt->mnt_mountpoint = dget(mp->m_dentry);
	mnt->mnt_mp = mp;
	hlist_add_head(&mnt->mnt_mp_list, &mp->m_list);
	hlist_add_head(&mnt->mnt_hash, m_hash(&parent->mnt, mp->m_dentry));
	list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
	mnt->mnt_ns = parent->mnt_ns;
	list_add_tail(&mnt->mnt_list, &parent->mnt_ns->list);
	parent->mnt_ns->mounts++;
	write_sequnlock(&mount_lock);
}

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
		ret = generic_parse_monolithic(fc, data);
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

/* --- the mount call (new mounts) -------------------------------------------------------------- */

static int flags_to_mnt_flags(unsigned long flags)
{
	int mnt_flags = 0;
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
	if (flags & MS_RDONLY)
		mnt_flags |= MNT_READONLY;
	if (!(flags & MS_STRICTATIME) && !(flags & MS_NOATIME))
		mnt_flags |= MNT_RELATIME;
	return mnt_flags;
}

/* Mounts a new instance of `type` on `path`. */
int path_mount_new(const char *dev_name, const struct path *path, const char *type,
		   unsigned long flags, void *data)
{
	if (!type || !*type)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (flags & (MS_REMOUNT | MS_BIND | MS_MOVE | MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
		return -EINVAL; /* only plain new mounts are supported here */
	struct file_system_type *fstype = get_fs_type(type);
	if (!fstype)
		return -ENODEV;
	unsigned int sb_flags = flags & (SB_RDONLY | SB_SYNCHRONOUS | SB_DIRSYNC | SB_SILENT |
					 SB_POSIXACL | SB_LAZYTIME | SB_I_VERSION);
	struct fs_context *fc = fs_context_for_mount(fstype, sb_flags);
	put_filesystem(fstype);
	if (IS_ERR(fc))
		return PTR_ERR(fc);
	int err = 0;
	if (dev_name)
		err = vfs_parse_fs_string(fc, "source", dev_name, strlen(dev_name));
	if (!err)
		err = generic_parse_monolithic(fc, data);
	struct vfsmount *mnt = err ? (struct vfsmount *)ERR_PTR(err) : fc_mount(fc);
	put_fs_context(fc);
	if (IS_ERR(mnt))
		return PTR_ERR(mnt);
	mnt->mnt_flags |= flags_to_mnt_flags(flags);

	/* Attach on what is visible at the place now. */
	down_write(&namespace_sem);
	struct path where = *path;
	path_get(&where);
	for (;;) {
		struct vfsmount *m = lookup_mnt(&where);
		if (!m)
			break;
		path_put(&where);
		where.mnt = m;
		where.dentry = dget(m->mnt_root);
	}
	struct mount *parent = real_mount(where.mnt);
	err = 0;
	if (!parent->mnt_ns)
		err = -EINVAL;
	else if (parent->mnt_ns->mounts >= sysctl_mount_max)
		err = -ENOSPC;
	else if (where.mnt->mnt_sb == mnt->mnt_sb && where.mnt->mnt_root == where.dentry)
		err = -EBUSY; /* the same super block on its own root */
	else if (d_is_symlink(mnt->mnt_root))
		err = -EINVAL;
	struct mountpoint *mp = nullptr;
	if (!err) {
		inode_lock(where.dentry->d_inode);
		if (IS_DEADDIR(where.dentry->d_inode) || d_unlinked(where.dentry)) {
			err = -ENOENT;
		} else {
			mp = get_mountpoint(where.dentry);
			if (IS_ERR(mp)) {
				err = PTR_ERR(mp);
				mp = nullptr;
			}
		}
		if (mp)
			attach_mnt(real_mount(mnt), parent, mp);
		inode_unlock(where.dentry->d_inode);
	}
	up_write(&namespace_sem);
	path_put(&where);
	if (err)
		mntput(mnt);
	/* On success the tree keeps the mount's first reference. */
	return err;
}

long do_mount(const char *dev_name, const char *dir_name, const char *type_page,
	      unsigned long flags, void *data_page)
{
	if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
		flags &= ~MS_MGC_MSK;
	struct path path;
	int ret = kern_path(dir_name, ND_FOLLOW, &path);
	if (ret)
		return ret;
	ret = path_mount_new(dev_name, &path, type_page, flags, data_page);
	path_put(&path);
	return ret;
}

long ksys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags,
		void *data)
{
	return do_mount(dev_name, dir_name, type, flags, data);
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

static long sys_mount(user_ptr<char> dev_name, user_ptr<char> dir_name, user_ptr<char> type,
		      unsigned long flags, user_ptr<void> data)
{
	if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
		flags &= ~MS_MGC_MSK;
	char *kernel_type = copy_mount_string(type);
	long ret = PTR_ERR_OR_ZERO(kernel_type);
	if (ret < 0)
		return ret;
	char *kernel_dev = copy_mount_string(dev_name);
	ret = PTR_ERR_OR_ZERO(kernel_dev);
	if (ret < 0)
		goto out_type;
	{
		void *options = nullptr;
		if (data) {
			options = kzalloc(PAGE_SIZE, GFP_KERNEL);
			if (!options) {
				ret = -ENOMEM;
				goto out_dev;
			}
			/* Options may end before the page does: copy what is readable. */
			for (size_t off = 0; off < PAGE_SIZE; off += 256)
				if (copy_from_user((char *)options + off, data + off, 256))
					break;
			((char *)options)[PAGE_SIZE - 1] = 0;
		}
		struct path path;
		ret = user_path_at(AT_FDCWD, dir_name, ND_FOLLOW, &path);
		if (!ret) {
			ret = path_mount_new(kernel_dev, &path, kernel_type, flags, options);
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

/* --- the first root ------------------------------------------------------------------------- */

void __init init_mount_tree(void)
{
	struct vfsmount *m = vfs_kern_mount(&rootfs_fs_type, 0, "rootfs", nullptr);
	if (IS_ERR(m))
		panic("Can't create rootfs");
	struct mnt_namespace *ns = &init_mnt_ns_storage;
	atomic_set(&ns->count, 1);
	INIT_LIST_HEAD(&ns->list);
	struct mount *mnt = real_mount(m);
	mnt->mnt_ns = ns;
	ns->root = mnt;
	ns->mounts = 1;
	list_add(&mnt->mnt_list, &ns->list);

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
	init_mount_tree();
}
