/*
 * The system-wide /proc files of the scheduler, timers, memory and the CPU (slabinfo,
 * vmallocinfo, pagetypeinfo, timer_list, schedstat, sched_debug, pressure, mtrr, kcore,
 * profile) and the per-process files beyond status and maps (sched, syscall, stack, timers,
 * timerslack_ns, coredump_filter, oom_adj, children, map_files, numa_maps, attr).
 */
#include "../rt/rt.h"
#include "../rt/procfs.h"
#include <quarn/mman.h>
#include <quarn/stat.h>
#include <quarn/poll.h>
#include <quarn/mtrr.h>

namespace {

char buf[64 << 10];

long sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
	return rt_syscall(nr, a, b, c, d, e);
}

/* Forks a child that runs fn and exits with its result; returns its exit code. */
template <typename F> int in_child(F fn)
{
	long pid = rt_fork();
	if (pid == 0)
		rt_syscall(__NR_exit, fn());
	int status = 0;
	if (rt_wait4(pid, &status, 0, nullptr) != pid || !rt_wifexited(status))
		return -1;
	return rt_wexitstatus(status);
}

struct upollfd {
	int fd;
	short events, revents;
};

long write_fd_text(long fd, const char *text) { return rt_write((int)fd, text, strlen(text)); }

int count_lines_starting(const char *text, const char *prefix)
{
	int n = 0;
	size_t pl = strlen(prefix);
	for (const char *p = text; *p;) {
		if (!strncmp(p, prefix, pl))
			n++;
		const char *nl = p;
		while (*nl && *nl != '\n')
			nl++;
		p = *nl ? nl + 1 : nl;
	}
	return n;
}

int online_cpus()
{
	static char st[16 << 10];
	if (procfs_read("/proc/stat", st, sizeof(st)) <= 0)
		return 1;
	/* "cpu " then one "cpuN" line per online CPU. */
	return count_lines_starting(st, "cpu") - 1;
}

int count_numbers(const char *line)
{
	int n = 0;
	for (const char *p = line; *p && *p != '\n';) {
		while (*p == ' ')
			p++;
		if (*p >= '0' && *p <= '9') {
			n++;
			while (*p >= '0' && *p <= '9')
				p++;
		} else if (*p && *p != '\n') {
			p++;
		}
	}
	return n;
}

/* The text right after the first occurrence of needle, anywhere in hay. */
const char *after(const char *hay, const char *needle)
{
	size_t nl = strlen(needle);
	for (const char *p = hay; *p; p++)
		if (!strncmp(p, needle, nl))
			return p + nl;
	return nullptr;
}

bool starts_with(const char *s, const char *prefix) { return !strncmp(s, prefix, strlen(prefix)); }

int count_fields(const char *line)
{
	int n = 0;
	for (const char *p = line; *p && *p != '\n'; p++)
		if (*p != ' ' && (p == line || p[-1] == ' '))
			n++;
	return n;
}

long mode_of(const char *path)
{
	struct stat st;
	long r = sys(__NR_stat, (long)path, (long)&st);
	return r ? r : (long)(st.st_mode & 07777);
}

} // namespace

UCASE(proc_sysfiles, slab_vmalloc_and_page_type_listings)
{
	UCHECK_EQ(procfs_mount(), 0);
	UCHECK_EQ(mode_of("/proc/slabinfo"), 0400);
	UCHECK(procfs_read("/proc/slabinfo", buf, sizeof(buf)) > 0);
	UCHECK(starts_with(buf, "slabinfo - version: 2.1\n# name            <active_objs>"));
	UCHECK(procfs_contains(buf, " : tunables    0    0    0 : slabdata "));
	UCHECK(procfs_contains(buf, "\nkmalloc-64 "));
	UCHECK_EQ(procfs_write("/proc/slabinfo", "1\n"), -EIO);

	UCHECK_EQ(mode_of("/proc/vmallocinfo"), 0400);
	UCHECK(procfs_read("/proc/vmallocinfo", buf, sizeof(buf)) > 0);
	UCHECK(starts_with(buf, "0x"));
	UCHECK(procfs_contains(buf, " vmalloc"));
	UCHECK(procfs_contains(buf, " pages="));

	UCHECK_EQ(mode_of("/proc/pagetypeinfo"), 0400);
	UCHECK(procfs_read("/proc/pagetypeinfo", buf, sizeof(buf)) > 0);
	UCHECK(starts_with(buf, "Page block order: 9\nPages per block:  512\n\n"
			     "Free pages count per migrate type at order       0 "));
	UCHECK(procfs_contains(buf, ", type      Movable "));
	UCHECK(procfs_contains(buf, "\nNumber of blocks type     Unmovable      Movable  Reclaimable   HighAtomic          CMA      Isolate \n"));
	/* /proc/vmcore exists only in a capture kernel. */
	UCHECK_EQ(procfs_read("/proc/vmcore", buf, sizeof(buf)), -ENOENT);
}

