/*
 * Event and lock costs: epoll_wait handing out one ready eventfd, an eventfd write and read
 * pair, and an uncontended fcntl record lock taken and released.
 */
#include "ubench.h"
#include "../rt/poll.h"

UBENCH(poll, epoll_wait_one_ready_eventfd, 500)
{
	int efd = (int)u_eventfd(1, 0);
	int ep = (int)u_epoll_create1(0);
	if (efd < 0 || ep < 0 || u_epoll_ctl(ep, EP_CTL_ADD, efd, POLLIN, 1))
		return ubench_fail(b, "cannot set up the epoll instance");
	struct epoll_event ev[1];
	bool ok = true;
	ubench_start(b);
	UBENCH_LOOP(b)
		ok &= u_epoll_wait(ep, ev, 1, 0) == 1;
	ubench_stop(b);
	rt_close(ep);
	rt_close(efd);
	if (!ok)
		ubench_fail(b, "epoll_wait did not report the eventfd");
}

UBENCH(poll, eventfd_write_read, 500)
{
	int efd = (int)u_eventfd(0, 0);
	if (efd < 0)
		return ubench_fail(b, "no eventfd");
	unsigned long v = 1, got;
	bool ok = true;
	ubench_start(b);
	UBENCH_LOOP(b)
	{
		ok &= rt_write(efd, &v, 8) == 8;
		ok &= rt_read(efd, &got, 8) == 8;
	}
	ubench_stop(b);
	rt_close(efd);
	if (!ok)
		ubench_fail(b, "eventfd write or read failed");
}

UBENCH(poll, fcntl_lock_unlock, 500)
{
	int fd = (int)rt_open("/ubench_lock", O_RDWR | O_CREAT, 0644);
	if (fd < 0)
		return ubench_fail(b, "cannot create the file");
	struct flock lk, un;
	memset(&lk, 0, sizeof(lk));
	lk.l_type = F_WRLCK;
	lk.l_len = 100;
	un = lk;
	un.l_type = F_UNLCK;
	bool ok = true;
	ubench_start(b);
	UBENCH_LOOP(b)
	{
		ok &= rt_fcntl(fd, F_SETLK, (long)&lk) == 0;
		ok &= rt_fcntl(fd, F_SETLK, (long)&un) == 0;
	}
	ubench_stop(b);
	rt_close(fd);
	rt_unlink("/ubench_lock");
	if (!ok)
		ubench_fail(b, "lock or unlock failed");
}
