/*
 * Legacy asynchronous I/O as a process sees it: contexts and their mapped ring, reads and
 * writes through io_submit, io_getevents with and without a time-out, io_cancel, and
 * io_destroy with requests in flight.
 */
#include "../rt/rt.h"
#include "../rt/uring.h"
#include "../rt/procfs.h"

static const char *const AIO_FILE = "/tmp_aio_file";

struct kts {
	long long sec, nsec;
};

static struct iocb make_iocb(unsigned short op, int fd, void *buf, unsigned long n, long long off,
			     unsigned long data)
{
	struct iocb cb;
	memset(&cb, 0, sizeof(cb));
	cb.aio_lio_opcode = op;
	cb.aio_fildes = (unsigned int)fd;
	cb.aio_buf = (unsigned long)buf;
	cb.aio_nbytes = n;
	cb.aio_offset = off;
	cb.aio_data = data;
	cb.aio_key = 0xdead; /* the kernel writes 0 here */
	return cb;
}

/* The context id is the ring's address; the header is filled in and refusals are as documented. */
UCASE(aio_ctx, setup_and_destroy)
{
	aio_context_t ctx = 0;
	UCHECK_EQ(aio_setup(1, &ctx), 0);
	UCHECK(ctx != 0);
	const struct aio_ring *ring = (const struct aio_ring *)ctx;
	UCHECK_EQ(ring->magic, AIO_RING_MAGIC);
	UCHECK_EQ(ring->header_length, 32);
	UCHECK_EQ(ring->compat_features, 1);
	UCHECK_EQ(ring->head, 0);
	UCHECK_EQ(ring->tail, 0);
	/* At least 4 slots per possible CPU, doubled, filling whole pages. */
	UCHECK(ring->nr >= 127);
	UCHECK_EQ((ring->nr + 1) % 128, 0);

	aio_context_t again = ctx;
	UCHECK_EQ(aio_setup(1, &again), -EINVAL); /* non-zero id slot */
	aio_context_t other = 0;
	UCHECK_EQ(aio_setup(0, &other), -EINVAL);
	UCHECK_EQ(aio_setup(0x7fffffff, &other), -EINVAL);
	UCHECK_EQ(aio_setup(70000, &other), -EAGAIN); /* above aio-max-nr */
	UCHECK_EQ(aio_setup(1, (aio_context_t *)8), -EFAULT);

	struct io_event ev[4];
	UCHECK_EQ(aio_getevents(ctx, 2, 1, ev, nullptr), -EINVAL); /* min_nr > nr */
	UCHECK_EQ(aio_getevents(ctx, -1, 1, ev, nullptr), -EINVAL);
	UCHECK_EQ(aio_getevents(ctx, 0, 4, ev, nullptr), 0);
	/* A zero and a short time-out return with what is there: nothing. */
	struct kts zero = { 0, 0 }, short_wait = { 0, 20 * 1000 * 1000 };
	UCHECK_EQ(aio_getevents(ctx, 1, 4, ev, &zero), 0);
	UCHECK_EQ(aio_getevents(ctx, 1, 4, ev, &short_wait), 0);
	UCHECK_EQ(aio_getevents(ctx, 1, 4, ev, (void *)8), -EFAULT);

	/* io_pgetevents: the signal-set argument is checked and applied for the call. */
	unsigned long mask = 0;
	struct __aio_sigset good = { (unsigned long)&mask, 8 }, bad_size = { (unsigned long)&mask, 4 };
	UCHECK_EQ(rt_syscall(__NR_io_pgetevents, (long)ctx, 0, 4, (long)ev, 0, (long)&good), 0);
	UCHECK_EQ(rt_syscall(__NR_io_pgetevents, (long)ctx, 0, 4, (long)ev, 0, (long)&bad_size), -EINVAL);
	UCHECK_EQ(rt_syscall(__NR_io_pgetevents, (long)ctx, 0, 4, (long)ev, 0, 8), -EFAULT);

	UCHECK_EQ(aio_destroy(ctx), 0);
	UCHECK_EQ(aio_destroy(ctx), -EINVAL);
	UCHECK_EQ(aio_destroy(12345), -EINVAL);
	UCHECK_EQ(aio_getevents(ctx, 0, 1, ev, nullptr), -EINVAL);
}

