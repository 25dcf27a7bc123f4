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

/* --- huge page pools and hugetlbfs --------------------------------------------------------- */

#include <quarn/shm.h>
#include <quarn/ipc.h>
#include <quarn/statfs.h>
#include "../rt/procfs.h"
#include "../rt/sysfs.h"
#include <quarn/mempolicy.h>
#include <quarn/userfaultfd.h>

static const unsigned long HPAGE = 2UL << 20;

/* The whole of a small text file, terminated; its length or a negative error. */
static long read_text(const char *path, char *buf, unsigned long size)
{
	long fd = rt_open(path, O_RDONLY);
	if (fd < 0)
		return fd;
	long n = 0, r;
	while ((r = rt_read((int)fd, buf + n, size - 1 - (unsigned long)n)) > 0)
		n += r;
	rt_close((int)fd);
	buf[n] = 0;
	return r < 0 ? r : n;
}

static long parse_ulong(const char *p)
{
	while (*p == ' ' || *p == '\t')
		p++;
	long v = 0;
	while (*p >= '0' && *p <= '9')
		v = v * 10 + (*p++ - '0');
	return v;
}

/* The number after `key` in a "Key:   value" file, or -1. */
static long field_of(const char *path, const char *key)
{
	static char buf[16384];
	if (read_text(path, buf, sizeof(buf)) < 0)
		return -1;
	unsigned long kl = strlen(key);
	for (const char *p = buf; *p;) {
		if (!strncmp(p, key, kl))
			return parse_ulong(p + kl);
		while (*p && *p != '\n')
			p++;
		if (*p)
			p++;
	}
	return -1;
}
static long meminfo(const char *key) { return field_of("/proc/meminfo", key); }

/* /proc and /sys, where the pools are reported. */
static void hugetlb_setup()
{
	UCHECK_EQ(procfs_mount(), 0);
	UCHECK_EQ(sysfs_mount(), 0);
}

static long number_in(const char *path)
{
	char buf[64];
	if (read_text(path, buf, sizeof(buf)) < 0)
		return -1;
	return parse_ulong(buf);
}

static long write_text(const char *path, const char *s)
{
	long fd = rt_open(path, O_WRONLY);
	if (fd < 0)
		return fd;
	long r = rt_write((int)fd, s, strlen(s));
	rt_close((int)fd);
	return r;
}

static const char *const NR_SYSFS = "/sys/kernel/mm/hugepages/hugepages-2048kB/nr_hugepages";
static const char *const FREE_SYSFS = "/sys/kernel/mm/hugepages/hugepages-2048kB/free_hugepages";
static const char *const RESV_SYSFS = "/sys/kernel/mm/hugepages/hugepages-2048kB/resv_hugepages";

/* The pool set on the command line ("hugepages=16") is counted everywhere it is reported. */
UCASE_SOLO(hugetlb_pool, boot_pool_is_counted, 20)
{
	hugetlb_setup();
	UCHECK_EQ(meminfo("HugePages_Total:"), 16);
	UCHECK_EQ(meminfo("HugePages_Free:"), 16);
	UCHECK_EQ(meminfo("HugePages_Rsvd:"), 0);
	UCHECK_EQ(meminfo("HugePages_Surp:"), 0);
	UCHECK_EQ(meminfo("Hugepagesize:"), 2048);
	UCHECK_EQ(meminfo("Hugetlb:"), 16 * 2048);
	UCHECK_EQ(number_in(NR_SYSFS), 16);
	UCHECK_EQ(number_in(FREE_SYSFS), 16);
	UCHECK_EQ(number_in("/proc/sys/vm/nr_hugepages"), 16);
	UCHECK_EQ(number_in("/sys/kernel/mm/hugepages/hugepages-2048kB/surplus_hugepages"), 0);
	UCHECK_EQ(number_in("/sys/kernel/mm/hugepages/hugepages-2048kB/nr_overcommit_hugepages"), 0);
}

/* Growing and shrinking the pool through the sysctl and the sysfs file. */
UCASE_SOLO(hugetlb_pool, resize_through_sysctl_and_sysfs, 30)
{
	hugetlb_setup();
	UCHECK(write_text("/proc/sys/vm/nr_hugepages", "20") > 0);
	UCHECK_EQ(meminfo("HugePages_Total:"), 20);
	UCHECK_EQ(meminfo("HugePages_Free:"), 20);
	UCHECK(write_text(NR_SYSFS, "18") > 0);
	UCHECK_EQ(number_in("/proc/sys/vm/nr_hugepages"), 18);
	UCHECK_EQ(write_text(NR_SYSFS, "x"), -EINVAL);
	UCHECK(write_text(NR_SYSFS, "16") > 0);
	UCHECK_EQ(meminfo("HugePages_Total:"), 16);
	UCHECK_EQ(meminfo("HugePages_Free:"), 16);
}

/*
 * MAP_HUGETLB: the mapping reserves its pages at mmap (Rsvd), faults take them (Free drops,
 * Rsvd follows), the process's HugetlbPages counts them, a forked child gets its own copy on
 * write, and munmap gives every page back.
 */
UCASE_SOLO(hugetlb_map, anonymous_private_mapping, 30)
{
	hugetlb_setup();
	char *p = h_mmap(2 * HPAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1);
	UCHECK_EQ((unsigned long)p & (HPAGE - 1), 0UL);
	UCHECK_EQ(meminfo("HugePages_Rsvd:"), 2);
	UCHECK_EQ(meminfo("HugePages_Free:"), 16);
	p[0] = 'x';
	p[HPAGE + 4095] = 'y';
	UCHECK_EQ(meminfo("HugePages_Free:"), 14);
	UCHECK_EQ(meminfo("HugePages_Rsvd:"), 0);
	UCHECK_EQ(field_of("/proc/self/status", "HugetlbPages:"), 4096);
	UCHECK_EQ(p[1], 0);
	UCHECK_EQ(p[HPAGE + 4095], 'y');

	long pid = rt_fork();
	if (pid == 0) {
		if (p[0] != 'x')
			rt_exit(2);
		p[0] = 'c'; /* the child's own copy */
		rt_exit(p[0] == 'c' ? 0 : 3);
	}
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(exit_code(status), 0);
	UCHECK_EQ(p[0], 'x');
	/* Unaligned pieces of a huge-page area cannot be unmapped. */
	UCHECK_EQ(h_munmap(p + PAGE, PAGE), -EINVAL);
	UCHECK_EQ(h_munmap(p, 2 * HPAGE), 0);
	UCHECK_EQ(meminfo("HugePages_Free:"), 16);
	UCHECK_EQ(meminfo("HugePages_Rsvd:"), 0);
	UCHECK_EQ(field_of("/proc/self/status", "HugetlbPages:"), 0);
}

