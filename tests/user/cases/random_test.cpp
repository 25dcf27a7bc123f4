/*
 * The random device files as programs see them: /dev/urandom reads of any size, /dev/random's
 * blocking reads, readiness and wake-up on credit, writes, SIGIO, and the ioctls with their
 * rights and their checks of user-supplied records. Each case makes its own node under /tmp.
 */
#include "../rt/tty.h"
#include "../rt/poll.h"
#include "../rt/procfs.h"
#include <quarn/random.h>

namespace {

enum { RANDOM_MINOR = 8, URANDOM_MINOR = 9 };

/* Descriptors opened while privileged, for the unprivileged child to use. */
int unpriv_fds[2];

/* A fresh character node 1:minor at /tmp/random-test-N, opened with flags. */
int random_node(int n, int minor, int flags)
{
	char path[32];
	rt_snprintf(path, sizeof(path), "/tmp/random-test-%d", n);
	rt_unlink(path);
	long r = rt_mknod(path, 020666, (1 << 8) | minor);
	if (r < 0)
		return (int)r;
	long fd = rt_open(path, flags);
	rt_unlink(path);
	return (int)fd;
}

int entropy_count(int fd)
{
	int n = -1;
	long r = rt_ioctl(fd, RNDGETENTCNT, (long)&n);
	return r < 0 ? (int)r : n;
}

/* Runs fn in a child with uid 1000 and no capabilities; its exit status (0 is success). */
int as_unprivileged(int (*fn)())
{
	long pid = rt_fork();
	if (pid == 0) {
		if (rt_syscall(__NR_setresuid, 1000, 1000, 1000) != 0)
			rt_exit(90);
		rt_exit(fn());
	}
	int status = 0;
	if (rt_wait4(pid, &status, 0, nullptr) != pid || !rt_wifexited(status))
		return 91;
	return rt_wexitstatus(status);
}

/* Two pages of which only the first stays mapped: user records that run into a hole. */
char *page_before_hole()
{
	long p = rt_syscall(__NR_mmap, 0, 8192, 3, 0x22 /* MAP_PRIVATE | MAP_ANONYMOUS */, -1, 0);
	if (p < 0)
		return nullptr;
	rt_syscall(__NR_munmap, p + 4096, 4096);
	return (char *)p;
}

/* A version-4 UUID as 8-4-4-4-12 lower-case hexadecimal digits and a line end. */
bool is_uuid_line(const char *t)
{
	for (int i = 0; i < 36; i++) {
		char c = t[i];
		bool dash = i == 8 || i == 13 || i == 18 || i == 23;
		if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
			return false;
	}
	return t[14] == '4' && (t[19] == '8' || t[19] == '9' || t[19] == 'a' || t[19] == 'b') &&
	       t[36] == '\n' && t[37] == 0;
}

} // namespace

UCASE(random_dev, urandom_read_write)
{
	static char big[1 << 20];
	char a[64], b[64];
	int fd = random_node(1, URANDOM_MINOR, O_RDWR);
	UCHECK(fd >= 0);

	UCHECK_EQ(rt_read(fd, a, sizeof(a)), (long)sizeof(a));
	UCHECK_EQ(rt_read(fd, b, sizeof(b)), (long)sizeof(b));
	UCHECK(memcmp(a, b, sizeof(a)) != 0);

	/* A whole mebibyte in one call, random to its last block. */
	UCHECK_EQ(rt_read(fd, big, sizeof(big)), (long)sizeof(big));
	const char *tail = big + sizeof(big) - 64;
	UCHECK(memcmp(tail, big, 64) != 0);
	UCHECK(memcmp(tail, a, 64) != 0);
	int zeros = 0;
	for (int i = 0; i < 64; i++)
		zeros += tail[i] == 0;
	UCHECK(zeros < 16);

	/* Seeking changes nothing; reads at odd sizes and of nothing work. */
	UCHECK_EQ(rt_lseek(fd, 100, 0), 0);
	UCHECK_EQ(rt_read(fd, a, 0), 0);
	UCHECK_EQ(rt_read(fd, a, 13), 13);
	UCHECK_EQ(rt_read(fd, (void *)1, 16), -EFAULT);

	/* Writes are taken whole, on both nodes; a bad buffer is a fault. */
	int rfd = random_node(2, RANDOM_MINOR, O_WRONLY);
	UCHECK(rfd >= 0);
	const int both[] = { fd, rfd };
	for (int f : both) {
		UCHECK_EQ(rt_write(f, big, 1000), 1000);
		UCHECK_EQ(rt_write(f, big, 3), 3);
		UCHECK_EQ(rt_write(f, big, 0), 0);
		UCHECK_EQ(rt_write(f, (const void *)1, 16), -EFAULT);
	}
	rt_close(rfd);
	rt_close(fd);
}

