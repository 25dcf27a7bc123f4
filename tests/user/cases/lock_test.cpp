/*
 * File locks seen from two processes: POSIX record locks with their splitting, merging,
 * reporting, deadlock detection, range checks and close-time release; open-file-description
 * locks; flock; and leases broken by a conflicting open.
 */
#include "../rt/poll.h"
#include "../rt/procfs.h"

static void lock_path(char *buf, const char *tag)
{
	rt_snprintf(buf, 64, "/lock_%s_%ld", tag, rt_getpid());
}

static long setlk(int fd, int cmd, short type, long start, long len, short whence = SEEK_SET)
{
	struct flock fl;
	memset(&fl, 0, sizeof(fl));
	fl.l_type = type;
	fl.l_whence = whence;
	fl.l_start = start;
	fl.l_len = len;
	return rt_fcntl(fd, cmd, (long)&fl);
}

/* What another process sees over [start, start+len): type, start, length, pid. */
struct seen {
	long type, start, len, pid;
};
static int seen_pipe[2];
static int probe_fd;
static struct {
	short type;
	long start, len;
	int cmd;
} probe_req;

static int probe_child(void *)
{
	struct flock fl;
	memset(&fl, 0, sizeof(fl));
	fl.l_type = probe_req.type;
	fl.l_start = probe_req.start;
	fl.l_len = probe_req.len;
	long r = rt_fcntl(probe_fd, probe_req.cmd, (long)&fl);
	struct seen s = { r ? r : fl.l_type, fl.l_start, fl.l_len, fl.l_pid };
	rt_write(seen_pipe[1], &s, sizeof(s));
	return 0;
}

static struct seen probe(int fd, short type, long start, long len, int cmd = F_GETLK)
{
	probe_fd = fd;
	probe_req.type = type;
	probe_req.start = start;
	probe_req.len = len;
	probe_req.cmd = cmd;
	struct seen s = {};
	rt_run_child(probe_child, nullptr);
	rt_read(seen_pipe[0], &s, sizeof(s));
	return s;
}

UCASE(lock_basic, posix_ranges_split_merge_and_report)
{
	char path[64];
	lock_path(path, "ranges");
	int fd = (int)rt_open(path, O_RDWR | O_CREAT, 0644);
	UCHECK(fd >= 0);
	UCHECK_EQ(u_pipe(seen_pipe), 0);
	long me = rt_getpid();

	/* [0,19] read, then [5,9] write by the same owner: three pieces. */
	UCHECK_EQ(setlk(fd, F_SETLK, F_RDLCK, 0, 20), 0);
	UCHECK_EQ(setlk(fd, F_SETLK, F_WRLCK, 5, 5), 0);
	struct {
		long at, type, start, len;
	} split[] = {
		{ 0, F_RDLCK, 0, 5 }, { 5, F_WRLCK, 5, 5 }, { 9, F_WRLCK, 5, 5 }, { 10, F_RDLCK, 10, 10 },
	};
	for (auto &c : split) {
		struct seen s = probe(fd, F_WRLCK, c.at, 1);
		UCHECK_EQ(s.type, c.type);
		UCHECK_EQ(s.start, c.start);
		UCHECK_EQ(s.len, c.len);
		UCHECK_EQ(s.pid, me);
	}
	/* A reader elsewhere is not in conflict with the read pieces. */
	UCHECK_EQ(probe(fd, F_RDLCK, 0, 1).type, F_UNLCK);
	UCHECK_EQ(probe(fd, F_RDLCK, 0, 1, F_SETLK).type, F_RDLCK);
	UCHECK_EQ(probe(fd, F_WRLCK, 20, 1, F_SETLK).type, F_WRLCK);
	UCHECK_EQ(probe(fd, F_WRLCK, 0, 1, F_SETLK).type, -EAGAIN);

	/* Same type and adjacent ranges merge; to end of file reports length 0. */
	UCHECK_EQ(setlk(fd, F_SETLK, F_WRLCK, 0, 20), 0);
	UCHECK_EQ(setlk(fd, F_SETLK, F_WRLCK, 20, 0), 0);
	struct seen s = probe(fd, F_RDLCK, 3, 1);
	UCHECK_EQ(s.type, F_WRLCK);
	UCHECK_EQ(s.start, 0);
	UCHECK_EQ(s.len, 0);
	/* Unlocking a hole splits the lock. */
	UCHECK_EQ(setlk(fd, F_SETLK, F_UNLCK, 5, 1), 0);
	UCHECK_EQ(probe(fd, F_WRLCK, 5, 1).type, F_UNLCK);
	s = probe(fd, F_WRLCK, 6, 1);
	UCHECK_EQ(s.start, 6);
	UCHECK_EQ(s.len, 0);
	s = probe(fd, F_WRLCK, 0, 1);
	UCHECK_EQ(s.len, 5);
	/* Negative lengths lock what lies before the start. */
	UCHECK_EQ(setlk(fd, F_SETLK, F_UNLCK, 0, 0), 0);
	UCHECK_EQ(setlk(fd, F_SETLK, F_WRLCK, 10, -5), 0);
	s = probe(fd, F_WRLCK, 7, 1);
	UCHECK_EQ(s.start, 5);
	UCHECK_EQ(s.len, 5);

	/* Bad requests. */
	struct {
		short type;
		long start, len;
		short whence;
		long err;
	} bad[] = {
		{ F_WRLCK, 3, -5, SEEK_SET, -EINVAL },
		{ F_WRLCK, 0x7fffffffffffffffl, 2, SEEK_SET, -EOVERFLOW },
		{ F_WRLCK, 10, 0x7ffffffffffffff8l, SEEK_SET, -EOVERFLOW },
		{ F_WRLCK, 0, 1, 7, -EINVAL },
		{ 9, 0, 1, SEEK_SET, -EINVAL },
	};
	for (auto &b : bad)
		UCHECK_EQ(setlk(fd, F_SETLK, b.type, b.start, b.len, b.whence), b.err);
	/* A write lock needs a writable descriptor. */
	int ro = (int)rt_open(path, O_RDONLY);
	UCHECK_EQ(setlk(ro, F_SETLK, F_WRLCK, 0, 1), -EBADF);
	/* Closing any descriptor of the file drops the process's POSIX locks. */
	rt_close(ro);
	UCHECK_EQ(probe(fd, F_WRLCK, 7, 1).type, F_UNLCK);
	rt_close(fd);
	rt_unlink(path);
}

