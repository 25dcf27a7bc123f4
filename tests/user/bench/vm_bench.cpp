/*
 * The address space's costs: first-touch and copy-on-write faults, mapping and unmapping,
 * changing protection, and forking a process with a large touched heap.
 */
#include "ubench.h"
#include <quarn/mman.h>

namespace {

constexpr unsigned long kPage = 4096;

long map_anon(unsigned long len)
{
	return rt_syscall(__NR_mmap, 0, (long)len, PROT_READ | PROT_WRITE,
			  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

void touch(unsigned long addr, unsigned long len)
{
	for (unsigned long p = addr; p < addr + len; p += kPage)
		*(volatile char *)p = 1;
}

} // namespace

UBENCH(vm, first_touch, 256)
{
	long a = map_anon(b->n * kPage);
	if (a < 0)
		return ubench_fail(b, "mmap");
	volatile char *p = (volatile char *)a;
	ubench_start(b);
	UBENCH_LOOP(b)
	{
		*p = 1;
		p += kPage;
	}
	ubench_stop(b);
	rt_syscall(__NR_munmap, a, b->n * kPage);
	b->cleared = kPage;
}

UBENCH(vm, cow_fault, 128)
{
	long a = map_anon(b->n * kPage);
	if (a < 0)
		return ubench_fail(b, "mmap");
	touch(a, b->n * kPage);
	int fds[2];
	if (rt_syscall(__NR_pipe2, (long)fds, 0))
		return ubench_fail(b, "pipe");
	long pid = rt_fork();
	if (pid == 0) {
		char c;
		rt_read(fds[0], &c, 1); /* keeps the pages shared until the parent is done */
		rt_exit(0);
	}
	volatile char *p = (volatile char *)a;
	ubench_start(b);
	UBENCH_LOOP(b)
	{
		*p = 2;
		p += kPage;
	}
	ubench_stop(b);
	rt_write(fds[1], "x", 1);
	rt_wait4(pid, nullptr, 0, nullptr);
	rt_close(fds[0]);
	rt_close(fds[1]);
	rt_syscall(__NR_munmap, a, b->n * kPage);
	b->bytes = kPage;
}

UBENCH(vm, mmap_munmap_1m, 200)
{
	bool ok = true;
	ubench_start(b);
	UBENCH_LOOP(b)
	{
		long a = map_anon(1 << 20);
		if (a < 0 || rt_syscall(__NR_munmap, a, 1 << 20))
			ok = false;
	}
	ubench_stop(b);
	if (!ok)
		ubench_fail(b, "mmap or munmap failed");
}

UBENCH(vm, mprotect_1page, 500)
{
	long a = map_anon(2 * kPage);
	if (a < 0)
		return ubench_fail(b, "mmap");
	touch(a, 2 * kPage);
	unsigned long prot = PROT_READ;
	ubench_start(b);
	UBENCH_LOOP(b)
	{
		rt_syscall(__NR_mprotect, a, kPage, (long)prot);
		prot ^= PROT_WRITE;
	}
	ubench_stop(b);
	rt_syscall(__NR_munmap, a, 2 * kPage);
}

UBENCH(vm, fork_exit_wait_64m, 3)
{
	const unsigned long len = 64UL << 20;
	long a = map_anon(len);
	if (a < 0)
		return ubench_fail(b, "mmap");
	touch(a, len);
	bool ok = true;
	ubench_start(b);
	UBENCH_LOOP(b)
	{
		long pid = rt_fork();
		if (pid == 0)
			rt_exit(0);
		int status = -1;
		if (pid < 0 || rt_wait4(pid, &status, 0, nullptr) != pid || status)
			ok = false;
	}
	ubench_stop(b);
	rt_syscall(__NR_munmap, a, len);
	if (!ok)
		ubench_fail(b, "fork, exit or wait failed");
}
