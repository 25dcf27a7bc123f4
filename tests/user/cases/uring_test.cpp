/*
 * io_uring as a process sees it: set-up and the mapped rings, the operations, linked chains
 * and drain, registered files and buffers, poll and timeout requests, the polling thread, a
 * ring shared by two threads, and hostile rings (bad indexes, bad opcodes, teardown with
 * requests running, entries rewritten while the kernel submits them).
 */
#include "../rt/rt.h"
#include "../rt/uring.h"
#include <quarn/poll.h>
#include <quarn/signal.h>
#include <quarn/capability.h>
#include <quarn/resource.h>

static const char *const FILE_PATH = "/tmp_uring_file";

static long sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
	return rt_syscall(nr, a, b, c, d, e, f);
}

static int make_pipe(int fds[2]) { return (int)sys(__NR_pipe2, (long)fds, 0); }

/* The number of descriptors open below 64: leaks show as a change. */
static int count_fds()
{
	int n = 0;
	for (int fd = 0; fd < 64; fd++)
		if (sys(__NR_fcntl, fd, 1 /* F_GETFD */) >= 0)
			n++;
	return n;
}

/* Takes one completion that must be there already (or after waiting for it). */
static struct io_uring_cqe take(struct uring *r)
{
	struct io_uring_cqe cqe;
	UCHECK_EQ(uring_wait(r, &cqe), 0);
	return cqe;
}

/* The result of the completion carrying user_data among the next n completions. */
static void take_n(struct uring *r, unsigned int n, long *res_by_data, unsigned int slots)
{
	for (unsigned int i = 0; i < n; i++) {
		struct io_uring_cqe c = take(r);
		UCHECK(c.user_data < slots);
		res_by_data[c.user_data] = c.res;
	}
}

/* --- set-up -------------------------------------------------------------------------------- */

/* Entry counts round up to a power of two, the completion ring is twice as large, and the
 * index array starts after the completions on a 64-byte boundary. */
UCASE(uring_setup, sizes_and_offsets)
{
	static const struct {
		unsigned int entries;
		long ret;
		unsigned int sq, cq, array;
	} cases[] = {
		{ 1, 0, 1, 2, 384 },      { 5, 0, 8, 16, 576 }, { 32768, 0, 32768, 65536, 0 },
		{ 32769, -EINVAL, 0, 0, 0 }, { 0, -EINVAL, 0, 0, 0 },
	};
	for (const auto &c : cases) {
		struct io_uring_params p;
		memset(&p, 0, sizeof(p));
		p.sq_off.head = 12345; /* ignored and overwritten */
		long fd = uring_setup(c.entries, &p);
		if (c.ret) {
			UCHECK_EQ(fd, c.ret);
			continue;
		}
		UCHECK(fd >= 0);
		UCHECK_EQ(p.sq_entries, c.sq);
		UCHECK_EQ(p.cq_entries, c.cq);
		UCHECK_EQ(p.features, IORING_FEAT_SINGLE_MMAP);
		UCHECK_EQ(p.sq_off.head, 0);
		UCHECK_EQ(p.sq_off.tail, 64);
		UCHECK_EQ(p.cq_off.head, 128);
		UCHECK_EQ(p.cq_off.tail, 192);
		UCHECK_EQ(p.sq_off.dropped, 272);
		UCHECK_EQ(p.cq_off.overflow, 280);
		UCHECK_EQ(p.cq_off.cqes, 320);
		if (c.array)
			UCHECK_EQ(p.sq_off.array, c.array);
		/* close-on-exec */
		UCHECK_EQ(sys(__NR_fcntl, fd, 1 /* F_GETFD */), 1);
		rt_close((int)fd);
	}
}

UCASE(uring_setup, refusals)
{
	struct io_uring_params p;
	static const struct {
		unsigned int flags;
		unsigned int resv0;
		long ret;
	} cases[] = {
		{ 8, 0, -EINVAL },                    /* unknown flag */
		{ 0, 1, -EINVAL },                    /* reserved word */
		{ IORING_SETUP_SQ_AFF, 0, -EINVAL },  /* affinity without the thread */
	};
	for (const auto &c : cases) {
		memset(&p, 0, sizeof(p));
		p.flags = c.flags;
		p.resv[0] = c.resv0;
		UCHECK_EQ(uring_setup(4, &p), c.ret);
	}
	UCHECK_EQ(uring_setup(4, (struct io_uring_params *)8), -EFAULT);
	memset(&p, 0, sizeof(p));
	p.flags = IORING_SETUP_SQPOLL | IORING_SETUP_SQ_AFF;
	p.sq_thread_cpu = 4096;
	UCHECK_EQ(uring_setup(4, &p), -EINVAL);
	/* enter on something else than a ring */
	UCHECK_EQ(uring_enter(0, 0, 0, 0), -EOPNOTSUPP);
	UCHECK_EQ(uring_enter(1000, 0, 0, 0), -EBADF);
}

/*
 * Ring and buffer pages are charged to the locked-memory limit unless the caller may lock
 * memory: without CAP_IPC_LOCK and with RLIMIT_MEMLOCK 0 set-up fails with -ENOMEM.
 */
UCASE(uring_setup, locked_memory_limit)
{
	int status = rt_run_child(
		[](void *) -> int {
			struct uring r;
			/* Charged: 8 entries need 1 + 1 pages; a 1-page buffer needs one more. */
			struct rlimit two = { 2 * 4096, 2 * 4096 };
			if (sys(__NR_setrlimit, RLIMIT_MEMLOCK, (long)&two))
				return 1;
			struct __user_cap_header_struct h = { _QUARN_CAPABILITY_VERSION_3, 0 };
			struct __user_cap_data_struct d[2];
			if (sys(__NR_capget, (long)&h, (long)d))
				return 2;
			d[0].effective &= ~(1U << CAP_IPC_LOCK);
			if (sys(__NR_capset, (long)&h, (long)d))
				return 3;
			if (uring_init(&r, 8))
				return 4;
			static char buf[4096] __attribute__((aligned(4096)));
			struct iovec v = { buf, sizeof(buf) };
			if (uring_register(r.fd, IORING_REGISTER_BUFFERS, &v, 1) != -ENOMEM)
				return 5;
			struct io_uring_params p;
			memset(&p, 0, sizeof(p));
			if (uring_setup(8, &p) != -ENOMEM)
				return 6;
			uring_exit(&r);
			/* The charge went with the ring: a new one fits again. */
			if (uring_init(&r, 8))
				return 7;
			uring_exit(&r);
			return 0;
		},
		nullptr);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
}

