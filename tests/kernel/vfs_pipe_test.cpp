/*
 * Pipes: whole small writes, broken pipes, non-blocking ends, merging into the last buffer,
 * resizing with its accounting (a refused resize leaves the user's charge as it was), the
 * readable-byte count and FIFOs.
 */
#include <quarn/ktest.h>
#include "ktest_uaccess.h"
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/fdtable.h>
#include <quarn/pipe_fs_i.h>
#include <quarn/kthread.h>
#include <quarn/completion.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sched.h>
#include <quarn/cred.h>
#include <quarn/sched/user.h>

#define FIONREAD 0x541B

/*
 * A kernel thread's last reference to a file is dropped by a work item: wait for it, so
 * that a closed end is really gone before the other end looks.
 */
static long close_now(int fd)
{
	long r = ksys_close(fd);
	flush_delayed_fput();
	return r;
}

static long pipe_fionread(int fd)
{
	int n = -1;
	ktest_kernel_ds ds;
	long r = ksys_ioctl(fd, FIONREAD, (unsigned long)&n);
	return r ? r : n;
}

/* Fills a non-blocking write end until it refuses; answers the bytes taken. */
static long fill_pipe(int wfd, size_t chunk)
{
	static char buf[4096];
	memset(buf, 'f', sizeof(buf));
	long total = 0;
	for (;;) {
		long n = ksys_write(wfd, buf, chunk);
		if (n == -EAGAIN)
			return total;
		if (n <= 0)
			return n;
		total += n;
	}
}

static void pipe_ends_and_errors(struct ktest *t)
{
	int fds[2];
	KASSERT_EQ(t, ksys_pipe2(fds, O_NONBLOCK), 0);
	char b[8];
	/* Empty with a writer: the non-blocking read would wait. */
	KEXPECT_EQ(t, ksys_read(fds[0], b, sizeof(b)), -EAGAIN);
	KEXPECT_EQ(t, ksys_write(fds[1], "abc", 3), 3);
	KEXPECT_EQ(t, pipe_fionread(fds[0]), 3);
	KEXPECT_EQ(t, ksys_read(fds[0], b, sizeof(b)), 3);
	KEXPECT_MEMEQ(t, b, "abc", 3);
	/* Wrong ends and seeks. */
	KEXPECT_EQ(t, ksys_write(fds[0], "x", 1), -EBADF);
	KEXPECT_EQ(t, ksys_read(fds[1], b, 1), -EBADF);
	KEXPECT_EQ(t, ksys_lseek(fds[0], 0, SEEK_SET), -ESPIPE);
	KEXPECT_EQ(t, ksys_pread64(fds[0], b, 1, 0), -ESPIPE);
	/* No writer: end of file, after the data still queued. */
	KEXPECT_EQ(t, ksys_write(fds[1], "z", 1), 1);
	KEXPECT_EQ(t, close_now(fds[1]), 0);
	KEXPECT_EQ(t, ksys_read(fds[0], b, sizeof(b)), 1);
	KEXPECT_EQ(t, ksys_read(fds[0], b, sizeof(b)), 0);
	KEXPECT_EQ(t, ksys_close(fds[0]), 0);

	/* No reader: a broken pipe. */
	KASSERT_EQ(t, ksys_pipe2(fds, 0), 0);
	KEXPECT_EQ(t, close_now(fds[0]), 0);
	KEXPECT_EQ(t, ksys_write(fds[1], "x", 1), -EPIPE);
	KEXPECT_EQ(t, ksys_close(fds[1]), 0);

	/* Flags: only close-on-exec, non-blocking and packet mode. */
	KEXPECT_EQ(t, ksys_pipe2(fds, O_APPEND), -EINVAL);
	KASSERT_EQ(t, ksys_pipe2(fds, O_CLOEXEC), 0);
	KEXPECT_EQ(t, ksys_fcntl(fds[0], F_GETFD, 0), FD_CLOEXEC);
	KEXPECT_EQ(t, ksys_fcntl(fds[1], F_GETFD, 0), FD_CLOEXEC);
	KEXPECT_EQ(t, ksys_fcntl(fds[1], F_GETFL, 0), O_WRONLY);
	(void)ksys_close(fds[0]);
	(void)ksys_close(fds[1]);
}

