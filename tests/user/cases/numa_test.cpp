/*
 * NUMA memory policies as a process sees them: the task policy and its query, range policies
 * with mbind (private and shared memory), and moving pages with move_pages and migrate_pages.
 * Where pages land is read back with move_pages' status. The placement cases need two nodes
 * with memory (the two-node boot entry); on one node they only check what one node allows.
 */
#include "../rt/rt.h"
#include "../rt/sysfs.h"
#include "../rt/procfs.h"
#include <quarn/mman.h>
#include <quarn/mempolicy.h>

static const unsigned long PAGE = 4096;
static const unsigned long MAXNODE = 1025; /* 1024 node bits */

static long sys_mmap(unsigned long len, unsigned long flags)
{
	return rt_syscall(__NR_mmap, 0, (long)len, PROT_READ | PROT_WRITE, (long)flags, -1, 0);
}
static long set_policy(int mode, unsigned long mask)
{
	unsigned long m[16] = { mask };
	return rt_syscall(__NR_set_mempolicy, mode, mask ? (long)m : 0, mask ? (long)MAXNODE : 0);
}
static long mbind(unsigned long addr, unsigned long len, int mode, unsigned long mask,
		  unsigned int flags)
{
	unsigned long m[16] = { mask };
	return rt_syscall(__NR_mbind, (long)addr, (long)len, mode, mask ? (long)m : 0,
			  mask ? (long)MAXNODE : 0, flags);
}
static long get_policy(int *mode, unsigned long *mask, unsigned long addr, unsigned long flags)
{
	return rt_syscall(__NR_get_mempolicy, (long)mode, (long)mask, mask ? (long)MAXNODE : 0,
			  (long)addr, (long)flags);
}

/* The nodes with memory, as a bit mask of the first 64 nodes. */
static unsigned long memory_nodes()
{
	unsigned long mask[16] = {};
	int mode = -1;
	UCHECK_EQ(get_policy(&mode, mask, 0, MPOL_GET_MEMS_ALLOWED), 0);
	UCHECK_EQ(mode, 0);
	return mask[0];
}
static bool two_nodes()
{
	return (memory_nodes() & 3) == 3;
}

/* The node of each of n pages from addr (or the status error). */
static void page_nodes(unsigned long addr, int n, int *status)
{
	void *pages[64];
	for (int i = 0; i < n; i++) {
		pages[i] = (void *)(addr + (unsigned long)i * PAGE);
		status[i] = -1000;
	}
	UCHECK_EQ(rt_syscall(__NR_move_pages, 0, n, (long)pages, 0, (long)status, 0), 0);
}
static void touch(unsigned long addr, int n)
{
	for (int i = 0; i < n; i++)
		*(volatile char *)(addr + (unsigned long)i * PAGE) = (char)(i + 1);
}
static void expect_all_on(unsigned long addr, int n, int node)
{
	int st[64];
	page_nodes(addr, n, st);
	for (int i = 0; i < n; i++)
		UCHECK_EQ(st[i], node);
}

