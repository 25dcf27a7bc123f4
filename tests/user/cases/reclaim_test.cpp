/*
 * Memory pressure as a process sees it: a process that allocates without limit is killed by the
 * OOM killer and its memory comes back; several at once on several CPUs likewise. These cases
 * exhaust memory, so only their own boot entries (small memory) run them.
 */
#include "../rt/rt.h"
#include "../rt/procfs.h"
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

struct stress_ts {
	long sec;
	long nsec;
};

/*
 * Free pages come back once every victim is gone. Pages parked on the per-CPU free and LRU
 * lists and in the slab caches a run grew (task, namespace and accounting records, page
 * tables, pipe buffers) are not counted as free: allow 16 MiB for them. A leak of a page per
 * process or per file grows far beyond that within the runs below (the fork storm alone
 * starts thousands of processes).
 */
static void check_free_pages_back(unsigned long before)
{
	unsigned long after = 0;
	/*
	 * The reaper, the exits and deferred frees (RCU, work items) finish asynchronously: look
	 * again after short sleeps, a bounded number of times.
	 */
	for (int i = 0; i < 100; i++) {
		/* Unused dentries and inodes stay cached by design: give them back first. */
		if (procfs_mount() == 0)
			procfs_write("/proc/sys/vm/drop_caches", "2");
		after = free_pages();
		if (after + 4096 >= before)
			break;
		struct stress_ts nap = { 0, 100 * 1000 * 1000 };
		rt_syscall(__NR_nanosleep, (long)&nap, 0);
	}
	rt_printf("reclaim: free pages before %lu after %lu\n", before, after);
	UCHECK(after + 4096 >= before);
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

/*
 * A hog that also holds shared anonymous memory and a private mapping of a file, read and
 * partly copied on write: its exit and the OOM reaper both tear the space down, and every
 * kind of resident-page count must come back to zero once (a count left over is reported
 * when the space is freed, and the boot judge rejects it).
 */
[[noreturn]] static void mixed_hog()
{
	const unsigned long len = 64 * PAGE;
	long shared = rt_syscall(__NR_mmap, 0, (long)len, PROT_READ | PROT_WRITE,
				 MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (shared >= 0)
		for (unsigned long off = 0; off < len; off += PAGE)
			((volatile char *)shared)[off] = 1;
	long fd = rt_open("/init", O_RDONLY);
	if (fd >= 0) {
		long file = rt_syscall(__NR_mmap, 0, (long)len, PROT_READ | PROT_WRITE, MAP_PRIVATE,
				       fd, 0);
		rt_close((int)fd);
		if (file >= 0) {
			char sum = 0;
			for (unsigned long off = 0; off < len; off += PAGE)
				sum = (char)(sum + ((volatile char *)file)[off]);
			for (unsigned long off = 0; off < len; off += 2 * PAGE)
				((volatile char *)file)[off] = sum;
		}
	}
	hog();
}

UCASE_SOLO(oom_kill, hogs_with_shared_and_file_mappings, 180)
{
	unsigned long before = free_pages();
	long pids[3];
	for (long &pid : pids) {
		pid = rt_fork();
		if (pid == 0)
			mixed_hog();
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

/* --- memory failure -------------------------------------------------------------------------- */

#include <quarn/signal.h>

extern "C" void hwp_restorer(void);
asm(".text\n"
    ".globl hwp_restorer\n"
    "hwp_restorer:\n"
    "\tmovl $15, %eax\n" /* rt_sigreturn */
    "\tsyscall\n"
    "\thlt\n");

static volatile unsigned long hwp_expected_addr;

/* Exit codes: 40 + the signal code when the address and granule are right, 1 otherwise. */
static void hwp_bus_handler(int, siginfo_t *info, void *)
{
	bool ok = (unsigned long)info->si_addr == hwp_expected_addr && info->si_addr_lsb == 12;
	rt_exit(ok ? 40 + info->si_code : 1);
}

static void hwp_catch_sigbus()
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = (unsigned long)hwp_bus_handler;
	sa.sa_flags = SA_SIGINFO | SA_RESTORER;
	sa.sa_restorer = (unsigned long)hwp_restorer;
	rt_syscall(__NR_rt_sigaction, SIGBUS, (long)&sa, 0, sizeof(sigset_t));
}

static long madv(unsigned long addr, unsigned long len, int advice)
{
	return rt_syscall(__NR_madvise, (long)addr, (long)len, advice);
}

static int child_status(long pid)
{
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	return status;
}

/* A dirty anonymous page poisoned by hand: the next touch raises SIGBUS, action required. */
UCASE(hwpoison_madvise, poisoned_page_faults_with_action_required)
{
	long pid = rt_fork();
	if (pid == 0) {
		long a = sys_mmap_anon(2 * PAGE);
		if (a < 0)
			rt_exit(2);
		memset((void *)a, 0x5a, 2 * PAGE);
		hwp_expected_addr = (unsigned long)a;
		hwp_catch_sigbus();
		if (madv((unsigned long)a, PAGE, MADV_HWPOISON))
			rt_exit(3);
		/* The neighbour page is untouched by the poisoning. */
		if (((volatile char *)a)[PAGE] != 0x5a)
			rt_exit(4);
		(void)((volatile char *)a)[0];
		rt_exit(5);
	}
	UCHECK(pid > 0);
	int status = child_status(pid);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 40 + BUS_MCEERR_AR);
}

static volatile int hwp_report_fd = -1;

static void hwp_report_bus(int, siginfo_t *, void *)
{
	char c = 'B';
	rt_write(hwp_report_fd, &c, 1);
	rt_exit(0);
}

/*
 * A forked child that wrote to the page got its own copy and no longer maps the parent's
 * page, though its area still belongs to the same family: when the parent's page is
 * poisoned with early kill on, the parent gets its SIGBUS and the child hears nothing. The
 * child reports on the report pipe: 'K' once the parent is gone, 'B' from a SIGBUS.
 */
UCASE(hwpoison_madvise, copied_page_spares_the_child)
{
	static const char *const early_kill = "/proc/sys/vm/memory_failure_early_kill";
	int report[2];
	UCHECK_EQ(procfs_mount(), 0);
	UCHECK_EQ(procfs_write(early_kill, "1\n"), 2L);
	UCHECK_EQ(rt_syscall(__NR_pipe, (long)report), 0);
	long pid = rt_fork();
	if (pid == 0) {
		int hold[2], ready[2];
		long a = sys_mmap_anon(PAGE);
		if (a < 0 || rt_syscall(__NR_pipe, (long)hold) || rt_syscall(__NR_pipe, (long)ready))
			rt_exit(2);
		((volatile char *)a)[0] = 1;
		long c = rt_fork();
		if (c == 0) {
			hwp_report_fd = report[1];
			struct sigaction sa;
			memset(&sa, 0, sizeof(sa));
			sa.sa_handler = (unsigned long)hwp_report_bus;
			sa.sa_flags = SA_SIGINFO | SA_RESTORER;
			sa.sa_restorer = (unsigned long)hwp_restorer;
			rt_syscall(__NR_rt_sigaction, SIGBUS, (long)&sa, 0, sizeof(sigset_t));
			((volatile char *)a)[0] = 2;
			char x = 'r';
			rt_write(ready[1], &x, 1);
			rt_close(hold[1]);
			/* Until the parent is gone; a SIGBUS would come first. */
			rt_read(hold[0], &x, 1);
			x = 'K';
			rt_write(report[1], &x, 1);
			rt_exit(0);
		}
		if (c < 0)
			rt_exit(2);
		rt_close(hold[0]);
		char x;
		if (rt_read(ready[0], &x, 1) != 1)
			rt_exit(2);
		hwp_expected_addr = (unsigned long)a;
		hwp_catch_sigbus();
		if (madv((unsigned long)a, PAGE, MADV_HWPOISON))
			rt_exit(3);
		(void)((volatile char *)a)[0];
		rt_exit(5);
	}
	UCHECK(pid > 0);
	rt_close(report[1]);
	int status = child_status(pid);
	UCHECK_EQ(procfs_write(early_kill, "0\n"), 2L);
	UCHECK(rt_wifexited(status));
	/* Told at once (action optional) or at the next touch (action required). */
	UCHECK(rt_wexitstatus(status) == 40 + BUS_MCEERR_AO || rt_wexitstatus(status) == 40 + BUS_MCEERR_AR);
	char r = 0;
	UCHECK_EQ(rt_read(report[0], &r, 1), 1L);
	UCHECK_EQ(r, 'K');
	rt_close(report[0]);
}

/* Soft offlining moves the data to another frame: the page reads back the same and stays usable. */
UCASE(hwpoison_madvise, soft_offline_keeps_the_data)
{
	long a = sys_mmap_anon(4 * PAGE);
	UCHECK(a > 0);
	unsigned char *p = (unsigned char *)a;
	for (unsigned long i = 0; i < 4 * PAGE; i++)
		p[i] = (unsigned char)(i * 7 + 3);
	UCHECK_EQ(madv((unsigned long)a + PAGE, 2 * PAGE, MADV_SOFT_OFFLINE), 0);
	for (unsigned long i = 0; i < 4 * PAGE; i++)
		UCHECK_EQ(p[i], (unsigned char)(i * 7 + 3));
	p[PAGE + 1] = 0xee;
	UCHECK_EQ(p[PAGE + 1], 0xee);
	/* A forked child sees the moved data too. */
	long pid = rt_fork();
	if (pid == 0)
		rt_exit(p[2 * PAGE + 5] == (unsigned char)((2 * PAGE + 5) * 7 + 3) ? 0 : 1);
	UCHECK(pid > 0);
	int status = child_status(pid);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
}

/* Without CAP_SYS_ADMIN neither kind of injection is allowed. */
UCASE(hwpoison_madvise, injection_needs_capability)
{
	long pid = rt_fork();
	if (pid == 0) {
		long a = sys_mmap_anon(PAGE);
		if (a < 0)
			rt_exit(2);
		((volatile char *)a)[0] = 1;
		if (rt_syscall(__NR_setuid, 1000))
			rt_exit(3);
		if (madv((unsigned long)a, PAGE, MADV_HWPOISON) != -EPERM)
			rt_exit(4);
		if (madv((unsigned long)a, PAGE, MADV_SOFT_OFFLINE) != -EPERM)
			rt_exit(5);
		rt_exit(((volatile char *)a)[0] == 1 ? 0 : 6);
	}
	UCHECK(pid > 0);
	int status = child_status(pid);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
}

/* --- a minute of pressure ---------------------------------------------------------------------- */

static long guest_seconds()
{
	struct stress_ts ts = {};
	rt_syscall(__NR_clock_gettime, 1 /* CLOCK_MONOTONIC */, (long)&ts);
	return ts.sec;
}

static int stress_fork_storm(long until)
{
	while (guest_seconds() < until) {
		long pids[8];
		int n = 0;
		for (; n < 8; n++) {
			pids[n] = rt_fork();
			if (pids[n] == 0)
				rt_exit(0);
			if (pids[n] < 0)
				break;
		}
		for (int i = 0; i < n; i++) {
			int status = 0;
			if (rt_wait4(pids[i], &status, 0, nullptr) != pids[i] || !rt_wifexited(status))
				return 1;
		}
	}
	return 0;
}

static int stress_file_churn(long until, int id)
{
	static char buf[16 * 1024];
	char path[32];
	for (unsigned round = 0; guest_seconds() < until; round++) {
		rt_snprintf(path, sizeof(path), "/stress-%d-%u", id, round % 4);
		memset(buf, (int)(round & 0xff), sizeof(buf));
		int fd = (int)rt_open(path, O_CREAT | O_TRUNC | O_RDWR, 0600);
		if (fd < 0)
			return 2;
		if (rt_write(fd, buf, sizeof(buf)) != (long)sizeof(buf))
			return 3;
		rt_syscall(__NR_lseek, fd, 0, 0);
		memset(buf, 0, sizeof(buf));
		if (rt_read(fd, buf, sizeof(buf)) != (long)sizeof(buf) ||
		    buf[sizeof(buf) - 1] != (char)(round & 0xff))
			return 4;
		rt_close(fd);
		if (round % 4 == 3)
			for (int i = 0; i < 4; i++) {
				rt_snprintf(path, sizeof(path), "/stress-%d-%d", id, i);
				rt_unlink(path);
			}
	}
	for (int i = 0; i < 4; i++) {
		rt_snprintf(path, sizeof(path), "/stress-%d-%d", id, i);
		rt_unlink(path);
	}
	return 0;
}

/* Anonymous memory to near the limit, fragmented by freeing every other page, then released. */
static int stress_anon(long until, unsigned long budget_pages)
{
	while (guest_seconds() < until) {
		unsigned long len = budget_pages * PAGE;
		long a = sys_mmap_anon(len);
		if (a < 0)
			continue;
		for (unsigned long off = 0; off < len; off += PAGE)
			((volatile char *)a)[off] = (char)off;
		for (unsigned long off = PAGE; off < len; off += 2 * PAGE)
			madv((unsigned long)a + off, PAGE, 4 /* MADV_DONTNEED */);
		for (unsigned long off = 0; off < len; off += 2 * PAGE)
			if (((volatile char *)a)[off] != (char)off)
				return 5;
		rt_syscall(__NR_munmap, a, (long)len);
	}
	return 0;
}

UCASE_SOLO(reclaim_stress, one_minute_of_pressure, 1800)
{
	unsigned long before = free_pages();
	long until = guest_seconds() + 60;
	/* Anonymous workers share most of the free memory between them. */
	unsigned long budget = before / 6;
	long pids[6];
	for (int w = 0; w < 6; w++) {
		pids[w] = rt_fork();
		if (pids[w] == 0) {
			int rc = 0;
			switch (w) {
			case 0: case 1: rc = stress_fork_storm(until); break;
			case 2: case 3: rc = stress_file_churn(until, w); break;
			default: rc = stress_anon(until, budget); break;
			}
			rt_exit(rc);
		}
		UCHECK(pids[w] > 0);
	}
	for (long pid : pids) {
		int status = 0;
		UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
		if (!rt_wifexited(status) || rt_wexitstatus(status))
			rt_printf("reclaim: worker %ld ended with status %#x\n", pid, status);
		UCHECK(rt_wifexited(status));
		UCHECK_EQ(rt_wexitstatus(status), 0);
	}
	check_free_pages_back(before);
}

/* A locked page moves too, and stays readable and locked; unlocking afterwards works. */
UCASE(hwpoison_madvise, soft_offline_of_locked_page)
{
	long a = sys_mmap_anon(2 * PAGE);
	UCHECK(a > 0);
	unsigned char *p = (unsigned char *)a;
	for (unsigned long i = 0; i < 2 * PAGE; i++)
		p[i] = (unsigned char)(i ^ 0x3c);
	UCHECK_EQ(rt_syscall(__NR_mlock, a, (long)(2 * PAGE)), 0);
	UCHECK_EQ(madv((unsigned long)a, PAGE, MADV_SOFT_OFFLINE), 0);
	for (unsigned long i = 0; i < 2 * PAGE; i++)
		UCHECK_EQ(p[i], (unsigned char)(i ^ 0x3c));
	UCHECK_EQ(rt_syscall(__NR_munlock, a, (long)(2 * PAGE)), 0);
	p[7] = 1;
	UCHECK_EQ(p[7], 1);
	UCHECK_EQ(rt_syscall(__NR_munmap, a, (long)(2 * PAGE)), 0);
}

#include "../rt/procfs.h"

/* vm.drop_caches takes 1 to 4 and is write-only; each accepted value does its dropping. */
UCASE(reclaim_sysctl, drop_caches_values)
{
	UCHECK_EQ(procfs_mount(), 0);
	struct {
		const char *text;
		long want; /* bytes written or the error */
	} const table[] = {
		{ "0\n", -EINVAL }, { "5\n", -EINVAL }, { "-1\n", -EINVAL },
		{ "1\n", 2 },       { "2\n", 2 },       { "3\n", 2 },
	};
	for (const auto &t : table) {
		long r = procfs_write("/proc/sys/vm/drop_caches", t.text);
		if (r != t.want)
			rt_printf("  drop_caches <- %s: %ld\n", t.text, r);
		UCHECK_EQ(r, t.want);
	}
	struct stat st;
	UCHECK_EQ(rt_syscall(__NR_stat, (long)"/proc/sys/vm/drop_caches", (long)&st), 0);
	UCHECK_EQ(st.st_mode, S_IFREG | 0200);
}

/*
 * The statistics sysctls: stat_refresh folds every CPU's pending differences (a write takes
 * the whole text, a read gives nothing), numa_stat is a 0/1 switch, stat_interval shows the
 * fold interval in seconds.
 */
UCASE(reclaim_sysctl, statistics_switches)
{
	UCHECK_EQ(procfs_mount(), 0);
	UCHECK_EQ(procfs_write("/proc/sys/vm/stat_refresh", "anything\n"), 9);
	char buf[64];
	UCHECK_EQ(procfs_read("/proc/sys/vm/stat_refresh", buf, sizeof(buf)), 0);
	struct stat st;
	UCHECK_EQ(rt_syscall(__NR_stat, (long)"/proc/sys/vm/stat_refresh", (long)&st), 0);
	UCHECK_EQ(st.st_mode, S_IFREG | 0600);

	UCHECK(procfs_read("/proc/sys/vm/stat_interval", buf, sizeof(buf)) > 0);
	UCHECK(!strcmp(buf, "1\n"));

	UCHECK_EQ(procfs_write("/proc/sys/vm/numa_stat", "2\n"), -EINVAL);
	UCHECK_EQ(procfs_write("/proc/sys/vm/numa_stat", "0\n"), 2);
	UCHECK(procfs_read("/proc/sys/vm/numa_stat", buf, sizeof(buf)) > 0);
	UCHECK(!strcmp(buf, "0\n"));
	UCHECK_EQ(procfs_write("/proc/sys/vm/numa_stat", "1\n"), 2);
	UCHECK(procfs_read("/proc/sys/vm/numa_stat", buf, sizeof(buf)) > 0);
	UCHECK(!strcmp(buf, "1\n"));

	/* zoneinfo: the node totals once per node, then every zone with its per-CPU lists. */
	static char zi[65536];
	UCHECK(procfs_read("/proc/zoneinfo", zi, sizeof(zi)) > 0);
	int nodes = 0, node_stats = 0, zones = 0, pagesets = 0, ends = 0;
	for (const char *p = zi; *p; p++) {
		if (p != zi && p[-1] != '\n')
			continue;
		nodes += !strncmp(p, "Node 0, zone      DMA\n", 22);
		zones += !strncmp(p, "Node ", 5);
		node_stats += !strncmp(p, "  per-node stats\n", 17);
		pagesets += !strncmp(p, "  pagesets\n", 11);
		ends += !strncmp(p, "  start_pfn:", 12);
	}
	UCHECK_EQ(nodes, 1);
	UCHECK(node_stats >= 1 && node_stats <= zones / 5);
	UCHECK(pagesets >= node_stats && pagesets == ends);
	UCHECK_EQ(zones % 5, 0);
}

#include "../rt/sysfs.h"

/*
 * Idle page tracking on a page of our own: marked idle it reads idle while untouched, and
 * not idle once written through its mapping. Misaligned offsets and lengths are refused;
 * past the last frame a read gives nothing and a write fails with ENXIO. The last word of
 * the bitmap may cover frames past the end: its bytes are not counted, so the case uses a
 * page whose word is complete (the pages come from the top of memory: take a few).
 */
static const unsigned long IDLE_NPAGES = 512;

/*
 * Among the touched pages mapped at a, one that can be marked idle reads back idle, and not
 * idle once written through its mapping.
 */
static void idle_bit_follows_access_at(long a, long fd, bool *partial_seen)
{
	long pm = rt_open("/proc/self/pagemap", O_RDONLY);
	UCHECK(pm >= 0);
	volatile char *p = nullptr;
	unsigned long pfn = 0;
	long off = 0;
	unsigned long long bit = 0, word = 0;
	/* Fresh pages reach the LRU lists in batches: touch them all before marking any. */
	for (unsigned long i = 0; i < IDLE_NPAGES; i++)
		((volatile char *)a)[i * PAGE] = 1;
	for (unsigned long i = 0; i < IDLE_NPAGES / 2 && !p; i++) {
		volatile char *q = (volatile char *)(a + (long)(i * PAGE));
		unsigned long long ent = 0;
		UCHECK_EQ(rt_syscall(__NR_pread64, pm, (long)&ent, 8, (long)((unsigned long)q / PAGE * 8)), 8);
		UCHECK_EQ((long)(ent >> 63), 1);
		pfn = (unsigned long)(ent & ((1ULL << 55) - 1));
		off = (long)(pfn / 64 * 8);
		bit = 1ULL << (pfn % 64);
		word = bit;
		long r = rt_syscall(__NR_pwrite64, fd, (long)&word, 8, off);
		if (r == 8) {
			/* Pages still in another CPU's add batch are not on a list yet: next one. */
			word = 0;
			UCHECK_EQ(rt_syscall(__NR_pread64, fd, (long)&word, 8, off), 8);
			if (word & bit)
				p = q;
		} else if (r == 0)
			*partial_seen = true; /* the last, partial word: done but not counted */
		else
			UCHECK_EQ(r, 8);
	}
	rt_close((int)pm);
	UCHECK(p != nullptr);
	p[0] = 2;
	word = 0;
	UCHECK_EQ(rt_syscall(__NR_pread64, fd, (long)&word, 8, off), 8);
	UCHECK(!(word & bit));
}

/* Anonymous pages, and the pages of a shared file mapping (their mappings are walked too). */
UCASE(reclaim_page_idle, idle_bit_follows_access)
{
	UCHECK_EQ(procfs_mount(), 0);
	UCHECK_EQ(sysfs_mount(), 0);
	long fd = rt_open("/sys/kernel/mm/page_idle/bitmap", O_RDWR);
	UCHECK(fd >= 0);
	bool partial_seen = false;
	long a = sys_mmap_anon(IDLE_NPAGES * PAGE);
	UCHECK(a > 0);
	idle_bit_follows_access_at(a, fd, &partial_seen);
	UCHECK_EQ(rt_syscall(__NR_munmap, a, (long)(IDLE_NPAGES * PAGE)), 0);

	long mfd = rt_syscall(__NR_memfd_create, (long)"idle", 0);
	UCHECK(mfd >= 0);
	UCHECK_EQ(rt_syscall(__NR_ftruncate, mfd, (long)(IDLE_NPAGES * PAGE)), 0);
	long f = rt_syscall(__NR_mmap, 0, (long)(IDLE_NPAGES * PAGE), PROT_READ | PROT_WRITE, MAP_SHARED, mfd, 0);
	UCHECK(f > 0);
	idle_bit_follows_access_at(f, fd, &partial_seen);
	UCHECK_EQ(rt_syscall(__NR_munmap, f, (long)(IDLE_NPAGES * PAGE)), 0);
	rt_close((int)mfd);
	if (partial_seen)
		rt_printf("  page_idle: the bitmap's last word is partial\n");

	unsigned long long word = 0;
	UCHECK_EQ(rt_syscall(__NR_pread64, fd, (long)&word, 8, 4), -EINVAL);
	UCHECK_EQ(rt_syscall(__NR_pread64, fd, (long)&word, 4, 0), -EINVAL);
	long far = 1L << 40; /* frame 2^43: past any memory of the test machine */
	UCHECK_EQ(rt_syscall(__NR_pread64, fd, (long)&word, 8, far), 0);
	UCHECK_EQ(rt_syscall(__NR_pwrite64, fd, (long)&word, 8, far), -ENXIO);
	rt_close((int)fd);
}

/*
 * A DIMM that no firmware table announced is brought in through the memory "probe" file:
 * its block appears and goes online, MemTotal grows by its size; probing it again, or at
 * an address that is not block aligned, is refused. Solo: only the entry whose machine has
 * the DIMM (128 MiB at 4 GiB) runs it.
 */
static long meminfo_kb(const char *key)
{
	static char buf[4096];
	if (procfs_read("/proc/meminfo", buf, sizeof(buf)) <= 0)
		return -1;
	const char *v = procfs_field(buf, key);
	return v ? (long)procfs_num(v) : -1;
}

UCASE_SOLO(reclaim_probe, dimm_through_probe_file, 120)
{
	UCHECK_EQ(procfs_mount(), 0);
	UCHECK_EQ(sysfs_mount(), 0);
	char buf[64];
	UCHECK(procfs_read("/sys/devices/system/memory/block_size_bytes", buf, sizeof(buf)) > 0);
	UCHECK(!strcmp(buf, "8000000\n"));
	long before = meminfo_kb("MemTotal:");
	UCHECK(before > 0);
	UCHECK_EQ(procfs_write("/sys/devices/system/memory/probe", "0x100001000\n"), -EINVAL);
	UCHECK_EQ(procfs_write("/sys/devices/system/memory/probe", "0x100000000\n"), 12);
	UCHECK(procfs_read("/sys/devices/system/memory/memory32/state", buf, sizeof(buf)) > 0);
	UCHECK(!strcmp(buf, "online\n"));
	UCHECK_EQ(meminfo_kb("MemTotal:"), before + 128 * 1024);
	UCHECK_EQ(procfs_write("/sys/devices/system/memory/probe", "0x100000000\n"), -EEXIST);
	/* Memory that is already there cannot be added. */
	UCHECK_EQ(procfs_write("/sys/devices/system/memory/probe", "0x0\n"), -EEXIST);
}

#include "../rt/tty.h"

/*
 * A DIMM plugged from QEMU's monitor while the system runs: nothing announces it without the
 * firmware's notification, so the case asks the harness to plug it, waits on the console for
 * the word that it is in, and brings it in through the probe file by its address.
 */
UCASE_SOLO(reclaim_hotadd, dimm_from_the_monitor, 120)
{
	UCHECK_EQ(procfs_mount(), 0);
	UCHECK_EQ(sysfs_mount(), 0);
	long fd = rt_open("/dev/ttyS0", O_RDWR | O_NOCTTY);
	if (fd == -ENOENT) {
		rt_mknod("/dev/ttyS0", 020600, (4 << 8) | 64);
		fd = rt_open("/dev/ttyS0", O_RDWR | O_NOCTTY);
	}
	UCHECK(fd >= 0);
	struct termios t;
	UCHECK_EQ(rt_tcgets((int)fd, &t), 0);
	t.c_lflag |= ICANON;
	t.c_lflag &= ~ECHO;
	UCHECK_EQ(rt_tcsets((int)fd, &t), 0);

	long before = meminfo_kb("MemTotal:");
	UCHECK(before > 0);
	char buf[64];
	/* Before the plug there is no block at 4 GiB. */
	UCHECK_EQ(procfs_read("/sys/devices/system/memory/memory32/state", buf, sizeof(buf)), -ENOENT);
	rt_printf("reclaim-hotadd: plug the DIMM\n");
	rt_printf("reclaim-hotadd: waiting for it\n");
	char line[16];
	UCHECK_EQ(rt_read((int)fd, line, sizeof(line)), 3);
	UCHECK(line[0] == 'i' && line[1] == 'n');
	rt_close((int)fd);

	UCHECK_EQ(procfs_write("/sys/devices/system/memory/probe", "0x100000000\n"), 12);
	UCHECK(procfs_read("/sys/devices/system/memory/memory32/state", buf, sizeof(buf)) > 0);
	UCHECK(!strcmp(buf, "online\n"));
	UCHECK_EQ(meminfo_kb("MemTotal:"), before + 128 * 1024);
	/* The new memory is used: fill a good part of it and read it back. */
	const unsigned long len = 64ul << 20;
	long a = rt_syscall(__NR_mmap, 0, (long)len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UCHECK(a > 0);
	for (unsigned long off = 0; off < len; off += 4096)
		((volatile unsigned long *)(a + off))[0] = off;
	for (unsigned long off = 0; off < len; off += 4096)
		UCHECK_EQ(((volatile unsigned long *)(a + off))[0], off);
	UCHECK_EQ(rt_syscall(__NR_munmap, a, (long)len), 0);
}

/*
 * SysRq 'f' kills by hand, with no allocation behind it: the task that asked to go first
 * (oom_score_adj 1000) is the victim, and the system goes on.
 */
UCASE_SOLO(oom_kill, sysrq_kills_the_chosen_task, 60)
{
	UCHECK_EQ(procfs_mount(), 0);
	long pid = rt_fork();
	if (pid == 0) {
		procfs_write("/proc/self/oom_score_adj", "1000");
		/* Something to take back: a few touched pages. */
		long p = rt_syscall(__NR_mmap, 0, 64 * PAGE, PROT_READ | PROT_WRITE,
				    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p >= 0)
			for (unsigned long off = 0; off < 64 * PAGE; off += PAGE)
				((volatile char *)p)[off] = 1;
		for (;;)
			rt_syscall(__NR_pause);
	}
	UCHECK(pid > 0);
	/* Wait until the child has raised its score. */
	char path[64], buf[16];
	rt_snprintf(path, sizeof(path), "/proc/%ld/oom_score_adj", pid);
	for (int i = 0; i < 1000; i++) {
		if (procfs_read(path, buf, sizeof(buf)) > 0 && strcmp(buf, "1000\n") == 0)
			break;
		rt_syscall(__NR_sched_yield);
	}
	UCHECK_EQ(strcmp(buf, "1000\n"), 0);
	UCHECK(procfs_write("/proc/sysrq-trigger", "f") > 0);
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK(rt_wifsignaled(status));
	UCHECK_EQ(rt_wtermsig(status), RT_SIGKILL);
}
