/*
 * Stand-ins for the file-system calls the unpacker and root mounting make, until the
 * file-system core defines them: no file system, so every name is missing and every descriptor
 * is bad.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/stat.h>

__weak long ksys_mknod(const char *filename, umode_t mode, unsigned int dev)
{
	return -ENOENT;
}

__weak long ksys_mount(const char *dev_name, const char *dir_name, const char *type,
		       unsigned long flags, void *data)
{
	return -ENODEV;
}

__weak long ksys_chdir(const char *filename)
{
	return -ENOENT;
}

__weak long ksys_chroot(const char *filename)
{
	return -ENOENT;
}

/* No file-system types are registered. */
__weak int get_filesystem_list(char *buf)
{
	return 0;
}

__weak void flush_delayed_fput(void)
{
}

__weak int vfs_statx(int dfd, const char *filename, int flags, struct kstat *stat, u32 request_mask)
{
	return -ENOENT;
}

__weak long ksys_unlink(const char *pathname)
{
	return -ENOENT;
}

__weak long do_rmdir(int dfd, const char *pathname)
{
	return -ENOENT;
}

__weak long do_linkat(int olddfd, const char *oldname, int newdfd, const char *newname, int flags)
{
	return -ENOENT;
}

__weak long do_sys_open(int dfd, const char *filename, int flags, umode_t mode)
{
	return -ENOENT;
}

__weak ssize_t ksys_write(unsigned int fd, const char *buf, size_t count)
{
	return -EBADF;
}

__weak long ksys_close(unsigned int fd)
{
	return -EBADF;
}

__weak long ksys_fchown(unsigned int fd, uid_t user, gid_t group)
{
	return -EBADF;
}

__weak long ksys_fchmod(unsigned int fd, umode_t mode)
{
	return -EBADF;
}

__weak long do_sys_ftruncate(unsigned int fd, loff_t length, int small)
{
	return -EBADF;
}

__weak long do_mkdirat(int dfd, const char *pathname, umode_t mode)
{
	return -ENOENT;
}

__weak long do_mknodat(int dfd, const char *filename, umode_t mode, unsigned int dev)
{
	return -ENOENT;
}

__weak long do_symlinkat(const char *oldname, int newdfd, const char *newname)
{
	return -ENOENT;
}

__weak long do_fchownat(int dfd, const char *filename, uid_t user, gid_t group, int flag)
{
	return -ENOENT;
}

__weak long do_fchmodat(int dfd, const char *filename, umode_t mode)
{
	return -ENOENT;
}

__weak long do_utimes(int dfd, const char *filename, struct timespec64 *times, int flags)
{
	return -ENOENT;
}