UCASE(vm_numa, task_policy_set_and_query)
{
	unsigned long nodes = memory_nodes();
	UCHECK(nodes & 1);
	int mode = -1;
	unsigned long mask[16];

	struct {
		int mode;
		unsigned long mask;
		long ret;
	} rows[] = {
		{ MPOL_DEFAULT, 1, -EINVAL },          /* default takes no nodes */
		{ MPOL_BIND, 0, -EINVAL },             /* bind needs nodes */
		{ MPOL_INTERLEAVE, 0, -EINVAL },
		{ MPOL_LOCAL, 1, -EINVAL },            /* local takes no nodes */
		{ MPOL_MAX, 1, -EINVAL },
		{ MPOL_BIND | MPOL_STATIC_NODES_FLAG | MPOL_RELATIVE_NODES_FLAG, 1, -EINVAL },
		{ MPOL_PREFERRED | MPOL_STATIC_NODES_FLAG, 0, -EINVAL },
		{ MPOL_BIND, 1ul << 40, -EINVAL },     /* no such node with memory */
		{ MPOL_BIND, 1, 0 },
		{ MPOL_PREFERRED, 0, 0 },              /* empty: local allocation */
		{ MPOL_LOCAL, 0, 0 },
		{ MPOL_INTERLEAVE, nodes, 0 },
		{ MPOL_DEFAULT, 0, 0 },
	};
	for (auto &r : rows)
		UCHECK_EQ(set_policy(r.mode, r.mask), r.ret);

	UCHECK_EQ(set_policy(MPOL_BIND | MPOL_STATIC_NODES_FLAG, 1), 0);
	UCHECK_EQ(get_policy(&mode, mask, 0, 0), 0);
	UCHECK_EQ(mode, MPOL_BIND | MPOL_STATIC_NODES_FLAG);
	UCHECK_EQ(mask[0], 1);
	/* The next interleave node is asked of interleave policies only. */
	UCHECK_EQ(get_policy(&mode, nullptr, 0, MPOL_GET_NODE), -EINVAL);
	UCHECK_EQ(set_policy(MPOL_INTERLEAVE, nodes), 0);
	UCHECK_EQ(get_policy(&mode, nullptr, 0, MPOL_GET_NODE), 0);
	UCHECK(nodes & (1ul << mode));
	UCHECK_EQ(set_policy(MPOL_LOCAL, 0), 0);
	UCHECK_EQ(get_policy(&mode, mask, 0, 0), 0);
	UCHECK_EQ(mode, MPOL_PREFERRED);
	UCHECK_EQ(mask[0], 0);
	UCHECK_EQ(set_policy(MPOL_DEFAULT, 0), 0);
	UCHECK_EQ(get_policy(&mode, mask, 0, 0), 0);
	UCHECK_EQ(mode, MPOL_DEFAULT);

	/* Bad query flags and a mask shorter than the node ids. */
	UCHECK_EQ(get_policy(&mode, nullptr, 0, 8), -EINVAL);
	UCHECK_EQ(get_policy(&mode, nullptr, 0, MPOL_GET_MEMS_ALLOWED | MPOL_GET_NODE), -EINVAL);
	UCHECK_EQ(get_policy(&mode, nullptr, 4096, 0), -EINVAL);
	UCHECK_EQ(rt_syscall(__NR_get_mempolicy, (long)&mode, (long)mask, 0, 0, 0), -EINVAL);
	/* A mask word beyond 1024 nodes must be clear. */
	unsigned long big[17] = { 1 };
	big[16] = 1;
	UCHECK_EQ(rt_syscall(__NR_set_mempolicy, MPOL_BIND, (long)big, 1089), -EINVAL);
	big[16] = 0;
	UCHECK_EQ(rt_syscall(__NR_set_mempolicy, MPOL_BIND, (long)big, 1089), 0);
	UCHECK_EQ(set_policy(MPOL_DEFAULT, 0), 0);
}

UCASE(vm_numa, mbind_ranges_and_errors)
{
	long a = sys_mmap(8 * PAGE, MAP_PRIVATE | MAP_ANONYMOUS);
	UCHECK(a > 0);
	unsigned long addr = (unsigned long)a;
	int mode = -1;
	unsigned long mask[16];

	UCHECK_EQ(mbind(addr + 1, PAGE, MPOL_BIND, 1, 0), -EINVAL);     /* unaligned */
	UCHECK_EQ(mbind(addr, PAGE, MPOL_BIND, 1, 8), -EINVAL);         /* unknown flag */
	UCHECK_EQ(mbind(addr, 0, MPOL_BIND, 1, 0), 0);                  /* empty: nothing */
	UCHECK_EQ(mbind(addr, ~0ul - addr, MPOL_BIND, 1, 0), -EINVAL);  /* wraps */
	/* A hole in the range: refused unless the policy is the default. */
	UCHECK_EQ(rt_syscall(__NR_munmap, (long)(addr + 4 * PAGE), (long)PAGE), 0);
	UCHECK_EQ(mbind(addr, 8 * PAGE, MPOL_BIND, 1, 0), -EFAULT);
	UCHECK_EQ(mbind(addr, 8 * PAGE, MPOL_DEFAULT, 0, 0), 0);

	/* A policy on the middle pages splits the area; each part answers with its own. */
	UCHECK_EQ(mbind(addr + PAGE, 2 * PAGE, MPOL_BIND, 1, 0), 0);
	UCHECK_EQ(get_policy(&mode, mask, addr + PAGE, MPOL_GET_ADDR), 0);
	UCHECK_EQ(mode, MPOL_BIND);
	UCHECK_EQ(mask[0], 1);
	UCHECK_EQ(get_policy(&mode, mask, addr, MPOL_GET_ADDR), 0);
	UCHECK_EQ(mode, MPOL_DEFAULT);
	UCHECK_EQ(get_policy(&mode, mask, addr + 3 * PAGE, MPOL_GET_ADDR), 0);
	UCHECK_EQ(mode, MPOL_DEFAULT);
	/* An address without a mapping. */
	UCHECK_EQ(get_policy(&mode, mask, addr + 4 * PAGE, MPOL_GET_ADDR), -EFAULT);
	UCHECK_EQ(get_policy(&mode, mask, addr, 0), -EINVAL);
	/* The node of a page, faulted in by the query. */
	UCHECK_EQ(get_policy(&mode, nullptr, addr + PAGE, MPOL_GET_NODE | MPOL_GET_ADDR), 0);
	UCHECK_EQ(mode, 0);
	rt_syscall(__NR_munmap, (long)addr, (long)(8 * PAGE));
}

