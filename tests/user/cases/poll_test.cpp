/*
 * Waiting for descriptors: poll, ppoll and select on pipes with their error rules and the
 * restart rules after signals; epoll's triggering modes, nesting refusals and the removal of
 * items when the watched file goes away.
 */
#include "../rt/poll.h"
#include <quarn/wait.h>

asm(".text\n"
    ".globl poll_sig_restorer\n"
    "poll_sig_restorer:\n"
    "\tmovl $15, %eax\n" /* rt_sigreturn */
    "\tsyscall\n"
    "\thlt\n");

static volatile int handled;
static void count_handler(int) { handled = handled + 1; }

UCASE(poll_basic, pipe_readiness_and_bad_entries)
{
	int p[2];
	UCHECK_EQ(u_pipe(p), 0);
	struct u_pollfd fds[4] = {
		{ p[0], POLLIN, 0x7 }, { p[1], POLLOUT, 0 }, { -1, POLLIN, 0x7 }, { 1000, POLLIN, 0 },
	};
	/* Nothing to read; the writer is ready; -1 is ignored; a closed descriptor counts. */
	UCHECK_EQ(u_poll(fds, 4, 0), 2);
	UCHECK_EQ(fds[0].revents, 0);
	UCHECK_EQ(fds[1].revents, POLLOUT);
	UCHECK_EQ(fds[2].revents, 0);
	UCHECK_EQ(fds[3].revents, POLLNVAL);

	UCHECK_EQ(rt_write(p[1], "ab", 2), 2);
	UCHECK_EQ(u_poll(fds, 1, -1), 1);
	UCHECK_EQ(fds[0].revents, POLLIN);
	/* Hang-up is always reported, asked for or not. */
	rt_close(p[1]);
	fds[0].events = 0;
	UCHECK_EQ(u_poll(fds, 1, 0), 1);
	UCHECK_EQ(fds[0].revents, POLLHUP);
	rt_close(p[0]);

	/* More entries than the descriptor limit. */
	UCHECK_EQ(u_poll(fds, 1 << 20, 0), -EINVAL);
	/* Negative or denormal timespecs. */
	struct u_timespec bad[2] = { { -1, 0 }, { 0, 1000000000 } };
	for (auto &ts : bad)
		UCHECK_EQ(u_ppoll(fds, 1, &ts, nullptr), -EINVAL);
}

UCASE(poll_basic, select_sets_and_errors)
{
	int p[2];
	UCHECK_EQ(u_pipe(p), 0);
	UCHECK_EQ(rt_write(p[1], "x", 1), 1);
	unsigned long in[16] = {}, out[16] = {};
	in[0] = 1ul << p[0];
	out[0] = 1ul << p[1];
	/* n far above the table size is clamped; both sets ready. */
	UCHECK_EQ(u_select(1024, in, out, nullptr, nullptr), 2);
	UCHECK_EQ(in[0], 1ul << p[0]);
	UCHECK_EQ(out[0], 1ul << p[1]);

	/* Time-out: sets cleared, remaining time 0 written back. */
	char c;
	UCHECK_EQ(rt_read(p[0], &c, 1), 1);
	in[0] = 1ul << p[0];
	struct u_timeval tv = { 0, 1000 };
	UCHECK_EQ(u_select(p[0] + 1, in, nullptr, nullptr, &tv), 0);
	UCHECK_EQ(in[0], 0);
	UCHECK_EQ(tv.tv_sec, 0);
	UCHECK_EQ(tv.tv_usec, 0);

	struct u_timeval neg = { 0, -1 };
	in[0] = 1ul << p[0];
	UCHECK_EQ(u_select(p[0] + 1, in, nullptr, nullptr, &neg), -EINVAL);
	/* A requested descriptor that is not open. */
	in[0] = 1ul << 60;
	UCHECK_EQ(u_select(61, in, nullptr, nullptr, &tv), -EBADF);
	rt_close(p[0]);
	rt_close(p[1]);
}

