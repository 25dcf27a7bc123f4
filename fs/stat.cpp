/* stat, statx, readlink and getcwd: gathering attributes and copying the user records out. */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/fs_struct.h>
#include <quarn/namei.h>
#include <quarn/dcache.h>
#include <quarn/mount.h>
#include <quarn/stat.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sched.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/err.h>
#include <quarn/cred.h>
#include <quarn/kdev_t.h>
#include <quarn/uid16.h>
#include <quarn/printk.h>
#include "internal.h"

void generic_fillattr(struct inode *inode, struct kstat *stat)
{
	stat->dev = inode->i_sb->s_dev;
	stat->ino = inode->i_ino;
	stat->mode = inode->i_mode;
	stat->nlink = inode->i_nlink;
	stat->uid = inode->i_uid;
	stat->gid = inode->i_gid;
	stat->rdev = inode->i_rdev;
	stat->size = i_size_read(inode);
	stat->atime = inode->i_atime;
	stat->mtime = inode->i_mtime;
	stat->ctime = inode->i_ctime;
	stat->blksize = 1U << inode->i_blkbits;
	stat->blocks = inode->i_blocks;
}

int vfs_getattr(const struct path *path, struct kstat *stat, u32 request_mask,
		unsigned int query_flags)
{
	struct inode *inode = d_backing_inode(path->dentry);
	memset(stat, 0, sizeof(*stat));
	stat->result_mask |= STATX_BASIC_STATS;
	query_flags &= KSTAT_QUERY_FLAGS;
	if (inode->i_op->getattr)
		return inode->i_op->getattr(path, stat, request_mask, query_flags);
	generic_fillattr(inode, stat);
	return 0;
}

int vfs_statx_fd(unsigned int fd, struct kstat *stat, u32 request_mask, unsigned int query_flags)
{
	if (query_flags & ~KSTAT_QUERY_FLAGS)
		return -EINVAL;
	struct fd f = fdget_raw(fd);
	if (!f.file)
		return -EBADF;
	int error = vfs_getattr(&f.file->f_path, stat, request_mask, query_flags);
	fdput(f);
	return error;
}

static int vfs_statx_name(int dfd, struct filename *name, int flags, struct kstat *stat,
			  u32 request_mask)
{
	if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH | KSTAT_QUERY_FLAGS)) {
		putname(name);
		return -EINVAL;
	}
	unsigned int lookup_flags = 0;
	if (!(flags & AT_SYMLINK_NOFOLLOW))
		lookup_flags |= ND_FOLLOW;
	if (!(flags & AT_NO_AUTOMOUNT))
		lookup_flags |= ND_AUTOMOUNT;
	if (flags & AT_EMPTY_PATH)
		lookup_flags |= ND_EMPTY;
	struct path path;
	int error = filename_lookup(dfd, name, lookup_flags, &path, nullptr);
	if (error)
		return error;
	error = vfs_getattr(&path, stat, request_mask, flags);
	path_put(&path);
	return error;
}

int vfs_statx(int dfd, const char *filename, int flags, struct kstat *stat, u32 request_mask)
{
	return vfs_statx_name(dfd, getname_kernel_flags(filename, (flags & AT_EMPTY_PATH) ? ND_EMPTY : 0),
			      flags, stat, request_mask);
}

void cp_new_stat(struct kstat *stat, struct stat *tmp)
{
	memset(tmp, 0, sizeof(*tmp));
	tmp->st_dev = new_encode_dev(stat->dev);
	tmp->st_ino = stat->ino;
	tmp->st_nlink = stat->nlink;
	tmp->st_mode = stat->mode;
	tmp->st_uid = from_kuid_munged(current_user_ns(), stat->uid);
	tmp->st_gid = from_kgid_munged(current_user_ns(), stat->gid);
	tmp->st_rdev = new_encode_dev(stat->rdev);
	tmp->st_size = stat->size;
	tmp->st_atime = stat->atime.tv_sec;
	tmp->st_mtime = stat->mtime.tv_sec;
	tmp->st_ctime = stat->ctime.tv_sec;
	tmp->st_atime_nsec = stat->atime.tv_nsec;
	tmp->st_mtime_nsec = stat->mtime.tv_nsec;
	tmp->st_ctime_nsec = stat->ctime.tv_nsec;
	tmp->st_blocks = stat->blocks;
	tmp->st_blksize = stat->blksize;
}

