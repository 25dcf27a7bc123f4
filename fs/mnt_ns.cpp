/*
 * Mount namespaces (creation, copies at clone and unshare, the last put), the kernel users of
 * private copies of the tree, pivot_root, and detached trees: open_tree, fsmount, move_mount.
 * The tree's primitives and their locks are in namespace.cpp.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/fs_context.h>
#include <quarn/fs_struct.h>
#include <quarn/dcache.h>
#include <quarn/mount.h>
#include <quarn/namei.h>
#include <quarn/slab.h>
#include <quarn/err.h>
#include <quarn/sched.h>
#include <quarn/file.h>
#include <quarn/cred.h>
#include <quarn/nsproxy.h>
#include <quarn/mnt_namespace.h>
#include <quarn/security.h>
#include <quarn/user_namespace.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/capability.h>
#include <quarn/proc_ns.h>
#include <uapi/quarn/fcntl.h>
#include "internal.h"
#include "pnode.h"
#include "mnt_internal.h"

/* --- mount namespaces ---------------------------------------------------------------------- */

struct mnt_namespace *alloc_mnt_ns(struct user_namespace *user_ns, bool anon)
{
	struct mnt_namespace *ns = (struct mnt_namespace *)kzalloc(sizeof(*ns), GFP_KERNEL);
	if (!ns)
		return (struct mnt_namespace *)ERR_PTR(-ENOMEM);
	if (!anon) {
		int ret = ns_alloc_inum(&ns->ns);
		if (ret) {
			kfree(ns);
			return (struct mnt_namespace *)ERR_PTR(ret);
		}
		ns->seq = mnt_ns_next_seq();
	}
	atomic_set(&ns->count, 1);
	ns->ns.ops = &mntns_operations;
	INIT_LIST_HEAD(&ns->list);
	ns->user_ns = get_user_ns(user_ns);
	return ns;
}

void free_mnt_ns(struct mnt_namespace *ns)
{
	if (!is_anon_ns(ns))
		ns_free_inum(&ns->ns);
	put_user_ns(ns->user_ns);
	kfree(ns);
}

void get_mnt_ns(struct mnt_namespace *ns)
{
	atomic_inc(&ns->count);
}

struct mnt_namespace *to_mnt_ns(struct ns_common *ns)
{
	return container_of(ns, struct mnt_namespace, ns);
}

void put_mnt_ns(struct mnt_namespace *ns)
{
	if (!atomic_dec_and_test(&ns->count))
		return;
	down_write(&namespace_sem);
	if (ns->root)
		umount_tree(ns->root, 0);
	namespace_unlock();
	free_mnt_ns(ns);
}

struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns,
				  struct user_namespace *user_ns, struct fs_struct *new_fs)
{
	if (!(flags & CLONE_NEWNS)) {
		get_mnt_ns(ns);
		return ns;
	}
	struct mnt_namespace *new_ns = alloc_mnt_ns(user_ns, false);
	if (IS_ERR(new_ns))
		return new_ns;
	down_write(&namespace_sem);
	struct mount *old = ns->root;
	struct mount *newm = copy_tree(old, old->mnt.mnt_root,
				       CL_COPY_UNBINDABLE | CL_EXPIRE | CL_COPY_MNT_NS_FILE);
	if (IS_ERR(newm)) {
		namespace_unlock();
		free_mnt_ns(new_ns);
		return (struct mnt_namespace *)newm;
	}
	if (user_ns != ns->user_ns) {
		for (struct mount *m = newm; m; m = next_mnt(m, newm)) {
			int f = MNT_LOCK_ATIME;
			if (m->mnt.mnt_flags & MNT_READONLY)
				f |= MNT_LOCK_READONLY;
			if (m->mnt.mnt_flags & MNT_NODEV)
				f |= MNT_LOCK_NODEV;
			if (m->mnt.mnt_flags & MNT_NOSUID)
				f |= MNT_LOCK_NOSUID;
			if (m->mnt.mnt_flags & MNT_NOEXEC)
				f |= MNT_LOCK_NOEXEC;
			m->mnt.mnt_flags |= f;
			if (m != newm && list_empty(&m->mnt_expire))
				m->mnt.mnt_flags |= MNT_LOCKED;
		}
	}
	new_ns->root = newm;
	write_seqlock(&mount_lock);
	list_add_tail(&new_ns->list, &newm->mnt_list);
	write_sequnlock(&mount_lock);
	/* Walk both trees together: give the copies their namespace and move the fs references. */
	struct vfsmount *rootmnt = nullptr, *pwdmnt = nullptr;
	struct mount *p = old, *q = newm;
	while (p) {
		q->mnt_ns = new_ns;
		new_ns->mounts++;
		if (new_fs) {
			if (&p->mnt == new_fs->root.mnt) {
				new_fs->root.mnt = mntget(&q->mnt);
				rootmnt = &p->mnt;
			}
			if (&p->mnt == new_fs->pwd.mnt) {
				new_fs->pwd.mnt = mntget(&q->mnt);
				pwdmnt = &p->mnt;
			}
		}
		p = next_mnt(p, old);
		q = next_mnt(q, newm);
		if (!q)
			break;
		while (p && p->mnt.mnt_root != q->mnt.mnt_root)
			p = next_mnt(p, old);
	}
	namespace_unlock();
	if (rootmnt)
		mntput(rootmnt);
	if (pwdmnt)
		mntput(pwdmnt);
	return new_ns;
}

bool current_chrooted(void)
{
	struct path ns_root, fs_root;
	struct mnt_namespace *ns = current_mnt_ns();
	if (!ns)
		return false;
	ns_root.mnt = &ns->root->mnt;
	ns_root.dentry = ns->root->mnt.mnt_root;
	path_get(&ns_root);
	while (d_mountpoint(ns_root.dentry) && follow_down_one(&ns_root))
		;
	get_fs_root(current->fs, &fs_root);
	bool chrooted = !path_equal(&fs_root, &ns_root);
	path_put(&fs_root);
	path_put(&ns_root);
	return chrooted;
}

/* A private copy of the tree at `path`, for kernel users that walk it. */
struct vfsmount *collect_mounts(const struct path *path)
{
	down_write(&namespace_sem);
	struct mount *tree;
	if (!check_mnt(real_mount(path->mnt)))
		tree = (struct mount *)ERR_PTR(-EINVAL);
	else
		tree = copy_tree(real_mount(path->mnt), path->dentry,
				 CL_COPY_ALL | CL_PRIVATE);
	namespace_unlock();
	if (IS_ERR(tree))
		return (struct vfsmount *)tree;
	return &tree->mnt;
}

void drop_collected_mounts(struct vfsmount *mnt)
{
	down_write(&namespace_sem);
	umount_tree(real_mount(mnt), 0);
	namespace_unlock();
}

struct vfsmount *clone_private_mount(const struct path *path)
{
	struct mount *old_mnt = real_mount(path->mnt);
	down_read(&namespace_sem);
	struct mount *newm;
	if (IS_MNT_UNBINDABLE(old_mnt))
		newm = (struct mount *)ERR_PTR(-EINVAL);
	else
		newm = clone_mnt(old_mnt, path->dentry, CL_PRIVATE);
	up_read(&namespace_sem);
	if (IS_ERR(newm))
		return (struct vfsmount *)newm;
	newm->mnt.mnt_flags |= MNT_INTERNAL;
	return &newm->mnt;
}

int iterate_mounts(int (*f)(struct vfsmount *, void *), void *arg, struct vfsmount *root)
{
	int res = f(root, arg);
	if (res)
		return res;
	struct mount *mnt;
	list_for_each_entry(mnt, &real_mount(root)->mnt_list, mnt_list) {
		res = f(&mnt->mnt, arg);
		if (res)
			return res;
	}
	return 0;
}