/* Writes then reads through io_submit; bad control blocks are refused and end the batch. */
UCASE(aio_rw, write_read_and_refusals)
{
	aio_context_t ctx = 0;
	UCHECK_EQ(aio_setup(8, &ctx), 0);
	int fd = (int)rt_open(AIO_FILE, O_RDWR | O_CREAT | O_TRUNC, 0644);
	UCHECK(fd >= 0);

	char w1[] = "async ", w2[] = "world";
	struct iocb cw = make_iocb(IOCB_CMD_PWRITE, fd, w1, 6, 0, 1);
	struct iovec wv[1] = { { w2, 5 } };
	struct iocb cwv = make_iocb(IOCB_CMD_PWRITEV, fd, wv, 1, 6, 2);
	struct iocb cs = make_iocb(IOCB_CMD_FSYNC, fd, nullptr, 0, 0, 3);
	struct iocb *list[] = { &cw, &cwv, &cs };
	UCHECK_EQ(aio_submit(ctx, 3, list), 3);
	UCHECK_EQ(cw.aio_key, 0);
	struct io_event ev[8];
	long got = 0;
	while (got < 3) {
		long n = aio_getevents(ctx, 1, 8 - got, ev + got, nullptr);
		UCHECK(n > 0);
		got += n;
	}
	for (int i = 0; i < 3; i++) {
		long want = ev[i].data == 1 ? 6 : ev[i].data == 2 ? 5 : 0;
		UCHECK(ev[i].data >= 1 && ev[i].data <= 3);
		UCHECK_EQ(ev[i].res, want);
		UCHECK_EQ(ev[i].obj, ev[i].data == 1 ? (unsigned long)&cw : ev[i].data == 2 ? (unsigned long)&cwv : (unsigned long)&cs);
	}

	char rd[11] = {};
	struct iocb cr = make_iocb(IOCB_CMD_PREAD, fd, rd, 11, 0, 4);
	struct iocb *one[] = { &cr };
	UCHECK_EQ(aio_submit(ctx, 1, one), 1);
	UCHECK_EQ(aio_getevents(ctx, 1, 1, ev, nullptr), 1);
	UCHECK_EQ(ev[0].res, 11);
	UCHECK(memcmp(rd, "async world", 11) == 0);

	/* A read of an ordinary file is not cancellable. */
	UCHECK_EQ(aio_cancel(ctx, &cr, ev), -EINVAL);
	cr.aio_key = 1;
	UCHECK_EQ(aio_cancel(ctx, &cr, ev), -EINVAL);

	/* Refusals: each ends the batch; the count before it is returned. */
	static const struct {
		unsigned short op;
		int fd;
		unsigned long nbytes;
		unsigned long long reserved2;
		long ret;
	} bad[] = {
		{ IOCB_CMD_NOOP, 0, 0, 0, -EINVAL },
		{ 4, 0, 0, 0, -EINVAL },
		{ IOCB_CMD_PREAD, 0, 0, 1, -EINVAL },
		{ IOCB_CMD_PREAD, 0, (unsigned long)-1, 0, -EINVAL },
		{ IOCB_CMD_PREAD, 63, 1, 0, -EBADF },
		{ IOCB_CMD_FSYNC, 0, 1, 0, -EINVAL },
	};
	for (const auto &b : bad) {
		struct iocb cb = make_iocb(b.op, b.fd == 0 ? fd : b.fd, rd, b.nbytes, 0, 9);
		cb.aio_reserved2 = b.reserved2;
		struct iocb *l[] = { &cb };
		UCHECK_EQ(aio_submit(ctx, 1, l), b.ret);
	}
	/* The second of three names a closed descriptor: one submitted, the third never looked at. */
	struct iocb c1 = make_iocb(IOCB_CMD_PREAD, fd, rd, 5, 0, 10);
	struct iocb c2 = make_iocb(IOCB_CMD_PREAD, 63, rd, 5, 0, 11);
	struct iocb *three[] = { &c1, &c2, (struct iocb *)8 };
	UCHECK_EQ(aio_submit(ctx, 3, three), 1);
	UCHECK_EQ(aio_getevents(ctx, 1, 8, ev, nullptr), 1);
	UCHECK_EQ(ev[0].data, 10);
	UCHECK_EQ(aio_submit(ctx, -1, three), -EINVAL);
	UCHECK_EQ(aio_submit(ctx, 0, three), 0);
	UCHECK_EQ(aio_submit(12345, 1, three), -EINVAL);

	UCHECK_EQ(aio_destroy(ctx), 0);
	rt_close(fd);
	rt_unlink(AIO_FILE);
}

