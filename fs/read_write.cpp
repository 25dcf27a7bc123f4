/*
 * Reading, writing and seeking: the descriptor calls, their positional and vectored forms,
 * and the kernel's own reads and writes through kernel vectors.
 *
 * Calls that use the file position work on a copy and store it back only after a
 * non-negative result; positional calls never touch f_pos.
 */
#include <quarn/fsnotify.h>
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/uio.h>
#include <quarn/sched.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/err.h>
#include <quarn/slab.h>
#include "internal.h"

void init_sync_kiocb(struct kiocb *kiocb, struct file *filp)
{
	int flags = 0;
	if (filp->f_flags & O_APPEND)
		flags |= KI_APPEND;
	if (filp->f_flags & O_DIRECT_IO)
		flags |= KI_DIRECT;
	if (filp->f_flags & O_DSYNC)
		flags |= KI_DSYNC;
	if (filp->f_flags & O_FULL_SYNC)
		flags |= KI_SYNC;
	*kiocb = (struct kiocb){};
	kiocb->ki_filp = filp;
	kiocb->ki_flags = flags;
}

/* --- seeking ----------------------------------------------------------------------------------- */

loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize)
{
	if (offset < 0 && !(file->f_mode & FM_UNSIGNED_OFFSET))
		return -EINVAL;
	if (offset > maxsize)
		return -EINVAL;
	if (offset != file->f_pos) {
		file->f_pos = offset;
		file->f_version = 0;
	}
	return offset;
}

loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize,
				loff_t eof)
{
	switch (whence) {
	case SEEK_END:
		offset += eof;
		break;
	case SEEK_CUR:
		if (offset == 0)
			return file->f_pos;
		spin_lock(&file->f_lock);
		offset = vfs_setpos(file, file->f_pos + offset, maxsize);
		spin_unlock(&file->f_lock);
		return offset;
	case SEEK_DATA:
		if ((unsigned long long)offset >= (unsigned long long)eof)
			return -ENXIO;
		break;
	case SEEK_HOLE:
		if ((unsigned long long)offset >= (unsigned long long)eof)
			return -ENXIO;
		offset = eof;
		break;
	}
	return vfs_setpos(file, offset, maxsize);
}

loff_t generic_file_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file->f_mapping->host;
	return generic_file_llseek_size(file, offset, whence, inode->i_sb->s_maxbytes,
					i_size_read(inode));
}

loff_t no_llseek(struct file *, loff_t, int)
{
	return -ESPIPE;
}

loff_t noop_llseek(struct file *file, loff_t, int)
{
	return file->f_pos;
}

loff_t default_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file_inode(file);
	loff_t retval;
	inode_lock(inode);
	switch (whence) {
	case SEEK_END:
		offset += i_size_read(inode);
		break;
	case SEEK_CUR:
		if (offset == 0) {
			retval = file->f_pos;
			goto out;
		}
		offset += file->f_pos;
		break;
	case SEEK_DATA:
		if (offset >= inode->i_size) {
			retval = -ENXIO;
			goto out;
		}
		break;
	case SEEK_HOLE:
		if (offset >= inode->i_size) {
			retval = -ENXIO;
			goto out;
		}
		offset = inode->i_size;
		break;
	}
	retval = -EINVAL;
	if (offset >= 0 || (file->f_mode & FM_UNSIGNED_OFFSET)) {
		if (offset != file->f_pos) {
			file->f_pos = offset;
			file->f_version = 0;
		}
		retval = offset;
	}
out:
	inode_unlock(inode);
	return retval;
}

loff_t vfs_llseek(struct file *file, loff_t offset, int whence)
{
	loff_t (*fn)(struct file *, loff_t, int) = no_llseek;
	if (file->f_mode & FM_LSEEK) {
		if (file->f_op->llseek)
			fn = file->f_op->llseek;
	}
	return fn(file, offset, whence);
}

loff_t ksys_lseek(unsigned int fd, loff_t offset, unsigned int whence)
{
	struct fd f = fdget_pos(fd);
	if (!f.file)
		return -EBADF;
	loff_t retval = -EINVAL;
	if (whence <= SEEK_MAX) {
		loff_t res = vfs_llseek(f.file, offset, whence);
		retval = res;
	}
	fdput_pos(f);
	return retval;
}

