/*
 * Huge pages of tmpfs and shared memory: the mount's "huge=" policy and the global
 * shmem_enabled switch decide whether 2 MiB pages back a file; such a page is mapped by one
 * entry, read and written through the file, split when a truncation or a hole ends inside it,
 * and counted in /proc/meminfo and /proc/vmstat.
 */
#include "../rt/rt.h"
#include <quarn/fcntl.h>
#include <quarn/stat.h>
#include <quarn/mman.h>
#include <quarn/falloc.h>
#include <quarn/ipc.h>
#include "../rt/procfs.h"
#include "../rt/sysfs.h"

static const unsigned long PAGE = 4096;
static const unsigned long HPAGE = 2UL << 20;
static const char *const SHMEM_ENABLED = "/sys/kernel/mm/transparent_hugepage/shmem_enabled";

static long s_read_text(const char *path, char *buf, unsigned long size)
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

static long s_write_text(const char *path, const char *s)
{
	long fd = rt_open(path, O_WRONLY);
	if (fd < 0)
		return fd;
	long r = rt_write((int)fd, s, strlen(s));
	rt_close((int)fd);
	return r;
}

/* The number after `key` in a "key value" file; -1 if absent. */
static long s_field(const char *path, const char *key)
{
	static char buf[16384];
	if (s_read_text(path, buf, sizeof(buf)) < 0)
		return -1;
	unsigned long kl = strlen(key);
	for (const char *p = buf; *p;) {
		if (!strncmp(p, key, kl)) {
			p += kl;
			while (*p == ' ')
				p++;
			long v = 0;
			while (*p >= '0' && *p <= '9')
				v = v * 10 + (*p++ - '0');
			return v;
		}
		while (*p && *p != '\n')
			p++;
		if (*p)
			p++;
	}
	return -1;
}

/* A /proc/meminfo field in kB, every CPU's pending differences folded in first. */
static long meminfo_kb(const char *key)
{
	UCHECK(s_write_text("/proc/sys/vm/stat_refresh", "1") > 0);
	return s_field("/proc/meminfo", key);
}
static long vmstat(const char *key) { return s_field("/proc/vmstat", key); }

static void setup()
{
	UCHECK_EQ(procfs_mount(), 0);
	UCHECK_EQ(sysfs_mount(), 0);
	UCHECK(s_write_text(SHMEM_ENABLED, "never") > 0);
}

/* A fresh tmpfs mounted with opts; its directory in dir. */
static void mount_tmpfs(char *dir, unsigned long len, const char *tag, const char *opts)
{
	rt_snprintf(dir, len, "/shthp_%s_%ld", tag, rt_getpid());
	UCHECK_EQ(rt_syscall(__NR_mkdirat, AT_FDCWD, (long)dir, 0755), 0);
	UCHECK_EQ(rt_syscall(__NR_mount, (long)"none", (long)dir, (long)"tmpfs", 0, (long)opts), 0);
}

static int create_in(const char *dir, const char *name)
{
	char p[128];
	rt_snprintf(p, sizeof(p), "%s/%s", dir, name);
	long fd = rt_syscall(__NR_openat, AT_FDCWD, (long)p, O_CREAT | O_RDWR | O_TRUNC, 0600);
	UCHECK(fd >= 0);
	return (int)fd;
}

static long s_pwrite(int fd, const void *b, unsigned long n, long off)
{
	return rt_syscall(__NR_pwrite64, fd, (long)b, (long)n, off);
}
static long s_pread(int fd, void *b, unsigned long n, long off)
{
	return rt_syscall(__NR_pread64, fd, (long)b, (long)n, off);
}
static char *s_mmap(void *hint, unsigned long len, int prot, int flags, long fd, long off = 0)
{
	long r = rt_syscall(__NR_mmap, (long)hint, (long)len, prot, flags, fd, off);
	UCHECK(r > 0);
	return (char *)r;
}
static long s_munmap(void *a, unsigned long len) { return rt_syscall(__NR_munmap, (long)a, (long)len); }
static long s_blocks(int fd)
{
	struct stat st;
	UCHECK_EQ(rt_syscall(__NR_fstat, fd, (long)&st), 0);
	return st.st_blocks;
}

