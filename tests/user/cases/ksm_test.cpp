/*
 * Same-page merging: the control files under /sys/kernel/mm/ksm with their refusals, merging
 * of identical pages of a MADV_MERGEABLE region once "run" is 1 (checked through the page
 * frames in /proc/self/pagemap and the counters), a write giving the writer its own copy,
 * and MADV_UNMERGEABLE and run=2 undoing the merge.
 */
#include "../rt/rt.h"
#include "../rt/sysfs.h"
#include "../rt/procfs.h"
#include <quarn/mman.h>

static const unsigned long PAGE = 4096;
#define KSM "/sys/kernel/mm/ksm/"

/* KSM followed by name. */
static void ksm_path(char *path, const char *name)
{
	size_t k = strlen(KSM), n = strlen(name);
	memcpy(path, KSM, k);
	memcpy(path + k, name, n + 1);
}

static unsigned long ksm_value(const char *name)
{
	char path[96], buf[32];
	ksm_path(path, name);
	UCHECK(sysfs_read(path, buf, sizeof(buf)) > 0);
	unsigned long v = 0;
	for (char *p = buf; *p >= '0' && *p <= '9'; p++)
		v = v * 10 + (unsigned long)(*p - '0');
	return v;
}
static long ksm_write(const char *name, const char *value)
{
	char path[96];
	ksm_path(path, name);
	return sysfs_write_str(path, value);
}

/* The page frame behind a present page, from the page map. */
static unsigned long pfn_of(unsigned long addr)
{
	long fd = rt_open("/proc/self/pagemap", O_RDONLY);
	UCHECK(fd >= 0);
	unsigned long entry = 0;
	UCHECK_EQ(rt_syscall(__NR_pread64, fd, (long)&entry, 8, (long)(addr / PAGE * 8)), 8);
	rt_close((int)fd);
	UCHECK(entry >> 63); /* present */
	return entry & ((1ul << 55) - 1);
}

UCASE(ksm, controls)
{
	UCHECK_EQ(sysfs_mount(), 0);
	UCHECK_EQ(ksm_value("run"), 0); /* nothing is merged until asked */
	struct {
		const char *file, *value;
		long ret;
	} rows[] = {
		{ "run", "3", -EINVAL },
		{ "run", "x", -EINVAL },
		{ "max_page_sharing", "1", -EINVAL },
		{ "max_page_sharing", "256", 3 },     /* the current value */
		{ "merge_across_nodes", "2", -EINVAL },
		{ "merge_across_nodes", "1", 1 },     /* the current value */
		{ "pages_to_scan", "-1", -EINVAL },
		{ "use_zero_pages", "maybe", -EINVAL },
		{ "sleep_millisecs", "20", 2 },
	};
	for (auto &r : rows)
		UCHECK_EQ(ksm_write(r.file, r.value), r.ret);
	const char *files[] = { "pages_shared", "pages_sharing", "pages_unshared", "pages_volatile",
				"full_scans", "stable_node_chains", "stable_node_dups",
				"stable_node_chains_prune_millisecs", "use_zero_pages" };
	for (const char *f : files) {
		char path[96], buf[32];
		ksm_path(path, f);
		long n = sysfs_read(path, buf, sizeof(buf));
		UCHECK(n >= 2 && buf[n - 1] == '\n' && buf[0] != '-');
	}
}

/* Waits until ksmd has completed two more full passes over the registered memory. */
static void wait_two_scans()
{
	unsigned long start = ksm_value("full_scans");
	while (ksm_value("full_scans") < start + 2) {
		struct {
			long s, ns;
		} ts = { 0, 5000000 };
		rt_syscall(__NR_nanosleep, (long)&ts, 0);
	}
}

