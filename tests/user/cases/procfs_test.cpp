/*
 * proc, sysctl and the kernel log from user space: the per-process files agree with what the
 * process knows of itself, permissions of another process's memory views, sysctl writes with
 * their range checks and privilege rules, the text parser of the value handlers, syslog(2)
 * with dmesg_restrict, /proc/meminfo against sysinfo(2), and walks that read every /proc file
 * and write garbage to the writable ones.
 */
#include "../rt/rt.h"
#include "../rt/procfs.h"
#include "../rt/sysfs.h"
#include <quarn/mman.h>
#include <quarn/resource.h>
#include <quarn/stat.h>
#include <quarn/sysctl.h>
#include <quarn/prctl.h>

namespace {

char buf[64 << 10];
char buf2[8 << 10];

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

long readlink(const char *path, char *out, size_t size)
{
	long n = sys(__NR_readlink, (long)path, (long)out, (long)size - 1);
	if (n >= 0)
		out[n] = 0;
	return n;
}

void path_of(char *out, size_t size, const char *fmt, long pid)
{
	rt_snprintf(out, size, fmt, pid);
}

} // namespace

UCASE(proc_self, status_stat_statm_agree)
{
	UCHECK_EQ(procfs_mount(), 0);
	long pid = rt_getpid();
	long ppid = sys(__NR_getppid);
	UCHECK(procfs_read("/proc/self/status", buf, sizeof(buf)) > 0);
	UCHECK(procfs_field(buf, "Name:\t"));
	UCHECK_EQ(procfs_num(procfs_field(buf, "Pid:\t")), pid);
	UCHECK_EQ(procfs_num(procfs_field(buf, "Tgid:\t")), pid);
	UCHECK_EQ(procfs_num(procfs_field(buf, "PPid:\t")), ppid);
	UCHECK_EQ(procfs_num(procfs_field(buf, "Threads:\t")), 1);
	UCHECK_EQ(procfs_num(procfs_field(buf, "Uid:\t")), 0);
	UCHECK(procfs_field(buf, "VmRSS:\t"));
	UCHECK(procfs_field(buf, "SigBlk:\t"));
	UCHECK(procfs_field(buf, "CapEff:\t"));

	/* stat: "pid (comm) S ppid ..." with 52 fields in all. */
	UCHECK(procfs_read("/proc/self/stat", buf, sizeof(buf)) > 0);
	const char *end;
	UCHECK_EQ(procfs_num(buf, &end), pid);
	const char *rp = buf;
	for (const char *p = buf; *p; p++)
		if (*p == ')')
			rp = p;
	UCHECK(rp[1] == ' ' && rp[2] == 'R');
	UCHECK_EQ(procfs_num(rp + 3), ppid);
	int fields = 2; /* pid and comm */
	for (const char *p = rp + 1; *p; p++)
		if (*p == ' ')
			fields++;
	UCHECK_EQ(fields, 52);

	UCHECK(procfs_read("/proc/self/statm", buf, sizeof(buf)) > 0);
	long size = procfs_num(buf, &end);
	long resident = procfs_num(end);
	UCHECK(size > 0 && resident > 0 && resident <= size);

	/* The same files under the thread directory and through /proc/PID. */
	char path[64];
	path_of(path, sizeof(path), "/proc/%ld/task", pid);
	struct stat st;
	UCHECK_EQ(sys(__NR_stat, (long)path, (long)&st), 0);
	UCHECK(S_ISDIR(st.st_mode));
	rt_snprintf(path, sizeof(path), "/proc/%ld/task/%ld/stat", pid, pid);
	UCHECK(procfs_read(path, buf, sizeof(buf)) > 0);
	UCHECK_EQ(procfs_num(buf), pid);
}

UCASE(proc_self, maps_shows_a_new_mapping)
{
	UCHECK_EQ(procfs_mount(), 0);
	const unsigned long addr = 0x5a5a0000000UL, len = 3 * 4096;
	long r = sys(__NR_mmap, (long)addr, (long)len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1);
	UCHECK_EQ(r, (long)addr);
	UCHECK(procfs_read("/proc/self/maps", buf, sizeof(buf)) > 0);
	char want[64];
	rt_snprintf(want, sizeof(want), "%lx-%lx r--p 00000000 00:00 0", addr, addr + len);
	UCHECK(procfs_contains(buf, want));
	UCHECK(procfs_contains(buf, "[stack]"));

	/* smaps has a block for it, and its Size is the mapping's. */
	UCHECK(procfs_read("/proc/self/smaps", buf, sizeof(buf)) > 0);
	const char *blk = nullptr;
	for (const char *p = buf; *p; p++)
		if (!strncmp(p, want, strlen(want))) {
			blk = p;
			break;
		}
	UCHECK(blk);
	UCHECK_EQ(procfs_num(procfs_field(blk, "Size:")), 12);
	UCHECK(procfs_read("/proc/self/smaps_rollup", buf, sizeof(buf)) > 0);
	UCHECK(procfs_contains(buf, "[rollup]"));
	UCHECK(procfs_num(procfs_field(buf, "Rss:")) > 0);

	/* pagemap: the untouched page is absent; after a read fault it is present. */
	long fd = rt_open("/proc/self/pagemap", O_RDONLY);
	UCHECK(fd >= 0);
	unsigned long long ent = 1;
	UCHECK_EQ(sys(__NR_pread64, fd, (long)&ent, 8, (long)(addr / 4096 * 8)), 8);
	UCHECK_EQ((long)(ent >> 63), 0);
	volatile char c = *(volatile char *)addr;
	(void)c;
	UCHECK_EQ(sys(__NR_pread64, fd, (long)&ent, 8, (long)(addr / 4096 * 8)), 8);
	UCHECK_EQ((long)(ent >> 63), 1);
	UCHECK_EQ(sys(__NR_pread64, fd, (long)&ent, 7, 0), -EINVAL);
	rt_close((int)fd);
	UCHECK(procfs_write("/proc/self/clear_refs", "1\n") > 0);
	UCHECK_EQ(procfs_write("/proc/self/clear_refs", "9\n"), -EINVAL);
}

