/*
 * tmpfs, memfd and shared anonymous memory seen from user space: mount limits and hostile
 * option strings, sparse files, hole punching and pre-allocation, rename flags, unnamed files,
 * seals, and a shared mapping crossing fork.
 */
#include "../rt/rt.h"
#include <quarn/fcntl.h>
#include <quarn/stat.h>
#include <quarn/mman.h>
#include <quarn/memfd.h>
#include <quarn/falloc.h>
#include <quarn/fadvise.h>
#include <quarn/mount.h>
#include <quarn/statfs.h>

static long u_mount(const char *src, const char *dir, const char *type, unsigned long flags,
		    const char *data)
{
	return rt_syscall(__NR_mount, (long)src, (long)dir, (long)type, (long)flags, (long)data);
}
static long u_mkdir(const char *p) { return rt_syscall(__NR_mkdirat, AT_FDCWD, (long)p, 0755); }
static long u_openat(int dfd, const char *p, int flags, int mode = 0600)
{
	return rt_syscall(__NR_openat, dfd, (long)p, flags, mode);
}
static long u_pwrite(int fd, const void *b, unsigned long n, long off)
{
	return rt_syscall(__NR_pwrite64, fd, (long)b, (long)n, off);
}
static long u_pread(int fd, void *b, unsigned long n, long off)
{
	return rt_syscall(__NR_pread64, fd, (long)b, (long)n, off);
}
static long u_fallocate(int fd, int mode, long off, long len)
{
	return rt_syscall(__NR_fallocate, fd, mode, off, len);
}
static long u_lseek(int fd, long off, int whence) { return rt_syscall(__NR_lseek, fd, off, whence); }
static long u_ftruncate(int fd, long len) { return rt_syscall(__NR_ftruncate, fd, len); }
static long u_fstat(int fd, struct stat *st) { return rt_syscall(__NR_fstat, fd, (long)st); }
static long u_stat(const char *p, struct stat *st)
{
	return rt_syscall(__NR_newfstatat, AT_FDCWD, (long)p, (long)st, AT_SYMLINK_NOFOLLOW);
}
static long u_rename2(const char *a, const char *b, unsigned int flags)
{
	return rt_syscall(__NR_renameat2, AT_FDCWD, (long)a, AT_FDCWD, (long)b, flags);
}
static void *u_mmap(void *addr, unsigned long len, int prot, int flags, int fd, long off)
{
	return (void *)rt_syscall(__NR_mmap, (long)addr, (long)len, prot, flags, fd, off);
}
static long u_munmap(void *addr, unsigned long len) { return rt_syscall(__NR_munmap, (long)addr, (long)len); }
static long u_memfd(const char *name, unsigned int flags)
{
	return rt_syscall(__NR_memfd_create, (long)name, flags);
}

/* A fresh tmpfs of this case's own at /shm_<tag>_<pid>, mounted with `opts`. */
static void tmpfs_dir(char *buf, unsigned long len, const char *tag, const char *opts)
{
	rt_snprintf(buf, len, "/shm_%s_%ld", tag, rt_getpid());
	UCHECK_EQ(u_mkdir(buf), 0);
	UCHECK_EQ(u_mount("none", buf, "tmpfs", 0, opts), 0);
}

static bool all_bytes(const char *b, unsigned long n, char c)
{
	for (unsigned long i = 0; i < n; i++)
		if (b[i] != c)
			return false;
	return true;
}

static char page_buf[4096];

/* size= refuses the page past the limit with ENOSPC, and unlinking gives the space back. */
UCASE(tmpfs, size_limit_and_unlink)
{
	char dir[64], a[96], b[96];
	tmpfs_dir(dir, sizeof(dir), "size", "size=16k,mode=0700");
	rt_snprintf(a, sizeof(a), "%s/a", dir);
	rt_snprintf(b, sizeof(b), "%s/b", dir);
	memset(page_buf, 'x', sizeof(page_buf));

	long fd = u_openat(AT_FDCWD, a, O_CREAT | O_RDWR);
	UCHECK(fd >= 0);
	for (int i = 0; i < 4; i++)
		UCHECK_EQ(u_pwrite(fd, page_buf, 4096, i * 4096L), 4096);
	UCHECK_EQ(u_pwrite(fd, page_buf, 1, 4 * 4096L), -ENOSPC);
	/* Overwriting pages already there needs no new space. */
	UCHECK_EQ(u_pwrite(fd, page_buf, 4096, 0), 4096);
	struct stat st;
	UCHECK_EQ(u_fstat(fd, &st), 0);
	UCHECK_EQ(st.st_blocks, 4 * 8);
	rt_close(fd);

	long fd2 = u_openat(AT_FDCWD, b, O_CREAT | O_RDWR);
	UCHECK(fd2 >= 0);
	UCHECK_EQ(u_pwrite(fd2, page_buf, 4096, 0), -ENOSPC);
	UCHECK_EQ(rt_unlink(a), 0);
	UCHECK_EQ(u_pwrite(fd2, page_buf, 4096, 0), 4096);
	/* Truncation gives pages back too. */
	UCHECK_EQ(u_ftruncate(fd2, 0), 0);
	UCHECK_EQ(u_pwrite(fd2, page_buf, 4096, 3 * 4096L), 4096);
	rt_close(fd2);
}