UCASE(random_dev, random_read_poll_and_wakeup)
{
	static char buf[1000];
	int fd = random_node(3, RANDOM_MINOR, O_RDWR | O_NONBLOCK);
	UCHECK(fd >= 0);

	/*
	 * With both estimates cleared nothing is readable and the pool asks for writers. The
	 * highest read threshold keeps it so however slowly this runs: interrupts would need
	 * minutes to credit 1024 bits.
	 */
	UCHECK_EQ(procfs_mount(), 0);
	const char *threshold = "/proc/sys/kernel/random/read_wakeup_threshold";
	UCHECK(procfs_write(threshold, "1024") > 0);
	UCHECK_EQ(rt_ioctl(fd, RNDZAPENTCNT), 0);
	UCHECK(entropy_count(fd) < 1024);
	struct u_pollfd p = { fd, POLLIN | POLLOUT, 0 };
	UCHECK_EQ(u_poll(&p, 1, 0), 1);
	UCHECK_EQ(p.revents & (POLLIN | POLLOUT), POLLOUT);
	UCHECK_EQ(rt_read(fd, buf, sizeof(buf)), -EAGAIN);
	UCHECK_EQ(rt_read(fd, buf, 0), 0);

	/* A blocked reader is woken by a credit, and gets at most 512 bytes. */
	long child = rt_fork();
	if (child == 0) {
		int bfd = random_node(4, RANDOM_MINOR, O_RDONLY);
		long n = rt_read(bfd, buf, sizeof(buf));
		rt_exit(n > 0 && n <= 512 ? 0 : 1);
	}
	int four_k = 4096;
	UCHECK_EQ(rt_ioctl(fd, RNDADDTOENTCNT, (long)&four_k), 0);
	UCHECK_EQ(rt_ioctl(fd, RNDADDTOENTCNT, (long)&four_k), 0);
	int status = 0;
	UCHECK_EQ(rt_wait4(child, &status, 0, nullptr), child);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);

	/* Now the input pool is readable. */
	UCHECK(entropy_count(fd) >= 1024);
	p.revents = 0;
	UCHECK_EQ(u_poll(&p, 1, 0), 1);
	UCHECK(p.revents & POLLIN);

	/* A reader that empties the blocking pool signals the writers' SIGIO subscribers. */
	unsigned long sigio = 1UL << (SIGIO - 1), old = 0;
	UCHECK_EQ(u_sigprocmask(SIG_BLOCK, sigio, &old), 0);
	UCHECK_EQ(rt_fcntl(fd, F_SETOWN, rt_getpid()), 0);
	UCHECK_EQ(rt_fcntl(fd, F_SETFL, O_NONBLOCK | O_ASYNC), 0);
	UCHECK(rt_fcntl(fd, F_GETFL) & O_ASYNC);
	long n = rt_read(fd, buf, sizeof(buf));
	UCHECK(n > 0 && n <= 512);
	unsigned long pending = 0;
	UCHECK_EQ(rt_syscall(__NR_rt_sigpending, (long)&pending, 8), 0);
	UCHECK(pending & sigio);
	rt_close(fd);
	/* Closing left the subscriber list: signalling it again must not reach the freed file. */
	fd = random_node(5, RANDOM_MINOR, O_RDONLY | O_NONBLOCK);
	UCHECK_EQ(rt_ioctl(fd, RNDADDTOENTCNT, (long)&four_k), 0);
	UCHECK(rt_read(fd, buf, sizeof(buf)) > 0);
	rt_close(fd);
	UCHECK(procfs_write(threshold, "64") > 0);
}

