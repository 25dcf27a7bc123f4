/*
 * File mappings against their file, and huge pages. Truncation and hole punching reach every
 * area that maps the file (through the file's tree of mappings), in this process and in a
 * forked child. Accesses that must fault run in a child whose end is judged.
 */
#include "../rt/rt.h"
#include <quarn/mman.h>
#include <quarn/memfd.h>
#include <quarn/falloc.h>

enum : int { RT_SIGBUS = 7 };
static const unsigned long PAGE = 4096;

static char *h_mmap(unsigned long len, int prot, int flags, long fd, long off = 0)
{
	long r = rt_syscall(__NR_mmap, 0, (long)len, prot, flags, fd, off);
	UCHECK(r > 0);
	return (char *)r;
}
static long h_munmap(void *a, unsigned long len) { return rt_syscall(__NR_munmap, (long)a, (long)len); }
static long h_ftruncate(int fd, long len) { return rt_syscall(__NR_ftruncate, fd, len); }
static long h_fallocate(int fd, int mode, long off, long len)
{
	return rt_syscall(__NR_fallocate, fd, mode, off, len);
}
static long h_pwrite(int fd, const void *b, unsigned long n, long off)
{
	return rt_syscall(__NR_pwrite64, fd, (long)b, (long)n, off);
}

/* The wait status of a child that reads one byte at addr and exits with it. */
static int read_in_child(const volatile char *addr)
{
	long pid = rt_fork();
	if (pid == 0)
		rt_exit(*addr & 0x7f);
	UCHECK(pid > 0);
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	return status;
}
static bool killed_by(int status, int sig) { return (status & 0x7f) == sig; }
static int exit_code(int status) { return (status & 0x7f) ? -1 : (status >> 8) & 0xff; }

/* A memfd of `pages` pages, page i filled with 'a' + i. */
static int filled_file(unsigned long pages)
{
	long fd = rt_syscall(__NR_memfd_create, (long)"huge_t", 0);
	UCHECK(fd >= 0);
	char buf[512];
	for (unsigned long i = 0; i < pages; i++) {
		memset(buf, (int)('a' + i), sizeof(buf));
		for (unsigned long o = 0; o < PAGE; o += sizeof(buf))
			UCHECK_EQ(h_pwrite((int)fd, buf, sizeof(buf), (long)(i * PAGE + o)), (long)sizeof(buf));
	}
	return (int)fd;
}

/*
 * Shrinking a mapped file: whole pages past the new end raise SIGBUS in every mapping (shared,
 * private with a copy-on-write copy, and a forked child's), bytes past the end inside the last
 * page read zero, and pages before the end keep their data.
 */
