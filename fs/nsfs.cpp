/*
 * Namespace file system: one inode per namespace, numbered with the namespace's identity, so
 * that /proc/<pid>/ns links, bind mounts and open descriptors can name and hold a namespace.
 * The inode owns one reference on its namespace; the namespace remembers its one live dentry
 * in `stashed` so that every opener shares it.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/fs.h>
#include <quarn/fs_context.h>
#include <quarn/dcache.h>
#include <quarn/mount.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/cred.h>
#include <quarn/sched.h>
#include <quarn/spinlock.h>
#include <quarn/lockref.h>
#include <quarn/uaccess.h>
#include <quarn/uidgid.h>
#include <quarn/proc_ns.h>
#include <quarn/user_namespace.h>
#include <uapi/quarn/fcntl.h>
#include <uapi/quarn/nsfs.h>
#include "internal.h"

#define NSFS_MAGIC 0x6e736673

struct vfsmount *nsfs_mnt;

/*
 * Guards every namespace's `stashed`: a stashed dentry is cleared when its inode is evicted,
 * which happens after it is marked dead and before its memory goes, so under this lock a
 * stashed pointer always names a dentry that still exists.
 */
static DEFINE_SPINLOCK(ns_stash_lock);

static long ns_ioctl(struct file *filp, unsigned int ioctl, unsigned long arg);

static const struct file_operations ns_file_operations = {
	.llseek = no_llseek,
	.unlocked_ioctl = ns_ioctl,
};

static char *ns_dname(struct dentry *dentry, char *buffer, int buflen)
{
	const struct proc_ns_operations *ns_ops = (const struct proc_ns_operations *)dentry->d_fsdata;
	return dynamic_dname(dentry, buffer, buflen, "%s:[%lu]", ns_ops->name, d_inode(dentry)->i_ino);
}

static const struct dentry_operations ns_dentry_operations = {
	.d_delete = always_delete_dentry,
	.d_dname = ns_dname,
};

static void nsfs_evict(struct inode *inode)
{
	struct ns_common *ns = (struct ns_common *)inode->i_private;
	clear_inode(inode);
	{
		spin_guard g(&ns_stash_lock);
		struct dentry *d = (struct dentry *)atomic_long_read(&ns->stashed);
		/* A dead stashed dentry is this inode's (or one already on its way out). */
		if (d && d->d_lockref.count < 0)
			atomic_long_set(&ns->stashed, 0);
	}
	ns->ops->put(ns);
}

static const struct super_operations nsfs_ops = {
	.drop_inode = generic_delete_inode,
	.evict_inode = nsfs_evict,
	.statfs = simple_statfs,
};

/* Builds the path of a namespace whose reference the caller hands over. */
static int __ns_get_path(struct path *path, struct ns_common *ns)
{
	struct vfsmount *mnt = nsfs_mnt;
	struct dentry *found = nullptr;
	{
		spin_guard g(&ns_stash_lock);
		struct dentry *d = (struct dentry *)atomic_long_read(&ns->stashed);
		if (d && lockref_get_not_dead(&d->d_lockref))
			found = d;
	}
	if (found) {
		/* The inode already holds a reference. */
		ns->ops->put(ns);
		path->mnt = mntget(mnt);
		path->dentry = found;
		return 0;
	}
	struct inode *inode = new_inode_pseudo(mnt->mnt_sb);
	if (!inode) {
		ns->ops->put(ns);
		return -ENOMEM;
	}
	inode->i_ino = ns->inum;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
	inode->i_flags |= S_IMMUTABLE;
	inode->i_mode = S_IFREG | S_IRUGO;
	inode->i_fop = &ns_file_operations;
	inode->i_private = ns;
	struct dentry *dentry = d_alloc_anon(mnt->mnt_sb);
	if (!dentry) {
		iput(inode);
		return -ENOMEM;
	}
	d_instantiate(dentry, inode);
	dentry->d_fsdata = (void *)ns->ops;
	bool published = false;
	{
		spin_guard g(&ns_stash_lock);
		struct dentry *d = (struct dentry *)atomic_long_read(&ns->stashed);
		if (!d || d->d_lockref.count < 0) {
			atomic_long_set(&ns->stashed, (long)dentry);
			published = true;
		}
	}
	if (!published) {
		/* Someone else published first: drop ours and take theirs on the next round. */
		dput(dentry);
		cpu_relax();
		return -EAGAIN;
	}
	path->mnt = mntget(mnt);
	path->dentry = dentry;
	return 0;
}