/* nr_inodes counts the root: with 3, two more names fit; hard links cost an inode each. */
UCASE(tmpfs, inode_limit)
{
	char dir[64], p[96], q[96];
	tmpfs_dir(dir, sizeof(dir), "inodes", "nr_inodes=3");
	rt_snprintf(p, sizeof(p), "%s/f1", dir);
	long fd = u_openat(AT_FDCWD, p, O_CREAT | O_RDWR);
	UCHECK(fd >= 0);
	rt_close(fd);
	rt_snprintf(q, sizeof(q), "%s/l1", dir);
	UCHECK_EQ(rt_syscall(__NR_linkat, AT_FDCWD, (long)p, AT_FDCWD, (long)q, 0), 0);
	rt_snprintf(p, sizeof(p), "%s/f2", dir);
	UCHECK_EQ(u_openat(AT_FDCWD, p, O_CREAT | O_RDWR), -ENOSPC);
	UCHECK_EQ(u_mkdir(p), -ENOSPC);
	UCHECK_EQ(rt_unlink(q), 0);
	fd = u_openat(AT_FDCWD, p, O_CREAT | O_RDWR);
	UCHECK(fd >= 0);
	rt_close(fd);
}

/* Option strings: what is accepted and what is refused with EINVAL. */
UCASE(tmpfs, mount_options)
{
	static const struct {
		const char *opts;
		long want;
	} cases[] = {
		{ "size=0", 0 },            /* unlimited */
		{ "size=200%", 0 },         /* a share of RAM, may exceed it */
		{ "size=1%,nr_inodes=2", 0 },
		{ "size=4k,size=8k", 0 },   /* the last one wins */
		{ "size=1M,,mode=755", 0 }, /* empty pieces are skipped */
		{ "mode=01777,uid=1000,gid=1000", 0 },
		{ "nr_blocks=16", 0 },
		{ "huge=never", 0 },
		{ "bogus=1", -EINVAL },
		{ "size", -EINVAL },
		{ "size=", -EINVAL },
		{ "size=abc", -EINVAL },
		{ "size=10x", -EINVAL },
		{ "size=%", -EINVAL },
		{ "size=5%%", -EINVAL },
		{ "size=99999999999999999999999", -EINVAL },
		{ "size=16777216T", -EINVAL },
		{ "size=184467440737095516%", -EINVAL },
		{ "nr_inodes=0", -EINVAL },
		{ "nr_inodes=1", -EINVAL },
		{ "nr_inodes=4294967296", -EINVAL },
		{ "nr_inodes=12q", -EINVAL },
		{ "mode=8", -EINVAL },
		{ "mode=", -EINVAL },
		{ "uid=-1", -EINVAL },
		{ "uid=4294967295", -EINVAL },
		{ "gid=x", -EINVAL },
		{ "huge=always", 0 },
		{ "huge=within_size", 0 },
		{ "huge=advise", 0 },
		{ "huge=deny", -EINVAL }, /* global-only policies */
		{ "huge=force", -EINVAL },
		{ "huge=sometimes", -EINVAL },
		{ "mpol=bind:0", 0 },
		{ "mpol=bind:1000", -EINVAL }, /* no such node with memory */
		{ "=", -EINVAL },
		{ "size=1M,bogus", -EINVAL },
	};
	char dir[64];
	rt_snprintf(dir, sizeof(dir), "/shm_opts_%ld", rt_getpid());
	UCHECK_EQ(u_mkdir(dir), 0);
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long r = u_mount("none", dir, "tmpfs", 0, cases[i].opts);
		if (r != cases[i].want)
			rt_printf("mount_options: \"%s\" gave %ld\n", cases[i].opts, r);
		UCHECK_EQ(r, cases[i].want);
	}
}