UCASE(proc_sysfiles, scheduler_and_timer_reports)
{
	UCHECK_EQ(procfs_mount(), 0);
	int cpus = online_cpus();
	UCHECK(procfs_read("/proc/schedstat", buf, sizeof(buf)) > 0);
	UCHECK(starts_with(buf, "version 15\ntimestamp "));
	UCHECK_EQ(count_lines_starting(buf, "cpu"), cpus);
	/* cpu lines: 9 numbers after the name, the second always 0. */
	const char *cpu0 = procfs_field(buf, "cpu0 ");
	UCHECK(cpu0);
	UCHECK_EQ(count_numbers(cpu0), 9);
	if (cpus > 1) {
		const char *dom = procfs_field(buf, "domain0 ");
		UCHECK(dom);
		/* The span bitmap, then 24 balancing and 12 other counters. */
		UCHECK_EQ(count_fields(dom), 1 + 36);
	}

	if (cpus > 1) {
		/* Every CPU's domains under /proc/sys/kernel/sched_domain, tunable in place. */
		UCHECK(procfs_read("/proc/sys/kernel/sched_domain/cpu0/domain0/name", buf, sizeof(buf)) > 1);
		UCHECK_EQ(mode_of("/proc/sys/kernel/sched_domain/cpu0/domain0/flags"), 0444);
		const char *mi = "/proc/sys/kernel/sched_domain/cpu0/domain0/max_interval";
		UCHECK(procfs_read(mi, buf, sizeof(buf)) > 0);
		long old_max = procfs_num(buf);
		UCHECK_EQ(procfs_write(mi, "123\n"), 4);
		UCHECK(procfs_read(mi, buf, sizeof(buf)) > 0);
		UCHECK_EQ(procfs_num(buf), 123);
		UCHECK_EQ(procfs_write(mi, "12x\n"), -EINVAL);
		char v[32];
		rt_snprintf(v, sizeof(v), "%ld\n", old_max);
		UCHECK_EQ(procfs_write(mi, v), (long)strlen(v));
		char last[64];
		rt_snprintf(last, sizeof(last), "/proc/sys/kernel/sched_domain/cpu%d/domain0/name", cpus - 1);
		UCHECK(procfs_read(last, buf, sizeof(buf)) > 1);
	}
	UCHECK(procfs_read("/proc/sched_debug", buf, sizeof(buf)) > 0);
	UCHECK(starts_with(buf, "Sched Debug Version: v0.11, "));
	UCHECK(procfs_contains(buf, "\nsysctl_sched\n  .sysctl_sched_latency"));
	UCHECK_EQ(count_lines_starting(buf, "cpu#"), cpus);
	UCHECK(procfs_contains(buf, "\nrunnable tasks:\n S           task   PID"));
	UCHECK(procfs_contains(buf, "\n>R"));
	UCHECK(procfs_contains(buf, "\ncfs_rq[0]:/\n"));

	UCHECK_EQ(mode_of("/proc/timer_list"), 0400);
	UCHECK(procfs_read("/proc/timer_list", buf, sizeof(buf)) > 0);
	UCHECK(starts_with(buf, "Timer List Version: v0.8\nHRTIMER_MAX_CLOCK_BASES: 8\nnow at "));
	UCHECK_EQ(count_lines_starting(buf, "cpu: "), cpus);
	UCHECK_EQ(count_lines_starting(buf, "Per CPU device: "), cpus);
	UCHECK_EQ(count_lines_starting(buf, " clock "), 8 * cpus);
	UCHECK(procfs_contains(buf, "\nBroadcast device\n"));
	UCHECK(procfs_contains(buf, "\ntick_broadcast_mask: "));

	/* The statistics switch: 0..1 only, root only. */
	UCHECK_EQ(procfs_write("/proc/sys/kernel/sched_schedstats", "2\n"), -EINVAL);
	UCHECK_EQ(procfs_write("/proc/sys/kernel/sched_schedstats", "1\n"), 2);
	UCHECK(procfs_read("/proc/self/sched", buf, sizeof(buf)) > 0);
	UCHECK(procfs_contains(buf, "se.statistics.wait_count"));
	UCHECK(procfs_contains(buf, "\navg_atom "));
	UCHECK_EQ(procfs_write("/proc/sys/kernel/sched_schedstats", "0\n"), 2);
	UCHECK(procfs_read("/proc/self/sched", buf, sizeof(buf)) > 0);
	UCHECK(!procfs_contains(buf, "se.statistics.wait_count"));
	int child_rc1 = in_child([] {
		if (sys(__NR_setresuid, 1000, 1000, 1000))
			return 1;
		return procfs_write("/proc/sys/kernel/sched_schedstats", "1\n") == -EACCES ? 0 : 2;
	});
	UCHECK_EQ(child_rc1, 0);
}

