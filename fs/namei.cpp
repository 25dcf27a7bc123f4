/*
 * Path names: copying them in, permission checks, the walk (with mount crossing, "..", and
 * symbolic links), open, and the directory-entry operations.
 *
 * The walk holds a reference on where it stands and on each link it is following; it takes a
 * directory's inode lock around the file system's lookup. Directory-entry operations lock the
 * parent (and, for a rename, the super block's rename mutex and both parents).
 */
#include <quarn/fsnotify.h>
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/fs.h>
#include <quarn/rcupdate.h>
#include <quarn/capability.h>
#include <quarn/file.h>
#include <quarn/fs_struct.h>
#include <quarn/namei.h>
#include <quarn/dcache.h>
#include <quarn/mount.h>
#include <quarn/pagemap.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sched.h>
#include <quarn/err.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>
#include <quarn/posix_acl.h>
#include "internal.h"

int sysctl_protected_symlinks;
int sysctl_protected_hardlinks;
int sysctl_protected_fifos;
int sysctl_protected_regular;

/* --- path-name records ------------------------------------------------------------------------ */

static struct kmem_cache *names_cachep;

void __init names_cache_init(void)
{
	/* Path names are copied in from user space whole. */
	names_cachep = kmem_cache_create_usercopy("names_cache", PATH_MAX, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
						  0, PATH_MAX, nullptr);
}

static struct filename *alloc_filename(void)
{
	return (struct filename *)kmem_cache_alloc(names_cachep, GFP_KERNEL);
}

struct filename *getname_flags(user_ptr<const char> filename, int flags, int *empty)
{
	struct filename *result = alloc_filename();
	if (!result)
		return (struct filename *)ERR_PTR(-ENOMEM);
	char *kname = (char *)result->iname;
	result->name = kname;
	long len = strncpy_from_user(kname, filename, EMBEDDED_NAME_MAX);
	if (unlikely(len < 0)) {
		kmem_cache_free(names_cachep, result);
		return (struct filename *)ERR_PTR(len);
	}
	if (unlikely(len == (long)EMBEDDED_NAME_MAX)) {
		/* Too long for the record's own space: the whole object holds the text. */
		const size_t size = offsetof(struct filename, iname[1]);
		kname = (char *)result;
		result = (struct filename *)kzalloc(size, GFP_KERNEL);
		if (unlikely(!result)) {
			kmem_cache_free(names_cachep, kname);
			return (struct filename *)ERR_PTR(-ENOMEM);
		}
		result->name = kname;
		len = strncpy_from_user(kname, filename, PATH_MAX);
		if (unlikely(len < 0)) {
			kmem_cache_free(names_cachep, kname);
			kfree(result);
			return (struct filename *)ERR_PTR(len);
		}
		if (unlikely(len == PATH_MAX)) {
			kmem_cache_free(names_cachep, kname);
			kfree(result);
			return (struct filename *)ERR_PTR(-ENAMETOOLONG);
		}
	}
	result->refcnt = 1;
	if (unlikely(!len)) {
		if (empty)
			*empty = 1;
		if (!(flags & ND_EMPTY)) {
			putname(result);
			return (struct filename *)ERR_PTR(-ENOENT);
		}
	}
	result->uptr = filename;
	result->aname = nullptr;
	return result;
}

struct filename *getname(user_ptr<const char> filename)
{
	return getname_flags(filename, 0, nullptr);
}

struct filename *getname_kernel(const char *filename)
{
	int len = strlen(filename) + 1;
	struct filename *result = alloc_filename();
	if (unlikely(!result))
		return (struct filename *)ERR_PTR(-ENOMEM);
	if (len <= (int)EMBEDDED_NAME_MAX) {
		result->name = (char *)result->iname;
	} else if (len <= PATH_MAX) {
		const size_t size = offsetof(struct filename, iname[1]);
		struct filename *tmp = (struct filename *)kmalloc(size, GFP_KERNEL);
		if (unlikely(!tmp)) {
			kmem_cache_free(names_cachep, result);
			return (struct filename *)ERR_PTR(-ENOMEM);
		}
		tmp->name = (char *)result;
		result = tmp;
	} else {
		kmem_cache_free(names_cachep, result);
		return (struct filename *)ERR_PTR(-ENAMETOOLONG);
	}
	memcpy((char *)result->name, filename, len);
	result->uptr = nullptr;
	result->aname = nullptr;
	result->refcnt = 1;
	return result;
}

void putname(struct filename *name)
{
	if (IS_ERR_OR_NULL(name))
		return;
	BUG_ON(name->refcnt <= 0);
	if (--name->refcnt > 0)
		return;
	if (name->name != name->iname) {
		kmem_cache_free(names_cachep, (void *)name->name);
		kfree(name);
	} else {
		kmem_cache_free(names_cachep, name);
	}
}

/* A kernel name given to a ksys_ entry point: empty names are refused as for user names. */
struct filename *getname_kernel_flags(const char *kname, int flags)
{
	if (!*kname && !(flags & ND_EMPTY))
		return (struct filename *)ERR_PTR(-ENOENT);
	return getname_kernel(kname);
}

/* --- permissions -------------------------------------------------------------------------------- */

/* The access ACL's answer; -EAGAIN when the inode has none. */
static int check_acl(struct inode *inode, int mask)
{
	struct posix_acl *acl;
	if (mask & MAY_NO_SLEEP) {
		acl = get_cached_acl_rcu(inode, ACL_TYPE_ACCESS);
		if (!acl)
			return -EAGAIN;
		if (is_uncached_acl(acl))
			return -ECHILD;
		return posix_acl_permission(inode, acl, mask & ~MAY_NO_SLEEP);
	}
	acl = get_acl(inode, ACL_TYPE_ACCESS);
	if (IS_ERR(acl))
		return PTR_ERR(acl);
	if (!acl)
		return -EAGAIN;
	int error = posix_acl_permission(inode, acl, mask);
	posix_acl_release(acl);
	return error;
}

static int acl_permission_check(struct inode *inode, int mask)
{
	unsigned int mode = inode->i_mode;
	if (likely(uid_eq(current_fsuid(), inode->i_uid))) {
		mode >>= 6;
	} else {
		if (IS_POSIXACL(inode) && (mode & S_IRWXG)) {
			int error = check_acl(inode, mask);
			if (error != -EAGAIN)
				return error;
		}
		if (in_group_p(inode->i_gid))
			mode >>= 3;
	}
	if ((mask & ~mode & (MAY_READ | MAY_WRITE | MAY_EXEC)) == 0)
		return 0;
	return -EACCES;
}

int generic_permission(struct inode *inode, int mask)
{
	int ret = acl_permission_check(inode, mask);
	if (ret != -EACCES)
		return ret;
	if (S_ISDIR(inode->i_mode)) {
		if (!(mask & MAY_WRITE))
			if (capable_wrt_inode_uidgid(inode, CAP_DAC_READ_SEARCH))
				return 0;
		if (capable_wrt_inode_uidgid(inode, CAP_DAC_OVERRIDE))
			return 0;
		return -EACCES;
	}
	mask &= MAY_READ | MAY_WRITE | MAY_EXEC;
	if (mask == MAY_READ)
		if (capable_wrt_inode_uidgid(inode, CAP_DAC_READ_SEARCH))
			return 0;
	/* Executing needs at least one execute bit, even for the privileged. */
	if (!(mask & MAY_EXEC) || (inode->i_mode & S_IXUGO))
		if (capable_wrt_inode_uidgid(inode, CAP_DAC_OVERRIDE))
			return 0;
	return -EACCES;
}