static void pipe_merge_and_packets(struct ktest *t)
{
	int fds[2];
	KASSERT_EQ(t, ksys_pipe2(fds, O_NONBLOCK), 0);
	/*
	 * 100 and 200 bytes share one buffer, so fifteen more whole pages fit into the sixteen
	 * slots; had the second write taken a slot of its own, only fourteen would.
	 */
	static char page[4096];
	KEXPECT_EQ(t, ksys_write(fds[1], page, 100), 100);
	KEXPECT_EQ(t, ksys_write(fds[1], page, 200), 200);
	long rest = fill_pipe(fds[1], 4096);
	KEXPECT_EQ(t, rest, 15 * 4096);
	KEXPECT_EQ(t, pipe_fionread(fds[0]), 300 + 15 * 4096);
	/* A full ring takes nothing more, not even one byte that would not fit a slot. */
	KEXPECT_EQ(t, ksys_write(fds[1], page, 1), -EAGAIN);
	(void)ksys_close(fds[0]);
	(void)ksys_close(fds[1]);

	/* Packet mode: each read returns at most one write's packet and drops its rest. */
	KASSERT_EQ(t, ksys_pipe2(fds, O_NONBLOCK | O_DIRECT_IO), 0);
	KEXPECT_EQ(t, ksys_write(fds[1], "first", 5), 5);
	KEXPECT_EQ(t, ksys_write(fds[1], "second", 6), 6);
	char b[16];
	KEXPECT_EQ(t, ksys_read(fds[0], b, 3), 3);
	KEXPECT_MEMEQ(t, b, "fir", 3);
	KEXPECT_EQ(t, ksys_read(fds[0], b, sizeof(b)), 6);
	KEXPECT_MEMEQ(t, b, "second", 6);
	(void)ksys_close(fds[0]);
	(void)ksys_close(fds[1]);
}

static void pipe_resize(struct ktest *t)
{
	int fds[2];
	flush_delayed_fput(); /* earlier cases' pipes are freed and uncharged */
	KASSERT_EQ(t, ksys_pipe2(fds, O_NONBLOCK), 0);
	KEXPECT_EQ(t, ksys_fcntl(fds[0], F_GETPIPE_SZ, 0), 16 * 4096);
	static const struct { unsigned long arg; long want; } cases[] = {
		{ 5000, 8192 }, { 0, 4096 }, { 4096, 4096 }, { 65537, 131072 },
		{ (1UL << 31) + 1, -EINVAL }, { 1UL << 20, 1 << 20 },
		{ (1UL << 20) + 1, 2 << 20 }, /* above pipe-max-size: allowed with the capability */
	};
	for (auto &c : cases) {
		long r = ksys_fcntl(fds[1], F_SETPIPE_SZ, c.arg);
		if (r != c.want)
			ktest_fail(t, __FILE__, __LINE__, "F_SETPIPE_SZ %lu = %ld, want %ld", c.arg, r,
				   c.want);
	}
	/* A file that is no pipe. */
	long fd = ksys_open("/", O_RDONLY, 0);
	KEXPECT_EQ(t, ksys_fcntl(fd, F_GETPIPE_SZ, 0), -EBADF);
	(void)ksys_close(fd);

	/*
	 * Shrinking below the occupied slots is refused, and the refusal must give back what it
	 * charged: the user's count stays as it was.
	 */
	KEXPECT_EQ(t, ksys_fcntl(fds[1], F_SETPIPE_SZ, 4 * 4096), 4 * 4096);
	KEXPECT_EQ(t, fill_pipe(fds[1], 4096), 4 * 4096);
	long before = atomic64_read(&current_user()->pipe_bufs);
	KEXPECT_EQ(t, ksys_fcntl(fds[1], F_SETPIPE_SZ, 2 * 4096), -EBUSY);
	KEXPECT_EQ(t, atomic64_read(&current_user()->pipe_bufs), before);
	/* Growing with data queued keeps the data in order. */
	KEXPECT_EQ(t, ksys_fcntl(fds[1], F_SETPIPE_SZ, 8 * 4096), 8 * 4096);
	KEXPECT_EQ(t, atomic64_read(&current_user()->pipe_bufs), before + 4);
	KEXPECT_EQ(t, pipe_fionread(fds[0]), 4 * 4096);
	KEXPECT_EQ(t, fill_pipe(fds[1], 4096), 4 * 4096);
	(void)ksys_close(fds[0]);
	(void)ksys_close(fds[1]);
	flush_delayed_fput();
	KEXPECT_EQ(t, atomic64_read(&current_user()->pipe_bufs), before - 4);
}