/* SEEK_DATA/SEEK_HOLE over a sparse file, then a punched hole keeps the size and reads zeros. */
UCASE(tmpfs, sparse_seek_and_punch)
{
	char dir[64], p[96];
	tmpfs_dir(dir, sizeof(dir), "sparse", "size=1M");
	rt_snprintf(p, sizeof(p), "%s/f", dir);
	long fd = u_openat(AT_FDCWD, p, O_CREAT | O_RDWR);
	UCHECK(fd >= 0);
	memset(page_buf, 'd', sizeof(page_buf));
	/* Data in pages 0-1 and 16; the file ends at 80 KiB with a hole. */
	UCHECK_EQ(u_pwrite(fd, page_buf, 4096, 0), 4096);
	UCHECK_EQ(u_pwrite(fd, page_buf, 4096, 4096), 4096);
	UCHECK_EQ(u_pwrite(fd, page_buf, 4096, 16 * 4096L), 4096);
	UCHECK_EQ(u_ftruncate(fd, 20 * 4096L), 0);

	static const struct {
		long off;
		int whence;
		long want;
	} seeks[] = {
		{ 0, SEEK_DATA, 0 },
		{ 100, SEEK_DATA, 100 },
		{ 0, SEEK_HOLE, 2 * 4096 },
		{ 2 * 4096, SEEK_DATA, 16 * 4096 },
		{ 16 * 4096 + 5, SEEK_HOLE, 17 * 4096 },
		{ 17 * 4096, SEEK_DATA, -ENXIO }, /* only a hole up to the end */
		{ 18 * 4096, SEEK_HOLE, 18 * 4096 },
		{ 20 * 4096, SEEK_HOLE, -ENXIO },
		{ -1, SEEK_DATA, -ENXIO },
	};
	for (unsigned int i = 0; i < sizeof(seeks) / sizeof(seeks[0]); i++) {
		long r = u_lseek(fd, seeks[i].off, seeks[i].whence);
		if (r != seeks[i].want)
			rt_printf("seek %u: off %ld whence %d gave %ld\n", i, seeks[i].off,
				  seeks[i].whence, r);
		UCHECK_EQ(r, seeks[i].want);
	}

	struct stat st;
	UCHECK_EQ(u_fstat(fd, &st), 0);
	UCHECK_EQ(st.st_blocks, 3 * 8);
	/* Punching needs KEEP_SIZE. */
	UCHECK_EQ(u_fallocate(fd, FALLOC_PUNCH_HOLE, 0, 4096), -EOPNOTSUPP);
	/* A whole page goes, a partial one is zeroed in place. */
	UCHECK_EQ(u_fallocate(fd, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, 0, 4096 + 100), 0);
	UCHECK_EQ(u_fstat(fd, &st), 0);
	UCHECK_EQ(st.st_size, 20 * 4096L);
	UCHECK_EQ(st.st_blocks, 2 * 8);
	static char rb[4096 + 200];
	UCHECK_EQ(u_pread(fd, rb, sizeof(rb), 0), (long)sizeof(rb));
	UCHECK(all_bytes(rb, 4096 + 100, 0));
	UCHECK(all_bytes(rb + 4096 + 100, 100, 'd'));
	UCHECK_EQ(u_lseek(fd, 0, SEEK_DATA), 4096);
	/* Reading a hole allocates nothing. */
	UCHECK_EQ(u_pread(fd, rb, 4096, 8 * 4096L), 4096);
	UCHECK(all_bytes(rb, 4096, 0));
	UCHECK_EQ(u_fstat(fd, &st), 0);
	UCHECK_EQ(st.st_blocks, 2 * 8);
	rt_close(fd);
}

/* Pre-allocation: beyond the size grows it unless KEEP_SIZE; unwritten pages still read as
 * holes; a request larger than the mount fails before allocating anything. */
UCASE(tmpfs, fallocate_beyond_size)
{
	char dir[64], p[96];
	tmpfs_dir(dir, sizeof(dir), "falloc", "size=64k");
	rt_snprintf(p, sizeof(p), "%s/f", dir);
	long fd = u_openat(AT_FDCWD, p, O_CREAT | O_RDWR);
	UCHECK(fd >= 0);
	UCHECK_EQ(u_pwrite(fd, "abc", 3, 0), 3);
	UCHECK_EQ(u_fallocate(fd, FALLOC_KEEP_SIZE, 0, 4 * 4096), 0);
	struct stat st;
	UCHECK_EQ(u_fstat(fd, &st), 0);
	UCHECK_EQ(st.st_size, 3);
	UCHECK_EQ(st.st_blocks, 4 * 8);
	UCHECK_EQ(u_fallocate(fd, 0, 4096, 5 * 4096), 0);
	UCHECK_EQ(u_fstat(fd, &st), 0);
	UCHECK_EQ(st.st_size, 6 * 4096L);
	UCHECK_EQ(st.st_blocks, 6 * 8);
	/* Pages 1-3 were pre-allocated twice: the second time initialises them (data); the
	 * new pages 4-5 are holes until written. */
	UCHECK_EQ(u_lseek(fd, 0, SEEK_HOLE), 4 * 4096);
	UCHECK_EQ(u_lseek(fd, 4 * 4096, SEEK_DATA), -ENXIO);
	static char rb[4096];
	UCHECK_EQ(u_pread(fd, rb, sizeof(rb), 2 * 4096L), 4096);
	UCHECK(all_bytes(rb, sizeof(rb), 0));
	UCHECK_EQ(u_pread(fd, rb, 3, 0), 3);
	UCHECK(!memcmp(rb, "abc", 3));

	UCHECK_EQ(u_fallocate(fd, 0, 0, 17 * 4096), -ENOSPC);
	UCHECK_EQ(u_fstat(fd, &st), 0);
	UCHECK_EQ(st.st_blocks, 6 * 8);
	UCHECK_EQ(st.st_size, 6 * 4096L);
	/* Filling the rest, then one page more: the failed call leaves what was there. */
	UCHECK_EQ(u_fallocate(fd, 0, 6 * 4096, 10 * 4096), 0);
	UCHECK_EQ(u_fallocate(fd, 0, 16 * 4096, 4096), -ENOSPC);
	UCHECK_EQ(u_pread(fd, rb, 3, 0), 3);
	UCHECK(!memcmp(rb, "abc", 3));
	UCHECK_EQ(u_fallocate(fd, 0, -1, 4096), -EINVAL);
	UCHECK_EQ(u_fallocate(fd, 0, 0, 0), -EINVAL);
	UCHECK_EQ(u_fallocate(fd, 0x100, 0, 4096), -EOPNOTSUPP);
	UCHECK_EQ(u_fallocate(fd, 0, 0x7fffffffffff0000L, 0x20000), -EFBIG);
	rt_close(fd);
}

