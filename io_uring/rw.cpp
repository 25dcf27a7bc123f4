/*
 * io_uring operations: no-op, reads and writes (vectored and through registered buffers),
 * fsync, sync_file_range and the message operations; the first non-blocking attempt, the
 * hand-off to the instance's work queues, the worker, and the cancellation of queued work.
 */
#include <quarn/io_uring_types.h>
#include <quarn/cred.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/mmu_context.h>
#include <quarn/sched.h>
#include <quarn/sched/mm.h>
#include <quarn/sched/signal.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/stat.h>
#include <quarn/uaccess.h>
#include <quarn/pending_vm.h>
#include <uapi/quarn/fcntl.h>
#include <uapi/quarn/resource.h>

/* --- reads and writes ---------------------------------------------------------------------- */

/* Files whose read and write can be tried without blocking. */
static bool io_file_supports_async(struct file *file)
{
	umode_t mode = file_inode(file)->i_mode;
	if (S_ISBLK(mode) || S_ISCHR(mode))
		return true;
	return S_ISREG(mode) && !io_is_uring_fops(file);
}

static void io_complete_rw(struct kiocb *kiocb, long res, long)
{
	struct io_kiocb *req = container_of(kiocb, struct io_kiocb, rw);
	if ((req->flags & REQ_F_LINK) && res != (long)req->result)
		req->flags |= REQ_F_FAIL_LINK;
	io_cqring_add_event(req->ctx, req->user_data, res);
	io_put_req(req);
}

static int io_prep_rw(struct io_kiocb *req, const struct sqe_submit *s, bool force_nonblock)
{
	const struct io_uring_sqe *sqe = &s->sqe;
	struct io_ring_ctx *ctx = req->ctx;
	struct file *file = req->file;
	struct kiocb *kiocb = &req->rw;

	if (!file)
		return -EBADF;
	if (S_ISREG(file_inode(file)->i_mode))
		req->flags |= REQ_F_ISREG;
	if (force_nonblock && !io_file_supports_async(file)) {
		req->flags |= REQ_F_MUST_PUNT;
		return -EAGAIN;
	}

	init_sync_kiocb(kiocb, file);
	kiocb->ki_pos = (loff_t)sqe->off;
	kiocb->ki_ioprio = sqe->ioprio;

	u32 rw_flags = sqe->rw_flags;
	if (rw_flags & ~(u32)(RW_CALL_HIPRI | RW_CALL_DSYNC | RW_CALL_SYNC | RW_CALL_NOWAIT | RW_CALL_APPEND))
		return -EOPNOTSUPP;
	if (rw_flags & RW_CALL_NOWAIT) {
		if (!io_file_supports_async(file))
			return -EOPNOTSUPP;
		kiocb->ki_flags |= KI_NOWAIT;
	}
	if (rw_flags & RW_CALL_APPEND)
		kiocb->ki_flags |= KI_APPEND;
	if (rw_flags & RW_CALL_DSYNC)
		kiocb->ki_flags |= KI_DSYNC;
	if (rw_flags & RW_CALL_SYNC)
		kiocb->ki_flags |= KI_DSYNC | KI_SYNC;

	if ((kiocb->ki_flags & KI_NOWAIT) || (file->f_flags & O_NONBLOCK))
		req->flags |= REQ_F_NOWAIT;
	if (force_nonblock)
		kiocb->ki_flags |= KI_NOWAIT;

	if (ctx->flags & IORING_SETUP_IOPOLL) {
		/* Polled completion needs direct I/O and a file that can be polled: none here can. */
		return -EOPNOTSUPP;
	}
	if (rw_flags & RW_CALL_HIPRI)
		return -EINVAL;
	kiocb->ki_complete = io_complete_rw;
	return 0;
}