static long sys_lseek(unsigned int fd, long offset, unsigned int whence)
{
	return ksys_lseek(fd, offset, whence);
}

static long compat_sys_lseek(unsigned int fd, s32 offset, unsigned int whence)
{
	return ksys_lseek(fd, offset, whence);
}

/* _llseek: the 64-bit offset from two halves, the result stored through a pointer. */
static long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low,
		       user_ptr<loff_t> result, unsigned int whence)
{
	struct fd f = fdget_pos(fd);
	if (!f.file)
		return -EBADF;
	long retval = -EINVAL;
	if (whence <= SEEK_MAX) {
		loff_t offset = vfs_llseek(f.file, ((loff_t)offset_high << 32) | (u32)offset_low, whence);
		retval = (int)offset;
		if (offset >= 0) {
			retval = -EFAULT;
			if (!copy_to_user(result, &offset, sizeof(offset)))
				retval = 0;
		}
	}
	fdput_pos(f);
	return retval;
}

SYSCALL_ENTRY64(__x64_sys_lseek, sys_lseek)
SYSCALL_ENTRY32(__ia32_compat_sys_lseek, compat_sys_lseek)
SYSCALL_ENTRY32(__ia32_sys_llseek, sys_llseek)

/* --- checks ------------------------------------------------------------------------------------ */

int rw_verify_area(int, struct file *file, const loff_t *ppos, size_t count)
{
	if (unlikely((ssize_t)count < 0))
		return -EINVAL;
	if (ppos) {
		loff_t pos = *ppos;
		if (unlikely(pos < 0)) {
			if (!(file->f_mode & FM_UNSIGNED_OFFSET))
				return -EINVAL;
			if (count >= (size_t)-pos)
				return -EOVERFLOW;
		} else if (unlikely((loff_t)(pos + count) < 0)) {
			if (!(file->f_mode & FM_UNSIGNED_OFFSET))
				return -EINVAL;
		}
	}
	return 0;
}

static loff_t *file_ppos(struct file *file)
{
	return file->f_mode & FM_STREAM ? nullptr : &file->f_pos;
}

/* Applies a call's RW_CALL_* flags to its control block: 0, or -EOPNOTSUPP before any change. */
int kiocb_set_rw_flags(struct kiocb *ki, int flags)
{
	if (unlikely(flags & ~RW_CALL_ALL))
		return -EOPNOTSUPP;
	if (flags & RW_CALL_NOWAIT) {
		if (!(ki->ki_filp->f_mode & FM_NOWAIT))
			return -EOPNOTSUPP;
		ki->ki_flags |= KI_NOWAIT;
	}
	if (flags & RW_CALL_HIPRI)
		ki->ki_flags |= KI_HIPRI;
	if (flags & RW_CALL_DSYNC)
		ki->ki_flags |= KI_DSYNC;
	if (flags & RW_CALL_SYNC)
		ki->ki_flags |= KI_DSYNC | KI_SYNC;
	if (flags & RW_CALL_APPEND)
		ki->ki_flags |= KI_APPEND;
	return 0;
}

/* --- the paths through iterators ------------------------------------------------------------- */

static ssize_t call_read_iter(struct file *file, struct iov_iter *iter, loff_t *ppos, int flags)
{
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, file);
	int err = kiocb_set_rw_flags(&kiocb, flags);
	if (unlikely(err))
		return err;
	kiocb.ki_pos = ppos ? *ppos : 0;
	ssize_t ret = file->f_op->read_iter(&kiocb, iter);
	if (ppos)
		*ppos = kiocb.ki_pos;
	return ret;
}

static ssize_t call_write_iter(struct file *file, struct iov_iter *iter, loff_t *ppos, int flags)
{
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, file);
	int err = kiocb_set_rw_flags(&kiocb, flags);
	if (unlikely(err))
		return err;
	kiocb.ki_pos = ppos ? *ppos : 0;
	ssize_t ret = file->f_op->write_iter(&kiocb, iter);
	if (ppos)
		*ppos = kiocb.ki_pos;
	return ret;
}