UCASE(proc_self, fd_fdinfo_and_links)
{
	UCHECK_EQ(procfs_mount(), 0);
	UCHECK(rt_write_file("/tmp/procfs-fd", "abc", 3, 0644) >= 0);
	long fd = rt_open("/tmp/procfs-fd", O_RDONLY);
	UCHECK(fd >= 0);
	UCHECK_EQ(sys(__NR_dup2, fd, 42), 42);
	UCHECK_EQ(sys(__NR_lseek, 42, 2, 0), 2);
	char link[256];
	UCHECK(readlink("/proc/self/fd/42", link, sizeof(link)) > 0);
	UCHECK(!strcmp(link, "/tmp/procfs-fd"));
	UCHECK(procfs_read("/proc/self/fdinfo/42", buf, sizeof(buf)) > 0);
	UCHECK_EQ(procfs_num(procfs_field(buf, "pos:\t")), 2);
	UCHECK(procfs_field(buf, "flags:\t"));
	UCHECK(procfs_field(buf, "mnt_id:\t"));

	/* Opening the link reaches the open file itself. */
	long fd2 = rt_open("/proc/self/fd/42", O_RDONLY);
	UCHECK(fd2 >= 0);
	char b[4] = {};
	UCHECK_EQ(rt_read((int)fd2, b, 3), 3);
	UCHECK(!strcmp(b, "abc"));
	rt_close((int)fd2);

	/* The listing names the descriptor; a closed one disappears. */
	long dfd = rt_open("/proc/self/fd", O_RDONLY | O_DIRECTORY);
	UCHECK(dfd >= 0);
	long n = sys(__NR_getdents64, dfd, (long)buf, sizeof(buf));
	UCHECK(n > 0);
	bool seen = false;
	for (long off = 0; off < n;) {
		auto *d = (struct quarn_dirent64 *)(buf + off);
		if (!strcmp(d->d_name, "42"))
			seen = true;
		off += d->d_reclen;
	}
	rt_close((int)dfd);
	UCHECK(seen);
	rt_close(42);
	UCHECK_EQ(readlink("/proc/self/fd/42", link, sizeof(link)), -ENOENT);

	/* self, thread-self, cwd and exe. */
	UCHECK(readlink("/proc/self", link, sizeof(link)) > 0);
	UCHECK_EQ(procfs_num(link), rt_getpid());
	UCHECK(readlink("/proc/thread-self", link, sizeof(link)) > 0);
	UCHECK(procfs_contains(link, "/task/"));
	UCHECK_EQ(sys(__NR_chdir, (long)"/tmp"), 0);
	UCHECK(readlink("/proc/self/cwd", link, sizeof(link)) > 0);
	UCHECK(!strcmp(link, "/tmp"));
	UCHECK(readlink("/proc/self/exe", link, sizeof(link)) > 0);
	UCHECK(!strcmp(link, "/init"));
	UCHECK(readlink("/proc/mounts", link, sizeof(link)) > 0);
	UCHECK(!strcmp(link, "self/mounts"));
	long mr = procfs_read("/proc/self/mounts", buf, sizeof(buf));
	if (mr <= 0)
		rt_printf("  mounts: %ld\n", mr);
	UCHECK(mr > 0);
	UCHECK(procfs_contains(buf, " /proc proc rw"));
	rt_unlink("/tmp/procfs-fd");
}

UCASE(proc_pid, cmdline_and_environ_of_another_process)
{
	UCHECK_EQ(procfs_mount(), 0);
	/* A child that waits: its cmdline is the runner's ("/init"), readable by anyone. */
	long pipefd[2];
	int p32[2];
	UCHECK_EQ(sys(__NR_pipe, (long)p32), 0);
	pipefd[0] = p32[0];
	pipefd[1] = p32[1];
	long child = rt_fork();
	if (child == 0) {
		char c;
		rt_read((int)pipefd[0], &c, 1);
		rt_exit(0);
	}
	char path[64];
	path_of(path, sizeof(path), "/proc/%ld/cmdline", child);
	long n = procfs_read(path, buf, sizeof(buf));
	UCHECK(n >= 6);
	UCHECK(!strcmp(buf, "/init"));
	path_of(path, sizeof(path), "/proc/%ld/environ", child);
	UCHECK(procfs_read(path, buf, sizeof(buf)) >= 0);

	/* Another user may read cmdline but neither environ nor mem of it. */
	int code = in_child([&] {
		if (sys(__NR_setresuid, 1000, 1000, 1000))
			return 10;
		char p[64];
		path_of(p, sizeof(p), "/proc/%ld/cmdline", child);
		if (procfs_read(p, buf, sizeof(buf)) < 6)
			return 11;
		path_of(p, sizeof(p), "/proc/%ld/environ", child);
		long r = rt_open(p, O_RDONLY);
		if (r != -EACCES)
			return 12;
		path_of(p, sizeof(p), "/proc/%ld/mem", child);
		if (rt_open(p, O_RDONLY) != -EACCES)
			return 13;
		/* Changing users made it undumpable: its own files belong to root until it says
		 * otherwise. */
		if (rt_open("/proc/self/environ", O_RDONLY) != -EACCES)
			return 14;

		return 0;
	});
	UCHECK_EQ(code, 0);
	rt_write((int)pipefd[1], "x", 1);
	int status;
	UCHECK_EQ(rt_wait4(child, &status, 0, nullptr), child);
	/* The directory of a reaped process is gone. */
	path_of(path, sizeof(path), "/proc/%ld/status", child);
	UCHECK_EQ(rt_open(path, O_RDONLY), -ENOENT);
}

