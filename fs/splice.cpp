/*
 * Splice: moving data between files and pipes without a trip through user memory (splice, tee,
 * vmsplice), the direct file-to-file copy that sendfile and copy_file_range use, and the buffer
 * operation tables of the pages put into pipes.
 *
 * A file's data enters a pipe as freshly filled pages and leaves it through the file's write
 * path; pipes hand buffers to each other by reference. Lock order: the input pipe's mutex
 * before the output pipe's (pipe_double_lock orders two pipes by address).
 */
#include <quarn/kernel.h>
#include <quarn/pipe_fs_i.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/mm.h>
#include <quarn/gfp.h>
#include <quarn/page-flags.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/uio.h>
#include <quarn/slab.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/splice.h>
#include <quarn/pagemap.h>
#include <quarn/swap.h>
#include <quarn/poll.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>

/*
 * A page-cache page in a pipe is the file's own page, shared and not copied: a write to the
 * file before the pipe is read shows in what the reader gets. A page that is not up to date was
 * either truncated away from its file (a clean end of the data) or failed to read.
 */
static int page_cache_pipe_buf_confirm(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	struct page *page = buf->page;

	if (PageUptodate(page))
		return 0;
	lock_page(page);
	int err = 0;
	if (!page->mapping)
		err = -ENODATA;
	else if (!PageUptodate(page))
		err = -EIO;
	unlock_page(page);
	return err;
}

static void page_cache_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	put_page(buf->page);
	buf->flags &= ~PBUF_STOLEN;
}

/*
 * Takes the page away from its file for the consumer: out of the mapping, locked. 1 when that
 * cannot be done (the page left its mapping already, or holds private data that stays).
 */
static int page_cache_pipe_buf_steal(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	struct page *page = buf->page;
	/* A piece of a huge page cannot leave its file alone. */
	if (PageCompound(page))
		return 1;
	lock_page(page);
	struct address_space *mapping = page->mapping;
	if (mapping) {
		WARN_ON(!PageUptodate(page));
		wait_on_page_writeback(page);
		if (remove_mapping(mapping, page)) {
			buf->flags |= PBUF_STOLEN;
			return 0;
		}
	}
	unlock_page(page);
	return 1;
}

const struct pipe_buf_operations page_cache_pipe_buf_ops = {
	.confirm = page_cache_pipe_buf_confirm,
	.release = page_cache_pipe_buf_release,
	.steal = page_cache_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

const struct pipe_buf_operations default_pipe_buf_ops = {
	.confirm = generic_pipe_buf_confirm,
	.release = generic_pipe_buf_release,
	.steal = generic_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

/* --- helpers of both directions ------------------------------------------------------------ */

static void wakeup_pipe_readers(struct pipe_inode_info *pipe)
{
	wake_up_interruptible_sync_poll(&pipe->wait, POLLIN | POLLRDNORM);
}

static void wakeup_pipe_writers(struct pipe_inode_info *pipe)
{
	wake_up_interruptible_sync_poll(&pipe->wait, POLLOUT | POLLWRNORM);
}

/*
 * Waits until the pipe has a free slot. 0 when there is one; -EPIPE (with SIGPIPE) without
 * readers, -EAGAIN for a non-blocking call, -ERESTARTSYS on a signal. Caller holds the pipe.
 */
static int wait_for_space(struct pipe_inode_info *pipe, unsigned int flags)
{
	for (;;) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			return -EPIPE;
		}
		if (pipe->nrbufs < pipe->buffers)
			return 0;
		if (flags & SPLICE_F_NONBLOCK)
			return -EAGAIN;
		if (signal_pending(current))
			return -ERESTARTSYS;
		pipe->waiting_writers++;
		pipe_wait(pipe);
		pipe->waiting_writers--;
	}
}

/*
 * Waits until the pipe has data. 1 when there is some, 0 at the end (no writers left), or
 * -EAGAIN / -ERESTARTSYS. Caller holds the pipe.
 */
static int splice_wait_for_data(struct pipe_inode_info *pipe, unsigned int flags)
{
	while (!pipe->nrbufs) {
		if (!pipe->writers)
			return 0;
		if (flags & SPLICE_F_NONBLOCK)
			return -EAGAIN;
		if (signal_pending(current))
			return -ERESTARTSYS;
		pipe_wait(pipe);
	}
	return 1;
}

/* Adds a buffer at the write end; the caller made sure a slot is free. */
static void add_buf(struct pipe_inode_info *pipe, const struct pipe_buffer *buf)
{
	pipe->bufs[pipe_free_slot(pipe)] = *buf;
	pipe->nrbufs++;
}

