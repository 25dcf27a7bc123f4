/*
 * The unpacker's file-system calls: the kernel's own entry points of the ordinary calls, with
 * names relative to process 1's working directory (the root of rootfs while unpacking).
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/initramfs.h>
#include <quarn/fs.h>
#include <quarn/stat.h>
#include <quarn/time64.h>
#include <quarn/namei.h>

static int __init vfs_lstat_mode(const char *name, umode_t *mode)
{
	struct kstat st;
	int err = vfs_statx(AT_FDCWD, name, AT_SYMLINK_NOFOLLOW, &st, STATX_TYPE | STATX_MODE);
	if (!err)
		*mode = st.mode;
	return err;
}

static int __init vfs_unlink(const char *name)
{
	return do_unlinkat(AT_FDCWD, getname_kernel(name));
}

static int __init vfs_rmdir(const char *name)
{
	return do_rmdir(AT_FDCWD, name);
}

static int __init vfs_link(const char *oldname, const char *newname)
{
	return do_linkat(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

static int __init vfs_open(const char *name, umode_t mode, bool truncate)
{
	int flags = O_WRONLY | O_CREAT | O_LARGEFILE | (truncate ? O_TRUNC : 0);
	return do_sys_open(AT_FDCWD, name, flags, mode);
}

static long __init vfs_write(int fd, const void *buf, size_t len)
{
	return ksys_write(fd, (const char *)buf, len);
}

static int __init vfs_close(int fd)
{
	return ksys_close(fd);
}

static int __init vfs_fchown(int fd, uid_t uid, gid_t gid)
{
	return ksys_fchown(fd, uid, gid);
}

static int __init vfs_fchmod(int fd, umode_t mode)
{
	return ksys_fchmod(fd, mode);
}

static int __init vfs_ftruncate(int fd, loff_t length)
{
	return do_sys_ftruncate(fd, length, 0);
}

static int __init vfs_mkdir(const char *name, umode_t mode)
{
	return do_mkdirat(AT_FDCWD, name, mode);
}

static int __init vfs_mknod(const char *name, umode_t mode, u32 dev)
{
	return do_mknodat(AT_FDCWD, name, mode, dev);
}

static int __init vfs_symlink(const char *target, const char *name)
{
	return do_symlinkat(target, AT_FDCWD, name);
}

static int __init vfs_chown(const char *name, uid_t uid, gid_t gid, bool nofollow)
{
	return do_fchownat(AT_FDCWD, name, uid, gid, nofollow ? AT_SYMLINK_NOFOLLOW : 0);
}

static int __init vfs_chmod(const char *name, umode_t mode)
{
	return do_fchmodat(AT_FDCWD, name, mode);
}

static int __init vfs_utime(const char *name, time64_t mtime, bool nofollow)
{
	struct timespec64 t[2] = { { mtime, 0 }, { mtime, 0 } };
	return do_utimes(AT_FDCWD, name, t, nofollow ? AT_SYMLINK_NOFOLLOW : 0);
}

const struct initramfs_fs_ops initramfs_vfs_ops = {
	.lstat_mode = vfs_lstat_mode,
	.unlink = vfs_unlink,
	.rmdir = vfs_rmdir,
	.link = vfs_link,
	.open = vfs_open,
	.write = vfs_write,
	.close = vfs_close,
	.fchown = vfs_fchown,
	.fchmod = vfs_fchmod,
	.ftruncate = vfs_ftruncate,
	.mkdir = vfs_mkdir,
	.mknod = vfs_mknod,
	.symlink = vfs_symlink,
	.chown = vfs_chown,
	.chmod = vfs_chmod,
	.utime = vfs_utime,
};