void *ns_get_path_cb(struct path *path, ns_get_path_helper_t *ns_get_cb, void *private_data)
{
	int ret;
	do {
		struct ns_common *ns = ns_get_cb(private_data);
		if (!ns)
			return ERR_PTR(-ENOENT);
		ret = __ns_get_path(path, ns);
	} while (ret == -EAGAIN);
	return ERR_PTR(ret);
}

struct ns_get_path_task_args {
	const struct proc_ns_operations *ns_ops;
	struct task_struct *task;
};

static struct ns_common *ns_get_path_task(void *private_data)
{
	struct ns_get_path_task_args *args = (struct ns_get_path_task_args *)private_data;
	return args->ns_ops->get(args->task);
}

void *ns_get_path(struct path *path, struct task_struct *task, const struct proc_ns_operations *ns_ops)
{
	struct ns_get_path_task_args args = { .ns_ops = ns_ops, .task = task };
	return ns_get_path_cb(path, ns_get_path_task, &args);
}

int open_related_ns(struct ns_common *ns, struct ns_common *(*get_ns)(struct ns_common *ns))
{
	int fd = get_unused_fd_flags(O_CLOEXEC);
	if (fd < 0)
		return fd;
	struct path path = {};
	int err;
	do {
		struct ns_common *relative = get_ns(ns);
		if (IS_ERR(relative)) {
			put_unused_fd(fd);
			return (int)PTR_ERR(relative);
		}
		err = __ns_get_path(&path, relative);
	} while (err == -EAGAIN);
	if (err) {
		put_unused_fd(fd);
		return err;
	}
	struct file *f = dentry_open(&path, O_RDONLY, current_cred());
	path_put(&path);
	if (IS_ERR(f)) {
		put_unused_fd(fd);
		return (int)PTR_ERR(f);
	}
	fd_install(fd, f);
	return fd;
}

static long ns_ioctl(struct file *filp, unsigned int ioctl, unsigned long arg)
{
	struct ns_common *ns = (struct ns_common *)file_inode(filp)->i_private;
	switch (ioctl) {
	case NS_GET_USERNS:
		return open_related_ns(ns, ns_get_owner);
	case NS_GET_PARENT:
		if (!ns->ops->get_parent)
			return -EINVAL;
		return open_related_ns(ns, ns->ops->get_parent);
	case NS_GET_NSTYPE:
		return ns->ops->type;
	case NS_GET_OWNER_UID: {
		if (ns->ops->type != CLONE_NEWUSER)
			return -EINVAL;
		struct user_namespace *user_ns = container_of(ns, struct user_namespace, ns);
		uid_t uid = from_kuid_munged(current_user_ns(), user_ns->owner);
		return put_user(uid, user_ptr<uid_t>(arg));
	}
	default:
		return -ENOTTY;
	}
}

int ns_get_name(char *buf, size_t size, struct task_struct *task, const struct proc_ns_operations *ns_ops)
{
	struct ns_common *ns = ns_ops->get(task);
	if (!ns)
		return -ENOENT;
	const char *name = ns_ops->real_ns_name ? ns_ops->real_ns_name : ns_ops->name;
	int res = snprintf(buf, size, "%s:[%u]", name, ns->inum);
	ns_ops->put(ns);
	return res;
}

struct file *proc_ns_fget(int fd)
{
	struct file *file = fget((unsigned int)fd);
	if (!file)
		return (struct file *)ERR_PTR(-EBADF);
	if (file->f_op != &ns_file_operations) {
		fput(file);
		return (struct file *)ERR_PTR(-EINVAL);
	}
	return file;
}

struct ns_common *get_proc_ns(struct inode *inode)
{
	return (struct ns_common *)inode->i_private;
}

static int nsfs_init_fs_context(struct fs_context *fc)
{
	struct pseudo_fs_context *ctx = init_pseudo(fc, NSFS_MAGIC);
	if (!ctx)
		return -ENOMEM;
	ctx->ops = &nsfs_ops;
	ctx->dops = &ns_dentry_operations;
	return 0;
}

static struct file_system_type nsfs = {
	.name = "nsfs",
	.init_fs_context = nsfs_init_fs_context,
	.kill_sb = kill_anon_super,
};

void __init nsfs_init(void)
{
	nsfs_mnt = kern_mount(&nsfs);
	if (IS_ERR(nsfs_mnt))
		panic("can't set nsfs up\n");
	nsfs_mnt->mnt_sb->s_flags &= ~SB_NOUSER;
}