int inode_permission(struct inode *inode, int mask)
{
	if (unlikely(mask & MAY_WRITE)) {
		umode_t mode = inode->i_mode;
		if (IS_RDONLY(inode) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
			return -EROFS;
		if (IS_IMMUTABLE(inode))
			return -EPERM;
	}
	if (inode->i_op->permission)
		return inode->i_op->permission(inode, mask);
	return generic_permission(inode, mask);
}

bool inode_owner_or_capable(const struct inode *inode)
{
	if (uid_eq(current_fsuid(), inode->i_uid))
		return true;
	return capable_wrt_inode_uidgid(inode, CAP_FOWNER);
}

static bool check_sticky(struct inode *dir, struct inode *inode)
{
	if (!(dir->i_mode & S_ISVTX))
		return false;
	kuid_t fsuid = current_fsuid();
	if (uid_eq(inode->i_uid, fsuid) || uid_eq(dir->i_uid, fsuid))
		return false;
	return !capable_wrt_inode_uidgid(inode, CAP_FOWNER);
}

int may_open_dev(const struct path *path)
{
	return !(path->mnt->mnt_flags & MNT_NODEV) && !(path->mnt->mnt_sb->s_iflags & SB_I_NODEV);
}

static int may_open(const struct path *path, int acc_mode, int flag)
{
	struct dentry *dentry = path->dentry;
	struct inode *inode = dentry->d_inode;
	if (!inode)
		return -ENOENT;
	switch (inode->i_mode & S_IFMT) {
	case S_IFLNK:
		return -ELOOP;
	case S_IFDIR:
		if (acc_mode & MAY_WRITE)
			return -EISDIR;
		break;
	case S_IFBLK:
	case S_IFCHR:
		if (!may_open_dev(path))
			return -EACCES;
		[[fallthrough]];
	case S_IFIFO:
	case S_IFSOCK:
		flag &= ~O_TRUNC;
		break;
	}
	int error = inode_permission(inode, MAY_OPEN_FILE | acc_mode);
	if (error)
		return error;
	if (IS_APPEND(inode)) {
		if ((flag & O_ACCMODE) != O_RDONLY && !(flag & O_APPEND))
			return -EPERM;
		if (flag & O_TRUNC)
			return -EPERM;
	}
	if ((flag & O_KEEP_ATIME) && !inode_owner_or_capable(inode))
		return -EPERM;
	return 0;
}

static int may_create(struct inode *dir, struct dentry *child)
{
	if (child->d_inode)
		return -EEXIST;
	if (IS_DEADDIR(dir))
		return -ENOENT;
	return inode_permission(dir, MAY_WRITE | MAY_EXEC);
}

static int may_delete(struct inode *dir, struct dentry *victim, bool isdir)
{
	struct inode *inode = d_backing_inode(victim);
	if (d_is_negative(victim))
		return -ENOENT;
	BUG_ON(victim->d_parent->d_inode != dir);
	int error = inode_permission(dir, MAY_WRITE | MAY_EXEC);
	if (error)
		return error;
	if (IS_APPEND(dir))
		return -EPERM;
	if (check_sticky(dir, inode) || IS_APPEND(inode) || IS_IMMUTABLE(inode))
		return -EPERM;
	if (isdir) {
		if (!d_is_dir(victim))
			return -ENOTDIR;
		if (IS_ROOT(victim))
			return -EBUSY;
	} else if (d_is_dir(victim)) {
		return -EISDIR;
	}
	if (IS_DEADDIR(dir))
		return -ENOENT;
	return 0;
}

/* --- the walk --------------------------------------------------------------------------------- */

/*
 * A walk starts in RCU mode: inside one RCU read section it holds no reference and takes no
 * lock, and validates every step with the dentry sequence counts (`seq` for where it stands),
 * the mount_lock sequence read at the start (`m_seq`) and the fs_struct sequence for the root
 * and the working directory. Whatever needs to sleep or to pin something first leaves RCU mode
 * (`unlazy_walk`), taking references on everything the walk holds if it is all unchanged;
 * when that fails the pass answers -ECHILD and is run again from the start by reference.
 */

#define EMBEDDED_LEVELS 2
#define WALK_FOLLOW 1
#define WALK_MORE   2

struct saved {
	struct path link;
	struct delayed_call done;
	const char *name;
	unsigned int seq;
};

struct nameidata {
	struct path path;
	struct qstr last;
	struct path root;
	struct inode *inode;
	unsigned int flags;
	unsigned int seq, m_seq, root_seq;
	int last_type;
	unsigned int depth;
	int total_link_count;
	struct saved *stack;
	struct saved internal[EMBEDDED_LEVELS];
	struct filename *name;
	struct inode *link_inode;
	int dfd;
	struct nameidata *saved; /* the task's walk this one interrupted */
};

static void set_nameidata(struct nameidata *nd, int dfd, struct filename *name)
{
	memset(nd, 0, sizeof(*nd));
	nd->stack = nd->internal;
	nd->dfd = dfd;
	nd->name = name;
	nd->saved = current->nameidata;
	current->nameidata = nd;
}

static void restore_nameidata(struct nameidata *nd)
{
	current->nameidata = nd->saved;
	if (nd->stack != nd->internal)
		kfree(nd->stack);
}

static int nd_alloc_stack(struct nameidata *nd)
{
	struct saved *p = (struct saved *)kmalloc_array(MAXSYMLINKS, sizeof(struct saved), GFP_KERNEL);
	if (unlikely(!p))
		return -ENOMEM;
	memcpy(p, nd->internal, sizeof(nd->internal));
	nd->stack = p;
	return 0;
}

/* Releases the bodies of every pushed link (the links themselves stay). */
static void drop_links(struct nameidata *nd)
{
	for (unsigned int i = nd->depth; i-- > 0;)
		do_delayed_call(&nd->stack[i].done);
}

static void put_link(struct nameidata *nd)
{
	struct saved *last = nd->stack + --nd->depth;
	do_delayed_call(&last->done);
	if (!(nd->flags & ND_RCU))
		path_put(&last->link);
}

static void terminate_walk(struct nameidata *nd)
{
	drop_links(nd);
	if (!(nd->flags & ND_RCU)) {
		for (unsigned int i = 0; i < nd->depth; i++)
			path_put(&nd->stack[i].link);
		if (nd->path.dentry || nd->path.mnt)
			path_put(&nd->path);
		if (nd->flags & ND_ROOT_GRABBED) {
			path_put(&nd->root);
			nd->flags &= ~ND_ROOT_GRABBED;
		}
	} else {
		nd->flags &= ~ND_RCU;
		rcu_read_unlock();
	}
	nd->depth = 0;
	nd->path.dentry = nullptr;
	nd->path.mnt = nullptr;
	nd->inode = nullptr;
}

/* The dentry sequence to start from: an odd (changing) count makes the first check fail. */
static inline unsigned int d_seq_begin(const struct dentry *dentry)
{
	return raw_read_seqcount(&dentry->d_seq) & ~1U;
}

/*
 * A reference on a mount found in RCU mode: 0 with the reference, 1 with a reference that
 * must be dropped (the tree changed meanwhile; the caller drops it once out of the read
 * section), -1 without one.
 */
static int __legitimize_mnt(struct vfsmount *m, unsigned int seq)
{
	if (unlikely(read_seqretry(&mount_lock, seq)))
		return -1;
	atomic_t *count = &real_mount(m)->mnt_count;
	int old = atomic_read(count);
	do {
		if (!old)
			return -1;
	} while (!__atomic_compare_exchange_n(&count->counter, &old, old + 1, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_RELAXED));
	return likely(!read_seqretry(&mount_lock, seq)) ? 0 : 1;
}

/*
 * Takes references on a path seen in RCU mode if the mount tree and the dentry are unchanged.
 * On failure the fields that hold no reference are cleared, so that dropping the path later
 * releases exactly what was taken.
 */
static bool legitimize_path(struct nameidata *nd, struct path *path, unsigned int seq)
{
	int res = __legitimize_mnt(path->mnt, nd->m_seq);
	if (unlikely(res)) {
		if (res < 0)
			path->mnt = nullptr;
		path->dentry = nullptr;
		return false;
	}
	if (unlikely(!lockref_get_not_dead(&path->dentry->d_lockref))) {
		path->dentry = nullptr;
		return false;
	}
	return !read_seqcount_retry(&path->dentry->d_seq, seq);
}

static bool legitimize_links(struct nameidata *nd)
{
	for (unsigned int i = 0; i < nd->depth; i++) {
		struct saved *last = nd->stack + i;
		if (unlikely(!legitimize_path(nd, &last->link, last->seq))) {
			drop_links(nd);
			for (unsigned int j = 0; j <= i; j++)
				clear_delayed_call(&nd->stack[j].done);
			nd->depth = i + 1;
			return false;
		}
	}
	return true;
}

static bool legitimize_root(struct nameidata *nd)
{
	if (!nd->root.mnt || (nd->flags & ND_ROOT))
		return true;
	nd->flags |= ND_ROOT_GRABBED;
	return legitimize_path(nd, &nd->root, nd->root_seq);
}

/*
 * Leaves RCU mode: references on the pushed links, where the walk stands and the root, each
 * unchanged since it was seen. 0, or -ECHILD with the walk in reference mode holding only what
 * it could take (terminate_walk releases it).
 */
static int unlazy_walk(struct nameidata *nd)
{
	nd->flags &= ~ND_RCU;
	if (unlikely(!legitimize_links(nd))) {
		nd->path.mnt = nullptr;
		nd->path.dentry = nullptr;
		goto out;
	}
	if (unlikely(!legitimize_path(nd, &nd->path, nd->seq)))
		goto out;
	if (unlikely(!legitimize_root(nd)))
		goto out;
	rcu_read_unlock();
	return 0;
out:
	rcu_read_unlock();
	return -ECHILD;
}

static void set_root(struct nameidata *nd)
{
	struct fs_struct *fs = current->fs;
	if (nd->flags & ND_RCU) {
		unsigned int seq;
		do {
			seq = read_seqcount_begin(&fs->seq);
			nd->root = fs->root;
			nd->root_seq = d_seq_begin(nd->root.dentry);
		} while (read_seqcount_retry(&fs->seq, seq));
		return;
	}
	get_fs_root(fs, &nd->root);
	nd->flags |= ND_ROOT_GRABBED;
}

static int nd_jump_root(struct nameidata *nd)
{
	if (nd->flags & ND_RCU) {
		nd->path = nd->root;
		nd->inode = READ_ONCE(nd->path.dentry->d_inode);
		nd->seq = nd->root_seq;
		if (unlikely(read_seqcount_retry(&nd->path.dentry->d_seq, nd->seq)))
			return -ECHILD;
	} else {
		path_put(&nd->path);
		nd->path = nd->root;
		path_get(&nd->path);
		nd->inode = nd->path.dentry->d_inode;
	}
	nd->flags |= ND_JUMPED;
	return 0;
}

/*
 * Moves the walk of the calling task onto `path` (whose references it takes over) from inside
 * a get_link method, which then returns null: the link names a place, not a text.
 */
int nd_jump_link(const struct path *path)
{
	struct nameidata *nd = current->nameidata;
	if (unlikely(!nd)) {
		path_put(path);
		return -EINVAL;
	}
	path_put(&nd->path);
	nd->path = *path;
	nd->inode = nd->path.dentry->d_inode;
	nd->flags |= ND_JUMPED;
	return 0;
}

/* Moves the walk onto `path`, whose references (in reference mode) it takes over. */
static void path_to_nameidata(const struct path *path, struct nameidata *nd)
{
	struct path old = nd->path;
	nd->path = *path;
	if (!(nd->flags & ND_RCU)) {
		path_put(&old);
		nd->inode = path->dentry->d_inode;
	}
}

/* Crosses to whatever is mounted on `path`, as often as there is something. */
static void follow_mount(struct path *path)
{
	while (d_mountpoint(path->dentry)) {
		struct vfsmount *mounted = lookup_mnt(path);
		if (!mounted)
			break;
		dput(path->dentry);
		mntput(path->mnt);
		path->mnt = mounted;
		path->dentry = dget(mounted->mnt_root);
	}
}

/*
 * Mount crossing in RCU mode: true with `path`, *inode and *seqp moved onto what is mounted
 * there (a mount's root is pinned by the mount, so it needs no recheck), false when the walk
 * must leave RCU mode (a managed or automount point, or the mount tree changed).
 */
static __always_inline bool __follow_mount_rcu(struct nameidata *nd, struct path *path, struct inode **inode,
			       unsigned int *seqp)
{
	for (;;) {
		unsigned int flags = READ_ONCE(path->dentry->d_flags);
		if (unlikely(flags & (DCACHE_MANAGE_TRANSIT | DCACHE_NEED_AUTOMOUNT)))
			return false;
		if (!(flags & DCACHE_MOUNTED))
			return true;
		if (read_seqretry(&mount_lock, nd->m_seq))
			return false;
		struct mount *mounted = __lookup_mnt(path->mnt, path->dentry);
		if (!mounted)
			return !read_seqretry(&mount_lock, nd->m_seq);
		path->mnt = &mounted->mnt;
		path->dentry = READ_ONCE(mounted->mnt.mnt_root);
		nd->flags |= ND_JUMPED;
		*seqp = d_seq_begin(path->dentry);
		*inode = READ_ONCE(path->dentry->d_inode);
	}
}

static int follow_dotdot(struct nameidata *nd)
{
	if (!nd->root.mnt)
		set_root(nd);
	for (;;) {
		struct dentry *old = nd->path.dentry;
		if (old == nd->root.dentry && nd->path.mnt == nd->root.mnt)
			break;
		if (old != nd->path.mnt->mnt_root) {
			struct dentry *parent = dget_parent(old);
			dput(old);
			nd->path.dentry = parent;
			break;
		}
		if (!follow_up(&nd->path))
			break;
	}
	follow_mount(&nd->path);
	nd->inode = nd->path.dentry->d_inode;
	return 0;
}

/*
 * ".." in RCU mode for the plain case: a step to the parent dentry inside one mount. At the
 * root of a mount, or onto a mount point, the walk leaves RCU mode (-ECHILD from here makes
 * the caller do that).
 */
static int follow_dotdot_rcu(struct nameidata *nd)
{
	if (!nd->root.mnt)
		set_root(nd);
	struct dentry *old = nd->path.dentry;
	if (old == nd->root.dentry && nd->path.mnt == nd->root.mnt)
		return 0;
	if (old == nd->path.mnt->mnt_root)
		return -ECHILD;
	struct dentry *parent = READ_ONCE(old->d_parent);
	unsigned int seq = d_seq_begin(parent);
	struct inode *inode = READ_ONCE(parent->d_inode);
	if (read_seqcount_retry(&old->d_seq, nd->seq))
		return -ECHILD;
	if (unlikely(READ_ONCE(parent->d_flags) & (DCACHE_MOUNTED | DCACHE_MANAGE_TRANSIT)))
		return -ECHILD;
	nd->path.dentry = parent;
	nd->seq = seq;
	nd->inode = inode;
	return 0;
}

static int handle_dots(struct nameidata *nd, int type)
{
	if (type != LAST_DOTDOT)
		return 0;
	if (nd->flags & ND_RCU) {
		if (!follow_dotdot_rcu(nd))
			return 0;
		if (unlazy_walk(nd))
			return -ECHILD;
	}
	return follow_dotdot(nd);
}

static struct dentry *d_revalidate_one(struct dentry *dentry, unsigned int flags)
{
	if (!(dentry->d_flags & DCACHE_OP_REVALIDATE))
		return dentry;
	int status = dentry->d_op->d_revalidate(dentry, flags);
	if (status > 0)
		return dentry;
	if (!status)
		d_invalidate(dentry);
	dput(dentry);
	return status ? (struct dentry *)ERR_PTR(status) : nullptr;
}

/* A cached child, revalidated; null when not cached. */
static struct dentry *lookup_dcache(const struct qstr *name, struct dentry *dir, unsigned int flags)
{
	struct dentry *dentry = d_lookup(dir, name);
	if (dentry)
		dentry = d_revalidate_one(dentry, flags);
	return dentry;
}

/* Caller holds the parent's inode lock. */
struct dentry *__lookup_hash(const struct qstr *name, struct dentry *base, unsigned int flags)
{
	struct dentry *dentry = lookup_dcache(name, base, flags);
	if (dentry)
		return dentry;
	struct inode *dir = base->d_inode;
	if (unlikely(IS_DEADDIR(dir)))
		return (struct dentry *)ERR_PTR(-ENOENT);
	dentry = d_alloc(base, name);
	if (unlikely(!dentry))
		return (struct dentry *)ERR_PTR(-ENOMEM);
	struct dentry *old = dir->i_op->lookup(dir, dentry, flags);
	if (unlikely(old)) {
		dput(dentry);
		dentry = old;
	}
	return dentry;
}

/*
 * The file system's lookup of one name. Lookups of the same name in one directory are
 * serialised by taking the directory's lock exclusively, so the first one's result is in the
 * cache for the next.
 */
static struct dentry *lookup_slow(const struct qstr *name, struct dentry *dir, unsigned int flags)
{
	struct inode *inode = dir->d_inode;
	inode_lock(inode);
	struct dentry *dentry = __lookup_hash(name, dir, flags);
	inode_unlock(inode);
	return dentry;
}

/*
 * The cached lookup of nd->last. 1 with *path, *inode and *seqp (references on the path in
 * reference mode only), 0 when not cached (the walk is then in reference mode), or an error
 * (-ECHILD: the pass must be run again by reference).
 */
static __always_inline int lookup_fast(struct nameidata *nd, struct path *path, struct inode **inode,
		       unsigned int *seqp)
{
	struct dentry *parent = nd->path.dentry;
	if (nd->flags & ND_RCU) {
		unsigned int seq;
		struct dentry *dentry = __d_lookup_rcu(parent, &nd->last, &seq);
		if (unlikely(!dentry)) {
			if (unlazy_walk(nd))
				return -ECHILD;
			goto by_reference;
		}
		unsigned int flags = READ_ONCE(dentry->d_flags);
		struct inode *i = READ_ONCE(dentry->d_inode);
		if (unlikely(read_seqcount_retry(&dentry->d_seq, seq)))
			return -ECHILD;
		/* The parent still holds this name. */
		if (unlikely(read_seqcount_retry(&parent->d_seq, nd->seq)))
			return -ECHILD;
		if (likely(!(flags & DCACHE_OP_REVALIDATE))) {
			if ((flags & DCACHE_ENTRY_TYPE) == DCACHE_MISS_TYPE || !i)
				return -ENOENT;
			path->mnt = nd->path.mnt;
			path->dentry = dentry;
			if (likely(__follow_mount_rcu(nd, path, &i, &seq))) {
				*inode = i;
				*seqp = seq;
				return 1;
			}
		}
		if (unlazy_walk(nd))
			return -ECHILD;
	}
by_reference:
	struct dentry *dentry = lookup_dcache(&nd->last, parent, nd->flags);
	if (IS_ERR(dentry))
		return PTR_ERR(dentry);
	if (!dentry)
		return 0;
	path->mnt = mntget(nd->path.mnt);
	path->dentry = dentry;
	follow_mount(path);
	if (unlikely(d_is_negative(path->dentry))) {
		path_put(path);
		return -ENOENT;
	}
	*inode = path->dentry->d_inode;
	*seqp = 0;
	return 1;
}

static int may_follow_link(struct nameidata *nd, struct inode *link)
{
	if (!sysctl_protected_symlinks)
		return 0;
	if (uid_eq(current_fsuid(), link->i_uid))
		return 0;
	struct inode *parent = nd->inode;
	if ((parent->i_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
		return 0;
	if (uid_eq(parent->i_uid, link->i_uid))
		return 0;
	return -EACCES;
}

static int pick_link(struct nameidata *nd, struct path *link, struct inode *inode, unsigned int seq)
{
	bool rcu = nd->flags & ND_RCU;
	if (unlikely(nd->total_link_count++ >= MAXSYMLINKS)) {
		if (!rcu)
			path_put(link);
		return -ELOOP;
	}
	if (nd->depth == EMBEDDED_LEVELS && nd->stack == nd->internal) {
		/* The larger stack is allocated by reference; deep nesting is rare. */
		if (rcu)
			return -ECHILD;
		int error = nd_alloc_stack(nd);
		if (error) {
			path_put(link);
			return error;
		}
	}
	struct saved *last = nd->stack + nd->depth++;
	last->link = *link;
	clear_delayed_call(&last->done);
	last->name = nullptr;
	last->seq = seq;
	nd->link_inode = inode;
	return 1;
}

static __always_inline int step_into(struct nameidata *nd, struct path *path, int flags, struct inode *inode,
		     unsigned int seq)
{
	if (!(flags & WALK_MORE) && nd->depth)
		put_link(nd);
	if (likely(!d_is_symlink(path->dentry)) ||
	    !(flags & WALK_FOLLOW || nd->flags & ND_FOLLOW)) {
		path_to_nameidata(path, nd);
		nd->inode = inode;
		nd->seq = seq;
		return 0;
	}
	if ((nd->flags & ND_RCU) && unlikely(read_seqcount_retry(&path->dentry->d_seq, seq)))
		return -ECHILD;
	return pick_link(nd, path, inode, seq);
}

static __always_inline int walk_component(struct nameidata *nd, int flags)
{
	if (unlikely(nd->last_type != LAST_NORM)) {
		int err = handle_dots(nd, nd->last_type);
		if (!(flags & WALK_MORE) && nd->depth)
			put_link(nd);
		return err;
	}
	struct path path;
	struct inode *inode = nullptr;
	unsigned int seq = 0;
	int err = lookup_fast(nd, &path, &inode, &seq);
	if (unlikely(err <= 0)) {
		if (err < 0)
			return err;
		struct dentry *dentry = lookup_slow(&nd->last, nd->path.dentry, nd->flags);
		if (IS_ERR(dentry))
			return PTR_ERR(dentry);
		path.mnt = mntget(nd->path.mnt);
		path.dentry = dentry;
		follow_mount(&path);
		if (unlikely(d_is_negative(path.dentry))) {
			path_put(&path);
			return -ENOENT;
		}
		inode = path.dentry->d_inode;
		seq = 0;
	}
	return step_into(nd, &path, flags, inode, seq);
}

/* Whether reading a link at `path` would change its access time. */
static bool link_atime_needs_update(const struct path *path, struct inode *inode)
{
	if (IS_NOATIME(inode) || (path->mnt->mnt_flags & MNT_NOATIME))
		return false;
	struct timespec64 now = current_time(inode);
	if (timespec64_equal(&inode->i_atime, &now))
		return false;
	if (!(path->mnt->mnt_flags & MNT_RELATIME))
		return true;
	return timespec64_compare(&inode->i_mtime, &inode->i_atime) >= 0 ||
	       timespec64_compare(&inode->i_ctime, &inode->i_atime) >= 0 ||
	       now.tv_sec - inode->i_atime.tv_sec >= 24 * 60 * 60;
}

/* The body of the link on top of the stack; null when the link only moved the walk. */
static const char *get_link(struct nameidata *nd)
{
	struct saved *last = nd->stack + nd->depth - 1;
	struct dentry *dentry = last->link.dentry;
	struct inode *inode = nd->link_inode;

	if (nd->flags & ND_RCU) {
		if (link_atime_needs_update(&last->link, inode)) {
			if (unlazy_walk(nd))
				return (const char *)ERR_PTR(-ECHILD);
			touch_atime(&last->link);
		}
	} else if (!(last->link.mnt->mnt_flags & MNT_NOATIME)) {
		touch_atime(&last->link);
	}
	int error = may_follow_link(nd, inode);
	if (unlikely(error))
		return (const char *)ERR_PTR(error);
	nd->last_type = LAST_BIND;
	const char *res = READ_ONCE(inode->i_link);
	if (!res) {
		if (!inode->i_op->get_link)
			return (const char *)ERR_PTR(-EINVAL);
		/* Bodies that are not kept in the inode are read by reference. */
		if ((nd->flags & ND_RCU) && unlazy_walk(nd))
			return (const char *)ERR_PTR(-ECHILD);
		res = inode->i_op->get_link(dentry, inode, &last->done);
		if (IS_ERR_OR_NULL(res))
			return res;
	}
	if (*res == '/') {
		if (!nd->root.mnt)
			set_root(nd);
		if (unlikely(nd_jump_root(nd)))
			return (const char *)ERR_PTR(-ECHILD);
		while (unlikely(*++res == '/'))
			;
	}
	if (!*res)
		res = nullptr;
	return res;
}

/*
 * Hashing of path components, eight bytes at a time. The salt is the parent dentry's address.
 * `full_name_hash` (fs/dcache.cpp) mixes and folds exactly as hash_name does, so a component
 * hashed while walking and the same name hashed by length find one another in the cache.
 */
#define ONEBYTES   0x0101010101010101ULL
#define HIGHBYTES  0x8080808080808080ULL
#define SLASHBYTES 0x2f2f2f2f2f2f2f2fULL

static inline u64 has_zero(u64 v)
{
	return (v - ONEBYTES) & ~v & HIGHBYTES;
}

/* The mask of the bytes before the first zero byte that `zmask` (from has_zero) marks. */
static inline u64 bytes_before(u64 zmask)
{
	return ((zmask - 1) & ~zmask) >> 7;
}

/* Reads the eight bytes at p; bytes past the end of a component may be read but are masked. */
static inline u64 load_word(const char *p)
{
	/* A read that would cross into the next page gathers the bytes of this page only. */
	if (unlikely((((unsigned long)p) & (PAGE_SIZE - 1)) > PAGE_SIZE - sizeof(u64))) {
		u64 w = 0;
		unsigned int room = PAGE_SIZE - (((unsigned long)p) & (PAGE_SIZE - 1));
		for (unsigned int i = 0; i < room; i++)
			w |= (u64)(u8)p[i] << (8 * i);
		return w;
	}
	u64 w;
	__builtin_memcpy(&w, p, sizeof(w));
	return w;
}

/* The length and hash of the component at `name`, which ends at a NUL or a '/'. */
static inline u64 hash_name(const void *salt, const char *name)
{
	u64 x = 0, y = (unsigned long)salt;
	u64 len = 0, a, bdata, mask;
	for (;;) {
		a = load_word(name + len);
		bdata = has_zero(a) | has_zero(a ^ SLASHBYTES);
		if (bdata)
			break;
		name_hash_mix(&x, &y, a);
		len += sizeof(u64);
	}
	mask = bytes_before(bdata);
	x ^= a & mask;
	u32 hash = name_hash_fold(x, y);
	len += (mask * 0x0001020304050608ULL) >> 56;
	return hashlen_create(hash, (u32)len);
}

/* Search permission on the directory the walk stands in. */
static inline int may_lookup(struct nameidata *nd)
{
	if (nd->flags & ND_RCU) {
		struct inode *inode = nd->inode;
		if (likely(!inode->i_op->permission)) {
			int err = inode_permission(inode, MAY_EXEC | MAY_NO_SLEEP);
			if (err != -ECHILD)
				return err;
		}
		if (unlazy_walk(nd))
			return -ECHILD;
	}
	return inode_permission(nd->inode, MAY_EXEC);
}

/*
 * Walks every component but the last; the last one is left in nd->last. Answers 0 or an
 * error.
 */
static int link_path_walk(const char *name, struct nameidata *nd)
{
	int err;
	while (*name == '/')
		name++;
	if (!*name)
		return 0;
	for (;;) {
		err = may_lookup(nd);
		if (err)
			return err;
		u64 hash_len = hash_name(nd->path.dentry, name);
		int type = LAST_NORM;
		if (name[0] == '.') {
			if (hashlen_len(hash_len) == 2 && name[1] == '.') {
				type = LAST_DOTDOT;
				nd->flags |= ND_JUMPED;
			} else if (hashlen_len(hash_len) == 1) {
				type = LAST_DOT;
			}
		}
		if (likely(type == LAST_NORM)) {
			struct dentry *parent = nd->path.dentry;
			nd->flags &= ~ND_JUMPED;
			if (unlikely(READ_ONCE(parent->d_flags) & (DCACHE_OP_HASH | DCACHE_OP_COMPARE))) {
				/* A file system's own hashing or comparison runs by reference. */
				if ((nd->flags & ND_RCU) && unlazy_walk(nd))
					return -ECHILD;
			}
			if (unlikely(parent->d_flags & DCACHE_OP_HASH)) {
				struct qstr qthis = { { { (u32)hash_len, hashlen_len(hash_len) } },
						     (const unsigned char *)name };
				err = parent->d_op->d_hash(parent, &qthis);
				if (err < 0)
					return err;
				hash_len = qthis.hash_len;
				name = (const char *)qthis.name;
			}
		}
		nd->last.hash_len = hash_len;
		nd->last.name = (const unsigned char *)name;
		nd->last_type = type;

		name += hashlen_len(hash_len);
		if (!*name)
			goto OK;
		do {
			name++;
		} while (unlikely(*name == '/'));
		if (unlikely(!*name)) {
OK:
			if (!nd->depth)
				return 0;
			name = nd->stack[nd->depth - 1].name;
			if (!name)
				return 0; /* the body of a trailing link: the caller takes its last part */
			/* The body of an inner link is done: walk its last part and pop it. */
			err = walk_component(nd, WALK_FOLLOW);
		} else {
			err = walk_component(nd, WALK_FOLLOW | WALK_MORE);
		}
		if (err < 0)
			return err;
		if (err) {
			const char *s = get_link(nd);
			if (IS_ERR(s))
				return PTR_ERR(s);
			if (unlikely(!s)) {
				put_link(nd);
			} else {
				nd->stack[nd->depth - 1].name = name;
				name = s;
				continue;
			}
		}
		if (unlikely(!d_can_lookup(nd->path.dentry))) {
			if ((nd->flags & ND_RCU) && unlazy_walk(nd))
				return -ECHILD;
			return -ENOTDIR;
		}
	}
}

static const char *path_init(struct nameidata *nd, unsigned int flags)
{
	const char *s = nd->name->name;
	if (!*s)
		flags &= ~ND_RCU;
	nd->last_type = LAST_ROOT;
	nd->flags = flags | ND_JUMPED | ND_PARENT;
	nd->depth = 0;
	nd->total_link_count = 0;
	if (flags & ND_RCU) {
		rcu_read_lock();
		nd->m_seq = read_seqbegin(&mount_lock);
	}
	if (flags & ND_ROOT) {
		struct dentry *root = nd->root.dentry;
		if (*s && unlikely(!d_can_lookup(root)))
			return (const char *)ERR_PTR(-ENOTDIR);
		nd->path = nd->root;
		nd->inode = nd->path.dentry->d_inode;
		if (flags & ND_RCU)
			nd->root_seq = nd->seq = d_seq_begin(nd->path.dentry);
		else
			path_get(&nd->path);
		return s;
	}
	nd->root.mnt = nullptr;
	nd->root.dentry = nullptr;
	nd->path.mnt = nullptr;
	nd->path.dentry = nullptr;
	if (*s == '/') {
		set_root(nd);
		nd->path = nd->root;
		if (flags & ND_RCU)
			nd->seq = nd->root_seq;
		else
			path_get(&nd->path);
	} else if (nd->dfd == AT_FDCWD) {
		if (flags & ND_RCU) {
			struct fs_struct *fs = current->fs;
			unsigned int seq;
			do {
				seq = read_seqcount_begin(&fs->seq);
				nd->path = fs->pwd;
				nd->seq = d_seq_begin(nd->path.dentry);
			} while (read_seqcount_retry(&fs->seq, seq));
		} else {
			get_fs_pwd(current->fs, &nd->path);
		}
	} else {
		struct fd f = fdget_raw(nd->dfd);
		if (!f.file)
			return (const char *)ERR_PTR(-EBADF);
		struct dentry *dentry = f.file->f_path.dentry;
		if (*s && unlikely(!d_can_lookup(dentry))) {
			fdput(f);
			return (const char *)ERR_PTR(-ENOTDIR);
		}
		/* In RCU mode the dentry and mount stay readable after the file goes. */
		nd->path = f.file->f_path;
		if (flags & ND_RCU)
			nd->seq = d_seq_begin(nd->path.dentry);
		else
			path_get(&nd->path);
		fdput(f);
	}
	nd->inode = READ_ONCE(nd->path.dentry->d_inode);
	if ((flags & ND_RCU) && unlikely(!nd->inode))
		return (const char *)ERR_PTR(-ECHILD);
	return s;
}

static const char *trailing_symlink(struct nameidata *nd)
{
	nd->flags |= ND_JUMPED;
	const char *s = get_link(nd);
	return s ? s : "";
}

static int lookup_last(struct nameidata *nd)
{
	if (nd->last_type == LAST_NORM && nd->last.name[nd->last.len])
		nd->flags |= ND_FOLLOW | ND_DIRECTORY;
	nd->flags &= ~ND_PARENT;
	return walk_component(nd, 0);
}

/*
 * The end of a walk: out of RCU mode (a root that is not the caller's own is forgotten first),
 * and for a walk that jumped, the weak revalidation of where it ended.
 */
static int complete_walk(struct nameidata *nd)
{
	if (nd->flags & ND_RCU) {
		if (!(nd->flags & ND_ROOT)) {
			nd->root.mnt = nullptr;
			nd->root.dentry = nullptr;
		}
		if (unlikely(unlazy_walk(nd)))
			return -ECHILD;
	}
	if (likely(!(nd->flags & ND_JUMPED)))
		return 0;
	struct dentry *dentry = nd->path.dentry;
	if (likely(!(dentry->d_op && dentry->d_op->d_weak_revalidate)))
		return 0;
	int status = dentry->d_op->d_weak_revalidate(dentry, nd->flags);
	if (status > 0)
		return 0;
	return status ? status : -ESTALE;
}

static int path_lookupat(struct nameidata *nd, unsigned int flags, struct path *path)
{
	const char *s = path_init(nd, flags);
	int err;
	if (IS_ERR(s)) {
		terminate_walk(nd);
		return PTR_ERR(s);
	}
	if (unlikely(flags & ND_DOWN)) {
		if ((nd->flags & ND_RCU) && unlazy_walk(nd)) {
			terminate_walk(nd);
			return -ECHILD;
		}
		follow_mount(&nd->path);
		nd->inode = nd->path.dentry->d_inode;
	}
	while (!(err = link_path_walk(s, nd)) && (err = lookup_last(nd)) > 0) {
		s = trailing_symlink(nd);
		if (IS_ERR(s)) {
			err = PTR_ERR(s);
			break;
		}
	}
	if (!err)
		err = complete_walk(nd);
	if (!err && (nd->flags & ND_DIRECTORY))
		if (!d_can_lookup(nd->path.dentry))
			err = -ENOTDIR;
	if (!err) {
		*path = nd->path;
		nd->path.mnt = nullptr;
		nd->path.dentry = nullptr;
	}
	terminate_walk(nd);
	return err;
}

int filename_lookup(int dfd, struct filename *name, unsigned int flags, struct path *path,
		    struct path *root)
{
	if (IS_ERR(name))
		return PTR_ERR(name);
	struct nameidata nd;
	set_nameidata(&nd, dfd, name);
	if (unlikely(root)) {
		nd.root = *root;
		flags |= ND_ROOT;
	}
	int retval = path_lookupat(&nd, flags | ND_RCU, path);
	if (unlikely(retval == -ECHILD))
		retval = path_lookupat(&nd, flags, path);
	if (unlikely(retval == -ESTALE))
		retval = path_lookupat(&nd, flags | ND_REVAL, path);
	restore_nameidata(&nd);
	putname(name);
	return retval;
}

static int path_parentat(struct nameidata *nd, unsigned int flags, struct path *parent)
{
	const char *s = path_init(nd, flags);
	if (IS_ERR(s)) {
		terminate_walk(nd);
		return PTR_ERR(s);
	}
	int err = link_path_walk(s, nd);
	if (!err)
		err = complete_walk(nd);
	if (!err) {
		*parent = nd->path;
		nd->path.mnt = nullptr;
		nd->path.dentry = nullptr;
	}
	terminate_walk(nd);
	return err;
}

/* Keeps the name on success (the last component points into it) and releases it on failure. */
struct filename *filename_parentat(int dfd, struct filename *name, unsigned int flags,
				   struct path *parent, struct qstr *last, int *type)
{
	if (IS_ERR(name))
		return name;
	struct nameidata nd;
	set_nameidata(&nd, dfd, name);
	int retval = path_parentat(&nd, flags | ND_RCU, parent);
	if (unlikely(retval == -ECHILD))
		retval = path_parentat(&nd, flags, parent);
	if (unlikely(retval == -ESTALE))
		retval = path_parentat(&nd, flags | ND_REVAL, parent);
	if (likely(!retval)) {
		*last = nd.last;
		*type = nd.last_type;
	} else {
		putname(name);
		name = (struct filename *)ERR_PTR(retval);
	}
	restore_nameidata(&nd);
	return name;
}

int kern_path(const char *name, unsigned int flags, struct path *path)
{
	return filename_lookup(AT_FDCWD, getname_kernel(name), flags, path, nullptr);
}

int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name,
		    unsigned int flags, struct path *path)
{
	struct path root = { mnt, dentry };
	return filename_lookup(AT_FDCWD, getname_kernel(name), flags, path, &root);
}

int user_path_at_empty(int dfd, user_ptr<const char> name, unsigned int flags, struct path *path,
		       int *empty)
{
	return filename_lookup(dfd, getname_flags(name, flags, empty), flags, path, nullptr);
}

struct dentry *kern_path_locked(const char *name, struct path *path)
{
	struct qstr last;
	int type;
	struct filename *filename = filename_parentat(AT_FDCWD, getname_kernel(name), 0, path,
						      &last, &type);
	if (IS_ERR(filename))
		return (struct dentry *)filename;
	if (unlikely(type != LAST_NORM)) {
		path_put(path);
		putname(filename);
		return (struct dentry *)ERR_PTR(-EINVAL);
	}
	inode_lock_nested(path->dentry->d_inode, 1);
	struct dentry *d = __lookup_hash(&last, path->dentry, 0);
	if (IS_ERR(d)) {
		inode_unlock(path->dentry->d_inode);
		path_put(path);
	}
	putname(filename);
	return d;
}

static int lookup_one_len_common(const char *name, struct dentry *base, int len, struct qstr *qthis)
{
	qthis->name = (const unsigned char *)name;
	qthis->len = len;
	qthis->hash = full_name_hash(base, name, len);
	if (!len)
		return -EACCES;
	if (unlikely(name[0] == '.')) {
		if (len < 2 || (len == 2 && name[1] == '.'))
			return -EACCES;
	}
	while (len--) {
		unsigned int c = *(const unsigned char *)name++;
		if (c == '/' || c == '\0')
			return -EACCES;
	}
	if (base->d_flags & DCACHE_OP_HASH) {
		int err = base->d_op->d_hash(base, qthis);
		if (err < 0)
			return err;
	}
	return inode_permission(base->d_inode, MAY_EXEC);
}

struct dentry *try_lookup_one_len(const char *name, struct dentry *base, int len)
{
	struct qstr qthis;
	int err = lookup_one_len_common(name, base, len, &qthis);
	if (err)
		return (struct dentry *)ERR_PTR(err);
	return lookup_dcache(&qthis, base, 0);
}

struct dentry *lookup_one_len(const char *name, struct dentry *base, int len)
{
	struct qstr qthis;
	int err = lookup_one_len_common(name, base, len, &qthis);
	if (err)
		return (struct dentry *)ERR_PTR(err);
	return __lookup_hash(&qthis, base, 0);
}

struct dentry *lookup_one_len_locked(const char *name, struct dentry *base, int len)
{
	return lookup_one_len(name, base, len);
}

struct dentry *lookup_one_len_unlocked(const char *name, struct dentry *base, int len)
{
	struct qstr qthis;
	int err = lookup_one_len_common(name, base, len, &qthis);
	if (err)
		return (struct dentry *)ERR_PTR(err);
	struct dentry *ret = lookup_dcache(&qthis, base, 0);
	if (!ret)
		ret = lookup_slow(&qthis, base, 0);
	return ret;
}

/* --- open --------------------------------------------------------------------------------------- */

int build_open_flags(int flags, umode_t mode, struct open_flags *op)
{
	static const int acc_modes[4] = { MAY_READ, MAY_WRITE, MAY_READ | MAY_WRITE, MAY_READ | MAY_WRITE };
	int lookup_flags = 0;
	int acc_mode = acc_modes[flags & O_ACCMODE];

	flags &= VALID_OPEN_FLAGS;
	flags &= ~O_CLOEXEC;
	if (flags & (O_CREAT | O_TMP_BIT))
		op->mode = (mode & S_IALLUGO) | S_IFREG;
	else
		op->mode = 0;
	if (flags & O_FULL_SYNC)
		flags |= O_DSYNC;
	if (flags & O_TMP_BIT) {
		if ((flags & (O_TMP_BIT | O_DIRECTORY | O_CREAT)) != O_UNNAMED_TMP)
			return -EINVAL;
		if (!(acc_mode & MAY_WRITE))
			return -EINVAL;
	} else if (flags & O_PATH_ONLY) {
		flags &= O_DIRECTORY | O_NOFOLLOW | O_PATH_ONLY;
		acc_mode = 0;
	}
	op->open_flag = flags;
	if (flags & O_TRUNC)
		acc_mode |= MAY_WRITE;
	if (flags & O_APPEND)
		acc_mode |= MAY_APPEND;
	op->acc_mode = acc_mode;
	op->intent = flags & O_PATH_ONLY ? 0 : ND_OPEN;
	if (flags & O_CREAT) {
		op->intent |= ND_CREATE;
		if (flags & O_EXCL)
			op->intent |= ND_EXCL;
	}
	if (flags & O_DIRECTORY)
		lookup_flags |= ND_DIRECTORY;
	if (!(flags & O_NOFOLLOW))
		lookup_flags |= ND_FOLLOW;
	op->lookup_flags = lookup_flags;
	return 0;
}

static int handle_truncate(struct file *filp)
{
	const struct path *path = &filp->f_path;
	struct inode *inode = path->dentry->d_inode;
	int error = get_write_access(inode);
	if (error)
		return error;
	error = do_truncate(path->dentry, 0, SETATTR_MTIME | SETATTR_CTIME | SETATTR_OPEN, filp);
	put_write_access(inode);
	return error;
}

static int lookup_open(struct nameidata *nd, struct path *path, struct file *file,
		       const struct open_flags *op, bool got_write)
{
	struct dentry *dir = nd->path.dentry;
	struct inode *dir_inode = dir->d_inode;
	int open_flag = op->open_flag;
	umode_t mode = op->mode;
	int error, create_error = 0;
	struct dentry *dentry;
	bool in_lookup = false;

	if (unlikely(IS_DEADDIR(dir_inode)))
		return -ENOENT;
	file->f_mode &= ~FM_CREATED;
	dentry = lookup_dcache(&nd->last, dir, nd->flags);
	if (IS_ERR(dentry))
		return PTR_ERR(dentry);
	if (!dentry) {
		dentry = d_alloc(dir, &nd->last);
		if (!dentry)
			return -ENOMEM;
		in_lookup = true;
	}
	if (dentry->d_inode)
		goto out_no_open;

	if (open_flag & O_CREAT) {
		if (!IS_POSIXACL(dir_inode))
			mode &= ~current_umask();
		if (unlikely(!got_write)) {
			create_error = -EROFS;
			open_flag &= ~O_CREAT;
			if (open_flag & (O_EXCL | O_TRUNC))
				goto no_open;
		} else {
			create_error = inode_permission(dir_inode, MAY_WRITE | MAY_EXEC);
			if (create_error) {
				open_flag &= ~O_CREAT;
				if (open_flag & O_EXCL)
					goto no_open;
			}
		}
	} else if ((open_flag & (O_TRUNC | O_WRONLY | O_RDWR)) && unlikely(!got_write)) {
		goto no_open;
	}

no_open:
	if (in_lookup) {
		struct dentry *res = dir_inode->i_op->lookup(dir_inode, dentry, nd->flags);
		if (unlikely(res)) {
			if (IS_ERR(res)) {
				error = PTR_ERR(res);
				goto out_dput;
			}
			dput(dentry);
			dentry = res;
		}
	}
	if (!dentry->d_inode && (open_flag & O_CREAT)) {
		file->f_mode |= FM_CREATED;
		if (!dir_inode->i_op->create) {
			error = -EACCES;
			goto out_dput;
		}
		error = dir_inode->i_op->create(dir_inode, dentry, mode, open_flag & O_EXCL);
		if (error)
			goto out_dput;
		fsnotify_create(dir_inode, dentry);
	}
	if (unlikely(create_error) && !dentry->d_inode) {
		error = create_error;
		goto out_dput;
	}
out_no_open:
	path->dentry = dentry;
	path->mnt = mntget(nd->path.mnt);
	return 0;
out_dput:
	dput(dentry);
	return error;
}

static int do_last(struct nameidata *nd, struct file *file, const struct open_flags *op)
{
	struct dentry *dir = nd->path.dentry;
	int open_flag = op->open_flag;
	bool will_truncate = (open_flag & O_TRUNC) != 0;
	bool got_write = false;
	int acc_mode = op->acc_mode;
	struct path path;
	int error;

	nd->flags &= ~ND_PARENT;
	nd->flags |= op->intent;

	struct inode *inode = nullptr;
	unsigned int seq = 0;

	if (nd->last_type != LAST_NORM) {
		error = handle_dots(nd, nd->last_type);
		if (unlikely(error))
			return error;
		goto finish_open;
	}
	if (!(open_flag & O_CREAT)) {
		if (nd->last.name[nd->last.len])
			nd->flags |= ND_FOLLOW | ND_DIRECTORY;
		/* A cached name is found without leaving RCU mode; a miss leaves it. */
		error = lookup_fast(nd, &path, &inode, &seq);
		if (likely(error > 0))
			goto finish_lookup;
		if (error < 0)
			return error;
	} else {
		error = complete_walk(nd);
		if (error)
			return error;
		if (unlikely(nd->last.name[nd->last.len]))
			return -EISDIR;
	}

	if (open_flag & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) {
		error = mnt_want_write(nd->path.mnt);
		if (!error)
			got_write = true;
	}
	/* Exclusive in both cases: qthis tree serialises lookups of a directory by its lock. */
	inode_lock(dir->d_inode);
	error = lookup_open(nd, &path, file, op, got_write);
	inode_unlock(dir->d_inode);
	if (error)
		goto out;

	if (file->f_mode & FM_CREATED) {
		will_truncate = false;
		acc_mode = 0;
		path_to_nameidata(&path, nd);
		goto finish_open_created;
	}
	if (got_write) {
		mnt_drop_write(nd->path.mnt);
		got_write = false;
	}
	follow_mount(&path);
	if (unlikely(d_is_negative(path.dentry))) {
		path_put(&path);
		return -ENOENT;
	}
	if (unlikely((open_flag & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT))) {
		path_put(&path);
		return -EEXIST;
	}
	inode = path.dentry->d_inode;
	seq = 0;
finish_lookup:
	error = step_into(nd, &path, 0, inode, seq);
	if (unlikely(error))
		return error;
finish_open:
	error = complete_walk(nd);
	if (error)
		return error;
	error = -EISDIR;
	if ((open_flag & O_CREAT) && d_is_dir(nd->path.dentry))
		goto out;
	error = -ENOTDIR;
	if ((nd->flags & ND_DIRECTORY) && !d_can_lookup(nd->path.dentry))
		goto out;
	if (!d_is_reg(nd->path.dentry))
		will_truncate = false;
	if (will_truncate) {
		error = mnt_want_write(nd->path.mnt);
		if (error)
			goto out;
		got_write = true;
	}
finish_open_created:
	error = may_open(&nd->path, acc_mode, open_flag);
	if (error)
		goto out;
	error = vfs_open(&nd->path, file);
	if (error)
		goto out;
	if (will_truncate)
		error = handle_truncate(file);
out:
	if (got_write)
		mnt_drop_write(nd->path.mnt);
	return error;
}

static int do_tmpfile(struct nameidata *nd, unsigned int flags, const struct open_flags *op,
		      struct file *file)
{
	struct path path;
	int error = path_lookupat(nd, flags | ND_DIRECTORY, &path);
	if (unlikely(error))
		return error;
	error = mnt_want_write(path.mnt);
	if (unlikely(error))
		goto out;
	{
		struct inode *dir = path.dentry->d_inode;
		error = inode_permission(dir, MAY_WRITE | MAY_EXEC);
		if (error)
			goto out2;
		error = -EOPNOTSUPP;
		if (!dir->i_op->tmpfile)
			goto out2;
		static const struct qstr name = QSTR_INIT("/", 1);
		struct dentry *child = d_alloc(path.dentry, &name);
		error = -ENOMEM;
		if (unlikely(!child))
			goto out2;
		umode_t mode = op->mode & ~current_umask();
		error = dir->i_op->tmpfile(dir, child, mode);
		if (error) {
			dput(child);
			goto out2;
		}
		/* Without O_EXCL the unnamed file may be given a name once, by linkat. */
		if (!(op->open_flag & O_EXCL)) {
			struct inode *inode = child->d_inode;
			spin_lock(&inode->i_lock);
			inode->i_state |= I_LINKABLE;
			spin_unlock(&inode->i_lock);
		}
		dput(path.dentry);
		path.dentry = child;
		error = may_open(&path, 0, op->open_flag);
		if (!error) {
			file->f_path.mnt = path.mnt;
			error = finish_open(file, child, nullptr);
		}
	}
out2:
	mnt_drop_write(path.mnt);
out:
	path_put(&path);
	return error;
}

static int do_o_path(struct nameidata *nd, unsigned int flags, struct file *file)
{
	struct path path;
	int error = path_lookupat(nd, flags, &path);
	if (!error) {
		error = vfs_open(&path, file);
		path_put(&path);
	}
	return error;
}

static struct file *path_openat(struct nameidata *nd, const struct open_flags *op, unsigned int flags)
{
	struct file *file = alloc_empty_file(op->open_flag, current->cred);
	int error;
	if (IS_ERR(file))
		return file;
	if (unlikely(file->f_flags & O_TMP_BIT)) {
		error = do_tmpfile(nd, flags, op, file);
	} else if (unlikely(file->f_flags & O_PATH_ONLY)) {
		error = do_o_path(nd, flags, file);
	} else {
		const char *s = path_init(nd, flags);
		if (IS_ERR(s)) {
			error = PTR_ERR(s);
		} else {
			while (!(error = link_path_walk(s, nd)) && (error = do_last(nd, file, op)) > 0) {
				nd->flags &= ~(ND_OPEN | ND_CREATE | ND_EXCL);
				s = trailing_symlink(nd);
				if (IS_ERR(s)) {
					error = PTR_ERR(s);
					break;
				}
			}
		}
		terminate_walk(nd);
	}
	if (likely(!error)) {
		if (likely(file->f_mode & FM_OPENED))
			return file;
		WARN_ON(1);
		error = -EINVAL;
	}
	fput(file);
	if (error == -EOPENSTALE)
		error = -ESTALE;
	return (struct file *)ERR_PTR(error);
}

struct file *do_filp_open(int dfd, struct filename *pathname, const struct open_flags *op)
{
	struct nameidata nd;
	int flags = op->lookup_flags;
	set_nameidata(&nd, dfd, pathname);
	struct file *filp = path_openat(&nd, op, flags | ND_RCU);
	if (unlikely(filp == ERR_PTR(-ECHILD)))
		filp = path_openat(&nd, op, flags);
	if (unlikely(filp == ERR_PTR(-ESTALE)))
		filp = path_openat(&nd, op, flags | ND_REVAL);
	restore_nameidata(&nd);
	return filp;
}

struct file *do_file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *name,
			       const struct open_flags *op)
{
	if (d_is_symlink(dentry) && op->intent & ND_OPEN)
		return (struct file *)ERR_PTR(-ELOOP);
	struct filename *filename = getname_kernel(name);
	if (IS_ERR(filename))
		return (struct file *)filename;
	struct nameidata nd;
	set_nameidata(&nd, -1, filename);
	nd.root.mnt = mnt;
	nd.root.dentry = dentry;
	struct file *file = path_openat(&nd, op, op->lookup_flags | ND_ROOT);
	if (unlikely(file == ERR_PTR(-ESTALE)))
		file = path_openat(&nd, op, op->lookup_flags | ND_ROOT | ND_REVAL);
	restore_nameidata(&nd);
	putname(filename);
	return file;
}

/* --- creation of names --------------------------------------------------------------------------- */

struct dentry *filename_create(int dfd, struct filename *name, struct path *path,
			       unsigned int lookup_flags)
{
	struct dentry *dentry = (struct dentry *)ERR_PTR(-EEXIST);
	struct qstr last;
	int type;
	int err2, error;
	bool is_dir = lookup_flags & ND_DIRECTORY;

	lookup_flags &= ND_REVAL;
	name = filename_parentat(dfd, name, lookup_flags, path, &last, &type);
	if (IS_ERR(name))
		return (struct dentry *)name;
	if (unlikely(type != LAST_NORM))
		goto out;
	err2 = mnt_want_write(path->mnt);
	lookup_flags |= ND_CREATE | ND_EXCL;
	inode_lock_nested(path->dentry->d_inode, 1);
	dentry = __lookup_hash(&last, path->dentry, lookup_flags);
	if (IS_ERR(dentry))
		goto unlock;
	error = -EEXIST;
	if (d_is_positive(dentry))
		goto fail;
	/* A trailing slash on a name that is not a directory's: it does not exist. */
	if (unlikely(!is_dir && last.name[last.len])) {
		error = -ENOENT;
		goto fail;
	}
	if (unlikely(err2)) {
		error = err2;
		goto fail;
	}
	putname(name);
	return dentry;
fail:
	dput(dentry);
	dentry = (struct dentry *)ERR_PTR(error);
unlock:
	inode_unlock(path->dentry->d_inode);
	if (!err2)
		mnt_drop_write(path->mnt);
out:
	path_put(path);
	putname(name);
	return dentry;
}

struct dentry *kern_path_create(int dfd, const char *pathname, struct path *path,
				unsigned int lookup_flags)
{
	return filename_create(dfd, getname_kernel(pathname), path, lookup_flags);
}

struct dentry *user_path_create(int dfd, user_ptr<const char> pathname, struct path *path,
				unsigned int lookup_flags)
{
	return filename_create(dfd, getname(pathname), path, lookup_flags);
}

void done_path_create(struct path *path, struct dentry *dentry)
{
	dput(dentry);
	inode_unlock(path->dentry->d_inode);
	mnt_drop_write(path->mnt);
	path_put(path);
}

int vfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool want_excl)
{
	int error = may_create(dir, dentry);
	if (error)
		return error;
	if (!dir->i_op->create)
		return -EACCES;
	mode &= S_IALLUGO;
	mode |= S_IFREG;
	error = dir->i_op->create(dir, dentry, mode, want_excl);
	if (!error)
		fsnotify_create(dir, dentry);
	return error;
}

int vfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	int error = may_create(dir, dentry);
	if (error)
		return error;
	if ((S_ISCHR(mode) || S_ISBLK(mode)) && !capable(CAP_MKNOD))
		return -EPERM;
	if (!dir->i_op->mknod)
		return -EPERM;
	return dir->i_op->mknod(dir, dentry, mode, dev);
}

static int may_mknod(umode_t mode)
{
	switch (mode & S_IFMT) {
	case S_IFREG:
	case S_IFCHR:
	case S_IFBLK:
	case S_IFIFO:
	case S_IFSOCK:
	case 0:
		return 0;
	case S_IFDIR:
		return -EPERM;
	default:
		return -EINVAL;
	}
}

long do_mknodat_name(int dfd, struct filename *name, umode_t mode, unsigned int dev)
{
	int error = may_mknod(mode);
	if (error) {
		putname(name);
		return error;
	}
	struct path path;
	struct dentry *dentry = filename_create(dfd, name, &path, 0);
	if (IS_ERR(dentry))
		return PTR_ERR(dentry);
	if (!IS_POSIXACL(path.dentry->d_inode))
		mode &= ~current_umask();
	struct inode *dir = path.dentry->d_inode;
	switch (mode & S_IFMT) {
	case 0:
	case S_IFREG:
		error = vfs_create(dir, dentry, mode, true);
		break;
	case S_IFCHR:
	case S_IFBLK:
		error = vfs_mknod(dir, dentry, mode, new_decode_dev(dev));
		break;
	case S_IFIFO:
	case S_IFSOCK:
		error = vfs_mknod(dir, dentry, mode, 0);
		break;
	}
	done_path_create(&path, dentry);
	return error;
}