static void io_rw_done(struct kiocb *kiocb, ssize_t ret)
{
	switch (ret) {
	case -EIOCBQUEUED:
		break;
	case -ERESTARTSYS:
	case -ERESTARTNOINTR:
	case -ERESTARTNOHAND:
	case -ERESTART_RESTARTBLOCK:
		ret = -EINTR;
		[[fallthrough]];
	default:
		kiocb->ki_complete(kiocb, ret, 0);
	}
}

/*
 * A registered buffer as a page-vector iterator. The index and the range are checked on the
 * request's own copy of the entry, and the index is clamped before the table is read.
 */
static ssize_t io_import_fixed(struct io_ring_ctx *ctx, int rw, const struct io_uring_sqe *sqe,
			       struct iov_iter *iter)
{
	unsigned int nr = ctx->nr_user_bufs;
	unsigned int index = sqe->buf_index;

	if (!ctx->user_bufs || index >= nr)
		return -EFAULT;
	index = (unsigned int)io_clamp_index(index, nr);
	struct io_mapped_ubuf *imu = &ctx->user_bufs[index];
	u64 buf_addr = sqe->addr;
	size_t len = sqe->len;
	u64 end;
	if (__builtin_add_overflow(buf_addr, (u64)len, &end))
		return -EFAULT;
	if (buf_addr < imu->ubuf || end > imu->ubuf + imu->len)
		return -EFAULT;

	size_t offset = buf_addr - imu->ubuf;
	iov_iter_bvec(iter, (unsigned int)rw, imu->bvec, imu->nr_bvecs, offset + len);
	if (offset) {
		const struct bio_vec *bvec = imu->bvec;
		if (offset <= bvec->bv_len) {
			iov_iter_advance(iter, offset);
		} else {
			/* Every entry after the first is a whole page: skip them by arithmetic. */
			offset -= bvec->bv_len;
			unsigned long seg_skip = 1 + (offset >> PAGE_SHIFT);
			iter->bvec = bvec + seg_skip;
			iter->nr_segs -= seg_skip;
			iter->count -= bvec->bv_len + offset;
			iter->iov_offset = offset & ~PAGE_MASK;
		}
	}
	return (ssize_t)len;
}

static ssize_t io_import_iovec(struct io_ring_ctx *ctx, int rw, const struct sqe_submit *s,
			       struct iovec **iovec, struct iov_iter *iter)
{
	const struct io_uring_sqe *sqe = &s->sqe;

	if (s->opcode == IORING_OP_READ_FIXED || s->opcode == IORING_OP_WRITE_FIXED) {
		*iovec = nullptr;
		return io_import_fixed(ctx, rw, sqe, iter);
	}
	if (!s->has_user)
		return -EFAULT;
	/* A ring made by a 32-bit or x32 program takes that program's 8-byte vectors. */
	if (ctx->compat)
		return compat_import_iovec(rw, user_ptr<const struct compat_iovec>(sqe->addr), sqe->len,
					   UIO_FASTIOV, iovec, iter);
	return import_iovec(rw, user_ptr<const struct iovec>(sqe->addr), sqe->len, UIO_FASTIOV, iovec, iter);
}

/* Files without iterator methods: one read or write call per user segment. */
static ssize_t loop_rw_iter(int rw, struct file *file, struct kiocb *kiocb, struct iov_iter *iter)
{
	ssize_t ret = 0;

	if (kiocb->ki_flags & KI_NOWAIT)
		return -EAGAIN;
	/* Registered buffers are page vectors; the plain calls only take user addresses. */
	if (iter->type & ITER_BVEC)
		return -EINVAL;
	while (iov_iter_count(iter)) {
		const struct iovec *iov = iter->iov;
		user_ptr<char> base = user_ptr<char>(iov->iov_base.addr() + iter->iov_offset);
		size_t len = min(iov_iter_count(iter), iov->iov_len - iter->iov_offset);
		ssize_t nr;
		if (rw == READ)
			nr = file->f_op->read(file, base, len, &kiocb->ki_pos);
		else
			nr = file->f_op->write(file, user_ptr<const char>(base.addr()), len, &kiocb->ki_pos);
		if (nr < 0) {
			if (!ret)
				ret = nr;
			break;
		}
		ret += nr;
		if ((size_t)nr != len)
			break;
		iov_iter_advance(iter, (size_t)nr);
	}
	return ret;
}