/* The policy decides where new pages go: task policy, area policy, interleave by offset. */
UCASE(vm_numa, policies_place_pages)
{
	if (!two_nodes())
		return;
	const int n = 8;
	for (int node = 0; node < 2; node++) {
		long a = sys_mmap(n * PAGE, MAP_PRIVATE | MAP_ANONYMOUS);
		UCHECK(a > 0);
		UCHECK_EQ(mbind((unsigned long)a, n * PAGE, MPOL_BIND, 1ul << node, 0), 0);
		touch((unsigned long)a, n);
		expect_all_on((unsigned long)a, n, node);

		UCHECK_EQ(set_policy(MPOL_PREFERRED, 1ul << node), 0);
		long b = sys_mmap(n * PAGE, MAP_PRIVATE | MAP_ANONYMOUS);
		UCHECK(b > 0);
		touch((unsigned long)b, n);
		expect_all_on((unsigned long)b, n, node);
		UCHECK_EQ(set_policy(MPOL_DEFAULT, 0), 0);
		rt_syscall(__NR_munmap, a, (long)(n * PAGE));
		rt_syscall(__NR_munmap, b, (long)(n * PAGE));
	}

	/* Interleaving by page offset alternates the two nodes. */
	long c = sys_mmap(n * PAGE, MAP_PRIVATE | MAP_ANONYMOUS);
	UCHECK(c > 0);
	UCHECK_EQ(mbind((unsigned long)c, n * PAGE, MPOL_INTERLEAVE, 3, 0), 0);
	touch((unsigned long)c, n);
	int st[n];
	page_nodes((unsigned long)c, n, st);
	for (int i = 1; i < n; i++)
		UCHECK(st[i] != st[i - 1] && (st[i] == 0 || st[i] == 1));
	rt_syscall(__NR_munmap, c, (long)(n * PAGE));
}

/* mbind with a move flag moves the pages already there; the data goes with them. */
UCASE(vm_numa, mbind_move_and_migrate_pages)
{
	if (!two_nodes())
		return;
	const int n = 16;
	long a = sys_mmap(n * PAGE, MAP_PRIVATE | MAP_ANONYMOUS);
	UCHECK(a > 0);
	unsigned long addr = (unsigned long)a;
	UCHECK_EQ(mbind(addr, n * PAGE, MPOL_BIND, 1, 0), 0);
	touch(addr, n);
	expect_all_on(addr, n, 0);

	/* Non-conforming pages without a move flag: strict refuses. */
	UCHECK_EQ(mbind(addr, n * PAGE, MPOL_BIND, 2, MBIND_STRICT), -EIO);
	UCHECK_EQ(mbind(addr, n * PAGE, MPOL_BIND, 2, MBIND_MOVE | MBIND_STRICT), 0);
	expect_all_on(addr, n, 1);
	for (int i = 0; i < n; i++)
		UCHECK_EQ(*(volatile char *)(addr + (unsigned long)i * PAGE), (char)(i + 1));

	/* migrate_pages moves every page of the process from one node set to another. */
	UCHECK_EQ(mbind(addr, n * PAGE, MPOL_DEFAULT, 0, 0), 0);
	unsigned long from[16] = { 2 }, to[16] = { 1 };
	long left = rt_syscall(__NR_migrate_pages, 0, (long)MAXNODE, (long)from, (long)to);
	UCHECK(left >= 0);
	expect_all_on(addr, n, 0);
	for (int i = 0; i < n; i++)
		UCHECK_EQ(*(volatile char *)(addr + (unsigned long)i * PAGE), (char)(i + 1));
	/* Bad targets: no node with memory, an unknown process. */
	to[0] = 1ul << 40;
	UCHECK_EQ(rt_syscall(__NR_migrate_pages, 0, (long)MAXNODE, (long)from, (long)to), -EINVAL);
	to[0] = 1;
	UCHECK_EQ(rt_syscall(__NR_migrate_pages, 999999, (long)MAXNODE, (long)from, (long)to), -ESRCH);
	rt_syscall(__NR_munmap, a, (long)(n * PAGE));
}