ssize_t vfs_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *pos)
{
	if (!(file->f_mode & FM_READ))
		return -EBADF;
	if (!(file->f_mode & FM_CAN_READ))
		return -EINVAL;
	if (unlikely(!access_ok(buf, count)))
		return -EFAULT;
	ssize_t ret = rw_verify_area(READ, file, pos, count);
	if (ret)
		return ret;
	if (count > MAX_RW_COUNT)
		count = MAX_RW_COUNT;
	if (file->f_op->read) {
		ret = file->f_op->read(file, buf, count, pos);
	} else {
		struct iovec iov = { buf, count };
		struct iov_iter iter;
		iov_iter_init(&iter, READ, &iov, 1, count);
		ret = call_read_iter(file, &iter, pos, 0);
	}
	if (ret > 0)
		fsnotify_access(file);
	return ret;
}

ssize_t vfs_write(struct file *file, user_ptr<const char> buf, size_t count, loff_t *pos)
{
	if (!(file->f_mode & FM_WRITE))
		return -EBADF;
	if (!(file->f_mode & FM_CAN_WRITE))
		return -EINVAL;
	if (unlikely(!access_ok(buf, count)))
		return -EFAULT;
	ssize_t ret = rw_verify_area(WRITE, file, pos, count);
	if (ret)
		return ret;
	if (count > MAX_RW_COUNT)
		count = MAX_RW_COUNT;
	if (file->f_op->write) {
		ret = file->f_op->write(file, buf, count, pos);
	} else {
		struct iovec iov = { user_ptr<void>(buf.addr()), count };
		struct iov_iter iter;
		iov_iter_init(&iter, WRITE, &iov, 1, count);
		ret = call_write_iter(file, &iter, pos, 0);
	}
	if (ret > 0)
		fsnotify_modify(file);
	return ret;
}

ssize_t kernel_read(struct file *file, void *buf, size_t count, loff_t *pos)
{
	if (!(file->f_mode & FM_READ))
		return -EBADF;
	if (!(file->f_mode & FM_CAN_READ))
		return -EINVAL;
	ssize_t ret = rw_verify_area(READ, file, pos, count);
	if (ret)
		return ret;
	if (!file->f_op->read_iter)
		return -EINVAL;
	if (count > MAX_RW_COUNT)
		count = MAX_RW_COUNT;
	struct kvec iov = { buf, count };
	struct iov_iter iter;
	iov_iter_kvec(&iter, READ, &iov, 1, count);
	return call_read_iter(file, &iter, pos, 0);
}

ssize_t kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos)
{
	if (!(file->f_mode & FM_WRITE))
		return -EBADF;
	if (!(file->f_mode & FM_CAN_WRITE))
		return -EINVAL;
	ssize_t ret = rw_verify_area(WRITE, file, pos, count);
	if (ret)
		return ret;
	if (!file->f_op->write_iter)
		return -EINVAL;
	if (count > MAX_RW_COUNT)
		count = MAX_RW_COUNT;
	struct kvec iov = { (void *)buf, count };
	struct iov_iter iter;
	iov_iter_kvec(&iter, WRITE, &iov, 1, count);
	return call_write_iter(file, &iter, pos, 0);
}

/* One vectored transfer through read_iter/write_iter, or segment by segment otherwise. */
ssize_t do_iter_rw(struct file *file, int type, struct iov_iter *iter, loff_t *ppos, int flags)
{
	size_t tot_len = iov_iter_count(iter);
	if (!tot_len)
		return 0;
	ssize_t ret = rw_verify_area(type, file, ppos, tot_len);
	if (ret < 0)
		return ret;
	if (type == READ ? file->f_op->read_iter != nullptr : file->f_op->write_iter != nullptr)
		return type == READ ? call_read_iter(file, iter, ppos, flags)
				    : call_write_iter(file, iter, ppos, flags);
	if (!iter_is_iovec(iter))
		return -EINVAL;
	/* The plain slots know no per-call flags but the polling hint. */
	if (flags & ~RW_CALL_HIPRI)
		return -EOPNOTSUPP;
	ret = 0;
	while (iov_iter_count(iter)) {
		struct iovec iovec = { iter->iov->iov_base + iter->iov_offset,
				       iov_iter_single_seg_count(iter) };
		ssize_t nr;
		if (type == READ)
			nr = file->f_op->read(file, user_ptr<char>(iovec.iov_base.addr()), iovec.iov_len, ppos);
		else
			nr = file->f_op->write(file, user_ptr<const char>(iovec.iov_base.addr()),
					       iovec.iov_len, ppos);
		if (nr < 0) {
			if (!ret)
				ret = nr;
			break;
		}
		ret += nr;
		if ((size_t)nr != iovec.iov_len)
			break;
		iov_iter_advance(iter, nr);
	}
	return ret;
}