/* Offsets 0 and 0x8000000 map the same region; bad offsets and long mappings are refused. */
UCASE(uring_setup, mappings)
{
	struct uring r;
	UCHECK_EQ(uring_init(&r, 4), 0);
	long cq_view = uring_mmap(r.fd, r.ring_len, IORING_OFF_CQ_RING);
	UCHECK(cq_view > 0);
	unsigned int *tail_a = r.sq_tail;
	unsigned int *tail_b = (unsigned int *)((unsigned char *)cq_view + r.p.sq_off.tail);
	*tail_a = 77;
	UCHECK_EQ(*tail_b, 77);
	*tail_a = 0;
	UCHECK_EQ(*r.sq_entries, 4);
	UCHECK_EQ(*r.cq_entries, 8);
	UCHECK_EQ(uring_enter(r.fd, 0, 0, 4), -EINVAL); /* unknown enter flag */
	/* With nothing queued, waiting for no completion returns at once. */
	UCHECK_EQ(uring_enter(r.fd, 0, 0, IORING_ENTER_GETEVENTS), 0);
	UCHECK_EQ(uring_mmap(r.fd, 4096, 0x1000), -EINVAL);
	UCHECK_EQ(uring_mmap(r.fd, 2 * 4096, IORING_OFF_SQES), -EINVAL);
	rt_syscall(__NR_munmap, cq_view, (long)r.ring_len);
	uring_exit(&r);
}

/* --- operations ---------------------------------------------------------------------------- */

UCASE(uring_rw, nop_write_read_fsync)
{
	struct uring r;
	UCHECK_EQ(uring_init(&r, 8), 0);
	int fd = (int)rt_open(FILE_PATH, O_RDWR | O_CREAT | O_TRUNC, 0644);
	UCHECK(fd >= 0);

	char a[] = "hello ", b[] = "ring";
	struct iovec wv[2] = { { a, 6 }, { b, 4 } };
	UCHECK(uring_prep(&r, IORING_OP_NOP, -1, 0, 0, 0, 1));
	UCHECK(uring_prep(&r, IORING_OP_WRITEV, fd, (unsigned long)wv, 2, 0, 2));
	UCHECK_EQ(uring_submit(&r, 2), 2);
	long res[8] = {};
	take_n(&r, 2, res, 8);
	UCHECK_EQ(res[1], 0);
	UCHECK_EQ(res[2], 10);

	char x[4] = {}, y[6] = {};
	struct iovec rv[2] = { { x, 4 }, { y, 6 } };
	UCHECK(uring_prep(&r, IORING_OP_READV, fd, (unsigned long)rv, 2, 0, 3));
	struct io_uring_sqe *s = uring_prep(&r, IORING_OP_FSYNC, fd, 0, 0, 0, 4);
	s->fsync_flags = IORING_FSYNC_DATASYNC;
	s = uring_prep(&r, IORING_OP_FSYNC, fd, 0, 0, 0, 5);
	s->fsync_flags = 2; /* unknown */
	UCHECK_EQ(uring_submit(&r, 3), 3);
	take_n(&r, 3, res, 8);
	UCHECK_EQ(res[3], 10);
	UCHECK_EQ(res[4], 0);
	UCHECK_EQ(res[5], -EINVAL);
	UCHECK(memcmp(x, "hell", 4) == 0);
	UCHECK(memcmp(y, "o ring", 6) == 0);

	/* Descriptor without read access, and message operations on a file. */
	int wo = (int)rt_open(FILE_PATH, O_WRONLY);
	UCHECK(uring_prep(&r, IORING_OP_READV, wo, (unsigned long)rv, 2, 0, 6));
	UCHECK(uring_prep(&r, IORING_OP_SENDMSG, fd, 0, 0, 0, 7));
	UCHECK_EQ(uring_submit(&r, 2), 2);
	take_n(&r, 2, res, 8);
	UCHECK_EQ(res[6], -EBADF);
	UCHECK_EQ(res[7], -ENOTSOCK);
	rt_close(wo);
	rt_close(fd);
	rt_unlink(FILE_PATH);
	uring_exit(&r);
}

/* Polled I/O needs direct I/O on a file that can be polled; everything else is refused. */
UCASE(uring_rw, iopoll_refusals)
{
	struct uring r;
	UCHECK_EQ(uring_init(&r, 4, IORING_SETUP_IOPOLL), 0);
	int fd = (int)rt_open(FILE_PATH, O_RDWR | O_CREAT | O_TRUNC, 0644);
	UCHECK(fd >= 0);
	char b[4];
	struct iovec v = { b, 4 };
	uring_prep(&r, IORING_OP_NOP, -1, 0, 0, 0, 1);
	uring_prep(&r, IORING_OP_READV, fd, (unsigned long)&v, 1, 0, 2);
	uring_prep(&r, IORING_OP_FSYNC, fd, 0, 0, 0, 3);
	UCHECK_EQ(uring_submit(&r), 3);
	long res[4] = {};
	for (int i = 0; i < 3; i++) {
		struct io_uring_cqe c;
		UCHECK(uring_peek(&r, &c));
		res[c.user_data] = c.res;
	}
	UCHECK_EQ(res[1], -EINVAL);
	UCHECK_EQ(res[2], -EOPNOTSUPP);
	UCHECK_EQ(res[3], -EINVAL);
	rt_close(fd);
	rt_unlink(FILE_PATH);
	uring_exit(&r);
}