int may_umount_tree(struct vfsmount *m)
{
	struct mount *mnt = real_mount(m);
	int actual = 0, minimum = 0;
	down_read(&namespace_sem);
	write_seqlock(&mount_lock);
	for (struct mount *p = mnt; p; p = next_mnt(p, mnt)) {
		actual += atomic_read(&p->mnt_count);
		minimum += 2;
	}
	write_sequnlock(&mount_lock);
	up_read(&namespace_sem);
	/* The tree's own references: one per mount and one per child link, plus the caller's. */
	return actual > minimum ? 0 : 1;
}

int may_umount(struct vfsmount *mnt)
{
	down_read(&namespace_sem);
	write_seqlock(&mount_lock);
	int ret = propagate_mount_busy(real_mount(mnt), 2) ? 0 : 1;
	write_sequnlock(&mount_lock);
	up_read(&namespace_sem);
	return ret;
}

/* --- pivot_root ---------------------------------------------------------------------------- */

static long sys_pivot_root(user_ptr<const char> new_root, user_ptr<const char> put_old)
{
	if (!may_mount())
		return -EPERM;
	struct path newp, old, root;
	int error = user_path_at(AT_FDCWD, new_root, ND_FOLLOW | ND_DIRECTORY, &newp);
	if (error)
		return error;
	error = user_path_at(AT_FDCWD, put_old, ND_FOLLOW | ND_DIRECTORY, &old);
	if (error)
		goto out0;
	error = security_sb_pivotroot(&old, &newp);
	if (error)
		goto out1;
	get_fs_root(current->fs, &root);
	{
		struct mountpoint *old_mp = lock_mount(&old);
		error = PTR_ERR_OR_ZERO(old_mp);
		if (error)
			goto out2;
		struct mount *new_mnt = real_mount(newp.mnt);
		struct mount *root_mnt = real_mount(root.mnt);
		struct mount *old_mnt = real_mount(old.mnt);
		struct mount *ex_parent = new_mnt->mnt_parent;
		struct mount *root_parent = root_mnt->mnt_parent;
		struct path ex_place = {}, root_place = {};
		struct mountpoint *new_mp = nullptr, *root_mp = nullptr;
		error = -EINVAL;
		if (IS_MNT_SHARED(old_mnt) || IS_MNT_SHARED(ex_parent) || IS_MNT_SHARED(root_parent))
			goto out3;
		if (!check_mnt(root_mnt) || !check_mnt(new_mnt))
			goto out3;
		if (new_mnt->mnt.mnt_flags & MNT_LOCKED)
			goto out3;
		error = -ENOENT;
		if (d_unlinked(newp.dentry))
			goto out3;
		error = -EBUSY;
		if (new_mnt == root_mnt || old_mnt == root_mnt)
			goto out3;
		error = -EINVAL;
		if (root.mnt->mnt_root != root.dentry || !mnt_has_parent(root_mnt))
			goto out3;
		if (newp.mnt->mnt_root != newp.dentry || !mnt_has_parent(new_mnt))
			goto out3;
		write_seqlock(&mount_lock);
		if (!is_path_reachable(old_mnt, old.dentry, &newp) ||
		    !is_path_reachable(new_mnt, newp.dentry, &root)) {
			write_sequnlock(&mount_lock);
			goto out3;
		}
		new_mp = unhash_mnt(new_mnt, &ex_place);
		root_mp = unhash_mnt(root_mnt, &root_place);
		if (root_mnt->mnt.mnt_flags & MNT_LOCKED) {
			new_mnt->mnt.mnt_flags |= MNT_LOCKED;
			root_mnt->mnt.mnt_flags &= ~MNT_LOCKED;
		}
		attach_mnt(root_mnt, old_mnt, old_mp);
		attach_mnt(new_mnt, root_parent, root_mp);
		new_mnt->mnt_ns->event++;
		list_del_init(&new_mnt->mnt_expire);
		write_sequnlock(&mount_lock);
		put_mountpoint(root_mp);
		put_mountpoint(new_mp);
		chroot_fs_refs(&root, &newp);
		error = 0;
out3:
		unlock_mount(old_mp, &old);
		if (!error) {
			path_put(&ex_place);
			path_put(&root_place);
		}
	}
out2:
	path_put(&root);
out1:
	path_put(&old);
out0:
	path_put(&newp);
	return error;
}
SYSCALL_ENTRY64(__x64_sys_pivot_root, sys_pivot_root)
SYSCALL_ENTRY32(__ia32_sys_pivot_root, sys_pivot_root)