long do_mknodat(int dfd, const char *filename, umode_t mode, unsigned int dev)
{
	return do_mknodat_name(dfd, getname_kernel_flags(filename, 0), mode, dev);
}

int vfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int error = may_create(dir, dentry);
	if (error)
		return error;
	if (!dir->i_op->mkdir)
		return -EPERM;
	mode &= (S_IRWXUGO | S_ISVTX);
	unsigned int max_links = dir->i_sb->s_max_links;
	if (max_links && dir->i_nlink >= max_links)
		return -EMLINK;
	error = dir->i_op->mkdir(dir, dentry, mode);
	if (!error)
		fsnotify_mkdir(dir, dentry);
	return error;
}

long do_mkdirat_name(int dfd, struct filename *name, umode_t mode)
{
	struct path path;
	struct dentry *dentry = filename_create(dfd, name, &path, ND_DIRECTORY);
	if (IS_ERR(dentry))
		return PTR_ERR(dentry);
	if (!IS_POSIXACL(path.dentry->d_inode))
		mode &= ~current_umask();
	int error = vfs_mkdir(path.dentry->d_inode, dentry, mode);
	done_path_create(&path, dentry);
	return error;
}

long do_mkdirat(int dfd, const char *pathname, umode_t mode)
{
	return do_mkdirat_name(dfd, getname_kernel_flags(pathname, 0), mode);
}