/* A mapping larger than the pool is refused at mmap; without a reservation it faults SIGBUS. */
UCASE_SOLO(hugetlb_map, reservation_limits, 30)
{
	hugetlb_setup();
	long r = rt_syscall(__NR_mmap, 0, (long)(17 * HPAGE), PROT_READ | PROT_WRITE,
			    MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
	UCHECK_EQ(r, -ENOMEM);
	UCHECK_EQ(meminfo("HugePages_Rsvd:"), 0);
	/* Two reservations of 8 pages each take the whole pool; a third page is refused. */
	char *a = h_mmap(8 * HPAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_HUGETLB, -1);
	char *b = h_mmap(8 * HPAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_HUGETLB, -1);
	UCHECK_EQ(meminfo("HugePages_Rsvd:"), 16);
	r = rt_syscall(__NR_mmap, 0, (long)HPAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB,
		       -1, 0);
	UCHECK_EQ(r, -ENOMEM);
	/* MAP_NORESERVE maps, but a fault with no free page left raises SIGBUS. */
	char *c = h_mmap(HPAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | MAP_NORESERVE, -1);
	UCHECK(killed_by(read_in_child(c), RT_SIGBUS));
	/* The reserved pages are still there for their owners. */
	for (unsigned long i = 0; i < 8; i++) {
		a[i * HPAGE] = 1;
		b[i * HPAGE] = 2;
	}
	UCHECK_EQ(meminfo("HugePages_Free:"), 0);
	UCHECK_EQ(meminfo("HugePages_Rsvd:"), 0);
	UCHECK_EQ(h_munmap(a, 8 * HPAGE), 0);
	UCHECK_EQ(h_munmap(b, 8 * HPAGE), 0);
	UCHECK_EQ(h_munmap(c, HPAGE), 0);
	UCHECK_EQ(meminfo("HugePages_Free:"), 16);
	UCHECK_EQ(meminfo("HugePages_Rsvd:"), 0);
}

static long h_mount(const char *src, const char *dir, const char *type, unsigned long flags, const char *data)
{
	return rt_syscall(__NR_mount, (long)src, (long)dir, (long)type, (long)flags, (long)data);
}

/*
 * A hugetlbfs mount with size=4M: files are shared through mappings and read(2), the mount's
 * limit caps what mappings may reserve, sizes must be whole huge pages, and truncation gives
 * the pages back.
 */
UCASE_SOLO(hugetlb_fs, mount_map_read_truncate, 30)
{
	hugetlb_setup();
	rt_syscall(__NR_mkdirat, AT_FDCWD, (long)"/hugetlb_t", 0755);
	UCHECK_EQ(h_mount("none", "/hugetlb_t", "hugetlbfs", 0, "size=4M,mode=1777"), 0);
	struct statfs st;
	UCHECK_EQ(rt_syscall(__NR_statfs, (long)"/hugetlb_t", (long)&st), 0);
	UCHECK_EQ(st.f_type, 0x958458f6L);
	UCHECK_EQ(st.f_bsize, (long)HPAGE);
	UCHECK_EQ(st.f_blocks, 2UL);
	long fd = rt_open("/hugetlb_t/f", O_RDWR | O_CREAT, 0600);
	UCHECK(fd >= 0);
	UCHECK_EQ(h_ftruncate((int)fd, (long)HPAGE + 1), -EINVAL);
	char *m = h_mmap(2 * HPAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
	UCHECK_EQ(meminfo("HugePages_Rsvd:"), 2);
	/* The mount holds two pages: a third cannot be reserved. */
	UCHECK_EQ(rt_syscall(__NR_mmap, 0, (long)(3 * HPAGE), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), -ENOMEM);
	memcpy(m + HPAGE - 3, "hello", 5);
	char *m2 = h_mmap(2 * HPAGE, PROT_READ, MAP_SHARED, fd);
	UCHECK_EQ(memcmp(m2 + HPAGE - 3, "hello", 5), 0);
	char buf[8] = {};
	UCHECK_EQ(rt_syscall(__NR_pread64, fd, (long)buf, 5, (long)HPAGE - 3), 5);
	UCHECK_EQ(memcmp(buf, "hello", 5), 0);
	UCHECK_EQ(rt_write((int)fd, "x", 1) < 0, true);
	UCHECK_EQ(meminfo("HugePages_Free:"), 14);
	UCHECK_EQ(rt_syscall(__NR_statfs, (long)"/hugetlb_t", (long)&st), 0);
	UCHECK_EQ(st.f_bfree, 0UL);
	/* Shrinking to one page unmaps the second from both mappings and frees it. */
	UCHECK_EQ(h_ftruncate((int)fd, (long)HPAGE), 0);
	UCHECK(killed_by(read_in_child(m2 + HPAGE), RT_SIGBUS));
	UCHECK_EQ(m2[HPAGE - 3], 'h');
	UCHECK_EQ(meminfo("HugePages_Free:"), 15);
	UCHECK_EQ(h_munmap(m, 2 * HPAGE), 0);
	UCHECK_EQ(h_munmap(m2, 2 * HPAGE), 0);
	rt_close((int)fd);
	UCHECK_EQ(rt_unlink("/hugetlb_t/f"), 0);
	UCHECK_EQ(meminfo("HugePages_Free:"), 16);
	UCHECK_EQ(meminfo("HugePages_Rsvd:"), 0);
	UCHECK_EQ(rt_syscall(__NR_umount2, (long)"/hugetlb_t", 0), 0);
	/* Options the file system refuses. */
	UCHECK_EQ(h_mount("none", "/hugetlb_t", "hugetlbfs", 0, "pagesize=3M"), -EINVAL);
	UCHECK_EQ(h_mount("none", "/hugetlb_t", "hugetlbfs", 0, "min_size=8M,size=4M"), -EINVAL);
	UCHECK_EQ(h_mount("none", "/hugetlb_t", "hugetlbfs", 0, "size=abc"), -EINVAL);
}

/* MFD_HUGETLB and SHM_HUGETLB give files backed by the same pool. */
UCASE_SOLO(hugetlb_fs, memfd_and_shm_segments, 30)
{
	hugetlb_setup();
	long fd = rt_syscall(__NR_memfd_create, (long)"hm", MFD_HUGETLB);
	UCHECK(fd >= 0);
	UCHECK_EQ(h_ftruncate((int)fd, 4096), -EINVAL);
	UCHECK_EQ(h_ftruncate((int)fd, (long)HPAGE), 0);
	char *m = h_mmap(HPAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
	m[100] = 'm';
	char c = 0;
	UCHECK_EQ(rt_syscall(__NR_pread64, fd, (long)&c, 1, 100), 1);
	UCHECK_EQ(c, 'm');
	UCHECK_EQ(meminfo("HugePages_Free:"), 15);
	h_munmap(m, HPAGE);
	rt_close((int)fd);
	UCHECK_EQ(meminfo("HugePages_Free:"), 16);

	long id = rt_syscall(__NR_shmget, IPC_PRIVATE, (long)(HPAGE + 1), IPC_CREAT | SHM_HUGETLB | 0600);
	UCHECK(id >= 0);
	UCHECK_EQ(meminfo("HugePages_Rsvd:"), 2);
	long a = rt_syscall(__NR_shmat, id, 0, 0);
	UCHECK(a > 0);
	UCHECK_EQ((unsigned long)a & (HPAGE - 1), 0UL);
	((char *)a)[HPAGE] = 's';
	UCHECK_EQ(meminfo("HugePages_Free:"), 15);
	UCHECK_EQ(rt_syscall(__NR_shmdt, a), 0);
	UCHECK_EQ(rt_syscall(__NR_shmctl, id, IPC_RMID, 0), 0);
	UCHECK_EQ(meminfo("HugePages_Free:"), 16);
	UCHECK_EQ(meminfo("HugePages_Rsvd:"), 0);
}

/* --- transparent huge pages -------------------------------------------------------------------- */

static const char *const THP_ENABLED = "/sys/kernel/mm/transparent_hugepage/enabled";
static const char *const KHP_DIR = "/sys/kernel/mm/transparent_hugepage/khugepaged/";

/* The AnonHugePages (kB) of the mapping holding addr; -1 if none. */
static long thp_kb_at(const void *addr) { return procfs_smaps_kb(addr, "AnonHugePages:"); }

static long vmstat(const char *key)
{
	char k[64];
	rt_snprintf(k, sizeof(k), "%s ", key);
	return field_of("/proc/vmstat", k);
}

/* A 2 MiB-aligned block inside a fresh 4 MiB anonymous mapping. */
static char *aligned_block(char **base)
{
	*base = h_mmap(2 * HPAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
	return (char *)(((unsigned long)*base + HPAGE - 1) & ~(HPAGE - 1));
}

/* Under "always": an aligned block mapped huge, small page i holding i + seed. */
static char *filled_huge_block(char **base, int seed)
{
	hugetlb_setup();
	UCHECK(write_text(THP_ENABLED, "always") > 0);
	char *p = aligned_block(base);
	for (unsigned long i = 0; i < HPAGE; i += PAGE)
		p[i] = (char)(i / PAGE + (unsigned long)seed);
	UCHECK_EQ(thp_kb_at(p), 2048);
	return p;
}

/* The policy files read and refuse as they should. */
UCASE(vm_huge_thp, controls)
{
	hugetlb_setup();
	char buf[64];
	UCHECK(write_text(THP_ENABLED, "madvise\n") > 0);
	UCHECK(read_text(THP_ENABLED, buf, sizeof(buf)) > 0);
	UCHECK_EQ(strcmp(buf, "always [madvise] never\n"), 0);
	UCHECK_EQ(write_text(THP_ENABLED, "Always"), -EINVAL);
	UCHECK(read_text("/sys/kernel/mm/transparent_hugepage/defrag", buf, sizeof(buf)) > 0);
	UCHECK_EQ(write_text("/sys/kernel/mm/transparent_hugepage/defrag", "defer+"), -EINVAL);
	UCHECK(write_text("/sys/kernel/mm/transparent_hugepage/defrag", "defer+madvise") > 0);
	UCHECK(read_text("/sys/kernel/mm/transparent_hugepage/defrag", buf, sizeof(buf)) > 0);
	UCHECK_EQ(strcmp(buf, "always defer [defer+madvise] madvise never\n"), 0);
	UCHECK(write_text("/sys/kernel/mm/transparent_hugepage/defrag", "madvise") > 0);
	UCHECK_EQ(number_in("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size"), (long)HPAGE);
	UCHECK_EQ(write_text("/sys/kernel/mm/transparent_hugepage/use_zero_page", "2"), -EINVAL);
	UCHECK_EQ(write_text("/sys/kernel/mm/transparent_hugepage/shmem_enabled", "sometimes"), -EINVAL);
	UCHECK(read_text("/sys/kernel/mm/transparent_hugepage/shmem_enabled", buf, sizeof(buf)) > 0);
	UCHECK_EQ(strcmp(buf, "always within_size advise [never] deny force\n"), 0);
	UCHECK_EQ(write_text("/sys/kernel/mm/transparent_hugepage/khugepaged/max_ptes_none", "512"), -EINVAL);
	UCHECK_EQ(write_text("/sys/kernel/mm/transparent_hugepage/khugepaged/pages_to_scan", "0"), -EINVAL);
	UCHECK(write_text(THP_ENABLED, "never") > 0);
}

/*
 * Under "always" an aligned 2 MiB block is mapped huge at the first touch; the data is one
 * page's worth per small page; a partial munmap splits the entry (the rest keeps its data and
 * the hole faults), and a child after fork gets copies on write.
 */
UCASE(vm_huge_thp, fault_split_and_fork)
{
	hugetlb_setup();
	UCHECK(write_text(THP_ENABLED, "always") > 0);
	char *base;
	char *p = aligned_block(&base);
	p[0] = 1;
	UCHECK_EQ(thp_kb_at(p), 2048);
	for (unsigned long i = 0; i < HPAGE; i += PAGE)
		p[i] = (char)(i / PAGE);

	long pid = rt_fork();
	if (pid == 0) {
		for (unsigned long i = 0; i < HPAGE; i += PAGE)
			if (p[i] != (char)(i / PAGE))
				rt_exit(2);
		p[5 * PAGE] = 'c';
		rt_exit(p[5 * PAGE] == 'c' ? 0 : 3);
	}
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(exit_code(status), 0);
	UCHECK_EQ(p[5 * PAGE], 5);

	UCHECK_EQ(h_munmap(p + 3 * PAGE, PAGE), 0);
	UCHECK_EQ(thp_kb_at(p), 0);
	for (unsigned long i = 0; i < HPAGE; i += PAGE)
		if (i != 3 * PAGE)
			UCHECK_EQ(p[i], (char)(i / PAGE));
	UCHECK(killed_by(read_in_child(p + 3 * PAGE), 11));
	UCHECK_EQ(h_munmap(base, 2 * HPAGE), 0);

	/* A whole-block mprotect keeps the entry huge; part of the block splits it. */
	p = aligned_block(&base);
	p[0] = 7;
	UCHECK_EQ(thp_kb_at(p), 2048);
	UCHECK_EQ(rt_syscall(__NR_mprotect, (long)p, (long)HPAGE, PROT_READ), 0);
	UCHECK_EQ(thp_kb_at(p), 2048);
	UCHECK_EQ(p[0], 7);
	UCHECK_EQ(rt_syscall(__NR_mprotect, (long)p, (long)HPAGE, PROT_READ | PROT_WRITE), 0);
	p[PAGE] = 8;
	UCHECK_EQ(rt_syscall(__NR_mprotect, (long)(p + PAGE), (long)PAGE, PROT_READ), 0);
	UCHECK_EQ(thp_kb_at(p), 0);
	UCHECK_EQ(p[0], 7);
	UCHECK_EQ(p[PAGE], 8);
	UCHECK_EQ(h_munmap(base, 2 * HPAGE), 0);

	/* Under "never" nothing is huge. */
	UCHECK(write_text(THP_ENABLED, "never") > 0);
	p = aligned_block(&base);
	p[0] = 1;
	UCHECK_EQ(thp_kb_at(p), 0);
	UCHECK_EQ(h_munmap(base, 2 * HPAGE), 0);
}

static long khp_number(const char *file)
{
	char path[128];
	rt_snprintf(path, sizeof(path), "%s%s", KHP_DIR, file);
	return number_in(path);
}

/* Small pages of a block advised for huge pages are collapsed into one by khugepaged. */
UCASE_T(vm_huge_thp, khugepaged_collapses, 60)
{
	hugetlb_setup();
	UCHECK(write_text(THP_ENABLED, "madvise") > 0);
	char *base;
	char *p = aligned_block(&base);
	for (unsigned long i = 0; i < HPAGE; i += PAGE)
		p[i] = (char)(i / PAGE + 1);
	UCHECK_EQ(thp_kb_at(p), 0);
	long collapsed = khp_number("pages_collapsed");
	UCHECK_EQ(rt_syscall(__NR_madvise, (long)p, (long)HPAGE, 14 /* MADV_HUGEPAGE */), 0);
	char path[128];
	rt_snprintf(path, sizeof(path), "%sscan_sleep_millisecs", KHP_DIR);
	UCHECK(write_text(path, "10") > 0);
	/* Wait for the collapse itself; the case's own time limit bounds a kernel that never does it. */
	while (thp_kb_at(p) == 0)
		rt_syscall(__NR_sched_yield);
	UCHECK_EQ(thp_kb_at(p), 2048);
	UCHECK(khp_number("pages_collapsed") > collapsed);
	for (unsigned long i = 0; i < HPAGE; i += PAGE)
		UCHECK_EQ(p[i], (char)(i / PAGE + 1));
	UCHECK(write_text(path, "10000") > 0);
	UCHECK(write_text(THP_ENABLED, "never") > 0);
	UCHECK_EQ(h_munmap(base, 2 * HPAGE), 0);
}

static bool near(long v, long want, long slack) { return v >= want - slack && v <= want + slack; }

/*
 * mlock of a whole huge block locks the huge page as one; mlock of part of it splits the
 * entry and the page itself, and locks the small pages of that part.
 */
UCASE(vm_huge_thp, mlock_whole_or_split)
{
	char *base;
	char *p = filled_huge_block(&base, 9);
	long locked = meminfo("Mlocked:");
	UCHECK_EQ(rt_syscall(__NR_mlock, (long)p, (long)HPAGE), 0);
	UCHECK_EQ(thp_kb_at(p), 2048);
	UCHECK(near(meminfo("Mlocked:") - locked, 2048, 256));
	UCHECK_EQ(rt_syscall(__NR_munlock, (long)p, (long)HPAGE), 0);
	UCHECK(near(meminfo("Mlocked:") - locked, 0, 256));

	long split = vmstat("thp_split_page");
	UCHECK_EQ(rt_syscall(__NR_mlock, (long)p, (long)(HPAGE / 2)), 0);
	UCHECK_EQ(thp_kb_at(p), 0);
	UCHECK(vmstat("thp_split_page") > split);
	UCHECK(near(meminfo("Mlocked:") - locked, 1024, 256));
	for (unsigned long i = 0; i < HPAGE; i += PAGE)
		UCHECK_EQ(p[i], (char)(i / PAGE + 9));
	UCHECK_EQ(rt_syscall(__NR_munlock, (long)p, (long)(HPAGE / 2)), 0);
	UCHECK(near(meminfo("Mlocked:") - locked, 0, 256));
	UCHECK_EQ(h_munmap(base, 2 * HPAGE), 0);
	UCHECK(write_text(THP_ENABLED, "never") > 0);
}

/* A child touching a huge-page block registered for missing-page events in SIGBUS mode. */
static int uffd_sigbus_child(bool write)
{
	long pid = rt_fork();
	if (pid == 0) {
		long fd = rt_syscall(__NR_userfaultfd, O_CLOEXEC | O_NONBLOCK);
		struct uffdio_api api = { UFFD_API, UFFD_FEATURE_SIGBUS, 0 };
		if (fd < 0 || rt_syscall(__NR_ioctl, fd, UFFDIO_API, (long)&api))
			rt_exit(2);
		char *base;
		char *p = aligned_block(&base);
		struct uffdio_register reg = { { (unsigned long)p, HPAGE }, UFFDIO_REGISTER_MODE_MISSING, 0 };
		if (rt_syscall(__NR_ioctl, fd, UFFDIO_REGISTER, (long)&reg))
			rt_exit(3);
		if (write)
			*(volatile char *)(p + 3 * PAGE) = 1;
		else
			(void)*(volatile char *)(p + 3 * PAGE);
		rt_exit(4);
	}
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	return status;
}

/* Missing-page events are raised for a block that would be mapped huge (or by the zero page). */
UCASE(vm_huge_thp, userfaultfd_sees_huge_block_faults)
{
	hugetlb_setup();
	UCHECK(write_text(THP_ENABLED, "always") > 0);
	UCHECK(killed_by(uffd_sigbus_child(false), 7));
	UCHECK(killed_by(uffd_sigbus_child(true), 7));
	UCHECK(write_text(THP_ENABLED, "never") > 0);
}

static const char *const ZERO_PAGE_CTL = "/sys/kernel/mm/transparent_hugepage/use_zero_page";

/*
 * A read of an eligible block maps the shared huge zero page: it reads zero and costs this
 * process nothing; a write replaces it by a page of its own, a partial munmap leaves small
 * zero entries, a child shares it; with use_zero_page off a read gets a page of its own.
 */
UCASE(vm_huge_thp, zero_page_reads_and_copy_on_write)
{
	hugetlb_setup();
	UCHECK(write_text(THP_ENABLED, "always") > 0);
	UCHECK(write_text(ZERO_PAGE_CTL, "1") > 0);
	UCHECK_EQ(number_in(ZERO_PAGE_CTL), 1);
	char *base;
	char *p = aligned_block(&base);
	long zero_allocs = vmstat("thp_zero_page_alloc");
	long sum = 0;
	for (unsigned long i = 0; i < HPAGE; i += PAGE)
		sum += ((volatile char *)p)[i + 7];
	UCHECK_EQ(sum, 0);
	UCHECK_EQ(thp_kb_at(p), 0);
	UCHECK_EQ(procfs_smaps_kb(p, "Rss:"), 0);
	UCHECK(vmstat("thp_zero_page_alloc") >= zero_allocs);

	/* A second block reads the same zero page; a child reads it too and writes its own copy. */
	char *base2;
	char *q = aligned_block(&base2);
	UCHECK_EQ(((volatile char *)q)[HPAGE - 1], 0);
	long pid = rt_fork();
	if (pid == 0) {
		if (((volatile char *)p)[12345] != 0)
			rt_exit(2);
		p[12345] = 9;
		rt_exit(p[12345] == 9 && p[12346] == 0 ? 0 : 3);
	}
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(exit_code(status), 0);
	UCHECK_EQ(p[12345], 0);

	/* A write copies: the block becomes a huge page of this process, zero but for the write. */
	long allocs = vmstat("thp_fault_alloc");
	p[100] = 5;
	UCHECK_EQ(thp_kb_at(p), 2048);
	UCHECK(vmstat("thp_fault_alloc") > allocs);
	UCHECK_EQ(p[100], 5);
	sum = 0;
	for (unsigned long i = 0; i < HPAGE; i += 64)
		sum += p[i] + p[i + 63];
	UCHECK_EQ(sum, 0);
	UCHECK_EQ(q[0], 0);

	/* Part of the zero block unmapped: the rest still reads zero and takes writes page by page. */
	UCHECK_EQ(h_munmap(q + HPAGE / 2, PAGE), 0);
	UCHECK_EQ(((volatile char *)q)[0], 0);
	UCHECK_EQ(((volatile char *)q)[HPAGE - 1], 0);
	q[PAGE] = 4;
	UCHECK_EQ(q[PAGE], 4);
	UCHECK_EQ(q[2 * PAGE], 0);
	UCHECK_EQ(thp_kb_at(q), 0);
	UCHECK_EQ(h_munmap(base2, 2 * HPAGE), 0);
	UCHECK_EQ(h_munmap(base, 2 * HPAGE), 0);

	/* Without the zero page a read faults in a huge page of its own. */
	UCHECK(write_text(ZERO_PAGE_CTL, "0") > 0);
	p = aligned_block(&base);
	UCHECK_EQ(((volatile char *)p)[0], 0);
	UCHECK_EQ(thp_kb_at(p), 2048);
	UCHECK_EQ(h_munmap(base, 2 * HPAGE), 0);
	UCHECK(write_text(ZERO_PAGE_CTL, "1") > 0);
	UCHECK(write_text(THP_ENABLED, "never") > 0);
}

/*
 * Free memory in KiB as the allocator sees it: MemFree with every CPU's pending counter
 * differences folded in, plus the pages waiting on the per-CPU page lists, which MemFree does
 * not count (how many a free leaves there depends on how full the lists already were).
 */
static long exact_memfree()
{
	static char zi[65536];
	UCHECK(write_text("/proc/sys/vm/stat_refresh", "1") > 0);
	long kib = meminfo("MemFree:");
	long n = read_text("/proc/zoneinfo", zi, sizeof(zi));
	UCHECK(n > 0 && n < (long)sizeof(zi) - 1);
	for (const char *p = zi; *p; p++)
		if (!strncmp(p, "count:", 6))
			kib += parse_ulong(p + 6) * (long)(PAGE / 1024);
	return kib;
}

/* Drops cached objects, which asks every shrinker, the deferred-split queue's among them. */
static void shrink_all() { UCHECK(write_text("/proc/sys/vm/drop_caches", "2") > 0); }

/*
 * A huge page that loses part of its mappings (munmap, MADV_DONTNEED) is queued and split
 * into small pages under memory pressure: the unmapped part goes back to the allocator, the
 * mapped part keeps its data in this process and in a child that shares it.
 */
UCASE(vm_huge_thp, deferred_split_under_pressure)
{
	hugetlb_setup();
	UCHECK(write_text(THP_ENABLED, "always") > 0);
	char *base;
	char *p = aligned_block(&base);
	for (unsigned long i = 0; i < HPAGE; i += PAGE)
		p[i] = (char)(i / PAGE + 1);
	UCHECK_EQ(thp_kb_at(p), 2048);
	long queued = vmstat("thp_deferred_split_page");
	long split = vmstat("thp_split_page");
	UCHECK_EQ(h_munmap(p + HPAGE / 2, HPAGE / 2), 0);
	UCHECK(vmstat("thp_deferred_split_page") > queued);
	/* No huge page is taken meanwhile (khugepaged's collapses among them). */
	UCHECK(write_text(THP_ENABLED, "never") > 0);
	long free_before = exact_memfree();
	shrink_all();
	UCHECK(vmstat("thp_split_page") > split);
	/* The unmapped 1 MiB is free again (other allocations may blur it by a little). */
	long freed = exact_memfree() - free_before;
	if (freed < 512)
		rt_printf("  free memory rose by %ld KiB over the split\n", freed);
	UCHECK(freed >= 512);
	for (unsigned long i = 0; i < HPAGE / 2; i += PAGE)
		UCHECK_EQ(p[i], (char)(i / PAGE + 1));
	p[0] = 'x';
	UCHECK_EQ(p[0], 'x');
	UCHECK_EQ(h_munmap(base, 2 * HPAGE), 0);

	/* Shared with a child: both keep their data through the split, and copy on write after it. */
	UCHECK(write_text(THP_ENABLED, "always") > 0);
	p = aligned_block(&base);
	for (unsigned long i = 0; i < HPAGE; i += PAGE)
		p[i] = (char)(i / PAGE + 1);
	UCHECK_EQ(rt_syscall(__NR_madvise, (long)(p + HPAGE - 16 * PAGE), (long)(16 * PAGE), 4 /* MADV_DONTNEED */), 0);
	int fds[2];
	UCHECK_EQ(rt_syscall(__NR_pipe, (long)fds), 0);
	long pid = rt_fork();
	if (pid == 0) {
		char c;
		rt_close(fds[1]);
		if (rt_read(fds[0], &c, 1) != 1)
			rt_exit(2);
		for (unsigned long i = 0; i < HPAGE - 16 * PAGE; i += PAGE)
			if (p[i] != (char)(i / PAGE + 1))
				rt_exit(3);
		p[7 * PAGE] = 'k';
		rt_exit(p[7 * PAGE] == 'k' ? 0 : 4);
	}
	rt_close(fds[0]);
	split = vmstat("thp_split_page");
	shrink_all();
	UCHECK(vmstat("thp_split_page") > split);
	UCHECK_EQ(rt_write(fds[1], "g", 1), 1);
	rt_close(fds[1]);
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(exit_code(status), 0);
	for (unsigned long i = 0; i < HPAGE - 16 * PAGE; i += PAGE)
		UCHECK_EQ(p[i], (char)(i / PAGE + 1));
	/* The dropped pages read zero again. */
	UCHECK_EQ(p[HPAGE - PAGE], 0);
	UCHECK_EQ(h_munmap(base, 2 * HPAGE), 0);
	UCHECK(write_text(THP_ENABLED, "never") > 0);
}

/* The node of the page at addr, from move_pages' status (or its error). */
static int node_of(const void *addr)
{
	const void *pages[1] = { addr };
	int status = -1000;
	UCHECK_EQ(rt_syscall(__NR_move_pages, 0, 1, (long)pages, 0, (long)&status, 0), 0);
	return status;
}

/*
 * On two nodes a huge page moves whole, through mbind and through move_pages: it stays
 * mapped by one huge entry, keeps its data and is not split.
 */
UCASE(vm_huge_numa, huge_page_moves_whole)
{
	hugetlb_setup();
	unsigned long allowed[16] = {};
	int mode = -1;
	UCHECK_EQ(rt_syscall(__NR_get_mempolicy, (long)&mode, (long)allowed, 1025L, 0L, (long)MPOL_GET_MEMS_ALLOWED), 0);
	if ((allowed[0] & 3) != 3)
		return; /* one node: nowhere to move to */
	UCHECK(write_text(THP_ENABLED, "always") > 0);
	char *base;
	char *p = aligned_block(&base);
	for (unsigned long i = 0; i < HPAGE; i += PAGE)
		p[i] = (char)(i / PAGE + 3);
	UCHECK_EQ(thp_kb_at(p), 2048);
	int from = node_of(p);
	UCHECK(from == 0 || from == 1);
	int to = 1 - from;
	long split = vmstat("thp_split_page");

	unsigned long mask[16] = { 1UL << to };
	UCHECK_EQ(rt_syscall(__NR_mbind, (long)p, (long)HPAGE, MPOL_BIND, (long)mask, 1025L, MBIND_MOVE), 0);
	UCHECK_EQ(node_of(p), to);
	UCHECK_EQ(node_of(p + HPAGE / 2), to);
	UCHECK_EQ(node_of(p + HPAGE - PAGE), to);
	UCHECK_EQ(thp_kb_at(p), 2048);
	for (unsigned long i = 0; i < HPAGE; i += PAGE)
		UCHECK_EQ(p[i], (char)(i / PAGE + 3));

	/* move_pages of one address takes the whole huge page back. */
	UCHECK_EQ(rt_syscall(__NR_mbind, (long)p, (long)HPAGE, MPOL_DEFAULT, 0L, 0L, 0), 0);
	const void *pages[1] = { p + 5 * PAGE };
	int nodes[1] = { from };
	int status[1] = { -1000 };
	UCHECK_EQ(rt_syscall(__NR_move_pages, 0, 1, (long)pages, (long)nodes, (long)status, MBIND_MOVE), 0);
	UCHECK_EQ(status[0], from);
	UCHECK_EQ(node_of(p), from);
	UCHECK_EQ(node_of(p + HPAGE - PAGE), from);
	UCHECK_EQ(thp_kb_at(p), 2048);
	UCHECK_EQ(vmstat("thp_split_page"), split);
	for (unsigned long i = 0; i < HPAGE; i += PAGE)
		UCHECK_EQ(p[i], (char)(i / PAGE + 3));
	/* Still writable in place, and the old frames are not seen again. */
	p[PAGE] = 'w';
	UCHECK_EQ(p[PAGE], 'w');

	/* Mapped by small entries after a partial munmap: the pieces move with it. */
	UCHECK_EQ(h_munmap(p + HPAGE - PAGE, PAGE), 0);
	nodes[0] = to;
	UCHECK_EQ(rt_syscall(__NR_move_pages, 0, 1, (long)pages, (long)nodes, (long)status, MBIND_MOVE), 0);
	UCHECK_EQ(status[0], to);
	UCHECK_EQ(node_of(p), to);
	UCHECK_EQ(node_of(p + HPAGE - 2 * PAGE), to);
	UCHECK_EQ(p[PAGE], 'w');
	UCHECK_EQ(p[2 * PAGE], (char)(2 + 3));
	UCHECK_EQ(h_munmap(base, 2 * HPAGE), 0);
	UCHECK(write_text(THP_ENABLED, "never") > 0);
}

static const char *const GIG_DIR = "/sys/kernel/mm/hugepages/hugepages-1048576kB/";

static long gig_number(const char *file)
{
	char path[128];
	rt_snprintf(path, sizeof(path), "%s%s", GIG_DIR, file);
	return number_in(path);
}

/*
 * "hugepagesz=1G hugepages=2" takes two 1 GiB pages from boot memory: both are counted in
 * their own directory, a 1 GiB MAP_HUGETLB mapping is served by one of them (mapped by one
 * third-level entry), keeps its data across fork, and gives it back at munmap.
 */
UCASE_SOLO(hugetlb_gigantic, boot_pool_and_mapping, 60)
{
	hugetlb_setup();
	const unsigned long GPAGE = 1UL << 30;
	UCHECK_EQ(gig_number("nr_hugepages"), 2);
	UCHECK_EQ(gig_number("free_hugepages"), 2);
	char path[128];
	rt_snprintf(path, sizeof(path), "%snr_overcommit_hugepages", GIG_DIR);
	UCHECK_EQ(write_text(path, "1"), -EINVAL);
	UCHECK_EQ(meminfo("Hugetlb:"), 2 * 1024 * 1024);

	char *p = h_mmap(GPAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | MAP_HUGE_1GB, -1);
	UCHECK((unsigned long)p < (unsigned long)-4095L);
	UCHECK_EQ((unsigned long)p & (GPAGE - 1), 0UL);
	UCHECK_EQ(gig_number("resv_hugepages"), 1);
	p[0] = 'a';
	p[GPAGE / 2] = 'b';
	p[GPAGE - 1] = 'c';
	UCHECK_EQ(gig_number("free_hugepages"), 1);
	UCHECK_EQ(gig_number("resv_hugepages"), 0);
	UCHECK_EQ(p[1], 0);
	UCHECK_EQ(p[GPAGE - 2], 0);
	UCHECK_EQ(field_of("/proc/self/status", "HugetlbPages:"), 1024 * 1024);

	long pid = rt_fork();
	if (pid == 0)
		rt_exit(p[0] == 'a' && p[GPAGE / 2] == 'b' && p[GPAGE - 1] == 'c' ? 0 : 2);
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(exit_code(status), 0);
	/* Unaligned pieces cannot be unmapped. */
	UCHECK_EQ(h_munmap(p + HPAGE, HPAGE), -EINVAL);
	UCHECK_EQ(h_munmap(p, GPAGE), 0);
	UCHECK_EQ(gig_number("free_hugepages"), 2);

	/* Shrinking the pool gives a page back to the allocator. */
	long free_before = exact_memfree();
	rt_snprintf(path, sizeof(path), "%snr_hugepages", GIG_DIR);
	UCHECK(write_text(path, "1") > 0);
	UCHECK_EQ(gig_number("nr_hugepages"), 1);
	UCHECK(exact_memfree() - free_before >= 1000 * 1024);
}

static const char *const SHMEM_ENABLED = "/sys/kernel/mm/transparent_hugepage/shmem_enabled";

/*
 * With shmem huge pages enabled a 4 MiB shared anonymous mapping is placed on a 2 MiB
 * boundary; a hint that is free wins; "deny" and "never" leave the plain placement.
 */
UCASE(shmem_huge, shared_anonymous_placement)
{
	hugetlb_setup();
	UCHECK_EQ(write_text(SHMEM_ENABLED, "advise\n"), 7);
	UCHECK_EQ(write_text(SHMEM_ENABLED, "0123456789abcdef"), -EINVAL);
	for (int round = 0; round < 4; round++) {
		char *p = h_mmap(2 * HPAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1);
		UCHECK_EQ((unsigned long)p & (HPAGE - 1), 0UL);
		p[0] = 1;
		p[2 * HPAGE - 1] = 2;
		/* A small mapping in between shifts the plain free area off the boundary. */
		UCHECK(h_mmap(PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1) != nullptr);
	}
	/* A free hint is honoured as it is. */
	char *hint = (char *)0x200000101000UL;
	char *q = (char *)rt_syscall(__NR_mmap, (long)hint, (long)(2 * HPAGE), PROT_READ | PROT_WRITE,
			       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	UCHECK_EQ(q, hint);
	UCHECK_EQ(h_munmap(q, 2 * HPAGE), 0);
	UCHECK(write_text(SHMEM_ENABLED, "never") > 0);
}

/* What a forced read of addr through /proc/self/mem gives: the byte, or the error. */
static long mem_file_read(const char *addr)
{
	long fd = rt_open("/proc/self/mem", O_RDONLY);
	UCHECK(fd >= 0);
	unsigned char c = 0;
	long r = rt_syscall(__NR_pread64, fd, (long)&c, 1, (long)addr);
	rt_close((int)fd);
	return r == 1 ? c : r;
}

/* The /proc/self/pagemap record of the page at addr. */
static unsigned long pagemap_of(const void *addr)
{
	long fd = rt_open("/proc/self/pagemap", O_RDONLY);
	UCHECK(fd >= 0);
	unsigned long rec = 0;
	UCHECK_EQ(rt_syscall(__NR_pread64, fd, (long)&rec, 8, (long)((unsigned long)addr / PAGE * 8)), 8);
	rt_close((int)fd);
	return rec;
}

/*
 * A PROT_NONE huge entry (the one mprotect leaves, and the form NUMA balancing's hinting entries
 * take) still maps its page for every walker: it keeps its data and counts, forks, splits on a
 * partial mprotect, answers mincore, and unmaps the right page (the zero page too). Ordinary
 * access raises SIGSEGV and process_vm_readv fails; a forced one through /proc/self/mem ends
 * as for a small page.
 */
UCASE(vm_huge_thp, prot_none_entries_keep_their_page)
{
	char *base;
	char *p = filled_huge_block(&base, 3);
	/* Present and this process's alone, page by page, before and after. */
	const unsigned long PM_PRESENT = 1UL << 63, PM_EXCLUSIVE = 1UL << 56, PM_FRAME = (1UL << 55) - 1;
	unsigned long before = pagemap_of(p + 5 * PAGE);
	UCHECK_EQ(before & (PM_PRESENT | PM_EXCLUSIVE), PM_PRESENT | PM_EXCLUSIVE);
	UCHECK_EQ((pagemap_of(p + 6 * PAGE) & PM_FRAME) - (before & PM_FRAME), 1ul);
	UCHECK_EQ(rt_syscall(__NR_mprotect, (long)p, (long)HPAGE, PROT_NONE), 0);
	UCHECK_EQ(thp_kb_at(p), 2048);
	UCHECK_EQ(pagemap_of(p + 5 * PAGE), before);
	UCHECK(killed_by(read_in_child(p + PAGE), 11));
	unsigned char vec[512];
	memset(vec, 0, sizeof(vec));
	UCHECK_EQ(rt_syscall(__NR_mincore, (long)p, (long)HPAGE, (long)vec), 0);
	for (int i = 0; i < 512; i++)
		UCHECK_EQ(vec[i] & 1, 1);
	/* A forced read answers as it does for a small PROT_NONE page holding the same byte. */
	char *small = h_mmap(PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
	small[0] = 5;
	UCHECK_EQ(rt_syscall(__NR_mprotect, (long)small, (long)PAGE, PROT_NONE), 0);
	long forced = mem_file_read(small);
	UCHECK(forced == 5 || forced == -EIO);
	UCHECK_EQ(mem_file_read(p + 2 * PAGE), forced);
	UCHECK_EQ(h_munmap(small, PAGE), 0);
	struct {
		void *base;
		unsigned long len;
	} local = { vec, 1 }, remote = { p, 1 };
	UCHECK_EQ(rt_syscall(__NR_process_vm_readv, rt_getpid(), (long)&local, 1, (long)&remote, 1, 0), -EFAULT);

	/* A child forked now gets the entry and the page, copied on its write. */
	long pid = rt_fork();
	if (pid == 0) {
		if (rt_syscall(__NR_mprotect, (long)p, (long)HPAGE, PROT_READ | PROT_WRITE))
			rt_exit(2);
		for (unsigned long i = 0; i < HPAGE; i += PAGE)
			if (p[i] != (char)(i / PAGE + 3))
				rt_exit(3);
		p[7 * PAGE] = 'c';
		rt_exit(0);
	}
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(exit_code(status), 0);

	/* Part of the block made readable splits the entry; the rest stays inaccessible. */
	UCHECK_EQ(rt_syscall(__NR_mprotect, (long)(p + 4 * PAGE), (long)PAGE, PROT_READ), 0);
	UCHECK_EQ(thp_kb_at(p + 4 * PAGE), 0);
	UCHECK_EQ(p[4 * PAGE], 7);
	UCHECK(killed_by(read_in_child(p + 5 * PAGE), 11));
	UCHECK_EQ(rt_syscall(__NR_mprotect, (long)p, (long)HPAGE, PROT_READ), 0);
	for (unsigned long i = 0; i < HPAGE; i += PAGE)
		UCHECK_EQ(p[i], (char)(i / PAGE + 3));
	UCHECK_EQ(h_munmap(base, 2 * HPAGE), 0);

	/* Unmapped while inaccessible: the page itself goes. */
	p = aligned_block(&base);
	p[0] = 1;
	UCHECK_EQ(thp_kb_at(p), 2048);
	UCHECK_EQ(rt_syscall(__NR_mprotect, (long)p, (long)HPAGE, PROT_NONE), 0);
	/* (A wrong frame here gives a bad-page report, which fails the run.) */
	UCHECK_EQ(h_munmap(base, 2 * HPAGE), 0);

	/* The huge zero page behind a read fault stays the shared zero page throughout. */
	p = aligned_block(&base);
	UCHECK_EQ(p[HPAGE - 1], 0);
	UCHECK_EQ(rt_syscall(__NR_mprotect, (long)p, (long)HPAGE, PROT_NONE), 0);
	UCHECK_EQ(mem_file_read(p + 9), forced == -EIO ? -EIO : 0);
	UCHECK_EQ(h_munmap(base, 2 * HPAGE), 0);
	p = aligned_block(&base);
	UCHECK_EQ(p[0], 0);
	p[1] = 2;
	UCHECK_EQ(p[0], 0);
	UCHECK_EQ(h_munmap(base, 2 * HPAGE), 0);
	UCHECK(write_text(THP_ENABLED, "never") > 0);
}