ssize_t vfs_iter_read(struct file *file, struct iov_iter *iter, loff_t *ppos, int flags)
{
	if (!file->f_op->read_iter)
		return -EINVAL;
	if (!(file->f_mode & FM_READ))
		return -EBADF;
	if (!(file->f_mode & FM_CAN_READ))
		return -EINVAL;
	return do_iter_rw(file, READ, iter, ppos, flags);
}

ssize_t vfs_iter_write(struct file *file, struct iov_iter *iter, loff_t *ppos, int flags)
{
	if (!file->f_op->write_iter)
		return -EINVAL;
	if (!(file->f_mode & FM_WRITE))
		return -EBADF;
	if (!(file->f_mode & FM_CAN_WRITE))
		return -EINVAL;
	return do_iter_rw(file, WRITE, iter, ppos, flags);
}

/* --- the descriptor calls ---------------------------------------------------------------------- */

/* Runs io(file, ppos) on a descriptor at the file's own position, which it then moves on. */
template <typename Io>
static ssize_t fd_io_at_f_pos(unsigned int fd, Io io)
{
	struct fd f = fdget_pos(fd);
	if (!f.file)
		return -EBADF;
	loff_t pos, *ppos = file_ppos(f.file);
	if (ppos) {
		pos = *ppos;
		ppos = &pos;
	}
	ssize_t ret = io(f.file, ppos);
	if (ret >= 0 && ppos)
		f.file->f_pos = pos;
	fdput_pos(f);
	return ret;
}

/* Runs io(file, &pos) on a descriptor at a given position, where its mode allows (FM_PREAD...). */
template <typename Io>
static ssize_t fd_io_at(unsigned int fd, loff_t pos, fmode_t mode, Io io)
{
	if (pos < 0)
		return -EINVAL;
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	ssize_t ret = -ESPIPE;
	if (f.file->f_mode & mode)
		ret = io(f.file, &pos);
	fdput(f);
	return ret;
}

static ssize_t do_read(unsigned int fd, user_ptr<char> ubuf, char *kbuf, size_t count)
{
	return fd_io_at_f_pos(fd, [&](struct file *file, loff_t *ppos) {
		return kbuf ? kernel_read(file, kbuf, count, ppos) : vfs_read(file, ubuf, count, ppos);
	});
}

static ssize_t do_write(unsigned int fd, user_ptr<const char> ubuf, const char *kbuf, size_t count)
{
	return fd_io_at_f_pos(fd, [&](struct file *file, loff_t *ppos) {
		return kbuf ? kernel_write(file, kbuf, count, ppos) : vfs_write(file, ubuf, count, ppos);
	});
}

ssize_t ksys_read(unsigned int fd, char *buf, size_t count)
{
	return do_read(fd, nullptr, buf, count);
}

ssize_t ksys_write(unsigned int fd, const char *buf, size_t count)
{
	return do_write(fd, nullptr, buf, count);
}

static long sys_read(unsigned int fd, user_ptr<char> buf, size_t count)
{
	return do_read(fd, buf, nullptr, count);
}

static long sys_write(unsigned int fd, user_ptr<const char> buf, size_t count)
{
	return do_write(fd, buf, nullptr, count);
}

static ssize_t do_pread(unsigned int fd, user_ptr<char> ubuf, char *kbuf, size_t count, loff_t pos)
{
	return fd_io_at(fd, pos, FM_PREAD, [&](struct file *file, loff_t *ppos) {
		return kbuf ? kernel_read(file, kbuf, count, ppos) : vfs_read(file, ubuf, count, ppos);
	});
}

static ssize_t do_pwrite(unsigned int fd, user_ptr<const char> ubuf, const char *kbuf, size_t count,
			 loff_t pos)
{
	return fd_io_at(fd, pos, FM_PWRITE, [&](struct file *file, loff_t *ppos) {
		return kbuf ? kernel_write(file, kbuf, count, ppos) : vfs_write(file, ubuf, count, ppos);
	});
}

ssize_t ksys_pread64(unsigned int fd, char *buf, size_t count, loff_t pos)
{
	return do_pread(fd, nullptr, buf, count, pos);
}