/* --- detached trees: open_tree, fsmount, move_mount ------------------------------------------- */

void dissolve_on_fput(struct vfsmount *mnt)
{
	struct mnt_namespace *ns;
	down_write(&namespace_sem);
	ns = real_mount(mnt)->mnt_ns;
	if (ns) {
		if (is_anon_ns(ns))
			umount_tree(real_mount(mnt), UMOUNT_CONNECTED);
		else
			ns = nullptr;
	}
	namespace_unlock();
	if (ns)
		free_mnt_ns(ns);
}

/* Makes `mnt` (with its tree chained on mnt_list) the tree of a new anonymous namespace. */
static int make_anon_tree(struct mount *mnt)
{
	struct mnt_namespace *ns = alloc_mnt_ns(current_mnt_ns()->user_ns, true);
	if (IS_ERR(ns))
		return PTR_ERR(ns);
	write_seqlock(&mount_lock);
	for (struct mount *p = mnt; p; p = next_mnt(p, mnt)) {
		p->mnt_ns = ns;
		ns->mounts++;
	}
	ns->root = mnt;
	list_add_tail(&ns->list, &mnt->mnt_list);
	write_sequnlock(&mount_lock);
	return 0;
}

/* Opens a path-only file on the detached tree of `path`, which unmounts it when closed unused. */
static struct file *open_detached(struct path *path)
{
	struct file *file = dentry_open(path, O_PATH, current_cred());
	if (IS_ERR(file))
		dissolve_on_fput(path->mnt);
	else
		file->f_mode |= FM_NEED_UNMOUNT;
	return file;
}

static struct file *open_detached_copy(struct path *path, bool recursive)
{
	down_write(&namespace_sem);
	struct mount *mnt = __do_loopback(path, recursive);
	if (IS_ERR(mnt)) {
		namespace_unlock();
		return (struct file *)mnt;
	}
	int err = make_anon_tree(mnt);
	if (err) {
		umount_tree(mnt, UMOUNT_SYNC);
		namespace_unlock();
		return (struct file *)ERR_PTR(err);
	}
	namespace_unlock();
	/* The copy's first reference now belongs to `path`. */
	mntput(path->mnt);
	path->mnt = mntget(&mnt->mnt);
	return open_detached(path);
}

static long sys_open_tree(int dfd, user_ptr<const char> filename, unsigned int flags)
{
	bool detached = flags & OPEN_TREE_CLONE;
	if (flags & ~(AT_EMPTY_PATH | AT_NO_AUTOMOUNT | AT_RECURSIVE | AT_SYMLINK_NOFOLLOW |
		      OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC))
		return -EINVAL;
	if ((flags & (AT_RECURSIVE | OPEN_TREE_CLONE)) == AT_RECURSIVE)
		return -EINVAL;
	unsigned int lookup_flags = ND_AUTOMOUNT | ND_FOLLOW;
	if (flags & AT_NO_AUTOMOUNT)
		lookup_flags &= ~ND_AUTOMOUNT;
	if (flags & AT_SYMLINK_NOFOLLOW)
		lookup_flags &= ~ND_FOLLOW;
	if (flags & AT_EMPTY_PATH)
		lookup_flags |= ND_EMPTY;
	if (detached && !may_mount())
		return -EPERM;
	int fd = get_unused_fd_flags(flags & O_CLOEXEC);
	if (fd < 0)
		return fd;
	struct path path;
	int ret = user_path_at(AT_FDCWD == dfd ? AT_FDCWD : dfd, filename, lookup_flags, &path);
	if (ret) {
		put_unused_fd(fd);
		return ret;
	}
	struct file *file = detached ? open_detached_copy(&path, flags & AT_RECURSIVE)
				     : dentry_open(&path, O_PATH, current_cred());
	path_put(&path);
	if (IS_ERR(file)) {
		put_unused_fd(fd);
		return PTR_ERR(file);
	}
	fd_install(fd, file);
	return fd;
}
SYSCALL_ENTRY64(__x64_sys_open_tree, sys_open_tree)
SYSCALL_ENTRY32(__ia32_sys_open_tree, sys_open_tree)

