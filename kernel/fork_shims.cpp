/*
 * Stand-ins for what fork and exit need from the signal and file-system code before those
 * land: each is weak and its owner's definition replaces it. Until then every task shares the
 * boot task's file-system context and descriptor table.
 */
#include <quarn/kernel.h>
#include <quarn/compiler.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/sched/signal.h>
#include <quarn/sched/mm.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/fdtable.h>
#include <quarn/fs_struct.h>
#include <quarn/resource.h>
#include <quarn/sched/autogroup.h>

__weak int kill_pgrp(struct pid *pid, int sig, int priv) { return 0; }

/* Memory: kernel threads have no address space, so nothing reaches these yet. */

/* Files: shared with the boot task until descriptor tables exist. */
__weak struct files_struct *dup_fd(struct files_struct *oldf, int *errorp)
{
	*errorp = -ENOMEM;
	return nullptr;
}
__weak void exit_files(struct task_struct *tsk) { tsk->files = nullptr; }
__weak struct fs_struct *copy_fs_struct(struct fs_struct *old) { return nullptr; }
__weak void exit_fs(struct task_struct *tsk) { tsk->fs = nullptr; }
__weak int get_unused_fd_flags(unsigned int flags) { return -EMFILE; }
__weak void put_unused_fd(unsigned int fd) {}
__weak void fd_install(unsigned int fd, struct file *file) {}
__weak void fput(struct file *file) {}
__weak struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv, int flags)
{
	return (struct file *)ERR_PTR(-ENOMEM);
}

/* Scheduler task groups per session: every task stays in the root group until they exist. */
__weak void sched_autogroup_create_attach(struct task_struct *p) {}
__weak void sched_autogroup_exit_task(struct task_struct *p) {}
