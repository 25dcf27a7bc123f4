/*
 * Memory mappings as a process sees them: anonymous memory, copy-on-write after fork, faults
 * on unmapped and read-only memory, brk, mremap, madvise and mincore, and the mapping calls'
 * refusals of bad ranges. Accesses that must fault run in a child whose end is judged.
 */
#include "../rt/rt.h"
#include <quarn/mman.h>

enum : int { RT_SIGSEGV = 11 };
static const unsigned long PAGE = 4096;

static long sys_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		     long fd = -1, unsigned long off = 0)
{
	return rt_syscall(__NR_mmap, (long)addr, (long)len, (long)prot, (long)flags, fd, (long)off);
}
static long sys_munmap(unsigned long addr, unsigned long len)
{
	return rt_syscall(__NR_munmap, (long)addr, (long)len);
}
static long sys_mprotect(unsigned long addr, unsigned long len, unsigned long prot)
{
	return rt_syscall(__NR_mprotect, (long)addr, (long)len, (long)prot);
}
static long anon(unsigned long len, unsigned long prot = PROT_READ | PROT_WRITE)
{
	return sys_mmap(0, len, prot, MAP_PRIVATE | MAP_ANONYMOUS);
}

/* The wait status of a child that runs fn(arg) and exits with its result. */
static int in_child(int (*fn)(unsigned long), unsigned long arg)
{
	long pid = rt_fork();
	if (pid == 0)
		rt_exit(fn(arg));
	UCHECK(pid > 0);
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	return status;
}
static bool killed_by(int status, int sig) { return (status & 0x7f) == sig; }
static int exit_code(int status) { return (status & 0x7f) ? -1 : (status >> 8) & 0xff; }

static int write_at(unsigned long addr)
{
	*(volatile char *)addr = 1;
	return 0;
}
static int read_at(unsigned long addr)
{
	return *(volatile char *)addr;
}

UCASE(vm, anonymous_memory_is_zeroed_and_private)
{
	long a = anon(8 * PAGE);
	UCHECK(a > 0 && (a & (PAGE - 1)) == 0);
	char *p = (char *)a;
	for (unsigned long i = 0; i < 8 * PAGE; i += 512)
		UCHECK_EQ(p[i], 0);
	p[0] = 'x';
	p[5 * PAGE + 3] = 'y';
	UCHECK_EQ(p[5 * PAGE + 3], 'y');
	UCHECK_EQ(sys_munmap(a, 8 * PAGE), 0);
	UCHECK(killed_by(in_child(read_at, a), RT_SIGSEGV));
}

static volatile int cow_value;
static int child_reads_cow(unsigned long) { return cow_value; }
static int child_writes_cow(unsigned long)
{
	cow_value = 7;
	return cow_value;
}

UCASE(vm, fork_copies_on_write)
{
	cow_value = 3;
	/* The child's write stays in the child; the parent's later write does not reach it. */
	UCHECK_EQ(exit_code(in_child(child_writes_cow, 0)), 7);
	UCHECK_EQ(cow_value, 3);
	long pid = rt_fork();
	if (pid == 0) {
		/* Give the parent time to write first; the result may not depend on it. */
		for (int i = 0; i < 100000; i++)
			__asm__ __volatile__("" ::: "memory");
		rt_exit(cow_value);
	}
	cow_value = 9;
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(exit_code(status), 3);
	UCHECK_EQ(exit_code(in_child(child_reads_cow, 0)), 9);
}

UCASE(vm, mprotect_read_only_faults_writes)
{
	long a = anon(2 * PAGE);
	UCHECK(a > 0);
	((char *)a)[PAGE] = 5;
	UCHECK_EQ(sys_mprotect(a + PAGE, PAGE, PROT_READ), 0);
	UCHECK(killed_by(in_child(write_at, a + PAGE), RT_SIGSEGV));
	UCHECK_EQ(exit_code(in_child(read_at, a + PAGE)), 5);
	UCHECK_EQ(exit_code(in_child(write_at, a)), 0);
	UCHECK_EQ(sys_mprotect(a, 2 * PAGE, PROT_NONE), 0);
	UCHECK(killed_by(in_child(read_at, a), RT_SIGSEGV));
	UCHECK_EQ(sys_munmap(a, 2 * PAGE), 0);
}

