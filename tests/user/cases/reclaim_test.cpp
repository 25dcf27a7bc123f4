/*
 * Memory pressure as a process sees it: a process that allocates without limit is killed by the
 * OOM killer and its memory comes back; several at once on several CPUs likewise. These cases
 * exhaust memory, so only their own boot entries (small memory) run them.
 */
#include "../rt/rt.h"
#include <quarn/mman.h>
#include <quarn/resource.h>

static const unsigned long PAGE = 4096;

static long sys_mmap_anon(unsigned long len)
{
	return rt_syscall(__NR_mmap, 0, (long)len, PROT_READ | PROT_WRITE,
			  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

static unsigned long free_pages()
{
	struct sysinfo si;
	memset(&si, 0, sizeof(si));
	if (rt_syscall(__NR_sysinfo, (long)&si))
		return 0;
	return si.freeram * si.mem_unit / PAGE;
}

/* Touches anonymous memory in 1 MiB steps until the kernel kills it. */
[[noreturn]] static void hog()
{
	for (;;) {
		long a = sys_mmap_anon(1UL << 20);
		if (a < 0)
			continue; /* the address space is not the limit: memory is */
		for (unsigned long off = 0; off < (1UL << 20); off += PAGE)
			((volatile char *)a)[off] = 1;
	}
}

static long spawn_hog()
{
	long pid = rt_fork();
	if (pid == 0)
		hog();
	return pid;
}

/* Free pages come back once every victim is gone; allow for caches the run itself grew. */
static void check_free_pages_back(unsigned long before)
{
	unsigned long after = 0;
	/* The reaper and the exits finish asynchronously: give them a few rounds. */
	for (int i = 0; i < 50; i++) {
		after = free_pages();
		if (after + 512 >= before)
			break;
		rt_syscall(__NR_sched_yield);
	}
	rt_printf("reclaim: free pages before %lu after %lu\n", before, after);
	UCHECK(after + 512 >= before);
}

UCASE_SOLO(oom_kill, single_hog_is_killed, 120)
{
	unsigned long before = free_pages();
	UCHECK(before > 0);
	long pid = spawn_hog();
	UCHECK(pid > 0);
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK(rt_wifsignaled(status));
	UCHECK_EQ(rt_wtermsig(status), RT_SIGKILL);
	check_free_pages_back(before);
}

UCASE_SOLO(oom_kill, four_hogs_are_killed, 180)
{
	unsigned long before = free_pages();
	long pids[4];
	for (long &pid : pids) {
		pid = spawn_hog();
		UCHECK(pid > 0);
	}
	for (long pid : pids) {
		int status = 0;
		UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
		UCHECK(rt_wifsignaled(status));
		UCHECK_EQ(rt_wtermsig(status), RT_SIGKILL);
	}
	check_free_pages_back(before);
}
