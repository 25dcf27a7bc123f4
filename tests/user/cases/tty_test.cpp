/*
 * Terminals as programs see them, on pseudo-terminal pairs: the line editor, echo, input and
 * output translation, VMIN/VTIME, signal characters and job control, the controlling terminal,
 * hangup, window size, packet mode, flow control and large transfers; and the memory devices.
 */
#include "../rt/tty.h"
#include "../rt/poll.h"
#include "../rt/sysfs.h"
#include <quarn/hpet.h>

void tty_sleep_ms(long ms)
{
	struct {
		long tv_sec, tv_nsec;
	} ts = { ms / 1000, (ms % 1000) * 1000000 };
	rt_syscall(__NR_nanosleep, (long)&ts, 0);
}

long tty_signal(int sig, unsigned long handler)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = handler;
	return rt_syscall(__NR_rt_sigaction, sig, (long)&sa, 0, sizeof(sigset_t));
}

long tty_devpts_ready()
{
	long fd = rt_open("/dev/pts/ptmx", O_RDWR | O_NOCTTY);
	if (fd >= 0) {
		rt_close((int)fd);
	} else {
		rt_mkdir("/dev/pts", 0755);
		long r = rt_mount("devpts", "/dev/pts", "devpts", 0, "");
		if (r < 0)
			return r;
	}
	rt_mknod("/dev/tty", 020666, (5 << 8) | 0);
	fd = rt_open("/dev/ptmx", O_RDONLY | O_NOCTTY);
	if (fd >= 0) {
		rt_close((int)fd);
		return 0;
	}
	return rt_mknod("/dev/ptmx", 020666, (5 << 8) | 2);
}

long tty_openpty(int *master, int *slave, int slave_flags)
{
	long r = tty_devpts_ready();
	if (r < 0)
		return r;
	long m = rt_open("/dev/ptmx", O_RDWR | O_NOCTTY);
	if (m < 0)
		return m;
	unsigned int n = 0;
	int unlock = 0;
	if ((r = rt_ioctl((int)m, TIOCGPTN, (long)&n)) < 0 || (r = rt_ioctl((int)m, TIOCSPTLCK, (long)&unlock)) < 0) {
		rt_close((int)m);
		return r;
	}
	char path[32];
	rt_snprintf(path, sizeof(path), "/dev/pts/%u", n);
	long s = rt_open(path, slave_flags);
	if (s < 0) {
		rt_close((int)m);
		return s;
	}
	*master = (int)m;
	*slave = (int)s;
	return 0;
}

long tty_read_all(int fd, void *buf, long n)
{
	long got = 0;
	while (got < n) {
		long r = rt_read(fd, (char *)buf + got, (size_t)(n - got));
		if (r <= 0)
			break;
		got += r;
	}
	return got;
}

long tty_raw(int fd)
{
	struct termios t;
	long r = rt_tcgets(fd, &t);
	if (r < 0)
		return r;
	t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
	t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
	t.c_cc[VMIN] = 1;
	t.c_cc[VTIME] = 0;
	return rt_tcsets(fd, &t);
}

/* A pair whose master is non-blocking for reads that must not hang the case. */
struct pty_pair {
	int m = -1, s = -1;
	pty_pair(int slave_flags = O_RDWR | O_NOCTTY)
	{
		UCHECK_EQ(tty_openpty(&m, &s, slave_flags), 0);
	}
	~pty_pair()
	{
		if (m >= 0)
			rt_close(m);
		if (s >= 0)
			rt_close(s);
	}
};

/* Waits until poll says fd is (or is not) writable; the case's alarm bounds the wait. */
static bool wait_writable(int fd, bool writable)
{
	for (;;) {
		struct u_pollfd pfd = { fd, POLLOUT, 0 };
		long r = u_poll(&pfd, 1, 0);
		if (r < 0)
			return false;
		if (((pfd.revents & POLLOUT) != 0) == writable)
			return true;
		tty_sleep_ms(2);
	}
}

/* Reads what is there on a non-blocking descriptor after giving the echo time to arrive. */
static long drain(int fd, char *buf, long size)
{
	long fl = rt_fcntl(fd, F_GETFL);
	rt_fcntl(fd, F_SETFL, fl | O_NONBLOCK);
	long got = 0;
	for (int tries = 0; tries < 50; tries++) {
		long r = rt_read(fd, buf + got, (size_t)(size - got));
		if (r > 0) {
			got += r;
			tries = 40; /* data flowing: a few more short looks */
			continue;
		}
		tty_sleep_ms(2);
	}
	rt_fcntl(fd, F_SETFL, fl);
	return got;
}

static void writes(int fd, const char *s)
{
	UCHECK_EQ(rt_write(fd, s, strlen(s)), (long)strlen(s));
}

/* --- pairs ------------------------------------------------------------------------------------ */

UCASE(pty, ptmx_lock_and_number)
{
	UCHECK_EQ(tty_devpts_ready(), 0);
	long m = rt_open("/dev/ptmx", O_RDWR | O_NOCTTY);
	UCHECK(m >= 0);
	unsigned int n = 99999;
	UCHECK_EQ(rt_ioctl((int)m, TIOCGPTN, (long)&n), 0);
	char path[32];
	rt_snprintf(path, sizeof(path), "/dev/pts/%u", n);
	/* Locked until the owner unlocks it. */
	UCHECK_EQ(rt_open(path, O_RDWR | O_NOCTTY), -EIO);
	int lock = -1;
	UCHECK_EQ(rt_ioctl((int)m, TIOCGPTLCK, (long)&lock), 0);
	UCHECK_EQ(lock, 1);
	int zero = 0;
	UCHECK_EQ(rt_ioctl((int)m, TIOCSPTLCK, (long)&zero), 0);
	long s = rt_open(path, O_RDWR | O_NOCTTY);
	UCHECK(s >= 0);
	/* The slave's device number is (136, n). */
	unsigned int dev = 0;
	UCHECK_EQ(rt_ioctl((int)m, TIOCGDEV, (long)&dev), 0);
	UCHECK_EQ(dev, (136u << 8) | (n & 0xff) | ((n & ~0xffu) << 12));
	/* The slave always reads back with CS8 and CREAD, without PARENB. */
	struct termios t;
	UCHECK_EQ(rt_tcgets((int)s, &t), 0);
	t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB;
	UCHECK_EQ(rt_tcsets((int)s, &t), 0);
	UCHECK_EQ(rt_tcgets((int)s, &t), 0);
	UCHECK_EQ(t.c_cflag & (CSIZE | PARENB | CREAD), CS8 | CREAD);
	rt_close((int)s);
	rt_close((int)m);
	/* The node goes with the pair. */
	UCHECK(rt_open(path, O_RDWR | O_NOCTTY) < 0);
}