int vfs_symlink(struct inode *dir, struct dentry *dentry, const char *oldname)
{
	int error = may_create(dir, dentry);
	if (error)
		return error;
	if (!dir->i_op->symlink)
		return -EPERM;
	error = dir->i_op->symlink(dir, dentry, oldname);
	if (!error)
		fsnotify_create(dir, dentry);
	return error;
}

long do_symlinkat_name(struct filename *from, int newdfd, struct filename *to)
{
	if (IS_ERR(from)) {
		putname(to);
		return PTR_ERR(from);
	}
	struct path path;
	struct dentry *dentry = filename_create(newdfd, to, &path, 0);
	int error;
	if (IS_ERR(dentry)) {
		error = PTR_ERR(dentry);
	} else {
		error = vfs_symlink(path.dentry->d_inode, dentry, from->name);
		done_path_create(&path, dentry);
	}
	putname(from);
	return error;
}

long do_symlinkat(const char *oldname, int newdfd, const char *newname)
{
	return do_symlinkat_name(getname_kernel_flags(oldname, 0), newdfd,
				 getname_kernel_flags(newname, 0));
}

static int may_linkat(const struct path *link)
{
	if (!sysctl_protected_hardlinks)
		return 0;
	struct inode *inode = link->dentry->d_inode;
	if (inode_owner_or_capable(inode))
		return 0;
	if (S_ISREG(inode->i_mode) && !(inode->i_mode & S_ISUID) &&
	    (!(inode->i_mode & S_ISGID) || !(inode->i_mode & S_IXGRP)) &&
	    !inode_permission(inode, MAY_READ | MAY_WRITE))
		return 0;
	return -EPERM;
}

int vfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry,
	     struct inode **)
{
	struct inode *inode = old_dentry->d_inode;
	if (!inode)
		return -ENOENT;
	int error = may_create(dir, new_dentry);
	if (error)
		return error;
	if (dir->i_sb != inode->i_sb)
		return -EXDEV;
	if (IS_APPEND(inode) || IS_IMMUTABLE(inode))
		return -EPERM;
	if (!dir->i_op->link)
		return -EPERM;
	if (S_ISDIR(inode->i_mode))
		return -EPERM;
	inode_lock(inode);
	unsigned int max_links = dir->i_sb->s_max_links;
	if (inode->i_nlink == 0 && !(inode->i_state & I_LINKABLE))
		error = -ENOENT; /* an unlinked file cannot come back */
	else if (max_links && inode->i_nlink >= max_links)
		error = -EMLINK;
	else
		error = dir->i_op->link(old_dentry, dir, new_dentry);
	if (!error && (inode->i_state & I_LINKABLE)) {
		spin_lock(&inode->i_lock);
		inode->i_state &= ~I_LINKABLE;
		spin_unlock(&inode->i_lock);
	}
	inode_unlock(inode);
	if (!error)
		fsnotify_link(dir, inode, new_dentry);
	return error;
}

long do_linkat_name(int olddfd, struct filename *oldname, int newdfd, struct filename *newname,
		    int flags)
{
	struct path old_path, new_path;
	int how = 0, error;
	if ((flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) != 0) {
		putname(oldname);
		putname(newname);
		return -EINVAL;
	}
	if (flags & AT_EMPTY_PATH) {
		if (!capable(CAP_DAC_READ_SEARCH)) {
			putname(oldname);
			putname(newname);
			return -ENOENT;
		}
		how = ND_EMPTY;
	}
	if (flags & AT_SYMLINK_FOLLOW)
		how |= ND_FOLLOW;
	error = filename_lookup(olddfd, oldname, how, &old_path, nullptr);
	if (error) {
		putname(newname);
		return error;
	}
	struct dentry *new_dentry = filename_create(newdfd, newname, &new_path, how & ND_REVAL);
	error = PTR_ERR(new_dentry);
	if (IS_ERR(new_dentry))
		goto out;
	error = -EXDEV;
	if (old_path.mnt != new_path.mnt)
		goto out_dput;
	error = may_linkat(&old_path);
	if (unlikely(error))
		goto out_dput;
	error = vfs_link(old_path.dentry, new_path.dentry->d_inode, new_dentry, nullptr);
out_dput:
	done_path_create(&new_path, new_dentry);
out:
	path_put(&old_path);
	return error;
}