static int dl_fd;
static int deadlock_child(void *)
{
	/* Holds [1,1], then wants [0,0], which the parent holds. */
	if (setlk(dl_fd, F_SETLK, F_WRLCK, 1, 1))
		return 10;
	rt_write(seen_pipe[1], "r", 1);
	long r = setlk(dl_fd, F_SETLKW, F_WRLCK, 0, 1);
	return r == -EDEADLK ? 2 : r == 0 ? 0 : 11;
}

UCASE(lock_basic, posix_deadlock_detected)
{
	char path[64];
	lock_path(path, "deadlk");
	dl_fd = (int)rt_open(path, O_RDWR | O_CREAT, 0644);
	UCHECK_EQ(u_pipe(seen_pipe), 0);
	UCHECK_EQ(setlk(dl_fd, F_SETLK, F_WRLCK, 0, 1), 0);
	long pid = rt_fork();
	if (pid == 0)
		rt_exit(deadlock_child(nullptr));
	char c;
	UCHECK_EQ(rt_read(seen_pipe[0], &c, 1), 1);
	/* Whichever of the two asks second closes the cycle and is refused. */
	long r = setlk(dl_fd, F_SETLKW, F_WRLCK, 1, 1);
	int parent_refused = (r == -EDEADLK);
	if (parent_refused)
		UCHECK_EQ(setlk(dl_fd, F_SETLK, F_UNLCK, 0, 1), 0);
	else
		UCHECK_EQ(r, 0);
	int status;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK(rt_wifexited(status));
	/* Exactly one of them was refused. */
	UCHECK_EQ(rt_wexitstatus(status), parent_refused ? 0 : 2);
	rt_close(dl_fd);
	rt_unlink(path);
}

