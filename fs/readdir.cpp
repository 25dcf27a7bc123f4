/* Directory reading: iterate_dir and the getdents calls. */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/stat.h>
#include <quarn/string.h>
#include <quarn/sched.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/err.h>
#include "internal.h"

int iterate_dir(struct file *file, struct dir_context *ctx)
{
	struct inode *inode = file_inode(file);
	bool shared = false;
	int res = -ENOTDIR;
	if (file->f_op->iterate_shared)
		shared = true;
	else if (!file->f_op->iterate)
		goto out;
	if (shared)
		inode_lock_shared(inode);
	else
		inode_lock(inode);
	res = -ENOENT;
	if (!IS_DEADDIR(inode)) {
		ctx->pos = file->f_pos;
		if (shared)
			res = file->f_op->iterate_shared(file, ctx);
		else
			res = file->f_op->iterate(file, ctx);
		file->f_pos = ctx->pos;
		touch_atime(&file->f_path);
	}
	if (shared)
		inode_unlock_shared(inode);
	else
		inode_unlock(inode);
out:
	return res;
}

/* A name the file system hands out must not be empty, overlong or contain a slash. */
static int verify_dirent_name(const char *name, int len)
{
	if (len <= 0 || len >= PATH_MAX)
		return -EIO;
	if (memchr(name, '/', len))
		return -EIO;
	return 0;
}

struct getdents_callback64 {
	struct dir_context ctx;
	user_ptr<void> ucurrent; /* one of these two is used */
	char *kcurrent;
	int prev_reclen;
	int count;
	int error;
};

static bool put_bytes(struct getdents_callback64 *buf, long off, const void *src, size_t n)
{
	if (buf->kcurrent) {
		memcpy(buf->kcurrent + off, src, n);
		return true;
	}
	return !copy_to_user(buf->ucurrent + off, src, n);
}

static int filldir64(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
		     unsigned int d_type)
{
	struct getdents_callback64 *buf = container_of(ctx, struct getdents_callback64, ctx);
	int reclen = ALIGN(offsetof(struct quarn_dirent64, d_name) + namlen + 1, sizeof(u64));
	int prev_reclen;

	buf->error = verify_dirent_name(name, namlen);
	if (unlikely(buf->error))
		return buf->error;
	buf->error = -EINVAL; /* only used if we fail */
	if (reclen > buf->count)
		return -EINVAL;
	prev_reclen = buf->prev_reclen;
	if (prev_reclen && signal_pending(current))
		return -EINTR;
	/* The previous record's position is where this one starts. */
	if (prev_reclen) {
		s64 off = offset;
		if (!put_bytes(buf, -(long)prev_reclen + (long)offsetof(struct quarn_dirent64, d_off), &off,
			       sizeof(off)))
			goto efault;
	}
	{
		struct quarn_dirent64 head = {};
		head.d_ino = ino;
		head.d_off = 0;
		head.d_reclen = reclen;
		head.d_type = d_type;
		char nul = 0;
		if (!put_bytes(buf, 0, &head, offsetof(struct quarn_dirent64, d_name)) ||
		    !put_bytes(buf, offsetof(struct quarn_dirent64, d_name), name, namlen) ||
		    !put_bytes(buf, offsetof(struct quarn_dirent64, d_name) + namlen, &nul, 1))
			goto efault;
	}
	buf->prev_reclen = reclen;
	if (buf->kcurrent)
		buf->kcurrent += reclen;
	else
		buf->ucurrent = buf->ucurrent + reclen;
	buf->count -= reclen;
	return 0;
efault:
	buf->error = -EFAULT;
	return -EFAULT;
}

long do_getdents64(unsigned int fd, user_ptr<void> udirent, void *kdirent, unsigned int count)
{
	struct getdents_callback64 buf = {};
	buf.ctx.actor = filldir64;
	buf.ucurrent = udirent;
	buf.kcurrent = (char *)kdirent;
	buf.count = count;
	if (!kdirent && !access_ok(udirent, count))
		return -EFAULT;
	struct fd f = fdget_pos(fd);
	if (!f.file)
		return -EBADF;
	int error = iterate_dir(f.file, &buf.ctx);
	if (error >= 0)
		error = buf.error;
	if (buf.prev_reclen) {
		s64 d_off = buf.ctx.pos;
		if (put_bytes(&buf, -(long)buf.prev_reclen + (long)offsetof(struct quarn_dirent64, d_off),
			      &d_off, sizeof(d_off)))
			error = count - buf.count;
		else
			error = -EFAULT;
	}
	fdput_pos(f);
	return error;
}