UCASE(proc_pressure, averages_and_triggers)
{
	UCHECK_EQ(procfs_mount(), 0);
	static const char *const files[] = { "/proc/pressure/io", "/proc/pressure/memory",
					     "/proc/pressure/cpu" };
	for (const char *f : files) {
		UCHECK(procfs_read(f, buf, sizeof(buf)) > 0);
		UCHECK(starts_with(buf, "some avg10="));
		UCHECK(procfs_contains(buf, " avg60=") && procfs_contains(buf, " total="));
		/* The CPU has no "full" line. */
		UCHECK_EQ(procfs_contains(buf, "\nfull avg10="), f != files[2]);
	}
	/* Two busy children on the CPUs make the CPU "some" total grow. */
	UCHECK(procfs_read("/proc/pressure/cpu", buf, sizeof(buf)) > 0);
	long before = procfs_num(after(buf, "total="));
	/* One more spinner than CPUs: some CPU always has a runnable task waiting. */
	long kids[16];
	int nkids = online_cpus() + 1;
	if (nkids > 16)
		nkids = 16;
	for (int k = 0; k < nkids; k++) {
		kids[k] = rt_fork();
		if (kids[k] == 0) {
			for (unsigned long i = 0; i < 20000000UL; i++)
				__asm__ __volatile__("" ::: "memory");
			rt_syscall(__NR_exit, 0);
		}
	}
	for (int k = 0; k < nkids; k++) {
		int st;
		rt_wait4(kids[k], &st, 0, nullptr);
	}
	UCHECK(procfs_read("/proc/pressure/cpu", buf, sizeof(buf)) > 0);
	UCHECK(procfs_num(after(buf, "total=")) > before);

	/* Triggers: one per open file; bad windows and thresholds refused. */
	struct {
		const char *file, *text;
		long result;
	} const cases[] = {
		{ "/proc/pressure/memory", "some 150000 1000000\n", 20 },
		{ "/proc/pressure/io", "full 500000 500000\n", 19 },
		{ "/proc/pressure/cpu", "full 150000 1000000\n", -EINVAL },
		{ "/proc/pressure/memory", "some 150000 499999\n", -EINVAL },
		{ "/proc/pressure/memory", "some 150000 10000001\n", -EINVAL },
		{ "/proc/pressure/memory", "some 0 1000000\n", -EINVAL },
		{ "/proc/pressure/memory", "some 2000000 1000000\n", -EINVAL },
		{ "/proc/pressure/memory", "most 1 1000000\n", -EINVAL },
		{ "/proc/pressure/memory", "", -EINVAL },
	};
	for (const auto &c : cases) {
		long fd = rt_open(c.file, O_RDWR);
		UCHECK(fd >= 0);
		long r = rt_write((int)fd, c.text, strlen(c.text));
		if (r != c.result)
			rt_printf("  %s <- %s: %ld\n", c.file, c.text, r);
		UCHECK_EQ(r, c.result);
		if (r > 0) {
			UCHECK_EQ(write_fd_text(fd, c.text), -EBUSY);
			struct upollfd pfd = { (int)fd, POLLPRI, 0 };
			UCHECK(sys(__NR_poll, (long)&pfd, 1, 0) >= 0);
			UCHECK(!(pfd.revents & POLLERR));
		}
		rt_close((int)fd);
	}
	/* Without a trigger a poll reports an error. */
	long fd = rt_open("/proc/pressure/cpu", O_RDONLY);
	struct upollfd pfd = { (int)fd, POLLPRI, 0 };
	UCHECK_EQ(sys(__NR_poll, (long)&pfd, 1, 0), 1);
	UCHECK(pfd.revents & POLLERR);
	rt_close((int)fd);
}