ssize_t ksys_pwrite64(unsigned int fd, const char *buf, size_t count, loff_t pos)
{
	return do_pwrite(fd, nullptr, buf, count, pos);
}

static long sys_pread64(unsigned int fd, user_ptr<char> buf, size_t count, loff_t pos)
{
	return do_pread(fd, buf, nullptr, count, pos);
}

static long sys_pwrite64(unsigned int fd, user_ptr<const char> buf, size_t count, loff_t pos)
{
	return do_pwrite(fd, buf, nullptr, count, pos);
}

/* The 32-bit calls pass the 64-bit position in two registers. */
static long ia32_pread64(unsigned int fd, user_ptr<char> buf, u32 count, u32 poslo, u32 poshi)
{
	return do_pread(fd, buf, nullptr, count, ((loff_t)poshi << 32) | poslo);
}

static long ia32_pwrite64(unsigned int fd, user_ptr<const char> buf, u32 count, u32 poslo, u32 poshi)
{
	return do_pwrite(fd, buf, nullptr, count, ((loff_t)poshi << 32) | poslo);
}

SYSCALL_ENTRY64(__x64_sys_read, sys_read)
SYSCALL_ENTRY32(__ia32_sys_read, sys_read)
SYSCALL_ENTRY64(__x64_sys_write, sys_write)
SYSCALL_ENTRY32(__ia32_sys_write, sys_write)
SYSCALL_ENTRY64(__x64_sys_pread64, sys_pread64)
SYSCALL_ENTRY32(__ia32_compat_sys_x86_pread, ia32_pread64)
SYSCALL_ENTRY64(__x64_sys_pwrite64, sys_pwrite64)
SYSCALL_ENTRY32(__ia32_compat_sys_x86_pwrite, ia32_pwrite64)

/* --- vectored I/O ------------------------------------------------------------------------------ */

/* Vectored I/O on an open file: type is READ or WRITE. */
static ssize_t vfs_iov_rw(struct file *file, int type, user_ptr<const struct iovec> vec,
			  unsigned long vlen, loff_t *pos, int flags)
{
	struct iovec iovstack[UIO_FASTIOV];
	struct iovec *iov = iovstack;
	struct iov_iter iter;
	ssize_t ret = import_iovec(type, vec, vlen, UIO_FASTIOV, &iov, &iter);
	if (ret >= 0) {
		if (!(file->f_mode & (type == READ ? FM_READ : FM_WRITE)))
			ret = -EBADF;
		else if (!(file->f_mode & (type == READ ? FM_CAN_READ : FM_CAN_WRITE)))
			ret = -EINVAL;
		else
			ret = do_iter_rw(file, type, &iter, pos, flags);
		kfree(iov);
	}
	return ret;
}

static long do_readv(unsigned long fd, user_ptr<const struct iovec> vec, unsigned long vlen, int flags)
{
	return fd_io_at_f_pos(fd, [&](struct file *file, loff_t *ppos) {
		return vfs_iov_rw(file, READ, vec, vlen, ppos, flags);
	});
}

static long do_writev(unsigned long fd, user_ptr<const struct iovec> vec, unsigned long vlen, int flags)
{
	return fd_io_at_f_pos(fd, [&](struct file *file, loff_t *ppos) {
		return vfs_iov_rw(file, WRITE, vec, vlen, ppos, flags);
	});
}

static long do_preadv(unsigned long fd, user_ptr<const struct iovec> vec, unsigned long vlen,
		      loff_t pos, int flags)
{
	return fd_io_at(fd, pos, FM_PREAD, [&](struct file *file, loff_t *ppos) {
		return vfs_iov_rw(file, READ, vec, vlen, ppos, flags);
	});
}

static long do_pwritev(unsigned long fd, user_ptr<const struct iovec> vec, unsigned long vlen,
		       loff_t pos, int flags)
{
	return fd_io_at(fd, pos, FM_PWRITE, [&](struct file *file, loff_t *ppos) {
		return vfs_iov_rw(file, WRITE, vec, vlen, ppos, flags);
	});
}

static long sys_readv(unsigned long fd, user_ptr<const struct iovec> vec, unsigned long vlen)
{
	return do_readv(fd, vec, vlen, 0);
}

