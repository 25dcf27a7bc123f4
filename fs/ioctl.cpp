/* ioctl: the commands every file understands, then the file's own. */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/sched.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>
#include <quarn/err.h>
#include "internal.h"

#define FIONREAD   0x541B
#define FIONBIO    0x5421
#define FIONCLEX   0x5450
#define FIOCLEX    0x5451
#define FIOASYNC   0x5452
#define FIOQSIZE   0x5460
#define FIGETBSZ   2

static long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	if (!filp->f_op->unlocked_ioctl)
		return -ENOTTY;
	long error = filp->f_op->unlocked_ioctl(filp, cmd, arg);
	if (error == -ENOIOCTLCMD)
		error = -ENOTTY;
	return error;
}

static int ioctl_fionbio(struct file *filp, user_ptr<int> argp)
{
	int on;
	if (get_user(on, argp))
		return -EFAULT;
	spin_lock(&filp->f_lock);
	if (on)
		filp->f_flags |= O_NONBLOCK;
	else
		filp->f_flags &= ~O_NONBLOCK;
	spin_unlock(&filp->f_lock);
	return 0;
}

static int ioctl_fioasync(unsigned int fd, struct file *filp, user_ptr<int> argp)
{
	int on;
	if (get_user(on, argp))
		return -EFAULT;
	unsigned int flag = on ? O_ASYNC_NOTIFY : 0;
	if ((flag ^ filp->f_flags) & O_ASYNC_NOTIFY) {
		if (!filp->f_op->fasync)
			return -ENOTTY;
		int error = filp->f_op->fasync(fd, filp, on);
		spin_lock(&filp->f_lock);
		if (error >= 0)
			filp->f_flags = (filp->f_flags & ~O_ASYNC_NOTIFY) | flag;
		spin_unlock(&filp->f_lock);
		return error < 0 ? error : 0;
	}
	return 0;
}

static long do_vfs_ioctl(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg)
{
	user_ptr<int> argp(arg);
	struct inode *inode = file_inode(filp);
	switch (cmd) {
	case FIOCLEX:
		set_close_on_exec(fd, 1);
		return 0;
	case FIONCLEX:
		set_close_on_exec(fd, 0);
		return 0;
	case FIONBIO:
		return ioctl_fionbio(filp, argp);
	case FIOASYNC:
		return ioctl_fioasync(fd, filp, argp);
	case FIOQSIZE:
		if (S_ISDIR(inode->i_mode) || S_ISREG(inode->i_mode) || S_ISLNK(inode->i_mode)) {
			loff_t res = inode_get_bytes(inode);
			return copy_to_user(user_ptr<loff_t>(arg), &res, sizeof(res)) ? -EFAULT : 0;
		}
		return -ENOTTY;
	case FIGETBSZ: {
		struct super_block *sb = inode->i_sb;
		if (!sb->s_blocksize)
			return -EINVAL;
		return put_user((int)sb->s_blocksize, argp);
	}
	default:
		if (S_ISREG(inode->i_mode) && cmd == FIONREAD) {
			int n = (int)(i_size_read(inode) - filp->f_pos);
			return put_user(n, argp);
		}
		break;
	}
	return vfs_ioctl(filp, cmd, arg);
}

long ksys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	long error = do_vfs_ioctl(f.file, fd, cmd, arg);
	fdput(f);
	return error;
}

static long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	return ksys_ioctl(fd, cmd, arg);
}

/*
 * The 32-bit door: the generic commands share their layouts; the file's compat_ioctl, or its
 * own handler when it has none, takes the rest.
 */
static long compat_sys_ioctl(unsigned int fd, unsigned int cmd, u32 arg)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	long error;
	switch (cmd) {
	case FIOCLEX:
	case FIONCLEX:
	case FIONBIO:
	case FIOASYNC:
	case FIOQSIZE:
	case FIGETBSZ:
		error = do_vfs_ioctl(f.file, fd, cmd, arg);
		break;
	default:
		if (f.file->f_op->compat_ioctl) {
			error = f.file->f_op->compat_ioctl(f.file, cmd, arg);
			if (error != -ENOIOCTLCMD)
				break;
		}
		error = do_vfs_ioctl(f.file, fd, cmd, arg);
		break;
	}
	fdput(f);
	return error;
}

SYSCALL_ENTRY64(__x64_sys_ioctl, sys_ioctl)
SYSCALL_ENTRY32(__ia32_compat_sys_ioctl, compat_sys_ioctl)