UCASE(proc_sysfiles, mtrr_commands)
{
	UCHECK_EQ(procfs_mount(), 0);
	long fd = rt_open("/proc/mtrr", O_RDWR);
	if (fd == -ENOENT)
		return; /* a CPU without MTRRs */
	UCHECK(fd >= 0);
	struct {
		const char *text;
		long result;
	} const bad[] = {
		{ "base=0x100001 size=0x1000 type=write-back\n", -EINVAL },
		{ "base=0x100000 size=0x1000 type=writeback\n", -EINVAL },
		{ "base=0x100000 type=write-back\n", -EINVAL },
		{ "size=0x1000\n", -EINVAL },
		{ "", -EINVAL },
	};
	for (const auto &c : bad)
		UCHECK_EQ(write_fd_text(fd, c.text), c.result);
	/* A 4 KiB write-back range, then its removal by register number. */
	const char *add = "base=0x100000 size=0x1000 type=  write-back\n";
	long r = write_fd_text(fd, add);
	if (r > 0) {
		UCHECK_EQ(r, (long)strlen(add));
		UCHECK(procfs_read("/proc/mtrr", buf, sizeof(buf)) > 0);
		const char *key = ": base=0x000100000 (    1MB), size=    4KB, count=1: write-back";
		const char *line = after(buf, key);
		UCHECK(line);
		int reg = (int)procfs_num(line - strlen(key) - 2);
		char cmd[32];
		rt_snprintf(cmd, sizeof(cmd), "disable=%d\n", reg);
		UCHECK_EQ(write_fd_text(fd, cmd), (long)strlen(cmd));
		UCHECK_EQ(write_fd_text(fd, cmd), -EINVAL);
	}
	/* Byte-form gets of a register beyond the table, unknown commands. */
	struct mtrr_gentry g = {};
	g.regnum = 1000;
	UCHECK_EQ(sys(__NR_ioctl, fd, MTRRIOC_GET_ENTRY, (long)&g), -EINVAL);
	UCHECK_EQ(sys(__NR_ioctl, fd, 0x4d77, (long)&g), -ENOTTY);
	UCHECK_EQ(sys(__NR_ioctl, fd, MTRRIOC_GET_ENTRY, 8), -EFAULT);
	rt_close((int)fd);
	int child_rc2 = in_child([] {
		if (sys(__NR_setresuid, 1000, 1000, 1000))
			return 1;
		long f = rt_open("/proc/mtrr", O_RDONLY);
		struct mtrr_sentry s = { 0x100000, 0x1000, 6 };
		long r1 = sys(__NR_ioctl, f, MTRRIOC_ADD_ENTRY, (long)&s);
		return r1 == -EPERM ? 0 : 2;
	});
	UCHECK_EQ(child_rc2, 0);
}

UCASE(proc_sysfiles, kcore_is_an_elf_core)
{
	UCHECK_EQ(procfs_mount(), 0);
	long fd = rt_open("/proc/kcore", O_RDONLY);
	UCHECK(fd >= 0);
	unsigned char eh[64];
	UCHECK_EQ(rt_read((int)fd, eh, 64), 64);
	UCHECK(eh[0] == 0x7f && eh[1] == 'E' && eh[2] == 'L' && eh[3] == 'F' && eh[4] == 2);
	UCHECK_EQ(eh[16] | eh[17] << 8, 4);  /* core */
	UCHECK_EQ(eh[18] | eh[19] << 8, 62); /* x86-64 */
	int phnum = eh[56] | eh[57] << 8;
	UCHECK(phnum >= 4);
	/* A read from inside the headers into the data part returns the whole count. */
	UCHECK_EQ(sys(__NR_pread64, fd, (long)buf, 20000, 100), 20000);
	/* The first program header is the notes. */
	UCHECK_EQ(sys(__NR_pread64, fd, (long)buf, 56, 64), 56);
	UCHECK_EQ(*(unsigned int *)buf, 4u);
	rt_close((int)fd);
	int child_rc3 = in_child([] {
		if (sys(__NR_setresuid, 1000, 1000, 1000))
			return 1;
		return rt_open("/proc/kcore", O_RDONLY) < 0 ? 0 : 2;
	});
	UCHECK_EQ(child_rc3, 0);
	/* Without "profile=" there is no profiler file. */
	UCHECK_EQ(procfs_read("/proc/profile", buf, sizeof(buf)), -ENOENT);
}

