/*
 * unshare(2): the caller leaves what it shares (file-system context, descriptor table,
 * semaphore undo list) and may enter new namespaces, all or nothing.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/sched/signal.h>
#include <quarn/cred.h>
#include <quarn/capability.h>
#include <quarn/fs_struct.h>
#include <quarn/fdtable.h>
#include <quarn/nsproxy.h>
#include <quarn/user_namespace.h>
#include <quarn/mm_types.h>
#include <quarn/sem.h>
#include <quarn/shm.h>
#include <quarn/syscalls.h>
#include <uapi/quarn/sched.h>

static int check_unshare_flags(unsigned long unshare_flags)
{
	if (unshare_flags & ~(CLONE_THREAD | CLONE_FS | CLONE_NEWNS | CLONE_SIGHAND | CLONE_VM | CLONE_FILES |
			      CLONE_SYSVSEM | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWUSER |
			      CLONE_NEWPID | CLONE_NEWCGROUP))
		return -EINVAL;
	/* Threads, handlers and the address space cannot be unshared; only nothing to unshare is fine. */
	if (unshare_flags & (CLONE_THREAD | CLONE_SIGHAND | CLONE_VM)) {
		if (!thread_group_empty(current))
			return -EINVAL;
	}
	if (unshare_flags & (CLONE_SIGHAND | CLONE_VM)) {
		if (refcount_read(&current->sighand->count) > 1)
			return -EINVAL;
	}
	if (unshare_flags & CLONE_VM) {
		/* No other thread, and no other process (vfork child, CLONE_VM) on the address space. */
		struct mm_struct *mm = current->mm;
		if (!thread_group_empty(current) || (mm && atomic_read(&mm->mm_users) > 1))
			return -EINVAL;
	}
	return 0;
}

static int unshare_fs(unsigned long unshare_flags, struct fs_struct **new_fsp)
{
	struct fs_struct *fs = current->fs;
	if (!(unshare_flags & CLONE_FS) || !fs)
		return 0;
	/* Read without the lock: at worst a needless copy. */
	if (READ_ONCE(fs->users) == 1)
		return 0;
	*new_fsp = copy_fs_struct(fs);
	if (!*new_fsp)
		return -ENOMEM;
	return 0;
}

static int unshare_fd(unsigned long unshare_flags, struct files_struct **new_fdp)
{
	struct files_struct *fd = current->files;
	int error = 0;
	if ((unshare_flags & CLONE_FILES) && fd && atomic_read(&fd->count) > 1) {
		*new_fdp = dup_fd(fd, &error);
		if (!*new_fdp)
			return error;
	}
	return 0;
}

int ksys_unshare(unsigned long unshare_flags)
{
	struct fs_struct *fs, *new_fs = nullptr;
	struct files_struct *fd, *new_fd = nullptr;
	struct cred *new_cred = nullptr;
	struct nsproxy *new_nsproxy = nullptr;
	int do_sysvsem = 0;
	int err;

	if (unshare_flags & CLONE_NEWUSER)
		unshare_flags |= CLONE_THREAD | CLONE_FS;
	if (unshare_flags & CLONE_VM)
		unshare_flags |= CLONE_SIGHAND;
	if (unshare_flags & CLONE_SIGHAND)
		unshare_flags |= CLONE_THREAD;
	if (unshare_flags & CLONE_NEWNS)
		unshare_flags |= CLONE_FS;

	if ((unshare_flags & CLONE_NEWUSER) && !unprivileged_userns_clone && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	err = check_unshare_flags(unshare_flags);
	if (err)
		return err;
	if (unshare_flags & (CLONE_NEWIPC | CLONE_SYSVSEM))
		do_sysvsem = 1;
	err = unshare_fs(unshare_flags, &new_fs);
	if (err)
		return err;
	err = unshare_fd(unshare_flags, &new_fd);
	if (err)
		goto bad_unshare_cleanup_fs;
	err = unshare_userns(unshare_flags, &new_cred);
	if (err)
		goto bad_unshare_cleanup_fd;
	err = unshare_nsproxy_namespaces(unshare_flags, &new_nsproxy, new_cred, new_fs);
	if (err)
		goto bad_unshare_cleanup_cred;

	if (new_fs || new_fd || do_sysvsem || new_cred || new_nsproxy) {
		if (do_sysvsem)
			exit_sem(current);
		if (unshare_flags & CLONE_NEWIPC) {
			/* Segments of the old namespace are orphaned, not destroyed. */
			exit_shm(current);
			INIT_LIST_HEAD(&current->sysvshm.shm_clist);
		}
		if (new_nsproxy)
			switch_task_namespaces(current, new_nsproxy);

		task_lock(current);
		if (new_fs) {
			fs = current->fs;
			spin_lock(&fs->lock);
			current->fs = new_fs;
			if (--fs->users)
				new_fs = nullptr;
			else
				new_fs = fs;
			spin_unlock(&fs->lock);
		}
		if (new_fd) {
			fd = current->files;
			current->files = new_fd;
			new_fd = fd;
		}
		task_unlock(current);

		if (new_cred) {
			commit_creds(new_cred);
			new_cred = nullptr;
		}
	}

bad_unshare_cleanup_cred:
	if (new_cred)
		put_cred(new_cred);
bad_unshare_cleanup_fd:
	if (new_fd)
		put_files_struct(new_fd);
bad_unshare_cleanup_fs:
	if (new_fs)
		free_fs_struct(new_fs);
	return err;
}

static long sys_unshare(unsigned long unshare_flags)
{
	return ksys_unshare(unshare_flags);
}
SYSCALL_ENTRY64(__x64_sys_unshare, sys_unshare)

static long sys_unshare32(u32 unshare_flags)
{
	return ksys_unshare(unshare_flags);
}
SYSCALL_ENTRY32(__ia32_sys_unshare, sys_unshare32)