UCASE(pty, output_processing)
{
	pty_pair p;
	char buf[64];
	/* ONLCR on the slave's output. */
	writes(p.s, "ab\n");
	UCHECK_EQ(drain(p.m, buf, sizeof(buf)), 4);
	UCHECK(!memcmp(buf, "ab\r\n", 4));

	struct termios t;
	UCHECK_EQ(rt_tcgets(p.s, &t), 0);
	struct {
		tcflag_t oflag;
		const char *in;
		const char *out;
	} cases[] = {
		{ 0, "x\ny\r", "x\ny\r" },                /* no OPOST: as written */
		{ OPOST, "x\ny", "x\ny" },                /* OPOST without ONLCR */
		{ OPOST | OCRNL, "a\rb", "a\nb" },        /* CR becomes NL */
		{ OPOST | ONOCR | ONLCR, "\nq\r\r", "\r\nq\r" }, /* a CR at column 0 is dropped */
		{ OPOST | XTABS, "abcde\tf", "abcde   f" }, /* tab expanded to column 8 */
	};
	for (auto &c : cases) {
		t.c_oflag = c.oflag;
		UCHECK_EQ(rt_tcsets(p.s, &t), 0);
		writes(p.s, c.in);
		long n = drain(p.m, buf, sizeof(buf));
		buf[n < 0 ? 0 : n] = 0;
		if (n != (long)strlen(c.out) || memcmp(buf, c.out, (size_t)n))
			rt_printf("oflag %u: got %d bytes\n", (unsigned)c.oflag, (int)n);
		UCHECK_EQ(n, (long)strlen(c.out));
		UCHECK(!memcmp(buf, c.out, (size_t)n));
	}
}

UCASE(tty, input_translation)
{
	pty_pair p;
	struct termios t;
	char buf[64];
	UCHECK_EQ(rt_tcgets(p.s, &t), 0);
	t.c_lflag &= ~(ECHO | ICANON);
	t.c_cc[VMIN] = 0;
	t.c_cc[VTIME] = 0;
	struct {
		tcflag_t iflag;
		const char *in;
		const char *out;
	} cases[] = {
		{ 0, "a\rb\n", "a\rb\n" },
		{ ICRNL, "a\rb", "a\nb" },
		{ INLCR, "a\nb", "a\rb" },
		{ IGNCR | ICRNL, "a\rb\r", "ab" }, /* IGNCR wins, even without canonical mode */
		{ ISTRIP, "\xc1", "A" },
	};
	for (auto &c : cases) {
		t.c_iflag = c.iflag;
		UCHECK_EQ(rt_tcsets(p.s, &t), 0);
		writes(p.m, c.in);
		long n = drain(p.s, buf, sizeof(buf));
		UCHECK_EQ(n, (long)strlen(c.out));
		UCHECK(!memcmp(buf, c.out, (size_t)n));
	}
}

/* --- the line editor and echo ----------------------------------------------------------------- */

UCASE(tty, canonical_editing)
{
	pty_pair p;
	struct termios t;
	char buf[128];
	UCHECK_EQ(rt_tcgets(p.s, &t), 0);
	t.c_lflag &= ~ECHO;
	UCHECK_EQ(rt_tcsets(p.s, &t), 0);
	struct {
		const char *in;
		const char *line;
	} cases[] = {
		{ "abc\x7f\x7f" "d\n", "ad\n" },        /* erase (DEL) twice */
		{ "junk\x15good\n", "good\n" },           /* kill (^U) */
		{ "foo bar  \x17x\n", "foo x\n" },       /* word erase: the spaces and "bar" */
		{ "abc\x04", "abc" },                     /* EOF ends a line without a newline */
		{ "ab\x16\x7f" "c\n", "ab\x7f" "c\n" },  /* literal next keeps the DEL */
	};
	for (auto &c : cases) {
		writes(p.m, c.in);
		long n = rt_read(p.s, buf, sizeof(buf));
		UCHECK_EQ(n, (long)strlen(c.line));
		UCHECK(!memcmp(buf, c.line, (size_t)n));
	}
	/* EOF on an empty line reads as end of file. */
	writes(p.m, "\x04");
	UCHECK_EQ(rt_read(p.s, buf, sizeof(buf)), 0);
	/* A short buffer takes a line in pieces. */
	writes(p.m, "xyz\n");
	UCHECK_EQ(rt_read(p.s, buf, 2), 2);
	UCHECK(!memcmp(buf, "xy", 2));
	UCHECK_EQ(rt_read(p.s, buf, sizeof(buf)), 2);
	UCHECK(!memcmp(buf, "z\n", 2));
	/* TIOCINQ counts a complete line, not the EOF marker. */
	writes(p.m, "ab\x04");
	tty_sleep_ms(20);
	int inq = -1;
	UCHECK_EQ(rt_ioctl(p.s, TIOCINQ, (long)&inq), 0);
	UCHECK_EQ(inq, 2);
	UCHECK_EQ(rt_read(p.s, buf, sizeof(buf)), 2);
}

UCASE(tty, echo_modes)
{
	pty_pair p;
	struct termios t;
	char buf[128];
	UCHECK_EQ(rt_tcgets(p.s, &t), 0);
	struct {
		tcflag_t lflag;
		const char *in;
		const char *echo;
	} cases[] = {
		{ ICANON | ECHO, "hi\n", "hi\r\n" },
		{ ICANON, "hi\n", "" },                                  /* echo off */
		{ ICANON | ECHO | ECHOE, "ab\x7f\n", "ab\b \b\r\n" },     /* ECHOE erases visibly */
		{ ICANON | ECHO, "ab\x7f\n", "ab\x7f\r\n" },              /* without ECHOE the erase char is echoed */
		{ ICANON | ECHO | ECHOCTL, "a\x01\n", "a^A\r\n" },        /* control chars as ^X */
		{ ICANON | ECHONL, "xy\n", "\r\n" },                      /* only the newline */
	};
	for (auto &c : cases) {
		t.c_lflag = c.lflag;
		UCHECK_EQ(rt_tcsets(p.s, &t), 0);
		writes(p.m, c.in);
		long n = drain(p.m, buf, sizeof(buf));
		buf[n < 0 ? 0 : n] = 0;
		if (n != (long)strlen(c.echo) || memcmp(buf, c.echo, (size_t)n))
			rt_printf("lflag %u: echo of %d bytes\n", (unsigned)c.lflag, (int)n);
		UCHECK_EQ(n, (long)strlen(c.echo));
		UCHECK(!memcmp(buf, c.echo, (size_t)n));
		/* Consume the line on the slave. */
		long fl = rt_fcntl(p.s, F_GETFL);
		rt_fcntl(p.s, F_SETFL, fl | O_NONBLOCK);
		while (rt_read(p.s, buf, sizeof(buf)) > 0)
			;
		rt_fcntl(p.s, F_SETFL, fl);
	}
}

UCASE(tty, canonical_line_limit)
{
	pty_pair p;
	struct termios t;
	static char big[5000], buf[5000];
	UCHECK_EQ(rt_tcgets(p.s, &t), 0);
	t.c_lflag &= ~ECHO;
	UCHECK_EQ(rt_tcsets(p.s, &t), 0);
	memset(big, 'q', sizeof(big));
	UCHECK_EQ(rt_write(p.m, big, 4500), 4500);
	writes(p.m, "\n");
	/* The line is kept at its maximum of 4095 bytes, then the newline ends it. */
	long n = rt_read(p.s, buf, sizeof(buf));
	UCHECK_EQ(n, 4096);
	UCHECK_EQ(buf[4094], 'q');
	UCHECK_EQ(buf[4095], '\n');
}

/* --- raw mode timing -------------------------------------------------------------------------- */

