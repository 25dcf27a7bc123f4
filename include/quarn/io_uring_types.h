/*
 * io_uring inside the kernel: the instance, the shared ring region, the request record and the
 * calls the files of io_uring/ make of each other.
 *
 * Lock order: uring_lock (mutex) before completion_lock (spin lock, interrupts off); task_lock
 * (interrupts saved) is innermost and may be taken under either. A poll request's wait-queue
 * lock is taken under completion_lock; the wake-up side, which holds the wait-queue lock, only
 * try-locks completion_lock.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/mutex.h>
#include <quarn/wait.h>
#include <quarn/completion.h>
#include <quarn/workqueue.h>
#include <quarn/hrtimer.h>
#include <quarn/refcount.h>
#include <quarn/percpu-refcount.h>
#include <quarn/fs.h>
#include <quarn/uio.h>
#include <uapi/quarn/io_uring.h>
#include <quarn/io_uring.h>

struct eventfd_ctx;
struct fasync_struct;
struct files_struct;
struct mm_struct;
struct user_struct;
struct cred;
struct task_struct;
struct page;

/* The shared ring region; offsets are fixed by the set-up record's reported offsets. */
struct io_rings {
	u32 sq_head;
	u8 pad0[60];
	u32 sq_tail;
	u8 pad1[60];
	u32 cq_head;
	u8 pad2[60];
	u32 cq_tail;
	u8 pad3[60];
	u32 sq_ring_mask;
	u32 cq_ring_mask;
	u32 sq_ring_entries;
	u32 cq_ring_entries;
	u32 sq_dropped;
	u32 sq_flags;
	u32 cq_overflow;
	u8 pad4[36];
	struct io_uring_cqe cqes[];
};
static_assert(__builtin_offsetof(struct io_rings, sq_tail) == 64);
static_assert(__builtin_offsetof(struct io_rings, cq_head) == 128);
static_assert(__builtin_offsetof(struct io_rings, cq_tail) == 192);
static_assert(__builtin_offsetof(struct io_rings, sq_ring_mask) == 256);
static_assert(__builtin_offsetof(struct io_rings, sq_dropped) == 272);
static_assert(__builtin_offsetof(struct io_rings, sq_flags) == 276);
static_assert(__builtin_offsetof(struct io_rings, cq_overflow) == 280);
static_assert(__builtin_offsetof(struct io_rings, cqes) == 320);

/* One registered buffer: its pinned pages as a page vector. */
struct io_mapped_ubuf {
	u64 ubuf;
	size_t len;
	struct bio_vec *bvec;
	unsigned int nr_bvecs;
};

struct io_ring_ctx {
	struct percpu_ref refs; /* every enter call and every request; release completes ctx_done */

	unsigned int flags; /* set-up flags */
	bool compat;
	bool account_mem;
	u32 *sq_array;            /* the submission index array inside the ring region */
	unsigned int cached_sq_head; /* guarded by uring_lock (or the polling thread) */
	unsigned int sq_entries;
	unsigned int sq_mask;
	unsigned int sq_thread_idle; /* jiffies */
	unsigned int cached_sq_dropped;
	struct io_uring_sqe *sq_sqes;
	struct list_head defer_list;   /* guarded by completion_lock */
	struct list_head timeout_list; /* guarded by completion_lock */

	struct workqueue_struct *sqo_wq[2];
	struct task_struct *sqo_thread;
	struct mm_struct *sqo_mm; /* held by mmgrab */
	struct wait_queue_head sqo_wait;
	struct completion sqo_thread_started;

	unsigned int cached_cq_tail; /* guarded by completion_lock */
	atomic_t cached_cq_overflow;
	unsigned int cq_entries;
	unsigned int cq_mask;
	struct wait_queue_head cq_wait;
	struct fasync_struct *cq_fasync;
	struct eventfd_ctx *cq_ev_fd;
	atomic_t cq_timeouts;

	struct io_rings *rings;
	struct file **user_files;
	unsigned int nr_user_files;
	unsigned int nr_user_bufs;
	struct io_mapped_ubuf *user_bufs;
	struct user_struct *user;
	const struct cred *creds;
	struct completion ctx_done;

	struct mutex uring_lock;
	struct wait_queue_head wait; /* enter callers waiting for completions */

	spinlock_t completion_lock;
	struct list_head cancel_list; /* armed poll requests; guarded by completion_lock */

	struct list_head task_list; /* requests handed to the workers; guarded by task_lock */
	spinlock_t task_lock;
	bool cancel_all; /* teardown began: queued work never starts; guarded by task_lock */

	/* The two shared blocks: the ring region and the entry array. */
	struct page *ring_pages;
	unsigned int ring_order;
	struct page *sqe_pages;
	unsigned int sqe_order;
};

/* What one fetched entry carries. The entry is the request's own copy, never the shared one. */
struct sqe_submit {
	struct io_uring_sqe sqe;
	u16 index;
	u32 sequence;
	bool has_user;
	bool needs_lock;
	bool needs_fixed_file;
	u8 opcode;
};

