/*
 * Weak stand-ins for services the security code needs from areas that are not built yet; each
 * owner's definition replaces its stand-in at link time.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/signal_types.h>
#include <quarn/security.h>
#include <quarn/fs.h>
#include <quarn/dcache.h>

/* Memory: no commit accounting yet, every commitment fits. */
__weak int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin)
{
	return 0;
}

/* File-access events: no watchers yet. */
__weak int fsnotify_perm(struct file *file, int mask)
{
	return 0;
}

/* VFS: no extended attributes, poll tables or execution-forbidding mounts yet. */
__weak int __vfs_getxattr(struct dentry *dentry, struct inode *inode, const char *name, void *value,
			  size_t size)
{
	return -EOPNOTSUPP;
}

__weak struct dentry *d_find_any_alias(struct inode *inode)
{
	return nullptr;
}

__weak void dput(struct dentry *dentry)
{
}

__weak void poll_wait(struct file *filp, struct wait_queue_head *wait_address,
		      struct poll_table_struct *p)
{
}

__weak bool path_noexec(const struct path *path)
{
	return false;
}

/* Networking: no flows exist. */
__weak u32 *flowi_secid(struct flowi *fl)
{
	return nullptr;
}

/* Signals: until forced signals exist, a forced SIGSYS ends the thread. */
__weak int force_sig_info(struct kernel_siginfo *info)
{
	do_exit(info->si_signo);
}