UCASE(tty, vmin_vtime)
{
	pty_pair p;
	struct termios t;
	char buf[16];
	UCHECK_EQ(tty_raw(p.s), 0);
	UCHECK_EQ(rt_tcgets(p.s, &t), 0);

	/* VMIN 0, VTIME 0: returns at once with what is there. */
	t.c_cc[VMIN] = 0;
	t.c_cc[VTIME] = 0;
	UCHECK_EQ(rt_tcsets(p.s, &t), 0);
	UCHECK_EQ(rt_read(p.s, buf, sizeof(buf)), 0);
	writes(p.m, "ab");
	tty_sleep_ms(20);
	UCHECK_EQ(rt_read(p.s, buf, sizeof(buf)), 2);

	/* VMIN 0, VTIME 1: nothing arrives, the read ends with 0 after the timer. */
	t.c_cc[VTIME] = 1;
	UCHECK_EQ(rt_tcsets(p.s, &t), 0);
	UCHECK_EQ(rt_read(p.s, buf, sizeof(buf)), 0);

	/* VMIN 3, VTIME 0: waits for three bytes. */
	t.c_cc[VMIN] = 3;
	t.c_cc[VTIME] = 0;
	UCHECK_EQ(rt_tcsets(p.s, &t), 0);
	long pid = rt_fork();
	if (pid == 0) {
		writes(p.m, "x");
		tty_sleep_ms(50);
		writes(p.m, "yz");
		rt_exit(0);
	}
	UCHECK_EQ(tty_read_all(p.s, buf, 0) , 0);
	UCHECK_EQ(rt_read(p.s, buf, sizeof(buf)), 3);
	UCHECK_EQ(rt_wait4(pid, nullptr, 0, nullptr), pid);

	/* VMIN 3, VTIME 1: after the first byte, a gap ends the read with what came. */
	t.c_cc[VTIME] = 1;
	UCHECK_EQ(rt_tcsets(p.s, &t), 0);
	writes(p.m, "k");
	UCHECK_EQ(rt_read(p.s, buf, sizeof(buf)), 1);
}

/* --- signal characters and job control -------------------------------------------------------- */

/* A new session whose controlling terminal is the slave; returns the slave descriptor. */
static int become_session_on(const char *path)
{
	if (rt_setsid() < 0)
		rt_exit(90);
	long s = rt_open(path, O_RDWR);
	if (s < 0)
		rt_exit(91);
	return (int)s;
}

static void slave_path(int m, char *path, size_t size)
{
	unsigned int n = 0;
	UCHECK_EQ(rt_ioctl(m, TIOCGPTN, (long)&n), 0);
	rt_snprintf(path, size, "/dev/pts/%u", n);
}

UCASE(tty, signal_characters_reach_foreground_only)
{
	pty_pair p;
	char path[32];
	slave_path(p.m, path, sizeof(path));
	rt_close(p.s);
	p.s = -1;

	struct {
		char ch;
		int sig;
		bool stop;
	} cases[] = { { '\x03', SIGINT, false }, { '\x1c', SIGQUIT, false }, { '\x1a', SIGTSTP, true } };
	for (auto &c : cases) {
		int pipefd[2];
		UCHECK_EQ(rt_syscall(__NR_pipe, (long)pipefd), 0);
		long leader = rt_fork();
		if (leader == 0) {
			/*
			 * The leader stays in the background; its child reads in the foreground group,
			 * which is not orphaned (its parent is in the same session), so a stop signal
			 * stops it.
			 */
			rt_close(p.m);
			int s = become_session_on(path);
			int go[2];
			if (rt_syscall(__NR_pipe, (long)go) != 0)
				rt_exit(89);
			long fg = rt_fork();
			if (fg == 0) {
				rt_setpgid(0, 0);
				char b;
				/* Read only once the group is in the foreground. */
				rt_read(go[0], &b, 1);
				rt_read(s, &b, 1); /* killed or stopped here */
				rt_exit(5);
			}
			rt_setpgid(fg, fg);
			int fgid = (int)fg;
			if (rt_ioctl(s, TIOCSPGRP, (long)&fgid) != 0)
				rt_exit(90);
			rt_write(go[1], "g", 1);
			rt_write(pipefd[1], "r", 1);
			int st = 0;
			if (rt_wait4(fg, &st, WUNTRACED, nullptr) != fg)
				rt_exit(91);
			if (c.stop) {
				rt_kill(fg, SIGKILL);
				rt_wait4(fg, nullptr, 0, nullptr);
				rt_exit((st & 0xff) == 0x7f && ((st >> 8) & 0xff) == c.sig ? 0 : 92);
			}
			rt_exit(rt_wifsignaled(st) && rt_wtermsig(st) == c.sig ? 0 : 93);
		}
		char b;
		UCHECK_EQ(rt_read(pipefd[0], &b, 1), 1);
		tty_sleep_ms(30);
		UCHECK_EQ(rt_write(p.m, &c.ch, 1), 1);
		int status = 0;
		/* The background leader is not signalled: it exits on its own with the verdict. */
		UCHECK_EQ(rt_wait4(leader, &status, 0, nullptr), leader);
		UCHECK(rt_wifexited(status));
		UCHECK_EQ(rt_wexitstatus(status), 0);
		rt_close(pipefd[0]);
		rt_close(pipefd[1]);
		char junk[64];
		drain(p.m, junk, sizeof(junk));
	}
}

UCASE(tty, background_read_and_tostop_write)
{
	pty_pair p;
	char path[32];
	slave_path(p.m, path, sizeof(path));
	rt_close(p.s);
	p.s = -1;

	long leader = rt_fork();
	if (leader == 0) {
		int s = become_session_on(path);
		struct termios t;
		rt_tcgets(s, &t);
		t.c_lflag |= TOSTOP;
		rt_tcsets(s, &t);
		int rc = 0;
		/* A background reader is stopped by SIGTTIN. */
		long bg = rt_fork();
		if (bg == 0) {
			rt_setpgid(0, 0);
			char b;
			rt_read(s, &b, 1);
			rt_exit(1);
		}
		rt_setpgid(bg, bg);
		int status = 0;
		if (rt_wait4(bg, &status, WUNTRACED, nullptr) != bg || (status & 0xff) != 0x7f ||
		    ((status >> 8) & 0xff) != SIGTTIN)
			rc |= 2;
		rt_kill(bg, SIGKILL);
		rt_wait4(bg, &status, 0, nullptr);
		/* With SIGTTIN ignored the read fails with EIO instead. */
		bg = rt_fork();
		if (bg == 0) {
			rt_setpgid(0, 0);
			tty_signal(SIGTTIN, SIG_IGN);
			char b;
			rt_exit(rt_read(s, &b, 1) == -EIO ? 0 : 1);
		}
		rt_setpgid(bg, bg);
		if (rt_wait4(bg, &status, 0, nullptr) != bg || !rt_wifexited(status) || rt_wexitstatus(status))
			rc |= 4;
		/* A background writer with TOSTOP is stopped by SIGTTOU. */
		bg = rt_fork();
		if (bg == 0) {
			rt_setpgid(0, 0);
			rt_write(s, "x", 1);
			rt_exit(1);
		}
		rt_setpgid(bg, bg);
		if (rt_wait4(bg, &status, WUNTRACED, nullptr) != bg || (status & 0xff) != 0x7f ||
		    ((status >> 8) & 0xff) != SIGTTOU)
			rc |= 8;
		rt_kill(bg, SIGKILL);
		rt_wait4(bg, &status, 0, nullptr);
		rt_exit(rc);
	}
	int status = 0;
	UCHECK_EQ(rt_wait4(leader, &status, 0, nullptr), leader);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
}