static long sys_fsmount(int fs_fd, unsigned int flags, unsigned int attr_flags)
{
	if (!may_mount())
		return -EPERM;
	if (flags & ~FSMOUNT_CLOEXEC)
		return -EINVAL;
	if (attr_flags & ~(MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV |
			   MOUNT_ATTR_NOEXEC | MOUNT_ATTR__ATIME | MOUNT_ATTR_NODIRATIME))
		return -EINVAL;
	unsigned int mnt_flags = 0;
	if (attr_flags & MOUNT_ATTR_RDONLY)
		mnt_flags |= MNT_READONLY;
	if (attr_flags & MOUNT_ATTR_NOSUID)
		mnt_flags |= MNT_NOSUID;
	if (attr_flags & MOUNT_ATTR_NODEV)
		mnt_flags |= MNT_NODEV;
	if (attr_flags & MOUNT_ATTR_NOEXEC)
		mnt_flags |= MNT_NOEXEC;
	if (attr_flags & MOUNT_ATTR_NODIRATIME)
		mnt_flags |= MNT_NODIRATIME;
	switch (attr_flags & MOUNT_ATTR__ATIME) {
	case MOUNT_ATTR_STRICTATIME:
		break;
	case MOUNT_ATTR_NOATIME:
		mnt_flags |= MNT_NOATIME;
		break;
	case MOUNT_ATTR_RELATIME:
		mnt_flags |= MNT_RELATIME;
		break;
	default:
		return -EINVAL;
	}
	struct fd f = fdget(fs_fd);
	if (!f.file)
		return -EBADF;
	long ret = -EINVAL;
	struct fs_context *fc;
	struct vfsmount *newmount;
	struct path path;
	struct file *file;
	if (f.file->f_op != &fscontext_fops)
		goto err_fsfd;
	fc = (struct fs_context *)f.file->private_data;
	ret = mutex_lock_interruptible(&fc->uapi_mutex);
	if (ret < 0)
		goto err_fsfd;
	ret = -EINVAL;
	if (!fc->root)
		goto err_unlock;
	ret = -EPERM;
	if (mount_too_revealing(fc->root->d_sb, (int *)&mnt_flags)) {
		pr_warn("VFS: Mount too revealing\n");
		goto err_unlock;
	}
	ret = -EINVAL;
	if (fc->phase != FS_CONTEXT_AWAITING_MOUNT)
		goto err_unlock;
	newmount = vfs_create_mount(fc);
	if (IS_ERR(newmount)) {
		ret = PTR_ERR(newmount);
		goto err_unlock;
	}
	newmount->mnt_flags = mnt_flags;
	vfs_clean_context(fc);
	down_write(&namespace_sem);
	ret = make_anon_tree(real_mount(newmount));
	if (ret) {
		umount_tree(real_mount(newmount), UMOUNT_SYNC);
		namespace_unlock();
		goto err_unlock;
	}
	namespace_unlock();
	path.mnt = mntget(newmount);
	path.dentry = dget(newmount->mnt_root);
	file = open_detached(&path);
	path_put(&path);
	if (IS_ERR(file)) {
		ret = PTR_ERR(file);
		goto err_unlock;
	}
	ret = get_unused_fd_flags((flags & FSMOUNT_CLOEXEC) ? O_CLOEXEC : 0);
	if (ret < 0) {
		fput(file);
		goto err_unlock;
	}
	fd_install(ret, file);
err_unlock:
	mutex_unlock(&fc->uapi_mutex);
err_fsfd:
	fdput(f);
	return ret;
}
SYSCALL_ENTRY64(__x64_sys_fsmount, sys_fsmount)
SYSCALL_ENTRY32(__ia32_sys_fsmount, sys_fsmount)

