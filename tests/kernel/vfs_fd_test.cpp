/*
 * Descriptor tables: lowest-free reservation and growth, dup/dup2/dup3 and F_DUPFD rules,
 * close-on-exec, the copy at fork, and dup/close/lookup racing on several CPUs without
 * losing or leaking a reference.
 */
#include <quarn/ktest.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/fdtable.h>
#include <quarn/kthread.h>
#include <quarn/completion.h>
#include <quarn/sched.h>
#include <quarn/string.h>

static long open_root(void)
{
	return ksys_open("/", O_RDONLY | O_DIRECTORY, 0);
}

static void fd_lowest_free_and_growth(struct ktest *t)
{
	long base = open_root();
	KASSERT_GE(t, base, 0);
	/* Fill to past 300: the table grows from 64 to 128, 256 and 512 slots. */
	long fds[320];
	int n = 0;
	for (; n < 320; n++) {
		fds[n] = ksys_dup(base);
		if (fds[n] < 0)
			break;
	}
	KEXPECT_EQ(t, n, 320);
	for (int i = 1; i < n; i++)
		if (fds[i] != fds[i - 1] + 1)
			ktest_fail(t, __FILE__, __LINE__, "dup %d gave %ld after %ld", i, fds[i], fds[i - 1]);
	KEXPECT_GE(t, (long)files_fdtable(current->files)->max_fds, fds[n - 1] + 1);
	/* The lowest free descriptor comes back first. */
	KEXPECT_EQ(t, ksys_close(fds[100]), 0);
	KEXPECT_EQ(t, ksys_close(fds[10]), 0);
	KEXPECT_EQ(t, ksys_dup(base), fds[10]);
	KEXPECT_EQ(t, ksys_dup(base), fds[100]);
	KEXPECT_EQ(t, ksys_close(fds[10]), 0);
	KEXPECT_EQ(t, ksys_close(fds[10]), -EBADF);
	for (int i = 0; i < n; i++)
		if (i != 10)
			(void)ksys_close(fds[i]);
	(void)ksys_close(base);
}

static void fd_dup_rules(struct ktest *t)
{
	long a = open_root();
	KASSERT_GE(t, a, 0);
	long free_fd = ksys_dup(a);
	KASSERT_GE(t, free_fd, 0);
	(void)ksys_close(free_fd);

	KEXPECT_EQ(t, ksys_dup3(a, a, 0), -EINVAL);
	KEXPECT_EQ(t, ksys_dup3(a, 700, O_NONBLOCK), -EINVAL);
	KEXPECT_EQ(t, ksys_dup3(free_fd, 700, 0), -EBADF);
	KEXPECT_EQ(t, ksys_dup(1000000), -EBADF);
	KEXPECT_EQ(t, ksys_dup3(a, 700, O_CLOEXEC), 700);
	KEXPECT_EQ(t, ksys_fcntl(700, F_GETFD, 0), FD_CLOEXEC);
	/* dup3 over an open descriptor replaces it and takes the new flag. */
	KEXPECT_EQ(t, ksys_dup3(a, 700, 0), 700);
	KEXPECT_EQ(t, ksys_fcntl(700, F_GETFD, 0), 0);
	/* F_DUPFD: the lowest free at or above the argument. */
	KEXPECT_EQ(t, ksys_fcntl(a, F_DUPFD, 700), 701);
	KEXPECT_EQ(t, ksys_fcntl(a, F_DUPFD_CLOEXEC, 650), 650);
	KEXPECT_EQ(t, ksys_fcntl(650, F_GETFD, 0), FD_CLOEXEC);
	KEXPECT_EQ(t, ksys_fcntl(a, F_SETFD, FD_CLOEXEC), 0);
	KEXPECT_EQ(t, ksys_fcntl(a, F_GETFD, 0), FD_CLOEXEC);
	KEXPECT_EQ(t, ksys_fcntl(a, F_SETFD, 0), 0);
	/* Status flags: only the settable ones change. */
	KEXPECT_EQ(t, ksys_fcntl(a, F_SETFL, O_NONBLOCK | O_RDWR | O_TRUNC), 0);
	KEXPECT_EQ(t, ksys_fcntl(a, F_GETFL, 0) & (O_ACCMODE | O_NONBLOCK | O_TRUNC),
		   (long)(O_RDONLY | O_NONBLOCK));
	KEXPECT_EQ(t, ksys_fcntl(a, 12345, 0), -EINVAL);

	/* Close-on-exec closes exactly the marked ones. */
	struct file *keep = fget(701);
	KEXPECT_EQ(t, ksys_fcntl(701, F_SETFD, FD_CLOEXEC), 0);
	do_close_on_exec(current->files);
	KEXPECT_EQ(t, ksys_fcntl(650, F_GETFD, 0), -EBADF);
	KEXPECT_EQ(t, ksys_fcntl(701, F_GETFD, 0), -EBADF);
	KEXPECT_EQ(t, ksys_fcntl(700, F_GETFD, 0), 0);
	KEXPECT_EQ(t, ksys_fcntl(a, F_GETFD, 0), 0);
	if (keep)
		fput(keep);
	(void)ksys_close(700);
	(void)ksys_close(a);
}