/* The rename flags: no overwrite, swap, and a whiteout that needs the mknod capability. */
UCASE(tmpfs, rename_flags)
{
	char dir[64], a[96], b[96];
	tmpfs_dir(dir, sizeof(dir), "rename", nullptr);
	rt_snprintf(a, sizeof(a), "%s/a", dir);
	rt_snprintf(b, sizeof(b), "%s/b", dir);
	long fd = u_openat(AT_FDCWD, a, O_CREAT | O_RDWR);
	UCHECK(fd >= 0);
	UCHECK_EQ(rt_write(fd, "A", 1), 1);
	rt_close(fd);
	fd = u_openat(AT_FDCWD, b, O_CREAT | O_RDWR);
	UCHECK(fd >= 0);
	UCHECK_EQ(rt_write(fd, "BB", 2), 2);
	rt_close(fd);

	UCHECK_EQ(u_rename2(a, b, RENAME_NO_OVERWRITE), -EEXIST);
	UCHECK_EQ(u_rename2(a, b, RENAME_SWAP | RENAME_NO_OVERWRITE), -EINVAL);
	UCHECK_EQ(u_rename2(a, b, 8), -EINVAL);
	UCHECK_EQ(u_rename2(a, b, RENAME_SWAP), 0);
	struct stat st;
	UCHECK_EQ(u_stat(a, &st), 0);
	UCHECK_EQ(st.st_size, 2);
	UCHECK_EQ(u_stat(b, &st), 0);
	UCHECK_EQ(st.st_size, 1);

	/* Without CAP_MKNOD (an ordinary user) the whiteout is refused and nothing moves. */
	long pid = rt_fork();
	if (pid == 0) {
		if (rt_syscall(__NR_setresuid, 1000, 1000, 1000) != 0)
			rt_exit(2);
		rt_exit(u_rename2(a, b, RENAME_LEAVE_WHITEOUT) == -EPERM ? 0 : 1);
	}
	int status = -1;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(status, 0);
	UCHECK_EQ(u_stat(a, &st), 0);
	UCHECK_EQ(st.st_size, 2);

	UCHECK_EQ(u_rename2(a, b, RENAME_LEAVE_WHITEOUT), 0);
	UCHECK_EQ(u_stat(b, &st), 0);
	UCHECK_EQ(st.st_size, 2);
	UCHECK_EQ(u_stat(a, &st), 0);
	UCHECK(S_ISCHR(st.st_mode));
	UCHECK_EQ(st.st_rdev, 0);
}

/* An unnamed file gets its name with linkat, keeping what was written. */
UCASE(tmpfs, unnamed_tmp_then_linkat)
{
	char dir[64], p[96];
	tmpfs_dir(dir, sizeof(dir), "tmp", "nr_inodes=2");
	UCHECK_EQ(u_openat(AT_FDCWD, dir, O_UNNAMED_TMP | O_RDONLY), -EINVAL);
	long fd = u_openat(AT_FDCWD, dir, O_UNNAMED_TMP | O_RDWR);
	UCHECK(fd >= 0);
	UCHECK_EQ(rt_write(fd, "tmpdata", 7), 7);
	struct stat st;
	UCHECK_EQ(u_fstat(fd, &st), 0);
	UCHECK_EQ(st.st_nlink, 0);
	rt_snprintf(p, sizeof(p), "%s/named", dir);
	/* The first name of an unnamed file costs no inode: the mount holds only 2. */
	UCHECK_EQ(rt_syscall(__NR_linkat, fd, (long)"", AT_FDCWD, (long)p, AT_EMPTY_PATH), 0);
	UCHECK_EQ(u_fstat(fd, &st), 0);
	UCHECK_EQ(st.st_nlink, 1);
	/* Once named and unlinked again, it cannot come back. */
	UCHECK_EQ(rt_unlink(p), 0);
	UCHECK_EQ(rt_syscall(__NR_linkat, fd, (long)"", AT_FDCWD, (long)p, AT_EMPTY_PATH), -ENOENT);
	UCHECK_EQ(rt_syscall(__NR_linkat, AT_FDCWD, (long)"/", AT_FDCWD, (long)p, 0x8000), -EINVAL);
	rt_close(fd);
	/* O_EXCL keeps an unnamed file unnamed. */
	long xfd = u_openat(AT_FDCWD, dir, O_UNNAMED_TMP | O_RDWR | O_EXCL);
	UCHECK(xfd >= 0);
	UCHECK_EQ(rt_syscall(__NR_linkat, xfd, (long)"", AT_FDCWD, (long)p, AT_EMPTY_PATH), -ENOENT);
	rt_close(xfd);
	fd = u_openat(AT_FDCWD, dir, O_UNNAMED_TMP | O_RDWR);
	UCHECK(fd >= 0);
	UCHECK_EQ(rt_write(fd, "tmpdata", 7), 7);
	UCHECK_EQ(rt_syscall(__NR_linkat, fd, (long)"", AT_FDCWD, (long)p, AT_EMPTY_PATH), 0);
	rt_close(fd);
	fd = u_openat(AT_FDCWD, p, O_RDONLY);
	UCHECK(fd >= 0);
	char b[8] = {};
	UCHECK_EQ(rt_read(fd, b, sizeof(b)), 7);
	UCHECK(!memcmp(b, "tmpdata", 7));
	rt_close(fd);
}

