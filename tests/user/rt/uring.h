/*
 * io_uring and aio for the test cases: the raw calls and a small ring helper that maps both
 * rings, fills submission entries and reaps completions.
 */
#pragma once
#include "rt.h"
#include <quarn/io_uring.h>
#include <quarn/aio_abi.h>
#include <quarn/mman.h>

/* One segment of an I/O vector, as the kernel reads it. */
struct iovec {
	void *iov_base;
	unsigned long iov_len;
};

static inline long uring_setup(unsigned int entries, struct io_uring_params *p)
{
	return rt_syscall(__NR_io_uring_setup, entries, (long)p);
}
static inline long uring_enter(int fd, unsigned int to_submit, unsigned int min_complete, unsigned int flags,
			       const void *sig = nullptr, unsigned long sigsz = 0)
{
	return rt_syscall(__NR_io_uring_enter, fd, to_submit, min_complete, flags, (long)sig, (long)sigsz);
}
static inline long uring_register(int fd, unsigned int opcode, const void *arg, unsigned int nr)
{
	return rt_syscall(__NR_io_uring_register, fd, opcode, (long)arg, nr);
}
static inline long uring_mmap(int fd, unsigned long len, unsigned long off)
{
	return rt_syscall(__NR_mmap, 0, (long)len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (long)off);
}

struct uring {
	int fd;
	struct io_uring_params p;
	unsigned char *ring;
	unsigned long ring_len;
	struct io_uring_sqe *sqes;
	unsigned long sqes_len;
	unsigned int *sq_head, *sq_tail, *sq_mask, *sq_entries, *sq_flags, *sq_dropped, *sq_array;
	unsigned int *cq_head, *cq_tail, *cq_mask, *cq_entries, *cq_overflow;
	struct io_uring_cqe *cqes;
	unsigned int local_tail; /* entries prepared, published by uring_publish */
};

/* Sets up a ring and maps it; 0 or a negative error. */
static inline long uring_init(struct uring *r, unsigned int entries, unsigned int flags = 0)
{
	memset(r, 0, sizeof(*r));
	r->p.flags = flags;
	long fd = uring_setup(entries, &r->p);
	if (fd < 0)
		return fd;
	r->fd = (int)fd;
	r->ring_len = r->p.sq_off.array + r->p.sq_entries * sizeof(unsigned int);
	long ring = uring_mmap(r->fd, r->ring_len, IORING_OFF_SQ_RING);
	if (ring < 0 && ring > -4096)
		return ring;
	r->ring = (unsigned char *)ring;
	r->sqes_len = r->p.sq_entries * sizeof(struct io_uring_sqe);
	long sqes = uring_mmap(r->fd, r->sqes_len, IORING_OFF_SQES);
	if (sqes < 0 && sqes > -4096)
		return sqes;
	r->sqes = (struct io_uring_sqe *)sqes;
	r->sq_head = (unsigned int *)(r->ring + r->p.sq_off.head);
	r->sq_tail = (unsigned int *)(r->ring + r->p.sq_off.tail);
	r->sq_mask = (unsigned int *)(r->ring + r->p.sq_off.ring_mask);
	r->sq_entries = (unsigned int *)(r->ring + r->p.sq_off.ring_entries);
	r->sq_flags = (unsigned int *)(r->ring + r->p.sq_off.flags);
	r->sq_dropped = (unsigned int *)(r->ring + r->p.sq_off.dropped);
	r->sq_array = (unsigned int *)(r->ring + r->p.sq_off.array);
	r->cq_head = (unsigned int *)(r->ring + r->p.cq_off.head);
	r->cq_tail = (unsigned int *)(r->ring + r->p.cq_off.tail);
	r->cq_mask = (unsigned int *)(r->ring + r->p.cq_off.ring_mask);
	r->cq_entries = (unsigned int *)(r->ring + r->p.cq_off.ring_entries);
	r->cq_overflow = (unsigned int *)(r->ring + r->p.cq_off.overflow);
	r->cqes = (struct io_uring_cqe *)(r->ring + r->p.cq_off.cqes);
	r->local_tail = *r->sq_tail;
	return 0;
}