static void fd_copy_at_fork(struct ktest *t)
{
	long a = open_root();
	KASSERT_GE(t, a, 0);
	KEXPECT_EQ(t, ksys_dup3(a, 200, O_CLOEXEC), 200);
	struct file *f = fget(a);
	KASSERT_TRUE(t, f);
	long before = file_count(f);
	int err = 0;
	struct files_struct *copy = dup_fd(current->files, &err);
	KASSERT_TRUE(t, copy);
	/* The copy holds its own reference on each file and keeps the flags. */
	KEXPECT_EQ(t, file_count(f), before + 2);
	struct fdtable *fdt = files_fdtable(copy);
	KEXPECT_GE(t, fdt->max_fds, 201u);
	KEXPECT_TRUE(t, fdt->fd[200] == f);
	KEXPECT_TRUE(t, test_bit(200, fdt->close_on_exec));
	put_files_struct(copy);
	flush_delayed_fput();
	KEXPECT_EQ(t, file_count(f), before);
	fput(f);
	(void)ksys_close(200);
	(void)ksys_close(a);
}

/* --- racing --------------------------------------------------------------------------------- */

#define RACE_LO 400
#define RACE_N  32

struct race_arg {
	struct files_struct *files;
	long src;
	int iterations;
	u32 seed;
	long errors;
	struct completion done;
};

/* xorshift32: each thread's own reproducible sequence. */
static u32 next_rand(u32 *s)
{
	u32 x = *s;
	x ^= x << 13;
	x ^= x >> 17;
	x ^= x << 5;
	return *s = x;
}

static int fd_racer(void *data)
{
	struct race_arg *r = (struct race_arg *)data;
	u32 rs = r->seed;
	/* Work on the test's table, as a thread made with shared descriptors would. */
	atomic_inc(&r->files->count);
	reset_files_struct(r->files);
	for (int i = 0; i < r->iterations; i++) {
		unsigned int fd = RACE_LO + next_rand(&rs) % RACE_N;
		long res = 0;
		switch (next_rand(&rs) % 5) {
		case 0:
			res = ksys_dup3(r->src, fd, next_rand(&rs) & 1 ? O_CLOEXEC : 0);
			if (res != (long)fd && res != -EBUSY)
				r->errors++;
			break;
		case 1:
			res = ksys_close(fd);
			if (res && res != -EBADF)
				r->errors++;
			break;
		case 2: {
			struct stat st;
			res = ksys_fstat(fd, &st);
			if (res && res != -EBADF)
				r->errors++;
			break;
		}
		case 3: {
			long nfd = ksys_fcntl(fd, F_DUPFD, RACE_LO + RACE_N);
			if (nfd >= 0)
				(void)ksys_close(nfd);
			else if (nfd != -EBADF)
				r->errors++;
			break;
		}
		default: {
			struct file *f = fget(fd);
			if (f)
				fput(f);
			break;
		}
		}
	}
	complete(&r->done);
	return 0;
}

/*
 * Four threads dup, close, duplicate and look up a small range of descriptors at once.
 * Afterwards every descriptor of the range is closed and the source file's count must be
 * exactly what it was: a lost or doubled reference shows there.
 */
static void fd_dup_close_race(struct ktest *t)
{
	long src = open_root();
	KASSERT_GE(t, src, 0);
	struct file *f = fget(src);
	KASSERT_TRUE(t, f);
	long baseline = file_count(f);
	static struct race_arg args[4];
	for (int i = 0; i < 4; i++) {
		args[i].files = current->files;
		args[i].src = src;
		args[i].iterations = 20000;
		args[i].seed = 0x5eed0 + i;
		args[i].errors = 0;
		init_completion(&args[i].done);
		struct task_struct *k = kthread_create(fd_racer, &args[i], "fdrace%d", i);
		KASSERT_FALSE(t, IS_ERR(k));
		kthread_bind(k, i % num_online_cpus());
		wake_up_process(k);
	}
	for (int i = 0; i < 4; i++) {
		wait_for_completion(&args[i].done);
		KEXPECT_EQ(t, args[i].errors, 0);
	}
	for (int fd = RACE_LO; fd < RACE_LO + 2 * RACE_N + 8; fd++)
		(void)ksys_close(fd);
	flush_delayed_fput();
	KEXPECT_EQ(t, file_count(f), baseline);
	fput(f);
	(void)ksys_close(src);
}

KTEST_SUITE(vfs_fd,
	KTEST_CASE(fd_lowest_free_and_growth),
	KTEST_CASE(fd_dup_rules),
	KTEST_CASE(fd_copy_at_fork),
	KTEST_CASE(fd_dup_close_race));