/* move_pages moves single pages and reports each one's node or why it could not. */
UCASE(vm_numa, move_pages_status)
{
	const int n = 4;
	long a = sys_mmap((n + 1) * PAGE, MAP_PRIVATE | MAP_ANONYMOUS);
	UCHECK(a > 0);
	unsigned long addr = (unsigned long)a;
	rt_syscall(__NR_munmap, (long)(addr + n * PAGE), (long)PAGE);
	touch(addr, 2);
	int target = two_nodes() ? 1 : 0;

	/* Two present pages, one never touched, one unmapped. */
	void *pages[n] = { (void *)addr, (void *)(addr + PAGE), (void *)(addr + 2 * PAGE),
			   (void *)(addr + n * PAGE) };
	int nodes[n] = { target, target, target, target };
	int status[n] = { -1000, -1000, -1000, -1000 };
	UCHECK_EQ(rt_syscall(__NR_move_pages, 0, n, (long)pages, (long)nodes, (long)status, 0), 0);
	UCHECK_EQ(status[0], target);
	UCHECK_EQ(status[1], target);
	UCHECK_EQ(status[2], -ENOENT);
	UCHECK_EQ(status[3], -EFAULT);
	UCHECK_EQ(*(volatile char *)addr, 1);
	UCHECK_EQ(*(volatile char *)(addr + PAGE), 2);

	/* Refusals: an unknown flag, a node without memory, an unknown process. */
	UCHECK_EQ(rt_syscall(__NR_move_pages, 0, 1, (long)pages, (long)nodes, (long)status, 1), -EINVAL);
	int bad[1] = { 1000 };
	UCHECK_EQ(rt_syscall(__NR_move_pages, 0, 1, (long)pages, (long)bad, (long)status, 0), -ENODEV);
	UCHECK_EQ(rt_syscall(__NR_move_pages, 999999, 1, (long)pages, 0, (long)status, 0), -ESRCH);
	rt_syscall(__NR_munmap, a, (long)(n * PAGE));
}

/* Shared memory keeps its policy in the object: pages land where the range policy says. */
UCASE(vm_numa, shared_memory_policy)
{
	if (!two_nodes())
		return;
	const int n = 8;
	long a = sys_mmap(n * PAGE, MAP_SHARED | MAP_ANONYMOUS);
	UCHECK(a > 0);
	unsigned long addr = (unsigned long)a;
	UCHECK_EQ(mbind(addr + 4 * PAGE, 4 * PAGE, MPOL_BIND, 2, 0), 0);
	UCHECK_EQ(mbind(addr, 4 * PAGE, MPOL_BIND, 1, 0), 0);
	int mode = -1;
	unsigned long mask[16];
	UCHECK_EQ(get_policy(&mode, mask, addr + 5 * PAGE, MPOL_GET_ADDR), 0);
	UCHECK_EQ(mode, MPOL_BIND);
	UCHECK_EQ(mask[0], 2);
	touch(addr, n);
	expect_all_on(addr, 4, 0);
	expect_all_on(addr + 4 * PAGE, 4, 1);
	rt_syscall(__NR_munmap, a, (long)(n * PAGE));
}

/* The firmware's distance table and CPU affinity reach the node devices. */
UCASE(vm_numa, node_distances_and_cpus)
{
	if (!two_nodes())
		return;
	UCHECK_EQ(sysfs_mount(), 0);
	struct {
		const char *path, *want;
	} rows[] = {
		{ "/sys/devices/system/node/node0/distance", "10 21\n" },
		{ "/sys/devices/system/node/node1/distance", "21 10\n" },
		{ "/sys/devices/system/node/node0/cpulist", "0-1\n" },
		{ "/sys/devices/system/node/node1/cpulist", "2-3\n" },
	};
	for (auto &r : rows) {
		char buf[64] = {};
		long fd = rt_open(r.path, O_RDONLY);
		UCHECK(fd >= 0);
		long n = rt_read((int)fd, buf, sizeof(buf) - 1);
		rt_close((int)fd);
		UCHECK_EQ(n, (long)strlen(r.want));
		UCHECK(!memcmp(buf, r.want, (size_t)n));
	}
}