/* A read of an empty pipe cannot finish inline: a worker waits for the data. */
UCASE(uring_rw, pipe_read_in_worker)
{
	struct uring r;
	UCHECK_EQ(uring_init(&r, 4), 0);
	int p[2];
	UCHECK_EQ(make_pipe(p), 0);
	char buf[8] = {};
	struct iovec v = { buf, sizeof(buf) };
	UCHECK(uring_prep(&r, IORING_OP_READV, p[0], (unsigned long)&v, 1, 0, 9));
	UCHECK_EQ(uring_submit(&r), 1);
	UCHECK_EQ(uring_ready(&r), 0);
	UCHECK_EQ(rt_write(p[1], "abc", 3), 3);
	struct io_uring_cqe c = take(&r);
	UCHECK_EQ(c.user_data, 9);
	UCHECK_EQ(c.res, 3);
	UCHECK(memcmp(buf, "abc", 3) == 0);

	/* A non-blocking pipe completes with -EAGAIN instead of waiting. */
	UCHECK_EQ(sys(__NR_fcntl, p[0], 4 /* F_SETFL */, O_NONBLOCK), 0);
	UCHECK(uring_prep(&r, IORING_OP_READV, p[0], (unsigned long)&v, 1, 0, 10));
	UCHECK_EQ(uring_submit(&r, 1), 1);
	c = take(&r);
	UCHECK_EQ(c.res, -EAGAIN);
	rt_close(p[0]);
	rt_close(p[1]);
	uring_exit(&r);
}

/* --- links and drain ----------------------------------------------------------------------- */

/* A chain runs in order; a short head fails every later member with -ECANCELED. */
UCASE(uring_link, chains)
{
	struct uring r;
	UCHECK_EQ(uring_init(&r, 8), 0);
	int fd = (int)rt_open(FILE_PATH, O_RDWR | O_CREAT | O_TRUNC, 0644);
	UCHECK(fd >= 0);
	char w[] = "linked", rd[6] = {};
	struct iovec wv = { w, 6 }, rv = { rd, 6 };
	struct io_uring_sqe *s = uring_prep(&r, IORING_OP_WRITEV, fd, (unsigned long)&wv, 1, 0, 1);
	s->flags = IOSQE_IO_LINK;
	uring_prep(&r, IORING_OP_READV, fd, (unsigned long)&rv, 1, 0, 2);
	UCHECK_EQ(uring_submit(&r, 2), 2);
	long res[8] = {};
	take_n(&r, 2, res, 8);
	UCHECK_EQ(res[1], 6);
	UCHECK_EQ(res[2], 6);
	UCHECK(memcmp(rd, "linked", 6) == 0);

	/* Reading past the end is short: the rest of the chain is cancelled. */
	char big[16];
	struct iovec bv = { big, sizeof(big) };
	s = uring_prep(&r, IORING_OP_READV, fd, (unsigned long)&bv, 1, 100, 3);
	s->flags = IOSQE_IO_LINK;
	s = uring_prep(&r, IORING_OP_NOP, -1, 0, 0, 0, 4);
	s->flags = IOSQE_IO_LINK;
	uring_prep(&r, IORING_OP_NOP, -1, 0, 0, 0, 5);
	uring_prep(&r, IORING_OP_NOP, -1, 0, 0, 0, 6); /* not in the chain */
	UCHECK_EQ(uring_submit(&r, 4), 4);
	take_n(&r, 4, res, 8);
	UCHECK_EQ(res[3], 0);
	UCHECK_EQ(res[4], -ECANCELED);
	UCHECK_EQ(res[5], -ECANCELED);
	UCHECK_EQ(res[6], 0);
	rt_close(fd);
	rt_unlink(FILE_PATH);
	uring_exit(&r);
}

/* A drained entry completes only after every earlier one; later entries stay behind it. */
UCASE(uring_link, drain_waits_for_earlier)
{
	struct uring r;
	UCHECK_EQ(uring_init(&r, 8), 0);
	int p[2];
	UCHECK_EQ(make_pipe(p), 0);
	char buf[4];
	struct iovec v = { buf, sizeof(buf) };
	uring_prep(&r, IORING_OP_READV, p[0], (unsigned long)&v, 1, 0, 1);
	struct io_uring_sqe *s = uring_prep(&r, IORING_OP_NOP, -1, 0, 0, 0, 2);
	s->flags = IOSQE_IO_DRAIN;
	uring_prep(&r, IORING_OP_NOP, -1, 0, 0, 0, 3);
	UCHECK_EQ(uring_submit(&r), 3);
	UCHECK_EQ(uring_ready(&r), 0);
	UCHECK_EQ(rt_write(p[1], "z", 1), 1);
	struct io_uring_cqe c = take(&r);
	UCHECK_EQ(c.user_data, 1);
	UCHECK_EQ(c.res, 1);
	long res[4] = {};
	take_n(&r, 2, res, 4);
	UCHECK_EQ(res[2], 0);
	UCHECK_EQ(res[3], 0);
	rt_close(p[0]);
	rt_close(p[1]);
	uring_exit(&r);
}

/* --- registration -------------------------------------------------------------------------- */

