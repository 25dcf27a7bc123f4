/*
 * Page-level advice and residency: MADV_REMOVE punching holes in shared memory, MADV_FREE
 * with lazily freed pages dropped by reclaim (and kept when written again or shared),
 * MADV_COLD and MADV_PAGEOUT, MADV_WILLNEED, mincore over anonymous and file mappings; and
 * pinning user pages: the caller's protection keys guard its own pins, while another
 * address space's view (process_vm_readv, /proc/PID/mem) is not bound by them.
 */
#include "../rt/rt.h"
#include "../rt/procfs.h"
#include <quarn/mman.h>

static const unsigned long PAGE = 4096;

static long sys_mmap(unsigned long addr, unsigned long len, long prot, long flags, long fd,
		     unsigned long off)
{
	return rt_syscall(__NR_mmap, (long)addr, (long)len, prot, flags, fd, (long)off);
}

static long madv(unsigned long addr, unsigned long len, long advice)
{
	return rt_syscall(__NR_madvise, (long)addr, (long)len, advice);
}

static long anon(unsigned long len)
{
	return sys_mmap(0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

static void fill(unsigned long base, unsigned long pages, unsigned char seed)
{
	for (unsigned long i = 0; i < pages; i++)
		memset((void *)(base + i * PAGE), seed + (int)i, PAGE);
}

/* Whether every byte of page i holds v. */
static bool page_is(unsigned long base, unsigned long i, unsigned char v)
{
	const unsigned char *p = (const unsigned char *)(base + i * PAGE);
	for (unsigned long j = 0; j < PAGE; j++)
		if (p[j] != v)
			return false;
	return true;
}

/* A value of /proc/vmstat, or -1. */
static long vmstat(const char *key)
{
	static char buf[16384];
	if (procfs_mount() || procfs_read("/proc/vmstat", buf, sizeof(buf)) <= 0)
		return -1;
	const char *v = procfs_field(buf, key);
	return v ? (long)procfs_num(v, nullptr) : -1;
}

static long memfd(const char *name, unsigned long size)
{
	long fd = rt_syscall(__NR_memfd_create, (long)name, 0);
	if (fd >= 0 && rt_syscall(__NR_ftruncate, fd, (long)size) != 0)
		return -1;
	return fd;
}

/* --- MADV_REMOVE ------------------------------------------------------------------------------ */

UCASE(madv, remove_punches_hole)
{
	long fd = memfd("madv_remove", 4 * PAGE);
	UCHECK(fd >= 0);
	long m = sys_mmap(0, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	UCHECK(m > 0);
	fill((unsigned long)m, 4, 0x10);
	UCHECK_EQ(madv((unsigned long)m + PAGE, 2 * PAGE, MADV_REMOVE), 0);
	/* The hole reads zero through the mapping and the file; the rest and the size stay. */
	UCHECK(page_is((unsigned long)m, 0, 0x10));
	UCHECK(page_is((unsigned long)m, 1, 0));
	UCHECK(page_is((unsigned long)m, 2, 0));
	UCHECK(page_is((unsigned long)m, 3, 0x13));
	static unsigned char buf[PAGE];
	UCHECK_EQ(rt_syscall(__NR_pread64, fd, (long)buf, (long)PAGE, (long)(2 * PAGE)), (long)PAGE);
	UCHECK(page_is((unsigned long)buf, 0, 0));
	struct stat st;
	UCHECK_EQ(rt_syscall(__NR_fstat, fd, (long)&st), 0);
	UCHECK_EQ((unsigned long)st.st_size, 4 * PAGE);
	/* Refusals: a private mapping of the file, a locked mapping, anonymous memory. */
	long priv = sys_mmap(0, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	UCHECK(priv > 0);
	UCHECK_EQ(madv((unsigned long)priv, PAGE, MADV_REMOVE), -EACCES);
	long ro = sys_mmap(0, PAGE, PROT_READ, MAP_SHARED, fd, 0);
	UCHECK(ro > 0);
	UCHECK_EQ(madv((unsigned long)ro, PAGE, MADV_REMOVE), -EACCES);
	UCHECK_EQ(rt_syscall(__NR_mlock, m, (long)PAGE), 0);
	UCHECK_EQ(madv((unsigned long)m, PAGE, MADV_REMOVE), -EINVAL);
	UCHECK(page_is((unsigned long)m, 0, 0x10));
	long a = anon(PAGE);
	UCHECK(a > 0);
	UCHECK_EQ(madv((unsigned long)a, PAGE, MADV_REMOVE), -EINVAL);
	rt_close((int)fd);
}

/* --- MADV_FREE -------------------------------------------------------------------------------- */

UCASE(madv, free_lazily)
{
	const unsigned long n = 8;
	long m = anon(n * PAGE);
	UCHECK(m > 0);
	fill((unsigned long)m, n, 0x40);
	long lazy0 = vmstat("pglazyfreed ");
	UCHECK_EQ(madv((unsigned long)m, n * PAGE, MADV_FREE), 0);
	/* Until reclaim comes, the old contents are still there. */
	for (unsigned long i = 0; i < n; i++)
		UCHECK(page_is((unsigned long)m, i, (unsigned char)(0x40 + i)));
	/* Written again, a page holds data: reclaim must keep it. */
	memset((void *)m, 0x77, PAGE);
	UCHECK_EQ(madv((unsigned long)m, n * PAGE, MADV_PAGEOUT), 0);
	UCHECK(page_is((unsigned long)m, 0, 0x77));
	for (unsigned long i = 1; i < n; i++)
		UCHECK(page_is((unsigned long)m, i, 0));
	long lazy1 = vmstat("pglazyfreed ");
	if (lazy0 >= 0)
		UCHECK(lazy1 - lazy0 >= (long)(n - 1));
	/* Pages dropped come back as fresh zero pages that hold what is written. */
	memset((void *)(m + 3 * PAGE), 0x33, PAGE);
	UCHECK(page_is((unsigned long)m, 3, 0x33));
	/* Refusals: locked memory and file mappings. */
	UCHECK_EQ(rt_syscall(__NR_mlock, m, (long)PAGE), 0);
	UCHECK_EQ(madv((unsigned long)m, PAGE, MADV_FREE), -EINVAL);
	long fd = memfd("madv_free", PAGE);
	UCHECK(fd >= 0);
	long f = sys_mmap(0, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	UCHECK(f > 0);
	UCHECK_EQ(madv((unsigned long)f, PAGE, MADV_FREE), -EINVAL);
	rt_close((int)fd);
}

/* Pages shared with a child after fork are left alone by free and pageout. */
UCASE(madv, free_spares_shared_pages)
{
	const unsigned long n = 4;
	long m = anon(n * PAGE);
	UCHECK(m > 0);
	fill((unsigned long)m, n, 0x50);
	int p[2];
	UCHECK_EQ(rt_syscall(__NR_pipe2, (long)p, 0), 0);
	long pid = rt_fork();
	if (pid == 0) {
		char c;
		rt_read(p[0], &c, 1);
		rt_exit(page_is((unsigned long)m, 1, 0x51) ? 0 : 1);
	}
	UCHECK_EQ(madv((unsigned long)m, n * PAGE, MADV_FREE), 0);
	UCHECK_EQ(madv((unsigned long)m, n * PAGE, MADV_PAGEOUT), 0);
	for (unsigned long i = 0; i < n; i++)
		UCHECK(page_is((unsigned long)m, i, (unsigned char)(0x50 + i)));
	UCHECK_EQ(rt_write(p[1], "x", 1), 1L);
	int status = -1;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(status, 0);
}

/* --- MADV_COLD, MADV_PAGEOUT, MADV_WILLNEED ------------------------------------------------- */

UCASE(madv, cold_pageout_willneed)
{
	const unsigned long n = 6;
	long m = anon(n * PAGE);
	UCHECK(m > 0);
	fill((unsigned long)m, n, 0x20);
	/* Anonymous pages have nowhere to go without swap: the advice succeeds, the data stays. */
	UCHECK_EQ(madv((unsigned long)m, n * PAGE, MADV_COLD), 0);
	UCHECK_EQ(madv((unsigned long)m, n * PAGE, MADV_PAGEOUT), 0);
	UCHECK_EQ(madv((unsigned long)m, n * PAGE, MADV_WILLNEED), 0);
	for (unsigned long i = 0; i < n; i++)
		UCHECK(page_is((unsigned long)m, i, (unsigned char)(0x20 + i)));
	unsigned char vec[6];
	UCHECK_EQ(rt_syscall(__NR_mincore, m, (long)(n * PAGE), (long)vec), 0);
	for (unsigned long i = 0; i < n; i++)
		UCHECK_EQ(vec[i], 1);

	/* Shared memory pages are unmapped by pageout but kept (dirty, no swap): they read back. */
	long fd = memfd("madv_pageout", 4 * PAGE);
	UCHECK(fd >= 0);
	long s = sys_mmap(0, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	UCHECK(s > 0);
	fill((unsigned long)s, 4, 0x60);
	UCHECK_EQ(madv((unsigned long)s, 4 * PAGE, MADV_PAGEOUT), 0);
	UCHECK_EQ(madv((unsigned long)s, 4 * PAGE, MADV_WILLNEED), 0);
	for (unsigned long i = 0; i < 4; i++)
		UCHECK(page_is((unsigned long)s, i, (unsigned char)(0x60 + i)));

	/* Locked memory is refused by cold and pageout and keeps its pages. */
	UCHECK_EQ(rt_syscall(__NR_mlock, m, (long)PAGE), 0);
	UCHECK_EQ(madv((unsigned long)m, PAGE, MADV_COLD), -EINVAL);
	UCHECK_EQ(madv((unsigned long)m, PAGE, MADV_PAGEOUT), -EINVAL);
	UCHECK(page_is((unsigned long)m, 0, 0x20));
	/* A hole in the range: the mapped parts are handled, the call says ENOMEM. */
	UCHECK_EQ(rt_syscall(__NR_munmap, s + PAGE, (long)PAGE), 0);
	UCHECK_EQ(madv((unsigned long)s, 4 * PAGE, MADV_COLD), -ENOMEM);
	rt_close((int)fd);
}

/* --- mincore ---------------------------------------------------------------------------------- */

UCASE(madv, mincore_paths)
{
	/* Anonymous: never-touched pages are not resident, touched ones are. */
	long m = anon(4 * PAGE);
	UCHECK(m > 0);
	*(volatile char *)(m + PAGE) = 1;
	unsigned char vec[8];
	UCHECK_EQ(rt_syscall(__NR_mincore, m, (long)(4 * PAGE), (long)vec), 0);
	UCHECK_EQ(vec[0], 0);
	UCHECK_EQ(vec[1], 1);
	UCHECK_EQ(vec[2], 0);
	/* A file: pages in its cache count though this mapping never touched them. */
	long fd = memfd("madv_mincore", 4 * PAGE);
	UCHECK(fd >= 0);
	static unsigned char buf[PAGE];
	memset(buf, 9, sizeof(buf));
	UCHECK_EQ(rt_syscall(__NR_pwrite64, fd, (long)buf, (long)PAGE, (long)(2 * PAGE)), (long)PAGE);
	long f = sys_mmap(0, 4 * PAGE, PROT_READ, MAP_SHARED, fd, 0);
	UCHECK(f > 0);
	UCHECK_EQ(rt_syscall(__NR_mincore, f, (long)(4 * PAGE), (long)vec), 0);
	UCHECK_EQ(vec[0], 0);
	UCHECK_EQ(vec[1], 0);
	UCHECK_EQ(vec[2], 1);
	UCHECK_EQ(vec[3], 0);
	/* A private mapping of the file over the same pages sees the same cache. */
	long pf = sys_mmap(0, 4 * PAGE, PROT_READ, MAP_PRIVATE, fd, 0);
	UCHECK(pf > 0);
	UCHECK_EQ(rt_syscall(__NR_mincore, pf, (long)(4 * PAGE), (long)vec), 0);
	UCHECK_EQ(vec[2], 1);
	UCHECK_EQ(vec[1], 0);
	/* A file the caller can neither write nor owns is reported all resident, unlooked at. */
	long rf = rt_open("/madv_mincore_ro", O_CREAT | O_RDWR | O_TRUNC, 0644);
	UCHECK(rf >= 0);
	UCHECK_EQ(rt_syscall(__NR_ftruncate, rf, (long)(4 * PAGE)), 0);
	UCHECK_EQ(rt_syscall(__NR_pwrite64, rf, (long)buf, (long)PAGE, (long)(2 * PAGE)), (long)PAGE);
	rt_close((int)rf);
	long pid = rt_fork();
	if (pid == 0) {
		unsigned char v[4] = { 9, 9, 9, 9 };
		if (rt_syscall(__NR_setuid, 1000) != 0)
			rt_exit(2);
		long fd2 = rt_open("/madv_mincore_ro", O_RDONLY);
		long r = fd2 < 0 ? 0 : sys_mmap(0, 4 * PAGE, PROT_READ, MAP_SHARED, fd2, 0);
		if (r <= 0 || rt_syscall(__NR_mincore, r, (long)(4 * PAGE), (long)v) != 0)
			rt_exit(3);
		rt_exit(v[0] == 1 && v[1] == 1 && v[2] == 1 && v[3] == 1 ? 0 : 4);
	}
	int status = -1;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(status, 0);
	long of = rt_open("/madv_mincore_ro", O_RDONLY);
	UCHECK(of >= 0);
	long om = sys_mmap(0, 4 * PAGE, PROT_READ, MAP_SHARED, of, 0);
	UCHECK(om > 0);
	UCHECK_EQ(rt_syscall(__NR_mincore, om, (long)(4 * PAGE), (long)vec), 0);
	UCHECK_EQ(vec[0], 0); /* the owner sees the truth */
	UCHECK_EQ(vec[2], 1);
	rt_close((int)of);
	rt_syscall(__NR_unlink, (long)"/madv_mincore_ro");
	/* Errors: unaligned start, a hole, a bad vector. */
	UCHECK_EQ(rt_syscall(__NR_mincore, f + 1, (long)PAGE, (long)vec), -EINVAL);
	UCHECK_EQ(rt_syscall(__NR_munmap, m + 3 * PAGE, (long)PAGE), 0);
	UCHECK_EQ(rt_syscall(__NR_mincore, m, (long)(4 * PAGE), (long)vec), -ENOMEM);
	UCHECK_EQ(rt_syscall(__NR_mincore, m, (long)PAGE, (long)0xffff800000000000UL), -EFAULT);
	rt_close((int)fd);
}

/* --- get_user_pages and protection keys -------------------------------------------------------- */

static bool cpu_has_ospke()
{
	unsigned int a = 7, b, c = 0, d;
	asm volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
	bool keys = c & (1u << 4);
	const char *want = rt_getenv("pkey_expect");
	if (want && want[0] == '1')
		UCHECK(keys);
	return keys;
}

static unsigned int rdpkru()
{
	unsigned int eax, edx;
	asm volatile(".byte 0x0f, 0x01, 0xee" : "=a"(eax), "=d"(edx) : "c"(0));
	return eax;
}

static void wrpkru(unsigned int v)
{
	asm volatile(".byte 0x0f, 0x01, 0xef" : : "a"(v), "c"(0), "d"(0) : "memory");
}

struct iovec_t {
	void *base;
	unsigned long len;
};

UCASE(gup, pkey_guards_own_pins)
{
	if (!cpu_has_ospke())
		return;
	long m = anon(2 * PAGE);
	UCHECK(m > 0);
	memset((void *)m, 0x5a, 2 * PAGE);
	long key = rt_syscall(__NR_pkey_alloc, 0, 0);
	UCHECK(key > 0);
	UCHECK_EQ(rt_syscall(__NR_pkey_mprotect, m, (long)PAGE, PROT_READ | PROT_WRITE, key), 0);
	int p[2];
	UCHECK_EQ(rt_syscall(__NR_pipe2, (long)p, 0), 0);
	static unsigned char buf[64];
	struct iovec_t local = { buf, sizeof(buf) };
	struct iovec_t remote = { (void *)m, sizeof(buf) };
	struct iovec_t open_page = { (void *)(m + PAGE), sizeof(buf) };
	long memfd = (procfs_mount() == 0) ? rt_open("/proc/self/mem", O_RDONLY) : -1;

	unsigned int pkru = rdpkru();
	unsigned int shift = (unsigned int)key * 2;
	struct {
		unsigned int rights; /* 1: access disabled, 2: write disabled */
		long vmsplice_read;  /* pinning the page for the pipe to read it */
	} rows[] = {
		{ 0, (long)sizeof(buf) },
		{ 2, (long)sizeof(buf) }, /* a read pin needs no write right */
		{ 1, -EFAULT },
	};
	for (auto &row : rows) {
		wrpkru((pkru & ~(3u << shift)) | (row.rights << shift));
		/* The task's own pin obeys its rights register; the page next door is open. */
		struct iovec_t iov = { (void *)m, sizeof(buf) };
		UCHECK_EQ(rt_syscall(__NR_vmsplice, p[1], (long)&iov, 1, 0), row.vmsplice_read);
		if (row.vmsplice_read > 0)
			UCHECK_EQ(rt_read(p[0], buf, sizeof(buf)), (long)sizeof(buf));
		UCHECK_EQ(rt_syscall(__NR_vmsplice, p[1], (long)&open_page, 1, 0), (long)sizeof(buf));
		UCHECK_EQ(rt_read(p[0], buf, sizeof(buf)), (long)sizeof(buf));
		/* Reached as another address space, the memory is not bound by the keys. */
		memset(buf, 0, sizeof(buf));
		UCHECK_EQ(rt_syscall(__NR_process_vm_readv, rt_getpid(), (long)&local, 1, (long)&remote, 1, 0),
			  (long)sizeof(buf));
		UCHECK_EQ(buf[0], 0x5a);
		if (memfd >= 0) {
			memset(buf, 0, sizeof(buf));
			UCHECK_EQ(rt_syscall(__NR_pread64, memfd, (long)buf, (long)sizeof(buf), m),
				  (long)sizeof(buf));
			UCHECK_EQ(buf[63], 0x5a);
		}
	}
	wrpkru(pkru & ~(3u << shift));
	/* The same key on the local buffer: copying into it is the task's own write and fails. */
	wrpkru((pkru & ~(3u << shift)) | (2u << shift));
	struct iovec_t into_key = { (void *)m, sizeof(buf) };
	struct iovec_t from_open = { (void *)(m + PAGE), sizeof(buf) };
	UCHECK_EQ(rt_syscall(__NR_process_vm_readv, rt_getpid(), (long)&into_key, 1, (long)&from_open, 1, 0),
		  -EFAULT);
	wrpkru(pkru & ~(3u << shift));
	if (memfd >= 0)
		rt_close((int)memfd);
}

static const char *find(const char *hay, const char *needle)
{
	size_t n = strlen(needle);
	for (const char *p = hay; *p; p++)
		if (!strncmp(p, needle, n))
			return p;
	return nullptr;
}

/* The smaps record carries each mapping's key when the processor has keys. */
UCASE(gup, smaps_protection_key)
{
	bool keys = cpu_has_ospke();
	UCHECK_EQ(procfs_mount(), 0);
	long m = anon(PAGE);
	UCHECK(m > 0);
	long key = keys ? rt_syscall(__NR_pkey_alloc, 0, 0) : 0;
	UCHECK(key >= 0);
	if (keys)
		UCHECK_EQ(rt_syscall(__NR_pkey_mprotect, m, (long)PAGE, PROT_READ | PROT_WRITE, key), 0);
	static char buf[65536];
	UCHECK(procfs_read("/proc/self/smaps", buf, sizeof(buf)) > 0);
	char head[32];
	rt_snprintf(head, sizeof(head), "%lx-", (unsigned long)m);
	const char *rec = find(buf, head);
	UCHECK(rec != nullptr);
	const char *line = find(rec, "ProtectionKey:  ");
	const char *next = find(rec + 1, "VmFlags: ");
	if (!keys) {
		UCHECK(line == nullptr);
		return;
	}
	UCHECK(line != nullptr && next != nullptr && line < next);
	char want[32];
	rt_snprintf(want, sizeof(want), "ProtectionKey:  %8ld\n", key);
	UCHECK_EQ(strncmp(line, want, strlen(want)), 0);
}