/* --- whole small writes under concurrency ------------------------------------------------------- */

struct writer_arg {
	struct files_struct *files;
	int fd;
	char fill;
	int blocks;
	long result;
	struct completion done;
};

static int pipe_writer(void *data)
{
	struct writer_arg *w = (struct writer_arg *)data;
	static char bufs[4][PIPE_BUF];
	/* Write through the test's table, as a thread made with shared descriptors would. */
	atomic_inc(&w->files->count);
	reset_files_struct(w->files);
	char *buf = bufs[w->fill - 'a'];
	memset(buf, w->fill, PIPE_BUF);
	w->result = 0;
	for (int i = 0; i < w->blocks; i++) {
		long n = ksys_write(w->fd, buf, PIPE_BUF);
		if (n != PIPE_BUF) {
			w->result = n < 0 ? n : -EIO;
			break;
		}
	}
	complete(&w->done);
	return 0;
}

static void pipe_small_writes_are_whole(struct ktest *t)
{
	int fds[2];
	KASSERT_EQ(t, ksys_pipe2(fds, 0), 0);
	/* The reader polls, so that writers that fail cannot leave it waiting for ever. */
	KASSERT_EQ(t, ksys_fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
	/* A ring of two slots makes the writers wait for each other often. */
	KEXPECT_EQ(t, ksys_fcntl(fds[1], F_SETPIPE_SZ, 2 * 4096), 2 * 4096);
	static struct writer_arg w[4];
	const int blocks = 64;
	for (int i = 0; i < 4; i++) {
		w[i].files = current->files;
		w[i].fd = fds[1];
		w[i].fill = (char)('a' + i);
		w[i].blocks = blocks;
		init_completion(&w[i].done);
		struct task_struct *k = kthread_run(pipe_writer, &w[i], "pipew%d", i);
		KASSERT_FALSE(t, IS_ERR(k));
	}
	/* Each PIPE_BUF block arrives in one piece, never interleaved with another writer's. */
	static char buf[PIPE_BUF];
	int counts[4] = {};
	for (int n = 0; n < 4 * blocks; n++) {
		size_t got = 0;
		while (got < PIPE_BUF) {
			/* Whether every writer had finished is read before the pipe: a writer may put
			 * its last block in and finish between an empty read and the check. */
			bool all_done = true;
			for (int i = 0; i < 4; i++)
				all_done &= completion_done(&w[i].done);
			long r = ksys_read(fds[0], buf + got, PIPE_BUF - got);
			if (r == -EAGAIN && !all_done) {
				schedule_timeout_uninterruptible(1);
				continue;
			}
			if (r <= 0) {
				ktest_fail(t, __FILE__, __LINE__, "read: %ld", r);
				goto out;
			}
			got += r;
		}
		int who = buf[0] - 'a';
		if (who < 0 || who > 3 || memchr_inv(buf, buf[0], PIPE_BUF)) {
			ktest_fail(t, __FILE__, __LINE__, "block %d is mixed", n);
			goto out;
		}
		counts[who]++;
	}
	for (int i = 0; i < 4; i++)
		KEXPECT_EQ(t, counts[i], blocks);
out:
	(void)ksys_close(fds[0]);
	for (int i = 0; i < 4; i++) {
		wait_for_completion(&w[i].done);
		KEXPECT_TRUE(t, w[i].result == 0 || w[i].result == -EPIPE);
	}
	(void)ksys_close(fds[1]);
}

/*
 * A non-blocking read that emptied the ring returns what it got, even while a writer waits
 * to add more: it must not sleep for that writer.
 */
static void pipe_nonblocking_reader_never_waits(struct ktest *t)
{
	int fds[2];
	KASSERT_EQ(t, ksys_pipe2(fds, 0), 0);
	KASSERT_EQ(t, ksys_fcntl(fds[1], F_SETPIPE_SZ, 2 * 4096), 2 * 4096);
	KASSERT_EQ(t, ksys_fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
	static struct writer_arg w;
	w.files = current->files;
	w.fd = fds[1];
	w.fill = 'a';
	w.blocks = 3; /* one more than fits: the writer waits for room */
	init_completion(&w.done);
	struct task_struct *k = kthread_run(pipe_writer, &w, "pipenb");
	KASSERT_FALSE(t, IS_ERR(k));
	struct pipe_inode_info *pipe = nullptr;
	struct file *f = fget(fds[0]);
	if (f)
		pipe = get_pipe_info(f);
	KASSERT_TRUE(t, pipe);
	while (!READ_ONCE(pipe->waiting_writers) && !completion_done(&w.done))
		schedule_timeout_uninterruptible(1);
	static char buf[3 * PIPE_BUF];
	KEXPECT_EQ(t, ksys_read(fds[0], buf, sizeof(buf)), 2 * PIPE_BUF);
	/* The writer now gets its room and finishes. */
	wait_for_completion(&w.done);
	KEXPECT_EQ(t, w.result, 0);
	KEXPECT_EQ(t, ksys_read(fds[0], buf, sizeof(buf)), PIPE_BUF);
	fput(f);
	(void)ksys_close(fds[0]);
	(void)ksys_close(fds[1]);
}

/* --- FIFOs --------------------------------------------------------------------------------------- */

static void fifo_opens(struct ktest *t)
{
	char p[64];
	snprintf(p, sizeof(p), "/vt_fifo");
	KASSERT_EQ(t, ksys_mknod(p, S_IFIFO | 0600, 0), 0);
	/* Write-only and non-blocking with no reader: no such device or address. */
	KEXPECT_EQ(t, ksys_open(p, O_WRONLY | O_NONBLOCK, 0), -ENXIO);
	/* A non-blocking reader opens at once; then a writer can open and talk to it. */
	long r = ksys_open(p, O_RDONLY | O_NONBLOCK, 0);
	KASSERT_GE(t, r, 0);
	long w = ksys_open(p, O_WRONLY | O_NONBLOCK, 0);
	KASSERT_GE(t, w, 0);
	KEXPECT_EQ(t, ksys_write(w, "fifo", 4), 4);
	char b[8];
	KEXPECT_EQ(t, ksys_read(r, b, sizeof(b)), 4);
	KEXPECT_MEMEQ(t, b, "fifo", 4);
	(void)close_now(w);
	KEXPECT_EQ(t, ksys_read(r, b, sizeof(b)), 0);
	(void)ksys_close(r);
	/* Read-write never waits; data does not survive the last close. */
	long rw = ksys_open(p, O_RDWR, 0);
	KASSERT_GE(t, rw, 0);
	KEXPECT_EQ(t, ksys_write(rw, "left", 4), 4);
	(void)close_now(rw);
	rw = ksys_open(p, O_RDWR | O_NONBLOCK, 0);
	KASSERT_GE(t, rw, 0);
	KEXPECT_EQ(t, ksys_read(rw, b, sizeof(b)), -EAGAIN);
	(void)ksys_close(rw);
	KEXPECT_EQ(t, ksys_unlink(p), 0);
}

KTEST_SUITE(vfs_pipe,
	KTEST_CASE(pipe_ends_and_errors),
	KTEST_CASE(pipe_merge_and_packets),
	KTEST_CASE(pipe_resize),
	KTEST_CASE(pipe_small_writes_are_whole),
	KTEST_CASE(pipe_nonblocking_reader_never_waits),
	KTEST_CASE(fifo_opens));
