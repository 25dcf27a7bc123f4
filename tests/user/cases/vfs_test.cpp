/* Files seen from user space: the calls' user-memory paths, their faults and their errors. */
#include "../rt/rt.h"
#include <quarn/fcntl.h>
#include <quarn/stat.h>

static long u_openat(int dfd, const char *p, int flags, int mode)
{
	return rt_syscall(__NR_openat, dfd, (long)p, flags, mode);
}
static long u_read(int fd, void *b, unsigned long n) { return rt_syscall(__NR_read, fd, (long)b, (long)n); }
static long u_close(int fd) { return rt_syscall(__NR_close, fd); }
static long u_mkdir(const char *p, int mode) { return rt_syscall(__NR_mkdirat, AT_FDCWD, (long)p, mode); }

/* A directory of this case's own, named after the process. */
static void case_dir(char *buf, unsigned long len, const char *tag)
{
	rt_snprintf(buf, len, "/vfs_%s_%ld", tag, rt_getpid());
	UCHECK_EQ(u_mkdir(buf, 0755), 0);
}

UCASE(vfs, write_read_stat)
{
	char dir[64], path[96];
	case_dir(dir, sizeof(dir), "rw");
	rt_snprintf(path, sizeof(path), "%s/f", dir);
	long fd = u_openat(AT_FDCWD, path, O_CREAT | O_RDWR | O_EXCL, 0640);
	UCHECK(fd >= 0);
	UCHECK_EQ(rt_write(fd, "hello world", 11), 11);
	UCHECK_EQ(rt_syscall(__NR_lseek, fd, 6, SEEK_SET), 6);
	char b[16] = {};
	UCHECK_EQ(u_read(fd, b, sizeof(b)), 5);
	UCHECK(!memcmp(b, "world", 5));
	UCHECK_EQ(rt_syscall(__NR_pread64, fd, (long)b, 5, 0), 5);
	UCHECK(!memcmp(b, "hello", 5));
	struct stat st;
	UCHECK_EQ(rt_syscall(__NR_fstat, fd, (long)&st), 0);
	UCHECK_EQ(st.st_size, 11);
	UCHECK(S_ISREG(st.st_mode));
	UCHECK_EQ(st.st_nlink, 1);
	UCHECK_EQ(rt_syscall(__NR_newfstatat, AT_FDCWD, (long)path, (long)&st, 0), 0);
	UCHECK_EQ(st.st_size, 11);
	/* An empty name with AT_EMPTY_PATH names the descriptor itself. */
	UCHECK_EQ(rt_syscall(__NR_newfstatat, fd, (long)"", (long)&st, AT_EMPTY_PATH), 0);
	UCHECK_EQ(rt_syscall(__NR_newfstatat, fd, (long)"", (long)&st, 0), -ENOENT);
	UCHECK_EQ(rt_syscall(__NR_ftruncate, fd, 3), 0);
	UCHECK_EQ(rt_syscall(__NR_fstat, fd, (long)&st), 0);
	UCHECK_EQ(st.st_size, 3);
	UCHECK_EQ(u_close(fd), 0);
	UCHECK_EQ(u_close(fd), -EBADF);
	UCHECK_EQ(rt_syscall(__NR_unlinkat, AT_FDCWD, (long)path, 0), 0);
	UCHECK_EQ(rt_syscall(__NR_unlinkat, AT_FDCWD, (long)dir, AT_REMOVEDIR), 0);
}

UCASE(vfs, bad_user_memory)
{
	char dir[64], path[96];
	case_dir(dir, sizeof(dir), "fault");
	rt_snprintf(path, sizeof(path), "%s/f", dir);
	long fd = u_openat(AT_FDCWD, path, O_CREAT | O_RDWR, 0600);
	UCHECK(fd >= 0);
	UCHECK_EQ(rt_write(fd, "abc", 3), 3);
	/* Addresses that are not user memory, or not mapped, fail with -EFAULT. */
	const long bad[] = { 8, (long)0xffff800000000000UL, -4096 };
	for (long p : bad) {
		UCHECK_EQ(rt_syscall(__NR_pread64, fd, p, 3, 0), -EFAULT);
		UCHECK_EQ(u_openat(AT_FDCWD, (const char *)p, O_RDONLY, 0), -EFAULT);
		UCHECK_EQ(rt_syscall(__NR_fstat, fd, p), -EFAULT);
		UCHECK_EQ(rt_syscall(__NR_pipe2, p, 0), -EFAULT);
	}
	/* A write from unreadable memory writes nothing. */
	UCHECK_EQ(rt_syscall(__NR_pwrite64, fd, 8, 3, 0), -EFAULT);
	char b[4] = {};
	UCHECK_EQ(rt_syscall(__NR_pread64, fd, (long)b, 3, 0), 3);
	UCHECK(!memcmp(b, "abc", 3));
	UCHECK_EQ(u_close(fd), 0);
}

