/*
 * The commands every file understands, through the 64-bit entry and the 32-bit door: descriptor
 * flags, sizes, freezing, extent and block maps, clone, dedupe and preallocation on tmpfs (which
 * shares no blocks and maps no extents), and the refusals of each.
 */
#include "../rt/rt.h"
#include <quarn/fs.h>
#include <quarn/stat.h>
#include <quarn/ioctls.h>


static long io(long fd, unsigned int cmd, long arg)
{
	return rt_syscall(__NR_ioctl, fd, (long)cmd, arg);
}

/* A fresh file of this case's own, filled with `len` bytes; its descriptor. */
static long ioctl_file(char *path, unsigned long plen, const char *tag, unsigned long len)
{
	rt_snprintf(path, plen, "/ioctl_%s_%ld", tag, rt_getpid());
	static char fill[8192];
	memset(fill, 'q', sizeof(fill));
	long fd = rt_open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return fd;
	while (len) {
		unsigned long n = len < sizeof(fill) ? len : sizeof(fill);
		if (rt_write(fd, fill, n) != (long)n)
			return -EIO;
		len -= n;
	}
	return fd;
}

static long wait_child(long pid)
{
	int st = 0;
	if (rt_wait4(pid, &st, 0, nullptr) != pid)
		return -1;
	return rt_wifexited(st) ? rt_wexitstatus(st) : 200 + rt_wtermsig(st);
}

UCASE(vfs_ioctl, descriptor_flags_and_sizes)
{
	char path[64];
	long fd = ioctl_file(path, sizeof(path), "flags", 5000);
	UCHECK(fd >= 0);

	/* Non-blocking: a non-zero int sets the flag, zero clears it. */
	int on = 7, off = 0;
	UCHECK_EQ(io(fd, FIONBIO, (long)&on), 0);
	UCHECK(rt_fcntl(fd, F_GETFL, 0) & O_NONBLOCK);
	UCHECK_EQ(io(fd, FIONBIO, (long)&off), 0);
	UCHECK(!(rt_fcntl(fd, F_GETFL, 0) & O_NONBLOCK));
	UCHECK_EQ(io(fd, FIONBIO, 0), -EFAULT);

	UCHECK_EQ(io(fd, FIOCLEX, 0), 0);
	UCHECK_EQ(rt_fcntl(fd, F_GETFD, 0), FD_CLOEXEC);
	UCHECK_EQ(io(fd, FIONCLEX, 0), 0);
	UCHECK_EQ(rt_fcntl(fd, F_GETFD, 0), 0);

	/* tmpfs files have no fasync: only a change of state is refused. */
	UCHECK_EQ(io(fd, FIOASYNC, (long)&off), 0);
	UCHECK_EQ(io(fd, FIOASYNC, (long)&on), -ENOTTY);

	long long qsize = -1;
	UCHECK_EQ(io(fd, FIOQSIZE, (long)&qsize), 0);
	UCHECK(qsize >= 5000);
	int bsz = 0;
	UCHECK_EQ(io(fd, FIGETBSZ, (long)&bsz), 0);
	UCHECK_EQ(bsz, 4096);

	/* Bytes readable: size minus position. */
	UCHECK_EQ(rt_syscall(__NR_lseek, fd, 100, 0), 100);
	int avail = -1;
	UCHECK_EQ(io(fd, FIONREAD, (long)&avail), 0);
	UCHECK_EQ(avail, 4900);

	/* A pipe: no size query, and its own readable count. */
	int p[2];
	UCHECK_EQ(rt_syscall(__NR_pipe2, (long)p, 0), 0);
	UCHECK_EQ(io(p[0], FIOQSIZE, (long)&qsize), -ENOTTY);
	UCHECK_EQ(rt_write(p[1], "abc", 3), 3);
	UCHECK_EQ(io(p[0], FIONREAD, (long)&avail), 0);
	UCHECK_EQ(avail, 3);
	rt_close(p[0]);
	rt_close(p[1]);

	UCHECK_EQ(io(fd, 0x7fee1234, 0), -ENOTTY);
	UCHECK_EQ(io(9999, FIOCLEX, 0), -EBADF);
	rt_close(fd);
	rt_unlink(path);
}

