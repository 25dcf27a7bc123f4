/*
 * File-system statistics: statfs, fstatfs, their 64-bit-count forms for 32-bit callers, and
 * ustat. The super block's statfs operation fills the kernel record; the mount and super block
 * flags are folded into f_flags here.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/dcache.h>
#include <quarn/mount.h>
#include <quarn/namei.h>
#include <quarn/statfs.h>
#include <quarn/string.h>
#include <quarn/security.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/kdev_t.h>
#include <asm/uaccess.h>

static int flags_by_mnt(int mnt_flags)
{
	int flags = 0;
	if (mnt_flags & MNT_READONLY)
		flags |= ST_RDONLY;
	if (mnt_flags & MNT_NOSUID)
		flags |= ST_NOSUID;
	if (mnt_flags & MNT_NODEV)
		flags |= ST_NODEV;
	if (mnt_flags & MNT_NOEXEC)
		flags |= ST_NOEXEC;
	if (mnt_flags & MNT_NOATIME)
		flags |= ST_NOATIME;
	if (mnt_flags & MNT_NODIRATIME)
		flags |= ST_NODIRATIME;
	if (mnt_flags & MNT_RELATIME)
		flags |= ST_RELATIME;
	return flags;
}

static int flags_by_sb(unsigned long s_flags)
{
	int flags = 0;
	if (s_flags & SB_SYNCHRONOUS)
		flags |= ST_SYNCHRONOUS;
	if (s_flags & MS_MANDLOCK)
		flags |= ST_MANDLOCK;
	if (s_flags & SB_RDONLY)
		flags |= ST_RDONLY;
	return flags;
}

int calculate_f_flags(struct vfsmount *mnt)
{
	return ST_VALID | flags_by_mnt(mnt->mnt_flags) | flags_by_sb(mnt->mnt_sb->s_flags);
}

int statfs_by_dentry(struct dentry *dentry, struct kstatfs *buf)
{
	if (!dentry->d_sb->s_op->statfs)
		return -ENOSYS;
	memset(buf, 0, sizeof(*buf));
	int retval = security_sb_statfs(dentry);
	if (retval)
		return retval;
	retval = dentry->d_sb->s_op->statfs(dentry, buf);
	if (retval == 0 && buf->f_frsize == 0)
		buf->f_frsize = buf->f_bsize;
	return retval;
}

int vfs_statfs(const struct path *path, struct kstatfs *buf)
{
	int error = statfs_by_dentry(path->dentry, buf);
	if (!error)
		buf->f_flags = calculate_f_flags(path->mnt);
	return error;
}

int user_statfs(user_ptr<const char> pathname, struct kstatfs *st)
{
	struct path path;
	unsigned int lookup_flags = ND_FOLLOW | ND_AUTOMOUNT;
	int error;
retry:
	error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
	if (!error) {
		error = vfs_statfs(&path, st);
		path_put(&path);
		if (error == -ESTALE && !(lookup_flags & ND_REVAL)) {
			lookup_flags |= ND_REVAL;
			goto retry;
		}
	}
	return error;
}

int fd_statfs(int fd, struct kstatfs *st)
{
	struct fd f = fdget_raw(fd);
	if (!f.file)
		return -EBADF;
	int error = vfs_statfs(&f.file->f_path, st);
	fdput(f);
	return error;
}

static int do_statfs_native(struct kstatfs *st, user_ptr<struct statfs> p)
{
	static_assert(sizeof(struct statfs) == sizeof(struct kstatfs), "layouts coincide");
	static_assert(sizeof(struct statfs) == 120, "statfs is 120 bytes");
	return copy_to_user(p, st, sizeof(*st)) ? -EFAULT : 0;
}

static long sys_statfs(user_ptr<const char> pathname, user_ptr<struct statfs> buf)
{
	struct kstatfs st;
	int error = user_statfs(pathname, &st);
	if (!error)
		error = do_statfs_native(&st, buf);
	return error;
}

static long sys_fstatfs(unsigned int fd, user_ptr<struct statfs> buf)
{
	struct kstatfs st;
	int error = fd_statfs(fd, &st);
	if (!error)
		error = do_statfs_native(&st, buf);
	return error;
}

static long sys_statfs64(user_ptr<const char> pathname, size_t sz, user_ptr<struct statfs> buf)
{
	if (sz != sizeof(struct statfs))
		return -EINVAL;
	return sys_statfs(pathname, buf);
}

static long sys_fstatfs64(unsigned int fd, size_t sz, user_ptr<struct statfs> buf)
{
	if (sz != sizeof(struct statfs))
		return -EINVAL;
	return sys_fstatfs(fd, buf);
}

SYSCALL_ENTRY64(__x64_sys_statfs, sys_statfs)
SYSCALL_ENTRY64(__x64_sys_fstatfs, sys_fstatfs)
SYSCALL_ENTRY64(__x64_sys_statfs64, sys_statfs64)
SYSCALL_ENTRY64(__x64_sys_fstatfs64, sys_fstatfs64)

/* --- 32-bit layouts ------------------------------------------------------------------------- */