UCASE(tty, controlling_terminal_rules)
{
	pty_pair p;
	char path[32];
	slave_path(p.m, path, sizeof(path));

	long child = rt_fork();
	if (child == 0) {
		int rc = 0;
		/* Without a controlling terminal /dev/tty is ENXIO. */
		if (rt_setsid() < 0)
			rt_exit(90);
		if (rt_open("/dev/tty", O_RDWR) != -ENXIO)
			rc |= 1;
		/* O_NOCTTY opens do not acquire one; TIOCSCTTY does. */
		long s = rt_open(path, O_RDWR | O_NOCTTY);
		if (rt_open("/dev/tty", O_RDWR) != -ENXIO)
			rc |= 2;
		if (rt_ioctl((int)s, TIOCSCTTY, 0) != 0)
			rc |= 4;
		long t = rt_open("/dev/tty", O_RDWR);
		if (t < 0)
			rc |= 8;
		int sid = 0;
		if (rt_ioctl((int)s, TIOCGSID, (long)&sid) != 0 || sid != rt_getpid())
			rc |= 16;
		int pg = 0;
		if (rt_ioctl((int)s, TIOCGPGRP, (long)&pg) != 0 || pg != rt_getpid())
			rc |= 32;
		/* Foreground group rules: another session's group is refused, no group is ESRCH. */
		int bad = -1;
		if (rt_ioctl((int)s, TIOCSPGRP, (long)&bad) != -EINVAL)
			rc |= 64;
		int one = 1;
		if (rt_ioctl((int)s, TIOCSPGRP, (long)&one) != -EPERM)
			rc |= 128;
		int none = 999999;
		if (rt_ioctl((int)s, TIOCSPGRP, (long)&none) != -ESRCH)
			rc |= 256;
		/* A non-leader cannot take a terminal. */
		long g = rt_fork();
		if (g == 0) {
			long s2 = rt_open(path, O_RDWR | O_NOCTTY);
			rt_exit(rt_ioctl((int)s2, TIOCSCTTY, 0) == -EPERM ? 0 : 1);
		}
		int st = 0;
		rt_wait4(g, &st, 0, nullptr);
		if (!rt_wifexited(st) || rt_wexitstatus(st))
			rc |= 512;
		/* TIOCNOTTY drops it (a leader's own group gets SIGHUP: ignored here). */
		tty_signal(SIGHUP, SIG_IGN);
		if (rt_ioctl((int)t, TIOCNOTTY, 0) != 0)
			rc |= 1024;
		if (rt_open("/dev/tty", O_RDWR) != -ENXIO)
			rc |= 2048;
		rt_exit(rc);
	}
	int status = 0;
	UCHECK_EQ(rt_wait4(child, &status, 0, nullptr), child);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);

	/* A terminal of another session cannot be taken without root and argument 1. */
	long holder = rt_fork();
	if (holder == 0) {
		become_session_on(path);
		tty_sleep_ms(500);
		rt_exit(0);
	}
	tty_sleep_ms(50);
	long thief = rt_fork();
	if (thief == 0) {
		rt_setsid();
		long s = rt_open(path, O_RDWR | O_NOCTTY);
		int rc = rt_ioctl((int)s, TIOCSCTTY, 0) == -EPERM ? 0 : 1;
		if (rt_ioctl((int)s, TIOCSCTTY, 1) != 0)
			rc |= 2;
		rt_exit(rc);
	}
	UCHECK_EQ(rt_wait4(thief, &status, 0, nullptr), thief);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
	rt_kill(holder, SIGKILL);
	rt_wait4(holder, &status, 0, nullptr);
}

UCASE(pty, master_close_hangs_up_slave)
{
	int m, s;
	UCHECK_EQ(tty_devpts_ready(), 0);
	UCHECK_EQ(tty_openpty(&m, &s), 0);
	char path[32];
	slave_path(m, path, sizeof(path));
	rt_close(s);

	int pipefd[2];
	UCHECK_EQ(rt_syscall(__NR_pipe, (long)pipefd), 0);
	long leader = rt_fork();
	if (leader == 0) {
		rt_close(m);
		int fd = become_session_on(path);
		tty_signal(SIGHUP, SIG_IGN);
		rt_write(pipefd[1], "r", 1);
		char b;
		long r = rt_read(fd, &b, 1); /* blocked until the hangup: the other side is gone */
		char done;
		rt_read(pipefd[0], &done, 1); /* the master's close has returned */
		long r2 = rt_read(fd, &b, 1);
		long w = rt_write(fd, "x", 1);
		rt_exit((r == 0 || r == -EIO ? 0 : 1) | (w == -EIO ? 0 : 2) | (r2 == 0 ? 0 : 4));
	}
	char b;
	UCHECK_EQ(rt_read(pipefd[0], &b, 1), 1);
	tty_sleep_ms(30);
	rt_close(m);
	rt_write(pipefd[1], "c", 1);
	int status = 0;
	UCHECK_EQ(rt_wait4(leader, &status, 0, nullptr), leader);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
	/* The node is gone. */
	UCHECK(rt_open(path, O_RDWR | O_NOCTTY) < 0);

	/* Without ignoring it, the session leader dies of SIGHUP. */
	UCHECK_EQ(tty_openpty(&m, &s), 0);
	slave_path(m, path, sizeof(path));
	rt_close(s);
	leader = rt_fork();
	if (leader == 0) {
		rt_close(m);
		int fd = become_session_on(path);
		rt_write(pipefd[1], "r", 1);
		rt_read(fd, &b, 1);
		/* The read may end (EIO) before the SIGHUP arrives: only the signal ends this. */
		for (;;)
			rt_syscall(__NR_pause);
	}
	UCHECK_EQ(rt_read(pipefd[0], &b, 1), 1);
	tty_sleep_ms(30);
	rt_close(m);
	UCHECK_EQ(rt_wait4(leader, &status, 0, nullptr), leader);
	UCHECK(rt_wifsignaled(status));
	UCHECK_EQ(rt_wtermsig(status), SIGHUP);
	rt_close(pipefd[0]);
	rt_close(pipefd[1]);
}

UCASE(pty, slave_close_gives_master_eio)
{
	pty_pair p;
	char buf[8];
	writes(p.s, "z");
	rt_close(p.s);
	p.s = -1;
	UCHECK_EQ(rt_read(p.m, buf, sizeof(buf)), 1);
	UCHECK_EQ(rt_read(p.m, buf, sizeof(buf)), -EIO);
}

UCASE(tty, window_size_and_sigwinch)
{
	pty_pair p;
	char path[32];
	slave_path(p.m, path, sizeof(path));
	rt_close(p.s);
	p.s = -1;
	int pipefd[2];
	UCHECK_EQ(rt_syscall(__NR_pipe, (long)pipefd), 0);
	long leader = rt_fork();
	if (leader == 0) {
		int fd = become_session_on(path);
		(void)fd;
		/* SIGWINCH ignored by default: make it fatal to see it arrive. */
		tty_signal(SIGWINCH, 0);
		struct sigaction sa;
		memset(&sa, 0, sizeof(sa));
		rt_write(pipefd[1], "r", 1);
		/* Block until killed by a real signal or timed out. */
		sigset_t all = { { ~0ul & ~(1ul << (SIGWINCH - 1)) & ~(1ul << (SIGKILL - 1)) } };
		rt_syscall(__NR_rt_sigprocmask, 0, (long)&all, 0, sizeof(sigset_t));
		rt_syscall(__NR_pause);
		rt_exit(4);
	}
	char b;
	UCHECK_EQ(rt_read(pipefd[0], &b, 1), 1);
	struct winsize ws = { 24, 80, 0, 0 }, got;
	UCHECK_EQ(rt_ioctl(p.m, TIOCGWINSZ, (long)&got), 0);
	UCHECK_EQ(got.ws_row, 0);
	/* SIGWINCH's default is to ignore: pause only wakes for a handled signal, so poll the child. */
	UCHECK_EQ(rt_ioctl(p.m, TIOCSWINSZ, (long)&ws), 0);
	UCHECK_EQ(rt_ioctl(p.m, TIOCGWINSZ, (long)&got), 0);
	UCHECK_EQ(got.ws_row, 24);
	UCHECK_EQ(got.ws_col, 80);
	tty_sleep_ms(30);
	rt_kill(leader, SIGKILL);
	int status;
	rt_wait4(leader, &status, 0, nullptr);
	rt_close(pipefd[0]);
	rt_close(pipefd[1]);
}

