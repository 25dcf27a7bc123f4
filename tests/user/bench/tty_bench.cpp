/*
 * Terminals and the memory devices: a one-byte round trip through a pseudo-terminal pair in
 * raw mode (master to slave and back), and 64 KiB moved per call to /dev/null and from
 * /dev/zero (the copy counted as bytes, so the per-byte cost stands beside it).
 */
#include "ubench.h"
#include "../rt/tty.h"

static long bench_devpts()
{
	long fd = rt_open("/dev/ptmx", O_RDWR | O_NOCTTY);
	if (fd >= 0)
		return fd;
	rt_mkdir("/dev", 0755);
	rt_mkdir("/dev/pts", 0755);
	rt_mount("devpts", "/dev/pts", "devpts", 0, "");
	rt_mknod("/dev/ptmx", 020666, (5 << 8) | 2);
	return rt_open("/dev/ptmx", O_RDWR | O_NOCTTY);
}

static long bench_openpty(int *m, int *s)
{
	long fd = bench_devpts();
	if (fd < 0)
		return fd;
	unsigned int n = 0;
	int unlock = 0;
	if (rt_ioctl((int)fd, TIOCGPTN, (long)&n) < 0 || rt_ioctl((int)fd, TIOCSPTLCK, (long)&unlock) < 0) {
		rt_close((int)fd);
		return -1;
	}
	char path[32];
	rt_snprintf(path, sizeof(path), "/dev/pts/%u", n);
	long sfd = rt_open(path, O_RDWR | O_NOCTTY);
	if (sfd < 0) {
		rt_close((int)fd);
		return sfd;
	}
	*m = (int)fd;
	*s = (int)sfd;
	return 0;
}

static long bench_raw(int fd)
{
	struct termios t;
	long r = rt_tcgets(fd, &t);
	if (r < 0)
		return r;
	t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
	t.c_oflag &= ~OPOST;
	t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
	t.c_cc[VMIN] = 1;
	t.c_cc[VTIME] = 0;
	return rt_tcsets(fd, &t);
}

UBENCH(tty, pty_raw_round_trip, 200)
{
	int m, s;
	if (bench_openpty(&m, &s) < 0)
		return ubench_fail(b, "cannot open a pseudo-terminal pair");
	if (bench_raw(s) < 0) {
		rt_close(m);
		rt_close(s);
		return ubench_fail(b, "cannot set raw mode");
	}
	char c = 'x';
	bool ok = true;
	ubench_start(b);
	UBENCH_LOOP(b)
	{
		if (rt_write(m, &c, 1) != 1 || rt_read(s, &c, 1) != 1 || rt_write(s, &c, 1) != 1 ||
		    rt_read(m, &c, 1) != 1)
			ok = false;
	}
	ubench_stop(b);
	rt_close(m);
	rt_close(s);
	if (!ok)
		ubench_fail(b, "a byte was lost");
}

static char big[64 * 1024];

static void bench_dev_copy(struct ubench *b, const char *path, int mode, bool writing)
{
	long fd = rt_open(path, mode);
	if (fd < 0) {
		rt_mknod(path, 020666, writing ? ((1 << 8) | 3) : ((1 << 8) | 5));
		fd = rt_open(path, mode);
	}
	if (fd < 0)
		return ubench_fail(b, "cannot open the device");
	bool ok = true;
	b->bytes = sizeof(big);
	ubench_start(b);
	UBENCH_LOOP(b)
	{
		long r = writing ? rt_write((int)fd, big, sizeof(big)) : rt_read((int)fd, big, sizeof(big));
		if (r != (long)sizeof(big))
			ok = false;
	}
	ubench_stop(b);
	rt_close((int)fd);
	if (!ok)
		ubench_fail(b, "short transfer");
}

UBENCH(tty, null_write_64k, 200)
{
	bench_dev_copy(b, "/dev/null", O_WRONLY, true);
}

UBENCH(tty, zero_read_64k, 200)
{
	bench_dev_copy(b, "/dev/zero", O_RDONLY, false);
}