UCASE(uring_reg, fixed_files_and_buffers)
{
	struct uring r;
	UCHECK_EQ(uring_init(&r, 8), 0);
	int fd = (int)rt_open(FILE_PATH, O_RDWR | O_CREAT | O_TRUNC, 0644);
	UCHECK(fd >= 0);
	int files[1] = { fd };
	UCHECK_EQ(uring_register(r.fd, IORING_REGISTER_FILES, files, 1), 0);
	UCHECK_EQ(uring_register(r.fd, IORING_REGISTER_FILES, files, 1), -EBUSY);

	/* One buffer starting 100 bytes into a page, three pages long. */
	long area = sys(__NR_mmap, 0, 4 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UCHECK(area > 0);
	unsigned char *buf = (unsigned char *)area + 100;
	struct iovec reg = { buf, 3 * 4096 };
	UCHECK_EQ(uring_register(r.fd, IORING_REGISTER_BUFFERS, &reg, 1), 0);
	UCHECK_EQ(uring_register(r.fd, IORING_REGISTER_BUFFERS, &reg, 1), -EBUSY);

	for (int i = 0; i < 3 * 4096; i++)
		buf[i] = (unsigned char)(i * 7);
	/* Write 6000 bytes from 5000 into the buffer (past its first page), through fixed file 0. */
	struct io_uring_sqe *s = uring_prep(&r, IORING_OP_WRITE_FIXED, 0, (unsigned long)(buf + 5000), 6000, 0, 1);
	s->flags = IOSQE_FIXED_FILE;
	s->buf_index = 0;
	UCHECK_EQ(uring_submit(&r, 1), 1);
	struct io_uring_cqe c = take(&r);
	UCHECK_EQ(c.res, 6000);
	static unsigned char back[6000];
	UCHECK_EQ(sys(__NR_pread64, fd, (long)back, 6000, 0), 6000);
	for (int i = 0; i < 6000; i++)
		UCHECK_EQ(back[i], (unsigned char)((i + 5000) * 7));

	/* Read it back into the start of the buffer. */
	memset(buf, 0, 6000);
	s = uring_prep(&r, IORING_OP_READ_FIXED, 0, (unsigned long)buf, 6000, 0, 2);
	s->flags = IOSQE_FIXED_FILE;
	UCHECK_EQ(uring_submit(&r, 1), 1);
	c = take(&r);
	UCHECK_EQ(c.res, 6000);
	UCHECK(memcmp(buf, back, 6000) == 0);

	/* Out-of-range indexes and ranges outside the buffer. */
	struct {
		unsigned char op, flags;
		int fd;
		unsigned long addr;
		unsigned int len;
		unsigned short buf_index;
		long res;
	} bad[] = {
		{ IORING_OP_READ_FIXED, IOSQE_FIXED_FILE, 1, (unsigned long)buf, 10, 0, -EBADF },
		{ IORING_OP_READ_FIXED, IOSQE_FIXED_FILE, -1, (unsigned long)buf, 10, 0, -EBADF },
		{ IORING_OP_READ_FIXED, IOSQE_FIXED_FILE, 0, (unsigned long)buf, 10, 1, -EFAULT },
		{ IORING_OP_READ_FIXED, IOSQE_FIXED_FILE, 0, (unsigned long)buf - 1, 10, 0, -EFAULT },
		{ IORING_OP_READ_FIXED, IOSQE_FIXED_FILE, 0, (unsigned long)buf, 3 * 4096 + 1, 0, -EFAULT },
		{ IORING_OP_READV, IOSQE_FIXED_FILE, 0, 0, 0, 3, -EINVAL },
	};
	for (unsigned int i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		s = uring_prep(&r, bad[i].op, bad[i].fd, bad[i].addr, bad[i].len, 0, 100 + i);
		s->flags = bad[i].flags;
		s->buf_index = bad[i].buf_index;
		UCHECK_EQ(uring_submit(&r, 1), 1);
		c = take(&r);
		UCHECK_EQ(c.user_data, 100 + i);
		UCHECK_EQ(c.res, bad[i].res);
	}

	UCHECK_EQ(uring_register(r.fd, IORING_UNREGISTER_BUFFERS, nullptr, 0), 0);
	UCHECK_EQ(uring_register(r.fd, IORING_UNREGISTER_BUFFERS, nullptr, 0), -ENXIO);
	UCHECK_EQ(uring_register(r.fd, IORING_UNREGISTER_FILES, nullptr, 0), 0);
	UCHECK_EQ(uring_register(r.fd, IORING_UNREGISTER_FILES, nullptr, 0), -ENXIO);
	UCHECK_EQ(uring_register(r.fd, 99, nullptr, 0), -EINVAL);
	sys(__NR_munmap, area, 4 * 4096);
	rt_close(fd);
	rt_unlink(FILE_PATH);
	uring_exit(&r);
}

UCASE(uring_reg, refusals)
{
	struct uring r;
	UCHECK_EQ(uring_init(&r, 4), 0);
	static int many[1025];
	for (int i = 0; i < 1025; i++)
		many[i] = 0;
	UCHECK_EQ(uring_register(r.fd, IORING_REGISTER_FILES, many, 1025), -EMFILE);
	UCHECK_EQ(uring_register(r.fd, IORING_REGISTER_FILES, many, 0), -EINVAL);
	int self[2] = { 0, r.fd };
	UCHECK_EQ(uring_register(r.fd, IORING_REGISTER_FILES, self, 2), -EBADF);
	int closed[1] = { 63 };
	UCHECK_EQ(uring_register(r.fd, IORING_REGISTER_FILES, closed, 1), -EBADF);

	static char area[4096];
	struct iovec huge = { area, (1UL << 30) + 1 };
	UCHECK_EQ(uring_register(r.fd, IORING_REGISTER_BUFFERS, &huge, 1), -EFAULT);
	struct iovec null_base = { nullptr, 10 };
	UCHECK_EQ(uring_register(r.fd, IORING_REGISTER_BUFFERS, &null_base, 1), -EFAULT);
	UCHECK_EQ(uring_register(r.fd, IORING_REGISTER_BUFFERS, &null_base, 1025), -EINVAL);
	/* A failed registration leaves nothing registered. */
	UCHECK_EQ(uring_register(r.fd, IORING_UNREGISTER_FILES, nullptr, 0), -ENXIO);
	UCHECK_EQ(uring_register(r.fd, IORING_UNREGISTER_BUFFERS, nullptr, 0), -ENXIO);
	UCHECK_EQ(uring_register(0, IORING_UNREGISTER_BUFFERS, nullptr, 0), -EOPNOTSUPP);
	uring_exit(&r);
}

/* --- timeouts ------------------------------------------------------------------------------ */

UCASE(uring_timeout, timer_and_count)
{
	struct uring r;
	UCHECK_EQ(uring_init(&r, 8), 0);
	struct __kernel_timespec_ {
		long long sec, nsec;
	} ts = { 0, 20 * 1000 * 1000 }, forever = { 1000, 0 };

	/* Count 0: only the timer ends it, and a waiting enter returns then. */
	uring_prep(&r, IORING_OP_TIMEOUT, -1, (unsigned long)&ts, 1, 0, 1);
	UCHECK_EQ(uring_publish(&r), 1);
	UCHECK_EQ(uring_enter(r.fd, 1, 4, IORING_ENTER_GETEVENTS), 1);
	struct io_uring_cqe c = take(&r);
	UCHECK_EQ(c.user_data, 1);
	UCHECK_EQ(c.res, -ETIME);

	/* Count 2: two other completions end it with 0 long before its timer. */
	uring_prep(&r, IORING_OP_TIMEOUT, -1, (unsigned long)&forever, 1, 2, 2);
	uring_prep(&r, IORING_OP_NOP, -1, 0, 0, 0, 3);
	uring_prep(&r, IORING_OP_NOP, -1, 0, 0, 0, 4);
	UCHECK_EQ(uring_submit(&r, 3), 3);
	long res[8] = { 1, 1, 1, 1, 1 };
	take_n(&r, 3, res, 8);
	UCHECK_EQ(res[2], 0);
	UCHECK_EQ(res[3], 0);
	UCHECK_EQ(res[4], 0);

	/* Refusals: length other than 1, an unreadable timespec, flags. */
	uring_prep(&r, IORING_OP_TIMEOUT, -1, (unsigned long)&ts, 2, 0, 5);
	uring_prep(&r, IORING_OP_TIMEOUT, -1, 8, 1, 0, 6);
	struct io_uring_sqe *s = uring_prep(&r, IORING_OP_TIMEOUT, -1, (unsigned long)&ts, 1, 0, 7);
	s->timeout_flags = 1;
	UCHECK_EQ(uring_submit(&r, 3), 3);
	take_n(&r, 3, res, 8);
	UCHECK_EQ(res[5], -EINVAL);
	UCHECK_EQ(res[6], -EFAULT);
	UCHECK_EQ(res[7], -EINVAL);

	/* A pending timeout is ended at teardown. */
	uring_prep(&r, IORING_OP_TIMEOUT, -1, (unsigned long)&forever, 1, 0, 8);
	UCHECK_EQ(uring_submit(&r), 1);
	uring_exit(&r);
}

/* --- the polling thread -------------------------------------------------------------------- */

UCASE(uring_sqpoll, submits_without_enter)
{
	struct uring r;
	UCHECK_EQ(uring_init(&r, 8, IORING_SETUP_SQPOLL), 0);
	int fd = (int)rt_open(FILE_PATH, O_RDWR | O_CREAT | O_TRUNC, 0644);
	UCHECK(fd >= 0);
	int files[1] = { fd };
	UCHECK_EQ(uring_register(r.fd, IORING_REGISTER_FILES, files, 1), 0);

	char w[] = "polled";
	struct iovec wv = { w, 6 };
	struct io_uring_sqe *s = uring_prep(&r, IORING_OP_WRITEV, 0, (unsigned long)&wv, 1, 0, 1);
	s->flags = IOSQE_FIXED_FILE;
	s = uring_prep(&r, IORING_OP_WRITEV, fd, (unsigned long)&wv, 1, 0, 2); /* not registered */
	uring_prep(&r, IORING_OP_NOP, -1, 0, 0, 0, 3);
	uring_publish(&r);
	/* No submission call: the thread finds the entries, waking it if it sleeps. */
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (__atomic_load_n(r.sq_flags, __ATOMIC_ACQUIRE) & IORING_SQ_NEED_WAKEUP)
		UCHECK_EQ(uring_enter(r.fd, 3, 0, IORING_ENTER_SQ_WAKEUP), 3);
	long res[4] = {};
	take_n(&r, 3, res, 4);
	UCHECK_EQ(res[1], 6);
	UCHECK_EQ(res[2], -EBADF);
	UCHECK_EQ(res[3], 0);
	char back[6];
	UCHECK_EQ(sys(__NR_pread64, fd, (long)back, 6, 0), 6);
	UCHECK(memcmp(back, "polled", 6) == 0);
	rt_close(fd);
	rt_unlink(FILE_PATH);
	uring_exit(&r);
	/* Bound to a CPU that is online. */
	UCHECK_EQ(uring_init(&r, 4, IORING_SETUP_SQPOLL | IORING_SETUP_SQ_AFF), 0);
	uring_exit(&r);
}

/*
 * Work queued from a process that exits is cancelled when that process's descriptor table
 * closes the ring, even though another process keeps the ring open.
 */
UCASE(uring_thread, exiting_submitter_cancels_its_work)
{
	static struct uring r;
	static int p[2];
	UCHECK_EQ(uring_init(&r, 4), 0);
	UCHECK_EQ(make_pipe(p), 0);
	int status = rt_run_child(
		[](void *) -> int {
			static char buf[8];
			static struct iovec v = { buf, sizeof(buf) };
			uring_prep(&r, IORING_OP_READV, p[0], (unsigned long)&v, 1, 0, 5);
			return uring_submit(&r) == 1 ? 0 : 1;
		},
		nullptr);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
	struct io_uring_cqe c = take(&r);
	UCHECK_EQ(c.user_data, 5);
	UCHECK(c.res == -EINTR || c.res == -ECANCELED);
	rt_close(p[0]);
	rt_close(p[1]);
	uring_exit(&r);
}

/* --- waiting and signals ------------------------------------------------------------------ */

extern "C" void uring_sig_restorer(void);
asm(".text\n"
    ".globl uring_sig_restorer\n"
    "uring_sig_restorer:\n"
    "\tmovl $15, %eax\n" /* rt_sigreturn */
    "\tsyscall\n"
    "\thlt\n");

static volatile int alarms;
static void on_alarm(int) { alarms = alarms + 1; }

static void arm_alarm_ms(long ms)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = (unsigned long)on_alarm;
	sa.sa_flags = SA_RESTORER;
	sa.sa_restorer = (unsigned long)uring_sig_restorer;
	UCHECK_EQ(sys(__NR_rt_sigaction, 14 /* SIGALRM */, (long)&sa, 0, sizeof(sigset_t)), 0);
	long it[4] = { 0, 0, 0, ms * 1000 }; /* interval, then value: seconds and microseconds */
	UCHECK_EQ(sys(__NR_setitimer, 0 /* ITIMER_REAL */, (long)it, 0), 0);
}

