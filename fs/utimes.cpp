/* Setting access and modification times: utimensat and its older forms. */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/namei.h>
#include <quarn/mount.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/err.h>
#include <quarn/time.h>
#include <quarn/timex.h>
#include "internal.h"

static bool nsec_valid(long nsec)
{
	if (nsec == UTIME_OMIT || nsec == UTIME_NOW)
		return true;
	return (unsigned long)nsec < 1000000000UL;
}

static int utimes_common(const struct path *path, struct timespec64 *times)
{
	struct inode *inode = path->dentry->d_inode;
	int error = mnt_want_write(path->mnt);
	if (error)
		return error;
	if (times && times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW)
		times = nullptr;
	struct iattr newattrs = {};
	newattrs.ia_valid = SETATTR_CTIME | SETATTR_MTIME | SETATTR_ATIME;
	if (times) {
		if (times[0].tv_nsec == UTIME_OMIT) {
			newattrs.ia_valid &= ~SETATTR_ATIME;
		} else if (times[0].tv_nsec != UTIME_NOW) {
			newattrs.ia_atime = times[0];
			newattrs.ia_valid |= SETATTR_ATIME_SET;
		}
		if (times[1].tv_nsec == UTIME_OMIT) {
			newattrs.ia_valid &= ~SETATTR_MTIME;
		} else if (times[1].tv_nsec != UTIME_NOW) {
			newattrs.ia_mtime = times[1];
			newattrs.ia_valid |= SETATTR_MTIME_SET;
		}
		newattrs.ia_valid |= SETATTR_TIMES_SET;
	} else {
		newattrs.ia_valid |= SETATTR_TOUCH;
	}
	inode_lock(inode);
	error = notify_change(path->dentry, &newattrs, nullptr);
	inode_unlock(inode);
	mnt_drop_write(path->mnt);
	return error;
}

/* name null: the times of the open file dfd. */
static long do_utimes_name(int dfd, struct filename *name, struct timespec64 *times, int flags)
{
	if (times && (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec))) {
		putname(name);
		return -EINVAL;
	}
	if (flags & ~AT_SYMLINK_NOFOLLOW) {
		putname(name);
		return -EINVAL;
	}
	if (!name && dfd != AT_FDCWD) {
		if (flags & AT_SYMLINK_NOFOLLOW)
			return -EINVAL;
		struct fd f = fdget(dfd);
		if (!f.file)
			return -EBADF;
		int error = utimes_common(&f.file->f_path, times);
		fdput(f);
		return error;
	}
	if (!name)
		return -EFAULT;
	struct path path;
	unsigned int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : ND_FOLLOW;
	int error = filename_lookup(dfd, name, lookup_flags, &path, nullptr);
	if (error)
		return error;
	error = utimes_common(&path, times);
	path_put(&path);
	return error;
}

long do_utimes(int dfd, const char *filename, struct timespec64 *times, int flags)
{
	return do_utimes_name(dfd, filename ? getname_kernel_flags(filename, 0) : nullptr, times, flags);
}

struct user_timespec {
	s64 tv_sec;
	long tv_nsec;
};

static long sys_utimensat(int dfd, user_ptr<const char> filename,
			  user_ptr<const struct user_timespec> utimes, int flags)
{
	struct timespec64 tstimes[2];
	if (utimes) {
		struct user_timespec ut[2];
		if (copy_from_user(ut, utimes, sizeof(ut)))
			return -EFAULT;
		for (int i = 0; i < 2; i++) {
			tstimes[i].tv_sec = ut[i].tv_sec;
			tstimes[i].tv_nsec = ut[i].tv_nsec;
		}
		/* Nothing to change: the name is not even looked up. */
		if (tstimes[0].tv_nsec == UTIME_OMIT && tstimes[1].tv_nsec == UTIME_OMIT)
			return 0;
	}
	struct filename *name = nullptr;
	if (filename) {
		name = getname(filename);
		if (IS_ERR(name))
			return PTR_ERR(name);
	}
	return do_utimes_name(dfd, name, utimes ? tstimes : nullptr, flags);
}

struct user_timeval {
	s64 tv_sec;
	s64 tv_usec;
};

static long do_futimesat(int dfd, user_ptr<const char> filename, user_ptr<const struct user_timeval> utimes)
{
	struct timespec64 tstimes[2];
	if (utimes) {
		struct user_timeval tv[2];
		if (copy_from_user(tv, utimes, sizeof(tv)))
			return -EFAULT;
		for (int i = 0; i < 2; i++) {
			if ((u64)tv[i].tv_usec >= 1000000)
				return -EINVAL;
			tstimes[i].tv_sec = tv[i].tv_sec;
			tstimes[i].tv_nsec = 1000 * tv[i].tv_usec;
		}
	}
	return do_utimes_name(dfd, getname(filename), utimes ? tstimes : nullptr, 0);
}