long ksys_getdents64(unsigned int fd, struct quarn_dirent64 *dirent, unsigned int count)
{
	return do_getdents64(fd, nullptr, dirent, count);
}

static long sys_getdents64(unsigned int fd, user_ptr<void> dirent, unsigned int count)
{
	return do_getdents64(fd, dirent, nullptr, count);
}

/* The older 64-bit record: the type in the last byte of the record. */
struct getdents_callback {
	struct dir_context ctx;
	user_ptr<void> current_dir;
	int prev_reclen;
	int count;
	int error;
};

static int filldir(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
		   unsigned int d_type)
{
	struct getdents_callback *buf = container_of(ctx, struct getdents_callback, ctx);
	int reclen = ALIGN(18 + namlen + 2, sizeof(long));
	buf->error = verify_dirent_name(name, namlen);
	if (unlikely(buf->error))
		return buf->error;
	buf->error = -EINVAL;
	if (reclen > buf->count)
		return -EINVAL;
	if (buf->prev_reclen && signal_pending(current))
		return -EINTR;
	if (buf->prev_reclen) {
		u64 off = offset;
		if (copy_to_user(buf->current_dir - buf->prev_reclen + 8, &off, 8))
			goto efault;
	}
	{
		u64 d_ino = ino, zero = 0;
		u16 rl = reclen;
		u8 nul = 0, type = d_type;
		if (copy_to_user(buf->current_dir, &d_ino, 8) ||
		    copy_to_user(buf->current_dir + 8, &zero, 8) ||
		    copy_to_user(buf->current_dir + 16, &rl, 2) ||
		    copy_to_user(buf->current_dir + 18, name, namlen) ||
		    copy_to_user(buf->current_dir + 18 + namlen, &nul, 1) ||
		    copy_to_user(buf->current_dir + reclen - 1, &type, 1))
			goto efault;
	}
	buf->prev_reclen = reclen;
	buf->current_dir = buf->current_dir + reclen;
	buf->count -= reclen;
	return 0;
efault:
	buf->error = -EFAULT;
	return -EFAULT;
}

static long sys_getdents(unsigned int fd, user_ptr<void> dirent, unsigned int count)
{
	struct getdents_callback buf = {};
	buf.ctx.actor = filldir;
	buf.current_dir = dirent;
	buf.count = count;
	if (!access_ok(dirent, count))
		return -EFAULT;
	struct fd f = fdget_pos(fd);
	if (!f.file)
		return -EBADF;
	int error = iterate_dir(f.file, &buf.ctx);
	if (error >= 0)
		error = buf.error;
	if (buf.prev_reclen) {
		u64 d_off = buf.ctx.pos;
		if (copy_to_user(buf.current_dir - buf.prev_reclen + 8, &d_off, 8))
			error = -EFAULT;
		else
			error = count - buf.count;
	}
	fdput_pos(f);
	return error;
}

SYSCALL_ENTRY64(__x64_sys_getdents64, sys_getdents64)
SYSCALL_ENTRY32(__ia32_sys_getdents64, sys_getdents64)
SYSCALL_ENTRY64(__x64_sys_getdents, sys_getdents)

/* --- the 32-bit records ------------------------------------------------------------------------ */

/* 32-bit getdents record: ino, off (32 bits each), reclen, name, NUL, type in the last byte. */
struct compat_getdents_callback {
	struct dir_context ctx;
	user_ptr<u8> current_dir;
	user_ptr<u8> previous; /* the last record written; null before the first */
	int count;
	int error;
};