/* A handler that ran makes a blocked poll fail with EINTR. */
UCASE_T(poll_basic, poll_interrupted_by_handler, 20)
{
	int p[2];
	UCHECK_EQ(u_pipe(p), 0);
	handled = 0;
	UCHECK_EQ(u_sigaction(SIGALRM, count_handler, SA_RESTART), 0);
	/* A periodic timer: whichever expiry finds the poll asleep interrupts it. */
	struct {
		struct u_timeval interval, value;
	} it = { { 0, 20000 }, { 0, 20000 } };
	UCHECK_EQ(rt_syscall(__NR_setitimer, 0, (long)&it, 0), 0);
	struct u_pollfd fd = { p[0], POLLIN, 0 };
	UCHECK_EQ(u_poll(&fd, 1, -1), -EINTR);
	UCHECK(handled > 0);
	memset(&it, 0, sizeof(it));
	rt_syscall(__NR_setitimer, 0, (long)&it, 0);
}

/* A stop and continue runs no handler: the poll goes on and sees the data. */
UCASE_T(poll_basic, poll_restarted_without_handler, 20)
{
	int p[2];
	UCHECK_EQ(u_pipe(p), 0);
	long pid = rt_fork();
	if (pid == 0) {
		struct u_pollfd fd = { p[0], POLLIN, 0 };
		long r = u_poll(&fd, 1, -1);
		rt_exit(r == 1 && fd.revents == POLLIN ? 0 : 10 + (int)(r < 0 ? -r : r));
	}
	int status;
	for (int i = 0; i < 20; i++) {
		UCHECK_EQ(rt_kill(pid, SIGSTOP), 0);
		UCHECK_EQ(rt_wait4(pid, &status, WUNTRACED, nullptr), pid);
		UCHECK_EQ(rt_kill(pid, SIGCONT), 0);
		u_sched_yield();
	}
	UCHECK_EQ(rt_write(p[1], "x", 1), 1);
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
}

/* ppoll installs its mask for the wait only: a pending blocked signal interrupts it at once. */
UCASE(poll_basic, ppoll_mask_is_atomic)
{
	int p[2];
	UCHECK_EQ(u_pipe(p), 0);
	handled = 0;
	UCHECK_EQ(u_sigaction(SIGUSR1, count_handler, 0), 0);
	unsigned long old;
	UCHECK_EQ(u_sigprocmask(SIG_BLOCK, u_sigbit(SIGUSR1), &old), 0);
	UCHECK_EQ(rt_kill(rt_getpid(), SIGUSR1), 0);
	UCHECK_EQ(handled, 0);
	struct u_pollfd fd = { p[0], POLLIN, 0 };
	unsigned long empty = 0;
	struct u_timespec ts = { 100, 0 };
	UCHECK_EQ(u_ppoll(&fd, 1, &ts, &empty), -EINTR);
	UCHECK_EQ(handled, 1);
	/* The old mask is back, and the remaining time was written. */
	unsigned long now;
	UCHECK_EQ(u_sigprocmask(SIG_BLOCK, 0, &now), 0);
	UCHECK(now & u_sigbit(SIGUSR1));
	UCHECK(ts.tv_sec <= 100 && ts.tv_sec >= 0);
	UCHECK_EQ(u_sigprocmask(SIG_SETMASK, old, nullptr), 0);
}

/* --- epoll ---------------------------------------------------------------------------------- */