/* The root file system is a tmpfs: it pre-allocates, which ramfs cannot. */
UCASE(tmpfs, rootfs_is_tmpfs)
{
	char p[64];
	rt_snprintf(p, sizeof(p), "/shm_root_%ld", rt_getpid());
	long fd = u_openat(AT_FDCWD, p, O_CREAT | O_RDWR);
	UCHECK(fd >= 0);
	UCHECK_EQ(u_fallocate(fd, 0, 0, 4096), 0);
	rt_close(fd);
	UCHECK_EQ(rt_unlink(p), 0);
}

/* Each seal refuses what it names; F_SEAL_SEAL freezes the set. */
UCASE(memfd, seals)
{
	long fd = u_memfd("seals", MFD_ALLOW_SEALING | MFD_CLOEXEC);
	UCHECK(fd >= 0);
	UCHECK_EQ(rt_fcntl(fd, F_GET_SEALS), 0);
	UCHECK_EQ(rt_fcntl(fd, F_GETFD), FD_CLOEXEC);
	UCHECK_EQ(u_ftruncate(fd, 3 * 4096), 0);
	UCHECK_EQ(u_pwrite(fd, "seal", 4, 0), 4);

	UCHECK_EQ(rt_fcntl(fd, F_ADD_SEALS, 0x20), -EINVAL);
	UCHECK_EQ(rt_fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK), 0);
	UCHECK_EQ(u_ftruncate(fd, 4096), -EPERM);
	UCHECK_EQ(u_ftruncate(fd, 4 * 4096), 0);
	UCHECK_EQ(rt_fcntl(fd, F_ADD_SEALS, F_SEAL_GROW), 0);
	UCHECK_EQ(u_ftruncate(fd, 5 * 4096), -EPERM);
	UCHECK_EQ(u_pwrite(fd, "x", 1, 4 * 4096), -EPERM);
	UCHECK_EQ(u_fallocate(fd, 0, 4 * 4096, 4096), -EPERM);
	UCHECK_EQ(u_pwrite(fd, "x", 1, 100), 1); /* inside the size */

	/* F_SEAL_WRITE waits for writable shared mappings to go. */
	void *m = u_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0);
	UCHECK(m != MAP_FAILED);
	((char *)m)[1] = 'E';
	UCHECK_EQ(rt_fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), -EBUSY);
	UCHECK_EQ(u_munmap(m, 4096), 0);
	/* A private mapping does not write to the file. */
	m = u_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, (int)fd, 0);
	UCHECK(m != MAP_FAILED);
	UCHECK_EQ(rt_fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), 0);
	((char *)m)[0] = 'p';
	UCHECK_EQ(u_munmap(m, 4096), 0);
	UCHECK_EQ(rt_fcntl(fd, F_GET_SEALS), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);

	UCHECK_EQ(u_pwrite(fd, "y", 1, 0), -EPERM);
	UCHECK_EQ(u_fallocate(fd, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, 0, 4096), -EPERM);
	UCHECK(u_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0) ==
	       (void *)(long)-EPERM);
	/* Read-only shared mappings stay possible but cannot become writable. */
	m = u_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, (int)fd, 0);
	UCHECK(m != MAP_FAILED);
	UCHECK(!memcmp(m, "sEal", 4));
	UCHECK_EQ(rt_syscall(__NR_mprotect, (long)m, 4096, PROT_READ | PROT_WRITE), -EACCES);
	UCHECK_EQ(u_munmap(m, 4096), 0);

	UCHECK_EQ(rt_fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL), 0);
	UCHECK_EQ(rt_fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK), -EPERM);
	rt_close(fd);
}

UCASE(memfd, create_flags_and_names)
{
	/* Without MFD_ALLOW_SEALING the file is born sealed against sealing. */
	long fd = u_memfd("plain", 0);
	UCHECK(fd >= 0);
	UCHECK_EQ(rt_fcntl(fd, F_GET_SEALS), F_SEAL_SEAL);
	UCHECK_EQ(rt_fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), -EPERM);
	UCHECK_EQ(rt_fcntl(fd, F_GETFD), 0);
	UCHECK_EQ(rt_write(fd, "abc", 3), 3);
	UCHECK_EQ(u_lseek(fd, 0, SEEK_END), 3);
	rt_close(fd);

	UCHECK_EQ(u_memfd("bad", 0x8), -EINVAL);
	/* Huge-page memfds: unknown flags and page sizes without a pool are refused. */
	UCHECK_EQ(u_memfd("huge", MFD_HUGETLB | 0x8), -EINVAL);
	UCHECK_EQ(u_memfd("huge", MFD_HUGETLB | (25U << MFD_HUGE_SHIFT)), -ENODEV);
	UCHECK_EQ(u_memfd((const char *)8, 0), -EFAULT);
	static char name[300];
	memset(name, 'n', 249);
	name[249] = 0;
	fd = u_memfd(name, 0);
	UCHECK(fd >= 0);
	rt_close(fd);
	name[249] = 'n';
	name[250] = 0;
	UCHECK_EQ(u_memfd(name, 0), -EINVAL);

	/* Seals are for shmem files only: a pipe has none. */
	int p[2];
	UCHECK_EQ(rt_syscall(__NR_pipe2, (long)p, 0), 0);
	UCHECK_EQ(rt_fcntl(p[1], F_GET_SEALS), -EINVAL);
	UCHECK_EQ(rt_fcntl(p[1], F_ADD_SEALS, F_SEAL_SEAL), -EINVAL);
	/* A read-only descriptor may not add seals. */
	UCHECK_EQ(rt_fcntl(p[0], F_ADD_SEALS, F_SEAL_SEAL), -EPERM);
	rt_close(p[0]);
	rt_close(p[1]);
}

