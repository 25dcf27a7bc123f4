/* Wrappers for the event, lock and notification calls of the poll cases. */
#pragma once
#include "rt.h"
#include <quarn/poll.h>
#include <quarn/eventpoll.h>
#include <quarn/flock.h>
#include <quarn/signal.h>

struct u_pollfd {
	int fd;
	short events;
	short revents;
};
struct u_timespec {
	long tv_sec;
	long tv_nsec;
};
struct u_timeval {
	long tv_sec;
	long tv_usec;
};

static inline long u_pipe(int fds[2], int flags = 0) { return rt_syscall(__NR_pipe2, (long)fds, flags); }
static inline long u_poll(struct u_pollfd *fds, unsigned long n, int timeout)
{
	return rt_syscall(__NR_poll, (long)fds, (long)n, timeout);
}
static inline long u_ppoll(struct u_pollfd *fds, unsigned long n, struct u_timespec *ts,
			   const unsigned long *mask)
{
	return rt_syscall(__NR_ppoll, (long)fds, (long)n, (long)ts, (long)mask, mask ? 8 : 0);
}
static inline long u_select(int n, unsigned long *in, unsigned long *out, unsigned long *ex,
			    struct u_timeval *tv)
{
	return rt_syscall(__NR_select, n, (long)in, (long)out, (long)ex, (long)tv);
}
static inline long u_epoll_create1(int flags) { return rt_syscall(__NR_epoll_create1, flags); }
static inline long u_epoll_ctl(int ep, int op, int fd, unsigned int events, unsigned long data)
{
	struct epoll_event ev;
	ev.events = events;
	ev.data = data;
	return rt_syscall(__NR_epoll_ctl, ep, op, fd, (long)&ev);
}
static inline long u_epoll_wait(int ep, struct epoll_event *evs, int max, int timeout)
{
	return rt_syscall(__NR_epoll_wait, ep, (long)evs, max, timeout);
}
static inline long u_dup(int fd) { return rt_syscall(__NR_dup, fd); }
static inline long u_sched_yield() { return rt_syscall(__NR_sched_yield); }

/* The restorer every 64-bit handler returns through (defined by the poll cases). */
extern "C" void poll_sig_restorer(void);
static inline long u_sigaction(int sig, void (*handler)(int), unsigned long flags)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = (unsigned long)handler;
	sa.sa_flags = flags | SA_RESTORER;
	sa.sa_restorer = (unsigned long)poll_sig_restorer;
	return rt_syscall(__NR_rt_sigaction, sig, (long)&sa, 0, sizeof(sigset_t));
}
static inline long u_sigprocmask(int how, unsigned long set, unsigned long *old)
{
	sigset_t s = { { set } };
	return rt_syscall(__NR_rt_sigprocmask, how, (long)&s, (long)old, sizeof(sigset_t));
}
static inline unsigned long u_sigbit(int sig) { return 1ul << (sig - 1); }

static inline long u_eventfd(unsigned int count, int flags) { return rt_syscall(__NR_eventfd2, count, flags); }
static inline long u_write64(int fd, unsigned long v) { return rt_write(fd, &v, 8); }
static inline long u_read64(int fd, unsigned long *v) { return rt_read(fd, v, 8); }
struct u_itimerspec {
	struct u_timespec it_interval;
	struct u_timespec it_value;
};
static inline long u_clock_gettime(int clk, struct u_timespec *ts)
{
	return rt_syscall(__NR_clock_gettime, clk, (long)ts);
}
static inline long u_nanosleep_ms(long ms)
{
	struct u_timespec ts = { ms / 1000, (ms % 1000) * 1000000 };
	return rt_syscall(__NR_nanosleep, (long)&ts, 0);
}