/* Drops the first buffer. */
static void consume_buf(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	pipe_buf_release(pipe, buf);
	pipe->curbuf = pipe_next_slot(pipe, pipe->curbuf);
	pipe->nrbufs--;
}

/* --- file to pipe -------------------------------------------------------------------------- */

/*
 * Reads up to `len` bytes of `in` at *ppos into fresh pages at the pipe's write end, for files
 * without a splice_read of their own. Caller holds the pipe and made sure a slot is free.
 */
static long default_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
				     size_t len, unsigned int)
{
	long ret = 0;
	while (len && pipe->nrbufs < pipe->buffers) {
		struct page *page = alloc_page(GFP_HIGHUSER);
		if (!page) {
			if (!ret)
				ret = -ENOMEM;
			break;
		}
		size_t chunk = min_t(size_t, len, PAGE_SIZE);
		/* The file's read may sleep; the pipe stays ours meanwhile. */
		ssize_t n = kernel_read(in, page_address(page), chunk, ppos);
		if (n <= 0) {
			put_page(page);
			if (!ret)
				ret = n;
			break;
		}
		SetPageUptodate(page);
		struct pipe_buffer buf = {};
		buf.page = page;
		buf.offset = 0;
		buf.len = (unsigned int)n;
		buf.ops = &default_pipe_buf_ops;
		add_buf(pipe, &buf);
		ret += n;
		len -= n;
		if ((size_t)n < chunk)
			break; /* the end of the file */
	}
	return ret;
}

/* One read of the file into the pipe: page-cache files hand their pages over by reference. */
static long do_splice_to(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			 unsigned int flags)
{
	if (unlikely(!(in->f_mode & FM_READ)))
		return -EBADF;
	int err = rw_verify_area(READ, in, ppos, len);
	if (unlikely(err < 0))
		return err;
	if (unlikely(len > MAX_RW_COUNT))
		len = MAX_RW_COUNT;
	if (in->f_op->splice_read)
		return in->f_op->splice_read(in, ppos, pipe, len, flags);
	return default_file_splice_read(in, ppos, pipe, len, flags);
}

/* Reads up to `len` bytes of `in` at *ppos into the pipe's write end. */
static long splice_file_to_pipe(struct file *in, struct pipe_inode_info *pipe, loff_t *ppos,
				size_t len, unsigned int flags)
{
	pipe_lock(pipe);
	long ret = wait_for_space(pipe, flags);
	if (!ret)
		ret = do_splice_to(in, ppos, pipe, len, flags);
	pipe_unlock(pipe);
	if (ret > 0)
		wakeup_pipe_readers(pipe);
	return ret;
}

/* --- pipe to file -------------------------------------------------------------------------- */

/*
 * Waits for a buffer to move out of the pipe (caller holds it). 1 when there is one, 0 at the
 * end (no writers, or none waiting to write after something moved), or an error.
 */
static int splice_from_pipe_next(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
	if (signal_pending(current))
		return -ERESTARTSYS;
	while (!pipe->nrbufs) {
		if (!pipe->writers)
			return 0;
		if (!pipe->waiting_writers && sd->num_spliced)
			return 0;
		if (sd->flags & SPLICE_F_NONBLOCK)
			return -EAGAIN;
		if (signal_pending(current))
			return -ERESTARTSYS;
		if (sd->need_wakeup) {
			wakeup_pipe_writers(pipe);
			sd->need_wakeup = false;
		}
		pipe_wait(pipe);
	}
	return 1;
}