UCASE(proc_pid, loginuid_and_oom_score_adj)
{
	UCHECK_EQ(procfs_mount(), 0);
	int code = in_child([] {
		if (procfs_read("/proc/self/loginuid", buf, sizeof(buf)) <= 0)
			return 10;
		if (strcmp(buf, "4294967295"))
			return 11;
		/* An unset login uid may be set. */
		if (procfs_write("/proc/self/loginuid", "1000") != 4)
			return 13;
		procfs_read("/proc/self/loginuid", buf, sizeof(buf));
		if (strcmp(buf, "1000"))
			return 14;
		/* Changing a set one needs CAP_AUDIT_CONTROL: drop it from the effective set. */
		struct {
			unsigned int version;
			int pid;
		} hdr = { 0x20080522, 0 };
		struct {
			unsigned int effective, permitted, inheritable;
		} data[2] = {};
		if (sys(__NR_capget, (long)&hdr, (long)data))
			return 15;
		data[0].effective &= ~(1U << 30);
		if (sys(__NR_capset, (long)&hdr, (long)data))
			return 16;
		if (procfs_write("/proc/self/loginuid", "1001") != -EPERM)
			return 17;
		if (procfs_write("/proc/self/loginuid", "abc") != -EINVAL)
			return 18;
		/* Children inherit it. */
		long pid = rt_fork();
		if (pid == 0) {
			procfs_read("/proc/self/loginuid", buf, sizeof(buf));
			rt_exit(strcmp(buf, "1000") ? 1 : 0);
		}
		int status;
		rt_wait4(pid, &status, 0, nullptr);
		return rt_wexitstatus(status) ? 19 : 0;
	});
	UCHECK_EQ(code, 0);

	UCHECK(procfs_write("/proc/self/oom_score_adj", "500\n") > 0);
	UCHECK(procfs_read("/proc/self/oom_score_adj", buf, sizeof(buf)) > 0);
	UCHECK_EQ(procfs_num(buf), 500);
	struct {
		const char *text;
		long err;
	} const bad[] = { { "1001", -EINVAL }, { "-1001", -EINVAL }, { "12x", -EINVAL },
			  { "", -EINVAL }, { "99999999999999999999", -ERANGE } };
	for (const auto &b : bad) {
		long r = procfs_write("/proc/self/oom_score_adj", b.text);
		if (r != b.err)
			rt_printf("  oom_score_adj \"%s\": %ld\n", b.text, r);
		UCHECK_EQ(r, b.err);
	}
	UCHECK(procfs_read("/proc/self/oom_score_adj", buf, sizeof(buf)) > 0);
	UCHECK_EQ(procfs_num(buf), 500);
	UCHECK(procfs_read("/proc/self/limits", buf, sizeof(buf)) > 0);
	UCHECK(procfs_contains(buf, "Max open files"));
}

UCASE(proc_seq, reads_seeks_and_offsets)
{
	UCHECK_EQ(procfs_mount(), 0);
	long whole = procfs_read("/proc/self/maps", buf, sizeof(buf));
	UCHECK(whole > 0);
	/* One byte at a time gives the same bytes as one large read. */
	long fd = rt_open("/proc/self/maps", O_RDONLY);
	UCHECK(fd >= 0);
	long got = 0;
	char c;
	while (rt_read((int)fd, &c, 1) == 1 && got < (long)sizeof(buf2))
		buf2[got++] = c;
	UCHECK_EQ(got, whole);
	UCHECK(!memcmp(buf, buf2, (size_t)whole));
	/* pread at 0 restarts; at a huge offset it reads nothing; lseek from the end is refused. */
	UCHECK_EQ(sys(__NR_pread64, fd, (long)buf2, 10, 0), 10);
	UCHECK(!memcmp(buf, buf2, 10));
	UCHECK_EQ(sys(__NR_pread64, fd, (long)buf2, 10, 1L << 40), 0);
	UCHECK_EQ(sys(__NR_lseek, fd, 0, 2), -EINVAL);
	UCHECK_EQ(sys(__NR_lseek, fd, -1, 0), -EINVAL);
	UCHECK_EQ(sys(__NR_lseek, fd, 5, 0), 5);
	UCHECK_EQ(rt_read((int)fd, buf2, 5), 5);
	UCHECK(!memcmp(buf + 5, buf2, 5));
	rt_close((int)fd);
}

