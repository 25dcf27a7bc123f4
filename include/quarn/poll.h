/*
 * The poll protocol: a file's poll operation reports which events are ready and, when the
 * table carries a queueing function, hooks the caller on each wait queue it may wake.
 * select, poll, epoll, io_uring and the asynchronous-I/O poll requests all drive files
 * through this table.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/fs.h>
#include <quarn/wait.h>
#include <quarn/ktime.h>
#include <uapi/quarn/poll.h>
#include <uapi/quarn/eventpoll.h>

/* Wake-up key only: the wait queue itself is going away; waiters must unhook at once. */
#define POLL_FREEING   0x4000
/* Key and result only: busy polling requested / supported. */
#define POLL_BUSY_LOOP 0x8000
/* The bits user space may ask for. */
#define POLL_USER_BITS 0x27ff
/* What a file without a poll operation reports. */
#define DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)
/* The three select sets, as poll bits. */
#define POLLIN_SET  (POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR | POLLNVAL)
#define POLLOUT_SET (POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR | POLLNVAL)
#define POLLEX_SET  (POLLPRI | POLLNVAL)

struct poll_table_struct;
typedef void (*poll_queue_proc)(struct file *, struct wait_queue_head *, struct poll_table_struct *);

typedef struct poll_table_struct {
	poll_queue_proc _qproc;
	__poll_t _key;
} poll_table;

static inline void poll_wait(struct file *filp, struct wait_queue_head *wait_address, poll_table *p)
{
	if (p && p->_qproc && wait_address)
		p->_qproc(filp, wait_address, p);
}

/* True when the caller only wants the readiness report, without registration. */
static inline bool poll_does_not_wait(const poll_table *p) { return p == nullptr || p->_qproc == nullptr; }

static inline __poll_t poll_requested_events(const poll_table *p) { return p ? p->_key : ~(__poll_t)0; }

static inline void init_poll_funcptr(poll_table *pt, poll_queue_proc qproc)
{
	pt->_qproc = qproc;
	pt->_key = ~(__poll_t)0;
}

static inline bool file_can_poll(struct file *file) { return file->f_op->poll != nullptr; }

static inline __poll_t vfs_poll(struct file *file, struct poll_table_struct *pt)
{
	if (unlikely(!file->f_op->poll))
		return DEFAULT_POLLMASK;
	return file->f_op->poll(file, pt);
}

/* Wake-up keys carry a poll mask in the pointer's bits. */
static inline void *poll_to_key(__poll_t m) { return (void *)(uintptr_t)m; }
static inline __poll_t key_to_poll(void *key) { return (__poll_t)(uintptr_t)key; }

/* The waiting state of one select or poll call. */
struct poll_table_entry {
	struct file *filp;
	__poll_t key;
	struct wait_queue_entry wait;
	struct wait_queue_head *wait_address;
};

struct poll_table_page;
#define N_INLINE_POLL_ENTRIES 9

struct poll_wqueues {
	poll_table pt;
	struct poll_table_page *table;
	struct task_struct *polling_task;
	int triggered;
	int error;
	int inline_index;
	struct poll_table_entry inline_entries[N_INLINE_POLL_ENTRIES];
};

void poll_initwait(struct poll_wqueues *pwq);
void poll_freewait(struct poll_wqueues *pwq);
int poll_schedule_timeout(struct poll_wqueues *pwq, int state, ktime_t *expires, unsigned long slack);
u64 select_estimate_accuracy(struct timespec64 *tv);
int poll_select_set_timeout(struct timespec64 *to, time64_t sec, long nsec);

/* Timeout formats of the remaining-time write-back. */
enum poll_time_type {
	PT_TIMEVAL = 0,
	PT_OLD_TIMEVAL = 1,
	PT_TIMESPEC = 2,
	PT_OLD_TIMESPEC = 3,
};