/* The byte every page of the test files holds: its page number mixed. */
static char pat(unsigned long pg) { return (char)('A' + pg % 23); }

/* Fills `pages` pages from page `first` with pat() through write(). */
static void fill(int fd, unsigned long first, unsigned long pages)
{
	static char buf[4096];
	for (unsigned long i = first; i < first + pages; i++) {
		memset(buf, pat(i), sizeof(buf));
		UCHECK_EQ(s_pwrite(fd, buf, sizeof(buf), (long)(i * PAGE)), (long)sizeof(buf));
	}
}

/* Whether page pg of the file reads back as `want` in every byte. */
static bool page_reads(int fd, unsigned long pg, char want)
{
	static char buf[4096];
	if (s_pread(fd, buf, sizeof(buf), (long)(pg * PAGE)) != (long)sizeof(buf))
		return false;
	for (unsigned long i = 0; i < sizeof(buf); i++)
		if (buf[i] != want)
			return false;
	return true;
}

/*
 * On a huge=always mount a 4 MiB file is two huge pages: written through write(), read
 * through read() and a shared mapping placed on a 2 MiB boundary, which maps each with one
 * entry (ShmemPmdMapped); a store through the mapping is seen by read(); unmapping and
 * unlinking give every counter back.
 */
UCASE(shmem_huge, always_mount_maps_whole_pages)
{
	setup();
	char dir[64];
	mount_tmpfs(dir, sizeof(dir), "always", "huge=always");
	long alloc0 = vmstat("thp_file_alloc"), mapped0 = vmstat("thp_file_mapped");
	long huge0 = meminfo_kb("ShmemHugePages:"), pmd0 = meminfo_kb("ShmemPmdMapped:");
	int fd = create_in(dir, "f");
	fill(fd, 0, 2 * HPAGE / PAGE);
	UCHECK_EQ(vmstat("thp_file_alloc") - alloc0, 2);
	UCHECK_EQ(meminfo_kb("ShmemHugePages:") - huge0, 4096);
	UCHECK_EQ(s_blocks(fd), (long)(2 * HPAGE / 512));
	for (unsigned long pg = 0; pg < 2 * HPAGE / PAGE; pg += 97)
		UCHECK(page_reads(fd, pg, pat(pg)));

	char *m = s_mmap(nullptr, 2 * HPAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
	UCHECK_EQ((unsigned long)m & (HPAGE - 1), 0UL);
	for (unsigned long pg = 0; pg < 2 * HPAGE / PAGE; pg += 31)
		UCHECK_EQ(m[pg * PAGE + 7], pat(pg));
	m[HPAGE + 5 * PAGE] = 'z';
	UCHECK_EQ(vmstat("thp_file_mapped") - mapped0, 2);
	UCHECK_EQ(meminfo_kb("ShmemPmdMapped:") - pmd0, 4096);
	char c = 0;
	UCHECK_EQ(s_pread(fd, &c, 1, (long)(HPAGE + 5 * PAGE)), 1);
	UCHECK_EQ(c, 'z');
	/* A write through the file shows in the mapping. */
	UCHECK_EQ(s_pwrite(fd, "y", 1, 3 * PAGE + 1), 1);
	UCHECK_EQ(m[3 * PAGE + 1], 'y');

	UCHECK_EQ(s_munmap(m, 2 * HPAGE), 0);
	UCHECK_EQ(meminfo_kb("ShmemPmdMapped:"), pmd0);
	rt_close(fd);
	char p[128];
	rt_snprintf(p, sizeof(p), "%s/f", dir);
	UCHECK_EQ(rt_syscall(__NR_unlinkat, AT_FDCWD, (long)p, 0), 0);
	UCHECK_EQ(meminfo_kb("ShmemHugePages:"), huge0);
	UCHECK_EQ(rt_syscall(__NR_umount2, (long)dir, 0), 0);
}

/*
 * Which policy gives huge pages to what: a table of mount option, global switch, whether the
 * file is sized first, and whether the page comes from an advised mapping.
 */
UCASE(shmem_huge, policy_table)
{
	setup();
	static const struct {
		const char *opts;
		const char *global;
		bool sized;   /* ftruncate to 2 MiB before the first write */
		bool advised; /* the page is first touched through a MADV_HUGEPAGE mapping */
		long huge;    /* huge pages expected */
	} rows[] = {
		{ "huge=never", "never", true, true, 0 },
		{ "huge=always", "never", false, false, 1 },
		{ "huge=within_size", "never", false, false, 0 },
		{ "huge=within_size", "never", true, false, 1 },
		{ "huge=advise", "never", true, false, 0 },
		{ "huge=advise", "never", true, true, 1 },
		{ "huge=always", "deny", true, true, 0 },
		{ "huge=never", "force", false, false, 1 },
	};
	for (unsigned long i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		char dir[64], tag[16];
		rt_snprintf(tag, sizeof(tag), "pol%lu", i);
		mount_tmpfs(dir, sizeof(dir), tag, rows[i].opts);
		UCHECK(s_write_text(SHMEM_ENABLED, rows[i].global) > 0);
		int fd = create_in(dir, "f");
		long before = vmstat("thp_file_alloc");
		if (rows[i].sized)
			UCHECK_EQ(rt_syscall(__NR_ftruncate, fd, (long)HPAGE), 0);
		if (rows[i].advised) {
			char *m = s_mmap(nullptr, HPAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
			UCHECK_EQ(rt_syscall(__NR_madvise, (long)m, (long)HPAGE, 14 /* MADV_HUGEPAGE */), 0);
			m[0] = 1;
			UCHECK_EQ(s_munmap(m, HPAGE), 0);
		} else {
			UCHECK_EQ(s_pwrite(fd, "x", 1, 0), 1);
		}
		long got = vmstat("thp_file_alloc") - before;
		if (got != rows[i].huge)
			rt_printf("row %lu (%s, global %s): %ld huge pages\n", i, rows[i].opts, rows[i].global, got);
		UCHECK_EQ(got, rows[i].huge);
		rt_close(fd);
		UCHECK(s_write_text(SHMEM_ENABLED, "never") > 0);
		UCHECK_EQ(rt_syscall(__NR_umount2, (long)dir, 0), 0);
	}
}

/*
 * A hole punched inside a huge page splits it: the hole reads zero (in the file and in a
 * shared mapping), everything around keeps its data, and its blocks are given back. A hole
 * covering a whole huge page removes it whole; a truncation ending inside one splits it and
 * gives back what lies past the new end.
 */
UCASE(shmem_huge, punch_and_truncate_split)
{
	setup();
	char dir[64];
	mount_tmpfs(dir, sizeof(dir), "punch", "huge=always");
	long huge0 = meminfo_kb("ShmemHugePages:");
	int fd = create_in(dir, "f");
	const unsigned long pages = 2 * HPAGE / PAGE;
	fill(fd, 0, pages);
	UCHECK_EQ(meminfo_kb("ShmemHugePages:") - huge0, 4096);
	char *m = s_mmap(nullptr, 2 * HPAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
	UCHECK_EQ(m[10 * PAGE], pat(10));

	UCHECK_EQ(rt_syscall(__NR_fallocate, fd, FALLOC_KEEP_SIZE | FALLOC_PUNCH_HOLE, (long)(10 * PAGE),
			     (long)(2 * PAGE)), 0);
	UCHECK_EQ(meminfo_kb("ShmemHugePages:") - huge0, 2048);
	UCHECK_EQ(s_blocks(fd), (long)((pages - 2) * 8));
	UCHECK(page_reads(fd, 10, 0));
	UCHECK(page_reads(fd, 11, 0));
	UCHECK_EQ(m[10 * PAGE + 3], 0);
	for (unsigned long pg = 0; pg < pages; pg++)
		if (pg != 10 && pg != 11)
			UCHECK_EQ(m[pg * PAGE], pat(pg));
	m[10 * PAGE] = 'q';
	UCHECK(!page_reads(fd, 10, 0));

	/* The whole second huge page. */
	UCHECK_EQ(rt_syscall(__NR_fallocate, fd, FALLOC_KEEP_SIZE | FALLOC_PUNCH_HOLE, (long)HPAGE, (long)HPAGE), 0);
	UCHECK_EQ(meminfo_kb("ShmemHugePages:"), huge0);
	UCHECK_EQ(s_blocks(fd), (long)((pages / 2 - 1) * 8));
	UCHECK(page_reads(fd, HPAGE / PAGE + 7, 0));
	UCHECK_EQ(s_munmap(m, 2 * HPAGE), 0);

	/* A fresh huge page cut to one page and a bit: the rest leaves at once. */
	int g = create_in(dir, "g");
	fill(g, 0, HPAGE / PAGE);
	UCHECK_EQ(meminfo_kb("ShmemHugePages:") - huge0, 2048);
	UCHECK_EQ(rt_syscall(__NR_ftruncate, g, (long)(PAGE + 100)), 0);
	UCHECK_EQ(meminfo_kb("ShmemHugePages:"), huge0);
	UCHECK_EQ(s_blocks(g), 2L * 8);
	UCHECK(page_reads(g, 0, pat(0)));
	char tail[100];
	UCHECK_EQ(s_pread(g, tail, 100, (long)PAGE), 100);
	for (char t : tail)
		UCHECK_EQ(t, pat(1));
	rt_close(g);
	rt_close(fd);
	UCHECK_EQ(rt_syscall(__NR_umount2, (long)dir, 0), 0);
}

/*
 * A private mapping of a huge page reads the file's data and copies on write without
 * touching the file; a child after fork sees the file, and a shared mapping's store is seen by
 * another process through the same huge page.
 */
UCASE(shmem_huge, private_copy_and_fork)
{
	setup();
	char dir[64];
	mount_tmpfs(dir, sizeof(dir), "priv", "huge=always");
	int fd = create_in(dir, "f");
	fill(fd, 0, HPAGE / PAGE);
	char *pm = s_mmap(nullptr, HPAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd);
	char *sm = s_mmap(nullptr, HPAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
	UCHECK_EQ(pm[9 * PAGE], pat(9));
	pm[9 * PAGE] = '!';
	UCHECK_EQ(pm[9 * PAGE], '!');
	UCHECK(page_reads(fd, 9, pat(9)));
	UCHECK_EQ(sm[9 * PAGE], pat(9));
	UCHECK_EQ(pm[100 * PAGE], pat(100));

	long pid = rt_fork();
	if (pid == 0) {
		if (sm[200 * PAGE] != pat(200) || pm[9 * PAGE] != '!')
			rt_exit(2);
		sm[200 * PAGE] = '#';
		rt_exit(0);
	}
	UCHECK(pid > 0);
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(status, 0);
	UCHECK_EQ(sm[200 * PAGE], '#');
	char c = 0;
	UCHECK_EQ(s_pread(fd, &c, 1, (long)(200 * PAGE)), 1);
	UCHECK_EQ(c, '#');
	UCHECK_EQ(s_munmap(pm, HPAGE), 0);
	UCHECK_EQ(s_munmap(sm, HPAGE), 0);
	rt_close(fd);
	UCHECK_EQ(rt_syscall(__NR_umount2, (long)dir, 0), 0);
}

/*
 * With shmem_enabled at "always" the internal mount backs shared anonymous memory and System V
 * segments with huge pages; a child's store is seen by the parent.
 */
UCASE(shmem_huge, shared_anonymous_and_sysv)
{
	setup();
	UCHECK(s_write_text(SHMEM_ENABLED, "always") > 0);
	long huge0 = meminfo_kb("ShmemHugePages:");
	char *m = s_mmap(nullptr, 2 * HPAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1);
	UCHECK_EQ((unsigned long)m & (HPAGE - 1), 0UL);
	m[0] = 1;
	m[HPAGE + 1] = 2;
	UCHECK_EQ(meminfo_kb("ShmemHugePages:") - huge0, 4096);
	long pid = rt_fork();
	if (pid == 0) {
		m[HPAGE + 3 * PAGE] = 'k';
		rt_exit(m[0] == 1 ? 0 : 2);
	}
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(status, 0);
	UCHECK_EQ(m[HPAGE + 3 * PAGE], 'k');
	UCHECK_EQ(s_munmap(m, 2 * HPAGE), 0);
	UCHECK_EQ(meminfo_kb("ShmemHugePages:"), huge0);

	long id = rt_syscall(__NR_shmget, IPC_PRIVATE, (long)HPAGE, IPC_CREAT | 0600);
	UCHECK(id >= 0);
	long a = rt_syscall(__NR_shmat, id, 0, 0);
	UCHECK(a > 0);
	((char *)a)[5] = 's';
	UCHECK_EQ(meminfo_kb("ShmemHugePages:") - huge0, 2048);
	UCHECK_EQ(rt_syscall(__NR_shmdt, a), 0);
	UCHECK_EQ(rt_syscall(__NR_shmctl, id, IPC_RMID, 0), 0);
	UCHECK_EQ(meminfo_kb("ShmemHugePages:"), huge0);
	UCHECK(s_write_text(SHMEM_ENABLED, "never") > 0);
}

static const char *const KHP_DIR = "/sys/kernel/mm/transparent_hugepage/khugepaged/";
static long khp_number(const char *file)
{
	char path[128], buf[64];
	rt_snprintf(path, sizeof(path), "%s%s", KHP_DIR, file);
	if (s_read_text(path, buf, sizeof(buf)) < 0)
		return -1;
	long v = 0;
	for (const char *p = buf; *p >= '0' && *p <= '9'; p++)
		v = v * 10 + (*p - '0');
	return v;
}
static void khp_sleep(const char *ms)
{
	char path[128];
	rt_snprintf(path, sizeof(path), "%sscan_sleep_millisecs", KHP_DIR);
	UCHECK(s_write_text(path, ms) > 0);
}

/*
 * khugepaged gathers the small cached pages of an advised shmem mapping into one huge page:
 * the file's data (a missing page reads zero) survives, the huge page replaces the small ones
 * in the file, and the next touch maps it whole.
 */
UCASE_T(khugepaged_file, collapses_small_pages, 60)
{
	setup();
	UCHECK(s_write_text("/sys/kernel/mm/transparent_hugepage/enabled", "madvise") > 0);
	char dir[64];
	mount_tmpfs(dir, sizeof(dir), "khp", "huge=advise");
	int fd = create_in(dir, "f");
	const unsigned long pages = HPAGE / PAGE;
	fill(fd, 0, pages);
	/* One page missing: it is filled with zeros by the collapse. */
	UCHECK_EQ(rt_syscall(__NR_fallocate, fd, FALLOC_KEEP_SIZE | FALLOC_PUNCH_HOLE, (long)(7 * PAGE), (long)PAGE), 0);
	long huge0 = meminfo_kb("ShmemHugePages:");
	long collapsed = khp_number("pages_collapsed");
	char *m = s_mmap(nullptr, HPAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
	UCHECK_EQ((unsigned long)m & (HPAGE - 1), 0UL);
	UCHECK_EQ(m[3 * PAGE], pat(3));
	UCHECK_EQ(rt_syscall(__NR_madvise, (long)m, (long)HPAGE, 14 /* MADV_HUGEPAGE */), 0);
	khp_sleep("10");
	/* The case's own time limit bounds a kernel that never collapses. */
	while (meminfo_kb("ShmemHugePages:") == huge0)
		rt_syscall(__NR_sched_yield);
	khp_sleep("10000");
	UCHECK_EQ(meminfo_kb("ShmemHugePages:") - huge0, 2048);
	UCHECK(khp_number("pages_collapsed") > collapsed);
	UCHECK_EQ(s_blocks(fd), (long)(pages * 8));
	for (unsigned long pg = 0; pg < pages; pg++)
		UCHECK(page_reads(fd, pg, pg == 7 ? 0 : pat(pg)));
	long pmd0 = meminfo_kb("ShmemPmdMapped:");
	UCHECK_EQ(m[5 * PAGE], pat(5));
	UCHECK_EQ(meminfo_kb("ShmemPmdMapped:") - pmd0, 2048);
	m[7 * PAGE] = 'n';
	char c = 0;
	UCHECK_EQ(s_pread(fd, &c, 1, (long)(7 * PAGE)), 1);
	UCHECK_EQ(c, 'n');
	UCHECK_EQ(s_munmap(m, HPAGE), 0);
	rt_close(fd);
	UCHECK(s_write_text("/sys/kernel/mm/transparent_hugepage/enabled", "never") > 0);
	UCHECK_EQ(rt_syscall(__NR_umount2, (long)dir, 0), 0);
}


/* A 2 MiB-aligned free address: a 4 MiB reservation given back, rounded up. */
static char *aligned_hole()
{
	char *r = s_mmap(nullptr, 2 * HPAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
	UCHECK_EQ(s_munmap(r, 2 * HPAGE), 0);
	return (char *)(((unsigned long)r + HPAGE - 1) & ~(HPAGE - 1));
}

static char *s_mremap_fixed(char *old, unsigned long len, char *to)
{
	return (char *)rt_syscall(__NR_mremap, (long)old, (long)len, (long)len, MREMAP_MAYMOVE | MREMAP_FIXED, (long)to);
}

/*
 * mremap of whole 2 MiB blocks moves their huge entries as they are (nothing split, still
 * counted as mapped huge), for an anonymous huge page and for a shmem one; a move of part of a
 * block splits the entry and keeps the data.
 */
UCASE(vm_huge_move, mremap_moves_whole_entries)
{
	setup();
	UCHECK(s_write_text("/sys/kernel/mm/transparent_hugepage/enabled", "always") > 0);
	char *raw = s_mmap(nullptr, 2 * HPAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
	char *p = (char *)(((unsigned long)raw + HPAGE - 1) & ~(HPAGE - 1));
	for (unsigned long i = 0; i < HPAGE; i += PAGE)
		p[i] = pat(i / PAGE);
	UCHECK_EQ(procfs_smaps_kb(p, "AnonHugePages:"), 2048);
	long splits = vmstat("thp_split_pmd");
	char *to = aligned_hole();
	UCHECK_EQ(s_mremap_fixed(p, HPAGE, to), to);
	UCHECK_EQ(vmstat("thp_split_pmd"), splits);
	UCHECK_EQ(procfs_smaps_kb(to, "AnonHugePages:"), 2048);
	for (unsigned long i = 0; i < HPAGE; i += PAGE)
		UCHECK_EQ(to[i], pat(i / PAGE));
	to[3] = 'w';
	UCHECK_EQ(to[3], 'w');
	/* Half a block: the entry is split, the data stays. */
	char *half = aligned_hole();
	UCHECK_EQ(s_mremap_fixed(to, HPAGE / 2, half), half);
	UCHECK(vmstat("thp_split_pmd") > splits);
	UCHECK_EQ(half[3], 'w');
	UCHECK_EQ(half[PAGE], pat(1));
	UCHECK_EQ(to[HPAGE / 2], pat(HPAGE / 2 / PAGE));
	UCHECK_EQ(s_munmap(half, HPAGE / 2), 0);
	UCHECK_EQ(s_munmap(to + HPAGE / 2, HPAGE / 2), 0);
	UCHECK(s_write_text("/sys/kernel/mm/transparent_hugepage/enabled", "never") > 0);

	char dir[64];
	mount_tmpfs(dir, sizeof(dir), "mv", "huge=always");
	int fd = create_in(dir, "f");
	fill(fd, 0, HPAGE / PAGE);
	char *m = s_mmap(nullptr, HPAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
	UCHECK_EQ(m[PAGE], pat(1));
	long pmd0 = meminfo_kb("ShmemPmdMapped:");
	splits = vmstat("thp_split_pmd");
	to = aligned_hole();
	UCHECK_EQ(s_mremap_fixed(m, HPAGE, to), to);
	UCHECK_EQ(vmstat("thp_split_pmd"), splits);
	UCHECK_EQ(meminfo_kb("ShmemPmdMapped:"), pmd0);
	UCHECK_EQ(to[9 * PAGE], pat(9));
	to[9 * PAGE] = '*';
	char c = 0;
	UCHECK_EQ(s_pread(fd, &c, 1, (long)(9 * PAGE)), 1);
	UCHECK_EQ(c, '*');
	UCHECK_EQ(s_munmap(to, HPAGE), 0);
	rt_close(fd);
	UCHECK_EQ(rt_syscall(__NR_umount2, (long)dir, 0), 0);
}