struct io_poll_iocb {
	struct file *file;
	struct wait_queue_head *head;
	__poll_t events;
	bool done;
	bool canceled;
	struct wait_queue_entry wait;
};

struct io_timeout {
	struct file *file;
	struct hrtimer timer;
};

/* Request flags. */
enum {
	REQ_F_NOWAIT = 1 << 0,
	REQ_F_IOPOLL_COMPLETED = 1 << 1,
	REQ_F_FIXED_FILE = 1 << 2,
	REQ_F_SEQ_PREV = 1 << 3,
	REQ_F_IO_DRAIN = 1 << 4,
	REQ_F_IO_DRAINED = 1 << 5,
	REQ_F_LINK = 1 << 6,
	REQ_F_LINK_DONE = 1 << 7,
	REQ_F_FAIL_LINK = 1 << 8,
	REQ_F_SHADOW_DRAIN = 1 << 9,
	REQ_F_TIMEOUT = 1 << 10,
	REQ_F_ISREG = 1 << 11,
	REQ_F_MUST_PUNT = 1 << 12,
	REQ_F_TIMEOUT_NOSEQ = 1 << 13,
	REQ_F_CANCEL = 1 << 14,
};

struct io_kiocb {
	union {
		struct file *file;
		struct kiocb rw;
		struct io_poll_iocb poll;
		struct io_timeout timeout;
	};
	struct sqe_submit submit;
	struct io_ring_ctx *ctx;
	struct list_head list;
	struct list_head link_list;
	unsigned int flags;
	refcount_t refs;
	unsigned long fsize;
	u64 user_data;
	u32 result;
	u32 sequence;
	struct files_struct *files;
	struct work_struct work;
	struct task_struct *work_task; /* guarded by task_lock */
	struct list_head task_list;    /* guarded by task_lock */
	bool cancelled;                /* guarded by task_lock */
};

/*
 * An index taken from user-controlled input, already checked against size, clamped so that
 * not even a mispredicted bounds check reads past the table.
 */
static inline unsigned long io_clamp_index(unsigned long index, unsigned long size)
{
	unsigned long mask;
	asm("cmp %2, %1\n\tsbb %0, %0" : "=r"(mask) : "r"(index), "r"(size) : "cc");
	return index & mask;
}

/* Poll bits a request may wait for. */
#define IO_POLL_MASK 0x27ffU

/* io_uring.cpp: requests and the completion ring. */
struct io_kiocb *io_get_req(struct io_ring_ctx *ctx);
void io_put_req(struct io_kiocb *req);
void io_free_req(struct io_kiocb *req);
void __io_free_req(struct io_kiocb *req);
void io_cqring_fill_event(struct io_ring_ctx *ctx, u64 user_data, long res);
void io_commit_cqring(struct io_ring_ctx *ctx);
void io_cqring_add_event(struct io_ring_ctx *ctx, u64 user_data, long res);
void io_cqring_ev_posted(struct io_ring_ctx *ctx);
unsigned int io_submit_sqes(struct io_ring_ctx *ctx, unsigned int nr, bool has_user, bool mm_fault);

/* rw.cpp: the operations, the first attempt and the workers. */
int __io_submit_sqe(struct io_ring_ctx *ctx, struct io_kiocb *req, struct sqe_submit *s,
		    bool force_nonblock);
int __io_queue_sqe(struct io_ring_ctx *ctx, struct io_kiocb *req, struct sqe_submit *s);
void io_queue_async_work(struct io_ring_ctx *ctx, struct io_kiocb *req);
void io_sq_wq_submit_work(struct work_struct *work);
void io_cancel_async_work(struct io_ring_ctx *ctx, struct files_struct *files);

/* poll_timeout.cpp */
int io_poll_add(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_poll_remove(struct io_kiocb *req, const struct io_uring_sqe *sqe);
void io_poll_remove_all(struct io_ring_ctx *ctx);
int io_timeout(struct io_kiocb *req, const struct io_uring_sqe *sqe);
void io_kill_timeouts(struct io_ring_ctx *ctx);
void io_kill_timeout(struct io_kiocb *req);

/* rsrc.cpp: registration. */
int __io_uring_register(struct io_ring_ctx *ctx, unsigned int opcode, user_ptr<void> arg,
			unsigned int nr_args);
int io_sqe_buffer_unregister(struct io_ring_ctx *ctx);
int io_sqe_files_unregister(struct io_ring_ctx *ctx);
int io_account_mem(struct user_struct *user, unsigned long nr_pages);
void io_unaccount_mem(struct user_struct *user, unsigned long nr_pages);

/* events.cpp: the registered eventfd and asynchronous notification. */
int io_eventfd_register(struct io_ring_ctx *ctx, user_ptr<void> arg);
int io_eventfd_unregister(struct io_ring_ctx *ctx);
void io_eventfd_put(struct io_ring_ctx *ctx);
void io_eventfd_signal(struct io_ring_ctx *ctx);
void io_kill_fasync(struct io_ring_ctx *ctx);
int io_uring_fasync(int fd, struct file *file, int on);

/* sqpoll.cpp */
int io_sq_thread(void *data);