static long sys_futimesat(int dfd, user_ptr<const char> filename,
			  user_ptr<const struct user_timeval> utimes)
{
	return do_futimesat(dfd, filename, utimes);
}

static long sys_utimes(user_ptr<const char> filename, user_ptr<const struct user_timeval> utimes)
{
	return do_futimesat(AT_FDCWD, filename, utimes);
}

struct user_utimbuf {
	s64 actime;
	s64 modtime;
};

static long sys_utime(user_ptr<const char> filename, user_ptr<const struct user_utimbuf> times)
{
	struct timespec64 tv[2];
	if (times) {
		struct user_utimbuf ub;
		if (copy_from_user(&ub, times, sizeof(ub)))
			return -EFAULT;
		tv[0].tv_sec = ub.actime;
		tv[0].tv_nsec = 0;
		tv[1].tv_sec = ub.modtime;
		tv[1].tv_nsec = 0;
	}
	return do_utimes_name(AT_FDCWD, getname(filename), times ? tv : nullptr, 0);
}

/* --- the 32-bit time records ---------------------------------------------------------------- */

static long sys_utimensat_time32(unsigned int dfd, user_ptr<const char> filename,
				 user_ptr<const struct old_timespec32> t, int flags)
{
	struct timespec64 tstimes[2];
	if (t) {
		if (get_old_timespec32(&tstimes[0], t) || get_old_timespec32(&tstimes[1], t + 1))
			return -EFAULT;
		if (tstimes[0].tv_nsec == UTIME_OMIT && tstimes[1].tv_nsec == UTIME_OMIT)
			return 0;
	}
	struct filename *name = nullptr;
	if (filename) {
		name = getname(filename);
		if (IS_ERR(name))
			return PTR_ERR(name);
	}
	return do_utimes_name((int)dfd, name, t ? tstimes : nullptr, flags);
}

static long do_compat_futimesat(unsigned int dfd, user_ptr<const char> filename,
				user_ptr<const struct old_timeval32> t)
{
	struct timespec64 tv[2];
	if (t) {
		struct old_timeval32 v[2];
		if (copy_from_user(v, t, sizeof(v)))
			return -EFAULT;
		for (int i = 0; i < 2; i++) {
			if ((u32)v[i].tv_usec >= 1000000)
				return -EINVAL;
			tv[i].tv_sec = v[i].tv_sec;
			tv[i].tv_nsec = v[i].tv_usec * 1000L;
		}
	}
	return do_utimes_name((int)dfd, getname(filename), t ? tv : nullptr, 0);
}

static long sys_futimesat_time32(unsigned int dfd, user_ptr<const char> filename,
				 user_ptr<const struct old_timeval32> t)
{
	return do_compat_futimesat(dfd, filename, t);
}

static long sys_utimes_time32(user_ptr<const char> filename, user_ptr<const struct old_timeval32> t)
{
	return do_compat_futimesat((unsigned int)AT_FDCWD, filename, t);
}

struct old_utimbuf32 {
	s32 actime;
	s32 modtime;
};

static long sys_utime32(user_ptr<const char> filename, user_ptr<const struct old_utimbuf32> t)
{
	struct timespec64 tv[2];
	if (t) {
		struct old_utimbuf32 ub;
		if (copy_from_user(&ub, t, sizeof(ub)))
			return -EFAULT;
		tv[0].tv_sec = ub.actime;
		tv[0].tv_nsec = 0;
		tv[1].tv_sec = ub.modtime;
		tv[1].tv_nsec = 0;
	}
	return do_utimes_name(AT_FDCWD, getname(filename), t ? tv : nullptr, 0);
}

SYSCALL_ENTRY32(__ia32_sys_utimensat, sys_utimensat)
SYSCALL_ENTRY32(__ia32_sys_utimensat_time32, sys_utimensat_time32)
SYSCALL_ENTRY32(__ia32_sys_futimesat_time32, sys_futimesat_time32)
SYSCALL_ENTRY32(__ia32_sys_utimes_time32, sys_utimes_time32)
SYSCALL_ENTRY32(__ia32_sys_utime32, sys_utime32)
SYSCALL_ENTRY64(__x64_sys_utimensat, sys_utimensat)
SYSCALL_ENTRY64(__x64_sys_futimesat, sys_futimesat)
SYSCALL_ENTRY64(__x64_sys_utimes, sys_utimes)
SYSCALL_ENTRY64(__x64_sys_utime, sys_utime)