/* Every slot taken by unconsumed events: submission fails until the process moves head. */
UCASE(aio_rw, ring_full_until_head_moves)
{
	aio_context_t ctx = 0;
	UCHECK_EQ(aio_setup(1, &ctx), 0);
	struct aio_ring *ring = (struct aio_ring *)ctx;
	unsigned int slots = ring->nr - 1;
	int fd = (int)rt_open(AIO_FILE, O_RDWR | O_CREAT | O_TRUNC, 0644);
	UCHECK(fd >= 0);
	static char byte;
	struct iocb cb = make_iocb(IOCB_CMD_PWRITE, fd, &byte, 1, 0, 1);
	struct iocb *l[] = { &cb };
	for (unsigned int i = 0; i < slots; i++)
		UCHECK_EQ(aio_submit(ctx, 1, l), 1);
	UCHECK_EQ(aio_submit(ctx, 1, l), -EAGAIN);
	/* Consuming events by hand frees their slots as io_getevents would. */
	__atomic_store_n(&ring->head, (ring->head + 5) % ring->nr, __ATOMIC_RELEASE);
	UCHECK_EQ(aio_submit(ctx, 1, l), 1);
	UCHECK_EQ(aio_destroy(ctx), 0);
	rt_close(fd);
	rt_unlink(AIO_FILE);
}

