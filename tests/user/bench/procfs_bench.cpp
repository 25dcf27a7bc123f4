/* proc: reading /proc/self/stat and a sysctl through an open file, show and copy-out included. */
#include "ubench.h"
#include "../rt/procfs.h"

UBENCH(procfs, read_self_stat, 500)
{
	if (procfs_mount())
		return ubench_fail(b, "cannot mount proc");
	long fd = rt_open("/proc/self/stat", O_RDONLY);
	if (fd < 0)
		return ubench_fail(b, "cannot open /proc/self/stat");
	static char buf[1024];
	bool ok = true;
	ubench_start(b);
	UBENCH_LOOP(b)
	{
		if (rt_syscall(__NR_pread64, fd, (long)buf, sizeof(buf), 0) <= 0)
			ok = false;
	}
	ubench_stop(b);
	rt_close((int)fd);
	if (!ok)
		ubench_fail(b, "read failed");
}

UBENCH(procfs, read_sysctl, 500)
{
	if (procfs_mount())
		return ubench_fail(b, "cannot mount proc");
	long fd = rt_open("/proc/sys/kernel/pid_max", O_RDONLY);
	if (fd < 0)
		return ubench_fail(b, "cannot open kernel.pid_max");
	char buf[32];
	bool ok = true;
	ubench_start(b);
	UBENCH_LOOP(b)
	{
		if (rt_syscall(__NR_pread64, fd, (long)buf, sizeof(buf), 0) <= 0)
			ok = false;
	}
	ubench_stop(b);
	rt_close((int)fd);
	if (!ok)
		ubench_fail(b, "read failed");
}