UCASE(lock_basic, ofd_locks_belong_to_the_open_file)
{
	char path[64];
	lock_path(path, "ofd");
	int a = (int)rt_open(path, O_RDWR | O_CREAT, 0644);
	int b = (int)rt_open(path, O_RDWR);
	UCHECK_EQ(u_pipe(seen_pipe), 0);
	UCHECK_EQ(setlk(a, F_OFD_SETLK, F_WRLCK, 0, 10), 0);
	/* Another open file of the same process conflicts, and sees pid -1. */
	UCHECK_EQ(setlk(b, F_OFD_SETLK, F_WRLCK, 5, 1), -EAGAIN);
	struct flock fl;
	memset(&fl, 0, sizeof(fl));
	fl.l_type = F_WRLCK;
	fl.l_len = 1;
	UCHECK_EQ(rt_fcntl(b, F_OFD_GETLK, (long)&fl), 0);
	UCHECK_EQ(fl.l_type, F_WRLCK);
	UCHECK_EQ(fl.l_pid, -1);
	fl.l_pid = 5;
	UCHECK_EQ(rt_fcntl(b, F_OFD_GETLK, (long)&fl), -EINVAL);
	UCHECK_EQ(setlk(a, F_OFD_SETLK, F_WRLCK, 0, 1), 0);
	/* Closing another descriptor of the file does not drop it; a duplicate keeps it alive. */
	rt_close(b);
	int d = (int)u_dup(a);
	rt_close(a);
	int c = (int)rt_open(path, O_RDWR);
	UCHECK_EQ(setlk(c, F_OFD_SETLK, F_RDLCK, 3, 1), -EAGAIN);
	/* POSIX locks of the same process meet it too. */
	UCHECK_EQ(setlk(c, F_SETLK, F_RDLCK, 3, 1), -EAGAIN);
	rt_close(c);
	rt_close(d);
	b = (int)rt_open(path, O_RDWR);
	UCHECK_EQ(setlk(b, F_OFD_SETLK, F_WRLCK, 0, 10), 0);
	rt_close(b);
	rt_unlink(path);
}

UCASE(lock_basic, flock_shared_and_exclusive)
{
	char path[64];
	lock_path(path, "flock");
	int a = (int)rt_open(path, O_RDWR | O_CREAT, 0644);
	int b = (int)rt_open(path, O_RDWR);
	UCHECK_EQ(rt_syscall(__NR_flock, a, LOCK_SH), 0);
	UCHECK_EQ(rt_syscall(__NR_flock, b, LOCK_SH | LOCK_NB), 0);
	UCHECK_EQ(rt_syscall(__NR_flock, b, LOCK_EX | LOCK_NB), -EAGAIN);
	UCHECK_EQ(rt_syscall(__NR_flock, a, LOCK_UN), 0);
	UCHECK_EQ(rt_syscall(__NR_flock, b, LOCK_EX | LOCK_NB), 0);
	UCHECK_EQ(rt_syscall(__NR_flock, a, LOCK_SH | LOCK_NB), -EAGAIN);
	UCHECK_EQ(rt_syscall(__NR_flock, a, 0x40), -EINVAL);
	/* The lock goes with the last reference to the open file. */
	rt_close(b);
	UCHECK_EQ(rt_syscall(__NR_flock, a, LOCK_EX | LOCK_NB), 0);
	int none = (int)rt_open(path, 3);
	if (none >= 0) {
		UCHECK_EQ(rt_syscall(__NR_flock, none, LOCK_SH), -EBADF);
		UCHECK_EQ(rt_syscall(__NR_flock, none, LOCK_UN), 0);
		rt_close(none);
	}
	rt_close(a);
	rt_unlink(path);
}

static volatile int sigio_seen;
static void sigio_handler(int) { sigio_seen = sigio_seen + 1; }

UCASE(lock_basic, lease_broken_by_writer_open)
{
	char path[64];
	lock_path(path, "lease");
	UCHECK_EQ(rt_write_file(path, "data", 4, 0644), 0);
	int fd = (int)rt_open(path, O_RDONLY);
	UCHECK(fd >= 0);
	sigio_seen = 0;
	UCHECK_EQ(u_sigaction(SIGIO, sigio_handler, 0), 0);
	UCHECK_EQ(rt_fcntl(fd, F_GETLEASE), F_UNLCK);
	UCHECK_EQ(rt_fcntl(fd, F_SETLEASE, F_RDLCK), 0);
	UCHECK_EQ(rt_fcntl(fd, F_GETLEASE), F_RDLCK);
	UCHECK_EQ(rt_fcntl(fd, F_SETLEASE, 7), -EINVAL);
	/* Readers do not conflict with a read lease. */
	int r = (int)rt_open(path, O_RDONLY | O_NONBLOCK);
	UCHECK(r >= 0);
	rt_close(r);
	UCHECK_EQ(sigio_seen, 0);
	/* A writer does: it would have to wait, and the holder is told. */
	UCHECK_EQ(rt_open(path, O_WRONLY | O_NONBLOCK), -EAGAIN);
	UCHECK_EQ(sigio_seen, 1);
	UCHECK_EQ(rt_fcntl(fd, F_GETLEASE), F_UNLCK);

	/* A blocking writer goes on once the holder gives the lease up. */
	long pid = rt_fork();
	if (pid == 0) {
		int w = (int)rt_open(path, O_WRONLY);
		rt_exit(w >= 0 ? 0 : 1);
	}
	UCHECK_EQ(rt_fcntl(fd, F_SETLEASE, F_UNLCK), 0);
	int status;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(rt_wexitstatus(status), 0);
	/* A file open for writing elsewhere cannot get a read lease. */
	int w = (int)rt_open(path, O_WRONLY);
	UCHECK_EQ(rt_fcntl(fd, F_SETLEASE, F_RDLCK), -EAGAIN);
	rt_close(w);
	rt_close(fd);
	rt_unlink(path);
}

