/* Legacy asynchronous I/O inside fs/: the context, the request and the calls between files. */
#pragma once
#include <quarn/aio.h>
#include <quarn/completion.h>
#include <quarn/fs.h>
#include <quarn/list.h>
#include <quarn/mutex.h>
#include <quarn/percpu-refcount.h>
#include <quarn/rcupdate.h>
#include <quarn/refcount.h>
#include <quarn/spinlock.h>
#include <quarn/wait.h>
#include <quarn/workqueue.h>
#include <uapi/quarn/aio_abi.h>

struct eventfd_ctx;
struct cred;
struct page;

/* Waiter of io_destroy and exit_aio: completed when `count` contexts have no requests left. */
struct ctx_rq_wait {
	struct completion comp;
	atomic_t count;
};

struct kioctx {
	struct percpu_ref users; /* lookups and the process's table; release free_ioctx_users */
	atomic_t dead;
	struct percpu_ref reqs; /* every request; release free_ioctx_reqs */
	unsigned long user_id;  /* the context id: the ring's user address */
	unsigned int max_reqs;
	unsigned int nr_events;
	unsigned long mmap_base;
	unsigned long mmap_size;
	struct page **ring_pages;
	unsigned int nr_pages;
	struct rcu_work free_rwork;
	struct ctx_rq_wait *rq_wait;

	atomic_t reqs_available; /* free ring slots */

	spinlock_t ctx_lock;
	struct list_head active_reqs; /* cancellable requests; guarded by ctx_lock */

	struct mutex ring_lock; /* the consumer side of the ring */
	struct wait_queue_head wait;

	spinlock_t completion_lock;
	unsigned int tail;             /* guarded by completion_lock */
	unsigned int completed_events; /* guarded by completion_lock */

	struct page *internal_pages[8];
	struct file *aio_ring_file;
	unsigned int id; /* index in the process's table */
};

/* The contexts of one address space (mm->ioctx_table), replaced under RCU when it grows. */
struct kioctx_table {
	struct rcu_head rcu;
	unsigned int nr;
	struct kioctx *table[];
};

struct fsync_iocb {
	struct file *file;
	struct work_struct work;
	bool datasync;
	const struct cred *creds;
};

struct poll_iocb {
	struct file *file;
	struct wait_queue_head *head;
	__poll_t events;
	bool cancelled;
	bool work_scheduled;
	bool work_need_resched;
	struct wait_queue_entry wait;
	struct work_struct work;
};

struct aio_kiocb {
	union {
		struct file *ki_filp;
		struct kiocb rw;
		struct fsync_iocb fsync;
		struct poll_iocb poll;
	};
	struct kioctx *ki_ctx;
	kiocb_cancel_fn *ki_cancel;
	struct io_event ki_res;
	struct list_head ki_list; /* on active_reqs; guarded by ctx_lock */
	refcount_t ki_refcnt;
	struct eventfd_ctx *ki_eventfd;
};

/* Drops a reference; the last one posts the event and frees the request. */
void iocb_put(struct aio_kiocb *iocb);

/* aio_poll.cpp: one-shot poll requests. */
int aio_poll(struct aio_kiocb *aiocb, const struct iocb *iocb);

/* The completion eventfd of a request. */
struct eventfd_ctx *aio_eventfd_get(int fd);
void aio_eventfd_put(struct eventfd_ctx *ev);
void aio_eventfd_signal(struct eventfd_ctx *ev);