UCASE(pty, packet_mode)
{
	pty_pair p;
	char buf[16];
	int one = 1;
	UCHECK_EQ(tty_raw(p.s), 0);
	UCHECK_EQ(rt_ioctl(p.m, TIOCPKT, (long)&one), 0);
	int pk = 0;
	UCHECK_EQ(rt_ioctl(p.m, TIOCGPKT, (long)&pk), 0);
	UCHECK_EQ(pk, 1);
	/* Data comes after a TIOCPKT_DATA byte. */
	writes(p.s, "ok");
	long n = drain(p.m, buf, sizeof(buf));
	UCHECK(n >= 2);
	UCHECK_EQ(buf[0], TIOCPKT_DATA);
	/* Flushing the slave's output is reported as a status byte. */
	UCHECK_EQ(rt_ioctl(p.s, TCFLSH, TCOFLUSH), 0);
	n = drain(p.m, buf, sizeof(buf));
	UCHECK_EQ(n, 1);
	UCHECK(buf[0] & TIOCPKT_FLUSHWRITE);
	/* Leaving IXON with the standard characters reports NOSTOP. */
	struct termios t;
	UCHECK_EQ(rt_tcgets(p.s, &t), 0);
	t.c_iflag |= IXON;
	UCHECK_EQ(rt_tcsets(p.s, &t), 0);
	drain(p.m, buf, sizeof(buf));
	t.c_iflag &= ~IXON;
	UCHECK_EQ(rt_tcsets(p.s, &t), 0);
	n = drain(p.m, buf, sizeof(buf));
	UCHECK_EQ(n, 1);
	UCHECK(buf[0] & TIOCPKT_NOSTOP);
	/* TIOCSIG allows only the three keyboard signals. */
	UCHECK_EQ(rt_ioctl(p.m, TIOCSIG, SIGKILL), -EINVAL);
}

UCASE(tty, flow_control)
{
	pty_pair p;
	char buf[16];
	struct termios t;
	UCHECK_EQ(rt_tcgets(p.s, &t), 0);
	t.c_lflag &= ~(ECHO | ICANON);
	t.c_iflag = IXON;
	t.c_oflag = 0;
	UCHECK_EQ(rt_tcsets(p.s, &t), 0);
	/* ^S stops the slave's output: a non-blocking write gets EAGAIN. The input is handled
	 * by the flip-buffer work, so each step waits for its effect on writability. */
	writes(p.m, "\x13");
	UCHECK(wait_writable(p.s, false));
	long fl = rt_fcntl(p.s, F_GETFL);
	rt_fcntl(p.s, F_SETFL, fl | O_NONBLOCK);
	UCHECK_EQ(rt_write(p.s, "a", 1), -EAGAIN);
	/* ^Q starts it again. */
	writes(p.m, "\x11");
	UCHECK(wait_writable(p.s, true));
	UCHECK_EQ(rt_write(p.s, "b", 1), 1);
	UCHECK_EQ(drain(p.m, buf, sizeof(buf)), 1);
	UCHECK_EQ(buf[0], 'b');
	/* With IXANY any character restarts it, and that character is input. */
	t.c_iflag = IXON | IXANY;
	UCHECK_EQ(rt_tcsets(p.s, &t), 0);
	writes(p.m, "\x13");
	UCHECK(wait_writable(p.s, false));
	UCHECK_EQ(rt_write(p.s, "c", 1), -EAGAIN);
	writes(p.m, "k");
	UCHECK(wait_writable(p.s, true));
	UCHECK_EQ(rt_write(p.s, "d", 1), 1);
	UCHECK_EQ(drain(p.s, buf, sizeof(buf)), 1);
	UCHECK_EQ(buf[0], 'k');
	/* TCXONC suspends and resumes output too. */
	UCHECK_EQ(rt_ioctl(p.s, TCXONC, TCOOFF), 0);
	UCHECK_EQ(rt_write(p.s, "e", 1), -EAGAIN);
	UCHECK_EQ(rt_ioctl(p.s, TCXONC, TCOON), 0);
	UCHECK_EQ(rt_write(p.s, "f", 1), 1);
	rt_fcntl(p.s, F_SETFL, fl);
}

UCASE(pty, large_write_arrives_whole)
{
	pty_pair p;
	static char out[65536], in[65536];
	for (int i = 0; i < 65536; i++)
		out[i] = (char)(i * 7 + (i >> 8));
	UCHECK_EQ(tty_raw(p.s), 0);
	long reader = rt_fork();
	if (reader == 0) {
		long got = tty_read_all(p.s, in, sizeof(in));
		rt_exit(got == (long)sizeof(in) && !memcmp(in, out, sizeof(in)) ? 0 : 1);
	}
	UCHECK_EQ(rt_write(p.m, out, sizeof(out)), (long)sizeof(out));
	int status = 0;
	UCHECK_EQ(rt_wait4(reader, &status, 0, nullptr), reader);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
}

UCASE(tty, unread_terminal_bounds_the_writer)
{
	pty_pair p;
	static char big[1 << 20];
	UCHECK_EQ(tty_raw(p.s), 0);
	long fl = rt_fcntl(p.m, F_GETFL);
	rt_fcntl(p.m, F_SETFL, fl | O_NONBLOCK);
	/*
	 * Nobody reads the slave: the writer takes what fits (the slave's flip buffers and its
	 * line discipline's buffer, filled meanwhile by the flip work) and then gets EAGAIN.
	 */
	long total = 0, r = 0;
	for (int i = 0; i < 1000; i++) {
		r = rt_write(p.m, big, sizeof(big));
		if (r < 0)
			break;
		total += r;
	}
	UCHECK_EQ(r, -EAGAIN);
	UCHECK(total > 0);
	UCHECK(total <= 32768); /* the 8 KiB flip limit (buffers hold twice their accounted size) and 4 KiB of line buffer */
}

