/*
 * The file layer's costs on cached data: name lookup (open, stat), reading and writing a cached
 * page, creating and removing a file, and pipes between two processes and within one.
 */
#include "ubench.h"
#include <quarn/stat.h>

namespace {

constexpr char kDeep[] = "/ubench/a/b/c";
char page[4096] __attribute__((aligned(4096)));
char big[65536] __attribute__((aligned(4096)));

bool make_tree()
{
	static bool made;
	if (made)
		return true;
	static const char *const dirs[] = { "/ubench", "/ubench/a", "/ubench/a/b" };
	for (const char *d : dirs) {
		long r = rt_syscall(__NR_mkdir, (long)d, 0755);
		if (r && r != -EEXIST)
			return false;
	}
	if (rt_write_file(kDeep, page, sizeof(page), 0644) < 0)
		return false;
	made = true;
	return true;
}

} // namespace

UBENCH(vfs, open_close_depth4, 500)
{
	if (!make_tree())
		return ubench_fail(b, "cannot make the tree");
	bool ok = true;
	ubench_start(b);
	UBENCH_LOOP(b)
	{
		long fd = rt_open(kDeep, O_RDONLY);
		if (fd < 0 || rt_close((int)fd))
			ok = false;
	}
	ubench_stop(b);
	if (!ok)
		ubench_fail(b, "open or close failed");
}

UBENCH(vfs, stat_depth4, 500)
{
	if (!make_tree())
		return ubench_fail(b, "cannot make the tree");
	struct stat st;
	bool ok = true;
	ubench_start(b);
	UBENCH_LOOP(b)
		if (rt_syscall(__NR_stat, (long)kDeep, (long)&st))
			ok = false;
	ubench_stop(b);
	if (!ok)
		ubench_fail(b, "stat failed");
}

UBENCH(vfs, pread_4k, 200)
{
	if (!make_tree())
		return ubench_fail(b, "cannot make the tree");
	long fd = rt_open(kDeep, O_RDONLY);
	if (fd < 0)
		return ubench_fail(b, "open");
	bool ok = true;
	ubench_start(b);
	UBENCH_LOOP(b)
		if (rt_syscall(__NR_pread64, fd, (long)page, sizeof(page), 0) != (long)sizeof(page))
			ok = false;
	ubench_stop(b);
	rt_close((int)fd);
	b->bytes = sizeof(page);
	if (!ok)
		ubench_fail(b, "short read");
}

UBENCH(vfs, pwrite_4k, 200)
{
	if (!make_tree())
		return ubench_fail(b, "cannot make the tree");
	long fd = rt_open(kDeep, O_WRONLY);
	if (fd < 0)
		return ubench_fail(b, "open");
	bool ok = true;
	ubench_start(b);
	UBENCH_LOOP(b)
		if (rt_syscall(__NR_pwrite64, fd, (long)page, sizeof(page), 0) != (long)sizeof(page))
			ok = false;
	ubench_stop(b);
	rt_close((int)fd);
	b->bytes = sizeof(page);
	if (!ok)
		ubench_fail(b, "short write");
}

/* In the root file system the kernel unpacked the initramfs into. */
UBENCH(vfs, create_unlink_root, 200)
{
	bool ok = true;
	ubench_start(b);
	UBENCH_LOOP(b)
	{
		long fd = rt_open("/ubench-file", O_CREAT | O_EXCL | O_WRONLY, 0644);
		if (fd < 0 || rt_close((int)fd) || rt_unlink("/ubench-file"))
			ok = false;
	}
	ubench_stop(b);
	if (!ok)
		ubench_fail(b, "create or unlink failed");
}

/* One byte there and back between two processes: two context switches per round trip. */
UBENCH(pipe, pingpong_1b, 200)
{
	int there[2], back[2];
	if (rt_syscall(__NR_pipe2, (long)there, 0) || rt_syscall(__NR_pipe2, (long)back, 0))
		return ubench_fail(b, "pipe");
	long pid = rt_fork();
	if (pid == 0) {
		rt_close(there[1]);
		rt_close(back[0]);
		char c;
		while (rt_read(there[0], &c, 1) == 1)
			rt_write(back[1], &c, 1);
		rt_exit(0);
	}
	rt_close(there[0]);
	rt_close(back[1]);
	char c = 'x';
	bool ok = true;
	ubench_start(b);
	UBENCH_LOOP(b)
		if (rt_write(there[1], &c, 1) != 1 || rt_read(back[0], &c, 1) != 1)
			ok = false;
	ubench_stop(b);
	rt_close(there[1]);
	rt_wait4(pid, nullptr, 0, nullptr);
	rt_close(back[0]);
	if (!ok)
		ubench_fail(b, "a byte was lost");
}

/* 64 KiB into an empty pipe and out again in one process: the copies and the pipe's own work. */
UBENCH(pipe, write_read_64k, 50)
{
	int fds[2];
	if (rt_syscall(__NR_pipe2, (long)fds, 0))
		return ubench_fail(b, "pipe");
	bool ok = true;
	ubench_start(b);
	UBENCH_LOOP(b)
		if (rt_write(fds[1], big, sizeof(big)) != (long)sizeof(big) ||
		    rt_read(fds[0], big, sizeof(big)) != (long)sizeof(big))
			ok = false;
	ubench_stop(b);
	rt_close(fds[0]);
	rt_close(fds[1]);
	b->bytes = 2 * sizeof(big);
	if (!ok)
		ubench_fail(b, "short transfer");
}