/* A tmpfs mounted with "mpol=" gives its new files that policy; bad policy strings are refused. */
UCASE(vm_numa, tmpfs_mount_policy)
{
	const char *dir = "/numa_mpol";
	UCHECK_EQ(procfs_mount(), 0);
	long r = rt_syscall(__NR_mkdirat, AT_FDCWD, (long)dir, 0755);
	UCHECK(r == 0 || r == -EEXIST);
	const char *bad[] = { "mpol=bogus", "mpol=prefer:0-1", "mpol=bind", "mpol=default:0",
			      "mpol=bind=sticky:0", "mpol=bind:1000" };
	for (const char *opt : bad)
		UCHECK_EQ(rt_syscall(__NR_mount, (long)"tmpfs", (long)dir, (long)"tmpfs", 0, (long)opt),
			  -EINVAL);
	int node = two_nodes() ? 1 : 0;
	const char *opt = node ? "mpol=bind:1" : "mpol=bind:0";
	UCHECK_EQ(rt_syscall(__NR_mount, (long)"tmpfs", (long)dir, (long)"tmpfs", 0, (long)opt), 0);

	const int n = 4;
	long fd = rt_open("/numa_mpol/f", O_RDWR | O_CREAT, 0600);
	UCHECK(fd >= 0);
	UCHECK_EQ(rt_syscall(__NR_ftruncate, fd, (long)(n * PAGE)), 0);
	long a = rt_syscall(__NR_mmap, 0, (long)(n * PAGE), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	UCHECK(a > 0);
	touch((unsigned long)a, n);
	expect_all_on((unsigned long)a, n, node);
	int mode = -1;
	unsigned long mask[16];
	UCHECK_EQ(get_policy(&mode, mask, (unsigned long)a, MPOL_GET_ADDR), 0);
	UCHECK_EQ(mode, MPOL_BIND);
	UCHECK_EQ(mask[0], 1ul << node);

	/* The mount shows its policy. */
	char buf[4096] = {};
	long mfd = rt_open("/proc/self/mounts", O_RDONLY);
	UCHECK(mfd >= 0);
	{
		long got = rt_read((int)mfd, buf, sizeof(buf) - 1);
		rt_close((int)mfd);
		UCHECK(got > 0);
		const char *want = node ? "mpol=bind:1" : "mpol=bind:0";
		bool found = false;
		for (long i = 0; !found && buf[i]; i++)
			found = !memcmp(buf + i, want, strlen(want));
		UCHECK(found);
	}
	rt_syscall(__NR_munmap, a, (long)(n * PAGE));
	rt_close((int)fd);
	UCHECK_EQ(rt_syscall(__NR_umount2, (long)dir, 0), 0);
}

/* --- automatic NUMA balancing ------------------------------------------------------------------ */

struct balancing_knob {
	const char *path;
	char saved[32];
};
static balancing_knob balancing_knobs[] = {
	{ "/proc/sys/kernel/numa_balancing", {} },
	{ "/proc/sys/kernel/numa_balancing_scan_delay_ms", {} },
	{ "/proc/sys/kernel/numa_balancing_scan_period_min_ms", {} },
	{ "/proc/sys/kernel/numa_balancing_scan_period_max_ms", {} },
	{ "/proc/sys/kernel/numa_balancing_scan_size_mb", {} },
};
static void balancing_save()
{
	for (auto &k : balancing_knobs)
		UCHECK(procfs_read(k.path, k.saved, sizeof(k.saved)) > 0);
}
static void balancing_restore()
{
	for (auto &k : balancing_knobs)
		procfs_write(k.path, k.saved);
}
static long vmstat_value(const char *key)
{
	static char buf[8192];
	UCHECK(procfs_read("/proc/vmstat", buf, sizeof(buf)) > 0);
	const char *v = procfs_field(buf, key);
	UCHECK(v != nullptr);
	return procfs_num(v);
}

/* The switch and its tunables: range checks, and what a read gives back. */
UCASE(vm_numa, balancing_controls)
{
	UCHECK_EQ(procfs_mount(), 0);
	char buf[32];
	balancing_save();
	UCHECK(procfs_read("/proc/sys/kernel/numa_balancing", buf, sizeof(buf)) > 0);
	/* On by default with two nodes; the one-node boot leaves it off. */
	UCHECK_EQ(procfs_num(buf), two_nodes() ? 1 : 0);
	struct {
		const char *path, *text;
		long ret;
	} rows[] = {
		{ "/proc/sys/kernel/numa_balancing", "2", -EINVAL },
		{ "/proc/sys/kernel/numa_balancing", "-1", -EINVAL },
		{ "/proc/sys/kernel/numa_balancing_scan_size_mb", "0", -EINVAL },
		{ "/proc/sys/kernel/numa_balancing", "0", 1 },
		{ "/proc/sys/kernel/numa_balancing_scan_size_mb", "1", 1 },
	};
	for (auto &r : rows)
		UCHECK_EQ(procfs_write(r.path, r.text), r.ret);
	UCHECK(procfs_read("/proc/sys/kernel/numa_balancing", buf, sizeof(buf)) > 0);
	UCHECK_EQ(procfs_num(buf), 0);
	balancing_restore();
	UCHECK(procfs_read("/proc/sys/kernel/numa_balancing_scan_size_mb", buf, sizeof(buf)) > 0);
	UCHECK_EQ(procfs_num(buf), 256);
	UCHECK(procfs_read("/proc/sys/kernel/numa_balancing_scan_delay_ms", buf, sizeof(buf)) > 0);
	UCHECK_EQ(procfs_num(buf), 1000);
}

/*
 * A task kept on node 0 whose pages sit on node 1: the scanner marks them, the hinting faults
 * report them remote and the default policy moves them to the node of the touching CPU; the
 * data goes with them and the counters show it.
 */
/* The moving task: its pages start on node 1 while it runs on node 0. */
static void pages_follow_task()
{
	unsigned long cpu0 = 1;
	UCHECK_EQ(rt_syscall(__NR_sched_setaffinity, 0, sizeof(cpu0), (long)&cpu0), 0);
	unsigned int cpu = 99, node = 99;
	UCHECK_EQ(rt_syscall(__NR_getcpu, (long)&cpu, (long)&node, 0), 0);
	UCHECK_EQ(node, 0u);

	/* Counted from before the pages exist: the scanner may mark them at once. */
	long hints_before = vmstat_value("numa_hint_faults ");
	long moved_before = vmstat_value("numa_pages_migrated ");
	long updates_before = vmstat_value("numa_pte_updates ");
	const int n = 16;
	long a = sys_mmap(n * PAGE, MAP_PRIVATE | MAP_ANONYMOUS);
	UCHECK(a > 0);
	unsigned long addr = (unsigned long)a;
	UCHECK_EQ(set_policy(MPOL_BIND, 2), 0);
	touch(addr, n);
	UCHECK_EQ(set_policy(MPOL_DEFAULT, 0), 0);
	expect_all_on(addr, n, 1);
	/*
	 * New pages wait in a per-CPU batch before they reach the LRU lists, and a page off the
	 * lists is not migrated: more pages on this CPU push the batch out.
	 */
	long scratch = sys_mmap(64 * PAGE, MAP_PRIVATE | MAP_ANONYMOUS);
	UCHECK(scratch > 0);
	touch((unsigned long)scratch, 64);

	/*
	 * When the scanner comes is a matter of the task's run time, and a scan that took long
	 * (a virtual CPU its host did not run counts too) puts the next one 32 times as far
	 * off: a fixed number of rounds is no bound. The case gives up only once the pages took
	 * many hinting faults without moving.
	 */
	int st[64];
	bool all_local = false;
	while (!all_local) {
		for (int k = 0; k < 200; k++)
			for (int i = 0; i < n; i++)
				(void)*(volatile char *)(addr + (unsigned long)i * PAGE);
		page_nodes(addr, n, st);
		all_local = true;
		for (int i = 0; i < n; i++)
			if (st[i] != 0)
				all_local = false;
		if (!all_local && vmstat_value("numa_hint_faults ") - hints_before >= 64 * n)
			break;
	}
	UCHECK(all_local);
	for (int i = 0; i < n; i++)
		UCHECK_EQ(*(volatile char *)(addr + (unsigned long)i * PAGE), (char)(i + 1));
	UCHECK(vmstat_value("numa_pte_updates ") - updates_before >= n);
	UCHECK(vmstat_value("numa_hint_faults ") - hints_before >= n);
	UCHECK(vmstat_value("numa_pages_migrated ") - moved_before >= n);

	/* The task's own record counts the pages it moved. */
	static char sched[4096];
	UCHECK(procfs_read("/proc/self/sched", sched, sizeof(sched)) > 0);
	const char *v = procfs_field(sched, "numa_pages_migrated");
	UCHECK(v != nullptr);
	while (*v == ' ' || *v == ':')
		v++;
	UCHECK(procfs_num(v) >= n);
}

/*
 * Runs work in a child under balancing that scans at once and often: a small window, no delay,
 * a short period. A task takes them when it is created, hence the child forked afterwards.
 */
static void with_fast_balancing(void (*work)())
{
	balancing_save();
	procfs_write("/proc/sys/kernel/numa_balancing_scan_size_mb", "1");
	procfs_write("/proc/sys/kernel/numa_balancing_scan_delay_ms", "0");
	procfs_write("/proc/sys/kernel/numa_balancing_scan_period_min_ms", "10");
	procfs_write("/proc/sys/kernel/numa_balancing_scan_period_max_ms", "100");
	procfs_write("/proc/sys/kernel/numa_balancing", "1");
	long pid = rt_fork();
	if (pid == 0) {
		work();
		rt_exit(0);
	}
	int status = -1;
	long got = rt_wait4(pid, &status, 0, nullptr);
	balancing_restore();
	UCHECK_EQ(got, pid);
	UCHECK_EQ(status, 0);
}

UCASE_T(vm_numa, balancing_moves_pages_to_task, 120)
{
	if (!two_nodes())
		return;
	UCHECK_EQ(procfs_mount(), 0);
	with_fast_balancing(pages_follow_task);
}

/*
 * A huge page on node 1 used from node 0: the scanner turns its entry into one hinting entry,
 * the hinting fault moves the page whole (still one huge page, the data with it).
 */
static void huge_page_follows_task()
{
	const unsigned long HPAGE = 2UL << 20;
	unsigned long cpu0 = 1;
	UCHECK_EQ(rt_syscall(__NR_sched_setaffinity, 0, sizeof(cpu0), (long)&cpu0), 0);
	long hints_before = vmstat_value("numa_hint_faults ");
	long huge_updates_before = vmstat_value("numa_huge_pte_updates ");
	long moved_before = vmstat_value("numa_pages_migrated ");
	long a = sys_mmap(2 * HPAGE, MAP_PRIVATE | MAP_ANONYMOUS);
	UCHECK(a > 0);
	unsigned long addr = ((unsigned long)a + HPAGE - 1) & ~(HPAGE - 1);
	UCHECK_EQ(set_policy(MPOL_BIND, 2), 0);
	for (unsigned long i = 0; i < HPAGE / PAGE; i++)
		*(volatile char *)(addr + i * PAGE) = (char)(i * 7 + 1);
	UCHECK_EQ(set_policy(MPOL_DEFAULT, 0), 0);
	UCHECK_EQ(procfs_smaps_kb((void *)addr, "AnonHugePages:"), 2048);
	expect_all_on(addr, 1, 1);

	/* As for small pages: the scanner's visits follow run time, so only hinting faults bound it. */
	int st[64];
	for (;;) {
		for (int k = 0; k < 50; k++)
			for (unsigned long i = 0; i < HPAGE / PAGE; i += 64)
				(void)*(volatile char *)(addr + i * PAGE);
		page_nodes(addr, 1, st);
		if (st[0] == 0 || vmstat_value("numa_hint_faults ") - hints_before >= 512)
			break;
	}
	UCHECK_EQ(st[0], 0);
	/* Every small page of it moved, at once and whole. */
	void *pages[64];
	for (int i = 0; i < 64; i++) {
		pages[i] = (void *)(addr + (unsigned long)i * 8 * PAGE);
		st[i] = -1000;
	}
	UCHECK_EQ(rt_syscall(__NR_move_pages, 0, 64, (long)pages, 0, (long)st, 0), 0);
	for (int i = 0; i < 64; i++)
		UCHECK_EQ(st[i], 0);
	UCHECK_EQ(procfs_smaps_kb((void *)addr, "AnonHugePages:"), 2048);
	for (unsigned long i = 0; i < HPAGE / PAGE; i++)
		UCHECK_EQ(*(volatile char *)(addr + i * PAGE), (char)(i * 7 + 1));
	UCHECK(vmstat_value("numa_huge_pte_updates ") > huge_updates_before);
	UCHECK(vmstat_value("numa_pages_migrated ") - moved_before >= 512);
	/* The moved page is written like any other (write access came back with it). */
	*(volatile char *)(addr + 3) = 'w';
	UCHECK_EQ(*(volatile char *)(addr + 3), 'w');
	UCHECK_EQ(rt_syscall(__NR_munmap, a, (long)(2 * HPAGE)), 0);
}

UCASE_T(vm_numa, balancing_moves_huge_page_whole, 120)
{
	if (!two_nodes())
		return;
	UCHECK_EQ(procfs_mount(), 0);
	UCHECK_EQ(sysfs_mount(), 0);
	const char *thp = "/sys/kernel/mm/transparent_hugepage/enabled";
	char old_thp[64] = {};
	UCHECK(sysfs_read(thp, old_thp, sizeof(old_thp)) > 0);
	UCHECK(sysfs_write_str(thp, "always") > 0);
	with_fast_balancing(huge_page_follows_task);
	/* The file shows the choice in brackets. */
	const char *choice = procfs_contains(old_thp, "[always]") ? "always" :
			     procfs_contains(old_thp, "[madvise]") ? "madvise" : "never";
	UCHECK(sysfs_write_str(thp, choice) > 0);
}

/* --- the 32-bit entries -------------------------------------------------------------------------- */

static long sys32(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
	long ret;
	/* The sixth argument goes in ebp: saved around the call, below the red zone. */
	asm volatile("sub $128, %%rsp\n\tpush %%rbp\n\tmov %[f], %%rbp\n\tint $0x80\n\t"
		     "pop %%rbp\n\tadd $128, %%rsp"
		     : "=a"(ret)
		     : "a"(nr), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e), [f] "r"(f)
		     : "memory");
	return (int)ret;
}
enum { NR32_MBIND = 274, NR32_GET_MEMPOLICY = 275, NR32_SET_MEMPOLICY = 276,
       NR32_MIGRATE_PAGES = 294, NR32_MOVE_PAGES = 317 };