/*
 * The splice_write of files with a write_iter: the pipe's pages are handed to the file's write
 * as one vector, without mapping or copying them on the way.
 */
ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
			       size_t len, unsigned int flags)
{
	struct splice_desc sd = {};
	sd.total_len = len;
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.file = out;
	unsigned int nbufs = pipe->buffers;
	struct bio_vec *array = (struct bio_vec *)kcalloc(nbufs, sizeof(struct bio_vec), GFP_KERNEL);
	if (unlikely(!array))
		return -ENOMEM;
	ssize_t ret = 0;
	pipe_lock(pipe);
	while (sd.total_len) {
		ret = splice_from_pipe_next(pipe, &sd);
		if (ret <= 0)
			break;
		if (unlikely(nbufs < pipe->buffers)) {
			kfree(array);
			nbufs = pipe->buffers;
			array = (struct bio_vec *)kcalloc(nbufs, sizeof(struct bio_vec), GFP_KERNEL);
			if (!array) {
				ret = -ENOMEM;
				break;
			}
		}
		/* One segment per occupied slot, as far as the length goes. */
		size_t left = sd.total_len;
		unsigned int n = 0;
		for (unsigned int idx = pipe->curbuf; left && n < pipe->nrbufs;
		     idx = pipe_next_slot(pipe, idx), n++) {
			struct pipe_buffer *buf = pipe->bufs + idx;
			size_t this_len = min_t(size_t, buf->len, left);
			ret = pipe_buf_confirm(pipe, buf);
			if (unlikely(ret)) {
				if (ret == -ENODATA)
					ret = 0;
				goto done;
			}
			array[n].bv_page = buf->page;
			array[n].bv_len = (unsigned int)this_len;
			array[n].bv_offset = buf->offset;
			left -= this_len;
		}
		struct iov_iter from;
		iov_iter_bvec(&from, WRITE, array, n, sd.total_len - left);
		ret = vfs_iter_write(out, &from, &sd.pos, 0);
		if (ret <= 0)
			break;
		sd.num_spliced += ret;
		sd.total_len -= ret;
		*ppos = sd.pos;
		/* Release what was written whole, and step into a partly written buffer. */
		while (ret) {
			struct pipe_buffer *buf = pipe->bufs + pipe->curbuf;
			if ((size_t)ret >= buf->len) {
				ret -= buf->len;
				buf->len = 0;
				consume_buf(pipe, buf);
				if (pipe->files)
					sd.need_wakeup = true;
			} else {
				buf->offset += ret;
				buf->len -= ret;
				ret = 0;
			}
		}
	}
done:
	kfree(array);
	if (sd.need_wakeup)
		wakeup_pipe_writers(pipe);
	pipe_unlock(pipe);
	return sd.num_spliced ? (ssize_t)sd.num_spliced : ret;
}

/* Writes up to `len` bytes from the pipe's read end into `out` at *ppos. */
static long default_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
				size_t len, unsigned int flags)
{
	long ret = 0;
	pipe_lock(pipe);
	while (len) {
		int more = splice_wait_for_data(pipe, ret ? flags | SPLICE_F_NONBLOCK : flags);
		if (more <= 0) {
			if (!ret && !(more == -EAGAIN && ret))
				ret = more;
			if (ret < 0 && ret == -EAGAIN && pipe->writers == 0)
				ret = 0;
			break;
		}
		struct pipe_buffer *buf = pipe->bufs + pipe->curbuf;
		int err = pipe_buf_confirm(pipe, buf);
		if (err) {
			if (!ret)
				ret = err;
			break;
		}
		size_t chunk = min_t(size_t, len, buf->len);
		ssize_t n = kernel_write(out, (char *)page_address(buf->page) + buf->offset, chunk,
					 ppos);
		if (n <= 0) {
			if (!ret)
				ret = n ? n : -EIO;
			break;
		}
		buf->offset += n;
		buf->len -= n;
		if (!buf->len)
			consume_buf(pipe, buf);
		ret += n;
		len -= n;
		if ((size_t)n < chunk)
			break;
	}
	pipe_unlock(pipe);
	if (ret > 0)
		wakeup_pipe_writers(pipe);
	return ret;
}

static long splice_pipe_to_file(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
				size_t len, unsigned int flags)
{
	if (out->f_op->splice_write)
		return out->f_op->splice_write(pipe, out, ppos, len, flags);
	return default_file_splice_write(pipe, out, ppos, len, flags);
}

/* --- pipe to pipe ---------------------------------------------------------------------------- */

/*
 * Moves (or, for tee, shares) up to `len` bytes of buffers from `ipipe` to `opipe`. Waits for
 * data and space unless non-blocking; 0 when the input has no writers left and no data.
 */