static int io_read(struct io_kiocb *req, const struct sqe_submit *s, bool force_nonblock)
{
	struct iovec inline_vecs[UIO_FASTIOV], *iovec = inline_vecs;
	struct kiocb *kiocb = &req->rw;
	struct iov_iter iter;

	int ret = io_prep_rw(req, s, force_nonblock);
	if (ret)
		return ret;
	struct file *file = kiocb->ki_filp;
	if (!(file->f_mode & FM_READ))
		return -EBADF;
	ssize_t n = io_import_iovec(req->ctx, READ, s, &iovec, &iter);
	if (n < 0)
		return (int)n;

	size_t iov_count = iov_iter_count(&iter);
	if (req->flags & REQ_F_LINK)
		req->result = (u32)iov_count;
	ret = rw_verify_area(READ, file, &kiocb->ki_pos, iov_count);
	if (!ret) {
		ssize_t ret2;
		if (file->f_op->read_iter)
			ret2 = file->f_op->read_iter(kiocb, &iter);
		else if (file->f_op->read)
			ret2 = loop_rw_iter(READ, file, kiocb, &iter);
		else
			ret2 = -EINVAL;
		/* A short buffered read would block for the rest: finish it in a worker. */
		if (force_nonblock && !(req->flags & REQ_F_NOWAIT) && (req->flags & REQ_F_ISREG) &&
		    ret2 > 0 && (size_t)ret2 < iov_count)
			ret2 = -EAGAIN;
		if (!force_nonblock || ret2 != -EAGAIN)
			io_rw_done(kiocb, ret2);
		else
			ret = -EAGAIN;
	}
	kfree(iovec);
	return ret;
}

static int io_write(struct io_kiocb *req, const struct sqe_submit *s, bool force_nonblock)
{
	struct iovec inline_vecs[UIO_FASTIOV], *iovec = inline_vecs;
	struct kiocb *kiocb = &req->rw;
	struct iov_iter iter;

	int ret = io_prep_rw(req, s, force_nonblock);
	if (ret)
		return ret;
	struct file *file = kiocb->ki_filp;
	if (!(file->f_mode & FM_WRITE))
		return -EBADF;
	ssize_t n = io_import_iovec(req->ctx, WRITE, s, &iovec, &iter);
	if (n < 0)
		return (int)n;

	size_t iov_count = iov_iter_count(&iter);
	if (req->flags & REQ_F_LINK)
		req->result = (u32)iov_count;
	/* Buffered writes always run in a worker. */
	if (force_nonblock && !(kiocb->ki_flags & KI_DIRECT)) {
		ret = -EAGAIN;
		goto out;
	}
	ret = rw_verify_area(WRITE, file, &kiocb->ki_pos, iov_count);
	if (!ret) {
		ssize_t ret2;
		struct rlimit *fsize = &current->signal->rlim[RLIMIT_FSIZE];
		unsigned long saved = 0;
		if (!force_nonblock) {
			saved = fsize->rlim_cur;
			fsize->rlim_cur = req->fsize;
		}
		if (file->f_op->write_iter)
			ret2 = file->f_op->write_iter(kiocb, &iter);
		else if (file->f_op->write)
			ret2 = loop_rw_iter(WRITE, file, kiocb, &iter);
		else
			ret2 = -EINVAL;
		if (!force_nonblock)
			fsize->rlim_cur = saved;
		if (!force_nonblock || ret2 != -EAGAIN)
			io_rw_done(kiocb, ret2);
		else
			ret = -EAGAIN;
	}
out:
	kfree(iovec);
	return ret;
}

/* --- syncs and messages -------------------------------------------------------------------- */