UCASE(proc_misc, meminfo_agrees_with_sysinfo)
{
	UCHECK_EQ(procfs_mount(), 0);
	struct sysinfo si;
	UCHECK_EQ(sys(__NR_sysinfo, (long)&si), 0);
	UCHECK(procfs_read("/proc/meminfo", buf, sizeof(buf)) > 0);
	long total = procfs_num(procfs_field(buf, "MemTotal:"));
	long free = procfs_num(procfs_field(buf, "MemFree:"));
	UCHECK_EQ(total, (long)(si.totalram * si.mem_unit / 1024));
	/* Free memory moves between the two calls; it stays within a few MiB. */
	long sfree = (long)(si.freeram * si.mem_unit / 1024);
	UCHECK(free > sfree - 8192 && free < sfree + 8192);
	UCHECK(procfs_num(procfs_field(buf, "VmallocChunk:")) == 0);
	UCHECK(procfs_field(buf, "CommitLimit:"));

	UCHECK(procfs_read("/proc/stat", buf, sizeof(buf)) > 0);
	UCHECK(!strncmp(buf, "cpu  ", 5));
	UCHECK(procfs_field(buf, "cpu0 "));
	UCHECK(procfs_field(buf, "intr "));
	UCHECK(procfs_field(buf, "ctxt "));
	UCHECK(procfs_field(buf, "softirq "));
	UCHECK(procfs_read("/proc/uptime", buf, sizeof(buf)) > 0);
	UCHECK(procfs_num(buf) >= 0);
	UCHECK(procfs_read("/proc/version", buf, sizeof(buf)) > 0);
	UCHECK(!strncmp(buf, "Quarn version ", 14));
	UCHECK(procfs_read("/proc/filesystems", buf, sizeof(buf)) > 0);
	UCHECK(procfs_contains(buf, "nodev\tproc\n"));
	UCHECK(procfs_read("/proc/loadavg", buf, sizeof(buf)) > 0);
	UCHECK(procfs_read("/proc/cpuinfo", buf, sizeof(buf)) > 0);
	UCHECK(!strncmp(buf, "processor\t: 0\n", 14));
	UCHECK(procfs_read("/proc/interrupts", buf, sizeof(buf)) > 0);
	UCHECK(procfs_contains(buf, "CPU0"));
	UCHECK(procfs_read("/proc/vmstat", buf, sizeof(buf)) > 0);
	UCHECK(!strncmp(buf, "nr_free_pages ", 14));
	UCHECK(procfs_read("/proc/buddyinfo", buf, sizeof(buf)) > 0);
	UCHECK(procfs_contains(buf, "Node 0, zone"));
	/* The resource trees: root sees addresses, others zeroes in the same nesting. */
	UCHECK(procfs_read("/proc/iomem", buf, sizeof(buf)) > 0);
	UCHECK(procfs_contains(buf, " : System RAM\n"));
	UCHECK(!procfs_contains(buf, "00000000-00000000 : System RAM"));
	int code = in_child([] {
		if (sys(__NR_setresuid, 1000, 1000, 1000))
			return 10;
		if (procfs_read("/proc/iomem", buf, sizeof(buf)) <= 0)
			return 11;
		if (!procfs_contains(buf, "00000000-00000000 : System RAM"))
			return 12;
		/* /proc/kmsg is root's. */
		if (rt_open("/proc/kmsg", O_RDONLY) != -EACCES)
			return 13;
		return 0;
	});
	UCHECK_EQ(code, 0);
	UCHECK(procfs_read("/proc/ioports", buf, sizeof(buf)) > 0);

	/* kpageflags: 8 bytes per frame, aligned reads only; frame 0 exists or reads as a hole. */
	long kf = rt_open("/proc/kpageflags", O_RDONLY);
	UCHECK(kf >= 0);
	unsigned long long flags[2];
	UCHECK_EQ(sys(__NR_pread64, kf, (long)flags, 16, 0), 16);
	UCHECK_EQ(sys(__NR_pread64, kf, (long)flags, 8, 4), -EINVAL);
	UCHECK_EQ(sys(__NR_pread64, kf, (long)flags, 12, 0), -EINVAL);
	UCHECK_EQ(sys(__NR_pread64, kf, (long)flags, 8, 1L << 50), 0);
	rt_close((int)kf);
	long kfd = rt_open("/proc/kmsg", O_RDONLY | O_NONBLOCK);
	UCHECK(kfd >= 0);
	rt_close((int)kfd);
}

UCASE(sysctl, write_and_read_back)
{
	UCHECK_EQ(procfs_mount(), 0);
	UCHECK(procfs_read("/proc/sys/kernel/hostname", buf, sizeof(buf)) > 0);
	char saved[80];
	rt_snprintf(saved, sizeof(saved), "%s", buf);
	UCHECK_EQ(procfs_write("/proc/sys/kernel/hostname", "quarn-test\n"), 11);
	/* kernel.hotplug and /sys/kernel/uevent_helper are one path. */
	UCHECK_EQ(sysfs_mount(), 0);
	UCHECK_EQ(procfs_write("/proc/sys/kernel/hotplug", "/nonexistent-helper\n"), 20);
	UCHECK(procfs_read("/sys/kernel/uevent_helper", buf, sizeof(buf)) > 0);
	UCHECK(!strcmp(buf, "/nonexistent-helper\n"));
	UCHECK_EQ(procfs_write("/proc/sys/kernel/hotplug", "\n"), 1);
	UCHECK(procfs_read("/proc/sys/kernel/hotplug", buf, sizeof(buf)) > 0);
	UCHECK(!strcmp(buf, "\n"));
	UCHECK(procfs_read("/proc/sys/kernel/hostname", buf, sizeof(buf)) > 0);
	UCHECK(!strcmp(buf, "quarn-test\n"));
	struct new_utsname_like {
		char f[6][65];
	} u;
	UCHECK_EQ(sys(__NR_uname, (long)&u), 0);
	UCHECK(!strcmp(u.f[1], "quarn-test"));
	procfs_write("/proc/sys/kernel/hostname", saved);

	/* Range checks: pid_max 301..4194304, overcommit_memory 0..2. */
	struct {
		const char *file, *text;
		long want; /* bytes written or the error */
	} const table[] = {
		{ "/proc/sys/kernel/pid_max", "300\n", -EINVAL },
		{ "/proc/sys/kernel/pid_max", "4194305\n", -EINVAL },
		{ "/proc/sys/kernel/pid_max", "301\n", 4 },
		{ "/proc/sys/kernel/pid_max", "4194304\n", 8 },
		{ "/proc/sys/kernel/pid_max", "32768\n", 6 },
		{ "/proc/sys/vm/overcommit_memory", "3\n", -EINVAL },
		{ "/proc/sys/vm/overcommit_memory", "-1\n", -EINVAL },
		{ "/proc/sys/vm/overcommit_memory", "1\n", 2 },
		{ "/proc/sys/vm/overcommit_memory", "0\n", 2 },
	};
	for (const auto &t : table) {
		long r = procfs_write(t.file, t.text);
		if (r != t.want)
			rt_printf("  %s <- %s: %ld\n", t.file, t.text, r);
		UCHECK_EQ(r, t.want);
	}
	UCHECK(procfs_read("/proc/sys/kernel/pid_max", buf, sizeof(buf)) > 0);
	UCHECK(!strcmp(buf, "32768\n"));
	UCHECK(procfs_read("/proc/sys/vm/overcommit_memory", buf, sizeof(buf)) > 0);
	UCHECK(!strcmp(buf, "0\n"));
	struct stat st;
	UCHECK_EQ(sys(__NR_stat, (long)"/proc/sys/kernel/hostname", (long)&st), 0);
	UCHECK_EQ(st.st_mode, S_IFREG | 0644);
	UCHECK_EQ(sys(__NR_chmod, (long)"/proc/sys/kernel/hostname", 0666), -EPERM);
}