/*
 * A wait with nothing coming ends with -EINTR when a handler runs; with the signal blocked by
 * the call's own mask the wait goes on until a timeout request fires, and the signal is
 * delivered once the mask is restored.
 */
UCASE(uring_thread, wait_and_signals)
{
	struct uring r;
	UCHECK_EQ(uring_init(&r, 4), 0);
	alarms = 0;
	/* Blocked until the call's own (empty) mask lets it in: it cannot come too early. */
	unsigned long block_alarm = 1UL << (14 - 1), none = 0, old = 0;
	UCHECK_EQ(sys(__NR_rt_sigprocmask, 0 /* SIG_BLOCK */, (long)&block_alarm, (long)&old, 8), 0);
	arm_alarm_ms(20);
	UCHECK_EQ(uring_enter(r.fd, 0, 1, IORING_ENTER_GETEVENTS, &none, 8), -EINTR);
	UCHECK_EQ(alarms, 1);
	UCHECK_EQ(sys(__NR_rt_sigprocmask, 2 /* SIG_SETMASK */, (long)&old, 0, 8), 0);

	struct __kernel_timespec_ {
		long long sec, nsec;
	} ts = { 0, 80 * 1000 * 1000 };
	uring_prep(&r, IORING_OP_TIMEOUT, -1, (unsigned long)&ts, 1, 0, 1);
	UCHECK_EQ(uring_publish(&r), 1);
	arm_alarm_ms(10);
	UCHECK_EQ(uring_enter(r.fd, 1, 1, IORING_ENTER_GETEVENTS, &block_alarm, 8), 1);
	struct io_uring_cqe c = take(&r);
	UCHECK_EQ(c.res, -ETIME);
	/* Pending while the call waited, delivered on its way out. */
	UCHECK_EQ(alarms, 2);
	UCHECK_EQ(uring_enter(r.fd, 0, 1, IORING_ENTER_GETEVENTS, &block_alarm, 4), -EINVAL);
	uring_exit(&r);
}

