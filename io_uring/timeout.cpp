/* io_uring timeout requests: completed by their timer, by a count of completions, or at teardown. */
#include <quarn/io_uring_types.h>
#include <quarn/errno.h>
#include <quarn/ktime.h>
#include <quarn/time.h>
#include <quarn/uaccess.h>

static enum hrtimer_restart io_timeout_fn(struct hrtimer *timer)
{
	struct io_kiocb *req = container_of(timer, struct io_kiocb, timeout.timer);
	struct io_ring_ctx *ctx = req->ctx;
	unsigned long flags;

	atomic_inc(&ctx->cq_timeouts);
	spin_lock_irqsave(&ctx->completion_lock, flags);
	/* Taken off by the count rule while the timer fired: it is ours to complete all the same. */
	if (!list_empty(&req->list)) {
		struct io_kiocb *prev;
		list_for_each_entry(prev, &ctx->timeout_list, list) {
			if (prev == req)
				break;
			prev->sequence++;
		}
		list_del_init(&req->list);
	}
	io_cqring_fill_event(ctx, req->user_data, -ETIME);
	io_commit_cqring(ctx);
	spin_unlock_irqrestore(&ctx->completion_lock, flags);
	io_cqring_ev_posted(ctx);
	io_put_req(req);
	return HRTIMER_NORESTART;
}

/* Caller holds completion_lock; the request is already off timeout_list. */
void io_kill_timeout(struct io_kiocb *req)
{
	struct io_ring_ctx *ctx = req->ctx;
	if (hrtimer_try_to_cancel(&req->timeout.timer) != -1) {
		atomic_inc(&ctx->cq_timeouts);
		io_cqring_fill_event(ctx, req->user_data, 0);
		io_put_req(req);
	}
}

void io_kill_timeouts(struct io_ring_ctx *ctx)
{
	struct io_kiocb *req, *tmp;

	spin_lock_irq(&ctx->completion_lock);
	list_for_each_entry_safe(req, tmp, &ctx->timeout_list, list) {
		list_del_init(&req->list);
		io_kill_timeout(req);
	}
	io_commit_cqring(ctx);
	spin_unlock_irq(&ctx->completion_lock);
	io_cqring_ev_posted(ctx);
}

int io_timeout(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_ring_ctx *ctx = req->ctx;
	struct timespec64 ts;

	if (ctx->flags & IORING_SETUP_IOPOLL)
		return -EINVAL;
	if (sqe->flags || sqe->ioprio || sqe->buf_index || sqe->timeout_flags || sqe->len != 1)
		return -EINVAL;
	if (get_timespec64(&ts, user_ptr<const struct __kernel_timespec>(sqe->addr)))
		return -EFAULT;
	req->flags |= REQ_F_TIMEOUT;

	u32 count = (u32)sqe->off;
	hrtimer_init(&req->timeout.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	req->timeout.timer.function = io_timeout_fn;

	spin_lock_irq(&ctx->completion_lock);
	if (!count) {
		req->flags |= REQ_F_TIMEOUT_NOSEQ;
		list_add_tail(&req->list, &ctx->timeout_list);
	} else {
		/* Sequenced timeouts stay ordered by the completion count at which they fire. */
		unsigned int span = 0;
		struct list_head *entry;
		req->sequence = ctx->cached_sq_head + count - 1;
		req->submit.sequence = count;
		for (entry = ctx->timeout_list.prev; entry != &ctx->timeout_list; entry = entry->prev) {
			struct io_kiocb *nxt = list_entry(entry, struct io_kiocb, list);
			if (nxt->flags & REQ_F_TIMEOUT_NOSEQ)
				continue;
			u32 nxt_sq_head = nxt->sequence - nxt->submit.sequence + 1;
			long long tmp = (long long)ctx->cached_sq_head + count - 1;
			long long tmp_nxt = (long long)nxt_sq_head + nxt->submit.sequence - 1;
			if (ctx->cached_sq_head < nxt_sq_head)
				tmp += 4294967295LL;
			if (tmp > tmp_nxt)
				break;
			nxt->sequence++;
			span++;
		}
		req->sequence -= span;
		list_add(&req->list, entry);
	}
	/* Started under the lock: a count completion cannot free the request before its timer runs. */
	hrtimer_start(&req->timeout.timer, timespec64_to_ktime(ts), HRTIMER_MODE_REL);
	spin_unlock_irq(&ctx->completion_lock);
	return 0;
}