static long splice_pipe_to_pipe(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe,
				size_t len, unsigned int flags, bool share)
{
	long ret = 0;
	for (;;) {
		pipe_double_lock(ipipe, opipe);
		if (!opipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			goto unlock;
		}
		while (len && ipipe->nrbufs && opipe->nrbufs < opipe->buffers) {
			unsigned int idx = ipipe->curbuf;
			for (unsigned int i = 0; share && i < ipipe->nrbufs && len &&
						opipe->nrbufs < opipe->buffers; i++) {
				/* tee: every buffer of the input, in order, shared. */
				struct pipe_buffer *ibuf = ipipe->bufs + ((idx + i) & (ipipe->buffers - 1));
				if (!pipe_buf_get(ipipe, ibuf))
					break;
				struct pipe_buffer obuf = *ibuf;
				obuf.flags &= ~PBUF_GIFT;
				pipe_buf_mark_unmergeable(&obuf);
				if (obuf.len > len)
					obuf.len = (unsigned int)len;
				add_buf(opipe, &obuf);
				ret += obuf.len;
				len -= obuf.len;
			}
			if (share)
				goto unlock;
			struct pipe_buffer *ibuf = ipipe->bufs + idx;
			struct pipe_buffer obuf = *ibuf;
			if (len >= ibuf->len) {
				/* The whole buffer moves. */
				ibuf->ops = nullptr;
				ipipe->curbuf = pipe_next_slot(ipipe, idx);
				ipipe->nrbufs--;
			} else {
				/* Part of it: share the page and advance the input. */
				if (!pipe_buf_get(ipipe, ibuf))
					break;
				pipe_buf_mark_unmergeable(&obuf);
				obuf.len = (unsigned int)len;
				ibuf->offset += (unsigned int)len;
				ibuf->len -= (unsigned int)len;
			}
			obuf.flags &= ~PBUF_GIFT;
			add_buf(opipe, &obuf);
			ret += obuf.len;
			len -= obuf.len;
		}
		if (ret || !len)
			goto unlock;
		/* Nothing moved yet: wait for data in the input or room in the output. */
		if (!ipipe->nrbufs && !ipipe->writers)
			goto unlock;
		if (flags & SPLICE_F_NONBLOCK) {
			ret = -EAGAIN;
			goto unlock;
		}
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			goto unlock;
		}
		if (!ipipe->nrbufs) {
			pipe_unlock(opipe);
			pipe_wait(ipipe);
			pipe_unlock(ipipe);
		} else {
			pipe_unlock(ipipe);
			opipe->waiting_writers++;
			pipe_wait(opipe);
			opipe->waiting_writers--;
			pipe_unlock(opipe);
		}
	}
unlock:
	pipe_unlock(ipipe);
	pipe_unlock(opipe);
	if (ret > 0) {
		wakeup_pipe_readers(opipe);
		if (!share)
			wakeup_pipe_writers(ipipe);
	}
	return ret;
}

/* --- splice(2) and tee(2) ------------------------------------------------------------------ */

static int get_user_pos(user_ptr<loff_t> upos, loff_t *pos)
{
	return copy_from_user(pos, upos, sizeof(*pos)) ? -EFAULT : 0;
}

static long do_splice(struct file *in, user_ptr<loff_t> off_in, struct file *out,
		      user_ptr<loff_t> off_out, size_t len, unsigned int flags)
{
	if (!(in->f_mode & FM_READ) || !(out->f_mode & FM_WRITE))
		return -EBADF;
	struct pipe_inode_info *ipipe = get_pipe_info(in);
	struct pipe_inode_info *opipe = get_pipe_info(out);
	if (ipipe && opipe) {
		if (off_in || off_out)
			return -ESPIPE;
		if (ipipe == opipe)
			return -EINVAL;
		if ((in->f_flags | out->f_flags) & O_NONBLOCK)
			flags |= SPLICE_F_NONBLOCK;
		return splice_pipe_to_pipe(ipipe, opipe, len, flags, false);
	}
	if (ipipe) {
		if (off_in)
			return -ESPIPE;
		loff_t offset;
		if (off_out) {
			if (!(out->f_mode & FM_PWRITE))
				return -ESPIPE;
			if (get_user_pos(off_out, &offset))
				return -EFAULT;
		} else {
			offset = out->f_pos;
		}
		if (out->f_flags & O_APPEND)
			return -EINVAL;
		int err = rw_verify_area(WRITE, out, &offset, len);
		if (err < 0)
			return err;
		if (in->f_flags & O_NONBLOCK)
			flags |= SPLICE_F_NONBLOCK;
		long ret = splice_pipe_to_file(ipipe, out, &offset, len, flags);
		if (!off_out)
			out->f_pos = offset;
		else if (copy_to_user(off_out, &offset, sizeof(offset)))
			ret = -EFAULT;
		return ret;
	}
	if (opipe) {
		if (off_out)
			return -ESPIPE;
		loff_t offset;
		if (off_in) {
			if (!(in->f_mode & FM_PREAD))
				return -ESPIPE;
			if (get_user_pos(off_in, &offset))
				return -EFAULT;
		} else {
			offset = in->f_pos;
		}
		int err = rw_verify_area(READ, in, &offset, len);
		if (err < 0)
			return err;
		if (out->f_flags & O_NONBLOCK)
			flags |= SPLICE_F_NONBLOCK;
		long ret = splice_file_to_pipe(in, opipe, &offset, min_t(size_t, len, RW_COUNT_MAX),
					       flags);
		if (!off_in)
			in->f_pos = offset;
		else if (copy_to_user(off_in, &offset, sizeof(offset)))
			ret = -EFAULT;
		return ret;
	}
	return -EINVAL;
}

