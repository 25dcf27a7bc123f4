/*
 * sysfs and the device model from user space: the tree and its mount points, attribute files
 * under hostile writes, /sys/module parameters, device uevent files, a read walk and a write
 * walk of the whole tree; with the test image's fixture, binding through sysfs, devtmpfs nodes
 * and the uevent helper.
 */
#include "../rt/sysfs.h"
#include "../rt/mnt.h"
#include "../rt/procfs.h"
#include <quarn/fcntl.h>

namespace {

/* Entries of a directory other than "." and ".."; -errno on failure. */
long count_entries(const char *path)
{
	long dfd = rt_open(path, O_RDONLY | O_DIRECTORY);
	if (dfd < 0)
		return dfd;
	char buf[1024];
	long count = 0;
	for (;;) {
		long n = rt_syscall(__NR_getdents64, dfd, (long)buf, sizeof(buf));
		if (n < 0) {
			count = n;
			break;
		}
		if (!n)
			break;
		for (long off = 0; off < n;) {
			struct quarn_dirent64 *d = (struct quarn_dirent64 *)(buf + off);
			if (strcmp(d->d_name, ".") && strcmp(d->d_name, ".."))
				count++;
			off += d->d_reclen;
		}
	}
	rt_close((int)dfd);
	return count;
}

bool is_errno(long v)
{
	return v < 0 && v >= -4095;
}

} // namespace