static inline void uring_exit(struct uring *r)
{
	rt_syscall(__NR_munmap, (long)r->ring, (long)r->ring_len);
	rt_syscall(__NR_munmap, (long)r->sqes, (long)r->sqes_len);
	rt_close(r->fd);
}

/* The next free entry, zeroed, with its index slot filled; null when the ring is full. */
static inline struct io_uring_sqe *uring_get_sqe(struct uring *r)
{
	unsigned int head = __atomic_load_n(r->sq_head, __ATOMIC_ACQUIRE);
	if (r->local_tail - head >= *r->sq_entries)
		return nullptr;
	unsigned int idx = r->local_tail & *r->sq_mask;
	r->sq_array[idx] = idx;
	r->local_tail++;
	struct io_uring_sqe *sqe = &r->sqes[idx];
	memset(sqe, 0, sizeof(*sqe));
	return sqe;
}

static inline struct io_uring_sqe *uring_prep(struct uring *r, unsigned char opcode, int fd, unsigned long addr,
					      unsigned int len, unsigned long off, unsigned long user_data)
{
	struct io_uring_sqe *sqe = uring_get_sqe(r);
	if (sqe) {
		sqe->opcode = opcode;
		sqe->fd = fd;
		sqe->addr = addr;
		sqe->len = len;
		sqe->off = off;
		sqe->user_data = user_data;
	}
	return sqe;
}

/* Publishes the prepared entries; returns how many were added. */
static inline unsigned int uring_publish(struct uring *r)
{
	unsigned int n = r->local_tail - *r->sq_tail;
	__atomic_store_n(r->sq_tail, r->local_tail, __ATOMIC_RELEASE);
	return n;
}

/* Publishes and submits, waiting for `wait` completions. */
static inline long uring_submit(struct uring *r, unsigned int wait = 0)
{
	unsigned int n = uring_publish(r);
	return uring_enter(r->fd, n, wait, wait ? IORING_ENTER_GETEVENTS : 0);
}

static inline unsigned int uring_ready(struct uring *r)
{
	return __atomic_load_n(r->cq_tail, __ATOMIC_ACQUIRE) - *r->cq_head;
}

/* Takes the next completion; false when there is none. */
static inline bool uring_peek(struct uring *r, struct io_uring_cqe *out)
{
	unsigned int head = *r->cq_head;
	if (head == __atomic_load_n(r->cq_tail, __ATOMIC_ACQUIRE))
		return false;
	*out = r->cqes[head & *r->cq_mask];
	__atomic_store_n(r->cq_head, head + 1, __ATOMIC_RELEASE);
	return true;
}

/* Waits for and takes the next completion; the enter call's error when it fails. */
static inline long uring_wait(struct uring *r, struct io_uring_cqe *out)
{
	while (!uring_peek(r, out)) {
		long ret = uring_enter(r->fd, 0, 1, IORING_ENTER_GETEVENTS);
		if (ret < 0 && ret != -EINTR)
			return ret;
	}
	return 0;
}

/* Legacy aio calls. */
static inline long aio_setup(unsigned int nr, aio_context_t *ctx) { return rt_syscall(__NR_io_setup, nr, (long)ctx); }
static inline long aio_destroy(aio_context_t ctx) { return rt_syscall(__NR_io_destroy, (long)ctx); }
static inline long aio_submit(aio_context_t ctx, long nr, struct iocb **iocbs)
{
	return rt_syscall(__NR_io_submit, (long)ctx, nr, (long)iocbs);
}
static inline long aio_getevents(aio_context_t ctx, long min_nr, long nr, struct io_event *ev, const void *ts)
{
	return rt_syscall(__NR_io_getevents, (long)ctx, min_nr, nr, (long)ev, (long)ts);
}
static inline long aio_cancel(aio_context_t ctx, struct iocb *iocb, struct io_event *ev)
{
	return rt_syscall(__NR_io_cancel, (long)ctx, (long)iocb, (long)ev);
}