static long put_new_stat(struct kstat *stat, user_ptr<struct stat> statbuf)
{
	struct stat tmp;
	cp_new_stat(stat, &tmp);
	return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

static long sys_newstat(user_ptr<const char> filename, user_ptr<struct stat> statbuf)
{
	struct kstat stat;
	long error = vfs_statx_name(AT_FDCWD, getname(filename), AT_NO_AUTOMOUNT, &stat,
				    STATX_BASIC_STATS);
	return error ? error : put_new_stat(&stat, statbuf);
}

static long sys_newlstat(user_ptr<const char> filename, user_ptr<struct stat> statbuf)
{
	struct kstat stat;
	long error = vfs_statx_name(AT_FDCWD, getname(filename),
				    AT_NO_AUTOMOUNT | AT_SYMLINK_NOFOLLOW, &stat, STATX_BASIC_STATS);
	return error ? error : put_new_stat(&stat, statbuf);
}

static long sys_newfstatat(int dfd, user_ptr<const char> filename, user_ptr<struct stat> statbuf,
			   int flag)
{
	struct kstat stat;
	int empty = 0;
	struct filename *name = getname_flags(filename, (flag & AT_EMPTY_PATH) ? ND_EMPTY : 0, &empty);
	long error = vfs_statx_name(dfd, name, flag | AT_NO_AUTOMOUNT, &stat, STATX_BASIC_STATS);
	return error ? error : put_new_stat(&stat, statbuf);
}

static long sys_newfstat(unsigned int fd, user_ptr<struct stat> statbuf)
{
	struct kstat stat;
	long error = vfs_statx_fd(fd, &stat, STATX_BASIC_STATS, 0);
	return error ? error : put_new_stat(&stat, statbuf);
}

long ksys_fstat(unsigned int fd, struct stat *st)
{
	struct kstat stat;
	long error = vfs_statx_fd(fd, &stat, STATX_BASIC_STATS, 0);
	if (!error)
		cp_new_stat(&stat, st);
	return error;
}

long ksys_newfstatat(int dfd, const char *filename, struct stat *st, int flag)
{
	struct kstat stat;
	long error = vfs_statx(dfd, filename, flag | AT_NO_AUTOMOUNT, &stat, STATX_BASIC_STATS);
	if (!error)
		cp_new_stat(&stat, st);
	return error;
}

/* --- the 32-bit records ---------------------------------------------------------------------- */


/* The record of the oldest 32-bit stat calls (32 bytes). */
struct __old_kernel_stat {
	u16 st_dev;
	u16 st_ino;
	u16 st_mode;
	u16 st_nlink;
	u16 st_uid;
	u16 st_gid;
	u16 st_rdev;
	u16 pad;
	u32 st_size;
	u32 st_atime;
	u32 st_mtime;
	u32 st_ctime;
};
static_assert(sizeof(struct __old_kernel_stat) == 32);

/* The record of the 32-bit and x32 newstat family (64 bytes). */
struct compat_stat {
	u16 st_dev;
	u16 __pad1;
	u32 st_ino;
	u16 st_mode;
	u16 st_nlink;
	u16 st_uid;
	u16 st_gid;
	u16 st_rdev;
	u16 __pad2;
	u32 st_size;
	u32 st_blksize;
	u32 st_blocks;
	u32 st_atime;
	u32 st_atime_nsec;
	u32 st_mtime;
	u32 st_mtime_nsec;
	u32 st_ctime;
	u32 st_ctime_nsec;
	u32 __unused4;
	u32 __unused5;
};
static_assert(sizeof(struct compat_stat) == 64);

static int cp_old_stat(struct kstat *stat, user_ptr<struct __old_kernel_stat> statbuf)
{
	static int warncount = 5;
	if (warncount > 0) {
		warncount--;
		pr_warn("VFS: Warning: %s using old stat() call. Recompile your binary.\n",
			current->comm);
	} else if (warncount < 0) {
		warncount = 0;
	}
	struct __old_kernel_stat tmp;
	memset(&tmp, 0, sizeof(tmp));
	tmp.st_dev = old_encode_dev(stat->dev);
	tmp.st_ino = (u16)stat->ino;
	if (tmp.st_ino != stat->ino)
		return -EOVERFLOW;
	tmp.st_mode = (u16)stat->mode;
	tmp.st_nlink = (u16)stat->nlink;
	if (tmp.st_nlink != stat->nlink)
		return -EOVERFLOW;
	tmp.st_uid = high2lowuid(from_kuid_munged(current_user_ns(), stat->uid));
	tmp.st_gid = high2lowgid(from_kgid_munged(current_user_ns(), stat->gid));
	tmp.st_rdev = old_encode_dev(stat->rdev);
	tmp.st_size = (u32)stat->size;
	tmp.st_atime = (u32)stat->atime.tv_sec;
	tmp.st_mtime = (u32)stat->mtime.tv_sec;
	tmp.st_ctime = (u32)stat->ctime.tv_sec;
	return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

static int cp_compat_stat(struct kstat *stat, user_ptr<struct compat_stat> ubuf)
{
	if (!old_valid_dev(stat->dev) || !old_valid_dev(stat->rdev))
		return -EOVERFLOW;
	struct compat_stat tmp;
	memset(&tmp, 0, sizeof(tmp));
	tmp.st_dev = old_encode_dev(stat->dev);
	tmp.st_ino = (u32)stat->ino;
	if (tmp.st_ino != stat->ino)
		return -EOVERFLOW;
	tmp.st_mode = (u16)stat->mode;
	tmp.st_nlink = (u16)stat->nlink;
	if (tmp.st_nlink != stat->nlink)
		return -EOVERFLOW;
	tmp.st_uid = high2lowuid(from_kuid_munged(current_user_ns(), stat->uid));
	tmp.st_gid = high2lowgid(from_kgid_munged(current_user_ns(), stat->gid));
	tmp.st_rdev = old_encode_dev(stat->rdev);
	if ((u64)stat->size > 0x7FFFFFFF)
		return -EOVERFLOW;
	tmp.st_size = (u32)stat->size;
	tmp.st_atime = (u32)stat->atime.tv_sec;
	tmp.st_atime_nsec = (u32)stat->atime.tv_nsec;
	tmp.st_mtime = (u32)stat->mtime.tv_sec;
	tmp.st_mtime_nsec = (u32)stat->mtime.tv_nsec;
	tmp.st_ctime = (u32)stat->ctime.tv_sec;
	tmp.st_ctime_nsec = (u32)stat->ctime.tv_nsec;
	tmp.st_blocks = (u32)stat->blocks;
	tmp.st_blksize = stat->blksize;
	return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

static long sys_old_stat(user_ptr<const char> filename, user_ptr<struct __old_kernel_stat> statbuf)
{
	struct kstat stat;
	long error = vfs_statx_name(AT_FDCWD, getname(filename), AT_NO_AUTOMOUNT, &stat,
				    STATX_BASIC_STATS);
	return error ? error : cp_old_stat(&stat, statbuf);
}

static long sys_old_lstat(user_ptr<const char> filename, user_ptr<struct __old_kernel_stat> statbuf)
{
	struct kstat stat;
	long error = vfs_statx_name(AT_FDCWD, getname(filename),
				    AT_NO_AUTOMOUNT | AT_SYMLINK_NOFOLLOW, &stat, STATX_BASIC_STATS);
	return error ? error : cp_old_stat(&stat, statbuf);
}

static long sys_old_fstat(unsigned int fd, user_ptr<struct __old_kernel_stat> statbuf)
{
	struct kstat stat;
	long error = vfs_statx_fd(fd, &stat, STATX_BASIC_STATS, 0);
	return error ? error : cp_old_stat(&stat, statbuf);
}

static long compat_sys_newstat(user_ptr<const char> filename, user_ptr<struct compat_stat> statbuf)
{
	struct kstat stat;
	long error = vfs_statx_name(AT_FDCWD, getname(filename), AT_NO_AUTOMOUNT, &stat,
				    STATX_BASIC_STATS);
	return error ? error : cp_compat_stat(&stat, statbuf);
}

static long compat_sys_newlstat(user_ptr<const char> filename, user_ptr<struct compat_stat> statbuf)
{
	struct kstat stat;
	long error = vfs_statx_name(AT_FDCWD, getname(filename),
				    AT_NO_AUTOMOUNT | AT_SYMLINK_NOFOLLOW, &stat, STATX_BASIC_STATS);
	return error ? error : cp_compat_stat(&stat, statbuf);
}

static long compat_sys_newfstat(unsigned int fd, user_ptr<struct compat_stat> statbuf)
{
	struct kstat stat;
	long error = vfs_statx_fd(fd, &stat, STATX_BASIC_STATS, 0);
	return error ? error : cp_compat_stat(&stat, statbuf);
}

SYSCALL_ENTRY32(__ia32_sys_stat, sys_old_stat)
SYSCALL_ENTRY32(__ia32_sys_lstat, sys_old_lstat)
SYSCALL_ENTRY32(__ia32_sys_fstat, sys_old_fstat)
SYSCALL_ENTRY32(__ia32_compat_sys_newstat, compat_sys_newstat)
SYSCALL_ENTRY32(__ia32_compat_sys_newlstat, compat_sys_newlstat)
SYSCALL_ENTRY32(__ia32_compat_sys_newfstat, compat_sys_newfstat)

/* The 32-bit x86 stat64 record (96 bytes, packed). */
struct stat64 {
	u64 st_dev;
	u8 __pad0[4];
	u32 __st_ino;
	u32 st_mode;
	u32 st_nlink;
	u32 st_uid;
	u32 st_gid;
	u64 st_rdev;
	u8 __pad3[4];
	s64 st_size;
	u32 st_blksize;
	s64 st_blocks;
	u32 st_atime;
	u32 st_atime_nsec;
	u32 st_mtime;
	u32 st_mtime_nsec;
	u32 st_ctime;
	u32 st_ctime_nsec;
	u64 st_ino;
} __attribute__((packed));
static_assert(sizeof(struct stat64) == 96);

static int cp_stat64(user_ptr<struct stat64> ubuf, struct kstat *stat)
{
	uid_t uid = from_kuid_munged(current_user_ns(), stat->uid);
	gid_t gid = from_kgid_munged(current_user_ns(), stat->gid);
	if (!access_ok(ubuf, sizeof(struct stat64)))
		return -EFAULT;
	struct stat64 tmp;
	/* The padding is not written: read it back so the copy leaves it as it was. */
	if (copy_from_user(&tmp, ubuf, sizeof(tmp)))
		return -EFAULT;
	tmp.st_dev = new_encode_dev(stat->dev);
	tmp.__st_ino = (u32)stat->ino;
	tmp.st_mode = stat->mode;
	tmp.st_nlink = stat->nlink;
	tmp.st_uid = uid;
	tmp.st_gid = gid;
	tmp.st_rdev = new_encode_dev(stat->rdev);
	tmp.st_size = stat->size;
	tmp.st_blksize = stat->blksize;
	tmp.st_blocks = (s64)stat->blocks;
	tmp.st_atime = (u32)stat->atime.tv_sec;
	tmp.st_atime_nsec = (u32)stat->atime.tv_nsec;
	tmp.st_mtime = (u32)stat->mtime.tv_sec;
	tmp.st_mtime_nsec = (u32)stat->mtime.tv_nsec;
	tmp.st_ctime = (u32)stat->ctime.tv_sec;
	tmp.st_ctime_nsec = (u32)stat->ctime.tv_nsec;
	tmp.st_ino = stat->ino;
	return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

static long compat_sys_x86_stat64(user_ptr<const char> filename, user_ptr<struct stat64> statbuf)
{
	struct kstat stat;
	long error = vfs_statx_name(AT_FDCWD, getname(filename), AT_NO_AUTOMOUNT, &stat,
				    STATX_BASIC_STATS);
	return error ? error : cp_stat64(statbuf, &stat);
}

static long compat_sys_x86_lstat64(user_ptr<const char> filename, user_ptr<struct stat64> statbuf)
{
	struct kstat stat;
	long error = vfs_statx_name(AT_FDCWD, getname(filename),
				    AT_NO_AUTOMOUNT | AT_SYMLINK_NOFOLLOW, &stat, STATX_BASIC_STATS);
	return error ? error : cp_stat64(statbuf, &stat);
}

static long compat_sys_x86_fstat64(unsigned int fd, user_ptr<struct stat64> statbuf)
{
	struct kstat stat;
	long error = vfs_statx_fd(fd, &stat, STATX_BASIC_STATS, 0);
	return error ? error : cp_stat64(statbuf, &stat);
}

static long compat_sys_x86_fstatat(unsigned int dfd, user_ptr<const char> filename,
				   user_ptr<struct stat64> statbuf, int flag)
{
	struct kstat stat;
	int empty = 0;
	struct filename *name = getname_flags(filename, (flag & AT_EMPTY_PATH) ? ND_EMPTY : 0, &empty);
	long error = vfs_statx_name((int)dfd, name, flag | AT_NO_AUTOMOUNT, &stat, STATX_BASIC_STATS);
	return error ? error : cp_stat64(statbuf, &stat);
}

SYSCALL_ENTRY32(__ia32_compat_sys_x86_stat64, compat_sys_x86_stat64)
SYSCALL_ENTRY32(__ia32_compat_sys_x86_lstat64, compat_sys_x86_lstat64)
SYSCALL_ENTRY32(__ia32_compat_sys_x86_fstat64, compat_sys_x86_fstat64)
SYSCALL_ENTRY32(__ia32_compat_sys_x86_fstatat, compat_sys_x86_fstatat)

static int cp_statx(const struct kstat *stat, user_ptr<struct statx> buffer)
{
	struct statx tmp;
	memset(&tmp, 0, sizeof(tmp));
	tmp.stx_mask = stat->result_mask;
	tmp.stx_blksize = stat->blksize;
	tmp.stx_attributes = stat->attributes;
	tmp.stx_nlink = stat->nlink;
	tmp.stx_uid = from_kuid_munged(current_user_ns(), stat->uid);
	tmp.stx_gid = from_kgid_munged(current_user_ns(), stat->gid);
	tmp.stx_mode = stat->mode;
	tmp.stx_ino = stat->ino;
	tmp.stx_size = stat->size;
	tmp.stx_blocks = stat->blocks;
	tmp.stx_attributes_mask = stat->attributes_mask;
	tmp.stx_atime.tv_sec = stat->atime.tv_sec;
	tmp.stx_atime.tv_nsec = stat->atime.tv_nsec;
	tmp.stx_btime.tv_sec = stat->btime.tv_sec;
	tmp.stx_btime.tv_nsec = stat->btime.tv_nsec;
	tmp.stx_ctime.tv_sec = stat->ctime.tv_sec;
	tmp.stx_ctime.tv_nsec = stat->ctime.tv_nsec;
	tmp.stx_mtime.tv_sec = stat->mtime.tv_sec;
	tmp.stx_mtime.tv_nsec = stat->mtime.tv_nsec;
	tmp.stx_rdev_major = MAJOR(stat->rdev);
	tmp.stx_rdev_minor = MINOR(stat->rdev);
	tmp.stx_dev_major = MAJOR(stat->dev);
	tmp.stx_dev_minor = MINOR(stat->dev);
	return copy_to_user(buffer, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

static long sys_statx(int dfd, user_ptr<const char> filename, unsigned int flags, unsigned int mask,
		      user_ptr<struct statx> buffer)
{
	if (mask & STATX__RESERVED)
		return -EINVAL;
	if ((flags & AT_STATX_SYNC_TYPE) == AT_STATX_SYNC_TYPE)
		return -EINVAL;
	struct kstat stat;
	int empty = 0;
	struct filename *name = getname_flags(filename, (flags & AT_EMPTY_PATH) ? ND_EMPTY : 0, &empty);
	long error = vfs_statx_name(dfd, name, flags, &stat, mask);
	if (error)
		return error;
	return cp_statx(&stat, buffer);
}

SYSCALL_ENTRY64(__x64_sys_newstat, sys_newstat)
SYSCALL_ENTRY64(__x64_sys_newlstat, sys_newlstat)
SYSCALL_ENTRY64(__x64_sys_newfstatat, sys_newfstatat)
SYSCALL_ENTRY64(__x64_sys_newfstat, sys_newfstat)
SYSCALL_ENTRY64(__x64_sys_statx, sys_statx)
SYSCALL_ENTRY32(__ia32_sys_statx, sys_statx)

/* --- readlink ------------------------------------------------------------------------------------ */

static long sys_readlinkat(int dfd, user_ptr<const char> pathname, user_ptr<char> buf, int bufsiz)
{
	if (bufsiz <= 0)
		return -EINVAL;
	int empty = 0;
	return do_readlinkat_name(dfd, getname_flags(pathname, ND_EMPTY, &empty), buf, nullptr, bufsiz);
}

static long sys_readlink(user_ptr<const char> path, user_ptr<char> buf, int bufsiz)
{
	return sys_readlinkat(AT_FDCWD, path, buf, bufsiz);
}

SYSCALL_ENTRY64(__x64_sys_readlinkat, sys_readlinkat)
SYSCALL_ENTRY32(__ia32_sys_readlinkat, sys_readlinkat)
SYSCALL_ENTRY64(__x64_sys_readlink, sys_readlink)
SYSCALL_ENTRY32(__ia32_sys_readlink, sys_readlink)

/* --- getcwd -------------------------------------------------------------------------------------- */

static long do_getcwd(user_ptr<char> ubuf, char *kbuf, unsigned long size)
{
	char *page = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	struct path pwd, root;
	get_fs_root(current->fs, &root);
	get_fs_pwd(current->fs, &pwd);
	bool unreachable = false;
	char *cwd = d_path_cwd(&pwd, &root, page, PATH_MAX, &unreachable);
	long error = PTR_ERR_OR_ZERO(cwd);
	if (!error && unreachable) {
		/* The working directory lies outside the root: say so. */
		static const char prefix[] = "(unreachable)";
		size_t pl = sizeof(prefix) - 1;
		if ((size_t)(cwd - page) < pl)
			error = -ENAMETOOLONG;
		else
			cwd = (char *)memcpy(cwd - pl, prefix, pl);
	}
	if (!error) {
		unsigned long len = PATH_MAX + page - cwd;
		error = -ERANGE;
		if (len <= size) {
			error = len;
			if (kbuf)
				memcpy(kbuf, cwd, len);
			else if (copy_to_user(ubuf, cwd, len))
				error = -EFAULT;
		}
	}
	path_put(&pwd);
	path_put(&root);
	kfree(page);
	return error;
}

long ksys_getcwd(char *buf, unsigned long size)
{
	return do_getcwd(nullptr, buf, size);
}

static long sys_getcwd(user_ptr<char> buf, unsigned long size)
{
	return do_getcwd(buf, nullptr, size);
}

SYSCALL_ENTRY64(__x64_sys_getcwd, sys_getcwd)
SYSCALL_ENTRY32(__ia32_sys_getcwd, sys_getcwd)
