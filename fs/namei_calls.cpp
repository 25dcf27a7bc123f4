/* The system calls and kernel entry points that create, link, remove and rename names. */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/namei.h>
#include <quarn/syscalls.h>
#include <quarn/err.h>
#include "internal.h"

long ksys_mkdir(const char *pathname, umode_t mode)
{
	return do_mkdirat(AT_FDCWD, pathname, mode);
}

long ksys_mknod(const char *filename, umode_t mode, unsigned int dev)
{
	return do_mknodat(AT_FDCWD, filename, mode, dev);
}

long ksys_symlink(const char *oldname, const char *newname)
{
	return do_symlinkat(oldname, AT_FDCWD, newname);
}

long ksys_link(const char *oldname, const char *newname)
{
	return do_linkat(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

long ksys_unlink(const char *pathname)
{
	return do_unlinkat(AT_FDCWD, getname_kernel_flags(pathname, 0));
}

long ksys_rmdir(const char *pathname)
{
	return do_rmdir(AT_FDCWD, pathname);
}

long ksys_rename(const char *oldname, const char *newname)
{
	return do_renameat2(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

static long sys_mkdirat(int dfd, user_ptr<const char> pathname, umode_t mode)
{
	return do_mkdirat_name(dfd, getname(pathname), mode);
}

static long sys_mkdir(user_ptr<const char> pathname, umode_t mode)
{
	return do_mkdirat_name(AT_FDCWD, getname(pathname), mode);
}

static long sys_mknodat(int dfd, user_ptr<const char> filename, umode_t mode, unsigned int dev)
{
	return do_mknodat_name(dfd, getname(filename), mode, dev);
}

static long sys_mknod(user_ptr<const char> filename, umode_t mode, unsigned int dev)
{
	return do_mknodat_name(AT_FDCWD, getname(filename), mode, dev);
}

static long sys_symlinkat(user_ptr<const char> oldname, int newdfd, user_ptr<const char> newname)
{
	return do_symlinkat_name(getname(oldname), newdfd, getname(newname));
}

static long sys_symlink(user_ptr<const char> oldname, user_ptr<const char> newname)
{
	return do_symlinkat_name(getname(oldname), AT_FDCWD, getname(newname));
}

static long sys_linkat(int olddfd, user_ptr<const char> oldname, int newdfd,
		       user_ptr<const char> newname, int flags)
{
	int empty = 0;
	struct filename *from = getname_flags(oldname, (flags & AT_EMPTY_PATH) ? ND_EMPTY : 0, &empty);
	return do_linkat_name(olddfd, from, newdfd, getname(newname), flags);
}

static long sys_link(user_ptr<const char> oldname, user_ptr<const char> newname)
{
	return do_linkat_name(AT_FDCWD, getname(oldname), AT_FDCWD, getname(newname), 0);
}

static long sys_unlinkat(int dfd, user_ptr<const char> pathname, int flag)
{
	if ((flag & ~AT_REMOVEDIR) != 0)
		return -EINVAL;
	if (flag & AT_REMOVEDIR)
		return do_rmdir_name(dfd, getname(pathname));
	return do_unlinkat(dfd, getname(pathname));
}

static long sys_unlink(user_ptr<const char> pathname)
{
	return do_unlinkat(AT_FDCWD, getname(pathname));
}

static long sys_rmdir(user_ptr<const char> pathname)
{
	return do_rmdir_name(AT_FDCWD, getname(pathname));
}

static long sys_renameat2(int olddfd, user_ptr<const char> oldname, int newdfd,
			  user_ptr<const char> newname, unsigned int flags)
{
	return do_renameat2_name(olddfd, getname(oldname), newdfd, getname(newname), flags);
}

static long sys_renameat(int olddfd, user_ptr<const char> oldname, int newdfd,
			 user_ptr<const char> newname)
{
	return do_renameat2_name(olddfd, getname(oldname), newdfd, getname(newname), 0);
}

static long sys_rename(user_ptr<const char> oldname, user_ptr<const char> newname)
{
	return do_renameat2_name(AT_FDCWD, getname(oldname), AT_FDCWD, getname(newname), 0);
}

SYSCALL_ENTRY64(__x64_sys_mkdirat, sys_mkdirat)
SYSCALL_ENTRY32(__ia32_sys_mkdirat, sys_mkdirat)
SYSCALL_ENTRY64(__x64_sys_mkdir, sys_mkdir)
SYSCALL_ENTRY32(__ia32_sys_mkdir, sys_mkdir)
SYSCALL_ENTRY64(__x64_sys_mknodat, sys_mknodat)
SYSCALL_ENTRY32(__ia32_sys_mknodat, sys_mknodat)
SYSCALL_ENTRY64(__x64_sys_mknod, sys_mknod)
SYSCALL_ENTRY32(__ia32_sys_mknod, sys_mknod)
SYSCALL_ENTRY64(__x64_sys_symlinkat, sys_symlinkat)
SYSCALL_ENTRY32(__ia32_sys_symlinkat, sys_symlinkat)
SYSCALL_ENTRY64(__x64_sys_symlink, sys_symlink)
SYSCALL_ENTRY32(__ia32_sys_symlink, sys_symlink)
SYSCALL_ENTRY64(__x64_sys_linkat, sys_linkat)
SYSCALL_ENTRY32(__ia32_sys_linkat, sys_linkat)
SYSCALL_ENTRY64(__x64_sys_link, sys_link)
SYSCALL_ENTRY32(__ia32_sys_link, sys_link)
SYSCALL_ENTRY64(__x64_sys_unlinkat, sys_unlinkat)
SYSCALL_ENTRY32(__ia32_sys_unlinkat, sys_unlinkat)
SYSCALL_ENTRY64(__x64_sys_unlink, sys_unlink)
SYSCALL_ENTRY32(__ia32_sys_unlink, sys_unlink)
SYSCALL_ENTRY64(__x64_sys_rmdir, sys_rmdir)
SYSCALL_ENTRY32(__ia32_sys_rmdir, sys_rmdir)
SYSCALL_ENTRY64(__x64_sys_renameat2, sys_renameat2)
SYSCALL_ENTRY32(__ia32_sys_renameat2, sys_renameat2)
SYSCALL_ENTRY64(__x64_sys_renameat, sys_renameat)
SYSCALL_ENTRY32(__ia32_sys_renameat, sys_renameat)
SYSCALL_ENTRY64(__x64_sys_rename, sys_rename)
SYSCALL_ENTRY32(__ia32_sys_rename, sys_rename)