/* Commands a tmpfs file refuses, each with the error of its first failing check. */
UCASE(vfs_ioctl, unsupported_by_tmpfs)
{
	char path[64], path2[64];
	long fd = ioctl_file(path, sizeof(path), "uns", 8192);
	long fd2 = ioctl_file(path2, sizeof(path2), "uns2", 8192);
	UCHECK(fd >= 0 && fd2 >= 0);

	int blk = 0;
	UCHECK_EQ(io(fd, FIBMAP, (long)&blk), -EINVAL);

	alignas(8) static char req_buf[sizeof(struct fiemap) + 2 * sizeof(struct fiemap_extent)];
	auto *req = (struct fiemap *)req_buf;
	req->fm_start = 0;
	req->fm_length = 8192;
	req->fm_extent_count = 2;
	UCHECK_EQ(io(fd, FS_IOC_FIEMAP, (long)req), -EOPNOTSUPP);

	/* Nothing to freeze without a freeze operation; nothing frozen to thaw. */
	UCHECK_EQ(io(fd, FIFREEZE, 0), -EOPNOTSUPP);
	UCHECK_EQ(io(fd, FITHAW, 0), -EINVAL);

	UCHECK_EQ(io(fd2, FICLONE, fd), -EOPNOTSUPP);
	UCHECK_EQ(io(fd2, FICLONE, 9999), -EBADF);
	struct file_clone_range cr = { fd, 0, 4096, 0 };
	UCHECK_EQ(io(fd2, FICLONERANGE, (long)&cr), -EOPNOTSUPP);
	UCHECK_EQ(io(fd2, FICLONERANGE, 16), -EFAULT);
	/* A source on another mount. */
	char mdir[64], other[96];
	rt_snprintf(mdir, sizeof(mdir), "/ioctl_mnt_%ld", rt_getpid());
	rt_snprintf(other, sizeof(other), "%s/f", mdir);
	UCHECK_EQ(rt_syscall(__NR_mkdirat, AT_FDCWD, (long)mdir, 0755), 0);
	UCHECK_EQ(rt_syscall(__NR_mount, (long)"none", (long)mdir, (long)"tmpfs", 0, 0), 0);
	long ofd = rt_open(other, O_RDWR | O_CREAT, 0644);
	UCHECK(ofd >= 0);
	UCHECK_EQ(io(fd2, FICLONE, ofd), -EXDEV);
	rt_close(ofd);
	UCHECK_EQ(rt_syscall(__NR_umount2, (long)mdir, 2 /* detach */), 0);
	UCHECK_EQ(rt_syscall(__NR_unlinkat, AT_FDCWD, (long)mdir, 0x200 /* remove dir */), 0);

	alignas(8) static char dd_buf[sizeof(struct file_dedupe_range) + sizeof(struct file_dedupe_range_info)];
	auto *ddr = (struct file_dedupe_range *)dd_buf;
	memset(dd_buf, 0, sizeof(dd_buf));
	ddr->src_offset = 0;
	ddr->src_length = 4096;
	ddr->dest_count = 1;
	ddr->info[0].dest_fd = fd2;
	UCHECK_EQ(io(fd, FIDEDUPERANGE, (long)ddr), -EOPNOTSUPP);
	ddr->reserved1 = 1;
	UCHECK_EQ(io(fd, FIDEDUPERANGE, (long)ddr), -EINVAL);
	ddr->reserved1 = 0;
	/* More entries than one page holds. */
	ddr->dest_count = 200;
	UCHECK_EQ(io(fd, FIDEDUPERANGE, (long)ddr), -ENOMEM);
	ddr->dest_count = 1;
	long wfd = rt_open(path, O_WRONLY);
	UCHECK(wfd >= 0);
	UCHECK_EQ(io(wfd, FIDEDUPERANGE, (long)ddr), -EINVAL);
	rt_close(wfd);

	rt_close(fd);
	rt_close(fd2);
	rt_unlink(path);
	rt_unlink(path2);
}

