/*
 * Shared futexes keyed by what backs the page: two processes that map one memory file at
 * different addresses, or share an anonymous shared mapping, meet on the same word.
 */
#include "../rt/rt.h"
#include <quarn/futex.h>
#include <quarn/mman.h>
#include <quarn/wait.h>

namespace {

long futex(volatile uint32_t *uaddr, int op, uint32_t val, long timeout = 0)
{
	return rt_syscall(__NR_futex, (long)uaddr, op, val, timeout, 0, 0);
}

void *map(long fd, int flags)
{
	return (void *)rt_syscall(__NR_mmap, 0, 4096, PROT_READ | PROT_WRITE, flags, fd, 0);
}

/* The parent sleeps on word (as it maps it); the child wakes it through its own mapping of the
 * same memory, retrying until the wake finds the sleeper. */
void meet(volatile uint32_t *word, volatile uint32_t *(*child_view)(void *), void *arg)
{
	*word = 0;
	long pid = rt_fork();
	if (pid == 0) {
		volatile uint32_t *w = child_view(arg);
		if (!w)
			rt_exit(2);
		while (futex(w, FUTEX_WAKE, 1) != 1)
			rt_syscall(__NR_sched_yield);
		rt_exit(0);
	}
	UCHECK(pid > 0);
	UCHECK_EQ(futex(word, FUTEX_WAIT, 0), 0);
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(status, 0);
}

volatile uint32_t *remap_memfd(void *arg)
{
	long fd = (long)arg;
	/* A second mapping: another address in another address space, the same page. */
	void *m = map(fd, MAP_SHARED);
	if ((long)m < 0 && (long)m > -4096)
		return nullptr;
	return (volatile uint32_t *)((char *)m + 64);
}

volatile uint32_t *same_address(void *arg) { return (volatile uint32_t *)arg; }

} // namespace

UCASE(futex_shared, memfd_mapped_twice)
{
	long fd = rt_syscall(__NR_memfd_create, (long)"futex", 0);
	UCHECK(fd >= 0);
	UCHECK_EQ(rt_syscall(__NR_ftruncate, fd, 4096), 0);
	/* A throw-away mapping first, so the child's second mapping lands elsewhere. */
	void *pad = map(fd, MAP_SHARED);
	void *m = map(fd, MAP_SHARED);
	UCHECK((unsigned long)m < (unsigned long)-4096 && m != pad);
	meet((volatile uint32_t *)((char *)m + 64), remap_memfd, (void *)fd);
	rt_close((int)fd);
}

UCASE(futex_shared, shared_anonymous_mapping)
{
	void *m = map(-1, MAP_SHARED | MAP_ANONYMOUS);
	UCHECK((unsigned long)m < (unsigned long)-4096);
	meet((volatile uint32_t *)m, same_address, m);
}

UCASE(futex_shared, key_errors)
{
	static uint32_t word;
	/* Misaligned, kernel and unmapped words. */
	UCHECK_EQ(futex((uint32_t *)((char *)&word + 1), FUTEX_WAKE, 1), -EINVAL);
	UCHECK_EQ(futex((uint32_t *)0xffff800000000000ul, FUTEX_WAKE, 1), -EFAULT);
	UCHECK_EQ(futex((uint32_t *)0x1000, FUTEX_WAKE, 1), -EFAULT);
	/* A value that differs does not sleep. */
	word = 5;
	UCHECK_EQ(futex(&word, FUTEX_WAIT, 4), -EAGAIN);
	/* A read-only private page: a shared wake needs the page writable, a private one does not. */
	void *ro = (void *)rt_syscall(__NR_mmap, 0, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UCHECK((unsigned long)ro < (unsigned long)-4096);
	UCHECK_EQ(futex((uint32_t *)ro, FUTEX_WAKE_PRIVATE, 1), 0);
	UCHECK_EQ(futex((uint32_t *)ro, FUTEX_WAKE, 1), -EFAULT);
}