/* --- sharing and hostile input ------------------------------------------------------------- */

static long clone_thread(void *stack_top, int *ctid, int (*fn)(void *), void *arg)
{
	unsigned long flags = 0x100 | 0x200 | 0x400 | 0x800 | 0x10000 | 0x200000; /* VM FS FILES SIGHAND THREAD CHILD_CLEARTID */
	register long r10 asm("r10") = (long)ctid;
	register long r8 asm("r8") = 0;
	register long r9 asm("r9") = (long)fn;
	register long r12 asm("r12") = (long)arg;
	long ret;
	asm volatile("syscall\n\t"
		     "testq %%rax, %%rax\n\t"
		     "jnz 1f\n\t"
		     "xorl %%ebp, %%ebp\n\t"
		     "movq %%r12, %%rdi\n\t"
		     "callq *%%r9\n\t"
		     "movl %%eax, %%edi\n\t"
		     "movl $60, %%eax\n\t"
		     "syscall\n\t"
		     "ud2\n"
		     "1:"
		     : "=a"(ret)
		     : "a"((long)__NR_clone), "D"(flags), "S"(stack_top), "d"(0L), "r"(r10), "r"(r8), "r"(r9),
		       "r"(r12)
		     : "rcx", "r11", "memory");
	return ret;
}

static void join_thread(int *ctid)
{
	for (;;) {
		int v = __atomic_load_n(ctid, __ATOMIC_ACQUIRE);
		if (v == 0)
			return;
		sys(__NR_futex, (long)ctid, 0 /* FUTEX_WAIT */, v, 0);
	}
}

static struct uring shared_ring;
static volatile int waiter_result;

static int shared_waiter(void *)
{
	/* Waits for a completion that the other thread's submission produces. */
	waiter_result = (int)uring_enter(shared_ring.fd, 0, 1, IORING_ENTER_GETEVENTS);
	return 0;
}

/* One thread waits in enter while another submits on the same ring. */
UCASE(uring_thread, shared_ring)
{
	static char stack[16384] __attribute__((aligned(16)));
	static int ctid;
	UCHECK_EQ(uring_init(&shared_ring, 4), 0);
	waiter_result = 99;
	ctid = -1;
	UCHECK(clone_thread(stack + sizeof(stack), &ctid, shared_waiter, nullptr) > 0);
	/* Give the waiter a chance to sleep first; the result is the same either way. */
	for (int i = 0; i < 100; i++)
		sys(__NR_sched_yield);
	uring_prep(&shared_ring, IORING_OP_NOP, -1, 0, 0, 0, 42);
	UCHECK_EQ(uring_submit(&shared_ring), 1);
	join_thread(&ctid);
	UCHECK_EQ(waiter_result, 0);
	struct io_uring_cqe c = take(&shared_ring);
	UCHECK_EQ(c.user_data, 42);
	uring_exit(&shared_ring);
}

/* Index slots past the entry array are dropped and end the batch; bad opcodes and flags fail. */
UCASE(uring_bad, bad_entries)
{
	struct uring r;
	UCHECK_EQ(uring_init(&r, 4), 0);
	uring_prep(&r, IORING_OP_NOP, -1, 0, 0, 0, 1);
	uring_prep(&r, IORING_OP_NOP, -1, 0, 0, 0, 2);
	r.sq_array[1] = 4 + 5; /* past the array */
	uring_prep(&r, IORING_OP_NOP, -1, 0, 0, 0, 3);
	UCHECK_EQ(uring_publish(&r), 3);
	/* One submitted, one dropped, the third waits for the next call. */
	UCHECK_EQ(uring_enter(r.fd, 3, 3, IORING_ENTER_GETEVENTS), 1);
	UCHECK_EQ(*r.sq_dropped, 1);
	UCHECK_EQ(*r.sq_head, 2);
	UCHECK_EQ(uring_enter(r.fd, 1, 2, IORING_ENTER_GETEVENTS), 1);
	long res[8] = { 1, 1, 1, 1 };
	take_n(&r, 2, res, 8);
	UCHECK_EQ(res[1], 0);
	UCHECK_EQ(res[3], 0);

	static const struct {
		unsigned char op, flags;
		long res;
	} cases[] = {
		{ IORING_OP_LAST, 0, -EBADF },    /* a file is looked up first: fd -1 */
		{ 200, 0, -EBADF },
		{ IORING_OP_NOP, 0x80, -EINVAL }, /* unknown submission flag */
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct io_uring_sqe *s = uring_prep(&r, cases[i].op, -1, 0, 0, 0, 4 + i);
		s->flags = cases[i].flags;
	}
	/* With a valid descriptor the unknown opcode itself is refused. */
	uring_prep(&r, 200, 0, 0, 0, 0, 7);
	UCHECK_EQ(uring_submit(&r, 4), 4);
	take_n(&r, 4, res, 8);
	UCHECK_EQ(res[4], -EBADF);
	UCHECK_EQ(res[5], -EBADF);
	UCHECK_EQ(res[6], -EINVAL);
	UCHECK_EQ(res[7], -EINVAL);

	/* A full completion ring counts what it loses. */
	for (int round = 0; round < 4; round++) {
		for (int i = 0; i < 4; i++)
			uring_prep(&r, IORING_OP_NOP, -1, 0, 0, 0, 0);
		UCHECK_EQ(uring_submit(&r), 4);
	}
	UCHECK_EQ(uring_ready(&r), 8);
	UCHECK_EQ(*r.cq_overflow, 8);
	uring_exit(&r);
}

