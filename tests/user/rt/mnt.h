/* Wrappers of the mount, statistics, splice, extended-attribute and file-handle calls. */
#pragma once
#include "rt.h"
#include <quarn/mount.h>
#include <quarn/statfs.h>
#include <quarn/xattr.h>
#include <quarn/fhandle.h>
#include <quarn/splice.h>
#include <quarn/stat.h>
#include <quarn/sched.h>
#include <quarn/signal-defs.h>

/* One segment of vmsplice. */
struct mnt_iovec {
	void *base;
	unsigned long len;
};

static inline long mnt_mount(const char *src, const char *dir, const char *type, unsigned long flags,
			     const void *data = nullptr)
{
	return rt_syscall(__NR_mount, (long)src, (long)dir, (long)type, (long)flags, (long)data);
}
static inline long mnt_umount(const char *dir, int flags = 0)
{
	return rt_syscall(__NR_umount2, (long)dir, flags);
}
static inline long mnt_mkdir(const char *p, int mode = 0755)
{
	return rt_syscall(__NR_mkdirat, AT_FDCWD, (long)p, mode);
}
static inline long mnt_rmdir(const char *p)
{
	return rt_syscall(__NR_unlinkat, AT_FDCWD, (long)p, AT_REMOVEDIR);
}
static inline long mnt_statfs(const char *p, struct statfs *st)
{
	return rt_syscall(__NR_statfs, (long)p, (long)st);
}
static inline long mnt_stat(const char *p, struct stat *st)
{
	return rt_syscall(__NR_newfstatat, AT_FDCWD, (long)p, (long)st, 0);
}
static inline bool mnt_exists(const char *p)
{
	struct stat st;
	return mnt_stat(p, &st) == 0;
}
/* A child that shares nothing of the mount tree with its parent; 0 in the child. */
static inline long mnt_fork_newns()
{
	return rt_syscall(__NR_clone, (long)(CLONE_NEWNS | SIGCHLD), 0, 0, 0, 0);
}
static inline int mnt_wait(long pid)
{
	int status = 0;
	if (rt_wait4(pid, &status, 0, nullptr) != pid)
		return -1;
	return rt_wifexited(status) ? rt_wexitstatus(status) : 128 + rt_wtermsig(status);
}