static long sys_writev(unsigned long fd, user_ptr<const struct iovec> vec, unsigned long vlen)
{
	return do_writev(fd, vec, vlen, 0);
}

static inline loff_t pos_from_hilo(unsigned long high, unsigned long low)
{
	return (((u64)high << 32) << 32) | low;
}

static long sys_preadv(unsigned long fd, user_ptr<const struct iovec> vec, unsigned long vlen,
		       unsigned long pos_l, unsigned long pos_h)
{
	return do_preadv(fd, vec, vlen, pos_from_hilo(pos_h, pos_l), 0);
}

static long sys_pwritev(unsigned long fd, user_ptr<const struct iovec> vec, unsigned long vlen,
			unsigned long pos_l, unsigned long pos_h)
{
	return do_pwritev(fd, vec, vlen, pos_from_hilo(pos_h, pos_l), 0);
}

static long sys_preadv2(unsigned long fd, user_ptr<const struct iovec> vec, unsigned long vlen,
			unsigned long pos_l, unsigned long pos_h, int flags)
{
	loff_t pos = pos_from_hilo(pos_h, pos_l);
	if (pos == -1)
		return do_readv(fd, vec, vlen, flags);
	return do_preadv(fd, vec, vlen, pos, flags);
}

static long sys_pwritev2(unsigned long fd, user_ptr<const struct iovec> vec, unsigned long vlen,
			 unsigned long pos_l, unsigned long pos_h, int flags)
{
	loff_t pos = pos_from_hilo(pos_h, pos_l);
	if (pos == -1)
		return do_writev(fd, vec, vlen, flags);
	return do_pwritev(fd, vec, vlen, pos, flags);
}

SYSCALL_ENTRY64(__x64_sys_readv, sys_readv)
SYSCALL_ENTRY64(__x64_sys_writev, sys_writev)
SYSCALL_ENTRY64(__x64_sys_preadv, sys_preadv)
SYSCALL_ENTRY64(__x64_sys_pwritev, sys_pwritev)
SYSCALL_ENTRY64(__x64_sys_preadv2, sys_preadv2)
SYSCALL_ENTRY64(__x64_sys_pwritev2, sys_pwritev2)

/* --- the 32-bit callers' vectors --------------------------------------------------------------- */

static ssize_t compat_iov_rw(struct file *file, int type, user_ptr<const struct compat_iovec> vec,
			     unsigned long vlen, loff_t *pos, int flags)
{
	struct iovec iovstack[UIO_FASTIOV];
	struct iovec *iov = iovstack;
	struct iov_iter iter;
	ssize_t ret = compat_import_iovec(type, vec, (unsigned int)vlen, UIO_FASTIOV, &iov, &iter);
	if (ret >= 0) {
		if (!(file->f_mode & (type == READ ? FM_READ : FM_WRITE)))
			ret = -EBADF;
		else if (!(file->f_mode & (type == READ ? FM_CAN_READ : FM_CAN_WRITE)))
			ret = -EINVAL;
		else
			ret = do_iter_rw(file, type, &iter, pos, flags);
		kfree(iov);
	}
	return ret;
}

static long do_compat_rwv(int type, unsigned long fd, user_ptr<const struct compat_iovec> vec,
			  unsigned long vlen, int flags)
{
	return fd_io_at_f_pos(fd, [&](struct file *file, loff_t *ppos) {
		return compat_iov_rw(file, type, vec, vlen, ppos, flags);
	});
}

static long do_compat_prwv64(int type, unsigned long fd, user_ptr<const struct compat_iovec> vec,
			     unsigned long vlen, loff_t pos, int flags)
{
	return fd_io_at(fd, pos, type == READ ? FM_PREAD : FM_PWRITE, [&](struct file *file, loff_t *ppos) {
		return compat_iov_rw(file, type, vec, vlen, ppos, flags);
	});
}

static long compat_sys_readv(u32 fd, user_ptr<const struct compat_iovec> vec, u32 vlen)
{
	return do_compat_rwv(READ, fd, vec, vlen, 0);
}

static long compat_sys_writev(u32 fd, user_ptr<const struct compat_iovec> vec, u32 vlen)
{
	return do_compat_rwv(WRITE, fd, vec, vlen, 0);
}

static long compat_sys_preadv(u32 fd, user_ptr<const struct compat_iovec> vec, u32 vlen,
			      u32 pos_low, u32 pos_high)
{
	return do_compat_prwv64(READ, fd, vec, vlen, (loff_t)(((u64)pos_high << 32) | pos_low), 0);
}

