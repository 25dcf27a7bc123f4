/*
 * Legacy aio one-shot poll requests: armed on one wait queue, completed inline from the
 * wake-up when ctx_lock is free, else from a work item; cancellable while armed. Also the
 * completion eventfd of a request.
 */
#include "aio_internal.h"
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/poll.h>
#include <quarn/rcupdate.h>
#include <quarn/eventfd.h>

struct aio_poll_table {
	poll_table pt;
	struct aio_kiocb *iocb;
	bool queued;
	int error;
};

/*
 * Locks the request's wait queue if the entry is still on it. A queue freed early clears
 * `head` with release ordering and frees itself only after a grace period.
 */
static bool poll_iocb_lock_wq(struct poll_iocb *req)
{
	rcu_read_lock();
	struct wait_queue_head *head = __atomic_load_n(&req->head, __ATOMIC_ACQUIRE);
	if (head) {
		spin_lock(&head->lock);
		if (!list_empty(&req->wait.entry)) {
			rcu_read_unlock();
			return true;
		}
		spin_unlock(&head->lock);
	}
	rcu_read_unlock();
	return false;
}

static void poll_iocb_unlock_wq(struct poll_iocb *req)
{
	spin_unlock(&req->head->lock);
}

static void aio_poll_complete_work(struct work_struct *work)
{
	struct poll_iocb *req = container_of(work, struct poll_iocb, work);
	struct aio_kiocb *iocb = container_of(req, struct aio_kiocb, poll);
	struct kioctx *ctx = iocb->ki_ctx;
	poll_table pt = { nullptr, req->events };
	__poll_t mask = 0;

	if (!READ_ONCE(req->cancelled))
		mask = vfs_poll(req->file, &pt) & req->events;

	spin_lock_irq(&ctx->ctx_lock);
	if (poll_iocb_lock_wq(req)) {
		if (!mask && !READ_ONCE(req->cancelled)) {
			/* Still armed: run again if another wake-up came meanwhile. */
			if (req->work_need_resched) {
				schedule_work(&req->work);
				req->work_need_resched = false;
			} else {
				req->work_scheduled = false;
			}
			poll_iocb_unlock_wq(req);
			spin_unlock_irq(&ctx->ctx_lock);
			return;
		}
		list_del_init(&req->wait.entry);
		poll_iocb_unlock_wq(req);
	}
	list_del_init(&iocb->ki_list);
	iocb->ki_res.res = mask & POLL_USER_BITS;
	spin_unlock_irq(&ctx->ctx_lock);
	iocb_put(iocb);
}

/* Caller holds ctx_lock. */
static int aio_poll_cancel(struct kiocb *iocb)
{
	struct aio_kiocb *aiocb = container_of(iocb, struct aio_kiocb, rw);
	struct poll_iocb *req = &aiocb->poll;

	if (poll_iocb_lock_wq(req)) {
		WRITE_ONCE(req->cancelled, true);
		if (!req->work_scheduled) {
			schedule_work(&aiocb->poll.work);
			req->work_scheduled = true;
		}
		poll_iocb_unlock_wq(req);
	}
	return 0;
}