static long sys_splice(int fd_in, user_ptr<loff_t> off_in, int fd_out, user_ptr<loff_t> off_out,
		       size_t len, unsigned int flags)
{
	if (unlikely(!len))
		return 0;
	if (unlikely(flags & ~SPLICE_F_ALL))
		return -EINVAL;
	long error = -EBADF;
	struct fd in = fdget(fd_in);
	if (in.file) {
		struct fd out = fdget(fd_out);
		if (out.file) {
			error = do_splice(in.file, off_in, out.file, off_out, len, flags);
			fdput(out);
		}
		fdput(in);
	}
	return error;
}
SYSCALL_ENTRY64(__x64_sys_splice, sys_splice)
SYSCALL_ENTRY32(__ia32_sys_splice, sys_splice)

static long sys_tee(int fdin, int fdout, size_t len, unsigned int flags)
{
	if (unlikely(flags & ~SPLICE_F_ALL))
		return -EINVAL;
	if (unlikely(!len))
		return 0;
	long error = -EBADF;
	struct fd in = fdget(fdin);
	if (in.file) {
		struct fd out = fdget(fdout);
		if (out.file) {
			struct pipe_inode_info *ipipe = get_pipe_info(in.file);
			struct pipe_inode_info *opipe = get_pipe_info(out.file);
			if (!(in.file->f_mode & FM_READ) || !(out.file->f_mode & FM_WRITE))
				error = -EBADF;
			else if (!ipipe || !opipe || ipipe == opipe)
				error = -EINVAL;
			else {
				if ((in.file->f_flags | out.file->f_flags) & O_NONBLOCK)
					flags |= SPLICE_F_NONBLOCK;
				error = splice_pipe_to_pipe(ipipe, opipe, len, flags, true);
			}
			fdput(out);
		}
		fdput(in);
	}
	return error;
}
SYSCALL_ENTRY64(__x64_sys_tee, sys_tee)
SYSCALL_ENTRY32(__ia32_sys_tee, sys_tee)

/* --- vmsplice(2) ------------------------------------------------------------------------------ */

/* Copies the user's segments into new pages at the pipe's write end. */
static long vmsplice_to_pipe(struct pipe_inode_info *pipe, struct iov_iter *from,
			     unsigned int flags)
{
	long ret = 0;
	pipe_lock(pipe);
	while (iov_iter_count(from)) {
		int err = wait_for_space(pipe, ret ? flags | SPLICE_F_NONBLOCK : flags);
		if (err) {
			if (!ret)
				ret = err;
			break;
		}
		struct page *page = alloc_page(GFP_HIGHUSER);
		if (!page) {
			if (!ret)
				ret = -ENOMEM;
			break;
		}
		size_t chunk = min_t(size_t, iov_iter_count(from), PAGE_SIZE);
		size_t n = copy_page_from_iter(page, 0, chunk, from);
		if (!n) {
			put_page(page);
			if (!ret)
				ret = -EFAULT;
			break;
		}
		SetPageUptodate(page);
		struct pipe_buffer buf = {};
		buf.page = page;
		buf.len = (unsigned int)n;
		buf.ops = &default_pipe_buf_ops;
		add_buf(pipe, &buf);
		ret += n;
		if (n < chunk)
			break;
	}
	pipe_unlock(pipe);
	if (ret > 0)
		wakeup_pipe_readers(pipe);
	return ret;
}

/* Copies data from the pipe's read end to the user's segments. */
static long vmsplice_to_user(struct pipe_inode_info *pipe, struct iov_iter *to,
			     unsigned int flags)
{
	long ret = 0;
	pipe_lock(pipe);
	while (iov_iter_count(to)) {
		int more = splice_wait_for_data(pipe, ret ? flags | SPLICE_F_NONBLOCK : flags);
		if (more <= 0) {
			if (!ret)
				ret = more;
			if (ret == -EAGAIN && !pipe->writers)
				ret = 0;
			break;
		}
		struct pipe_buffer *buf = pipe->bufs + pipe->curbuf;
		int err = pipe_buf_confirm(pipe, buf);
		if (err) {
			if (!ret)
				ret = err;
			break;
		}
		size_t chunk = min_t(size_t, iov_iter_count(to), buf->len);
		size_t n = copy_page_to_iter(buf->page, buf->offset, chunk, to);
		if (!n) {
			if (!ret)
				ret = -EFAULT;
			break;
		}
		buf->offset += n;
		buf->len -= n;
		if (!buf->len)
			consume_buf(pipe, buf);
		ret += n;
		if (n < chunk)
			break;
	}
	pipe_unlock(pipe);
	if (ret > 0)
		wakeup_pipe_writers(pipe);
	return ret;
}