UCASE(sysfs_tree, layout_and_mount_points)
{
	UCHECK_EQ(sysfs_mount(), 0);
	static const char *const dirs[] = {
		"/sys/devices", "/sys/bus", "/sys/class", "/sys/kernel", "/sys/module", "/sys/dev/char",
		"/sys/dev/block", "/sys/firmware", "/sys/devices/system/cpu/cpu0", "/sys/devices/platform",
		"/sys/bus/platform/drivers", "/sys/bus/platform/devices", "/sys/devices/system/cpu/vulnerabilities",
		"/sys/devices/system/memory", "/sys/module/kernel/parameters",
	};
	for (const char *d : dirs) {
		struct stat st;
		long r = rt_syscall(__NR_newfstatat, AT_FDCWD, (long)d, (long)&st, 0);
		if (r || !S_ISDIR(st.st_mode))
			rt_printf("  %s: %ld\n", d, r);
		UCHECK(r == 0 && S_ISDIR(st.st_mode));
	}
	/* The mount points of the other pseudo file systems exist, are empty, and stay empty. */
	static const char *const mps[] = { "/sys/kernel/debug", "/sys/kernel/tracing", "/sys/kernel/security",
					   "/sys/kernel/config" };
	for (const char *m : mps) {
		UCHECK_EQ(count_entries(m), 0);
		char sub[64];
		rt_snprintf(sub, sizeof(sub), "%s/x", m);
		UCHECK(is_errno(rt_syscall(__NR_mkdirat, AT_FDCWD, (long)sub, 0755)));
	}
	char buf[256];
	UCHECK_EQ(sysfs_read("/sys/kernel/uevent_helper", buf, sizeof(buf)), 1);
	UCHECK(!strcmp(buf, "\n"));
	UCHECK_EQ(sysfs_read("/sys/devices/system/cpu/kernel_max", buf, sizeof(buf)), 5);
	UCHECK(!strcmp(buf, "8191\n"));
	UCHECK(sysfs_read("/sys/devices/system/cpu/online", buf, sizeof(buf)) > 1);
	UCHECK(buf[0] == '0');
	/* The boot loader's parameter page, whole, with the protocol version. */
	UCHECK_EQ(sysfs_read("/sys/kernel/boot_params/version", buf, sizeof(buf)), 7);
	UCHECK(!strncmp(buf, "0x02", 4));
	struct stat bst;
	UCHECK_EQ(sysfs_lstat("/sys/kernel/boot_params/data", &bst), 0);
	UCHECK_EQ(bst.st_size, 4096);
	/* Node 0 holds CPU 0, linked both ways; a CPU's package holds itself. */
	UCHECK(sysfs_read("/sys/devices/system/node/node0/cpulist", buf, sizeof(buf)) > 1);
	UCHECK(buf[0] == '0');
	UCHECK(sysfs_exists("/sys/devices/system/node/node0/cpu0"));
	UCHECK(sysfs_exists("/sys/devices/system/cpu/cpu0/node0"));
	UCHECK(sysfs_read("/sys/devices/system/cpu/cpu0/topology/core_siblings_list", buf, sizeof(buf)) > 1);
	UCHECK(buf[0] == '0');
	char pkg[64];
	UCHECK(sysfs_read("/sys/devices/system/cpu/cpu0/topology/package_cpus_list", pkg, sizeof(pkg)) > 1);
	UCHECK(!strcmp(buf, pkg));
	/* Cache leaves, when the processor describes any: level-1 leaves are CPU 0's own. */
	if (sysfs_exists("/sys/devices/system/cpu/cpu0/cache/index0")) {
		UCHECK_EQ(sysfs_read("/sys/devices/system/cpu/cpu0/cache/index0/level", buf, sizeof(buf)), 2);
		UCHECK(!strcmp(buf, "1\n"));
		UCHECK(sysfs_read("/sys/devices/system/cpu/cpu0/cache/index0/shared_cpu_list", buf, sizeof(buf)) > 1);
		UCHECK(buf[0] == '0');
	}
	/* Memory blocks of the boot memory are online; a misaligned probe is refused before anything. */
	UCHECK_EQ(sysfs_read("/sys/devices/system/memory/memory0/state", buf, sizeof(buf)), 7);
	UCHECK(!strcmp(buf, "online\n"));
	UCHECK_EQ(sysfs_read("/sys/devices/system/memory/memory0/phys_index", buf, sizeof(buf)), 9);
	UCHECK(!strcmp(buf, "00000000\n"));
	UCHECK_EQ(sysfs_write_str("/sys/devices/system/memory/probe", "0x1000"), -EINVAL);
	UCHECK_EQ(sysfs_write_str("/sys/devices/system/memory/memory0/state", "online"), -EINVAL);
	UCHECK_EQ(sysfs_write_str("/sys/devices/system/memory/memory0/state", "sideways"), -EINVAL);
	/* The clock-source choice and each CPU's tick device. */
	UCHECK(sysfs_read("/sys/devices/system/clocksource/clocksource0/current_clocksource", buf, sizeof(buf)) > 1);
	UCHECK(sysfs_read("/sys/devices/system/clockevents/clockevent0/current_device", buf, sizeof(buf)) > 1);
	UCHECK_EQ(sysfs_write_str("/sys/devices/system/clocksource/clocksource0/unbind_clocksource", "no-such-clock"),
		  -ENODEV);
	/* Bus devices are links into /sys/devices. */
	struct stat st;
	UCHECK_EQ(sysfs_lstat("/sys/bus/cpu/devices/cpu0", &st), 0);
	UCHECK(S_ISLNK(st.st_mode));
	char target[128] = {};
	UCHECK(rt_syscall(__NR_readlinkat, AT_FDCWD, (long)"/sys/bus/cpu/devices/cpu0", (long)target,
			  sizeof(target) - 1) > 0);
	UCHECK(!strcmp(target, "../../../devices/system/cpu/cpu0"));
}

/* Opens are checked against the file's mode and its operations; nobody writes a read-only file. */
UCASE(sysfs_tree, open_permissions)
{
	UCHECK_EQ(sysfs_mount(), 0);
	UCHECK_EQ(rt_open("/sys/kernel/uevent_seqnum", O_WRONLY), -EACCES);
	UCHECK_EQ(rt_open("/sys/kernel/uevent_seqnum", O_RDWR), -EACCES);
	UCHECK_EQ(rt_open("/sys/bus/platform/drivers_probe", O_RDONLY), -EACCES);
	long pid = rt_fork();
	if (pid == 0) {
		if (rt_syscall(__NR_setresuid, 1000, 1000, 1000))
			rt_exit(10);
		if (rt_open("/sys/kernel/rcu_expedited", O_WRONLY) != -EACCES)
			rt_exit(11);
		long fd = rt_open("/sys/kernel/rcu_expedited", O_RDONLY);
		rt_exit(fd >= 0 ? 0 : 12);
	}
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
}