UCASE(random_dev, ioctl_requests_and_records)
{
	int fds[2] = { random_node(6, RANDOM_MINOR, O_RDONLY), random_node(7, URANDOM_MINOR, O_RDONLY) };
	UCHECK(fds[0] >= 0 && fds[1] >= 0);
	char *page = page_before_hole();
	UCHECK(page != nullptr);

	for (int fd : fds) {
		int v = 0;
		UCHECK(entropy_count(fd) >= 0);
		UCHECK_EQ(rt_ioctl(fd, RNDGETENTCNT, 1), -EFAULT);

		/* Requests the device does not know, including known numbers with another size. */
		static const unsigned long unknown[] = { 0x5205, 0x80085202 /* pool contents */,
							 0x80085200, 0x40085201, 0x5208, 0x1234 };
		for (unsigned long cmd : unknown)
			UCHECK_EQ(rt_ioctl(fd, cmd, (long)&v), -EINVAL);

		v = -1;
		UCHECK_EQ(rt_ioctl(fd, RNDADDTOENTCNT, (long)&v), -EINVAL);
		UCHECK_EQ(rt_ioctl(fd, RNDADDTOENTCNT, 1), -EFAULT);
		v = 5000; /* more than the pool holds: capped, not refused */
		UCHECK_EQ(rt_ioctl(fd, RNDADDTOENTCNT, (long)&v), 0);

		/* Entropy-add records: good, negative counts, and sizes that run past the memory. */
		struct {
			int entropy, size;
			char bytes[32];
		} rec = { 16, 32, "some bytes that are not secret" };
		UCHECK_EQ(rt_ioctl(fd, RNDADDENTROPY, (long)&rec), 0);
		rec.size = 0;
		UCHECK_EQ(rt_ioctl(fd, RNDADDENTROPY, (long)&rec), 0);
		static const struct {
			int entropy, size;
			long expect;
		} bad[] = {
			{ -1, 32, -EINVAL },
			{ 8, -1, -EINVAL },
			{ 8, (int)0x80000000, -EINVAL },
			{ 8, 0x7fffffff, -EFAULT },
			{ 8, 200, -EFAULT },
		};
		for (const auto &c : bad) {
			/* The record sits 72 bytes before the hole: 64 bytes of data, then nothing. */
			int *r = (int *)(page + 4096 - 72);
			r[0] = c.entropy;
			r[1] = c.size;
			UCHECK_EQ(rt_ioctl(fd, RNDADDENTROPY, (long)r), c.expect);
		}
		UCHECK_EQ(rt_ioctl(fd, RNDADDENTROPY, (long)(page + 4096 - 4)), -EFAULT);
		UCHECK_EQ(rt_ioctl(fd, RNDADDENTROPY, 1), -EFAULT);

		UCHECK_EQ(rt_ioctl(fd, RNDZAPENTCNT), 0);
		UCHECK_EQ(rt_ioctl(fd, RNDCLEARPOOL), 0);
		long r = rt_ioctl(fd, RNDRESEEDCRNG);
		UCHECK(r == 0 || r == -ENODATA);
	}
	rt_syscall(__NR_munmap, (long)page, 4096);

	/* Without CAP_SYS_ADMIN only the count can be read; the rest is refused before any check. */
	unpriv_fds[0] = fds[0];
	unpriv_fds[1] = fds[1];
	UCHECK_EQ(as_unprivileged([] {
		for (int fd : unpriv_fds) {
			int n = -1;
			if (rt_ioctl(fd, RNDGETENTCNT, (long)&n) != 0 || n < 0)
				return 3;
			int neg[2] = { -1, -1 }, ok[2] = { 8, 0 };
			static const unsigned long admin[] = { RNDADDTOENTCNT, RNDADDENTROPY, RNDZAPENTCNT,
							       RNDCLEARPOOL, RNDRESEEDCRNG };
			for (unsigned long cmd : admin) {
				if (rt_ioctl(fd, cmd, (long)ok) != -EPERM || rt_ioctl(fd, cmd, (long)neg) != -EPERM ||
				    rt_ioctl(fd, cmd, 1) != -EPERM)
					return 4;
			}
			if (rt_ioctl(fd, 0x1234, 0) != -EINVAL)
				return 5;
		}
		return 0;
	}), 0);
	rt_close(fds[0]);
	rt_close(fds[1]);
}

UCASE(random_dev, sysctl_files)
{
	UCHECK_EQ(procfs_mount(), 0);
	char a[128], b[128];
	const char *dir = "/proc/sys/kernel/random/";
	auto path = [&](const char *name) {
		static char p[96];
		rt_snprintf(p, sizeof(p), "%s%s", dir, name);
		return p;
	};

	UCHECK(procfs_read(path("poolsize"), a, sizeof(a)) > 0);
	UCHECK(!strcmp(a, "4096\n"));
	UCHECK(procfs_read(path("urandom_min_reseed_secs"), a, sizeof(a)) > 0);
	UCHECK(!strcmp(a, "60\n"));
	UCHECK(procfs_read(path("entropy_avail"), a, sizeof(a)) > 0);
	long e = procfs_num(a);
	UCHECK(e >= 0 && e <= 4096);
	UCHECK(procfs_write(path("entropy_avail"), "100") < 0);

	/* boot_id stays for the boot; uuid is new on every read. */
	UCHECK_EQ(procfs_read(path("boot_id"), a, sizeof(a)), 37);
	UCHECK_EQ(procfs_read(path("boot_id"), b, sizeof(b)), 37);
	UCHECK(is_uuid_line(a));
	UCHECK(!strcmp(a, b));
	UCHECK_EQ(procfs_read(path("uuid"), a, sizeof(a)), 37);
	UCHECK_EQ(procfs_read(path("uuid"), b, sizeof(b)), 37);
	UCHECK(is_uuid_line(a) && is_uuid_line(b));
	UCHECK(strcmp(a, b) != 0);

	/* The thresholds take values inside their ranges only. */
	static const struct {
		const char *name, *value;
		bool ok;
	} writes[] = {
		{ "read_wakeup_threshold", "2000", false }, { "read_wakeup_threshold", "7", false },
		{ "read_wakeup_threshold", "8", true },     { "read_wakeup_threshold", "64", true },
		{ "write_wakeup_threshold", "4097", false }, { "write_wakeup_threshold", "-1", false },
		{ "write_wakeup_threshold", "0", true },    { "write_wakeup_threshold", "896", true },
	};
	for (const auto &w : writes) {
		long r = procfs_write(path(w.name), w.value);
		UCHECK_EQ(r > 0, w.ok);
		UCHECK(procfs_read(path(w.name), a, sizeof(a)) > 0);
		if (w.ok)
			UCHECK_EQ(procfs_num(a), procfs_num(w.value));
	}
}