UCASE(vfs, pipe_and_dup)
{
	int fds[2];
	UCHECK_EQ(rt_syscall(__NR_pipe2, (long)fds, O_CLOEXEC), 0);
	UCHECK_EQ(rt_syscall(__NR_fcntl, fds[0], F_GETFD), FD_CLOEXEC);
	long d = rt_syscall(__NR_dup, fds[1]);
	UCHECK(d >= 0);
	UCHECK_EQ(rt_syscall(__NR_fcntl, d, F_GETFD), 0);
	UCHECK_EQ(rt_write(d, "via dup", 7), 7);
	UCHECK_EQ(rt_syscall(__NR_dup2, d, d), d);
	UCHECK_EQ(rt_syscall(__NR_dup3, d, d, 0), -EINVAL);
	char b[8];
	UCHECK_EQ(u_read(fds[0], b, sizeof(b)), 7);
	UCHECK(!memcmp(b, "via dup", 7));
	u_close(d);
	u_close(fds[1]);
	/* Every write end closed: end of file. */
	UCHECK_EQ(u_read(fds[0], b, sizeof(b)), 0);
	u_close(fds[0]);
}

UCASE(vfs, directory_listing_and_links)
{
	char dir[64], path[96], target[96];
	case_dir(dir, sizeof(dir), "ls");
	static const char *names[] = { "alpha", "beta", "gamma" };
	for (const char *n : names) {
		rt_snprintf(path, sizeof(path), "%s/%s", dir, n);
		long fd = u_openat(AT_FDCWD, path, O_CREAT | O_WRONLY, 0600);
		UCHECK(fd >= 0);
		u_close(fd);
	}
	rt_snprintf(path, sizeof(path), "%s/link", dir);
	rt_snprintf(target, sizeof(target), "%s/alpha", dir);
	UCHECK_EQ(rt_syscall(__NR_symlinkat, (long)target, AT_FDCWD, (long)path), 0);
	char lb[96] = {};
	UCHECK_EQ(rt_syscall(__NR_readlinkat, AT_FDCWD, (long)path, (long)lb, sizeof(lb)),
		  (long)strlen(target));
	UCHECK(!strcmp(lb, target));

	long dfd = u_openat(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY, 0);
	UCHECK(dfd >= 0);
	char buf[512];
	int seen = 0;
	for (;;) {
		long n = rt_syscall(__NR_getdents64, dfd, (long)buf, sizeof(buf));
		UCHECK(n >= 0);
		if (!n)
			break;
		for (long off = 0; off < n;) {
			struct quarn_dirent64 *d = (struct quarn_dirent64 *)(buf + off);
			if (!strcmp(d->d_name, "link"))
				UCHECK_EQ(d->d_type, DT_LNK);
			seen++;
			off += d->d_reclen;
		}
	}
	UCHECK_EQ(seen, 6); /* ".", "..", three files and the link */
	/* Relative names from the directory descriptor. */
	UCHECK_EQ(rt_syscall(__NR_renameat2, dfd, (long)"beta", dfd, (long)"gamma", RENAME_NOREPLACE),
		  -EEXIST);
	UCHECK_EQ(rt_syscall(__NR_renameat2, dfd, (long)"beta", dfd, (long)"delta", 0), 0);
	UCHECK_EQ(rt_syscall(__NR_unlinkat, dfd, (long)"delta", 0), 0);
	u_close(dfd);
	char cwd[128];
	UCHECK_EQ(rt_syscall(__NR_chdir, (long)dir), 0);
	UCHECK_EQ(rt_syscall(__NR_getcwd, (long)cwd, sizeof(cwd)), (long)strlen(dir) + 1);
	UCHECK(!strcmp(cwd, dir));
}