long do_linkat(int olddfd, const char *oldname, int newdfd, const char *newname, int flags)
{
	return do_linkat_name(olddfd,
			      getname_kernel_flags(oldname, (flags & AT_EMPTY_PATH) ? ND_EMPTY : 0),
			      newdfd, getname_kernel_flags(newname, 0), flags);
}

/* --- removal ------------------------------------------------------------------------------------- */

static void dont_mount(struct dentry *dentry)
{
	spin_lock(&dentry->d_lock);
	dentry->d_flags |= DCACHE_CANT_MOUNT;
	spin_unlock(&dentry->d_lock);
}

int vfs_rmdir(struct inode *dir, struct dentry *dentry)
{
	int error = may_delete(dir, dentry, true);
	if (error)
		return error;
	if (!dir->i_op->rmdir)
		return -EPERM;
	dget(dentry);
	inode_lock(dentry->d_inode);
	error = -EBUSY;
	if (d_mountpoint(dentry))
		goto out;
	error = dir->i_op->rmdir(dir, dentry);
	if (error)
		goto out;
	shrink_dcache_parent(dentry);
	dentry->d_inode->i_flags |= S_DEAD;
	dont_mount(dentry);
out:
	inode_unlock(dentry->d_inode);
	if (!error) {
		fsnotify_rmdir(dir, dentry);
		fsnotify_inoderemove(dentry->d_inode);
	}
	dput(dentry);
	if (!error)
		d_delete(dentry);
	return error;
}

long do_rmdir_name(int dfd, struct filename *name)
{
	struct path path;
	struct qstr last;
	int type;
	int error;
	name = filename_parentat(dfd, name, 0, &path, &last, &type);
	if (IS_ERR(name))
		return PTR_ERR(name);
	switch (type) {
	case LAST_DOTDOT:
		error = -ENOTEMPTY;
		goto exit1;
	case LAST_DOT:
		error = -EINVAL;
		goto exit1;
	case LAST_ROOT:
		error = -EBUSY;
		goto exit1;
	}
	error = mnt_want_write(path.mnt);
	if (error)
		goto exit1;
	inode_lock_nested(path.dentry->d_inode, 1);
	{
		struct dentry *dentry = __lookup_hash(&last, path.dentry, 0);
		error = PTR_ERR(dentry);
		if (IS_ERR(dentry))
			goto exit2;
		if (!dentry->d_inode)
			error = -ENOENT;
		else
			error = vfs_rmdir(path.dentry->d_inode, dentry);
		dput(dentry);
	}
exit2:
	inode_unlock(path.dentry->d_inode);
	mnt_drop_write(path.mnt);
exit1:
	path_put(&path);
	putname(name);
	return error;
}

long do_rmdir(int dfd, const char *pathname)
{
	return do_rmdir_name(dfd, getname_kernel_flags(pathname, 0));
}

int vfs_unlink(struct inode *dir, struct dentry *dentry, struct inode **)
{
	struct inode *target = dentry->d_inode;
	int error = may_delete(dir, dentry, false);
	if (error)
		return error;
	if (!dir->i_op->unlink)
		return -EPERM;
	inode_lock(target);
	if (d_mountpoint(dentry)) {
		error = -EBUSY;
	} else {
		error = dir->i_op->unlink(dir, dentry);
		if (!error)
			dont_mount(dentry);
	}
	inode_unlock(target);
	if (!error) {
		fsnotify_unlink(dir, dentry);
		fsnotify_link_count(target);
		if (!target->i_nlink)
			fsnotify_inoderemove(target);
		d_delete(dentry);
	}
	return error;
}

long do_unlinkat(int dfd, struct filename *name)
{
	struct path path;
	struct qstr last;
	int type;
	int error;
	struct inode *inode = nullptr;
	struct dentry *dentry;

	name = filename_parentat(dfd, name, 0, &path, &last, &type);
	if (IS_ERR(name))
		return PTR_ERR(name);
	error = -EISDIR;
	if (type != LAST_NORM)
		goto exit1;
	error = mnt_want_write(path.mnt);
	if (error)
		goto exit1;
	inode_lock_nested(path.dentry->d_inode, 1);
	dentry = __lookup_hash(&last, path.dentry, 0);
	error = PTR_ERR(dentry);
	if (!IS_ERR(dentry)) {
		if (last.name[last.len] || d_is_negative(dentry)) {
			error = d_is_negative(dentry) ? -ENOENT : d_is_dir(dentry) ? -EISDIR : -ENOTDIR;
		} else {
			inode = dentry->d_inode;
			ihold(inode);
			error = vfs_unlink(path.dentry->d_inode, dentry, nullptr);
		}
		dput(dentry);
	}
	inode_unlock(path.dentry->d_inode);
	if (inode)
		iput(inode); /* truncation happens here, outside the directory lock */
	mnt_drop_write(path.mnt);
exit1:
	path_put(&path);
	putname(name);
	return error;
}

/* --- rename -------------------------------------------------------------------------------------- */

/* The child of p1 on the way from p2 up to p1, or null when p1 is not above p2. */
static struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2)
{
	for (struct dentry *p = p2; !IS_ROOT(p); p = p->d_parent)
		if (p->d_parent == p1)
			return p;
	return nullptr;
}

struct dentry *lock_rename(struct dentry *p1, struct dentry *p2)
{
	if (p1 == p2) {
		inode_lock_nested(p1->d_inode, 1);
		return nullptr;
	}
	mutex_lock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
	struct dentry *p = d_ancestor(p2, p1);
	if (p) {
		inode_lock_nested(p2->d_inode, 1);
		inode_lock_nested(p1->d_inode, 2);
		return p;
	}
	p = d_ancestor(p1, p2);
	if (p) {
		inode_lock_nested(p1->d_inode, 1);
		inode_lock_nested(p2->d_inode, 2);
		return p;
	}
	inode_lock_nested(p1->d_inode, 1);
	inode_lock_nested(p2->d_inode, 2);
	return nullptr;
}

void unlock_rename(struct dentry *p1, struct dentry *p2)
{
	inode_unlock(p1->d_inode);
	if (p1 != p2) {
		inode_unlock(p2->d_inode);
		mutex_unlock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
	}
}

static void lock_two_nondirectories(struct inode *a, struct inode *b)
{
	if ((unsigned long)a > (unsigned long)b) {
		struct inode *t = a;
		a = b;
		b = t;
	}
	if (a)
		inode_lock(a);
	if (b && b != a)
		inode_lock_nested(b, 1);
}

static void unlock_two_nondirectories(struct inode *a, struct inode *b)
{
	if (a)
		inode_unlock(a);
	if (b && b != a)
		inode_unlock(b);
}

/* A stable copy of a dentry's name, for the events raised after it changed. */
struct name_snapshot {
	struct qstr name;
	unsigned char inline_name[256];
};

static void take_name_snapshot(struct name_snapshot *name, struct dentry *dentry)
{
	spin_lock(&dentry->d_lock);
	u32 len = dentry->d_name.len < 255 ? dentry->d_name.len : 255;
	memcpy(name->inline_name, dentry->d_name.name, len);
	spin_unlock(&dentry->d_lock);
	name->inline_name[len] = 0;
	name->name = (struct qstr)QSTR_INIT(name->inline_name, len);
}

int vfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
	       struct dentry *new_dentry, struct inode **, unsigned int flags)
{
	struct name_snapshot old_name;
	bool is_dir = d_is_dir(old_dentry);
	struct inode *source = old_dentry->d_inode;
	struct inode *target = new_dentry->d_inode;
	bool new_is_dir = false;
	unsigned int max_links = new_dir->i_sb->s_max_links;
	int error;

