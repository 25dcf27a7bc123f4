/*
 * Counters, signals and timers behind descriptors: eventfd's two modes and its limits,
 * signalfd's records, timerfd's expiry counts and cancellation when the clock is set.
 */
#include "../rt/poll.h"

#define EVFD_SEMAPHORE 1
#define EVFD_NONBLOCK 0x800
#define TMFD_NONBLOCK 0x800
#define TMFD_ABSTIME 1
#define TMFD_CANCEL_ON_SET 2
#define TMFD_SET_TICKS 0x40085400u

UCASE(evfd_basic, counter_limits_and_modes)
{
	int fd = (int)u_eventfd(0, EVFD_NONBLOCK);
	UCHECK(fd >= 0);
	unsigned long v = 0;
	struct u_pollfd p = { fd, POLLIN | POLLOUT, 0 };
	UCHECK_EQ(u_poll(&p, 1, 0), 1);
	UCHECK_EQ(p.revents, POLLOUT);
	UCHECK_EQ(u_read64(fd, &v), -EAGAIN);
	UCHECK_EQ(u_write64(fd, 0xfffffffffffffffeul), 8);
	/* Full: one more does not fit; all-ones is never a valid write. */
	UCHECK_EQ(u_write64(fd, 1), -EAGAIN);
	UCHECK_EQ(u_write64(fd, ~0ul), -EINVAL);
	UCHECK_EQ(u_poll(&p, 1, 0), 1);
	UCHECK_EQ(p.revents, POLLIN);
	UCHECK_EQ(rt_read(fd, &v, 4), -EINVAL);
	UCHECK_EQ(u_read64(fd, &v), 8);
	UCHECK_EQ(v, 0xfffffffffffffffeul);
	/* A read into memory that cannot be written loses nothing. */
	UCHECK_EQ(u_write64(fd, 5), 8);
	UCHECK_EQ(rt_read(fd, (void *)0xffff800000000000ul, 8), -EFAULT);
	UCHECK_EQ(u_read64(fd, &v), 8);
	UCHECK_EQ(v, 5);
	rt_close(fd);

	/* Semaphore mode hands out one unit per read. */
	fd = (int)u_eventfd(3, EVFD_SEMAPHORE | EVFD_NONBLOCK);
	for (int i = 0; i < 3; i++) {
		UCHECK_EQ(u_read64(fd, &v), 8);
		UCHECK_EQ(v, 1);
	}
	UCHECK_EQ(u_read64(fd, &v), -EAGAIN);
	rt_close(fd);
	UCHECK_EQ(u_eventfd(0, 0x10), -EINVAL);
}

/* A blocked write of 1 to a full counter goes through once a reader drains it; epoll sees it. */
UCASE(evfd_basic, blocking_write_and_epoll)
{
	int fd = (int)u_eventfd(0, 0);
	int ep = (int)u_epoll_create1(0);
	UCHECK_EQ(u_epoll_ctl(ep, EP_CTL_ADD, fd, POLLIN, 3), 0);
	UCHECK_EQ(u_write64(fd, 0xfffffffffffffffeul), 8);
	long pid = rt_fork();
	if (pid == 0)
		rt_exit(u_write64(fd, 1) == 8 ? 0 : 1);
	unsigned long v;
	struct epoll_event ev[1];
	UCHECK_EQ(u_epoll_wait(ep, ev, 1, -1), 1);
	UCHECK_EQ(ev[0].data, 3);
	UCHECK_EQ(u_read64(fd, &v), 8);
	int status;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(rt_wexitstatus(status), 0);
	UCHECK_EQ(u_read64(fd, &v), 8);
	UCHECK_EQ(v, 1);
	rt_close(ep);
	rt_close(fd);
}

struct u_sfd_info {
	unsigned int ssi_signo;
	int ssi_errno;
	int ssi_code;
	unsigned int ssi_pid;
	unsigned int ssi_uid;
	char rest[108];
};

UCASE(evfd_basic, signalfd_reads_queued_signals)
{
	unsigned long old;
	unsigned long mask = u_sigbit(SIGUSR1) | u_sigbit(SIGUSR2) | u_sigbit(SIGKILL);
	UCHECK_EQ(u_sigprocmask(SIG_BLOCK, u_sigbit(SIGUSR1) | u_sigbit(SIGUSR2), &old), 0);
	int fd = (int)rt_syscall(__NR_signalfd4, -1, (long)&mask, 8, 0x800);
	UCHECK(fd >= 0);
	UCHECK_EQ(rt_syscall(__NR_signalfd4, -1, (long)&mask, 4, 0), -EINVAL);
	struct u_sfd_info info[3];
	UCHECK_EQ(rt_read(fd, info, sizeof(info)), -EAGAIN);
	struct u_pollfd p = { fd, POLLIN, 0 };
	UCHECK_EQ(u_poll(&p, 1, 0), 0);
	UCHECK_EQ(rt_kill(rt_getpid(), SIGUSR1), 0);
	UCHECK_EQ(rt_kill(rt_getpid(), SIGUSR2), 0);
	UCHECK_EQ(u_poll(&p, 1, 0), 1);
	UCHECK_EQ(rt_read(fd, info, 100), -EINVAL);
	/* 300 bytes hold two records. */
	UCHECK_EQ(rt_read(fd, info, 300), 256);
	UCHECK_EQ(info[0].ssi_signo, SIGUSR1);
	UCHECK_EQ(info[0].ssi_code, 0); /* sent by kill */
	UCHECK_EQ(info[0].ssi_pid, rt_getpid());
	UCHECK_EQ(info[1].ssi_signo, SIGUSR2);
	UCHECK_EQ(u_poll(&p, 1, 0), 0);
	/* A new mask on the same descriptor. */
	unsigned long only2 = u_sigbit(SIGUSR2);
	UCHECK_EQ(rt_syscall(__NR_signalfd4, fd, (long)&only2, 8, 0), fd);
	UCHECK_EQ(rt_kill(rt_getpid(), SIGUSR1), 0);
	UCHECK_EQ(rt_read(fd, info, sizeof(info)), -EAGAIN);
	UCHECK_EQ(rt_syscall(__NR_signalfd4, fd, (long)&mask, 8, 0), fd);
	UCHECK_EQ(rt_read(fd, info, sizeof(info)), 128);
	UCHECK_EQ(info[0].ssi_signo, SIGUSR1);
	rt_close(fd);
	UCHECK_EQ(u_sigprocmask(SIG_SETMASK, old, nullptr), 0);
}