/* A MAP_SHARED|MAP_ANONYMOUS region is the same memory in parent and child. */
UCASE(shmem, shared_anon_across_fork)
{
	volatile long *m = (volatile long *)u_mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE,
						   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	UCHECK(m != MAP_FAILED);
	UCHECK_EQ(m[0], 0);
	m[0] = 1;
	long pid = rt_fork();
	if (pid == 0) {
		if (m[0] != 1)
			rt_exit(1);
		m[0] = 2;
		m[512] = 42; /* second page, first touched by the child */
		rt_exit(0);
	}
	int status = -1;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(status, 0);
	UCHECK_EQ(m[0], 2);
	UCHECK_EQ(m[512], 42);
	UCHECK_EQ(u_munmap((void *)m, 2 * 4096), 0);
}

/* The sync calls from user space: success on memory files, and the argument errors. */
UCASE(wb, sync_calls)
{
	char dir[64], p[96];
	tmpfs_dir(dir, sizeof(dir), "sync", nullptr);
	rt_snprintf(p, sizeof(p), "%s/f", dir);
	long fd = u_openat(AT_FDCWD, p, O_CREAT | O_RDWR);
	UCHECK(fd >= 0);
	UCHECK_EQ(rt_write(fd, "data", 4), 4);
	UCHECK_EQ(rt_syscall(__NR_sync), 0);
	UCHECK_EQ(rt_syscall(__NR_syncfs, fd), 0);
	UCHECK_EQ(rt_syscall(__NR_fsync, fd), 0);
	UCHECK_EQ(rt_syscall(__NR_fdatasync, fd), 0);
	UCHECK_EQ(rt_syscall(__NR_fsync, 9999), -EBADF);
	UCHECK_EQ(rt_syscall(__NR_syncfs, 9999), -EBADF);

	static const struct {
		long off, nbytes;
		unsigned int flags;
		long want;
	} sfr[] = {
		{ 0, 0, SFR_WAIT_BEFORE | SFR_WRITE | SFR_WAIT_AFTER, 0 },
		{ 0, 4096, SFR_WRITE, 0 },
		{ 0, 0, 8, -EINVAL },
		{ -1, 0, SFR_WRITE, -EINVAL },
		{ 4096, -4097, SFR_WRITE, -EINVAL },
		{ 0x7fffffffffffffffL, 1, SFR_WRITE, -EINVAL },
	};
	for (unsigned int i = 0; i < sizeof(sfr) / sizeof(sfr[0]); i++)
		UCHECK_EQ(rt_syscall(__NR_sync_file_range, fd, sfr[i].off, sfr[i].nbytes, sfr[i].flags),
			  sfr[i].want);
	UCHECK_EQ(rt_syscall(__NR_sync_file_range, 9999, 0, 0, SFR_WRITE), -EBADF);
	rt_close(fd);

	/* A pipe is not a file to sync: no fsync, and no range. */
	int pp[2];
	UCHECK_EQ(rt_syscall(__NR_pipe2, (long)pp, 0), 0);
	UCHECK_EQ(rt_syscall(__NR_fsync, pp[1]), -EINVAL);
	UCHECK_EQ(rt_syscall(__NR_sync_file_range, pp[1], 0, 0, SFR_WRITE), -ESPIPE);
	UCHECK_EQ(rt_syscall(__NR_fadvise64, pp[0], 0, 0, POSIX_FADV_WILLNEED), -ESPIPE);
	UCHECK_EQ(rt_syscall(__NR_readahead, pp[0], 0, 4096), -EINVAL);
	rt_close(pp[0]);
	rt_close(pp[1]);
}

/* fadvise and readahead: accepted advice, bad advice, bad descriptors. */
UCASE(wb, fadvise_and_readahead)
{
	char p[64];
	rt_snprintf(p, sizeof(p), "/shm_fadv_%ld", rt_getpid());
	long fd = u_openat(AT_FDCWD, p, O_CREAT | O_RDWR);
	UCHECK(fd >= 0);
	UCHECK_EQ(u_pwrite(fd, "x", 1, 3 * 4096), 1);
	for (int advice = POSIX_FADV_NORMAL; advice <= POSIX_FADV_DONTNEED; advice++)
		UCHECK_EQ(rt_syscall(__NR_fadvise64, fd, 0, 0, advice), 0);
	UCHECK_EQ(rt_syscall(__NR_fadvise64, fd, 0, 0, 6), -EINVAL);
	UCHECK_EQ(rt_syscall(__NR_fadvise64, fd, 0, -1, POSIX_FADV_NORMAL), -EINVAL);
	UCHECK_EQ(rt_syscall(__NR_fadvise64, 9999, 0, 0, POSIX_FADV_NORMAL), -EBADF);
	UCHECK_EQ(rt_syscall(__NR_readahead, fd, 0, 16 * 4096), 0);
	/* The data is still there after "don't need" on a memory file. */
	char c = 0;
	UCHECK_EQ(u_pread(fd, &c, 1, 3 * 4096), 1);
	UCHECK_EQ(c, 'x');
	rt_close(fd);
	fd = u_openat(AT_FDCWD, p, O_WRONLY);
	UCHECK(fd >= 0);
	UCHECK_EQ(rt_syscall(__NR_readahead, fd, 0, 4096), -EBADF);
	rt_close(fd);
	UCHECK_EQ(rt_unlink(p), 0);
	/* A directory is not a regular file. */
	fd = u_openat(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY);
	UCHECK(fd >= 0);
	UCHECK_EQ(rt_syscall(__NR_readahead, fd, 0, 4096), -EINVAL);
	rt_close(fd);
}