UCASE(vm_huge_filemap, truncate_unmaps_pages_past_the_end)
{
	int fd = filled_file(4);
	char *shared = h_mmap(4 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
	char *priv = h_mmap(4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd);
	for (unsigned long i = 0; i < 4; i++) {
		UCHECK_EQ(shared[i * PAGE], (char)('a' + i));
		UCHECK_EQ(priv[i * PAGE], (char)('a' + i));
	}
	priv[3 * PAGE] = 'Z'; /* a private copy past the coming end */

	/* A child that mapped the file before the truncation loses the pages too. */
	int pipefd[2];
	UCHECK_EQ(rt_syscall(__NR_pipe2, (long)pipefd, 0), 0);
	long pid = rt_fork();
	if (pid == 0) {
		char c;
		rt_syscall(__NR_read, pipefd[0], (long)&c, 1);
		rt_exit(shared[2 * PAGE]); /* must fault */
	}
	UCHECK(pid > 0);

	UCHECK_EQ(h_ftruncate(fd, (long)PAGE + 100), 0);
	UCHECK_EQ(rt_syscall(__NR_write, pipefd[1], (long)"g", 1), 1);
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK(killed_by(status, RT_SIGBUS));

	UCHECK_EQ(shared[0], 'a');
	UCHECK_EQ(shared[PAGE], 'b');
	UCHECK_EQ(shared[PAGE + 99], 'b');
	UCHECK_EQ(shared[PAGE + 100], 0);
	UCHECK_EQ(shared[2 * PAGE - 1], 0);
	UCHECK_EQ(priv[PAGE + 200], 0);
	for (unsigned long i = 2; i < 4; i++) {
		UCHECK(killed_by(read_in_child(shared + i * PAGE), RT_SIGBUS));
		UCHECK(killed_by(read_in_child(priv + i * PAGE), RT_SIGBUS));
	}

	/* Growing the file again gives zeroed pages, not the old data. */
	UCHECK_EQ(h_ftruncate(fd, (long)(4 * PAGE)), 0);
	UCHECK_EQ(exit_code(read_in_child(shared + 2 * PAGE)), 0);
	UCHECK_EQ(priv[3 * PAGE], 0);
	UCHECK_EQ(h_munmap(shared, 4 * PAGE), 0);
	UCHECK_EQ(h_munmap(priv, 4 * PAGE), 0);
	rt_close(fd);
	rt_close(pipefd[0]);
	rt_close(pipefd[1]);
}

/*
 * Punching a hole: shared mappings see the hole (zeros) at once, while a private
 * copy-on-write copy of a page in the hole keeps its data.
 */
UCASE(vm_huge_filemap, hole_punch_unmaps_shared_keeps_private_copies)
{
	int fd = filled_file(4);
	char *shared = h_mmap(4 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
	char *priv = h_mmap(4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd);
	/* A second shared mapping of the middle pages only, at a file offset. */
	char *mid = h_mmap(2 * PAGE, PROT_READ, MAP_SHARED, fd, (long)PAGE);
	for (unsigned long i = 0; i < 4; i++)
		UCHECK_EQ(shared[i * PAGE], (char)('a' + i));
	UCHECK_EQ(mid[0], 'b');
	UCHECK_EQ(mid[PAGE], 'c');
	priv[PAGE] = 'P';             /* private copy of page 1 */
	UCHECK_EQ(priv[2 * PAGE], 'c'); /* page 2 mapped from the file */

	UCHECK_EQ(h_fallocate(fd, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, (long)PAGE, (long)(2 * PAGE)), 0);
	UCHECK_EQ(shared[0], 'a');
	UCHECK_EQ(shared[PAGE], 0);
	UCHECK_EQ(shared[2 * PAGE], 0);
	UCHECK_EQ(shared[3 * PAGE], 'd');
	UCHECK_EQ(mid[0], 0);
	UCHECK_EQ(mid[PAGE], 0);
	UCHECK_EQ(priv[PAGE], 'P');
	UCHECK_EQ(priv[2 * PAGE], 0);
	/* Writes through the shared mapping land in the file again. */
	shared[2 * PAGE] = 'q';
	char c = 0;
	UCHECK_EQ(rt_syscall(__NR_pread64, fd, (long)&c, 1, (long)(2 * PAGE)), 1);
	UCHECK_EQ(c, 'q');
	h_munmap(shared, 4 * PAGE);
	h_munmap(priv, 4 * PAGE);
	h_munmap(mid, 2 * PAGE);
	rt_close(fd);
}

/*
 * Areas that were split, moved and partly unmapped stay findable: a truncation after
 * mprotect splits and an mremap move still removes the pages past the end from each piece.
 */
UCASE(vm_huge_filemap, split_and_moved_areas_follow_truncation)
{
	int fd = filled_file(8);
	char *m = h_mmap(8 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
	for (unsigned long i = 0; i < 8; i++)
		UCHECK_EQ(m[i * PAGE], (char)('a' + i));
	UCHECK_EQ(rt_syscall(__NR_mprotect, (long)(m + 2 * PAGE), (long)(2 * PAGE), PROT_READ), 0);
	UCHECK_EQ(h_munmap(m + 5 * PAGE, PAGE), 0);
	/* Move the last two pages elsewhere. */
	char *spot = h_mmap(2 * PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
	long moved = rt_syscall(__NR_mremap, (long)(m + 6 * PAGE), (long)(2 * PAGE), (long)(2 * PAGE),
				MREMAP_MAYMOVE | MREMAP_FIXED, (long)spot);
	UCHECK_EQ(moved, (long)spot);
	UCHECK_EQ(spot[0], 'g');

	UCHECK_EQ(h_ftruncate(fd, (long)(3 * PAGE)), 0);
	UCHECK_EQ(m[2 * PAGE], 'c');
	UCHECK(killed_by(read_in_child(m + 3 * PAGE), RT_SIGBUS));
	UCHECK(killed_by(read_in_child(m + 4 * PAGE), RT_SIGBUS));
	UCHECK(killed_by(read_in_child(spot), RT_SIGBUS));
	UCHECK(killed_by(read_in_child(spot + PAGE), RT_SIGBUS));
	h_munmap(m, 5 * PAGE);
	h_munmap(spot, 2 * PAGE);
	rt_close(fd);
}
