/*
 * Memory-failure injection through debugfs "hwpoison/": a frame written to "corrupt-pfn" is
 * poisoned and the process that maps it dies of SIGBUS at its next touch; the filter files
 * keep an injection away from pages they do not select; malformed numbers are refused.
 */
#include "../rt/rt.h"
#include "../rt/tty.h"
#include "../rt/procfs.h"
#include <quarn/mman.h>
#include <quarn/signal.h>

static constexpr unsigned long PAGE = 4096;
static constexpr unsigned long KPF_ANON_BIT = 1UL << 12;

/* What this case mounted, to be unmounted at its end: later cases expect the tree as it was. */
static bool mounted_sysfs, mounted_debugfs;

static void mount_debugfs()
{
	UCHECK_EQ(procfs_mount(), 0);
	rt_mkdir("/sys", 0755);
	long r = rt_mount("sysfs", "/sys", "sysfs", 0, nullptr);
	UCHECK(r == 0 || r == -EBUSY);
	mounted_sysfs = r == 0;
	r = rt_mount("debugfs", "/sys/kernel/debug", "debugfs", 0, nullptr);
	UCHECK(r == 0 || r == -EBUSY);
	mounted_debugfs = r == 0;
}

static void unmount_debugfs()
{
	if (mounted_debugfs)
		UCHECK_EQ(rt_syscall(__NR_umount2, (long)"/sys/kernel/debug", 0), 0);
	if (mounted_sysfs)
		UCHECK_EQ(rt_syscall(__NR_umount2, (long)"/sys", 0), 0);
	mounted_debugfs = mounted_sysfs = false;
}

static long write_str(const char *path, const char *s)
{
	int fd = (int)rt_open(path, O_WRONLY);
	if (fd < 0)
		return fd;
	long r = rt_write(fd, s, strlen(s));
	rt_close(fd);
	return r;
}

static long write_num(const char *path, unsigned long v)
{
	char buf[24];
	int n = 0;
	char tmp[24];
	do {
		tmp[n++] = (char)('0' + v % 10);
		v /= 10;
	} while (v);
	for (int i = 0; i < n; i++)
		buf[i] = tmp[n - 1 - i];
	buf[n] = 0;
	return write_str(path, buf);
}

/* The frame behind a resident page of ours (root sees frame numbers). */
static unsigned long frame_of(unsigned long addr)
{
	int fd = (int)rt_open("/proc/self/pagemap", O_RDONLY);
	if (fd < 0)
		return 0;
	unsigned long entry = 0;
	long r = rt_syscall(__NR_pread64, fd, (long)&entry, 8, (long)(addr / PAGE * 8));
	rt_close(fd);
	if (r != 8 || !(entry >> 63))
		return 0;
	return entry & ((1UL << 55) - 1);
}

/* A child maps and dirties a page, injects into its frame, then touches it. */
static int inject_and_touch()
{
	long pid = rt_fork();
	if (pid == 0) {
		long a = rt_syscall(__NR_mmap, 0, (long)PAGE, PROT_READ | PROT_WRITE,
				    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (a < 0)
			rt_exit(2);
		memset((void *)a, 0x5a, PAGE);
		unsigned long pfn = frame_of((unsigned long)a);
		if (!pfn)
			rt_exit(3);
		if (write_num("/sys/kernel/debug/hwpoison/corrupt-pfn", pfn) < 0)
			rt_exit(4);
		rt_exit(((volatile unsigned char *)a)[7] == 0x5a ? 0 : 5);
	}
	UCHECK(pid > 0);
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	return status;
}

UCASE(hwpoison_inject, corrupt_pfn_poisons_the_page)
{
	mount_debugfs();
	int status = inject_and_touch();
	unmount_debugfs();
	UCHECK(rt_wifsignaled(status));
	UCHECK_EQ(rt_wtermsig(status), SIGBUS);
}

UCASE(hwpoison_inject, filter_spares_unselected_pages)
{
	mount_debugfs();
	/* Only pages that are not anonymous may be hit: ours is spared. */
	UCHECK(write_num("/sys/kernel/debug/hwpoison/corrupt-filter-flags-mask", KPF_ANON_BIT) > 0);
	UCHECK(write_num("/sys/kernel/debug/hwpoison/corrupt-filter-flags-value", 0) > 0);
	UCHECK(write_num("/sys/kernel/debug/hwpoison/corrupt-filter-enable", 1) > 0);
	int status = inject_and_touch();
	UCHECK(write_num("/sys/kernel/debug/hwpoison/corrupt-filter-enable", 0) > 0);
	UCHECK(write_num("/sys/kernel/debug/hwpoison/corrupt-filter-flags-mask", 0) > 0);
	unmount_debugfs();
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
}

UCASE(hwpoison_inject, bad_numbers_are_refused)
{
	mount_debugfs();
	static const char *const bad[] = { "", "xyz", "12abc", "-" };
	for (const char *s : bad)
		UCHECK_EQ(write_str("/sys/kernel/debug/hwpoison/corrupt-pfn", s), -EINVAL);
	/* A frame with no memory behind it. */
	UCHECK_EQ(write_num("/sys/kernel/debug/hwpoison/corrupt-pfn", 1UL << 40), -ENXIO);
	/* Without the capability the files stay shut. */
	long pid = rt_fork();
	if (pid == 0) {
		if (rt_syscall(__NR_setuid, 1000))
			rt_exit(2);
		long r = write_num("/sys/kernel/debug/hwpoison/corrupt-pfn", 4096);
		rt_exit(r == -EACCES || r == -EPERM ? 0 : 3);
	}
	UCHECK(pid > 0);
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	unmount_debugfs();
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
}