struct compat_statfs {
	u32 f_type, f_bsize, f_blocks, f_bfree, f_bavail, f_files, f_ffree;
	s32 f_fsid[2];
	u32 f_namelen, f_frsize, f_flags;
	u32 f_spare[4];
};
static_assert(sizeof(struct compat_statfs) == 64, "compat_statfs is 64 bytes");

struct compat_statfs64 {
	u32 f_type, f_bsize;
	u64 f_blocks, f_bfree, f_bavail, f_files, f_ffree;
	s32 f_fsid[2];
	u32 f_namelen, f_frsize, f_flags;
	u32 f_spare[4];
} __attribute__((packed));
static_assert(sizeof(struct compat_statfs64) == 84, "compat_statfs64 is 84 bytes");

static bool fits32(u64 v) { return (v >> 32) == 0; }

static int put_compat_statfs(user_ptr<struct compat_statfs> ubuf, struct kstatfs *kbuf)
{
	if (!fits32(kbuf->f_blocks) || !fits32(kbuf->f_bfree) || !fits32(kbuf->f_bavail) ||
	    !fits32(kbuf->f_bsize) || !fits32(kbuf->f_frsize))
		return -EOVERFLOW;
	if ((!fits32(kbuf->f_files) && kbuf->f_files != ~0ULL) ||
	    (!fits32(kbuf->f_ffree) && kbuf->f_ffree != ~0ULL))
		return -EOVERFLOW;
	struct compat_statfs buf = {};
	buf.f_type = (u32)kbuf->f_type;
	buf.f_bsize = (u32)kbuf->f_bsize;
	buf.f_blocks = (u32)kbuf->f_blocks;
	buf.f_bfree = (u32)kbuf->f_bfree;
	buf.f_bavail = (u32)kbuf->f_bavail;
	buf.f_files = (u32)kbuf->f_files;
	buf.f_ffree = (u32)kbuf->f_ffree;
	buf.f_namelen = (u32)kbuf->f_namelen;
	buf.f_fsid[0] = kbuf->f_fsid.val[0];
	buf.f_fsid[1] = kbuf->f_fsid.val[1];
	buf.f_frsize = (u32)kbuf->f_frsize;
	buf.f_flags = (u32)kbuf->f_flags;
	return copy_to_user(ubuf, &buf, sizeof(buf)) ? -EFAULT : 0;
}

static int put_compat_statfs64(user_ptr<struct compat_statfs64> ubuf, struct kstatfs *kbuf)
{
	if (!fits32(kbuf->f_bsize) || !fits32(kbuf->f_frsize))
		return -EOVERFLOW;
	struct compat_statfs64 buf = {};
	buf.f_type = (u32)kbuf->f_type;
	buf.f_bsize = (u32)kbuf->f_bsize;
	buf.f_blocks = kbuf->f_blocks;
	buf.f_bfree = kbuf->f_bfree;
	buf.f_bavail = kbuf->f_bavail;
	buf.f_files = kbuf->f_files;
	buf.f_ffree = kbuf->f_ffree;
	buf.f_namelen = (u32)kbuf->f_namelen;
	buf.f_fsid[0] = kbuf->f_fsid.val[0];
	buf.f_fsid[1] = kbuf->f_fsid.val[1];
	buf.f_frsize = (u32)kbuf->f_frsize;
	buf.f_flags = (u32)kbuf->f_flags;
	return copy_to_user(ubuf, &buf, sizeof(buf)) ? -EFAULT : 0;
}