static long do_vmsplice(int fd, unsigned long uiov, unsigned long nr_segs, unsigned int flags,
			bool compat)
{
	if (unlikely(flags & ~SPLICE_F_ALL))
		return -EINVAL;
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	long error;
	struct pipe_inode_info *pipe = get_pipe_info(f.file);
	int type;
	if (!pipe) {
		error = -EBADF;
		goto out;
	}
	if (f.file->f_mode & FM_WRITE)
		type = WRITE;
	else if (f.file->f_mode & FM_READ)
		type = READ;
	else {
		error = -EBADF;
		goto out;
	}
	{
		struct iovec iovstack[UIO_FASTIOV];
		struct iovec *iov = iovstack;
		struct iov_iter iter;
		if (nr_segs > UIO_MAXIOV) {
			error = -EINVAL;
			goto out;
		}
		if (compat)
			error = compat_import_iovec(type, user_ptr<const struct compat_iovec>(uiov),
						    (unsigned int)nr_segs, UIO_FASTIOV, &iov, &iter);
		else
			error = import_iovec(type, user_ptr<const struct iovec>(uiov), (unsigned int)nr_segs,
					     UIO_FASTIOV, &iov, &iter);
		if (error < 0)
			goto out;
		if (f.file->f_flags & O_NONBLOCK)
			flags |= SPLICE_F_NONBLOCK;
		if (!iov_iter_count(&iter))
			error = 0;
		else if (type == WRITE)
			error = vmsplice_to_pipe(pipe, &iter, flags);
		else
			error = vmsplice_to_user(pipe, &iter, flags);
		if (iov != iovstack)
			kfree(iov);
	}
out:
	fdput(f);
	return error;
}
static long sys_vmsplice(int fd, user_ptr<const struct iovec> uiov, unsigned long nr_segs,
			 unsigned int flags)
{
	return do_vmsplice(fd, uiov.addr(), nr_segs, flags, false);
}

/* 32-bit and x32 callers pass arrays of 32-bit vectors. */
static long compat_sys_vmsplice(int fd, user_ptr<const struct compat_iovec> uiov,
				unsigned long nr_segs, unsigned int flags)
{
	return do_vmsplice(fd, uiov.addr(), nr_segs, flags, true);
}
SYSCALL_ENTRY64(__x64_sys_vmsplice, sys_vmsplice)
SYSCALL_ENTRY32(__ia32_compat_sys_vmsplice, compat_sys_vmsplice)
SYSCALL_ENTRY64(__x32_compat_sys_vmsplice, compat_sys_vmsplice)

/* --- the direct copy: sendfile and copy_file_range ------------------------------------------ */

/*
 * Moves up to `len` bytes from `in` at *ppos to `out` at *opos through a private pipe: the
 * input's pages enter the pipe by reference and the output's splice_write takes them from
 * there. Returns the bytes moved, or an error when none were. The input advances only by what
 * reached the output.
 */
long do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
		      unsigned int flags)
{
	if (unlikely(!(out->f_mode & FM_WRITE)))
		return -EBADF;
	if (unlikely(out->f_flags & O_APPEND))
		return -EINVAL;
	int err = rw_verify_area(WRITE, out, opos, len);
	if (err < 0)
		return err;
	if (!len)
		return 0;
	struct pipe_inode_info *pipe = alloc_pipe_info();
	if (!pipe)
		return -ENOMEM;
	/* Its own reader: filling it never meets a pipe without one. */
	pipe->readers = 1;
	long ret = 0;
	while (len) {
		size_t max = (size_t)pipe->buffers << PAGE_SHIFT;
		size_t chunk = min_t(size_t, len, max);
		loff_t rpos = *ppos;
		pipe_lock(pipe);
		long n = do_splice_to(in, &rpos, pipe, chunk, flags);
		pipe_unlock(pipe);
		if (n <= 0) {
			if (!ret)
				ret = n;
			break;
		}
		loff_t wpos = *opos;
		long w = splice_pipe_to_file(pipe, out, &wpos, n, flags);
		/* Whatever the output did not take is dropped: the input is read again from there. */
		pipe_lock(pipe);
		while (pipe->nrbufs)
			consume_buf(pipe, pipe->bufs + pipe->curbuf);
		pipe_unlock(pipe);
		if (w <= 0) {
			if (!ret)
				ret = w ? w : -EIO;
			break;
		}
		*ppos += w;
		*opos = wpos;
		ret += w;
		len -= w;
		/* A short read is not the end: a pipe of whole pages holds less from mid-page. */
		if (w < n || fatal_signal_pending(current))
			break;
	}
	pipe->readers = 0;
	free_pipe_info(pipe);
	return ret;
}