/* Moving the ring with mremap changes the context id to the new address. */
UCASE(aio_ctx, mremap_moves_the_id)
{
	aio_context_t ctx = 0;
	UCHECK_EQ(aio_setup(1, &ctx), 0);
	const struct aio_ring *ring = (const struct aio_ring *)ctx;
	long size = (long)(((ring->nr + 1) * 32 + 4095) & ~4095UL);
	/* Reserve a free spot, then move the ring onto it. */
	long spot = rt_syscall(__NR_mmap, 0, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UCHECK(spot > 0);
	long moved = rt_syscall(__NR_mremap, (long)ctx, size, size, 3 /* MAYMOVE | FIXED */, spot);
	UCHECK_EQ(moved, spot);
	struct io_event ev[1];
	UCHECK_EQ(aio_getevents(ctx, 0, 1, ev, nullptr), -EINVAL);
	UCHECK_EQ(aio_getevents((aio_context_t)spot, 0, 1, ev, nullptr), 0);
	UCHECK_EQ(aio_destroy((aio_context_t)spot), 0);
}

/* A process that exits with live contexts and requests leaves nothing behind. */
UCASE(aio_ctx, exit_with_contexts)
{
	int status = rt_run_child(
		[](void *) -> int {
			for (int i = 0; i < 6; i++) {
				aio_context_t ctx = 0;
				if (aio_setup(4, &ctx))
					return 1;
			}
			return 0;
		},
		nullptr);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
	/* The slots of the dead process's contexts were given back. */
	aio_context_t ctx = 0;
	UCHECK_EQ(aio_setup(65536 - 16, &ctx), 0);
	UCHECK_EQ(aio_destroy(ctx), 0);
}

/*
 * One-shot polls: ready at once, armed then woken, cancelled while armed (the event still
 * comes, with 0), and left armed when the context is destroyed.
 */
UCASE(aio_poll, ready_armed_cancelled)
{
	aio_context_t ctx = 0;
	UCHECK_EQ(aio_setup(8, &ctx), 0);
	int p[2];
	UCHECK_EQ(rt_syscall(__NR_pipe2, (long)p, 0), 0);
	UCHECK_EQ(rt_write(p[1], "x", 1), 1);
	struct io_event ev[4];

	struct iocb cp = make_iocb(IOCB_CMD_POLL, p[0], (void *)(unsigned long)0x1 /* POLLIN */, 0, 0, 1);
	struct iocb *l[] = { &cp };
	UCHECK_EQ(aio_submit(ctx, 1, l), 1);
	UCHECK_EQ(aio_getevents(ctx, 1, 4, ev, nullptr), 1);
	/* Only what was asked for (and errors or hang-up) is reported. */
	UCHECK_EQ(ev[0].res, 0x1);

	/* Armed on the pipe once it is empty: a write wakes it. */
	char one;
	UCHECK_EQ(rt_read(p[0], &one, 1), 1);
	UCHECK_EQ(aio_submit(ctx, 1, l), 1);
	struct kts none = { 0, 0 };
	UCHECK_EQ(aio_getevents(ctx, 1, 4, ev, &none), 0);
	UCHECK_EQ(rt_write(p[1], "y", 1), 1);
	UCHECK_EQ(aio_getevents(ctx, 1, 4, ev, nullptr), 1);
	/* A wake-up reports the waker's mask as it came. */
	UCHECK_EQ(ev[0].res & 0x1, 0x1);

	cp.aio_buf = 0x10000;
	UCHECK_EQ(aio_submit(ctx, 1, l), -EINVAL);

	/* Armed on an io_uring file's completion queue: a completion there wakes it. */
	struct uring r;
	UCHECK_EQ(uring_init(&r, 4), 0);
	struct iocb ca = make_iocb(IOCB_CMD_POLL, r.fd, (void *)(unsigned long)0x1, 0, 0, 2);
	struct iocb *la[] = { &ca };
	UCHECK_EQ(aio_submit(ctx, 1, la), 1);
	struct kts zero = { 0, 0 };
	UCHECK_EQ(aio_getevents(ctx, 1, 4, ev, &zero), 0);
	uring_prep(&r, IORING_OP_NOP, -1, 0, 0, 0, 0);
	UCHECK_EQ(uring_submit(&r), 1);
	UCHECK_EQ(aio_getevents(ctx, 1, 4, ev, nullptr), 1);
	UCHECK_EQ(ev[0].data, 2);
	UCHECK_EQ(ev[0].res & 0x1, 0x1);

	/* Cancelled while armed: -EINPROGRESS, and the event reports 0. */
	struct uring idle;
	UCHECK_EQ(uring_init(&idle, 4), 0);
	struct iocb cc = make_iocb(IOCB_CMD_POLL, idle.fd, (void *)(unsigned long)0x1, 0, 0, 3);
	struct iocb *lc[] = { &cc };
	UCHECK_EQ(aio_submit(ctx, 1, lc), 1);
	UCHECK_EQ(aio_cancel(ctx, &cc, ev), -EINPROGRESS);
	UCHECK_EQ(aio_getevents(ctx, 1, 4, ev, nullptr), 1);
	UCHECK_EQ(ev[0].data, 3);
	UCHECK_EQ(ev[0].res, 0);
	UCHECK_EQ(aio_cancel(ctx, &cc, ev), -EINVAL);

	/* Destroyed with a poll armed: the call returns once the request is gone. */
	struct iocb cd = make_iocb(IOCB_CMD_POLL, idle.fd, (void *)(unsigned long)0x1, 0, 0, 4);
	struct iocb *ld[] = { &cd };
	UCHECK_EQ(aio_submit(ctx, 1, ld), 1);
	UCHECK_EQ(aio_destroy(ctx), 0);
	uring_exit(&idle);
	uring_exit(&r);
	rt_close(p[0]);
	rt_close(p[1]);
}

/*
 * A control block with the eventfd flag signals that eventfd when its event is posted, also
 * for a poll on the very eventfd it signals; a descriptor that is not an eventfd is refused.
 */
UCASE(aio_poll, eventfd_signalled)
{
	aio_context_t ctx = 0;
	UCHECK_EQ(aio_setup(8, &ctx), 0);
	int ev = (int)rt_syscall(__NR_eventfd2, 0, 0);
	UCHECK(ev >= 0);
	int fd = (int)rt_open(AIO_FILE, O_RDWR | O_CREAT | O_TRUNC, 0644);
	UCHECK(fd >= 0);
	struct io_event out[4];

	char w[] = "e";
	struct iocb cw = make_iocb(IOCB_CMD_PWRITE, fd, w, 1, 0, 1);
	cw.aio_flags = IOCB_FLAG_RESFD;
	cw.aio_resfd = (unsigned int)ev;
	struct iocb *l[] = { &cw };
	UCHECK_EQ(aio_submit(ctx, 1, l), 1);
	UCHECK_EQ(aio_getevents(ctx, 1, 4, out, nullptr), 1);
	/* A blocking read: the signal may trail the event. */
	unsigned long long v = 0;
	UCHECK_EQ(rt_read(ev, &v, 8), 8);
	UCHECK_EQ(v, 1);

	cw.aio_resfd = (unsigned int)fd; /* not an eventfd */
	UCHECK_EQ(aio_submit(ctx, 1, l), -EINVAL);

	struct iocb cp = make_iocb(IOCB_CMD_POLL, ev, (void *)(unsigned long)0x1, 0, 0, 2);
	cp.aio_flags = IOCB_FLAG_RESFD;
	cp.aio_resfd = (unsigned int)ev;
	struct iocb *lp[] = { &cp };
	UCHECK_EQ(aio_submit(ctx, 1, lp), 1);
	unsigned long long one = 1;
	UCHECK_EQ(rt_write(ev, &one, 8), 8);
	UCHECK_EQ(aio_getevents(ctx, 1, 4, out, nullptr), 1);
	UCHECK_EQ(out[0].data, 2);
	UCHECK_EQ(out[0].res & 0x1, 0x1);
	/* The write, and the poll's event (its signal may trail the event itself). */
	unsigned long long total = 0;
	while (total < 2) {
		UCHECK_EQ(rt_read(ev, &v, 8), 8);
		total += v;
	}
	UCHECK_EQ(total, 2);

	UCHECK_EQ(aio_destroy(ctx), 0);
	rt_close(ev);
	rt_close(fd);
	rt_unlink(AIO_FILE);
}

static long read_ulong(const char *path)
{
	char buf[32];
	if (procfs_read(path, buf, sizeof(buf)) <= 0)
		return -1;
	const char *end;
	return (long)procfs_num(buf, &end);
}

/* fs.aio-nr follows the slots contexts asked for; fs.aio-max-nr limits them. */
UCASE(aio_ctx, sysctl_limits)
{
	UCHECK_EQ(procfs_mount(), 0);
	long before = read_ulong("/proc/sys/fs/aio-nr");
	UCHECK(before >= 0);
	UCHECK_EQ(read_ulong("/proc/sys/fs/aio-max-nr"), 65536);
	aio_context_t ctx = 0;
	UCHECK_EQ(aio_setup(100, &ctx), 0);
	UCHECK_EQ(read_ulong("/proc/sys/fs/aio-nr"), before + 100);
	UCHECK(procfs_write("/proc/sys/fs/aio-nr", "5") < 0);

	UCHECK(procfs_write("/proc/sys/fs/aio-max-nr", "150") > 0);
	aio_context_t other = 0;
	UCHECK_EQ(aio_setup(60, &other), -EAGAIN);
	UCHECK_EQ(aio_setup(50 - before, &other), 0);
	UCHECK_EQ(aio_destroy(other), 0);
	UCHECK(procfs_write("/proc/sys/fs/aio-max-nr", "65536") > 0);

	UCHECK_EQ(aio_destroy(ctx), 0);
	UCHECK_EQ(read_ulong("/proc/sys/fs/aio-nr"), before);
}