UCASE(epoll_basic, level_edge_and_oneshot)
{
	int p[2];
	UCHECK_EQ(u_pipe(p), 0);
	struct {
		unsigned int mode;
		int second_wait; /* events seen by a second wait without a new write */
		int after_write; /* ...and after another write */
	} cases[] = {
		{ 0, 1, 1 },
		{ EP_EDGE, 0, 1 },
		{ EP_ONESHOT, 0, 0 },
	};
	for (auto &c : cases) {
		int ep = (int)u_epoll_create1(0);
		UCHECK(ep >= 0);
		UCHECK_EQ(u_epoll_ctl(ep, EP_CTL_ADD, p[0], POLLIN | c.mode, 42), 0);
		struct epoll_event ev[2];
		UCHECK_EQ(u_epoll_wait(ep, ev, 2, 0), 0);
		UCHECK_EQ(rt_write(p[1], "x", 1), 1);
		UCHECK_EQ(u_epoll_wait(ep, ev, 2, -1), 1);
		UCHECK_EQ(ev[0].events, POLLIN);
		UCHECK_EQ(ev[0].data, 42);
		UCHECK_EQ(u_epoll_wait(ep, ev, 2, 0), c.second_wait);
		UCHECK_EQ(rt_write(p[1], "y", 1), 1);
		UCHECK_EQ(u_epoll_wait(ep, ev, 2, 0), c.after_write);
		if (c.mode == EP_ONESHOT) {
			/* Re-armed by a modification. */
			UCHECK_EQ(u_epoll_ctl(ep, EP_CTL_MOD, p[0], POLLIN | EP_ONESHOT, 7), 0);
			UCHECK_EQ(u_epoll_wait(ep, ev, 2, 0), 1);
			UCHECK_EQ(ev[0].data, 7);
		}
		char buf[4];
		UCHECK_EQ(rt_read(p[0], buf, sizeof(buf)), 2);
		UCHECK_EQ(u_epoll_wait(ep, ev, 2, 0), 0);
		rt_close(ep);
	}
	rt_close(p[0]);
	rt_close(p[1]);
}

UCASE(epoll_basic, control_errors)
{
	int p[2];
	UCHECK_EQ(u_pipe(p), 0);
	UCHECK_EQ(rt_syscall(__NR_epoll_create, 0), -EINVAL);
	UCHECK_EQ(u_epoll_create1(1), -EINVAL);
	int a = (int)u_epoll_create1(EP_CLOEXEC), b = (int)u_epoll_create1(0);
	UCHECK(a >= 0 && b >= 0);
	struct epoll_event ev[1];
	struct {
		int ep, op, fd;
		unsigned int events;
		long err;
	} cases[] = {
		{ a, EP_CTL_ADD, a, POLLIN, -EINVAL },                       /* itself */
		{ p[0], EP_CTL_ADD, p[1], POLLIN, -EINVAL },                 /* not an epoll file */
		{ a, EP_CTL_ADD, 999, POLLIN, -EBADF },
		{ a, EP_CTL_DEL, p[0], 0, -ENOENT },
		{ a, EP_CTL_MOD, p[0], POLLIN, -ENOENT },
		{ a, 9, p[0], POLLIN, -EINVAL },
		{ a, EP_CTL_ADD, p[0], POLLIN | EP_EXCLUSIVE | 0x2000, -EINVAL },
		{ a, EP_CTL_ADD, b, POLLIN | EP_EXCLUSIVE, -EINVAL },        /* epoll target */
		{ a, EP_CTL_ADD, p[0], POLLIN | EP_EXCLUSIVE, 0 },
		{ a, EP_CTL_MOD, p[0], POLLIN | EP_EXCLUSIVE, -EINVAL },
		{ a, EP_CTL_MOD, p[0], POLLIN, -EINVAL },                    /* exclusive item */
		{ a, EP_CTL_ADD, p[0], POLLIN, -EEXIST },
		{ a, EP_CTL_DEL, p[0], 0, 0 },
		{ a, EP_CTL_ADD, b, POLLIN, 0 },
		{ b, EP_CTL_ADD, a, POLLIN, -ELOOP },                        /* a watches b */
	};
	for (auto &c : cases)
		UCHECK_EQ(u_epoll_ctl(c.ep, c.op, c.fd, c.events, 0), c.err);
	/* The same file under another number is another item. */
	int d = (int)u_dup(p[0]);
	UCHECK_EQ(u_epoll_ctl(b, EP_CTL_ADD, p[0], POLLIN, 1), 0);
	UCHECK_EQ(u_epoll_ctl(b, EP_CTL_ADD, d, POLLIN, 2), 0);
	UCHECK_EQ(rt_write(p[1], "x", 1), 1);
	struct epoll_event two[3];
	UCHECK_EQ(u_epoll_wait(b, two, 3, 0), 2);
	/* a watches b, which is now ready. */
	UCHECK_EQ(u_epoll_wait(a, ev, 1, 0), 1);
	UCHECK_EQ(ev[0].events, POLLIN);

	UCHECK_EQ(u_epoll_wait(a, ev, 0, 0), -EINVAL);
	UCHECK_EQ(u_epoll_wait(p[0], ev, 1, 0), -EINVAL);
	UCHECK_EQ(u_epoll_wait(a, (struct epoll_event *)0xffff800000000000ul, 1, 0), -EFAULT);
	rt_close(d);
	rt_close(a);
	rt_close(b);
	rt_close(p[0]);
	rt_close(p[1]);
}

