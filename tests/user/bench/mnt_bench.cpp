/*
 * Mounts and data movement: a 64 KiB sendfile between two tmpfs files (beside a read and write
 * of the same bytes through user memory), and the mount and unmount of a fresh tmpfs.
 */
#include "ubench.h"
#include <quarn/mount.h>

namespace {

constexpr char kDir[] = "/ubench-mnt";
constexpr char kSrc[] = "/ubench-mnt/src";
constexpr char kDst[] = "/ubench-mnt/dst";
char buf[65536] __attribute__((aligned(4096)));

/* A tmpfs at kDir with a 64 KiB source file. */
bool make_tmpfs()
{
	static bool made;
	if (made)
		return true;
	long r = rt_syscall(__NR_mkdir, (long)kDir, 0755);
	if (r && r != -EEXIST)
		return false;
	if (rt_syscall(__NR_mount, (long)"none", (long)kDir, (long)"tmpfs", 0, 0))
		return false;
	for (unsigned i = 0; i < sizeof(buf); i++)
		buf[i] = (char)i;
	if (rt_write_file(kSrc, buf, sizeof(buf), 0644) < 0)
		return false;
	made = true;
	return true;
}

} // namespace

UBENCH(mnt, sendfile_64k_tmpfs, 100)
{
	if (!make_tmpfs())
		return ubench_fail(b, "cannot make the tmpfs");
	long in = rt_open(kSrc, O_RDONLY);
	long out = rt_open(kDst, O_CREAT | O_WRONLY, 0644);
	if (in < 0 || out < 0)
		return ubench_fail(b, "open");
	bool ok = true;
	ubench_start(b);
	UBENCH_LOOP(b)
	{
		long off = 0;
		if (rt_syscall(__NR_lseek, out, 0, SEEK_SET) ||
		    rt_syscall(__NR_sendfile, out, in, (long)&off, sizeof(buf)) != (long)sizeof(buf))
			ok = false;
	}
	ubench_stop(b);
	rt_close((int)in);
	rt_close((int)out);
	b->bytes = sizeof(buf);
	if (!ok)
		ubench_fail(b, "short sendfile");
}

/* The same bytes through user memory, for comparison. */
UBENCH(mnt, read_write_64k_tmpfs, 100)
{
	if (!make_tmpfs())
		return ubench_fail(b, "cannot make the tmpfs");
	long in = rt_open(kSrc, O_RDONLY);
	long out = rt_open(kDst, O_CREAT | O_WRONLY, 0644);
	if (in < 0 || out < 0)
		return ubench_fail(b, "open");
	bool ok = true;
	ubench_start(b);
	UBENCH_LOOP(b)
	{
		if (rt_syscall(__NR_pread64, in, (long)buf, sizeof(buf), 0) != (long)sizeof(buf) ||
		    rt_syscall(__NR_pwrite64, out, (long)buf, sizeof(buf), 0) != (long)sizeof(buf))
			ok = false;
	}
	ubench_stop(b);
	rt_close((int)in);
	rt_close((int)out);
	b->bytes = 2 * sizeof(buf);
	if (!ok)
		ubench_fail(b, "short read or write");
}

UBENCH(mnt, mount_umount_tmpfs, 100)
{
	static const char dir[] = "/ubench-mnt-point";
	long r = rt_syscall(__NR_mkdir, (long)dir, 0755);
	if (r && r != -EEXIST)
		return ubench_fail(b, "mkdir");
	bool ok = true;
	ubench_start(b);
	UBENCH_LOOP(b)
	{
		if (rt_syscall(__NR_mount, (long)"none", (long)dir, (long)"tmpfs", 0, 0) ||
		    rt_syscall(__NR_umount2, (long)dir, 0))
			ok = false;
	}
	ubench_stop(b);
	if (!ok)
		ubench_fail(b, "mount or umount failed");
}