static int io_prep_sync(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	if (!req->file)
		return -EBADF;
	if (req->ctx->flags & IORING_SETUP_IOPOLL)
		return -EINVAL;
	if (sqe->addr || sqe->ioprio || sqe->buf_index)
		return -EINVAL;
	return 0;
}

static void io_sync_done(struct io_kiocb *req, int ret)
{
	if (ret < 0 && (req->flags & REQ_F_LINK))
		req->flags |= REQ_F_FAIL_LINK;
	io_cqring_add_event(req->ctx, req->user_data, ret);
	io_put_req(req);
}

static int io_fsync(struct io_kiocb *req, const struct io_uring_sqe *sqe, bool force_nonblock)
{
	if (sqe->fsync_flags & ~IORING_FSYNC_DATASYNC)
		return -EINVAL;
	int ret = io_prep_sync(req, sqe);
	if (ret)
		return ret;
	if (force_nonblock)
		return -EAGAIN;
	loff_t start = (loff_t)sqe->off;
	loff_t end = start + (loff_t)sqe->len;
	ret = vfs_fsync_range(req->file, start, end > 0 ? end : LLONG_MAX,
			      (sqe->fsync_flags & IORING_FSYNC_DATASYNC) ? 1 : 0);
	io_sync_done(req, ret);
	return 0;
}

static int io_sync_file_range(struct io_kiocb *req, const struct io_uring_sqe *sqe, bool force_nonblock)
{
	int ret = io_prep_sync(req, sqe);
	if (ret)
		return ret;
	if (force_nonblock)
		return -EAGAIN;
	ret = sync_file_range(req->file, (loff_t)sqe->off, (loff_t)sqe->len, sqe->sync_range_flags);
	io_sync_done(req, ret);
	return 0;
}

/* sendmsg and recvmsg: only sockets carry messages, and there are none yet. */
static int io_send_recvmsg(struct io_kiocb *req)
{
	if (req->ctx->flags & IORING_SETUP_IOPOLL)
		return -EINVAL;
	io_cqring_add_event(req->ctx, req->user_data, -ENOTSOCK);
	io_put_req(req);
	return 0;
}

/* --- running a request --------------------------------------------------------------------- */

int __io_submit_sqe(struct io_ring_ctx *ctx, struct io_kiocb *req, struct sqe_submit *s, bool force_nonblock)
{
	const struct io_uring_sqe *sqe = &s->sqe;

	req->user_data = sqe->user_data;
	switch (s->opcode) {
	case IORING_OP_NOP:
		if (ctx->flags & IORING_SETUP_IOPOLL)
			return -EINVAL;
		io_cqring_add_event(ctx, req->user_data, 0);
		io_put_req(req);
		return 0;
	case IORING_OP_READV:
		if (sqe->buf_index)
			return -EINVAL;
		return io_read(req, s, force_nonblock);
	case IORING_OP_WRITEV:
		if (sqe->buf_index)
			return -EINVAL;
		return io_write(req, s, force_nonblock);
	case IORING_OP_READ_FIXED:
		return io_read(req, s, force_nonblock);
	case IORING_OP_WRITE_FIXED:
		return io_write(req, s, force_nonblock);
	case IORING_OP_FSYNC:
		return io_fsync(req, sqe, force_nonblock);
	case IORING_OP_POLL_ADD:
		return io_poll_add(req, sqe);
	case IORING_OP_POLL_REMOVE:
		return io_poll_remove(req, sqe);
	case IORING_OP_SYNC_FILE_RANGE:
		return io_sync_file_range(req, sqe, force_nonblock);
	case IORING_OP_SENDMSG:
	case IORING_OP_RECVMSG:
		return io_send_recvmsg(req);
	case IORING_OP_TIMEOUT:
		return io_timeout(req, sqe);
	default:
		return -EINVAL;
	}
}