/*
 * Closing a ring while a worker is blocked in a read cancels the read, and every file
 * reference the ring held is gone afterwards: the pipe's only reader is closed, so a write
 * then fails with EPIPE. The descriptor count is back where it started.
 */
UCASE(uring_bad, teardown_with_requests_running)
{
	sys(__NR_rt_sigaction, 13 /* SIGPIPE */, (long)(const unsigned long[4]){ 1 /* SIG_IGN */, 0, 0, 0 }, 0, 8);
	int start = count_fds();
	for (int round = 0; round < 3; round++) {
		struct uring r;
		UCHECK_EQ(uring_init(&r, 8), 0);
		int p[2];
		UCHECK_EQ(make_pipe(p), 0);
		int files[1] = { p[0] };
		if (round == 1)
			UCHECK_EQ(uring_register(r.fd, IORING_REGISTER_FILES, files, 1), 0);
		static char buf[4][8];
		static struct iovec v[4];
		for (int i = 0; i < 4; i++) {
			v[i] = { buf[i], 8 };
			struct io_uring_sqe *s = uring_prep(&r, IORING_OP_READV, round == 1 ? 0 : p[0],
							    (unsigned long)&v[i], 1, 0, i);
			if (round == 1)
				s->flags = IOSQE_FIXED_FILE;
			if (round == 2 && i == 1)
				s->flags = IOSQE_IO_LINK;
		}
		struct __kernel_timespec_ {
			long long sec, nsec;
		} forever = { 1000, 0 };
		uring_prep(&r, IORING_OP_TIMEOUT, -1, (unsigned long)&forever, 1, 0, 9);
		UCHECK_EQ(uring_submit(&r), 5);
		uring_exit(&r);
		rt_close(p[0]);
		UCHECK_EQ(rt_write(p[1], "x", 1), -EPIPE);
		rt_close(p[1]);
	}
	UCHECK_EQ(count_fds(), start);
}

static struct uring race_ring;
static volatile int race_stop;

static int race_flipper(void *)
{
	/* Rewrites the shared entries between valid and out-of-range indexes without pause. */
	unsigned int n = race_ring.p.sq_entries;
	while (!__atomic_load_n(&race_stop, __ATOMIC_ACQUIRE)) {
		for (unsigned int i = 0; i < n; i++) {
			volatile struct io_uring_sqe *s = &race_ring.sqes[i];
			s->fd = 0x7fff0000;
			s->buf_index = 0xfff0;
			s->fd = 0;
			s->buf_index = 0;
		}
	}
	return 0;
}

/*
 * Entries rewritten by another thread while the kernel submits them: every completion is
 * either the valid read or the refusal of the bad index, never a read through an unchecked
 * one (which would reach past the file and buffer tables).
 */
UCASE(uring_bad, entries_rewritten_during_submission)
{
	static char stack[16384] __attribute__((aligned(16)));
	static int ctid;
	UCHECK_EQ(uring_init(&race_ring, 16), 0);
	int fd = (int)rt_open(FILE_PATH, O_RDWR | O_CREAT | O_TRUNC, 0644);
	UCHECK(fd >= 0);
	UCHECK_EQ(rt_write(fd, "0123456789abcdef", 16), 16);
	int files[1] = { fd };
	UCHECK_EQ(uring_register(race_ring.fd, IORING_REGISTER_FILES, files, 1), 0);
	static char area[4096] __attribute__((aligned(4096)));
	struct iovec reg = { area, sizeof(area) };
	UCHECK_EQ(uring_register(race_ring.fd, IORING_REGISTER_BUFFERS, &reg, 1), 0);

	race_stop = 0;
	ctid = -1;
	UCHECK(clone_thread(stack + sizeof(stack), &ctid, race_flipper, nullptr) > 0);
	unsigned int good = 0, refused = 0;
	for (int round = 0; round < 200; round++) {
		for (unsigned int i = 0; i < 16; i++) {
			struct io_uring_sqe *s = uring_get_sqe(&race_ring);
			UCHECK(s);
			/* Only the fields the flipper leaves alone are set here. */
			s->opcode = IORING_OP_READ_FIXED;
			s->flags = IOSQE_FIXED_FILE;
			s->addr = (unsigned long)area;
			s->len = 16;
			s->user_data = i;
		}
		UCHECK_EQ(uring_submit(&race_ring, 16), 16);
		for (unsigned int i = 0; i < 16; i++) {
			struct io_uring_cqe c = take(&race_ring);
			if (c.res == 16)
				good++;
			else if (c.res == -EBADF || c.res == -EFAULT)
				refused++;
			else
				UCHECK_EQ(c.res, 16);
		}
	}
	__atomic_store_n(&race_stop, 1, __ATOMIC_RELEASE);
	join_thread(&ctid);
	UCHECK_EQ(good + refused, 200 * 16);
	rt_close(fd);
	rt_unlink(FILE_PATH);
	uring_exit(&race_ring);
}

/* --- poll requests ------------------------------------------------------------------------- */

/*
 * Readiness known at once completes at once; a request armed on a ring file's completion queue
 * completes when that ring gets a completion; removal completes both the poll and the removal.
 */