/* 32-bit callers pass addresses below 4 GiB: static storage. */
static unsigned int mask32[4];
static int mode32;
static unsigned int pages32[4];
static int nodes32[4], status32[4];
static char area32[4 * 4096] __attribute__((aligned(4096)));

/*
 * Node masks of 32-bit words in and out, and move_pages with an array of 32-bit pointers. The
 * mask written back covers maxnode - 1 bits and nothing after them.
 */
UCASE(vm_numa, compat32_policy_calls)
{
	mask32[0] = 1;
	UCHECK_EQ(sys32(NR32_SET_MEMPOLICY, MPOL_BIND, (long)mask32, 33), 0);
	mask32[0] = 0xffffffffu;
	mask32[1] = 0xdeadbeefu;
	UCHECK_EQ(sys32(NR32_GET_MEMPOLICY, (long)&mode32, (long)mask32, 33, 0, 0), 0);
	UCHECK_EQ(mode32, MPOL_BIND);
	UCHECK_EQ(mask32[0], 1u);
	UCHECK_EQ(mask32[1], 0xdeadbeefu);
	/* A mask with maxnode 0 is refused; nothing is cleared. */
	UCHECK_EQ(sys32(NR32_GET_MEMPOLICY, (long)&mode32, (long)mask32, 0, 0, 0), -EINVAL);
	UCHECK_EQ(mask32[1], 0xdeadbeefu);
	UCHECK_EQ(sys32(NR32_SET_MEMPOLICY, MPOL_DEFAULT, 0, 0), 0);
	UCHECK_EQ(sys32(NR32_GET_MEMPOLICY, (long)&mode32, 0, 0, 0, 0), 0);
	UCHECK_EQ(mode32, MPOL_DEFAULT);

	/* mbind and migrate_pages take the native bodies. */
	mask32[0] = 1;
	UCHECK_EQ(sys32(NR32_MBIND, (long)area32, 4 * 4096, MPOL_BIND, (long)mask32, 33, 0), 0);
	UCHECK_EQ(sys32(NR32_GET_MEMPOLICY, (long)&mode32, (long)mask32, 33, (long)area32,
			MPOL_GET_ADDR), 0);
	UCHECK_EQ(mode32, MPOL_BIND);
	UCHECK_EQ(sys32(NR32_MBIND, (long)area32, 4 * 4096, MPOL_DEFAULT, 0, 0, 0), 0);
	touch((unsigned long)area32, 4);
	for (int i = 0; i < 4; i++) {
		pages32[i] = (unsigned int)(unsigned long)(area32 + i * 4096);
		status32[i] = -1000;
	}
	UCHECK_EQ(sys32(NR32_MOVE_PAGES, 0, 4, (long)pages32, 0, (long)status32, 0), 0);
	for (int i = 0; i < 4; i++)
		UCHECK(status32[i] == 0 || status32[i] == 1);
	if (!two_nodes())
		return;
	/* Moves through the widened array land where the native query sees them. */
	for (int i = 0; i < 4; i++)
		nodes32[i] = 1;
	UCHECK_EQ(sys32(NR32_MOVE_PAGES, 0, 4, (long)pages32, (long)nodes32, (long)status32, MBIND_MOVE), 0);
	for (int i = 0; i < 4; i++)
		UCHECK_EQ(status32[i], 1);
	expect_all_on((unsigned long)area32, 4, 1);
	unsigned int from[2] = { 2, 0 }, to[2] = { 1, 0 };
	static unsigned int from32[2], to32[2];
	memcpy(from32, from, sizeof(from));
	memcpy(to32, to, sizeof(to));
	UCHECK(sys32(NR32_MIGRATE_PAGES, 0, 33, (long)from32, (long)to32) >= 0);
	expect_all_on((unsigned long)area32, 4, 0);
}
