/*
 * User-visible edges of the fault path and its neighbours: fault counts reaching getrusage,
 * remap_file_pages rearranging the pages of a shared file mapping (and its refusals), and the
 * MPX management requests, which no process-control option serves.
 */
#include "../rt/rt.h"
#include <quarn/mman.h>
#include <quarn/resource.h>

static const unsigned long PAGE = 4096;

static long sys_mmap(unsigned long addr, unsigned long len, long prot, long flags, long fd, unsigned long off)
{
	return rt_syscall(__NR_mmap, (long)addr, (long)len, prot, flags, fd, (long)off);
}

static long remap(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
		  unsigned long flags)
{
	return rt_syscall(__NR_remap_file_pages, (long)start, (long)size, (long)prot, (long)pgoff, (long)flags);
}

/* Minor faults are counted per task: touching fresh pages raises ru_minflt by as many. */
UCASE(uaccess, fault_counts)
{
	const unsigned long n = 32;
	long m = sys_mmap(0, n * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UCHECK(m > 0);
	struct rusage before, after;
	UCHECK_EQ(rt_syscall(__NR_getrusage, 0, (long)&before), 0L);
	for (unsigned long i = 0; i < n; i++)
		((volatile char *)m)[i * PAGE] = 1;
	UCHECK_EQ(rt_syscall(__NR_getrusage, 0, (long)&after), 0L);
	UCHECK(after.ru_minflt - before.ru_minflt >= (long)n);
	UCHECK_EQ(after.ru_majflt, before.ru_majflt);
	rt_syscall(__NR_munmap, m, (long)(n * PAGE));
}

/* A four-page file whose page i is filled with the byte 'A' + i, mapped shared. */
static int make_file(const char *path)
{
	int fd = (int)rt_open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return fd;
	static char page[4096];
	for (int i = 0; i < 4; i++) {
		memset(page, 'A' + i, sizeof(page));
		if (rt_write(fd, page, sizeof(page)) != (long)sizeof(page))
			return -1;
	}
	return fd;
}

UCASE(remap_file_pages, remaps)
{
	int fd = make_file("/rfp_remap");
	UCHECK(fd >= 0);
	long m = sys_mmap(0, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	UCHECK(m > 0);
	volatile char *p = (volatile char *)m;
	UCHECK_EQ(p[0], 'A');
	/* The first page now shows file page 3, the second file pages 1 and 2 in turn. */
	UCHECK_EQ(remap((unsigned long)m, PAGE, 0, 3, 0), 0L);
	UCHECK_EQ(p[0], 'D');
	UCHECK_EQ(p[PAGE], 'B');
	UCHECK_EQ(remap((unsigned long)m + PAGE, 2 * PAGE, 0, 0, 0), 0L);
	UCHECK_EQ(p[PAGE], 'A');
	UCHECK_EQ(p[2 * PAGE], 'B');
	UCHECK_EQ(p[3 * PAGE], 'D');
	/* Still shared: a store reaches the file page it shows. */
	p[0] = 'x';
	char c = 0;
	UCHECK_EQ(rt_syscall(__NR_pread64, fd, (long)&c, 1, 3 * (long)PAGE), 1L);
	UCHECK_EQ(c, 'x');
	/* Unaligned start and size are rounded down. */
	UCHECK_EQ(remap((unsigned long)m + 5, PAGE + 7, 0, 1, 0), 0L);
	UCHECK_EQ(p[0], 'B');
	rt_syscall(__NR_munmap, m, 4 * (long)PAGE);
	rt_close(fd);
	rt_unlink("/rfp_remap");
}

UCASE(remap_file_pages, refusals)
{
	int fd = make_file("/rfp_refuse");
	UCHECK(fd >= 0);
	long shared = sys_mmap(0, 4 * PAGE, PROT_READ, MAP_SHARED, fd, 0);
	UCHECK(shared > 0);
	long priv = sys_mmap(0, 2 * PAGE, PROT_READ, MAP_PRIVATE, fd, 0);
	UCHECK(priv > 0);
	long anon = sys_mmap(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	UCHECK(anon > 0);
	/* A hole after the first two pages of a shared mapping. */
	UCHECK_EQ(rt_syscall(__NR_munmap, shared + 2 * (long)PAGE, (long)PAGE), 0L);
	struct {
		unsigned long start, size, prot, pgoff;
	} cases[] = {
		{ (unsigned long)shared, PAGE, PROT_READ, 0 },		 /* protections are not taken */
		{ (unsigned long)priv, PAGE, 0, 1 },			 /* a private mapping */
		{ (unsigned long)shared, 4 * PAGE, 0, 0 },		 /* across the hole */
		{ (unsigned long)shared + 2 * PAGE, PAGE, 0, 0 },	 /* in the hole */
		{ (unsigned long)shared, 0, 0, 0 },			 /* nothing */
		{ (unsigned long)shared, PAGE - 1, 0, 0 },		 /* rounds down to nothing */
		{ ~0UL & ~(PAGE - 1), 2 * PAGE, 0, 0 },			 /* start + size wraps */
		{ (unsigned long)shared, PAGE, 0, ~0UL },		 /* page offset wraps */
		{ 0x1000, PAGE, 0, 0 },					 /* nothing mapped there */
	};
	for (auto &c : cases) {
		long r = remap(c.start, c.size, c.prot, c.pgoff, 0);
		if (r != -EINVAL)
			rt_printf("remap_file_pages(%lx, %lx, %lx, %lx) = %ld\n", c.start, c.size, c.prot,
				  c.pgoff, r);
		UCHECK_EQ(r, (long)-EINVAL);
	}
	/* Shared anonymous memory is shmem: remapped like a file. */
	((volatile char *)anon)[PAGE] = 'q';
	UCHECK_EQ(remap((unsigned long)anon, PAGE, 0, 1, 0), 0L);
	UCHECK_EQ(((volatile char *)anon)[0], 'q');
	/* The mapping is untouched by the refusals. */
	UCHECK_EQ(((volatile char *)shared)[0], 'A');
	UCHECK_EQ(((volatile char *)priv)[PAGE], 'B');
	rt_syscall(__NR_munmap, shared, 4 * (long)PAGE);
	rt_syscall(__NR_munmap, priv, 2 * (long)PAGE);
	rt_syscall(__NR_munmap, anon, 2 * (long)PAGE);
	rt_close(fd);
	rt_unlink("/rfp_refuse");
}

/* PR_MPX_ENABLE_MANAGEMENT (43) and PR_MPX_DISABLE_MANAGEMENT (44) reach nothing. */
UCASE(mpx, prctl_refused)
{
	UCHECK_EQ(rt_syscall(__NR_prctl, 43, 0, 0, 0, 0), (long)-EINVAL);
	UCHECK_EQ(rt_syscall(__NR_prctl, 44, 0, 0, 0, 0), (long)-EINVAL);
}