static int freeze_unprivileged(void *arg)
{
	long fd = (long)arg;
	if (rt_syscall(__NR_setresuid, 1000, 1000, 1000))
		return 90;
	if (io(fd, FIFREEZE, 0) != -EPERM)
		return 1;
	if (io(fd, FITHAW, 0) != -EPERM)
		return 2;
	return 0;
}

UCASE(vfs_ioctl, freeze_needs_admin)
{
	char path[64];
	long fd = ioctl_file(path, sizeof(path), "frz", 10);
	UCHECK(fd >= 0);
	long pid = rt_fork();
	if (pid == 0)
		rt_exit(freeze_unprivileged((void *)fd));
	UCHECK_EQ(wait_child(pid), 0);
	rt_close(fd);
	rt_unlink(path);
}

/* Space reservation keeps the size and takes the start as absolute, relative or from the end. */
UCASE(vfs_ioctl, preallocate)
{
	char path[64];
	long fd = ioctl_file(path, sizeof(path), "resv", 100);
	UCHECK(fd >= 0);
	struct stat st;
	UCHECK_EQ(rt_syscall(__NR_fstat, fd, (long)&st), 0);
	long blocks0 = st.st_blocks;

	struct space_resv sr = {};
	sr.l_whence = 2; /* from the end */
	sr.l_start = 0;
	sr.l_len = 3 * 4096;
	UCHECK_EQ(io(fd, FS_IOC_RESVSP64, (long)&sr), 0);
	UCHECK_EQ(rt_syscall(__NR_fstat, fd, (long)&st), 0);
	UCHECK_EQ(st.st_size, 100);
	UCHECK(st.st_blocks >= blocks0 + 3 * 8 - 8);

	sr.l_whence = 1; /* from the position */
	UCHECK_EQ(rt_syscall(__NR_lseek, fd, 8192, 0), 8192);
	sr.l_start = 4096;
	sr.l_len = 4096;
	UCHECK_EQ(io(fd, FS_IOC_RESVSP, (long)&sr), 0);
	UCHECK_EQ(rt_syscall(__NR_fstat, fd, (long)&st), 0);
	UCHECK_EQ(st.st_size, 100);

	sr.l_whence = 3;
	UCHECK_EQ(io(fd, FS_IOC_RESVSP64, (long)&sr), -EINVAL);
	sr.l_whence = 0;
	sr.l_start = -4096;
	UCHECK_EQ(io(fd, FS_IOC_RESVSP64, (long)&sr), -EINVAL);
	UCHECK_EQ(io(fd, FS_IOC_RESVSP64, 8), -EFAULT);

	/* Only regular files know the command. */
	long dfd = rt_open("/", O_RDONLY | O_DIRECTORY);
	UCHECK(dfd >= 0);
	UCHECK_EQ(io(dfd, FS_IOC_RESVSP64, (long)&sr), -ENOTTY);
	rt_close(dfd);
	rt_close(fd);
	rt_unlink(path);
}

/* --- the 32-bit door ------------------------------------------------------------------------- */

static long sys32(long nr, long a = 0, long b = 0, long c = 0)
{
	long ret;
	asm volatile("int $0x80" : "=a"(ret) : "a"(nr), "b"(a), "c"(b), "d"(c) : "memory");
	return (int)ret;
}

enum : long { NR32_IOCTL = 54 };

/* 32-bit callers pass addresses below 4 GiB: static storage of this program qualifies. */
static int int32_arg;
static struct __attribute__((packed)) {
	int16_t l_type, l_whence;
	int64_t l_start, l_len;
	int32_t l_sysid;
	uint32_t l_pid;
	int32_t l_pad[4];
} resv32;