static long compat_sys_statfs(user_ptr<const char> pathname, user_ptr<struct compat_statfs> buf)
{
	struct kstatfs st;
	int error = user_statfs(pathname, &st);
	if (!error)
		error = put_compat_statfs(buf, &st);
	return error;
}

static long compat_sys_fstatfs(unsigned int fd, user_ptr<struct compat_statfs> buf)
{
	struct kstatfs st;
	int error = fd_statfs(fd, &st);
	if (!error)
		error = put_compat_statfs(buf, &st);
	return error;
}

static long compat_sys_statfs64(user_ptr<const char> pathname, u32 sz,
				user_ptr<struct compat_statfs64> buf)
{
	if (sz != sizeof(struct compat_statfs64))
		return -EINVAL;
	struct kstatfs st;
	int error = user_statfs(pathname, &st);
	if (!error)
		error = put_compat_statfs64(buf, &st);
	return error;
}

static long compat_sys_fstatfs64(unsigned int fd, u32 sz, user_ptr<struct compat_statfs64> buf)
{
	if (sz != sizeof(struct compat_statfs64))
		return -EINVAL;
	struct kstatfs st;
	int error = fd_statfs(fd, &st);
	if (!error)
		error = put_compat_statfs64(buf, &st);
	return error;
}

SYSCALL_ENTRY32(__ia32_compat_sys_statfs, compat_sys_statfs)
SYSCALL_ENTRY32(__ia32_compat_sys_fstatfs, compat_sys_fstatfs)
SYSCALL_ENTRY32(__ia32_compat_sys_statfs64, compat_sys_statfs64)
SYSCALL_ENTRY32(__ia32_compat_sys_fstatfs64, compat_sys_fstatfs64)

/* --- ustat ---------------------------------------------------------------------------------- */

/* The statistics of the mounted super block of `dev`, without mount flags. */
static int ustat_stats(dev_t dev, struct kstatfs *st)
{
	struct super_block *found = nullptr;
	spin_lock(&sb_lock);
	struct super_block *sb;
	list_for_each_entry(sb, &super_blocks, s_list) {
		if (sb->s_dev == dev && sb->s_root && (sb->s_flags & SB_BORN) &&
		    atomic_read(&sb->s_active) > 0) {
			atomic_inc(&sb->s_active);
			found = sb;
			break;
		}
	}
	spin_unlock(&sb_lock);
	if (!found)
		return -EINVAL;
	int err = statfs_by_dentry(found->s_root, st);
	deactivate_super(found);
	return err;
}

static long sys_ustat(unsigned int dev, user_ptr<struct ustat> ubuf)
{
	struct kstatfs sbuf;
	int err = ustat_stats(new_decode_dev(dev), &sbuf);
	if (err)
		return err;
	struct ustat tmp = {};
	tmp.f_tfree = (int)sbuf.f_bfree;
	tmp.f_tinode = sbuf.f_ffree;
	return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

struct compat_ustat {
	s32 f_tfree;
	u32 f_tinode;
	char f_fname[6];
	char f_fpack[6];
};

static long compat_sys_ustat(unsigned int dev, user_ptr<struct compat_ustat> u)
{
	struct kstatfs sbuf;
	int err = ustat_stats(new_decode_dev(dev), &sbuf);
	if (err)
		return err;
	struct compat_ustat tmp = {};
	tmp.f_tfree = (s32)sbuf.f_bfree;
	tmp.f_tinode = (u32)sbuf.f_ffree;
	return copy_to_user(u, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

SYSCALL_ENTRY64(__x64_sys_ustat, sys_ustat)
SYSCALL_ENTRY32(__ia32_compat_sys_ustat, compat_sys_ustat)