UCASE(vm, brk_grows_and_shrinks)
{
	long cur = rt_syscall(__NR_brk, 0);
	UCHECK(cur > 0);
	long grown = rt_syscall(__NR_brk, cur + 3 * (long)PAGE);
	UCHECK_EQ(grown, cur + 3 * (long)PAGE);
	((char *)cur)[2 * PAGE] = 1;
	UCHECK_EQ(rt_syscall(__NR_brk, cur), cur);
	UCHECK(killed_by(in_child(write_at, (unsigned long)cur + 2 * PAGE + PAGE - 1), RT_SIGSEGV) ||
	       (cur & (PAGE - 1)) != 0);
	/* Far past the top: refused, the break stays. */
	UCHECK_EQ(rt_syscall(__NR_brk, -4096L), cur);
}

UCASE(vm, mremap_keeps_the_data)
{
	long a = anon(2 * PAGE);
	UCHECK(a > 0);
	((char *)a)[PAGE + 1] = 'r';
	long b = rt_syscall(__NR_mremap, a, 2 * PAGE, 64 * PAGE, MREMAP_MAYMOVE);
	UCHECK(b > 0);
	UCHECK_EQ(((char *)b)[PAGE + 1], 'r');
	((char *)b)[63 * PAGE] = 's';
	UCHECK_EQ(rt_syscall(__NR_mremap, b, 64 * PAGE, PAGE, 0), b);
	UCHECK(killed_by(in_child(read_at, (unsigned long)b + PAGE), RT_SIGSEGV));
	UCHECK_EQ(rt_syscall(__NR_mremap, b, PAGE, PAGE, MREMAP_FIXED), -EINVAL);
	UCHECK_EQ(sys_munmap(b, PAGE), 0);
}

UCASE(vm, madvise_dontneed_and_mincore)
{
	long a = anon(4 * PAGE);
	UCHECK(a > 0);
	char *p = (char *)a;
	p[0] = 1;
	p[2 * PAGE] = 2;
	unsigned char vec[4] = {9, 9, 9, 9};
	UCHECK_EQ(rt_syscall(__NR_mincore, a, 4 * PAGE, (long)vec), 0);
	UCHECK_EQ(vec[0] & 1, 1);
	UCHECK_EQ(vec[1] & 1, 0);
	UCHECK_EQ(vec[2] & 1, 1);
	UCHECK_EQ(rt_syscall(__NR_madvise, a, 4 * PAGE, MADV_DONTNEED), 0);
	UCHECK_EQ(p[2 * PAGE], 0);
	UCHECK_EQ(rt_syscall(__NR_madvise, a + 1, PAGE, MADV_DONTNEED), -EINVAL);
	UCHECK_EQ(sys_munmap(a, 4 * PAGE), 0);
}

UCASE(vm, bad_ranges_are_refused)
{
	static const unsigned long top = 0x7ffffffff000UL;
	static const struct {
		unsigned long addr, len;
		long mmap_fixed, munmap, mprotect;
	} rows[] = {
		{0x10000001, PAGE, -EINVAL, -EINVAL, -EINVAL},
		{0x10000000, 0, -EINVAL, -EINVAL, 0},
		{~0UL & ~(PAGE - 1), 2 * PAGE, -ENOMEM, -EINVAL, -ENOMEM},
		{top - PAGE, 2 * PAGE, -ENOMEM, -EINVAL, -ENOMEM},
		{0x10000000, ~0UL - 10, -ENOMEM, -EINVAL, -ENOMEM},
	};
	for (auto &r : rows) {
		long m = sys_mmap(r.addr, r.len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED);
		long u = sys_munmap(r.addr, r.len);
		long p = sys_mprotect(r.addr, r.len, PROT_READ);
		if (m != r.mmap_fixed || u != r.munmap || p != r.mprotect) {
			rt_printf("  addr %lx len %lx: mmap %ld munmap %ld mprotect %ld\n", r.addr, r.len, m,
				  u, p);
			UCHECK(!"bad range row");
		}
	}
	UCHECK_EQ(sys_mmap(0, PAGE, PROT_READ, MAP_SHARED_VALIDATE | MAP_ANONYMOUS), -EINVAL);
	UCHECK_EQ(sys_mmap(0, PAGE, PROT_READ, MAP_PRIVATE, 999), -EBADF);
	UCHECK_EQ(sys_mmap(0, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 123), -EINVAL);
	/* A kernel address hint is not a place to map. */
	long k = sys_mmap(0xffff888000000000UL, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
	UCHECK(k > 0 && (unsigned long)k < top);
	UCHECK_EQ(sys_munmap(k, PAGE), 0);
}