static long sys_move_mount(int from_dfd, user_ptr<const char> from_pathname, int to_dfd,
			   user_ptr<const char> to_pathname, unsigned int flags)
{
	if (!may_mount())
		return -EPERM;
	if (flags & ~MOVE_MOUNT__MASK)
		return -EINVAL;
	unsigned int lflags = 0;
	if (flags & MOVE_MOUNT_F_SYMLINKS)
		lflags |= ND_FOLLOW;
	if (flags & MOVE_MOUNT_F_AUTOMOUNTS)
		lflags |= ND_AUTOMOUNT;
	if (flags & MOVE_MOUNT_F_EMPTY_PATH)
		lflags |= ND_EMPTY;
	struct path from_path, to_path;
	int ret = user_path_at(from_dfd, from_pathname, lflags, &from_path);
	if (ret)
		return ret;
	lflags = 0;
	if (flags & MOVE_MOUNT_T_SYMLINKS)
		lflags |= ND_FOLLOW;
	if (flags & MOVE_MOUNT_T_AUTOMOUNTS)
		lflags |= ND_AUTOMOUNT;
	if (flags & MOVE_MOUNT_T_EMPTY_PATH)
		lflags |= ND_EMPTY;
	ret = user_path_at(to_dfd, to_pathname, lflags, &to_path);
	if (!ret) {
		ret = security_move_mount(&from_path, &to_path);
		if (!ret)
			ret = do_move_mount(&from_path, &to_path);
		path_put(&to_path);
	}
	path_put(&from_path);
	return ret;
}
SYSCALL_ENTRY64(__x64_sys_move_mount, sys_move_mount)
SYSCALL_ENTRY32(__ia32_sys_move_mount, sys_move_mount)

/* --- namespace files ------------------------------------------------------------------------ */

static struct ns_common *mntns_get(struct task_struct *task)
{
	struct mnt_namespace *ns = nullptr;
	task_lock(task);
	if (task->nsproxy) {
		ns = task->nsproxy->mnt_ns;
		get_mnt_ns(ns);
	}
	task_unlock(task);
	return ns ? &ns->ns : nullptr;
}

static void mntns_put(struct ns_common *ns)
{
	put_mnt_ns(to_mnt_ns(ns));
}

static int mntns_install(struct nsproxy *nsproxy, struct ns_common *ns)
{
	struct fs_struct *fs = current->fs;
	struct mnt_namespace *mnt_ns = to_mnt_ns(ns);
	if (!ns_capable(mnt_ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_CHROOT) ||
	    !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		return -EPERM;
	if (is_anon_ns(mnt_ns) || fs->users != 1)
		return -EINVAL;
	get_mnt_ns(mnt_ns);
	struct mnt_namespace *old_mnt_ns = nsproxy->mnt_ns;
	nsproxy->mnt_ns = mnt_ns;
	struct path root;
	int err = vfs_path_lookup(mnt_ns->root->mnt.mnt_root, &mnt_ns->root->mnt, "/", ND_DOWN, &root);
	if (err) {
		nsproxy->mnt_ns = old_mnt_ns;
		put_mnt_ns(mnt_ns);
		return err;
	}
	put_mnt_ns(old_mnt_ns);
	set_fs_pwd(fs, &root);
	set_fs_root(fs, &root);
	path_put(&root);
	return 0;
}

static struct user_namespace *mntns_owner(struct ns_common *ns)
{
	return to_mnt_ns(ns)->user_ns;
}

const struct proc_ns_operations mntns_operations = {
	.name = "mnt",
	.real_ns_name = nullptr,
	.type = CLONE_NEWNS,
	.get = mntns_get,
	.put = mntns_put,
	.install = mntns_install,
	.owner = mntns_owner,
	.get_parent = nullptr,
};