UCASE(sysctl, value_parser)
{
	UCHECK_EQ(procfs_mount(), 0);
	const char *f = "/proc/sys/kernel/core_uses_pid";
	struct {
		const char *text;
		long ret;  /* write result */
		long val;  /* value afterwards (when the write succeeded) */
	} const table[] = {
		{ "16\n", 3, 16 },	{ "0x10", 4, 16 },	 { "010", 3, 8 },
		{ "-0", 2, 0 },		{ "+5", -EINVAL, 0 },	 { "5abc", -EINVAL, 0 },
		{ "0x", -EINVAL, 0 },	{ "   \n", -EINVAL, 0 }, { "", 0, 0 },
		{ "2147483648", -EINVAL, 0 }, { "-2147483648", 11, -2147483648L },
		{ "000000000000000000001", -EINVAL, 0 }, { "\f7", 2, 7 },
		{ "1,2", -EINVAL, 0 },	{ "9 8 7\n", 2, 9 },
	};
	for (const auto &t : table) {
		procfs_write(f, "0");
		long r = procfs_write(f, t.text);
		if (r != t.ret)
			rt_printf("  \"%s\": %ld\n", t.text, r);
		UCHECK_EQ(r, t.ret);
		if (r > 0) {
			UCHECK(procfs_read(f, buf, sizeof(buf)) > 0);
			UCHECK_EQ(procfs_num(buf), t.val);
		}
	}
	procfs_write(f, "0");

	/* Reading with a small buffer gives the start, then end of file. */
	long fd = rt_open("/proc/sys/kernel/pid_max", O_RDONLY);
	UCHECK(fd >= 0);
	UCHECK_EQ(rt_read((int)fd, buf, 3), 3);
	UCHECK(!strncmp(buf, "327", 3));
	UCHECK_EQ(rt_read((int)fd, buf, 10), 0);
	rt_close((int)fd);

	/* A second write on one descriptor is ignored in strict mode. */
	fd = rt_open(f, O_WRONLY);
	UCHECK_EQ(rt_write((int)fd, "1\n", 2), 2);
	UCHECK_EQ(rt_write((int)fd, "2\n", 2), 2);
	rt_close((int)fd);
	UCHECK(procfs_read(f, buf, sizeof(buf)) > 0);
	UCHECK_EQ(procfs_num(buf), 1);
	procfs_write(f, "0");

	/* One megabyte of digits is refused, not stored. */
	static char big[1 << 20];
	memset(big, '7', sizeof(big) - 1);
	fd = rt_open(f, O_WRONLY);
	UCHECK_EQ(rt_write((int)fd, big, sizeof(big) - 1), -EINVAL);
	rt_close((int)fd);
}

UCASE(sysctl, non_root_writers)
{
	UCHECK_EQ(procfs_mount(), 0);
	/* EACCES at open for a non-root writer; EPERM when the write-time check refuses. */
	long held = rt_open("/proc/sys/vm/overcommit_memory", O_WRONLY);
	UCHECK(held >= 0);
	int code = in_child([held] {
		if (sys(__NR_setresuid, 1000, 1000, 1000))
			return 10;
		if (rt_open("/proc/sys/vm/overcommit_memory", O_WRONLY) != -EACCES)
			return 11;
		if (rt_write((int)held, "1\n", 2) != -EPERM)
			return 12;
		if (procfs_read("/proc/sys/vm/overcommit_memory", buf, sizeof(buf)) <= 0)
			return 13;
		return 0;
	});
	rt_close((int)held);
	UCHECK_EQ(code, 0);
	UCHECK(procfs_read("/proc/sys/vm/overcommit_memory", buf, sizeof(buf)) > 0);
	UCHECK(!strcmp(buf, "0\n"));
	/* A 0444 row refuses writers, root included. */
	UCHECK_EQ(rt_open("/proc/sys/kernel/ngroups_max", O_WRONLY), -EACCES);
}

UCASE(sysctl, deprecated_call)
{
	int name[2] = { 1, 4 };
	unsigned long oldlen = 7;
	struct __sysctl_args a = {};
	a.name = name;
	a.nlen = 2;
	a.oldlenp = &oldlen;
	UCHECK_EQ(sys(__NR__sysctl, (long)&a), -ENOSYS);
	UCHECK_EQ(oldlen, 7);
	a.nlen = 11;
	UCHECK_EQ(sys(__NR__sysctl, (long)&a), -ENOTDIR);
	a.nlen = -1;
	UCHECK_EQ(sys(__NR__sysctl, (long)&a), -ENOTDIR);
	char old[8];
	a.oldval = old;
	a.oldlenp = nullptr;
	UCHECK_EQ(sys(__NR__sysctl, (long)&a), -EFAULT);
	UCHECK_EQ(sys(__NR__sysctl, 16), -EFAULT);
}