/* The firmware's memory map: its first range starts at 0 and shows an inclusive end. */
UCASE(sysfs_tree, firmware_memmap)
{
	UCHECK_EQ(sysfs_mount(), 0);
	char buf[64];
	UCHECK_EQ(sysfs_read("/sys/firmware/memmap/0/start", buf, sizeof(buf)), 4);
	UCHECK(!strcmp(buf, "0x0\n"));
	UCHECK(sysfs_read("/sys/firmware/memmap/0/end", buf, sizeof(buf)) > 3);
	UCHECK(!strncmp(buf, "0x", 2) && buf[strlen(buf) - 2] == 'f');
	UCHECK_EQ(sysfs_read("/sys/firmware/memmap/0/type", buf, sizeof(buf)), 11);
	UCHECK(!strcmp(buf, "System RAM\n"));
	UCHECK_EQ(rt_open("/sys/firmware/memmap/0/type", O_WRONLY), -EACCES);
}

/* The per-CPU machine-check devices: configuration files and bank controls. */
UCASE_SOLO(dev_mce, machinecheck_files, 20)
{
	UCHECK_EQ(sysfs_mount(), 0);
	char buf[64];
	const char *dir = "/sys/devices/system/machinecheck/machinecheck0";
	UCHECK(sysfs_exists(dir));
	UCHECK(sysfs_exists("/sys/bus/machinecheck/devices/machinecheck0"));
	char orig[32];
	UCHECK(sysfs_read("/sys/devices/system/machinecheck/machinecheck0/check_interval", orig, sizeof(orig)) > 1);
	UCHECK(sysfs_read("/sys/devices/system/machinecheck/machinecheck0/bank0", buf, sizeof(buf)) > 1);
	UCHECK(!sysfs_exists("/sys/devices/system/machinecheck/machinecheck0/bank31"));
	/* A new interval restarts the polling; garbage is refused and changes nothing. */
	UCHECK_EQ(sysfs_write_str("/sys/devices/system/machinecheck/machinecheck0/check_interval", "120"), 3);
	/* Shown in hexadecimal, as every unsigned long device attribute. */
	UCHECK_EQ(sysfs_read("/sys/devices/system/machinecheck/machinecheck0/check_interval", buf, sizeof(buf)), 3);
	UCHECK(!strcmp(buf, "78\n"));
	char back[40] = "0x";
	memcpy(back + 2, orig, strlen(orig) + 1);
	UCHECK_EQ(sysfs_write_str("/sys/devices/system/machinecheck/machinecheck0/check_interval", back),
		  (long)strlen(back));
	UCHECK_EQ(sysfs_write_str("/sys/devices/system/machinecheck/machinecheck0/bank0", "zz"), -EINVAL);
	UCHECK_EQ(sysfs_write_str("/sys/devices/system/machinecheck/machinecheck0/ignore_ce", "x"), -EINVAL);
	/* The trigger path: cut at the newline. */
	UCHECK_EQ(sysfs_write_str("/sys/devices/system/machinecheck/machinecheck0/trigger", "/bin/true\n"), 10);
	UCHECK_EQ(sysfs_read("/sys/devices/system/machinecheck/machinecheck0/trigger", buf, sizeof(buf)), 10);
	UCHECK(!strcmp(buf, "/bin/true\n"));
	UCHECK_EQ(sysfs_write_str("/sys/devices/system/machinecheck/machinecheck0/trigger", "\n"), 1);
}

/* /sys/kernel/irq: the timer line's reports. */
UCASE(sysfs_tree, kernel_irq)
{
	UCHECK_EQ(sysfs_mount(), 0);
	char buf[256];
	long n = sysfs_read("/sys/kernel/irq/0/per_cpu_count", buf, sizeof(buf));
	UCHECK(n >= 2 && buf[n - 1] == '\n');
	for (long i = 0; i < n - 1; i++)
		UCHECK((buf[i] >= '0' && buf[i] <= '9') || buf[i] == ',');
	UCHECK(sysfs_read("/sys/kernel/irq/0/chip_name", buf, sizeof(buf)) > 1);
	UCHECK_EQ(sysfs_read("/sys/kernel/irq/0/wakeup", buf, sizeof(buf)), 9);
	UCHECK(!strcmp(buf, "disabled\n"));
	n = sysfs_read("/sys/kernel/irq/0/type", buf, sizeof(buf));
	UCHECK(!strcmp(buf, "edge\n") || !strcmp(buf, "level\n"));
	UCHECK_EQ(rt_open("/sys/kernel/irq/0/type", O_WRONLY), -EACCES);
	UCHECK(!sysfs_exists("/sys/kernel/irq/100000"));
}

