/*
 * The unpacker's file-system calls on the real file system. No file system is mounted yet: every
 * call fails with -ENOENT and the archives leave no trace.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/initramfs.h>

static int __init no_lstat_mode(const char *, umode_t *) { return -ENOENT; }
static int __init no_name(const char *) { return -ENOENT; }
static int __init no_names(const char *, const char *) { return -ENOENT; }
static int __init no_open(const char *, umode_t, bool) { return -ENOENT; }
static long __init no_write(int, const void *, size_t) { return -EBADF; }
static int __init no_close(int) { return -EBADF; }
static int __init no_fchown(int, uid_t, gid_t) { return -EBADF; }
static int __init no_fchmod(int, umode_t) { return -EBADF; }
static int __init no_ftruncate(int, loff_t) { return -EBADF; }
static int __init no_mkdir(const char *, umode_t) { return -ENOENT; }
static int __init no_mknod(const char *, umode_t, u32) { return -ENOENT; }
static int __init no_chown(const char *, uid_t, gid_t, bool) { return -ENOENT; }
static int __init no_chmod(const char *, umode_t) { return -ENOENT; }
static int __init no_utime(const char *, time64_t, bool) { return -ENOENT; }

const struct initramfs_fs_ops initramfs_vfs_ops = {
	.lstat_mode = no_lstat_mode,
	.unlink = no_name,
	.rmdir = no_name,
	.link = no_names,
	.open = no_open,
	.write = no_write,
	.close = no_close,
	.fchown = no_fchown,
	.fchmod = no_fchmod,
	.ftruncate = no_ftruncate,
	.mkdir = no_mkdir,
	.mknod = no_mknod,
	.symlink = no_names,
	.chown = no_chown,
	.chmod = no_chmod,
	.utime = no_utime,
};