	if (source == target)
		return 0;
	error = may_delete(old_dir, old_dentry, is_dir);
	if (error)
		return error;
	if (!target) {
		error = may_create(new_dir, new_dentry);
	} else {
		new_is_dir = d_is_dir(new_dentry);
		if (!(flags & RENAME_EXCHANGE))
			error = may_delete(new_dir, new_dentry, is_dir);
		else
			error = may_delete(new_dir, new_dentry, new_is_dir);
	}
	if (error)
		return error;
	if (!old_dir->i_op->rename)
		return -EPERM;
	/* A directory moving to another parent rewrites its "..": it must be writable. */
	if (new_dir != old_dir) {
		if (is_dir) {
			error = inode_permission(source, MAY_WRITE);
			if (error)
				return error;
		}
		if ((flags & RENAME_EXCHANGE) && new_is_dir) {
			error = inode_permission(target, MAY_WRITE);
			if (error)
				return error;
		}
	}
	dget(new_dentry);
	if (!is_dir || (flags & RENAME_EXCHANGE))
		lock_two_nondirectories(source, target);
	else if (target)
		inode_lock(target);

	error = -EBUSY;
	if (d_mountpoint(old_dentry) || d_mountpoint(new_dentry))
		goto out;
	if (max_links && new_dir != old_dir) {
		error = -EMLINK;
		if (is_dir && !new_is_dir && new_dir->i_nlink >= max_links)
			goto out;
		if ((flags & RENAME_EXCHANGE) && !is_dir && new_is_dir && old_dir->i_nlink >= max_links)
			goto out;
	}
	take_name_snapshot(&old_name, old_dentry);
	error = old_dir->i_op->rename(old_dir, old_dentry, new_dir, new_dentry, flags);
	if (error)
		goto out;
	if (!(flags & RENAME_EXCHANGE) && target) {
		if (is_dir) {
			shrink_dcache_parent(new_dentry);
			target->i_flags |= S_DEAD;
		}
		dont_mount(new_dentry);
	}
	if (!(old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE)) {
		if (!(flags & RENAME_EXCHANGE))
			d_move(old_dentry, new_dentry);
		else
			d_exchange(old_dentry, new_dentry);
	}
	fsnotify_move(old_dir, new_dir, &old_name.name, is_dir,
		      (flags & RENAME_EXCHANGE) ? nullptr : target, old_dentry);
	if (flags & RENAME_EXCHANGE)
		fsnotify_move(new_dir, old_dir, &old_dentry->d_name, new_is_dir, nullptr, new_dentry);
	if (target && !(flags & RENAME_EXCHANGE) && !target->i_nlink)
		fsnotify_inoderemove(target);
out:
	if (!is_dir || (flags & RENAME_EXCHANGE))
		unlock_two_nondirectories(source, target);
	else if (target)
		inode_unlock(target);
	dput(new_dentry);
	return error;
}

long do_renameat2_name(int olddfd, struct filename *from, int newdfd, struct filename *to,
		       unsigned int flags)
{
	struct dentry *old_dentry, *new_dentry, *trap;
	struct path old_path, new_path;
	struct qstr old_last, new_last;
	int old_type, new_type;
	unsigned int lookup_flags = 0, target_flags = ND_RENAME_TARGET;
	int error = -EINVAL;

	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
		goto put_both;
	if ((flags & (RENAME_NOREPLACE | RENAME_WHITEOUT)) && (flags & RENAME_EXCHANGE))
		goto put_both;
	if ((flags & RENAME_WHITEOUT) && !capable(CAP_MKNOD)) {
		/* A whiteout is a device node: creating one needs the mknod capability. */
		error = -EPERM;
		goto put_both;
	}
	if (flags & RENAME_EXCHANGE)
		target_flags = 0;

	from = filename_parentat(olddfd, from, lookup_flags, &old_path, &old_last, &old_type);
	if (IS_ERR(from)) {
		putname(to);
		return PTR_ERR(from);
	}
	to = filename_parentat(newdfd, to, lookup_flags, &new_path, &new_last, &new_type);
	if (IS_ERR(to)) {
		error = PTR_ERR(to);
		goto exit1;
	}
	error = -EXDEV;
	if (old_path.mnt != new_path.mnt)
		goto exit2;
	error = -EBUSY;
	if (old_type != LAST_NORM)
		goto exit2;
	if (flags & RENAME_NOREPLACE)
		error = -EEXIST;
	if (new_type != LAST_NORM)
		goto exit2;
	error = mnt_want_write(old_path.mnt);
	if (error)
		goto exit2;

	trap = lock_rename(new_path.dentry, old_path.dentry);
	old_dentry = __lookup_hash(&old_last, old_path.dentry, lookup_flags);
	error = PTR_ERR(old_dentry);
	if (IS_ERR(old_dentry))
		goto exit3;
	error = -ENOENT;
	if (d_is_negative(old_dentry))
		goto exit4;
	new_dentry = __lookup_hash(&new_last, new_path.dentry, lookup_flags | target_flags);
	error = PTR_ERR(new_dentry);
	if (IS_ERR(new_dentry))
		goto exit4;
	error = -EEXIST;
	if ((flags & RENAME_NOREPLACE) && d_is_positive(new_dentry))
		goto exit5;
	if (flags & RENAME_EXCHANGE) {
		error = -ENOENT;
		if (d_is_negative(new_dentry))
			goto exit5;
		if (!d_is_dir(new_dentry)) {
			error = -ENOTDIR;
			if (new_last.name[new_last.len])
				goto exit5;
		}
	}
	if (!d_is_dir(old_dentry)) {
		error = -ENOTDIR;
		if (old_last.name[old_last.len])
			goto exit5;
		if (!(flags & RENAME_EXCHANGE) && new_last.name[new_last.len])
			goto exit5;
	}
	/* The source must not be an ancestor of the target ... */
	error = -EINVAL;
	if (old_dentry == trap)
		goto exit5;
	/* ... and the target must not be an ancestor of the source. */
	if (!(flags & RENAME_EXCHANGE))
		error = -ENOTEMPTY;
	if (new_dentry == trap)
		goto exit5;
	error = vfs_rename(old_path.dentry->d_inode, old_dentry, new_path.dentry->d_inode,
			   new_dentry, nullptr, flags);
exit5:
	dput(new_dentry);
exit4:
	dput(old_dentry);
exit3:
	unlock_rename(new_path.dentry, old_path.dentry);
	mnt_drop_write(old_path.mnt);
exit2:
	path_put(&new_path);
	putname(to);
exit1:
	path_put(&old_path);
	putname(from);
	return error;
put_both:
	putname(from);
	putname(to);
	return error;
}

long do_renameat2(int olddfd, const char *oldname, int newdfd, const char *newname,
		  unsigned int flags)
{
	return do_renameat2_name(olddfd, getname_kernel_flags(oldname, 0), newdfd,
				 getname_kernel_flags(newname, 0), flags);
}

/* --- symbolic-link bodies ---------------------------------------------------------------------- */

static int readlink_copy(user_ptr<char> ubuf, char *kbuf, int buflen, const char *link)
{
	int len = PTR_ERR(link);
	if (IS_ERR(link))
		return len;
	len = strlen(link);
	if (len > buflen)
		len = buflen;
	if (kbuf) {
		memcpy(kbuf, link, len);
		return len;
	}
	if (copy_to_user(ubuf, link, len))
		len = -EFAULT;
	return len;
}

static int vfs_readlink_to(struct dentry *dentry, user_ptr<char> ubuf, char *kbuf, int buflen)
{
	struct inode *inode = d_inode(dentry);
	/* Links that name a place rather than a text (proc's) render themselves. */
	if (inode->i_op->readlink && !kbuf)
		return inode->i_op->readlink(dentry, ubuf, buflen);
	if (unlikely(!d_is_symlink(dentry)))
		return -EINVAL;
	DEFINE_DELAYED_CALL(done);
	const char *link = inode->i_link;
	if (!link) {
		link = inode->i_op->get_link(dentry, inode, &done);
		if (IS_ERR(link))
			return PTR_ERR(link);
	}
	int res = readlink_copy(ubuf, kbuf, buflen, link);
	do_delayed_call(&done);
	return res;
}

int vfs_readlink(struct dentry *dentry, user_ptr<char> buffer, int buflen)
{
	return vfs_readlink_to(dentry, buffer, nullptr, buflen);
}

const char *vfs_get_link(struct dentry *dentry, struct delayed_call *done)
{
	struct inode *inode = d_inode(dentry);
	const char *res = (const char *)ERR_PTR(-EINVAL);
	if (d_is_symlink(dentry)) {
		res = inode->i_link;
		if (!res)
			res = inode->i_op->get_link(dentry, inode, done);
	}
	return res;
}

long do_readlinkat_name(int dfd, struct filename *name, user_ptr<char> ubuf, char *kbuf, int bufsiz)
{
	if (bufsiz <= 0) {
		putname(name);
		return -EINVAL;
	}
	int empty = IS_ERR(name) ? 0 : name->name[0] == 0;
	struct path path;
	int error = filename_lookup(dfd, name, ND_EMPTY, &path, nullptr);
	if (error)
		return error;
	struct inode *inode = d_backing_inode(path.dentry);
	error = empty ? -ENOENT : -EINVAL;
	if (d_is_symlink(path.dentry) || inode->i_op->readlink) {
		touch_atime(&path);
		error = vfs_readlink_to(path.dentry, ubuf, kbuf, bufsiz);
	}
	path_put(&path);
	return error;
}

long ksys_readlinkat(int dfd, const char *path, char *buf, int bufsiz)
{
	return do_readlinkat_name(dfd, getname_kernel_flags(path, ND_EMPTY), nullptr, buf, bufsiz);
}

/* --- page-cache symbolic links ---------------------------------------------------------------- */

void page_put_link(void *arg)
{
	put_page((struct page *)arg);
}

const char *page_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *callback)
{
	if (!dentry)
		return (const char *)ERR_PTR(-ECHILD);
	struct address_space *mapping = inode->i_mapping;
	struct page *page = read_mapping_page(mapping, 0, nullptr);
	if (IS_ERR(page))
		return (const char *)page;
	set_delayed_call(callback, page_put_link, page);
	char *kaddr = (char *)page_address(page);
	kaddr[min_t(loff_t, i_size_read(inode), PAGE_SIZE - 1)] = 0;
	return kaddr;
}

int page_symlink(struct inode *inode, const char *symname, int len)
{
	struct address_space *mapping = inode->i_mapping;
	struct page *page;
	void *fsdata = nullptr;
	if (len > (int)PAGE_SIZE)
		return -ENAMETOOLONG;
	int err = pagecache_write_begin(nullptr, mapping, 0, len - 1, 0, &page, &fsdata);
	if (err)
		return err;
	memcpy(page_address(page), symname, len - 1);
	err = pagecache_write_end(nullptr, mapping, 0, len - 1, len - 1, page, fsdata);
	if (err < 0)
		return err;
	if (err < len - 1)
		return -EIO;
	mark_inode_dirty(inode);
	return 0;
}

const struct inode_operations page_symlink_inode_operations = {
	.get_link = page_get_link,
};