int __io_queue_sqe(struct io_ring_ctx *ctx, struct io_kiocb *req, struct sqe_submit *s)
{
	int ret = __io_submit_sqe(ctx, req, s, true);
	if (ret == -EAGAIN && (!(req->flags & REQ_F_NOWAIT) || (req->flags & REQ_F_MUST_PUNT))) {
		/* The worker drops the submission reference. */
		INIT_WORK(&req->work, io_sq_wq_submit_work);
		io_queue_async_work(ctx, req);
		return 0;
	}
	u64 user_data = req->user_data;
	if (ret && (req->flags & REQ_F_LINK))
		req->flags |= REQ_F_FAIL_LINK;
	io_put_req(req);
	if (ret) {
		io_cqring_add_event(ctx, user_data, ret);
		io_put_req(req);
	}
	return ret;
}

void io_queue_async_work(struct io_ring_ctx *ctx, struct io_kiocb *req)
{
	unsigned long flags;
	int rw = 0;

	if (req->submit.opcode == IORING_OP_WRITEV || req->submit.opcode == IORING_OP_WRITE_FIXED)
		rw = !(req->rw.ki_flags & KI_DIRECT);

	spin_lock_irqsave(&ctx->task_lock, flags);
	list_add(&req->task_list, &ctx->task_list);
	req->work_task = nullptr;
	/* Work queued while the ring is being torn down never starts. */
	if (ctx->cancel_all)
		req->cancelled = true;
	spin_unlock_irqrestore(&ctx->task_lock, flags);
	queue_work(ctx->sqo_wq[rw], &req->work);
}

void io_sq_wq_submit_work(struct work_struct *work)
{
	struct io_kiocb *req = container_of(work, struct io_kiocb, work);
	struct io_ring_ctx *ctx = req->ctx;
	struct sqe_submit *s = &req->submit;
	struct mm_struct *cur_mm = nullptr;
	int ret = 0;

	const struct cred *old_cred = override_creds(ctx->creds);
	kernel_sigaction(SIGINT, SIG_KTHREAD_KERNEL);

	if (s->opcode != IORING_OP_READ_FIXED && s->opcode != IORING_OP_WRITE_FIXED) {
		if (!ctx->sqo_mm || !mmget_not_zero(ctx->sqo_mm)) {
			ret = -EFAULT;
		} else {
			use_mm(ctx->sqo_mm);
			cur_mm = ctx->sqo_mm;
		}
	}

	if (!ret) {
		bool cancelled;
		spin_lock_irq(&ctx->task_lock);
		req->work_task = current;
		cancelled = req->cancelled;
		spin_unlock_irq(&ctx->task_lock);
		if (cancelled) {
			ret = -ECANCELED;
		} else {
			s->has_user = cur_mm != nullptr;
			s->needs_lock = true;
			for (;;) {
				ret = __io_submit_sqe(ctx, req, s, false);
				/* A request that may not wait completes with -EAGAIN rather than spin. */
				if (ret != -EAGAIN || (req->flags & REQ_F_NOWAIT))
					break;
				cond_resched();
			}
		}
	}

	spin_lock_irq(&ctx->task_lock);
	list_del_init(&req->task_list);
	req->work_task = nullptr;
	spin_unlock_irq(&ctx->task_lock);

	u64 user_data = req->user_data;
	io_put_req(req);
	if (ret) {
		io_cqring_add_event(ctx, user_data, ret);
		io_put_req(req);
	}

	kernel_sigaction(SIGINT, SIG_IGN);
	if (cur_mm) {
		unuse_mm(cur_mm);
		mmput(cur_mm);
	}
	revert_creds(old_cred);
}

void io_cancel_async_work(struct io_ring_ctx *ctx, struct files_struct *files)
{
	unsigned long flags;

	spin_lock_irqsave(&ctx->task_lock, flags);
	if (!files)
		ctx->cancel_all = true;
	struct io_kiocb *req;
	list_for_each_entry(req, &ctx->task_list, task_list) {
		if (files && req->files != files)
			continue;
		req->cancelled = true;
		if (req->work_task)
			send_sig(SIGINT, req->work_task, 1);
	}
	spin_unlock_irqrestore(&ctx->task_lock, flags);
}