static long do_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max)
{
	struct fd in = fdget(in_fd);
	long retval = -EBADF;
	loff_t pos, out_pos;
	struct fd out;
	struct inode *in_inode, *out_inode;
	if (!in.file)
		goto out;
	if (!(in.file->f_mode & FM_READ))
		goto fput_in;
	retval = -ESPIPE;
	if (!ppos) {
		pos = in.file->f_pos;
	} else {
		pos = *ppos;
		if (!(in.file->f_mode & FM_PREAD))
			goto fput_in;
	}
	retval = rw_verify_area(READ, in.file, &pos, count);
	if (retval < 0)
		goto fput_in;
	if (count > RW_COUNT_MAX)
		count = RW_COUNT_MAX;
	retval = -EBADF;
	out = fdget(out_fd);
	if (!out.file)
		goto fput_in;
	if (!(out.file->f_mode & FM_WRITE))
		goto fput_out;
	in_inode = file_inode(in.file);
	out_inode = file_inode(out.file);
	out_pos = out.file->f_pos;
	retval = rw_verify_area(WRITE, out.file, &out_pos, count);
	if (retval < 0)
		goto fput_out;
	if (!max)
		max = min(in_inode->i_sb->s_maxbytes, out_inode->i_sb->s_maxbytes);
	if (unlikely(pos + (loff_t)count > max)) {
		retval = -EOVERFLOW;
		if (pos >= max)
			goto fput_out;
		count = max - pos;
	}
	retval = do_splice_direct(in.file, &pos, out.file, &out_pos, count, 0);
	if (retval > 0) {
		out.file->f_pos = out_pos;
		if (ppos)
			*ppos = pos;
		else
			in.file->f_pos = pos;
	}
	if (pos > max)
		retval = -EOVERFLOW;
fput_out:
	fdput(out);
fput_in:
	fdput(in);
out:
	return retval;
}

static long sys_sendfile64(int out_fd, int in_fd, user_ptr<loff_t> offset, size_t count)
{
	if (offset) {
		loff_t pos;
		if (copy_from_user(&pos, offset, sizeof(loff_t)))
			return -EFAULT;
		long ret = do_sendfile(out_fd, in_fd, &pos, count, 0);
		if (copy_to_user(offset, &pos, sizeof(loff_t)))
			return -EFAULT;
		return ret;
	}
	return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}
SYSCALL_ENTRY64(__x64_sys_sendfile64, sys_sendfile64)
SYSCALL_ENTRY32(__ia32_sys_sendfile64, sys_sendfile64)

static long compat_sys_sendfile(int out_fd, int in_fd, user_ptr<s32> offset, u32 count)
{
	if (offset) {
		s32 off;
		if (copy_from_user(&off, offset, sizeof(off)))
			return -EFAULT;
		loff_t pos = off;
		long ret = do_sendfile(out_fd, in_fd, &pos, count, 0x7fffffff);
		off = (s32)pos;
		if (copy_to_user(offset, &off, sizeof(off)))
			return -EFAULT;
		return ret;
	}
	return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}
SYSCALL_ENTRY32(__ia32_compat_sys_sendfile, compat_sys_sendfile)

static long compat_sys_sendfile64(int out_fd, int in_fd, user_ptr<loff_t> offset, u32 count)
{
	return sys_sendfile64(out_fd, in_fd, offset, count);
}
SYSCALL_ENTRY32(__ia32_compat_sys_sendfile64, compat_sys_sendfile64)

ssize_t generic_copy_file_range(struct file *file_in, loff_t pos_in, struct file *file_out,
				loff_t pos_out, size_t len, unsigned int flags)
{
	return do_splice_direct(file_in, &pos_in, file_out, &pos_out,
				len > RW_COUNT_MAX ? RW_COUNT_MAX : len, 0);
}

