/* fcntl: descriptor flags, status flags, duplication and the pipe-size commands. */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/fdtable.h>
#include <quarn/pipe_fs_i.h>
#include <quarn/sched.h>
#include <quarn/syscalls.h>
#include <quarn/err.h>
#include <quarn/memfd.h>
#include "internal.h"

#define SETFL_MASK (O_APPEND | O_NONBLOCK | O_NDELAY | O_DIRECT_IO | O_KEEP_ATIME | O_ASYNC_NOTIFY)

static int setfl(int fd, struct file *filp, unsigned long arg)
{
	struct inode *inode = file_inode(filp);
	/* Append-only files cannot drop O_APPEND. */
	if (((arg ^ filp->f_flags) & O_APPEND) && IS_APPEND(inode))
		return -EPERM;
	if ((arg & O_KEEP_ATIME) && !(filp->f_flags & O_KEEP_ATIME))
		if (!inode_owner_or_capable(inode))
			return -EPERM;
	if (arg & O_DIRECT_IO) {
		if (!filp->f_mapping || !filp->f_mapping->a_ops || !filp->f_mapping->a_ops->direct_IO)
			return -EINVAL;
	}
	if (filp->f_op->check_flags) {
		int error = filp->f_op->check_flags(arg);
		if (error)
			return error;
	}
	if (((arg ^ filp->f_flags) & O_ASYNC_NOTIFY) && filp->f_op->fasync) {
		int error = filp->f_op->fasync(fd, filp, (arg & O_ASYNC_NOTIFY) != 0);
		if (error < 0)
			return error;
	}
	spin_lock(&filp->f_lock);
	filp->f_flags = (arg & SETFL_MASK) | (filp->f_flags & ~SETFL_MASK);
	spin_unlock(&filp->f_lock);
	return 0;
}

static long do_fcntl(int fd, unsigned int cmd, unsigned long arg, struct file *filp)
{
	long err = -EINVAL;
	switch (cmd) {
	case F_DUPFD:
		err = f_dupfd(arg, filp, 0);
		break;
	case F_DUPFD_CLOEXEC:
		err = f_dupfd(arg, filp, O_CLOEXEC);
		break;
	case F_GETFD:
		err = get_close_on_exec(fd) ? FD_CLOEXEC : 0;
		break;
	case F_SETFD:
		err = 0;
		set_close_on_exec(fd, arg & FD_CLOEXEC);
		break;
	case F_GETFL:
		err = filp->f_flags;
		break;
	case F_SETFL:
		err = setfl(fd, filp, arg);
		break;
	case F_SETPIPE_SZ:
	case F_GETPIPE_SZ:
		err = pipe_fcntl(filp, cmd, arg);
		break;
	case F_ADD_SEALS:
	case F_GET_SEALS:
		err = memfd_fcntl(filp, cmd, arg);
		break;
	default:
		break;
	}
	return err;
}

static bool check_fcntl_cmd(unsigned int cmd)
{
	switch (cmd) {
	case F_DUPFD:
	case F_DUPFD_CLOEXEC:
	case F_GETFD:
	case F_SETFD:
	case F_GETFL:
		return true;
	}
	return false;
}

long ksys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	struct fd f = fdget_raw(fd);
	long err = -EBADF;
	if (!f.file)
		goto out;
	if (unlikely(f.file->f_mode & FM_PATH)) {
		if (!check_fcntl_cmd(cmd))
			goto out1;
	}
	err = do_fcntl(fd, cmd, arg, f.file);
out1:
	fdput(f);
out:
	return err;
}

static long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	return ksys_fcntl(fd, cmd, arg);
}

SYSCALL_ENTRY64(__x64_sys_fcntl, sys_fcntl)
SYSCALL_ENTRY32(__ia32_compat_sys_fcntl64, sys_fcntl)