UCASE(kmsg, syslog_actions_and_dmesg_restrict)
{
	UCHECK_EQ(procfs_mount(), 0);
	UCHECK(sys(__NR_syslog, 10, 0, 0) > 0);
	long n = sys(__NR_syslog, 3, (long)buf, sizeof(buf) - 1);
	UCHECK(n > 0);
	buf[n] = 0;
	/* Plain records with syslog prefixes and time stamps: "<6>[    0.000000] ...". */
	UCHECK(buf[0] == '<');
	UCHECK(procfs_contains(buf, ">["));
	UCHECK_EQ(sys(__NR_syslog, 8, 0, 9), -EINVAL);
	UCHECK_EQ(sys(__NR_syslog, 8, 0, 0), -EINVAL);
	UCHECK_EQ(sys(__NR_syslog, 3, 0, 10), -EINVAL);
	UCHECK_EQ(sys(__NR_syslog, 3, (long)buf, -1), -EINVAL);
	UCHECK_EQ(sys(__NR_syslog, 3, (long)buf, 0), 0);
	UCHECK_EQ(sys(__NR_syslog, 99, 0, 0), -EINVAL);

	/* Unprivileged: reading all and the size are allowed unless dmesg_restrict is set. */
	int code = in_child([] {
		if (sys(__NR_setresuid, 1000, 1000, 1000))
			return 10;
		if (sys(__NR_syslog, 3, (long)buf, 4096) <= 0)
			return 11;
		if (sys(__NR_syslog, 5, 0, 0) != -EPERM)
			return 12;
		if (sys(__NR_syslog, 2, (long)buf, 100) != -EPERM)
			return 13;
		return 0;
	});
	UCHECK_EQ(code, 0);
	UCHECK_EQ(procfs_write("/proc/sys/kernel/dmesg_restrict", "1\n"), 2);
	code = in_child([] {
		if (sys(__NR_setresuid, 1000, 1000, 1000))
			return 10;
		if (sys(__NR_syslog, 3, (long)buf, 4096) != -EPERM)
			return 11;
		if (sys(__NR_syslog, 10, 0, 0) != -EPERM)
			return 12;
		/* Only root may change the switch back. */
		long fd = rt_open("/proc/sys/kernel/dmesg_restrict", O_WRONLY);
		if (fd != -EACCES)
			return 13;
		return 0;
	});
	UCHECK(sys(__NR_syslog, 3, (long)buf, 4096) > 0);
	UCHECK_EQ(procfs_write("/proc/sys/kernel/dmesg_restrict", "0\n"), 2);
	UCHECK_EQ(code, 0);
}

UCASE(kmsg, devkmsg_records)
{
	/* /dev/kmsg is the character device 1:11 of the memory devices. */
	sys(__NR_mknod, (long)"/tmp/kmsg", S_IFCHR | 0600, (1 << 8) | 11);
	long fd = rt_open("/tmp/kmsg", O_RDWR | O_NONBLOCK);
	if (fd == -ENXIO || fd == -ENODEV) {
		rt_printf("  the memory devices do not register 1:11 yet\n");
		rt_unlink("/tmp/kmsg");
		return;
	}
	UCHECK(fd >= 0);
	UCHECK_EQ(sys(__NR_lseek, fd, 0, 2), 0);
	UCHECK_EQ(rt_write((int)fd, "<14>procfs-kmsg-line\n", 21), 21);
	long n = rt_read((int)fd, buf, sizeof(buf) - 1);
	UCHECK(n > 0);
	buf[n] = 0;
	/* "prio,seq,usec,flag;text\n" with facility 1, level 6. */
	UCHECK(!strncmp(buf, "14,", 3));
	UCHECK(procfs_contains(buf, ";procfs-kmsg-line\n"));
	UCHECK_EQ(rt_read((int)fd, buf, sizeof(buf)), -EAGAIN);
	static char big[1024];
	memset(big, 'x', sizeof(big));
	UCHECK_EQ(rt_write((int)fd, big, 993), -EINVAL);
	UCHECK_EQ(sys(__NR_lseek, fd, 1, 0), -ESPIPE);

	/* A reader that falls behind the ring gets EPIPE once, then the oldest record. */
	UCHECK_EQ(procfs_mount(), 0);
	UCHECK_EQ(procfs_write("/proc/sys/kernel/printk_devkmsg", "on"), -EINVAL);
	UCHECK_EQ(procfs_write("/proc/sys/kernel/printk_devkmsg", "onx\n"), -EINVAL);
	UCHECK_EQ(procfs_write("/proc/sys/kernel/printk_devkmsg", "on\n"), 3);
	long reader = rt_open("/tmp/kmsg", O_RDONLY | O_NONBLOCK);
	UCHECK(reader >= 0);
	UCHECK_EQ(sys(__NR_lseek, reader, 0, 0), 0);
	memset(big, 'y', sizeof(big));
	memcpy(big, "<15>", 4);
	big[899] = '\n';
	for (int i = 0; i < 400; i++)
		UCHECK_EQ(rt_write((int)fd, big, 900), 900);
	UCHECK_EQ(rt_read((int)reader, buf, sizeof(buf)), -EPIPE);
	UCHECK(rt_read((int)reader, buf, sizeof(buf)) > 0);
	rt_close((int)reader);
	UCHECK_EQ(procfs_write("/proc/sys/kernel/printk_devkmsg", "ratelimit\n"), 10);
	rt_close((int)fd);
	rt_unlink("/tmp/kmsg");
}

namespace {

struct walk_stats {
	int files;
	int dirs;
	int writes;
	bool bad; /* a result that is neither a count nor an error number */
};

/* Files whose purpose is to act, and string settings a stray write would change. */
bool write_excluded(const char *path)
{
	static const char *const suffixes[] = {
		"/sysrq-trigger", "/clear_refs", "/mem", "/kmsg",
		"/core_pattern", "/hostname", "/domainname", "/printk_devkmsg", "/modprobe",
		"/poweroff_cmd", "/hotplug", "/kexec_crash_size", "/memory_failure_recovery",
		"/sysctl_writes_strict", "/dmesg_restrict", "/loginuid", "/comm",
	};
	size_t pl = strlen(path);
	for (const char *s : suffixes) {
		size_t sl = strlen(s);
		if (pl >= sl && !strcmp(path + pl - sl, s))
			return true;
	}
	/* One-way switches. */
	return procfs_contains(path, "/panic") || procfs_contains(path, "_disabled");
}

bool is_errno(long r) { return r >= 0 || (r < 0 && r >= -4095); }

void walk(char *path, size_t len, int depth, bool write, walk_stats *st)
{
	if (depth > 8)
		return;
	long dfd = rt_open(path, O_RDONLY | O_DIRECTORY);
	if (dfd < 0)
		return;
	st->dirs++;
	/* One listing buffer per level: a deeper level must not overwrite a shallower one. */
	static char dents[9][16 << 10];
	char *db = dents[depth];
	for (;;) {
		long n = sys(__NR_getdents64, dfd, (long)db, sizeof(dents[0]));
		if (n <= 0)
			break;
		for (long off = 0; off < n;) {
			auto *d = (struct quarn_dirent64 *)(db + off);
			off += d->d_reclen;
			if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
				continue;
			size_t nl = strlen(d->d_name);
			if (len + 1 + nl + 1 > 512)
				continue;
			path[len] = '/';
			memcpy(path + len + 1, d->d_name, nl + 1);
			struct stat s;
			if (sys(__NR_lstat, (long)path, (long)&s) == 0) {
				if (S_ISDIR(s.st_mode)) {
					walk(path, len + 1 + nl, depth + 1, write, st);
				} else if (S_ISREG(s.st_mode) && strcmp(path, "/proc/kmsg")) {
					if (!write) {
						long fd = rt_open(path, O_RDONLY | O_NONBLOCK);
						if (fd >= 0) {
							long r = rt_read((int)fd, buf, sizeof(buf));
							if (!is_errno(r))
								st->bad = true;
							rt_close((int)fd);
							st->files++;
						}
					} else if ((s.st_mode & 0222) && !write_excluded(path)) {
						long fd = rt_open(path, O_WRONLY | O_NONBLOCK);
						if (fd >= 0) {
							long r = rt_write((int)fd, "garbage-\xff\n", 10);
							if (!is_errno(r)) {
								rt_printf("  %s: %ld\n", path, r);
								st->bad = true;
							}
							rt_close((int)fd);
							st->writes++;
						}
					}
				}
			}
			path[len] = 0;
		}
	}
	rt_close((int)dfd);
}

} // namespace