UCASE(evfd_basic, timerfd_counts_and_settings)
{
	int fd = (int)rt_syscall(__NR_timerfd_create, 1 /* monotonic */, TMFD_NONBLOCK);
	UCHECK(fd >= 0);
	unsigned long v;
	UCHECK_EQ(u_read64(fd, &v), -EAGAIN);
	/* A 20 ms period left unread for 200 ms: one read returns every missed period. */
	struct u_itimerspec its = { { 0, 20000000 }, { 0, 20000000 } }, old;
	UCHECK_EQ(rt_syscall(__NR_timerfd_settime, fd, 0, (long)&its, 0), 0);
	u_nanosleep_ms(200);
	UCHECK_EQ(u_read64(fd, &v), 8);
	UCHECK_EQ(v >= 10 ? 10 : (long)v, 10);
	struct u_itimerspec cur;
	UCHECK_EQ(rt_syscall(__NR_timerfd_gettime, fd, (long)&cur), 0);
	/* 0 when the next expiry is already due but its timer has not run yet (a stalled CPU). */
	UCHECK(cur.it_value.tv_sec == 0 && cur.it_value.tv_nsec >= 0 && cur.it_value.tv_nsec <= 20000000);
	UCHECK_EQ(cur.it_interval.tv_nsec, 20000000);
	/* Disarm: value 0, the new interval kept; the old setting comes back. */
	struct u_itimerspec off = { { 2, 0 }, { 0, 0 } };
	UCHECK_EQ(rt_syscall(__NR_timerfd_settime, fd, 0, (long)&off, (long)&old), 0);
	UCHECK_EQ(old.it_interval.tv_nsec, 20000000);
	UCHECK_EQ(rt_syscall(__NR_timerfd_gettime, fd, (long)&cur), 0);
	UCHECK(cur.it_value.tv_sec == 0 && cur.it_value.tv_nsec == 0);
	UCHECK_EQ(cur.it_interval.tv_sec, 2);

	/* Absolute one-shot in the past fires at once. */
	struct u_timespec now;
	u_clock_gettime(1, &now);
	struct u_itimerspec abs = { { 0, 0 }, { now.tv_sec, now.tv_nsec } };
	UCHECK_EQ(rt_syscall(__NR_timerfd_settime, fd, TMFD_ABSTIME, (long)&abs, 0), 0);
	struct u_pollfd p = { fd, POLLIN, 0 };
	UCHECK_EQ(u_poll(&p, 1, -1), 1);
	UCHECK_EQ(u_read64(fd, &v), 8);
	UCHECK_EQ(v, 1);

	unsigned long five = 5, zero = 0;
	UCHECK_EQ(rt_syscall(__NR_ioctl, fd, TMFD_SET_TICKS, (long)&zero), -EINVAL);
	UCHECK_EQ(rt_syscall(__NR_ioctl, fd, TMFD_SET_TICKS, (long)&five), 0);
	UCHECK_EQ(u_read64(fd, &v), 8);
	UCHECK_EQ(v, 5);
	UCHECK_EQ(rt_syscall(__NR_ioctl, fd, 0x5401, 0), -ENOTTY);

	struct u_itimerspec bad = { { 0, 0 }, { -1, 0 } };
	UCHECK_EQ(rt_syscall(__NR_timerfd_settime, fd, 0, (long)&bad, 0), -EINVAL);
	UCHECK_EQ(rt_syscall(__NR_timerfd_settime, fd, 4, (long)&its, 0), -EINVAL);
	UCHECK_EQ(rt_syscall(__NR_timerfd_create, 3, 0), -EINVAL);
	rt_close(fd);
}

UCASE(evfd_basic, timerfd_cancel_on_clock_set)
{
	struct {
		int clock;
		long expect;
	} cases[] = { { 0, -ECANCELED }, { 1, -EAGAIN } };
	for (auto &c : cases) {
		int fd = (int)rt_syscall(__NR_timerfd_create, c.clock, TMFD_NONBLOCK);
		struct u_timespec now;
		u_clock_gettime(c.clock, &now);
		struct u_itimerspec its = { { 0, 0 }, { now.tv_sec + 1000, 0 } };
		UCHECK_EQ(rt_syscall(__NR_timerfd_settime, fd, TMFD_ABSTIME | TMFD_CANCEL_ON_SET,
				     (long)&its, 0), 0);
		unsigned long v;
		UCHECK_EQ(u_read64(fd, &v), -EAGAIN);
		struct u_timespec rt;
		u_clock_gettime(0, &rt);
		UCHECK_EQ(rt_syscall(__NR_clock_settime, 0, (long)&rt), 0);
		/* Reported once per clock change. */
		UCHECK_EQ(u_read64(fd, &v), c.expect);
		UCHECK_EQ(u_read64(fd, &v), -EAGAIN);
		rt_close(fd);
	}
}