UCASE_T(ksm, merge_identical_pages_and_unmerge_on_write, 60)
{
	UCHECK_EQ(sysfs_mount(), 0);
	UCHECK_EQ(procfs_mount(), 0);
	const int n = 16;
	long a = rt_syscall(__NR_mmap, 0, (long)(n * PAGE), PROT_READ | PROT_WRITE,
			    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UCHECK(a > 0);
	unsigned char *p = (unsigned char *)a;
	/* Pages 0-7 alike ('A'), 8-11 alike ('B'), 12-15 each different. */
	for (int i = 0; i < n; i++) {
		unsigned char c = i < 8 ? 'A' : i < 12 ? 'B' : (unsigned char)('a' + i);
		for (unsigned long k = 0; k < PAGE; k++)
			p[i * PAGE + k] = (unsigned char)(c + (k % 3));
	}
	UCHECK_EQ(rt_syscall(__NR_madvise, a, (long)(n * PAGE), MADV_MERGEABLE), 0);
	UCHECK_EQ(ksm_write("pages_to_scan", "1000"), 4);
	UCHECK_EQ(ksm_write("sleep_millisecs", "10"), 2);
	UCHECK_EQ(ksm_write("run", "1"), 1);
	wait_two_scans();

	unsigned long a_pfn = pfn_of(a), b_pfn = pfn_of(a + 8 * PAGE);
	UCHECK(a_pfn != b_pfn);
	for (int i = 0; i < n; i++) {
		unsigned long pfn = pfn_of(a + (unsigned long)i * PAGE);
		if (i < 8)
			UCHECK_EQ(pfn, a_pfn);
		else if (i < 12)
			UCHECK_EQ(pfn, b_pfn);
		else
			UCHECK(pfn != a_pfn && pfn != b_pfn);
	}
	UCHECK(ksm_value("pages_shared") >= 2);
	UCHECK(ksm_value("pages_sharing") >= 10);
	/* A merged value is refused while pages are shared. */
	UCHECK_EQ(ksm_write("max_page_sharing", "100"), -EBUSY);

	/* A write gives the writer its own copy; the others keep the merged page and contents. */
	p[3 * PAGE + 10] = 'z';
	UCHECK(pfn_of(a + 3 * PAGE) != a_pfn);
	UCHECK_EQ(pfn_of(a + 4 * PAGE), a_pfn);
	UCHECK_EQ(p[4 * PAGE + 10], (unsigned char)('A' + 1));
	UCHECK_EQ(p[3 * PAGE + 10], 'z');
	UCHECK_EQ(p[3 * PAGE + 11], (unsigned char)('A' + 2));

	/* Unmergeable advice gives every page of the range a private copy. */
	UCHECK_EQ(rt_syscall(__NR_madvise, a + 8 * PAGE, (long)(4 * PAGE), MADV_UNMERGEABLE), 0);
	for (int i = 8; i < 12; i++)
		UCHECK(pfn_of(a + (unsigned long)i * PAGE) != b_pfn);
	UCHECK_EQ(p[9 * PAGE + 1], (unsigned char)('B' + 1));

	/* run=2 unmerges everything and stops. */
	UCHECK_EQ(ksm_write("run", "2"), 1);
	for (int i = 0; i < 8; i++)
		UCHECK(pfn_of(a + (unsigned long)i * PAGE) != a_pfn);
	UCHECK_EQ(ksm_value("pages_shared"), 0);
	UCHECK_EQ(ksm_value("run"), 2);
	UCHECK_EQ(ksm_write("run", "0"), 1);
	UCHECK_EQ(p[5 * PAGE + 2], (unsigned char)('A' + 2));
}

/*
 * With max_page_sharing 2, six identical pages make three merged pages of two mappings each:
 * one chain of three duplicates. A write still breaks one mapping; run=2 dissolves the chain.
 */
UCASE_T(ksm, chains_when_sharing_is_capped, 60)
{
	UCHECK_EQ(sysfs_mount(), 0);
	UCHECK_EQ(procfs_mount(), 0);
	UCHECK_EQ(ksm_value("stable_node_chains"), 0);
	UCHECK_EQ(ksm_write("max_page_sharing", "2"), 1);
	const int n = 6;
	long a = rt_syscall(__NR_mmap, 0, (long)(n * PAGE), PROT_READ | PROT_WRITE,
			    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UCHECK(a > 0);
	unsigned char *p = (unsigned char *)a;
	for (int i = 0; i < n; i++)
		for (unsigned long k = 0; k < PAGE; k++)
			p[i * PAGE + k] = (unsigned char)('Q' + (k % 7));
	UCHECK_EQ(rt_syscall(__NR_madvise, a, (long)(n * PAGE), MADV_MERGEABLE), 0);
	UCHECK_EQ(ksm_write("pages_to_scan", "1000"), 4);
	UCHECK_EQ(ksm_write("sleep_millisecs", "10"), 2);
	UCHECK_EQ(ksm_write("run", "1"), 1);
	/* Two passes fill the first pair; each further pair needs its own partner. */
	while (ksm_value("stable_node_dups") < 3)
		wait_two_scans();

	UCHECK_EQ(ksm_value("stable_node_chains"), 1);
	UCHECK_EQ(ksm_value("pages_shared"), 3);
	UCHECK_EQ(ksm_value("pages_sharing"), 3);
	/* Each frame is mapped exactly twice. */
	unsigned long pfn[n];
	for (int i = 0; i < n; i++)
		pfn[i] = pfn_of(a + (unsigned long)i * PAGE);
	for (int i = 0; i < n; i++) {
		int same = 0;
		for (int j = 0; j < n; j++)
			same += pfn[j] == pfn[i];
		UCHECK_EQ(same, 2);
	}
	UCHECK_EQ(ksm_write("max_page_sharing", "3"), -EBUSY);

	p[0] = 'w';
	UCHECK(pfn_of(a) != pfn[0]);
	UCHECK_EQ(p[1], (unsigned char)('Q' + 1));
	UCHECK_EQ(p[PAGE], (unsigned char)'Q');

	UCHECK_EQ(ksm_write("run", "2"), 1);
	UCHECK_EQ(ksm_value("stable_node_chains"), 0);
	UCHECK_EQ(ksm_value("stable_node_dups"), 0);
	UCHECK_EQ(ksm_value("pages_shared"), 0);
	UCHECK_EQ(ksm_write("run", "0"), 1);
	UCHECK_EQ(ksm_write("max_page_sharing", "256"), 3);
	UCHECK_EQ(p[5 * PAGE + 3], (unsigned char)('Q' + 3));
}

/* --- nodes and migration --------------------------------------------------------------------- */

#include <quarn/mempolicy.h>

static const unsigned long MAXNODE = 1025;

static bool ksm_two_nodes()
{
	unsigned long mask[16] = {};
	int mode = -1;
	UCHECK_EQ(rt_syscall(__NR_get_mempolicy, (long)&mode, (long)mask, (long)MAXNODE, 0,
			     MPOL_GET_MEMS_ALLOWED), 0);
	return (mask[0] & 3) == 3;
}

/* The node of the page at addr, from move_pages' status. */
static int node_of(unsigned long addr)
{
	void *pages[1] = { (void *)addr };
	int status = -1000;
	UCHECK_EQ(rt_syscall(__NR_move_pages, 0, 1, (long)pages, 0, (long)&status, 0), 0);
	return status;
}

/* Moves the page at addr to node (also when other mappings share it); the resulting status. */
static int move_to(unsigned long addr, int node)
{
	void *pages[1] = { (void *)addr };
	int nodes[1] = { node }, status = -1000;
	UCHECK_EQ(rt_syscall(__NR_move_pages, 0, 1, (long)pages, (long)nodes, (long)&status,
			     MBIND_MOVE_ALL), 0);
	return status;
}

/*
 * Four identical pages, two on each node. With merge_across_nodes 0 each node merges its own
 * pair; with 1 all four share one page. The setting only changes while nothing is shared. A
 * KSM page moved to the other node stays shared by its mappings, and with per-node trees
 * joins that node's tree beside the KSM page already there (a chain of two).
 */
UCASE_T(ksm, per_node_trees_and_migration, 90)
{
	UCHECK_EQ(sysfs_mount(), 0);
	UCHECK_EQ(procfs_mount(), 0);
	if (!ksm_two_nodes()) {
		/* One node: per-node trees are a single tree; the switch still works. */
		UCHECK_EQ(ksm_write("merge_across_nodes", "0"), 1);
		UCHECK_EQ(ksm_write("merge_across_nodes", "1"), 1);
		return;
	}
	const int n = 4;
	long a = rt_syscall(__NR_mmap, 0, (long)(n * PAGE), PROT_READ | PROT_WRITE,
			    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UCHECK(a > 0);
	unsigned char *p = (unsigned char *)a;
	for (int i = 0; i < n; i++) {
		unsigned long mask[16] = { i < 2 ? 1ul : 2ul };
		UCHECK_EQ(rt_syscall(__NR_mbind, a + (long)(i * PAGE), (long)PAGE, MPOL_BIND, (long)mask,
				     (long)MAXNODE, 0), 0);
	}
	for (int i = 0; i < n; i++)
		for (unsigned long k = 0; k < PAGE; k++)
			p[i * PAGE + k] = (unsigned char)('N' + (k % 5));
	for (int i = 0; i < n; i++)
		UCHECK_EQ(node_of(a + (unsigned long)i * PAGE), i < 2 ? 0 : 1);
	UCHECK_EQ(rt_syscall(__NR_madvise, a, (long)(n * PAGE), MADV_MERGEABLE), 0);

	UCHECK_EQ(ksm_write("merge_across_nodes", "0"), 1);
	UCHECK_EQ(ksm_value("merge_across_nodes"), 0);
	UCHECK_EQ(ksm_write("pages_to_scan", "1000"), 4);
	UCHECK_EQ(ksm_write("sleep_millisecs", "10"), 2);
	UCHECK_EQ(ksm_write("run", "1"), 1);
	while (ksm_value("pages_shared") < 2)
		wait_two_scans();
	unsigned long pfn0 = pfn_of(a), pfn2 = pfn_of(a + 2 * PAGE);
	UCHECK_EQ(pfn_of(a + PAGE), pfn0);
	UCHECK_EQ(pfn_of(a + 3 * PAGE), pfn2);
	UCHECK(pfn0 != pfn2);
	UCHECK_EQ(node_of(a), 0);
	UCHECK_EQ(node_of(a + 2 * PAGE), 1);
	/* Two more passes change nothing: the pages of different nodes stay apart. */
	wait_two_scans();
	UCHECK_EQ(pfn_of(a + 3 * PAGE), pfn2);
	UCHECK_EQ(ksm_value("pages_shared"), 2);
	UCHECK_EQ(ksm_write("merge_across_nodes", "1"), -EBUSY);

	/* Node 0's KSM page moves to node 1: still shared, then a duplicate beside node 1's. */
	UCHECK_EQ(move_to(a, 1), 1);
	unsigned long moved = pfn_of(a);
	UCHECK(moved != pfn0);
	UCHECK_EQ(pfn_of(a + PAGE), moved);
	UCHECK_EQ(node_of(a + PAGE), 1);
	UCHECK_EQ(p[PAGE + 7], (unsigned char)('N' + 2));
	while (ksm_value("stable_node_chains") < 1)
		wait_two_scans();
	UCHECK_EQ(ksm_value("stable_node_dups"), 2);
	UCHECK_EQ(ksm_value("pages_shared"), 2);
	UCHECK_EQ(pfn_of(a + PAGE), moved);
	UCHECK_EQ(pfn_of(a + 3 * PAGE), pfn2);

	/* Nothing shared: back to one tree, where all four merge. */
	UCHECK_EQ(ksm_write("run", "2"), 1);
	UCHECK_EQ(ksm_value("pages_shared"), 0);
	UCHECK_EQ(ksm_write("merge_across_nodes", "1"), 1);
	UCHECK_EQ(ksm_write("run", "1"), 1);
	while (ksm_value("pages_sharing") < 3)
		wait_two_scans();
	unsigned long one = pfn_of(a);
	for (int i = 1; i < n; i++)
		UCHECK_EQ(pfn_of(a + (unsigned long)i * PAGE), one);
	UCHECK_EQ(ksm_value("pages_shared"), 1);

	/* The shared page moves with every mapping; a write then breaks only the writer's. */
	int from = node_of(a);
	UCHECK_EQ(move_to(a + 2 * PAGE, 1 - from), 1 - from);
	unsigned long there = pfn_of(a);
	UCHECK(there != one);
	for (int i = 1; i < n; i++)
		UCHECK_EQ(pfn_of(a + (unsigned long)i * PAGE), there);
	UCHECK_EQ(ksm_value("pages_shared"), 1);
	p[PAGE + 1] = 'w';
	UCHECK(pfn_of(a + PAGE) != there);
	UCHECK_EQ(pfn_of(a + 3 * PAGE), there);
	UCHECK_EQ(p[3 * PAGE + 1], (unsigned char)('N' + 1));
	UCHECK_EQ(p[PAGE + 2], (unsigned char)('N' + 2));

	UCHECK_EQ(ksm_write("run", "2"), 1);
	UCHECK_EQ(ksm_write("run", "0"), 1);
	UCHECK_EQ(rt_syscall(__NR_munmap, a, (long)(n * PAGE)), 0);
}

/*
 * use_zero_pages: empty mergeable pages are mapped to the zero page (one frame for all, no
 * KSM page counted) and read back zero; a write gives the writer a fresh page again.
 */
UCASE_T(ksm, empty_pages_to_zero_page, 60)
{
	UCHECK_EQ(sysfs_mount(), 0);
	UCHECK_EQ(procfs_mount(), 0);
	const int n = 4;
	long a = rt_syscall(__NR_mmap, 0, (long)(n * PAGE), PROT_READ | PROT_WRITE,
			    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UCHECK(a > 0);
	unsigned char *p = (unsigned char *)a;
	/* Written and cleared again: real pages holding zeros. */
	for (int i = 0; i < n; i++) {
		p[i * PAGE + 100] = 1;
		p[i * PAGE + 100] = 0;
	}
	unsigned long before = pfn_of(a);
	UCHECK(before != pfn_of(a + PAGE));
	UCHECK_EQ(rt_syscall(__NR_madvise, a, (long)(n * PAGE), MADV_MERGEABLE), 0);
	UCHECK_EQ(ksm_write("use_zero_pages", "1"), 1);
	UCHECK_EQ(ksm_write("pages_to_scan", "1000"), 4);
	UCHECK_EQ(ksm_write("sleep_millisecs", "10"), 2);
	UCHECK_EQ(ksm_write("run", "1"), 1);
	wait_two_scans();
	wait_two_scans();
	unsigned long z = pfn_of(a);
	UCHECK(z != before);
	for (int i = 1; i < n; i++)
		UCHECK_EQ(pfn_of(a + (unsigned long)i * PAGE), z);
	UCHECK_EQ(ksm_value("pages_shared"), 0);
	UCHECK_EQ(p[2 * PAGE + 100], 0);
	p[2 * PAGE + 5] = 9;
	UCHECK(pfn_of(a + 2 * PAGE) != z);
	UCHECK_EQ(p[2 * PAGE + 5], 9);
	UCHECK_EQ(p[3 * PAGE + 5], 0);
	UCHECK_EQ(ksm_write("run", "0"), 1);
	UCHECK_EQ(ksm_write("use_zero_pages", "0"), 1);
	UCHECK_EQ(rt_syscall(__NR_munmap, a, (long)(n * PAGE)), 0);
}

/*
 * A child forked from a registered process is scanned too: its pages merge with each other,
 * and its exit while ksmd runs leaves the parent's merged pages intact.
 */
UCASE_T(ksm, forked_child_scanned_and_exit, 60)
{
	UCHECK_EQ(sysfs_mount(), 0);
	UCHECK_EQ(procfs_mount(), 0);
	const int n = 4;
	long a = rt_syscall(__NR_mmap, 0, (long)(n * PAGE), PROT_READ | PROT_WRITE,
			    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UCHECK(a > 0);
	unsigned char *p = (unsigned char *)a;
	UCHECK_EQ(rt_syscall(__NR_madvise, a, (long)(n * PAGE), MADV_MERGEABLE), 0);
	UCHECK_EQ(ksm_write("pages_to_scan", "1000"), 4);
	UCHECK_EQ(ksm_write("sleep_millisecs", "10"), 2);
	int pfd[2];
	UCHECK_EQ(rt_syscall(__NR_pipe, (long)pfd), 0);
	long pid = rt_syscall(__NR_fork);
	UCHECK(pid >= 0);
	if (pid == 0) {
		/* The child's own copies, all alike. */
		for (int i = 0; i < n; i++)
			for (unsigned long k = 0; k < PAGE; k++)
				p[i * PAGE + k] = (unsigned char)('c' + (k % 3));
		UCHECK_EQ(ksm_write("run", "1"), 1);
		while (ksm_value("pages_sharing") < 3)
			wait_two_scans();
		char ok = pfn_of(a) == pfn_of(a + 3 * PAGE) ? 'y' : 'n';
		rt_syscall(__NR_write, pfd[1], (long)&ok, 1);
		rt_exit(0);
	}
	char ok = 0;
	UCHECK_EQ(rt_syscall(__NR_read, pfd[0], (long)&ok, 1), 1);
	UCHECK_EQ(ok, 'y');
	int status = -1;
	UCHECK_EQ(rt_syscall(__NR_wait4, pid, (long)&status, 0, 0), pid);
	UCHECK_EQ(status, 0);
	/* The child's KSM page went with it. */
	while (ksm_value("pages_shared") != 0)
		wait_two_scans();
	UCHECK_EQ(ksm_write("run", "2"), 1);
	UCHECK_EQ(ksm_write("run", "0"), 1);
	rt_close(pfd[0]);
	rt_close(pfd[1]);
	UCHECK_EQ(rt_syscall(__NR_munmap, a, (long)(n * PAGE)), 0);
}

/* The contents of a sysfs file of memory block nr, or "" when it cannot be read. */
static void block_attr(unsigned long nr, const char *attr, char *buf, size_t size)
{
	char path[96];
	rt_snprintf(path, sizeof(path), "/sys/devices/system/memory/memory%lu/%s", nr, attr);
	if (sysfs_read(path, buf, size) <= 0)
		buf[0] = 0;
}

/*
 * Memory hot-remove of the block holding a KSM page: offlining migrates it like any movable
 * page, and every mapping follows it, still sharing one frame with the same contents. Needs a
 * movable zone ("movablecore="), so it runs in its own boot. Of many touched pages, one in a
 * removable movable block becomes the KSM page (the first of identical pages to be scanned
 * keeps its frame).
 */
UCASE_SOLO(ksm_offline, moves_ksm_page, 60)
{
	UCHECK_EQ(sysfs_mount(), 0);
	UCHECK_EQ(procfs_mount(), 0);
	char buf[64];
	UCHECK(sysfs_read("/sys/devices/system/memory/block_size_bytes", buf, sizeof(buf)) > 0);
	unsigned long block_size = 0;
	for (char *c = buf; *c != '\n' && *c; c++)
		block_size = block_size * 16 + (unsigned long)(*c <= '9' ? *c - '0' : (*c | 0x20) - 'a' + 10);
	UCHECK(block_size >= (1ul << 27));

	/* Pages come from the top down; the top block also holds boot-time memory. */
	const unsigned long total = 49152;
	long m = rt_syscall(__NR_mmap, 0, (long)(total * PAGE), PROT_READ | PROT_WRITE,
			    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UCHECK(m > 0);
	for (unsigned long i = 0; i < total; i++)
		*(volatile unsigned long *)(m + i * PAGE) = i + 1;
	unsigned long top = pfn_of(m) * PAGE / block_size;
	unsigned long at = total, block = 0;
	for (unsigned long i = 0; i + 4 <= total && at == total; i += 64) {
		block = pfn_of(m + i * PAGE) * PAGE / block_size;
		char zones[64];
		block_attr(block, "valid_zones", zones, sizeof(zones));
		if (block != top && !strncmp(zones, "Movable", 7))
			at = i;
	}
	UCHECK(at < total);
	const int n = 4;
	long a = m + (long)(at * PAGE);
	unsigned char *p = (unsigned char *)a;
	for (int i = 0; i < n; i++)
		for (unsigned long k = 0; k < PAGE; k++)
			p[i * PAGE + k] = (unsigned char)('h' + (k % 11));
	unsigned long pfn = pfn_of(a);
	UCHECK_EQ(rt_syscall(__NR_madvise, a, (long)(n * PAGE), MADV_MERGEABLE), 0);
	UCHECK_EQ(ksm_write("pages_to_scan", "1000"), 4);
	UCHECK_EQ(ksm_write("sleep_millisecs", "10"), 2);
	UCHECK_EQ(ksm_write("run", "1"), 1);
	while (ksm_value("pages_sharing") < 3)
		wait_two_scans();
	UCHECK_EQ(pfn_of(a + 3 * PAGE), pfn);

	char path[96];
	rt_snprintf(path, sizeof(path), "/sys/devices/system/memory/memory%lu/state", block);
	UCHECK_EQ(sysfs_write_str(path, "offline"), 7);

	unsigned long moved = pfn_of(a);
	UCHECK(moved != pfn);
	UCHECK(moved * PAGE / block_size != block);
	for (int i = 1; i < n; i++)
		UCHECK_EQ(pfn_of(a + (unsigned long)i * PAGE), moved);
	UCHECK_EQ(ksm_value("pages_shared"), 1);
	UCHECK_EQ(ksm_value("pages_sharing"), 3);
	UCHECK_EQ(p[2 * PAGE + 13], (unsigned char)('h' + 2));
	UCHECK_EQ(sysfs_write_str(path, "online"), 6);

	/* Scanning goes on after the removal, and a write still copies. */
	wait_two_scans();
	UCHECK_EQ(pfn_of(a + 3 * PAGE), moved);
	p[0] = 'x';
	UCHECK(pfn_of(a) != moved);
	UCHECK_EQ(p[1], (unsigned char)('h' + 1));
	UCHECK_EQ(ksm_write("run", "2"), 1);
	UCHECK_EQ(ksm_write("run", "0"), 1);
}