/* The RTC's files: /dev/rtc0 for one opener at a time, its class device, /proc/driver/rtc. */
UCASE_SOLO(dev_rtc, rtc_files, 20)
{
	UCHECK_EQ(sysfs_mount(), 0);
	UCHECK_EQ(procfs_mount(), 0);
	UCHECK(sysfs_exists("/sys/devices/virtual/rtc/rtc0"));
	UCHECK(sysfs_exists("/sys/class/rtc/rtc0"));
	rt_syscall(__NR_mkdirat, AT_FDCWD, (long)"/devrtc", 0755);
	long m = rt_syscall(__NR_mount, (long)"devtmpfs", (long)"/devrtc", (long)"devtmpfs", 0, 0);
	UCHECK(m == 0 || m == -EBUSY);
	struct stat st;
	UCHECK_EQ(sysfs_lstat("/devrtc/rtc0", &st), 0);
	UCHECK(S_ISCHR(st.st_mode));
	long fd = rt_open("/devrtc/rtc0", O_RDONLY);
	UCHECK(fd >= 0);
	UCHECK_EQ(rt_open("/devrtc/rtc0", O_RDONLY), -EBUSY);
	/* RTC_RD_TIME: a year after 2000 (counted from 1900). */
	int tm[9] = {};
	UCHECK_EQ(rt_syscall(__NR_ioctl, fd, 0x80247009, (long)tm), 0);
	UCHECK(tm[5] >= 100);
	rt_close((int)fd);
	fd = rt_open("/devrtc/rtc0", O_RDONLY);
	UCHECK(fd >= 0);
	rt_close((int)fd);
	char buf[1024];
	UCHECK(procfs_read("/proc/driver/rtc", buf, sizeof(buf)) > 0);
	UCHECK(!strncmp(buf, "rtc_time\t: ", 11));
	UCHECK(sysfs_has_line(buf, "24hr\t\t: yes"));
}

/* A numeric attribute under hostile writes: each gets its error, the value survives them. */
UCASE(sysfs_attr, hostile_writes)
{
	UCHECK_EQ(sysfs_mount(), 0);
	const char *path = "/sys/kernel/rcu_expedited";
	char saved[32], buf[64];
	UCHECK(sysfs_read(path, saved, sizeof(saved)) > 0);
	struct {
		const char *text;
		long len;
		long rv;
		const char *after;
	} cases[] = {
		{ "0x10", 4, 4, "16\n" },
		{ "7\n", 2, 2, "7\n" },
		{ "12abc", 5, -EINVAL, "7\n" },
		{ "99999999999", 11, -EINVAL, "7\n" },
		{ "-3", 2, 2, "-3\n" },
		{ " 5", 2, -EINVAL, "-3\n" },
		{ "", 0, 0, "-3\n" },
	};
	for (auto &c : cases) {
		long r = sysfs_write(path, c.text, c.len);
		if (r != c.rv)
			rt_printf("  write \"%s\": %ld, want %ld\n", c.text, r, c.rv);
		UCHECK_EQ(r, c.rv);
		UCHECK(sysfs_read(path, buf, sizeof(buf)) > 0);
		UCHECK(!strcmp(buf, c.after));
	}
	/* A 1 MiB write is cut to one page; a page of digits is out of range. */
	static char big[1 << 20];
	memset(big, '1', sizeof(big));
	UCHECK_EQ(sysfs_write(path, big, sizeof(big)), -EINVAL);
	/* A write at an offset reaches the handler like any other. */
	long fd = rt_open(path, O_RDWR);
	UCHECK(fd >= 0);
	UCHECK_EQ(rt_syscall(__NR_pwrite64, fd, (long)"1", 1, 5), 1);
	/* Reads at and past the end, and at a huge offset, give nothing. */
	UCHECK_EQ(rt_syscall(__NR_pread64, fd, (long)buf, sizeof(buf), 2), 0);
	UCHECK_EQ(rt_syscall(__NR_pread64, fd, (long)buf, sizeof(buf), 1L << 40), 0);
	UCHECK_EQ(rt_syscall(__NR_pread64, fd, (long)buf, 1, 0), 1);
	UCHECK_EQ(buf[0], '1');
	UCHECK_EQ(rt_syscall(__NR_lseek, fd, 0, SEEK_END), 4096);
	rt_close((int)fd);
	UCHECK(sysfs_write_str(path, saved) > 0);
}