UCASE(proc_pidfiles, settings_files)
{
	UCHECK_EQ(procfs_mount(), 0);
	/* coredump_filter keeps nine bits. */
	UCHECK_EQ(procfs_write("/proc/self/coredump_filter", "0x1ff\n"), 6);
	UCHECK(procfs_read("/proc/self/coredump_filter", buf, sizeof(buf)) > 0);
	UCHECK(!strcmp(buf, "000001ff\n"));
	UCHECK_EQ(procfs_write("/proc/self/coredump_filter", "0x200\n"), 6);
	UCHECK(procfs_read("/proc/self/coredump_filter", buf, sizeof(buf)) > 0);
	UCHECK(!strcmp(buf, "00000000\n"));
	UCHECK_EQ(procfs_write("/proc/self/coredump_filter", "0x33\n"), 5);
	UCHECK_EQ(procfs_write("/proc/self/coredump_filter", "12junk\n"), -EINVAL);

	/* timerslack_ns: 0 restores the default. */
	UCHECK(procfs_read("/proc/self/timerslack_ns", buf, sizeof(buf)) > 0);
	long def = procfs_num(buf);
	UCHECK(def > 0);
	UCHECK_EQ(procfs_write("/proc/self/timerslack_ns", "1000\n"), 5);
	UCHECK(procfs_read("/proc/self/timerslack_ns", buf, sizeof(buf)) > 0);
	UCHECK_EQ(procfs_num(buf), 1000);
	UCHECK_EQ(procfs_write("/proc/self/timerslack_ns", "0\n"), 2);
	UCHECK(procfs_read("/proc/self/timerslack_ns", buf, sizeof(buf)) > 0);
	UCHECK_EQ(procfs_num(buf), def);
	UCHECK_EQ(procfs_write("/proc/self/timerslack_ns", "-1\n"), -EINVAL);

	/* oom_adj on the legacy scale. */
	struct {
		const char *in;
		long result;
		const char *adj, *score_adj;
	} const adj[] = {
		{ "-17\n", 4, "-17\n", "-1000\n" },
		{ "15\n", 3, "15\n", "1000\n" },
		{ "3\n", 2, "2\n", "176\n" },
		{ "-18\n", -EINVAL, nullptr, nullptr },
		{ "16\n", -EINVAL, nullptr, nullptr },
	};
	for (const auto &a : adj) {
		UCHECK_EQ(procfs_write("/proc/self/oom_adj", a.in), a.result);
		if (!a.adj)
			continue;
		UCHECK(procfs_read("/proc/self/oom_adj", buf, sizeof(buf)) > 0);
		UCHECK(!strcmp(buf, a.adj));
		UCHECK(procfs_read("/proc/self/oom_score_adj", buf, sizeof(buf)) > 0);
		UCHECK(!strcmp(buf, a.score_adj));
	}
	UCHECK_EQ(procfs_write("/proc/self/oom_score_adj", "0\n"), 2);
}

UCASE(proc_pidfiles, information_files)
{
	UCHECK_EQ(procfs_mount(), 0);
	/* sched names the process; a write clears the statistics and reports the whole count. */
	UCHECK(procfs_read("/proc/self/sched", buf, sizeof(buf)) > 0);
	char head[64];
	rt_snprintf(head, sizeof(head), " (%ld, #threads: 1)\n---", rt_getpid());
	UCHECK(procfs_contains(buf, head));
	UCHECK(procfs_contains(buf, "\nse.sum_exec_runtime "));
	UCHECK_EQ(procfs_write("/proc/self/sched", "x"), 1);

	/* A child asleep in read(2) on a pipe: syscall shows the call and its arguments. */
	int p[2];
	UCHECK_EQ(sys(__NR_pipe2, (long)p, 0), 0);
	long kid = rt_fork();
	if (kid == 0) {
		char c;
		rt_read(p[0], &c, 1);
		rt_syscall(__NR_exit, 0);
	}
	char path[64];
	rt_snprintf(path, sizeof(path), "/proc/%ld/syscall", kid);
	/* Wait until it sleeps: its stat state turns to S. */
	char spath[64];
	rt_snprintf(spath, sizeof(spath), "/proc/%ld/stat", kid);
	for (int i = 0; i < 100000; i++) {
		if (procfs_read(spath, buf, sizeof(buf)) > 0 && procfs_contains(buf, ") S "))
			break;
		sys(__NR_sched_yield);
	}
	UCHECK(procfs_read(path, buf, sizeof(buf)) > 0);
	char want[32];
	rt_snprintf(want, sizeof(want), "%d 0x%x 0x", (int)__NR_read, p[0]);
	UCHECK(!strncmp(buf, want, strlen(want)));
	UCHECK_EQ(count_fields(buf), 9);
	/* Its kernel stack, readable by root only. */
	rt_snprintf(path, sizeof(path), "/proc/%ld/stack", kid);
	UCHECK(procfs_read(path, buf, sizeof(buf)) >= 0);
	UCHECK(buf[0] == 0 || starts_with(buf, "[<0>] "));
	long kid_pid = kid;
	int child_rc4 = in_child([kid_pid] {
		if (sys(__NR_setresuid, 1000, 1000, 1000))
			return 1;
		char sp[64];
		rt_snprintf(sp, sizeof(sp), "/proc/%ld/stack", kid_pid);
		long r = procfs_read("/proc/self/stack", buf, sizeof(buf));
		long r2 = procfs_read(sp, buf, sizeof(buf));
		return r == -EACCES && r2 < 0 ? 0 : 2;
	});
	UCHECK_EQ(child_rc4, 0);
	/* children of this thread lists the child, each followed by a blank. */
	rt_snprintf(path, sizeof(path), "/proc/self/task/%ld/children", rt_getpid());
	UCHECK(procfs_read(path, buf, sizeof(buf)) > 0);
	rt_snprintf(want, sizeof(want), "%ld ", kid);
	UCHECK(procfs_contains(buf, want));
	rt_write(p[1], "x", 1);
	int st;
	rt_wait4(kid, &st, 0, nullptr);
	rt_close(p[0]);
	rt_close(p[1]);

	/* timers lists a POSIX timer of the process. */
	struct {
		unsigned long value;
		int signo, notify;
		int pad[12];
	} sev = { 0, 0, 1 /* none */, {} };
	int timer_id = -1;
	UCHECK_EQ(sys(__NR_timer_create, 1 /* monotonic */, (long)&sev, (long)&timer_id), 0);
	UCHECK(procfs_read("/proc/self/timers", buf, sizeof(buf)) > 0);
	rt_snprintf(want, sizeof(want), "ID: %d\n", timer_id);
	UCHECK(procfs_contains(buf, want));
	UCHECK(procfs_contains(buf, "notify: none/pid."));
	UCHECK(procfs_contains(buf, "ClockID: 1\n"));
	UCHECK_EQ(sys(__NR_timer_delete, timer_id), 0);
	UCHECK(procfs_read("/proc/self/timers", buf, sizeof(buf)) == 0);

	/* attr lists the security attributes and the two module directories. */
	long dfd = rt_open("/proc/self/attr", O_RDONLY | O_DIRECTORY);
	UCHECK(dfd >= 0);
	long n = sys(__NR_getdents64, dfd, (long)buf, sizeof(buf));
	UCHECK(n > 0);
	rt_close((int)dfd);
	UCHECK_EQ(mode_of("/proc/self/attr/apparmor"), 0555);
	UCHECK_EQ(mode_of("/proc/self/attr/prev"), 0444);
	UCHECK(procfs_read("/proc/self/patch_state", buf, sizeof(buf)) > 0);
	UCHECK(!strcmp(buf, "-1\n"));
}