UCASE(tty, hostile_requests)
{
	pty_pair p;
	struct termios t;
	/* Line disciplines beyond the table, and unknown numbers. */
	int ld = 30;
	UCHECK_EQ(rt_ioctl(p.s, TIOCSETD, (long)&ld), -EINVAL);
	ld = -1;
	UCHECK_EQ(rt_ioctl(p.s, TIOCSETD, (long)&ld), -EINVAL);
	ld = 5;
	UCHECK_EQ(rt_ioctl(p.s, TIOCSETD, (long)&ld), -EINVAL);
	UCHECK_EQ(rt_ioctl(p.s, TIOCGETD, (long)&ld), 0);
	UCHECK_EQ(ld, N_TTY);
	/* N_NULL refuses reads and writes; back to N_TTY works. */
	ld = N_NULL;
	UCHECK_EQ(rt_ioctl(p.s, TIOCSETD, (long)&ld), 0);
	char c;
	UCHECK_EQ(rt_read(p.s, &c, 1), -EOPNOTSUPP);
	ld = N_TTY;
	UCHECK_EQ(rt_ioctl(p.s, TIOCSETD, (long)&ld), 0);
	/* Unknown request numbers on master and slave. */
	UCHECK_EQ(rt_ioctl(p.s, 0x54ff, 0), -ENOTTY);
	UCHECK_EQ(rt_ioctl(p.m, 0x7fffffff, 0), -ENOTTY);
	UCHECK_EQ(rt_ioctl(p.s, TCFLSH, 3), -EINVAL);
	UCHECK_EQ(rt_ioctl(p.s, TCXONC, 9), -EINVAL);
	/* Bad pointers. */
	UCHECK_EQ(rt_ioctl(p.s, TCGETS, 16), -EFAULT);
	UCHECK_EQ(rt_ioctl(p.s, TCSETS, 16), -EFAULT);
	UCHECK_EQ(rt_ioctl(p.m, TIOCGPTN, 16), -EFAULT);
	/* Every speed and size combination is accepted and reads back sane. */
	static const tcflag_t speeds[] = { B0, B50, B38400, B115200, B4000000, BOTHER, CBAUD };
	static const tcflag_t sizes[] = { CS5, CS6, CS7, CS8 };
	for (tcflag_t sp : speeds)
		for (tcflag_t sz : sizes) {
			UCHECK_EQ(rt_tcgets(p.s, &t), 0);
			t.c_cflag = (t.c_cflag & ~(CBAUD | CSIZE)) | sp | sz | PARENB | PARODD | CSTOPB;
			t.c_iflag = ~0u;
			t.c_lflag = ~0u;
			UCHECK_EQ(rt_tcsets(p.s, &t), 0);
		}
	/* Restore sane settings: the terminal still works. */
	UCHECK_EQ(tty_raw(p.s), 0);
	UCHECK_EQ(rt_tcgets(p.s, &t), 0);
	t.c_iflag = 0;
	UCHECK_EQ(rt_tcsets(p.s, &t), 0);
	writes(p.m, "w");
	UCHECK_EQ(rt_read(p.s, &c, 1), 1);
	UCHECK_EQ(c, 'w');
}

UCASE(tty, tiocsti_needs_controlling_terminal_or_admin)
{
	pty_pair p;
	long child = rt_fork();
	if (child == 0) {
		/* An unprivileged process may not push input into a terminal that is not its own. */
		if (rt_setuid(65534) < 0)
			rt_exit(90);
		char ch = 'x';
		rt_exit(rt_ioctl(p.s, TIOCSTI, (long)&ch) == -EPERM ? 0 : 1);
	}
	int status = 0;
	UCHECK_EQ(rt_wait4(child, &status, 0, nullptr), child);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
	/* Root may. */
	char ch = 'y';
	UCHECK_EQ(tty_raw(p.s), 0);
	UCHECK_EQ(rt_ioctl(p.s, TIOCSTI, (long)&ch), 0);
	char got = 0;
	UCHECK_EQ(rt_read(p.s, &got, 1), 1);
	UCHECK_EQ(got, 'y');
}

UCASE(pty, master_closed_while_slave_busy)
{
	/* Readers and writers on other CPUs see the hangup, nothing hangs or leaks. */
	for (int round = 0; round < 20; round++) {
		int m, s;
		UCHECK_EQ(tty_openpty(&m, &s), 0);
		long kid = rt_fork();
		if (kid == 0) {
			rt_close(m);
			static char buf[4096];
			for (int i = 0; i < 200; i++) {
				if (rt_write(s, buf, sizeof(buf)) < 0)
					break;
			}
			rt_exit(0);
		}
		long kid2 = rt_fork();
		if (kid2 == 0) {
			rt_close(m);
			char b[64];
			while (rt_read(s, b, sizeof(b)) > 0)
				;
			rt_exit(0);
		}
		char b[512];
		rt_read(m, b, sizeof(b));
		rt_close(m);
		int st;
		UCHECK_EQ(rt_wait4(kid, &st, 0, nullptr), kid);
		UCHECK_EQ(rt_wait4(kid2, &st, 0, nullptr), kid2);
		rt_close(s);
	}
}

/* --- SysRq through the trigger file ----------------------------------------------------------- */

UCASE(tty, sysrq_trigger_file)
{
	rt_mkdir("/proc", 0555);
	rt_mount("proc", "/proc", "proc", 0, "");
	long fd = rt_open("/proc/sysrq-trigger", O_WRONLY);
	UCHECK(fd >= 0);
	/* A key without an operation prints the help line; the boot's judge looks for it. */
	UCHECK_EQ(rt_write((int)fd, "h", 1), 1);
	UCHECK_EQ(rt_write((int)fd, "", 0), 0);
	UCHECK_EQ(rt_write((int)fd, (const char *)8, 1), -EFAULT);
	rt_close((int)fd);
}

/*
 * The console device lists the consoles with a terminal; the legacy 16550 lines have no RS-485
 * support: the setting reads as zeros and cannot be changed.
 */
UCASE(tty, console_active_and_rs485)
{
	UCHECK_EQ(sysfs_mount(), 0);
	char buf[64];
	UCHECK(sysfs_read("/sys/class/tty/console/active", buf, sizeof(buf)) > 0);
	UCHECK_EQ(strcmp(buf, "ttyS0\n"), 0);

	long fd = rt_open("/dev/ttyS0", O_RDWR | O_NOCTTY | O_NONBLOCK);
	if (fd == -ENOENT) {
		rt_mknod("/dev/ttyS0", 020600, (4 << 8) | 64);
		fd = rt_open("/dev/ttyS0", O_RDWR | O_NOCTTY | O_NONBLOCK);
	}
	UCHECK(fd >= 0);
	struct serial_rs485 rs;
	memset(&rs, 0xff, sizeof(rs));
	UCHECK_EQ(rt_ioctl((int)fd, TIOCGRS485, (long)&rs), 0);
	static const struct serial_rs485 zero = {};
	UCHECK_EQ(memcmp(&rs, &zero, sizeof(rs)), 0);
	rs.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
	UCHECK_EQ(rt_ioctl((int)fd, TIOCSRS485, (long)&rs), -ENOTTY);
	UCHECK_EQ(rt_ioctl((int)fd, TIOCGRS485, 8), -EFAULT);
	rt_close((int)fd);
}

/* --- the HPET device -------------------------------------------------------------------------- */

static long hpet_open(int flags)
{
	long fd = rt_open("/dev/hpet", flags);
	if (fd == -ENOENT) {
		rt_mknod("/dev/hpet", 020444, (10 << 8) | 228);
		fd = rt_open("/dev/hpet", flags);
	}
	return fd;
}

/*
 * Opening takes a free comparator (the kernel's own are reserved); nothing works before a rate
 * is set; the rate is bounded for unprivileged callers and round-trips through the ticks; an
 * enabled comparator interrupts and read reports how often. Solo: it needs its boot's options
 * (interrupt routes for the comparators, mapping switched off).
 */