/* A parameter written through /sys/module changes the value the kernel uses. */
UCASE(sysfs_module, parameter_write)
{
	UCHECK_EQ(sysfs_mount(), 0);
	const char *path = "/sys/module/kernel/parameters/pause_on_oops";
	char saved[32], buf[32];
	UCHECK(sysfs_read(path, saved, sizeof(saved)) > 0);
	UCHECK_EQ(sysfs_write_str(path, "7\n"), 2);
	UCHECK(sysfs_read(path, buf, sizeof(buf)) > 0);
	UCHECK(!strcmp(buf, "7\n"));
	UCHECK_EQ(sysfs_write_str(path, "seven"), -EINVAL);
	UCHECK_EQ(sysfs_write_str(path, "99999999999"), -ERANGE);
	UCHECK(sysfs_read(path, buf, sizeof(buf)) > 0);
	UCHECK(!strcmp(buf, "7\n"));
	UCHECK(sysfs_write_str(path, saved) > 0);
	/* Read-only parameters have no write permission. */
	struct stat st;
	UCHECK_EQ(sysfs_lstat("/sys/module/rcutree/parameters/use_softirq", &st), 0);
	UCHECK_EQ(st.st_mode & 0777, 0444);
	UCHECK_EQ(rt_open("/sys/module/rcutree/parameters/use_softirq", O_WRONLY), -EACCES);
}

/* A device's uevent file prints the keys its events carry, one KEY=VALUE per line. */
UCASE(sysfs_uevent, device_keys)
{
	UCHECK_EQ(sysfs_mount(), 0);
	static char buf[4096];
	UCHECK(sysfs_read("/sys/devices/system/cpu/cpu0/uevent", buf, sizeof(buf)) > 0);
	UCHECK(!strncmp(buf, "MODALIAS=cpu:type:x86,ven", 25));
	for (const char *p = buf; *p;) {
		const char *e = p;
		bool eq = false;
		while (*e && *e != '\n')
			eq |= *e++ == '=';
		/* The CPU modalias keeps its own newline: an empty line follows it. */
		UCHECK(eq || e == p);
		p = *e ? e + 1 : e;
	}
	/* A synthetic event is accepted, a bad action refused; the count of events goes up. */
	char before[32], after[32];
	UCHECK(sysfs_read("/sys/kernel/uevent_seqnum", before, sizeof(before)) > 0);
	UCHECK_EQ(sysfs_write_str("/sys/devices/system/cpu/cpu0/uevent", "change\n"), 7);
	UCHECK(sysfs_read("/sys/kernel/uevent_seqnum", after, sizeof(after)) > 0);
	UCHECK(strcmp(before, after) != 0);
	UCHECK_EQ(sysfs_write_str("/sys/bus/cpu/uevent", "bogus"), -EINVAL);
}