UCASE(proc_pidfiles, map_files_and_numa_maps)
{
	UCHECK_EQ(procfs_mount(), 0);
	long fd = rt_open("/tmp/pidfiles-map", O_RDWR | O_CREAT, 0600);
	UCHECK(fd >= 0);
	UCHECK_EQ(rt_write((int)fd, buf, 8192), 8192);
	long addr = rt_syscall6(__NR_mmap, 0, 8192, PROT_READ, MAP_SHARED, fd, 0);
	UCHECK(addr > 0);
	long anon = rt_syscall6(__NR_mmap, 0, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UCHECK(anon > 0);
	((volatile char *)anon)[0] = 1;
	((volatile char *)anon)[4096] = 1;
	char name[64], link[128];
	rt_snprintf(name, sizeof(name), "/proc/self/map_files/%lx-%lx", addr, addr + 8192);
	long n = sys(__NR_readlink, (long)name, (long)link, sizeof(link) - 1);
	UCHECK(n > 0);
	link[n] = 0;
	UCHECK(!strcmp(link, "/tmp/pidfiles-map"));
	/* Root may follow the link; names that are not exact mappings do not exist. */
	long fd2 = rt_open(name, O_RDONLY);
	UCHECK(fd2 >= 0);
	rt_close((int)fd2);
	struct {
		const char *fmt;
		long a, b;
	} const names[] = {
		{ "/proc/self/map_files/%lx-%lx", addr, addr + 4096 },
		{ "/proc/self/map_files/0%lx-%lx", addr, addr + 8192 },
		{ "/proc/self/map_files/%lx-%lx", anon, anon + 3 * 4096 },
		{ "/proc/self/map_files/%lx_%lx", addr, addr + 8192 },
	};
	for (const auto &nm : names) {
		rt_snprintf(name, sizeof(name), nm.fmt, nm.a, nm.b);
		UCHECK_EQ(sys(__NR_readlink, (long)name, (long)link, sizeof(link)), -ENOENT);
	}
	/* numa_maps: the anonymous mapping with its two touched pages, on the nodes they went to. */
	UCHECK(procfs_read("/proc/self/numa_maps", buf, sizeof(buf)) > 0);
	char want[64];
	rt_snprintf(want, sizeof(want), "%08lx default anon=2 dirty=2 ", anon);
	const char *line = procfs_field(buf, want);
	if (!line)
		rt_printf("%s", buf);
	UCHECK(line);
	/* Both pages on one node ("N<n>=2"), or one on each of two ("N0=1 N1=1"). */
	char one[160];
	unsigned long len = 0;
	while (line[len] && line[len] != '\n' && len + 2 < sizeof(one)) {
		one[len] = line[len];
		len++;
	}
	one[len] = '\n';
	one[len + 1] = 0;
	bool on_one = procfs_contains(one, "N0=2 ") || procfs_contains(one, "N1=2 ");
	bool split = procfs_contains(one, "N0=1 N1=1 ");
	UCHECK(on_one || split);
	UCHECK(procfs_contains(one, "kernelpagesize_kB=4\n"));
	rt_snprintf(want, sizeof(want), "%08lx default file=/tmp/pidfiles-map", addr);
	UCHECK(procfs_contains(buf, want));
	sys(__NR_munmap, addr, 8192);
	sys(__NR_munmap, anon, 3 * 4096);
	rt_close((int)fd);
	rt_unlink("/tmp/pidfiles-map");
	/* An unprivileged owner may list and read the links, not follow them. */
	int child_rc5 = in_child([] {
		if (sys(__NR_setresuid, 1000, 1000, 1000))
			return 1;
		long a = rt_syscall6(__NR_mmap, 0, 4096, PROT_READ, MAP_PRIVATE, rt_open("/init", O_RDONLY), 0);
		if (a < 0)
			return 2;
		char nm[64];
		rt_snprintf(nm, sizeof(nm), "/proc/self/map_files/%lx-%lx", a, a + 4096);
		char l[64];
		if (sys(__NR_readlink, (long)nm, (long)l, sizeof(l)) <= 0)
			return 3;
		return rt_open(nm, O_RDONLY) == -EPERM ? 0 : 4;
	});
	UCHECK_EQ(child_rc5, 0);
}

/* Run with "profile=2" on the command line (user.procfs_profile). */
UCASE_SOLO(proc_profile, histogram_file, 30)
{
	UCHECK_EQ(procfs_mount(), 0);
	long fd = rt_open("/proc/profile", O_RDWR);
	UCHECK(fd >= 0);
	unsigned char h[8];
	UCHECK_EQ(sys(__NR_pread64, fd, (long)h, 4, 0), 4);
	/* One counter per 4 bytes of kernel text. */
	UCHECK(h[0] == 4 && h[1] == 0 && h[2] == 0 && h[3] == 0);
	UCHECK_EQ(sys(__NR_pread64, fd, (long)h, 6, 2), 6);
	UCHECK(h[0] == 0 && h[1] == 0);
	struct stat st;
	UCHECK_EQ(sys(__NR_fstat, fd, (long)&st), 0);
	UCHECK(st.st_size > 4096);
	/* A 4-byte write would set a timer multiplier, which this system refuses. */
	UCHECK_EQ(rt_write((int)fd, "abcd", 4), -EINVAL);
	UCHECK_EQ(rt_write((int)fd, "x", 1), 1);
	/* After the reset, hits come back as the ticks land in the kernel. */
	unsigned long total = 0;
	for (int tries = 0; tries < 200 && !total; tries++) {
		for (int i = 0; i < 200000; i++)
			sys(__NR_getppid);
		static unsigned int counters[16 << 10];
		for (long off = 4; off < st.st_size; off += (long)sizeof(counters)) {
			long n = sys(__NR_pread64, fd, (long)counters, sizeof(counters), off);
			if (n <= 0)
				break;
			for (long i = 0; i < n / 4; i++)
				total += counters[i];
		}
	}
	UCHECK(total > 0);
	UCHECK_EQ(sys(__NR_pread64, fd, (long)h, 4, st.st_size), 0);
	rt_close((int)fd);
	long mfd = rt_open("/proc/irq/prof_cpu_mask", O_RDWR);
	UCHECK(mfd >= 0);
	UCHECK_EQ(write_fd_text(mfd, "1\n"), 2);
	rt_close((int)mfd);
	UCHECK(procfs_read("/proc/irq/prof_cpu_mask", buf, sizeof(buf)) > 0);
	UCHECK(!strcmp(buf, "1\n"));
	UCHECK_EQ(procfs_write("/proc/irq/prof_cpu_mask", "zz\n"), -EINVAL);
}

namespace {

long pread_path(const char *path, long off, char *out, long size)
{
	long fd = rt_open(path, O_RDONLY);
	if (fd < 0)
		return fd;
	long r = rt_syscall(__NR_pread64, fd, (long)out, size, off);
	rt_close((int)fd);
	return r;
}

} // namespace

UCASE(proc_hostile, setting_files_and_offsets)
{
	UCHECK_EQ(procfs_mount(), 0);
	/* Bad numbers: trailing junk, overflow, negative where unsigned, empty. */
	struct {
		const char *file, *text;
		long result;
	} const writes[] = {
		{ "/proc/self/oom_score_adj", "12junk\n", -EINVAL },
		{ "/proc/self/oom_score_adj", "99999999999\n", -ERANGE },
		{ "/proc/self/oom_score_adj", "-5000\n", -EINVAL },
		{ "/proc/self/oom_score_adj", "", -EINVAL },
		{ "/proc/self/oom_adj", "abc\n", -EINVAL },
		{ "/proc/self/coredump_filter", "-1\n", -EINVAL },
		{ "/proc/self/coredump_filter", "0x1ffffffff\n", -ERANGE },
		{ "/proc/self/coredump_filter", "", -EINVAL },
		{ "/proc/self/timerslack_ns", "-1\n", -EINVAL },
		{ "/proc/self/timerslack_ns", "18446744073709551616\n", -ERANGE },
		{ "/proc/self/timerslack_ns", "5 6\n", -EINVAL },
		{ "/proc/self/sched", "anything at all\n", 16 },
		{ "/proc/self/attr/current", "unconfined\n", -EINVAL },
	};
	for (const auto &w : writes) {
		long r = procfs_write(w.file, w.text);
		if (r != w.result)
			rt_printf("  %s <- \"%s\": %ld\n", w.file, w.text, r);
		UCHECK_EQ(r, w.result);
	}
	/* A 1 MiB write: only the first 12 bytes are parsed, the whole count is reported. */
	static char big[1 << 20];
	memset(big, '0', sizeof(big));
	long fd = rt_open("/proc/self/oom_score_adj", O_WRONLY);
	UCHECK_EQ(rt_write((int)fd, big, sizeof(big)), (long)sizeof(big));
	rt_close((int)fd);
	/* Reads at huge offsets are empty, never an error. */
	static const char *const files[] = { "/proc/self/status", "/proc/self/sched",
					     "/proc/self/coredump_filter", "/proc/self/timers",
					     "/proc/schedstat", "/proc/pressure/cpu", "/proc/slabinfo" };
	for (const char *f : files)
		UCHECK_EQ(pread_path(f, 1L << 40, buf, 64), 0);
	/* Sequential files: no seeking from the end, seeking forward skips output. */
	fd = rt_open("/proc/self/sched", O_RDONLY);
	UCHECK_EQ(sys(__NR_lseek, fd, 0, 2 /* SEEK_END */), -EINVAL);
	UCHECK_EQ(sys(__NR_lseek, fd, 3, 0), 3);
	char four[4];
	UCHECK_EQ(rt_read((int)fd, four, 4), 4);
	rt_close((int)fd);
	UCHECK(procfs_read("/proc/self/sched", buf, sizeof(buf)) > 7);
	UCHECK(!memcmp(four, buf + 3, 4));
}

/* Readers on every CPU read a process's files while it exits: errors, never a crash. */
UCASE_T(proc_hostile, readers_while_the_process_exits, 30)
{
	UCHECK_EQ(procfs_mount(), 0);
	for (int round = 0; round < 4; round++) {
		int p[2];
		UCHECK_EQ(sys(__NR_pipe2, (long)p, 0), 0);
		long target = rt_fork();
		if (target == 0) {
			char c;
			rt_read(p[0], &c, 1);
			rt_syscall(__NR_exit, 0);
		}
		long readers[4];
		for (long &r : readers) {
			r = rt_fork();
			if (r == 0) {
				static const char *const names[] = { "stat", "status", "maps", "smaps",
								     "sched", "timers", "syscall",
								     "numa_maps", "stack", "io",
								     "children" };
				char path[64];
				int gone = 0;
				for (int i = 0; i < 400 && gone < 20; i++) {
					rt_snprintf(path, sizeof(path), "/proc/%ld/%s", target,
						    names[i % 11]);
					long n = procfs_read(path, buf, sizeof(buf));
					if (n < -4095)
						rt_syscall(__NR_exit, 2);
					if (n == -ENOENT || n == -ESRCH)
						gone++;
				}
				rt_syscall(__NR_exit, 0);
			}
		}
		rt_write(p[1], "x", 1);
		int st;
		UCHECK_EQ(rt_wait4(target, &st, 0, nullptr), target);
		for (long r : readers) {
			UCHECK_EQ(rt_wait4(r, &st, 0, nullptr), r);
			UCHECK(rt_wifexited(st) && rt_wexitstatus(st) == 0);
		}
		rt_close(p[0]);
		rt_close(p[1]);
	}
}
