/* sysfs: reading a small attribute through an open file, the whole path of show and copy-out. */
#include "ubench.h"
#include "../rt/sysfs.h"

UBENCH(sysfs, read_attribute, 500)
{
	if (sysfs_mount())
		return ubench_fail(b, "cannot mount sysfs");
	long fd = rt_open("/sys/devices/system/cpu/kernel_max", O_RDONLY);
	if (fd < 0)
		return ubench_fail(b, "cannot open the attribute");
	char buf[16];
	bool ok = true;
	ubench_start(b);
	UBENCH_LOOP(b)
	{
		if (rt_syscall(__NR_pread64, fd, (long)buf, sizeof(buf), 0) != 5)
			ok = false;
	}
	ubench_stop(b);
	rt_close((int)fd);
	if (!ok)
		ubench_fail(b, "read failed");
}