/* The writeback intervals are tunable through /proc/sys/vm: defaults, writes and bad values. */
UCASE(wb, dirty_sysctls)
{
	char dir[64], p[128], b[32];
	rt_snprintf(dir, sizeof(dir), "/shm_proc_%ld", rt_getpid());
	UCHECK_EQ(u_mkdir(dir), 0);
	UCHECK_EQ(u_mount("proc", dir, "proc", 0, nullptr), 0);
	static const struct {
		const char *name;
		const char *dflt;
	} files[] = {
		{ "dirty_expire_centisecs", "3000\n" },
		{ "dirty_writeback_centisecs", "500\n" },
		{ "dirty_ratio", "20\n" },
		{ "dirty_background_ratio", "10\n" },
	};
	for (unsigned int i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		rt_snprintf(p, sizeof(p), "%s/sys/vm/%s", dir, files[i].name);
		long fd = u_openat(AT_FDCWD, p, O_RDONLY);
		UCHECK(fd >= 0);
		memset(b, 0, sizeof(b));
		long n = rt_read(fd, b, sizeof(b) - 1);
		rt_close(fd);
		if (strcmp(b, files[i].dflt))
			rt_printf("dirty_sysctls: %s reads \"%s\"\n", files[i].name, b);
		UCHECK_EQ(n, (long)strlen(files[i].dflt));
		UCHECK(!strcmp(b, files[i].dflt));
	}
	/* A ratio beyond 100 is refused; a good value sticks until restored. */
	rt_snprintf(p, sizeof(p), "%s/sys/vm/dirty_ratio", dir);
	long fd = u_openat(AT_FDCWD, p, O_WRONLY);
	UCHECK(fd >= 0);
	UCHECK_EQ(rt_write(fd, "101\n", 4), -EINVAL);
	rt_close(fd);
	rt_snprintf(p, sizeof(p), "%s/sys/vm/dirty_expire_centisecs", dir);
	fd = u_openat(AT_FDCWD, p, O_WRONLY);
	UCHECK(fd >= 0);
	UCHECK_EQ(rt_write(fd, "1500\n", 5), 5);
	rt_close(fd);
	fd = u_openat(AT_FDCWD, p, O_RDWR);
	UCHECK(fd >= 0);
	memset(b, 0, sizeof(b));
	UCHECK_EQ(rt_read(fd, b, sizeof(b) - 1), 5);
	UCHECK(!strcmp(b, "1500\n"));
	UCHECK_EQ(u_pwrite(fd, "3000\n", 5, 0), 5);
	rt_close(fd);
}

/* New files and directories on tmpfs get the requested mode less the umask; mode= sets the root. */
UCASE(tmpfs, modes_and_umask)
{
	char dir[64], p[96];
	tmpfs_dir(dir, sizeof(dir), "mode", "mode=0710,uid=123,gid=456");
	struct stat st;
	UCHECK_EQ(u_stat(dir, &st), 0);
	UCHECK_EQ(st.st_mode, S_IFDIR | 0710);
	UCHECK_EQ(st.st_uid, 123);
	UCHECK_EQ(st.st_gid, 456);
	long old = rt_syscall(__NR_umask, 022);
	rt_snprintf(p, sizeof(p), "%s/f", dir);
	long fd = u_openat(AT_FDCWD, p, O_CREAT | O_RDWR, 0777);
	UCHECK(fd >= 0);
	rt_close(fd);
	UCHECK_EQ(u_stat(p, &st), 0);
	UCHECK_EQ(st.st_mode, S_IFREG | 0755);
	rt_snprintf(p, sizeof(p), "%s/d", dir);
	UCHECK_EQ(rt_syscall(__NR_mkdirat, AT_FDCWD, (long)p, 0777), 0);
	UCHECK_EQ(u_stat(p, &st), 0);
	UCHECK_EQ(st.st_mode, S_IFDIR | 0755);
	rt_syscall(__NR_umask, old);
}