namespace {

struct walk_stats {
	long files, dirs, read_errors, write_refusals, writes_accepted;
	bool bad_result;
};

char walk_buf[64 << 10];

bool excluded_from_write(const char *path, const char *name)
{
	static const char *const names[] = { "bind", "unbind", "remove", "online", "probe", "soft_offline_page",
					     "hard_offline_page", "uevent_helper", "profiling", "kexec_crash_size",
					     "drivers_probe", "driver_override" };
	for (const char *n : names)
		if (!strcmp(name, n))
			return true;
	static const char *const prefixes[] = { "/sys/power", "/sys/module/", "/sys/kernel/tracing",
						"/sys/kernel/debug" };
	for (const char *p : prefixes)
		if (!strncmp(path, p, strlen(p)))
			return true;
	return false;
}

void walk(char *path, size_t len, int depth, bool write, walk_stats *s)
{
	if (depth > 16)
		return;
	long dfd = rt_open(path, O_RDONLY | O_DIRECTORY);
	if (dfd < 0)
		return;
	s->dirs++;
	char dents[2048];
	for (;;) {
		long n = rt_syscall(__NR_getdents64, dfd, (long)dents, sizeof(dents));
		if (n <= 0)
			break;
		for (long off = 0; off < n;) {
			struct quarn_dirent64 *d = (struct quarn_dirent64 *)(dents + off);
			off += d->d_reclen;
			if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
				continue;
			size_t nl = strlen(d->d_name);
			if (len + 1 + nl + 1 > 1024)
				continue;
			path[len] = '/';
			memcpy(path + len + 1, d->d_name, nl + 1);
			struct stat st;
			if (sysfs_lstat(path, &st) == 0) {
				if (S_ISDIR(st.st_mode)) {
					walk(path, len + 1 + nl, depth + 1, write, s);
				} else if (S_ISREG(st.st_mode)) {
					s->files++;
					if (!write) {
						long fd = rt_open(path, O_RDONLY | O_NONBLOCK);
						if (fd >= 0) {
							long r = rt_read((int)fd, walk_buf, sizeof(walk_buf));
							if (r < 0) {
								s->read_errors++;
								s->bad_result |= !is_errno(r);
							}
							rt_close((int)fd);
						} else {
							s->bad_result |= !is_errno(fd);
						}
					} else if ((st.st_mode & 0222) && !excluded_from_write(path, d->d_name)) {
						long fd = rt_open(path, O_WRONLY | O_NONBLOCK);
						if (fd >= 0) {
							long r = rt_write((int)fd, "\x01garbage\xff", 9);
							if (r < 0)
								s->write_refusals++;
							else
								s->writes_accepted++;
							if (r < 0 && !is_errno(r)) {
								rt_printf("  %s: %ld\n", path, r);
								s->bad_result = true;
							}
							rt_close((int)fd);
						}
					}
				}
			}
			path[len] = '\0';
		}
	}
	rt_close((int)dfd);
}

} // namespace

UCASE_T(sysfs_walk, read_everything, 60)
{
	UCHECK_EQ(sysfs_mount(), 0);
	static char path[1024];
	memcpy(path, "/sys", 5);
	walk_stats s = {};
	walk(path, 4, 0, false, &s);
	UCHECK(!s.bad_result);
	UCHECK(s.dirs > 20);
	UCHECK(s.files > 100);
}

UCASE_T(sysfs_walk, write_garbage, 60)
{
	UCHECK_EQ(sysfs_mount(), 0);
	static char path[1024];
	memcpy(path, "/sys", 5);
	walk_stats s = {};
	walk(path, 4, 0, true, &s);
	UCHECK(!s.bad_result);
	UCHECK(s.write_refusals > 0);
	/* The tree still reads after it. */
	char buf[64];
	UCHECK(sysfs_read("/sys/kernel/rcu_expedited", buf, sizeof(buf)) > 0);
}

/* --- with the test image's fixture ("devmodel_fixture") ------------------------------------------ */