UCASE(epoll_basic, nesting_depth_is_limited)
{
	/* e[0] watches e[1] watches ... : adding a chain head deeper than the limit fails. */
	int e[8];
	for (int &x : e)
		x = (int)u_epoll_create1(0);
	long r = 0;
	int i;
	for (i = 0; i < 7; i++) {
		r = u_epoll_ctl(e[i + 1], EP_CTL_ADD, e[i], POLLIN, 0);
		if (r)
			break;
	}
	UCHECK_EQ(r, -ELOOP);
	UCHECK_EQ(i, 5);
	for (int x : e)
		rt_close(x);
}

UCASE(epoll_basic, closing_last_reference_removes_item)
{
	int p[2];
	UCHECK_EQ(u_pipe(p), 0);
	UCHECK_EQ(u_sigaction(SIGPIPE, (void (*)(int))1, 0), 0); /* ignored: EPIPE instead */
	int ep = (int)u_epoll_create1(0);
	int d = (int)u_dup(p[0]);
	UCHECK_EQ(u_epoll_ctl(ep, EP_CTL_ADD, p[0], POLLIN, 5), 0);
	/* A duplicate keeps the open file, and so the item. */
	rt_close(p[0]);
	UCHECK_EQ(rt_write(p[1], "x", 1), 1);
	struct epoll_event ev[2];
	UCHECK_EQ(u_epoll_wait(ep, ev, 2, 0), 1);
	UCHECK_EQ(ev[0].data, 5);
	/* The last reference: the item goes with the file. */
	rt_close(d);
	UCHECK_EQ(u_epoll_wait(ep, ev, 2, 0), 0);
	UCHECK_EQ(rt_write(p[1], "y", 1), -EPIPE);
	UCHECK_EQ(u_epoll_wait(ep, ev, 2, 0), 0);
	/* The number is free again for a new registration. */
	int q[2];
	UCHECK_EQ(u_pipe(q), 0);
	UCHECK_EQ(u_epoll_ctl(ep, EP_CTL_ADD, q[0], POLLIN, 6), 0);
	rt_close(q[0]);
	rt_close(q[1]);
	rt_close(p[1]);
	rt_close(ep);
}

/* A waiter blocked in epoll_wait wakes for a write from another process. */
UCASE(epoll_basic, blocked_wait_wakes)
{
	int p[2];
	UCHECK_EQ(u_pipe(p), 0);
	int ep = (int)u_epoll_create1(0);
	UCHECK_EQ(u_epoll_ctl(ep, EP_CTL_ADD, p[0], POLLIN | EP_EDGE, 9), 0);
	long pid = rt_fork();
	if (pid == 0) {
		u_sched_yield();
		rt_exit(rt_write(p[1], "x", 1) == 1 ? 0 : 1);
	}
	struct epoll_event ev[1];
	UCHECK_EQ(u_epoll_wait(ep, ev, 1, -1), 1);
	UCHECK_EQ(ev[0].data, 9);
	int status;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	rt_close(ep);
	rt_close(p[0]);
	rt_close(p[1]);
}