static int aio_poll_wake(struct wait_queue_entry *wait, unsigned mode, int sync, void *key)
{
	struct poll_iocb *req = container_of(wait, struct poll_iocb, wait);
	struct aio_kiocb *iocb = container_of(req, struct aio_kiocb, poll);
	__poll_t mask = key_to_poll(key);
	unsigned long flags;

	if (mask && !(mask & req->events))
		return 0;

	/*
	 * The final put signals the request's eventfd; this wake-up may itself come from an
	 * eventfd being signalled on this CPU, which must not nest: such requests finish in
	 * their work item.
	 */
	bool locked = false;
	if (mask && !req->work_scheduled && !iocb->ki_eventfd) {
		local_irq_save(flags);
		locked = spin_trylock(&iocb->ki_ctx->ctx_lock);
		if (!locked)
			local_irq_restore(flags);
	}
	if (locked) {
		/* Ready and nothing scheduled: complete right here. */
		list_del_init(&req->wait.entry);
		list_del_init(&iocb->ki_list);
		iocb->ki_res.res = mask & POLL_USER_BITS;
		spin_unlock(&iocb->ki_ctx->ctx_lock);
		local_irq_restore(flags);
		iocb_put(iocb);
	} else {
		if (req->work_scheduled) {
			req->work_need_resched = true;
		} else {
			schedule_work(&req->work);
			req->work_scheduled = true;
		}
		if (mask & POLL_FREEING) {
			/* The queue is going away: unhook now and never touch it again. */
			WRITE_ONCE(req->cancelled, true);
			list_del_init(&req->wait.entry);
			__atomic_store_n(&req->head, (struct wait_queue_head *)nullptr, __ATOMIC_RELEASE);
		}
	}
	return 1;
}

static void aio_poll_queue_proc(struct file *, struct wait_queue_head *head, poll_table *p)
{
	struct aio_poll_table *pt = container_of(p, struct aio_poll_table, pt);

	/* One wait queue per request. */
	if (unlikely(pt->queued)) {
		pt->error = -EINVAL;
		return;
	}
	pt->queued = true;
	pt->error = 0;
	pt->iocb->poll.head = head;
	add_wait_queue(head, &pt->iocb->poll.wait);
}

int aio_poll(struct aio_kiocb *aiocb, const struct iocb *iocb)
{
	struct kioctx *ctx = aiocb->ki_ctx;
	struct poll_iocb *req = &aiocb->poll;
	struct aio_poll_table apt;
	bool cancel = false;

	if ((u16)iocb->aio_buf != iocb->aio_buf)
		return -EINVAL;
	if (iocb->aio_offset || iocb->aio_nbytes || iocb->aio_rw_flags)
		return -EINVAL;

	INIT_WORK(&req->work, aio_poll_complete_work);
	req->events = ((__poll_t)iocb->aio_buf & POLL_USER_BITS) | POLLERR | POLLHUP;
	req->head = nullptr;
	req->cancelled = false;
	req->work_scheduled = false;
	req->work_need_resched = false;

	apt.pt._qproc = aio_poll_queue_proc;
	apt.pt._key = req->events;
	apt.iocb = aiocb;
	apt.queued = false;
	apt.error = -EINVAL;
	INIT_LIST_HEAD(&req->wait.entry);
	init_waitqueue_func_entry(&req->wait, aio_poll_wake);

	__poll_t mask = vfs_poll(req->file, &apt.pt) & req->events;

	spin_lock_irq(&ctx->ctx_lock);
	if (likely(apt.queued)) {
		bool on_queue = poll_iocb_lock_wq(req);
		if (!on_queue || req->work_scheduled) {
			/* A wake-up already completed the request or scheduled its work. */
			if (apt.error)
				cancel = true;
			apt.error = 0;
			mask = 0;
		}
		if (mask || apt.error)
			list_del_init(&req->wait.entry);
		else if (cancel)
			WRITE_ONCE(req->cancelled, true);
		else if (on_queue) {
			list_add_tail(&aiocb->ki_list, &ctx->active_reqs);
			aiocb->ki_cancel = aio_poll_cancel;
		}
		if (on_queue)
			poll_iocb_unlock_wq(req);
	}
	if (mask) {
		aiocb->ki_res.res = mask & POLL_USER_BITS;
		apt.error = 0;
	}
	spin_unlock_irq(&ctx->ctx_lock);
	if (mask)
		iocb_put(aiocb);
	return apt.error;
}

struct eventfd_ctx *aio_eventfd_get(int fd)
{
	return eventfd_ctx_fdget(fd);
}

void aio_eventfd_put(struct eventfd_ctx *ev)
{
	eventfd_ctx_put(ev);
}

void aio_eventfd_signal(struct eventfd_ctx *ev)
{
	eventfd_signal(ev, 1);
}