UCASE(vfs_ioctl, compat_door)
{
	char path[64];
	long fd = ioctl_file(path, sizeof(path), "c32", 3000);
	UCHECK(fd >= 0);

	/* Commands with the native layout pass through the table. */
	UCHECK_EQ(sys32(NR32_IOCTL, fd, FIOCLEX), 0);
	UCHECK_EQ(rt_fcntl(fd, F_GETFD, 0), FD_CLOEXEC);
	UCHECK_EQ(sys32(NR32_IOCTL, fd, FIONREAD, (long)&int32_arg), 0);
	UCHECK_EQ(int32_arg, 0); /* the position is at the end after the writes */
	UCHECK_EQ(sys32(NR32_IOCTL, fd, FIGETBSZ, (long)&int32_arg), 0);
	UCHECK_EQ(int32_arg, 4096);
	UCHECK_EQ(sys32(NR32_IOCTL, fd, FIFREEZE, 0), -EOPNOTSUPP);

	/* The packed 32-bit reservation record is widened for the native command. */
	resv32.l_whence = 0;
	resv32.l_start = 0;
	resv32.l_len = 2 * 4096;
	UCHECK_EQ(sys32(NR32_IOCTL, fd, FS_IOC_RESVSP_32, (long)&resv32), 0);
	struct stat st;
	UCHECK_EQ(rt_syscall(__NR_fstat, fd, (long)&st), 0);
	UCHECK_EQ(st.st_size, 3000);
	resv32.l_whence = 9;
	UCHECK_EQ(sys32(NR32_IOCTL, fd, FS_IOC_RESVSP64_32, (long)&resv32), -EINVAL);
	UCHECK_EQ(sys32(NR32_IOCTL, fd, FS_IOC_RESVSP64_32, 4), -EFAULT);

	/* Unknown commands, and translated ones a file does not know, end as ENOTTY. */
	UCHECK_EQ(sys32(NR32_IOCTL, fd, 0x7fee1234, 0), -ENOTTY);
	UCHECK_EQ(sys32(NR32_IOCTL, fd, 0x80046D03 /* tape position */, (long)&int32_arg), -ENOTTY);
	UCHECK_EQ(sys32(NR32_IOCTL, 9999, FIOCLEX), -EBADF);
	rt_close(fd);
	rt_unlink(path);
}

/* sysfs(2): the registered file-system types by number, in both directions. */
UCASE(vfs_fstypes, numbering)
{
	long n = rt_syscall(__NR_sysfs, 3);
	UCHECK(n >= 4);
	long tmpfs = rt_syscall(__NR_sysfs, 1, (long)"tmpfs");
	UCHECK(tmpfs >= 0 && tmpfs < n);
	char name[64];
	UCHECK_EQ(rt_syscall(__NR_sysfs, 2, tmpfs, (long)name), 0);
	UCHECK_EQ(strcmp(name, "tmpfs"), 0);
	/* Every index names a type that maps back to it. */
	for (long i = 0; i < n; i++) {
		UCHECK_EQ(rt_syscall(__NR_sysfs, 2, i, (long)name), 0);
		UCHECK_EQ(rt_syscall(__NR_sysfs, 1, (long)name), i);
	}
	UCHECK_EQ(rt_syscall(__NR_sysfs, 2, n, (long)name), -EINVAL);
	UCHECK_EQ(rt_syscall(__NR_sysfs, 1, (long)"no-such-fs"), -EINVAL);
	UCHECK_EQ(rt_syscall(__NR_sysfs, 1, 0x10), -EFAULT);
	UCHECK_EQ(rt_syscall(__NR_sysfs, 2, 0, 0x10), -EFAULT);
	UCHECK_EQ(rt_syscall(__NR_sysfs, 4), -EINVAL);
}