UCASE(lock_basic, owner_and_sigio_on_pipe)
{
	int p[2];
	UCHECK_EQ(u_pipe(p), 0);
	sigio_seen = 0;
	UCHECK_EQ(u_sigaction(SIGIO, sigio_handler, 0), 0);
	UCHECK_EQ(rt_fcntl(p[0], F_GETOWN), 0);
	UCHECK_EQ(rt_fcntl(p[0], F_SETOWN, rt_getpid()), 0);
	UCHECK_EQ(rt_fcntl(p[0], F_GETOWN), rt_getpid());
	UCHECK_EQ(rt_fcntl(p[0], F_SETOWN, 0x7ffffff0), -ESRCH);
	struct f_owner_ex ex;
	UCHECK_EQ(rt_fcntl(p[0], F_GETOWN_EX, (long)&ex), 0);
	UCHECK_EQ(ex.type, F_OWNER_PID);
	UCHECK_EQ(ex.pid, rt_getpid());
	ex.type = 9;
	UCHECK_EQ(rt_fcntl(p[0], F_SETOWN_EX, (long)&ex), -EINVAL);
	UCHECK_EQ(rt_fcntl(p[0], F_SETFL, O_ASYNC), 0);
	UCHECK(rt_fcntl(p[0], F_GETFL) & O_ASYNC);
	UCHECK_EQ(rt_write(p[1], "x", 1), 1);
	UCHECK_EQ(sigio_seen, 1);
	/* Without O_ASYNC nothing arrives. */
	UCHECK_EQ(rt_fcntl(p[0], F_SETFL, 0), 0);
	UCHECK_EQ(rt_write(p[1], "x", 1), 1);
	UCHECK_EQ(sigio_seen, 1);
	UCHECK_EQ(rt_fcntl(p[0], F_SETSIG, 999), -EINVAL);
	UCHECK_EQ(rt_fcntl(p[0], F_SETSIG, SIGUSR1), 0);
	UCHECK_EQ(rt_fcntl(p[0], F_GETSIG), SIGUSR1);
	rt_close(p[0]);
	rt_close(p[1]);
}

static bool contains(const char *hay, const char *needle)
{
	size_t n = strlen(needle);
	for (; *hay; hay++)
		if (!strncmp(hay, needle, n))
			return true;
	return false;
}

/* A holder that never answers loses its lease after the break time, shortened here. */
UCASE_T(lock_basic, lease_break_time_and_listing, 30)
{
	UCHECK_EQ(procfs_mount(), 0);
	char path[64];
	lock_path(path, "leasetime");
	UCHECK_EQ(rt_write_file(path, "data", 4, 0644), 0);
	int fd = (int)rt_open(path, O_RDONLY);
	UCHECK_EQ(u_sigaction(SIGIO, (void (*)(int))1, 0), 0); /* ignored */
	char buf[2048];
	UCHECK(procfs_read("/proc/sys/fs/lease-break-time", buf, sizeof(buf)) > 0);
	UCHECK_EQ(strcmp(buf, "45\n"), 0);
	UCHECK(procfs_write("/proc/sys/fs/lease-break-time", "1") > 0);
	UCHECK_EQ(rt_fcntl(fd, F_SETLEASE, F_RDLCK), 0);
	UCHECK_EQ(setlk(fd, F_SETLK, F_RDLCK, 0, 4), 0);
	UCHECK(procfs_read("/proc/locks", buf, sizeof(buf)) > 0);
	UCHECK(contains(buf, "LEASE  ACTIVE    READ "));
	UCHECK(contains(buf, "POSIX  ADVISORY  READ "));
	/* The writer waits out the break time, then gets the file. */
	int w = (int)rt_open(path, O_WRONLY);
	UCHECK(w >= 0);
	UCHECK_EQ(rt_fcntl(fd, F_GETLEASE), F_UNLCK);
	UCHECK(procfs_write("/proc/sys/fs/lease-break-time", "45") > 0);
	rt_close(w);
	rt_close(fd);
	rt_unlink(path);
}