/* The checks both ends of a copy must pass; `count` may be shortened to the input's end. */
static int generic_copy_file_checks(struct file *file_in, loff_t pos_in, struct file *file_out,
				    loff_t pos_out, size_t *req_count)
{
	struct inode *inode_in = file_inode(file_in);
	struct inode *inode_out = file_inode(file_out);
	if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode))
		return -EINVAL;
	if (!(file_in->f_mode & FM_READ) || !(file_out->f_mode & FM_WRITE) ||
	    (file_out->f_flags & O_APPEND))
		return -EBADF;
	if (IS_IMMUTABLE(inode_out))
		return -EPERM;
	if (IS_SWAPFILE(inode_in) || IS_SWAPFILE(inode_out))
		return -ETXTBSY;
	size_t count = *req_count;
	/* Ranges that wrap past the largest offset. */
	if ((u64)pos_in + count < (u64)pos_in || (u64)pos_out + count < (u64)pos_out)
		return -EOVERFLOW;
	/* Negative positions are left to rw_verify_area. */
	if (pos_in < 0 || pos_out < 0)
		return 0;
	loff_t size_in = i_size_read(inode_in);
	if (pos_in >= size_in)
		count = 0;
	else
		count = min_t(u64, count, (u64)(size_in - pos_in));
	if (count && pos_out > inode_out->i_sb->s_maxbytes - (loff_t)count)
		return -EFBIG;
	/* One file: the ranges may not overlap. */
	if (inode_in == inode_out && pos_out + (loff_t)count > pos_in &&
	    pos_out < pos_in + (loff_t)count)
		return -EINVAL;
	*req_count = count;
	return 0;
}

ssize_t vfs_copy_file_range(struct file *file_in, loff_t pos_in, struct file *file_out,
			    loff_t pos_out, size_t len, unsigned int flags)
{
	if (flags != 0)
		return -EINVAL;
	int ret = generic_copy_file_checks(file_in, pos_in, file_out, pos_out, &len);
	if (unlikely(ret))
		return ret;
	ret = rw_verify_area(READ, file_in, &pos_in, len);
	if (unlikely(ret))
		return ret;
	ret = rw_verify_area(WRITE, file_out, &pos_out, len);
	if (unlikely(ret))
		return ret;
	if (len == 0)
		return 0;
	ssize_t copied = 0;
	if (file_in->f_op->remap_file_range &&
	    file_inode(file_in)->i_sb == file_inode(file_out)->i_sb) {
		copied = file_in->f_op->remap_file_range(file_in, pos_in, file_out, pos_out,
							 min_t(loff_t, RW_COUNT_MAX, len),
							 REMAP_MAY_SHORTEN);
		if (copied > 0)
			return copied;
	}
	if (file_out->f_op->copy_file_range &&
	    file_out->f_op->copy_file_range == file_in->f_op->copy_file_range)
		return file_out->f_op->copy_file_range(file_in, pos_in, file_out, pos_out, len,
						       flags);
	return generic_copy_file_range(file_in, pos_in, file_out, pos_out, len, flags);
}

static long sys_copy_file_range(int fd_in, user_ptr<loff_t> off_in, int fd_out,
				user_ptr<loff_t> off_out, size_t len, unsigned int flags)
{
	long ret = -EBADF;
	struct fd f_in = fdget(fd_in);
	if (!f_in.file)
		return ret;
	struct fd f_out = fdget(fd_out);
	if (!f_out.file)
		goto out_in;
	{
		loff_t pos_in, pos_out;
		ret = -EFAULT;
		if (off_in) {
			if (copy_from_user(&pos_in, off_in, sizeof(loff_t)))
				goto out_out;
		} else {
			pos_in = f_in.file->f_pos;
		}
		if (off_out) {
			if (copy_from_user(&pos_out, off_out, sizeof(loff_t)))
				goto out_out;
		} else {
			pos_out = f_out.file->f_pos;
		}
		ret = vfs_copy_file_range(f_in.file, pos_in, f_out.file, pos_out, len, flags);
		if (ret > 0) {
			pos_in += ret;
			pos_out += ret;
			if (off_in) {
				if (copy_to_user(off_in, &pos_in, sizeof(loff_t)))
					ret = -EFAULT;
			} else {
				f_in.file->f_pos = pos_in;
			}
			if (off_out) {
				if (copy_to_user(off_out, &pos_out, sizeof(loff_t)))
					ret = -EFAULT;
			} else {
				f_out.file->f_pos = pos_out;
			}
		}
	}
out_out:
	fdput(f_out);
out_in:
	fdput(f_in);
	return ret;
}
SYSCALL_ENTRY64(__x64_sys_copy_file_range, sys_copy_file_range)
SYSCALL_ENTRY32(__ia32_sys_copy_file_range, sys_copy_file_range)