UCASE_SOLO(dev_bind, unbind_and_bind_through_sysfs, 20)
{
	UCHECK_EQ(sysfs_mount(), 0);
	const char *dev = "/sys/bus/platform/devices/utest-dev";
	char buf[128];
	char link[256];
	rt_snprintf(link, sizeof(link), "%s/driver", dev);
	UCHECK(sysfs_exists(link));
	rt_snprintf(link, sizeof(link), "%s/bound/probes", dev);
	UCHECK_EQ(sysfs_read(link, buf, sizeof(buf)), 2);
	UCHECK(!strcmp(buf, "1\n"));

	const char *drv = "/sys/bus/platform/drivers/utest-dev";
	char unbind[128], bind[128];
	rt_snprintf(unbind, sizeof(unbind), "%s/unbind", drv);
	rt_snprintf(bind, sizeof(bind), "%s/bind", drv);
	UCHECK_EQ(sysfs_write_str(unbind, "utest-dev\n"), 10);
	/* The driver link, the managed group and the driver's link back are gone. */
	rt_snprintf(link, sizeof(link), "%s/driver", dev);
	UCHECK(!sysfs_exists(link));
	rt_snprintf(link, sizeof(link), "%s/bound", dev);
	UCHECK(!sysfs_exists(link));
	rt_snprintf(link, sizeof(link), "%s/utest-dev", drv);
	UCHECK(!sysfs_exists(link));
	/* Unbinding again, or a name that is not there, is refused. */
	UCHECK_EQ(sysfs_write_str(unbind, "utest-dev"), -ENODEV);
	UCHECK_EQ(sysfs_write_str(bind, "no-such-device"), -ENODEV);

	UCHECK_EQ(sysfs_write_str(bind, "utest-dev"), 9);
	rt_snprintf(link, sizeof(link), "%s/driver", dev);
	UCHECK(sysfs_exists(link));
	rt_snprintf(link, sizeof(link), "%s/bound/probes", dev);
	UCHECK_EQ(sysfs_read(link, buf, sizeof(buf)), 2);
	UCHECK(!strcmp(buf, "2\n"));
	/* A bound device does not bind twice. */
	UCHECK_EQ(sysfs_write_str(bind, "utest-dev"), -ENODEV);

	/* Its uevent file names the driver and the modalias. */
	static char ubuf[4096];
	rt_snprintf(link, sizeof(link), "%s/uevent", dev);
	UCHECK(sysfs_read(link, ubuf, sizeof(ubuf)) > 0);
	UCHECK(sysfs_has_line(ubuf, "DRIVER=utest-dev"));
	UCHECK(sysfs_has_line(ubuf, "MODALIAS=platform:utest-dev"));
}

UCASE_SOLO(dev_nodes, devtmpfs_nodes_and_class_links, 20)
{
	UCHECK_EQ(sysfs_mount(), 0);
	rt_syscall(__NR_mkdirat, AT_FDCWD, (long)"/devtmp", 0755);
	UCHECK_EQ(rt_syscall(__NR_mount, (long)"devtmpfs", (long)"/devtmp", (long)"devtmpfs", 0, 0), 0);
	struct stat st;
	UCHECK_EQ(sysfs_lstat("/devtmp/utest0", &st), 0);
	UCHECK(S_ISCHR(st.st_mode));
	UCHECK_EQ(st.st_mode & 07777, 0600);
	UCHECK_EQ(st.st_rdev, (240 << 8) | 0);
	/* A '!' in a device name is a directory in /dev. */
	UCHECK_EQ(sysfs_lstat("/devtmp/utest", &st), 0);
	UCHECK(S_ISDIR(st.st_mode));
	UCHECK_EQ(sysfs_lstat("/devtmp/utest/node1", &st), 0);
	UCHECK(S_ISCHR(st.st_mode));
	UCHECK_EQ(st.st_mode & 07777, 0666);
	UCHECK_EQ(st.st_rdev, (240 << 8) | 1);
	/* Class, number and parent links in sysfs. */
	char buf[64];
	UCHECK_EQ(sysfs_read("/sys/class/utest/utest0/dev", buf, sizeof(buf)), 6);
	UCHECK(!strcmp(buf, "240:0\n"));
	UCHECK(sysfs_exists("/sys/dev/char/240:1"));
	UCHECK(sysfs_exists("/sys/devices/platform/utest-dev/utest/utest0/subsystem"));
	UCHECK(sysfs_exists("/sys/devices/platform/utest-dev/utest/utest!node1"));
	/* A second mount shows the same tree. */
	rt_syscall(__NR_mkdirat, AT_FDCWD, (long)"/devtmp2", 0755);
	UCHECK_EQ(rt_syscall(__NR_mount, (long)"devtmpfs", (long)"/devtmp2", (long)"devtmpfs", 0, 0), 0);
	UCHECK(sysfs_exists("/devtmp2/utest/node1"));
	/* The shared tree is a tmpfs instance. */
	struct statfs sf;
	UCHECK_EQ(mnt_statfs("/devtmp", &sf), 0);
	UCHECK_EQ(sf.f_type, 0x01021994);
}