UCASE(uring_poll, add_wake_and_remove)
{
	struct uring r, other;
	UCHECK_EQ(uring_init(&r, 8), 0);
	UCHECK_EQ(uring_init(&other, 4), 0);
	int p[2];
	UCHECK_EQ(make_pipe(p), 0);
	UCHECK_EQ(rt_write(p[1], "x", 1), 1);

	struct io_uring_sqe *s = uring_prep(&r, IORING_OP_POLL_ADD, p[0], 0, 0, 0, 1);
	s->poll_events = POLLIN;
	UCHECK_EQ(uring_submit(&r, 1), 1);
	struct io_uring_cqe c = take(&r);
	UCHECK_EQ(c.user_data, 1);
	/* Only what was asked for (and errors or hang-up) is reported. */
	UCHECK_EQ(c.res, POLLIN);

	/* Armed: nothing until the other ring has a completion to read. */
	s = uring_prep(&r, IORING_OP_POLL_ADD, other.fd, 0, 0, 0, 2);
	s->poll_events = POLLIN;
	UCHECK_EQ(uring_submit(&r), 1);
	UCHECK_EQ(uring_ready(&r), 0);
	uring_prep(&other, IORING_OP_NOP, -1, 0, 0, 0, 0);
	UCHECK_EQ(uring_submit(&other), 1);
	c = take(&r);
	UCHECK_EQ(c.user_data, 2);
	UCHECK_EQ(c.res & POLLIN, POLLIN);

	/* Armed on an empty pipe: the write wakes it. */
	char drain_buf[4];
	UCHECK_EQ(rt_read(p[0], drain_buf, 1), 1);
	s = uring_prep(&r, IORING_OP_POLL_ADD, p[0], 0, 0, 0, 8);
	s->poll_events = POLLIN | POLLRDNORM;
	UCHECK_EQ(uring_submit(&r), 1);
	UCHECK_EQ(uring_ready(&r), 0);
	UCHECK_EQ(rt_write(p[1], "y", 1), 1);
	c = take(&r);
	UCHECK_EQ(c.user_data, 8);
	UCHECK_EQ(c.res & (POLLIN | POLLRDNORM), POLLIN | POLLRDNORM);

	/* Removal of an armed request, and of one that does not exist. */
	struct uring idle;
	UCHECK_EQ(uring_init(&idle, 4), 0);
	s = uring_prep(&r, IORING_OP_POLL_ADD, idle.fd, 0, 0, 0, 3);
	s->poll_events = POLLIN;
	UCHECK_EQ(uring_submit(&r), 1);
	uring_prep(&r, IORING_OP_POLL_REMOVE, -1, 3, 0, 0, 4);
	uring_prep(&r, IORING_OP_POLL_REMOVE, -1, 99, 0, 0, 5);
	s = uring_prep(&r, IORING_OP_POLL_ADD, p[0], 1, 0, 0, 6); /* addr must be 0 */
	s->poll_events = POLLIN;
	UCHECK_EQ(uring_submit(&r, 4), 3);
	long res[8] = { 1, 1, 1, 1, 1, 1, 1 };
	take_n(&r, 4, res, 8);
	UCHECK_EQ(res[3], 0);
	UCHECK_EQ(res[4], 0);
	UCHECK_EQ(res[5], -ENOENT);
	UCHECK_EQ(res[6], -EINVAL);

	/* A poll still armed when the ring goes is ended with it. */
	s = uring_prep(&r, IORING_OP_POLL_ADD, idle.fd, 0, 0, 0, 7);
	s->poll_events = POLLIN;
	UCHECK_EQ(uring_submit(&r), 1);
	uring_exit(&r);
	uring_exit(&idle);
	uring_exit(&other);
	rt_close(p[0]);
	rt_close(p[1]);
}

/* --- the completion eventfd ---------------------------------------------------------------- */

static unsigned long long evfd_read(int fd)
{
	unsigned long long v = 0;
	UCHECK_EQ(rt_read(fd, &v, 8), 8);
	return v;
}

/*
 * A registered eventfd counts posted completions. A poll armed on that same eventfd is woken
 * from inside the eventfd's own signalling: its completion must still count, without nesting.
 */
UCASE(uring_reg, eventfd)
{
	struct uring r;
	UCHECK_EQ(uring_init(&r, 8), 0);
	int ev = (int)sys(__NR_eventfd2, 0, 0);
	UCHECK(ev >= 0);
	UCHECK_EQ(uring_register(r.fd, IORING_REGISTER_EVENTFD, &ev, 2), -EINVAL);
	int not_ev = 0;
	UCHECK_EQ(uring_register(r.fd, IORING_REGISTER_EVENTFD, &not_ev, 1), -EINVAL);
	UCHECK_EQ(uring_register(r.fd, IORING_UNREGISTER_EVENTFD, nullptr, 0), -ENXIO);
	UCHECK_EQ(uring_register(r.fd, IORING_REGISTER_EVENTFD, &ev, 1), 0);
	UCHECK_EQ(uring_register(r.fd, IORING_REGISTER_EVENTFD, &ev, 1), -EBUSY);

	uring_prep(&r, IORING_OP_NOP, -1, 0, 0, 0, 1);
	uring_prep(&r, IORING_OP_NOP, -1, 0, 0, 0, 2);
	UCHECK_EQ(uring_submit(&r, 2), 2);
	long res[4] = {};
	take_n(&r, 2, res, 4);
	UCHECK_EQ(evfd_read(ev), 2);

	struct io_uring_sqe *s = uring_prep(&r, IORING_OP_POLL_ADD, ev, 0, 0, 0, 3);
	s->poll_events = POLLIN;
	UCHECK_EQ(uring_submit(&r), 1);
	UCHECK_EQ(uring_ready(&r), 0);
	unsigned long long one = 1;
	UCHECK_EQ(rt_write(ev, &one, 8), 8);
	struct io_uring_cqe c = take(&r);
	UCHECK_EQ(c.user_data, 3);
	UCHECK_EQ(c.res & POLLIN, POLLIN);
	/* The write, and the poll's completion (its signal may trail the completion entry). */
	unsigned long long total = 0;
	while (total < 2)
		total += evfd_read(ev);
	UCHECK_EQ(total, 2);

	UCHECK_EQ(uring_register(r.fd, IORING_UNREGISTER_EVENTFD, nullptr, 0), 0);
	uring_prep(&r, IORING_OP_NOP, -1, 0, 0, 0, 4);
	UCHECK_EQ(uring_submit(&r, 1), 1);
	take(&r);
	UCHECK_EQ(sys(__NR_fcntl, ev, 4 /* F_SETFL */, O_NONBLOCK), 0);
	unsigned long long v;
	UCHECK_EQ(rt_read(ev, &v, 8), -EAGAIN);
	rt_close(ev);
	uring_exit(&r);
}