/* Remounting changes the limits, but never below what is in use or onto an unlimited mount. */
UCASE(tmpfs, remount_limits)
{
	char dir[64], p[96];
	tmpfs_dir(dir, sizeof(dir), "remount", "size=16k,nr_inodes=4");
	rt_snprintf(p, sizeof(p), "%s/f", dir);
	long fd = u_openat(AT_FDCWD, p, O_CREAT | O_RDWR);
	UCHECK(fd >= 0);
	memset(page_buf, 'r', sizeof(page_buf));
	for (int i = 0; i < 4; i++)
		UCHECK_EQ(u_pwrite(fd, page_buf, 4096, i * 4096L), 4096);
	UCHECK_EQ(u_mount("none", dir, nullptr, MS_REMOUNT, "size=8k"), -EINVAL);
	/* Two inodes in use (the root and f): a limit of 2 fits, and then nothing more does. */
	UCHECK_EQ(u_mount("none", dir, nullptr, MS_REMOUNT, "nr_inodes=2"), 0);
	rt_snprintf(p, sizeof(p), "%s/g", dir);
	UCHECK_EQ(u_openat(AT_FDCWD, p, O_CREAT | O_RDWR), -ENOSPC);
	UCHECK_EQ(u_mount("none", dir, nullptr, MS_REMOUNT, "size=bogus"), -EINVAL);
	UCHECK_EQ(u_pwrite(fd, page_buf, 4096, 4 * 4096L), -ENOSPC);
	UCHECK_EQ(u_mount("none", dir, nullptr, MS_REMOUNT, "size=64k,mode=0700"), 0);
	UCHECK_EQ(u_pwrite(fd, page_buf, 4096, 4 * 4096L), 4096);
	/* size=0 lifts the limit; an unlimited mount cannot be limited again. */
	UCHECK_EQ(u_mount("none", dir, nullptr, MS_REMOUNT, "size=0"), 0);
	UCHECK_EQ(u_mount("none", dir, nullptr, MS_REMOUNT, "size=1M"), -EINVAL);
	rt_close(fd);

	char dir2[64];
	tmpfs_dir(dir2, sizeof(dir2), "remount0", "size=0,nr_inodes=0x10");
	UCHECK_EQ(u_mount("none", dir2, nullptr, MS_REMOUNT, "size=1M"), -EINVAL);
	UCHECK_EQ(u_mount("none", dir2, nullptr, MS_REMOUNT, "nr_inodes=8"), 0);
}

/* F_SEAL_FUTURE_WRITE: existing writable mappings keep working; new writers are refused. */
UCASE(memfd, future_write_seal)
{
	long fd = u_memfd("future", MFD_ALLOW_SEALING);
	UCHECK(fd >= 0);
	UCHECK_EQ(u_ftruncate(fd, 4096), 0);
	volatile char *m = (volatile char *)u_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED,
						   (int)fd, 0);
	UCHECK(m != MAP_FAILED);
	UCHECK_EQ(rt_fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE), 0);
	m[0] = 'o';
	char c = 0;
	UCHECK_EQ(u_pread(fd, &c, 1, 0), 1);
	UCHECK_EQ(c, 'o');
	UCHECK_EQ(u_pwrite(fd, "n", 1, 0), -EPERM);
	UCHECK(u_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0) ==
	       (void *)(long)-EPERM);
	/* A private copy may still be written. */
	volatile char *p = (volatile char *)u_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE,
						   (int)fd, 0);
	UCHECK(p != MAP_FAILED);
	p[0] = 'p';
	UCHECK_EQ(u_pread(fd, &c, 1, 0), 1);
	UCHECK_EQ(c, 'o');
	UCHECK_EQ(u_munmap((void *)p, 4096), 0);
	UCHECK_EQ(u_munmap((void *)m, 4096), 0);
	rt_close(fd);
}

/* statfs shows the limits and their use; an unlimited mount reports zeros. */
UCASE(tmpfs, statfs_limits)
{
	char dir[64], p[96];
	tmpfs_dir(dir, sizeof(dir), "statfs", "size=64k,nr_inodes=10");
	struct statfs sf;
	UCHECK_EQ(rt_syscall(__NR_statfs, (long)dir, (long)&sf), 0);
	UCHECK_EQ(sf.f_type, 0x01021994);
	UCHECK_EQ(sf.f_bsize, 4096);
	UCHECK_EQ(sf.f_blocks, 16);
	UCHECK_EQ(sf.f_bfree, 16);
	UCHECK_EQ(sf.f_files, 10);
	UCHECK_EQ(sf.f_ffree, 9); /* the root */
	rt_snprintf(p, sizeof(p), "%s/f", dir);
	long fd = u_openat(AT_FDCWD, p, O_CREAT | O_RDWR);
	UCHECK(fd >= 0);
	memset(page_buf, 's', sizeof(page_buf));
	UCHECK_EQ(u_pwrite(fd, page_buf, 4096, 0), 4096);
	UCHECK_EQ(u_pwrite(fd, page_buf, 4096, 8192), 4096);
	UCHECK_EQ(rt_syscall(__NR_fstatfs, fd, (long)&sf), 0);
	UCHECK_EQ(sf.f_bfree, 14);
	UCHECK_EQ(sf.f_bavail, 14);
	UCHECK_EQ(sf.f_ffree, 8);
	rt_close(fd);

	char dir2[64];
	tmpfs_dir(dir2, sizeof(dir2), "statfs0", "size=0,nr_inodes=0x7fffffff");
	UCHECK_EQ(rt_syscall(__NR_statfs, (long)dir2, (long)&sf), 0);
	UCHECK_EQ(sf.f_blocks, 0);
	UCHECK_EQ(sf.f_files, 0x7fffffff);
}
