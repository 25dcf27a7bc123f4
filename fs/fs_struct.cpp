/* Root and working directory of tasks, and the umask: fs_struct. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/fs.h>
#include <quarn/fs_struct.h>
#include <quarn/fdtable.h>
#include <quarn/dcache.h>
#include <quarn/mount.h>
#include <quarn/slab.h>
#include <quarn/sched.h>
#include <quarn/syscalls.h>
#include <quarn/sched/task.h>
#include "internal.h"

struct fs_struct init_fs = {
	.users = 1,
	.lock = __SPIN_LOCK_UNLOCKED(init_fs.lock),
	.seq = SEQCNT_ZERO(init_fs.seq),
	.umask = 0022,
	.in_exec = 0,
	.root = { nullptr, nullptr },
	.pwd = { nullptr, nullptr },
};

static struct kmem_cache *fs_cachep;

void path_get(const struct path *path)
{
	mntget(path->mnt);
	dget(path->dentry);
}

void path_put(const struct path *path)
{
	dput(path->dentry);
	mntput(path->mnt);
}

void set_fs_root(struct fs_struct *fs, const struct path *path)
{
	path_get(path);
	spin_lock(&fs->lock);
	write_seqcount_begin(&fs->seq);
	struct path old_root = fs->root;
	fs->root = *path;
	write_seqcount_end(&fs->seq);
	spin_unlock(&fs->lock);
	if (old_root.dentry)
		path_put(&old_root);
}

void set_fs_pwd(struct fs_struct *fs, const struct path *path)
{
	path_get(path);
	spin_lock(&fs->lock);
	write_seqcount_begin(&fs->seq);
	struct path old_pwd = fs->pwd;
	fs->pwd = *path;
	write_seqcount_end(&fs->seq);
	spin_unlock(&fs->lock);
	if (old_pwd.dentry)
		path_put(&old_pwd);
}

void get_fs_root(struct fs_struct *fs, struct path *root)
{
	spin_lock(&fs->lock);
	*root = fs->root;
	path_get(root);
	spin_unlock(&fs->lock);
}

void get_fs_pwd(struct fs_struct *fs, struct path *pwd)
{
	spin_lock(&fs->lock);
	*pwd = fs->pwd;
	path_get(pwd);
	spin_unlock(&fs->lock);
}

int current_umask(void)
{
	return current->fs ? current->fs->umask : 0022;
}

void free_fs_struct(struct fs_struct *fs)
{
	if (fs->root.dentry)
		path_put(&fs->root);
	if (fs->pwd.dentry)
		path_put(&fs->pwd);
	kmem_cache_free(fs_cachep, fs);
}

struct fs_struct *copy_fs_struct(struct fs_struct *old)
{
	struct fs_struct *fs = (struct fs_struct *)kmem_cache_alloc(fs_cachep, GFP_KERNEL);
	if (!fs)
		return nullptr;
	fs->users = 1;
	fs->in_exec = 0;
	spin_lock_init(&fs->lock);
	seqcount_init(&fs->seq);
	fs->umask = old->umask;
	spin_lock(&old->lock);
	fs->root = old->root;
	path_get(&fs->root);
	fs->pwd = old->pwd;
	path_get(&fs->pwd);
	spin_unlock(&old->lock);
	return fs;
}

void exit_fs(struct task_struct *tsk)
{
	struct fs_struct *fs = tsk->fs;
	if (!fs)
		return;
	task_lock(tsk);
	spin_lock(&fs->lock);
	tsk->fs = nullptr;
	int kill = !--fs->users;
	spin_unlock(&fs->lock);
	task_unlock(tsk);
	if (kill && fs != &init_fs)
		free_fs_struct(fs);
}

int unshare_fs_struct(void)
{
	struct fs_struct *fs = current->fs;
	struct fs_struct *new_fs = copy_fs_struct(fs);
	if (!new_fs)
		return -ENOMEM;
	task_lock(current);
	spin_lock(&fs->lock);
	int kill = !--fs->users;
	current->fs = new_fs;
	spin_unlock(&fs->lock);
	task_unlock(current);
	if (kill && fs != &init_fs)
		free_fs_struct(fs);
	return 0;
}

/*
 * Replaces old_root by new_root as root and working directory of every task that uses it
 * (after the root file system moved).
 */
void chroot_fs_refs(const struct path *old_root, const struct path *new_root)
{
	int count = 0;
	struct task_struct *p;
	read_lock(&tasklist_lock);
	for_each_process(p) {
		task_lock(p);
		struct fs_struct *fs = p->fs;
		if (fs) {
			spin_lock(&fs->lock);
			write_seqcount_begin(&fs->seq);
			if (path_equal(&fs->root, old_root)) {
				fs->root = *new_root;
				path_get(new_root);
				count++;
			}
			if (path_equal(&fs->pwd, old_root)) {
				fs->pwd = *new_root;
				path_get(new_root);
				count++;
			}
			write_seqcount_end(&fs->seq);
			spin_unlock(&fs->lock);
		}
		task_unlock(p);
	}
	read_unlock(&tasklist_lock);
	while (count--)
		path_put(old_root);
}

long ksys_umask(int mask)
{
	struct fs_struct *fs = current->fs;
	spin_guard g(&fs->lock);
	int old = fs->umask;
	fs->umask = mask & S_IRWXUGO;
	return old;
}

/*
 * Tasks start out sharing the boot task's root, working directory and descriptors (kernel
 * threads copy the boot task's record); the records are set on it before any thread exists.
 */
void __init vfs_attach_init_task(void)
{
	if (!init_task.fs)
		init_task.fs = &init_fs;
	if (!init_task.files)
		init_task.files = &init_files;
	if (!current->fs)
		current->fs = &init_fs;
	if (!current->files)
		current->files = &init_files;
}

void __init fs_struct_init(void)
{
	fs_cachep = kmem_cache_create("fs_cache", sizeof(struct fs_struct),
				      __alignof__(struct fs_struct), SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}
