/*
 * io_uring poll requests: one-shot readiness on one wait queue, completed inline from the
 * wake-up when completion_lock is free, else from work queue 0; and their removal.
 */
#include <quarn/io_uring_types.h>
#include <quarn/cred.h>
#include <quarn/errno.h>
#include <quarn/poll.h>
#include <quarn/rcupdate.h>

struct io_poll_table {
	poll_table pt;
	struct io_kiocb *req;
	bool queued;
	int error;
};

/*
 * The request's wait queue, locked, or null when its owner is freeing it (a POLL_FREEING
 * wake-up cleared `head`; the owner frees the queue only after a grace period).
 */
static struct wait_queue_head *io_poll_lock_head(struct io_poll_iocb *poll)
{
	rcu_read_lock();
	struct wait_queue_head *head = __atomic_load_n(&poll->head, __ATOMIC_ACQUIRE);
	if (head)
		spin_lock(&head->lock);
	rcu_read_unlock();
	return head;
}

/* Caller holds completion_lock. */
static void io_poll_complete(struct io_ring_ctx *ctx, struct io_kiocb *req, __poll_t mask)
{
	req->poll.done = true;
	io_cqring_fill_event(ctx, req->user_data, (long)(mask & POLL_USER_BITS));
	io_commit_cqring(ctx);
}

/* Caller holds completion_lock: the request completes with 0 from its work. */
static void io_poll_remove_one(struct io_kiocb *req)
{
	struct io_poll_iocb *poll = &req->poll;
	struct wait_queue_head *head = io_poll_lock_head(poll);

	/* Without a head the queue went away; its wake-up already handed the request to its work. */
	if (head) {
		WRITE_ONCE(poll->canceled, true);
		if (!list_empty(&poll->wait.entry)) {
			list_del_init(&poll->wait.entry);
			queue_work(req->ctx->sqo_wq[0], &req->work);
		}
		spin_unlock(&head->lock);
	} else {
		WRITE_ONCE(poll->canceled, true);
	}
	list_del_init(&req->list);
}

void io_poll_remove_all(struct io_ring_ctx *ctx)
{
	spin_lock_irq(&ctx->completion_lock);
	while (!list_empty(&ctx->cancel_list)) {
		struct io_kiocb *req = list_first_entry(&ctx->cancel_list, struct io_kiocb, list);
		io_poll_remove_one(req);
	}
	spin_unlock_irq(&ctx->completion_lock);
}

int io_poll_remove(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_ring_ctx *ctx = req->ctx;
	int ret = -ENOENT;

	if (ctx->flags & IORING_SETUP_IOPOLL)
		return -EINVAL;
	if (sqe->ioprio || sqe->off || sqe->len || sqe->buf_index || sqe->poll_events)
		return -EINVAL;

	spin_lock_irq(&ctx->completion_lock);
	struct io_kiocb *poll_req;
	list_for_each_entry(poll_req, &ctx->cancel_list, list) {
		if (sqe->addr == poll_req->user_data) {
			io_poll_remove_one(poll_req);
			ret = 0;
			break;
		}
	}
	spin_unlock_irq(&ctx->completion_lock);

	io_cqring_add_event(ctx, req->user_data, ret);
	io_put_req(req);
	return 0;
}

/* Hands an armed request to its work, as a wake-up would, if it is still queued. */
static void io_poll_kick(struct io_kiocb *req)
{
	struct io_poll_iocb *poll = &req->poll;

	spin_lock_irq(&req->ctx->completion_lock);
	struct wait_queue_head *head = io_poll_lock_head(poll);
	if (head) {
		if (!list_empty(&poll->wait.entry)) {
			list_del_init(&poll->wait.entry);
			queue_work(req->ctx->sqo_wq[0], &req->work);
		}
		spin_unlock(&head->lock);
	}
	spin_unlock_irq(&req->ctx->completion_lock);
}

static void io_poll_complete_work(struct work_struct *work)
{
	struct io_kiocb *req = container_of(work, struct io_kiocb, work);
	struct io_poll_iocb *poll = &req->poll;
	struct io_ring_ctx *ctx = req->ctx;
	poll_table pt = { nullptr, poll->events };
	__poll_t mask = 0;

	const struct cred *old_cred = override_creds(ctx->creds);
	if (!READ_ONCE(poll->canceled))
		mask = vfs_poll(poll->file, &pt) & poll->events;

	spin_lock_irq(&ctx->completion_lock);
	if (!mask && !READ_ONCE(poll->canceled)) {
		add_wait_queue(poll->head, &poll->wait);
		spin_unlock_irq(&ctx->completion_lock);
		/*
		 * Readiness that arrived between the poll above and the re-arming woke nobody:
		 * look once more, and let the work finish the request if it is ready now.
		 */
		if (vfs_poll(poll->file, &pt) & poll->events)
			io_poll_kick(req);
		revert_creds(old_cred);
		return;
	}
	list_del_init(&req->list);
	io_poll_complete(ctx, req, mask);
	spin_unlock_irq(&ctx->completion_lock);

	io_cqring_ev_posted(ctx);
	io_put_req(req);
	revert_creds(old_cred);
}