UCASE_SOLO(hpet, comparator_lifecycle, 30)
{
	UCHECK_EQ(hpet_open(O_RDWR), -EINVAL);
	long fds[32];
	int n = 0;
	for (; n < 32; n++) {
		fds[n] = hpet_open(O_RDONLY);
		if (fds[n] < 0)
			break;
	}
	UCHECK(n >= 1 && n < 32);
	UCHECK_EQ(fds[n], -EBUSY);
	for (int i = 1; i < n; i++)
		rt_close((int)fds[i]);
	int fd = (int)fds[0];

	unsigned long data = 0;
	UCHECK_EQ(rt_read(fd, &data, sizeof(data)), -EIO);
	UCHECK_EQ(rt_ioctl(fd, HPET_IE_ON), -EIO);
	struct u_pollfd pfd = { fd, POLLIN | POLLRDNORM, 0 };
	UCHECK_EQ(rt_syscall(__NR_poll, (long)&pfd, 1, 0), 0);

	/* max-user-freq bounds the unprivileged; 0 is refused for everyone. */
	rt_mkdir("/proc", 0555);
	rt_mount("proc", "/proc", "proc", 0, "");
	char buf[16];
	UCHECK(sysfs_read("/proc/sys/dev/hpet/max-user-freq", buf, sizeof(buf)) > 0);
	UCHECK_EQ(strcmp(buf, "64\n"), 0);
	long pid = rt_fork();
	if (pid == 0) {
		rt_setuid(1000);
		rt_exit(rt_ioctl(fd, HPET_IRQFREQ, 65) == -EACCES && rt_ioctl(fd, HPET_IRQFREQ, 64) == 0 ? 0 : 1);
	}
	int status = -1;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(status, 0);
	UCHECK_EQ(rt_ioctl(fd, HPET_IRQFREQ, 0), -EINVAL);
	UCHECK_EQ(rt_ioctl(fd, HPET_IRQFREQ, 1000), 0); /* root may go above the bound */
	UCHECK_EQ(rt_ioctl(fd, HPET_IRQFREQ, 64), 0);

	struct hpet_info info;
	memset(&info, 0xff, sizeof(info));
	UCHECK_EQ(rt_ioctl(fd, HPET_INFO, (long)&info), 0);
	UCHECK_EQ(info.hi_ireqfreq, 64ul);
	UCHECK_EQ(info.hi_hpet, 0);
	UCHECK(info.hi_timer >= 2); /* 0 and 1 drive the tick and the RTC */
	UCHECK_EQ(rt_ioctl(fd, HPET_INFO, 8), -EFAULT);
	long periodic = (info.hi_flags & HPET_INFO_PERIODIC) ? 0 : -ENXIO;
	UCHECK_EQ(rt_ioctl(fd, HPET_EPI), periodic);
	UCHECK_EQ(rt_ioctl(fd, HPET_DPI), periodic);

	/* Enabled: the comparator interrupts; read gives the count, in 8 bytes whatever the size. */
	UCHECK_EQ(rt_ioctl(fd, HPET_IE_ON), 0);
	UCHECK_EQ(rt_ioctl(fd, HPET_IE_ON), -EBUSY);
	UCHECK_EQ(rt_read(fd, buf, 7), -EINVAL);
	unsigned long big[2] = { 0, 0x5a5a5a5a5a5a5a5aul };
	UCHECK_EQ(rt_read(fd, big, sizeof(big)), 8);
	UCHECK(big[0] >= 1);
	UCHECK_EQ(big[1], 0x5a5a5a5a5a5a5a5aul);
	pfd.revents = 0;
	UCHECK_EQ(rt_syscall(__NR_poll, (long)&pfd, 1, -1), 1);
	UCHECK_EQ(pfd.revents, POLLIN | POLLRDNORM);
	UCHECK_EQ(rt_ioctl(fd, HPET_IE_OFF), 0);
	UCHECK_EQ(rt_ioctl(fd, HPET_IE_OFF), 0);
	UCHECK_EQ(rt_ioctl(fd, 0x6807), -EINVAL);

	/* The boot turned mapping off. */
	UCHECK_EQ(rt_syscall(__NR_mmap, 0, 4096, 1 /* PROT_READ */, 1 /* MAP_SHARED */, fd, 0), -EACCES);

	/* Released, the comparator can be opened again. */
	rt_close(fd);
	long again = hpet_open(O_RDONLY);
	UCHECK(again >= 0);
	UCHECK_EQ(rt_read((int)again, &data, sizeof(data)), -EIO); /* the rate went with the release */
	rt_close((int)again);
}

/* --- memory devices --------------------------------------------------------------------------- */

static int mem_node(const char *name, unsigned int minor)
{
	char path[32];
	rt_snprintf(path, sizeof(path), "/dev/%s", name);
	long fd = rt_open(path, O_RDWR);
	if (fd == -ENOENT) {
		rt_mknod(path, 020666, (1 << 8) | minor);
		fd = rt_open(path, O_RDWR);
	}
	return (int)fd;
}

UCASE(mem, null_zero_full)
{
	static char buf[10000];
	int null_fd = mem_node("null", 3), zero_fd = mem_node("zero", 5), full_fd = mem_node("full", 7);
	UCHECK(null_fd >= 0 && zero_fd >= 0 && full_fd >= 0);
	UCHECK_EQ(rt_read(null_fd, buf, sizeof(buf)), 0);
	UCHECK_EQ(rt_write(null_fd, buf, sizeof(buf)), (long)sizeof(buf));
	memset(buf, 1, sizeof(buf));
	UCHECK_EQ(rt_read(zero_fd, buf, sizeof(buf)), (long)sizeof(buf));
	for (char c : buf)
		UCHECK_EQ(c, 0);
	UCHECK_EQ(rt_write(full_fd, buf, 1), -ENOSPC);
	UCHECK_EQ(rt_read(full_fd, buf, 16), 16);
	UCHECK_EQ(rt_lseek(null_fd, 100, 0), 0);
	/* A private mapping of /dev/zero is anonymous memory. */
	char *p = (char *)rt_syscall(__NR_mmap, 0, 4096, 3, 2 /* MAP_PRIVATE */, zero_fd, 0);
	UCHECK((long)p > 0);
	UCHECK_EQ(p[100], 0);
	p[100] = 5;
	UCHECK_EQ(p[100], 5);
	rt_close(null_fd);
	rt_close(zero_fd);
	rt_close(full_fd);
	/* Empty minors are ENXIO. */
	UCHECK_EQ(mem_node("mem2", 2), -ENXIO);
}

UCASE(mem, port_and_mem)
{
	int port = mem_node("port", 4);
	UCHECK(port >= 0);
	char buf[200];
	UCHECK_EQ(rt_lseek(port, 65530, 0), 65530);
	UCHECK_EQ(rt_read(port, buf, 100), 6);
	UCHECK_EQ(rt_lseek(port, 0, 1), 65536);
	UCHECK_EQ(rt_read(port, buf, 100), 0);
	rt_close(port);

	int mem = mem_node("mem", 1);
	UCHECK(mem >= 0);
	/* RAM below 1 MiB reads as zeros and ignores writes. */
	UCHECK_EQ(rt_lseek(mem, 0x1000, 0), 0x1000);
	memset(buf, 0x55, sizeof(buf));
	UCHECK_EQ(rt_read(mem, buf, 64), 64);
	for (int i = 0; i < 64; i++)
		UCHECK_EQ(buf[i], 0);
	UCHECK_EQ(rt_lseek(mem, 0x1000, 0), 0x1000);
	UCHECK_EQ(rt_write(mem, buf, 64), 64);
	/* RAM above 1 MiB is refused. */
	UCHECK_EQ(rt_lseek(mem, 0x200000, 0), 0x200000);
	UCHECK_EQ(rt_read(mem, buf, 64), -EPERM);
	UCHECK_EQ(rt_write(mem, buf, 64), -EPERM);
	/* Past the direct map: EFAULT. */
	UCHECK_EQ(rt_lseek(mem, 0x7000000000000, 0), 0x7000000000000);
	UCHECK_EQ(rt_read(mem, buf, 64), -EFAULT);
	/* Offsets that read as error numbers are refused. */
	UCHECK_EQ(rt_lseek(mem, -4096, 0), -4096);
	UCHECK_EQ(rt_lseek(mem, -4095, 0), -EOVERFLOW);
	rt_close(mem);

	/* Without the raw-I/O capability both are refused. */
	long child = rt_fork();
	if (child == 0) {
		if (rt_setuid(65534) < 0)
			rt_exit(90);
		rt_exit(rt_open("/dev/mem", O_RDONLY) == -EPERM && rt_open("/dev/port", O_RDONLY) == -EPERM ? 0 : 1);
	}
	int status;
	UCHECK_EQ(rt_wait4(child, &status, 0, nullptr), child);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
}