static int compat_filldir(struct dir_context *ctx, const char *name, int namlen, loff_t offset,
			  u64 ino, unsigned int d_type)
{
	struct compat_getdents_callback *buf = container_of(ctx, struct compat_getdents_callback, ctx);
	int reclen = (namlen + 15) & ~3;
	buf->error = -EINVAL; /* the buffer is full */
	if (reclen > buf->count)
		return -EINVAL;
	u32 d_ino = (u32)ino;
	if (d_ino != ino) {
		buf->error = -EOVERFLOW;
		return -EOVERFLOW;
	}
	if (buf->previous) {
		if (signal_pending(current))
			return -EINTR;
		u32 off = (u32)offset;
		if (copy_to_user(buf->previous + 4, &off, 4))
			goto efault;
	}
	{
		u16 rl = (u16)reclen;
		u8 nul = 0, type = (u8)d_type;
		if (copy_to_user(buf->current_dir, &d_ino, 4) ||
		    copy_to_user(buf->current_dir + 8, &rl, 2) ||
		    copy_to_user(buf->current_dir + 10, name, namlen) ||
		    copy_to_user(buf->current_dir + 10 + namlen, &nul, 1) ||
		    copy_to_user(buf->current_dir + (reclen - 1), &type, 1))
			goto efault;
	}
	buf->previous = buf->current_dir;
	buf->current_dir = buf->current_dir + reclen;
	buf->count -= reclen;
	return 0;
efault:
	buf->error = -EFAULT;
	return -EFAULT;
}

static long compat_sys_getdents(unsigned int fd, user_ptr<u8> dirent, unsigned int count)
{
	if (!access_ok(dirent, count))
		return -EFAULT;
	struct compat_getdents_callback buf = {};
	buf.ctx.actor = compat_filldir;
	buf.current_dir = dirent;
	buf.count = (int)count;
	struct fd f = fdget_pos(fd);
	if (!f.file)
		return -EBADF;
	int error = iterate_dir(f.file, &buf.ctx);
	if (error >= 0)
		error = buf.error;
	if (buf.previous) {
		u32 d_off = (u32)buf.ctx.pos;
		if (copy_to_user(buf.previous + 4, &d_off, 4))
			error = -EFAULT;
		else
			error = (int)count - buf.count;
	}
	fdput_pos(f);
	return error;
}

/* The oldest call: one entry per call, in a 32-bit record. */
struct compat_readdir_callback {
	struct dir_context ctx;
	user_ptr<u8> dirent;
	int result;
};

static int compat_fillonedir(struct dir_context *ctx, const char *name, int namlen, loff_t offset,
			     u64 ino, unsigned int d_type)
{
	struct compat_readdir_callback *buf = container_of(ctx, struct compat_readdir_callback, ctx);
	if (buf->result)
		return -EINVAL;
	buf->result = verify_dirent_name(name, namlen);
	if (buf->result < 0)
		return buf->result;
	u32 d_ino = (u32)ino;
	if (d_ino != ino) {
		buf->result = -EOVERFLOW;
		return -EOVERFLOW;
	}
	buf->result = 1;
	if (!access_ok(buf->dirent, 10 + (unsigned long)namlen + 1))
		goto efault;
	{
		u32 off = (u32)offset;
		u16 nl = (u16)namlen;
		u8 nul = 0;
		if (copy_to_user(buf->dirent, &d_ino, 4) || copy_to_user(buf->dirent + 4, &off, 4) ||
		    copy_to_user(buf->dirent + 8, &nl, 2) ||
		    copy_to_user(buf->dirent + 10, name, namlen) ||
		    copy_to_user(buf->dirent + 10 + namlen, &nul, 1))
			goto efault;
	}
	return 0;
efault:
	buf->result = -EFAULT;
	return -EFAULT;
}

static long compat_sys_old_readdir(unsigned int fd, user_ptr<u8> dirent, unsigned int count)
{
	struct fd f = fdget_pos(fd);
	if (!f.file)
		return -EBADF;
	struct compat_readdir_callback buf = {};
	buf.ctx.actor = compat_fillonedir;
	buf.dirent = dirent;
	int error = iterate_dir(f.file, &buf.ctx);
	if (buf.result)
		error = buf.result;
	fdput_pos(f);
	return error;
}

SYSCALL_ENTRY32(__ia32_compat_sys_getdents, compat_sys_getdents)
SYSCALL_ENTRY32(__ia32_compat_sys_old_readdir, compat_sys_old_readdir)