static long compat_sys_pwritev(u32 fd, user_ptr<const struct compat_iovec> vec, u32 vlen,
			       u32 pos_low, u32 pos_high)
{
	return do_compat_prwv64(WRITE, fd, vec, vlen, (loff_t)(((u64)pos_high << 32) | pos_low), 0);
}

static long compat_sys_preadv2(u32 fd, user_ptr<const struct compat_iovec> vec, u32 vlen,
			       u32 pos_low, u32 pos_high, int flags)
{
	if (pos_low == ~0U && pos_high == ~0U)
		return do_compat_rwv(READ, fd, vec, vlen, flags);
	return do_compat_prwv64(READ, fd, vec, vlen, (loff_t)(((u64)pos_high << 32) | pos_low), flags);
}

static long compat_sys_pwritev2(u32 fd, user_ptr<const struct compat_iovec> vec, u32 vlen,
				u32 pos_low, u32 pos_high, int flags)
{
	if (pos_low == ~0U && pos_high == ~0U)
		return do_compat_rwv(WRITE, fd, vec, vlen, flags);
	return do_compat_prwv64(WRITE, fd, vec, vlen, (loff_t)(((u64)pos_high << 32) | pos_low), flags);
}

/* x32 passes the position whole. */
static long compat_sys_preadv64(unsigned long fd, user_ptr<const struct compat_iovec> vec,
				unsigned long vlen, loff_t pos)
{
	return do_compat_prwv64(READ, fd, vec, vlen, pos, 0);
}

static long compat_sys_pwritev64(unsigned long fd, user_ptr<const struct compat_iovec> vec,
				 unsigned long vlen, loff_t pos)
{
	return do_compat_prwv64(WRITE, fd, vec, vlen, pos, 0);
}

static long compat_sys_preadv64v2(unsigned long fd, user_ptr<const struct compat_iovec> vec,
				  unsigned long vlen, loff_t pos, int flags)
{
	if (pos == -1)
		return do_compat_rwv(READ, fd, vec, vlen, flags);
	return do_compat_prwv64(READ, fd, vec, vlen, pos, flags);
}

static long compat_sys_pwritev64v2(unsigned long fd, user_ptr<const struct compat_iovec> vec,
				   unsigned long vlen, loff_t pos, int flags)
{
	if (pos == -1)
		return do_compat_rwv(WRITE, fd, vec, vlen, flags);
	return do_compat_prwv64(WRITE, fd, vec, vlen, pos, flags);
}

static long x32_compat_sys_readv(unsigned long fd, user_ptr<const struct compat_iovec> vec,
				 unsigned long vlen)
{
	return do_compat_rwv(READ, fd, vec, vlen, 0);
}

static long x32_compat_sys_writev(unsigned long fd, user_ptr<const struct compat_iovec> vec,
				  unsigned long vlen)
{
	return do_compat_rwv(WRITE, fd, vec, vlen, 0);
}

SYSCALL_ENTRY32(__ia32_compat_sys_readv, compat_sys_readv)
SYSCALL_ENTRY32(__ia32_compat_sys_writev, compat_sys_writev)
SYSCALL_ENTRY32(__ia32_compat_sys_preadv, compat_sys_preadv)
SYSCALL_ENTRY32(__ia32_compat_sys_pwritev, compat_sys_pwritev)
SYSCALL_ENTRY32(__ia32_compat_sys_preadv2, compat_sys_preadv2)
SYSCALL_ENTRY32(__ia32_compat_sys_pwritev2, compat_sys_pwritev2)
SYSCALL_ENTRY64(__x32_compat_sys_readv, x32_compat_sys_readv)
SYSCALL_ENTRY64(__x32_compat_sys_writev, x32_compat_sys_writev)
SYSCALL_ENTRY64(__x32_compat_sys_preadv64, compat_sys_preadv64)
SYSCALL_ENTRY64(__x32_compat_sys_pwritev64, compat_sys_pwritev64)
SYSCALL_ENTRY64(__x32_compat_sys_preadv64v2, compat_sys_preadv64v2)
SYSCALL_ENTRY64(__x32_compat_sys_pwritev64v2, compat_sys_pwritev64v2)