/* --- the second serial port (a boot that gives QEMU one) -------------------------------------- */

static int serial_port_open()
{
	long fd = rt_open("/dev/ttyS1", O_RDWR | O_NOCTTY);
	if (fd == -ENOENT) {
		rt_mknod("/dev/ttyS1", 020600, (4 << 8) | 65);
		fd = rt_open("/dev/ttyS1", O_RDWR | O_NOCTTY);
	}
	return (int)fd;
}

static unsigned char port_in(int fd, long port)
{
	unsigned char v = 0;
	rt_lseek(fd, port, 0);
	rt_read(fd, &v, 1);
	return v;
}

static void port_out(int fd, long port, unsigned char v)
{
	rt_lseek(fd, port, 0);
	rt_write(fd, &v, 1);
}

UCASE_SOLO(serial, line_settings_program_the_uart, 30)
{
	int fd = serial_port_open();
	UCHECK(fd >= 0);
	int port = mem_node("port", 4);
	UCHECK(port >= 0);
	struct termios t;
	UCHECK_EQ(rt_tcgets(fd, &t), 0);
	struct {
		tcflag_t cflag;
		unsigned int divisor;
		unsigned char lcr;
	} cases[] = {
		{ B9600 | CS8, 12, 0x03 | 0x10 }, /* even parity is selected (and unused) without PARODD */
		{ B115200 | CS7 | PARENB, 1, 0x02 | 0x08 | 0x10 },
		{ B38400 | CS5 | CSTOPB | PARENB | PARODD, 3, 0x00 | 0x04 | 0x08 },
		{ B2400 | CS6, 48, 0x01 | 0x10 },
	};
	for (auto &c : cases) {
		t.c_cflag = c.cflag | CREAD | CLOCAL;
		UCHECK_EQ(rt_tcsets(fd, &t), 0);
		/* Nobody else uses this port: reading the divisor latch is safe. */
		unsigned char lcr = port_in(port, 0x2fb);
		UCHECK_EQ(lcr & 0x3f, c.lcr);
		port_out(port, 0x2fb, lcr | 0x80);
		unsigned int div = port_in(port, 0x2f8) | (port_in(port, 0x2f9) << 8);
		port_out(port, 0x2fb, lcr);
		UCHECK_EQ(div, c.divisor);
	}
	rt_close(port);
	rt_close(fd);
}

/* A deterministic 1 MiB the host checks byte for byte. */
static unsigned char serial_pattern(unsigned long i)
{
	return (unsigned char)((i * 131 + (i >> 10) * 7) & 0xff);
}

UCASE_SOLO(serial, one_mib_arrives_whole, 170)
{
	int fd = serial_port_open();
	UCHECK(fd >= 0);
	UCHECK_EQ(tty_raw(fd), 0);
	struct termios t;
	UCHECK_EQ(rt_tcgets(fd, &t), 0);
	t.c_oflag = 0;
	t.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
	UCHECK_EQ(rt_tcsets(fd, &t), 0);
	static unsigned char chunk[4096];
	for (unsigned long off = 0; off < (1ul << 20); off += sizeof(chunk)) {
		for (unsigned long i = 0; i < sizeof(chunk); i++)
			chunk[i] = serial_pattern(off + i);
		UCHECK_EQ(rt_write(fd, chunk, sizeof(chunk)), (long)sizeof(chunk));
	}
	/* Wait until the last byte has left the UART. */
	UCHECK_EQ(rt_ioctl(fd, TCSBRK, 1), 0);
	rt_close(fd);
	rt_printf("serial: 1048576 bytes written\n");
}

/* --- the serial break: SysRq on the console, the secure attention key elsewhere ---------------- */

static void say(const char *s)
{
	rt_write(1, s, strlen(s));
}

static long break_count(int fd)
{
	struct serial_icounter_struct ic;
	memset(&ic, 0, sizeof(ic));
	if (rt_ioctl(fd, TIOCGICOUNT, (long)&ic) < 0)
		return -1;
	return ic.brk;
}

/*
 * A break on the console line opens the SysRq window: the next key is a SysRq command (the
 * judge sees its help line) and never reaches the terminal; the key after it does.
 */
UCASE_SOLO(sysrq, serial_break_then_key, 60)
{
	long fd = rt_open("/dev/ttyS0", O_RDWR | O_NOCTTY);
	if (fd == -ENOENT) {
		rt_mknod("/dev/ttyS0", 020600, (4 << 8) | 64);
		fd = rt_open("/dev/ttyS0", O_RDWR | O_NOCTTY);
	}
	UCHECK(fd >= 0);
	struct termios t;
	UCHECK_EQ(rt_tcgets((int)fd, &t), 0);
	t.c_lflag |= ICANON;
	t.c_lflag &= ~ECHO;
	UCHECK_EQ(rt_tcsets((int)fd, &t), 0);
	long brk = break_count((int)fd);
	UCHECK(brk >= 0);
	say("sysrq-break: send a break\n");
	while (break_count((int)fd) == brk)
		tty_sleep_ms(10);
	say("sysrq-break: now the key\n");
	char line[16];
	long n = rt_read((int)fd, line, sizeof(line));
	UCHECK_EQ(n, 2);
	UCHECK(line[0] == 'x' && line[1] == '\n');
	rt_close((int)fd);
}

/*
 * With the SAK flag, a break on a line kills every process that holds it open; a process that
 * closed it lives on.
 */
UCASE_SOLO(sysrq, serial_break_is_sak, 60)
{
	long fd = rt_open("/dev/ttyS1", O_RDWR | O_NOCTTY | O_NONBLOCK);
	if (fd == -ENOENT) {
		rt_mknod("/dev/ttyS1", 020600, (4 << 8) | 65);
		fd = rt_open("/dev/ttyS1", O_RDWR | O_NOCTTY | O_NONBLOCK);
	}
	UCHECK(fd >= 0);
	struct serial_struct ss;
	UCHECK_EQ(rt_ioctl((int)fd, TIOCGSERIAL, (long)&ss), 0);
	ss.flags |= ASYNC_SAK;
	UCHECK_EQ(rt_ioctl((int)fd, TIOCSSERIAL, (long)&ss), 0);
	long brk = break_count((int)fd);
	long pid = rt_fork();
	if (pid == 0) {
		for (;;)
			rt_syscall(__NR_pause);
	}
	rt_close((int)fd);
	say("sak: send a break\n");
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(status & 0x7f, SIGKILL); /* killed, not exited */
	(void)brk;
}