UCASE_T(proc_walk, read_every_file, 60)
{
	UCHECK_EQ(procfs_mount(), 0);
	static char path[512] = "/proc";
	walk_stats st = {};
	walk(path, 5, 0, false, &st);
	UCHECK(!st.bad);
	UCHECK(st.files > 100);
	UCHECK(st.dirs > 10);
}

UCASE_T(proc_walk, write_garbage, 60)
{
	UCHECK_EQ(procfs_mount(), 0);
	static char path[512] = "/proc";
	walk_stats st = {};
	walk(path, 5, 0, true, &st);
	UCHECK(!st.bad);
	UCHECK(st.writes > 10);
	/* The settings the garbage met are unchanged. */
	UCHECK(procfs_read("/proc/sys/kernel/pid_max", buf, sizeof(buf)) > 0);
	UCHECK(!strcmp(buf, "32768\n"));
}

UCASE(proc_pseudofs, debug_trace_security_config_mount)
{
	struct {
		const char *type, *dir;
		unsigned int mode;
	} const fss[] = {
		{ "debugfs", "/sys/kernel/debug", 0700 },
		{ "tracefs", "/sys/kernel/tracing", 0700 },
		{ "securityfs", "/sys/kernel/security", 0755 },
		{ "configfs", "/sys/kernel/config", 0755 },
	};
	/* The mount points are the empty directories sysfs keeps for them. */
	UCHECK_EQ(sysfs_mount(), 0);
	for (const auto &f : fss) {
		long r = sys(__NR_mount, (long)f.type, (long)f.dir, (long)f.type, 0, 0);
		if (r)
			rt_printf("  mount %s: %ld\n", f.type, r);
		UCHECK_EQ(r, 0);
		struct stat st;
		UCHECK_EQ(sys(__NR_stat, (long)f.dir, (long)&st), 0);
		UCHECK_EQ(st.st_mode, S_IFDIR | f.mode);
		/* Leave the mount point as found: later cases expect these directories empty. */
		UCHECK_EQ(sys(__NR_umount2, (long)f.dir, 0), 0);
	}
	/* No EFI runtime services under emulation: efivarfs is never registered. */
	sys(__NR_mkdir, (long)"/tmp/pfs-efi", 0755);
	UCHECK_EQ(sys(__NR_mount, (long)"efivarfs", (long)"/tmp/pfs-efi", (long)"efivarfs", 0, 0),
		  -ENODEV);
	UCHECK_EQ(procfs_mount(), 0);
	UCHECK(procfs_read("/proc/filesystems", buf, sizeof(buf)) > 0);
	UCHECK(!procfs_contains(buf, "efivarfs"));
	UCHECK(procfs_contains(buf, "nodev\tdebugfs\n"));
}

/* Pages of a tmpfs file count as page cache and shared memory while the file exists. */
UCASE(proc_misc, meminfo_counts_tmpfs_pages)
{
	UCHECK_EQ(procfs_mount(), 0);
	/*
	 * 4 MiB: other processes' page cache comes and goes while this runs (exiting children of
	 * earlier cases, files they drop), so the file must stand well clear of that noise.
	 */
	static char data[4 << 20];
	const long kib = (long)(sizeof(data) >> 10);
	memset(data, 'q', sizeof(data));
	UCHECK(procfs_read("/proc/meminfo", buf, sizeof(buf)) > 0);
	long cached0 = procfs_num(procfs_field(buf, "Cached:"));
	long shmem0 = procfs_num(procfs_field(buf, "Shmem:"));
	UCHECK_EQ(rt_write_file("/meminfo-tmpfs-file", data, sizeof(data), 0600), 0);
	UCHECK(procfs_read("/proc/meminfo", buf, sizeof(buf)) > 0);
	long cached1 = procfs_num(procfs_field(buf, "Cached:"));
	long shmem1 = procfs_num(procfs_field(buf, "Shmem:"));
	UCHECK_EQ(rt_unlink("/meminfo-tmpfs-file"), 0);
	UCHECK(procfs_read("/proc/meminfo", buf, sizeof(buf)) > 0);
	long shmem2 = procfs_num(procfs_field(buf, "Shmem:"));
	if (cached1 - cached0 < kib * 7 / 8 || shmem1 - shmem0 < kib * 7 / 8)
		rt_printf("  Cached %ld -> %ld, Shmem %ld -> %ld -> %ld kB\n", cached0, cached1, shmem0,
			  shmem1, shmem2);
	UCHECK(cached1 - cached0 >= kib * 7 / 8);
	UCHECK(shmem1 - shmem0 >= kib * 7 / 8);
	UCHECK(shmem1 - shmem2 >= kib * 7 / 8);
}