UCASE_SOLO(dev_uevent, helper_receives_events, 30)
{
	UCHECK_EQ(sysfs_mount(), 0);
	const char script[] = "#!/bin/busybox sh\n/bin/busybox env > /tmp/uevent.$SEQNUM\n"
			      "/bin/busybox mv /tmp/uevent.$SEQNUM /tmp/uevent.done.$SEQNUM\n";
	UCHECK(rt_write_file("/tmp/uevent-helper", script, sizeof(script) - 1, 0755) >= 0);
	UCHECK_EQ(sysfs_write_str("/sys/kernel/uevent_helper", "/tmp/uevent-helper\n"), 19);
	char buf[128];
	UCHECK(sysfs_read("/sys/kernel/uevent_helper", buf, sizeof(buf)) > 0);
	UCHECK(!strcmp(buf, "/tmp/uevent-helper\n"));

	UCHECK_EQ(sysfs_write_str("/sys/devices/platform/utest-dev/uevent", "change\n"), 7);
	char seq[32];
	UCHECK(sysfs_read("/sys/kernel/uevent_seqnum", seq, sizeof(seq)) > 0);
	seq[strlen(seq) - 1] = '\0';
	char done[64];
	rt_snprintf(done, sizeof(done), "/tmp/uevent.done.%s", seq);
	/* The helper runs on its own; wait until it has written its environment. */
	while (!sysfs_exists(done))
		rt_syscall(__NR_sched_yield);
	UCHECK_EQ(sysfs_write_str("/sys/kernel/uevent_helper", "\n"), 1);
	static char env[4096];
	UCHECK(sysfs_read(done, env, sizeof(env)) > 0);
	UCHECK(sysfs_has_line(env, "ACTION=change"));
	UCHECK(sysfs_has_line(env, "DEVPATH=/devices/platform/utest-dev"));
	UCHECK(sysfs_has_line(env, "SUBSYSTEM=platform"));
	UCHECK(sysfs_has_line(env, "SYNTH_UUID=0"));
	UCHECK(sysfs_has_line(env, "DRIVER=utest-dev"));
	UCHECK(sysfs_has_line(env, "HOME=/"));
	char want[48];
	rt_snprintf(want, sizeof(want), "SEQNUM=%s", seq);
	UCHECK(sysfs_has_line(env, want));
}

/* The hot-plug control files take CPU 1 down and back; other targets and starting states are refused. */
UCASE_SOLO(dev_cpu, hotplug_target_and_fail, 30)
{
	UCHECK_EQ(sysfs_mount(), 0);
	static char buf[8192];
	UCHECK(sysfs_read("/sys/devices/system/cpu/hotplug/states", buf, sizeof(buf)) > 0);
	UCHECK(!strncmp(buf, "  0: offline\n", 13));
	UCHECK(sysfs_has_line(buf, "207: online"));
	const char *target = "/sys/devices/system/cpu/cpu1/hotplug/target";
	const char *state = "/sys/devices/system/cpu/cpu1/hotplug/state";
	UCHECK_EQ(sysfs_write_str(target, "100"), -EINVAL);
	UCHECK_EQ(sysfs_write_str("/sys/devices/system/cpu/cpu1/hotplug/fail", "100"), -EINVAL);
	UCHECK_EQ(sysfs_write_str(target, "0"), 1);
	UCHECK_EQ(sysfs_read(state, buf, sizeof(buf)), 2);
	UCHECK(!strcmp(buf, "0\n"));
	UCHECK(sysfs_read("/sys/devices/system/cpu/online", buf, sizeof(buf)) > 0);
	UCHECK(!strcmp(buf, "0\n"));
	UCHECK_EQ(sysfs_write_str(target, "207"), 3);
	UCHECK_EQ(sysfs_read(state, buf, sizeof(buf)), 4);
	UCHECK(!strcmp(buf, "207\n"));
	UCHECK(sysfs_read("/sys/devices/system/cpu/online", buf, sizeof(buf)) > 0);
	UCHECK(!strcmp(buf, "0-1\n"));
}