static int io_poll_wake(struct wait_queue_entry *wait, unsigned mode, int sync, void *key)
{
	struct io_poll_iocb *poll = container_of(wait, struct io_poll_iocb, wait);
	struct io_kiocb *req = container_of(poll, struct io_kiocb, poll);
	struct io_ring_ctx *ctx = req->ctx;
	__poll_t mask = key_to_poll(key);
	unsigned long flags;

	if (mask && !(mask & poll->events))
		return 0;
	list_del_init(&poll->wait.entry);

	if (mask & POLL_FREEING) {
		/* The queue is going away: never touch it again; the work ends the request. */
		WRITE_ONCE(poll->canceled, true);
		__atomic_store_n(&poll->head, (struct wait_queue_head *)nullptr, __ATOMIC_RELEASE);
		queue_work(ctx->sqo_wq[0], &req->work);
		return 1;
	}

	/*
	 * The usual order is completion_lock before the queue's lock: only try it here. Posting
	 * signals the ring's eventfd, and this wake-up may come from an eventfd being signalled
	 * on this CPU, which must not nest: with an eventfd registered the work posts instead.
	 */
	bool locked = false;
	if (mask && !ctx->cq_ev_fd) {
		local_irq_save(flags);
		locked = spin_trylock(&ctx->completion_lock);
		if (!locked)
			local_irq_restore(flags);
	}
	if (locked) {
		list_del_init(&req->list);
		io_poll_complete(ctx, req, mask);
		spin_unlock_irqrestore(&ctx->completion_lock, flags);
		io_cqring_ev_posted(ctx);
		io_put_req(req);
	} else {
		queue_work(ctx->sqo_wq[0], &req->work);
	}
	return 1;
}

static void io_poll_queue_proc(struct file *, struct wait_queue_head *head, poll_table *p)
{
	struct io_poll_table *pt = container_of(p, struct io_poll_table, pt);

	/* One wait queue per request. */
	if (unlikely(pt->req->poll.head)) {
		pt->error = -EINVAL;
		return;
	}
	pt->error = 0;
	pt->queued = true;
	pt->req->poll.head = head;
	add_wait_queue(head, &pt->req->poll.wait);
}

int io_poll_add(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_poll_iocb *poll = &req->poll;
	struct io_ring_ctx *ctx = req->ctx;
	struct io_poll_table ipt;
	bool cancel = false;

	if (ctx->flags & IORING_SETUP_IOPOLL)
		return -EINVAL;
	if (sqe->addr || sqe->ioprio || sqe->off || sqe->len || sqe->buf_index)
		return -EINVAL;
	if (!poll->file)
		return -EBADF;

	INIT_WORK(&req->work, io_poll_complete_work);
	poll->events = (sqe->poll_events & POLL_USER_BITS) | POLLERR | POLLHUP;
	poll->head = nullptr;
	poll->done = false;
	poll->canceled = false;

	ipt.pt._qproc = io_poll_queue_proc;
	ipt.pt._key = poll->events;
	ipt.req = req;
	ipt.queued = false;
	ipt.error = -EINVAL;
	INIT_LIST_HEAD(&poll->wait.entry);
	init_waitqueue_func_entry(&poll->wait, io_poll_wake);

	__poll_t mask = vfs_poll(poll->file, &ipt.pt) & poll->events;

	spin_lock_irq(&ctx->completion_lock);
	if (likely(ipt.queued)) {
		struct wait_queue_head *head = io_poll_lock_head(poll);
		if (unlikely(!head || list_empty(&poll->wait.entry))) {
			/* A wake-up came in between: it owns the completion now. */
			if (ipt.error)
				cancel = true;
			ipt.error = 0;
			mask = 0;
		}
		if (mask || ipt.error)
			list_del_init(&poll->wait.entry);
		else if (cancel)
			WRITE_ONCE(poll->canceled, true);
		else if (!poll->done)
			list_add_tail(&req->list, &ctx->cancel_list);
		if (head)
			spin_unlock(&head->lock);
	}
	if (mask) {
		ipt.error = 0;
		io_poll_complete(ctx, req, mask);
	}
	spin_unlock_irq(&ctx->completion_lock);

	if (mask) {
		io_cqring_ev_posted(ctx);
		io_put_req(req);
	}
	return ipt.error;
}