/* Reads up to `max` unsigned numbers separated by tabs or blanks; how many were read. */
static int read_counts(const char *path, unsigned long *v, int max)
{
	char text[256];
	if (procfs_read(path, text, sizeof(text)) <= 0)
		return -1;
	int n = 0;
	const char *p = text;
	while (n < max) {
		while (*p == ' ' || *p == '\t')
			p++;
		if (*p < '0' || *p > '9')
			break;
		unsigned long x = 0;
		while (*p >= '0' && *p <= '9')
			x = x * 10 + (unsigned long)(*p++ - '0');
		v[n++] = x;
	}
	return *p == '\n' ? n : -1;
}

/*
 * The fs statistics files: their shapes, and counts that follow what the case does (open
 * files, negative dentries left unused, inodes).
 */
UCASE(sysctl, fs_statistics)
{
	UCHECK_EQ(procfs_mount(), 0);
	unsigned long f[4], d[7], in[3], st[8];
	UCHECK_EQ(read_counts("/proc/sys/fs/file-nr", f, 4), 3);
	UCHECK_EQ(f[1], 0ul);
	UCHECK(f[0] > 0 && f[0] <= f[2]);
	UCHECK_EQ(read_counts("/proc/sys/fs/dentry-state", d, 7), 6);
	UCHECK(d[1] <= d[0]);
	UCHECK_EQ(d[2], 45ul);
	UCHECK_EQ(d[3], 0ul);
	UCHECK_EQ(read_counts("/proc/sys/fs/inode-nr", in, 3), 2);
	UCHECK(in[1] <= in[0]);
	UCHECK_EQ(read_counts("/proc/sys/fs/inode-state", st, 8), 7);
	UCHECK_EQ(st[2] + st[3] + st[4] + st[5] + st[6], 0ul);
	/* The files are read-only. */
	UCHECK(procfs_write("/proc/sys/fs/file-nr", "1") < 0);

	/* Twenty more open files. */
	long fds[20];
	for (long &fd : fds) {
		fd = rt_open("/proc/sys/fs/file-max", O_RDONLY);
		UCHECK(fd >= 0);
	}
	unsigned long f2[3];
	UCHECK_EQ(read_counts("/proc/sys/fs/file-nr", f2, 3), 3);
	UCHECK(f2[0] >= f[0] + 20);
	for (long fd : fds)
		rt_close((int)fd);

	/*
	 * Lookups of names that do not exist leave unused negative dentries behind, where the
	 * file system keeps them (sysfs does; the in-memory file systems drop them at once).
	 */
	UCHECK_EQ(sysfs_mount(), 0);
	for (int i = 0; i < 40; i++) {
		char name[64];
		rt_snprintf(name, sizeof(name), "/sys/kernel/no-such-entry-%d-%d",
			    (int)rt_syscall(__NR_getpid), i);
		UCHECK_EQ(rt_open(name, O_RDONLY), -ENOENT);
	}
	unsigned long d2[6];
	UCHECK_EQ(read_counts("/proc/sys/fs/dentry-state", d2, 6), 6);
	UCHECK(d2[4] >= d[4] + 40);
	UCHECK(d2[4] <= d2[1]);
}

/* Reads the value of a "Name:  N kB" line of /proc/meminfo. */
static unsigned long meminfo_kb(const char *name)
{
	static char text[4096];
	if (procfs_read("/proc/meminfo", text, sizeof(text)) <= 0)
		return 0;
	size_t n = strlen(name);
	const char *p = text;
	while (*p && strncmp(p, name, n))
		p++;
	if (!*p)
		return 0;
	p += n;
	while (*p == ' ' || *p == ':')
		p++;
	unsigned long v = 0;
	while (*p >= '0' && *p <= '9')
		v = v * 10 + (unsigned long)(*p++ - '0');
	return v;
}

/*
 * A boot with crashkernel=32M: the area shows in /proc/iomem and in kexec_crash_size, and
 * shrinking it gives the pages back to the allocator.
 */
UCASE_SOLO(crash_size, reserve_and_shrink, 60)
{
	UCHECK_EQ(procfs_mount(), 0);
	UCHECK_EQ(sysfs_mount(), 0);
	static char text[8192];
	UCHECK(procfs_read("/proc/iomem", text, sizeof(text)) > 0);
	UCHECK(procfs_contains(text, " : Crash kernel\n"));
	char buf[32];
	UCHECK(sysfs_read("/sys/kernel/kexec_crash_size", buf, sizeof(buf)) > 0);
	UCHECK_EQ(strcmp(buf, "33554432\n"), 0);

	unsigned long total = meminfo_kb("MemTotal");
	UCHECK(total > 0);
	/* Growing, and text that is not a number, are refused. */
	UCHECK_EQ(procfs_write("/sys/kernel/kexec_crash_size", "67108864"), -EINVAL);
	UCHECK_EQ(procfs_write("/sys/kernel/kexec_crash_size", "16M"), -EINVAL);
	UCHECK(procfs_write("/sys/kernel/kexec_crash_size", "16777216") > 0);
	UCHECK(sysfs_read("/sys/kernel/kexec_crash_size", buf, sizeof(buf)) > 0);
	UCHECK_EQ(strcmp(buf, "16777216\n"), 0);
	UCHECK_EQ(meminfo_kb("MemTotal"), total + 16 * 1024);
	/* The same size again changes nothing; down to zero empties the area. */
	UCHECK(procfs_write("/sys/kernel/kexec_crash_size", "16777216") > 0);
	UCHECK(procfs_write("/sys/kernel/kexec_crash_size", "0") > 0);
	UCHECK(sysfs_read("/sys/kernel/kexec_crash_size", buf, sizeof(buf)) > 0);
	UCHECK_EQ(strcmp(buf, "0\n"), 0);
	UCHECK_EQ(meminfo_kb("MemTotal"), total + 32 * 1024);
	UCHECK(procfs_read("/proc/iomem", text, sizeof(text)) > 0);
	UCHECK(!procfs_contains(text, " : Crash kernel\n"));
}
